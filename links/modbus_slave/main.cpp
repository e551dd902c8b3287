// Serial Modbus RTU slave: frames requests off one COM port, answers them
// through the slave engine and serves the module control commands.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "framer.hpp"
#include "saltrune/control.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/serial/line_speed.hpp"
#include "saltrune/modbus_pdu.hpp"
#include "saltrune/module.hpp"
#include "saltrune/msqid.hpp"
#include "saltrune/paths.hpp"
#include "saltrune/serial/serial.hpp"
#include "saltrune/files/slave_config.hpp"
#include "saltrune/slave_engine.hpp"
#include "saltrune/wall_clock.hpp"
#include "saltrune/sys_path.hpp"

// Non-zero takes main() out of its receive loop. vStopSlave() sets it from the control thread;
// iRecvMsg() tests it on each pass and returns 0.
uint8_t _fReconfigure = 0;
const char* _sVersion = "$Revision: 1.18 $";

static uint8_t _abDiagMask[DIAG_MASK_BYTES];

namespace {

ModbusSlaveConfig _cfg;
std::vector<SlaveAttach> _attach;
volatile int _iPortFd = -1;
// Counted by the main loop and reported by uModStat().
volatile int32_t _lPollRecv = 0, _lRespSent = 0, _lLastPoll = 0;

constexpr uint8_t BROADCAST_ADDRESS = 0;

// A host's bad requests and a line that takes nothing repeat as often as
// the host polls.
saltrune::DiagRate xRate_tx("MbSlave.tx");
saltrune::DiagRate xRate_parse("MbSlave.parse");

void vAlarmSignalHandler(int) {}  // the process goes on; nothing is logged from a handler


// Writes n bytes to the line; a failure is logged with its reason.
bool bSend(int fd, const uint8_t* p, size_t n) {
    const ssize_t w = write(fd, p, n);
    if (w == static_cast<ssize_t>(n)) return true;
    // errno means something only when write() returned -1; a short write is logged by its counts
    // instead. The remainder is not retried.
    if (w < 0)
        saltrune::vDiagLogRated(xRate_tx, DIAG_STATUS, "Failed Tx on com%u: %m", _cfg.uComPort);
    else
        saltrune::vDiagLogRated(xRate_tx, DIAG_STATUS, "Failed Tx on com%u: %zd of %zu bytes written", _cfg.uComPort, w, n);
    return false;
}

// One complete request (CRC included), or 0 when reconfiguring.
int iRecvMsg(int fd, mbslave::Framer& fr, uint8_t* pBuf) {
    for (;;) {
        if (_fReconfigure) return 0;
        pollfd p{fd, POLLIN, 0};
        // The poll timeout is the framer's silence clock: a return of 0 means 30 ms passed without
        // a byte. It also bounds how long a stop request goes unnoticed on an idle line.
        const int rc = poll(&p, 1, mbslave::SILENCE_MS);
        saltrune::vDrainSignalLog();
        // An interrupted wait is not a silence; passing it to eSilence() would cut a frame that is
        // still arriving.
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0 || !(p.revents & POLLIN)) {
            // A failing poll() can return at once, so the pause keeps this loop from spinning. The
            // error is then handled as a silence.
            if (rc < 0) usleep(mbslave::SILENCE_MS * 1000);
            const mbslave::RxEvent ev = fr.eSilence();
            if (ev == mbslave::RxEvent::Frame) {
                std::memcpy(pBuf, fr.pFrame(), fr.uLength());
                return static_cast<int>(fr.uLength());
            }
            // A broadcast is never answered, not even with an exception.
            if (ev == mbslave::RxEvent::Unsupported && fr.pReply()[0] != BROADCAST_ADDRESS)
                bSend(fd, fr.pReply(), 5);
            continue;
        }
        // Reads at most one buffer's worth per pass, so a line that never pauses cannot keep the
        // loop from testing _fReconfigure.
        for (int k = 0; k < int(mbslave::FRAME_BUF_SIZE); ++k) {
            const int c = iVxGetc(fd);
            if (c < 0) break;
            fr.eByte(static_cast<uint8_t>(c));
        }
    }
}

