// The route script, the PLC load/store file and the 802.11 card's files
// (start script, PCMCIA option files, its interfaces stanza and custom
// script). The wireless texts go into shell scripts and into option files
// that the PCMCIA scripts source, so each must be safe between double
// quotes; ESSID and keys are quoted where they stand as words.
#include <strings.h>

#include <cctype>
#include <cstring>
#include <string>

#include "build/writers.hpp"
#include "build/writers_pending.hpp"
#include "front/object_fields.hpp"
#include "front/report.hpp"
#include "model/model.hpp"
#include "network/net_text.hpp"

namespace uff {

// Writes route.sh from the given node, or from the first route object when node is null. With no
// object or no entries, no file is written.
void vWriteRoutes(void* node, const std::string& dir, std::FILE* log) {
    (void)log;
    const RouteNode* r = node ? static_cast<const RouteNode*>(node) : M.net.routes.head();
    if (!r || r->entries.empty()) return;
    Text t;
    t.put("# !/bin/sh\n# Kestrow Vantrel configs Routes...\n# Default GATEWAY not setup here\n\n");
    for (const RouteEntry& e : r->entries) {
        if (!e.mask[0] && !e.mask[1]) continue;
        t.f("\nroute add %s ", sIp(e.dest).c_str());
        t.f("netmask %s ", sIp(e.mask).c_str());
        t.f("gw %s ", sIp(e.gw).c_str());
        t.f("metric %d", e.uMetric);
        break;
    }
    bPutFile(dir + "/route.sh", t.str());
}

void vWriteLoadStore(const std::string& dir, std::FILE* log) {
    const std::string& name = M.db.sLsFileName;
    // The name comes from the UFF: a plain file name in the directory.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos || !bNoControl(name)) {
        vRefuse(log, "Load/store file name", name, "the load/store file");
        return;
    }
    // The declared size may exceed the bytes at hand, so the smaller one wins: 4096 declared with
    // 1000 present writes 1000. Without this the end iterator below could run past the vector.
    const size_t n = std::min<size_t>(M.db.wLsFileSize, M.db.lsFile.size());
    bWriteBinaryFile(dir + "/" + name, std::vector<uint8_t>(M.db.lsFile.begin(), M.db.lsFile.begin() + n));
}

namespace {

// The wireless record decoded into text and addresses, filled by vWriteW80211 and only read by the
// file builders. A primary of 'X' means that no key is picked. bDhcp is true only for 'Y', while
// dhcp keeps the character that is printed.
struct Wifi {
    std::string host, domain, dns[3], mtu, card, info, essid, nwid, key[4], mode, rate, channel, freq, sens;
    std::string cmd[15];
    Ip4 ip{}, mask{}, net{}, bcast{}, gw{};
    char dhcp = 'N', primary = 'X';
    bool bDhcp = false;
};

bool bSet1(const Ip4& a) { return a[0] != 0; }

// A word of a command line: bare when plain, else quoted.
std::string sWord(const std::string& s) { return bPlainWord(s) ? s : sShQuote(s); }

// The card address stands unquoted as a case pattern, so its "*" must keep working as a wildcard
// and quoting is no option. Instead the characters are limited: "*,*,*,00:60:1D:*" passes, while a
// space, a semicolon or a parenthesis is refused.
bool bCasePattern(const std::string& s) {
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (!std::isalnum(c) && !std::strchr(",*:._-", ch)) return false;
    }
    return true;
}

