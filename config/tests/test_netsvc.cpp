// The router family: what the tunnel, VPN, routing, firewall, DHCP, NTP,
// DNS, SNMP and router-settings objects put into the model, and the bytes
// of the service files and scripts written from them, the login copies and
// the monitor scripts. Texts that would reach a shell are refused.
#include <gtest/gtest.h>

#include <crypt.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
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

// Plain substring search, so an empty text is found in anything, and a short one also matches
// inside longer words.
bool bHas(const std::string& s, const std::string& what) { return s.find(what) != std::string::npos; }

// Appends the four bytes in dotted order, so the leftmost number comes first in the object.
// Returns the builder, which lets calls nest: ip(ip(c, 10, 1, 0, 0), 255, 255, 0, 0) writes a
// network followed by its mask.
Le& ip(Le& b, int a, int c, int d, int e) {
    return b.u8(static_cast<uint8_t>(a)).u8(static_cast<uint8_t>(c)).u8(static_cast<uint8_t>(d)).u8(static_cast<uint8_t>(e));
}

// Builds one DHCP server object of 118 bytes: a 16-byte interface, subnet, mask, range start,
// range end, router, a 64-byte domain, two name servers, broadcast, then two lease times and the
// authority flag as 16-bit values. The order is the layout, so moving a call shifts each field
// after it.
Bytes vDhcp(const char* iface, const char* domain, uint16_t auth) {
    Le b;
    b.text(iface, 16);
    ip(b, 192, 168, 5, 0);
    ip(b, 255, 255, 255, 0);
    ip(b, 192, 168, 5, 100);
    ip(b, 192, 168, 5, 150);
    ip(b, 192, 168, 5, 1);
    b.text(domain, 64);
    ip(b, 8, 8, 8, 8);
    ip(b, 0, 0, 0, 0);
    ip(b, 192, 168, 5, 255);
    b.u16(600).u16(7200).u16(auth);
    return b.b;
}

Bytes vServers(const char* text, std::vector<std::array<int, 4>> servers) {
    Le b;
    b.text(text, 192);
    servers.resize(6, {0, 0, 0, 0});
    for (const auto& s : servers) ip(b, s[0], s[1], s[2], s[3]);
    return b.b;
}

// Sections of a firewall object, each list with its byte count.
struct Fw {
    Le b;
    // The three chain policies open the object and have no byte count in front, unlike the lists
    // after them.
    Fw& policies(const char* in, const char* out, const char* fwd) {
        b.text(in, 7).text(out, 7).text(fwd, 7);
        return *this;
    }
    // The count in front of the list is in bytes, not entries: two interface names give 14.
    Fw& names(std::vector<const char*> n) {
        b.u32(static_cast<uint32_t>(7 * n.size()));
        for (const char* s : n) b.text(s, 7);
        return *this;
    }
    // The given size must equal the sum of the field widths in each record; nothing here checks
    // it. For the port rules that is 7 + 5 + 7 + 12 + 7 = 38, and two of them announce 76 bytes.
    Fw& records(size_t size, std::vector<std::vector<std::pair<const char*, size_t>>> recs) {
        b.u32(static_cast<uint32_t>(size * recs.size()));
        for (const auto& r : recs)
            for (const auto& [s, w] : r) b.text(s, w);
        return *this;
    }
    // Each line takes 81 bytes, again announced as a byte total, so one raw line is preceded by
    // 81.
    Fw& lines(std::vector<const char*> l) {
        b.u32(static_cast<uint32_t>(81 * l.size()));
        for (const char* s : l) b.text(s, 81);
        return *this;
    }
};

// A complete firewall object with each section in its fixed order. The forward policy and the
// masquerade entry vary because together they decide the ip_forward line. The default raw line
// holds a '~', which the script must show as a backslash.
Bytes vFirewall(const char* fwdPolicy, bool masq, const char* raw = "iptables -A INPUT -p tcp --dport 22 -j LOG~!") {
    Fw f;
    f.policies("DROP", "ACCEPT", fwdPolicy).names({"eth1"}).names({"eth0", "ppp0"});
    f.records(38, {{{"INPUT", 7}, {"tcp", 5}, {"eth0", 7}, {"502", 12}, {"ACCEPT", 7}},
                   {{"OUTPUT", 7}, {"udp", 5}, {"eth0", 7}, {"123", 12}, {"ACCEPT", 7}}});
    // Without masquerading the section is still written, with a byte count of 0. Leaving it out
    // would make the reader take the forwarding list for the masquerade list.
    if (masq)
        f.records(29, {{{"ppp0", 7}, {"192.168.5.0/24", 22}}});
    else
        f.records(29, {});
    f.records(14, {{{"ppp0", 7}, {"eth1", 7}}});
    f.records(46, {{{"ppp0", 7}, {"tcp", 5}, {"8080", 12}, {"s10.0.0.5", 22}},
                   {{"ppp0", 7}, {"udp", 5}, {"161", 12}, {"10.0.0.6:161", 22}}});
    f.records(59, {{{"eth0", 7}, {"tcp", 5}, {"10.1.0.0/16", 19}, {"80", 6}, {"10.1.0.1", 22}}});
    // One interface whose input is dropped and no interface whose output is dropped, so the script
    // shows one filled and one empty section.
    f.names({"eth2"}).names({});
    f.lines({raw});
    return f.b.b;
}

