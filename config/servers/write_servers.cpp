// The server files: the NUSK module and its servers, the SNET MCP emulation,
// the HCP RBE servers, the client helpers and the BACnet tool's start script.
#include <strings.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string>

#include "build/writers.hpp"
#include "circuit/io_ports.hpp"
#include "front/report.hpp"
#include "model/model.hpp"
#include "saltrune/files/client_helper_config.hpp"
#include "saltrune/files/hcp_rbe_config.hpp"
#include "saltrune/files/nusk_config.hpp"
#include "saltrune/files/snet_mcp_config.hpp"
#include "servers/servers_writers.hpp"

namespace uff {

namespace {

using saltrune::HcpRbeServerConfig;

// Turns the servers' model records into binary configuration files and one start script. A typical
// writer copies its record field by field into a saltrune configuration object, whose vFile()
// gives the bytes that bWriteBinaryFile stores in dir. The two HCP writers look up each other's
// node by number, so both lists must be complete before either runs. The RBE writer also feeds the
// shared I/O port list, which makes it more than a file writer.
constexpr int32_t HCP_SERVERS = 10;  // "HcpRbeServer?.1.cfg": one digit

constexpr uint16_t BACNET_TOOL_PORT = 0xBAC0;
constexpr size_t IFNAME_MAX = 15;  // Linux interface names

// A Linux interface name, safe as one word of a shell command line.
bool bInterfaceName(const std::string& s) {
    // The empty test must come before s[0] is read. A first character that is a letter or digit
    // keeps the name from starting with a dash and being taken as an option: eth0:1 passes, -eth0
    // does not.
    if (s.empty() || s.size() > IFNAME_MAX || !std::isalnum(static_cast<unsigned char>(s[0]))) return false;
    for (const char ch : s) {
        // isalnum is undefined for negative values, which a plain char above 0x7F can have, hence
        // the unsigned copy.
        const auto c = static_cast<unsigned char>(ch);
        if (!std::isalnum(c) && c != '.' && c != '_' && c != '-' && c != ':') return false;
    }
    return true;
}

// Replaces each byte outside 0x20 to 0x7E with a question mark, so a rejected name with control
// characters cannot break up the report line; the length stays the same.
std::string sPrintable(const std::string& s) {
    std::string r;
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        r += (c >= 0x20 && c < 0x7F) ? ch : '?';
    }
    return r;
}

}  // namespace

// ------------------------------------------------------------------ NUSK

void vWriteNusk(const std::string& dir, std::FILE* log) {
    const NuskRecord& n = M.srv.pNusk;

    // The protocol module runs on its COM port: without that port there is
    // no file (the module then has nothing to start from).
    const SerialPortNode* port = nullptr;
    // The first serial port with the configured number wins. Its line settings go into the
    // module's file, so the serial ports must be in the model by now.
    for (const SerialPortNode& s : M.chan.serials)
        if (static_cast<int32_t>(s.port) == n.lComPort) {
            port = &s;
            break;
        }
    if (!port) {
        vLogBoth(log, "\nERROR: No COM%d for NUSK found\n", static_cast<int>(n.lComPort));
    } else {
        saltrune::NuskProtConfig cfg;
        cfg.uComPort = static_cast<uint32_t>(n.lComPort);
        cfg.settings = port->settings;
        cfg.lVariant = n.lVariant;
        cfg.nusk = n.settings;
        bWriteBinaryFile(dir + "/" + saltrune::NUSK_PROT_FILE_NAME, cfg.vFile());
    }

    // The server files do not depend on the COM port and are written even when it was not found.
    // One image per server goes out twice, under its TCP and its UDP name.
    for (int i = 0; i < saltrune::NUSK_SERVERS; ++i) {
        saltrune::NuskServerConfig srv;
        srv.uPort = static_cast<uint32_t>(n.alServerPorts[static_cast<size_t>(i)]);
        srv.nusk = n.settings;
        const std::vector<uint8_t> bytes = srv.vFile();
        bWriteBinaryFile(dir + "/" + saltrune::sNuskTcpServerFile(i), bytes);
        bWriteBinaryFile(dir + "/" + saltrune::sNuskUdpServerFile(i), bytes);
    }
}

// ------------------------------------------------------------------ SNET

