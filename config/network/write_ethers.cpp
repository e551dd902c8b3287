// The unit's Linux network configuration: interfaces and the per-interface
// files, MultiHome aliases, the login banners, the second-Ethernet files,
// the gateway and static-route files, hostname and hosts. Every file goes
// into the boot-file directory I, never the machine's own /etc.
#include <cstring>
#include <string>
#include <vector>

#include "build/writers.hpp"
#include "build/build_steps.hpp"
#include "build/writers_pending.hpp"
#include "front/report.hpp"
#include "model/model.hpp"
#include "network/net_text.hpp"
#include "network/net_writers.hpp"
#include "saltrune/sys_path.hpp"

namespace uff {

namespace {

// Reads the interface, alias, PPP and route lists of the model and renders them as network
// configuration text. vWriteEthers drives the work: it collects the Ethernet nodes once, then
// passes them to the builders, each of which fills a Text and puts one or more files. The order
// matters for the networks file, which is put anew for the first Ethernet and then only appended
// to. Address arithmetic, the key lines for static addresses and the route lookup are shared
// helpers, so the different files describe an interface alike.
constexpr int VER = 1, REV = 1;

// Network address: each octet is ANDed with its mask octet, so 77 under a mask of 240 gives 64.
// The casts are needed because the operators work in int and braces do not allow narrowing.
Ip4 xAnd(const Ip4& a, const Ip4& m) { return {uint8_t(a[0] & m[0]), uint8_t(a[1] & m[1]), uint8_t(a[2] & m[2]), uint8_t(a[3] & m[3])}; }
// Broadcast address: the host bits are set, so 77 under a mask of 240 gives 79. ~m is a negative
// int, and the cast keeps its low eight bits.
Ip4 xBcast(const Ip4& a, const Ip4& m) {
    return {uint8_t(a[0] | ~m[0]), uint8_t(a[1] | ~m[1]), uint8_t(a[2] | ~m[2]), uint8_t(a[3] | ~m[3])};
}
bool bZero(const Ip4& a) { return !a[0] && !a[1] && !a[2] && !a[3]; }

// The first option that is set wins, so the order of the tests decides when several are set.
const char* sCaption() {
    if (S.bOpt(OPT_MOLTRAZE_400)) return "Moltraze 400";
    if (S.bOpt(OPT_MOLTRAZE_PROJECT)) return "Moltraze";
    if (S.bOpt(OPT_TESSIK_PROJECT)) return "MoltrazeLink";
    return "Saltrune";
}

// Only the first node of the route list is used. The static empty vector lets the function return
// a reference even when there is no node.
const std::vector<RouteEntry>& vecRoutes() {
    static const std::vector<RouteEntry> none;
    return M.net.routes.empty() ? none : M.net.routes.head()->entries;
}

// Collects pointers in list order; they point into the model and hold only while its Ethernet list
// is left unchanged. The builders treat element 0 as the first interface.
std::vector<const EthernetNode*> vecEthers() {
    std::vector<const EthernetNode*> v;
    for (const EthernetNode& n : M.net.ethers) v.push_back(&n);
    return v;
}

// Writes one static stanza. Without an address every line starts with "#", so the stanza stays as
// a commented template while vInterfaces leaves the dhcp line active.
void vStanza(Text& t, const EthernetNode& n) {
    const char* X = bIpSet(n.ip) ? "\n" : "\n#";
    t.f("%siface eth%d inet static", X, n.lNumber);
    t.f("%s     address %s", X, sIp(n.ip).c_str());
    t.f("%s     netmask %s", X, sIp(n.mask).c_str());
    t.f("%s     network %s", X, sIp(xAnd(n.ip, n.mask)).c_str());
    t.f("%s     broadcast %s", X, sIp(xBcast(n.ip, n.mask)).c_str());
    // The node's own gateway comes first, then the first route of the same domain whose mask
    // starts with 0. With neither, the text ends without a newline, so whatever follows has to
    // begin with one.
    if (bIpSet(n.gw)) {
        t.f("%s     gateway %s\n", X, sIp(n.gw).c_str());
        return;
    }
    for (const RouteEntry& e : vecRoutes()) {
        if (std::strcmp(e.acDomain, n.acName) == 0 && e.mask[0] == 0) {
            t.f("%s    gateway %s\n", X, sIp(e.gw).c_str());
            return;
        }
    }
}

// Writes the KEY=value lines for a static address. Network and broadcast are derived from address
// and mask; the MultiHome files leave the network line out.
void vStaticLines(Text& t, const Ip4& ip, const Ip4& mask, bool bNetwork) {
    t.f("IPADDR=%s  # REPLACE with your Ether address\n", sIp(ip).c_str());
    t.f("NETMASK=%s  # REPLACE with your Subnet Mask\n", sIp(mask).c_str());
    if (bNetwork) t.f("NETWORK=%s   # REPLACE with your network address!\n", sIp(xAnd(ip, mask)).c_str());
    t.f("BROADCAST=%s  # REPLACE with your broadcast address, if you\n"
        "                   # have one. If not, leave blank and edit below.\n",
        sIp(xBcast(ip, mask)).c_str());
}

// Needs at least one Ethernet node, since eth[0] is read without a test; vWriteEthers calls it
// only then.
void vInterfaces(const std::string& I, const std::vector<const EthernetNode*>& eth) {
    const bool bScript = S.bOpt(OPT_MULTI_HOME_SCRIPT);
    Text t;
    t.f("# /etc/network/interfaces -- configuration file for ifup(8), ifdown(8)\n\n"
        "# interfaces to bring up automatically\nauto lo eth%d",
        eth[0]->lNumber);
    for (size_t i = 1; i < eth.size(); ++i) t.f(" eth%d ", eth[i]->lNumber);
    // Aliases are listed here only when the MultiHome script option is off. The same test guards
    // their stanzas below, so a name on the auto line has its stanza.
    if (!bScript)
        for (const AliasNode& m : M.net.mhomes)
            for (size_t k = 0; k < m.entries.size(); ++k)
                t.f(" eth%01d:%d", m.lIface, static_cast<int>(m.entries.size() - k));
    t.put("\n\n# The loopback interface\niface lo inet loopback\n\n# Startup any DHCP on ethernet devices\n");
    // The opposite of vStanza: the dhcp line is commented out when the interface has an address,
    // so one of the two forms is active for each interface.
    for (const EthernetNode* n : eth) t.f("%siface eth%d inet dhcp\n", bIpSet(n->ip) ? "# " : "", n->lNumber);
    // wlan0 needs a nonzero count and a setting that begins with y or Y.
    if (M.wNum80211 && !M.net.w80211.empty() && (M.net.w80211[0] == 'y' || M.net.w80211[0] == 'Y'))
        t.put("iface wlan0 inet dhcp\n\n");
    t.put("\n# Static interface for the first ethernet interface, comment\n# out the above and uncomment this\n");
    const EthernetNode& first = *eth[0];
    vStanza(t, first);
    if (S._sCustomer == "Vorn_Holt" && first.uCardType != 100) t.f("\n%s    mtu 1340\n", bIpSet(first.ip) ? "\n" : "\n#");
    // For card type 100 the card address and interrupt fields carry the MTU and MRU. Values up to
    // 255 are ignored: 1400 gives an mtu line, 5 gives none.
    if (first.uCardType == 100) {
        if (first.uCardAddr > 255) t.f("\n\t    mtu %d\n", first.uCardAddr);
        if (first.uCardIrq > 255) t.f("\n\t    mru %d\n", first.uCardIrq);
    }
    for (size_t i = 1; i < eth.size(); ++i) {
        t.put("\n# Static interface for the second ethernet interface, comment\n# out the above and uncomment this\n");
        vStanza(t, *eth[i]);
    }
    if (!bScript && !M.net.mhomes.empty()) {
        t.put("\n\n# Static interfaces for the MultiHome interfaces\n");
        for (const AliasNode& m : M.net.mhomes) {
            // Aliases are numbered downwards: of three entries the first is :3 and the last is :1.
            // The auto line above and vMultiHome use the same formula, and all three have to stay
            // alike.
            for (size_t k = 0; k < m.entries.size(); ++k) {
                const AliasEntry& e = m.entries[k];
                t.f("\niface eth%01d:%d inet static", m.lIface, static_cast<int>(m.entries.size() - k));
                t.f("\n     address %s", sIp(e.ip).c_str());
                t.f("\n     netmask %s", sIp(e.mask).c_str());
                t.f("\n     network %s\n", sIp(xAnd(e.ip, e.mask)).c_str());
                if (bIpSet(e.gw))
                    t.f("\n     gateway %s\n", sIp(e.gw).c_str());
                else
                    t.f("\n#     gateway %d.%d.%d.%d\n", e.ip[0], e.ip[1], e.ip[2], e.ip[3] + 1);
            }
        }
    }
    t.put("\n");
    bPutFile(I + "/interfaces", t.str());
}

// Writes the settings file of one interface, named after its number. Without an address it holds
// USEDHCP=yes in place of the static lines. The version in the heading prints as 1.001.
void vEthFile(const std::string& I, const EthernetNode& n) {
    Text t;
    t.f("#\n# etc/config/network/interfaces/eth?.\n# Translate Ether Ver %d.%03d\n# Routes Table    Ver %d.%03d\n",
        VER, REV, VER, REV);
    t.f("DEVICE=eth%01d\n", n.lNumber);
    if (bIpSet(n.ip))
        vStaticLines(t, n.ip, n.mask, true);
    else
        t.put("USEDHCP=yes\n");
    bPutFile(I + "/eth" + std::to_string(n.lNumber), t.str());
}

// Writes one settings file per alias and collects an ifconfig line for each in a single script.
// The files are written whether or not the script option is set; that option only decides if
// vInterfaces lists the aliases too.
void vMultiHome(const std::string& I) {
    Text s;
    s.put("#!/bin/sh\n# S42multihome script to replace limited busybox/ifup utility\n\n");
    for (const AliasNode& m : M.net.mhomes) {
        const int count = static_cast<int>(m.entries.size());
        // Adds one forced alias to eth1, numbered one above the highest: with three entries it is
        // eth1:4. It is added only if eth1 has a MultiHome node.
        if (M.fAppendMHome && m.lIface == 1) {
            Ip4 ip{}, mask{};
            // The eight bytes hold the address in the first four and the mask in the last four.
            std::memcpy(ip.data(), M.abForceEth1_2, 4);
            std::memcpy(mask.data(), M.abForceEth1_2 + 4, 4);
            s.f("ifconfig eth1:%d %s ", count + 1, sIp(ip).c_str());
            s.f("netmask %s \n", sIp(mask).c_str());
        }
        for (int k = 0; k < count; ++k) {
            const AliasEntry& e = m.entries[static_cast<size_t>(k)];
            const int alias = count - k;
            Text t;
            t.put("#\n# MultiHome etc/config/network/interfaces/ethX_?.\n");
            t.f("# Translate MultiHome Ver %d.%03d\n", VER, REV);
            t.f("DEVICE=eth%01d:%d\n", m.lIface, alias);
            vStaticLines(t, e.ip, e.mask, false);
            t.f("# route add %s\n", sIp(e.gw).c_str());
            // The file name has an underscore where the device name has a colon: eth1:3 goes into
            // eth1_3.
            bPutFile(I + "/eth" + std::to_string(m.lIface) + "_" + std::to_string(alias), t.str());
            s.f("ifconfig eth%d:%d ", m.lIface, alias);
            s.f("%s ", sIp(e.ip).c_str());
            s.f("netmask %s \n", sIp(e.mask).c_str());
        }
    }
    s.put("\n");
    bPutFile(I + "/S42multihome", s.str());
}

// One banner; bNet: issue.net.
std::string sBanner(bool bNet) {
    const SystemRecord& sys = M.sys.SaltruneSys;
    // The name may fill its array with no terminating zero, so the length is bounded by the array
    // size.
    const std::string sysName(sys.name, strnlen(sys.name, sizeof sys.name));
    const std::string name = sSystemName();
    const EthernetNode* eth = M.net.ethers.head();
    const PppNode* ppp = M.net.ppps.head();
    Text t;
    const std::string& on = M.sys._pSignon;
    // Without a sign-on text a standard banner is built, showing the first Ethernet address, else
    // the first PPP address, else a note that there is none.
    if (on.empty()) {
        t.f("    <<<< Kestrow Linux %s >>>>\nName: (%s)  Unit: (%d)  ", sCaption(), name.c_str(), sys.number);
        if (eth)
            t.f("Eth0-IP: %s\n", sIp(eth->ip).c_str());
        else if (ppp)
            t.f("PPP-IP: %s\n", sIp(ppp->ip).c_str());
        else
            t.put(bNet ? "No Network\n" : "No Networks\n");
        // The doubled backslashes leave \m, \n, \o and \r in the file, which the login program
        // replaces when it shows the banner.
        t.put("\\m \\n.\\o \\r \n");
        return t.str();
    }
    // Copies the sign-on text and expands its codes, a backslash, "A" and a letter. With unit
    // number 7, "Unit\AN" becomes "Unit (7)". A backslash before any other character is dropped
    // and that character kept, so two backslashes followed by n leave \n for the login program. A
    // code cut off by the end of the text ends the banner.
    for (size_t i = 0; i < on.size(); ++i) {
        if (on[i] != '\\') {
            t.f("%c", on[i]);
            continue;
        }
        if (i + 1 >= on.size()) break;
        if (on[i + 1] != 'A') {
            t.f("%c", on[++i]);
            continue;
        }
        if (i + 2 >= on.size()) break;
        const char letter = on[i + 2];
        // Stands on the letter now; the loop's own step moves past it. A letter without a case
        // below is swallowed and prints nothing.
        i += 2;
        switch (letter) {
            case 'B':
                t.f("    << Kestrow Linux %s >>\n", sCaption());
                if (bNet) t.put("\\m \\n.\\o \\r \n");
                break;
            case 'D': t.f(" %s", "DATE OF UFF"); break;
            case 'I':
                t.f("    <<<< Kestrow Linux %s >>>>\nName: (%s)  Unit: (%d)  ", sCaption(), sysName.c_str(), sys.number);
                if (eth)
                    t.f(" Eth0-IP (%s)\n", sIp(eth->ip).c_str());
                else if (ppp)
                    t.f(" PPP-IP (%s)\n", sIp(ppp->ip).c_str());
                else
                    t.put(" No Networks\n");
                if (!bNet) t.put("\\m \\n.\\o \\r \n");
                break;
            case 'J': t.put("... What is the difference between a rock?\n"); break;
            case 'M': {
                // Bound by reference so that sizeof gives the size of the array and not that of a
                // pointer.
                const auto& a = M.mq.xGarvockPub.login.acAccount;
                t.f(" MQlogin=%s", std::string(a, strnlen(a, sizeof a)).c_str());
                break;
            }
            case 'N': t.f(" (%d)", sys.number); break;
            default: break;
        }
    }
    return t.str();
}

// Writes one file for each address of a serial Ethernet port and appends its network to networks.
// Counting differs by place: for port 2 the second address is device seth2:2, file seth2_2 and
// network name SETH2_1, while the first has the plain device name seth2.
void vSethFiles(const std::string& I, const SEthernetNode& n) {
    const int P = static_cast<int>(n.uPort);
    for (size_t k = 0; k < n.mhome.size(); ++k) {
        const AliasEntry& e = n.mhome[k];
        Text t;
        t.put("#\n# etc/config/network/interfaces/seth?.\n");
        t.f("# Translate Serial Ether Ver %d.%03d\n", VER, REV);
        if (k == 0)
            t.f("DEVICE=seth%01d\n", P);
        else
            t.f("DEVICE=seth%01d:%d\n", P, static_cast<int>(k + 1));
        if (bIpSet(e.ip)) {
            vStaticLines(t, e.ip, e.mask, true);
            t.f("BAUD=%d\n", n.uBaud);
            t.f("WORDLEN=%d\n", n.uBits);
            t.f("STOPBITS=%d\n", n.uStop);
            // 0 is none and 1 is odd; any other value is written as even.
            t.f("PARITY=%s\n", n.uParity == 0 ? "n" : n.uParity == 1 ? "o" : "e");
            t.f("ALLMULTI=%s\n", n.lMulticast ? "yes" : "no");
            t.f("PROMISC=%s\n", "no");
        } else {
            t.put("USEDHCP=yes\n");
        }
        bPutFile(I + "/seth" + std::to_string(P) + "_" + std::to_string(k + 1), t.str());
        Text w;
        w.f("# Add any other network address!\nSETH%d_%d %s\n", P, static_cast<int>(k), sIp(xAnd(e.ip, e.mask)).c_str());
        // Appended, so that the LAN names vWriteEthers has already put there are kept.
        bAppendFile(I + "/networks", w.str());
    }
}

// Looks for one default gateway: first a route with zero destination and a mask that starts with
// 0, then the first Ethernet's own gateway, then the second's, which counts only when there are
// exactly two interfaces. If none is set, no GATEWAY line is written.
void vGatewayFile(const std::string& I, const std::vector<const EthernetNode*>& eth, std::FILE* log) {
    (void)log;
    Text t;
    t.f("#\n# etc/config/network/routes/gateway\n# Translate Ether Ver %d.%03d\n", VER, REV);
    bool bWritten = false;
    if (!vecRoutes().empty()) {
        for (const RouteEntry& e : vecRoutes()) {
            if (bZero(e.dest) && e.mask[0] == 0) {
                t.f("GATEWAY=%s\n", sIp(e.gw).c_str());
                bWritten = true;
                // The first default route wins; later ones appear only in sroutes.
                break;
            }
        }
        if (!bWritten) {
            t.put("\n");
            if (S.DbgFlg) {
                const PppNode* p = M.net.ppps.head();
                vDbg("Domain %s has no routing Info, assume none\n", p ? sShown(p->acDomain).c_str() : "No_Domain");
            }
        }
    }
    // Without Ethernet the commented example is added even if the route table gave a gateway
    // above.
    if (eth.empty()) {
        t.put("# GATEWAY=10.1.1.1  # <=Example default gateway\n");
    } else if (!bWritten) {
        const EthernetNode* g = nullptr;
        if (bIpSet(eth[0]->gw))
            g = eth[0];
        else if (eth.size() == 2 && bIpSet(eth[1]->gw))
            g = eth[1];
        if (g) t.f("GATEWAY=%s       # REPLACE with your gateway address!\n", sIp(g->gw).c_str());
    }
    t.put("# Special Routes??\n");
    bPutFile(I + "/gateway", t.str());
}

// Writes one route command per table entry. The metric field also selects the device: above 99 it
// is eth plus the rest, from 90 to 99 it is ppp plus the rest, and below that it is a real metric.
// So 101 means eth1, 92 means ppp2 and 5 means metric 5.
void vSroutes(const std::string& I, const std::vector<const EthernetNode*>& eth) {
    // With the option set the ppp range starts at 91, and 90 counts as an ordinary metric.
    const uint32_t F = S.bOpt(OPT_PPP_METRIC_91) ? 1 : 0;
    Text t;
    t.put("# !/bin/sh\n# etc/network/sroutes  ...or...\n# etc/config/network/routes/sroutes  Static Routes\n");
    t.f("# Translate Ether Ver %d.%03d\n", VER, REV);
    for (const RouteEntry& e : vecRoutes()) {
        // A default route has a command of its own, in which the field is written as a plain
        // metric and no device is derived from it.
        if (bZero(e.dest) && e.mask[0] == 0) {
            t.f("# Default GATEWAY=%s\n", sIp(e.gw).c_str());
            t.f("route add default gw %s metric %d\n", sIp(e.gw).c_str(), e.uMetric);
            continue;
        }
        // The last mask octet alone marks a host route.
        const bool bHost = e.mask[3] == 255;
        t.f("route add %s ", bHost ? "-host" : "-net");
        // A network target has its host bits cleared, because the route command rejects a -net
        // address that does not fit its netmask.
        t.f(" %s ", sIp(bHost ? e.dest : xAnd(e.dest, e.mask)).c_str());
        if (!bHost) t.f("netmask %s ", sIp(e.mask).c_str());
        const uint32_t m = e.uMetric;
        if (m > 99) {
            if (bIpSet(e.gw))
                t.f("gw %s dev eth%d\n", sIp(e.gw).c_str(), m - 100);
            else
                t.f(" dev eth%d\n", m - 100);
        } else if (m < 90 + F) {
            t.f("gw %s metric %d\n", sIp(e.gw).c_str(), m);
        } else if (bIpSet(e.gw)) {
            t.f("gw %s dev ppp%d\n", sIp(e.gw).c_str(), m - 90);
        } else {
            t.f(" dev ppp%d\n", m - 90);
        }
    }
    t.put("\n");
    if (vecRoutes().empty() && eth.empty()) t.put("# route add 10.10.10.0 netmask 255.255.255.0 172.16.2.8 <=Sample\n");
    t.put("# Special Routes??\n");
    bPutFile(I + "/sroutes", t.str());
}

}  // namespace

std::string sSystemName() { return sLongSystemName(); }

// Returns the first route whose domain matches exactly, or null. The pointer leads into the
// model's route list and is not the caller's to free.
const RouteEntry* pDomainRoute(const char* domain) {
    for (const RouteEntry& e : vecRoutes())
        if (std::strcmp(e.acDomain, domain) == 0) return &e;
    return nullptr;
}

// Writes the hostname file, the script that edits hosts and the edited hosts itself. A refused
// name leaves all of them unwritten. ip may be null, in which case a fixed address stands in.
void vWriteHostFiles(const std::string& I, const Ip4* ip, std::FILE* log) {
    const std::string name = sSystemName();
    // The name goes between double quotes of a sourced file and into hosts.
    if (!bQuotedSafe(name) || name.find('\'') != std::string::npos) {
        vRefuse(log, "System name", name, "hostname and hosts");
        return;
    }
    Text h;
    h.f("#\n# etc/config/network/hostname\n# Translate Ether Ver %d.%03d\n", VER, REV);
    // The option selects a bare name on its own line; otherwise the file is an assignment to be
    // sourced by a shell.
    if (S.bOpt(OPT_NOT_2_4_KERNEL))
        h.f("# REPLACE with your own HOSTNAME!\n%s\n", name.c_str());
    else
        h.f("HOSTNAME=\"%s\"       # REPLACE with your own HOSTNAME!\n", name.c_str());
    bPutFile(I + "/hostname", h.str());

    // The script is kept for the unit; the build edits its hosts copy itself.
    const std::string qi = sShQuote(I);
    const std::string addr = ip ? sIp(*ip) : "192.1.1.1";
    const std::string drop = ip ? addr : "255.255.255.255";
    Text s;
    s.put("#!/bin/sh\n# Script to modify hosts file with current IP addr/SysName\n");
    // -F takes the pattern literally, so the dots of an address match only dots, and -w keeps a
    // name from matching inside a longer word. The name is dropped in the first pass, the address
    // in the second.
    s.f("grep -v -w -F -e %s %s/hosts > %s/hosts.modname\n", sShQuote(name).c_str(), qi.c_str(), qi.c_str());
    s.f("grep -v -w -F -e %s %s/hosts.modname > %s/hosts\n", drop.c_str(), qi.c_str(), qi.c_str());
    s.f("echo %s >> %s/hosts\n", sShQuote(addr + "  " + name).c_str(), qi.c_str());
    bPutFile(I + "/hosts.modsh", s.str());

    // Does in memory what the script does: drop lines with the name, then lines with the address,
    // then append the new pair. The result of the read is ignored, so if it yields no text, hosts
    // holds just the appended line.
    std::string hosts;
    (void)bReadAll(saltrune::sSysPath("/etc/hosts"), hosts);
    hosts = sDropWordLines(hosts, name);
    // Holds the state after the first pass, as the script's intermediate file does.
    bPutFile(I + "/hosts.modname", hosts);
    hosts = sDropWordLines(hosts, drop);
    hosts += addr + "  " + name + "\n";
    bPutFile(I + "/hosts", hosts);
}

// Runs every network writer in turn. Only the first two Ethernet nodes get a settings file and a
// LAN name, while interfaces lists them all.
void vWriteEthers(void* node, const std::string& I, std::FILE* log) {
    (void)node;  // the list is walked from its head
    const std::vector<const EthernetNode*> eth = vecEthers();
    if (!eth.empty()) {
        vInterfaces(I, eth);
        vEthFile(I, *eth[0]);
        Text nw;
        nw.f("# Add any other network address!\nLAN_A %s\n", sIp(xAnd(eth[0]->ip, eth[0]->mask)).c_str());
        // Puts the file anew, so this has to come before the appends for LAN_B and the serial
        // Ethernet ports.
        bPutFile(I + "/networks", nw.str());
    }
    if (eth.size() >= 2) {
        vEthFile(I, *eth[1]);
        Text nw;
        nw.f("LAN_B %s\n", sIp(xAnd(eth[1]->ip, eth[1]->mask)).c_str());
        bAppendFile(I + "/networks", nw.str());
    }
    if (!M.net.mhomes.empty()) vMultiHome(I);
    bPutFile(I + "/issue", sBanner(false));
    bPutFile(I + "/issue.net", sBanner(true));
    for (const SEthernetNode& n : M.net.sethers) {
        vSethFiles(I, n);
        vWriteSethProxyArp(n, I);
    }
    vWritePppFiles(I, log);
    vGatewayFile(I, eth, log);
    vSroutes(I, eth);
    if (!eth.empty()) {
        vWriteHostFiles(I, &eth[0]->ip, log);
    } else {
        // Null tells vWriteHostFiles that there is no Ethernet address to enter.
        vWriteHostFiles(I, nullptr, log);
    }
}

}  // namespace uff
