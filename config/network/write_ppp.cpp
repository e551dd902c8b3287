// The serial IP links: the proxy-ARP script, the pppd option files of a
// fixed or dial-up PPP link, the chat script, the PAP and CHAP secrets, the
// mgetty dial-in files, the pppd start script and the SLIP start scripts.
// Only the first PPP, dial-up, authentication and SLIP objects are used.
// Texts of the UFF that would reach a shell or break a file's syntax are
// refused with a report line; the passwords stay in the 0600 secrets files.
#include <strings.h>

#include <cstring>
#include <string>

#include "build/writers.hpp"
#include "build/writers_pending.hpp"
#include "front/report.hpp"
#include "model/model.hpp"
#include "network/net_text.hpp"
#include "network/net_writers.hpp"

namespace uff {

namespace {

// These numbers appear only in the header comments of generated files, where "%d.%03d" turns 1 and
// 1 into "1.001".
constexpr int VER = 1, REV = 1;

// The facts about one link that the option writers share, filled in once by vWritePppFiles. Null
// pointers carry meaning: no pstn is a fixed link, no auth selects the lines without a user, no
// route leaves the remote address empty. bDial can be true only with a pstn, and bPap only with an
// auth. The view owns nothing it refers to, so it must not outlive those objects.
struct PppView {
    const PppNode& ppp;
    const PstnNode* pstn;
    const AuthNode* auth;
    const RouteEntry* route;  // the domain route
    bool bUsb, bDial, bPap;
};

const char* sTty(bool bUsb) { return bUsb ? "ttyUSB" : "ttyS"; }
// A lWarmUp of -1 is a marker that turns RTS/CTS flow control off; any other value, 0 included,
// keeps it on.
const char* sFlow(const PppNode& p) { return p.lWarmUp == -1 ? "nocrtscts" : "crtscts"; }
bool bMaskSet(const Ip4& m) { return m[0] != 0; }

void vVersionLines(Text& t) {
    t.f("# Translate PSTN Ver %d.%03d\n", VER, REV);
    t.f("# Translate Authentic Ver %d.%03d\n", VER, REV);
    t.f("# Translate PPP Ver %d.%03d\n", VER, REV);
}

// Both lines carry the same user name, which is also the client column sSecrets writes, so that
// pppd finds the matching secret.
void vNameLines(Text& t, const AuthNode& a) { t.f("name %s\nuser %s\n", a.sUser.c_str(), a.sUser.c_str()); }

// Writes the authentication lines for options and options.serv, and for options.dial. Both sides
// of a choice are written, with the one not in force commented out, so the file can be switched by
// hand. w1 and w2 are sample names, used only in the commented lines of a link without an auth
// object.
void vAuthBlock(Text& t, const PppView& v, const char* w1, const char* w2) {
    if (!v.auth) {
        t.f("noauth\n#auth\n#-pap\n#-chap\n#name %s\n#user %s\n", w1, w2);
        return;
    }
    // With this option the peer has to authenticate itself by the chosen protocol; otherwise
    // noauth is in force and the protocol lines stay comments. A protocol other than PAP counts as
    // CHAP here, because bPap is the only thing tested.
    if (S.bOpt(OPT_PPP_FULL_AUTH))
        t.put(v.bPap ? "auth\n#noauth\n+pap\n-chap\n\n" : "auth\n#noauth\n-pap\n+chap\n\n");
    else
        t.put(v.bPap ? "#auth\nnoauth\n#+pap\n#-chap\n\n" : "#auth\nnoauth\n#-pap\n#+chap\n\n");
    vNameLines(t, *v.auth);
}

// Prints to the debug output only and changes no file. The caller runs it before each options
// file, so one missing route can show up several times.
void vNoRouteLine(const PppView& v) {
    if (!v.route && S.DbgFlg) vDbg("Domain %s has no routing Info, assume none\n", sShown(v.ppp.acDomain).c_str());
}

// Builds the general options file in two shapes. A fixed link gets its device, addresses and
// authentication in force here. A dial-up link gets most of them as comments, since its working
// settings go into options.dial and options.serv.
std::string sOptions(const PppView& v) {
    const PppNode& p = v.ppp;
    Text t;
    t.put("#\n# etc/ppp/options.\n");
    vVersionLines(t);
    if (!v.pstn) {
        t.f("%s%d\n", sTty(v.bUsb), p.uPort);
        t.f("%d\n", p.uBaud);
        t.f("#demand\ndefault-asyncmap\n#lock\n#proxyarp\ndebug\nlocal\n%s\n", sFlow(p));
        if (bIpSet(p.ip)) {
            if (bMaskSet(p.mask)) t.f("netmask %s\n", sIp(p.mask).c_str());
            t.put(sIp(p.ip));
        }
        t.put(":");
        t.put(v.route ? sIp(v.route->gw) + "\n" : "\n");
        t.put("#defaultroute\n");
        vAuthBlock(t, v, "MyHostName", "AuthUserName");
        return t.str();
    }
    t.f("#/dev/%s%d\n", sTty(v.bUsb), p.uPort);
    t.f("%d\n", p.uBaud);
    t.f("#demand\ndefault-asyncmap\n#lock\n#proxyarp\ndebug\n#modem\n#%s\n", sFlow(p));
    if (bIpSet(p.ip)) {
        if (bMaskSet(p.mask)) t.f("#netmask %s\n", sIp(p.mask).c_str());
        t.f("#%s", sIp(p.ip).c_str());
    }
    t.put(":");
    t.put(v.route ? sIp(v.route->gw) + "\n" : "\n");
    t.f("#connect \"/usr/sbin/chat -f /etc/ppp/chat-%d\"\n", p.uPort);
    t.put("#defaultroute\n");
    if (v.auth)
        t.put(v.bPap ? "noauth\n+pap\n-chap\n" : "noauth\n-pap\n+chap\n");
    else
        t.put("noauth\n#+pap\n#-pap\n#+chap\n#-chap\n");
    if (S.bOpt(OPT_DO_PPP_OPTIONS)) {
        if (v.auth) vNameLines(t, *v.auth);
        // The unsigned field is read as signed, so 0xFFFFFFFF becomes -1 and counts as no limit.
        // 300 gives "idle 300", while 0 gives "#idle 0".
        const int32_t ttl = static_cast<int32_t>(v.pstn->uTtl);
        t.f("%sidle %d\n", ttl > 0 ? "" : "#", ttl);
        if (S.bOpt(OPT_PPP_GPRS_MODE)) t.put("#GPRS_MODE\nnoipdefault\n");
    }
    return t.str();
}

// Builds the options for the answering side; the AutoPPP line of login.config starts pppd with
// this file. Three cases run through it: no dial-up object, one with a dial string, and one
// without, which only receives calls.
std::string sOptionsServ(const PppView& v) {
    const PppNode& p = v.ppp;
    const bool bDialup = v.pstn != nullptr;
    Text t;
    t.put("#\n# etc/ppp/options.serv\n");
    vVersionLines(t);
    t.f("/dev/%s%d\n", sTty(v.bUsb), p.uPort);
    t.f("%d\n", p.uBaud);
    t.f("#demand\ndefault-asyncmap\nlock\n#proxyarp\n#debug\n#kdebug 7\nmodem\n%s\n", sFlow(p));
    if (bIpSet(p.ip)) {
        if (bMaskSet(p.mask))
            t.f("netmask %s\n", sIp(p.mask).c_str());
        else
            t.put("#netmask 255.255.255.255\n");
        // The accept lines let the peer settle both addresses during IPCP. They are in force on a
        // fixed link and on a link that also dials out; a link that only receives calls keeps its
        // configured addresses.
        if (!bDialup) {
            t.put("#noipdefault\nipcp-accept-local\nipcp-accept-remote\n");
            t.f("# Local IP : Remote IP\n%s", sIp(p.ip).c_str());
        } else {
            t.put(v.bDial ? "#noipdefault\nipcp-accept-local\nipcp-accept-remote\n"
                          : "#noipdefault\n#ipcp-accept-local\n#ipcp-accept-remote\n");
            t.f("#Local IP : Remote IP\n%s", sIp(p.ip).c_str());
        }
    }
    t.put(":");
    if (!v.route)
        t.put("  # No default gateway using PPP\n");
    else if (!bDialup || v.bDial)
        t.f("%s#%s  # Remote IP?\n", bDialup ? "     " : "   ", sIp(v.route->gw).c_str());
    else
        t.f("%s\n", sIp(v.route->gw).c_str());
    const bool bAccept = !bDialup || v.bDial;
    // A fixed link adds no accept lines here, because the address block above writes them when a
    // local address is set. maxfail 0 means pppd does not give up after a number of failed
    // attempts.
    t.f("#defaultroute\n%s#passive\n#allow-ip 255.255.255.255/32  # Replace with Network and Subnet length\n"
        "#logfile /tmp/pppin.log\nmaxfail 0\n",
        !bDialup ? "" : bAccept ? "ipcp-accept-local\nipcp-accept-remote\n" : "#ipcp-accept-local\n#ipcp-accept-remote\n");
    vAuthBlock(t, v, "MyHostName", "AuthUserName");
    // The idle limit here comes from uTimeToDie of the PPP object, whereas options.dial takes uTtl
    // of the dial-up object. Zero or a negative signed value leaves the line as a comment.
    const int32_t ttd = static_cast<int32_t>(p.uTimeToDie);
    t.f("%sidle %d\n", ttd > 0 ? "" : "#", ttd);
    return t.str();
}

std::string sOptionsDial(const PppView& v) {
    const PppNode& p = v.ppp;
    const bool bGprs = S.bOpt(OPT_PPP_GPRS_MODE);
    const int32_t ttl = static_cast<int32_t>(v.pstn->uTtl);
    Text t;
    t.put("#\n# etc/ppp/options.dial\n");
    vVersionLines(t);
    t.f("/dev/%s%d\n", sTty(v.bUsb), p.uPort);
    t.f("%d\n", p.uBaud);
    t.f("%susepeerdns\n", S.bOpt(OPT_PPP_USE_PEERDNS) ? "" : "# ");
    // Chooses how the link comes up, and the order of the tests matters. A missing time limit on
    // either object forces persist, even when the option is off. Next, a link that neither dials
    // nor takes calls gets neither word. The rest dial on demand: uTimeToDie 600 and uTtl 300
    // without the persist option give "demand".
    if (S.bOpt(OPT_PPP_PERSIST) || p.uTimeToDie == 0 || ttl <= 0)
        t.put("#demand\npersist\n");
    else if (S.bOpt(OPT_PPP_NOINBOUND) && !v.bDial)
        t.put("#demand\n#persist\n");
    else
        t.put("demand\n#persist\n");
    // modem and local exclude each other: with a dial string pppd watches the modem's control
    // lines, without one it ignores them. The two prefixes must therefore stay opposite.
    t.f("#default-asyncmap\nlock\n#proxyarp\n#debug\n#kdebug 7\n#logfile /tmp/ppp.log\n%smodem\n%s\n%slocal\n",
        v.bDial ? "" : "#", sFlow(p), v.bDial ? "#" : "");
    if (bGprs) t.put("#GPRS_MODE\n# ");
    if (bIpSet(p.ip)) {
        if (bMaskSet(p.mask)) t.f("netmask %s\n", sIp(p.mask).c_str());
        // The configured addresses are used only when there is a dial string. Otherwise fixed
        // addresses fill both places, and the connect line below is commented out as well in the
        // non-GPRS case.
        t.put(v.bDial ? sIp(p.ip) : "199.254.254.254");
    }
    t.put(":");
    if (!v.route)
        t.put("\n");
    else
        t.put(v.bDial ? sIp(v.route->gw) + "\n" : "199.254.254.253\n");
    // GPRS mode uses two scripts with fixed names under /etc/ppp/chat/, not the chat-N file that
    // sChat fills. In the other mode the port number ties the two together: port 1 calls chat-1.
    if (bGprs)
        t.put("connect \"/usr/sbin/chat -f /etc/ppp/chat/eme\"\ndisconnect \"/usr/sbin/chat -f /etc/ppp/chat/disconnect\"\n");
    else
        t.f("%sconnect \"/usr/sbin/chat -f /etc/ppp/chat-%d\"\n", v.bDial ? "" : "#", p.uPort);
    // With the USB restart option pppd ends after one failed attempt; 0 sets no limit on the
    // attempts.
    t.f("defaultroute\nipcp-accept-local\nipcp-accept-remote\n#passive\n"
        "#allow-ip 255.255.255.255/32   # replace with network and subnet length\nmaxfail %d\n",
        S.bOpt(OPT_RESTART_USB_MODEM) ? 1 : 0);
    vAuthBlock(t, v, "SomeNameHere", "SomeNameHere");
    t.f("%sidle %d\n", ttl > 0 ? "" : "#", ttl);
    if (bGprs) t.put("#GPRS_MODE\nnoipdefault\n");
    return t.str();
}

// A send or expect string between the chat script's double quotes.
bool bChatText(const std::string& s) { return bNoControl(s) && s.find('"') == std::string::npos; }

// Builds the expect and send pairs for chat: first the abort strings, then the modem commands,
// then up to three login prompts. A trailing backslash on the init or dial string means that it
// goes on in acReserved. The strings must have passed bChatText, because they are put between
// double quotes without escaping.
std::string sChat(const PstnNode& d) {
    std::string init = d.acInit, dial = d.acDial;
    const std::string more = d.acReserved;
    Text t;
    t.put("ABORT       BUSY\nABORT       \"NO CARRIER\"\nABORT       VOICE\nABORT       \"NO DIALTONE\"\n"
          "ABORT       \"NO DIAL TONE\"\n");
    const char* head = "\"\"        \"+++\\d\\d\"\n\"\"        \"\\c\"\n";
    // The mark is removed and the reserved text joined on: init "ATE0\" with "V1" is sent as
    // "ATE0V1". The init string is tested first, so if both end in a backslash only the init
    // string gets the extra text and the dial string keeps its mark.
    if (!init.empty() && init.back() == '\\') {
        init.pop_back();
        t.put(head);
        t.f("\"\"        \"%s%s\"\nOK          \"%s\"\nCONNECT     \"\\c\"\n", init.c_str(), more.c_str(), dial.c_str());
    } else if (!dial.empty() && dial.back() == '\\') {
        dial.pop_back();
        t.put(head);
        t.f("\"\"        \"%s\"\nOK          \"%s%s\"\nCONNECT     \"\\c\"\n", init.c_str(), dial.c_str(), more.c_str());
    } else if (!(init[0] == '?' && dial[0] == '?')) {
        t.put(head);
        t.f("\"\"        \"%s\"\nOK          \"%s\"\nCONNECT     \"\\c\"\n", init.c_str(), dial.c_str());
    } else {
        t.put("\"\"        \"\\r\"\n\"\"     \"\\c\"\n");
    }
    if (d.acPrompt1[0]) {
        if (d.acResp1[0])
            t.f("\"%s--%s\"        \"%s\"\n", d.acPrompt1, d.acPrompt1, d.acResp1);
        else
            t.f("\"%s\"        \"%s\"\n", d.acPrompt1, "");
    }
    if (d.acPrompt2[0]) t.f("\"%s\"        \"%s\"\n", d.acPrompt2, d.acResp2);
    if (d.acPrompt3[0]) t.f("\"%s\"        \"%s\"\n", d.acPrompt3, d.acResp3);
    return t.str();
}

// Builds either secrets file, as the two share one layout. v.auth must not be null, and bAuthSafe
// must have accepted it, since the user stands bare and the password between quotes.
std::string sSecrets(const std::string& path, const PppView& v, bool bChap) {
    const AuthNode& a = *v.auth;
    Text t;
    t.f("# %s  Authentic Ver %d.%03d\n", path.c_str(), VER, REV);
    t.put("# client  server  secret  address\n");
    t.f("# client is can also be be though of Hostname but we use %s User\n", bChap ? "CHAP" : "PAP");
    t.put("# server is machine machine being called\n# secret needs to be inside double quotes to delimit wild card "
          "chars\n# address can be * or 192.168.168.0/24 to determine a network\n\n");
    t.f("%s    *    \"%s\" ", a.sUser.c_str(), a.sPassword.c_str());
    t.f("  *    # OurIPaddr=> %s\n", sIp(v.ppp.ip).c_str());
    t.put("\n#... Currently to emulate old Rodezidod Saltrune no authentication\n# ... was possible for Dialin.  "
          "Need a new Vantrel Authentication for this\n");
    t.f("# %s    %s  \"%s\"  ", a.sUser.c_str(), sShown(v.ppp.acDomain).c_str(), a.sPassword.c_str());
    // Without a route the remote address is an all-zero Ip4. It only ends up in a comment.
    const Ip4 remote = v.route ? v.route->gw : Ip4{};
    t.f(bChap ? " *     # Dialin-IP=> %s\n" : " *    # Dialin-IP=> %s\n", sIp(remote).c_str());
    t.put("\n\n#More Secrets");
    // Further secrets lines from the model are copied as they stand, each after a newline, so the
    // file ends without one.
    for (const std::string& s : M.net.secrets) t.f("\n%s", s.c_str());
    return t.str();
}

// The PPP user and password go into option and secrets files: one word
// without quotes, and a quoted secret without quotes or escapes.
bool bAuthSafe(const AuthNode& a, std::FILE* log) {
    // The comma is refused on top of what bPlainWord rejects.
    if (!bPlainWord(a.sUser) || a.sUser.find(',') != std::string::npos) {
        vRefuse(log, "PPP user name", a.sUser, "the PPP authentication lines");
        return false;
    }
    if (!bQuotedSafe(a.sPassword)) {
        // The last argument marks the value as a secret; the wireless checks pass their bSecret
        // flag in the same place.
        vRefuse(log, "PPP password", a.sPassword, "the PPP authentication lines", true);
        return false;
    }
    return true;
}

bool bPennick() { return strcasecmp(S._sCustomer.c_str(), "Pennick") == 0; }

// Writes the mgetty side: a script that would edit inittab, login.config, and the inittab that
// script would produce. The edit exists twice, as shell text and as C++ below, so a change to one
// has to be made in the other. A refused init string leaves these files alone, but the option
// files were written before this call.
void vDialIn(const std::string& I, const PppView& v, std::FILE* log) {
    const PppNode& p = v.ppp;
    const int N = static_cast<int>(p.uPort);
    const std::string tty = std::string(sTty(v.bUsb)) + std::to_string(N);
    std::string init = v.pstn->acInit;
    // The chat continuation mark is no part of the modem's init string.
    if (!init.empty() && init.back() == '\\') init.pop_back();
    if (!bModemText(init)) {
        vRefuse(log, "Modem init string", init, ("inittab-mod" + std::to_string(N)).c_str());
        return;
    }
    const std::string qi = sShQuote(I);
    const std::string grepFile = I + "/inittab" + std::to_string(N) + "-grep";
    Text s;
    s.f("#!/bin/bash\n# Script to modifiy inittab for %s\n", tty.c_str());
    // The -w keeps ttyS1 from also removing the lines of ttyS10.
    s.f("grep -v -w %s %s/inittab > %s/inittab%d-grep\n", tty.c_str(), qi.c_str(), qi.c_str(), N);
    s.f("echo \"# Put a getty on a modem %s\\n\" >> %s/inittab%d-grep\n", tty.c_str(), qi.c_str(), N);
    // Decides whether the port answers calls. An empty customer name is enough by itself; with a
    // name set, the customer must not be the one bPennick tests for, and both the no-inbound and
    // the persist option must be off.
    const bool bGetty =
        S._sCustomer.empty() || (!bPennick() && !S.bOpt(OPT_PPP_NOINBOUND) && !S.bOpt(OPT_PPP_PERSIST));
    Text g;
    // This is an inittab entry of the form id:runlevels:action:process. Port 1 on a serial line
    // gives "S1:2345:respawn:/sbin/mgetty ttyS1 ".
    g.f("S%d:2345:respawn:/sbin/mgetty %s ", N, tty.c_str());
    g.f("-s %d -x 0 -D -p 'Login: ' ", p.uBaud);
    Text ge = g;  // the same line as the script's echo writes it
    if (!init.empty()) {
        // The same text at two quoting levels. g holds the plain quotes that belong in inittab,
        // while ge puts a backslash before each, because the script repeats the line inside echo
        // "...". Whatever is added to one must be added to the other.
        g.f("-m '\"\" ATz OK \"%s\" OK' ", init.c_str());
        ge.f("-m '\\\"\\\" ATz OK \\\"%s\\\" OK' ", init.c_str());
    }
    // Both values have to be -1 before mgetty is told that this is a direct line without a modem.
    if (p.lWarmUp == -1 && p.lWarmDown == -1) {
        g.put("-r ");
        ge.put("-r ");
    }
    g.f("/dev/%s", tty.c_str());
    // When calls are blocked the echo command stays in the script as a comment, while the inittab
    // built below simply lacks the entry.
    s.f("%secho \"%s/dev/%s\" >> %s/inittab%d-grep\n", bGetty ? "" : "#...Block Inbound PPP calls... ",
        ge.str().c_str(), tty.c_str(), qi.c_str(), N);
    bPutFile(I + "/inittab-mod" + std::to_string(N), s.str());

    Text lc;
    lc.put("#\n# login.config of mgetty: installed as /etc/mgetty+sendfax/login.config.\n"
           "# Each line: the login name mgetty saw, the user id to run the program as\n"
           "# (- keeps root), the utmp entry (- or @ for the login name), and the\n"
           "# program with its arguments.\n#\n");
    lc.put("#/AutoPPP/\t-\troot\t/usr/sbin/pppd file /etc/init.vexil/options.serv\n");
    lc.put("/AutoPPP/\t-\t-\t/usr/sbin/pppd file /etc/init.vexil/options.serv\n");
    lc.put("#\n# The default entry below must set no user id and no utmp entry.\n");
    lc.put(S.bOpt(OPT_MGETTY_ONLY_AUTOPPP) ? "*\t-\t-\t/usr/sbin/pppd file /etc/init.vexil/options.serv\n"
                                           : "*\t-\t-\t/bin/login\t@\n");
    bPutFile(I + "/login.config", lc.str());

    // What the script does, done here: no shell runs for the build.
    std::string inittab;
    const bool bHave = bReadAll(I + "/inittab", inittab);
    std::string out = sDropWordLines(inittab, tty);
    // The backslash and n are written as two characters before the real newline, because the echo
    // of bash leaves them as they are and the result should match the script's.
    out += "# Put a getty on a modem " + tty + "\\n\n";
    if (bGetty) out += g.str() + "\n";
    bPutFile(grepFile, out);
    // The old text is still in memory, so it can be saved before inittab is replaced. Without a
    // readable inittab there is no backup, and the new file holds just the lines added here.
    if (bHave) bPutFile(I + "/inittab.org.PPP" + std::to_string(N), inittab);
    bPutFile(I + "/inittab", out);
    if (S.DbgFlg) vDbg("Produced %s/inittab%d-grep for %s\n", I.c_str(), N, sShown(p.acDomain).c_str());
}

// The port number goes only into the file name and the header comment. The N inside the script is
// a shell variable of its own, used for the usage text.
void vRcPpp(const std::string& I, int N) {
    Text t;
    t.f("#!/bin/sh\n#\n# /etc/init.d/rc.ppp-%d: start and stop the PPP daemon of /dev/ttyS%d.\n#\n", N, N);
    t.put("PATH=/usr/local/sbin:/usr/local/bin:/sbin:/bin:/usr/sbin:/usr/bin\n"
          "DAEMON=/usr/sbin/pppd\n"
          "DARGS=\"file /etc/init.vexil/options.dial\"\n"
          "NAME=pppd\n"
          "DESC=\"PPP daemon\"\n\n"
          "test -f $DAEMON || exit 0\n\n"
          "set -e\n\n"
          "case \"$1\" in\n"
          "  start)\n"
          "    echo \"Starting $DESC: \"\n"
          "    start-stop-daemon --start --quiet --pidfile /var/run/$NAME.pid --exec $DAEMON -- $DARGS\n"
          "    echo \"$NAME.\"\n"
          "    ;;\n"
          "  stop)\n"
          "    echo \"Stopping $DESC: \"\n"
          "    start-stop-daemon --stop --quiet --pidfile /var/run/$NAME.pid --exec $DAEMON\n"
          "    echo \"$NAME.\"\n"
          "    ;;\n"
          "  #reload)\n"
          "    # pppd re-reads nothing on a signal: use restart.\n"
          "    #;;\n"
          "  restart|force-reload)\n"
          "    echo \"Restarting $DESC: \"\n"
          "    start-stop-daemon --stop --quiet --pidfile /var/run/$NAME.pid --exec $DAEMON\n"
          "    sleep 1\n"
          "    # The restarted daemon keeps its options file.\n"
          "    start-stop-daemon --start --quiet --pidfile /var/run/$NAME.pid --exec $DAEMON -- $DARGS\n"
          "    echo \"$NAME.\"\n"
          "    ;;\n"
          "  *)\n"
          "    N=/etc/init.d/$NAME\n"
          "    echo \"Usage: $N {start|stop|restart|force-reload}\" >&2\n"
          "    exit 1\n"
          "    ;;\n"
          "esac\n\n"
          "exit 0\n");
    bPutFile(I + "/rc.ppp-" + std::to_string(N), t.str());
}

// Adds one block per non-empty list to a shared script. Later blocks repeat the "#!/bin/sh" line,
// which the shell reads as a comment when it is not the first line.
void vProxyArpLists(const std::string& I) {
    for (const AliasNode& n : M.net.proxies) {
        if (n.entries.empty()) continue;
        Text t;
        t.f("#!/bin/sh\n# etc/init.d/proxyarp.sh.\n# Translate Ether Ver %d.%03d\n", VER, REV);
        for (const AliasEntry& e : n.entries) {
            // arp -D takes the interface's own hardware address, and pub makes the host answer ARP
            // requests for that IP.
            t.f("arp -Ds %s  eth%d pub ", sIp(e.ip).c_str(), n.lIface);
            t.f("    # NETMASK=%s\n", sIp(e.mask).c_str());
        }
        bAppendFile(I + "/proxyarp.sh", t.str());
    }
}

}  // namespace

// Appends to the same proxyarp.sh as vProxyArpLists, with seth interface names, so entries from
// both end up in one script.
void vWriteSethProxyArp(const SEthernetNode& n, const std::string& I) {
    if (n.proxy.empty()) return;
    Text t;
    t.f("#!/bin/sh\n# etc/init.d/proxyarp.sh.\n# Translate Serial Ether Ver %d.%03d\n", VER, REV);
    for (const AliasEntry& e : n.proxy) {
        t.f("arp -Ds %s  seth%d pub ", sIp(e.ip).c_str(), n.uPort);
        t.f("   # NETMASK=%s\n", sIp(e.mask).c_str());
    }
    bAppendFile(I + "/proxyarp.sh", t.str());
}

// Drives the PPP output. The proxy-ARP lists come first because they do not depend on a PPP
// object. The authentication is checked before the first PPP file is written, so a refused user or
// password leaves none of them behind. After that a fixed link and a dial-up link take separate
// paths.
void vWritePppFiles(const std::string& I, std::FILE* log) {
    vProxyArpLists(I);
    const PppNode* ppp = M.net.ppps.head();
    const PstnNode* pstn = M.chan.pstns.head();
    // A dial-up object needs the PPP link it dials for.
    if (!ppp) return;
    const AuthNode* auth = M.net.auths.head();
    if (auth && !bAuthSafe(*auth, log)) {
        vLogBoth(log, "ERROR: PPP link %d not configured\n", ppp->uPort);
        return;
    }
    // The values are matched to the PppView fields by position, so the order must follow the
    // struct. The null tests come first in the last two entries, which makes bDial and bPap false
    // when their object is absent.
    const PppView v{*ppp,
                    pstn,
                    auth,
                    pDomainRoute(ppp->acDomain),
                    S.bOpt(OPT_USB_MODEM),
                    pstn && pstn->acDial[0] != '\0',
                    auth && auth->uProtocol == PAP_PROTOCOL};
    const int N = static_cast<int>(ppp->uPort);
    if (!pstn) {
        vNoRouteLine(v);
        bPutFile(I + "/options", sOptions(v));
        // With a cell modem object the options file just written is replaced by a single comment
        // line, so this must stay after the normal write.
        if (M.wNumCellModem) bPutFile(I + "/options", "# 'options' file EMPTY due to CellModem object\n");
        vNoRouteLine(v);
        bPutFile(I + "/options.serv", sOptionsServ(v));
        vRcPpp(I, N);
        return;
    }
    // The dial-up strings are checked together before the first dial-up file is written, so one
    // bad string stops the set instead of leaving part of it.
    for (const char* s : {pstn->acInit, pstn->acDial, pstn->acReserved, pstn->acPrompt1, pstn->acResp1,
                          pstn->acPrompt2, pstn->acResp2, pstn->acPrompt3, pstn->acResp3}) {
        if (!bChatText(s)) {
            vRefuse(log, "Dial-up modem string", s, "the dial-up files");
            return;
        }
    }
    if (v.bDial && v.bUsb && S.bOpt(OPT_RESTART_USB_MODEM))
        bPutFile(I + "/RESTART_USB_MODEM.txt", "RESTART_USB_MODEM=YES\n");
    vNoRouteLine(v);
    bPutFile(I + "/options", sOptions(v));
    vNoRouteLine(v);
    bPutFile(I + "/options.dial", sOptionsDial(v));
    vNoRouteLine(v);
    bPutFile(I + "/options.serv", sOptionsServ(v));
    bPutFile(I + "/chat-" + std::to_string(N), sChat(*pstn));
    if (auth) {
        bPutFile(I + "/pap-secrets", sSecrets(I + "/pap-secrets", v, false), true);
        bPutFile(I + "/chap-secrets", sSecrets(I + "/chap-secrets", v, true), true);
    }
    vDialIn(I, v, log);
    // The start script is for dialling out, so a link that only answers calls does not get one.
    if (v.bDial) vRcPpp(I, N);
}

// Writes the SLIP start script from the first SLIP object; the node argument is not used. The
// script attaches the line, sets the address, and then makes the link the default route.
void vWriteSlip(void* node, const std::string& I, std::FILE* log) {
    (void)node;
    const SlipNode* s = M.net.slips.head();
    if (!s) return;
    const SerialLink& l = s->link;
    Text t;
    t.put("#!/bin/sh\n"
          "# slattach [-dehlLmnqv] [-c command] [-p proto] [-s speed] [tty]\n"
          "#   -c command  run the command when the line hangs up\n"
          "#   -d          debugging output\n"
          "#   -h          exit when the carrier is lost\n"
          "#   -q          quiet\n"
          "#   -l          create a lock file\n"
          "#   -L          three-wire mode (CLOCAL, DCD ignored)\n"
          "#   -p proto    cslip, slip, adaptive, ppp or kiss (default cslip)\n"
          "\n");
    // The -c argument names this same script, so a hang-up starts the whole sequence again.
    // slattach runs in the background, and the sleep that follows gives it time to create the sl
    // interface before ifconfig needs it.
    t.f("slattach %s-c /etc/init.d/netslip.sh %s -s %d /dev/ttyS%d > /dev/null &\n", l.iWarmUp == -1 ? "-L " : "",
        S.bOpt(OPT_USING_CSLIP) ? "-p cslip" : "-p slip", l.uBaud, l.uPort);
    t.f("\nsleep 2\nifconfig sl%d %s netmask %s\n", s->lNumber, sIp(l.ip).c_str(), sIp(l.mask).c_str());
    t.f("\nsleep 1\nroute add default dev sl%d\n", s->lNumber);
    const std::string path = I + "/netslip.sh";
    // The boot script is written only if the script it starts could be written.
    if (bPutFile(path, t.str())) {
        vLogTo(log, "SLIP in [%s] %s on /dev/ttyS%d\n", path.c_str(), sIp(l.ip).c_str(), l.uPort);
        bPutFile(I + "/S85netslip", "#!/bin/sh\n/etc/init.d/netslip.sh &\n");
    }
    // Without an Ethernet object the SLIP address is the one handed on for the host files.
    if (M.net.ethers.empty()) vWriteHostFiles(I, &l.ip, log);
}

}  // namespace uff
