// Port matching: the port-based servers and services take the settings and
// resource key of the serial port they name, terminal servers and UDP
// gateways join their port tables, and every slave counts its attachments.
//
// Walks use local cursors and stop at the counted number of nodes (or at a
// list that ends early), so the list tails stay where appends expect them.
#include <cstdio>
#include <string>

#include "front/console.hpp"
#include "model/model.hpp"
#include "build/passes.hpp"
#include "front/report.hpp"

namespace uff {

// Returns the first serial node with the wanted number, or null. The pointer leads into
// M.chan.serials itself, so a caller that keeps it depends on that node staying in place. onSkip,
// if set, gets the position, counted from 0, and the node of each port passed over before the
// match.
SerialPortNode* pFindPort(int32_t wanted, const std::function<void(int, const SerialPortNode&)>& onSkip) {
    int i = 0;
    for (SerialPortNode& s : M.chan.serials) {
        if (static_cast<int32_t>(s.port) == wanted) return &s;
        if (onSkip) onSkip(i, s);
        ++i;
    }
    return nullptr;
}

// Unlike pClaim, a miss leaves the caller's port number as it is, and -1 is searched for like any
// other number.
SerialPortNode* pSearchPorts(int32_t port, std::FILE* log, const char* label) {
    SerialPortNode* s = pFindPort(port);
    if (s)
        vLogTo(log, "Found Com%d for %s\n\r", static_cast<int>(port), label);
    else
        vLogBoth(log, "ERROR: Did not find CommPort=%d for %s\n\r", static_cast<int>(port), label);
    return s;
}

namespace {


std::string sOwner(const char* stem, uint32_t number) {
    char b[40];
    std::snprintf(b, sizeof b, "%s%02u", stem, number);
    return b;
}

// The claim of one port field by the owner stem + number ("ComSlave01").
// Port -1 means none; a port that no serial node has becomes -1, which the
// writers take as no port. The terminal-server tables name the wanted port
// in the log line of a miss.
using SkipFn = std::function<void(int, const SerialPortNode&)>;

SerialPortNode* pClaim(const char* stem, uint32_t number, int32_t& port, std::FILE* log, bool wantedInLog = false,
                       const SkipFn& onSkip = {}) {
    const std::string who = sOwner(stem, number);
    // Covers a field cleared by an earlier miss as well: claiming it again reports NONE rather
    // than a missing port.
    if (port == -1) {
        vLogBoth(log, "ERROR: %s has Comm Port = NONE\n", who.c_str());
        return nullptr;
    }
    if (SerialPortNode* s = pFindPort(port, onSkip)) {
        vLogTo(log, "Found COM%d for %s\n", static_cast<int>(port), who.c_str());
        return s;
    }
    // With wantedInLog the log line names the port while the console line does not, which is why
    // the two are written separately.
    if (wantedInLog) {
        vLogTo(log, "ERROR: %s found no matching Port->%d\n", who.c_str(), static_cast<int>(port));
        cprintf("ERROR: %s found no matching Port\n", who.c_str());
    } else {
        vLogBoth(log, "ERROR: %s found no matching Port\n", who.c_str());
    }
    // Cleared after the messages, because the log line above still prints the wanted number.
    port = -1;
    return nullptr;
}

// A port table announces more entries than its node holds: only those are used.
void vCapClaims(uint32_t& count, const char* stem, uint32_t number, std::FILE* log) {
    // The table's own count is lowered, so the loops over ports[] stay in bounds and a second call
    // for the same table reports nothing.
    if (count <= PORT_TABLE_CLAIMS) return;
    vLogBoth(log, "ERROR: %s announces %u ports, %zu kept\n", sOwner(stem, number).c_str(), count,
              PORT_TABLE_CLAIMS);
    count = PORT_TABLE_CLAIMS;
}

// One entry of a terminal-server or UDP port table. With flag bit 2, a port
// driven with handshake mode 1 is driven with mode 3 (never port 3).
void vClaimEntry(const char* stem, uint32_t number, PortClaim& e, uint32_t tableFlags, std::FILE* log,
                 bool wantedInLog = false, const SkipFn& onSkip = {}) {
    SerialPortNode* s = pClaim(stem, number, e.lPort, log, wantedInLog, onSkip);
    // On a miss the entry's port is now -1 and its settings and key stay as they were.
    if (!s) return;
    e.settings = s->settings;
    e.uResourceKey = s->resourceKey;
    // Only the entry's copy of the settings changes; the serial node keeps its mode. With the flag
    // set, port 2 in mode 1 becomes mode 3, while port 3 stays at mode 1.
    if ((tableFlags & TSP_FLAG_MODE3) && e.settings.mode == 1 && e.lPort != 3) e.settings.mode = 3;
}

}  // namespace

// ------------------------------------------------------------ converters, multiplexers

void vMatchMbConvToPorts(std::FILE* log) {
    M.slv.mbConvs.walk([log](MbConvNode& n) {
        if (SerialPortNode* s = pSearchPorts(static_cast<int32_t>(n.uPort), log, "Async MB Convert Port"))
            n.settings = s->settings;
    });
}

void vMatchMuxToPorts(std::FILE* log) {
    M.slv.muxes.walk([log](MuxNode& n) {
        if (SerialPortNode* s = pSearchPorts(static_cast<int32_t>(n.uPort), log, "MuxMANAGER Shared Port"))
            n.settings = s->settings;
        // Must come before the loop, which indexes hosts[] up to uHostCount.
        if (n.uHostCount > MUX_MAX_HOSTS) {
            vLogBoth(log, "ERROR: MuxManager%02u lists %u host ports, %zu kept\n", n.uNumber, n.uHostCount,
                      MUX_MAX_HOSTS);
            n.uHostCount = MUX_MAX_HOSTS;
        }
        for (uint32_t k = 0; k < n.uHostCount; ++k) {
            MuxHost& h = n.hosts[k];
            if (SerialPortNode* s = pSearchPorts(static_cast<int32_t>(h.uPort), log, "MuxMANAGER Host Port"))
                h.settings = s->settings;
        }
    });
}

// ------------------------------------------------------------ slaves

void vMatchCSlvToPort(std::FILE* log) {
    M.slv.comSlaves.walk([log](ComSlaveNode& n) {
        if (SerialPortNode* s = pClaim("ComSlave", n.uNumber, n.lPort, log)) {
            n.settings = s->settings;
            n.uResourceKey = s->resourceKey;
        }
    });
}

void vMatchDnpOutToPort(std::FILE* log) {
    M.slv.dnpOutstations.walk([log](DnpOutstationNode& n) {
        // For a network outstation lPort is an IP port and must not be looked up, or cleared, as a
        // COM number.
        if (n.uKind != DNP_KIND_SERIAL) return;
        if (SerialPortNode* s = pClaim("DnpOutstation", n.uNumber, n.lPort, log)) {
            // Stored as a pointer where the other slaves copy: later changes to the serial node's
            // settings show through, and that node must outlive the outstation's use of them.
            n.pPortSettings = &s->settings;
            n.uResourceKey = s->resourceKey;
        }
    });
}

namespace {

uint32_t uSlaveAttaches(uint32_t slave) {
    uint32_t k = 0;
    // The comparison adds 1 or 0. Serial and network slaves are both counted from this list by
    // number alone, so ComSlave 1 and NetSlave 1 each get the attachments of slave 1.
    M.slv.slaveAttaches.walk([&](const SlaveAttachNode& a) { k += a.uSlave == slave; });
    return k;
}

}  // namespace

void vMatchCSlvToAttaches(std::FILE*) {
    M.slv.comSlaves.walk([](ComSlaveNode& n) { n.uAttachCount = uSlaveAttaches(n.uNumber); });
}

void vMatchNSlvToAttaches(std::FILE*) {
    M.slv.netSlaves.walk([](NetSlaveNode& n) { n.uAttachCount = uSlaveAttaches(n.uNumber); });
}

void vMatchBacSlvToAttaches(std::FILE*) {
    M.slv.bacnetSlaves.walk([](BacnetSlaveNode& n) {
        uint32_t k = 0;
        M.slv.bacnetAttaches.walk([&](const BacnetAttachNode& a) { k += a.uSlave == n.uNumber; });
        n.uAttachCount = k;
    });
}

void vMatchDnpOutToAttaches(std::FILE*) {
    M.slv.dnpOutstations.walk([](DnpOutstationNode& n) {
        uint32_t k = 0;
        M.slv.dnpAttaches.walk([&](const DnpAttachNode& a) {
            if (a.uOutstation != n.uNumber) return;
            ++k;
            // One attachment with a string block is enough to mark the outstation; the mark is not
            // cleared here.
            if (a.uStrings) n.uExtended = 1;
        });
        n.uAttachCount = k;
    });
}

// ------------------------------------------------------------ terminal servers, UDP gateways

void vMatchTsPortToPorts(std::FILE* log) {
    M.slv.ttyServerPorts.walk([log](TtyServerPortNode& t) {
        vCapClaims(t.uPortCount, "TtyServerPort", t.uNumber, log);
        for (uint32_t k = 0; k < t.uPortCount; ++k) {
            PortClaim& e = t.ports[k];
            // Made anew for each entry and left empty without the flag, in which case pFindPort
            // calls nothing.
            SkipFn onSkip;
            // A Linux serial device is searched with every port passed over logged.
            if (t.uFlags & TSP_FLAG_TTYS) {
                const int32_t wanted = e.lPort;
                // A search for port 2 that first meets port 1 logs " [0] Skipping /dev/ttyS1/2":
                // position, port passed over, port wanted.
                onSkip = [log, wanted](int i, const SerialPortNode& s) {
                    vLogTo(log, " [%d] Skipping /dev/ttyS%d/%d\n", i, static_cast<int>(s.port),
                           static_cast<int>(wanted));
                };
            }
            vClaimEntry("TtyServerPort", t.uNumber, e, t.uFlags, log, true, onSkip);
        }
    });
}

void vMatchUdpPortToPorts(std::FILE* log) {
    M.slv.udpPorts.walk([log](UdpPortNode& t) {
        vCapClaims(t.uPortCount, "UdpPort", t.uNumber, log);
        for (uint32_t k = 0; k < t.uPortCount; ++k) vClaimEntry("UdpPort", t.uNumber, t.ports[k], t.uFlags, log);
    });
}

void vMatchTSrvToTsPort(std::FILE* log) {
    M.slv.ttyServers.walk([log](TtyServerNode& n) {
        // Reset first, so a server without a table ends with no ports.
        n.uPortCount = 0;
        TtyServerPortNode* table = nullptr;
        M.slv.ttyServerPorts.walk([&](TtyServerPortNode& t) {
            // The walk goes on after a match, so the test on table makes the first one with the
            // number win.
            if (!table && t.uNumber == n.uNumber) table = &t;
        });
        if (table) {
            vCapClaims(table->uPortCount, "TtyServerPort", table->uNumber, log);
            n.lBufSize = table->lBufSize;
            // A plain assignment, which drops the server's former flags; the service and protocol
            // bits must be or-ed in after it.
            n.uFlags = table->uFlags;
            n.lDemark = table->lDemark;
            n.lRespTimeout = table->lRespTimeout;
            n.uPortCount = table->uPortCount;
            // Points at the table's own claims, not at a copy, so settings filled in by
            // vMatchTsPortToPorts are seen through the server whichever pass runs first.
            n.pPorts = table->ports;
            n.modem = table->modem;
            if (n.lService == 7) n.uFlags |= 0x200;
        }
        if (M.slv.ttyServerProts.empty()) return;
        const TtyServerProtNode* prot = nullptr;
        M.slv.ttyServerProts.walk([&](const TtyServerProtNode& p) {
            if (!prot && p.lInstance == static_cast<int32_t>(n.uNumber)) prot = &p;
        });
        if (!prot) return;
        // The low two protocol bits land in flag bits 4 and 5, and 0x80 adds 0x400 and the defrag
        // value. Protocol 0x82 thus sets 0x20 and 0x400.
        n.uFlags |= (static_cast<uint32_t>(prot->lProtocol) & 3u) << 4;
        if (prot->lProtocol & 0x80) {
            n.uDefrag = static_cast<uint32_t>(prot->lDefrag);
            n.uFlags |= 0x400;
        }
    });
}

void vMatchUdpToPort(std::FILE* log) {
    M.slv.udpGateways.walk([log](UdpGatewayNode& n) {
        n.uPortCount = 0;
        UdpPortNode* table = nullptr;
        M.slv.udpPorts.walk([&](UdpPortNode& t) {
            if (!table && t.uNumber == n.uNumber) table = &t;
        });
        // A gateway without a table is left with port count 0 and its other fields unchanged.
        if (!table) {
            vLogBoth(log, "\nERROR: NO UDP Gateway->Port Matches");
            return;
        }
        vCapClaims(table->uPortCount, "UdpPort", table->uNumber, log);
        n.lBufSize = table->lBufSize;
        // Or-ed, not added: the gateway's own mode bit 8 would otherwise carry
        // into the next framing bit when the table also sets 8.
        n.uMode |= table->uFlags;
        n.lDemark = table->lDemark;
        n.lMaskOut = table->lMaskOut;
        n.uPortCount = table->uPortCount;
        n.pPorts = table->ports;
        if (n.uService == 7) n.uMode |= 0x200;
        vLogTo(log, "\nFound UDP GATEWAY[%u] %u ports", table->uNumber, n.uPortCount);
    });
}

// ------------------------------------------------------------ SNET, terminal clients

void vMatchSnetToPorts(std::FILE* log) {
    // Only the first SNET record is matched; with none there is nothing to do.
    SnetRecord* r = M.slv.snets.head();
    if (!r) return;
    for (size_t k = 0; k < SNET_MASTERS; ++k) {
        SnetMaster& m = r->masters[k];
        if (!m.lProtocol) continue;
        PortClaim& slot = r->slots[k];
        // One walk serves two searches: the host port shared by the masters and this master's own
        // port. The host lookup therefore repeats, and logs again, for each master with a
        // protocol. As the walk does not stop at a match, the last serial node with the number
        // decides, where pFindPort takes the first.
        M.chan.serials.walk([&](const SerialPortNode& s) {
            const int32_t port = static_cast<int32_t>(s.port);
            if (port == r->lHostPort) {
                r->commSettings = s.settings;
                r->uCommKey = s.resourceKey;
                vLogTo(log, "Found COM%d for SnetComm\n", static_cast<int>(port));
            }
            if (port == m.lPort) {
                slot.settings = s.settings;
                slot.uResourceKey = s.resourceKey;
                slot.lPort = port;
                vLogTo(log, "Found COM%d for SnetMast[%zu]\n", static_cast<int>(port), k);
            }
        });
        if (!slot.uResourceKey) {
            vLogBoth(log, "ERROR: SnetMast%01zu found no matching Port\n", k);
            m.lPort = -1;
            slot.lPort = -1;
        }
    }
    if (!r->uCommKey) vLogBoth(log, "ERROR: SnetComms[%d] found no matching Port\n", static_cast<int>(r->lHostPort));
}

void vMatchTtyClientToPorts(std::FILE* log) {
    M.slv.ttyClients.walk([log](TtyClientNode& n) {
        SerialPortNode* s = pClaim("TermClient", n.uNumber, n.lPort, log);
        // A client without a port gets no host count and no Dorvaxe bit either.
        if (!s) return;
        n.settings = s->settings;
        n.uResourceKey = s->resourceKey;
        // Applies to the client's copy of the settings; port 3 keeps the mode of its serial node.
        if (n.lPort != 3) n.settings.mode = 3;

        uint32_t hosts = 0;
        for (const TCHostNode& h : M.db.tcHosts) hosts += h.lClient == static_cast<int32_t>(n.uNumber);
        n.uHostCount = hosts;
        if (!hosts) vLogBoth(log, "ERROR: TermClient%02u has no IP/Path\n", n.uNumber);

        // The Dorvaxe count covers both lists, so each walk also stops at its
        // list's end. A client in both lists keeps the one scheme bit.
        bool plain = false, aes = false;
        M.slv.dorvaxes.walk([&](const DorvaxeNode& d) { plain = plain || d.uClient == n.uNumber; });
        if (plain) {
            n.uMode |= TTYC_MODE_DORVAXE;
            vLogTo(log, "Use DORVAXE on TtyClient[%u]\n", n.uNumber);
        }
        M.slv.aesDorvaxes.walk([&](const AesDorvaxeNode& d) { aes = aes || d.uClient == n.uNumber; });
        if (aes) {
            n.uMode |= TTYC_MODE_DORVAXE;
            vLogTo(log, "Use DORVAXE on TtyClient[%u]\n", n.uNumber);
        }
    });
}

// ------------------------------------------------------------ serial console, dial backup

void vMatchMmiToPort(std::FILE* log) {
    int32_t* mmi = M.slv.SerialMMI;
    const int32_t port = mmi[MMI_PORT];
    if (port == -1) {
        vLogTo(log, "ERROR: SerialMMI has Comm Port = NONE\n");
        cprintf("ERROR: SerialMMI has Comm Port = NONE");
        M.slv.wNumSerialMMI = 0;
    }
    SerialPortNode* s = pFindPort(port);
    if (!s) {
        // The count is cleared, while the port, baud and key entries stay as they were.
        M.slv.wNumSerialMMI = 0;
        vLogTo(log, "ERROR: SerialMMI found no matching Port\n");
        cprintf("ERROR: SerialMMI found no matching Port");
        return;
    }
    mmi[MMI_BAUD] = static_cast<int32_t>(s->rawWord);
    mmi[MMI_KEY] = static_cast<int32_t>(s->resourceKey);
    vLogTo(log, "Found COM%d for SerialMMI\n", static_cast<int>(port));
}

namespace {

constexpr int32_t USB_MODEM_PORT = 256;

bool bMasterExists(int32_t channel) {
    bool found = false;
    M.chan.masters.walk([&](const MasterNode& m) { found = found || m.lChannel == channel; });
    return found;
}

// Clears the count but does not stop the matching: the caller goes on with its remaining checks
// and their log lines.
void vDialBackupOff(std::FILE* log, const char* line) {
    vLogTo(log, "%s\n", line);
    cprintf("%s", line);
    M.slv.wNumDialBkup = 0;
}

}  // namespace

void vMatchDialBkupToPort(std::FILE* log) {
    DialFallbackRecord& d = M.slv.xDialFallback;
    if (d.lPort == -1) vDialBackupOff(log, "ERROR: DialFallback has Modem Port = NONE");
    if (SerialPortNode* s = pFindPort(d.lPort)) {
        // Saved before the USB option overwrites lPort with 256: for COM2 the log still says COM2,
        // and the settings are those of COM2.
        const int32_t found = d.lPort;
        if (S.bOpt(OPT_USB_MODEM)) d.lPort = USB_MODEM_PORT;
        d.settings = s->settings;
        vLogTo(log, "Found COM%d for DialFallback\n", static_cast<int>(found));
    } else {
        vDialBackupOff(log, "ERROR: DialFallback found no matching Modem Port");
    }
    // The route port is optional, so -1 passes without a message; a number that has no serial node
    // turns the backup off.
    if (d.lRoutePort != -1) {
        if (SerialPortNode* s = pFindPort(d.lRoutePort)) {
            d.routeSettings = s->settings;
            d.uRouteKey = s->resourceKey;
            vLogTo(log, "Found COM%d for DialFallback Route Port\n", static_cast<int>(d.lRoutePort));
        } else {
            vDialBackupOff(log, "ERROR: DialFallback found no matching Routing Port");
        }
    }
    // Must precede the loop, which indexes alChannels up to lChanCount. A negative count becomes
    // 0.
    if (d.lChanCount < 0 || d.lChanCount > static_cast<int32_t>(DIALBKUP_CHANNELS)) {
        vLogBoth(log, "ERROR: DialFallback lists %d channels, %d kept\n", static_cast<int>(d.lChanCount),
                  d.lChanCount < 0 ? 0 : static_cast<int>(DIALBKUP_CHANNELS));
        d.lChanCount = d.lChanCount < 0 ? 0 : static_cast<int32_t>(DIALBKUP_CHANNELS);
    }
    // i moves on only when the channel is kept, because a removal puts the next channel into the
    // same slot. From 4, 9, 5 with no master on 9, 5 moves to slot 1, the count falls to 2 and
    // slot 2 is zeroed.
    for (int32_t i = 0; i < d.lChanCount;) {
        if (bMasterExists(d.alChannels[i])) {
            ++i;
            continue;
        }
        vLogTo(log, "ERROR: Master Channel %d does not exist", static_cast<int>(d.alChannels[i]));
        cprintf("ERROR: Master Channel %d does not exist", static_cast<int>(d.alChannels[i]));
        for (int32_t j = i + 1; j < d.lChanCount; ++j) d.alChannels[j - 1] = d.alChannels[j];
        // Lowered first, so that the count is the index of the slot just freed.
        --d.lChanCount;
        d.alChannels[d.lChanCount] = 0;
    }
    // Reached with an empty list as well as after all channels were removed.
    if (d.lChanCount == 0) {
        vLogTo(log, "WARNING: Disabling DialFallback because inadequate Master Channels");
        M.slv.wNumDialBkup = 0;
    }
}

}  // namespace uff