void vWriteSnet(SnetRecord* node, const std::string& dir, std::FILE* log) {
    if (!node) return;
    // The emulation kind alone picks the file name; a kind without one ends here, before anything
    // is written.
    const char* file = saltrune::pSnetFileName(node->lVersion);
    if (!file) {
        vLogBoth(log, "ERROR: SNET emulation %d has no MCP server; no file written\n", static_cast<int>(node->lVersion));
        return;
    }
    saltrune::SnetMcpConfig cfg;
    cfg.lKind = node->lVersion;
    cfg.lMcpAddress = node->lMcpAddress;
    cfg.lPlcChannel = node->lPlcChannel;
    cfg.lPlcRtu = node->lPlcRtu;
    cfg.lHostService = node->lHostService;
    cfg.lHostPort = node->lHostPort;
    cfg.lHostSpare = node->lHostSpare;
    cfg.lHostWord4 = node->lHostWord4;
    cfg.uHostKey = node->uCommKey;
    cfg.hostSettings = node->commSettings;
    cfg.lReserved = node->lReserved;
    cfg.lMasterCount = node->lMasterCount;
    // Masters and slots run in parallel: slot k holds the port claim that belongs to master k, so
    // both must keep the same order.
    for (size_t k = 0; k < saltrune::SnetMcpConfig::MASTERS; ++k) {
        cfg.masters[k] = {node->masters[k].lProtocol, node->masters[k].lPort, node->masters[k].lSpare};
        const PortClaim& c = node->slots[k];
        cfg.slots[k].lResourceKey = static_cast<int32_t>(c.uResourceKey);
        cfg.slots[k].lPort = c.lPort;
        cfg.slots[k].lDescriptor = static_cast<int32_t>(c.uReserved);
        cfg.slots[k].settings = c.settings;
    }
    vLogTo(log, "SNET emulation %d: %s\n", static_cast<int>(cfg.lKind), file);
    bWriteBinaryFile(dir + "/" + file, cfg.vFile());
}

// ------------------------------------------------------------------ HCP

void vWriteHcpRbe(HcpRbeNode* node, const std::string& dir, std::FILE* log) {
    if (!node) return;
    const int32_t number = node->lNumber;
    // A number out of range is reported but does not stop the writer: number 12 still produces
    // HcpRbeServer12.1.cfg.
    if (number < 0 || number >= HCP_SERVERS)
        vLogBoth(log, "ERROR: HCP_RBE%d: only servers 0 to %d are started\n", static_cast<int>(number), HCP_SERVERS - 1);

    HcpRbeServerConfig cfg;
    cfg.header = {1, 1};
    cfg.uRbePort = node->uPort;
    cfg.uRbePace = node->uPacing;
    // Claimed before the partner is looked up, so the RBE port is listed even for an unpaired
    // server.
    vAppendPortS(node->uPort);

    const HcpPrNode* pr = nullptr;
    for (const HcpPrNode& p : M.srv.hcpPrs)
        if (p.lNumber == number) {
            pr = &p;
            break;
        }
    if (!pr) {
        // An unpaired server still gets its file, but the poll port, health check, flags and RTU
        // list keep the defaults of the configuration object. The mismatch is logged only in debug
        // runs.
        cfg.bPaired = false;
        if (S.DbgFlg)
            vLogTo(log, "ERROR: HCP_RBE%d has no matching HCP_PR%d\n", static_cast<int>(number), static_cast<int>(number));
    } else {
        cfg.uPollPort = pr->uPort;
        vAppendPortS(pr->uPort);
        // The check time is twice the echo period, so an echo every 30 s gives 60.
        cfg.uHealthCheck = 2 * pr->uHealthEcho;
        // The server number is the base of the flag word and the options are OR-ed onto it: server
        // 3 with no option set gives 3.
        uint32_t flags = static_cast<uint32_t>(number);
        if (S._bNoBootLoad || S.bOpt(OPT_RBE_ALL_DATA)) flags |= HcpRbeServerConfig::FLAG_ZERO_ON_RECONNECT;
        // The customer comparison ignores case; the option sets the same flag for any other
        // customer.
        if (strcasecmp(S._sCustomer.c_str(), "Garvock") == 0 || S.bOpt(OPT_HCP_WAIT4_CMDS))
            flags |= HcpRbeServerConfig::FLAG_SPOOF_ACKS;
        if (M.wNumNtps) flags |= HcpRbeServerConfig::FLAG_NO_RTCLOCK;
        if (S.bOpt(OPT_HCP_32BIT_AWARE)) flags |= HcpRbeServerConfig::FLAG_MODBUS32_WRITE;
        if (S.bOpt(OPT_HCP_RTC_VIA_SYSCMD)) flags |= HcpRbeServerConfig::FLAG_HWCLOCK;
        cfg.uFlags = flags;
        // The list depends only on each RTU's own enable, not on the server number, so every
        // paired server gets the same RTUs. Channel and address are cut to 16 bits: channel
        // 0x10002 would go out as 2.
        for (const RtuConfigNode& r : M.rtu.rtus)
            if (r.uRbeEnable)
                cfg.rtus.push_back({static_cast<uint16_t>(r.lChannel & 0xFFFF), static_cast<uint16_t>(r.lAddress)});
    }
    char name[48];
    std::snprintf(name, sizeof name, "/HcpRbeServer%d.1.cfg", static_cast<int>(number));
    bWriteBinaryFile(dir + name, cfg.vFile());
}

