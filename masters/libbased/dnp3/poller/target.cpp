// The layer's target hooks for the one channel: time, the single 10-ms
// timer, serial port or TCP rings, the locks; and the two threads that
// drive the layer from below (timer and receive).
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <pthread.h>
#include <sys/select.h>
#include <sys/time.h>
#include <unistd.h>

#include "alarm.hpp"
#include "dnp_poller.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/rtos.hpp"
#include "saltrune/serial/serial.hpp"

namespace master::dnp {

std::atomic<int32_t> _iScanMSQID{-1};
std::atomic<int32_t> _iDataMSQID{-1};
std::atomic<int32_t> _lRtuTimeout{1000};
std::atomic<bool> _fLinux3xx{false};
std::atomic<uint32_t> _lMSTime{0};
// Held by the layer side around its calls on the TCP rings. The client thread does not take it and
// relies on the rings' atomic head and tail instead.
std::recursive_mutex _lockRecvs;

namespace {

// The one timer slot. Positive ticks count down by one each 10 ms, 0 means due, and -1 means idle
// or already fired.
struct TimerCbk {
    std::atomic<DkTimerCallback> cb{nullptr};
    std::atomic<void*> param{nullptr};
    std::atomic<int32_t> ticks{-1};
};
TimerCbk _TimerCbk;

// Runs in signal context, so it just touches atomics. The callback, which may lock or log, is left
// to LaunchTimer. The millisecond count is 32-bit and wraps after about 49.7 days, so times must
// be compared by difference.
void DnpPoller_Alarm_Handler(int) {
    const int32_t t = _TimerCbk.ticks.load();
    if (t > 0) _TimerCbk.ticks.store(t - 1);
    _lMSTime.fetch_add(10);
}

void* LaunchTimer(void*) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = DnpPoller_Alarm_Handler;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART in the flags, so a blocking call on the thread that takes the signal can end
    // early with EINTR. The sleep loops and the serial read in this layer allow for that.
    sigaction(SIGALRM, &sa, nullptr);
    struct itimerval it{};
    it.it_interval.tv_usec = 10000;
    it.it_value.tv_usec = 10000;
    setitimer(ITIMER_REAL, &it, nullptr);
    enable_alarm();
    for (;;) {
        struct timeval tv{1, 0};
        // The alarm ends this wait early when it lands on this thread, so a due timer is normally
        // seen within a tick and not after the full second.
        select(0, nullptr, nullptr, nullptr, &tv);
        int32_t zero = 0;
        // The swap from 0 to -1 claims the expiry, so one start gives at most one call. It comes
        // before the callback so that the callback can start the timer again without its new tick
        // count being overwritten.
        if (_TimerCbk.ticks.compare_exchange_strong(zero, -1)) {
            DkTimerCallback cb = _TimerCbk.cb.load();
            if (cb) cb(_TimerCbk.param.load());
        }
    }
    return nullptr;
}

// nanosleep writes the time left back into ts, so a sleep cut short by the alarm resumes where it
// stopped. For example, 1500 ms becomes 1 s and 500000000 ns.
void vSleepMsHere(long ms) {
    struct timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Receive thread of one channel. The loop has no wait of its own while a link is set, so the
// link's round function must pace itself. The context must live as long as the process, because
// the loop has no exit.
void* CheckReceive(void* p) {
    auto* ctx = static_cast<DnpChannelContext*>(p);
    for (;;) {
        if (ctx->pLink) ctx->pLink->vReceiveRound(ctx);
        else vSleepMsHere(100);
    }
    return nullptr;
}

// Starts a detached thread, so nobody can join it and its 64 KB stack is all it gets. Large local
// buffers do not belong in code that runs on these threads.
bool bStart(void* (*f)(void*), void* arg) {
    pthread_attr_t a;
    pthread_attr_init(&a);
    pthread_attr_setstacksize(&a, 64 * 1024);
    pthread_attr_setdetachstate(&a, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    const bool ok = pthread_create(&t, &a, f, arg) == 0;
    pthread_attr_destroy(&a);
    return ok;
}

}  // namespace

// ------------------------------------------------------ channel links
namespace {

// Serial: the port opened and configured at the first transmit, then
// kept; the layer's reads come from the receive thread's wake-ups.
void vSerialRound(DnpChannelContext* ctx) {
    if (ctx->iPort <= 0) {
        vSleepMsHere(100);
        return;
    }
    int n = iVxRxBst(ctx->iPort);
    if (n <= 0) {
        vSleepMsHere(20);
        n = iVxRxBst(ctx->iPort);
        if (n <= 0) return;
    }
    if (ctx->recv) ctx->recv(ctx->pRecvParam);
}

// Opens the port on first use and returns 0 even when that fails. iSerialTransmit then finds no
// port and refuses the frame, and the next call here tries the open again.
uint32_t uSerialReady(DnpChannelContext* ctx) {
    if (ctx->iPort > 0) return 0;
    const int fd = iVxOpenCom(ctx->serial.port);
    if (fd < 0) {
        saltrune::vDiagLogEach(DIAG_ERROR, "Failed to open com port: %m");
        return 0;
    }
    iVxObnConfig(fd, &ctx->serial.settings);
    if (ctx->serial.settings.mode == 0) {
        iVxRts(fd, 1);
        iVxDtr(fd, 1);
    }
    iVxRxFlsh(fd);
    iVxTxFlsh(fd);
    // Set last, because the receive thread skips the port while this is not positive. It therefore
    // starts reading after the configuration and the flushes.
    ctx->iPort = fd;
    return 0;
}

int iSerialTransmit(DnpChannelContext* ctx, const uint8_t* pBytes, uint16_t n) {
    if (ctx->iPort < 1) {
        vVxDiagLog(DIAG_DISPLAY, "Send failed, not connected");
        return 0;
    }
    if (write(ctx->iPort, pBytes, n) != n) return 0;
    // A baud of 0 falls back to 9600, which also keeps the division below from dividing by zero.
    const uint32_t baud = ctx->serial.settings.baud ? ctx->serial.settings.baud : 9600;
    // The wait limit grows with frame length and line speed: 292 bytes at 9600 baud give 584000 /
    // 9600 = 60, plus 3, so 63. A w_up of 20 would add 20 / 5 + 1 = 5 more.
    int32_t lLimit = static_cast<int32_t>(n * 2000u / baud + 3);
    if (ctx->serial.settings.w_up > 0) lLimit += ctx->serial.settings.w_up / 5 + 1;
    if (ctx->serial.settings.w_down > 0) lLimit += ctx->serial.settings.w_down / 5 + 1;
    iVxAllSentWait(ctx->iPort, lLimit);
    vVxDiagLog(DIAG_DISPLAY, "Sent %d characters", n);
    vVxDiagHex(DIAG_DUMP, pBytes, n);
    return 1;
}

uint16_t wSerialReceive(DnpChannelContext* ctx, uint8_t* pBuf, uint16_t wanted, bool* pInter) {
    if (ctx->iPort < 1) {
        vVxDiagLog(DIAG_DISPLAY, "Recv failed, not connected");
        return 0;
    }
    // The layer asks for exactly what its link stage needs; a gap of
    // 110 ms inside those bytes ends the read.
    uint16_t got = 0;
    int quiet = 0;
    while (got < wanted) {
        const ssize_t r = lVxRead(ctx->iPort, pBuf + got, wanted - got);
        if (r > 0) {
            got = static_cast<uint16_t>(got + r);
            quiet = 0;
            continue;
        }
        // A hard error gives up the whole read and returns 0, even if some bytes are already in
        // pBuf. The three errno values let through count as silence.
        if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            saltrune::vDiagLogEach(DIAG_ERROR, "Receive interrupted: %m");
            if (pInter) *pInter = true;
            return 0;
        }
        if (got == 0) return 0;  // nothing waiting: the receive thread calls again
        if (quiet >= 110) {
            vVxDiagLog(DIAG_DISPLAY, "Recv inter-char timeout after %d/%d characters.", got, wanted);
            if (pInter) *pInter = true;
            return got;
        }
        usleep(10000);
        // The silence count restarts with each byte received, so the limit applies to a single gap
        // and not to the whole read. It takes eleven 10 ms sleeps in a row to reach 110.
        quiet += 10;
    }
    vVxDiagLog(DIAG_DISPLAY, "Recv %d characters", got);
    vVxDiagHex(DIAG_DUMP, pBuf, got);
    return got;
}

// TCP: the terminal-server thread owns the connection; the layer writes to
// and reads from its rings.
void vTcpRound(DnpChannelContext* ctx) {
    if (uRecvRingFill() > 0 && ctx->recv) ctx->recv(ctx->pRecvParam);
    vSleepMsHere(30);
}

// Hands the first address to the client thread, which idles until it has a port. The flag is
// static, so just the first call in the process does this. Returning 0 before the connection is up
// lets the first frame wait in the send ring.
uint32_t uTcpReady(DnpChannelContext* ctx) {
    static std::once_flag once;
    std::call_once(once, [ctx] {
        if (ctx->tcp.addresses.empty()) return;
        const auto& a = ctx->tcp.addresses[0];
        vSetTcpTarget(a.ip, static_cast<uint16_t>(a.port), static_cast<int32_t>(ctx->tcp.idle));
    });
    return 0;
}

// Success means the whole frame is in the send ring, not that it has left the socket. The ring
// takes all n bytes or none, so a refused frame leaves no fragment behind.
int iTcpTransmit(DnpChannelContext*, const uint8_t* pBytes, uint16_t n) {
    std::lock_guard<std::recursive_mutex> g(_lockRecvs);
    if (uWrite_TC_Buff(pBytes, n) != n) return 0;
    vVxDiagLog(DIAG_DISPLAY, "Sent %d characters", n);
    vVxDiagHex(DIAG_DUMP, pBytes, n);
    return 1;
}

// Returns what the ring holds, up to wanted, without waiting. It can return 0 or a short count,
// and the interrupted flag stays false as dktarg_receive set it.
uint16_t wTcpReceive(DnpChannelContext*, uint8_t* pBuf, uint16_t wanted, bool*) {
    std::lock_guard<std::recursive_mutex> g(_lockRecvs);
    const size_t n = uRead_TC_Buff(pBuf, wanted);
    if (n) {
        vVxDiagLog(DIAG_DISPLAY, "Recv %d of %d bytes", static_cast<int>(n), wanted);
        vVxDiagHex(DIAG_DUMP, pBuf, static_cast<uint16_t>(n));
    }
    return static_cast<uint16_t>(n);
}

const ChannelLink kSerialChannel{vSerialRound, uSerialReady, iSerialTransmit, wSerialReceive};
const ChannelLink kTcpChannel{vTcpRound, uTcpReady, iTcpTransmit, wTcpReceive, eTcpLinkFault};

}  // namespace

// Maps a circuit type to its function table, or null for a type with none. The transmit and
// receive hooks test for that null and report it.
const ChannelLink* pChannelLink(int32_t lCircuitType) {
    static const struct {
        int32_t lType;
        const ChannelLink* pLink;
    } kChoices[] = {{CIRCUIT_SERIAL, &kSerialChannel}, {CIRCUIT_TCP, &kTcpChannel}};
    for (const auto& c : kChoices)
        if (c.lType == lCircuitType) return c.pLink;
    return nullptr;
}

// Either thread failing to start ends the process at once through _Exit, without running
// destructors or atexit handlers.
void vStartThreads() {
    if (!bStart(LaunchTimer, nullptr)) {
        vVxDiagLog(DIAG_FATAL, "Failed to start timer thread.");
        std::_Exit(1);
    }
    if (!bStart(Dnp_TtyClient, nullptr)) {
        vVxDiagLog(DIAG_FATAL, "Failed to start Dnp_TtyClient for TCP Calls.");
        std::_Exit(1);
    }
}

bool bStartReceive(DnpChannelContext* pCtx) { return bStart(CheckReceive, pCtx); }

}  // namespace master::dnp

