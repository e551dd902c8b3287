// The secure links, the VLAN and time zone scripts, the login copies and
// the monitor scripts of the router family, and the table of hostile texts
// that every field reaching a shell refuses.
#include <gtest/gtest.h>

#include <crypt.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "build/writers_pending.hpp"
#include "model/model.hpp"
#include "model_fixture.hpp"
#include "netsvc/netsvc_login.hpp"
#include "uff_builder.hpp"

namespace fs = std::filesystem;

namespace {

using uff_test::Bytes;
using uff_test::Le;
using uff_test::Obj;
using namespace uff;

bool bHas(const std::string& s, const std::string& what) { return s.find(what) != std::string::npos; }

// Both AH keys have 32 hex digits, 128 bits, and both ESP keys 48 digits, 192 bits, the lengths
// the generated header line announces. All four differ, so a writer that swaps two of them fails
// the comparison.
const char* const kLAh = "00112233445566778899aabbccddeeff";
const char* const kRAh = "ffeeddccbbaa99887766554433221100";
const char* const kLEsp = "0123456789abcdef0123456789abcdef0123456789abcdef";
const char* const kREsp = "fedcba9876543210fedcba9876543210fedcba9876543210";

// Builds the manual keying record that the IPsec writers need beside the connection record. Every
// text has a fixed width: 33 and 49 are the 32 and 48 key digits plus one byte for the terminator.
// Changing a width shifts all the fields behind it. The expected files take 0x300 and 0x400 with
// the ESP keys, while 0x100 and 0x200 do not show up in the expected transport file.
Bytes vKeyIpSec() {
    Le b;
    b.text("setkey manual", 16).text("0x100", 12).text("0x200", 12).text("hmac-md5", 16);
    b.text(kLAh, 33).text(kRAh, 33).text("0x300", 12).text("0x400", 12).text("3des-cbc", 16);
    b.text(kLEsp, 49).text(kREsp, 49);
    return b.b;
}
Bytes vIpSec(const char* mode, const char* site) {
    Le b;
    b.u8(10).u8(0).u8(0).u8(1).u8(192).u8(168).u8(9).u8(2).text(mode, 16);
    b.u8(10).u8(1).u8(0).u8(0).u16(24).u8(172).u8(16).u8(0).u8(0).u16(16);
    b.text(site, std::strlen(site) + 1);
    return b.b;
}

// A VPN client record with defaults that a test overrides before it calls bytes(). The defaults
// stand for a plain client: no delay, no dead peer detection, no port, no ciphers and no extra
// lines.
struct Vpn {
    uint16_t type = 0;
    const char* server = "vpn.example.com";
    int16_t delay = 0, dpd = 0;
    uint16_t auth = 2;
    const char* keyFile = "";
    const char* user = "op";
    const char* pass = "ab";
    const char* ca = "";
    uint16_t pfs = 0;
    int16_t comp = 2;
    uint16_t port = 0;
    std::vector<const char*> ciphers, lines;
    // Serialises the fields in record order, which differs from nothing but the member order, so a
    // new member has to go in at the same place in both. The signed members are cast to keep their
    // bit pattern.
    Bytes bytes() const {
        Le b;
        b.u16(type).text(server, 128).u16(static_cast<uint16_t>(delay)).u16(static_cast<uint16_t>(dpd)).u16(auth);
        b.text(keyFile, 41).text(user, 41).text(pass, 41).text(ca, 41).u16(pfs).u16(static_cast<uint16_t>(comp)).u16(port);
        // The tables are preceded by their size in bytes, not by a count: two ciphers give 62, and
        // two lines of 81 bytes give 162. An empty table is just a zero size.
        b.u32(static_cast<uint32_t>(31 * ciphers.size()));
        for (const char* c : ciphers) b.text(c, 31);
        b.u32(static_cast<uint32_t>(81 * lines.size()));
        for (const char* l : lines) b.text(l, 81);
        return b.b;
    }
};

class NetSvcSecureTest : public uff_test::TreeFixture {
protected:
    // Hides the fixture's own walk to empty the captured streams first, so that what a test then
    // finds in them comes from this walk or from the writers after it, not from an earlier step.
    std::string sWalk(const std::vector<Obj>& objs) {
        vClearStreams();
        return TreeFixture::sWalk(objs);
    }
    // Returns the bytes of a written file unchanged, so comparisons also cover blanks and line
    // ends. The login tests pass their own directory; the others leave it empty.
    std::string sRead(const std::string& name, const fs::path& in = {}) {
        const Bytes b = vFile(name, in);
        return std::string(b.begin(), b.end());
    }
    std::string P(const std::string& name) { return R() + "/" + name; }
    // Gives the permission bits alone, without the file type.
    mode_t uMode(const std::string& name) {
        // Zeroed on purpose: if the file is missing, stat fills nothing in and the result is 0,
        // which fails a comparison with 0600 instead of passing by chance.
        struct stat st {};
        ::stat(P(name).c_str(), &st);
        return st.st_mode & 0777;
    }
};

// ------------------------------------------------------------------ IPsec

TEST_F(NetSvcSecureTest, IpSecTransportSiteB) {
    // The object names count from one, the writer's index and the file names from zero: ipsec1 is
    // index 0 and becomes setkey0.conf.
    sWalk({{"keyipsec1", vKeyIpSec()}, {"ipsec1", vIpSec("Transport", "B")}});
    vWriteIpSecP2P(R(), log_, 0);
    const std::string want =
        std::string("#!/usr/sbin/setkey -f\n\n# Ver.Rev=1.1  TRANSPORT Connection\n"
                    "# Site-B Configuration for 192.168.9.2\n\n# Flush the SAD and SPD\n\nflush;\nspdflush;\n\n"
                    "# ESP SAs using 192 bit long keys (168 + 24 parity) 128 bit AH keys\n"
                    "add 10.0.0.1  192.168.9.2 esp 0x300 -E 3des-cbc\n0x") +
        kLEsp + "\n  -A hmac-md5 0x" + kLAh + ";\n\nadd 192.168.9.2  10.0.0.1 esp 0x400 -E 3des-cbc\n0x" + kREsp +
        "\n  -A hmac-md5 0x" + kRAh +
        ";\n\n# Security policies\nspdadd 10.0.0.1  192.168.9.2 any -P in ipsec\n\tesp/transport//require;\n"
        "#\tah/transport//require;\n\n# Security policies\nspdadd 192.168.9.2  10.0.0.1 any -P out ipsec\n"
        "\tesp/transport//require;\n#\tah/transport//require;\n\n";
    EXPECT_EQ(sRead("setkey0.conf"), want);
    // The file holds the keys in clear text, so only its owner may read it. The start script
    // beside it names the file and no key.
    EXPECT_EQ(uMode("setkey0.conf"), 0600u);
    EXPECT_EQ(sRead("S44setkey0"), "#!/bin/sh\n#\n# Ver.Rev=1.1 S44setkey0 Transport Connection\n#\n\n"
                                   "/usr/sbin/setkey -f /etc/setkey0.conf\n");
    // The report never shows a key.
    EXPECT_FALSE(bHas(sDbg() + sConsole() + sLog(), kLEsp));
}

TEST_F(NetSvcSecureTest, IpSecTunnelSiteA) {
    sWalk({{"keyipsec1", vKeyIpSec()}, {"ipsec1", vIpSec("Tunnel", "A")}});
    vWriteIpSecTunnel(R(), log_, 0);
    const std::string t = sRead("setkey0.conf");
    // A tunnel needs four policies: one out, one in, and a forward policy for each direction,
    // since the traffic belongs to the networks behind the gateways.
    EXPECT_EQ(uff_test::uCount(t, "spdadd "), 4u);
    EXPECT_TRUE(bHas(t, "# Configuration for 'Site-A' @ 10.0.0.1\n"));
    EXPECT_TRUE(bHas(t, "add 10.0.0.1  192.168.9.2 esp 0x300 -m tunnel -E 3des-cbc\n"));
    EXPECT_TRUE(bHas(t, "# A Security policies\nspdadd 10.1.0.0/24  172.16.0.0/16 any -P out ipsec\n"
                        "\tesp/tunnel/10.0.0.1-192.168.9.2/require;\n#\tah/tunnel/10.0.0.1-192.168.9.2/require;\n\n"
                        "# A Security policies\nspdadd 172.16.0.0/16  10.1.0.0/24 any -P in ipsec\n"
                        "\tesp/tunnel/192.168.9.2-10.0.0.1/require;\n"));
    EXPECT_TRUE(bHas(t, "# 'A' Security policies\nspdadd 10.1.0.0/24  172.16.0.0/16 any -P fwd ipsec\n"));
    // Matching the end of the text also proves that nothing follows the second forward policy.
    EXPECT_TRUE(t.ends_with("# 'A' Security policies\nspdadd 172.16.0.0/16  10.1.0.0/24 any -P fwd ipsec\n"
                            "\tesp/tunnel/192.168.9.2-10.0.0.1/require;\n#\tah/tunnel/192.168.9.2-10.0.0.1/require;\n\n"));
    EXPECT_TRUE(bHas(sRead("S44setkey0"), "# Ver.Rev=1.1 S44setkey0 Tunnel Site-A Connection\n"));
}

TEST_F(NetSvcSecureTest, IpSecWithoutKeysWritesNothing) {
    // Only the connection record is walked. Without a keying record the writer must log the error
    // and leave no half-finished file behind.
    sWalk({{"ipsec1", vIpSec("Transport", "A")}});
    vWriteIpSecP2P(R(), log_, 0);
    EXPECT_FALSE(bExists("setkey0.conf"));
    EXPECT_TRUE(bHas(sLog(), "ERROR: Incomplete IP SEC needs MANUAL or AUTO Keying"));
}

// ------------------------------------------------------------------ stunnel, openconnect

TEST_F(NetSvcSecureTest, STunnelConfiguration) {
    // Two options of 81 bytes make the first size 162, and one service of 17 + 49 + 65 bytes makes
    // the second 131. The 7 byte text between them becomes the client setting. A tilde in an
    // option is written as a backslash, so C:~temp comes out as C:\temp.
    Le s;
    s.u32(162).text("output = C:~temp", 81).text("debug = 7", 81).text("yes", 7).u32(131);
    s.text("modbus", 17).text("127.0.0.1:1502", 49).text("plc.example.com:802", 65);
    sWalk({{"stunnel0", s.b}});
    // Stops the test here if the walk did not take the record, because the file comparison would
    // then say nothing about the writer.
    ASSERT_EQ(M.wZUK_STunnel, 1);
    vWriteSTunnels(nullptr, R(), log_);
    EXPECT_EQ(sRead("stunnel.conf"), ";\n; Vantrel configs STunnels...\n; \n\noutput = C:\\temp\ndebug = 7\n\n"
                                     "client = yes\n\n\n[modbus]\naccept = 127.0.0.1:1502\n"
                                     "connect = plc.example.com:802\n");
}

TEST_F(NetSvcSecureTest, VpnClientUserWithShortPassword) {
    Vpn v;
    // Extra lines are copied as they stand to the end of the configuration, after the generated
    // settings.
    v.lines = {"no-http-keepalive", "mtu=1300"};
    const std::string report = sWalk({{"openconnect3", v.bytes()}});
    ASSERT_EQ(M.wZUK_CiscoVPN, 1);
    vWriteCiscoVPNs(R(), log_);
    // The two-character password "ab" is not piped into the command: the redirection stays a
    // comment in the script, and the password goes into oc3_passwd and the configuration. The
    // object's number is kept here, so openconnect3 gives openconnect3.sh and oc3_passwd.
    EXPECT_EQ(sRead("openconnect3.sh"), "#!/bin/sh\n# Vantrel configs openconnect3.sh  script...\n# \n\n"
                                        "openconnect --config=/etc/vpnc/openconnect3.conf  --user=op  "
                                        "vpn.example.com\n# < /etc/vpnc/oc3_passwd\n");
    EXPECT_EQ(sRead("oc3_passwd"), "ab\n");
    EXPECT_EQ(uMode("oc3_passwd"), 0600u);
    EXPECT_EQ(sRead("openconnect3.conf"),
              "#\n# Vantrel configs OpenConnect-3...\n# \n\nbackground\n# serverport=0\n# autoconnect=Automatic\n"
              "# server=vpn.example.com\n# connectdelay=0\n# syslog\n"
              "# If openconnect is started with stdin redirected from /etc/vpnc/oc3_passwd...\n# password-on-stdin\n"
              "\n# disable force-dpd\n# force-dpd=0\n# password also in file '/etc/vpnc/oc3_passwd'\n"
              "user=op\nkey-password=ab\ncompression=none\n# cafile=/etc/vpnc/No CA File\n"
              "# perfect forward secrecy\n# pfs ...disabled\n# dtls-ciphers= undefined\nno-http-keepalive\nmtu=1300\n");
    EXPECT_EQ(uMode("openconnect3.conf"), 0600u);
}

TEST_F(NetSvcSecureTest, VpnClientPasswordOnlyOnStandardInput) {
    Vpn v;
    // The quote and the dollar sign are there for the shell: inside double quotes the first would
    // end the string and the second would start a variable.
    v.pass = "s3cr\"t$x";
    v.delay = 30;
    v.dpd = 15;
    v.port = 8443;
    v.pfs = 1;
    v.comp = 1;
    v.ca = "ca.pem";
    v.ciphers = {"AES128-SHA", "DES-CBC3-SHA"};
    sWalk({{"openconnect1", v.bytes()}});
    vWriteCiscoVPNs(R(), log_);
    const std::string sh = sRead("openconnect1.sh");
    // The script escapes both characters, so the shell hands on exactly s3cr"t$x. The delay of 30
    // becomes the reconnect timeout, and the port is appended to the server name, where a port of
    // 0 adds nothing.
    EXPECT_TRUE(bHas(sh, "MyPassword=\"s3cr\\\"t\\$x\"\necho \"$MyPassword\" | openconnect "
                         "--config=/etc/vpnc/openconnect1.conf  --user=op  --reconnect-timeout=30  "
                         "vpn.example.com:8443\n"));
    // This script carries the password itself, so it needs the same narrow mode as a password
    // file.
    EXPECT_EQ(uMode("openconnect1.sh"), 0600u);
    const std::string c = sRead("openconnect1.conf");
    // The leading line end matters: the disabled form "# force-dpd=0" would not match, so this
    // finds only an active setting.
    EXPECT_TRUE(bHas(c, "\nforce-dpd=15\n"));
    // No shell reads this file, so the password appears here without backslashes. The ciphers are
    // joined with blanks on one line.
    EXPECT_TRUE(bHas(c, "passwd-on-stdin\nuser=op\nkey-password=s3cr\"t$x\ncompression=all\ncafile=/etc/vpnc/ca.pem\n"
                        "# perfect forward secrecy\npfs\ndtls-ciphers= AES128-SHA DES-CBC3-SHA\n"));
}

// ------------------------------------------------------------------ VLAN, time zone

TEST_F(NetSvcSecureTest, TimeZoneScripts) {
    struct Case {
        uint8_t code;
        bool linux3;
        const char* zone;
    };
    // Code 7 is run twice because the zone name depends on the kernel option: MST7 without it, MST
    // with it. Code 20 is not in the writer's table and falls back to UTC.
    for (const Case& c : {Case{7, false, "MST7"}, Case{7, true, "MST"}, Case{11, false, "CET"}, Case{20, false, "UTC"}}) {
        S._alCustFlags[OPT_LINUX_3_XX] = c.linux3;
        M.sys._TimeZone = c.code;
        vClearStreams();
        vWriteTimezone(R(), log_);
        const std::string t = sRead("timezone.sh");
        EXPECT_TRUE(bHas(t, std::string("ln -sf /usr/saltrune/bin/zoneinfo/") + c.zone + " /etc/localtime\n")) << int(c.code);
        // The two forms of the script differ here by a single blank before the bracket, so the
        // texts must not be tidied to match.
        EXPECT_TRUE(bHas(t, c.linux3 ? "\"x2\" ] ; then\n" : "\"x2\"  ] ; then\n"));
        // Checks both ways: code 20 must log the message and the other codes must not. This relies
        // on the streams being emptied in each round.
        EXPECT_EQ(bHas(sLog(), "\nUnknown DATE enumeration=20\n"), c.code == 20);
    }
    S._alCustFlags[OPT_LINUX_3_XX] = 0;
    // This option selects another form of the script, which goes through $ZonePath and compares
    // the zone file with /etc/localtime.
    S._alCustFlags[OPT_NOT_2_4_KERNEL] = 1;
    M.sys._TimeZone = 3;
    vWriteTimezone(R(), log_);
    const std::string t = sRead("timezone.sh");
    EXPECT_TRUE(bHas(t, "# This should be copied to /etc/[rcS.d,init.d]/S36timezone\n"));
    EXPECT_TRUE(bHas(t, "cmp -s $ZonePath/EST5EDT /etc/localtime\n"));
}

// ------------------------------------------------------------------ login

class LoginTest : public NetSvcSecureTest {
protected:
    // Sets up a small system tree for the writers to read, reached through SALTRUNE_ROOT, and a
    // separate directory I_ for the copies they write. There is no etc/group yet; tests that need
    // one call vGroup. The settings are global, so they are reset both here and in TearDown.
    void SetUp() override {
        NetSvcSecureTest::SetUp();
        root_ = dir_ / "sysroot";
        fs::create_directories(root_ / "etc");
        I_ = dir_ / "I";
        fs::create_directories(I_);
        ::setenv("SALTRUNE_ROOT", root_.c_str(), 1);
        // "old" is an earlier account with the MMI comment and the number 601. "admins" begins
        // with the login name "admin", so a writer that matches by prefix instead of by the whole
        // field would drop it.
        std::ofstream(root_ / "etc/passwd") << "root:x:0:0:root:/root:/bin/sh\nold:x:601:600:Saltrune MMI,,,:/h:/s\n"
                                                "admin:x:7:7:admin:/a:/bin/sh\nadmins:x:8:8::/b:/bin/sh\n";
        std::ofstream(root_ / "etc/shadow") << "root:*:1:0:99999:7:::\nadmin:OLD:1:0:99999:7:::\nadmins:KEEP:1:0:::::\n";
        g_xLoginSettings = LoginSettings{};
    }
    void TearDown() override {
        ::unsetenv("SALTRUNE_ROOT");
        g_xLoginSettings = LoginSettings{};
        NetSvcSecureTest::TearDown();
    }
    // Replaces the whole group file. The temporary stream closes at the end of the statement, so
    // the text is on disk before a writer runs.
    void vGroup(const std::string& text) { std::ofstream(root_ / "etc/group") << text; }
    // Joins the three account files into one text, so a single comparison before and after shows
    // that a writer changed only the copies.
    std::string sMachine() {
        std::string s;
        for (const char* f : {"etc/passwd", "etc/group", "etc/shadow"}) s += sRead(f, root_);
        return s;
    }
    fs::path root_, I_;
};

TEST_F(LoginTest, GroupWithIdAndHashedShadow) {
    vGroup("root:x:0:\nsaltrune:x:600:\nusers:x:100:\n");
    const std::string before = sMachine();
    M.sys._sLogin = "admin";
    M.sys._sPasswd = "Pa55 w'rd";
    vWritePasswd(I_.string(), log_);
    EXPECT_EQ(sMachine(), before);
    // The group keeps its number 600, gains the login as member and moves to the end. The account
    // number is one above the group number, 601 here and 501 for group 500.
    EXPECT_EQ(sRead("group", I_), "root:x:0:\nusers:x:100:\nsaltrune:x:600:admin\n");
    // The login's own line and the earlier MMI account go; admins stays.
    EXPECT_EQ(sRead("passwd", I_), "root:x:0:0:root:/root:/bin/sh\nadmins:x:8:8::/b:/bin/sh\n"
                                   "admin:x:601:600:Saltrune MMI,,,:/home/saltrune/saltrune:/var/saltrune/profile\n");
    const std::string shadow = sRead("shadow", I_);
    // Has to stop the test on failure, since the lines below cut the hash out by position.
    ASSERT_EQ(shadow.rfind("root:*:1:0:99999:7:::\nadmins:KEEP:1:0:::::\nadmin:$", 0), 0u) << shadow;
    // "admin:" has six characters, so the hash starts at its dollar sign and runs to the next
    // colon. The "admins:" line cannot match, because the search text includes the colon and the
    // dollar.
    const size_t b = shadow.find("admin:$") + 6;
    const std::string hash = shadow.substr(b, shadow.find(':', b) - b);
    // Either yescrypt or SHA-512 is accepted, as the crypt library decides which methods it
    // offers.
    EXPECT_TRUE(hash.rfind("$y$", 0) == 0 || hash.rfind("$6$", 0) == 0) << hash;
    EXPECT_TRUE(shadow.ends_with(hash + ":11639:0:99999:7:::\n"));
    crypt_data d{};
    // Hashing again with the finished hash as the setting reuses its method and salt, so an equal
    // result proves that the stored hash belongs to this password.
    EXPECT_EQ(std::string(crypt_r("Pa55 w'rd", hash.c_str(), &d)), hash);
    EXPECT_EQ((fs::status(I_ / "shadow").permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
    // A second hash of the same password has its own salt.
    EXPECT_NE(sHashPassword("Pa55 w'rd"), hash);
}

TEST_F(LoginTest, GroupLines) {
    struct Case {
        const char* existing;
        const char* want;
        int gid;
    };
    // Covers no group yet, which gives the default number 500; an empty member list, which takes
    // the login without a comma; a login already listed; and a group with another number, which is
    // kept. In the third, "bob,admin,carl" with a trailing carriage return becomes
    // "bob,carl,admin": the login moves to the end, is not doubled, and the return is dropped.
    for (const Case& c : {Case{"", "saltrune:x:500:admin", 500}, Case{"saltrune:x:600:", "saltrune:x:600:admin", 600},
                          Case{"saltrune:x:600:bob,admin,carl\r", "saltrune:x:600:bob,carl,admin", 600},
                          Case{"saltrune:x:42:bob", "saltrune:x:42:bob,admin", 42}}) {
        int gid = 0;
        EXPECT_EQ(sGroupLine(c.existing, "saltrune", "admin", &gid), c.want) << c.existing;
        EXPECT_EQ(gid, c.gid);
    }
}

TEST_F(LoginTest, NoGroupCustomerUploadAndMoltraze) {
    // "saltrunex" only begins with the group's name and must not be taken for it, so a new group
    // with the default number 500 is added behind it.
    vGroup("root:x:0:\nsaltrunex:x:700:\n");
    S._sCustomer = "ACME";
    S._alCustFlags[OPT_SALTUPLD_PASSWD] = 1;
    g_xLoginSettings.sUploadLogin = "upld";
    M.sys._sLogin = "op";
    M.sys._sPasswd = "pw";
    vWritePasswd(I_.string(), log_);
    EXPECT_TRUE(bHas(sRead("group", I_), "saltrunex:x:700:\nsaltrune:x:500:op\n"));
    EXPECT_TRUE(bHas(sRead("passwd", I_), "op:x:501:500:Saltrune MMI,,,:/home/saltrune:/usr/saltrune/bin/.profile\n"));
    EXPECT_TRUE(bHas(sRead("shadow", I_), ":15987:0:99999:7:::\n"));
    // The upload login gets its own hashed shadow line beside that of the operator.
    EXPECT_TRUE(bHas(sRead("shadow", I_), "\nupld:$"));

    // Runs into the same directory as the call before it, and leaves a marker file and a group of
    // its own name there.
    vWrite_MZ_Passwd(I_.string(), log_);
    EXPECT_EQ(sRead("MOLTRAZE_400", I_), "MOLTRAZE_400 platform\n");
    EXPECT_TRUE(bHas(sRead("group", I_), "moltraze:x:500:op\n"));
}

TEST_F(LoginTest, LockedAccountAndRefusedName) {
    M.sys._sLogin = "admin";
    M.sys._sPasswd = "";
    M.sys.bAccountLocked = true;
    vWritePasswd(I_.string(), log_);
    // The exclamation mark in the hash field is no valid hash, so no password can match it.
    EXPECT_TRUE(bHas(sRead("shadow", I_), "admin:!:11639:"));
    // The first run left a passwd file. It has to go, or the checks below would find it and not
    // the result of a refused name.
    fs::remove_all(I_);
    fs::create_directories(I_);
    // A colon would shift the fields of the line, a line end would add a second account with user
    // number 0, and a leading dash reads as an option to commands. With an empty name there is no
    // account to write.
    for (const char* bad : {"ad:min", "a\nroot::0:0::/:/bin/sh", "-x", ""}) {
        M.sys._sLogin = bad;
        vWritePasswd(I_.string(), log_);
        EXPECT_FALSE(fs::exists(I_ / "passwd")) << bad;
    }
}

TEST_F(LoginTest, ManagedLoginOnlyMakesItsLineInTheCopy) {
    const std::string before = sMachine();
    // When the login is the managed one, its ready-made line replaces the generated one, here with
    // number 900. The shadow entry keeps its old hash, and the log says that the password was left
    // alone.
    g_xLoginSettings.sManagedLogin = "admin";
    g_xLoginSettings.sManagedAccountLine = "admin:x:900:900:Hardened:/home/admin:/bin/sh";
    M.sys._sLogin = "admin";
    M.sys._sPasswd = "pw";
    vWritePasswd(I_.string(), log_);
    EXPECT_EQ(sMachine(), before);
    EXPECT_EQ(sRead("passwd", I_), "root:x:0:0:root:/root:/bin/sh\nadmins:x:8:8::/b:/bin/sh\n"
                                   "admin:x:900:900:Hardened:/home/admin:/bin/sh\n");
    EXPECT_TRUE(bHas(sRead("shadow", I_), "admin:OLD:"));
    EXPECT_TRUE(bHas(sLog(), "password not updated"));
}

// ------------------------------------------------------------------ monitors

TEST_F(NetSvcSecureTest, LostNodeWatcher) {
    NetworkMonitorSettings& m = M.cloud.xNetworkMonitor;
    m.sTestName = "none";
    m.lLostNodes = 1;
    m.lLostPeriod = 60;
    m.lFailLimit = 3;
    m.lChannel = 1;
    m.lRtu = 2;
    // The script holds the register number plus one, so 40010 appears as Rtdb=40011.
    m.lRegister = 40010;
    m.routers = {"10.0.0.1", "gw.example.com"};
    struct Case {
        int32_t action;
        const char* netCmd;
    };
    // Actions 0, 1 and 2 each have a command, with 0 only echoing. For 5 no NetCmd line may be
    // written at all, which the null pointer marks.
    for (const Case& c : {Case{0, "NetCmd='echo xxx'\n"}, Case{1, "NetCmd='/etc/init.d/S40network restart'\n"},
                          Case{2, "NetCmd='/etc/init.d/S15cellmodem restart'\n"}, Case{5, nullptr}}) {
        m.lAction = c.action;
        vWriteNetworkMonitor(R(), log_);
        const std::string t = sRead("init.vexil/LostIpNode.sh");
        EXPECT_TRUE(bHas(t, "#!/bin/sh\n# LostIpNode 1/1\nFailLimit=3\nAction=" + std::to_string(c.action) +
                                "\nChan=1\nRtu=2\nRtdb=40011\nResets=0\n"));
        EXPECT_EQ(bHas(t, "NetCmd="), c.netCmd != nullptr);
        if (c.netCmd) {
            EXPECT_TRUE(bHas(t, c.netCmd));
        }
        EXPECT_TRUE(bHas(t, "  ping -c 1 -q gw.example.com 2>/dev/null >/dev/null\n"));
        // The error counters are numbered from zero, so NumErr1 belongs to the second address.
        EXPECT_TRUE(bHas(t, "NumErr1=`expr $NumErr1 + 1`"));
        // Action 0 is none: no network restart after the pass either.
        EXPECT_TRUE(bHas(t, "if [ \"$ResetNet\" = \"YES\" -a \"$Action\" != \"0\" ] ; then\n"));
    }
    EXPECT_TRUE(bHas(sLog(), "NO Ethernet/PPP0 Monitoring\n"));
    EXPECT_TRUE(bHas(sRead("init.vexil/S88nwmonitor"), "echo \"Usage: $0 {start|restart}\"\n    exit 1\n"));
}

TEST_F(NetSvcSecureTest, StaticWatcherRegisterKinds) {
    NetworkMonitorSettings& m = M.cloud.xNetworkMonitor;
    m.sTestName = "/etc/init.d/STATIC.sh";
    m.sIface = "eth1";
    // 10001 selects WV_DBM and 40001 selects WV_DEVICE. 9999 lies just below the first range and
    // must also give WV_DEVICE.
    for (auto [reg, kind] : {std::pair{10001, "WV_DBM"}, std::pair{40001, "WV_DEVICE"}, std::pair{9999, "WV_DEVICE"}}) {
        m.lRegister = reg;
        vWriteNetworkMonitor(R(), log_);
        EXPECT_TRUE(bHas(sRead("init.vexil/STATIC.sh"), std::string("gwtool $Channel $RTU ") + kind + " $RTDB SINT16 '1'"));
    }
    // With both names in the text only the UBLOX script is written. The interface field then holds
    // an address instead of a device name.
    m.sTestName = "UBLOX.sh STATIC.sh";
    m.sIface = "10.0.0.9";
    // Removes the script left by the loop, otherwise its absence could not be checked.
    fs::remove(dir_ / "init.vexil/STATIC.sh");
    vWriteNetworkMonitor(R(), log_);
    EXPECT_TRUE(bExists("init.vexil/UBLOX.sh"));
    EXPECT_FALSE(bExists("init.vexil/STATIC.sh"));
}

TEST_F(NetSvcSecureTest, NetMonConditionFile) {
    NetMonNode* n = M.cloud.netMons.append();
    // The number is padded to two digits in the file name, and the ping addresses are numbered
    // from 00 the same way. Fields that are not set still get their line, with 0 or nothing after
    // the equals sign.
    n->lNumber = 4;
    n->uInterval = 30;
    n->sCondition = "PING";
    n->sCriteria = "LT";
    n->pingAddrs = {"8.8.8.8", "1.1.1.1"};
    n->sAction = "RESTART";
    n->sActionText = "/etc/init.d/S40network restart";
    n->lDebug = 1;
    vWriteMxNetMon(R(), log_);
    EXPECT_EQ(sRead("init.vexil/NetMon04.conf"),
              "Interval=30\nCondition=PING\nCriteria=LT\nMonValue=0\nReadChan=0\nReadRtu=0\nIfaceReg=\n"
              "PingAddr00=8.8.8.8\nPingAddr01=1.1.1.1\nPath=\nAction=RESTART\nPingCount=0\n"
              "ActionText=/etc/init.d/S40network restart\nNotifyChan=0\nNotifyRtu=0\nMonitorReg=\nActionReg=\nDebug=1\n");
}

// ------------------------------------------------------------------ hostile texts

// Each row puts a hostile text into one field, runs its writer and names
// the file that must then be missing.
struct HostileRow {
    // Used only in the failure messages, to tell the rows apart.
    const char* field;
    std::function<void(const std::string&)> set;
    std::function<void(const std::string&, std::FILE*)> write;
    const char* file;
    bool name = false;  // an interface, address or file name
};

TEST_F(NetSvcSecureTest, HostileTextsAreRefused) {
    // Each text holds a character that means something to a shell: a separator, a substitution, a
    // quote, a line end, a pipe or a redirection. Nothing is executed here; the test looks only at
    // whether a file was written.
    const std::vector<std::string> hostile = {";touch MARK", "$(touch MARK)", "`touch MARK`", "a'b", "a\"b",
                                              "eth0\ntouch MARK", "a|b", "a&b", "a>b"};
    auto netmon = [](const std::string& R, std::FILE* log) { vWriteNetworkMonitor(R, log); };
    // Several rows put the hostile text behind valid text, such as "-i " or "iptables -A INPUT ",
    // so a writer has to check the whole value and not just its start. Those fields contain blanks
    // by nature and therefore are not marked as names. A row for a new field must also fill
    // whatever its writer needs to produce the file at all, or the missing file proves nothing.
    const std::vector<HostileRow> rows = {
        {"DHCP interface", [](const std::string& s) { M.nsv.pDhcpd.sIface = s; }, vWriteDhcpd, "S50dhcpd.sh", true},
        {"DHCP domain", [](const std::string& s) { M.nsv.pDhcpd.sDomain = s; }, vWriteDhcpd, "dhcpd.conf"},
        {"relay arguments", [](const std::string& s) { M.nsv.pDhcpR.sText = "-i " + s; }, vWriteDhcpR, "S89dhcpR"},
        {"forwarder interface", [](const std::string& s) { M.nsv.pDhcpF.sText = s; }, vWriteDhcpF, "dhcp-fwd.conf", true},
        {"SNMP options", [](const std::string& s) { M.nsv.pSnmp.sExtra = s; }, vWriteSnmp, "snmpd.sh"},
        {"SNMP port", [](const std::string& s) { M.nsv.pSnmp.sPort = s; }, vWriteSnmp, "snmpd.sh"},
        {"firewall interface", [](const std::string& s) { M.nsv.pHeadZukFirewall.acceptIn = {s}; }, vWriteZukFirewall,
         "firewall.sh", true},
        {"firewall policy", [](const std::string& s) { M.nsv.pHeadZukFirewall.sInput = s; }, vWriteZukFirewall,
         "firewall.sh"},
        {"firewall port", [](const std::string& s) { M.nsv.pHeadZukFirewall.ports = {{"INPUT", "tcp", "eth0", s, "ACCEPT"}}; },
         vWriteZukFirewall, "firewall.sh"},
        {"masquerade source",
         [](const std::string& s) { M.nsv.pHeadZukFirewall.masq = {{"ppp0", s}}; }, vWriteZukFirewall, "firewall.sh"},
        {"DNAT destination",
         [](const std::string& s) { M.nsv.pHeadZukFirewall.dnat = {{"ppp0", "tcp", "80", s}}; }, vWriteZukFirewall,
         "firewall.sh"},
        {"SNAT source",
         [](const std::string& s) { M.nsv.pHeadZukFirewall.snat = {{"ppp0", "tcp", s, "80", "1.2.3.4"}}; },
         vWriteZukFirewall, "firewall.sh"},
        {"raw iptables line",
         [](const std::string& s) { M.nsv.pHeadZukFirewall.raw = {"iptables -A INPUT " + s}; }, vWriteZukFirewall,
         "firewall.sh"},
        {"router LAN name", [](const std::string& s) { M.nsv.pxFirewall.sLan = s; }, vWriteFirewall, "vrouter.conf", true},
        {"QoS WAN name", [](const std::string& s) { M.nsv.pVnetQOS.sWan = s; }, vWriteQOS, "vnet_qos.conf", true},
        {"VPN server", [](const std::string& s) { M.nsv.pHeadCisco = {VpnClientRecord{}}; M.nsv.pHeadCisco[0].sServer = s; },
         [](const std::string& R, std::FILE* l) { vWriteCiscoVPNs(R, l); }, "openconnect0.sh"},
        {"VPN user", [](const std::string& s) { M.nsv.pHeadCisco = {VpnClientRecord{}}; M.nsv.pHeadCisco[0].sUser = s; },
         [](const std::string& R, std::FILE* l) { vWriteCiscoVPNs(R, l); }, "openconnect0.sh"},
        {"VPN key file", [](const std::string& s) { M.nsv.pHeadCisco = {VpnClientRecord{}}; M.nsv.pHeadCisco[0].sKeyFile = s; },
         [](const std::string& R, std::FILE* l) { vWriteCiscoVPNs(R, l); }, "openconnect0.conf", true},
        {"UBLOX address", [](const std::string& s) {
             // The test name chooses which script is written, so it has to be set along with the
             // field under test.
             M.cloud.xNetworkMonitor.sTestName = "UBLOX.sh";
             M.cloud.xNetworkMonitor.sIface = s;
         }, netmon, "init.vexil/UBLOX.sh", true},
        {"STATIC interface", [](const std::string& s) {
             M.cloud.xNetworkMonitor.sTestName = "STATIC.sh";
             M.cloud.xNetworkMonitor.sIface = s;
         }, netmon, "init.vexil/STATIC.sh", true},
        {"lost-node address", [](const std::string& s) {
             M.cloud.xNetworkMonitor.lLostNodes = 1;
             // The hostile address stands second, after a good one, so checking only the first
             // entry is not enough.
             M.cloud.xNetworkMonitor.routers = {"10.0.0.1", s};
         }, netmon, "init.vexil/LostIpNode.sh", true},
        {"secondary address", [](const std::string& s) {
             // The secondary script belongs to the redundant setting, so the row turns it on.
             M.cloud.xNetworkMonitor.lRedundant = 1;
             M.cloud.xNetworkMonitor.sAddr1 = s;
         }, netmon, "init.vexil/SECONDARY.sh", true},
        {"secondary interface", [](const std::string& s) {
             M.cloud.xNetworkMonitor.lRedundant = 1;
             M.cloud.xNetworkMonitor.sIfaceB = s;
         }, netmon, "init.vexil/SECONDARY.sh", true},
    };
    // Names (interfaces, addresses, files) refuse blanks and paths as well.
    const std::vector<std::string> nameOnly = {"a b", "../x"};
    for (const HostileRow& row : rows) {
        std::vector<std::string> texts = hostile;
        if (row.name) texts.insert(texts.end(), nameOnly.begin(), nameOnly.end());
        for (const std::string& h : texts) {
            // The model is global. Without the reset a hostile text from the previous round would
            // still be there, and the writer could refuse for that field instead of this one.
            vResetModel();
            std::error_code ec;
            // Clears the output of earlier rounds, since several rows share a file name such as
            // firewall.sh.
            fs::remove_all(dir_, ec);
            fs::create_directories(dir_);
            row.set(h);
            vClearStreams();
            row.write(R(), log_);
            // Both halves count: the file must be missing and the refusal must be logged, so a
            // writer that silently does nothing fails as well.
            EXPECT_FALSE(bExists(row.file)) << row.field << " with " << h;
            EXPECT_TRUE(bHas(sLog(), "ERROR: ")) << row.field << " with " << h;
        }
    }
    // An interface name has at most 15 characters.
    vResetModel();
    // This name has 3 + 10 + 3 = 16 characters, one too many, and all of them are ordinary, so
    // only its length can cause the refusal.
    M.nsv.pDhcpd.sIface = "eth0123456789abc";
    vWriteDhcpd(R(), log_);
    EXPECT_FALSE(bExists("S50dhcpd.sh"));
}

}  // namespace