// Builds the start and stop script in pieces. Each piece starts with its own newline because the
// one before ends without it, so pieces can be left out without leaving gaps.
std::string sPcmcia(const Wifi& w) {
    const bool bAdHoc = strcasecmp(w.mode.c_str(), "ad-hoc") == 0;
    // Placed before dhcpcd in the script: a blank leaves the command active, "#" turns it into a
    // comment.
    const char c = w.bDhcp ? ' ' : '#';
    Text t;
    t.put("#!/bin/sh\n");
    t.f("# W80211_VER=%d W80211_REV=%d\n", 1, 1);
    t.put("# Start and stop the PCMCIA 802.11 wireless card (eth1)\n"
          "if [ \"x$1\" != \"xstart\" ] && [ \"x$1\" != \"xstop\" ] ; then\n"
          "  echo \"Useage: Wifi {start|stop}\"\n"
          "  exit 1\n"
          "fi\n\n"
          "if [ \"x$1\" = \"xstart\" ] ; then\n"
          "  /etc/init.d/pcmcia start 2>/dev/null\n"
          "  CardMngr=`ps |grep sbin | grep cardmgr`\n"
          "  if [ \"x$CardMngr\" != \"x\" ] ; then\n"
          "    ifconfig eth1 up 2>/dev/null\n"
          "    sleep 2");
    // Ad-hoc mode sets the mode with the ESSID on one command line. In other modes the mode is not
    // set here, and the command is written only when there is an ESSID.
    if (bAdHoc) {
        t.f("\n      iwconfig eth1 mode %s ", w.mode.c_str());
        if (!w.essid.empty()) t.f("    essid %s  2>/dev/null", sWord(w.essid).c_str());
    } else if (!w.essid.empty()) {
        t.f("\n      iwconfig eth1 essid %s 2>/dev/null", sWord(w.essid).c_str());
    }
    static const char* const kSlot[4] = {"", " [2]", " [3]", " [4]"};
    // The "s:" prefix tells iwconfig that the key is text and not hex. It is joined on before
    // sWord, so any quotes enclose the whole word. The first key names no slot; the third, for
    // example, ends in " [3]".
    for (int k = 0; k < 4; ++k)
        if (!w.key[k].empty()) t.f("\n      iwconfig eth1 key %s%s", sWord("s:" + w.key[k]).c_str(), kSlot[k]);
    for (int k = 0; k < 14; ++k)
        if (!w.cmd[k].empty()) t.f("\n      %s", w.cmd[k].c_str());
    // The last command is kept out of the loop only because it adds a newline after itself.
    if (!w.cmd[14].empty()) t.f("\n      %s\n", w.cmd[14].c_str());
    if (bAdHoc) {
        // The shell does not allow an if with an empty body. dummy=1 gives it one when the dhcpcd
        // line is commented out.
        t.f("\n    fi\n    eth1_rspns=`ifconfig eth1 2> /dev/null`\n    if [ \"x$eth1_rspns\" != \"x\" ] ; then\n"
            "      %c dhcpcd eth1\n      dummy=1\n    fi\n",
            c);
        t.put("  #  Enable these lines if Mode is Managed or Auto\n"
              "  #else\n"
              "  #  chkwirelessLink=`iwconfig eth1 |grep Link |awk '{print $2}'`\n"
              "  #  if [ \"x$chkwirelessLink\" != \"x\" ] ; then\n"
              "  #    echo $chkwirelessLink >/tmp/802.11.log\n"
              "  #    if [ \"$chkwirelessLink\" = \"Quality:0/92\" ] ; then\n"
              "  #      ifconfig eth1 down\n"
              "  #    fi\n"
              "  #  fi\n"
              "  fi\n");
    } else {
        // Here the else belongs to the outer start test, so the link check runs on stop: it logs
        // the quality and takes eth1 down when that reads 0/92. The ad-hoc text above has the same
        // check as comments and closes the start test with a plain fi.
        t.f("\n  fi\n  eth1_rspns=`ifconfig eth1 2> /dev/null`\n  if [ \"x$eth1_rspns\" != \"x\" ] ; then\n"
            "    %c dhcpcd eth1\n    dummy=1\n  fi\nelse\n"
            "  chkwirelessLink=`iwconfig eth1 |grep Link |awk '{print $2}'`\n"
            "  if [ \"x$chkwirelessLink\" != \"x\" ] ; then\n    echo $chkwirelessLink >/tmp/802.11.log\n"
            "    if [ \"$chkwirelessLink\" = \"Quality:0/92\" ] ; then\n      ifconfig eth1 down\n    fi\n   fi\nfi\n",
            c);
    }
    t.put("\n\n#if stopping: shutdown and reset modem\nif [ \"x$1\" = \"xstop\" ] ; then\n"
          "  /etc/init.d/pcmcia stop 2>/dev/null\n  if [ -f /var/run/dhcpcd-eth1.pid ] ; then\n"
          "    rm /var/run/dhcpcd-eth1.pid\n  fi\n  sleep 2\nfi\n");
    return t.str();
}

