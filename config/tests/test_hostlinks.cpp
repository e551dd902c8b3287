// The host links: the terminal, UDP, multiplexer and dial-backup objects
// through their bodies, and their files byte for byte, read back with the
// records the modules read.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "build/build.hpp"
#include "circuit/io_ports.hpp"
#include "hostlinks/decode_hostlinks.hpp"
#include "hostlinks/hostlinks_rows.hpp"
#include "hostlinks/hostlinks_steps.hpp"
#include "hostlinks/write_hostlinks.hpp"
#include "model/model.hpp"
#include "model_fixture.hpp"
#include "saltrune/files/dial_fallback_config.hpp"
#include "saltrune/files/mb_converter_config.hpp"
#include "saltrune/files/mux_manager_config.hpp"
#include "saltrune/files/tty_client_config.hpp"
#include "saltrune/files/tty_server_config.hpp"
#include "saltrune/files/udp_gateway_config.hpp"
#include "saltrune/files/udp_router_config.hpp"

namespace {

using uff_test::Bytes;
using uff_test::Le;
using namespace uff;

// One set of line settings for both the nodes and the expected bytes, so a file comparison does
// not depend on the values chosen here.
SerialSettings xLine() { return uff_test::xSettings(19200, 8); }

// Reads a written file back with the record type the receiving module uses, which ties the
// writer's layout to the reader's. A failed read is reported but does not stop the test, so the
// returned record may then be only partly filled.
template <class Rec>
Rec xRead(const Bytes& f) {
    Rec r;
    saltrune::ByteReader rd(f.data(), f.size());
    EXPECT_TRUE(r.bRead(rd)) << "the module's record reads the file";
    return r;
}

class HostLinks : public uff_test::TreeFixture {};

// ------------------------------------------------------------ terminal-server objects

Bytes vTsPort(int16_t buf, int16_t demark, int16_t resp, int32_t count, const Bytes& tail) {
    // Three 16-bit words and the 32-bit count make 10 bytes, so the tail starts at offset 10 of
    // the object. Tests that look into pData use this: byte 12 is the third port.
    return Le{}.u16(static_cast<uint16_t>(buf)).u16(static_cast<uint16_t>(demark)).u16(static_cast<uint16_t>(resp))
        .u32(static_cast<uint32_t>(count)).raw(tail).b;
}

// A response time-out of 0 gives 0x01, 1000 and up gives 0x02, and the other values, -5 among
// them, give 0x04. A demark timer other than 10 adds 0x08, so 999 with 11 gives 0x0C and 1000 with
// 3 gives 0x0A.
TEST_F(HostLinks, TsPortFlagsFromTimeoutAndDemark) {
    struct Case {
        int16_t resp, demark;
        uint32_t flags;
    };
    for (const Case& c : {Case{0, 10, 0x01}, Case{500, 10, 0x04}, Case{1500, 10, 0x02}, Case{-5, 10, 0x04},
                          Case{999, 11, 0x0C}, Case{1000, 3, 0x0A}}) {
        SCOPED_TRACE(testing::Message() << c.resp << "/" << c.demark);
        vResetModel();
        vBodyTsPort(xObject("tsport01", vTsPort(256, c.demark, c.resp, 1, {0x02})));
        EXPECT_EQ(M.slv.ttyServerPorts.last()->uFlags, c.flags);
    }
}

TEST_F(HostLinks, TsPortBytes) {
    S._alCustFlags[OPT_COM3_STOP_ECHO] = 1;
    // Covers the kinds of port byte. 0x05 is a plain port and becomes 17, that is 5 + 12, while
    // 0x03 stays 3. 0x83 loses bit 7 and gives 3. 0xC3 loses bit 7 but keeps bit 6, so 0x43 + 12
    // is expected.
    UffObject& o = xObject("tsport02", vTsPort(256, 10, 500, 4, {0xC3, 0x83, 0x05, 0x03}));
    vBodyTsPort(o);
    const TtyServerPortNode& n = *M.slv.ttyServerPorts.last();
    EXPECT_EQ(n.uNumber, 2u);
    ASSERT_EQ(n.uPortCount, 4u);
    EXPECT_EQ(n.ports[0].lPort, 0x43 + 12);  // a multiplexer channel keeps bit 6 in its number
    EXPECT_EQ(n.ports[1].lPort, 3);
    EXPECT_EQ(n.ports[2].lPort, 17);
    EXPECT_EQ(n.ports[3].lPort, 3);
    EXPECT_EQ(n.uFlags, 0x04u | 0x80u | 0x100u);
    const std::string rep = sConsole();
    // The report names the first two by device, ttyMUX3 and ttyS3, and prints the others as their
    // final numbers, so 0x05 appears as 17.
    EXPECT_NE(rep.find("\n  ttyMUX3\n  ttyS3\n       17\n        3\n    -----\n"), std::string::npos) << rep;
    EXPECT_NE(rep.find("\n  Demark Timer: 10 msec (usleep(1000*Demrk) before SendtoComX)"), std::string::npos);
    EXPECT_EQ(o.pData[12], 17) << "the report renumbers the byte in place";
}

TEST_F(HostLinks, TsPortModemBlock) {
    // Twelve 16-bit words: the COM port, then the words 1 to 11 holding their own position. A
    // report line therefore tells which word it came from, such as 0x0003 for the carrier mode.
    Le block;
    block.u16(5);
    for (int i = 1; i < 12; ++i) block.u16(static_cast<uint16_t>(i));
    // A count of -1 announces this modem block in place of a list of port bytes. The node then has
    // exactly one port, taken from the first word.
    UffObject& o = xObject("tsport03", vTsPort(512, 20, 1000, -1, block.b));
    vBodyTsPort(o);
    const TtyServerPortNode& n = *M.slv.ttyServerPorts.last();
    EXPECT_EQ(n.uPortCount, 1u);
    EXPECT_EQ(n.ports[0].lPort, 17);
    // 0x02 comes from the time-out of 1000 and 0x40 marks the modem block. The demark timer of 20
    // does not add the 0x08 that it brings with plain port bytes.
    EXPECT_EQ(n.uFlags, 0x02u | 0x40u);
    ASSERT_TRUE(n.modem);
    EXPECT_EQ((*n.modem)[0], 17);
    EXPECT_EQ(o.pData[10], 17) << "the block's COM port is renumbered in the object";
    const std::string rep = sConsole();
    EXPECT_NE(rep.find("\n      Kestrow PIC Bell 202T Modem\n\n  Comm Port    : 17\n  Uart Mode    : 1"), std::string::npos)
        << rep;
    EXPECT_NE(rep.find("\n  Carrier Mode : 0x0003"), std::string::npos);
}

TEST_F(HostLinks, TsPortMoreBytesThanSlotsKeepsSixteen) {
    // All 20 announced bytes are present here, so the limit is the 16 slots of the node. In the
    // second object the limit is the data: six announced, two there.
    vBodyTsPort(xObject("tsport04", vTsPort(256, 10, 500, 20, Bytes(20, 0x01))));
    EXPECT_EQ(M.slv.ttyServerPorts.last()->uPortCount, 16u);
    EXPECT_NE(sConsole().find("ERROR: TtyServerPort04 announces 20 ports, 16 kept"), std::string::npos);
    // A count past the object reads only what is there.
    vClearStreams();
    vBodyTsPort(xObject("tsport05", vTsPort(256, 10, 500, 6, {1, 2})));
    EXPECT_EQ(M.slv.ttyServerPorts.last()->uPortCount, 2u);
    EXPECT_NE(sConsole().find("ERROR: TtyServerPort05 announces 6 ports, the object holds 2"), std::string::npos);
}

// The terminal-server password comes from the environment setting alone. If that is unset, empty,
// longer than 16 characters or holds a line break, the field is sealed with a control character.
// The login password is no substitute, and the rows with a login but no setting show that.
TEST_F(HostLinks, TtyServerPasswordNeverTheLoginPassword) {
    struct Case {
        const char* login;
        const char* setting;  // null: not set
        const char* written;  // null: sealed
        const char* line;
    };
    const char* noSetting = "ERROR: TtyServer01: no terminal-server password is set (SALTRUNE_TSERV_PASSWORD)";
    const char* unusable = "ERROR: TtyServer01: the terminal-server password (SALTRUNE_TSERV_PASSWORD) is longer";
    for (const Case& c : {Case{"", nullptr, nullptr, noSetting},
                          Case{"TSsecret", nullptr, nullptr, noSetting},
                          Case{"secret", "", nullptr, noSetting},
                          Case{"TSsecret", "Port-Key", "Port-Key", nullptr},
                          Case{"", "0123456789abcdef", "0123456789abcdef", nullptr},
                          Case{"", "0123456789abcdefg", nullptr, unusable},
                          Case{"", "two\nlines", nullptr, unusable}}) {
        SCOPED_TRACE(std::string(c.login) + " / " + (c.setting ? c.setting : "(unset)"));
        vResetModel();
        vClearStreams();
        M.sys._sPasswd = c.login;
        if (c.setting)
            setenv("SALTRUNE_TSERV_PASSWORD", c.setting, 1);
        else
            unsetenv("SALTRUNE_TSERV_PASSWORD");
        vBodyTtyServer(xObject("ttyserver01", Le{}.u16(8).u16(4001).u16(30).b));
        const TtyServerNode& n = *M.slv.ttyServers.last();
        EXPECT_EQ(n.lService, 8);
        EXPECT_EQ(n.lIpPort, 4001);
        EXPECT_EQ(n.uTtl, 30u);
        // Built from the size of the field because a password of 16 characters fills it without a
        // closing NUL.
        const std::string pw(n.acPassword, sizeof n.acPassword);
        EXPECT_EQ(pw.find("secret"), std::string::npos);
        if (!c.written) {
            EXPECT_NE(n.acPassword[0], 0) << "the prompt stays on";
            EXPECT_LT(static_cast<unsigned char>(n.acPassword[0]), 0x20) << "no client can type it";
            EXPECT_NE(sConsole().find(c.line), std::string::npos) << sConsole();
        } else {
            std::string want(c.written);
            // Padded with zeros to 16, so the comparison also covers the unused rest of the field.
            want.resize(16, '\0');
            EXPECT_EQ(pw, want);
            EXPECT_EQ(sConsole().find("ERROR"), std::string::npos) << sConsole();
        }
    }
    // The environment belongs to the whole process, so the setting is removed before other tests
    // run.
    unsetenv("SALTRUNE_TSERV_PASSWORD");
    // The streams are cleared at the start of each case, so this looks at the report of the last
    // one. The three lines are the same for each case.
    EXPECT_NE(sConsole().find("\n  Service     : 8 (DF1 Half-Duplex Aware)\n  IP Port     : 4001\n  Time To Live: 30 secs"),
              std::string::npos);
}

TEST_F(HostLinks, TsModbusTranslator) {
    // The instance number 3 is taken from the digits of the object's name, since the object itself
    // holds only the protocol and the timer.
    vBodyTsModbus(xObject("tsmodbus03", Le{}.u16(0x82).u16(40).b));
    const TtyServerProtNode& p = *M.slv.ttyServerProts.last();
    EXPECT_EQ(p.lInstance, 3);
    EXPECT_EQ(p.lProtocol, 0x82);
    EXPECT_EQ(p.lDefrag, 40);
    EXPECT_NE(sConsole().find("\n  Protocol Conversion : RTU Modbus\n  Defrag.Timer    : 40 msec\n"), std::string::npos);
}

// ------------------------------------------------------------ terminal client, Dorvaxe

Bytes vRevTnet(uint8_t port, uint8_t mode, bool ttl) {
    // Eleven bytes without the time to live and 13 with it. The length of the object is the only
    // sign that the last word is there.
    Le l;
    l.u8(port).u8(0).u16(512).u16(50).u16(9).u8(3).u8(1).u8(mode);
    if (ttl) l.u16(600);
    return l.b;
}

// The port byte 0x85 is shown as ttyS5 in the report and stored as 17 in the node. Without the
// extra word, uReconnect is just the reconnect value 9.
TEST_F(HostLinks, TerminalClientPortAndTtl) {
    vBodyRevTnet(xObject("revtnet02", vRevTnet(0x85, 2, false)));
    TtyClientNode n = *M.slv.ttyClients.last();
    EXPECT_EQ(n.uNumber, 2u);
    EXPECT_EQ(n.lPort, 17);
    EXPECT_EQ(n.uMode, 0x82u);
    EXPECT_EQ(n.uReconnect, 9u);
    std::string rep = sConsole();
    EXPECT_NE(rep.find("\n  Comm Port         : /dev/ttyS5"), std::string::npos) << rep;
    EXPECT_NE(rep.find("\n  OK to All AT Cmds : Yes with LineFeed"), std::string::npos);
    EXPECT_NE(rep.find("\n  Operating Mode    : AT DT [match]"), std::string::npos);
    EXPECT_EQ(rep.find("TimeToLive"), std::string::npos);

    // A 13-byte object carries the time to live, at every print level.
    SetPrintLevel(1);
    S.AbbrOut = 1;
    vBodyRevTnet(xObject("revtnet03", vRevTnet(2, 0, true)));
    n = *M.slv.ttyClients.last();
    // One 32-bit word carries two values: the time to live of 600 in the upper half and the
    // reconnect value 9 in the lower.
    EXPECT_EQ(n.uReconnect, (600u << 16) | 9u);
    EXPECT_EQ(n.uMode, 0x200u);
}

// The scheme word, two more words and then two text fields of equal width. The plain objects use
// 32 bytes per text and the AES objects 33, so the width is a parameter.
Bytes vDorvaxe(uint16_t type, size_t text) {
    Le l;
    l.u16(type).u16(3).u16(20).text("MASTERKEY", text).text("UNIT7", text);
    return l.b;
}

// wNumDorvaxe counts each object and wNumDorvaxeAES those with an AES scheme as well. Scheme 9158
// raises only the first. Scheme 1 raises both even in a plain object, and so does the AES object,
// which leaves 3 and 2.
TEST_F(HostLinks, DorvaxeCountsAndMaskedKey) {
    vBodyAthDrvx(xObject("athdrvx01", vDorvaxe(9158, 32)));
    EXPECT_EQ(M.hl.wNumDorvaxe, 1u);
    EXPECT_EQ(M.hl.wNumDorvaxeAES, 0u);
    vBodyAthDrvx(xObject("athdrvx02", vDorvaxe(1, 32)));
    EXPECT_EQ(M.hl.wNumDorvaxeAES, 1u);
    vBodyAesDrvx(xObject("aesdrvx02", vDorvaxe(1, 33)));
    EXPECT_EQ(M.hl.wNumDorvaxe, 3u);
    EXPECT_EQ(M.hl.wNumDorvaxeAES, 2u);
    ASSERT_EQ(M.slv.aesDorvaxes.size(), 1u) << "the AES object starts its own list";
    // The key must be complete in the model, because the files are written from there. Only the
    // report hides it.
    EXPECT_STREQ(M.slv.aesDorvaxes.head()->acKey, "MASTERKEY");
    const std::string rep = sConsole();
    EXPECT_EQ(rep.find("MASTERKEY"), std::string::npos) << "the master key is never shown";
    EXPECT_NE(rep.find("\n\n  AES Dorvaxe Authentication for Terminal Client 2\n"), std::string::npos);
    EXPECT_NE(rep.find("\n  Unit Identifier     : UNIT7"), std::string::npos);
}

// ------------------------------------------------------------ UDP objects

Bytes vUdpRout(uint16_t flags, const std::vector<Bytes>& outs) {
    // Interface name (15 bytes), address (4), port (2), flags (2) and table size (4) make 27
    // bytes, so the flag word sits at 21 and the output table at 27. The size counts bytes, not
    // outputs.
    Le l;
    l.text("eth0", 15).u8(10).u8(0).u8(0).u8(5).u16(5000).u16(flags);
    Bytes table;
    for (const Bytes& o : outs) table.insert(table.end(), o.begin(), o.end());
    l.u32(static_cast<uint32_t>(table.size())).raw(table);
    return l.b;
}
Bytes vUdpOut(const char* iface, uint8_t last, uint16_t port, const char* desc) {
    // An output takes 26 bytes, or 58 with the 32-byte description. Passing null for the
    // description gives the short form.
    Le l;
    l.text(iface, 15).u8(192).u8(168).u8(1).u8(last).u16(port).u16(4).u8(2).u16(64);
    if (desc) l.text(desc, 32);
    return l.b;
}

// Flag 0x0100 marks a table whose records carry descriptions. Decoding squeezes these out of the
// object: two records of 58 bytes become two of 26, the size drops from 116 to 52 and the flag is
// cleared, so the object then reads as the plain form.
TEST_F(HostLinks, UdpRouterDescriptionsPacked) {
    UffObject& o = xObject("udprout07",
                           vUdpRout(0x0100, {vUdpOut("eth1", 9, 6001, "north"), vUdpOut("ppp0", 10, 6002, "south")}));
    ASSERT_EQ(o.uSize, 27u + 116u);
    vBodyUdpRout(o);
    EXPECT_EQ(M.wNumUdp, 1u);
    const UdpRouterNode& n = *M.hl.udpRouters.last();
    EXPECT_EQ(n.lInstance, 7);
    EXPECT_STREQ(n.acAddress, "10.0.0.5");
    EXPECT_EQ(n.lForwardBack, 0);
    ASSERT_EQ(n.lOutputCount, 2);
    EXPECT_STREQ(n.outputs[1].acIface, "ppp0");
    EXPECT_STREQ(n.outputs[1].acAddress, "192.168.1.10");
    EXPECT_EQ(n.outputs[1].lPort, 6002);
    EXPECT_EQ(n.outputs[1].lMaskSize, 64);
    saltrune::ByteReader r(o.pData, o.uSize);
    r.bSeek(21);
    EXPECT_EQ(r.u16(), 0u) << "the flag word keeps its low byte";
    EXPECT_EQ(r.u32(), 52u) << "the table is 26-byte records now";
    // The second output now starts at 27 + 26 = 53, directly behind the first.
    EXPECT_EQ(std::memcmp(o.pData + 27 + 26, "ppp0", 4), 0);
    const std::string rep = sConsole();
    EXPECT_NE(rep.find("\n  Forwarding Back?: No\n    Table size=52 bytes"), std::string::npos) << rep;
    // The description is gone from the object but still reported, so it has to be read before the
    // records are packed.
    EXPECT_NE(rep.find("\n   General Description  : south"), std::string::npos);
}

Bytes vUdpGtwy(uint16_t path, const char* domain, uint8_t spare2) {
    // The domain always takes its 65 bytes, so the words behind it stay in place when the text is
    // empty.
    Le l;
    l.u16(33).u16(path).u8(10).u8(1).u8(2).u8(3).u16(7000).text(domain, 65).u8(1).u8(0).u16(1).u16(0).u8(0).u8(spare2).u16(7001);
    return l.b;
}

// The mode combines the packet path with the last spare byte: path 4 with spare 1 gives 0x0C,
// which is 4 and 8, and path 2 with spare 2 gives 0x1A, which is 2 and 0x18. An unknown path such
// as 3 becomes mode 0 and is reported.
TEST_F(HostLinks, UdpGatewayModes) {
    struct Case {
        uint16_t path;
        uint8_t spare2;
        uint32_t mode;
        const char* name;
    };
    for (const Case& c : {Case{0, 0, 0, "Async to UDP IP port"}, Case{4, 1, 0x0C, "UDP Slave Mode port pair"},
                          Case{2, 2, 0x1A, "UDP Master Mode port pair"}, Case{3, 0, 0, "Unknown UDP Mode????"}}) {
        SCOPED_TRACE(c.path);
        vClearStreams();
        vBodyUdpGtwy(xObject("udpgtwy05", vUdpGtwy(c.path, "", c.spare2)));
        const UdpGatewayNode& n = *M.slv.udpGateways.last();
        EXPECT_EQ(n.uNumber, 5u);
        EXPECT_EQ(n.uMode, c.mode);
        EXPECT_EQ(n.uIpPort, 7000u);
        // The second port takes the same value as the first, while the source port comes from the
        // last word of the object.
        EXPECT_EQ(n.uIpPort2, 7000u);
        EXPECT_EQ(n.uSourcePort, 7001u);
        EXPECT_EQ(n.lBufSize, 1024);
        const std::string rep = sConsole();
        EXPECT_NE(rep.find(std::string("\n  Packet Path : ") + c.name), std::string::npos) << rep;
        EXPECT_NE(rep.find("\n  IP Domain   : (no header, no DOMAIN in particular, any route)"), std::string::npos);
        // Compares two truths, so the message must appear for path 3 and must be absent for the
        // other paths.
        EXPECT_EQ(rep.find("?Unknown UDPGateway mode=3\n") != std::string::npos, c.path == 3);
    }
}

TEST_F(HostLinks, UdpPortTable) {
    // The two port bytes follow a 32-bit count and obey the same renumbering as the
    // terminal-server ports: 0x85 is stored as 17 and 0x02 stays 2.
    vBodyMcPort(xObject("mcport05", Le{}.u16(700).u16(5).u16(4).u32(2).u8(0x85).u8(0x02).b));
    const UdpPortNode& n = *M.slv.udpPorts.last();
    EXPECT_EQ(n.uPortCount, 2u);
    EXPECT_EQ(n.ports[0].lPort, 17);
    EXPECT_EQ(n.ports[1].lPort, 2);
    EXPECT_EQ(n.uFlags, 0x88u);
    EXPECT_NE(sConsole().find("\n  ttyS5\n        2\n    -----\n"), std::string::npos) << sConsole();
}

// ------------------------------------------------------------ multiplexer, dial backup

Bytes vMuxDevice(uint8_t port, uint8_t proto, const char* comment) {
    // One host device takes 76 bytes: five single bytes, a word, 67 bytes of comment and a closing
    // word. Two of them make the table size of 152 used below.
    return Le{}.u8(port).u8(proto).u8(1).u8(2).u8(9).u16(256).text(comment, 67).u16(0).b;
}

// The multiplexer's own port 0x84 loses bit 7 and becomes 4 + 12 = 16, with the stripped bit
// remembered as the top bit of uFlags. Host 0x83 becomes 3 and host 0x05 becomes 17.
TEST_F(HostLinks, MultiplexerSubPortsStripBit7) {
    Bytes table;
    for (const Bytes& d : {vMuxDevice(0x83, 2, "scada"), vMuxDevice(0x05, 13, "spy")}) table.insert(table.end(), d.begin(), d.end());
    vBodyMuxMangr(xObject("muxmangr01", Le{}.u16(60).u16(0x84).u16(512).u16(30).u16(5).u32(152).raw(table).b));
    const MuxNode& n = *M.slv.muxes.last();
    EXPECT_EQ(n.uPort, 16u);
    EXPECT_EQ(n.uFlags, 0x80000000u);
    ASSERT_EQ(n.uHostCount, 2u);
    EXPECT_EQ(n.hosts[0].uPort, 3u) << "a Linux-serial host port is found by its number";
    EXPECT_EQ(n.hosts[1].uPort, 17u);
    EXPECT_STREQ(n.hosts[0].acComment, "scada");
    const std::string rep = sConsole();
    // The report line is made from the byte with bit 7 still in it: 0x83 is 131, and 131 + 12 is
    // 143. The model holds 3 for the same device, so the two are checked separately.
    EXPECT_NE(rep.find("\n  Comm143  RtuModbus       1      2      9    256 scada"), std::string::npos) << rep;
    EXPECT_NE(rep.find("\n  Comm17  ?    13 ?       1"), std::string::npos) << rep;
}

TEST_F(HostLinks, MultiplexerKeepsTenHosts) {
    Bytes table;
    // Eleven complete devices, one more than the node has room for. The table size is correct, so
    // the error concerns the limit of ten and not a damaged object.
    for (int i = 0; i < 11; ++i) {
        const Bytes d = vMuxDevice(static_cast<uint8_t>(i + 1), 2, "h");
        table.insert(table.end(), d.begin(), d.end());
    }
    vBodyMuxMangr(xObject("muxmangr02", Le{}.u16(60).u16(1).u16(512).u16(30).u16(5).u32(11 * 76).raw(table).b));
    EXPECT_EQ(M.slv.muxes.last()->uHostCount, 10u);
    EXPECT_NE(sConsole().find("ERROR: MuxManager02 lists 11 host ports, 10 kept"), std::string::npos);
}

Bytes vDialFb(const std::vector<std::pair<uint16_t, uint16_t>>& chans, size_t extra) {
    Le l;
    // Seven words and the table size make 18 bytes ahead of the channel table. A channel takes 4
    // bytes: its number and its enable word.
    l.u16(70).u16(5).u16(1024).u16(4).u16(100).u16(0xFFFF).u16(0x0D).u32(static_cast<uint32_t>(4 * chans.size()));
    for (auto [c, e] : chans) l.u16(c).u16(e);
    if (extra) {
        Le b;
        b.u16(6).text("HDR", 65).u16(1).u16(0).u16(1).u16(9);
        // The full routed block is 75 bytes. Resizing it to extra lets a test cut it short, so an
        // extra of 5 ends inside the header text.
        b.b.resize(extra);
        l.raw(b.b);
    }
    return l.b;
}

// The report lists each channel with Yes or No, but the record keeps the enabled ones alone: of
// channels 1, 2 and 3 only 2 remains, and the count is 1.
TEST_F(HostLinks, DialBackupChannelsAndRoutedPort) {
    vBodyDialFallbk(xObject("dialfallbk", vDialFb({{1, 0}, {2, 1}, {3, 0}}, 0)));
    const DialFallbackRecord& d = M.slv.xDialFallback;
    EXPECT_EQ(M.slv.wNumDialBkup, 1u);
    EXPECT_EQ(d.lPort, 17);
    // An end character of 0xFFFF becomes -1 and not 65535, so the word is read as signed.
    EXPECT_EQ(d.lEnd1, -1);
    EXPECT_EQ(d.lEnd2, 13);
    EXPECT_EQ(d.lChanCount, 1);
    EXPECT_EQ(d.alChannels[0], 2);
    EXPECT_EQ(d.lRouted, 0);
    EXPECT_EQ(d.lRoutePort, -1);
    const std::string rep = sConsole();
    EXPECT_NE(rep.find("\n    =====  =======\n        1      No\n        2     Yes\n        3      No\n    -------"),
              std::string::npos)
        << rep;

    // Table length + 23 bytes: no routed block; + 24: one.
    vBodyDialFallbk(xObject("dialfallbk", vDialFb({{1, 1}}, 5)));
    EXPECT_EQ(M.slv.xDialFallback.lRouted, 0);
    vBodyDialFallbk(xObject("dialfallbk", vDialFb({{1, 1}}, 75)));
    EXPECT_EQ(M.slv.xDialFallback.lRouted, 1);
    // The routed port is renumbered like the main port, so 6 becomes 18. Without the block it is
    // -1, as checked above.
    EXPECT_EQ(M.slv.xDialFallback.lRoutePort, 18);
    EXPECT_STREQ(M.slv.xDialFallback.acHeader, "HDR");
    EXPECT_EQ(M.slv.xDialFallback.lCrc, 1);
    EXPECT_EQ(M.slv.xDialFallback.lSpare, 9);
}

// All 18 channels are enabled, so the first 16 are kept in order and the message names the 2
// beyond them. Channels that are not enabled take no slot.
TEST_F(HostLinks, DialBackupKeepsSixteenChannels) {
    std::vector<std::pair<uint16_t, uint16_t>> chans;
    for (uint16_t c = 1; c <= 18; ++c) chans.push_back({c, 1});
    vBodyDialFallbk(xObject("dialfallbk", vDialFb(chans, 0)));
    EXPECT_EQ(M.slv.xDialFallback.lChanCount, 16);
    EXPECT_EQ(M.slv.xDialFallback.alChannels[15], 16);
    EXPECT_NE(sConsole().find("ERROR: DialFallback enables 2 channels more than the 16 it takes"), std::string::npos);
}

// ------------------------------------------------------------ terminal-server files

class HostLinkFiles : public uff_test::TreeFixture {
protected:
    // One port entry as it stands once its COM port has been resolved. The key is chosen by the
    // caller so that a test can tell the entries apart in the file.
    PortClaim xClaim(int32_t port, uint32_t key) {
        PortClaim c;
        c.lPort = port;
        c.uResourceKey = key;
        c.settings = xLine();
        return c;
    }
    // Appends a server with two ports, COM 17 with key 2 and COM 3 with key 5. The node only
    // points at its claims, so they are stored in claims_, which has to outlive the write. Each
    // call appends another node, and tests that loop simply use the newest.
    TtyServerNode* pServer(uint32_t number, int32_t service, uint32_t flags, int32_t timeout) {
        claims_.push_back({xClaim(17, 2), xClaim(3, 5)});
        TtyServerNode* n = M.slv.ttyServers.append();
        n->uNumber = number;
        n->lService = service;
        n->lIpPort = 4001;
        n->uTtl = 30;
        n->lBufSize = 512;
        n->uFlags = flags;
        n->lDemark = 20;
        n->lRespTimeout = timeout;
        n->uPortCount = 2;
        n->pPorts = claims_.back().data();
        return n;
    }
    // A deque leaves its elements in place while it grows, so the pointers held by earlier nodes
    // stay valid.
    std::deque<std::vector<PortClaim>> claims_;
};

// The order in the file differs from the order in PortClaim: key first, then port, then a zero
// word, then the settings. That makes 48 bytes per claim.
Le& vClaimBytes(Le& l, int32_t port, uint32_t key) {
    return l.u32(key).u32(static_cast<uint32_t>(port)).u32(0).settings(xLine());
}

TEST_F(HostLinkFiles, TerminalServerRecord) {
    TtyServerNode* n = pServer(1, 0, 0x02, 1500);
    // The password is one control byte and 15 zeros, so the expected file shows that all 16 bytes
    // are written and not just the text up to a NUL.
    n->acPassword[0] = '\x01';
    vWriteTtyServer(n, R(), log_);
    Le want;
    want.u16(1).u16(1).u32(4001).u32(30).u32(512).u32(0x02).raw(Bytes{1}).raw(Bytes(15, 0)).u32(20).u32(1500).u32(2);
    vClaimBytes(want, 17, 2);
    vClaimBytes(want, 3, 5);
    EXPECT_EQ(vFile("TtyServer01d.2.cfg"), want.b);
    // Writing the file also enters the server's TCP port in the list from which the I/O port
    // script is made later.
    ASSERT_EQ(M.wNumKX500portS, 1u);
    EXPECT_EQ(auPortS[0], 4001);
    const auto f = xRead<saltrune::TtyServerFile>(vFile("TtyServer01d.2.cfg"));
    EXPECT_EQ(f.ports.size(), 2u);
    EXPECT_EQ(f.ports[1].lResourceKey, 5);
    // gwtool's head of the file reads the same words.
    saltrune::TtyServerConfig head;
    const Bytes b = vFile("TtyServer01d.2.cfg");
    saltrune::ByteReader r(b.data(), b.size());
    ASSERT_TRUE(head.bRead(r));
    EXPECT_EQ(head.uSerialCount, 2u);
    EXPECT_EQ(head.uFirstSerial, 17u);
}

// Two flag bits bring optional parts into the file: 0x400 the defragmentation word between the
// flags and the password, and 0x40 the twelve modem words behind the port claims. A reader has to
// test the flags in the same way or it loses its place.
TEST_F(HostLinkFiles, TerminalServerOptionalWords) {
    TtyServerNode* n = pServer(2, 0, 0x02 | 0x400 | 0x40, 1500);
    n->uDefrag = 35;
    n->modem = TtyModem{17, 1, 1200, 3, 0, 1, 0, 1, 8, 4, 1, 0};
    S._alCustFlags[OPT_LINUX_3_XX] = 1;
    vWriteTtyServer(n, R(), log_);
    // The Linux option adds 0x800000 to the 0x442 set above. It is written back to the node, so
    // the node and the file agree.
    EXPECT_EQ(n->uFlags, 0x800442u) << "the option bit is set in the node";
    Le want;
    want.u16(1).u16(1).u32(4001).u32(30).u32(512).u32(0x800442).u32(35).raw(Bytes(16, 0)).u32(20).u32(1500).u32(2);
    vClaimBytes(want, 17, 2);
    vClaimBytes(want, 3, 5);
    for (uint16_t v : *n->modem) want.u16(v);
    EXPECT_EQ(vFile("TtyServer02d.2.cfg"), want.b);
    const auto f = xRead<saltrune::TtyServerFile>(want.b);
    EXPECT_EQ(f.uTcpDemark, 35u);
    EXPECT_EQ(f.modem[2], 1200);
}

// For services 8 and 9 the time-out is cut to whole seconds, raised to at least one, and given 111
// or 112 as its last digits. So 2500 becomes 2111 for service 8, and 999 becomes 1112 for service
// 9. Service 0 keeps its 2500.
TEST_F(HostLinkFiles, Df1AwareTimeouts) {
    struct Case {
        int32_t service, timeout;
        uint32_t written;
    };
    for (const Case& c : {Case{8, 2500, 2111}, Case{8, 0, 1111}, Case{9, 999, 1112}, Case{9, 3000, 3112},
                          Case{0, 2500, 2500}}) {
        SCOPED_TRACE(testing::Message() << c.service << "/" << c.timeout);
        vWriteTtyServer(pServer(3, c.service, 0x02, c.timeout), R(), log_);
        EXPECT_EQ(xRead<saltrune::TtyServerFile>(vFile("TtyServer03d.2.cfg")).uTimeout, c.written);
        // The single-client server keeps the time-out as configured.
        vWriteOnly1TS(pServer(3, c.service, 0x02, c.timeout), R(), log_);
        EXPECT_EQ(xRead<saltrune::TtyServerFile>(vFile("Tty1Server03.1.cfg")).uTimeout,
                  static_cast<uint32_t>(c.timeout));
    }
}

// The number before .cfg depends on customer, options and service. The default is 2, another
// customer gives 5, and the socket options give 7 or 65. The preempt option matters for service 7
// but not for service 0. For HADRELL, in either case of letters, the socket options have no effect
// and the rows give 5 for service 7 and 2 for service 0.
TEST_F(HostLinkFiles, TerminalServerFileNames) {
    struct Case {
        const char* customer;
        int opt;  // -1 none
        int32_t service;
        const char* name;
    };
    const Case cases[] = {
        {"", -1, 0, "TtyServer04d.2.cfg"},
        {"Acme", -1, 0, "TtyServer04d.5.cfg"},
        {"", OPT_EXTRA_TSERV_SOCKS, 0, "TtyServer04d.7.cfg"},
        {"", OPT_ALLOW_64_LISTENERS, 0, "TtyServer04d.65.cfg"},
        {"", OPT_PREEMPT_TSERV, 0, "TtyServer04d.2.cfg"},
        {"", OPT_PREEMPT_TSERV, 7, "TtyServer04d.5.cfg"},
        {"HADRELL", OPT_ALLOW_64_LISTENERS, 7, "TtyServer04d.5.cfg"},
        {"hadrell", OPT_EXTRA_TSERV_SOCKS, 0, "TtyServer04d.2.cfg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The directory is emptied for each row, so that the count of one file at the end shows
        // that no second name was written as well.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        // A full reset is needed because an option set for one row would otherwise still be on for
        // the next.
        S = Settings{};
        S._sCustomer = c.customer;
        if (c.opt >= 0) S._alCustFlags[c.opt] = 1;
        vWriteTtyServer(pServer(4, c.service, 0x02, 1000), R(), log_);
        EXPECT_TRUE(bExists(c.name));
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);
    }
}

TEST_F(HostLinkFiles, MissingPortSkipsTheFile) {
    TtyServerNode* n = pServer(5, 0, 0x02, 1000);
    // The first port is good and only the second is missing. The file is still left out as a
    // whole, its TCP port is not listed, and the message counts entries from 1.
    claims_.back()[1].lPort = -1;
    vWriteTtyServer(n, R(), log_);
    EXPECT_FALSE(bExists("TtyServer05d.2.cfg"));
    EXPECT_EQ(M.wNumKX500portS, 0u);
    EXPECT_NE(sLog().find("ERROR: TtyServer05 port entry 2 has no COM port; no file written"), std::string::npos);
}

// ------------------------------------------------------------ UDP files

TEST_F(HostLinkFiles, UdpGatewayRecord) {
    // The node points into this local vector, so it must stay alive until the file has been
    // written.
    std::vector<PortClaim> claims{xClaim(17, 4)};
    UdpGatewayNode* n = M.slv.udpGateways.append();
    n->uNumber = 6;
    n->uIpPort = n->uIpPort2 = 7000;
    n->lBufSize = 700;
    n->uMode = 0x0C;
    const uint8_t ip[4] = {10, 1, 2, 3};
    std::memcpy(n->abAddress, ip, 4);
    std::strcpy(n->acDomain, "SITE");
    n->uTextHeader = 1;
    n->uByteCount = 1;
    n->uSourcePort = 7001;
    n->lDemark = 5;
    n->lMaskOut = 4;
    n->uPortCount = 1;
    n->pPorts = claims.data();
    S._alCustFlags[OPT_LINUX_3_XX] = 1;
    vWriteUdpGateway(n, R(), log_);
    Le want;
    // The mode 0x0C gains 0x800000 from the Linux option, the same bit as in the terminal-server
    // flags.
    want.u16(1).u16(1).raw({10, 1, 2, 3}).u32(7000).u32(7000).u32(700).u32(0x80000C).text("SITE", 65);
    want.u32(1).u32(0).u32(1).u32(0).u32(7001).u32(5).u32(4).u32(1);
    vClaimBytes(want, 17, 4);
    EXPECT_EQ(vFile("UdpGateway06.1.cfg"), want.b);
    // The file is a 4-byte head, a fixed record of 117 bytes and one claim of 48. Further ports
    // would add 48 bytes each.
    EXPECT_EQ(want.b.size(), 4u + 117u + 48u);
    ASSERT_EQ(M.hl.wNumKX500UdpS, 1u);
    EXPECT_EQ(auUdpS[0], 7000);
    // A gateway's port goes into the UDP list, and the TCP server list must stay empty.
    EXPECT_EQ(M.wNumKX500portS, 0u);
    EXPECT_EQ(xRead<saltrune::UdpGatewayConfig>(want.b).ports[0].lPort, 17);
}

TEST_F(HostLinkFiles, UdpRouterRecord) {
    UdpRouterNode* n = M.hl.udpRouters.append();
    n->lInstance = 3;
    std::strcpy(n->acIface, "eth0");
    std::strcpy(n->acAddress, "10.0.0.5");
    n->lPort = 5000;
    n->lForwardBack = 1;
    n->lOutputCount = 1;
    std::strcpy(n->outputs[0].acIface, "ppp0");
    std::strcpy(n->outputs[0].acAddress, "192.168.1.9");
    n->outputs[0].lPort = 6001;
    n->outputs[0].lTtl = 4;
    n->outputs[0].lFilter = 2;
    n->outputs[0].lMaskSize = 64;
    vWriteUdpChan(n, R(), log_);
    // Interface names and addresses take 16 bytes in the file, against 15 bytes and four raw
    // numbers in the object, and the numeric fields are widened to 32 bits.
    const Bytes want = Le{}.u16(1).u16(1).text("eth0", 16).text("10.0.0.5", 16).u32(5000).u32(1).u32(1)
                           .text("ppp0", 16).text("192.168.1.9", 16).u32(6001).u32(4).u32(2).u32(64).b;
    EXPECT_EQ(vFile("UdpRouter03.1.cfg"), want);
    EXPECT_EQ(xRead<saltrune::UdpRouterConfig>(want).outputs[0].lFilterValue, 64);
    ASSERT_EQ(M.hl.wNumKX500UdpS, 1u);
    // Only the port the router listens on is listed. The output's port 6001 does not count as one
    // of ours.
    EXPECT_EQ(auUdpS[0], 5000);
}

// ------------------------------------------------------------ converter, multiplexer, dial backup

TEST_F(HostLinkFiles, ModbusConverterRecord) {
    MbConvNode* n = M.slv.mbConvs.append();
    n->uNumber = 2;
    n->uPort = 17;
    n->settings = xLine();
    n->uMode = 5;
    n->table = {1, 2, 3, 4};
    // The byte count is kept apart from the table and is written ahead of it, so a test has to set
    // both to match.
    n->uTableBytes = 4;
    vWriteMbConvA(n, R(), log_);
    const Bytes want = Le{}.u16(1).u16(1).u32(17).settings(xLine()).u32(5).u32(4).raw({1, 2, 3, 4}).b;
    EXPECT_EQ(vFile("MbProtocolConverter02.1.cfg"), want);
    EXPECT_EQ(xRead<saltrune::MbConverterConfig>(want).table.size(), 4u);
}

TEST_F(HostLinkFiles, MultiplexerRecord) {
    MuxNode* n = M.slv.muxes.append();
    n->uNumber = 1;
    n->uPort = 16;
    n->settings = xLine();
    n->lBufSize = 512;
    n->lDemark = 30;
    n->lTxDelay = 5;
    n->uFlags = 0x80000000u;
    // Only one host is filled in, to show that the remaining entries are written too.
    n->uHostCount = 1;
    n->hosts[0].uPort = 3;
    n->hosts[0].settings = xLine();
    n->hosts[0].uProtocol = 2;
    n->hosts[0].uBufLen = 256;
    std::strcpy(n->hosts[0].acComment, "scada");
    S._alCustFlags[OPT_LINUX_3_XX] = 1;
    vWriteMux(n, R(), log_);
    const Bytes f = vFile("MuxManager01.1.cfg");
    // The record has a fixed size: 64 bytes ahead of the hosts and ten hosts of 132 bytes, so 1384
    // plus the 4-byte head. The number of hosts in use does not change it.
    ASSERT_EQ(f.size(), 4u + 1384u);
    Le head;
    head.u16(1).u16(1).u32(16).u32(0xFFFFFFFF).settings(xLine()).u32(512).u32(30).u32(5).u32(0x80800000).u32(1);
    head.u32(3).u32(0xFFFFFFFF).settings(xLine()).u32(2).u32(0).u32(0).u32(0).u32(256).text("scada", 68);
    // The start of the first unused host: port 0, descriptor -1 and empty settings. The comparison
    // ends here, and the check of hosts[9] below covers the far end of the table.
    head.u32(0).u32(0xFFFFFFFF).settings(kNoSettings);
    EXPECT_EQ(Bytes(f.begin(), f.begin() + static_cast<long>(head.b.size())), head.b);
    EXPECT_EQ(f[4 + 56 + 2], 0x80) << "the driver bit at the flags word, offset 56 of the record";
    EXPECT_EQ(xRead<saltrune::MuxManagerConfig>(f).hosts[9].lDescriptor, -1);
}

TEST_F(HostLinkFiles, DialBackupRecord) {
    DialFallbackRecord& d = M.slv.xDialFallback;
    d.lPort = 17;
    d.settings = xLine();
    d.lMaxMsg = 1024;
    d.lMinMsg = 4;
    d.lDemark = 100;
    d.lEnd1 = -1;
    d.lEnd2 = 13;
    d.lRouted = 1;
    d.lRoutePort = 18;
    d.routeSettings = xLine();
    d.uRouteKey = 7;
    std::strcpy(d.acHeader, "HDR");
    d.lCrc = 1;
    d.lChanCount = 2;
    d.alChannels[0] = 2;
    d.alChannels[1] = 5;
    vWriteDialFallback(R(), log_);
    // The order of the fields in the file is fixed by the reader. An end character of -1 is
    // written as 0xFFFFFFFF, and the header text is widened from 65 to 68 bytes.
    const Bytes want = Le{}.u16(1).u16(1).u32(17).settings(xLine()).u32(1024).u32(4).u32(100).u32(0xFFFFFFFF)
                           .u32(13).u32(1).u32(18).settings(xLine()).u32(7).text("HDR", 68).u32(0).u32(0).u32(1)
                           .u32(0).u32(2).u32(2).u32(5).b;
    EXPECT_EQ(vFile("DialFallback00.1.cfg"), want);
    // Four bytes of head, a fixed part of 196 and four bytes for each channel in use. The unused
    // slots of the record are not written.
    EXPECT_EQ(want.size(), 4u + 196u + 8u);
    EXPECT_EQ(xRead<saltrune::DialFallbackConfig>(want).channels, (std::vector<int32_t>{2, 5}));
}

// ------------------------------------------------------------ terminal-client files

class TermClientFiles : public HostLinkFiles {
protected:
    // Appends a client without host tables. A test that wants tables has to add them with vHost
    // and set uHostCount itself. uReconnect uses the packed form, with 600 as time to live in the
    // upper half and 9 in the lower.
    TtyClientNode* pClient(uint32_t number, uint32_t mode) {
        TtyClientNode* n = M.slv.ttyClients.append();
        n->uNumber = number;
        n->lPort = 17;
        n->uBufSize = 512;
        n->uDemark = 50;
        n->uReconnect = (600u << 16) | 9u;
        n->uAtAnswer = 1;
        n->uDtrFollow = 1;
        n->uMode = mode;
        n->uResourceKey = 3;
        n->settings = xLine();
        return n;
    }
    void vHost(int32_t client, int32_t table, uint16_t port) {
        TCHostNode* h = M.db.tcHosts.append();
        h->lClient = client;
        h->lTable = table;
        std::strcpy(h->acDial, "ATDT1");
        std::strcpy(h->acConnect, "CONNECT");
        std::strcpy(h->acFailure, "NO CARRIER");
        h->uDropMode = 3;
        h->uMsgFlags = 2;
        h->uAdaptorDelay = 10;
        h->uHostPort = port;
        h->uHostCount = 1;
        h->hosts.push_back({{10, 0, 0, 9}, "eth0"});
    }
};

TEST_F(TermClientFiles, RecordWithHostTables) {
    TtyClientNode* n = pClient(2, 0x282);
    vHost(2, 1, 9001);
    // Placed between the two tables of client 2, so the writer has to pick by client number and
    // cannot take the next entries in the list. Its port 9100 must not appear in the port list
    // either.
    vHost(4, 1, 9100);  // another client's
    vHost(2, 2, 9002);
    n->uHostCount = 2;
    S._alCustFlags[OPT_LINUX_3_XX] = 1;
    vWriteTermClient(n, R(), log_);
    Le want;
    want.u16(1).u16(1).u32(2).u32(17).u32(0).u32(512).u32(50).u32((600u << 16) | 9u).u32(1).u32(1).u32(0x800282)
        .u32(3).settings(xLine()).u32(2);
    // Each table has room for eight hosts of 13 bytes, a 4-byte address and a 9-byte interface
    // name. One is used, and the other seven are written as zeros.
    for (uint32_t t : {1u, 2u}) {
        want.u32(t).text("ATDT1", 32).text("CONNECT", 32).text("NO CARRIER", 32).u32(3).u32(2).u32(10)
            .u32(9000 + t).u32(1).raw({10, 0, 0, 9}).text("eth0", 9).raw(Bytes(7 * 13, 0));
    }
    EXPECT_EQ(vFile("TtyClient02.1.cfg"), want.b);
    const auto c = xRead<saltrune::TtyClientConfig>(want.b);
    EXPECT_EQ(c.tables.size(), 2u);
    EXPECT_EQ(c.tables[1].lHostPort, 9002);
    ASSERT_EQ(M.wNumKX500portC, 2u);
    EXPECT_EQ(auPortC[0], 9001);
    EXPECT_EQ(auPortC[1], 9002);
}

// The AES entry's scheme decides the file name when there is one, otherwise the plain entry's.
// Scheme 9158 keeps the usual name, and 1 or 2 gives the Aes name. So a plain 2 beside an AES
// entry of 9158 still ends up in TtyClient01.
TEST_F(TermClientFiles, DorvaxeNamesAndTail) {
    struct Case {
        int plain;  // scheme of the plain entry, -1 none
        int aes;    // scheme of the AES entry, -1 none
        const char* name;
    };
    for (const Case& c : {Case{-1, 9158, "TtyClient01.1.cfg"}, Case{9158, -1, "TtyClient01.1.cfg"},
                          Case{1, -1, "TtyClientAes01.1.cfg"}, Case{9158, 2, "TtyClientAes01.1.cfg"},
                          Case{2, 9158, "TtyClient01.1.cfg"}}) {
        SCOPED_TRACE(c.name);
        vResetModel();
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        if (c.plain >= 0) {
            DorvaxeNode* d = M.slv.dorvaxes.append();
            d->uClient = 1;
            d->uType = static_cast<uint32_t>(c.plain);
            std::strcpy(d->acKey, "K1");
        }
        if (c.aes >= 0) {
            AesDorvaxeNode* d = M.slv.aesDorvaxes.append();
            d->uClient = 1;
            d->uType = static_cast<uint32_t>(c.aes);
            std::strcpy(d->acKey, "K2");
        }
        vWriteTermClient(pClient(1, TTYC_MODE_DORVAXE), R(), log_);
        const Bytes f = vFile(c.name);
        // A client without host tables takes 84 bytes. A plain entry adds 76 and an AES entry 78,
        // and both are written when both exist, whichever of them chose the name.
        ASSERT_EQ(f.size(), 84u + (c.plain >= 0 ? 76u : 0u) + (c.aes >= 0 ? 78u : 0u));
        const auto x = xRead<saltrune::TtyClientConfig>(f);
        EXPECT_EQ(x.dorvaxe.has_value(), c.plain >= 0);
        EXPECT_EQ(x.dorvaxeAes.has_value(), c.aes >= 0);
        if (x.dorvaxeAes) {
            EXPECT_STREQ(x.dorvaxeAes->acKey, "K2");
        }
    }
    // Marked for the scheme without an entry: refused.
    vResetModel();
    vClearStreams();
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    vWriteTermClient(pClient(1, TTYC_MODE_DORVAXE), R(), log_);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 0);
    EXPECT_NE(sLog().find("ERROR: TermClient01 uses Dorvaxe but has no Dorvaxe entry"), std::string::npos);
}

