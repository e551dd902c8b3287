#include "mux_pump.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/select.h>
#include <utility>
#include <unistd.h>

#include "cmux_frame.hpp"
#include "mux_control.hpp"
#include "mux_line.hpp"
#include "mux_queue.hpp"
#include "mux_state.hpp"
#include "mux_variant.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/paths.hpp"
#include "saltrune/rtos.hpp"

namespace saltrune::mux {

using namespace saltrune::cmux;

namespace {

constexpr int RESTART = 99;
// One read from a local port becomes at most this many octets of frames.
constexpr size_t LOCAL_READ = 480;
constexpr size_t FLOW_STOP_ABOVE = OutQueue::LINE_SIZE / 2;
constexpr size_t FLOW_GO_BELOW = OutQueue::LINE_SIZE / 4;
constexpr size_t LOCAL_FRAMES_ROOM = (LOCAL_READ + TX_INFO_MAX - 1) / TX_INFO_MAX * (TX_INFO_MAX + 6);

// How long a begun frame may take to arrive: twice a longest frame at the
// line's rate, and half a second for the way through the driver.
int64_t llPartialWaitMs() {
    const int rate = (_lRate & ~1) > 0 ? (_lRate & ~1) : 115200;
    return 500 + 2 * static_cast<int64_t>(MAX_FRAME) * 10 * 1000 / rate;
}

// One local port of the pump.
struct Port {
    int slot;
    int dlci;
    const char* sName;       // of the read error message
    const char* sWriteErr;   // of the write error message
    bool bFailed = false;
};

// Kinds of lines that outside input or a repeating condition cause: each
// limited to its first line per interval, the next one logged carrying
// the count of those held back.
enum Noise : int {
    N_BAD_DLCI, N_LENGTH_EA, N_NO_FLAG, N_BAD_FCS, N_PARTIAL, N_ANSWER, N_UIH, N_V24, N_UNKNOWN, N_RESPONSE, N_CARRIER, N_LINE,
    N_DLCI_CTL, N_TO_PORT, N_SHORT_WRITE, N_WRITE_ERR, N_LINE_FULL, N_NO_CTS, N_SELECT, N_FLOW_STOP, N_FLOW_GO, N_COUNT
};

template <size_t... K>
std::array<DiagRate, sizeof...(K)> aRates(std::index_sequence<K...>) {
    return {{(static_cast<void>(K), DiagRate("mux"))...}};
}

class Pump final : public ParseSink, public ControlIo {
public:
    int iRun();

private:
    void vEvent(ParseEvent e, const Frame& f, uint8_t received, uint8_t computed) override;
    void vLine(Kind k, const char* sLine) override;
    void vKillPppd() override { iRunShell("killall pppd"); }
    void vToModem(const uint8_t* p, size_t n) override;
    bool bRated(Noise k, bool bToLog, const char* sFormat, ...) __attribute__((format(printf, 4, 5)));
    void vDispatch(const Frame& f);
    void vToPort(int slot, int dlci, const Frame& f);
    bool bRestartRule();
    bool bModemInput();
    size_t uModemReadRoom() const;
    int iLocal(Port& p);
    bool bFlowAllows(const Port& p);
    void vDump(size_t from, size_t to, const char* sFormat);
    std::string sOctets(const Frame& f) const;
    void vFlushQueues(const fd_set& wr);
    void vNotePartial();
    void vFlowControl();