// The attachment count goes before the attachments so that a reader knows where the port fields
// begin. The size returned is worked out apart from the writes, 80 + 8 per attachment (96 for
// two), so a field added here must be added there too.
size_t uModStat(ModuleMessage* m) {
    saltrune::ByteWriter w = m->writer();
    w.i32(0);
    w.i32(static_cast<int32_t>(_lDiagLevel));
    w.i32(_lPollRecv);
    w.i32(_lRespSent);
    w.i32(_lLastPoll);
    w.i32(static_cast<int32_t>(_cfg.atts.size()));
    for (const auto& a : _cfg.atts) a.bWrite(w);
    w.i32(1);
    w.u32(_cfg.uComPort);
    _cfg.settings.bWrite(w);
    return 80 + 8 * _cfg.atts.size();
}

// Closes the port unless the kernel release text contains 2.6.32. The text comes by way of a
// temporary file named after the descriptor; if that cannot be opened, the port is left open.
void vPortDecision() {
    const int fd = _iPortFd;
    const std::string path = saltrune::sSysPath("/tmp/saltrune/cslv" + std::to_string(fd));
    saltrune::iRunShell("uname -a > " + saltrune::sShellQuote(path));
    std::ifstream f(path);
    if (!f) {
        vVxDiagLog(DIAG_STATUS, "Could not open %s", path.c_str());
        return;
    }
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    f.close();
    std::remove(path.c_str());
    if (text.find("2.6.32") != std::string::npos) {
        vVxDiagLog(DIAG_DISPLAY, "ModbusSlave.%d not closing serial port", fd);
    } else {
        vVxDiagLog(DIAG_DISPLAY, "ModbusSlave.%d CLOSING serial port", fd);
        iVxCloseCom(fd);
    }
}

[[noreturn]] void vStopSlave(ModuleMessage*) {
    // The order matters: the flag goes first, then 2.5 s let the main loop finish a reply and
    // leave the port before it may be closed. _Exit() runs no destructors or exit handlers, which
    // matters because the main thread is still alive and shares the globals.
    _fReconfigure = 0xFF;
    usleep(2500 * 1000);
    vPortDecision();
    saltrune::iQueueRemove(_iMyMSQID);
    vVxDiagLog(DIAG_DISPLAY, "Exiting");
    std::_Exit(0);
}

void* MyCheckMessagesLocal(void*) {
    static const saltrune::ControlService svc([] {
        saltrune::ControlHooks h;
        // Only logs; CONTROL_NOT_OWN leaves the command itself to the service.
        h.own = [](ModuleMessage* m, size_t) -> size_t {
            // Said for every stop request, good guard or not.
            if (m->uCmd == (CMD_TERMINATE | MSG_REPLY)) vVxDiagLog(DIAG_DISPLAY, "ModbusSlave got CMD_TERMINATE");
            return saltrune::CONTROL_NOT_OWN;
        };
        h.modStat = uModStat;
        h.bEchoRequestLength = true;
        h.uBadGuardLevel = DIAG_STATUS;
        h.stop = vStopSlave;
        return h;
    }());
    svc.vRun();
}

}  // namespace

