// TtyClient: a serial port that looks like a dial-up modem to its device
// and carries its bytes over TCP to the host the dialled number selects.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "client.hpp"
#include "dial.hpp"
#include "saltrune/control.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"
#include "saltrune/msqid.hpp"
#include "saltrune/serial/serial.hpp"
#include "saltrune/sys_path.hpp"
#include "saltrune/serial/tty_lines.hpp"
#include "startup_log.hpp"

// Set to 0xFF by vStop on the message thread; the main loop and vAtCommand poll it and leave when
// it is not zero.
uint8_t _fReconfigure = 0;
const char* _sVersion = "$Revision: 1.1 $";

static uint8_t _abDiagMask[DIAG_MASK_BYTES];

namespace ttycli {
TaskArea g;
}

using namespace ttycli;

namespace {

// A peer that drops its end at every connection.
saltrune::DiagRate g_xPipe("TtyClient.pipe");

// Written by the signal handler and read by the main loop, hence volatile sig_atomic_t.
volatile sig_atomic_t _iCloseAsked = 0;
volatile sig_atomic_t _iSigPipe = 0;
// The serial descriptor as vStop sees it, -1 until the port is open.
int _iCloseFile = -1;

// Ends the process on a fatal error: the message queue is removed first, then stdio is flushed by
// hand because _exit does not do it.
[[noreturn]] void vFail(int iStatus) {
    saltrune::iQueueRemove(_iMyMSQID);
    vSleepMs(10);
    std::fflush(nullptr);
    _exit(iStatus);
}

// The handlers only note; the main loop closes at its next pass.
void vfMySigHandler(int iSig) {
    if (iSig == SIGPIPE) _iSigPipe = 1;
    // SIGTERM and SIGINT only ask for the connection to be dropped; the process itself ends
    // through vStop or vFail. SIGCHLD is caught and has no effect.
    if (iSig == SIGPIPE || iSig == SIGTERM || iSig == SIGINT) _iCloseAsked = 1;
}

// The chosen table, or null while none is chosen. The pointer goes into g.cfg.tables, so that
// vector must not be resized once the main loop runs.
const saltrune::TtyClientHostConn* pTable() {
    return g.iCurrent >= 0 ? &g.cfg.tables[static_cast<size_t>(g.iCurrent)] : nullptr;
}

// Tells the device, in a modem's words, how a connection attempt or a connection ended. It needs
// g.iCurrent, so callers run it before they clear the index, and before vClose when the peer is to
// get the text as well.
void vSendModemEcho(bool bConnect) {
    const saltrune::TtyClientHostConn* t = pTable();
    if (!t || t->uMsgMode == 0) return;
    const char* p = bConnect ? t->acConnect : t->acFailure;
    const std::string text(p, strnlen(p, sizeof t->acConnect));
    if (text.empty()) return;
    // The text and the on/off choice come from the current table, but the framing and the copy to
    // the peer follow the first table's flags.
    const uint32_t first = g.cfg.tables[0].uMsgMode;
    vVxDiagLog(DIAG_STATUS, "ECHO %s to COM%d", text.c_str(), g.cfg.lPort);
    std::string out;
    // With 0x04 set, the text "CONNECT" goes out as "\rCONNECT\r\n"; without it, as "CONNECT\r".
    if (first & 0x04) out += '\r';
    out += text;
    out += '\r';
    if (first & 0x04) out += '\n';
    vWriteSerial(reinterpret_cast<const uint8_t*>(out.data()), out.size());
    if (g.iSocket > 0 && (first & 0x02)) vClientSend(reinterpret_cast<const uint8_t*>(out.data()), out.size());
}

void vClose() {
    vClientClose();
}

// Reads one AT line; acts on it. Leaves g.iCurrent set when a table was chosen.
void vAtCommand() {
    AtLine line(static_cast<size_t>(g.cfg.lBufferSize));
    for (;;) {
        // Looked at after each wait of at most 50 ms, so a half-typed line does not hold up a
        // stop.
        if (_fReconfigure) return;
        const int c = lMyGetChar(50);
        if (c == -3) {
            vVxDiagLog(DIAG_STATUS, "Select Error %m");
            vFail(3);
        }
        if (c == -2) {
            vVxDiagLog(DIAG_STATUS, "Selectable byte not Readable");
            vFail(1);
        }
        if (c < 0) {
            if (line.sText().empty()) return;  // idle: let the main loop look around
            // A line that has begun is waited for without a time limit, so slow typing is not cut
            // off.
            continue;
        }
        if (line.bFeed(static_cast<uint8_t>(c))) break;
    }
    vVxDiagLog(DIAG_DUMP, "Connect string-->%s", line.sText().c_str());
    // A line that filled up before its carriage return is dropped without an answer.
    if (!line.bEnded() || line.sText().empty()) return;
    std::string arg;
    switch (eClassify(line.sText(), arg)) {
    case AtCmd::Dial:
        // An unknown number leaves -1, so vNotConnected returns and the next pass listens again.
        g.iCurrent = iHostConnLookup(g.cfg.tables, arg.c_str());
        break;
    case AtCmd::Direct:
        // A successful override has just given table 0 the dial text "atdi", so this lookup yields
        // index 0.
        if (bHostConnOveride(g.cfg.tables, arg.c_str())) g.iCurrent = iHostConnLookup(g.cfg.tables, "atdi");
        break;
    case AtCmd::Ok:
        if (g.cfg.uOkAtCmds) {
            const char* ok = (g.cfg.uOkAtCmds & 0x02) ? "\rOK\r\n" : "OK\r";
            vWriteSerial(reinterpret_cast<const uint8_t*>(ok), std::strlen(ok));
        }
        break;
    case AtCmd::None:
        break;
    }
}

// One pass without a connection. The triggers are tried in a fixed order (unconditional, serial
// data, carrier, AT dial), and the first that sets g.iCurrent keeps the later ones from running;
// only then is a connection attempted. bLastLost carries the outcome over to the next pass.
void vNotConnected(bool& bLastLost) {
    // With uDtrOnline set, DTR follows the connection: low on each pass here, raised again once
    // the host has answered.
    if (g.cfg.uDtrOnline) vSetDtr(false);
    vSleepMs(100);
    g.iCurrent = -1;
    const uint32_t m = g.cfg.uMode;
    // None of the seven mask bits set means connecting without any trigger, to the default table,
    // after the delay if the last connection was lost or failed.
    if ((m & MODE_STAY_MASK) == 0) {
        if (bLastLost && g.iDelay) vSleepMs(1000L * g.iDelay);
        g.iCurrent = iHostConnLookup(g.cfg.tables, nullptr);
    }
    if (g.iCurrent < 0 && (m & MODE_DATA_CONNECT)) {
        // Tty mode waits up to 250 ms for a byte to arrive; the other mode asks the driver how
        // many bytes are waiting.
        if (g.bTty ? lMyGetChar(250) >= 0 : iVxRxBst(g.iSerial) > 0) g.iCurrent = iHostConnLookup(g.cfg.tables, nullptr);
    }
    if (g.iCurrent < 0 && (m & MODE_DCD_CONNECT) && bCarrier()) g.iCurrent = iHostConnLookup(g.cfg.tables, nullptr);
    if (g.iCurrent < 0 && (m & MODE_AT_DIAL)) vAtCommand();
    if (g.iCurrent < 0) return;
    vClientConnect();
    const saltrune::TtyClientHostConn& t = g.cfg.tables[static_cast<size_t>(g.iCurrent)];
    if (g.iSocket <= 0) {
        vVxDiagLog(DIAG_DISPLAY, "%.32s", t.acFailure);
        // Must come before g.iCurrent is cleared, since the failure text is taken from the current
        // table.
        vSendModemEcho(false);
        vSleepMs(1000L * g.iDelay);
        if (m & MODE_DATA_CONNECT) vFlushSerial();
        g.iSocket = CONN_LOST;
        g.iCurrent = -1;
        // Makes an unconditional reconnect pause again: with g.iDelay at 5, it sleeps 5 seconds
        // below the echo and 5 more at the start of the next pass.
        bLastLost = true;
        return;
    }
    vVxDiagLog(DIAG_STATUS, "%.32s", t.acConnect);
    if (g.cfg.uDtrOnline) vSetDtr(true);
    vSendModemEcho(true);
    // Each connection starts with the full idle time, whatever the previous one left.
    g.iTtlCount = g.iTtl;
    if ((m & MODE_DATA_CONNECT) && g.iTtl >= 5) vFlushSerial();
    bLastLost = false;
}

// One pass over an open connection: carrier check, network to serial, idle countdown, then serial
// to network. The caller guarantees an open socket and a valid g.iCurrent; each step may close the
// socket, which ends the pass.
void vConnected(time_t& lastTick, bool& bLastLost) {
    const saltrune::TtyClientHostConn& t = g.cfg.tables[static_cast<size_t>(g.iCurrent)];
    if ((t.uDropMode & KILL_DCD) && !bCarrier()) {
        vVxDiagLog(DIAG_DISPLAY, "Closing from lost DCD");
        vSendModemEcho(false);
        vClose();
        return;
    }
    // Never more than lBufferSize, so the bytes fit g.net, and at most 4096, so the length also
    // fits the 16-bit count of the hex dump.
    const int most = std::min(g.cfg.lBufferSize, 4096);
    const int n = wClientReceive(most);
    if (n > 0) {
        // Only bytes from the network restart the idle time; traffic from the device does not.
        g.iTtlCount = g.iTtl;
        vVxDiagLog(DIAG_DISPLAY, g.bTty ? "Sending %d bytes to ttyS%d" : "Sending %d bytes to COM%d", n, g.iPortNo);
        vVxDiagHex(DIAG_DUMP, g.net.data(), static_cast<uint16_t>(n));
        vWriteSerial(g.net.data(), static_cast<size_t>(n));
    } else if (g.iTtl) {
        const time_t now = time(nullptr);
        // Counts at most one step for each change of the clock's second. The zero test precedes
        // the decrement, so a limit of 2 goes 2, 1, 0 and closes on the third step.
        if (now != lastTick) {
            lastTick = now;
            if (g.iTtlCount == 0) {
                vVxDiagLog(DIAG_STATUS, "Closing after %d TTL seconds", g.iTtl);
                vSendModemEcho(false);
                vClose();
                vSleepMs(1000);
                return;
            }
            --g.iTtlCount;
        }
    }
    // wClientReceive may have closed the socket, even when it returned bytes; those were already
    // written to the device above.
    if (g.iSocket <= 0) {
        bLastLost = g.iSocket == CONN_LOST;
        return;
    }
    const int k = iRecvMsg();
    if (k <= 0) return;
    vVxDiagLog(DIAG_DISPLAY, "Serial Rcv %d bytes", k);
    vVxDiagHex(DIAG_DUMP, g.comm.data(), static_cast<uint16_t>(k));
    // The whole message must be the escape, so "+++" inside longer data is passed on. The escape
    // itself is not sent to the host.
    if ((t.uDropMode & KILL_PLUS) && bIsEscape(g.comm.data(), static_cast<size_t>(k))) {
        vSendModemEcho(false);
        vVxDiagLog(DIAG_DISPLAY, "Closing on +++");
        vClose();
        return;
    }
    vVxDiagLog(DIAG_DISPLAY, "Sending %d bytes to Port %d", k, t.lHostPort & 0xFFFF);
    vVxDiagHex(DIAG_DUMP, g.comm.data(), static_cast<uint16_t>(k));
    vClientSend(g.comm.data(), static_cast<size_t>(k));
}

// Runs on the message thread as its stop hook. The flag goes up first and the pause gives the main
// loop time to finish its pass and close the socket; _exit then ends that thread wherever it is.
// The message is freed here because this function does not return.
[[noreturn]] void vStop(ModuleMessage* m) {
    _fReconfigure = 0xFF;
    vSleepMs(2100);
    // Kernels 2.6.32 keep the port open across the stop (their driver
    // resets the line on close); checked in-process, no shell.
    utsname u{};
    // Matches the number anywhere in the release text; when uname fails, the port is closed as on
    // other kernels.
    const bool bKeep = uname(&u) == 0 && std::strstr(u.release, "2.6.32") != nullptr;
    if (bKeep) {
        vVxDiagLog(DIAG_STATUS, "TtyClient.%d not closing serial port", _iCloseFile);
    } else {
        vVxDiagLog(DIAG_STATUS, "TtyClient.%d CLOSING serial port", _iCloseFile);
        if (_iCloseFile >= 0) close(_iCloseFile);
    }
    MSQID_Free_Buffer(m);
    saltrune::iQueueRemove(_iMyMSQID);
    std::fflush(nullptr);
    _exit(0);
}

void* CheckMessagesLocal(void*) {
    // Built once, on the first call, by a lambda that fills in the hooks and is called on the
    // spot.
    static const saltrune::ControlService svc([] {
        saltrune::ControlHooks h;
        h.own = [](ModuleMessage* m, size_t) -> size_t {
            // The reply bit is masked out, so the command matches with or without it. It is
            // answered as an error carrying the value 1; other commands are handed back to the
            // service.
            if ((m->uCmd & ~MSG_REPLY) == CMD_NODE_STAT) {
                m->uCmd |= MSG_ERROR;
                saltrune::ByteWriter w(m->abData, 4);
                w.i32(1);
                return 16;
            }
            return saltrune::CONTROL_NOT_OWN;
        };
        h.uBadGuardLevel = DIAG_STATUS;
        h.stop = vStop;
        return h;
    }());
    svc.vRun();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc <= 4) {
        std::printf("Usage: %s ParentMSQID CfgName DbgLevel DbgName\n", argv[0]);
        return 0;
    }
    StartupLog slog(argv[2]);
    _pDiagMask = _abDiagMask;
    FILE* fp = nullptr;
    Module_Starter(argc, argv, &fp);
    // The flags stay zero, so a signal can cut a wait short; vSleepMs resumes its remaining time
    // by itself.
    struct sigaction sa{};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = vfMySigHandler;
    for (int s : {SIGPIPE, SIGCHLD, SIGTERM, SIGINT}) sigaction(s, &sa, nullptr);