using namespace master::dnp;
using master::CIRCUIT_SERIAL;
using master::CIRCUIT_TCP;

// ---------------------------------------------------------------- hooks
void* dktarg_initChannel(const DkTargConfig* pTarg, void* pUser) {
    // The context returned here is the handle that the other channel hooks cast back from void*.
    auto* ctx = static_cast<DnpChannelContext*>(pUser);
    if (ctx && pTarg) {
        ctx->pChannelCb = pTarg->pChannelCallback;
        ctx->pChannelParam = pTarg->pChannelCallbackParam;
        ctx->pReadyCb = pTarg->pChannelReadyCallback;
        ctx->pReadyParam = pTarg->pChannelReadyParam;
    }
    return ctx;
}

// Stores the callbacks without opening any device. One param serves both of them. Until recv is
// set, the receive rounds of both links call nothing.
int dktarg_openChannel(void* p, DkRecvCallback recv, DkCheckAddrCallback check, void* param) {
    auto* ctx = static_cast<DnpChannelContext*>(p);
    ctx->recv = recv;
    ctx->pRecvParam = param;
    ctx->check = check;
    ctx->pCheckParam = param;
    return 1;
}

void dktarg_closeChannel(void*) {}

uint32_t dktarg_getTransmitReady(void* p) {
    auto* ctx = static_cast<DnpChannelContext*>(p);
    if (!ctx->pLink) {
        saltrune::vDiagLogEach(DIAG_ERROR, "Invalid circuit type in send");
        // Both links return 0 here, so a nonzero result marks a channel that has no link.
        return 10000;
    }
    return ctx->pLink->uTransmitReady(ctx);
}

