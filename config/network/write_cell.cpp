// The cellular modem's files: the status-LED query table, the modem
// settings, the multiplexer's script table and start script, the PPP
// secrets lines and the dial and PPP start scripts. The modem's replies are
// only stored and logged by the dial script, never run; the PPP password
// stays in the 0600 secrets files (pppd finds it there by the user name).
#include <cctype>
#include <cstring>
#include <string>

#include "build/writers.hpp"
#include "build/writers_pending.hpp"
#include "front/report.hpp"
#include "model/model.hpp"
#include "network/net_text.hpp"
#include "saltrune/files/cell_files.hpp"

namespace uff {

using namespace saltrune;

namespace {

// Turns the cellular modem record of the model into the text of the unit's settings files and
// shell scripts. vWriteCellModem first has bCellSafe check the record's strings, then has xFlags
// reduce them to a CellFlags, by which the text builders choose between modem families, a
// multiplexed or direct line and the PPP options. The builders return strings and their callers
// put them into the boot-file directory. The record itself changes on the way, in its baud rate
// and its AT init strings, so the order of the calls counts. vWriteCellMonitor stands apart and
// reads just the status-LED table.
bool bHas(const std::string& s, const char* what) { return s.find(what) != std::string::npos; }

// Decisions taken once per run from the record and one option, so that the settings file and the
// scripts agree with each other.
struct CellFlags {
    bool mux, sara, quectel, he910, gateway, peerdns, staticIp, ptdev;
    // 0 is no authentication, 1 is PAP, 2 is CHAP.
    int auth;
};

// The text fields are searched for a substring with case respected: "YES" inside a longer text
// counts, "yes" does not. The family flags are independent tests of the same type text.
CellFlags xFlags(const CellModem& c, std::FILE* log) {
    CellFlags f{};
    f.mux = bHas(c.sUseMux, "YES");
    f.sara = bHas(c.sType, saltrune::CM_FAMILY_SARA);
    f.quectel = bHas(c.sType, saltrune::CM_FAMILY_QUECTEL);
    if (f.quectel) vLogTo(log, "\n>>> Using QUECTEL\n");
    f.he910 = bHas(c.sType, saltrune::CM_FAMILY_HE910);
    f.gateway = bHas(c.sDefaultGw, "YES");
    f.peerdns = bHas(c.sPeerDns, "YES");
    // CHAP is tried first, so a text that names both methods gives 2.
    f.auth = bHas(c.sAuth, "CHAP") ? 2 : bHas(c.sAuth, "PAP") ? 1 : 0;
    // The first two octets decide. When both are zero the address counts as not set, and the PPP
    // start scripts then add ipcp-accept-local so that pppd takes the address the peer offers.
    f.staticIp = c.ip[0] != 0 || c.ip[1] != 0;
    f.ptdev = S.bOpt(OPT_PPP_CMUX_PTDEV);
    return f;
}

// Builds the NAME=value settings text. The record is not const here: the AT init strings are
// changed to upper case in the model itself, not in a copy.
std::string sCellModemConf(CellModem& c, const CellFlags& f) {
    Text t;
    t.f("#\n# Vantrel Cell-Modem config %s CMUX...\n# \n\n", f.ptdev ? "with" : "no");
    t.f("%s=%d\n", CM_INSTANCE, c.lInstance);
    // With the multiplexer on pseudo devices, the settings name a virtual channel, because the
    // multiplexer holds the real serial port; sCmuxConf writes that one into its own file.
    if (f.ptdev && f.mux)
        t.f("%s=%s\n", CM_COMM_PORT, f.quectel ? "/dev/chn/1" : "/dev/ttyMUXE0");
    else
        t.f("%s=/dev/ttyS%d\n", CM_COMM_PORT, c.lPort);
    // vWriteCellModem may have set the lowest bit by now, so a rate of 115200 can appear here as
    // 115201.
    t.f("%s=%d\n", CM_BAUD_RATE, c.lBaud);
    t.f("%s=%d\n", CM_PARITY, c.lParity);
    t.f("%s=%d\n", CM_DATA_BITS, c.lData);
    t.f("%s=%d\n", CM_STOP_BITS, c.lStop);
    t.f("%s=%d\n", CM_WARM_UP, c.lWarmUp);
    t.f("%s=%d\n", CM_WARM_DOWN, c.lWarmDown);
    t.f("%s=%d\n", CM_CONN_TTD, c.lConnTtd);
    t.f("%s=%s\n", CM_DOMAIN, c.sDomain.c_str());
    t.f("%s=%s\n", CM_IP_ADDRESS, sIp(c.ip).c_str());
    t.f("%s=%s\n", CM_SUBNET, sIp(c.mask).c_str());
    t.f("%s=%s\n", CM_TYPE, c.sType.c_str());
    // Set once an NMEA poller line is written; both the init strings and the serial ports below
    // can supply it, and an HE910 gets at most one.
    bool bNmea = false;
    for (std::string& s : c.atInit) {
        // The cast to unsigned char is needed because toupper is undefined for negative values
        // other than EOF, which a plain char can hold. Upper case also lets the search below find
        // the command however it was typed.
        for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        // On an HE910 the command is taken out of the init strings: the first one with ",1"
        // becomes the poller line, and the rest are dropped. Other families keep it as an ordinary
        // init string.
        if (f.he910 && bHas(s, "$GPSNMUN")) {
            if (!bNmea && bHas(s, ",1")) {
                t.f("%s=%s\n", CM_NMEA_POLLER, s.c_str());
                bNmea = true;
            }
            continue;
        }
        t.f("%s=%s\n", CM_AT_INIT, s.c_str());
    }
    if (f.mux) {
        for (const SerialPortNode& p : M.chan.serials) {
            // Ports below 87, and ports whose rawWord is zero, add nothing.
            if (p.port < 87 || p.rawWord == 0) continue;
            if (!f.quectel)
                for (const char* at : {"AT$GPSLOCK=0", "AT$GPSAT=1", "AT$GPSP=1"}) t.f("%s=%s\n", CM_AT_INIT, at);
            // Above 127 the port gets no sentence mask; the GPS start commands just above have
            // been written by then, except on a Quectel.
            if (p.rawWord > 127) continue;
            if (f.he910) {
                // An HE910 already has its poller, from an init string or an earlier port, so a
                // second one is left out.
                if (bNmea) continue;
                t.f("%s=AT$GPSNMUN=1", CM_NMEA_POLLER);
                bNmea = true;
            } else {
                t.f("%s=AT$GPSNMUN=1", CM_AT_INIT);
            }
            // Appends the low six bits as arguments, lowest first. A rawWord of 5 completes the
            // line as AT$GPSNMUN=1,1,0,1,0,0,0; bit 6 is not written, so 64 gives six zeros.
            for (int b = 0; b < 6; ++b) t.put((p.rawWord >> b) & 1 ? ",1" : ",0");
            t.put("\n");
        }
    }
    t.f("%s=%s\n", CM_AT_CONNECT, c.sConnect.c_str());
    t.f("%s=%s\n", CM_USE_MUX, c.sUseMux.c_str());
    t.f("%s=%s\n", CM_DEFAULT_GW, c.sDefaultGw.c_str());
    t.f("%s=%d\n", CM_WATCHDOG, c.lWatchdog);
    t.f("%s=%s\n", CM_APN, c.sApn.c_str());
    t.f("%s=%s\n", CM_PEER_DNS, c.sPeerDns.c_str());
    t.f("%s=%s\n", CM_AUTHENTICATE, c.sAuth.c_str());
    t.f("%s=%s\n", CM_USER_NAME, c.sUser.c_str());
    t.f("%s=%s\n", CM_PASSWORD, c.sPassword.c_str());
    return t.str();
}

// Builds the script table that the multiplexer start reads from /etc/cmux.conf: lines of command,
// expected reply and optional shell command up to CMUX_END_LINE, then the port settings. The text
// after those explains the syntax to whoever edits the file on the unit.
std::string sCmuxConf(const CellModem& c, const CellFlags& f) {
    Text t;
    t.put("AT~~OK\nAT~~OK\nATE0V1&K3&D2~~OK\nAT+IPR?~~OK\n");
    // The '%s' has to reach the file as it stands, so these lines go through put and not through
    // the formatting f. The single > starts /tmp/CMUX.txt afresh; the later commands append to it.
    t.put(f.sara ? "AT+CEREG?~~OK||echo '%s' > /tmp/CMUX.txt\n" : "AT+CREG?~~OK||echo '%s' > /tmp/CMUX.txt\n");
    t.put("AT+CMUX=?~~OK||echo '%s' >> /tmp/CMUX.txt\nAT+CMUX?~~OK||echo '%s' >> /tmp//CMUX.txt\n");
    if (f.sara)
        t.put("AT+GMM~~OK||echo '%s' >> /tmp/CMUX.txt\nAT+CNUM~~OK||echo '%s' >> /tmp/CMUX.txt\n"
              "ATI~~OK||echo '%s' >> /tmp/CMUX.txt\n"
              "AT+CMUX=0,0,,116,253,3,254,0,0~~OK||echo '%s' MUX Started >> /tmp/CMUX.txt ; "
              "/etc/init.d/S15cellmodem restart &\n");
    else
        t.put("AT#SELINT=?~~OK||echo '%s' >> /tmp/CMUX.txt\nAT#SELINT?~~OK||echo '%s' >> /tmp/CMUX.txt\n"
              "AT#SELINT=2~~OK||echo '%s' >> /tmp/CMUX.txt\n"
              "AT+CMUX=0~~OK||echo '%s' MUX Started >> /tmp/CMUX.txt ; /etc/init.d/S15cellmodem restart &\n");
    t.f("%s\n", CMUX_END_LINE);
    // This is the real serial port, even when the modem settings name a virtual one.
    t.f("%s=/dev/ttyS%d\n", CM_COMM_PORT, c.lPort);
    // A SARA is fixed at 115200, here and on the command line in sS03muxe; the two have to match.
    t.f("%s=%d\n", CM_BAUD_RATE, f.sara ? 115200 : c.lBaud);
    t.put("... Each command line must carry \"~~\" to separate the expected end of the reply.\n"
          "... Before transmission the first \"~\" becomes a carriage return\n"
          "... and the second \"~\" becomes a NUL that ends the command.\n"
          "... A shell command may follow the expected reply after \"||\";\n"
          "... it receives the whole reply in place of '%s'.\n"
          "... Carriage returns and line feeds of the reply become blanks\n"
          "... before the reply is handed to the command.\n");
    return t.str();
}

// Builds the start script in one of two forms, for gsm0710muxd_bp on a Quectel or for MuxU and
// MuxE otherwise. In both, "start" and "restart" fall through the case block to the start commands
// below it, while "stop" and an unknown word exit inside it.
std::string sS03muxe(const CellModem& c, const CellFlags& f) {
    Text t;
    if (f.quectel) {
        // Clears bit 0 and bits 27 to 31, leaving the bare rate for the command lines: 115201,
        // with the handshake bit set, becomes 115200 again.
        const uint32_t baud = static_cast<uint32_t>(c.lBaud) & ~(1u | (0x1Fu << 27));
        t.put("#!/bin/sh\n# GSM-MUX Control Script S03muxe\nexport LD_LIBRARY_PATH=/usr/saltrune/bin\n"
              "cd /usr/saltrune/bin\nmkdir /tmp/saltrune/ 2>/dev/null\n\n"
              "killpid() {\n  [ -n \"$1\" ] && kill \"$1\" 2>/dev/null\n}\n"
              "TCLPID=`ps | grep cellmodem.tcl | grep -v grep | awk '{print $1}'`\n\n"
              "stopall() {\n"
              "  printf 'AT+QPOWD\\r' > /dev/chn/2 2>/dev/null\n"
              "  killall -INT CellMonitor 2>/dev/null\n"
              "  usleep 1100000\n"
              "  killall pppd 2>/dev/null\n"
              "  killall CellMonitor 2>/dev/null\n"
              "  killall gsm0710muxd_bp 2>/dev/null\n"
              "  killpid \"$TCLPID\"\n"
              "}\n\n"
              "case \"$1\" in\n"
              "  start)\n    ;;\n"
              "  stop)\n    stopall\n    exit 0\n    ;;\n"
              "  restart|reload)\n    stopall\n"
              "    echo 0 >/sys/class/leds/modem:en/brightness 2>/dev/null\n    usleep 1234000\n    ;;\n"
              "  *)\n    echo \"Usage: $0 {start|stop|restart|reload} \" >&2\n    exit 1\n    ;;\n"
              "esac\n\n"
              "echo 255 >/sys/class/leds/modem\\:en/brightness\nsleep 5\n");
        // The port is set up by ModemRate before the multiplexer opens it with the same rate; the
        // pauses around the two calls are part of the sequence.
        t.f("/usr/saltrune/bin/ModemRate /dev/ttyS%d %u > /tmp/saltrune/ModemRate.txt\n", c.lPort, baud);
        t.put("usleep 1666000\n");
        t.f("/usr/saltrune/bin/gsm0710muxd_bp -d -f 131 -v 1 -c 1 -n 3 -s /dev/ttyS%d -b %u  2>/dev/null &\n", c.lPort,
            baud);
        t.f("# Watchdog = %d minutes\n", c.lWatchdog);
        // Only the multiplexer's own channels are opened to group 500, never
        // every pseudo-terminal of the unit (other logins' among them).
        t.put("sleep 5\nfor CHN in /dev/chn/* ; do\n  PTS=`readlink -f \"$CHN\"`\n"
              "  [ -c \"$PTS\" ] && chgrp 500 \"$PTS\" && chmod 0660 \"$PTS\"\ndone\n"
              "echo Started >> /tmp/CMUX.txt\n");
        return t.str();
    }
    // stopall kills the keeper before the multiplexer, because keep would otherwise start it
    // again. The pause in keep runs 2, 4, 8 and so on to 256 and then stays at 300 seconds; a run
    // of at least 60 seconds sets it back to 2. The loop ends by itself only when the program is
    // no longer executable. The log is moved to one .1 copy, which the next move overwrites.
    t.put("#!/bin/sh\n# MuxE Control Script S03muxe (loads harlvirt module)\nexport LD_LIBRARY_PATH=/usr/saltrune/bin\n"
          "cd /usr/saltrune/bin\nmkdir /tmp/saltrune/ 2>/dev/null\n\n"
          "if ! lsmod | grep -q harl16550 ; then\n  modprobe harlvirt\n  chgrp 500 /dev/obncomm[89]?\nfi\n\n"
          "TCLPID=`ps | grep cellmodem.tcl | grep -v grep | awk '{print $1}'`\n"
          "KEEPER=/tmp/saltrune/S03muxe.pid\nKEEPLOG=/tmp/saltrune/S03muxe.txt\n\n"
          "# Starts the multiplexer again whenever it ends: after 2 s, the pause\n"
          "# doubling up to 5 minutes while it keeps ending within a minute;\n"
          "# each new start is logged, the log kept below 64 kB.\n"
          "keep() {\n"
          "  PAUSE=2\n"
          "  while [ -x \"$1\" ] ; do\n"
          "    T0=`date +%s`\n"
          "    \"$@\"\n"
          "    RC=$?\n"
          "    [ $((`date +%s` - T0)) -ge 60 ] && PAUSE=2\n"
          "    [ `cat $KEEPLOG 2>/dev/null | wc -c` -gt 65536 ] && mv -f $KEEPLOG $KEEPLOG.1\n"
          "    echo \"`date` ${1##*/} ended ($RC), started again in $PAUSE s\" >> $KEEPLOG\n"
          "    sleep $PAUSE\n"
          "    PAUSE=$((PAUSE * 2))\n"
          "    [ $PAUSE -gt 300 ] && PAUSE=300\n"
          "  done\n"
          "  echo \"`date` $1 not found, not started\" >> $KEEPLOG\n"
          "}\n\n"
          "stopall() {\n"
          "  [ -f $KEEPER ] && kill `cat $KEEPER` 2>/dev/null\n"
          "  rm -f $KEEPER\n"
          "  printf 'AT+CPWROFF\\r' > /dev/obncomm85 2>/dev/null\n"
          "  killall -INT CellMonitor 2>/dev/null\n"
          "  usleep 1100000\n"
          "  killall pppd MuxE MuxU CellMonitor 2>/dev/null\n"
          "  [ -n \"$TCLPID\" ] && kill \"$TCLPID\" 2>/dev/null\n"
          "}\n\n"
          "case \"$1\" in\n"
          "  start)\n    ;;\n"
          "  stop)\n    stopall\n    exit 0\n    ;;\n"
          "  restart|reload)\n    stopall\n    ;;\n"
          "  *)\n    echo \"Usage: $0 {start|stop|restart|reload} \" >&2\n    exit 1\n    ;;\n"
          "esac\n\n"
          "  echo 255 >/sys/class/leds/modem:en/brightness 2>/dev/null\nsleep 2\n");
    // The keeper holds none of its caller's descriptors: a caller that
    // reads the script's output sees it end.
    t.f("( exec < /dev/null > /dev/null 2>&1 ; keep /usr/saltrune/bin/%s /dev/ttyS%d %d /etc/cmux.conf %s %d 0 ) &\n",
        f.sara ? "MuxU" : "MuxE",
        c.lPort, f.sara ? 115200 : c.lBaud, "/sys/class/leds/modem:en/brightness", c.lWatchdog);
    // $! is the process number of the background subshell that runs keep, and stopall reads it
    // back from this file to end the loop.
    t.put("echo $! > $KEEPER\nchgrp 500 /dev/obncomm85\n");
    return t.str();
}

// The dial script; bIpForm: the context query carries the static address.
std::string sDial(const CellModem& c, bool bIpForm, int ctxWaitUs) {
    // The script's standard output is the modem, so each log line is redirected to LOGFILE; an
    // echo without it would be sent as modem input. With "min 0 time 1" a read gives up after a
    // tenth of a second, so send stops collecting when the modem falls silent or sends an empty
    // line.
    Text t;
    t.put("#!/bin/sh\n# Dial script: pppd runs it with the modem on its standard input and output.\n"
          "LOGFILE=\"/tmp/saltrune/Dial.txt\"\nCSQ=\"x\"\nCEREG=\"x\"\nWAIT=1\n\n"
          "# Sends an AT command, waits, and logs the reply lines; the replies\n"
          "# are only kept and logged, never run.\n"
          "send() {\n"
          "  printf '%s\\r' \"$1\"\n"
          "  echo \"TX-> $1\" >> $LOGFILE\n"
          "  usleep $2\n"
          "  while read -r line ; do\n"
          "    [ -z \"$line\" ] && break\n"
          "    echo \"RX<- $line\" >> $LOGFILE\n"
          "    case \"$line\" in\n"
          "      *+csq*) CSQ=\"$line\" ; echo \"Saving $CSQ\" >> $LOGFILE ;;\n"
          "      *+CEREG*|*+creg*) CEREG=\"$line\" ; echo \"\" >> $LOGFILE ; echo \"Saving $CEREG\" >> $LOGFILE ;"
          " echo \"\" >> $LOGFILE ;;\n"
          "    esac\n"
          "  done\n"
          "}\n\n"
          "date >> $LOGFILE\n"
          "SAVED=`stty -g`\n"
          "stty intr '' -icanon min 0 time $WAIT ignbrk -brkint -ixon isig\n"
          "send \"+++\" 500000\nusleep 500000\nsend \"AT\" 100000\nsend \"ATE0V1\" 100000\n"
          "send \"AT+CFUN=4\" 900000\nusleep 100000\nsend \"AT+CFUN=1\" 900000\nsend \"at+gmm\" 10000\n\n"
          "LoopCnt=0\n"
          "while [ $LoopCnt -lt 90 ] ; do\n"
          "  LoopCnt=$((LoopCnt + 1))\n"
          "  send \"at+csq\" 100000\n"
          "  case \"$CSQ\" in *99,99*) continue ;; esac\n"
          "  echo \"CSQ is $CSQ\" >> $LOGFILE\n"
          "  send \"at+cereg?\" 100000\n"
          "  case \"$CEREG\" in *0,1*|*0,5*) break ;; esac\n"
          "  echo \"1st CEREG is $CEREG\" >> $LOGFILE\n"
          "  echo \"2nd CEREG is $CEREG\" >> $LOGFILE\n"
          "  echo \"Got good CSQ and CEREG\" >> $LOGFILE\n"
          "  usleep 250000\n"
          "done\n"
          "echo \"LoopCnt is $LoopCnt. CSQ and CEREG are\" >> $LOGFILE\n"
          "echo \"$CSQ\" >> $LOGFILE\necho \"$CEREG\" >> $LOGFILE\n\n");
    // The wait is handed to usleep in the script, so it is in microseconds.
    t.f("send \"at+cgdcont?\" %d\n", ctxWaitUs);
    std::string ctx = "at+cgdcont=1,\"IP\",\"" + c.sApn + "\"";
    if (bIpForm) ctx += ",\"" + sIp(c.ip) + "\"";
    // The command holds double quotes of its own, so it is quoted as one shell word; send then
    // gets it whole as $1 and the wait as $2.
    t.f("send %s 500000\n", sShQuote(ctx).c_str());
    t.f("send %s 700000\n", sShQuote(c.sConnect).c_str());
    // Puts back the line settings saved at the start of the script, before pppd goes on with the
    // port.
    t.put("stty $SAVED\n");
    return t.str();
}

// Builds the PPP start script for the multiplexed line. Everything from pppd to the final newline
// is one command line, so each option piece brings its own blanks and must not contain a line
// break.
std::string sCatMMux(const CellModem& c, const CellFlags& f) {
    Text t;
    t.f("#!/bin/sh\nmodprobe ppp_async\npppd /dev/%s %d asyncmap 0 ", f.quectel ? "chn/1" : "ttyMUXE0", 115200);
    t.put(f.auth == 1 ? " auth require-pap" : f.auth == 2 ? " auth require-chap" : " noauth");
    t.f(" connect /etc/init.d/Dial.sh local %s mru 510 mtu 1360 ", f.gateway ? "defaultroute" : " ");
    // The name goes unquoted into the command line, which is why bCellSafe accepts plain words
    // only.
    if (f.auth) t.f(" user %s ", c.sUser.c_str());
    if (f.peerdns) t.put(" usepeerdns ");
    if (!f.staticIp) t.put(" ipcp-accept-local ");
    t.put("\n# EOF\n");
    return t.str();
}

// Builds the PPP start script for a modem without the multiplexer. It switches the modem off and
// on first, and it uses pppd's "modem" and "crtscts" on the real serial line where sCatMMux uses
// "local" on a virtual one.
std::string sCatMDirect(const CellModem& c, const CellFlags& f) {
    Text t;
    t.f("#!/bin/sh\nstty -F /dev/ttyS8 intr '' speed %d\necho \"Power Modem OFF then ON\"\n"
        "echo 0 > /sys/class/leds/modem\\:en/brightness\necho 0 > /sys/class/leds/ff\\:en/brightness\nsleep 3\n"
        "echo 255 > /sys/class/leds/modem\\:en/brightness\necho 255 > /sys/class/leds/ff\\:en/brightness\nsleep 5\n"
        "modprobe ppp_async\npppd /dev/ttyS8 %d asyncmap 0 %s connect /etc/init.d/Dial.sh modem crtscts %s mru 4000 "
        "mtu 1360 ",
        115200, 115200, f.auth ? "auth" : "noauth", f.gateway ? "defaultroute" : " ");
    if (f.auth) t.f(" user %s ", c.sUser.c_str());
    if (!f.staticIp) t.put(" ipcp-accept-local ");
    if (f.peerdns) t.put(" usepeerdns ");
    t.put("\n# EOF\n");
    return t.str();
}

// The columns are client, server, secret and allowed addresses. The same line goes into both
// files, so pppd finds the password whether the peer asks for PAP or CHAP.
void vSecretsLines(const std::string& I, const CellModem& c) {
    const std::string line = c.sUser + "\t*\t\"" + c.sPassword + "\"\t* # Any IP Address\n";
    bAppendFile(I + "/pap-secrets", line, true);
    bAppendFile(I + "/chap-secrets", line, true);
}

void vDialScripts(const std::string& I, const CellModem& c, const CellFlags& f, bool bMux) {
    // The PPP script names Dial.sh as its connect command, so it is not written when Dial.sh could
    // not be.
    if (!bPutFile(I + "/Dial.sh", sDial(c, f.staticIp, 200000))) return;
    bPutFile(I + "/CAT-M_PPP.sh", bMux ? sCatMMux(c, f) : sCatMDirect(c, f));
}

// Every text of the modem record ends up in a settings file or a script.
bool bCellSafe(const CellModem& c, std::FILE* log) {
    // Pairs each field with the label used in the refusal. A new text field of the record that
    // reaches a file needs an entry here or a check of its own below.
    const struct {
        const char* what;
        const std::string* s;
    } kPlain[] = {{"Modem type", &c.sType},     {"Modem domain", &c.sDomain}, {"Modem multiplexer switch", &c.sUseMux},
                  {"Modem gateway switch", &c.sDefaultGw}, {"Modem peer DNS switch", &c.sPeerDns},
                  {"Modem authentication", &c.sAuth}};
    for (const auto& k : kPlain) {
        if (!bNoControl(*k.s)) {
            vRefuse(log, k.what, *k.s, "the cellular modem files");
            return false;
        }
    }
    for (const std::string& s : c.atInit) {
        if (!bNoControl(s)) {
            vRefuse(log, "Modem AT init string", s, "the cellular modem files");
            return false;
        }
    }
    if (!bModemText(c.sConnect)) {
        vRefuse(log, "Modem AT connect string", c.sConnect, "the cellular modem files");
        return false;
    }
    if (!bApnText(c.sApn)) {
        vRefuse(log, "APN", c.sApn, "the cellular modem files");
        return false;
    }
    // An empty name is allowed. Any other must be a plain word without a comma, as it stands
    // unquoted in the secrets lines and on the pppd command line.
    if (!c.sUser.empty() && (!bPlainWord(c.sUser) || c.sUser.find(',') != std::string::npos)) {
        vRefuse(log, "Modem user name", c.sUser, "the cellular modem files");
        return false;
    }
    // The password is written between double quotes in the secrets lines, so it is held to the
    // rule for quoted text.
    if (!bQuotedSafe(c.sPassword)) {
        vRefuse(log, "Modem password", c.sPassword, "the cellular modem files", true);
        return false;
    }
    return true;
}

}  // namespace

void vWriteCellMonitor(const std::string& dir, std::FILE* log) {
    const CellMonitor& m = M.net.cellMonitor;
    for (const CellMonitorRow& r : m.rows) {
        if (!bNoControl(r.sCommand) || !bNoControl(r.sConversion)) {
            vRefuse(log, "Status-LED command", r.sCommand, "CellMonitor.conf");
            return;
        }
    }
    Text t;
    t.f(CELL_MONITOR_TIMEOUT_FMT, m.iTimeout);
    // The count comes from the table size, not from the number of rows printed below. The division
    // drops a remainder: 201 gives 3 and 200 gives 2.
    t.f(CELL_MONITOR_ROWS_FMT, static_cast<int>(m.uTableSize / 67));
    for (const CellMonitorRow& r : m.rows)
        t.f(CELL_MONITOR_ROW_FMT, r.sCommand.c_str(), r.sConversion.c_str(), r.iChannel, r.iRtu, r.lAddress,
            r.iCount);
    bPutFile(dir + "/" + CELL_MONITOR_FILE_NAME, t.str());
}

// Writes all files of the modem. A refused field ends the run before the first file, and the baud
// rate is settled before a builder reads it. The settings file and the two DIAL files do not
// depend on the multiplexer; the branches between them choose the rest.
void vWriteCellModem(const std::string& I, std::FILE* log) {
    CellModem& c = M.net.cell;
    if (!bCellSafe(c, log)) return;
    const CellFlags f = xFlags(c, log);
    // An odd baud value asks the multiplexers for hardware handshake.
    if (c.lWarmUp == 0 && c.lWarmDown == 0) c.lBaud |= 1;
    bPutFile(I + "/" + CELL_MODEM_FILE_NAME, sCellModemConf(c, f), true);  // it holds the password
    // The multiplexer's files need both the record's switch and the pseudo-device option. With
    // either missing, a SARA gets the direct PPP scripts and other families get neither scripts
    // nor secrets lines.
    if (f.mux && f.ptdev) {
        bPutFile(I + "/" + CMUX_FILE_NAME, sCmuxConf(c, f));
        bPutFile(I + "/" + MUX_START_SCRIPT_NAME, sS03muxe(c, f));
        vSecretsLines(I, c);
        if (f.sara || f.quectel) vDialScripts(I, c, f, true);
    } else if (f.sara) {
        vSecretsLines(I, c);
        vDialScripts(I, c, f, false);
    }
    // Both address forms are written whatever f.staticIp says, with a longer context wait than the
    // 200000 used for Dial.sh.
    bPutFile(I + "/DIAL_IPs.SH", sDial(c, true, 300000));
    bPutFile(I + "/DIAL_NO_IPs.SH", sDial(c, false, 300000));
}

}  // namespace uff
