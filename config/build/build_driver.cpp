// The build driver: the remaining matching passes and every writer in one
// fixed order. Writers change the model in place and later ones rely on it,
// so the order below is part of the output.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>

#include "build/build.hpp"
#include "build/passes.hpp"
#include "front/console.hpp"
#include "model/model.hpp"
#include "saltrune/sys_path.hpp"
#include "build/writers.hpp"
#include "build/writers_pending.hpp"
#include "slaves/write_slaves.hpp"

namespace fs = std::filesystem;

namespace uff {

std::string g_sUuidPath = "/proc/sys/kernel/random/uuid";

bool vReplaceString(char* text, size_t cap, const char* key, const char* repl) {
    if (!text || !key || !repl || !*key || cap == 0) return false;
    const size_t tlen = strnlen(text, cap);
    if (tlen >= cap) return false;  // no terminator inside the field
    char* at = std::strstr(text, key);
    if (!at) return false;
    const size_t klen = std::strlen(key);
    const std::string sRepl(repl);
    if (tlen - klen + sRepl.size() + 1 > cap) return false;
    const std::string tail(at + klen);
    std::memcpy(at, sRepl.data(), sRepl.size());
    std::memcpy(at + sRepl.size(), tail.c_str(), tail.size() + 1);
    return true;
}

namespace {

constexpr size_t SERIAL_MAX = 63;  // sSerialNumber is char[64]
constexpr size_t UUID_CUT = 11;

// The first blank-delimited word of a file; false when it does not open.
bool bFirstWord(const std::string& path, std::string& word) {
    std::ifstream in(path);
    if (!in) return false;
    word.clear();
    in >> word;
    return true;
}

std::string sSystemName() {
    return std::string(M.SaltruneSys.name, strnlen(M.SaltruneSys.name, sizeof M.SaltruneSys.name));
}

std::string sLongName() { return M._pLongSaltruneName.empty() ? sSystemName() : M._pLongSaltruneName; }

void vFlush() {
    if (S.pDbg) std::fflush(S.pDbg);
}

bool bBootFiles() { return S._bNoBootLoad == 0; }

// Walks count nodes of a list (fewer when the list ends first).
template <class F>
void vWalk(PendingList list, uint32_t count, F f) {
    void* n = pListHead(list);
    for (uint32_t i = 0; i < count && n; ++i) {
        f(n);
        n = pListNext(list, n);
    }
}

// True when removing R would take the working directory with it.
bool bHoldsWorkingDir(const std::string& R) {
    std::error_code ec;
    const fs::path cwd = fs::weakly_canonical(fs::current_path(ec), ec);
    if (ec) return true;
    const fs::path root = fs::weakly_canonical(fs::absolute(R, ec), ec);
    if (ec) return true;
    auto r = root.begin();
    auto c = cwd.begin();
    for (; r != root.end() && !r->empty(); ++r, ++c) {
        if (c == cwd.end() || *r != *c) return false;
    }
    return true;
}

void vMakeDir(const std::string& dir) {
    std::error_code ec;
    if (fs::create_directory(dir, ec)) fs::permissions(dir, fs::perms(0755), ec);
}

// ------------------------------------------------------------ templates

// Fills the keys of one text field of an MQTT record, one call per key.
void vFillField(MqRecord rec, size_t off, size_t width,
                std::initializer_list<std::pair<const char*, const std::string*>> keys) {
    size_t size = 0;
    uint8_t* p = pMqRecord(rec, &size);
    if (!p || off > size || width > size - off) return;
    char* field = reinterpret_cast<char*>(p + off);
    for (const auto& [key, value] : keys) vReplaceString(field, width, key, value->c_str());
}

// A fixed-width identifier of a publisher header, up to its first NUL.
std::string sRecordText(MqRecord rec, size_t off, size_t width) {
    size_t size = 0;
    const uint8_t* p = pMqRecord(rec, &size);
    if (!p || off > size || width > size - off) return {};
    const char* s = reinterpret_cast<const char*>(p + off);
    return std::string(s, strnlen(s, width));
}

constexpr size_t LOGIN_WIDTH = 32;
constexpr size_t WILL_WIDTH = 2000;
constexpr size_t ACCOUNT_WIDTH = 129;
constexpr size_t GROUP_WIDTH = 16;
constexpr size_t CLIENT_RECORD = 3314;

void vFillWillTopic(MqRecord rec, size_t off, const std::string& name, const std::string& serial) {
    vFillField(rec, off, WILL_WIDTH,
               {{"${SALTRUNE}", &name}, {"${MOLTRAZE}", &name}, {"${GATEWAY}", &name}, {"${SERIAL}", &serial}});
}

void vFillLogin(MqRecord rec, size_t off, size_t width, const std::string& name, const std::string& serial) {
    vFillField(rec, off, width, {{"${GATEWAY}", &name}, {"${SERIAL}", &serial}});
}

void vFillGarvockPub() {
    const std::string name = sLongName(), serial = M.sSerialNumber;
    vFillWillTopic(MqRecord::GarvockPub, 32, name, serial);
    vFillLogin(MqRecord::GarvockPub, 0, LOGIN_WIDTH, name, serial);
    if (M.wNumMqttPublisher) {
        const std::string group = sRecordText(MqRecord::MqRbe, 40, GROUP_WIDTH);
        vFillField(MqRecord::GarvockPub, 32, WILL_WIDTH, {{"${GROUP}", &group}});
    }
}

void vFillTarselPub() {
    const std::string name = sLongName(), serial = M.sSerialNumber;
    vFillWillTopic(MqRecord::TarselPub, 42, name, serial);
    vFillLogin(MqRecord::TarselPub, 10, LOGIN_WIDTH, name, serial);
    if (M.wNumMQttRbePr) {
        const std::string group = sRecordText(MqRecord::MQttRbe, 44, GROUP_WIDTH);
        vFillField(MqRecord::TarselPub, 42, WILL_WIDTH, {{"${GROUP}", &group}});
    }
}

void vFillGarvockXPub() {
    const std::string name = sLongName(), serial = M.sSerialNumber;
    for (size_t k = 0; k < 2; ++k) {
        const size_t base = k * CLIENT_RECORD;
        vFillWillTopic(MqRecord::GarvockXPub, base + 32, name, serial);
        vFillLogin(MqRecord::GarvockXPub, base + 3056, ACCOUNT_WIDTH, name, serial);
    }
    vFillLogin(MqRecord::GarvockXPub, 0, LOGIN_WIDTH, name, serial);
    vFillLogin(MqRecord::GarvockXPub, CLIENT_RECORD, LOGIN_WIDTH, name, serial);
    if (M.wNumMqttPublisherX) {
        const std::string g0 = sRecordText(MqRecord::MqXRbe, 40, GROUP_WIDTH);
        const std::string g1 = sRecordText(MqRecord::MqXRbe, 104, GROUP_WIDTH);
        vFillField(MqRecord::GarvockXPub, 32, WILL_WIDTH, {{"${GROUP}", &g0}});
        vFillField(MqRecord::GarvockXPub, CLIENT_RECORD + 32, WILL_WIDTH, {{"${GROUP}", &g1}});
    }
}

// ---------------------------------------------------------------- banner

constexpr const char* kFeatures[] = {
    "Saltrune System", "Comm Port", "Ethernet", "PPP Driver", "PPP Authentic", "PSTN Dialer",
    "TCP/IP Routes", "Database", "Sos Table", "Deadband", "Data Blocking", "Field Unit",
    "Kalvet PLC", "Master Circuits", "Master Channels", "Comm Slave", "Network Slave",
    "Slave Attaches", "HCP RBE Servers", "HCP Poll/Respns", "Saltrune System", "Serial MMI",
    "MQ Publisher", "MQ RBE Handler", "Terminal Server", "TtyServer Port(s)", "TtyServer Prot(s)",
    "Frame Relay", "Sangoma Frame", "WanPipe FrRely", "Dial Backup", "CA_RTU", "DHCP Server",
    "NTP Server", "Term Client", "Host Connnect", "DNP3 Slaves", "MHOMES_VER", "DHCP Msg Relay",
    "HTTP POST", "METERS CONFIG", "WIRELESS 802_11", "NameResolver", "Time Stamping",
    "Init Rtdb Regs", "Sangoma T1/56K", "T1 Channel Grps", "WANPIPE B2.2.32", "QUANTUM RTU",
    "SNMP SERVER", "SERIAL ETHERNET", "LINUXSYS MANAGE", "RBE REFRESH", "PPP SECRETS",
    "DHCP Forwarding", "VEXILNET QOS", "VEXILNET SECURE", "VEXILNET FIREWL", "UDP MANAGER",
    "UDPGATEWAY", "SNET SERVICES", "DORVAXE ENCRPT", "SERIALHUB MUX", "HARTCMDS",
    "SOLVANE PUBLSH", "CUSTOM REPORTS", "CLIENT HELPER", "SLIP ATTACH", "NSUK SERVERS",
    "MQtt EXTRA PUB", "MQtt EXTRA RBE", "TELEDYNEGEO TCAP", "BACNET IP SLAVE", "BACNET IP TOOL",
    "MUX-MANAGER", "FIREWALL", "SPY PROCESS", "SALTRUNE PODs", "MODBUS PRT CVTR", "VEXIL NET QOS",
    "VEXIL NET SEC", "BACNETIP SLAVE", "MQtt 2nd PUB", "TAGNAMES", "CISCO ANYCONNECT",
    "IP_SEC_VPN", "BASH_SCRIPT", "STORE&FORWARD", "JSONPUBLISHER", "MOSQUITTO", "SPARKPLUG_B",
    "SPARKPLUG_RBE", "NETWORK MONITOR", "MX NETWORK MONITOR", "SPARKPLUG_B", "MEASUREMENT DATA",
    "MQTT-RBE[x] DATA",
};
static_assert(std::size(kFeatures) == 97);

void vBanner(const std::string& R) {
    if (!S._sCustomer.empty()) vDbg("Customer is %s", S._sCustomer.c_str());
    vDbg("Build Directory is %s\n", R.c_str());
    for (const char* label : kFeatures) {
        const bool ca = std::strcmp(label, "CA_RTU") == 0;
        vDbg("%-20sV-%d.%03d\n", label, ca ? 2 : 1, ca ? 0 : 1);
    }
}

}  // namespace

void vFixSerialNumber() {
    std::string word;
    if (bFirstWord(saltrune::sSysPath("/usr/saltrune/bin/.serial"), word) && !word.empty()) {
        M.sSerialNumber = word.substr(0, SERIAL_MAX);
        return;
    }
    M.sSerialNumber = sLongName().substr(0, SERIAL_MAX);
    if (bFirstWord(g_sUuidPath, word) && !word.empty()) M.sSerialNumber = word.substr(0, UUID_CUT);
}

void vBuildCfg(const std::string& R) {
    std::FILE* log = S.pDbg;
    const bool boot = bBootFiles();
    const std::string I = boot ? R + "/init.vexil" : R;

    // 1. serial number
    vFixSerialNumber();

    // 2. banner
    if (S.DbgFlg) vBanner(R);

    // 3. buffer sizes of the ports
    for (int p = 0; p < PORT_TABLE_SIZE; ++p)
        if (M._alRxBuffSize[p] || M._alTxBuffSize[p])
            vDbg("Rx_Tx_SerialComm%02d %d %d\n", p, M._alRxBuffSize[p], M._alTxBuffSize[p]);

    // 4. tree reset; the working directory itself is never emptied
    if (boot) {
        if (!bHoldsWorkingDir(R)) {
            std::error_code ec;
            fs::remove_all(R, ec);
        }
        vMakeDir(R);
        vMakeDir(I);
    }

    // 5. init table
    if (boot) vCopyInittab(I, log);

    // 6. global text
    if (M.wZUK_GlobalText) vWriteGlobalText(R, log);

    // 7. root launch file
    if (std::FILE* fp = pOpenOut(R + "/Launch.conf", "w")) {
        vWriteSystemLaunch(fp);
        std::fclose(fp);
    }

    // 8. option files
    vWriteOptionFiles(R, log);

    // 9. alias names
    vMatchVNamesToPods(log);
    {
        std::error_code ec;
        fs::remove("AliasNames.txt", ec);
        fs::remove("AliasRegs.txt", ec);
    }
    if (M.wNumVarNames) vWriteAliasFiles(".", log);

    // 10. matching passes
    vMatchMbConvToPorts(log);
    vMatchMuxToPorts(log);
    vMatchCiruitsToPorts(log);
    vMatchMastersToRtus(log);
    vMatchRtdbsToDbnds(log);
    vMatchTagsToRtdbs(log);
    vMatchRtdbsToBlocks(log);
    vMatchRtdbsToInits(log);
    vMatchRtusToRtdbs(log);
    vMatchRtusToSos(log);
    if (M.wNumPods && S.bOpt(OPT_COMPILE_POD)) vCompilePods(log);

    // 11. fixed extra address of Ethernet interface 1
    if (S.bOpt(OPT_FORCE_ETHER1_2)) {
        M.fAppendMHome = 0;
        vWalk(PendingList::MHome, M.wNumMHomes, [](void* n) {
            if (lNodeField(NodeField::MHomeIface, n) == 1) M.fAppendMHome = 1;
        });
        if (!M.fAppendMHome) vAppendMHome(1, M.abForceEth1_2, sizeof M.abForceEth1_2);
    }

    // 12. second PLC link: its serial circuit uses port 81
    if (M.u2ndKalCirChannel != 999) {
        CircuitNode* c = M.pHeadCircuit;
        for (uint16_t i = 0; i < M.wNumCircuits && c; ++i, c = c->pNext) {
            if (c->uChannel == M.u2ndKalCirChannel && c->uKind == 1) {
                const int32_t port = 81;
                std::memcpy(c->abParams, &port, 4);
                break;
            }
        }
    }

    // 13. channels
    {
        MasterNode* n = M.pHeadMaster;
        for (uint16_t i = 0; i < M.wNumMasters && n; ++i, n = n->pNext) {
            char dir[32];
            std::snprintf(dir, sizeof dir, "/Channel%02d", n->lChannel);
            vMakeDir(R + dir);
            vWriteMasters(n, R + dir, log);
        }
    }

    // 14. PLC: only channels 0 to 15 count
    for (int ch = 0; ch < 16; ++ch) {
        if (!M.wNumKalvet[ch]) continue;
        RtuConfigNode* n = M.pHeadRtu;
        for (uint16_t i = 0; i < M.wNumRtus && n; ++i, n = n->pNext) {
            if (n->lProtocol != 999) continue;
            vWriteKalvet(n, R, log);
            if (M.wLsFileSize) {
                vDbg("\nWriting %s to %s %d bytes\n", M.sLsFileName.c_str(), I.c_str(), static_cast<int>(M.wLsFileSize));
                vWriteLoadStore(I, log);
            }
        }
        break;
    }

    // 15. SLIP
    vDbg("Next up... WriteSlip\n");
    vFlush();
    if (M.wNumSLIPs) vWriteSlip(pListHead(PendingList::Slip), I, log);

    // 16. BACnet masters rule out the BACnet slave and tool
    if (M.wNumBACnetMasters) {
        M._wNumBACnetTool = 0;
        M.wNumBACnetSlaves = 0;
    }
    if (M._wNumBACnetTool) {
        M.wNumBACnetSlaves = 0;
        vWriteBACnetIpTool(I, log);
    }

    // 17. broker and syslog
    if (M.wNumACLlist) vWriteMQttACL(I, log);
    if (M.wNumMosquitto) vWriteMosquitto(I, log);
    if (M._lSysLogSize) vWriteSysLog(I, log);

    // 18. network services
    if (boot) {
        if (M.wNumEthers || M.wNumPPPs)
            vWriteEthers(pListHead(PendingList::Ether), I, log);
        else if (S.DbgFlg)
            vDbg("\n\nWarning: No networking objects defined\n");
        if (M.wNumDhcpds) vWriteDhcpd(I, log);
        if (M.wNumDhcpR) vWriteDhcpR(I, log);
        if (M.wNumDhcpF) vWriteDhcpF(I, log);
        if (M.wNumNtps) vWriteNtp(I, log);
        if (M.wNumDns) vWriteDns(I, log);
        if (M.wNumSnmp) vWriteSnmp(I, log);
        if (M.wNumFirewall) vWriteFirewall(I, log);
        if (M.wZUK_Firewall) vWriteZukFirewall(I, log);
        if (M.wZUK_Quagga) vWriteZukQuagga(I, log);
        if (M.wZUK_Ripd) vWriteZukRipd(I, log);
        if (M.wZUK_Wget) vWriteZukWget(I, log);
        if (M._TimeZone > 1) vWriteTimezone(I, log);
    }

    // 19. VLANs, wireless, routes, tunnels, cellular modem
    vDbg("Next up... NumSangom\n");
    vFlush();
    if (M.lNumVlans) vWriteVlans(I, log);
    if (M.wNum80211) vWriteW80211(I, log);
    if (M.wNumRoutes) vWriteRoutes(pListHead(PendingList::Route), I, log);
    if (M.wZUK_STunnel) vWriteSTunnels(pListHead(PendingList::ZukSTunnel), I, log);
    if (M.wZUK_CiscoVPN) vWriteCiscoVPNs(I, log);
    if (M.wNumCellModem) vWriteCellModem(I, log);
    if (M.wNumCellMonitor) vWriteCellMonitor(I, log);

    // 20. multiplexers
    vForEach(M.pHeadMux, M.wNumMux, [&](MuxNode& node) { vWriteMux(&node, R, log); });

    // 21. BACnet slaves
    vMatchBacSlvToAttaches(log);
    vForEach(M.pHeadBacNetSlave, M.wNumBACnetSlaves, [&](BacnetSlaveNode& node) {
        if (node.uAttachCount) vWriteBacNetSlave(&node, R, log);
    });

    // 22. Sparkplug
    if (M.wNumSparkB) vWriteSparkB(R, log);
    if (M.wNumSparkRBE) vWriteSparkRBE(R, log);

    // 23. serial Modbus slaves
    vMatchCSlvToPort(log);
    vMatchCSlvToAttaches(log);
    vForEach(M.pHeadComSlave, M.wNumComSlaves, [&](ComSlaveNode& node) {
        if (node.lPort != -1 && node.uAttachCount) vWriteComSlave(&node, R, log);
    });

    // 24. Modbus converters
    vForEach(M.pHeadMbConvA, M.wNumMbConvAs, [&](MbConvNode& node) { vWriteMbConvA(&node, R, log); });

    // 25. network Modbus slaves
    vMatchNSlvToAttaches(log);
    vForEach(M.pHeadNetSlave, M.wNumNetSlaves, [&](NetSlaveNode& node) {
        if (node.uAttachCount)
            vWriteNetSlave(&node, R, log);
        else
            vDbg("No SlvAttach %u\n\r", node.uNumber);
    });

    // 26. DNP3 outstations
    vMatchDnpOutToPort(log);
    vMatchDnpOutToAttaches(log);
    vForEach(M.pHeadDnpOutstation, M.wNumDnpOutstations, [&](DnpOutstationNode& node) {
        if (node.lPort != -1 && node.uAttachCount) vWriteDnpOutstation(&node, R, log);
    });

    // 27. HCP servers and client helpers
    vWalk(PendingList::HcpRbe, M.wNumHcpRbes, [&](void* n) { vWriteHcpRbe(n, R, log); });
    vWalk(PendingList::Helper, M.wNumHelpers, [&](void* n) { vWriteHelper(n, R, log); });
    vWalk(PendingList::HcpPr, M.wNumHcpPrs, [&](void* n) { vWriteHcpPr(n, R, log); });

    // 28. reports, user scripts and their links
    if (M.wNumRpts) vWriteReports(R, log);
    if (M.wNumBashes)
        vWriteBashes(R, log);
    else if (S.bOpt(OPT_LINUX_3_XX))
        vRemoveScriptLinks(log);
    vLinkUserScripts(log);

    // 29. RBE refresher
    if (M.wNumDumps) vWriteRbeRefresher(R, log);

    // 30. terminal-server and UDP ports
    vMatchTsPortToPorts(log);
    vMatchUdpPortToPorts(log);
    vMatchTSrvToTsPort(log);
    vMatchUdpToPort(log);

    // 31. terminal servers
    vDbg("Next up... TtyServerers\n");
    vFlush();
    vForEach(M.pHeadTtyServer, M.wNumTtyServers, [&](TtyServerNode& node) {
        if (!node.uPortCount) return;
        if (S.bOpt(OPT_TSERV_ONLY1))
            vWriteOnly1TS(&node, R, log);
        else
            vWriteTtyServer(&node, R, log);
    });

    // 32. UDP gateways
    vForEach(M.pHeadUdpGateway, M.wNumUdpGateways, [&](UdpGatewayNode& node) {
        if (node.uPortCount)
            vWriteUdpGateway(&node, R, log);
        else
            vDbg("\n...Udp NumSerial = %u ", node.uPortCount);
    });

    // 33. IPsec
    for (int i = 0; i < M.wNumIpSec; ++i) {
        if (bIpSecTransport(i)) {
            cprintf("\n\nWRITING IP_SEC TRANSPORT\n");
            cprintf("\n");
            vWriteIpSecP2P(I, log, i);
        } else {
            cprintf("\n\nWRITING IP_SEC TUNNEL\n");
            cprintf("\n");
            vWriteIpSecTunnel(I, log, i);
        }
    }

    // 34. NUSK
    if (M.wNumNusk) vWriteNusk(R, log);

    // 35. SNET
    if (M.wNumSnet) {
        vMatchSnetToPorts(log);
        // Written only with an MCP address, a host port and a master.
        SnetRecord* snet = M.pHeadSnet;
        if (snet && snet->lMcpAddress && snet->lHostPort && snet->lMasterCount) vWriteSnet(snet, R, log);
    }

    // 36. terminal clients
    vMatchTtyClientToPorts(log);
    vForEach(M.pHeadTtyClient, M.wNumTtyClients, [&](TtyClientNode& node) {
        if (node.lPort >= 0) vWriteTermClient(&node, R, log);
    });

    // 37. UDP routers
    vWalk(PendingList::Udp, M.wNumUdp, [&](void* n) { vWriteUdpChan(n, R, log); });

    // 38. HART commands
    if (M.wNumHartCmds) vWriteHartCmds(nullptr, R, log);

    // 39. KX500 port script
    if (M.wNumKX500portS || M.wNumKX500portC) {
        if (std::FILE* fp = pOpenOut(I + "/S89runKX500port", "w")) {
            vWriteKX500port(fp, log);
            std::fclose(fp);
        }
    }

    // 40. serial console and accounts
    vDbg("Writing MMI\n");
    vFlush();
    if (boot) {
        if (M.wNumSerialMMI) {
            vMatchMmiToPort(log);
            if (M.wNumSerialMMI) vWriteMMI(I, log);
        }
        if (S.bOpt(OPT_MOLTRAZE_400))
            vWrite_MZ_Passwd(I, log);
        else
            vWritePasswd(I, log);
    }

    // 41. cards, system management, outside publisher
    if (M.wNumModPlus) vWriteModbusPlus(I, log);
    if (M.wNumDHPlus) vWriteDataHWPlus(I, log);
    if (M.wNumLinSys) vWriteLinSys(I, log);
    if (M.wNumSolva) vWriteSolvaPublish(R, log);

    // 42. - 46. MQTT clients, their templates filled first
    if (M.wNumMqPub) {
        vFillGarvockPub();
        vWriteMqPublish(R, log);
    }
    if (M.wNumTarsPub) {
        vFillTarselPub();
        vWriteTarsPublish(R, log);
    }
    if (M.wNumMqttPublisher) vWriteMqttPublisher(R, log);
    if (M.wNumMqXPub) {
        vFillGarvockXPub();
        vWriteMqExtraPublish(R, log);
    }
    if (M.wNumMqttPublisherX) vWriteMqExtraRbePr(R, log);

    // 47. subscription records
    for (int i = 0; i < 3; ++i) {
        const RbeSubView sub = xRbeSub(i);
        vDbg("RbeSub[%d].Instc=%d NHE=%d <%s>\n\r", i, sub.lInstance, sub.wHealthEcho, sub.sHost.c_str());
    }

    // 48. numbered publishers; the extra publishers once more over the same files
    if (M.wNumMQttRbePr) vWriteMQttRbePr(R, log);
    if (M.wNumMqttPublisherX) vWriteMqExtraRbePr(R, log);

    // 49. JSON, measurements, automation processor
    if (M.wNumJSON) vWriteJsonPublisher(R, log);
    if (M.wNumJSONLEG) vWriteJsonLeg(R, log);
    if (M.wNumMeasurementPublisher) vWriteMeasurementPublisher(R, log);
    if (M._uNumRP_Reports) vWriteRP_Report(R, log);
    if (M._uNumRP_Objects) {
        uint32_t total = 0;
        vWalk(PendingList::RpObj, M._uNumRP_Objects,
              [&total](void* n) { total += static_cast<uint32_t>(lNodeField(NodeField::RpByteCount, n)); });
        M._lRP_ByteCount = total;
        vWriteRP_Processes(R, log);
    }

    // 50. monitors, store-and-forward, dial backup, web poster, meters
    if (M._uNetworkMonitor) vWriteNetworkMonitor(R, log);
    if (M._uNumNetMons) vWriteMxNetMon(R, log);
    if (M.wNumSNF) {
        vFlush();
        vWriteStoreForward(R, log);
    }
    if (M.wNumDialBkup) {
        vMatchDialBkupToPort(log);
        if (M.wNumDialBkup) vWriteDialFallback(R, log);
    }
    if (M.wNumWebPoster) vWriteWebPoster(R, log);
    if (M.wNumMtrGrp) vWriteMtrGrp(R, log);

    // 51. watchdog
    vDbg("Writing Watchdog\n");
    vFlush();
    vWriteWatchdog(R, log);

    // 52. router settings
    if (M.wNumVnetQOS) vWriteQOS(R, log);
    if (M.wNumVnetSec) vWriteSec(R, log);
    if (M.wNumVnetFwl) vWriteFwl(R, log);

    // 53. drivers script
    vDbg("Writing Drivers\n");
    vFlush();
    vWriteDriversScript(I, boot, log);

    // 54. root configuration
    vDbg("Writing MoltrazeCORE\n");
    vFlush();
    vWriteCoreConfig(R, log);

    // 55. ownership and modes, then the PPP directories
    vSetTreeModes(R, I, boot, log);
    if (boot && M.wNumPPPs) vMovePppFiles(R, I, log);

    // 56. closing summary
    vDbg("Writing xTermIO for Ports\n");
    vFlush();
    if (S.DbgFlg) vWriteClosingSummary();
}

}  // namespace uff