class NetSvcTest : public uff_test::TreeFixture {
protected:
    // Hides the fixture's own sWalk to clear the streams before each walk. The call must stay
    // qualified with TreeFixture, or the method would call itself without end.
    std::string sWalk(const std::vector<Obj>& objs) {
        vClearStreams();
        return TreeFixture::sWalk(objs);
    }
    // Hands the file's bytes over unchanged, so comparisons also cover spaces at line ends and a
    // missing final newline.
    std::string sRead(const std::string& name) {
        const Bytes b = vFile(name);
        return std::string(b.begin(), b.end());
    }
    // Full path of an output file. The writers put this path in the header's "file=" text, so the
    // expected texts must be built with it.
    std::string P(const std::string& name) { return R() + "/" + name; }
    // Only the permission bits are returned. The structure starts zeroed, so a failed stat gives
    // mode 0 and the comparison with 0600 fails instead of reading stray memory.
    mode_t uMode(const std::string& name) {
        struct stat st {};
        ::stat(P(name).c_str(), &st);
        return st.st_mode & 0777;
    }
};

// ------------------------------------------------------------------ DHCP

TEST_F(NetSvcTest, DhcpServerFiles) {
    sWalk({{"vrouter_dhcp", vDhcp("eth1", "site.lan", 1)}});
    ASSERT_EQ(M.wNumDhcpds, 1);
    // One call writes all four files checked below: a configuration and a start script for dhcpd,
    // and the same pair for udhcpd.
    vWriteDhcpd(R(), log_);
    EXPECT_EQ(sRead("dhcpd.conf"),
              "#\n# DHCPD_VER=1 DHCPD_REV=1 file=" + P("dhcpd.conf") +
                  "\n\nddns-update-style none;\n\nauthoritative;\n\nsubnet 192.168.5.0  netmask 255.255.255.0 {\n"
                  "  range 192.168.5.100    192.168.5.150;\n  option routers 192.168.5.1;\n"
                  "  option broadcast-address 192.168.5.255;\n  option domain-name-servers 8.8.8.8,   0.0.0.0;\n"
                  "  option domain-name \"site.lan\";\n  default-lease-time 600;\n  max-lease-time 7200;\n}\n");
    // The two lease times land in different places here: 600 becomes auto_time and 7200 becomes
    // opt lease, where dhcpd.conf has them as default and maximum.
    EXPECT_EQ(sRead("udhcpd.eth1.conf"),
              "#\n# UDHCPD_VER=1 DHCPD_REV=1 file=" + P("udhcpd.eth1.conf") +
                  "\n\n\ninterface  eth1\nlease_file /tmp/run/udhcpd.eth1.leases\npidfile  /tmp/run/udhcpd.eth1.pid\n\n"
                  "start  192.168.5.100\nend    192.168.5.150\n\nremaining  no\nauto_time 600\n\n"
                  "opt subnet  255.255.255.0\nopt router  192.168.5.1\nopt dns    8.8.8.8\nopt lease  7200\n\n"
                  "opt domain site.lan\n\n");
    EXPECT_EQ(sRead("S50dhcpd.sh"), "#!/bin/sh\n# DHCPD_VER=1 DHCPD_REV=1 file=" + P("S50dhcpd.sh") +
                                        "\n\n\ntouch /tmp/log/dhcpd.leases\n"
                                        "dhcpd -cf /etc/dhcpd.conf -lf /tmp/log/dhcpd.leases eth1  &\n");
    EXPECT_EQ(sRead("S50udhcpd.sh"), "#!/bin/sh\n# DHCPD_VER=1 DHCPD_REV=1 file=" + P("S50udhcpd.sh") +
                                         "\n\n\ntouch /tmp/run/udhcpd.eth1.leases\nudhcpd /etc/udhcpd.eth1.conf &\n");
}