    Ring ring_;                  // the 24000-octet receive ring
    uint8_t sBuffer_[LOCAL_READ];  // one read from a local port
    FrameParser parser_;
    // Per slot: what its descriptor has not taken yet.
    OutQueue out_[SLOT_COUNT] = {OutQueue(OutQueue::LINE_SIZE), OutQueue(OutQueue::PORT_SIZE),
                                 OutQueue(OutQueue::PORT_SIZE), OutQueue(OutQueue::PORT_SIZE),
                                 OutQueue(OutQueue::PORT_SIZE), OutQueue(OutQueue::PORT_SIZE)};
    std::array<DiagRate, N_COUNT> rates_ = aRates(std::make_index_sequence<N_COUNT>());
    uint32_t total_ = 0;
    int biggest_ = 0;
    int lastRead_ = 0;
    int plusCount_ = 0;
    int atSilence_ = 0;   // lNumLEDs
    bool mirror_ = false;
    bool end_ = false;
    bool lineLost_ = false;
    bool firstGood_ = false;
    int noCts_ = 0;
    uint32_t partialOpened_ = 0;  // the pending frame's number, and since when it waits
    int64_t partialSinceMs_ = -1;
    bool flowStopped_[DLCI_COUNT] = {};  // we asked the modem to hold a DLCI (MSC FC)
};

bool Pump::bRated(Noise k, bool bToLog, const char* sFormat, ...) {
    const uint32_t n = rates_[k].uTake();
    if (n == 0) return false;
    char buf[1024];
    va_list ap;
    va_start(ap, sFormat);
    std::vsnprintf(buf, sizeof buf, sFormat, ap);
    va_end(ap);
    std::string s(buf);
    const bool nl = !s.empty() && s.back() == '\n';
    if (nl) s.pop_back();
    if (n > 1) s += " (" + std::to_string(n - 1) + " more)";
    if (nl) s += '\n';
    if (bToLog)
        vMuxLog("%s", s.c_str());
    else
        std::printf("%s", s.c_str());
    return true;
}

bool Pump::bRestartRule() {
    if constexpr (MUX_E) return false;
    if (_fRestart > 1) {
        const uint8_t before = _fRestart;
        ++_fRestart;
        if (before > 4) return true;
    }
    return false;
}

void Pump::vDump(size_t from, size_t to, const char* sFmt) {
    std::string text;
    char b[8];
    const char sep = sFmt[4];
    for (size_t i = from; i < to && i < RING_SIZE; ++i) std::snprintf(b, sizeof b, "%02x%c", ring_.pData()[i], sep), text += b;
    vMuxLog("%s\n", text.c_str());
}

std::string Pump::sOctets(const Frame& f) const {
    std::string octets;
    char b[8];
    for (size_t i = 0; i < f.size; ++i) std::snprintf(b, sizeof b, "?%02x", f.p[i]), octets += b;
    return octets;
}

void Pump::vEvent(ParseEvent e, const Frame& f, uint8_t received, uint8_t computed) {
    constexpr bool LOG = !MUX_E;
    switch (e) {
    case ParseEvent::BadDlci:
        if constexpr (MUX_E) {
            if (bRated(N_BAD_DLCI, false, "ERROR: DLCIs above DLCI_4 AddrByte=0x%02x\n", received))
                std::printf("Tail=%zu Head=%zu Size=%d Total=%u k=%d (Drop ALL)\n", ring_.uTail(), ring_.uHead(), 23999,
                            total_, lastRead_);
            ring_.vDiscard();
        } else {
            if (bRated(N_BAD_DLCI, LOG, "ERROR: DLCIs above DLCI_4 AddrByte=0x%02x\n", received)) {
                vMuxLog("Tail=%zu Head=%zu Size=%d Total=%u k=%d (Drop ALL) Bigst=%d\n", ring_.uTail(), ring_.uHead(),
                        23999, total_, lastRead_, biggest_);
                if (ring_.uTail() > 513 && ring_.uTail() < 22999) vDump(ring_.uTail() - 512, ring_.uHead(), "%02x ");
                vMuxLog("DLCI_CHAN > 4 (%zu/%zu)\n", ring_.uHead(), ring_.uFree());
            }
            if (bRestartRule()) end_ = true;
        }
        return;
    case ParseEvent::LengthNoEa:
        if constexpr (!MUX_E) {
            if (bRated(N_LENGTH_EA, LOG, "?? E/A bit in LENG_BYTE is NOT set ??\n")) {
                const size_t t = ring_.uTail();
                vDump(t > 16 ? t - 16 : 0, t + 16, "%02x/");
            }
        }
        return;
    case ParseEvent::NoClosingFlag:
        if constexpr (MUX_E)
            bRated(N_NO_FLAG, false, "%s\nNo terminating HDLC FLAG @ %zu bytes\n", sOctets(f).c_str(), f.size);
        else if (bRated(N_NO_FLAG, LOG, "No terminating HDLC FLAG @ %zu bytes +1 is [%02x]\n", f.size, received))
            vMuxLog("%s\n", sOctets(f).c_str());
        return;
    case ParseEvent::BadFcs:
        if constexpr (MUX_E)
            bRated(N_BAD_FCS, false, "%s\nBAD FCS %x vs %x %zu bytes\n", sOctets(f).c_str(), received, computed, f.size);
        else if (bRated(N_BAD_FCS, LOG, "BAD FCS %x vs %x %zu bytes\n", received, computed, f.size))
            vMuxLog("%s\n", sOctets(f).c_str());
        return;
    case ParseEvent::Incomplete:
        if (bRated(N_PARTIAL, LOG, "Incomplete frame of %zu bytes dropped after %lld ms\n", f.size,
                   static_cast<long long>(llPartialWaitMs())) && LOG)
            vMuxLog("%s\n", sOctets(f).c_str());
        return;
    case ParseEvent::Good:
        if (_lDebug) {
            for (size_t i = 0; i < f.size; ++i) std::printf(".%02x", f.p[i]);
            std::printf("Cmd=%x Chan=%d Head=%zu Tail=%zu Avail=%zu\n", f.control() & ~CTRL_PF, f.dlci(), ring_.uHead(),
                        ring_.uTail(), ring_.uFree());
        }
        if constexpr (MUX_E) {
            if (!firstGood_) vSleepUs(1);
            firstGood_ = true;
        } else {
            _fRestart = 0;
        }
        vDispatch(f);
        return;
    }
}

// Messages of DLCI 0: MuxU appends them to its log, MuxE prints them
// without their final new line.
void Pump::vLine(Kind k, const char* sText) {
    static constexpr Noise kinds[] = {N_ANSWER, N_UIH, N_V24, N_UNKNOWN, N_RESPONSE, N_CARRIER, N_LINE};
    const Noise n = kinds[static_cast<int>(k)];
    if constexpr (MUX_E) {
        std::string s(sText);
        if (!s.empty() && s.back() == '\n') s.pop_back();
        bRated(n, false, "%s", s.c_str());
    } else {
        bRated(n, true, "%s", sText);
    }
}

void Pump::vToModem(const uint8_t* p, size_t n) {
    const int fd = _alHandles[SLOT_MODEM];
    if (fd <= 0) return;
    const int kept = out_[SLOT_MODEM].iPut(fd, p, n);
    if (kept == -1)
        bRated(N_WRITE_ERR, false, "Error Writing to Modem=%d: %s\n", fd, std::strerror(errno));
    else if (kept == -2)
        bRated(N_LINE_FULL, false, "ERROR: modem line queue full, %zu bytes held\n", out_[SLOT_MODEM].uHeld());
}

void Pump::vToPort(int slot, int dlci, const Frame& f) {
    const int fd = _alHandles[slot];
    const size_t n = f.infoSize();
    if (n == 0 || fd <= 0) return;
    const int kept = out_[slot].iPut(fd, f.info(), n);
    if (kept < 0 && (dlci != 2 || _lDebug))
        bRated(N_TO_PORT, false, "ERROR: did not write %zu bytes to Minicom-%d\n<%.*s\n>", n, dlci, static_cast<int>(n),
               reinterpret_cast<const char*>(f.info()));
}

void Pump::vDispatch(const Frame& f) {
    const int dlci = f.dlci();
    const uint8_t ctl = f.control();
    if (dlci == 0) return vControlFrame(f, V24State{_abV24sDCE, _abV24sDTE}, *this);
    if (dlci == 2) atSilence_ = 0;
    if (ctl != CTRL_UIH) {
        // DLCI 1's messages go to the log, the others' to standard output.
        const bool toLog = dlci == 1 && !MUX_E;
        if (ctl == 0xFF) {
            bRated(N_DLCI_CTL, toLog, "Huh! DLCI_%d UIH with P/F Bit %zu bytes\n", dlci, f.size);
            if (dlci == 1) return;
        }
        bRated(N_DLCI_CTL, toLog, "DLCI_%d Unsupported Control 0x%02x\n", dlci, ctl);
        return;
    }
    switch (dlci) {
    case 1: {
        const size_t n = f.infoSize();
        if (n == 0) return;
        const int kept = out_[SLOT_PPP].iPut(_alHandles[SLOT_PPP], f.info(), n);
        if (kept < 0) bRated(N_TO_PORT, false, "ERROR: did not write %zu bytes to PtsMast\n", n);
        if constexpr (!MUX_E)
            if (n > 108 && kept == 0) vWaitSent(_alHandles[SLOT_PPP]);
        return;
    }
    case 2:
        vToPort(SLOT_AT, 2, f);
        if (mirror_) {
            vToPort(SLOT_POLLER, 2, f);
            if (_l100Msec.load() > 6) mirror_ = false;
        }
        return;
    case 3: return vToPort(SLOT_EXTRA, 3, f);
    case 4: return vToPort(SLOT_NMEA, 4, f);
    default: return;
    }
}

// How much may be read from the modem line now: what the ring takes, and
// no more than every queue a frame of it could feed has room for (the
// information of a read never exceeds the read and the octets the parser
// holds, nor do the answers it asks for). 0 also stands the clock of a
// begun frame, whose expiry may deliver what the parser holds.
size_t Pump::uModemReadRoom() const {
    size_t room = ring_.uFree();
    // The frame begun in an earlier read adds what the parser holds.
    for (int s = 0; s < SLOT_COUNT; ++s)
        if (_alHandles[s] > 0) room = std::min(room, out_[s].uFree() > MAX_FRAME ? out_[s].uFree() - MAX_FRAME : 0);
    return room;
}

void Pump::vNotePartial() {
    if (!parser_.bPending()) {
        partialSinceMs_ = -1;
    } else if (partialSinceMs_ < 0 || parser_.uOpened() != partialOpened_) {
        partialOpened_ = parser_.uOpened();
        partialSinceMs_ = llMonoMs();
    }
}

// A local reader that falls behind holds back its own DLCI only: past
// FLOW_STOP_ABOVE octets held the modem is asked (MSC, FC set) to stop
// sending on that DLCI, below FLOW_GO_BELOW to go on; its queue takes what
// was on the way meanwhile and the other channels keep the line.
void Pump::vFlowControl() {
    size_t held[DLCI_COUNT] = {};
    static constexpr int dlciOf[SLOT_COUNT] = {0, 1, 2, 3, 4, 2};
    for (int s = SLOT_PPP; s < SLOT_COUNT; ++s)
        if (_alHandles[s] > 0) held[dlciOf[s]] = std::max(held[dlciOf[s]], out_[s].uHeld());
    for (int d = 1; d < DLCI_COUNT; ++d) {
        const bool stop = flowStopped_[d] ? held[d] > FLOW_GO_BELOW : held[d] > FLOW_STOP_ABOVE;
        if (stop == flowStopped_[d]) continue;
        flowStopped_[d] = stop;
        uint8_t msc[MAX_FRAME];
        const size_t n = uBuildMsc(MSC_COMMAND, uAddress(d), static_cast<uint8_t>(V24_OPEN | (stop ? V24_FC : 0)),
                                   false, msc);
        vToModem(msc, n);
        bRated(stop ? N_FLOW_STOP : N_FLOW_GO, !MUX_E, stop ? "DLCI_%d reader behind, %zu bytes held: modem asked to wait\n"
                                    : "DLCI_%d reader caught up, %zu bytes held: modem may go on\n",
               d, held[d]);
    }
}

bool Pump::bModemInput() {
    const int fd = _alHandles[SLOT_MODEM];
    if (ring_.uFree() == 0) {
        std::printf("ERROR: No more bytes available in Modem Buffer Hd/Tl=%zu/%zu\n", ring_.uHead(), ring_.uTail());
        if constexpr (!MUX_E) {
            vMuxLogFresh("No ModemAvail %zu/%zu/%d/%zu", ring_.uHead(), ring_.uTail(), biggest_, ring_.uFree());
            if (bRestartRule()) return false;
        }
        return true;
    }
    const size_t room = uModemReadRoom();
    if (room == 0) return true;
    const ssize_t k = ::read(fd, ring_.pHead(), room);
    if (k == 0 || (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        // Hang-up: the line stays out of the wait until the restart rule
        // or the AT-silence watchdog gives the modem a new start.
        lineLost_ = true;
        char line[128];
        std::snprintf(line, sizeof line, "Modem line lost (read %zd: %s): waiting for a restart\n", k,
                      k < 0 ? std::strerror(errno) : "hang-up");
        vLine(Kind::Line, line);
        return true;
    }
    if (k < 0) return true;
    lastRead_ = static_cast<int>(k);
    total_ += static_cast<uint32_t>(k);
    if (k > biggest_) biggest_ = static_cast<int>(k);
    ring_.vAdvance(static_cast<size_t>(k));
    firstGood_ = false;
    ring_.vDrain(parser_, *this);
    vNotePartial();
    return !end_;
}

// MuxE leaves a port the modem has not made ready (RTR) out of the wait:
// its data stay unread and a wait that returned at once for them would spin.
bool bWaitFor(const Port& p) { return !MUX_E || (_abV24sDCE[p.dlci] & V24_RTR); }

bool Pump::bFlowAllows(const Port& p) {
    if constexpr (!MUX_E) return true;
    if (_abV24sDCE[p.dlci] & V24_RTR) return true;
    if (p.slot == SLOT_PPP) {
        if (noCts_ % 200 == 0) std::printf("..NO CTS %d..\n", noCts_ + 1);
        ++noCts_;
        vSleepUs(1);
        return false;
    }
    static const char* const msgs[] = {"", "", "..noAT CTS..", "..noXTRA CTS..", "..noGPS CTS..", "..noLEDS CTS.."};
    bRated(N_NO_CTS, false, "%s", msgs[p.slot]);
    return false;
}

// One read from a local port framed to the modem; RESTART from the watchdog.
int Pump::iLocal(Port& p) {
    uint8_t* sBuffer = sBuffer_;
    const int fd = _alHandles[p.slot];
    const ssize_t k = ::read(fd, sBuffer, sizeof sBuffer_);
    if (k < 0) {
        if (errno == EAGAIN || errno == EINTR) return 0;
        if (!p.bFailed) std::printf("\nERROR: Reading %s Handle %d. Should Close/Reopen it!\n", p.sName, fd);
        p.bFailed = true;
        if (p.slot == SLOT_PPP || MUX_E) vSleepUs(1);
        return 0;
    }
    if (k == 0) return 0;
    p.bFailed = false;
    if (_lDebug) std::printf("Read-%d %zd Bytes %u\n", p.slot, k, _l100Msec.load());
    if (p.slot == SLOT_EXTRA) {
        if (k == 1 && sBuffer[0] == '+')
            plusCount_ += 1;
        else if (k == 3 && std::memcmp(sBuffer, "+++", 3) == 0)
            plusCount_ += 3;
        else
            plusCount_ = 0;
        if (plusCount_ == 3) {
            // The escape goes to the modem as a break, never as data.
            plusCount_ = 0;
            uint8_t brk[MAX_FRAME];
            const size_t n = uBuildMsc(MSC_COMMAND, uAddress(3), _abV24sDTE[3], true, brk);
            for (size_t i = 0; i < n; ++i) std::printf("^%02x", brk[i]);
            std::printf(" Write(%d) BREAK to Modem???\n", 11);
            return 0;
        }
    }
    if constexpr (!MUX_E) {
        if (p.slot == SLOT_AT || p.slot == SLOT_POLLER) {
            const int before = atSilence_++;
            if (before >= 3) {
                vMuxLog("lNumLEDs=%d (%zu/%zu/%d/%zu,%zu)\n", atSilence_, ring_.uHead(), ring_.uTail(), biggest_,
                        ring_.uFree(), parser_.uCount());
                const size_t h = ring_.uHead();
                vDump(h > 64 ? h - 64 : 0, h, "%02x ");
                _fRestart = RESTART;
                return RESTART;
            }
        }
    }
    const int mfd = _alHandles[SLOT_MODEM];
    OutQueue& q = out_[SLOT_MODEM];
    if (q.bEmpty()) vWaitSent(mfd);
    uint8_t sTxHDLC[MAX_FRAME + 2];
    for (size_t at = 0; at < static_cast<size_t>(k); at += TX_INFO_MAX) {
        const size_t n = std::min(TX_INFO_MAX, static_cast<size_t>(k) - at);
        const size_t len = uBuildFrame(uAddress(p.dlci), CTRL_UIH, std::span<const uint8_t>(sBuffer + at, n), sTxHDLC);
        const int kept = q.iPut(mfd, sTxHDLC, len);
        if (kept < 0) {
            bRated(N_WRITE_ERR, false, "%s=%d: %s\n", p.sWriteErr, p.slot == SLOT_PPP ? _alHandles[SLOT_PPP] : mfd,
                   std::strerror(errno));
            p.bFailed = true;
            break;
        }
        // The rest of a frame the line did not take waits in the queue.
        if (kept > 0 && p.slot == SLOT_PPP)
            bRated(N_SHORT_WRITE, false, "WARN: HDLC[PPP->MDM] write=%zu/%zu\n", len - static_cast<size_t>(kept), len);
        if (len > TX_WAIT_ABOVE && kept == 0) vWaitSent(mfd);
    }
    if (p.slot == SLOT_POLLER) {
        mirror_ = true;
        _l100Msec = 0;
    }
    return 0;
}

void Pump::vFlushQueues(const fd_set& wr) {
    for (int s = 0; s < SLOT_COUNT; ++s) {
        const int fd = _alHandles[s];
        if (fd <= 0 || out_[s].bEmpty() || !FD_ISSET(fd, &wr)) continue;
        const size_t held = out_[s].uHeld();
        if (out_[s].iFlush(fd) < 0)
            bRated(N_WRITE_ERR, false, "ERROR: writing to handle %d: %s, %zu bytes dropped\n", fd, std::strerror(errno),
                   held);
    }
}

int Pump::iRun() {
    Port ports[] = {
        {SLOT_PPP, 1, "PtsMast", "Error Writing PPP to Modem"},
        {SLOT_AT, 2, "CmdMast", "Error Writing to lCmdMast"},
        {SLOT_EXTRA, 3, "EXTRA", "Error Writing to lEXTRAMast"},
        {SLOT_NMEA, 4, "NMEA", "Error Writing to NMEA-DLCI"},
        {SLOT_POLLER, 2, "LEDS", "Error Writing to LEDS-DLCI"},
    };
    ring_.vReset();
    parser_.vReset();
    for (OutQueue& q : out_) q.vClear();
    partialSinceMs_ = -1;
    total_ = 0;
    biggest_ = lastRead_ = plusCount_ = atSilence_ = noCts_ = 0;
    mirror_ = end_ = lineLost_ = firstGood_ = false;
    for (bool& b : flowStopped_) b = false;
    int width = 0;
    for (int s = 0; s < SLOT_COUNT; ++s) width = std::max(width, _alHandles[s] + 1);
    const int64_t partialWait = llPartialWaitMs();
    for (;;) {
        fd_set rd, wr;
        FD_ZERO(&rd);
        FD_ZERO(&wr);
        const int mfd = _alHandles[SLOT_MODEM];
        // A queue without room holds back what would feed it: the modem
        // line while a local queue is full, the local ports while the
        // line's queue is.
        const bool lineRead = !lineLost_ && mfd > 0 && uModemReadRoom() > 0;
        if (lineRead) FD_SET(mfd, &rd);
        // A begun frame's clock stands while its rest is held back unread.
        if (!lineRead && !lineLost_ && partialSinceMs_ >= 0) partialSinceMs_ = llMonoMs();
        const bool lineRoom = out_[SLOT_MODEM].uFree() >= LOCAL_FRAMES_ROOM;
        for (const Port& p : ports)
            if (_alHandles[p.slot] > 0 && lineRoom && bWaitFor(p)) FD_SET(_alHandles[p.slot], &rd);
        for (int s = 0; s < SLOT_COUNT; ++s)
            if (_alHandles[s] > 0 && !out_[s].bEmpty()) FD_SET(_alHandles[s], &wr);
        timeval tv{60, 50000};
        bool partialDue = false;
        if (partialSinceMs_ >= 0) {
            const int64_t left = std::max<int64_t>(0, partialSinceMs_ + partialWait - llMonoMs());
            if (left < 60050) {
                tv = timeval{static_cast<time_t>(left / 1000), static_cast<suseconds_t>(left % 1000 * 1000)};
                partialDue = true;
            }
        }
        const int j = ::select(width, &rd, &wr, nullptr, &tv);
        if (j < 0) {
            bRated(N_SELECT, false, "Select(jS=%d) Timed out @ %d sec\n", j, 60);
            continue;
        }
        const bool lineReady = lineRead && FD_ISSET(mfd, &rd);
        if (!lineReady && partialSinceMs_ >= 0 && llMonoMs() - partialSinceMs_ >= partialWait) {
            // The rest of a begun frame is not coming: what it holds is
            // scanned again, the frames after it start afresh.
            parser_.bExpire(*this);
            vNotePartial();
            if (end_) {
                if constexpr (!MUX_E) return RESTART;
            }
        }
        if (j == 0) {
            if (partialDue) continue;
            std::printf("Watchdog?");
            std::fflush(stdout);
            vSleepMs(15);
            if constexpr (!MUX_E) {
                if (_fRestart < 2) ++_fRestart;
                // With the line lost nothing else can reach the restart rule.
                if (lineLost_ && bRestartRule()) return RESTART;
            }
            continue;
        }
        vFlushQueues(wr);
        if (lineReady) {
            if (!bModemInput()) {
                if constexpr (!MUX_E) return RESTART;
            }
        }
        vFlowControl();
        for (Port& p : ports) {
            const int fd = _alHandles[p.slot];
            if (fd <= 0 || !FD_ISSET(fd, &rd)) continue;
            if (!bFlowAllows(p)) continue;
            if (out_[SLOT_MODEM].uFree() < LOCAL_FRAMES_ROOM) break;
            if (iLocal(p) == RESTART) return RESTART;
            if (_lDebug) vSleepMs(20);
        }
        std::fflush(stdout);
    }
}

}  // namespace

int pts_interact(int) {
    // The pump's buffers are fixed; kept off the stack of the main thread.
    static Pump* pump = nullptr;
    if (!pump) pump = new Pump();
    return pump->iRun();
}

void* v100Msec(void*) {
    for (;;) {
        vSleepMs(100);
        _l100Msec.fetch_add(1);
    }
    return nullptr;
}

}  // namespace saltrune::mux