// Builds the network options. The file is sourced by a shell and the values stand between double
// quotes without escaping, so they must have passed bQuotedSafe.
std::string sNetworkOpts(const Wifi& w) {
    Text t;
    t.f("# W80211_VER=%d W80211_REV=%d\n", 1, 1);
    t.put("# PCMCIA network adapter options, sourced by the PCMCIA network script.\n"
          "#\n# ADDRESS is \"scheme,socket,instance,hwaddr\"; the first matching\n"
          "# pattern below sets the adapter's values.\n#\n"
          "case \"$ADDRESS\" in\n"
          "*,*,*,*)\n"
          "    INFO=\"Sample private network setup\"\n"
          "    # The interface's name, when it must not be the kernel's\n"
          "    NAMEIF=\"\"\n"
          "    # Transceiver selection, for some cards -- see 'man ifport'\n"
          "    IF_PORT=\"\"\n"
          "    # Use BOOTP [y/n]\n"
          "    BOOTP=\"n\"\n");
    t.f("\n    DHCP=\"%c\"\n    # If you need to explicitly specify a hostname for DHCP requests\n"
        "    DHCP_HOSTNAME=\"%s\"\n    # Host's IP address, netmask, network address, broadcast address\n    IPADDR=\"",
        w.dhcp, w.host.c_str());
    // Each kNext text closes the value before it and opens the next, so both arrays must keep the
    // same order. Entry 0 ends IPADDR and opens NETMASK; the last one opens DOMAIN, which is
    // filled after the loop. An unset address leaves its quotes empty.
    const Ip4* vals[5] = {&w.ip, &w.mask, &w.net, &w.bcast, &w.gw};
    static const char* const kNext[5] = {
        "\"\n    NETMASK=\"", "\"\n    NETWORK=\"", "\"\n    BROADCAST=\"",
        "\"\n    # Gateway address for static routing\n    GATEWAY=\"",
        "\"\n    # Things to add to /etc/resolv.conf for this interface\n    DOMAIN=\""};
    for (int i = 0; i < 5; ++i) {
        if (bSet1(*vals[i])) t.put(sIp(*vals[i]));
        t.put(kNext[i]);
    }
    t.put(w.domain);
    t.put("\"\n    SEARCH=\"\"\n    DNS_1=\"");
    t.put(w.dns[0]);
    t.put("\"\n    DNS_2=\"");
    t.put(w.dns[1]);
    t.put("\"\n    DNS_3=\"");
    t.put(w.dns[2]);
    t.put("\"\n    # NFS mounts, should be listed in /etc/fstab\n    MOUNTS=\"\"\n"
          "    # If you need to override the interface's MTU...\n    MTU=\"");
    t.put(w.mtu);
    t.put("\"\n    # For IPX interfaces, the frame type and network number\n    IPX_FRAME=\"\"\n    IPX_NETNUM=\"\"\n"
          "    # Extra stuff to do after setting up the interface\n    start_fn () { return; }\n"
          "    # Extra stuff to do before shutting down the interface\n    stop_fn () { return; }\n"
          "    # Card eject policy options\n    NO_CHECK=n\n    NO_FUSER=n\n    ;;\nesac\n");
    return t.str();
}

// Builds the wireless options, with one case branch for any ESSID and one for the configured card.
std::string sWirelessOpts(const Wifi& w) {
    // An empty value leaves its line in the file as a comment, so that the script's variable stays
    // unset.
    auto line = [](Text& t, const char* key, const std::string& v) {
        t.f("%s  %s=\"%s\"\n", v.empty() ? "# " : "", key, v.c_str());
    };
    Text t;
    t.f("# W80211_VER=%d W80211_REV=%d\n", 1, 1);
    t.put("# PCMCIA wireless options, sourced by the PCMCIA wireless script.\n"
          "#\n# ADDRESS is \"scheme,socket,instance,hwaddr\"; the first matching\n"
          "# pattern below sets the card's values.\n#\n"
          "case \"$ADDRESS\" in\n"
          "# An example:\n"
          "#*,*,*,00:60:1D:*)\n"
          "#    INFO=\"Wavelan\"\n"
          "#    ESSID=\"Example\"\n"
          "#    ;;\n");
    t.f("essidany,*,*,*)\n    INFO=\"Any ESSID\"\n    ESSID=\"%s\"\n    ;;\n", w.essid.c_str());
    t.put("# The configured card\n");
    t.f("\n%s)\n", w.card.c_str());
    line(t, "INFO", w.info);
    line(t, "ESSID", w.essid);
    line(t, "MODE", w.mode);
    line(t, "RATE", w.rate);
    t.put("# Setting all four keys: the first key, then \"[1] key <k2> [2]\" and so on,\n"
          "# and \"key [n]\" to pick the key in use.\n");
    // The whole key setup goes into one value, in iwconfig's own syntax. Keys "abcde" and "fghij"
    // with primary '2' give KEY="s:abcde [1] key s:fghij [2] key [2]". If the first key is empty
    // the line is a comment, whatever the others hold.
    t.f("%s  KEY=\"s:%s", w.key[0].empty() ? "# " : "", w.key[0].c_str());
    if (!w.key[1].empty()) t.f(" [1] key s:%s [2]", w.key[1].c_str());
    if (!w.key[2].empty()) t.f(" key s:%s [3]", w.key[2].c_str());
    if (!w.key[3].empty()) t.f(" key s:%s [4]", w.key[3].c_str());
    if (w.primary != 'X') t.f(" key [%c]", w.primary);
    t.put("\"\n");
    line(t, "CHANNEL", w.channel);
    line(t, "NWID", w.nwid);
    line(t, "FREQ", w.freq);
    t.put("# Sensitivity (cell size + roaming speed) : 1, 2, 3 : -70 (dbm)\n");
    t.f("  SENS=\"%s\"\n", w.sens.c_str());
    t.put("# Further settings, when the card needs them:\n"
          "#  IWCONFIG=\"\"\n#  RTS=\"\"\n#  FRAG=\"\"\n#  IWSPY=\"\"\n#  IWPRIV=\"\"\n");
    t.put("\n    ;;\n\nesac\n");
    return t.str();
}