int main(int argc, char** argv) {
    _pDiagMask = _abDiagMask;
    FILE* fp = nullptr;
    Module_Starter(argc, argv, &fp);
    std::signal(SIGALRM, vAlarmSignalHandler);

    std::vector<uint8_t> raw(64 * 1024);
    // Without a file the reader is simply empty; anything past 64 KiB is not read.
    const size_t got = fp ? std::fread(raw.data(), 1, raw.size(), fp) : 0;
    if (fp) std::fclose(fp);
    saltrune::ByteReader r(raw.data(), got);
    // Each early return from here on removes the module's message queue first, since a System V
    // queue outlives its process.
    if (!_cfg.bReadBody(r)) {
        vVxDiagLog(DIAG_FATAL, "Bad configuration file (%zu bytes)", got);
        saltrune::iQueueRemove(_iMyMSQID);
        return 1;
    }
    std::vector<uint8_t> frame(SLAVE_BUF_SIZE);
    speed_t speed{};
    if (!saltrune::bPortSpeed(_cfg.settings.baud, ("COM" + std::to_string(_cfg.uComPort)).c_str(), speed)) {
        saltrune::iQueueRemove(_iMyMSQID);
        return 1;
    }
    const int fd = iVxOpenCom(static_cast<int>(_cfg.uComPort));
    if (fd < 0) {
        vVxDiagLog(DIAG_FATAL, "Failed to open com port: %m");
        saltrune::iQueueRemove(_iMyMSQID);
        return 1;
    }
    if (iVxObnConfig(fd, &_cfg.settings) != 0) vVxDiagLog(DIAG_STATUS, "COM%u settings not taken: %m", _cfg.uComPort);
    iVxDtr(fd, 1);
    bSend(fd, reinterpret_cast<const uint8_t*>("$"), 1);

    const int32_t lFlags = static_cast<int32_t>(_cfg.uFlags);
    vSetErrMode(lFlags);
    if (lFlags & SLAVE_MODE_BIG_ENDIAN) {
        _fBigEndian = 1;
        vVxDiagLog(DIAG_STATUS, "Big Endian (Flags=%x)", _cfg.uFlags);
    }
    // Filled before the framer exists: its address test and iPollResp() both look addresses up in
    // this one table.
    _attach = vAttachTable(_cfg.atts);

    // Set before the control thread starts, so a stop request finds the real descriptor and not
    // -1.
    _iPortFd = fd;
    if (saltrune::iStartThread(MyCheckMessagesLocal, 0x4000) != 0) {
        vVxDiagLog(DIAG_FATAL, "Failed to start background thread.");
        saltrune::iQueueRemove(_iMyMSQID);
        return 1;
    }
    vVxDiagLog(DIAG_STATUS, "Monitoring slave on com %u", _cfg.uComPort);

    mbslave::Framer fr([](uint8_t b) { return iAttGetAdr(_attach.data(), b) >= 0; }, _cfg.uFlags);
    while (!_fReconfigure) {
        const int len = iRecvMsg(fd, fr, frame.data());
        if (len < 1) continue;
        _lLastPoll = saltrune::lLocalNow();
        // Both counters restart together: the poll after 65535 counts as 1, and the replies start
        // again from 0.
        if (_lPollRecv >= 65535) {
            _lPollRecv = 1;
            _lRespSent = 0;
        } else {
            _lPollRecv = _lPollRecv + 1;
        }
        // iPollResp() builds the reply in the same buffer, so the address is saved here for the
        // broadcast test and put back before sealing.
        const uint8_t bAddr = frame[0];
        _pMsg->iReplyId = _iMyMSQID;
        int n = iPollResp(frame.data(), _attach.data(), lFlags, len);
        if (n < 1) {
            saltrune::vDiagLogRated(xRate_parse, DIAG_ERROR, "Parse Error");
            continue;
        }
        if (bAddr == BROADCAST_ADDRESS) {
            // Every slave on a multidrop line takes a broadcast; an answer
            // would collide with the others'.
            vVxDiagLog(DIAG_DISPLAY, "Broadcast carried out, not answered");
            continue;
        }
        if (n > static_cast<int>(SLAVE_BUF_SIZE) - 2) n = static_cast<int>(SLAVE_BUF_SIZE) - 2;
        frame[0] = bAddr;
        n = static_cast<int>(saltrune::modbus::uRtuSeal(frame.data(), static_cast<size_t>(n)));
        // A sealed exception is 5 bytes: address, function, code and CRC. Without flag 0x01 it is
        // held back and the host sees a timeout; the shortest read reply, with one data byte, is 6
        // and goes out. Exceptions for functions the framer refused are sent in iRecvMsg() and do
        // not depend on this flag.
        if (n <= 5 && !(lFlags & 0x01)) continue;
        iVxTxFlsh(fd);
        if (!bSend(fd, frame.data(), static_cast<size_t>(n))) continue;
        _lRespSent = _lRespSent + 1;
        vVxDiagLog(DIAG_DISPLAY, "Sending");
        vVxDiagHex(DIAG_DUMP, frame.data(), static_cast<uint16_t>(n));
        // A configured rate of 0 counts as 9600, which also keeps the division below from dividing
        // by zero.
        const uint32_t baud = _cfg.settings.baud ? _cfg.settings.baud : 9600;
        // Multiplied before dividing, as 2000 / 9600 alone would be 0 in integers. A 100-byte
        // reply at 9600 gives 200000 / 9600 = 20, plus 2 = 22; a w_up of 90 adds 11 more.
        int32_t wait = static_cast<int32_t>(static_cast<uint32_t>(n) * 2000u / baud + 2);
        if (_cfg.settings.w_up > 0) wait += _cfg.settings.w_up / 9 + 1;
        if (_cfg.settings.w_down > 0) wait += _cfg.settings.w_down / 9;
        iVxAllSentWait(fd, wait);
        // Comes after the wait so that RTS is not dropped while the reply is still going out.
        if (_cfg.settings.mode == 0) iVxRts(fd, 0);
    }
    // Returning from main() would end the process in the middle of vStopSlave()'s wait; the
    // control thread ends it with _Exit().
    for (;;) usleep(99 * 1000);
}