// Empty texts and a zero flag do not stop the writer. The interface name is simply missing from
// the file name, which gives "udhcpd..conf", the authoritative line turns into a comment, and the
// udhcpd domain option is left out.
TEST_F(NetSvcTest, DhcpServerWithoutInterfaceOrAuthority) {
    sWalk({{"vrouter_dhcp", vDhcp("", "", 0)}});
    vWriteDhcpd(R(), log_);
    EXPECT_TRUE(bHas(sRead("dhcpd.conf"), "\n# authoritative;\n\n"));
    EXPECT_TRUE(bExists("udhcpd..conf"));
    EXPECT_TRUE(bHas(sRead("S50dhcpd.sh"), "-lf /tmp/log/dhcpd.leases  &\n"));
    EXPECT_FALSE(bHas(sRead("udhcpd..conf"), "opt domain"));
}

TEST_F(NetSvcTest, RelayAndForwarderServers) {
    // Slots 1 and 3 used; 0.5.0.0 counts as used, 0.0.5.5 does not.
    sWalk({{"vrouter_dhcr", vServers("-i eth1", {{10, 0, 0, 1}, {0, 0, 5, 5}, {0, 5, 0, 0}})},
           {"vrouter_dhcf", vServers("ppp0", {{10, 0, 0, 9}, {0, 0, 0, 0}, {10, 0, 0, 10}})}});
    vWriteDhcpR(R(), log_);
    EXPECT_EQ(sRead("S89dhcpR"), "#!/bin/sh\n# DHCPR_VER=1 DHCPR_REV=1 file=" + P("S89dhcpR") +
                                     "\n\ndhcrelay -i eth1 10.0.0.1 0.5.0.0  &\n");
    vWriteDhcpF(R(), log_);
    const std::string f = sRead("dhcp-fwd.conf");
    EXPECT_TRUE(bHas(f, "if\teth0\ttrue\tfalse\ttrue\nif\tppp0\tfalse\ttrue\tfalse\n"));
    // The zero slot between the two servers is skipped, not printed and not taken as the end of
    // the list.
    EXPECT_TRUE(bHas(f, "\nserver\tip\t10.0.0.9\nserver\tip\t10.0.0.10\n"));
    EXPECT_EQ(sRead("dhcp-fwd.sh"), "#!/bin/sh\n# DHCPF_VER=1 DHCPF_REV=1 put in /etc/rcS.d/S??dhcp-fwd\n\n"
                                    "dhcp-fwd -c /etc/dhcp-fwd.conf\n");
    // Changes the model directly and writes again without a new walk. The last flag of the
    // interface's line depends on its name: false for ppp0 above, true for eth1.
    M.nsv.pDhcpF.sText = "eth1";
    vWriteDhcpF(R(), log_);
    EXPECT_TRUE(bHas(sRead("dhcp-fwd.conf"), "if\teth1\tfalse\ttrue\ttrue\n"));
}

// ------------------------------------------------------------------ NTP, DNS, SNMP

TEST_F(NetSvcTest, NtpServersAndClients) {
    Le n;
    ip(n, 10, 0, 0, 1);
    // A first byte of 0 with a non-zero second byte separates the two rules for a used slot:
    // ntp.conf accepts this server, the busybox script leaves it out.
    ip(n, 0, 1, 2, 3);
    for (int i = 0; i < 4; ++i) ip(n, 0, 0, 0, 0);
    Le c;
    // Byte count of the client table: three entries of 8 bytes, each a network and its mask.
    c.u32(24);
    ip(ip(c, 10, 1, 0, 0), 255, 255, 0, 0);
    ip(ip(c, 10, 2, 0, 0), 255, 255, 255, 0);
    ip(ip(c, 10, 3, 0, 0), 255, 0, 0, 0);
    sWalk({{"vrouter_ntp", n.b}, {"ntpclient", c.b}});
    S._alCustFlags[OPT_LINUX_3_XX] = 1;
    vWriteNtp(R(), log_);
    EXPECT_EQ(sRead("ntp.conf"),
              "#\n# NTP_VER=1 NTP_REV=1 file=" + P("ntp.conf") +
                  "\n\nserver 10.0.0.1\nserver 0.1.2.3\n"
                  "# Possible NTP Clients are defined... so next two lines needed\nserver 127.127.1.0\n"
                  "fudge  127.127.1.0 stratum 10\n\n# driftfile /etc/ntp/drift\ndisable auth\n\n"
                  "# by default ignore all ntp packets\nrestrict 0.0.0.0 mask 0.0.0.0 ignore\n# allow localhost\n"
                  "restrict 127.0.0.1 mask 255.255.255.255\nrestrict 10.0.0.1  mask 255.255.255.255\n"
                  "restrict 0.1.2.3  mask 255.255.255.255\nrestrict 10.3.0.0 mask  255.0.0.0\n"
                  "restrict 10.2.0.0 mask  255.255.255.0\nrestrict 10.1.0.0 mask  255.255.0.0\n");
    // The busybox loop takes only servers whose first byte is set.
    const std::string b = sRead("ntpbusybox");
    EXPECT_TRUE(bHas(b, "  ntpd -q -p 10.0.0.1  2> /dev/null &\n"));
    EXPECT_TRUE(bHas(b, "  ntpd -p 10.0.0.1  & 2> /dev/null\n  sleep 86000\n"));
    EXPECT_FALSE(bHas(b, "0.1.2.3"));
}