// Builds the stanza for the interfaces file. With DHCP it is no more than a comment line.
// Otherwise the address, netmask and network are written even when zero, while broadcast, gateway
// and the wireless values appear only when set.
std::string sInterfaces(const Wifi& w) {
    Text t;
    t.put("\n\n");
    if (w.bDhcp) {
        t.put("\n# wlan0 using DHCP");
    } else {
        t.put("\niface wlan0 inet static");
        auto opt = [&](const char* key, const std::string& v) {
            if (!v.empty()) t.f("\n     %s %s", key, v.c_str());
        };
        opt("wireless_mode", w.mode);
        opt("wireless_essid", w.essid);
        opt("wireless_nwid", w.nwid);
        opt("wireless_key1", w.key[0]);
        opt("wireless_key2", w.key[1]);
        opt("wireless_key3", w.key[2]);
        opt("wireless_key4", w.key[3]);
        opt("wireless_rate", w.rate);
        opt("wireless_channel", w.channel);
        opt("wireless_freq", w.freq);
        opt("wireless_sens", w.sens);
        t.f("\n     address %s", sIp(w.ip).c_str());
        t.f("\n     netmask %s", sIp(w.mask).c_str());
        t.f("\n     network %s", sIp(w.net).c_str());
        if (bSet1(w.bcast)) t.f("\n     broadcast %s", sIp(w.bcast).c_str());
        if (bSet1(w.gw)) t.f("\n     gateway %s", sIp(w.gw).c_str());
    }
    t.put("\n");
    return t.str();
}

}  // namespace