// ------------------------------------------------------------ I/O port script

constexpr const char* kScriptHead =
    "#!/bin/sh\n"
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
    "setkx500ports /dev/ttyS5 10.23.6.2 TCP 21 22 23 80";

// A file that does not exist reads as an empty string, so a comparison with the expected text
// fails instead of stopping the run.
std::string sScript(const std::string& path) {
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// The lists live in the model and grow from step to step until it is reset. The UDP port 7000
// added for the second step is therefore still there in the third, where the first TCP port brings
// the script into being.
TEST_F(HostLinkFiles, PortScriptLists) {
    BuildRun b;
    b.R = R();
    b.I = R();
    b.log = log_;
    vStepKX500(b);
    EXPECT_FALSE(bExists("S89runKX500port")) << "no TCP port, no script";

    vAppendUdpS(7000);
    vStepKX500(b);
    EXPECT_FALSE(bExists("S89runKX500port")) << "UDP ports alone make no script";

    // The circuit's port 502 is enough to have the script written, but it is not added to the TCP
    // line.
    vAppendPortC(502);  // a TCP circuit: the fixed line only
    vStepKX500(b);
    EXPECT_EQ(sScript(R() + "/S89runKX500port"),
              std::string(kScriptHead) + "\n\nsetkx500ports /dev/ttyS5 10.23.6.2 UDP 7000\n");

    // Empties the port lists, so this script has neither the UDP line nor the ports added before.
    // It replaces the file of the step before.
    vResetModel();
    vAppendPortC(502);
    vStepKX500(b);
    EXPECT_EQ(sScript(R() + "/S89runKX500port"), std::string(kScriptHead) + "\n");

    // Server ports follow the fixed ones on the TCP line, and UDP ports get a line of their own.
    // Both keep the order in which they were added, which is why 5000 stands last.
    vAppendPortS(4001);
    vAppendPortS(1502);
    vAppendUdpS(7000);
    vAppendUdpS(7001);
    vAppendUdpS(5000);
    vStepKX500(b);
    EXPECT_EQ(sScript(R() + "/S89runKX500port"),
              std::string(kScriptHead) + " 4001 1502\n\nsetkx500ports /dev/ttyS5 10.23.6.2 UDP 7000 7001 5000\n");
}

// ------------------------------------------------------------ names from the UFF

TEST(ScriptNames, PlainFileNamesOnly) {
    // A name must be a single plain path component. Refused are a slash, a control character such
    // as a tab, an empty name, a leading dot and two dots in a row, even in the middle as in
    // "a..b". A single dot inside the name, as in "now.sh", is allowed.
    struct Case {
        const char* name;
        bool ok;
    };
    for (const Case& c : {Case{"poll", true}, Case{"now.sh", true}, Case{"a..b", false}, Case{"..", false},
                          Case{".", false}, Case{".hidden", false}, Case{"../evil", false}, Case{"dir/x", false},
                          Case{"/etc/x", false}, Case{"tab\there", false}, Case{"", false}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(uff::bSafeLinkName(c.name), c.ok);
    }
}

}  // namespace
