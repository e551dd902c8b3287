// The host links' configuration files, laid out by the records their
// modules read (runtime/include/saltrune).
#include "hostlinks/write_hostlinks.hpp"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "build/writers.hpp"
#include "circuit/io_ports.hpp"
#include "front/report.hpp"
#include "hostlinks/decode_hostlinks.hpp"
#include "saltrune/files/dial_fallback_config.hpp"
#include "saltrune/files/mb_converter_config.hpp"
#include "saltrune/files/mux_manager_config.hpp"
#include "saltrune/files/tty_client_config.hpp"
#include "saltrune/files/tty_server_config.hpp"
#include "saltrune/files/udp_gateway_config.hpp"
#include "saltrune/files/udp_router_config.hpp"

namespace uff {

namespace {

// ORed into the mode or flag word of servers, gateways, multiplexers and clients when
// OPT_LINUX_3_XX is set. The writers change the node itself, so the bit stays in the model
// afterwards; setting it twice does no harm.
constexpr uint32_t FLAG_LINUX_3X = 0x800000;
// lService values, compared in bWriteTtyServerFile to choose the time-out's mode digits, 111 for
// half and 112 for full duplex.
constexpr int32_t DF1_HALF_DUPLEX = 8;
constexpr int32_t DF1_FULL_DUPLEX = 9;
constexpr int32_t PRINTER_SERVER = 7;

// stem, the two-digit number and ".1.cfg".
std::string sName(const char* stem, uint32_t number) {
    char b[64];
    // The number is padded to two digits but not cut to them: stem UdpRouter gives
    // UdpRouter07.1.cfg for 7 and UdpRouter123.1.cfg for 123.
    std::snprintf(b, sizeof b, "%s%02u.1.cfg", stem, number);
    return b;
}

// Turns a port claim of the model into the file's record; the descriptor field is filled from
// uReserved, and the unsigned words become signed ones.
saltrune::SerialPortClaim xClaim(const PortClaim& c) {
    saltrune::SerialPortClaim x;
    x.lResourceKey = static_cast<int32_t>(c.uResourceKey);
    x.lPort = c.lPort;
    x.lDescriptor = static_cast<int32_t>(c.uReserved);
    x.settings = c.settings;
    return x;
}

// A port the pass did not find leaves the server without it: no file, so
// the module never starts on another port's settings.
bool bClaimsFound(const char* who, uint32_t number, const PortClaim* ports, uint32_t count, std::FILE* log) {
    // An lPort of -1 marks the entry without a port. The first such entry ends the check and is
    // logged counting from 1; an empty list passes, so the caller still has to deal with a file
    // that has no ports.
    for (uint32_t k = 0; k < count; ++k) {
        if (ports[k].lPort != -1) continue;
        vLogBoth(log, "ERROR: %s%02u port entry %u has no COM port; no file written\n", who, number, k + 1);
        return false;
    }
    return true;
}

// The response time-out of the DF1-aware servers: whole seconds (at least
// one) and the mode in the last three digits.
uint32_t uDf1Timeout(int32_t timeout, int32_t mode) {
    // The integer division drops the part below a second to make room for the mode: 2500 with mode
    // 111 gives 2000 + 111 = 2111, and 400 gives 0, raised to 1000, hence 1111.
    int32_t t = (timeout / 1000) * 1000;
    if (t == 0) t = 1000;
    return static_cast<uint32_t>(t + mode);
}

// Copies the node field by field and leaves lRespTimeout as it stands; the DF1 form is put in
// afterwards by bWriteTtyServerFile.
saltrune::TtyServerFile xTtyServerFile(const TtyServerNode& n) {
    saltrune::TtyServerFile f;
    f.uPort = static_cast<uint32_t>(n.lIpPort);
    f.uTtlSeconds = n.uTtl;
    f.uBufferSize = static_cast<uint32_t>(n.lBufSize);
    f.uFlags = n.uFlags;
    f.uTcpDemark = n.uDefrag;
    // The length is that of the file's field, so the node's array must be at least as long.
    std::memcpy(f.acPassword, n.acPassword, sizeof f.acPassword);
    f.uDemark = static_cast<uint32_t>(n.lDemark);
    f.uTimeout = static_cast<uint32_t>(n.lRespTimeout);
    // A null pPorts yields no ports whatever uPortCount says, matching the count of 0 that
    // bClaimsFound is given in that case.
    for (uint32_t k = 0; k < n.uPortCount && n.pPorts; ++k) f.ports.push_back(xClaim(n.pPorts[k]));
    if (n.modem) f.modem = *n.modem;
    return f;
}

// Shared by both server forms. Returns true only when the file was written, which vWriteTtyServer
// needs to know before it collects the port. The ports are checked first, so a server with a
// missing one is left before its flags are touched.
bool bWriteTtyServerFile(TtyServerNode* n, const std::string& path, bool df1Timeout, std::FILE* log) {
    if (!bClaimsFound("TtyServer", n->uNumber, n->pPorts, n->pPorts ? n->uPortCount : 0, log)) return false;
    // Has to come before xTtyServerFile, which copies uFlags into the file's record.
    if (S.bOpt(OPT_LINUX_3_XX)) n->uFlags |= FLAG_LINUX_3X;
    saltrune::TtyServerFile f = xTtyServerFile(*n);
    if (df1Timeout && n->lService == DF1_HALF_DUPLEX) f.uTimeout = uDf1Timeout(n->lRespTimeout, 111);
    if (df1Timeout && n->lService == DF1_FULL_DUPLEX) f.uTimeout = uDf1Timeout(n->lRespTimeout, 112);
    const std::vector<uint8_t> bytes = f.vFile();
    // An empty result means the record could not be laid out, so nothing is written and the port
    // count is logged.
    if (bytes.empty()) {
        vLogBoth(log, "ERROR: TtyServer%02u has %u ports, no file written\n", n->uNumber, n->uPortCount);
        return false;
    }
    return bWriteBinaryFile(path, bytes);
}

}  // namespace

// The order of the tests decides when several options are set: with both OPT_PREEMPT_TSERV and
// OPT_ALLOW_64_LISTENERS on, a server that is no printer server gets 2, not 65. The customer name
// is compared without regard to case, and having any customer name at all raises the final default
// from 2 to 5.
int iTtyServerListeners(const TtyServerNode& n) {
    if (S.bOpt(OPT_PREEMPT_TSERV) || strcasecmp(S._sCustomer.c_str(), "Hadrell") == 0)
        return n.lService == PRINTER_SERVER ? 5 : 2;
    if (S.bOpt(OPT_ALLOW_64_LISTENERS)) return 65;
    if (S.bOpt(OPT_EXTRA_TSERV_SOCKS)) return 7;
    return S._sCustomer.empty() ? 2 : 5;
}

void vWriteTtyServer(TtyServerNode* n, const std::string& R, std::FILE* log) {
    if (!n) return;
    char name[48];
    std::snprintf(name, sizeof name, "TtyServer%02ud.%d.cfg", n->uNumber, iTtyServerListeners(*n));
    // The port joins the script's list only once the file exists, so a refused server leaves no
    // port behind.
    if (bWriteTtyServerFile(n, R + "/" + name, true, log)) vAppendPortS(static_cast<uint32_t>(n->lIpPort));
}

void vWriteOnly1TS(TtyServerNode* n, const std::string& R, std::FILE* log) {
    if (!n) return;
    // Passing false keeps the configured response time-out even for the two DF1 services.
    bWriteTtyServerFile(n, R + "/" + sName("Tty1Server", n->uNumber), false, log);
}

// Follows the same sequence as the terminal servers: check the port claims, set the kernel flag,
// fill the record, refuse an empty layout, write, and then collect uIpPort for the script's UDP
// list.
void vWriteUdpGateway(UdpGatewayNode* n, const std::string& R, std::FILE* log) {
    if (!n) return;
    if (!bClaimsFound("UdpGateway", n->uNumber, n->pPorts, n->pPorts ? n->uPortCount : 0, log)) return;
    if (S.bOpt(OPT_LINUX_3_XX)) n->uMode |= FLAG_LINUX_3X;
    saltrune::UdpGatewayConfig c;
    std::memcpy(c.abPeer, n->abAddress, sizeof c.abPeer);
    c.uPort = n->uIpPort;
    c.uPort2 = n->uIpPort2;
    c.uBufferSize = static_cast<uint32_t>(n->lBufSize);
    c.uFlags = n->uMode;
    // The record's header text comes from the node's acDomain; uTextHeader goes to uAddText.
    std::memcpy(c.acHeader, n->acDomain, sizeof c.acHeader);
    c.uAddText = n->uTextHeader;
    c.uCrLf = n->uCrLf;
    c.uByteCount = n->uByteCount;
    c.uCrc = n->uCrc;
    c.uSourcePort = n->uSourcePort;
    c.uDemark = static_cast<uint32_t>(n->lDemark);
    c.uMaskOut = static_cast<uint32_t>(n->lMaskOut);
    for (uint32_t k = 0; k < n->uPortCount && n->pPorts; ++k) c.ports.push_back(xClaim(n->pPorts[k]));
    const std::vector<uint8_t> bytes = c.vFile();
    if (bytes.empty()) {
        vLogBoth(log, "ERROR: UdpGateway%02u has %u ports, no file written\n", n->uNumber, n->uPortCount);
        return;
    }
    if (bWriteBinaryFile(R + "/" + sName("UdpGateway", n->uNumber), bytes)) vAppendUdpS(n->uIpPort);
}

void vWriteMbConvA(MbConvNode* n, const std::string& R, std::FILE*) {
    if (!n) return;
    saltrune::MbConverterConfig c;
    c.uPort = n->uPort;
    c.settings = n->settings;
    c.uMode = n->uMode;
    // Takes the smaller of the declared and the stored size, so the copy never runs past the
    // table: 600 declared bytes over 512 stored ones copy 512.
    c.table.assign(n->table.begin(), n->table.begin() + std::min<size_t>(n->uTableBytes, n->table.size()));
    const std::vector<uint8_t> bytes = c.vFile();
    // An empty layout is skipped without a log line.
    if (!bytes.empty()) bWriteBinaryFile(R + "/" + sName("MbProtocolConverter", n->uNumber), bytes);
}

void vWriteMux(MuxNode* n, const std::string& R, std::FILE*) {
    if (!n) return;
    if (S.bOpt(OPT_LINUX_3_XX)) n->uFlags |= FLAG_LINUX_3X;
    saltrune::MuxManagerConfig c;
    c.lPort = static_cast<int32_t>(n->uPort);
    c.lDescriptor = n->lReserved;
    c.settings = n->settings;
    c.lBufferSize = n->lBufSize;
    c.lDemark = n->lDemark;
    c.lTxDelay = n->lTxDelay;
    c.uFlags = n->uFlags;
    // Only the count is limited here. The loop below fills all MUX_MAX_HOSTS slots from the node,
    // so slots past the count also carry whatever the node holds.
    c.lHostCount = static_cast<int32_t>(std::min<uint32_t>(n->uHostCount, MUX_MAX_HOSTS));
    for (size_t k = 0; k < MUX_MAX_HOSTS; ++k) {
        const MuxHost& h = n->hosts[k];
        saltrune::MuxHostRecord& x = c.hosts[k];
        x.lPort = static_cast<int32_t>(h.uPort);
        x.lDescriptor = h.lReserved;
        x.settings = h.settings;
        x.lType = static_cast<int32_t>(h.uProtocol);
        x.lKeyPosition = static_cast<int32_t>(h.uPosition);
        x.lKeyMin = static_cast<int32_t>(h.uMin);
        x.lKeyMax = static_cast<int32_t>(h.uMax);
        x.lBufferLength = static_cast<int32_t>(h.uBufLen);
        std::memcpy(x.acComment, h.acComment, sizeof x.acComment);
    }
    bWriteBinaryFile(R + "/" + sName("MuxManager", n->uNumber), c.vFile());
}

// Builds the client's file in three parts: its own settings, the Dorvaxe entries if the mode asks
// for them, and one table for each host node that names this client. The Dorvaxe scheme also
// chooses the file name's stem.
void vWriteTermClient(TtyClientNode* n, const std::string& R, std::FILE* log) {
    if (!n) return;
    if (S.bOpt(OPT_LINUX_3_XX)) n->uMode |= FLAG_LINUX_3X;
    saltrune::TtyClientConfig c;
    c.lInstance = static_cast<int32_t>(n->uNumber);
    c.lPort = n->lPort;
    c.lBufferSize = static_cast<int32_t>(n->uBufSize);
    c.lDemark = static_cast<int32_t>(n->uDemark);
    c.lDelay = static_cast<int32_t>(n->uReconnect);
    c.uOkAtCmds = n->uAtAnswer;
    c.uDtrOnline = n->uDtrFollow;
    c.uMode = n->uMode;
    c.lResourceKey = static_cast<int32_t>(n->uResourceKey);
    c.settings = n->settings;

    const char* stem = "TtyClient";
    if (n->uMode & TTYC_MODE_DORVAXE) {
        // The plain list decides first, the AES list (when the client has an entry there) last.
        const DorvaxeNode* plain = nullptr;
        // The walk visits further nodes after a match, so the test on plain keeps the first entry
        // for this client; the AES walk works the same way.
        M.slv.dorvaxes.walk([&](const DorvaxeNode& d) { if (!plain && d.uClient == n->uNumber) plain = &d; });
        const AesDorvaxeNode* aes = nullptr;
        M.slv.aesDorvaxes.walk([&](const AesDorvaxeNode& d) { if (!aes && d.uClient == n->uNumber) aes = &d; });
        // One entry of either kind is enough. With neither there would be no key to put in the
        // file, so the client is given up.
        if (!plain && !aes) {
            vLogBoth(log, "ERROR: TermClient%02u uses Dorvaxe but has no Dorvaxe entry; no file written\n", n->uNumber);
            return;
        }
        uint32_t scheme = 0;
        if (plain) {
            scheme = plain->uType;
            // emplace switches the optional section on, so the file carries a plain section, an
            // AES section or both, just as entries were found.
            auto& x = c.dorvaxe.emplace();
            x.uType = plain->uType;
            x.uTries = plain->uTries;
            x.uTimeout = plain->uTimeout;
            std::memcpy(x.acKey, plain->acKey, sizeof x.acKey);
            std::memcpy(x.acUnit, plain->acUnit, sizeof x.acUnit);
        }
        if (aes) {
            scheme = aes->uType;
            auto& x = c.dorvaxeAes.emplace();
            x.uType = aes->uType;
            x.uTries = aes->uTries;
            x.uTimeout = aes->uTimeout;
            std::memcpy(x.acKey, aes->acKey, sizeof x.acKey);
            std::memcpy(x.acUnit, aes->acUnit, sizeof x.acUnit);
        }
        // With both entries present the AES one has overwritten scheme by now, so its type alone
        // settles the stem.
        if (scheme != DORVAXE_PLAIN_SCHEME) stem = "TtyClientAes";
    }

    // Ports are held back here until the file is written, so a client that fails adds none to the
    // script's list.
    std::vector<uint32_t> hostPorts;
    for (const TCHostNode& h : M.db.tcHosts) {
        // lClient is signed and uNumber unsigned, hence the cast; tables keep the order of the
        // model's list.
        if (h.lClient != static_cast<int32_t>(n->uNumber)) continue;
        saltrune::TtyClientHostConn t;
        t.lTable = h.lTable;
        std::memcpy(t.acDial, h.acDial, sizeof t.acDial);
        std::memcpy(t.acConnect, h.acConnect, sizeof t.acConnect);
        std::memcpy(t.acFailure, h.acFailure, sizeof t.acFailure);
        t.uDropMode = h.uDropMode;
        t.uMsgMode = h.uMsgFlags;
        t.uAdaptorDelay = h.uAdaptorDelay;
        t.lHostPort = static_cast<int32_t>(h.uHostPort);
        t.lHostCount = static_cast<int32_t>(h.uHostCount);
        // Bounded by both arrays, as the node and the file's record may hold different numbers of
        // hosts.
        for (size_t k = 0; k < h.hosts.size() && k < t.hosts.size(); ++k) {
            std::memcpy(t.hosts[k].abIp, h.hosts[k].abIp, 4);
            std::strncpy(t.hosts[k].acAdaptor, h.hosts[k].sAdaptor.c_str(), sizeof t.hosts[k].acAdaptor);
        }
        c.tables.push_back(t);
        hostPorts.push_back(h.uHostPort);
    }
    const std::vector<uint8_t> bytes = c.vFile();
    if (bytes.empty()) {
        vLogBoth(log, "ERROR: TermClient%02u has %zu host tables, no file written\n", n->uNumber, c.tables.size());
        return;
    }
    if (bWriteBinaryFile(R + "/" + sName(stem, n->uNumber), bytes))
        for (uint32_t p : hostPorts) vAppendPortC(p);
}

void vWriteUdpChan(UdpRouterNode* n, const std::string& R, std::FILE*) {
    if (!n) return;
    saltrune::UdpRouterConfig c;
    std::memcpy(c.acIface, n->acIface, sizeof c.acIface);
    std::memcpy(c.acAddress, n->acAddress, sizeof c.acAddress);
    c.lPort = n->lPort;
    c.lForwardBack = n->lForwardBack;
    // Limits the count to 0 through 48, the size of outputs: -3 becomes 0 and 60 becomes 48.
    const int32_t count = std::min<int32_t>(std::max<int32_t>(n->lOutputCount, 0), UDPROUT_OUTPUTS);
    for (int32_t k = 0; k < count; ++k) {
        const UdpRouterOutput& o = n->outputs[k];
        saltrune::UdpOutputIface x;
        std::memcpy(x.acIface, o.acIface, sizeof x.acIface);
        std::memcpy(x.acAddress, o.acAddress, sizeof x.acAddress);
        x.lPort = o.lPort;
        x.lTtl = o.lTtl;
        x.lFilter = o.lFilter;
        // The node's mask size is stored as the filter value that goes with lFilter.
        x.lFilterValue = o.lMaskSize;
        c.outputs.push_back(x);
    }
    if (bWriteBinaryFile(R + "/" + sName("UdpRouter", static_cast<uint32_t>(n->lInstance)), c.vFile()))
        vAppendUdpS(static_cast<uint32_t>(n->lPort));
}

// The model holds a single dial-backup record, so there is no node to pass in and the file's
// number is fixed at 00.
void vWriteDialFallback(const std::string& R, std::FILE*) {
    const DialFallbackRecord& d = M.slv.xDialFallback;
    saltrune::DialFallbackConfig c;
    c.lPort = d.lPort;
    c.settings = d.settings;
    c.lMaxMsg = d.lMaxMsg;
    c.lMinMsg = d.lMinMsg;
    c.lDemark = d.lDemark;
    c.lEnd1 = d.lEnd1;
    c.lEnd2 = d.lEnd2;
    c.lRouted = d.lRouted;
    c.lRoutePort = d.lRoutePort;
    c.routeSettings = d.routeSettings;
    c.uRouteKey = d.uRouteKey;
    std::memcpy(c.acHeader, d.acHeader, sizeof c.acHeader);
    c.lCrLf = d.lCrLf;
    c.lSize = d.lSize;
    c.lCrc = d.lCrc;
    c.lSpare = d.lSpare;
    // Keeps the pointer range below inside alChannels: a negative count gives an empty list, and
    // one above DIALBKUP_CHANNELS is cut to it.
    const int32_t n = std::min<int32_t>(std::max<int32_t>(d.lChanCount, 0), DIALBKUP_CHANNELS);
    c.channels.assign(d.alChannels, d.alChannels + n);
    bWriteBinaryFile(R + "/DialFallback00.1.cfg", c.vFile());
}

// Writes to the caller's stream and leaves it open; vStepKX500 closes it.
void vWriteKX500port(std::FILE* fp, std::FILE*) {
    if (!fp) return;
    // The text stops after port 80 without a newline, because the collected ports continue the
    // same shell command. With 502 and 2000 collected it ends in 21 22 23 80 502 2000.
    std::fputs("#!/bin/sh\n"
               "###########################################################################\n"
               "# File Name:   S89runKX500port\n"
               "###########################################################################\n"
               "echo -e -n \"\\000\" >/dev/ModemCtl\n"
               "sleep 5\n"
               "\n"
               "mgetty ttyS5 -s 115200 -x 0 -D -p /dev/ttyS5 &\n"
               "sleep 1\n"
               "killall mgetty\n"
               "\n"
               "setkx500ports /dev/ttyS5 10.23.6.2 TCP 21 22 23 80",
               fp);
    // The second bound keeps the index inside auPortS should the counter exceed the array; the UDP
    // loop has its own for auUdpS.
    for (uint16_t i = 0; i < M.wNumKX500portS && i < AUPORTS_MAX; ++i) std::fprintf(fp, " %u", auPortS[i]);
    std::fputs("\n", fp);
    // Without this test an empty list would leave a UDP command with no ports after it.
    if (M.hl.wNumKX500UdpS) {
        std::fputs("\nsetkx500ports /dev/ttyS5 10.23.6.2 UDP", fp);
        for (uint16_t i = 0; i < M.hl.wNumKX500UdpS && i < AUUDPS_MAX; ++i) std::fprintf(fp, " %u", auUdpS[i]);
        std::fputs("\n", fp);
    }
}

}  // namespace uff
