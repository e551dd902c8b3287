// The web-fetch settings, zebra and RIP files and the iptables firewall
// script, into I. Every text that reaches a shell command line is checked
// against a character set first; an object with a text that fails is not
// written and its report line says which text.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "build/tree_files.hpp"
#include "build/writers_pending.hpp"
#include "front/report.hpp"
#include "model/model.hpp"
#include "netsvc/netsvc_text.hpp"
#include "build/shell_text.hpp"

namespace uff {

using namespace svc;
using namespace shell;

namespace {

// The routing daemons run as quagga; a build host without that account
// leaves the files to the installer.
void vGiveToQuagga(const std::string& path, std::FILE* log) {
    // The tree's owner, where it sets one, has the last word.
    if (bTreeOwnsPath(path)) return;
    // Both lookups are needed, since the account and the group are separate entries; if either is
    // missing the owner is left alone.
    const passwd* pw = ::getpwnam("quagga");
    const group* gr = ::getgrnam("quagga");
    if (!pw || !gr) {
        vLogTo(log, "\nNo quagga account here: %s keeps its owner\n", path.c_str());
        return;
    }
    // A failed chown is only logged: the file stays in place with the owner it has, and the
    // writers carry on.
    if (::chown(path.c_str(), pw->pw_uid, gr->gr_gid) != 0)
        vLogTo(log, "\n%s could not be given to quagga\n", path.c_str());
}

// The first tilde of a command line stands for a backslash.
std::string sFirstTilde(std::string s) {
    // Only the first one is replaced: "a~b~c" becomes "a\b~c". The raw iptables lines differ, as
    // there each tilde is replaced.
    const size_t p = s.find('~');
    if (p != std::string::npos) s[p] = '\\';
    return s;
}

// A word of an iptables argument (policy, chain, protocol, port, target,
// address): no blank, no shell character. Empty stays empty.
bool bFwWord(const std::string& s) { return bInSet(s, "._-:/,!"); }
// An empty interface passes, as an empty word does in the other checks.
bool bFwIface(const std::string& s) { return s.empty() || bIfaceName(s); }

// The first text of the firewall that may not reach the script; null when all may.
const char* sFirewallFault(const FirewallRecord& f) {
    // The checks run in a fixed order and stop at the first fault, so the report names one kind of
    // text even when several are bad. The results are string literals, which stay valid after the
    // return.
    for (const std::string* p : {&f.sInput, &f.sOutput, &f.sForward})
        if (!bFwWord(*p)) return "a policy";
    for (const auto* list : {&f.acceptIn, &f.acceptOut, &f.dropIn, &f.dropOut})
        for (const std::string& s : *list)
            if (!bFwIface(s)) return "an interface name";
    // Any text added to a rule record and printed by vWriteZukFirewall must be added to these
    // checks too, as the writer does no checking of its own.
    for (const auto& r : f.ports)
        if (!bFwWord(r.sChain) || !bFwWord(r.sProto) || !bFwIface(r.sIface) || !bFwWord(r.sPort) ||
            !bFwWord(r.sTarget))
            return "a port rule";
    for (const auto& m : f.masq)
        if (!bFwIface(m.sIface) || !bFwWord(m.sSource)) return "a masquerade rule";
    for (const auto& w : f.forwards)
        if (!bFwIface(w.sOut) || !bFwIface(w.sIn)) return "a forwarding rule";
    // sDest is checked whole, with its leading s if it has one; bSourcePort takes the s off later.
    for (const auto& d : f.dnat)
        if (!bFwIface(d.sIface) || !bFwWord(d.sProto) || !bFwWord(d.sPort) || !bFwWord(d.sDest))
            return "a destination-NAT rule";
    for (const auto& s : f.snat)
        if (!bFwIface(s.sIface) || !bFwWord(s.sProto) || !bFwWord(s.sSource) || !bFwWord(s.sPort) ||
            !bFwWord(s.sNewSource))
            return "a source-NAT rule";
    // The loop works on a copy, so the record keeps its tildes. They are replaced before the check
    // because the writer replaces them the same way: what is checked must be exactly what reaches
    // the script. An empty line passes and becomes a blank line.
    for (std::string l : f.raw) {
        std::replace(l.begin(), l.end(), '~', '\\');
        if (!l.empty() && !bIptablesLine(l)) return "a raw iptables line";
    }
    return nullptr;
}

// "s<address>" selects the source port; the address follows the s.
bool bSourcePort(const std::string& dest, std::string& addr) {
    const bool s = !dest.empty() && dest[0] == 's';
    addr = s ? dest.substr(1) : dest;
    return s;
}

}  // namespace

// Checks all texts first, then builds the whole file in memory and puts it once, so a refusal
// leaves no half-written settings.
void vWriteZukWget(const std::string& dir, std::FILE* log) {
    const WgetRecord& w = M.nsv.pHeadZukWget;
    // The file is read by a shell script: values go in as shell words.
    for (const std::string* p : {&w.sPassword, &w.sLogFile, &w.texts[0], &w.texts[1], &w.texts[2], &w.texts[3]}) {
        if (!bNoControl(*p)) {
            vRefuse(log, "web-fetch texts hold control characters; no vantrel-wget.conf");
            return;
        }
    }
    const std::string path = dir + "/vantrel-wget.conf";
    std::string t = "# Vantrel Wget Config ";
    vAdd(t, " file=%s\n# ===============\n\n", path.c_str());
    vAdd(t, "WGET_INTERVAL=%d\n", static_cast<int>(w.uInterval));
    // An empty value is written as nothing after the equals sign instead of a quoted empty word.
    // The temporary from sShellWord lives until the end of the statement, so its c_str() is still
    // valid inside vAdd.
    vAdd(t, "WGET_PASSWORD=%s\n", w.sPassword.empty() ? "" : sShellWord(w.sPassword).c_str());
    vAdd(t, "WGET_LOGFILE=%s\n", w.sLogFile.empty() ? "" : sShellWord(w.sLogFile).c_str());
    static const char* const kNotify[] = {"NONE", "MQtt", "SMTP", "SYSLOG"};
    // The range test guards the index into kNotify: 2 gives SMTP, while 4 is past the table and
    // gives UNKNOWN-4.
    if (w.uNotify < 4)
        vAdd(t, "WGET_NOTIFY=%s\n", kNotify[w.uNotify]);
    else
        vAdd(t, "WGET_NOTIFY=UNKNOWN-%d\n", static_cast<int>(w.uNotify));
    // A first octet of 0 marks an unused slot. The key keeps the slot's place, so if only the
    // third slot is filled the file has WGET_FIREWALL3 and no other.
    for (size_t i = 0; i < 6; ++i)
        if (w.firewalls[i][0]) vAdd(t, "WGET_FIREWALL%zu=%s\n", i + 1, sIp(w.firewalls[i]).c_str());
    // The quotes are part of the format here, so the text needs escaping for use inside double
    // quotes, not sShellWord, which makes a complete word. All four keys are written, even for
    // empty texts.
    for (size_t i = 0; i < 4; ++i) vAdd(t, "WGET_STRING%zu=\"%s\"\n", i + 1, sDqEscape(w.texts[i]).c_str());
    // The lambda holds n by reference, so the numbering runs on across clients: two hosts in the
    // legacy client take WGET_PING1 and WGET_PING2, and the next client starts at WGET_PING3. The
    // loop after the clients fills up to 9 with empty keys; more than nine hosts are all written
    // and nothing is filled up.
    int n = 0;
    auto hosts = [&](const MqttClientRecord& c) {
        for (const MqttHostRecord& h : c.hosts) {
            const auto& a = h.abAddress;
            vAdd(t, "WGET_PING%d=%d.%d.%d.%d\n", ++n, a[0], a[1], a[2], a[3]);
        }
    };
    if (M.mq.wNumMqPub) {
        vAdd(t, "\n# Legacy MQ Client object Host Table Len=%d\n", static_cast<int>(M.mq.xGarvockPub.hosts.size()));
        hosts(M.mq.xGarvockPub);
    }
    // The count comes from the model, so the loop is also capped at two clients: a count of 5
    // still visits only 0 and 1.
    for (int x = 0; x < 2 && x < M.mq.wNumMqXPub; ++x) {
        vAdd(t, "\n#  MQ-Xtra-%d Client object Host Table Len=%d\n", x,
             static_cast<int>(M.mq.xGarvockXPub[static_cast<size_t>(x)].hosts.size()));
        hosts(M.mq.xGarvockXPub[static_cast<size_t>(x)]);
    }
    while (n < 9) vAdd(t, "WGET_PING%d=\n", ++n);
    t += "\n#  End of vantrel-wget.conf\n";
    // It holds the firewall password.
    bPutFile(path, t, true);
}

// Writes the start script and zebra.conf. All texts are checked before the first file goes out, so
// a bad one leaves neither.
void vWriteZukQuagga(const std::string& dir, std::FILE* log) {
    const QuaggaRecord& q = M.nsv.pHeadZukQuagga;
    // zebra.conf is read line by line, so a newline within a value would start a command of its
    // own.
    bool ok = bNoControl(q.sHost) && bNoControl(q.sPassword) && bNoControl(q.sEnable);
    for (const auto& r : q.routes) ok = ok && bNoControl(r.sGateway);
    for (const auto& l : q.lines) ok = ok && bNoControl(l);
    if (!ok) {
        vRefuse(log, "zebra texts hold control characters; no zebra files");
        return;
    }
    // When /etc/rc2.d/S84quagga exists the script stops after the chown calls, and quagga's own
    // start script is left to run the daemon.
    std::string t =
        "#!/bin/sh\n# S62zebra.sh\nchown quagga:quagga /usr/local/quagga/etc/zebra.conf 2>/dev/null\n"
        "chown quagga:quagga /etc/quagga/zebra.conf 2>/dev/null\nif [ -e /etc/rc2.d/S84quagga ] ; then\n"
        "  exit 0\nfi\n/etc/init.d/zebra.sh\n/etc/init.d/zebra.init start\n";
    bPutFile(dir + "/S62zebra.sh", t);

    const std::string path = dir + "/zebra.conf";
    t = "! Quagga zebra.conf ";
    vAdd(t, " file=%s\n! ===============\n\n", path.c_str());
    t += "! log stdout\n";
    // From here the statements begin with a newline instead of ending with one, so each line stays
    // open until the next piece starts.
    vAdd(t, "\nhostname %s", q.sHost.c_str());
    vAdd(t, "\npassword %s", q.sPassword.c_str());
    vAdd(t, "\nenable password %s", q.sEnable.c_str());
    t += "\n\ninterface eth0\n! ipv6 nd suppress-ra\n!\ninterface eth1\n! ipv6 nd suppress-ra\n!\n"
         "interface eth2\n! ipv6 nd suppress-ra\n!\ninterface lo\n! ipv6 nd suppress-ra\n!\n"
         "! interface sit0\n! ipv6 nd suppress-ra\n!\n! interface tunl0\n! ipv6 nd suppress-ra\n!\n! IP Routes\n";
    for (const auto& r : q.routes) {
        vAdd(t, "\nip route %s/%d ", sIp(r.net).c_str(), static_cast<int>(r.uPrefix));
        vAdd(t, "%s ", r.sGateway.c_str());
        vAdd(t, "%d", static_cast<int>(r.uDistance));
    }
    t += "\n\n! Command Scripts\n";
    // Command lines are copied in list order after the routes; they are free daemon commands,
    // checked for control characters only.
    for (const auto& l : q.lines) t += sFirstTilde(l) + "\n";
    t += "\nline vty\n! End of zebra.conf\n";
    // The daemon's passwords are in it.
    if (bPutFile(path, t, true)) vGiveToQuagga(path, log);
}

// Follows the same course as the zebra writer: check everything, put the start script, then put
// ripd.conf and hand it to quagga.
void vWriteZukRipd(const std::string& dir, std::FILE* log) {
    const RipdRecord& r = M.nsv.pHeadZukRipd;
    // sEnable is checked although it lands in a comment line, because a newline in it would end
    // the comment.
    bool ok = bNoControl(r.sHost) && bNoControl(r.sPassword) && bNoControl(r.sEnable) && bNoControl(r.sNetwork);
    for (const auto& l : r.lines) ok = ok && bNoControl(l);
    if (!ok) {
        vRefuse(log, "RIP texts hold control characters; no RIP files");
        return;
    }
    // This script sets the owner of zebra.conf as well as ripd.conf before it tests for quagga's
    // own start script.
    std::string t =
        "#!/bin/sh\n# S62ripd.sh\nchown quagga:quagga /usr/local/quagga/etc/ripd.conf 2>/dev/null\n"
        "chown quagga:quagga /etc/quagga/ripd.conf 2>/dev/null\n"
        "chown quagga:quagga /usr/local/quagga/etc/zebra.conf 2>/dev/null\n"
        "chown quagga:quagga /etc/quagga/zebra.conf 2>/dev/null\nif [ -e /etc/rc2.d/S84quagga ] ; then\n"
        "  exit 0\nfi\n/etc/init.d/ripd.sh\n/etc/init.d/ripd.init start\n";
    bPutFile(dir + "/S61ripd.sh", t);

    const std::string path = dir + "/ripd.conf";
    t = "! Quagga ripd.conf ";
    vAdd(t, " file=%s\n! ===============\n\n", path.c_str());
    t += "log stdout\n";
    vAdd(t, "\nhostname %s", r.sHost.c_str());
    vAdd(t, "\npassword %s", r.sPassword.c_str());
    // "router rip" opens the block that the timers and network lines belong to, so both must
    // follow it.
    vAdd(t, "\n! ? enable password %s\n\nrouter rip\n!\n!\n", r.sEnable.c_str());
    // The order is fixed by the command: update, timeout, garbage collection, in seconds, as in
    // "timers basic 30 180 120".
    vAdd(t, "\n  timers basic %d %d %d\n", static_cast<int>(r.uUpdate), static_cast<int>(r.uTimeout),
         static_cast<int>(r.uGarbage));
    vAdd(t, "  network %s\n", r.sNetwork.c_str());
    t += "\n\n! Command Scripts...\n";
    for (const auto& l : r.lines) t += sFirstTilde(l) + "\n";
    t += "\nline vty\n! End of ripd.conf\n";
    // The owner is changed only once the file has been put; after a failed write there may be
    // nothing to give away.
    if (bPutFile(path, t, true)) vGiveToQuagga(path, log);
}

// Turns the firewall record into a script of iptables calls. Rules are appended and a packet takes
// the first one that decides it, so the order of the sections below is part of the policy and must
// not be shuffled.
void vWriteZukFirewall(const std::string& dir, std::FILE* log) {
    const FirewallRecord& f = M.nsv.pHeadZukFirewall;
    // One bad text refuses both scripts. Leaving out just the bad rule would load a firewall with
    // another meaning than the one configured.
    if (const char* fault = sFirewallFault(f)) {
        vRefuse(log, "firewall: %s holds characters the shell would act on; no firewall scripts", fault);
        return;
    }
    bPutFile(dir + "/S41firewall.sh", "#!/bin/sh\n# S41firewall.sh\n/etc/init.d/firewall.sh\n");

    const std::string path = dir + "/firewall.sh";
    std::string t = "#!/bin/sh\n";
    vAdd(t, "# FIREWALL_VER=%d FIREWALL_REV=%d", 1, 1);
    vAdd(t, " file=%s\n###################", path.c_str());
    // Flushing removes rules but leaves the chain policies as they are, so the policies are set
    // explicitly right after. Without the flush a second run would append every rule again.
    t += "\n\n#Clear all Built-in Chains\niptables -F INPUT\niptables -F OUTPUT\niptables -F FORWARD\n"
         "iptables -t nat -F\n\n# Define default POLICIES";
    vAdd(t, "\n\niptables -P INPUT %s", f.sInput.c_str());
    vAdd(t, "\niptables -P OUTPUT %s", f.sOutput.c_str());
    vAdd(t, "\niptables -P FORWARD %s", f.sForward.c_str());
    t += "\n\n# Accept All Input on an interface";
    // Loopback is accepted whatever the record says, so local services can still talk to each
    // other under a DROP policy.
    t += "\niptables -A INPUT -i lo -j ACCEPT";
    for (const auto& s : f.acceptIn) vAdd(t, "\niptables -A INPUT -i %s -j ACCEPT", s.c_str());
    // Replies to connections already open are let in here, so a DROP input policy does not cut off
    // traffic the unit started itself.
    t += "\n\niptables -A INPUT -m state --state ESTABLISHED,RELATED -j ACCEPT";
    t += "\n\n# ACCEPT All Output on an interface";
    for (const auto& s : f.acceptOut) vAdd(t, "\niptables -A OUTPUT -o %s -j ACCEPT", s.c_str());
    vAdd(t, "\n\n# Port Management by Protocol and interface %d bytes by %d", f.lPortBytes, 38);
    // Held in 64 bits so that the subtractions below cannot overflow, even from a small or
    // negative start.
    int64_t left = f.lPortBytes;
    for (const auto& r : f.ports) {
        // iptables takes no input interface in the OUTPUT chain, so that chain gets -o; every
        // other chain name gets -i.
        vAdd(t, r.sChain == "OUTPUT" ? "\niptables -A %s -p %s -o %s --dport %s -j %s"
                                     : "\niptables -A %s -p %s -i %s --dport %s -j %s",
             r.sChain.c_str(), r.sProto.c_str(), r.sIface.c_str(), r.sPort.c_str(), r.sTarget.c_str());
        // Each rule counts as 38 bytes of lPortBytes: with 76 bytes and two rules the log shows 38
        // and then 0. The count is only logged; the loop is bounded by the rule list.
        left -= 38;
        vLogTo(log, "Bytes=%d\n", static_cast<int>(left));
    }
    t += "\n\n# Masquerade a network over an interface";
    for (const auto& m : f.masq)
        vAdd(t, "\niptables -t nat -A POSTROUTING -o %s --source %s -j MASQUERADE", m.sIface.c_str(), m.sSource.c_str());
    t += "\n\n# Port Forwarding by interfaces";
    for (const auto& w : f.forwards) vAdd(t, "\niptables -A FORWARD -o %s -i %s -j ACCEPT", w.sOut.c_str(), w.sIn.c_str());
    // Masquerading needs the kernel to forward packets, so one such rule turns forwarding on
    // whatever the policy is. Without one, the forward policy has to contain ACCEPT.
    const bool forward = !f.masq.empty() || f.sForward.find("ACCEPT") != std::string::npos;
    vAdd(t, "\n\necho %d > /proc/sys/net/ipv4/ip_forward\n", forward ? 1 : 0);
    t += "\n\n# DNAT Pre-routing";
    for (const auto& d : f.dnat) {
        std::string to;
        const bool sport = bSourcePort(d.sDest, to);
        vAdd(t, "\niptables -t nat -A PREROUTING -i %s -p %s --%s %s -j DNAT --to-destination %s", d.sIface.c_str(),
             d.sProto.c_str(), sport ? "sport" : "dport", d.sPort.c_str(), to.c_str());
    }
    t += "\n\n# SNAT Post-routing";
    for (const auto& s : f.snat) {
        std::string to;
        // The marker sits on the new source address here, and sSource is printed as it stands.
        const bool sport = bSourcePort(s.sNewSource, to);
        vAdd(t, "\niptables -t nat -A POSTROUTING -o %s -p %s -s %s --%s %s -j SNAT --to-source %s", s.sIface.c_str(),
             s.sProto.c_str(), s.sSource.c_str(), sport ? "sport" : "dport", s.sPort.c_str(), to.c_str());
    }
    t += "\n\n# Drop All Input on an interface";
    // These come after the accept and port rules, so an interface listed under both accept and
    // drop stays accepted.
    for (const auto& s : f.dropIn) vAdd(t, "\niptables -A INPUT -i %s -j DROP", s.c_str());
    t += "\n\n# Drop All Output on an interface";
    for (const auto& s : f.dropOut) vAdd(t, "\niptables -A OUTPUT -o %s -j DROP", s.c_str());
    t += "\n\n# Raw Custom IPTABLES";
    // Custom lines go last and see the tables as the sections above left them. The replacement has
    // to match the one in sFirewallFault, or the script would hold text that was not checked.
    for (std::string l : f.raw) {
        std::replace(l.begin(), l.end(), '~', '\\');
        t += "\n" + l;
    }
    t += "\n\n# End of firewall.sh\n";
    bPutFile(path, t);
}

}  // namespace uff