// Decodes the fixed-layout wireless record into a Wifi, checks the texts, and only then writes
// files, so a text refused by those checks leaves no wireless file behind.
void vWriteW80211(const std::string& dir, std::FILE* log) {
    std::vector<uint8_t>& raw = M.net.w80211;
    // raw refers to the model's own vector, so the padding and the change of 'y' to 'Y' stay in
    // the model. The padding must come before raw.data() is taken, because a resize may move the
    // bytes. The address and flag reads below index the vector with no bounds check.
    if (raw.size() < W80211_SIZE) raw.resize(W80211_SIZE, 0);
    if (raw[0] == 'y') raw[0] = 'Y';
    UffObject o;
    o.pData = raw.data();
    o.uSize = static_cast<uint32_t>(raw.size());
    auto ip = [&](size_t off) { return Ip4{raw[off], raw[off + 1], raw[off + 2], raw[off + 3]}; };
    Wifi w;
    w.bDhcp = raw[0] == 'Y';
    // A flag character that is no letter or digit would land raw in a quoted value.
    w.dhcp = std::isalnum(raw[0]) ? static_cast<char>(raw[0]) : 'N';
    w.host = sText(o, 2, 64);
    // The offsets follow each other without gaps: five addresses of four bytes run from 66 to 85,
    // the domain takes 86 to 149, and the three DNS names start at 150, 214 and 278. Changing one
    // length would shift the fields after it.
    w.ip = ip(66), w.mask = ip(70), w.net = ip(74), w.bcast = ip(78), w.gw = ip(82);
    w.domain = sText(o, 86, 64);
    for (int k = 0; k < 3; ++k) w.dns[k] = sText(o, 150 + 64 * static_cast<size_t>(k), 64);
    w.mtu = sText(o, 342, 6);
    w.card = sText(o, 348, 64);
    w.info = sText(o, 412, 64);
    w.essid = sText(o, 476, 64);
    w.nwid = sText(o, 540, 64);
    for (int k = 0; k < 4; ++k) w.key[k] = sText(o, 604 + 64 * static_cast<size_t>(k), 64);
    // A primary key character that is no letter or digit becomes 'X', which makes sWirelessOpts
    // leave out the key choice.
    w.primary = std::isalnum(raw[860]) ? static_cast<char>(raw[860]) : 'X';
    w.mode = sText(o, 862, 64);
    w.rate = sText(o, 926, 64);
    w.channel = sText(o, 990, 64);
    w.freq = sText(o, 1054, 64);
    w.sens = sText(o, 1118, 50);
    // The commands lie 128 bytes apart, but only the first 114 bytes of each are read. Command 2
    // starts at 1182 + 256 = 1438.
    for (int k = 0; k < 15; ++k) w.cmd[k] = sText(o, 1182 + 128 * static_cast<size_t>(k), 114);

    // The texts that end up between double quotes, each with the name used in the report. The
    // entries point into w, so the table must be built after decoding. The card address is not in
    // it because it is used as a pattern and has its own check below.
    const struct {
        const char* what;
        const std::string* text;
        bool bSecret;
    } kChecked[] = {
        {"Wireless DHCP host name", &w.host, false}, {"Wireless domain", &w.domain, false},
        {"Wireless DNS server", &w.dns[0], false},   {"Wireless DNS server", &w.dns[1], false},
        {"Wireless DNS server", &w.dns[2], false},   {"Wireless MTU", &w.mtu, false},
        {"Wireless information", &w.info, false},    {"ESSID", &w.essid, false},
        {"NWID", &w.nwid, false},                    {"Wireless key", &w.key[0], true},
        {"Wireless key", &w.key[1], true},           {"Wireless key", &w.key[2], true},
        {"Wireless key", &w.key[3], true},           {"Wireless mode", &w.mode, false},
        {"Wireless rate", &w.rate, false},           {"Wireless channel", &w.channel, false},
        {"Wireless frequency", &w.freq, false},      {"Wireless sensitivity", &w.sens, false},
    };
    // The first refused text ends the whole call, so at most one of them is reported.
    for (const auto& c : kChecked) {
        if (!bQuotedSafe(*c.text)) {
            vRefuse(log, c.what, *c.text, "the wireless files", c.bSecret);
            return;
        }
    }
    if (!bCasePattern(w.card)) {
        vRefuse(log, "Wireless card address", w.card, "the wireless files");
        return;
    }
    // The mode stands bare on the iwconfig line only when it is ad-hoc; the
    // others go into quoted values and the interfaces stanza.
    bPutFile(dir + "/vexil_pcmcia", sPcmcia(w));
    bPutFile(dir + "/network.opts", sNetworkOpts(w));
    if (bSet1(w.ip)) {
        const Ip4 n{uint8_t(w.ip[0] & w.mask[0]), uint8_t(w.ip[1] & w.mask[1]), uint8_t(w.ip[2] & w.mask[2]),
                    uint8_t(w.ip[3] & w.mask[3])};
        bAppendFile(dir + "/networks", "LAN_B " + sIp(n) + "\n");
    }
    bPutFile(dir + "/wireless.opts", sWirelessOpts(w), true);
    // Appended, not replaced, so earlier stanzas in interfaces are kept; a second run over the
    // same directory adds this one again.
    bAppendFile(dir + "/interfaces", sInterfaces(w));
    Text s;
    s.put("#!/bin/sh\n# S48wlan0\n# 802.11 custom script commands from Vantrel object 80211Lite");
    // The same commands also go into vexil_pcmcia. Here each non-empty one gets its own line, in
    // record order.
    for (const std::string& c : w.cmd)
        if (!c.empty()) s.f("\n%s", c.c_str());
    bPutFile(dir + "/S48wlan0", s.str());
}

}  // namespace uff