    const std::vector<uint8_t> raw = saltrune::vReadModuleConfig(fp, 64 * 1024);
    saltrune::ByteReader r(raw.data(), raw.size());
    if (!g.cfg.bReadBody(r)) {
        vVxDiagLog(DIAG_FATAL, "Configuration file too short or damaged (%zu bytes)", raw.size());
        vFail(2);
    }
    auto& c = g.cfg;
    g.iDelay = c.lDelay;
    // In this mode lDelay packs two values: 0x003C0005 gives an idle limit of 60 seconds and a
    // delay of 5. Otherwise the whole number is the delay, and a limit of 0 turns the idle
    // countdown off.
    if (c.uMode & saltrune::TtyClientConfig::MODE_TTL) {
        g.iTtl = (c.lDelay >> 16) & 0xFFFF;
        g.iDelay = c.lDelay & 0xFFFF;
        g.iTtlCount = g.iTtl;
    }
    // Clamped before the buffers and the AT line are sized from it, so neither a zero nor a
    // negative number reaches the casts to size_t.
    if (c.lBufferSize < 1) c.lBufferSize = 1;
    if (c.lBufferSize > 65536) c.lBufferSize = 65536;
    slog.printf("Opened log file %s\n", slog.path().c_str());
    slog.printf("Instance=%d\n", c.lInstance);
    slog.printf("CommPort=%d\n", c.lPort);
    slog.printf("BuffSize=%d\n", c.lBufferSize);
    slog.printf("Demark  =%d\n", c.lDemark);
    slog.printf("Delay   =%d\n", g.iDelay);
    slog.printf("TTL(new)=%d\n", g.iTtl);
    slog.printf("OkAtCmds=%d\n", c.uOkAtCmds);
    slog.printf("DtrOnline=%d\n", c.uDtrOnline);
    slog.printf("ModeFlag=%d\n", c.uMode);
    vVxDiagLog(DIAG_STATUS, "ModeFlag=0x%x Port=%d", c.uMode, c.lPort);
    slog.printf("%d Host Tables @ %d bytes\n", static_cast<int>(c.tables.size()),
                static_cast<int>(saltrune::TtyClientHostConn::SIZE));
    // Later code reads tables[0] without checking, so an empty list must end here.
    if (c.tables.empty()) {
        vVxDiagLog(DIAG_ERROR, "No Host Connection Table");
        slog.printf("No Host Connection Table\n");
        vFail(1);
    }
    auto& t0 = c.tables[0];
    slog.printf("KillFlag=%d DialString=%.32s FailMsg=%.32s\n", t0.uDropMode, t0.acDial, t0.acFailure);
    slog.printf("%d Entries in Table[%d] for Port %d\n", t0.lHostCount, t0.lTable, t0.lHostPort);
    slog.printf("\nSize IP PATHS = %d bytes\n", 104);
    if (t0.lHostCount == 1 && std::memcmp(t0.hosts[0].abIp, "\0\0\0\0", 4) == 0 &&
        strncasecmp(t0.hosts[0].acAdaptor, "DNS", sizeof t0.hosts[0].acAdaptor) == 0) {
        g.sMyHostsName.assign(t0.acDial, strnlen(t0.acDial, sizeof t0.acDial));
        std::memset(t0.acDial, 0, sizeof t0.acDial);
        slog.printf("Using DNS Host Name %s\n", g.sMyHostsName.c_str());
    }
    g.comm.assign(static_cast<size_t>(c.lBufferSize) + 2, 0);
    g.net.assign(static_cast<size_t>(c.lBufferSize) + 2, 0);