TEST_F(NetSvcTest, ResolverAndSnmp) {
    Le d;
    ip(d, 8, 8, 4, 4);
    ip(d, 0, 0, 0, 0);
    ip(d, 1, 1, 1, 1);
    for (int i = 0; i < 3; ++i) ip(d, 0, 0, 0, 0);
    // The 13-byte field holds the 12 characters and a terminating zero. This one name fills both
    // the search and the domain line.
    d.text("corp.example", 13);
    Le s;
    s.text("c0mmunity", 64).text("Gateway", 128).text("Pump house", 128).text("ops@example.com", 128);
    s.text("-Lsd", 128).text("udp:1161", 10);
    const std::string report = sWalk({{"vrouter_dns", d.b}, {"vrouter_snmp", s.b}});
    // The community string works as a password, so it must not show up in the walk's report. It
    // does have to be in snmpd.conf, hence the owner-only mode checked below.
    EXPECT_FALSE(bHas(report, "c0mmunity"));
    vWriteDns(R(), log_);
    EXPECT_EQ(sRead("resolv.conf"), "#\n# DNS_VER=1 DNS_REV=1 file=" + P("resolv.conf") +
                                        "\n\nnameserver 8.8.4.4\nnameserver 1.1.1.1\nsearch corp.example\n"
                                        "domain corp.example\n\n\n\n");
    vWriteSnmp(R(), log_);
    EXPECT_EQ(sRead("snmpd.conf"), "#\n# SNMP_VER=1 SNMP_REV=1 file=" + P("snmpd.conf") +
                                       "\n\nrocommunity c0mmunity\nsysdescr Gateway\nsyslocation Pump house\n"
                                       "syscontact ops@example.com\n");
    EXPECT_EQ(uMode("snmpd.conf"), 0600u);
    EXPECT_EQ(sRead("snmpd.sh"), "#!/bin/sh\n# SNMP_VER=1 SNMP_REV=1 file=" + P("snmpd.sh") +
                                     "\n\n/sbin/snmpd -m RFC1213-MIB -M /usr/saltrune/bin/mibs -C -c /etc/snmpd.conf "
                                     "-Lsd udp:1161 \n\n\n");
}

// ------------------------------------------------------------------ firewall, zebra, RIP, wget

TEST_F(NetSvcTest, FirewallScript) {
    // A DROP forward policy and no masquerade entry is the combination that leaves forwarding off,
    // so the full text below holds "echo 0".
    sWalk({{"firewall", vFirewall("DROP", false)}});
    ASSERT_EQ(M.wZUK_Firewall, 1);
    vWriteZukFirewall(R(), log_);
    // The numbered start script only calls firewall.sh, which holds the rules.
    EXPECT_EQ(sRead("S41firewall.sh"), "#!/bin/sh\n# S41firewall.sh\n/etc/init.d/firewall.sh\n");
    // The whole script is compared because the order of iptables calls matters: chains are flushed
    // before policies and rules are set. The loopback rule does not come from the object; the
    // other interface rules do. The byte count of the port rules, 76 by 38, is printed in the
    // script's own comment.
    EXPECT_EQ(sRead("firewall.sh"),
              "#!/bin/sh\n# FIREWALL_VER=1 FIREWALL_REV=1 file=" + P("firewall.sh") +
                  "\n###################\n\n#Clear all Built-in Chains\niptables -F INPUT\niptables -F OUTPUT\n"
                  "iptables -F FORWARD\niptables -t nat -F\n\n# Define default POLICIES\n\n"
                  "iptables -P INPUT DROP\niptables -P OUTPUT ACCEPT\niptables -P FORWARD DROP\n\n"
                  "# Accept All Input on an interface\niptables -A INPUT -i lo -j ACCEPT\n"
                  "iptables -A INPUT -i eth1 -j ACCEPT\n\n"
                  "iptables -A INPUT -m state --state ESTABLISHED,RELATED -j ACCEPT\n\n"
                  "# ACCEPT All Output on an interface\niptables -A OUTPUT -o eth0 -j ACCEPT\n"
                  "iptables -A OUTPUT -o ppp0 -j ACCEPT\n\n"
                  "# Port Management by Protocol and interface 76 bytes by 38\n"
                  "iptables -A INPUT -p tcp -i eth0 --dport 502 -j ACCEPT\n"
                  "iptables -A OUTPUT -p udp -o eth0 --dport 123 -j ACCEPT\n\n"
                  "# Masquerade a network over an interface\n\n# Port Forwarding by interfaces\n"
                  "iptables -A FORWARD -o ppp0 -i eth1 -j ACCEPT\n\necho 0 > /proc/sys/net/ipv4/ip_forward\n\n\n"
                  "# DNAT Pre-routing\n"
                  "iptables -t nat -A PREROUTING -i ppp0 -p tcp --sport 8080 -j DNAT --to-destination 10.0.0.5\n"
                  "iptables -t nat -A PREROUTING -i ppp0 -p udp --dport 161 -j DNAT --to-destination 10.0.0.6:161\n\n"
                  "# SNAT Post-routing\n"
                  "iptables -t nat -A POSTROUTING -o eth0 -p tcp -s 10.1.0.0/16 --dport 80 -j SNAT --to-source "
                  "10.1.0.1\n\n# Drop All Input on an interface\niptables -A INPUT -i eth2 -j DROP\n\n"
                  "# Drop All Output on an interface\n\n# Raw Custom IPTABLES\n"
                  "iptables -A INPUT -p tcp --dport 22 -j LOG\\!\n\n# End of firewall.sh\n");
    // The two port rules take 38 bytes each, so after the first 38 of the 76 are left and after
    // the second 0.
    EXPECT_TRUE(bHas(sLog(), "Bytes=38\nBytes=0\n"));
}