int dktarg_transmit(void* p, const uint8_t* pBytes, uint16_t n) {
    auto* ctx = static_cast<DnpChannelContext*>(p);
    if (!ctx->pLink) {
        saltrune::vDiagLogEach(DIAG_ERROR, "Invalid circuit type in send");
        return 0;
    }
    return ctx->pLink->iTransmit(ctx, pBytes, n);
}

uint16_t dktarg_receive(void* p, uint8_t* pBuf, uint16_t wanted, uint32_t, bool* pInter) {
    auto* ctx = static_cast<DnpChannelContext*>(p);
    // Cleared up front so that a link has to touch the flag just when a read is broken off.
    if (pInter) *pInter = false;
    if (!ctx->pLink) {
        saltrune::vDiagLogEach(DIAG_ERROR, "ERROR: Unknown dktarg_receive() Circuit(%d) ", ctx->lCircuitType);
        if (pInter) *pInter = true;
        return 0;
    }
    return ctx->pLink->wReceive(ctx, pBuf, wanted, pInter);
}

uint32_t dktarg_getMSTime() { return _lMSTime.load(); }

void dktarg_getDateTime(DkDateTime* pOut) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    tzset();
    // timezone holds seconds west of UTC, refreshed by tzset, so subtracting it gives local
    // standard time without daylight saving. One hour east of UTC it is -3600, which adds an hour.
    const int64_t sec = static_cast<int64_t>(tv.tv_sec) - timezone;
    vDkMsToDateTime(sec * 1000 + tv.tv_usec / 1000, *pOut);
}

