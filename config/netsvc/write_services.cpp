// The DHCP server (ISC dhcpd and BusyBox udhcpd), relay and forwarder, NTP,
// resolver and SNMP files, into I.
#include <cstdio>
#include <string>

#include "build/writers_pending.hpp"
#include "model/model.hpp"
#include "netsvc/netsvc_text.hpp"
#include "build/shell_text.hpp"

namespace uff {

using namespace svc;
using namespace shell;

namespace {

// "#\n" (or the script line), the version comment and the file line.
std::string sHead(const char* first, const char* version, const std::string& path) {
    // version is itself a format with two %d, for version and revision, so a caller's text must
    // hold exactly those two. The path goes into a comment line, and the blank line after it
    // closes the head.
    std::string t = first;
    vAddV(t, version, 1, 1);
    vAdd(t, " file=%s\n\n", path.c_str());
    return t;
}

}  // namespace

// Writes a settings file and a start script for each of the two servers from one record, so both
// offer the same address range. The interface and domain checks stand before the first file, and a
// refusal writes none of the four.
void vWriteDhcpd(const std::string& dir, std::FILE* log) {
    const DhcpdRecord& d = M.nsv.pDhcpd;
    // The interface goes into a file name and a command line, the domain
    // into a quoted option.
    if (!d.sIface.empty() && !bIfaceName(d.sIface)) {
        // The refused name is shown only when it has no control characters, otherwise as "?", so
        // it cannot break up the report line.
        vRefuse(log, "DHCP server interface \"%s\" is no interface name; no DHCP server files",
                bNoControl(d.sIface) ? d.sIface.c_str() : "?");
        return;
    }
    if (!bHostText(d.sDomain)) {
        vRefuse(log, "DHCP server domain name is no domain name; no DHCP server files");
        return;
    }
    // Points into the record's own string, so it holds only as long as that string is not changed.
    const char* ifc = d.sIface.c_str();

    std::string path = dir + "/dhcpd.conf";
    std::string t = sHead("#\n", "# DHCPD_VER=%d DHCPD_REV=%d", path);
    // ad-hoc DNS updates are gone from ISC dhcpd 4.3 on, which then refuses
    // the whole file; none is read by every version.
    t += "ddns-update-style none;\n\n";
    // The setting stays visible as a comment when it is off; dhcpd then keeps its default of not
    // being authoritative.
    t += d.wAuthoritative ? "authoritative;\n\n" : "# authoritative;\n\n";
    // Everything from here to the closing brace is one subnet block, put together from pieces that
    // must stay in this order.
    vAdd(t, "subnet %s ", sIp(d.subnet).c_str());
    vAdd(t, " netmask %s {\n", sIp(d.mask).c_str());
    vAdd(t, "  range %s ", sIp(d.first).c_str());
    vAdd(t, "   %s;\n", sIp(d.last).c_str());
    vAdd(t, "  option routers %s;\n", sIp(d.gateway).c_str());
    vAdd(t, "  option broadcast-address %s;\n", sIp(d.broadcast).c_str());
    vAdd(t, "  option domain-name-servers %s, ", sIp(d.dns1).c_str());
    vAdd(t, "  %s;\n", sIp(d.dns2).c_str());
    vAdd(t, "  option domain-name \"%s\";\n", d.sDomain.c_str());
    vAdd(t, "  default-lease-time %d;\n", d.wDefaultLease);
    vAdd(t, "  max-lease-time %d;\n}\n", d.wMaxLease);
    bPutFile(path, t);

    // The interface name is part of the file name, which is one reason it is checked above; the
    // start script below names the same file under /etc.
    path = dir + "/udhcpd." + d.sIface + ".conf";
    t = sHead("#\n", "# UDHCPD_VER=%d DHCPD_REV=%d", path);
    vAdd(t, "\ninterface  %s\nlease_file /tmp/run/udhcpd.%s.leases\npidfile  /tmp/run/udhcpd.%s.pid\n\n", ifc, ifc,
         ifc);
    vAdd(t, "start  %s\nend    %s\n\n", sIp(d.first).c_str(), sIp(d.last).c_str());
    // "remaining no" makes udhcpd store the time a lease ends instead of the seconds left. The
    // default lease time serves as auto_time, the interval for writing the lease file, while the
    // maximum goes out as the offered lease.
    vAdd(t, "remaining  no\nauto_time %d\n\n", d.wDefaultLease);
    vAdd(t, "opt subnet  %s\n", sIp(d.mask).c_str());
    if (d.gateway[0]) vAdd(t, "opt router  %s\n", sIp(d.gateway).c_str());
    if (d.dns1[0]) vAdd(t, "opt dns    %s\n", sIp(d.dns1).c_str());
    if (d.dns2[0]) vAdd(t, "opt dns    %s\n", sIp(d.dns2).c_str());
    vAdd(t, "opt lease  %d\n", d.wMaxLease);
    if (!d.sDomain.empty()) vAdd(t, "\nopt domain %s\n\n", d.sDomain.c_str());
    bPutFile(path, t);

    path = dir + "/S50dhcpd.sh";
    t = sHead("#!/bin/sh\n", "# DHCPD_VER=%d DHCPD_REV=%d", path);
    // ISC dhcpd does not start without its lease file, so the script creates it first.
    t += "\ntouch /tmp/log/dhcpd.leases\n";
    t += "dhcpd -cf /etc/dhcpd.conf -lf /tmp/log/dhcpd.leases ";
    // Without a name dhcpd picks its interfaces by itself, from the subnets declared in its
    // settings.
    if (!d.sIface.empty()) vAdd(t, "%s ", ifc);
    t += " &\n";
    bPutFile(path, t);

    path = dir + "/S50udhcpd.sh";
    t = sHead("#!/bin/sh\n", "# DHCPD_VER=%d DHCPD_REV=%d", path);
    vAdd(t, "\ntouch /tmp/run/udhcpd.%s.leases\n", ifc);
    vAdd(t, "udhcpd /etc/udhcpd.%s.conf", ifc);
    t += " &\n";
    bPutFile(path, t);
}

// Writes a script that starts dhcrelay with the configured arguments followed by the server
// addresses.
void vWriteDhcpR(const std::string& dir, std::FILE* log) {
    const DhcpRelayRecord& r = M.nsv.pDhcpR;
    // The text may hold several arguments, so it is not quoted as one word; it is checked for
    // characters the shell would act on instead.
    if (!bArgText(r.sText)) {
        vRefuse(log, "DHCP relay arguments hold characters the shell would act on; no S89dhcpR");
        return;
    }
    const std::string path = dir + "/S89dhcpR";
    std::string t = sHead("#!/bin/sh\n", "# DHCPR_VER=%d DHCPR_REV=%d", path);
    vAdd(t, "dhcrelay %s ", r.sText.c_str());
    // The first server is written even if its slot is unused, later ones only when used: with
    // slots 0 and 2 filled the line gets two addresses.
    for (size_t i = 0; i < r.servers.size(); ++i)
        if (i == 0 || bSlotUsed(r.servers[i])) vAdd(t, "%s ", sIp(r.servers[i]).c_str());
    t += " &\n";
    bPutFile(path, t);
}

// Writes the forwarder's settings and a start script; the client side is fixed to eth0 and the
// record gives the server side.
void vWriteDhcpF(const std::string& dir, std::FILE* log) {
    const DhcpRelayRecord& f = M.nsv.pDhcpF;
    if (!bIfaceName(f.sText)) {
        vRefuse(log, "DHCP forwarder interface is no interface name; no dhcp-fwd files");
        return;
    }
    std::string path = dir + "/dhcp-fwd.conf";
    std::string t = sHead("#!/bin/sh\n", "# DHCPF_VER=%d DHCPF_REV=%d", path);
    t += "# dhcp-fwd settings: the client side is eth0, the server side below\n";
    t += "logfile\t\t\t/var/log/dhcp-fwd.log\n";
    t += "loglevel\t\t\t1\n";
    t += "pidfile\t\t\t/var/run/dhcp-fwd.pid\n\n";
    t += "ulimit\tcore\t\t0\nulimit\tstack\t\t64K\nulimit\tdata\t\t32K\nulimit\trss\t\t200K\n";
    t += "ulimit\tnproc\t\t0\nulimit\tnofile\t\t0\nulimit\tas\t\t0\n\n";
    // The three flags say whether clients are on the interface, whether servers are, and whether
    // broadcasts are allowed.
    t += "if\teth0\ttrue\tfalse\ttrue\n";
    // Broadcasts are allowed only if the name contains "eth": eth1 gets true, ppp0 gets false.
    vAdd(t, "if\t%s\tfalse\ttrue\t%s\n", f.sText.c_str(), f.sText.find("eth") != std::string::npos ? "true" : "false");
    t += "\n# user\t\tdhcp-fwd\n# group\t\tdhcp-fwd\n# chroot\t\t/var/lib/dhcp-fwd\n";
    t += "\n# the servers the requests go to";
    // As in the relay script, the first slot is written in any case and the others only when used.
    for (size_t i = 0; i < f.servers.size(); ++i)
        if (i == 0 || bSlotUsed(f.servers[i])) vAdd(t, "\nserver\tip\t%s", sIp(f.servers[i]).c_str());
    t += "\n";
    bPutFile(path, t);

    path = dir + "/dhcp-fwd.sh";
    t = "#!/bin/sh\n";
    vAdd(t, "# DHCPF_VER=%d DHCPF_REV=%d", 1, 1);
    t += " put in /etc/rcS.d/S??dhcp-fwd\n\n";
    t += "dhcp-fwd -c /etc/dhcp-fwd.conf\n";
    bPutFile(path, t);
}

void vWriteNtp(const std::string& dir, std::FILE* log) {
    (void)log;
    const NtpRecord& n = M.nsv.pNtp;
    std::string path = dir + "/ntp.conf";
    std::string t = sHead("#\n", "# NTP_VER=%d NTP_REV=%d", path);
    // Unused slots are skipped here and again in the restrict lines below; the two loops must
    // choose alike, because a server without its own restrict line would be ignored.
    for (const Ip4& a : n.servers)
        if (bSlotUsed(a)) vAdd(t, "server %s\n", sIp(a).c_str());
    const auto& clients = M.nsv._pxNtpClient;
    if (!clients.empty())
        t += "# Possible NTP Clients are defined... so next two lines needed\nserver 127.127.1.0\nfudge  127.127.1.0 "
             "stratum 10\n";
    // The default ignores every packet, so localhost, each server and each client need a more
    // specific restrict line to be heard.
    t += "\n# driftfile /etc/ntp/drift\ndisable auth\n\n# by default ignore all ntp packets\nrestrict 0.0.0.0 mask "
         "0.0.0.0 ignore\n# allow localhost\nrestrict 127.0.0.1 mask 255.255.255.255\n";
    for (const Ip4& a : n.servers)
        if (bSlotUsed(a)) vAdd(t, "restrict %s  mask 255.255.255.255\n", sIp(a).c_str());
    // Clients are written last to first. ntpd matches by address and mask and not by line order,
    // so the direction does not change who is let in.
    for (auto it = clients.rbegin(); it != clients.rend(); ++it) {
        vAdd(t, "restrict %s mask ", sIp(it->addr).c_str());
        vAdd(t, " %s\n", sIp(it->mask).c_str());
    }
    bPutFile(path, t);
    // The BusyBox loop is wanted only with this option; without it ntp.conf is the single file
    // written.
    if (!S.bOpt(OPT_LINUX_3_XX)) return;

    path = dir + "/ntpbusybox";
    t = sHead("#!/bin/sh\n", "# NTP_VER=%d NTP_REV=%d for BusyBox", path);
    // The first server is always named, so ntpd has at least one peer; the second and third are
    // added when their first octet is not 0.
    std::string peers = "-p " + sIp(n.servers[0]) + " ";
    for (size_t i = 1; i < 3; ++i)
        if (n.servers[i][0]) peers += "-p " + sIp(n.servers[i]) + " ";
    // ntpd -q sets the clock once and exits, but may wait for a server without end, so the script
    // runs it in the background and kills it after 60 seconds. The hardware clock is set from the
    // result before the long run of 86000 seconds, a little under a day.
    t += "# Get clock one time, set hwclock, free run 86000 seconds, kill ntp, repeat\nwhile [ : ] ; do\n  ntpd -q ";
    t += peers;
    t += " 2> /dev/null &\n  sleep 60\n  killall ntpd 2> /dev/null\n  hwclock --systohc 2> /dev/null\n";
    t += "  ntpd ";
    t += peers;
    t += " & 2> /dev/null\n  sleep 86000\n  killall ntpd\n  sleep 5\ndone\n\n";
    bPutFile(path, t);
}

// Writes the used name servers in slot order, which is the order the resolver tries them in.
void vWriteDns(const std::string& dir, std::FILE* log) {
    const std::string& search = M.nsv._psDnsSearch;
    // A newline in the search text would add resolver lines of its own.
    if (!bNoControl(search)) {
        vRefuse(log, "DNS search text holds control characters; no resolv.conf");
        return;
    }
    const std::string path = dir + "/resolv.conf";
    std::string t = sHead("#\n", "# DNS_VER=%d DNS_REV=%d", path);
    for (const Ip4& a : M.nsv.pDns.servers)
        if (bSlotUsed(a)) vAdd(t, "nameserver %s\n", sIp(a).c_str());
    // One text fills both lines; when it is empty neither is written.
    if (!search.empty()) vAdd(t, "search %s\ndomain %s\n", search.c_str(), search.c_str());
    t += "\n\n\n";
    bPutFile(path, t);
}

// Writes the agent's settings and its start script. Two kinds of check apply, as the texts end up
// in different places, and both come before the first file.
void vWriteSnmp(const std::string& dir, std::FILE* log) {
    const SnmpRecord& s = M.nsv.pSnmp;
    // These four go into snmpd.conf, where a newline would begin a new directive; other characters
    // are left alone.
    for (const std::string* f : {&s.sCommunity, &s.sDescr, &s.sLocation, &s.sContact}) {
        if (!bNoControl(*f)) {
            vRefuse(log, "SNMP texts hold control characters; no SNMP files");
            return;
        }
    }
    // These two go onto the snmpd command line unquoted, so that the options may be several words,
    // and must hold nothing the shell would act on.
    if (!bArgText(s.sExtra) || !bArgText(s.sPort)) {
        vRefuse(log, "SNMP agent options or listen port hold characters the shell would act on; no SNMP files");
        return;
    }
    std::string path = dir + "/snmpd.conf";
    std::string t = sHead("#\n", "# SNMP_VER=%d SNMP_REV=%d", path);
    // rocommunity gives read access only; no write community is set up here.
    vAdd(t, "rocommunity %s\n", s.sCommunity.c_str());
    vAdd(t, "sysdescr %s\n", s.sDescr.c_str());
    vAdd(t, "syslocation %s\n", s.sLocation.c_str());
    vAdd(t, "syscontact %s\n", s.sContact.c_str());
    // The community is the agent's password.
    bPutFile(path, t, true);

    path = dir + "/snmpd.sh";
    t = sHead("#!/bin/sh\n", "# SNMP_VER=%d SNMP_REV=%d", path);
    // -C stops snmpd from reading its default settings files, so only the file named by -c counts.
    // The options and the listen port follow, each only if set.
    t += "/sbin/snmpd -m RFC1213-MIB -M /usr/saltrune/bin/mibs -C -c /etc/snmpd.conf ";
    if (!s.sExtra.empty()) vAdd(t, "%s ", s.sExtra.c_str());
    if (!s.sPort.empty()) vAdd(t, "%s ", s.sPort.c_str());
    t += "\n\n\n";
    bPutFile(path, t);
}

}  // namespace uff
