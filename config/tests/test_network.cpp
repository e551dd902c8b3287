// The network family: what its objects put into the model and report, and
// the bytes of the interface, route, PPP, dial-up, cellular and wireless
// files; texts that would act in a shell are refused.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "build/writers_pending.hpp"
#include "model/model.hpp"
#include "model_fixture.hpp"
#include "network/decode_network.hpp"
#include "network/net_text.hpp"
#include "network/network_rows.hpp"

namespace fs = std::filesystem;

namespace {

using uff_test::Bytes;
using uff_test::Le;
using namespace uff;

bool bHas(const std::string& s, const std::string& what) { return s.find(what) != std::string::npos; }
// Copies the bytes one for one, zeros included, so a comparison of a whole file with a literal
// fails on one extra, changed or absent byte.
std::string sText(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Appends the octets in the order they are written and returns the same buffer, so calls nest:
// ip(ip(b, address), mask) lays the address down first and the mask right behind it.
Le& ip(Le& b, std::initializer_list<int> a) {
    for (int v : a) b.u8(static_cast<uint8_t>(v));
    return b;
}

Ip4 xIp(int a, int b, int c, int d) {
    return {static_cast<uint8_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(c), static_cast<uint8_t>(d)};
}

// The serial link record with its time to die (netslip and netppp).
Bytes vLink(uint16_t port, int16_t warm, std::initializer_list<int> addr, const char* domain = "cell") {
    Le b;
    // The record is 2 + 4 + 3 * 2 + 2 * 2 + 9 + 4 + 4 = 33 bytes and stops at the mask. A caller
    // that wants a time to die appends its own u32, giving 37 bytes. That optional tail is what
    // the size tests below turn on, so a field added here shifts their numbers.
    b.u16(port).u32(19200).u16(0).u16(8).u16(1).u16(static_cast<uint16_t>(warm)).u16(static_cast<uint16_t>(warm));
    b.text(domain, 9);
    ip(b, addr);
    ip(b, {255, 255, 255, 0});
    return b.b;
}

// The fixture's helpers fill the global model M directly, so a writer test can set up its input
// without going through a decoder. They set the list and its counter together, as a decoder does.
// M outlives a single case, so a test that loops over cases calls vResetModel at the head of each
// round.
class NetObjects : public uff_test::TreeFixture {
protected:
    std::string sFile(const std::string& name) { return sText(vFile(name)); }
    // The mask drops the file type bits and leaves the permissions. The result of stat is not
    // checked; st starts zeroed, so an absent file reads as mode 0 and fails a comparison with
    // 0600.
    mode_t uMode(const std::string& name) {
        struct stat st {};
        ::stat((dir_ / name).c_str(), &st);
        return st.st_mode & 0777;
    }
    // The counter is taken from the list size after the append, so it stays right for several
    // interfaces. The name is the domain that a route is matched by. strncpy adds no terminator to
    // a source of 9 or more characters, so keep names to 8.
    EthernetNode& xEther(int n, Ip4 a, Ip4 m, Ip4 g, const char* dom) {
        EthernetNode* e = M.net.ethers.append();
        M.wNumEthers = static_cast<uint16_t>(M.net.ethers.size());
        e->lNumber = n;
        e->ip = a, e->mask = m, e->gw = g;
        std::strncpy(e->acName, dom, 9);
        return *e;
    }
    // The routes of a test share one node, which is made on first use and found again later.
    // wNumRoutes counts nodes and so stays 1 however many entries the node has.
    RouteNode& xRoutes() {
        if (M.net.routes.empty()) M.net.routes.append();
        M.wNumRoutes = 1;
        return *M.net.routes.head();
    }
    // Adds one entry and raises the node's byte length by one entry's size. Keep the two steps
    // together, since the node carries its size as bytes as well as entries.
    void vRoute(Ip4 d, Ip4 m, Ip4 g, const char* dom, uint32_t metric) {
        RouteEntry e;
        e.dest = d, e.mask = m, e.gw = g, e.uMetric = metric;
        std::strncpy(e.acDomain, dom, 9);
        xRoutes().entries.push_back(e);
        xRoutes().uLength += ROUTE_ENTRY_BYTES;
    }
    // The counter is set to 1 rather than raised, so this suits one link per model. The fixed baud
    // of 19200 and time to die of 600 turn up again in the expected files, as the speed line and
    // as "idle 600"; changing them here breaks those texts.
    PppNode& xPpp(uint32_t port, Ip4 a, const char* dom) {
        PppNode* p = M.net.ppps.append();
        M.wNumPPPs = 1;
        p->uPort = port, p->uBaud = 19200, p->lWarmUp = -1, p->lWarmDown = -1, p->uTimeToDie = 600;
        p->ip = a;
        std::strncpy(p->acDomain, dom, 9);
        return *p;
    }
};

// ------------------------------------------------------------ decoders

TEST_F(NetObjects, PciEthernetBecomesAnInterfaceRecord) {
    Le b;
    b.u16(5).text("lan", 9);
    ip(b, {10, 0, 0, 5});
    ip(b, {255, 255, 255, 0});
    ip(b, {10, 0, 0, 1});
    vBodyPciEthr(xObject("pciethr1", b.b));
    ASSERT_EQ(M.net.ethers.size(), 1u);
    const EthernetNode& n = *M.net.ethers.head();
    // The record has no number field; the 1 is the digit at the end of the object's name.
    EXPECT_EQ(n.lNumber, 1);
    EXPECT_EQ(n.uCardType, 5u);
    // The record carries a card type but no address, interrupt or DMA channel, so these three have
    // to be left at zero.
    EXPECT_EQ(n.uCardAddr + n.uCardIrq + n.uCardDma, 0u);
    EXPECT_STREQ(n.acName, "lan");
    EXPECT_EQ(n.ip, xIp(10, 0, 0, 5));
    EXPECT_EQ(n.gw, xIp(10, 0, 0, 1));
    EXPECT_EQ(M.wNumEthers, 1);
    const std::string c = sConsole();
    EXPECT_TRUE(bHas(c, "\n  Card Type   : 5  [PCI Ethernet]")) << c;
    EXPECT_TRUE(bHas(c, "\n  Gateway     : 10.0.0.1")) << c;
    // The last octet of the mask is printed as three digits here, whereas the gateway above has
    // plain octets, as does the mask in the alias report. The report text is matched literally, so
    // the formats are not interchangeable.
    EXPECT_TRUE(bHas(c, "\n  SubNetMask  : 255.255.255.000")) << c;
}

TEST_F(NetObjects, NumbersOfInterfacesAndPorts) {
    struct Case {
        const char* name;
        int opt;
        int32_t want;
    };
    // With the option on, interface 5 is above the limit of 3 and becomes 0, while 3 is kept. With
    // it off, 5 is kept as it stands.
    for (const Case& c : {Case{"netethr5", OPT_ETHER_MAX_OF_3, 0}, Case{"netethr3", OPT_ETHER_MAX_OF_3, 3},
                          Case{"netethr5", -1, 5}}) {
        vResetModel();
        // The opt field works as a switch and not as an index: 0 or more turns the option on, -1
        // turns it off. It is set after the model reset, so it holds whatever the reset does to
        // options.
        S._alCustFlags[OPT_ETHER_MAX_OF_3] = c.opt >= 0;
        vBodyNetEthr(xObject(c.name, Bytes(31, 0)));
        EXPECT_EQ(M.net.ethers.head()->lNumber, c.want) << c.name;
    }
    S._alCustFlags[OPT_ETHER_MAX_OF_3] = 0;
    // With the USB modem option on, port 2 becomes 0 and port 1 is left alone; with it off, port 2
    // stays 2. The case with port 1 shows that the option does not simply clear the port.
    for (const auto& [port, usb, want] : {std::tuple{2, 1, 0u}, std::tuple{1, 1, 1u}, std::tuple{2, 0, 2u}}) {
        vResetModel();
        S._alCustFlags[OPT_USB_MODEM] = usb;
        Bytes o = vLink(static_cast<uint16_t>(port), 0, {10, 1, 1, 1});
        // The u32 behind the 33-byte link record is the time to die, which brings the object to 37
        // bytes, too short for a modem block.
        vBodyNetPpp(xObject("netppp1", Le{}.raw(o).u32(60).b));
        EXPECT_EQ(M.net.ppps.head()->uPort, want) << port << usb;
    }
}

TEST_F(NetObjects, VlansSortedByDeviceStably) {
    Le b;
    // The table starts with its length in bytes, not in rows: one row is 8 + 8 + 2 = 18 bytes, so
    // three rows make 54.
    b.u32(3 * 18);
    b.text("eth1", 8).text("vlan10", 8).u16(10);
    b.text("eth0", 8).text("vlan20", 8).u16(20);
    b.text("eth0", 8).text("vlan30", 8).u16(0);
    vBodyVlanTable(xObject("vlan_table", b.b));
    ASSERT_EQ(M.net.vlans.size(), 3u);
    // The sort key is the device alone. The eth1 row was first in the input and moves to the end,
    // while vlan20 and vlan30 share eth0 and keep the order they came in.
    EXPECT_STREQ(M.net.vlans[0].acNew, "vlan20");
    EXPECT_STREQ(M.net.vlans[1].acNew, "vlan30");
    EXPECT_STREQ(M.net.vlans[2].acNew, "vlan10");
    // In spite of its name the field keeps the byte length of the table, 3 * 18 = 54, and not the
    // number of rows.
    EXPECT_EQ(M.lNumVlans, 54u);
    const std::string c = sConsole();
    // An identifier of 0 is printed with a note that the packets are untagged; the other rows end
    // after the number and a space.
    EXPECT_TRUE(bHas(c, "     eth0   vlan20       20 \n     eth0   vlan30        0 Untagged/Normal-Packets\n"
                        "     eth1   vlan10       10 \n======================\n"))
        << c;
}

// Aliases are numbered from the count down to 1, so the first of three entries becomes eth1:3 and
// the last eth1:1. The interface number 1 comes from the object's name.
TEST_F(NetObjects, AliasesCountDown) {
    Le b;
    b.u32(3 * 8);
    ip(ip(b, {10, 0, 0, 1}), {255, 0, 0, 0});
    ip(ip(b, {10, 0, 0, 2}), {255, 0, 0, 0});
    ip(ip(b, {10, 0, 0, 3}), {255, 0, 0, 0});
    vBodyProxyA(xObject("proxya1", b.b));
    const std::string c = sConsole();
    const size_t a = c.find("eth1:3"), m = c.find("eth1:2"), z = c.find("eth1:1");
    // npos is the largest size_t. Once z is known to be found, the two comparisons below also
    // prove that the other names were found, because an npos on the left side would fail them.
    ASSERT_NE(z, std::string::npos) << c;
    EXPECT_LT(a, m);
    EXPECT_LT(m, z);
    EXPECT_TRUE(bHas(c, "\n  Name        : eth1:3\n  IP Address  : 10.0.0.1\n  SubNet Mask : 255.0.0.0")) << c;
    // A table length past the object keeps what is there.
    Le big;
    // The length claims 1000 bytes but 12 follow, which is one address, mask and gateway. The
    // decoder has to bound its loop by the object's real size, and so it yields one entry.
    big.u32(1000);
    ip(ip(ip(big, {1, 2, 3, 4}), {255, 255, 0, 0}), {1, 2, 0, 1});
    vBodyMHomes(xObject("mhomes0", big.b));
    ASSERT_EQ(M.net.mhomes.size(), 1u);
    EXPECT_EQ(M.net.mhomes.head()->entries.size(), 1u);
    EXPECT_EQ(M.wNumMHomes, 1);
}

TEST_F(NetObjects, LinkObjectsBySize) {
    Bytes slip = vLink(3, -1, {10, 2, 2, 2});
    vBodyNetSlip(xObject("netslip2", slip));
    // The 33-byte record has no time to die, so the field gets the largest signed 32-bit value in
    // place of a zero that would read as an immediate timeout. With the extra u32 the given 77 is
    // used.
    EXPECT_EQ(M.net.slips.head()->lTimeToTie, 2147483647);
    EXPECT_EQ(M.net.slips.head()->lNumber, 2);
    vBodyNetSlip(xObject("netslip3", Le{}.raw(slip).u32(77).b));
    EXPECT_EQ(M.net.slips.last()->lTimeToTie, 77);
    EXPECT_EQ(M.wNumSLIPs, 2);

    // 41 bytes: no modem block; 42 and more: one.
    for (const auto& [size, modem] : {std::pair{41u, false}, std::pair{42u, true}}) {
        vResetModel();
        Bytes ppp = Le{}.raw(slip).u32(600).b;
        // The link and its time to die take 37 bytes. The resize pads with zeros to 41 or 42, so
        // the two cases differ by one zero byte and the choice can rest on the size alone.
        ppp.resize(size, 0);
        vBodyNetPpp(xObject("netppp1", ppp));
        EXPECT_EQ(M.wNumCellModem != 0, modem) << size;
    }
}

TEST_F(NetObjects, CellModemBlock) {
    Le b;
    // The modem block begins right after the 37 bytes of link and time to die. That time, 900, is
    // also what ends up in the modem's lConnTtd.
    b.raw(vLink(1, 0, {0, 0, 0, 7})).u32(900);
    b.text("SARA-R410", 25).u32(100);
    b.text("at+cfun=1", 81).text("at+cops=0", 81);
    b.text("ATD*99#", 51).text("YES", 4).text("NO", 4).u32(15).text("internet", 63).text("YES", 4);
    b.text("CHAP", 9).text("unit", 33);
    b.b.insert(b.b.end(), {'p', 'w', '1'});  // the password runs to the object's end
    vBodyNetPpp(xObject("netppp1", b.b));
    const CellModem& c = M.net.cell;
    EXPECT_EQ(c.sType, "SARA-R410");
    // The two command fields are 81 bytes each and become separate list entries in the order of
    // the record.
    ASSERT_EQ(c.atInit.size(), 2u);
    EXPECT_EQ(c.atInit[1], "at+cops=0");
    EXPECT_EQ(c.sConnect, "ATD*99#");
    EXPECT_EQ(c.lWatchdog, 15);
    EXPECT_EQ(c.sApn, "internet");
    EXPECT_EQ(c.sUser, "unit");
    // The password has no terminating zero, so the decoder must take its length from the end of
    // the object.
    EXPECT_EQ(c.sPassword, "pw1");
    EXPECT_EQ(c.lConnTtd, 900);
    size_t size = 0;
    const uint8_t* rec = pCellModemRecord(&size);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(size, 68u);
    // The record is little-endian and the baud starts at byte 8, behind two 4-byte fields. Two
    // bytes are enough here because 19200 is 0x4B00; a baud above 65535 would need the upper two
    // as well.
    EXPECT_EQ(rec[8] | rec[9] << 8, 19200);  // the baud after instance and port
    const std::string con = sConsole();
    EXPECT_TRUE(bHas(con, "CM_AT_Init at+cops=0\n")) << con;
    // The console shows asterisks in place of the password, and the check below makes sure that
    // the clear text does not appear elsewhere in the report either.
    EXPECT_TRUE(bHas(con, "CM_Password ********\n")) << con;
    EXPECT_FALSE(bHas(con, "pw1"));
}

TEST_F(NetObjects, AuthenticationLayoutsBySize) {
    Le small;
    // The object's size picks the layout. This one has 9-byte texts and comes to 2 + 9 + 9 + 2 + 2
    // = 24 bytes; the next has 13-byte texts and comes to 32.
    small.u16(9152).text("usr9", 9).text("pw9", 9).u16(3).u16(30);
    Le big;
    big.u16(1).text("user13", 13).text("pass13", 13).u16(4).u16(40);
    Le vary;
    // In the 28-byte layout the texts are packed with runs of zeros of different length between
    // them, so the fields have no fixed offsets. The attempts value 0x0105 has two non-zero bytes:
    // read one byte too early it would be 0x0500, one too late 0x3201, so a slip shows up.
    vary.u16(1).raw({'v', 'u', 0, 0, 0, 'v', 'p', 0, 0}).u16(0x0105).u16(50);
    vary.b.resize(28, 0);
    struct Case {
        Bytes obj;
        const char *user, *pw;
        uint32_t attempts, timeout;
        const char* code;
    };
    for (const Case& c : {Case{small.b, "usr9", "pw9", 3, 30, "PAP Code"},
                          Case{big.b, "user13", "pass13", 4, 40, "CHAP Code"},
                          Case{vary.b, "vu", "vp", 0x0105, 50, "CHAP Code"}}) {
        vResetModel();
        // The streams are emptied along with the model; otherwise the report of an earlier layout
        // could satisfy or spoil the text checks of the next.
        vClearStreams();
        vBodyAthPpp(xObject("athppp1", c.obj));
        const AuthNode& a = *M.net.auths.head();
        EXPECT_EQ(a.sUser, c.user);
        EXPECT_EQ(a.sPassword, c.pw);
        EXPECT_EQ(a.uAttempts, c.attempts);
        EXPECT_EQ(a.uTimeout, c.timeout);
        const std::string con = sConsole();
        EXPECT_TRUE(bHas(con, std::string("\n  Authenticatn: ") + c.code)) << con;
        EXPECT_FALSE(bHas(con, c.pw)) << con;
    }
}

TEST_F(NetObjects, StatusTableSecretsAndRoutes) {
    Le led;
    // The timeout is followed by the table's byte length: 49 + 8 + 2 + 2 + 4 + 2 = 67, exactly one
    // row. The command loses its spaces and is raised to capitals, so "at + csq" is stored as
    // "AT+CSQ".
    led.u16(1500).u32(67).text("at + csq", 49).text("INT16", 8).u16(1).u16(2).u32(40001).u16(1);
    vBodyCellMntr(xObject("cellmntr", led.b));
    ASSERT_EQ(M.net.cellMonitor.rows.size(), 1u);
    EXPECT_EQ(M.net.cellMonitor.rows[0].sCommand, "AT+CSQ");
    EXPECT_TRUE(bHas(sConsole(), " AT+CSQ        INT16       1 ")) << sConsole();
    // Six bytes are just the timeout and the table length with no row behind them, which is
    // reported as an error together with the size.
    vBodyCellMntr(xObject("cellmntr", Bytes(6, 0)));
    EXPECT_TRUE(bHas(sConsole(), "\n  ERROR: CellMonitor Config not large enough 6\n"));

    // The input has no zero in it, so the lines are cut by length: 300 bytes give two lines of 127
    // characters, and what is left over makes no third.
    Bytes sec(300, 'x');
    vBodySecrets(xObject("secrets", sec));
    ASSERT_EQ(M.net.secrets.size(), 2u);
    EXPECT_EQ(M.net.secrets[0], std::string(127, 'x'));
    EXPECT_TRUE(bHas(sConsole(), "\n  There are 2 Lines of Secrets\n")) << sConsole();

    RouteNode n;
    vSetupRoutes("routes", Bytes(50, 1).data(), &n, 50);
    EXPECT_EQ(n.entries.size(), 2u);
    // The stored length is not the number of bytes passed in: 50 bytes produce two entries, and
    // the length becomes 56, that is 28 for each.
    EXPECT_EQ(n.uLength, 56u);
}

// ------------------------------------------------------------- writers

TEST_F(NetObjects, InterfaceFiles) {
    // eth0 has no gateway of its own; the route with zero destination and mask, tied to it by the
    // domain "lan", supplies one. eth1 has an address that begins with 0, which counts as not set,
    // so it comes up by DHCP and its static block is written commented out.
    xEther(0, xIp(192, 168, 1, 10), xIp(255, 255, 255, 0), xIp(0, 0, 0, 0), "lan");
    xEther(1, xIp(0, 0, 1, 1), xIp(0, 0, 0, 0), xIp(0, 0, 0, 0), "wan");
    vRoute(xIp(0, 0, 0, 0), xIp(0, 0, 0, 0), xIp(192, 168, 1, 1), "lan", 1);
    // Each alias is 12 bytes: address, mask, gateway. Two of them on interface 0 are numbered
    // downwards, so the first becomes eth0:2 and the second eth0:1.
    const uint8_t al[] = {10, 0, 0, 5, 255, 0, 0, 0, 10, 0, 0, 1, 10, 0, 0, 255, 255, 255, 255, 0, 0, 0, 0, 0};
    vAppendMHome(0, al, sizeof al);
    std::strcpy(M.sys.SaltruneSys.name, "WELL7");
    M.sys.SaltruneSys.number = 7;
    // The machine's hosts file, under the scratch root: the unit's old lines go, whole words only.
    fs::create_directories(dir_ / "root/etc");
    {
        // The inner block closes the stream, and so flushes the file, before the writer reads it.
        std::ofstream f(dir_ / "root/etc/hosts");
        // The second line holds the address of eth0 and the fourth the unit's name, so both go.
        // The addresses ending in 100 and the name WELL77 merely begin with the same characters
        // and stay. A fresh line for the unit is then added at the end.
        f << "127.0.0.1 localhost\n192.168.1.10 old\n192.168.1.100 other\n10.0.0.1 WELL7 x\n10.0.0.2 WELL77\n";
    }
    ::setenv("SALTRUNE_ROOT", (dir_ / "root").c_str(), 1);
    // The variable points the writer at the scratch copy of the machine's files. It is set around
    // this one call, since the environment belongs to the whole process and would carry over into
    // later tests.
    vWriteEthers(nullptr, R(), log_);
    ::unsetenv("SALTRUNE_ROOT");

    // The network is address AND mask, and the broadcast is the address with the bits outside the
    // mask set to one. For eth1 the mask is zero, so its network is zero and its broadcast has all
    // bits set.
    EXPECT_EQ(sFile("interfaces"),
              "# /etc/network/interfaces -- configuration file for ifup(8), ifdown(8)\n\n"
              "# interfaces to bring up automatically\nauto lo eth0 eth1  eth0:2 eth0:1\n\n"
              "# The loopback interface\niface lo inet loopback\n\n# Startup any DHCP on ethernet devices\n"
              "# iface eth0 inet dhcp\niface eth1 inet dhcp\n"
              "\n# Static interface for the first ethernet interface, comment\n# out the above and uncomment this\n"
              "\niface eth0 inet static\n     address 192.168.1.10\n     netmask 255.255.255.0\n"
              "     network 192.168.1.0\n     broadcast 192.168.1.255\n    gateway 192.168.1.1\n"
              "\n# Static interface for the second ethernet interface, comment\n# out the above and uncomment this\n"
              "\n#iface eth1 inet static\n#     address 0.0.1.1\n#     netmask 0.0.0.0\n#     network 0.0.0.0\n"
              "#     broadcast 255.255.255.255"
              "\n\n# Static interfaces for the MultiHome interfaces\n"
              "\niface eth0:2 inet static\n     address 10.0.0.5\n     netmask 255.0.0.0\n     network 10.0.0.0\n"
              "\n     gateway 10.0.0.1\n"
              "\niface eth0:1 inet static\n     address 10.0.0.255\n     netmask 255.255.255.0\n     network 10.0.0.0\n"
              "\n#     gateway 10.0.0.256\n\n");
    const std::string head = "#\n# etc/config/network/interfaces/eth?.\n# Translate Ether Ver 1.001\n# Routes Table    Ver 1.001\n";
    EXPECT_EQ(sFile("eth0"), head +
                                 "DEVICE=eth0\nIPADDR=192.168.1.10  # REPLACE with your Ether address\n"
                                 "NETMASK=255.255.255.0  # REPLACE with your Subnet Mask\n"
                                 "NETWORK=192.168.1.0   # REPLACE with your network address!\n"
                                 "BROADCAST=192.168.1.255  # REPLACE with your broadcast address, if you\n"
                                 "                   # have one. If not, leave blank and edit below.\n");
    EXPECT_EQ(sFile("eth1"), head + "DEVICE=eth1\nUSEDHCP=yes\n");
    EXPECT_EQ(sFile("networks"), "# Add any other network address!\nLAN_A 192.168.1.0\nLAN_B 0.0.0.0\n");
    EXPECT_EQ(sFile("eth0_2"),
              "#\n# MultiHome etc/config/network/interfaces/ethX_?.\n# Translate MultiHome Ver 1.001\nDEVICE=eth0:2\n"
              "IPADDR=10.0.0.5  # REPLACE with your Ether address\nNETMASK=255.0.0.0  # REPLACE with your Subnet Mask\n"
              "BROADCAST=10.255.255.255  # REPLACE with your broadcast address, if you\n"
              "                   # have one. If not, leave blank and edit below.\n# route add 10.0.0.1\n");
    EXPECT_EQ(sFile("S42multihome"),
              "#!/bin/sh\n# S42multihome script to replace limited busybox/ifup utility\n\n"
              "ifconfig eth0:2 10.0.0.5 netmask 255.0.0.0 \nifconfig eth0:1 10.0.0.255 netmask 255.255.255.0 \n\n");
    EXPECT_EQ(sFile("gateway"),
              "#\n# etc/config/network/routes/gateway\n# Translate Ether Ver 1.001\nGATEWAY=192.168.1.1\n# Special Routes??\n");
    EXPECT_EQ(sFile("issue"),
              "    <<<< Kestrow Linux Saltrune >>>>\nName: (WELL7)  Unit: (7)  Eth0-IP: 192.168.1.10\n\\m \\n.\\o \\r \n");
    EXPECT_EQ(sFile("hostname"),
              "#\n# etc/config/network/hostname\n# Translate Ether Ver 1.001\n"
              "HOSTNAME=\"WELL7\"       # REPLACE with your own HOSTNAME!\n");
    EXPECT_EQ(sFile("hosts"), "127.0.0.1 localhost\n192.168.1.100 other\n10.0.0.2 WELL77\n192.168.1.10  WELL7\n");
    // The script does the same edit as the writer: -F takes the name as plain text instead of a
    // pattern, and -w matches whole words, which is what spares WELL77.
    EXPECT_TRUE(bHas(sFile("hosts.modsh"), "grep -v -w -F -e 'WELL7' '" + R() + "'/hosts > '")) << sFile("hosts.modsh");
}

TEST_F(NetObjects, StaticRouteLines) {
    struct Case {
        Ip4 d, m, g;
        uint32_t metric;
        bool metric91;
        const char* line;
    };
    const Ip4 z = xIp(0, 0, 0, 0);
    const Case cases[] = {
        {z, z, xIp(192, 168, 1, 1), 1, false, "# Default GATEWAY=192.168.1.1\nroute add default gw 192.168.1.1 metric 1\n"},
        {xIp(10, 1, 2, 3), xIp(255, 255, 255, 255), z, 101, false, "route add -host  10.1.2.3  dev eth1\n"},
        {xIp(172, 16, 5, 9), xIp(255, 255, 0, 0), xIp(10, 0, 0, 1), 3, false,
         "route add -net  172.16.0.0 netmask 255.255.0.0 gw 10.0.0.1 metric 3\n"},
        {xIp(192, 168, 9, 0), xIp(255, 255, 255, 0), z, 90, false,
         "route add -net  192.168.9.0 netmask 255.255.255.0  dev ppp0\n"},
        {xIp(192, 168, 9, 0), xIp(255, 255, 255, 0), z, 90, true,
         "route add -net  192.168.9.0 netmask 255.255.255.0 gw 0.0.0.0 metric 90\n"},
        {xIp(192, 168, 9, 0), xIp(255, 255, 255, 0), xIp(10, 3, 3, 3), 92, false,
         "route add -net  192.168.9.0 netmask 255.255.255.0 gw 10.3.3.3 dev ppp2\n"},
    };
    for (const Case& c : cases) {
        // vRoute adds to the one shared node, so without the reset the routes of earlier cases
        // would be written again in each later file.
        vResetModel();
        S._alCustFlags[OPT_PPP_METRIC_91] = c.metric91;
        xEther(0, xIp(10, 0, 0, 2), xIp(255, 0, 0, 0), z, "lan");
        vRoute(c.d, c.m, c.g, "lan", c.metric);
        vWriteEthers(nullptr, R(), log_);
        EXPECT_EQ(sFile("sroutes"),
                  std::string("# !/bin/sh\n# etc/network/sroutes  ...or...\n# etc/config/network/routes/sroutes  Static "
                              "Routes\n# Translate Ether Ver 1.001\n") +
                      c.line + "\n# Special Routes??\n")
            << c.line;
    }
}

// No route is set and the first interface has a zero gateway, so the search goes on to the second
// one. A gateway found this way gets a remark after it, unlike one that comes from a default
// route.
TEST_F(NetObjects, GatewayFromTheSecondInterface) {
    xEther(0, xIp(10, 0, 0, 2), xIp(255, 0, 0, 0), xIp(0, 0, 0, 0), "lan");
    xEther(1, xIp(10, 1, 0, 2), xIp(255, 255, 0, 0), xIp(10, 1, 0, 1), "wan");
    vWriteEthers(nullptr, R(), log_);
    EXPECT_EQ(sFile("gateway"), "#\n# etc/config/network/routes/gateway\n# Translate Ether Ver 1.001\n"
                                "GATEWAY=10.1.0.1       # REPLACE with your gateway address!\n# Special Routes??\n");
}

TEST_F(NetObjects, FixedPppOptions) {
    xPpp(1, xIp(0, 0, 0, 0), "cell");
    vWriteEthers(nullptr, R(), log_);
    const std::string ver = "# Translate PSTN Ver 1.001\n# Translate Authentic Ver 1.001\n# Translate PPP Ver 1.001\n";
    // A zero address leaves a bare colon where local and remote address would stand, and with no
    // authentication object the link gets noauth. The time to die shows up as an idle line in
    // options.serv but not in this file.
    EXPECT_EQ(sFile("options"), "#\n# etc/ppp/options.\n" + ver +
                                    "ttyS1\n19200\n#demand\ndefault-asyncmap\n#lock\n#proxyarp\ndebug\nlocal\nnocrtscts\n"
                                    ":\n#defaultroute\nnoauth\n#auth\n#-pap\n#-chap\n#name MyHostName\n#user AuthUserName\n");
    EXPECT_EQ(sFile("options.serv"),
              "#\n# etc/ppp/options.serv\n" + ver +
                  "/dev/ttyS1\n19200\n#demand\ndefault-asyncmap\nlock\n#proxyarp\n#debug\n#kdebug 7\nmodem\nnocrtscts\n"
                  ":  # No default gateway using PPP\n#defaultroute\n#passive\n"
                  "#allow-ip 255.255.255.255/32  # Replace with Network and Subnet length\n#logfile /tmp/pppin.log\n"
                  "maxfail 0\nnoauth\n#auth\n#-pap\n#-chap\n#name MyHostName\n#user AuthUserName\nidle 600\n");
    EXPECT_TRUE(bHas(sDbg(), "Domain cell has no routing Info, assume none\n")) << sDbg();
    // The restart keeps the options file.
    const std::string rc = sFile("rc.ppp-1");
    // The daemon's command line has to appear twice in the script, once for the start and once for
    // the restart.
    EXPECT_EQ(uff_test::uCount(rc, "--exec $DAEMON -- $DARGS"), 2u) << rc;
    EXPECT_TRUE(bHas(sFile("issue"), "PPP-IP: 0.0.0.0\n"));
    // With the cellular modem the options file is emptied.
    M.wNumCellModem = 60;
    // The second run replaces the file written by the first. A non-zero modem count is enough to
    // leave just the remark in it.
    vWriteEthers(nullptr, R(), log_);
    EXPECT_EQ(sFile("options"), "# 'options' file EMPTY due to CellModem object\n");
}

TEST_F(NetObjects, ChatScripts) {
    struct Case {
        const char *init, *dial, *more, *body;
    };
    const char* head = "\"\"        \"+++\\d\\d\"\n\"\"        \"\\c\"\n";
    // A backslash at the end of a command means that it goes on in acReserved: "ATZ\" and "E0"
    // join to "ATZE0", "ATDT5\" and "55" to "ATDT555". A question mark in both fields means no
    // modem dialogue, which the null body stands for.
    const Case cases[] = {
        {"ATZ\\", "ATDT555", "E0", "\"\"        \"ATZE0\"\nOK          \"ATDT555\"\nCONNECT     \"\\c\"\n"},
        {"ATZ", "ATDT5\\", "55", "\"\"        \"ATZ\"\nOK          \"ATDT555\"\nCONNECT     \"\\c\"\n"},
        {"ATZ", "ATDT9", "", "\"\"        \"ATZ\"\nOK          \"ATDT9\"\nCONNECT     \"\\c\"\n"},
        {"?", "?", "", nullptr},
    };
    for (const Case& c : cases) {
        vResetModel();
        xPpp(1, xIp(10, 9, 9, 9), "dial");
        PstnNode* d = M.chan.pstns.append();
        std::strcpy(d->acInit, c.init);
        std::strcpy(d->acDial, c.dial);
        std::strcpy(d->acReserved, c.more);
        std::strcpy(d->acPrompt1, "login:");
        std::strcpy(d->acResp1, "unit");
        vWriteEthers(nullptr, R(), log_);
        std::string want = "ABORT       BUSY\nABORT       \"NO CARRIER\"\nABORT       VOICE\nABORT       \"NO DIALTONE\"\n"
                           "ABORT       \"NO DIAL TONE\"\n";
        want += c.body ? std::string(head) + c.body : "\"\"        \"\\r\"\n\"\"     \"\\c\"\n";
        // In chat's notation this waits for the prompt, sends an empty line if it does not come,
        // and waits once more before the answer is sent.
        want += "\"login:--login:\"        \"unit\"\n";
        EXPECT_EQ(sFile("chat-1"), want) << c.init;
    }
}

TEST_F(NetObjects, DialUpSecretsAndGetty) {
    xPpp(1, xIp(10, 9, 9, 9), "dial");
    // The route shares the domain "dial" with the link, and its gateway is what the secrets files
    // show as the dial-in address.
    vRoute(xIp(10, 9, 0, 0), xIp(255, 255, 0, 0), xIp(10, 9, 9, 1), "dial", 0);
    PstnNode* d = M.chan.pstns.append();
    std::strcpy(d->acInit, "AT&F");
    // This time wins over the 600 of the link record: the expected options.dial says "idle 300".
    d->uTtl = 300;
    AuthNode* a = M.net.auths.append();
    a->uProtocol = PAP_PROTOCOL;
    a->sUser = "unit";
    a->sPassword = "s3cret";
    M.net.secrets = {"x * y"};
    const std::string tab =
        "::sysinit:/etc/rc\nT1:2345:respawn:/sbin/getty -L ttyS1 9600\nT12:2345:respawn:/sbin/getty -L ttyS12 9600\n";
    {
        std::ofstream f(dir_ / "inittab");
        f << tab;
    }
    vWriteEthers(nullptr, R(), log_);
    EXPECT_EQ(sFile("pap-secrets"),
              "# " + R() + "/pap-secrets  Authentic Ver 1.001\n# client  server  secret  address\n"
                     "# client is can also be be though of Hostname but we use PAP User\n"
                     "# server is machine machine being called\n"
                     "# secret needs to be inside double quotes to delimit wild card chars\n"
                     "# address can be * or 192.168.168.0/24 to determine a network\n\n"
                     "unit    *    \"s3cret\"   *    # OurIPaddr=> 10.9.9.9\n"
                     "\n#... Currently to emulate old Rodezidod Saltrune no authentication\n"
                     "# ... was possible for Dialin.  Need a new Vantrel Authentication for this\n"
                     "# unit    dial  \"s3cret\"   *    # Dialin-IP=> 10.9.9.1\n\n\n#More Secrets\nx * y");
    EXPECT_TRUE(bHas(sFile("chap-secrets"), "CHAP User\n"));
    EXPECT_TRUE(bHas(sFile("chap-secrets"), " *     # Dialin-IP=> 10.9.9.1\n"));
    // Both files hold passwords in clear text, so no one but the owner may read or write them.
    EXPECT_EQ(uMode("pap-secrets"), 0600u);
    EXPECT_EQ(uMode("chap-secrets"), 0600u);
    // No dial string: no start script, and options.dial answers only.
    EXPECT_FALSE(bExists("rc.ppp-1"));
    const std::string od = sFile("options.dial");
    EXPECT_TRUE(bHas(od, "\n#modem\nnocrtscts\nlocal\n199.254.254.254:199.254.254.253\n#connect")) << od;
    EXPECT_TRUE(bHas(od, "\n#auth\nnoauth\n#+pap\n#-chap\n\nname unit\nuser unit\nidle 300\n")) << od;
    EXPECT_FALSE(bHas(od, "s3cret"));
    // ttyS1 goes, ttyS12 stays, the getty comes in.
    EXPECT_EQ(sFile("inittab"), "::sysinit:/etc/rc\nT12:2345:respawn:/sbin/getty -L ttyS12 9600\n"
                                "# Put a getty on a modem ttyS1\\n\n"
                                "S1:2345:respawn:/sbin/mgetty ttyS1 -s 19200 -x 0 -D -p 'Login: ' "
                                "-m '\"\" ATz OK \"AT&F\" OK' -r /dev/ttyS1\n");
    // The table as it was before the change is kept under a name that ends in the port number, so
    // the edit can be undone.
    EXPECT_EQ(sFile("inittab.org.PPP1"), tab);
    const std::string mod = sFile("inittab-mod1");
    EXPECT_TRUE(bHas(mod, "grep -v -w ttyS1 '" + R() + "'/inittab > '" + R() + "'/inittab1-grep\n")) << mod;
    // In the script the line sits inside a double-quoted echo, so the double quotes of the modem
    // dialogue need a backslash there. In the table itself they appear bare.
    EXPECT_TRUE(bHas(mod, "\necho \"S1:2345:respawn:/sbin/mgetty ttyS1 -s 19200 -x 0 -D -p 'Login: ' "
                          "-m '\\\"\\\" ATz OK \\\"AT&F\\\" OK' -r /dev/ttyS1\" >> '"))
        << mod;

    // A Pennick unit blocks the inbound getty.
    vResetModel();
    S._sCustomer = "PENNICK";
    xPpp(1, xIp(10, 9, 9, 9), "dial");
    // The added record has no dial string, which makes the link an inbound one. Without it the
    // block on inbound calls would have nothing to act on.
    M.chan.pstns.append();
    vWriteEthers(nullptr, R(), log_);
    EXPECT_TRUE(bHas(sFile("inittab-mod1"), "\n#...Block Inbound PPP calls... echo \"S1:2345")) << sFile("inittab-mod1");
    EXPECT_FALSE(bHas(sFile("inittab"), "mgetty"));
}

TEST_F(NetObjects, AppendedFilesStartAfreshOncePerBuild) {
    {
        std::ofstream f(dir_ / "proxyarp.sh");
        f << "arp -Ds 1.1.1.1  eth0 pub    # NETMASK=255.0.0.0\n";
    }
    for (int n = 0; n < 2; ++n) {
        SEthernetNode* s = M.net.sethers.append();
        s->uPort = static_cast<uint32_t>(3 + n);
        s->proxy.push_back(AliasEntry{xIp(10, 0, 0, 9), xIp(255, 255, 255, 0), {}});
    }
    AliasNode* p = M.net.proxies.append();
    p->lIface = 1;
    p->entries.push_back(AliasEntry{xIp(10, 0, 1, 9), xIp(255, 255, 255, 0), {}});
    xPpp(1, xIp(10, 9, 9, 9), "dial");
    vWriteEthers(nullptr, R(), log_);
    const std::string pa = sFile("proxyarp.sh");
    // Two serial Ethernet nodes and one proxy node each add a section with its own header, which
    // makes three. The line from before the build is gone, so the first section replaces the file
    // and the later ones append. Replacing each time would leave one header.
    EXPECT_EQ(uff_test::uCount(pa, "#!/bin/sh\n"), 3u) << pa;
    EXPECT_FALSE(bHas(pa, "1.1.1.1"));
    EXPECT_TRUE(bHas(pa, "arp -Ds 10.0.0.9  seth3 pub    # NETMASK=255.255.255.0\n")) << pa;
    EXPECT_TRUE(bHas(pa, "arp -Ds 10.0.1.9  eth1 pub     # NETMASK=255.255.255.0\n")) << pa;
}

TEST_F(NetObjects, CellModemFiles) {
    S._alCustFlags[OPT_PPP_CMUX_PTDEV] = 1;
    CellModem& c = M.net.cell;
    // With the multiplexer in use the port appears under two names. cmux.conf and the start script
    // get the real one, /dev/ttyS5 at 115200, while cellmodem.conf gets the channel /dev/ttyMUXE0,
    // with 115201 as its speed.
    c.lPort = 5, c.lBaud = 115200, c.lInstance = 1;
    c.sType = "SARA-R410";
    c.atInit = {"at+cfun=1"};
    c.sConnect = "ATD*99#";
    c.sUseMux = "YES";
    c.sDefaultGw = "YES";
    c.sApn = "internet";
    c.sAuth = "CHAP";
    c.sUser = "unit";
    c.sPassword = "pw1";
    M.wNumCellModem = 200;
    {
        std::ofstream f(dir_ / "pap-secrets");
        f << "old line\n";
    }
    vWriteCellModem(R(), log_);
    const std::string conf = sFile("cellmodem.conf");
    EXPECT_TRUE(bHas(conf, "#\n# Vantrel Cell-Modem config with CMUX...\n# \n\nCM_Instance=1\nCM_CommPort=/dev/ttyMUXE0\n"
                           "CM_BaudRate=115201\n"))
        << conf;
    EXPECT_TRUE(bHas(conf, "CM_AT_Init=AT+CFUN=1\n"));
    EXPECT_EQ(uMode("cellmodem.conf"), 0600u);
    const std::string cmux = sFile("cmux.conf");
    EXPECT_TRUE(bHas(cmux, "AT~~OK\nAT~~OK\nATE0V1&K3&D2~~OK\nAT+IPR?~~OK\nAT+CEREG?~~OK||echo '%s' > /tmp/CMUX.txt\n"));
    EXPECT_TRUE(bHas(cmux, "----\nCM_CommPort=/dev/ttyS5\nCM_BaudRate=115200\n")) << cmux;
    // Kept running by the script's keeper, which its stop ends first.
    const std::string s03 = sFile("S03muxe");
    EXPECT_TRUE(bHas(s03, "\n( exec < /dev/null > /dev/null 2>&1 ; keep /usr/saltrune/bin/MuxU /dev/ttyS5 115200 "
                          "/etc/cmux.conf /sys/class/leds/modem:en/brightness 0 0 ) &\necho $! > $KEEPER\n"))
        << s03;
    EXPECT_TRUE(bHas(s03, "stopall() {\n  [ -f $KEEPER ] && kill `cat $KEEPER` 2>/dev/null\n")) << s03;
    // The old line is gone; the password lives in the secrets files only.
    EXPECT_EQ(sFile("pap-secrets"), "unit\t*\t\"pw1\"\t* # Any IP Address\n");
    EXPECT_EQ(uMode("chap-secrets"), 0600u);
    // The authentication kind becomes require-chap, the default gateway setting goes with
    // defaultroute, and the user is named without the password, which pppd looks up in its secrets
    // file.
    EXPECT_EQ(sFile("CAT-M_PPP.sh"),
              "#!/bin/sh\nmodprobe ppp_async\npppd /dev/ttyMUXE0 115200 asyncmap 0  auth require-chap"
              " connect /etc/init.d/Dial.sh local defaultroute mru 510 mtu 1360  user unit  ipcp-accept-local \n# EOF\n");
    const std::string dial = sFile("Dial.sh");
    EXPECT_TRUE(bHas(dial, "send 'at+cgdcont=1,\"IP\",\"internet\"' 500000\nsend 'ATD*99#' 700000\n")) << dial;
    // This script differs from Dial.sh in that the access point command has an address as one more
    // argument.
    EXPECT_TRUE(bHas(sFile("DIAL_IPs.SH"), "send 'at+cgdcont=1,\"IP\",\"internet\",\"0.0.0.0\"' 500000\n"));
}

TEST_F(NetObjects, QuectelStartScriptOpensOnlyTheMultiplexerChannels) {
    S._alCustFlags[OPT_PPP_CMUX_PTDEV] = 1;
    CellModem& c = M.net.cell;
    c.lPort = 5, c.lBaud = 115200, c.lInstance = 1;
    c.sType = "QUECTEL-BG96";
    c.sUseMux = "YES";
    M.wNumCellModem = 200;
    vWriteCellModem(R(), log_);
    const std::string s03 = sFile("S03muxe");
    // A glob over /dev/pts would also change group and mode of terminals that belong to other
    // sessions. The loop instead follows the links in /dev/chn to their targets and acts on those
    // that are character devices.
    EXPECT_FALSE(bHas(s03, "/dev/pts/*")) << s03;
    EXPECT_TRUE(bHas(s03, "for CHN in /dev/chn/* ; do\n  PTS=`readlink -f \"$CHN\"`\n"
                          "  [ -c \"$PTS\" ] && chgrp 500 \"$PTS\" && chmod 0660 \"$PTS\"\ndone\n"))
        << s03;
}

TEST_F(NetObjects, CellMonitorTable) {
    M.net.cellMonitor.iTimeout = 1500;
    // Two rows of 67 bytes, the same row size that the decoder test uses.
    M.net.cellMonitor.uTableSize = 134;
    M.net.cellMonitor.rows = {{"AT+CSQ", "INT16", 1, 2, 40001, 1}, {"AT+CREG?", "UINT8", 3, 4, 5, 6}};
    vWriteCellMonitor(R(), log_);
    EXPECT_EQ(sFile("CellMonitor.conf"), "1500 Msec\n2 Rows\nAT+CSQ INT16 1 2 40001 1\nAT+CREG? UINT8 3 4 5 6\n");
}

TEST_F(NetObjects, RouteScriptAndLoadStore) {
    // The default route is in the list but yields no command in route.sh; the second entry is the
    // one that gets a line.
    vRoute(xIp(0, 0, 0, 0), xIp(0, 0, 0, 0), xIp(192, 168, 1, 1), "lan", 1);
    vRoute(xIp(10, 0, 0, 0), xIp(255, 0, 0, 0), xIp(192, 168, 1, 1), "lan", 2);
    vWriteRoutes(M.net.routes.head(), R(), log_);
    EXPECT_EQ(sFile("route.sh"), "# !/bin/sh\n# Kestrow Vantrel configs Routes...\n# Default GATEWAY not setup here\n\n"
                                 "\nroute add 10.0.0.0 netmask 255.0.0.0 gw 192.168.1.1 metric 2");
    M.db.sLsFileName = "ls_file.bin";
    M.db.lsFile = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    M.db.wLsFileSize = 10;
    vWriteLoadStore(R(), log_);
    EXPECT_EQ(vFile("ls_file.bin"), M.db.lsFile);
    // A name that leads out of the target directory is refused with a report line, and nothing may
    // appear in the parent directory.
    M.db.sLsFileName = "../escape";
    vWriteLoadStore(R(), log_);
    EXPECT_FALSE(fs::exists(dir_.parent_path() / "escape"));
    EXPECT_TRUE(bHas(sLog(), "ERROR: Load/store file name")) << sLog();
}

TEST_F(NetObjects, WirelessFiles) {
    M.wNum80211 = 1;
    // A reference to the raw settings block, not a copy, so a change made by the writer shows
    // through it. The check further down relies on this: the leading 'y' has been raised to 'Y' in
    // the model itself.
    std::vector<uint8_t>& w = M.net.w80211;
    w.assign(W80211_SIZE, 0);
    w[0] = 'y';
    // Copies the text without its terminator; the zeros from assign end it. The block has fixed
    // offsets, so a text must fit the space up to the next field.
    auto put = [&](size_t off, const char* s) { std::memcpy(w.data() + off, s, std::strlen(s)); };
    put(476, "My Net");
    put(604, "key1");
    // The keys lie 64 bytes apart: the first at 604, the third at 604 + 2 * 64 = 732. The second
    // is left empty, which shows that a gap is skipped while the later key keeps its index, as in
    // "[3]".
    put(732, "key3");
    put(348, "*,*,*,00:60:1D:*");
    w[860] = 'X';
    put(1182, "echo one");
    vWriteW80211(R(), log_);
    EXPECT_EQ(w[0], 'Y');
    const std::string opts = sFile("wireless.opts");
    EXPECT_TRUE(bHas(opts, "\n*,*,*,00:60:1D:*)\n#   INFO=\"\"\n  ESSID=\"My Net\"\n")) << opts;
    EXPECT_TRUE(bHas(opts, "\n  KEY=\"s:key1 key s:key3 [3]\"\n")) << opts;
    EXPECT_TRUE(bHas(sFile("interfaces"), "\n\n\n# wlan0 using DHCP\n"));
    const std::string pc = sFile("vexil_pcmcia");
    EXPECT_TRUE(bHas(pc, "\n      iwconfig eth1 essid 'My Net' 2>/dev/null")) << pc;
    EXPECT_TRUE(bHas(pc, "\n      iwconfig eth1 key s:key1\n      iwconfig eth1 key s:key3 [3]\n      echo one")) << pc;
    EXPECT_TRUE(bHas(pc, "\n      dhcpcd eth1\n")) << pc;
    EXPECT_TRUE(bHas(sFile("network.opts"), "\n    DHCP=\"Y\"\n")) << sFile("network.opts");
    // The custom command appears twice, here and after the key lines of the card script.
    EXPECT_EQ(sFile("S48wlan0"), "#!/bin/sh\n# S48wlan0\n# 802.11 custom script commands from Vantrel object 80211Lite"
                                 "\necho one");
    EXPECT_FALSE(bExists("networks"));  // 0.x addresses count as not set
}

// Texts that would act in a shell, or break the file they go into, are
// refused with a report line and their files are not written.
TEST_F(NetObjects, HostileTextsAreRefused) {
    // The second character differs from text to text and serves as its tag: semicolon, bracket,
    // letter i, double quote, single quote, newline. A new text needs a second character of its
    // own, or the quoted lists below cannot tell it apart.
    const char* const kHostile[] = {"a;touch /tmp/x", "$(id)", "`id`", "a\"b", "a'b", "a\nb"};
    struct Field {
        const char* file;
        // Plain function pointers, so the lambdas capture nothing and reach the model through the
        // global M.
        void (*set)(const std::string&);
        void (*write)(const std::string&);
        const char* quoted;  // the second characters of the texts this field takes, quoted
    };
    // Each row pairs a file with one field that flows into it. The last member lists the
    // characters that the field may contain because it is written inside quotes: the PAP password
    // sits in double quotes and so takes a semicolon or a single quote, while the unquoted user
    // name takes neither.
    static const Field kFields[] = {
        {"pap-secrets",
         [](const std::string& s) {
             AuthNode* a = M.net.auths.append();
             a->sUser = s;
             a->sPassword = "pw";
         },
         [](const std::string& d) { vWriteEthers(nullptr, d, nullptr); }, ""},
        {"pap-secrets",
         [](const std::string& s) {
             AuthNode* a = M.net.auths.append();
             a->sUser = "u";
             a->sPassword = s;
         },
         [](const std::string& d) { vWriteEthers(nullptr, d, nullptr); }, ";'"},
        {"inittab-mod1", [](const std::string& s) { std::strncpy(M.chan.pstns.head()->acInit, s.c_str(), 31); },
         [](const std::string& d) { vWriteEthers(nullptr, d, nullptr); }, ""},
        {"hosts.modsh", [](const std::string& s) { M.sys._pLongSaltruneName = s; },
         [](const std::string& d) { vWriteEthers(nullptr, d, nullptr); }, ";"},
        {"Dial.sh", [](const std::string& s) { M.net.cell.sApn = s; },
         [](const std::string& d) { vWriteCellModem(d, nullptr); }, ""},
        {"Dial.sh", [](const std::string& s) { M.net.cell.sConnect = s; },
         [](const std::string& d) { vWriteCellModem(d, nullptr); }, ""},
        {"Dial.sh", [](const std::string& s) { M.net.cell.sUser = s; },
         [](const std::string& d) { vWriteCellModem(d, nullptr); }, ""},
        {"vexil_pcmcia", [](const std::string& s) { std::memcpy(M.net.w80211.data() + 476, s.data(), s.size()); },
         [](const std::string& d) { vWriteW80211(d, nullptr); }, ";'"},
        {"vexil_pcmcia", [](const std::string& s) { std::memcpy(M.net.w80211.data() + 604, s.data(), s.size()); },
         [](const std::string& d) { vWriteW80211(d, nullptr); }, ";'"},
    };
    for (const Field& f : kFields) {
        for (const char* h : kHostile) {
            const std::string text = h;
            // strchr also finds the terminator, so a text of a single character would count as
            // accepted for each field. The texts must therefore be at least two characters long.
            const bool bQuoted = std::strchr(f.quoted, h[1]) != nullptr;
            vResetModel();
            vClearStreams();
            // The directory is emptied for each pair, so a file left by an earlier round cannot
            // pass for one written in this round.
            fs::remove_all(dir_);
            fs::create_directory(dir_);
            xPpp(1, xIp(10, 9, 9, 9), "dial");
            PstnNode* d = M.chan.pstns.append();
            std::strcpy(d->acDial, "ATDT1");
            CellModem& c = M.net.cell;
            // The other modem fields get values that are accepted, so that a refusal can be put
            // down to the one field under test.
            c.sType = "SARA-R410", c.sApn = "internet", c.sConnect = "ATD*99#", c.sUser = "u", c.sAuth = "PAP";
            // The block must have its full size before f.set runs, because the setters copy into
            // it at fixed offsets. In the same way the dial-up record above must exist before a
            // setter writes to the head of its list.
            M.net.w80211.assign(W80211_SIZE, 0);
            f.set(text);
            f.write(R());
            // An accepted text is checked no further than for its file; the checks below apply to
            // refusals.
            if (bQuoted) {
                EXPECT_TRUE(bExists(f.file)) << f.file << " " << h;
                continue;
            }
            EXPECT_FALSE(bExists(f.file)) << f.file << " " << h;
            EXPECT_TRUE(bHas(sConsole(), "ERROR: ")) << f.file << " " << h;
            EXPECT_FALSE(bHas(sConsole(), "pw\"")) << sConsole();
        }
    }
}

TEST(NetText, ShellQuotingAndWords) {
    // A single quote cannot stand inside single quotes, so the text closes them, adds an escaped
    // quote and opens them again.
    EXPECT_EQ(sShQuote("a'b"), "'a'\\''b'");
    // The slash is not a word character, so "/dev/ttyS1" contains the word and its line goes,
    // while "ttyS12" continues with a digit and stays.
    EXPECT_EQ(sDropWordLines("a ttyS1 x\nb ttyS12 y\nc /dev/ttyS1\n", "ttyS1"), "b ttyS12 y\n");
    EXPECT_EQ(sDropWordLines("10.0.0.5 a\n10.0.0.50 b\n", "10.0.0.5"), "10.0.0.50 b\n");
    EXPECT_TRUE(bIfaceName("eth0.10"));
    EXPECT_FALSE(bIfaceName("eth/0"));
    // Sixteen letters, one more than Linux allows: an interface name has 16 bytes including the
    // terminating zero.
    EXPECT_FALSE(bIfaceName("abcdefghijklmnop"));
}

}  // namespace