// Forwarding is switched on by either of two things: a forward policy of ACCEPT or at least one
// masquerade entry. The first case has neither; each of the others changes just one of them.
TEST_F(NetSvcTest, FirewallForwardingSwitch) {
    struct Case {
        const char* policy;
        bool masq;
        // Start of the line expected in the script, up to the redirection.
        const char* line;
    };
    for (const Case& c : {Case{"DROP", false, "echo 0 >"}, Case{"DROP", true, "echo 1 >"},
                          Case{"ACCEPT", false, "echo 1 >"}}) {
        sWalk({{"firewall", vFirewall(c.policy, c.masq)}});
        vWriteZukFirewall(R(), log_);
        EXPECT_TRUE(bHas(sRead("firewall.sh"), c.line)) << c.policy << c.masq;
        // Each case must be judged on its own object, so the model is reset before the next walk.
        vResetModel();
    }
}

TEST_F(NetSvcTest, ZebraAndRipConfigurations) {
    Le q;
    // After three 33-byte texts comes the byte count of the routes: one route of 4 + 4 + 33 + 4 =
    // 45 bytes, made of network, prefix length, interface and distance.
    q.text("gw1", 33).text("zpass", 33).text("zen", 33).u32(45);
    ip(q, 10, 9, 0, 0).u32(16).text("eth1", 33).u32(5);
    // One command line of 81 bytes with two '~' characters. Only the first becomes a backslash, so
    // the file must show "z\a~b".
    q.u32(81).text("log file /tmp/z~a~b", 81);
    Le r;
    r.text("gw1", 33).text("rpass", 33).text("ren", 33).u32(30).u32(180).u32(120).text("10.0.0.0/8", 33);
    // Two command lines, 2 * 81 = 162 bytes.
    r.u32(162).text("redistribute connected", 81).text("x~y", 81);
    const std::string report = sWalk({{"quagga", q.b}, {"ripd", r.b}});
    EXPECT_FALSE(bHas(report, "zpass"));
    // Neither password may appear in the report. The search is for a bare substring, so a report
    // word such as "current" would also trip this check.
    EXPECT_FALSE(bHas(report, "ren"));
    vWriteZukQuagga(R(), log_);
    const std::string z = sRead("zebra.conf");
    // rfind with position 0 can only match at the start, so this compares the beginning of the
    // file without fixing the rest.
    EXPECT_EQ(z.rfind("! Quagga zebra.conf  file=" + P("zebra.conf") + "\n! ===============\n\n! log stdout\n\n"
                      "hostname gw1\npassword zpass\nenable password zen\n\ninterface eth0\n",
                      0),
              0u);
    EXPECT_TRUE(bHas(z, "! IP Routes\n\nip route 10.9.0.0/16 eth1 5\n\n! Command Scripts\nlog file /tmp/z\\a~b\n"
                        "\nline vty\n! End of zebra.conf\n"));
    EXPECT_EQ(uMode("zebra.conf"), 0600u);
    EXPECT_TRUE(bHas(sRead("S62zebra.sh"), "/etc/init.d/zebra.init start\n"));
    vWriteZukRipd(R(), log_);
    // Unlike in zebra.conf, the enable password is written here inside a comment line starting
    // with "! ?".
    EXPECT_EQ(sRead("ripd.conf"), "! Quagga ripd.conf  file=" + P("ripd.conf") +
                                      "\n! ===============\n\nlog stdout\n\nhostname gw1\npassword rpass\n"
                                      "! ? enable password ren\n\nrouter rip\n!\n!\n\n  timers basic 30 180 120\n"
                                      "  network 10.0.0.0/8\n\n\n! Command Scripts...\nredistribute connected\nx\\y\n"
                                      "\nline vty\n! End of ripd.conf\n");
    EXPECT_TRUE(bHas(sRead("S61ripd.sh"), "# S62ripd.sh\n"));
}