void vWriteHcpPr(HcpPrNode* node, const std::string&, std::FILE* log) {
    // A debug check only, and the reverse of the one in vWriteHcpRbe: that one finds an RBE server
    // without its poll-response service, this one a service without its server.
    if (!node || !S.DbgFlg) return;
    for (const HcpRbeNode& r : M.srv.hcpRbes)
        if (r.lNumber == node->lNumber) return;
    vLogTo(log, "ERROR: HCP_PR%d has no matching HCP_RBE%d\n", static_cast<int>(node->lNumber),
           static_cast<int>(node->lNumber));
}

// ------------------------------------------------------------------ client helpers

void vWriteHelper(ClientHelperNode* node, const std::string& dir, std::FILE* log) {
    if (!node) return;
    saltrune::ClientHelperConfig cfg;
    // The record goes over whole, so a new field in it needs no change here; the node's number
    // only picks the file name.
    cfg.rec = node->rec;
    bWriteBinaryFile(dir + "/" + saltrune::sClientHelperFile(node->lNumber), cfg.vFile());
    vLogTo(log, "Client Helper Listen %d", node->rec.wListenPort);
}

// ------------------------------------------------------------------ BACnet tool

void vWriteBACnetIpTool(const std::string& dir, std::FILE* log) {
    const BacnetIpTool& t = M.slv.bacnetIpTool;
    // The interface becomes a word of the tool's command line.
    if (!bInterfaceName(t.sInterface)) {
        // The refusal comes before pOpenOut, so a rejected name never reaches the script. The name
        // is logged through sPrintable because it may hold any bytes at this point.
        vLogBoth(log, "ERROR: BACnet tool interface \"%s\" is not an interface name; BACnetIpTool.sh not written\n",
                 sPrintable(t.sInterface).c_str());
        return;
    }
    std::FILE* fp = pOpenOut(dir + "/BACnetIpTool.sh", "w");
    if (!fp) return;
    // The constant is printed in both bases, as 0xbac0=47808. It serves only this header; the port
    // really used is the record's, on the command line below.
    std::fprintf(fp,
                 "#!/bin/sh\n"
                 "# BACnetIpTool.sh: starts the BACnet/IP web tool.\n"
                 "#   bacnet4linux -h<HTTP server port> -d<device instance> -i<interface> -p<UDP port>\n"
                 "#   the BACnet UDP port is usually 0x%x=%u\n"
                 "# The unit's start script runs this file when it is present.\n",
                 BACNET_TOOL_PORT, BACNET_TOOL_PORT);
    // A running instance is stopped first and given a second to go, since it may still hold the
    // same ports. The error output is dropped because killall complains when none is running.
    std::fputs("killall bacnet4linux 2> /dev/null\nsleep 1; echo \"Save to /tmp/saltrune/BACnet.xml\"\n\n", fp);
    // The trailing ampersand puts the tool in the background, so the script that runs this file
    // can go on.
    std::fprintf(fp, "bacnet4linux -h%d -d%d -i%s -p%d -w/tmp/saltrune/BACnet.xml > /dev/null &\n",
                 static_cast<int>(t.uHttp), static_cast<int>(t.uMaster), t.sInterface.c_str(), static_cast<int>(t.uPort));
    std::fclose(fp);
    vLogTo(log, "bacnet4linux on %s\n", t.sInterface.c_str());
}

}  // namespace uff
