// DialFallback: a dial-up modem as back-up host link. Every frame from the
// modem goes to the first RTU task of each configured channel; the first
// answer goes back to the modem.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "modem_frame.hpp"
#include "passthru.hpp"
#include "saltrune/clients/root_client.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/control.hpp"
#include "saltrune/clients/dbm_exchange.hpp"
#include "saltrune/files/dial_fallback_config.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"
#include "saltrune/msqid.hpp"
#include "saltrune/serial/serial.hpp"
#include "saltrune/sys_path.hpp"
#include "saltrune/serial/tty_lines.hpp"

// Non-zero makes the main loop leave and cuts short the wait with lowered lines in vIdleHangUp.
uint8_t _fReconfigure = 0;
const char* _sVersion = "$Revision: 1.1 $";

static uint8_t _abDiagMask[DIAG_MASK_BYTES];

using namespace dialfb;

namespace {

constexpr const char* sModemInit = "AT S0=1\r";
constexpr const char* sModemNoEcho = "AT E0v0 &C1 Q0\r";
constexpr long MT_PASS = 4;
// The carrier report: a status-output write the watchdog answers in kind.
constexpr long MT_STATUS_WRITE = MT_DBM_WRITE;
constexpr int WAIT_ANSWER_MS = 3000;

saltrune::DialFallbackConfig _cfg;
std::vector<Channel> _channels;
int _iModem = -1;
int _iRouted = -1;
bool _bUsb = false;
int _iComShown = 0;
// Milliseconds without a byte that end a frame. It is also the poll timeout in iRecvMsg, and so
// the length of one quiet main loop pass.
int32_t _lDemark = 250;
// Counted in main loop passes, not in seconds; main derives it from _lDemark.
int32_t _lIdleLimit = 300;
// Passes since the last traffic. Being at the limit means the timer is disarmed, not that it has
// just run out.
int32_t _lIdle = 300;
int32_t _lWdogMSQID = -1;
int _bDcdState = -1;  // carrier of the last report, -1 before the first
// Shared receive buffer of discovery, the main loop and bTakeUnread: each receive overwrites the
// previous message.
ModuleMessage* _pScratch = nullptr;

void vSleepMs(long ms) {
    // nanosleep writes the remaining time back into t, so a signal prolongs the sleep by nothing
    // and shortens it by nothing worth noting.
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

[[noreturn]] void vFail(int iStatus) {
    saltrune::iQueueRemove(_iMyMSQID);
    // _exit does not flush stdio, so buffered log output would be lost without this.
    std::fflush(nullptr);
    _exit(iStatus);
}

// Does nothing, but having a handler matters: the default action of SIGALRM would end the process.
void vAlarmSignalHandler(int) {}

void vModemWrite(const uint8_t* p, size_t n) {
    size_t done = 0;
    // Every write call uses up a try, and a full output buffer costs 2 ms each time. A stuck modem
    // therefore holds the caller for about 500 x 2 ms = 1 second, after which the rest of the data
    // is dropped.
    for (int tries = 0; done < n && tries < 500; ++tries) {
        const ssize_t w = ::write(_iModem, p + done, n - done);
        if (w > 0) done += static_cast<size_t>(w);
        else if (w < 0 && errno != EAGAIN && errno != EINTR) return;
        else vSleepMs(2);
    }
}

void vModemText(const char* s) { vModemWrite(reinterpret_cast<const uint8_t*>(s), std::strlen(s)); }

bool bCarrier() {
    if (_bUsb) return wTtysRead(TIOCM_CAR, _iModem) > 0;
    return (iVxDcd(_iModem) & 0x80) != 0;
}

ssize_t lModemRead(uint8_t* p, size_t n) { return _bUsb ? ::read(_iModem, p, n) : lObnRead(_iModem, p, n); }

void vFlushModem() {
    if (_bUsb) {
        uint8_t b[64];
        pollfd pf{_iModem, POLLIN, 0};
        // Reads and discards until the line has been quiet for 10 ms. The cap of 1000 reads keeps
        // a modem that never stops sending from holding the caller here.
        for (int k = 0; k < 1000 && poll(&pf, 1, 10) > 0 && lModemRead(b, sizeof b) > 0; ++k) {
        }
    } else {
        iVxRxFlsh(_iModem);
    }
}

void vSetLines(bool bOn, bool bRts) {
    if (_bUsb) {
        wTtysWrite(bRts ? TIOCM_RTS : TIOCM_DTR, _iModem, bOn);
        return;
    }
    if (bRts) {
        if (iVxRts(_iModem, bOn) < 0) vVxDiagLog(DIAG_STATUS, bOn ? "Could not raise RTS" : "Could not lower RTS");
    } else {
        iVxDtr(_iModem, bOn);
    }
}

// The carrier report to the watchdog (its status output follows the call).
void vModemLED(int a) {
    const int dcd = bCarrier() ? 0x80 : 0;
    int send = -1;
    // Only the carrier bit is compared. The starting value -1 matches neither 0 nor 0x80, so the
    // first call reports whatever the carrier is.
    if (dcd != (_bDcdState < 0 ? -1 : (_bDcdState & 0x80))) {
        _bDcdState = dcd;
        vVxDiagLog(DIAG_STATUS, "Modem DCD State now %s", dcd ? "ON" : "OFF");
        send = dcd ? 1 : 0;
        // A new call arms the idle timer, even if no frame ever arrives.
        if (dcd) _lIdle = 0;
    } else if (dcd && a != 4 && a != (_bDcdState & 2)) {
        // The low bits remember the last a, so repeated calls send nothing. After carrier-on
        // (0x80, sent 1), a = 2 gives 0x82 and sends 0, and a = 0 then gives 0x80 and sends 1. The
        // value 4 asks for the carrier check alone.
        _bDcdState = dcd | a;
        send = a ? 0 : 1;
    }
    // Comes after the state update, so carrier changes are still logged and the idle timer still
    // starts when there is no watchdog queue.
    if (send < 0 || _lWdogMSQID < 0) return;
    ModuleMessage m{};
    const size_t uSend = saltrune::root::uStatusOutputRequest(m, MT_STATUS_WRITE, _iMyMSQID, send);
    // Its own buffer: a channel's reply being handled in the scratch buffer calls this report.
    static saltrune::Exchange x(WAIT_ANSWER_MS);
    x.lAsk(m, _lWdogMSQID, uSend, MSG_TEXT_MAX, {.eFull = saltrune::FullQueue::Block, .bTruncate = false});
}

// Connects PassThru to this process: message queues for the channels, the modem for answers and
// vModemLED for the carrier report.
class QueueIo : public PassIo {
public:
    bool bSend(int32_t qid, const ModuleMessage& m, size_t uLen, bool bWait) override {
        return saltrune::iMsgSend(qid, &m, uLen, bWait) == 0;
    }
    // Takes one pass-through message out of the given queue and tells only whether there was one;
    // its content lands in _pScratch, over what was there.
    bool bTakeUnread(int32_t qid) override {
        return saltrune::lMsgRecv(qid, _pScratch, MSG_TEXT_MAX, MT_PASS, true) >= 0;
    }
    // The leading :: is needed, since the member's own name hides the free function and the call
    // would otherwise recurse.
    void vModemWrite(const uint8_t* p, size_t n) override { ::vModemWrite(p, n); }
    void vReport(int a) override { vModemLED(a); }
    int32_t iOwnQid() const override { return _iMyMSQID; }
};

// The first RTU task of each channel, from its launcher's list of children.
void vDiscover() {
    MsqidTable* names = MSQID_Table_Init(26);
    for (size_t i = 0; i < _channels.size(); ++i) {
        Channel& c = _channels[i];
        char sName[16];
        std::snprintf(sName, sizeof sName, "Channel%02d", c.lNumber);
        const int32_t launcher = MSQID_Find_Root(sName);
        if (launcher < 0) {
            vVxDiagLog(DIAG_ERROR, "Could not find %s = 0x%x", sName, launcher);
            // A configured channel without a launcher ends the whole process, while a launcher
            // without RTUs only leaves its channel unused (below).
            vFail(1);
        }
        int misses = 0;
        // The answer is the first message at or below the request's type.
        saltrune::Exchange x(WAIT_ANSWER_MS);
        // Asks for child 0, 1, 2 and so on. Only misses in a row count, because any answer resets
        // them; three of them end the walk.
        for (int32_t idx = 0; idx < 256 && misses < 3; ++idx) {
            ModuleMessage m{};
            if (x.iTell(m, launcher, saltrune::root::uListChildRequest(m, MT_REQUEST, _iMyMSQID, idx)) != 0) {
                ++misses;
                continue;
            }
            const ssize_t n = x.lAwait(*_pScratch, MSG_TEXT_MAX, -MT_REQUEST, WAIT_ANSWER_MS, false);
            if (n < 0) {
                ++misses;  // a launcher that does not answer ends its walk after a few
                continue;
            }
            misses = 0;
            ModuleMessage& a = *_pScratch;
            a.vClearBehind(static_cast<size_t>(n));
            if (saltrune::bRefused(a)) {
                vVxDiagLog(DIAG_ERROR, "CMD_LIST_CHILD ERROR %d from %s", a.iWord0(), sName);
                // A refused index ends the walk for this channel.
                break;
            }
            const int32_t child = a.iWord0();
            char sChild[32] = {};
            // Copies at most 31 bytes into a zeroed array, so the name is terminated even when the
            // text fills it.
            std::memcpy(sChild, a.abData + 4, sizeof sChild - 1);
            // Other children and answers from elsewhere are passed over and the walk goes on with
            // the next index.
            if ((a.uCmd & MSG_REPLY) && child != -1 && a.iReplyId == launcher && std::strncmp(sChild, "Rt", 2) == 0) {
                MSQID_Store_Entry(names, sChild, child);
                // Log categories are the channel's position plus one; the control hooks below use
                // the same numbering and must change with it.
                vDiagCategorySet(static_cast<uint32_t>(i + 1), true);
                c.lQid = child;
                // The number starts after three characters, so "Rtu12" gives 12. Base 10 is given
                // so that leading zeros do not turn it octal.
                c.lFirstRtu = static_cast<int32_t>(std::strtol(sChild + 3, nullptr, 10));
                break;
            }
        }
        if (c.lFirstRtu < 0) {
            vVxDiagLog(DIAG_ERROR, "ERROR: No RTUs on %s", sName);
            // The channel stays in the list, which keeps the positions, and with them the log
            // categories, of the others.
            c.lQid = -1;
        }
    }
}

// One modem frame: its length, 0 for none, -1 on a failed wait.
int iRecvMsg(ModemFrame& mf) {
    mf.vClear();
    for (;;) {
        pollfd pf{_iModem, POLLIN, 0};
        // Bytes the serial library already holds are read straight away instead of waiting in
        // poll.
        const bool bHeld = !_bUsb && iVxRxBst(_iModem) > 0;
        const int r = bHeld ? 1 : poll(&pf, 1, _lDemark);
        if (r < 0) {
            // A signal is no silence: the wait starts over with the bytes collected so far kept.
            if (errno == EINTR) continue;
            vVxDiagLog(DIAG_DISPLAY, "Select Error %m");
            return -1;
        }
        bool bEnded = false;
        bool bQuiet = r == 0;
        if (!bQuiet) {
            uint8_t b = 0;
            if (lModemRead(&b, 1) != 1) {
                // A hung-up or failing line reads nothing: as silence, without spinning.
                vSleepMs(_lDemark);
                bQuiet = true;
            } else {
                bEnded = mf.bByte(b);
            }
        }
        if (!bQuiet && !bEnded) continue;
        if (bQuiet) mf.vSilence();
        const std::vector<uint8_t>& f = mf.frame();
        // A quiet line comes back here once per _lDemark, which gives the main loop its pace and
        // lets it look at its queue.
        if (f.empty()) return 0;
        if (!bPassable(f, _cfg.lMinMsg)) return 0;
        vVxDiagLog(DIAG_DISPLAY, "Recvd %d bytes from COM%d", static_cast<int>(f.size()), _iComShown);
        vVxDiagHex(DIAG_DUMP, f.data(), static_cast<uint16_t>(f.size()));
        if (bQuiet) {
            // Only a frame ended by silence is checked against the carrier; one closed by its end
            // bytes passes. On USB a failed line read (negative) does not count as carrier lost,
            // and on other ports the check applies up to number 51 only.
            const bool bDown = _bUsb ? wTtysRead(TIOCM_CAR, _iModem) == 0
                                     : (iVxDcd(_iModem) == 0 && (_cfg.lPort & 0xFF) <= 51);
            if (bDown) return 0;
        }
        return static_cast<int>(f.size());
    }
}

void vIdleHangUp() {
    // Stays disarmed until a frame or a new carrier sets _lIdle to 0. This also keeps the reset
    // below from repeating on every pass.
    if (_lIdle >= _lIdleLimit) return;
    if (!bCarrier()) return;
    // With _lDemark at 250 the limit is 300, so the hang-up comes after about 300 x 250 ms = 75
    // seconds of quiet.
    if (++_lIdle < _lIdleLimit) return;
    vVxDiagLog(DIAG_STATUS, "Resetting modem on COM%d from %d sec. inactivity", _iComShown, 75);
    const bool bManual = _cfg.settings.mode == 0;
    vSetLines(false, false);
    if (bManual) vSetLines(false, true);
    // Holds the lines down for 6 seconds, in short steps so that a reconfigure need not wait for
    // the end.
    for (int k = 0; k < 60 && !_fReconfigure; ++k) vSleepMs(100);
    vSetLines(true, false);
    vSetLines(true, true);
    // ATZ puts the modem back to its stored profile, so auto-answer and no-echo have to be sent
    // again afterwards.
    vModemText("ATZ\r");
    vSleepMs(1000);
    vModemText(sModemInit);
    vModemText(sModemNoEcho);
    vSleepMs(1000);
    // Throws away the modem's replies to these commands, which would otherwise be collected as a
    // frame for the channels.
    vFlushModem();
    vVxDiagLog(DIAG_STATUS, "Current DCD State is %d", bCarrier() ? 1 : 0);
}

int lStartComm() {
    // A negative line word: the modem's carrier and handshake lines are ignored.
    saltrune::TtyOptions o;
    o.bLocal = _cfg.settings.w_up < 0;
    return saltrune::iOpenTtyPort(saltrune::sSysPath("/dev/ttyUSB0"), _cfg.settings, o);
}

[[noreturn]] void vStop(ModuleMessage* m) {
    // Set before the pause: the main loop gets 2 seconds to leave the modem before the port is
    // closed under it. This thread, not main, ends the process.
    _fReconfigure = 0xFF;
    vSleepMs(2000);
    // 2.6.32 kernels keep the modem port open over a restart; asked in-process.
    utsname u{};
    if (uname(&u) == 0 && std::strstr(u.release, "2.6.32")) {
        vVxDiagLog(DIAG_STATUS, "DialFallback.%d not closing serial port", _iModem);
    } else {
        vVxDiagLog(DIAG_STATUS, "DialFallback.%d CLOSING serial port", _iModem);
        if (_iModem >= 0) close(_iModem);
    }
    MSQID_Free_Buffer(m);
    saltrune::iQueueRemove(_iMyMSQID);
    vVxDiagLog(DIAG_DISPLAY, "Exiting");
    std::fflush(nullptr);
    _exit(0);
}

void* CheckMessagesLocal(void*) {
    static const saltrune::ControlService svc([] {
        saltrune::ControlHooks h;
        h.own = [](ModuleMessage* m, size_t uLen) -> size_t {
            if ((m->uCmd & ~MSG_REPLY) != CMD_NODE_STAT) return saltrune::CONTROL_NOT_OWN;
            // The word comes back, bit 31 set when that channel's log category is on.
            const int32_t v = uLen >= MSG_LEN_BASE + 4 ? m->iWord0() : 0;
            // Bits of the request are kept: asking with 7 while channel 7's category is on returns
            // 0x80000007. Only the low 16 bits are compared with the channel number.
            uint32_t a = static_cast<uint32_t>(v);
            for (size_t i = 0; i < _channels.size(); ++i)
                if (_channels[i].lNumber == (v & 0xFFFF) && bDiagCategoryOn(static_cast<uint32_t>(i + 1)))
                    a |= 0x80000000u;
            m->vSetWord0(static_cast<int32_t>(a));
            return uSendLen(4);
        };
        h.uBadGuardLevel = DIAG_STATUS;
        h.stop = vStop;
        h.eachCategory = [](const std::function<void(uint32_t)>& f) {
            for (size_t i = 0; i < _channels.size(); ++i) f(static_cast<uint32_t>(i + 1));
        };
        // Turns a channel number into its log category; -1 means no such channel is configured.
        h.categoryOf = [](uint16_t n) -> int32_t {
            for (size_t i = 0; i < _channels.size(); ++i)
                if (_channels[i].lNumber == n) return static_cast<int32_t>(i + 1);
            return -1;
        };
        return h;
    }());
    svc.vRun();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) return 0;
    _pDiagMask = _abDiagMask;
    FILE* fp = nullptr;
    Module_Starter(argc, argv, &fp);
    std::signal(SIGALRM, vAlarmSignalHandler);
    std::signal(SIGCHLD, vAlarmSignalHandler);
    std::memset(_abDiagMask, 0, sizeof _abDiagMask);
    _pScratch = MSQID_Get_Buffer();
    const std::vector<uint8_t> raw = saltrune::vReadModuleConfig(fp, 64 * 1024);
    saltrune::ByteReader r(raw.data(), raw.size());
    if (!_pScratch || !_cfg.bReadBody(r)) {
        vVxDiagLog(DIAG_FATAL, "Configuration file too short or damaged (%zu bytes)", raw.size());
        vFail(1);
    }
    // The order in the configuration fixes each channel's log category. No channel is added later,
    // so the control thread can go by position.
    for (int32_t n : _cfg.channels) _channels.push_back(Channel{n});
    if (_cfg.lMaxMsg < 2 || _cfg.lMaxMsg > 65536) {
        vVxDiagLog(DIAG_FATAL, "Failed to allocate comm buffer: max message %d", _cfg.lMaxMsg);
        vFail(1);
    }
    // Bit 8 selects the USB modem and the low byte is the number shown in the log: 0x103 means
    // USB, shown as COM3.
    _bUsb = (_cfg.lPort & 0x100) != 0;
    _iComShown = _cfg.lPort & 0xFF;
    if (_bUsb) {
        // A missing USB modem is waited for, with a new attempt every 60 seconds, whereas a COM
        // port that fails to open ends the process.
        while ((_iModem = lStartComm()) < 1) {
            vVxDiagLog(DIAG_STATUS, "ERROR opening /dev/ttyUSB0, wait 60 sec: %m");
            for (int k = 0; k < 600; ++k) vSleepMs(100);
        }
        wTtysWrite(TIOCM_DTR | TIOCM_RTS, _iModem, 1);
    } else {
        _iModem = iVxOpenCom(_iComShown);
        if (_iModem < 0) {
            vVxDiagLog(DIAG_FATAL, "Failed to open com port: %m");
            vFail(1);
        }
        // A copy is passed, so _cfg.settings stays as read for the mode checks here and in
        // vIdleHangUp.
        SerialSettings s = _cfg.settings;
        iVxObnConfig(_iModem, &s);
        if (_cfg.settings.mode == 0) {
            vVxDiagLog(DIAG_DISPLAY, "Setting manual handshake on COM%d", _iComShown);
            if (iVxRts(_iModem, 1) < 0) vVxDiagLog(DIAG_STATUS, "Could not Raise RTS on COM%d", _iComShown);
            if (iVxDtr(_iModem, 1) < 0) vVxDiagLog(DIAG_STATUS, "Could not Raise DTR on COM%d", _iComShown);
        }
        vModemText(sModemInit);
        iVxDtr(_iModem, 1);
    }
    ModemFrameSetup fs;
    fs.uMaxMsg = static_cast<size_t>(_cfg.lMaxMsg);
    fs.lEnd1 = _cfg.lEnd1;
    fs.lEnd2 = _cfg.lEnd2;
    // The header is used as a C string here and in vModemText, so a field filled to its last byte
    // must be cut.
    _cfg.acHeader[sizeof _cfg.acHeader - 1] = 0;
    fs.sHeader = _cfg.acHeader;
    if ((_cfg.lRouted & 1) && _cfg.lRoutePort != -1) {
        _iRouted = iVxOpenCom(_cfg.lRoutePort);
        if (_iRouted < 0) {
            vVxDiagLog(DIAG_FATAL, "Failed to open Routed com port: %m");
            vFail(1);
        }
        fs.bRoute = true;
        fs.bCrLf = _cfg.lCrLf != 0;
        fs.bSize = _cfg.lSize != 0;
        fs.bCrc = _cfg.lCrc != 0;
    }
    ModemFrame mf(fs);
    // Runs inside ModemFrame::bByte, on the main thread, with a pointer into the frame's own
    // buffer; the bytes must be used before it returns.
    mf.route = [](const uint8_t* p, size_t n) {
        vVxDiagLog(DIAG_DISPLAY, "Route %d bytes to COM%d", static_cast<int>(n), _cfg.lRoutePort);
        vVxDiagHex(DIAG_DUMP, p, static_cast<uint16_t>(n));
        if (::write(_iRouted, p, n) < 0) vVxDiagLog(DIAG_STATUS, "Route write failed: %m");
    };
    vSleepMs(2000);
    // Must come before the control thread starts, because that thread reads the channel list
    // filled in here.
    vDiscover();
    _lWdogMSQID = MSQID_Find_Root("Watchdog");
    vSleepMs(2000);
    if (saltrune::iStartThread(CheckMessagesLocal, 0x4000) != 0) {
        vVxDiagLog(DIAG_FATAL, "Failed to start background thread: %m");
        vFail(1);
    }
    vVxDiagLog(DIAG_STATUS, "Monitoring DialFallback on COM%d", _iComShown);
    vModemText(sModemNoEcho);
    if (_cfg.acHeader[0]) {
        vModemText(_cfg.acHeader);
        vModemText("\r");
    }
    vSleepMs(1000);
    vFlushModem();
    _lDemark = _cfg.lDemark < 1 ? 250 : _cfg.lDemark;
    // Keeps the idle time near 75 seconds whatever the demark: 250 gives 300 passes, 1000 gives
    // 75. A demark above 75000 gives 0, which turns the idle hang-up off.
    _lIdleLimit = 75000 / _lDemark;
    // Starts disarmed, so a modem nobody has called is not reset.
    _lIdle = _lIdleLimit;

    QueueIo io;
    PassThru pass(io, _channels, _cfg.lMinMsg);
    while (!_fReconfigure) {
        vIdleHangUp();
        if (!_bUsb) vModemLED(4);
        const ssize_t n = saltrune::lMsgRecv(_iMyMSQID, _pScratch, MSG_TEXT_MAX, MT_PASS, true);
        if (n >= 0) {
            _pScratch->vClearBehind(static_cast<size_t>(n));
            pass.vHandle(*_pScratch, static_cast<size_t>(n));
            // Goes back for the next message first, so waiting answers are handled before the line
            // is read again.
            continue;
        }
        if (saltrune::bQueueGone(errno)) saltrune::vEndOnQueueGone();
        const int k = iRecvMsg(mf);
        if (k >= 1) {
            _lIdle = 0;
            vModemLED(2);
            pass.vMulticast(mf.frame().data(), static_cast<size_t>(k));
        }
    }
    // Returning from main would end the process in the middle of vStop, so this thread idles until
    // vStop exits.
    for (;;) vSleepMs(50);
}