TEST_F(NetSvcTest, WgetSettingsAndPingTargets) {
    Le w;
    // The space in the password makes the writer put it in single quotes; the log file name needs
    // none and is written bare.
    w.u32(300).text("fw pass", 16).text("/tmp/wget.log", 32).u32(1);
    ip(w, 10, 0, 0, 1);
    ip(w, 10, 0, 0, 2);
    // A first byte of 0 marks the slot as unused here, even with other bytes set. The numbers stay
    // tied to the slots, so WGET_FIREWALL3 is missing and the next address is still
    // WGET_FIREWALL4.
    ip(w, 0, 1, 1, 1);
    ip(w, 10, 0, 0, 4);
    ip(w, 0, 0, 0, 0);
    ip(w, 0, 0, 0, 0);
    // Inside double quotes the shell would expand '$' and end the text at '"', so both must come
    // out with a backslash. The empty third text is still written, as "".
    w.text("http://a/x?$y", 80).text("two", 80).text("", 80).text("say \"hi\"", 80);
    sWalk({{"wget_authen", w.b}});
    // Two legacy hosts, one extra client host.
    M.mq.wNumMqPub = 22;
    // The ping targets come from the MQ host tables, not from the wget object, so the test fills
    // the model by hand after the walk.
    M.mq.xGarvockPub.hosts.resize(2);
    M.mq.xGarvockPub.hosts[0].abAddress = {172, 16, 0, 1};
    M.mq.xGarvockPub.hosts[1].abAddress = {172, 16, 0, 2};
    M.mq.wNumMqXPub = 1;
    M.mq.xGarvockXPub[0].hosts.resize(1);
    M.mq.xGarvockXPub[0].hosts[0].abAddress = {172, 16, 0, 3};
    vWriteZukWget(R(), log_);
    // Ping numbers run on from one host table to the next: the legacy hosts take 1 and 2, the
    // extra client's host takes 3.
    std::string want = "# Vantrel Wget Config  file=" + P("vantrel-wget.conf") +
                       "\n# ===============\n\nWGET_INTERVAL=300\nWGET_PASSWORD='fw pass'\nWGET_LOGFILE=/tmp/wget.log\n"
                       "WGET_NOTIFY=MQtt\nWGET_FIREWALL1=10.0.0.1\nWGET_FIREWALL2=10.0.0.2\nWGET_FIREWALL4=10.0.0.4\n"
                       "WGET_STRING1=\"http://a/x?\\$y\"\nWGET_STRING2=\"two\"\nWGET_STRING3=\"\"\n"
                       "WGET_STRING4=\"say \\\"hi\\\"\"\n\n# Legacy MQ Client object Host Table Len=2\n"
                       "WGET_PING1=172.16.0.1\nWGET_PING2=172.16.0.2\n\n#  MQ-Xtra-0 Client object Host Table Len=1\n"
                       "WGET_PING3=172.16.0.3\n";
    // Unused ping entries up to 9 are written with an empty value.
    for (int i = 4; i <= 9; ++i) want += "WGET_PING" + std::to_string(i) + "=\n";
    want += "\n#  End of vantrel-wget.conf\n";
    EXPECT_EQ(sRead("vantrel-wget.conf"), want);
    EXPECT_EQ(uMode("vantrel-wget.conf"), 0600u);
}

// ------------------------------------------------------------------ router settings

