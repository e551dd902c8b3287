// The router family's objects: TLS tunnels, VPN clients, the web-fetch
// settings, zebra and RIP, the firewall, DHCP server, relay and forwarder,
// NTP servers and clients, DNS, SNMP and the router's key=value settings.
// Every body reports at every print level. Fields past a short object read
// as zero or empty; byte-counted tables stop at the object's end.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "channel/decode_channel.hpp"
#include "front/console.hpp"
#include "front/object_fields.hpp"
#include "front/report.hpp"
#include "front/uff_object.hpp"
#include "model/model.hpp"
#include "netsvc/netsvc_rows.hpp"

namespace uff {

namespace {

// Width in bytes of one script line entry, the same in every object here that carries script
// lines.
constexpr size_t SCRIPT_LINE = 81;
// Length of the keyword "openconnect"; the instance number in the object's name starts after it.
constexpr size_t CISCO_KEYWORD = 11;

// Takes the four bytes in stored order, first octet first, so no byte order conversion is
// involved.
Ip4 xIp(const UffObject& o, size_t off) {
    return {u8At(o, off), u8At(o, off + 1), u8At(o, off + 2), u8At(o, off + 3)};
}

void vIp(const char* caption, const Ip4& a) {
    cprintf("\n  %-22s: %d.%d.%d.%d", caption, a[0], a[1], a[2], a[3]);
}

// Walks the byte-counted table at off: f gets each entry's offset while the
// count has bytes left. Returns the offset after the last entry walked; an
// entry that would start past the object's end stops the walk with a line.
template <class F>
size_t uWalk(const UffObject& o, size_t off, size_t entry, F f, int32_t* count = nullptr) {
    // The count is in bytes, not entries, and is handed out as stored, before any cut. Zero or a
    // negative count calls f for no entry and only steps over the four count bytes.
    const int32_t n = i32At(o, off);
    if (count) *count = n;
    off += 4;
    // A count that is not a multiple of the entry size still walks the last part as a full entry:
    // 100 bytes of 81-byte entries give two calls, and the returned offset lies 162 bytes after
    // the count. The 64-bit counter cannot overflow when an entry is subtracted.
    for (int64_t left = n; left > 0; left -= static_cast<int64_t>(entry)) {
        // Only the start of an entry is tested. One that starts inside the object and ends beyond
        // it is still passed to f, whose field reads then give zero or empty for the lacking part.
        // After a cut the offset is at or past the end, so tables read from there come out empty.
        if (off >= o.uSize) {
            vReportError("\nERROR: @@%s@@ table of %d bytes runs past the object's end; cut there\n", o.shown, n);
            break;
        }
        f(off);
        off += entry;
    }
    return off;
}

// Moves off past the table, so calls in a row read tables that lie back to back. They must be made
// in the order in which the object stores them.
std::vector<std::string> vLines(const UffObject& o, size_t& off, int32_t* count = nullptr) {
    std::vector<std::string> lines;
    off = uWalk(o, off, SCRIPT_LINE, [&](size_t at) { lines.push_back(sText(o, at, SCRIPT_LINE)); }, count);
    return lines;
}

// Like vLines, but for entries of a width the caller gives and without handing out the byte count.
std::vector<std::string> vNames(const UffObject& o, size_t& off, size_t width) {
    std::vector<std::string> names;
    off = uWalk(o, off, width, [&](size_t at) { names.push_back(sText(o, at, width)); });
    return names;
}

}  // namespace

// ------------------------------------------------------------------ tunnels

void vBodySTunnel(UffObject& o) {
    vReportHeader(o);
    STunnelRecord t;
    // Nothing after the script has a fixed offset. With a script of 162 bytes the lines start at 4
    // and 85, the mode at 166 and the connection table's count at 173.
    size_t off = 0;
    t.script = vLines(o, off, &t.lScriptBytes);
    t.sClientMode = sText(o, off, 7);
    off += 7;
    off = uWalk(
        o, off, 131,
        [&](size_t at) {
            // The three texts of 17, 49 and 65 bytes make up the 131-byte entry; the entry size
            // given to uWalk has to change with them.
            t.conns.push_back({sText(o, at, 17), sText(o, at + 17, 49), sText(o, at + 66, 65)});
        },
        &t.lConnBytes);
    // The number shown here, like the one for the connection table, is the configured byte count
    // and not the number of entries, so it can differ from what is listed when the table was cut.
    cprintf("\n\n  Custom STunnel Configuration Script [%d] bytes\n", t.lScriptBytes);
    for (const std::string& l : t.script) cprintf("\n%s", l.c_str());
    cprintf("\n\nClient Mode=%s\n", t.sClientMode.c_str());
    cprintf("\n Connection Table [%d]\n", t.lConnBytes);
    for (const auto& c : t.conns) cprintf("\n  [%s] <%s> (%s)", c.sName.c_str(), c.sAccept.c_str(), c.sConnect.c_str());
    // The record is moved out, so this has to follow the last use of t in the report. A later
    // object of this kind replaces the record, and the flag stays 1.
    M.nsv.pHeadZukSTunnel = std::move(t);
    M.wZUK_STunnel = 1;
}

namespace {

// Unknown values get a text too; the caller prints the number beside it so that the stored value
// is still visible.
const char* sAuthName(uint16_t a) {
    switch (a) {
        case 0: return "Certificate";
        case 1: return "PrivateKeys";
        case 2: return "User/Password";
        default: return "? Unknown";
    }
}

// The VPN client arrays hold as many clients as an instance byte numbers.
constexpr size_t CISCO_MAX = 256;

}  // namespace

void vBodyOpenConnect(UffObject& o) {
    vReportHeader(o);
    VpnClientRecord c;
    // The instance comes from the object's name, not from its data, and is cut to one byte.
    c.bInstance = static_cast<uint8_t>(lNameNumber(o.name, CISCO_KEYWORD));
    c.wType = u16At(o, 0);
    c.sServer = sText(o, 2, 128);
    c.iDelay = i16At(o, 130);
    c.iDpdIdle = i16At(o, 132);
    c.wAuth = u16At(o, 134);
    c.sKeyFile = sText(o, 136, 41);
    c.sUser = sText(o, 177, 41);
    c.sPassword = sText(o, 218, 41);
    c.sCaFile = sText(o, 259, 41);
    c.wPfs = u16At(o, 300);
    c.iCompression = i16At(o, 302);
    c.wPort = u16At(o, 304);
    // The fixed part ends at 306, where the cipher table's count stands. The script table follows
    // directly, so its place depends on the offset returned here.
    size_t off = uWalk(o, 306, 31, [&](size_t at) { c.ciphers.push_back(sText(o, at, 31)); });
    c.lines = vLines(o, off);
    cprintf("\n\n\r  Connection Type  : %s\n", c.wType ? "OnDemand" : "Automatic");
    cprintf("  VPN Server       : %s\n", c.sServer.c_str());
    cprintf("  Connection Delay : %d seconds\n", c.iDelay);
    cprintf("  Peer DetectIdle  : %d seconds\n", c.iDpdIdle);
    cprintf("  AuthenticateType : %s (%d)\n", sAuthName(c.wAuth), c.wAuth);
    cprintf("  Key/Cert FileName: %s\n", c.sKeyFile.c_str());
    cprintf("  User Name        : %s\n", c.sUser.c_str());
    // Passwords reach the report only through sMask; the record keeps the text as read.
    cprintf("  User Password    : %s\n", sMask(c.sPassword));
    cprintf("  CA Cert File Name: %s\n", c.sCaFile.c_str());
    cprintf("  Perfect Forward  : %s\n", c.wPfs ? "Secrecy" : "Unused");
    cprintf("  Compression Used : ");
    switch (c.iCompression) {
        case 0: cprintf("Stateless mode only\n"); break;
        case 1: cprintf("All modes enabled\n"); break;
        case 2: cprintf("Disable compression\n"); break;
        default: cprintf("? %d ?\n", c.iCompression); break;
    }
    cprintf("  DTLS IP Port     : %d\n", c.wPort);
    // This is the number of entries actually walked, so a table cut at the object's end shows the
    // smaller figure.
    cprintf("  Num DTLS Ciphers : %d\n", static_cast<int>(c.ciphers.size()));
    for (const std::string& s : c.ciphers) cprintf("      %s\n", s.c_str());
    cprintf("  Num Lines of Script: %d\n", static_cast<int>(c.lines.size()));
    for (size_t i = 0; i < c.lines.size(); ++i) cprintf("%d-> %s\n", static_cast<int>(i), c.lines[i].c_str());
    cprintf("\n");
    // The test comes after the report, so a client beyond the limit is still shown in full before
    // it is refused; the list and its count stay unchanged.
    if (M.nsv.pHeadCisco.size() >= CISCO_MAX) {
        vReportError("\nERROR: @@%s@@ is VPN client %zu, only %zu are kept; not configured\n", o.shown,
                     M.nsv.pHeadCisco.size() + 1, CISCO_MAX);
        return;
    }
    // Clients are appended, unlike the single records of the other bodies, so two objects with the
    // same instance give two entries. The count is taken from the list afterwards to keep the two
    // in step.
    M.nsv.pHeadCisco.push_back(std::move(c));
    M.wZUK_CiscoVPN = static_cast<uint16_t>(M.nsv.pHeadCisco.size());
}

// ------------------------------------------------------------------ web fetch

void vBodyWget(UffObject& o) {
    vReportHeader(o);
    WgetRecord w;
    w.uInterval = u32At(o, 0);
    w.sPassword = sText(o, 4, 16);
    w.sLogFile = sText(o, 20, 32);
    w.uNotify = u32At(o, 52);
    // Six addresses of four bytes fill 56 to 79, and the four texts of 80 bytes start right after
    // them at 80.
    for (size_t i = 0; i < 6; ++i) w.firewalls[i] = xIp(o, 56 + 4 * i);
    for (size_t i = 0; i < 4; ++i) w.texts[i] = sText(o, 80 + 80 * i, 80);
    cprintf("\n  Ping Interval            : %u seconds", w.uInterval);
    cprintf("\n  Firewall Password        : %s", sMask(w.sPassword));
    cprintf("\n  Script Log Path/File Name: %s", w.sLogFile.c_str());
    cprintf("\n  Notification Technique   : ");
    switch (w.uNotify) {
        case 0: cprintf("None"); break;
        case 1: cprintf("MQtt w/Kalvet"); break;
        case 2: cprintf("SMTP Email"); break;
        case 3: cprintf("SYSLOG via UDP"); break;
        // An unknown technique is shown as its number and still stored unchanged.
        default: cprintf("? %d ?", static_cast<int>(w.uNotify)); break;
    }
    for (size_t i = 0; i < 6; ++i) {
        const Ip4& a = w.firewalls[i];
        cprintf("\n  FIREWALL #%zu              : %d.%d.%d.%d", i + 1, a[0], a[1], a[2], a[3]);
    }
    for (size_t i = 0; i < 4; ++i) cprintf("\n  Spare Text #%zu            : %s", i + 1, w.texts[i].c_str());
    M.nsv.pHeadZukWget = std::move(w);
    M.wZUK_Wget = 1;
}

// ------------------------------------------------------------------ routing

void vBodyQuagga(UffObject& o) {
    vReportHeader(o);
    QuaggaRecord q;
    q.sHost = sText(o, 0, 33);
    q.sPassword = sText(o, 33, 33);
    q.sEnable = sText(o, 66, 33);
    // Each route has 45 bytes: address 4, prefix 4, interface text 33 and cost 4. The table's
    // count stands at 99, after three texts of 33 bytes.
    size_t off = uWalk(o, 99, 45, [&](size_t at) {
        q.routes.push_back({xIp(o, at), u32At(o, at + 4), sText(o, at + 8, 33), u32At(o, at + 41)});
    });
    q.lines = vLines(o, off);
    cprintf("\n  Hostname        : %s", q.sHost.c_str());
    cprintf("\n  Password        : %s", sMask(q.sPassword));
    cprintf("\n  Enable Password : %s", sMask(q.sEnable));
    cprintf("\n\n    Network       Subnet  Interface  Cost");
    for (const auto& r : q.routes) {
        cprintf("\n    %03d.%03d.%03d.%03d ", r.net[0], r.net[1], r.net[2], r.net[3]);
        cprintf("%4d  %9s ", static_cast<int>(r.uPrefix), r.sGateway.c_str());
        cprintf(" %4d", static_cast<int>(r.uDistance));
    }
    cprintf("\n  Command Scripts...");
    for (const std::string& l : q.lines) cprintf("\n   %s", l.c_str());
    // As with the other single records, the move comes after the report has used the strings, and
    // a later object replaces this one.
    M.nsv.pHeadZukQuagga = std::move(q);
    M.wZUK_Quagga = 1;
}

void vBodyRipd(UffObject& o) {
    vReportHeader(o);
    RipdRecord r;
    r.sHost = sText(o, 0, 33);
    r.sPassword = sText(o, 33, 33);
    r.sEnable = sText(o, 66, 33);
    r.uUpdate = u32At(o, 99);
    r.uTimeout = u32At(o, 103);
    r.uGarbage = u32At(o, 107);
    r.sNetwork = sText(o, 111, 33);
    // The interface text starts at 111 and takes 33 bytes, so the script table's count is at 144.
    size_t off = 144;
    r.lines = vLines(o, off);
    cprintf("\n  Hostname                 : %s", r.sHost.c_str());
    cprintf("\n  Password                 : %s", sMask(r.sPassword));
    cprintf("\n  Enable Password          : %s", sMask(r.sEnable));
    cprintf("\n  Routing Tbl Update Timer : %u sec", r.uUpdate);
    cprintf("\n  Routing Info Timeout     : %u sec", r.uTimeout);
    cprintf("\n  Garbage Collection Timer : %u sec", r.uGarbage);
    cprintf("\n  Interface                : %s", r.sNetwork.c_str());
    cprintf("\n  Command Scripts...");
    for (const std::string& l : r.lines) cprintf("\n   %s", l.c_str());
    M.nsv.pHeadZukRipd = std::move(r);
    M.wZUK_Ripd = 1;
}

// ------------------------------------------------------------------ firewall

void vBodyFirewall(UffObject& o) {
    vReportHeader(o);
    FirewallRecord f;
    f.sInput = sText(o, 0, 7);
    f.sOutput = sText(o, 7, 7);
    f.sForward = sText(o, 14, 7);
    // From here on the object is a chain of byte-counted tables, and each one's place follows from
    // the tables before it. An input list of 14 bytes counted at 21 has its entries at 25 and 32,
    // and the output list's count is then at 39. Reading them in another order would misplace
    // every later table.
    size_t off = 21;
    f.acceptIn = vNames(o, off, 7);
    f.acceptOut = vNames(o, off, 7);
    off = uWalk(
        o, off, 38,
        [&](size_t at) {
            // The field widths 7, 5, 7, 12 and 7 add up to the 38-byte entry. The tables below
            // keep the same rule: 7 and 22 give 29, and 7, 5, 12 and 22 give 46.
            f.ports.push_back({sText(o, at, 7), sText(o, at + 7, 5), sText(o, at + 12, 7), sText(o, at + 19, 12),
                               sText(o, at + 31, 7)});
        },
        &f.lPortBytes);
    off = uWalk(o, off, 29, [&](size_t at) { f.masq.push_back({sText(o, at, 7), sText(o, at + 7, 22)}); });
    off = uWalk(o, off, 14, [&](size_t at) { f.forwards.push_back({sText(o, at, 7), sText(o, at + 7, 7)}); });
    off = uWalk(o, off, 46, [&](size_t at) {
        f.dnat.push_back({sText(o, at, 7), sText(o, at + 7, 5), sText(o, at + 12, 12), sText(o, at + 24, 22)});
    });
    off = uWalk(o, off, 59, [&](size_t at) {
        // Here 7, 5, 19, 6 and 22 bytes give the 59-byte entry.
        f.snat.push_back({sText(o, at, 7), sText(o, at + 7, 5), sText(o, at + 12, 19), sText(o, at + 31, 6),
                          sText(o, at + 37, 22)});
    });
    f.dropIn = vNames(o, off, 7);
    f.dropOut = vNames(o, off, 7);
    // The raw lines come last in the object, so the offset left behind is not used again.
    f.raw = vLines(o, off);
    cprintf("\n  Input Policy             : %s", f.sInput.c_str());
    cprintf("\n  Output Policy            : %s", f.sOutput.c_str());
    cprintf("\n  Forward Policy           : %s", f.sForward.c_str());
    for (const auto& s : f.acceptIn) cprintf("\n  Accept All Input on      : %s", s.c_str());
    for (const auto& s : f.acceptOut) cprintf("\n  Accept All Output on     : %s", s.c_str());
    for (const auto& p : f.ports)
        cprintf("\n  Port Management Chain    : %6s %4s %6s %12s %s", p.sChain.c_str(), p.sProto.c_str(),
                p.sIface.c_str(), p.sPort.c_str(), p.sTarget.c_str());
    for (const auto& m : f.masq)
        cprintf("\n  Masquerade Interface     : %6s from %s", m.sIface.c_str(), m.sSource.c_str());
    for (const auto& w : f.forwards) cprintf("\n  Port Forwarding To       : %6s from %6s", w.sOut.c_str(), w.sIn.c_str());
    for (const auto& d : f.dnat)
        cprintf("\n  DNAT Pre-Routing Iface   : %6s %4s from %11s to %s", d.sIface.c_str(), d.sProto.c_str(),
                d.sPort.c_str(), d.sDest.c_str());
    for (const auto& s : f.snat)
        cprintf("\n  SNAT Post-Routing Iface  : %6s %4s %18s %5s to %s", s.sIface.c_str(), s.sProto.c_str(),
                s.sSource.c_str(), s.sPort.c_str(), s.sNewSource.c_str());
    for (const auto& s : f.dropIn) cprintf("\n  Drop All Input on        : %s", s.c_str());
    for (const auto& s : f.dropOut) cprintf("\n  Drop All Output on       : %s", s.c_str());
    cprintf("\n\n      <<< RAW CUSTOM IPTABLES>>>\n");
    for (const auto& s : f.raw) cprintf("\n%s", s.c_str());
    M.nsv.pHeadZukFirewall = std::move(f);
    M.wZUK_Firewall = 1;
}

// ------------------------------------------------------------------ DHCP, NTP, DNS, SNMP

void vBodyDhcpd(UffObject& o) {
    vReportHeader(o);
    DhcpdRecord d;
    d.sIface = sText(o, 0, 16);
    // Five addresses lie back to back from 16 to 35, then the 64-byte domain text up to 99, and
    // three more addresses from 100 to 111.
    d.subnet = xIp(o, 16);
    d.mask = xIp(o, 20);
    d.first = xIp(o, 24);
    d.last = xIp(o, 28);
    d.gateway = xIp(o, 32);
    d.sDomain = sText(o, 36, 64);
    d.dns1 = xIp(o, 100);
    d.dns2 = xIp(o, 104);
    d.broadcast = xIp(o, 108);
    d.wDefaultLease = u16At(o, 112);
    d.wMaxLease = u16At(o, 114);
    d.wAuthoritative = u16At(o, 116);
    cprintf("\n  %-22s: %s", "LAN Interface Name", d.sIface.c_str());
    vIp("LAN Subnet Address", d.subnet);
    vIp("LAN Subnet Mask", d.mask);
    vIp("Served Starting IP", d.first);
    vIp("Served Ending IP", d.last);
    vIp("Served Dflt Gateway", d.gateway);
    cprintf("\n  %-22s: %s", "Served Domain Name", d.sDomain.c_str());
    vIp("Served DNS Primary", d.dns1);
    vIp("Served DNS Secondary", d.dns2);
    vIp("Served Broadcast Adr", d.broadcast);
    cprintf("\n  %-22s: %u", "Default Lease Time", d.wDefaultLease);
    cprintf("\n  %-22s: %u", "Max Lease Time", d.wMaxLease);
    cprintf("\n  %-22s: %s", "Authoritative DHCP?", d.wAuthoritative ? "Yes" : "No");
    // Stored last because the report above still reads d; the count is a plain held flag, set to 1
    // and not added up.
    M.nsv.pDhcpd = std::move(d);
    M.wNumDhcpds = 1;
}

namespace {

// Shared by the relay and the forwarder, whose objects have the same layout; only the caption of
// the 192-byte text differs. It prints while it decodes, so the caller has to write the report
// header first.
DhcpRelayRecord xRelay(const UffObject& o, const char* caption) {
    DhcpRelayRecord r;
    r.sText = sText(o, 0, 192);
    for (size_t i = 0; i < 6; ++i) r.servers[i] = xIp(o, 192 + 4 * i);
    cprintf("\n  %-22s: %s", caption, r.sText.c_str());
    for (size_t i = 0; i < 6; ++i) {
        char c[24];
        std::snprintf(c, sizeof c, "DHCP Server #%zu", i + 1);
        vIp(c, r.servers[i]);
    }
    return r;
}

}  // namespace

void vBodyDhcpR(UffObject& o) {
    vReportHeader(o);
    M.nsv.pDhcpR = xRelay(o, "Cmd Line Args");
    M.wNumDhcpR = 1;
}

void vBodyDhcpF(UffObject& o) {
    vReportHeader(o);
    M.nsv.pDhcpF = xRelay(o, "Server Interface");
    M.wNumDhcpF = 1;
}

namespace {

// Indexed by server position in both the NTP and the DNS body, so it needs one word for each of
// their six addresses.
const char* const kOrdinal[6] = {"First", "Second", "Third", "Fourth", "Fifth", "Sixth"};

}  // namespace

void vBodyNtp(UffObject& o) {
    vReportHeader(o);
    NtpRecord n;
    // All six slots are read and printed, even when the object is short; the absent ones then show
    // as 0.0.0.0.
    for (size_t i = 0; i < 6; ++i) {
        n.servers[i] = xIp(o, 4 * i);
        char c[24];
        std::snprintf(c, sizeof c, "NTP %s Server", kOrdinal[i]);
        vIp(c, n.servers[i]);
    }
    M.nsv.pNtp = n;
    M.wNumNtps = 1;
}

void vBodyNtpClient(UffObject& o) {
    vReportHeader(o);
    std::vector<NtpClient> t;
    // The table opens the object, so its count is at 0 and the first entry at 4, each with four
    // bytes of address and four of mask. A count of 20 bytes gives three entries. Nothing follows
    // the table, so the returned offset is dropped.
    uWalk(o, 0, 8, [&](size_t at) { t.push_back({xIp(o, at), xIp(o, at + 4)}); });
    for (const NtpClient& c : t)
        cprintf("\n  NTP Client %d.%d.%d.%d mask %d.%d.%d.%d", c.addr[0], c.addr[1], c.addr[2], c.addr[3], c.mask[0],
                c.mask[1], c.mask[2], c.mask[3]);
    M.nsv._pxNtpClient = std::move(t);
    // The list can be longer than a 16-bit count can tell; 65536 entries would wrap to 0, so the
    // count stops at 65535. Unlike the flags of the other bodies, it is 0 for an empty table.
    M.nsv.wNumNtpClient = static_cast<uint16_t>(std::min<size_t>(M.nsv._pxNtpClient.size(), UINT16_MAX));
}

void vBodyDns(UffObject& o) {
    vReportHeader(o);
    DnsRecord d;
    for (size_t i = 0; i < 6; ++i) {
        d.servers[i] = xIp(o, 4 * i);
        char c[24];
        std::snprintf(c, sizeof c, "DNS %s Server", kOrdinal[i]);
        vIp(c, d.servers[i]);
    }
    // The six addresses take 24 bytes, and whatever lies beyond them is the search domain: a
    // 30-byte object holds six bytes of it. The size test also keeps the subtraction from running
    // below zero, and the flag tells a present but empty text from an absent one.
    M.nsv.bDnsSearch = o.uSize > 24;
    M.nsv._psDnsSearch = M.nsv.bDnsSearch ? sText(o, 24, o.uSize - 24) : std::string();
    cprintf("\n  %-22s: %s", "DNS Search Domain", M.nsv._psDnsSearch.c_str());
    M.nsv.pDns = d;
    M.wNumDns = 1;
}

void vBodySnmp(UffObject& o) {
    vReportHeader(o);
    SnmpRecord s;
    s.sCommunity = sText(o, 0, 64);
    s.sDescr = sText(o, 64, 128);
    s.sLocation = sText(o, 192, 128);
    s.sContact = sText(o, 320, 128);
    s.sExtra = sText(o, 448, 128);
    // The port text has no fixed length: it takes what is left after byte 576, at most 128 bytes.
    // A 580-byte object gives four characters, a 576-byte one an empty text.
    s.sPort = o.uSize > 576 ? sText(o, 576, std::min<size_t>(128, o.uSize - 576)) : std::string();
    cprintf("\n  %-22s: %s", "Read Only Community", sMask(s.sCommunity));
    cprintf("\n  %-22s: %s", "System Description", s.sDescr.c_str());
    cprintf("\n  %-22s: %s", "System Location", s.sLocation.c_str());
    cprintf("\n  %-22s: %s", "System Contact", s.sContact.c_str());
    cprintf("\n  %-22s: %s", "Agent Extra Options", s.sExtra.c_str());
    cprintf("\n  %-22s: %s", "Agent UDP ListenPort", s.sPort.c_str());
    M.nsv.pSnmp = std::move(s);
    M.wNumSnmp = 1;
}

// ------------------------------------------------------------------ router settings

namespace {

// The order is that of the values in the object: entry i names the 16-bit value at 36 + 2 * i. The
// printing loop in vBodyVrouter picks switches by the same index, so a moved caption needs its
// index there changed too.
const char* const kRouterCaptions[29] = {
    "EdgeMarker NtpPort", "EdgeMarker NtpDSCP", "EM SSH Server Port", "EM SSH Server DSCP", "EM SSH Client Port",
    "EM SSH Client DSCP", "Wan QOS MTU Size",   "Wan QOS Ceil Rate",  "WanLink Ceil Rate",  "Wan MicroFlowFair",
    "Lan Policing Enalb", "Lan Police MaxRate", "Lan Police BurstRt", "Wan Rate RealTime",  "Wan Rate Bursty Hi",
    "Wan Rate Bursty Lo", "Wan Rate BestEffrt", "Wan Ceil RealTime",  "Wan Ceil Bursty Hi", "Wan Ceil Bursty Lo",
    "Wan Ceil BestEffrt", "Wan Priority RealT", "Wan Priority BstyH", "Wan Priority BstyL", "Wan Priority BstEf",
    "Wan Buffers RealTm", "Wan Buffers BrstHi", "Wan Buffers BrstLo", "Wan Buffers BestEf",
};

}  // namespace

void vBodyVrouter(UffObject& o) {
    vReportHeader(o);
    RouterSettingsRecord r;
    r.wQos = u16At(o, 0);
    r.wFirewall = u16At(o, 2);
    r.sLan = sText(o, 4, 16);
    r.sWan = sText(o, 20, 16);
    // The array's size sets how many values are read, and it must not exceed the 29 captions that
    // the same index reaches below.
    for (size_t i = 0; i < r.awValues.size(); ++i) r.awValues[i] = u16At(o, 36 + 2 * i);
    cprintf("\n  %-22s: %s", "Enable Quality of Service", r.wQos ? "Yes" : "No");
    cprintf("\n  %-22s: %s", "Enable Firewalling", r.wFirewall ? "Yes" : "No");
    cprintf("\n  %-22s: %s", "LAN Adaptor Name", r.sLan.c_str());
    cprintf("\n  %-22s: %s", "LAN Adaptor Name", r.sWan.c_str());
    for (size_t i = 0; i < r.awValues.size(); ++i) {
        // Ceil rate, micro-flow fairness and policing are switches.
        if (i == 7 || i == 9 || i == 10)
            cprintf("\n  %-22s: %s", kRouterCaptions[i], r.awValues[i] ? "Yes" : "No");
        else
            cprintf("\n  %-22s: %u", kRouterCaptions[i], r.awValues[i]);
    }
    M.nsv.pxFirewall = std::move(r);
    M.wNumFirewall = 1;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

void vBodyVnetQos(UffObject& o) {
    vReportHeader(o);
    VnetQosRecord q;
    q.iEnable = i16At(o, 0);
    q.sLan = sText(o, 2, 16);
    q.sWan = sText(o, 18, 16);
    // The 22 values of two bytes end at 77, so the sixteen 128-byte texts start at 78.
    for (size_t i = 0; i < 22; ++i) q.aiValues[i] = i16At(o, 34 + 2 * i);
    for (size_t i = 0; i < 16; ++i) q.texts[i] = sText(o, 78 + 128 * i, 128);
    cprintf("\n\nNCFG_ENABLE_QOS=%d\n#########", q.iEnable);
    cprintf("\n  NCFG_IFLAN=%s", q.sLan.c_str());
    cprintf("\n  NCFG_IFWAN=%s\n", q.sWan.c_str());
    // The format strings are one numbered list: 0 to 21 must take an integer and 22 to 37 a
    // string. The format warning is switched off here, so the compiler does not check that a
    // format fits its argument.
    for (size_t i = 0; i < 22; ++i) cprintf(sQosFormat(i), q.aiValues[i]);
    for (size_t i = 0; i < 16; ++i) cprintf(sQosFormat(22 + i), q.texts[i].c_str());
    M.nsv.pVnetQOS = std::move(q);
    M.wNumVnetQOS = 1;
}

void vBodyVnetFw(UffObject& o) {
    vReportHeader(o);
    VnetFwlRecord f;
    f.iEnable = i16At(o, 0);
    // Five values of two bytes after the enable word end at 11, so the eighteen 256-byte texts
    // start at 12.
    for (size_t i = 0; i < 5; ++i) f.aiValues[i] = i16At(o, 2 + 2 * i);
    for (size_t i = 0; i < 18; ++i) f.texts[i] = sText(o, 12 + 256 * i, 256);
    cprintf("\n\nNCFG_ENABLE_FIREWALL=%d\n#########\n", f.iEnable);
    // The same split as for the QoS formats: 0 to 4 take an integer, 5 to 22 a string.
    for (size_t i = 0; i < 5; ++i) cprintf(sFwlFormat(i), f.aiValues[i]);
    for (size_t i = 0; i < 18; ++i) cprintf(sFwlFormat(5 + i), f.texts[i].c_str());
    M.nsv.pVnetFwl = std::move(f);
    M.wNumVnetFwl = 1;
}

void vBodyVnetSec(UffObject& o) {
    vReportHeader(o);
    VnetSecRecord s;
    s.iEnable = i16At(o, 0);
    // The object has no texts; eight two-byte values after the enable word end it at byte 17.
    for (size_t i = 0; i < 8; ++i) s.aiValues[i] = i16At(o, 2 + 2 * i);
    cprintf("\n\nNCFG_ENABLE_SECURITY=%d\n#########", s.iEnable);
    for (size_t i = 0; i < 8; ++i) cprintf(sSecFormat(i), s.aiValues[i]);
    M.nsv.pVnetSec = s;
    M.wNumVnetSec = 1;
}

#pragma GCC diagnostic pop

namespace {

// Ties each keyword to its body. The "openconnect" keyword and CISCO_KEYWORD belong together,
// since the body counts that many characters before it reads the instance.
constexpr ObjectRow kRows[] = {
    {"stunnel0", vBodySTunnel},      {"openconnect", vBodyOpenConnect}, {"wget_authen", vBodyWget},
    {"quagga", vBodyQuagga},         {"ripd", vBodyRipd},               {"firewall", vBodyFirewall},
    {"vrouter_dhcp", vBodyDhcpd},    {"vrouter_dhcr", vBodyDhcpR},      {"vrouter_dhcf", vBodyDhcpF},
    {"vrouter_ntp", vBodyNtp},       {"ntpclient", vBodyNtpClient},     {"vrouter_dns", vBodyDns},
    {"vrouter_snmp", vBodySnmp},     {"vrouter.cfg", vBodyVrouter},     {"vnet_qos.cfg", vBodyVnetQos},
    {"vnet_fw.cfg", vBodyVnetFw},    {"vnet_sec.cfg", vBodyVnetSec},
};

}  // namespace

// The span points at the constant table above, which lives as long as the program, so callers may
// keep it.
std::span<const ObjectRow> netsvcObjectRows() { return kRows; }

}  // namespace uff