    g.bTty = c.uMode & saltrune::TtyClientConfig::MODE_TTYS;
    if (g.bTty) {
        g.iPortNo = iTtyNumber(c.lPort);
        vVxDiagLog(DIAG_DISPLAY, "Opening /dev/ttyS%d", g.iPortNo);
        vSleepMs(20);
        g.iSerial = lStartComm(g.iPortNo);
        if (g.iSerial < 0) {
            vVxDiagLog(DIAG_FATAL, "Failed to open com port: %m");
            vFail(1);
        }
        // Mode 0 leaves RTS and DTR to this program, so both are raised once; a failure is logged
        // and the start goes on.
        if (c.settings.mode == 0) {
            vVxDiagLog(DIAG_DISPLAY, "Setting manual handshake on ttyS%d", g.iPortNo);
            if (wTtysWrite(TIOCM_RTS, g.iSerial, 1) != 0) vVxDiagLog(DIAG_STATUS, "Could not Raise RTS on ttyS%d", g.iPortNo);
            if (wTtysWrite(TIOCM_DTR, g.iSerial, 1) != 0) vVxDiagLog(DIAG_STATUS, "Could not Raise DTR on ttyS%d", g.iPortNo);
        }
    } else {
        g.iPortNo = c.lPort;
        g.iSerial = iVxOpenCom(c.lPort);
        if (g.iSerial < 0) {
            vVxDiagLog(DIAG_FATAL, "Failed to open com port: %m");
            vFail(1);
        }
        // A copy is passed because the call takes a writable pointer, and the configured mode is
        // tested again below.
        SerialSettings st = c.settings;
        iVxObnConfig(g.iSerial, &st);
        if (c.settings.mode == 0) {
            vVxDiagLog(DIAG_DISPLAY, "Setting manual handshake on COM%d", c.lPort);
            if (iVxRts(g.iSerial, 1) < 0) vVxDiagLog(DIAG_STATUS, "Could not Raise RTS on COM%d", c.lPort);
            if (iVxDtr(g.iSerial, 1) < 0) vVxDiagLog(DIAG_STATUS, "Could not Raise DTR on COM%d", c.lPort);
        }
        // With uDtrOnline at 0 the connection code leaves DTR alone, so it is raised once here.
        if (c.uDtrOnline == 0) iVxDtr(g.iSerial, 1);
    }
    // Set before the thread starts, because vStop on that thread reads it.
    _iCloseFile = g.iSerial;
    if (saltrune::iStartThread(CheckMessagesLocal, 0x4000) != 0) {
        vVxDiagLog(DIAG_FATAL, "Failed to start background thread: %m");
        vFail(1);
    }
    vVxDiagLog(DIAG_STATUS, "Monitoring TtyClient on COM%d", c.lPort);
    if (g.bTty) {
        vVxDiagLog(DIAG_STATUS, "Flushing ttyS%d BuffSize=%d, Demark=%d", g.iPortNo, c.lBufferSize, c.lDemark);
        int n = 0;
        // One byte a step, each behind a bounded wait: an idle line cannot hold it.
        while (n <= c.lBufferSize && lMyGetChar(1) >= 0) ++n;
        vVxDiagLog(DIAG_STATUS, "Flushed %d on ttyS%d", n, g.iPortNo);
    } else {
        vVxDiagLog(DIAG_STATUS, "%d bytes on Handle=%d Lnx3xx=%d", iVxRxBst(g.iSerial), g.iSerial,
                   (c.uMode & saltrune::TtyClientConfig::MODE_LINUX_3X) ? 1 : 0);
        // Empties the receive queue; a failed read also ends the loop, so a count that stays above
        // zero cannot trap it.
        while (iVxRxBst(g.iSerial) > 0 && iVxGetc(g.iSerial) >= 0) {
        }
        vVxDiagLog(DIAG_DISPLAY, "Sending OK message to serial port");
        vWriteSerial(reinterpret_cast<const uint8_t*>("OK\r\n"), 4);
    }
    g.iCurrent = -1;
    slog.close();
    vVxDiagLog(DIAG_STATUS, "TtyClient Running");

    bool bLastLost = false;
    time_t lastTick = time(nullptr);
    while (!_fReconfigure) {
        vSleepMs(30);
        if (_iCloseAsked) {
            if (_iSigPipe) saltrune::vDiagLogRated(g_xPipe, DIAG_STATUS, "Detected SIGPIPE");
            // Cleared before vClose, which may wait for seconds, so a signal that arrives during
            // the close is handled on the next pass.
            _iCloseAsked = 0;
            _iSigPipe = 0;
            if (g.iSocket > 0) vClose();
        }
        if (g.iSocket > 0 && g.iCurrent >= 0) vConnected(lastTick, bLastLost);
        else vNotConnected(bLastLost);
    }
    // Closed directly rather than through vClose, whose waits could outlast the pause in vStop.
    if (g.iSocket > 0) {
        close(g.iSocket);
        g.iSocket = CONN_CLOSED;
    }
    // The main thread must not return: that would run the exit handlers while vStop is still at
    // work. vStop ends the process.
    for (;;) vSleepMs(77);
}