TEST_F(NetSvcTest, RouterSettingsFiles) {
    Le v;
    v.u16(1).u16(0).text("eth1", 16).text("ppp0", 16);
    // Each value encodes its position, 100 + i, so a field read from the wrong place shows in the
    // output: 113 is entry 13. The last one is 65535 to show how large values are printed.
    for (uint16_t i = 0; i < 29; ++i) v.u16(i == 28 ? 65535 : static_cast<uint16_t>(100 + i));
    Le q;
    q.u16(1).text("eth1", 16).text("ppp0", 16);
    // The first of the 22 values is 65535 and must be printed as -1: this file treats them as
    // signed, unlike vrouter.conf.
    for (int i = 0; i < 22; ++i) q.u16(i == 0 ? 65535 : static_cast<uint16_t>(i));
    // Covers three ways to print a text: slot 2 has shell characters and must be single-quoted so
    // that $(x) is not run, slot 5 is empty and becomes NULL, the others are written as they are.
    for (int i = 0; i < 16; ++i) q.text(i == 4 ? "" : (i == 1 ? "-p tcp $(x)" : "dport 22"), 128);
    Le s;
    s.u16(1);
    // Eight different values, 0 to 7, so two swapped fields would be noticed.
    for (int i = 0; i < 8; ++i) s.u16(static_cast<uint16_t>(i));
    Le f;
    f.u16(0);
    for (int i = 0; i < 5; ++i) f.u16(1);
    // The first two of the 18 texts are the TCP and UDP server lists, the other 16 the iptables
    // lines.
    for (int i = 0; i < 18; ++i) f.text(i == 0 ? "22,80" : "", 256);
    sWalk({{"vrouter.cfg", v.b}, {"vnet_qos.cfg", q.b}, {"vnet_sec.cfg", s.b}, {"vnet_fw.cfg", f.b}});
    // This writer makes vrouter.conf. The vnet_fw.conf file comes from vWriteFwl further down, and
    // firewall.sh from vWriteZukFirewall.
    vWriteFirewall(R(), log_);
    const std::string r = sRead("vrouter.conf");
    EXPECT_EQ(r.rfind("#\n# FIREWALL_VER=1 FIREWALL_REV=1 file=" + P("vrouter.conf") +
                          "\n###################\nNCFG_ENABLE_QOS=1\nNCFG_ENABLE_FIREWALL=0\n\n"
                          "############################\nNCFG_IFLAN=eth1\nNCFG_IFWAN=ppp0\n\n"
                          "##########################\nNCFG_CONN_NTP_PORT=100\nNCFG_CONN_NTP_DSCP=101\n\n"
                          "NCFG_CONN_SERVERS_SSH_PORT=102\n",
                      0),
              0u);
    // The file does not follow the object's order: entry 9 is written right after entry 6, and
    // entries 7 and 8 come later.
    EXPECT_TRUE(bHas(r, "\nNCFG_IFWAN_MTUSIZE=106\nNCFG_MFF_ENABLED=109\n"));
    EXPECT_TRUE(bHas(r, "\nNCFG_WAN_RATE_ENFORCEMAX=107\nNCFG_WAN_RATE_LINK=108\n\nNCFG_WAN_RATE_VEXILEF=113\n"));
    // Unsigned here, and no final newline.
    EXPECT_TRUE(r.ends_with("\n\nNCFG_WAN_RATEBUFFER_VEXILEF=125\nNCFG_WAN_RATEBUFFER_VEXILBH=126\n"
                            "NCFG_WAN_RATEBUFFER_VEXILBL=127\nNCFG_WAN_RATEBUFFER_VEXILBE=65535"));
    vWriteQOS(R(), log_);
    const std::string qs = sRead("vnet_qos.conf");
    EXPECT_EQ(qs.rfind("#\n# VNETQOS_VER=1 VNETQOS_REV=1 file=" + P("vnet_qos.conf") +
                           "\n\nNCFG_ENABLE_QOS=1\n#########\nNCFG_IFLAN=eth1\nNCFG_IFWAN=ppp0\n"
                           "NCFG_LAN_POLICE_EF_ENABLED=-1\nNCFG_LAN_POLICE_EF_RATE=1\n",
                       0),
              0u);
    EXPECT_TRUE(bHas(qs, "NCFG_WAN_RATEBUFFER_VEXILBE=21\n\n###############################\n"
                         "NCFG_WAN_CLASSIFY_01=dport 22\nNCFG_WAN_CLASSIFY_02='-p tcp $(x)'\n"));
    EXPECT_TRUE(bHas(qs, "NCFG_WAN_CLASSIFY_05=NULL\n"));
    EXPECT_TRUE(qs.ends_with("NCFG_WAN_CLASSIFY_16=dport 22\n\n"));
    vWriteSec(R(), log_);
    EXPECT_EQ(sRead("vnet_sec.conf"),
              "#\n# VNETSEC_VER=1 VNETSEC_REV=1 file=" + P("vnet_sec.conf") +
                  "\n\n\nNCFG_ENABLE_SECURITY=1\n#########"
                  "#################################\nNCFG_ICMP_IGNORE_BROADCASTS=0\nNCFG_TCP_SYNCOOKIES=1\n"
                  "NCFG_TCP_MAXSYNBACKLOG=2\nNCFG_ACCEPT_REDIRECTS=3\nNCFG_ICMP_IGNORE_BOGUS_ERRS=4\n"
                  "NCFG_ACCEPT_SOURCE_ROUTES=5\nNCFG_LOG_MARTIANS=6\nNCFG_ENABLE_IP_SPOOF_PROTECTION=7\n\n");
    vWriteFwl(R(), log_);
    const std::string fw = sRead("vnet_fw.conf");
    EXPECT_TRUE(bHas(fw, "\nNCFG_ENABLE_FIREWALL=0\n#########\n\nNCFG_ALLOW_ALL_OUTBOUND=1\n"));
    EXPECT_TRUE(bHas(fw, "NCFG_TCP_SERVERS_ALLOWED=22,80\nNCFG_UDP_SERVERS_ALLOWED=NULL\n\nNCFG_IPTABLES_01=NULL\n"));
    EXPECT_TRUE(fw.ends_with("NCFG_IPTABLES_16=NULL\n\n"));
}

