// Objects and files of the servers family: what the HCP, SNET, NUSK, board,
// console, IPsec and client-helper objects put into the model and print,
// and the bytes of the NUSK, SNET, HCP RBE, client-helper and HART files,
// the BACnet tool's script, the console's files and the card settings,
// read back with the records their programs read.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "circuit/io_ports.hpp"
#include "front/console.hpp"
#include "front/front.hpp"
#include "model/model.hpp"
#include "model_fixture.hpp"
#include "saltrune/files/client_helper_config.hpp"
#include "saltrune/files/hart_cmds.hpp"
#include "saltrune/files/hcp_rbe_config.hpp"
#include "saltrune/files/nusk_config.hpp"
#include "saltrune/files/snet_mcp_config.hpp"
#include "build/passes.hpp"
#include "servers/decode_servers.hpp"
#include "servers/servers_writers.hpp"
#include "uff_builder.hpp"

namespace fs = std::filesystem;

namespace {

using uff_test::Bytes;
using uff_test::Le;
using uff_test::Obj;
using uff_test::uCount;
using uff_test::xSettings;
using namespace uff;

// Plain substring search, so a caller that has to tell one occurrence from several uses uCount
// instead.
bool bHas(const std::string& s, const std::string& what) { return s.find(what) != std::string::npos; }

// Turns file bytes into a string unchanged, embedded zeros and control characters included, so
// comparisons on it are exact.
std::string sText(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Builds the 8-byte poll-response object: four 16-bit words, low byte first. The service is signed
// in the record, and the cast keeps its bit pattern when it goes out as an unsigned word.
Bytes vHcpPr(int16_t service, uint16_t port, uint16_t echo, uint16_t resp) {
    return Le{}.u16(static_cast<uint16_t>(service)).u16(port).u16(echo).u16(resp).b;
}
// Builds the 10-byte RBE object. Pace is the one 32-bit field, which lets HcpObjects send 70000, a
// value that 16 bits could not hold.
Bytes vHcpRbe(int16_t service, uint16_t port, uint16_t ttl, uint32_t pace) {
    return Le{}.u16(static_cast<uint16_t>(service)).u16(port).u16(ttl).u32(pace).b;
}
// Three signed 16-bit words, 6 bytes. The snetcomm and snetmst objects share this shape: service
// or protocol, COM port, spare.
Bytes vTriple(int16_t a, int16_t b, int16_t c) {
    return Le{}.u16(static_cast<uint16_t>(a)).u16(static_cast<uint16_t>(b)).u16(static_cast<uint16_t>(c)).b;
}
// Builds the 40-byte NUSK object: ten 16-bit words besides the two parameters' pair are split into
// ports and line control, followed by five 32-bit words. The values differ from one another where
// possible, so a swapped field shows up in the checks.
Bytes vNusk(int16_t variant, int16_t com) {
    Le b;
    b.u16(static_cast<uint16_t>(variant)).u16(static_cast<uint16_t>(com));
    b.u16(5001).u16(5002).u16(5003).u16(5004);                       // network ports
    // The RTS word goes out as 0xFFFF. A reader that widened it without its sign would get 65535
    // instead of -1, which NuskObject and NuskFiles both check for.
    b.u16(7).u16(3).u16(static_cast<uint16_t>(-1)).u16(1);            // address, retries, RTS, DTR
    b.u32(1500).u32(2500).u32(99).u32(600).u32(32);                    // CD, response, further, TTL, queue
    return b.b;
}
// Builds the 260-byte manual key object from zero-padded text fields of fixed width. The 33-byte
// fields hold 32 hex digits and a closing zero. The last two fields are the ESP keys, the second
// left empty so that the report of an empty key can be checked.
Bytes vKeyIpSec(const char* method) {
    Le b;
    b.text(method, 16).text("0x100", 12).text("0x200", 12).text("hmac-md5", 16);
    b.text("0123456789abcdef0123456789abcdef", 33).text("fedcba9876543210fedcba9876543210", 33);
    b.text("0x300", 12).text("0x400", 12).text("3des-cbc", 16);
    b.text("lesp", 49).text("", 49);
    return b.b;
}
// Builds an IPsec connection: two unsecure addresses, the mode, then two networks, each an address
// with its 16-bit prefix length. That fixed part takes 36 bytes, and the site name follows it with
// no fixed width.
Bytes vIpSec(const char* mode, const char* site) {
    Le b;
    b.u8(10).u8(0).u8(0).u8(1).u8(192).u8(168).u8(9).u8(2).text(mode, 16);
    b.u8(10).u8(1).u8(0).u8(0).u16(24).u8(172).u8(16).u8(0).u8(0).u16(16);
    // The extra byte carries the closing zero, so the object ends right after the name and its
    // length varies with the site.
    b.text(site, std::strlen(site) + 1);
    return b.b;
}
// Builds a client helper object. The startup script fills a fixed 256-byte field, while the
// shutdown script ends the object at its own closing zero. The part before the shutdown script is
// 268 bytes.
Bytes vClntHelp(uint16_t listen, const char* start, uint16_t server, const char* stop) {
    Le b;
    b.u8(127).u8(0).u8(0).u8(1).u16(listen).text(start, 256);
    b.u8(10).u8(2).u8(3).u8(4).u16(server).text(stop, std::strlen(stop) + 1);
    return b.b;
}

// Adds to the shared fixture a walk that starts with empty streams and text access to the files in
// dir_. The tests feed objects through sWalk, check the model M and the printed report, then call
// the writers and compare what lands in dir_.
class ServersTest : public uff_test::TreeFixture {
protected:
    // Hides the fixture's sWalk to clear the streams first. Without that, a test that walks twice,
    // or loops over cases, would count errors and find text left by an earlier walk.
    std::string sWalk(const std::vector<Obj>& objs) {
        vClearStreams();
        return TreeFixture::sWalk(objs);
    }
    std::string sRead(const std::string& name) { return sText(vFile(name)); }
    void vWrite(const std::string& name, const std::string& text) {
        // The stream is a temporary, so the file is flushed and closed when this statement ends,
        // before a writer under test opens it. Binary mode keeps the line ends as given.
        std::ofstream(dir_ / name, std::ios::binary) << text;
    }
};

// ------------------------------------------------------------------ HCP

TEST_F(ServersTest, HcpObjects) {
    // Names without a digit stand beside names with one on purpose: hcp_pr has to become number 0
    // and hcp_pr2 number 2. That number later pairs a poll-response service with its RBE service.
    const std::string s = sWalk({
        {"hcp_pr", vHcpPr(501, 20000, 30, 5)},
        {"hcp_pr2", vHcpPr(777, 20002, 10, 1)},
        {"hcp_rbe", vHcpRbe(500, 20001, 60, 70000)},
        {"hcp_rbe2", vHcpRbe(499, 20003, 1, 2)},
        {"hcp_srt", Le{}.u16(4444).u16(3).u16(6).b},
    });
    ASSERT_EQ(M.srv.hcpPrs.size(), 2u);
    ASSERT_EQ(M.srv.hcpRbes.size(), 2u);
    EXPECT_EQ(M.wNumHcpPrs, 2);
    EXPECT_EQ(M.wNumHcpRbes, 2);
    const HcpPrNode& p = M.srv.hcpPrs[0];
    EXPECT_EQ(p.lNumber, 0);
    EXPECT_EQ(p.uPort, 20000u);
    EXPECT_EQ(p.uHealthEcho, 30u);
    EXPECT_EQ(p.uRespTime, 5u);
    EXPECT_EQ(M.srv.hcpPrs[1].lNumber, 2);
    const HcpRbeNode& r = M.srv.hcpRbes[0];
    EXPECT_EQ(r.lNumber, 0);
    EXPECT_EQ(r.uPort, 20001u);
    EXPECT_EQ(r.uTtl, 60u);
    // 70000 is above 65535, so this fails if the pacing is cut to 16 bits, where it would read
    // 4464.
    EXPECT_EQ(r.uPacing, 70000u);
    // An unknown service is logged, and the node kept.
    EXPECT_EQ(M.srv.hcpRbes[1].uPort, 20003u);
    const std::string dbg = sDbg();
    // The walk's return value holds the report, but the unknown services are looked for in the
    // debug stream.
    EXPECT_TRUE(bHas(dbg, "ERROR: Unknown HCP_PR Service 777\n")) << dbg;
    EXPECT_TRUE(bHas(dbg, "ERROR: Unknown HCP_RBE Service 499\n")) << dbg;

    EXPECT_TRUE(bHas(s, "\n  Service     : 501\n  IP Serv Port: 20000\n  Health Echo : 30 seconds\n"
                        "  ResponseTime: 5 seconds"))
        << s;
    EXPECT_TRUE(bHas(s, "\n  Service     : 500\n  IP Serv Port: 20001\n  Time To Live: 60 seconds\n"
                        "  RBE Pacing  : 70000 msec"))
        << s;
    EXPECT_TRUE(bHas(s, "\n    Secondary HCP Route Auto Testing\n\n  Secondary Test IP Port  : 4444\n"
                        "  Secondary Test Tries    : 3\n  Secondary Test DayOfWeek: 6"))
        << s;
}

// ------------------------------------------------------------------ SNET

TEST_F(ServersTest, SnetObjectsFillOneRecord) {
    const std::string s = sWalk({
        {"snetconf", Le{}.u16(531).u16(12).u16(3).u16(123).b},
        {"snetcomm", vTriple(520, 5, 9)},
        {"snetmst4", vTriple(523, 2, 1)},
        {"snetmst4", vTriple(524, 6, 2)},
        {"snetmst0", vTriple(522, 1, 0)},
    });
    // Five objects end up in a single record: snetconf sets the head, snetcomm the host side, and
    // each snetmst digit selects an entry of masters.
    ASSERT_EQ(M.slv.snets.size(), 1u);
    const SnetRecord& r = *M.slv.snets.head();
    EXPECT_EQ(r.lVersion, 531);
    EXPECT_EQ(r.lMcpAddress, 12);
    EXPECT_EQ(r.lPlcChannel, 3);
    EXPECT_EQ(r.lPlcRtu, 123);
    EXPECT_EQ(r.lHostService, 520);
    // Ports 5 and 6 in the objects become 17 and 18 in the model, while ports 1 and 2 keep their
    // numbers, as masters[0] shows. The report prints the new number.
    EXPECT_EQ(r.lHostPort, 17) << "COM 5 renumbered";
    EXPECT_EQ(r.lHostSpare, 9);
    // For a serial host the fourth word repeats the spare word, here 9. With snettcp it is 0
    // instead.
    EXPECT_EQ(r.lHostWord4, 9);
    // The count rises with each master object, not with each entry filled: snetmst4 comes twice
    // and snetmst0 once, which gives 3 although only entries 4 and 0 are in use.
    EXPECT_EQ(r.lMasterCount, 3);
    // The second snetmst4 replaces the first, so protocol 524 stands here and not 523.
    EXPECT_EQ(r.masters[4].lProtocol, 524);
    EXPECT_EQ(r.masters[4].lPort, 18);
    EXPECT_EQ(r.masters[4].lSpare, 2);
    EXPECT_EQ(r.masters[0].lProtocol, 522);
    EXPECT_EQ(r.masters[0].lPort, 1);
    EXPECT_TRUE(bHas(s, "\n  Version     : 531 ZHB TOKEN PASSING\n  MCP Address : 12\n  Kalvet Chan : 3\n"
                        "  Kalvet RTU  : 123"))
        << s;
    EXPECT_TRUE(bHas(s, "\n  Service     : 520 via Serial Port\n  Comm Port   : 17\n  Spare       : 9")) << s;
    EXPECT_TRUE(bHas(s, "\n  Protocol    : 524 Ostrel Reliance\n  Serial Port : 18\n  Spare       : 2")) << s;
    EXPECT_EQ(uCount(s, "ERROR:"), 0u) << s;
}

// Feeds the same code to snetconf and snetmst1 to show that version names and protocol names come
// from separate tables. 530 is a known version but an unknown protocol, and 522 is the reverse.
TEST_F(ServersTest, SnetNames) {
    struct Case {
        int16_t code;
        const char* version;
        const char* protocol;
    } const cases[] = {
        {530, "ZHB VSAT", "UNKNOWN"}, {532, "OSTREL VSAT", "UNKNOWN"}, {533, "ZHB SNET Live Data Only", "UNKNOWN"},
        {522, "UNKNOWN", "GH Flow"},  {523, "UNKNOWN", "Ostrel Modbus"}, {0, "UNKNOWN", "UNKNOWN"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // All SNET objects fill one record, so without a reset the next case would start from the
        // values of the one before it.
        vResetModel();
        const std::string s = sWalk({{"snetconf", Le{}.u16(static_cast<uint16_t>(c.code)).u16(1).u16(1).u16(1).b},
                                     {"snetmst1", vTriple(c.code, 1, 0)}});
        EXPECT_TRUE(bHas(s, "Version     : " + std::to_string(c.code) + " " + c.version + "\n")) << s;
        EXPECT_TRUE(bHas(s, "Protocol    : " + std::to_string(c.code) + " " + c.protocol + "\n")) << s;
    }
}

// A master object without its digit has no entry to fill.
TEST_F(ServersTest, SnetMasterWithoutDigitIsRefused) {
    const std::string s = sWalk({{"snetmst", vTriple(522, 1, 0)}, {"snetmstx", vTriple(522, 1, 0)}});
    EXPECT_TRUE(M.slv.snets.empty());
    // Both the missing digit and the letter x are refused, giving one message for each object, and
    // the empty list above shows that a refused master creates no record either.
    EXPECT_EQ(uCount(s, "names no SNET master 0 to 9; not configured"), 2u) << s;
}

// One snettcp object has to create everything the TCP path needs: two serial ports, a tty server
// port and a tty server, besides the SNET record itself. No port object is supplied here.
TEST_F(ServersTest, SnetOverTcpBringsItsCarriers) {
    const std::string s = sWalk({{"snettcp", Le{}.u16(521).u16(2101).u16(90).u16(15).b}});
    ASSERT_EQ(M.slv.snets.size(), 1u);
    const SnetRecord& r = *M.slv.snets.head();
    EXPECT_EQ(r.lHostService, 521);
    // The SNET host gets serial port 77, while the tty server port created below holds 76. The TCP
    // port 2101 goes to the tty server and not into this field.
    EXPECT_EQ(r.lHostPort, 77);
    // The packet pace, 15, travels in the spare word. The time to live, 90, is kept with the tty
    // server.
    EXPECT_EQ(r.lHostSpare, 15);
    EXPECT_EQ(r.lHostWord4, 0);

    ASSERT_EQ(M.chan.serials.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const SerialPortNode& p = M.chan.serials[i];
        // The pair is made in the order 76, 77 and takes resource keys 1 and 2, as there are no
        // other ports in the model.
        EXPECT_EQ(p.port, 76u + i);
        EXPECT_EQ(p.settings.baud, 19200u);
        EXPECT_EQ(p.settings.word, 8);
        EXPECT_EQ(p.settings.stop, 1);
        EXPECT_EQ(p.settings.parenb, 0);
        EXPECT_EQ(p.iRxBuffer, 4095);
        EXPECT_EQ(p.iTxBuffer, 4095);
        EXPECT_EQ(p.iWarmUp, -1);
        EXPECT_EQ(p.iWarmDown, -1);
        EXPECT_EQ(p.resourceKey, 1u + i);
    }
    ASSERT_EQ(M.slv.ttyServerPorts.size(), 1u);
    const TtyServerPortNode& g = *M.slv.ttyServerPorts.head();
    // The tty server port and the tty server carry the same number, 7. Changing one without the
    // other would break the match checked here.
    EXPECT_EQ(g.uNumber, 7u);
    EXPECT_EQ(g.lBufSize, 1460);
    EXPECT_EQ(g.lDemark, 20);
    EXPECT_EQ(g.lRespTimeout, 20);
    ASSERT_EQ(g.uPortCount, 1u);
    EXPECT_EQ(g.ports[0].lPort, 76);
    ASSERT_EQ(M.slv.ttyServers.size(), 1u);
    const TtyServerNode& t = *M.slv.ttyServers.head();
    EXPECT_EQ(t.uNumber, 7u);
    EXPECT_EQ(t.lService, 4);
    EXPECT_EQ(t.lIpPort, 2101);
    EXPECT_EQ(t.uTtl, 90u);

    EXPECT_TRUE(bHas(s, "\n  Service     : 521 via TCP\n  IP Port     : 2101\n  Time To Live: 90 seconds\n"
                        "  Packet Pace : 15 msec"))
        << s;
}

// ------------------------------------------------------------------ NUSK

TEST_F(ServersTest, NuskObject) {
    // Two NUSK objects in one walk: the model has room for one record, so the later object wins
    // and the count stays at 1. Both are still printed, which is why the report checks below can
    // look for the values of the first.
    const std::string s = sWalk({{"nusk", vNusk(4, 2)}, {"nusk", vNusk(99, 3)}});
    EXPECT_EQ(M.wNumNusk, 1);
    const NuskRecord& n = M.srv.pNusk;
    EXPECT_EQ(n.lVariant, 99) << "the second object replaces the first";
    EXPECT_EQ(M._lNuskVariant, 99);
    // Unlike snetcomm and serialmmi, a NUSK object keeps its COM number as given. Port 2 or 3
    // alone could not show the difference, but the COM6 message in NuskWithoutItsPort does.
    EXPECT_EQ(n.lComPort, 3) << "not renumbered";
    EXPECT_EQ(n.alServerPorts[3], 5004);
    EXPECT_EQ(n.settings.lLocalAddress, 7);
    EXPECT_EQ(n.settings.lRtsControl, -1) << "signed field widened with its sign";
    // The value 99 comes from the third 32-bit word of the object. It is stored and written to the
    // files, but the expected report goes straight from Resp Timeout to Time To Live without it.
    EXPECT_EQ(n.settings.lTiming, 99);
    EXPECT_EQ(n.settings.lMaxQueue, 32);

    EXPECT_TRUE(bHas(s, "\n     FENW NUSK: \n\n   Protocol     : 4\n")) << s;
    EXPECT_TRUE(bHas(s, "\n   CommPort     : 2\n   Ntwrk Port 1 : 5001\n   Ntwrk Port 2 : 5002\n"
                        "   Ntwrk Port 3 : 5003\n   Ntwrk Port 4 : 5004\n   Local Address: 7\n"
                        "   Numb Retries : 3\n   RTS Control  : -1\n   DTR Control  : 1\n   CD Timeout   : 1500\n"
                        "   Resp Timeout : 2500\n   Time To Live : 600\n   Max Queue    : 32\n"
                        "    -------------------------------------------\n"))
        << s;
    // The legend as the console gets it: lines separated by LF CR.
    const std::string raw = uff_test::sReadAll(con_);
    // Lines inside the legend end in LF CR, and only the last one ends in CR LF. The other checks
    // spell line ends as a plain LF, so this one reads the console stream itself.
    EXPECT_TRUE(bHas(raw, "\nPROT_MODBUS   =1    PROT_NUSKV_02 =2\n\rPROT_NUSKV_03 =3    PROT_NUSKV_04 =4\n\r"
                          "PROT_NUSKV_05 =5    PROT_NUSKV_06 =6\n\rPROT_NUSKV_07 =7    PROT_NUSKV_99 =99\n\r"
                          "PROT_NUSKV_08 =8    PROT_NUSKV_09 =9\n\rPROT_NUSKV_10 =10   PROT_NUSKV_11 =11\n\r"
                          "PROT_NUSKV_12 =12\r\n   CommPort"))
        << raw;
}

// Each payload is one byte shorter than the fixed part of its record, for example 39 bytes for the
// 40 of nusk and 5 for the 6 of snetcomm. For ipsec (35 of 36) and clnthelp (267 of 268) the fixed
// part stops before the trailing name.
TEST_F(ServersTest, ShortObjectsAreNotConfigured) {
    const std::string s = sWalk({
        {"hcp_pr1", Bytes(7, 0)},
        {"hcp_rbe1", Bytes(9, 0)},
        {"nusk", Bytes(39, 0)},
        {"snetcomm", Bytes(5, 0)},
        {"modplus", Bytes(1, 0)},
        {"serialmmi", Bytes(7, 0)},
        {"keyipsec", Bytes(259, 0)},
        {"ipsec", Bytes(35, 0)},
        {"clnthelp0001", Bytes(267, 0)},
    });
    EXPECT_TRUE(M.srv.hcpPrs.empty());
    EXPECT_TRUE(M.srv.hcpRbes.empty());
    EXPECT_EQ(M.wNumNusk, 0);
    EXPECT_TRUE(M.slv.snets.empty());
    EXPECT_EQ(M.wNumModPlus, 0);
    EXPECT_EQ(M.slv.wNumSerialMMI, 0);
    EXPECT_EQ(M.srv.wNumManIpSec, 0);
    EXPECT_EQ(M.wNumIpSec, 0);
    EXPECT_TRUE(M.srv.helpers.empty());
    // Nine short objects give nine errors, so each is reported once and none stops the walk before
    // the objects after it are looked at.
    EXPECT_EQ(uCount(s, "ERROR: @@"), 9u) << s;
}

// ------------------------------------------------------------------ boards, console

TEST_F(ServersTest, BoardsAndConsole) {
    const std::string s = sWalk({
        {"modplus", Le{}.u16(0xD000).b},
        {"sd5136", Le{}.u16(0x300).u16(0xCC00).u8(1).b},
        {"serialmmi", Le{}.u16(5).u16(1).u16(15).u16(0).b},
    });
    EXPECT_EQ(M.wNumModPlus, 1);
    // The segment is stored as a number and printed in decimal: 0xD000 is 53248. The sd5136
    // addresses are printed in hexadecimal instead.
    EXPECT_EQ(M.srv.xModbusPlus, 0xD000);
    EXPECT_EQ(M.wNumDHPlus, 1);
    EXPECT_EQ(M.srv.xDataHWPlus.wIoAddress, 0x300);
    EXPECT_EQ(M.srv.xDataHWPlus.wMemAddress, 0xCC00);
    // The size byte is a code, not a size: 1 prints as 16k, and the second walk below shows that 0
    // prints as 32k.
    EXPECT_EQ(M.srv.xDataHWPlus.uMemSize, 1);
    EXPECT_EQ(M.slv.wNumSerialMMI, 1);
    // The console port goes through the same renumbering as the SNET ports, so COM 5 is kept and
    // printed as 17.
    EXPECT_EQ(M.slv.SerialMMI[MMI_PORT], 17);
    EXPECT_EQ(M.slv.SerialMMI[MMI_STDERR], 1);
    EXPECT_EQ(M.slv.SerialMMI[MMI_INACTIVE], 15);
    EXPECT_EQ(M.slv.SerialMMI[MMI_ECHO], 0);
    EXPECT_TRUE(bHas(s, "\n  Memory Segment : 53248\n")) << s;
    EXPECT_TRUE(bHas(s, "\n  I/O Address    : 0x300\n\n  Memory Address : 0xcc00\n\n  Memory Size    : 16k\n")) << s;
    EXPECT_TRUE(bHas(s, "\n  Comm Port   : 17\n  Standard Err: Yes\n  InactiveTime: 15 minutes\n  Echo MMI key: No"))
        << s;
    // A second sd5136 object covers the other memory size code. This walk clears the streams, so
    // only its own report is searched.
    EXPECT_TRUE(bHas(sWalk({{"sd5136", Le{}.u16(1).u16(2).u8(0).b}}), "Memory Size    : 32k"));
}

// ------------------------------------------------------------------ IPsec

TEST_F(ServersTest, IpSecObjects) {
    const std::string s = sWalk({
        {"keyipsec1", vKeyIpSec("setkey manual")},
        {"keyipsec2", vKeyIpSec("racoon")},
        {"ipsec1", vIpSec("Tunnel", "North")},
        {"ipsec2", vIpSec("Transport", "South")},
    });
    // Both key objects are printed, but only the one with the setkey method is stored for the
    // writers. The racoon object leaves no entry, hence a count of 1 here against two headings in
    // the report.
    EXPECT_EQ(M.srv.wNumManIpSec, 1);
    ASSERT_EQ(M.srv.apxManIpSec.size(), 1u);
    EXPECT_EQ(M.srv.apxManIpSec[0].sLocalAhKey, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(M.srv.apxManIpSec[0].sEspAlgorithm, "3des-cbc");
    EXPECT_EQ(M.wNumIpSec, 2);
    ASSERT_EQ(M.srv.apxIpSec.size(), 2u);
    EXPECT_EQ(M.srv.apxIpSec[1].sSite, "South");
    EXPECT_EQ(M.srv.apxIpSec[0].wLocalPrefix, 24);
    // The query takes an index into the stored connections: 0 is Tunnel, 1 is Transport. Index 2
    // is past the end and has to answer false rather than read beyond the array.
    EXPECT_FALSE(bIpSecTransport(0));
    EXPECT_TRUE(bIpSecTransport(1));
    EXPECT_FALSE(bIpSecTransport(2));

    // The keys never show; an empty one shows nothing.
    EXPECT_FALSE(bHas(s, "0123456789abcdef")) << s;
    // This is the local ESP key that vKeyIpSec fills in. Keys print as a fixed run of asterisks,
    // so their length does not show, while the SPI values and algorithm names are printed openly.
    EXPECT_FALSE(bHas(s, "lesp")) << s;
    EXPECT_TRUE(bHas(s, "\n  Local AH 128 Key  : ********\n  Remote AH 128 Key : ********\n"
                        "  Local ESP SPI      : 0x300\n  Remote ESP SPI     : 0x400\n"
                        "  ESP Algorithm      : 3des-cbc\n  Local ESP 192 Key  : ********\n"
                        "  Remote ESP 192 Key : \n"))
        << s;
    EXPECT_EQ(uCount(s, "IP_SEC Keying Ojbect"), 2u) << s;
    EXPECT_EQ(uCount(s, "Manual IP_SEC Keying Object"), 1u) << s;
    EXPECT_TRUE(bHas(s, "\n    IP_SEC Main Ojbect\n\n  Local Unsecure IP   : 10.0.0.1\n"
                        "  Remote Unsecure IP  : 192.168.9.2\n  Connect Mode        : Transport\n"
                        "  Local Network IP    : 10.1.0.0/24\n  Remote Network IP   : 172.16.0.0/16\n"
                        "  Configuration for   : Site-South\n"))
        << s;
}

// The writers' arrays hold eight of each: the ninth is reported and left out.
TEST_F(ServersTest, IpSecArraysAreCapped) {
    // The two kinds alternate, so both limits are reached in one walk, and filling one array has
    // to leave the other's count alone.
    std::vector<Obj> objs;
    for (int i = 0; i < 9; ++i) {
        objs.push_back({"ipsec" + std::to_string(i), vIpSec("Tunnel", ("S" + std::to_string(i)).c_str())});
        objs.push_back({"keyipsec" + std::to_string(i), vKeyIpSec("setkey")});
    }
    const std::string s = sWalk(objs);
    EXPECT_EQ(M.wNumIpSec, 8);
    EXPECT_EQ(M.srv.apxIpSec.size(), 8u);
    // The first eight are kept in order of arrival, so the last entry is S7. S8 must not overwrite
    // it.
    EXPECT_EQ(M.srv.apxIpSec[7].sSite, "S7");
    EXPECT_EQ(M.srv.wNumManIpSec, 8);
    // The message names the object by its digit, 8, but counts from one, so ipsec8 is connection
    // 9.
    EXPECT_EQ(uCount(s, "ERROR: @@ipsec8@@ is IPsec connection 9, only 8 are kept"), 1u) << s;
    EXPECT_EQ(uCount(s, "ERROR: @@keyipsec8@@ is manual IPsec key 9, only 8 are kept"), 1u) << s;
}

// ------------------------------------------------------------------ client helpers

TEST_F(ServersTest, ClientHelperObject) {
    const std::string s = sWalk({{"clnthelp0003", vClntHelp(8080, "helper_up.sh", 443, "helper_down.sh")}});
    ASSERT_EQ(M.srv.helpers.size(), 1u);
    EXPECT_EQ(M.wNumHelpers, 1);
    const ClientHelperNode& n = *M.srv.helpers.head();
    // The index comes from the digits at the end of the object name: 0003 gives 3.
    EXPECT_EQ(n.lNumber, 3);
    EXPECT_EQ(n.rec.wListenPort, 8080);
    EXPECT_EQ(n.rec.sStartup(), "helper_up.sh");
    EXPECT_EQ(n.rec.wServerPort, 443);
    EXPECT_EQ(n.rec.sShutdown(), "helper_down.sh");
    EXPECT_TRUE(bHas(s, "\n\nIndex         = 3\nListen IP Addr= 127.0.0.1\nListen IP Port= 8080\n"
                        "Startup Script= helper_up.sh\nServer IP Addr= 10.2.3.4\nServer IP Port= 443\n"
                        "ShutdownScript= helper_down.sh\n"))
        << s;
}

// A script name that leads out of the helper's directory refuses the helper.
TEST_F(ServersTest, ClientHelperScriptNames) {
    // Refused are a slash anywhere, a leading dot, two dots in a row even inside a name such as
    // a..b, and control bytes. An empty name is accepted, so a helper may go without a script.
    struct Case {
        const char* start;
        const char* stop;
        bool ok;
    } const cases[] = {
        {"up.sh", "down.sh", true},    {"", "", true},          {"a..b", "x", false}, {"/bin/sh", "x", false},
        {"x", "../../etc/rc", false},  {".hidden", "x", false}, {"x", "sub/dir", false},
        {"x", "bad\x1b[2J", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.start) + " / " + c.stop);
        vResetModel();
        const std::string s = sWalk({{"clnthelp0001", vClntHelp(1, c.start, 2, c.stop)}});
        EXPECT_EQ(M.srv.helpers.size(), c.ok ? 1u : 0u);
        EXPECT_EQ(M.wNumHelpers, c.ok ? 1 : 0);
        // One bad name is enough to refuse the whole helper, and the message comes once. An
        // accepted helper must print no such message.
        EXPECT_EQ(uCount(s, "is not a plain file name; helper not configured"), c.ok ? 0u : 1u) << s;
        // The escape sequence in the last case would clear a terminal if it were echoed raw, so
        // the refusal message may quote the name only with its control bytes replaced.
        EXPECT_FALSE(bHas(s, "\x1b[2J\"")) << "control bytes are blotted out";
    }
}

// The abbreviated report leaves out these reports but the console's, the
// IPsec objects' and the client helper's, and the model is filled all the same.
TEST_F(ServersTest, AbbreviatedReport) {
    // Both settings are needed for the state under test and are set before the walk, because the
    // reports are printed while the objects are being decoded.
    S.AbbrOut = 1;
    SetPrintLevel(1);
    const std::string s = sWalk({
        {"hcp_pr1", vHcpPr(501, 1, 2, 3)},
        {"hcp_rbe1", vHcpRbe(500, 1, 2, 3)},
        {"hcp_srt", Bytes(6, 0)},
        {"snetconf", Le{}.u16(530).u16(1).u16(1).u16(1).b},
        {"nusk", vNusk(1, 1)},
        {"modplus", Le{}.u16(1).b},
        {"sd5136", Bytes(5, 0)},
        {"serialmmi", Le{}.u16(1).u16(0).u16(0).u16(0).b},
        {"ipsec1", vIpSec("Tunnel", "A")},
        {"clnthelp0001", vClntHelp(1, "a", 2, "b")},
    });
    EXPECT_EQ(M.srv.hcpPrs.size(), 1u);
    EXPECT_EQ(M.srv.hcpRbes.size(), 1u);
    EXPECT_EQ(M.slv.snets.size(), 1u);
    EXPECT_EQ(M.wNumNusk, 1);
    EXPECT_EQ(M.wNumModPlus, 1);
    EXPECT_EQ(M.wNumDHPlus, 1);
    // The list mixes object markers with words from the report bodies, so neither a heading nor a
    // body printed without its heading slips through.
    for (const char* hidden : {"@@hcp_pr1@@", "@@hcp_rbe1@@", "@@hcp_srt@@", "@@snetconf@@", "@@nusk@@", "@@modplus@@",
                               "@@sd5136@@", "FENW", "Secondary HCP"})
        EXPECT_FALSE(bHas(s, hidden)) << hidden << s;
    for (const char* shown : {"@@serialmmi@@", "@@ipsec1@@", "@@clnthelp0001@@", "Echo MMI key", "IP_SEC Main"})
        EXPECT_TRUE(bHas(s, shown)) << shown << s;
}

// ------------------------------------------------------------------ NUSK files

TEST_F(ServersTest, NuskFiles) {
    // Two ports with different settings are configured, so the file shows whether the writer
    // picked COM 2 by number or just took the first port in the list.
    const SerialSettings com2 = xSettings(9600, 8);
    pPort(1, xSettings(1200, 7));
    pPort(2, com2);
    sWalk({{"nusk", vNusk(4, 2)}});
    vWriteNusk(R(), log_);

    // The nine settings as the files hold them: all are 32 bits wide, although the first four were
    // 16-bit words in the object. The RTS value of -1 therefore becomes 0xFFFFFFFF.
    const Bytes nine = Le{}.u32(7).u32(3).u32(0xFFFFFFFF).u32(1).u32(1500).u32(2500).u32(99).u32(600).u32(32).b;
    // After the two leading words come the COM number, that port's line settings, the variant and
    // the nine settings. The server files below have their network port in place of the first
    // three.
    EXPECT_EQ(vFile("NuskProt.1.cfg"), Le{}.u16(1).u16(1).u32(2).settings(com2).u32(4).raw(nine).b);
    for (int i = 0; i < 4; ++i) {
        // Server i listens on the object's network port i, 5001 to 5004. The TCP and UDP files of
        // the same index have identical contents and differ only in name.
        const Bytes want = Le{}.u16(1).u16(1).u32(5001u + static_cast<uint32_t>(i)).raw(nine).b;
        EXPECT_EQ(vFile(saltrune::sNuskTcpServerFile(i)), want) << i;
        EXPECT_EQ(vFile(saltrune::sNuskUdpServerFile(i)), want) << i;
    }
    const Bytes f = vFile("NuskProt.1.cfg");
    // Reading the bytes back with the record the program uses guards against the writer and the
    // reader drifting apart, which a byte comparison alone would not show.
    saltrune::ByteReader r(f.data(), f.size());
    saltrune::NuskProtConfig cfg;
    ASSERT_TRUE(cfg.bRead(r));
    EXPECT_EQ(cfg.lVariant, 4);
    EXPECT_EQ(cfg.settings.baud, 9600u);
    EXPECT_EQ(cfg.nusk.lRtsControl, -1);
    EXPECT_EQ(uCount(sConsole() + sLog(), "ERROR:"), 0u);
}

// A COM port that no port object configures: no protocol file (never the
// settings of some other port), the servers' files all the same.
TEST_F(ServersTest, NuskWithoutItsPort) {
    // Only COM 1 exists while the object asks for COM 6. The message says COM6, as NUSK ports are
    // not renumbered.
    pPort(1, xSettings(1200, 7));
    sWalk({{"nusk", vNusk(4, 6)}});
    vWriteNusk(R(), log_);
    EXPECT_FALSE(bExists("NuskProt.1.cfg"));
    EXPECT_TRUE(bHas(sLog(), "\nERROR: No COM6 for NUSK found\n")) << sLog();
    EXPECT_TRUE(bHas(sConsole(), "ERROR: No COM6 for NUSK found")) << sConsole();
    EXPECT_TRUE(bExists("NuskTserv0d.65.cfg"));
    EXPECT_TRUE(bExists("NuskUserv3.1.cfg"));
}

// ------------------------------------------------------------------ SNET file

TEST_F(ServersTest, SnetFile) {
    const SerialSettings host = xSettings(19200, 8), mast = xSettings(9600, 7);
    // The port is created as 17 because snetcomm's COM 5 is stored as 17. The order of the two
    // calls fixes the resource keys, which the expected bytes depend on.
    pPort(17, host);  // key 1
    pPort(2, mast);   // key 2
    sWalk({
        {"snetconf", Le{}.u16(530).u16(12).u16(3).u16(123).b},
        {"snetcomm", vTriple(520, 5, 9)},
        {"snetmst3", vTriple(523, 2, 1)},
    });
    // Matching runs before writing: the file carries the settings of the host's and the master's
    // ports, not just their numbers.
    vMatchSnetToPorts(log_);
    vWriteSnet(M.slv.snets.head(), R(), log_);

    Le want;
    want.u16(1).u16(1).u32(530).u32(12).u32(3).u32(123).u32(520).u32(17).u32(9).u32(9);
    want.u32(1).settings(host).u32(0).u32(1);
    // The file has a fixed layout with ten master entries and then ten port slots, both in digit
    // order. Unused ones are still written as zeros and empty settings, so entry 3 stays in its
    // place.
    for (int k = 0; k < 10; ++k) {
        if (k == 3)
            want.u32(523).u32(2).u32(1);
        else
            want.u32(0).u32(0).u32(0);
    }
    for (int k = 0; k < 10; ++k) {
        if (k == 3)
            want.u32(2).u32(2).u32(0).settings(mast);
        else
            want.u32(0).u32(0).u32(0).settings(kNoSettings);
    }
    const Bytes f = vFile("SnetMcpServer.1.cfg");
    EXPECT_EQ(f, want.b);
    saltrune::ByteReader r(f.data(), f.size());
    saltrune::SnetMcpConfig cfg;
    ASSERT_TRUE(cfg.bRead(r));
    EXPECT_EQ(cfg.masters[3].lProtocol, 523);
    EXPECT_EQ(cfg.slots[3].settings.baud, 9600u);
}

// The version in the record selects the file name: 530 and 533 share one, 531 and 532 have their
// own. For any other value tried here nothing is written and one error is logged.
TEST_F(ServersTest, SnetFileNames) {
    struct Case {
        int32_t kind;
        const char* file;
    } const cases[] = {
        {530, "SnetMcpServer.1.cfg"}, {533, "SnetMcpServer.1.cfg"}, {531, "RnetMcpServer.1.cfg"},
        {532, "BoskMcpServer.1.cfg"}, {534, nullptr},               {0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        vResetModel();
        // The directory is emptied for each case, since the check counts the files in it and one
        // left by the previous case would be counted as well.
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        vClearStreams();
        SnetRecord* r = M.slv.snets.append();
        r->lVersion = c.kind;
        vWriteSnet(r, R(), log_);
        size_t files = 0;
        for (const auto& e : fs::directory_iterator(dir_)) {
            ++files;
            // Where no file is expected, the name is compared with an empty string, so a stray
            // file fails here with its name shown.
            EXPECT_EQ(e.path().filename(), c.file ? c.file : "");
        }
        EXPECT_EQ(files, c.file ? 1u : 0u);
        EXPECT_EQ(uCount(sLog(), "ERROR:"), c.file ? 0u : 1u) << sLog();
    }
}

// ------------------------------------------------------------------ HCP RBE files

TEST_F(ServersTest, HcpRbeServerWithItsPartner) {
    RtuConfigNode* a = M.rtu.rtus.append();
    // With the high half set, 0x10002 has to come out as channel 2 in the file. Writing the whole
    // value into the 16-bit field is only correct if the upper bits are meant to be dropped, as
    // here.
    a->lChannel = 0x10002;  // the low half is the channel
    a->lAddress = 17;
    a->uRbeEnable = 1;
    // This RTU leaves uRbeEnable unset and must not appear in the file. The third one has the
    // value 4, which shows that any nonzero value counts and not just 1.
    RtuConfigNode* b = M.rtu.rtus.append();
    b->lChannel = 1;
    b->lAddress = 5;
    RtuConfigNode* c = M.rtu.rtus.append();
    c->lChannel = 3;
    c->lAddress = 300;
    c->uRbeEnable = 4;
    sWalk({{"hcp_rbe1", vHcpRbe(500, 20001, 60, 250)}, {"hcp_pr1", vHcpPr(501, 20000, 30, 5)}});
    vWriteHcpRbe(M.srv.hcpRbes.head(), R(), log_);
    const Bytes f = vFile("HcpRbeServer1.1.cfg");
    // The order is RBE port, pacing, the partner's port, time to live, then the flag word, here
    // just the service number 1. The 8 is the length in bytes of the RTU list: two entries of two
    // 16-bit words each, channel then address.
    EXPECT_EQ(f, Le{}.u16(1).u16(1).u32(20001).u32(250).u32(20000).u32(60).u32(1).u32(8).u16(2).u16(17).u16(3).u16(300).b);
    // The writer also records the ports it used, the RBE port first and the partner's second. Both
    // services count, though only one file is written.
    EXPECT_EQ(M.wNumKX500portS, 2);
    EXPECT_EQ(auPortS[0], 20001);
    EXPECT_EQ(auPortS[1], 20000);

    saltrune::ByteReader r(f.data(), f.size());
    saltrune::HcpRbeServerConfig cfg;
    ASSERT_TRUE(cfg.bRead(r));
    EXPECT_TRUE(cfg.bPaired);
    ASSERT_EQ(cfg.rtus.size(), 2u);
    EXPECT_EQ(cfg.rtus[1].wRtu, 300);
}

// Each row turns on one cause and expects one high bit. Some bits have two causes: 0x80000000
// comes from no boot load as well as from RBE_ALL_DATA, and 0x40000000 from the customer name as
// well as from HCP_WAIT4_CMDS.
TEST_F(ServersTest, HcpRbeFlags) {
    struct Case {
        const char* what;
        int opt;
        const char* customer;
        uint8_t noBoot;
        uint16_t ntps;
        uint32_t flags;
    } const cases[] = {
        {"none", -1, "", 0, 0, 0x0},
        {"no boot load", -1, "", 1, 0, 0x80000000},
        {"RBE_ALL_DATA", OPT_RBE_ALL_DATA, "", 0, 0, 0x80000000},
        {"Garvock", -1, "gARVOCK", 0, 0, 0x40000000},
        {"HCP_WAIT4_CMDS", OPT_HCP_WAIT4_CMDS, "", 0, 0, 0x40000000},
        {"NTP", -1, "", 0, 1, 0x20000000},
        {"HCP_32BIT_AWARE", OPT_HCP_32BIT_AWARE, "", 0, 0, 0x10000000},
        {"HCP_RTC_VIA_SYSCMD", OPT_HCP_RTC_VIA_SYSCMD, "", 0, 0, 0x08000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vResetModel();
        // The settings start afresh for each case, otherwise an option set by an earlier row would
        // add its bit to the later ones. DbgFlg is then switched on again.
        S = Settings{};
        S.DbgFlg = 1;
        // An opt of -1 marks a row that sets no option, and must not be used as an index.
        if (c.opt >= 0) S._alCustFlags[c.opt] = 1;
        S._sCustomer = c.customer;
        S._bNoBootLoad = c.noBoot;
        M.wNumNtps = c.ntps;
        HcpRbeNode* n = M.srv.hcpRbes.append();
        n->lNumber = 2;
        n->uPort = 1;
        // The partner has to exist with the same number, because without one the writer produces
        // the short file, which has no flag word.
        HcpPrNode* p = M.srv.hcpPrs.append();
        p->lNumber = 2;
        vWriteHcpRbe(n, R(), log_);
        const Bytes f = vFile("HcpRbeServer2.1.cfg");
        saltrune::ByteReader r(f.data(), f.size());
        saltrune::HcpRbeServerConfig cfg;
        ASSERT_TRUE(cfg.bRead(r));
        // The low bits of the word hold the service number, here 2, so the no-boot-load case reads
        // 0x80000002.
        EXPECT_EQ(cfg.uFlags, c.flags | 2u);
    }
}

// Either half without its partner: the RBE server gets its short file, and
// both are reported (with the detailed report only).
TEST_F(ServersTest, HcpWithoutPartners) {
    // The numbers 0 and 4 differ on purpose: both kinds are present, yet neither has a partner, so
    // the match has to go by number and not by position in the list.
    sWalk({{"hcp_rbe0", vHcpRbe(500, 3000, 1, 40)}, {"hcp_pr4", vHcpPr(501, 4000, 1, 1)}});
    vWriteHcpRbe(M.srv.hcpRbes.head(), R(), log_);
    vWriteHcpPr(M.srv.hcpPrs.head(), R(), log_);
    const Bytes f = vFile("HcpRbeServer0.1.cfg");
    // The short file stops after the two leading words, the port and the pacing, 12 bytes in all.
    // The reader accepts that length and reports it through bPaired.
    EXPECT_EQ(f, Le{}.u16(1).u16(1).u32(3000).u32(40).b);
    saltrune::ByteReader r(f.data(), f.size());
    saltrune::HcpRbeServerConfig cfg;
    ASSERT_TRUE(cfg.bRead(r));
    EXPECT_FALSE(cfg.bPaired);
    EXPECT_EQ(cfg.uRbePace, 40u);
    // Only the RBE port is recorded. Running the writer for the unpaired poll-response service
    // adds no port to the list.
    EXPECT_EQ(M.wNumKX500portS, 1);
    const std::string log = sLog();
    EXPECT_TRUE(bHas(log, "ERROR: HCP_RBE0 has no matching HCP_PR0\n")) << log;
    EXPECT_TRUE(bHas(log, "ERROR: HCP_PR4 has no matching HCP_RBE4\n")) << log;
    EXPECT_EQ(vFile("HcpRbeServer4.1.cfg"), Bytes{}) << "a poll-response service has no file of its own";

    vClearStreams();
    // With the debug flag off the same two calls have to log nothing. The streams are cleared
    // first so that the earlier messages do not count.
    S.DbgFlg = 0;
    vWriteHcpRbe(M.srv.hcpRbes.head(), R(), log_);
    vWriteHcpPr(M.srv.hcpPrs.head(), R(), log_);
    EXPECT_EQ(sLog(), "");
}

// ------------------------------------------------------------------ client helper file

TEST_F(ServersTest, ClientHelperFile) {
    sWalk({{"clnthelp0002", vClntHelp(8080, "up.sh", 443, "down.sh")}});
    vWriteHelper(M.srv.helpers.head(), R(), log_);
    // In the file both script names fill 256 bytes, although the object carried the second one
    // only up to its closing zero. The whole file is 528 bytes.
    const Bytes want = Le{}.u16(1).u16(1).u8(127).u8(0).u8(0).u8(1).u16(8080).text("up.sh", 256).u8(10).u8(2).u8(3).u8(4)
                           .u16(443).text("down.sh", 256).b;
    // The helper's number appears in the file name: clnthelp0002 gives ClientHelp2.
    const Bytes f = vFile("ClientHelp2.2.cfg");
    EXPECT_EQ(f, want);
    saltrune::ByteReader r(f.data(), f.size());
    saltrune::ClientHelperConfig cfg;
    ASSERT_TRUE(cfg.bRead(r));
    EXPECT_EQ(cfg.rec.sShutdown(), "down.sh");
    EXPECT_EQ(sLog(), "Client Helper Listen 8080");
}

// ------------------------------------------------------------------ BACnet tool

TEST_F(ServersTest, BacnetToolScript) {
    // The tool's settings are put straight into the model, so this test covers the writer alone
    // and not the decoding of an object.
    BacnetIpTool& t = M.slv.bacnetIpTool;
    t.sInterface = "eth0";
    t.uPort = 47808;
    t.uMaster = 260001;
    t.uHttp = 8000;
    vWriteBACnetIpTool(R(), log_);
    const std::string s = sRead("BACnetIpTool.sh");
    // Searching backwards from position 0 can only match at the very start, which is where the
    // shell line has to be for the script to run.
    EXPECT_EQ(s.rfind("#!/bin/sh\n", 0), 0u) << s;
    EXPECT_TRUE(bHas(s, "\nkillall bacnet4linux 2> /dev/null\nsleep 1; echo \"Save to /tmp/saltrune/BACnet.xml\"\n\n"
                        "bacnet4linux -h8000 -d260001 -ieth0 -p47808 -w/tmp/saltrune/BACnet.xml > /dev/null &\n"))
        << s;
    // Nothing may follow the command that is put in the background, so the script returns while
    // the tool keeps running.
    EXPECT_TRUE(s.ends_with("> /dev/null &\n")) << s;
    EXPECT_EQ(sLog(), "bacnet4linux on eth0\n");
}

// The interface becomes a word of a shell command: anything but an
// interface name is refused and no script is written.
TEST_F(ServersTest, BacnetToolInterfaceNames) {
    // Letters, digits, dot, dash, underscore and colon are accepted inside a name. A leading dash
    // is refused because the tool would take it for an option. The last row is 16 characters long,
    // one more than Linux allows for an interface name.
    struct Case {
        const char* iface;
        bool ok;
    } const cases[] = {
        {"eth0", true},  {"br-lan.10", true},      {"eth0:1", true},       {"wlan_2", true},
        {"", false},     {"eth0; reboot", false},  {"$(reboot)", false},   {"-x", false},
        {"eth0 -w/etc", false}, {"a`b`", false},   {"abcdefghijklmnop", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.iface);
        // A script from an earlier accepted case would make the existence check pass or fail for
        // the wrong reason, so it is removed first.
        fs::remove(dir_ / "BACnetIpTool.sh");
        vClearStreams();
        M.slv.bacnetIpTool.sInterface = c.iface;
        vWriteBACnetIpTool(R(), log_);
        EXPECT_EQ(bExists("BACnetIpTool.sh"), c.ok);
        EXPECT_EQ(uCount(sLog(), "is not an interface name"), c.ok ? 0u : 1u) << sLog();
    }
}

// ------------------------------------------------------------------ HartCmds.def

TEST_F(ServersTest, HartCmdsFile) {
    HartCmdNode* a = M.aut.hartCmds.append();
    a->lIndex = 3;
    a->uCommand = 1;
    // Each item takes 6 bytes in the file: two single bytes and two 16-bit words. Two items
    // therefore give the length of 12 in the expected bytes.
    a->entries = {{7, 0, 1, 100}, {11, 2, 4, 200}};
    // A definition without items is still written, with a length of 0, so the count at the head of
    // the file matches what follows.
    HartCmdNode* b = M.aut.hartCmds.append();
    b->lIndex = 9;
    b->uCommand = 48;
    M.aut.wNumHartCmds = 2;
    // A null file pointer makes the writer create HartCmds.def itself in the directory given.
    vWriteHartCmds(nullptr, R(), log_);
    const Bytes want = Le{}.u32(2)
                           .u32(3).u8(1).u32(12).u8(7).u8(0).u16(1).u16(100).u8(11).u8(2).u16(4).u16(200)
                           .u32(9).u8(48).u32(0)
                           .b;
    const Bytes f = vFile("HartCmds.def");
    EXPECT_EQ(f, want);
    saltrune::ByteReader r(f.data(), f.size());
    saltrune::HartCmdsFile hc;
    ASSERT_TRUE(hc.bRead(r));
    ASSERT_EQ(hc.defs.size(), 2u);
    EXPECT_EQ(hc.defs[0].items[1].wAddress, 200);

    // Appended to an open RTU file, which stays open.
    const fs::path rtu = dir_ / "rtu.cfg";
    std::FILE* fp = std::fopen(rtu.c_str(), "wb");
    ASSERT_NE(fp, nullptr);
    std::fputs("HEAD", fp);
    // With an open file the same bytes go in at the current position, right after HEAD. The file
    // belongs to the caller, so the writer must not close it, and the TAIL written next proves
    // that.
    vWriteHartCmds(fp, "/tmp/", log_);
    EXPECT_EQ(std::fputs("TAIL", fp), 1) << "still open";
    std::fclose(fp);
    Bytes both = Le{}.text("HEAD", 4).raw(want).text("TAIL", 4).b;
    EXPECT_EQ(vFile("rtu.cfg"), both);
}

// Each broken file spoils one thing only. In the third row the 5 bytes announced are all there,
// but 5 is not a multiple of the 6-byte item. In the fourth, 12 bytes are announced and only 6
// follow.
TEST_F(ServersTest, HartCmdsReaderRefusesBrokenFiles) {
    struct Case {
        const char* what;
        Bytes file;
        bool ok;
    } const cases[] = {
        {"empty list", Le{}.u32(0).b, true},
        {"no count", Bytes{1, 0}, false},
        {"template not whole items", Le{}.u32(1).u32(1).u8(1).u32(5).u32(0).u8(0).b, false},
        {"template past the file", Le{}.u32(1).u32(1).u8(1).u32(12).u32(0).u16(0).b, false},
        {"more definitions than held", Le{}.u32(2).u32(1).u8(1).u32(0).b, false},
        {"huge count", Le{}.u32(0xFFFFFFFF).b, false},
    };
    for (const Case& c : cases) {
        saltrune::ByteReader r(c.file.data(), c.file.size());
        saltrune::HartCmdsFile f;
        EXPECT_EQ(f.bRead(r), c.ok) << c.what;
    }
}

// ------------------------------------------------------------------ console files

TEST_F(ServersTest, SerialConsoleFiles) {
    struct Case {
        const char* what;
        bool dark, linux3;
        const char* getty;
    } const cases[] = {
        {"no options", false, false, "T2:2345:respawn:/sbin/getty -L ttyS2 9600 vt100\n"},
        {"DARK_BOOT", true, false, "T2:345:respawn:/sbin/getty -L ttyS2 9600 vt100\n"},
        {"LINUX_3_XX", false, true, "ttyS2::respawn:/sbin/getty -L ttyS2 9600 vt100\n"},
        {"both", true, true, "T2:345:respawn:/sbin/getty -L ttyS2 9600 vt100\n"},
    };
    // The ttyS21 line is there because lines are dropped by substring: it contains ttyS2 and goes
    // too, while ttyS1 stays. The last line has no line end, and the edited file has to supply
    // one.
    const std::string table =
        "::sysinit:/etc/rc\nT2:2345:respawn:/sbin/getty -L ttyS2 115200 vt100\nS21:23:respawn:/sbin/mgetty ttyS21\n"
        "T1:2345:respawn:/sbin/getty -L ttyS1 9600 vt100\n::shutdown:/bin/umount -a";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The options select the form of the getty line. DARK_BOOT leaves run level 2 out,
        // LINUX_3_XX uses the form without run levels, and with both set DARK_BOOT wins.
        S._alCustFlags[OPT_DARK_BOOT] = c.dark;
        S._alCustFlags[OPT_LINUX_3_XX] = c.linux3;
        // The writer replaces inittab, so every case has to start from the original table again.
        vWrite("inittab", table);
        M.slv.SerialMMI[MMI_PORT] = 2;
        M.slv.SerialMMI[MMI_BAUD] = 9600;
        M.slv.SerialMMI[MMI_INACTIVE] = 4;
        M.slv.SerialMMI[MMI_STDERR] = 1;
        vWriteMMI(R(), log_);
        EXPECT_EQ(sRead("SerialMMI.sh"), "#!/bin/bash\n# Serial MMI Ver 1.001\nMMITIMEOUT=4\nISSTDERROR=1\n");
        // The backslash and n after ttyS2 are two literal characters in the file, followed by a
        // real line end. The old getty line at 115200 is gone, and the new one at 9600 stands
        // last.
        const std::string edited = "::sysinit:/etc/rc\nT1:2345:respawn:/sbin/getty -L ttyS1 9600 vt100\n"
                                   "::shutdown:/bin/umount -a\n# Put a getty on a line ttyS2\\n\n" +
                                   std::string(c.getty);
        // The edited table is left under both names, the working copy and inittab itself, with the
        // same contents.
        EXPECT_EQ(sRead("inittabMMI-grep"), edited);
        EXPECT_EQ(sRead("inittab"), edited);
        const std::string script = sRead("inittab-modmmi");
        // The script spells out the same edit as shell commands. The getty text loses its last
        // character here because echo adds the line end itself.
        EXPECT_EQ(script, "#!/bin/bash\n# Script to modifiy inittab for Serial MMI\n"
                          "grep -v ttyS2 " + R() + "/inittab > " + R() + "/inittabMMI-grep\n"
                          "echo \"# Put a getty on a line ttyS2\\n\" >> " + R() + "/inittabMMI-grep\n"
                          "echo \"" + std::string(c.getty, std::strlen(c.getty) - 1) + "\" >> " + R() +
                          "/inittabMMI-grep\n");
        EXPECT_TRUE(bHas(sDbg(), "Produced " + R() + "/inittabMMI-grep for SerialMMI\n"));
    }
}

// With no inittab to edit, the error is logged once, but a table holding just the comment and the
// getty line is still written. No option is set, so the line has the plain 2345 form.
TEST_F(ServersTest, SerialConsoleWithoutInitTable) {
    M.slv.SerialMMI[MMI_PORT] = 1;
    M.slv.SerialMMI[MMI_BAUD] = 38400;
    vWriteMMI(R(), log_);
    EXPECT_EQ(sRead("inittab"), "# Put a getty on a line ttyS1\\n\nT1:2345:respawn:/sbin/getty -L ttyS1 38400 vt100\n");
    EXPECT_EQ(uCount(sLog(), "ERROR:"), 1u) << sLog();
}

// ------------------------------------------------------------------ system management and cards

TEST_F(ServersTest, LinSysAndCards) {
    // Each pair is a parameter number and its value. The lines keep the order of the list, so
    // PARAM13 comes before PARAM3.
    M.sys.linSys = {{0, 1}, {13, 0}, {3, 2}};
    vWriteLinSys(R(), log_);
    EXPECT_EQ(sRead("LYNUXSYS.txt"), "# Linux System Management controls Ver 1.01\nPARAM0=1\nPARAM13=0\nPARAM3=2\n");
    EXPECT_TRUE(bHas(sDbg(), "Produced " + R() + "/LYNUXSYS.txt LinuxSys.sh\n"));

    M.srv.xModbusPlus = 0xD000;
    vWriteModbusPlus(R(), log_);
    EXPECT_EQ(sRead("mbplus"), "#!/bin/sh\nMBPLUSVER=1\nMBPLUSREV=1\nMBPLUSMEMSEG=53248\n");
    EXPECT_TRUE(bHas(sDbg(), "Produced " + R() + "/mbplus for Modbus+ Board\n"));

    // The shell file gives the addresses in decimal, 0x300 as 768 and 0xCC00 as 52224, whereas the
    // report prints them in hexadecimal. Size code 0 becomes 32k in both.
    M.srv.xDataHWPlus = {0x300, 0xCC00, 0};
    vWriteDataHWPlus(R(), log_);
    EXPECT_EQ(sRead("sd5136"), "#!/bin/sh\nDHPLUSVER=1\nDHPLUSREV=1\nDHPLUSIOADR=768\nDHPLUSMEMSEG=52224\n"
                               "DHPLUSMEMSIZE=32k\n");
    EXPECT_TRUE(bHas(sDbg(), "Produced " + R() + "/sd5136 for DataHiway+ Board\n"));
}

}  // namespace