// A master takes no time from its outstations.
bool dktarg_setDateTime(const DkDateTime*) {
    saltrune::vDiagLogEach(DIAG_STATUS, "Clock not set: a master takes no time from its outstations");
    return false;
}

// Disarms first, then swaps callback and parameter, and arms last, so the timer thread cannot pair
// a new callback with an old parameter. Periods round up to whole ticks: 25 ms becomes 3, and 0 ms
// is due at the next check.
void dktarg_startTimer(uint32_t ms, DkTimerCallback cb, void* param) {
    _TimerCbk.ticks.store(-1);
    _TimerCbk.cb.store(cb);
    _TimerCbk.param.store(param);
    _TimerCbk.ticks.store(static_cast<int32_t>((ms + 9) / 10));
}

void dktarg_cancelTimer() { _TimerCbk.ticks.store(-1); }

// One recursive lock per layer lock: the holder may take it again.
void dktarg__lockInit(DkLock* l) {
    l->p = new std::recursive_mutex;
    l->id = 0;
}
void dktarg__lockSection(DkLock* l) {
    if (l->p) static_cast<std::recursive_mutex*>(l->p)->lock();
}
void dktarg__unlockSection(DkLock* l) {
    if (l->p) static_cast<std::recursive_mutex*>(l->p)->unlock();
}
// Clearing the pointer turns later lock and unlock calls on this DkLock into no-ops. The lock must
// not be held when it is deleted.
void dktarg__lockDelete(DkLock* l) {
    delete static_cast<std::recursive_mutex*>(l->p);
    l->p = nullptr;
    l->id = 10;
}