// ------------------------------------------------------------------ bounds

TEST_F(NetSvcTest, TablesStopAtTheObjectsEnd) {
    // Announced byte counts far past the object: the walk takes what is there.
    Le f;
    // The first list announces nearly 2 GB, but only one 7-byte name follows. That name must be
    // kept, and the sections after it must stay empty.
    f.text("DROP", 7).text("DROP", 7).text("DROP", 7).u32(0x7FFFFFF0).text("eth1", 7);
    Le q;
    // A huge route count with nothing behind it, so no route may come out.
    q.text("h", 33).text("", 33).text("", 33).u32(0x7FFFFFFF);
    Le c;
    c.u32(0xFFFFFFF8);  // negative: no entries
    ip(c, 1, 2, 3, 4);
    // Short objects are read as far as they go. Three bytes in place of the 16-byte interface give
    // "eee", and the digit at the end of "openconnect2" becomes the instance number.
    const std::string report = sWalk({{"firewall", f.b}, {"quagga", q.b}, {"ntpclient", c.b},
                                      {"openconnect2", Bytes(10, 0)}, {"vrouter_dhcp", Bytes(3, 'e')}});
    EXPECT_EQ(M.nsv.pHeadZukFirewall.acceptIn, std::vector<std::string>{"eth1"});
    EXPECT_TRUE(M.nsv.pHeadZukFirewall.raw.empty());
    EXPECT_TRUE(M.nsv.pHeadZukQuagga.routes.empty());
    EXPECT_TRUE(M.nsv._pxNtpClient.empty());
    EXPECT_TRUE(bHas(report, "runs past the object's end"));
    // Stops the test if the list is empty, because the next line reads its first element.
    ASSERT_EQ(M.nsv.pHeadCisco.size(), 1u);
    EXPECT_EQ(M.nsv.pHeadCisco[0].bInstance, 2);
    EXPECT_EQ(M.nsv.pDhcpd.sIface, "eee");
}

// ------------------------------------------------------------------ VLANs

TEST_F(NetSvcTest, VlanScript) {
    // One entry is 8 + 8 + 2 = 18 bytes: device, VLAN name, id. The bytes are returned as a copy,
    // so they outlive the temporary builder.
    auto e = [](const char* dev, const char* name, uint16_t id) { return Le{}.text(dev, 8).text(name, 8).u16(id).b; };
    // Three entries of 18 bytes make the 54 announced here.
    Bytes t = Le{}.u32(54).b;  // the table's byte count, then the entries
    for (const Bytes& b : {e("eth1", "lan0", 0)}) t.insert(t.end(), b.begin(), b.end());
    for (const Bytes& b : {e("eth0", "vlan10", 10), e("eth0", "vlan20", 20)}) t.insert(t.end(), b.begin(), b.end());
    sWalk({{"vlan_table", t}});
    // The model keeps the table's size in bytes, so three VLANs give 54, not 3.
    ASSERT_EQ(M.lNumVlans, 54u);
    vWriteVlans(R(), log_);
    // The eth1 entry comes first in the table but last among the link lines. With id 0 it is only
    // written as a comment, and so are the rename and up lines of eth1, while eth0 is renamed to
    // eth0_base and carries both VLANs.
    EXPECT_EQ(sRead("S09vlan"), "#!/bin/sh\n# 802Q VLAN Configs\n"
                                "ip link set eth0 name eth0_base\n# ip link set eth1 name eth1_base\n\n"
                                "ip link add link eth0_base vlan10 type vlan id 10\n"
                                "ip link add link eth0_base vlan20 type vlan id 20\n"
                                "#ip link add link eth1 lan0 type vlan id 0\n\n"
                                "ip link set dev eth0_base up\n#ip link set dev eth1_base up\n");
    // A device name that is no interface name writes no script.
    M.net.vlans[0].acPhys[0] = ';';
    // The script from the first call has to go, or the check below would find it and fail although
    // the second call wrote nothing. The spoiled entry is the id 0 one, so even an entry that only
    // yields comments blocks the whole script.
    std::filesystem::remove(dir_ / "S09vlan");
    vWriteVlans(R(), log_);
    EXPECT_FALSE(bExists("S09vlan"));
}

}  // namespace
