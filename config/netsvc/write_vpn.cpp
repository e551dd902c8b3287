// The secure links: one setkey file and start script per IPsec connection,
// stunnel.conf, and per openconnect client its start script, password file
// and configuration, all into I. Keys and passwords go only into the files
// the tools read (0600); the report never shows them.
#include <algorithm>
#include <cstdio>
#include <string>

#include "build/writers_pending.hpp"
#include "front/report.hpp"
#include "model/model.hpp"
#include "netsvc/netsvc_text.hpp"
#include "build/shell_text.hpp"

namespace uff {

using namespace svc;
using namespace shell;

namespace {

// Writes the configuration and start scripts of the IPsec, stunnel and openconnect links from the
// records in M. Texts from the records are checked first, and a refused connection gets none of
// its files. For IPsec, pKeys checks connection i and returns its keys, vSa writes the security
// associations, and vStartScript adds the script that loads the finished setkey file. The stunnel
// and openconnect writers do their own checks and build their files directly. Files holding keys
// or passwords are passed to bPutFile with true as the last argument, which keeps them to the
// owner.
std::string sIpA(const std::array<uint8_t, 4>& a) { return sIp(Ip4{a[0], a[1], a[2], a[3]}); }

// An empty text passes, since all_of over no characters is true.
bool bHex(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// The keying texts setkey reads: hexadecimal keys, SPI numbers, algorithm
// names. Anything else would change what setkey is told.
const IpSecKeyNode* pKeys(int i, std::FILE* log) {
    // With no manual keys in the model at all, this is reported as an incomplete configuration;
    // the next test handles a single connection lacking its own.
    if (M.srv.wNumManIpSec == 0) {
        vLogBoth(log, "\nERROR: Incomplete IP SEC needs MANUAL or AUTO Keying\n");
        return nullptr;
    }
    // The same index is used for the key list and the connection list, so it must lie within both.
    // The sign is tested first because a negative i would turn into a huge size_t.
    if (i < 0 || static_cast<size_t>(i) >= M.srv.apxManIpSec.size() ||
        static_cast<size_t>(i) >= M.srv.apxIpSec.size()) {
        vRefuse(log, "IPsec connection %d has no manual keys of its own; no setkey%d.conf", i, i);
        return nullptr;
    }
    const IpSecKeyNode& k = M.srv.apxManIpSec[static_cast<size_t>(i)];
    const IpSecNode& n = M.srv.apxIpSec[static_cast<size_t>(i)];
    // Keys must be bare hexadecimal digits because the 0x is added when they are written: a key
    // ab12 comes out as 0xab12. The SPI is written as it stands, so it carries its own prefix and
    // x is let through. The site text is checked too, as it lands in comment lines where a line
    // break would start a new setkey command.
    const bool ok = bHex(k.sLocalAhKey) && bHex(k.sRemoteAhKey) && bHex(k.sLocalEspKey) && bHex(k.sRemoteEspKey) &&
                    bInSet(k.sLocalEspSpi, "x") && bInSet(k.sRemoteEspSpi, "x") && bInSet(k.sAhAlgorithm, "-_") &&
                    bInSet(k.sEspAlgorithm, "-_") && bInSet(n.sSite, " _-");
    if (!ok) {
        vRefuse(log, "IPsec connection %d: a key, SPI, algorithm or site text is not what setkey takes; no setkey%d.conf",
                i, i);
        return nullptr;
    }
    return &k;
}

// Writes one add statement in two parts. The caller's format takes five texts in this order:
// source, destination, SPI, encryption algorithm and encryption key. It must not end in a
// semicolon, because the authentication algorithm and key follow and close the statement.
void vSa(std::string& t, const char* fmt, const std::string& from, const std::string& to, const std::string& spi,
         const IpSecKeyNode& k, const std::string& espKey, const std::string& ahKey) {
    vAddV(t, fmt, from.c_str(), to.c_str(), spi.c_str(), k.sEspAlgorithm.c_str(), espKey.c_str());
    vAdd(t, "  -A %s 0x%s;\n\n", k.sAhAlgorithm.c_str(), ahKey.c_str());
}

// The comment must bring its own # sign. The number i ties the script S44setkeyN to the file
// setkeyN.conf it loads, so both names must change together.
void vStartScript(const std::string& dir, int i, const std::string& comment) {
    std::string t = "#!/bin/sh\n#\n" + comment + "\n#\n\n";
    vAdd(t, "/usr/sbin/setkey -f /etc/setkey%d.conf\n", i);
    bPutFile(dir + "/S44setkey" + std::to_string(i), t);
}

// A file name under /etc/vpnc: a plain name.
bool bVpncName(const std::string& s) { return s.empty() || (s[0] != '.' && bInSet(s, "._-")); }

}  // namespace

void vWriteIpSecP2P(const std::string& dir, std::FILE* log, int i) {
    // pKeys has already reported the reason when it returns null, and it has checked i, so the
    // connection list can be indexed below without another test.
    const IpSecKeyNode* pk = pKeys(i, log);
    if (!pk) return;
    const IpSecKeyNode& k = *pk;
    const IpSecNode& n = M.srv.apxIpSec[static_cast<size_t>(i)];
    // The first letter of the site text decides the side; anything but a capital A, an empty text
    // included, counts as site B.
    const bool a = !n.sSite.empty() && n.sSite[0] == 'A';
    const std::string L = sIpA(n.abLocal), R = sIpA(n.abRemote);
    std::string t;
    vAdd(t, "#!/usr/sbin/setkey -f\n\n# Ver.Rev=%d.%d  TRANSPORT Connection\n", 1, 1);
    vAdd(t, "# Site-%s Configuration for %s\n\n# Flush the SAD and SPD\n\nflush;\nspdflush;\n\n", n.sSite.c_str(),
         (a ? L : R).c_str());
    t += "# ESP SAs using 192 bit long keys (168 + 24 parity) 128 bit AH keys\n";
    // Traffic each way needs its own association, so the pair swaps the addresses and uses the
    // local SPI and keys for L to R and the remote ones for R to L.
    vSa(t, "add %s  %s esp %s -E %s\n0x%s\n", L, R, k.sLocalEspSpi, k, k.sLocalEspKey, k.sLocalAhKey);
    vSa(t, "add %s  %s esp %s -E %s\n0x%s\n", R, L, k.sRemoteEspSpi, k, k.sRemoteEspKey, k.sRemoteAhKey);
    // The associations are the same on both sides and only the policy directions turn round. At
    // site A traffic from L to R goes out; at site B the same traffic comes in, so L is then the
    // other end.
    const char* d1 = a ? "out" : "in";
    const char* d2 = a ? "in" : "out";
    // In transport mode the policy names no tunnel ends, hence the empty part between the two
    // slashes. The ah line starts with # and is a comment to setkey.
    const char* pol = "# Security policies\nspdadd %s  %s any -P %s ipsec\n\tesp/transport//require;\n#\tah/transport//require;\n\n";
    vAddV(t, pol, L.c_str(), R.c_str(), d1);
    vAddV(t, pol, R.c_str(), L.c_str(), d2);
    bPutFile(dir + "/setkey" + std::to_string(i) + ".conf", t, true);
    char c[96];
    // snprintf cuts a text that is too long for the buffer, so a long one loses its end but does
    // not run over.
    std::snprintf(c, sizeof c, "# Ver.Rev=%d.%d S44setkey%d Transport Connection", 1, 1, i);
    vStartScript(dir, i, c);
}

void vWriteIpSecTunnel(const std::string& dir, std::FILE* log, int i) {
    const IpSecKeyNode* pk = pKeys(i, log);
    if (!pk) return;
    const IpSecKeyNode& k = *pk;
    const IpSecNode& n = M.srv.apxIpSec[static_cast<size_t>(i)];
    const bool a = !n.sSite.empty() && n.sSite[0] == 'A';
    const std::string L = sIpA(n.abLocal), R = sIpA(n.abRemote);
    const std::string LN = sIpA(n.abLocalNet), RN = sIpA(n.abRemoteNet);
    const int lp = n.wLocalPrefix, rp = n.wRemotePrefix;
    std::string t;
    vAdd(t, "#!/usr/sbin/setkey -f\n\n# Ver.Rev=%d.%d  TUNNEL Connection\n", 1, 1);
    vAdd(t, "# Configuration for 'Site-%s' @ %s\n\n# Flush the SAD and SPD\n\nflush;\nspdflush;\n\n", a ? "A" : "B",
         (a ? L : R).c_str());
    t += "# ESP SAs using 192 bit long keys (168 + 24 parity), AH 128 bit Local\n";
    vSa(t, "add %s  %s esp %s -m tunnel -E %s\n0x%s\n", L, R, k.sLocalEspSpi, k, k.sLocalEspKey, k.sLocalAhKey);
    vSa(t, "add %s  %s esp %s -m tunnel -E %s\n0x%s\n", R, L, k.sRemoteEspSpi, k, k.sRemoteEspKey, k.sRemoteAhKey);
    // The ten arguments are source net and prefix, destination net and prefix, direction, then the
    // two tunnel ends twice: once for the esp line and once for the ah line that is commented out.
    // The ends must run the same way as the nets, so the reverse policy swaps both pairs.
    const char* pol =
        "spdadd %s/%d  %s/%d any -P %s ipsec\n\tesp/tunnel/%s-%s/require;\n#\tah/tunnel/%s-%s/require;\n\n";
    vAdd(t, "# %s Security policies\n", n.sSite.c_str());
    // Here the nets behind the gateways are matched, while L and R, the gateways themselves, are
    // just the tunnel ends.
    vAddV(t, pol, LN.c_str(), lp, RN.c_str(), rp, a ? "out" : "in", L.c_str(), R.c_str(), L.c_str(), R.c_str());
    vAdd(t, "# %s Security policies\n", n.sSite.c_str());
    vAddV(t, pol, RN.c_str(), rp, LN.c_str(), lp, a ? "in" : "out", R.c_str(), L.c_str(), R.c_str(), L.c_str());
    const char* fwdHead = a ? "# 'A' Security policies\n" : "# 'B' Security policies\n";
    t += fwdHead;
    // The fwd policies cover packets routed through this host between the two nets, which in and
    // out do not match. Both directions are written on either site, so only the heading depends on
    // the side.
    vAddV(t, pol, LN.c_str(), lp, RN.c_str(), rp, "fwd", L.c_str(), R.c_str(), L.c_str(), R.c_str());
    t += fwdHead;
    vAddV(t, pol, RN.c_str(), rp, LN.c_str(), lp, "fwd", R.c_str(), L.c_str(), R.c_str(), L.c_str());
    bPutFile(dir + "/setkey" + std::to_string(i) + ".conf", t, true);
    char c[128];
    std::snprintf(c, sizeof c, "# Ver.Rev=%d.%d S44setkey%d Tunnel Site-%s Connection", 1, 1, i, n.sSite.c_str());
    vStartScript(dir, i, c);
}

void vWriteSTunnels(void* node, const std::string& dir, std::FILE* log) {
    // A null node means the record in the model. The reference is not const because the script
    // lines are changed in place below.
    STunnelRecord& s = node ? *static_cast<STunnelRecord*>(node) : M.nsv.pHeadZukSTunnel;
    // All texts are checked before the first line is built, because a line break in one of them
    // could open another section or option.
    bool ok = bNoControl(s.sClientMode);
    for (const auto& l : s.script) ok = ok && bNoControl(l);
    for (const auto& c : s.conns) ok = ok && bNoControl(c.sName) && bNoControl(c.sAccept) && bNoControl(c.sConnect);
    if (!ok) {
        vRefuse(log, "stunnel texts hold control characters; no stunnel.conf");
        return;
    }
    std::string t = ";\n; Vantrel configs STunnels...\n; \n\n";
    for (std::string& l : s.script) {
        // A tilde in the stored text stands for a backslash. The change stays in the record; a
        // second run finds no tilde left and gives the same file.
        std::replace(l.begin(), l.end(), '~', '\\');
        t += l + "\n";
    }
    vAdd(t, "\nclient = %s\n", s.sClientMode.c_str());
    for (const auto& c : s.conns)
        vAdd(t, "\n\n[%s]\naccept = %s\nconnect = %s\n", c.sName.c_str(), c.sAccept.c_str(), c.sConnect.c_str());
    bPutFile(dir + "/stunnel.conf", t);
}

void vWriteCiscoVPNs(const std::string& dir, std::FILE* log) {
    for (const VpnClientRecord& c : M.nsv.pHeadCisco) {
        const int K = c.bInstance;
        // The server and user name go onto openconnect's command line, the
        // file names under /etc/vpnc; the password only into files.
        bool ok = bUrlText(c.sServer) && bInSet(c.sUser, "_-.@") && bVpncName(c.sKeyFile) && bVpncName(c.sCaFile) &&
                  bNoControl(c.sPassword);
        for (const auto& s : c.ciphers) ok = ok && bNoControl(s);
        for (const auto& s : c.lines) ok = ok && bNoControl(s);
        if (!ok) {
            vRefuse(log, "VPN client %d: its server, user, file names or texts are refused; no openconnect%d files", K, K);
            // Only this client is left out; the loop goes on with the next one.
            continue;
        }
        // wAuth chooses what is written: 2 is user and password, 1 a key file, 0 a certificate
        // file. Any other value gets none of these lines.
        const bool userPass = c.wAuth == 2;
        // Passwords of one or two characters are not piped to openconnect, so "ab" leaves the
        // script without the echo.
        const bool longPass = c.sPassword.size() > 2;
        std::string t;
        vAdd(t, "#!/bin/sh\n# Vantrel configs openconnect%d.sh  script...\n# \n\n", K);
        // The password sits inside double quotes, where the shell still acts on some characters,
        // so it is escaped. The text ends in a pipe with no newline, because the openconnect
        // command must follow on the same line.
        if (userPass && longPass) vAdd(t, "MyPassword=\"%s\"\necho \"$MyPassword\" | ", sDqEscape(c.sPassword).c_str());
        vAdd(t, "openconnect --config=/etc/vpnc/openconnect%d.conf ", K);
        if (userPass) vAdd(t, " --user=%s ", c.sUser.c_str());
        if (c.iDelay) vAdd(t, " --reconnect-timeout=%d ", c.iDelay);
        // The port is joined to the server with a colon, so nothing may be written between these
        // two steps. Port 0 adds nothing and leaves the choice to openconnect.
        vAdd(t, " %s", c.sServer.c_str());
        if (c.wPort) vAdd(t, ":%d", c.wPort);
        vAdd(t, "\n# < /etc/vpnc/oc%d_passwd\n", K);
        // The script may carry the password: owner only.
        bPutFile(dir + "/openconnect" + std::to_string(K) + ".sh", t, userPass && longPass);

        // Written for each accepted client whatever its wAuth; with an empty password the file
        // holds just a newline.
        bPutFile(dir + "/oc" + std::to_string(K) + "_passwd", c.sPassword + "\n", true);

        t.clear();
        vAdd(t, "#\n# Vantrel configs OpenConnect-%d...\n# \n\n", K);
        vAdd(t, "background\n# serverport=%d\n", c.wPort);
        vAdd(t, "# autoconnect=%s\n", c.wType ? "OnDemand" : "Automatic");
        vAdd(t, "# server=%s\n", c.sServer.c_str());
        vAdd(t, "# connectdelay=%d\n", c.iDelay);
        t += "# syslog\n";
        vAdd(t, "# If openconnect is started with stdin redirected from /etc/vpnc/oc%d_passwd...\n# password-on-stdin\n", K);
        if (c.iDpdIdle)
            vAdd(t, "\nforce-dpd=%d\n", c.iDpdIdle);
        else
            vAdd(t, "\n# disable force-dpd\n# force-dpd=%d\n", c.iDpdIdle);
        // Remembers that the branch for user and password has written key-password, so the line
        // after the chain does not write it twice.
        bool keyPasswordLine = false;
        if (c.wAuth == 1) {
            // An empty file name selects the format starting with #, so the option stays visible
            // in the file but has no effect.
            vAdd(t, c.sKeyFile.empty() ? "# sslkey=/etc/vpnc/%s\n" : "sslkey=/etc/vpnc/%s\n",
                 c.sKeyFile.empty() ? "unused" : c.sKeyFile.c_str());
        } else if (c.wAuth == 2 && !c.sUser.empty()) {
            vAdd(t, "# password also in file '/etc/vpnc/oc%d_passwd'\n", K);
            if (longPass) t += "passwd-on-stdin\n";
            vAdd(t, "user=%s\nkey-password=%s\n", c.sUser.c_str(), c.sPassword.c_str());
            keyPasswordLine = true;
        } else if (c.wAuth == 2) {
            vAdd(t, "# user=%s\n# key-password=%s\n", "unused", "none");
        } else if (c.wAuth == 0) {
            vAdd(t, c.sKeyFile.empty() ? "# certificate=/etc/vpnc/%s\n" : "certificate=/etc/vpnc/%s\n",
                 c.sKeyFile.empty() ? "undefined" : c.sKeyFile.c_str());
        }
        // With the other kinds of wAuth a stored password still goes into the file.
        if (!c.sPassword.empty() && !keyPasswordLine) vAdd(t, "key-password=%s\n", c.sPassword.c_str());
        // A value outside 0 to 2 writes no line, so openconnect keeps its own default.
        switch (c.iCompression) {
            case 0: t += "compression=stateless\n"; break;
            case 1: t += "compression=all\n"; break;
            case 2: t += "compression=none\n"; break;
            default: break;
        }
        vAdd(t, c.sCaFile.empty() ? "# cafile=/etc/vpnc/%s\n" : "cafile=/etc/vpnc/%s\n",
             c.sCaFile.empty() ? "No CA File" : c.sCaFile.c_str());
        t += c.wPfs ? "# perfect forward secrecy\npfs\n" : "# perfect forward secrecy\n# pfs ...disabled\n";
        if (!c.ciphers.empty()) {
            t += "dtls-ciphers=";
            for (const auto& s : c.ciphers) t += " " + s;
            t += "\n";
        } else {
            t += "# dtls-ciphers= undefined\n";
        }
        // The free lines come last and are copied as they stand; the check above has ensured that
        // none holds a line break of its own.
        for (const auto& s : c.lines) t += s + "\n";
        bPutFile(dir + "/openconnect" + std::to_string(K) + ".conf", t, true);
    }
}

}  // namespace uff
