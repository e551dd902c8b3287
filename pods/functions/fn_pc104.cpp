// Pod functions: PC/104 digital ports and the multi-function I/O board.
// The window is mapped once; every port outside it is refused here, so no
// port number a pod names can reach memory beyond the mapping.
#include "fn_pc104.hpp"

#include <cerrno>
#include <cstring>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "pod_master.hpp"
#include "saltrune/clients/dbm_requests.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/paths.hpp"

namespace saltrune::pod {

using namespace dbm;

// Gives pod functions byte access to a mapped PC/104 window and runs a scan thread for the
// multi-function I/O board. A function opens the window first, then reads and writes through
// Vinportb and Voutportb, which hold the range check. The first successful multi-I/O call starts
// the thread; from then on thread and pod calls meet only in the atomic raw values, and the pod
// call trades those with the point database. Base and offset must change together, because port p
// is read at p - VPORT_OFFSET within the mapping.
uint32_t HARL_BASE_PC104 = PC104_IO_BASE + 0x140;
uint32_t VPORT_OFFSET = 0x140;
DevMemHandle* _pLibMemHand = nullptr;
WindowState _wLibMemHand = WindowState::NotTried;
uint8_t _abPortBytes[4] = {};

uint16_t uPortWord() { return static_cast<uint16_t>(_abPortBytes[0] | (_abPortBytes[1] << 8)); }
void vSetPortWord(uint16_t w) {
    _abPortBytes[0] = static_cast<uint8_t>(w & 0xFF);
    _abPortBytes[1] = static_cast<uint8_t>(w >> 8);
}

namespace {

// grep writes the option's line into the file; any line sets it.
bool bCustomerOptionX100() {
    const std::string sOut = sSysPath("/tmp/saltrune/TS_ADC.txt");
    ::unlink(sOut.c_str());
    // The redirect creates the file even when grep finds nothing, so the size decides below; the
    // unlink before it keeps an earlier result from counting.
    iRunShell("grep TS_ADC_AT_x100 " + sShellQuote(sSysPath("/usr/saltrune/config/customer")) + " >" +
              sShellQuote(sOut));
    struct stat st{};
    return ::stat(sOut.c_str(), &st) == 0 && st.st_size > 0;
}

bool bInWindow(uint16_t uPort) {
    return _wLibMemHand == WindowState::Open && uPort >= VPORT_OFFSET && uPort <= PC104_LAST_PORT;
}

// nanosleep writes the time left back into t, so a signal does not shorten the pause.
void vSleepUs(long lUs) {
    timespec t{lUs / 1000000, (lUs % 1000000) * 1000};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// The monotonic clock keeps deadlines right when the system time is set.
int64_t lNowUs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

}  // namespace

// The first call settles base, offset and outcome until vResetPc104: later calls only report the
// state, whatever bOption says, and a failed open is not tried again.
bool bPc104Window(bool bOption) {
    if (_wLibMemHand != WindowState::NotTried) return _wLibMemHand == WindowState::Open;
    // Either length ends the window just past port 0x3FF: 0x140 + 0x2C0 = 0x400 and 0x100 + 0x300
    // = 0x400.
    uint32_t uLength = 0x2C0;
    if (bOption && bCustomerOptionX100()) {
        HARL_BASE_PC104 = PC104_IO_BASE + 0x100;
        VPORT_OFFSET = 0x100;
        uLength = 0x300;
    }
    _pLibMemHand = libdevmem_open(HARL_BASE_PC104, uLength);
    if (_pLibMemHand) {
        _wLibMemHand = WindowState::Open;
        vVxDiagLog(DIAG_STATUS, "Opened PC-104 Area");
    } else {
        _wLibMemHand = WindowState::Failed;
        saltrune::vDiagLogEach(DIAG_STATUS, "Failed PC-104 area");
    }
    return _wLibMemHand == WindowState::Open;
}

uint8_t Vinportb(uint16_t uPort) {
    // Callers that complement the byte therefore see 0, no input active, for a refused port.
    if (!bInWindow(uPort)) return 0xFF;
    return libdevmem_read_uint8(_pLibMemHand, static_cast<int32_t>(uPort - VPORT_OFFSET));
}

uint8_t Voutportb(uint16_t uPort, uint8_t uValue) {
    if (bInWindow(uPort)) libdevmem_write_uint8(_pLibMemHand, static_cast<int32_t>(uPort - VPORT_OFFSET), uValue);
    return uValue;
}

// Each byte is checked by itself: at port 0x3FF the high byte lies outside the window and reads
// 0xFF. The bytes stay in _abPortBytes for a later ts_set_word.
uint16_t ts_get_word(uint16_t uPort) {
    _abPortBytes[1] = Vinportb(static_cast<uint16_t>(uPort + 1));
    _abPortBytes[0] = Vinportb(uPort);
    return uPortWord();
}

void ts_set_word(uint16_t uPort) {
    Voutportb(uPort, _abPortBytes[0]);
    Voutportb(static_cast<uint16_t>(uPort + 1), _abPortBytes[1]);
}

// ------------------------------------------------ register blocks

bool bSendBoardInputs(PodRun& run, const uint32_t* puValues, int32_t n) {
    ModuleMessage& m = *run.pMsg;
    WriteRequest q(m, MT_POD_DBM, -1, run.pRtu ? run.pRtu->lAddress : 0);
    q.bBlock(run.row.lResult());
    for (int32_t k = 0; k < n; ++k) q.bValue(puValues[k]);
    const size_t uSend = q.uFinish();
    // A size of 0 from uFinish means there is no message to send and counts as a failure.
    return uSend != 0 && xPodExchange().iTellWithin(m, iPodDbm(), uSend) == 0;
}

int32_t lReadBoardOutputs(PodRun& run, int32_t n, int32_t* plValues) {
    ModuleMessage& m = *run.pMsg;
    const int32_t iRtu = run.pRtu ? run.pRtu->lAddress : 0;
    const size_t uReq = uReadRequest(m, MT_POD_DBM, _iMyMSQID, DbmReadRequest{iRtu, run.row.lSrc(), n}, false);
    // At most 72 bytes of the answer, as ever; late answers of earlier
    // requests of the type are passed over.
    const ssize_t lLen = xPodExchange().lAskMatching(m, iPodDbm(), uReq, 72, [](const ModuleMessage& a, ssize_t) {
        return bRefused(a) || (a.uCmd & ~MSG_REPLY) == CMD_READ_DATA;
    });
    if (lLen == ASK_SEND_FAILED) return -102;
    if (lLen < 0) return -103;
    if (bRefused(m)) return 0;  // refused: the outputs stay as they were
    ByteReader rd(m.abData, ModuleMessage::uHave(static_cast<size_t>(lLen)));
    // The answer carries the request's fields ahead of the values.
    rd.bSkip(DbmReadRequest::SIZE);
    for (int32_t k = 0; k < n; ++k) {
        const int32_t v = rd.i32();
        // A short answer still returns 0; entries it did not bring keep the caller's values.
        if (!rd.bOk()) break;
        plValues[k] = v;
    }
    return 0;
}

// ------------------------------------------------ multi-function I/O board

const uint8_t VirAiSelectTbl[26] = {0x08, 0x80, 0x09, 0x90, 0x0A, 0xA0, 0x0B, 0xB0, 0x0C,
                                    0xC0, 0x0D, 0xD0, 0x0E, 0xE0, 0x0F, 0xF0};
std::atomic<uint32_t> uMioBase{0};
std::atomic<int32_t> _alAiRaw[AI_INPUTS] = {};
// Indexed by scan position, not by input number; 1 means the next sample seeds the filter.
uint8_t abAiFirst[32] = {};
std::atomic<uint16_t> _auPiRaw[4] = {};
std::atomic<uint16_t> _auAoRaw[2] = {};
// Differs from the 0 that _auAoRaw starts with, so the first pass writes both outputs.
uint16_t auAoOld[4] = {0xFF00, 0xFF00, 0xFF00, 0xFF00};
std::atomic<uint32_t> _uAioReadyTimeouts{0};

namespace {

pthread_t VirAioThread{};
// True from a successful pthread_create until the join; it keeps a second scan thread from
// starting.
bool fStartAItask = false;
std::atomic<bool> g_bAioStop{false};
uint8_t g_uPulsePrev = 0;  // the scan thread's alone
bool g_bStuckLogged = false;

// Bit 0 of b+1 within the bound; a board that never sets it costs one
// bound per conversion, never the thread.
bool bAioReady(uint16_t b) {
    const int64_t lEnd = lNowUs() + AIO_READY_WAIT_US;
    for (;;) {
        if (Vinportb(static_cast<uint16_t>(b + 1)) & 0x01) {
            g_bStuckLogged = false;
            return true;
        }
        // Tested after the port read, so the bit is looked at least once; the stop flag also ends
        // the wait, which keeps the join short.
        if (lNowUs() >= lEnd || g_bAioStop.load()) break;
        vSleepUs(50);
    }
    _uAioReadyTimeouts.fetch_add(1);
    if (!g_bStuckLogged) {
        vVxDiagLog(0x10 | DIAG_STATUS, "POD_WARN MultiIO base=0x%x not ready", b);
        g_bStuckLogged = true;
    }
    return false;
}

}  // namespace

void vVirAoInit() {
    for (uint16_t& u : auAoOld) u = 0xFF00;
}

void vVirAioPass() {
    const uint16_t b = static_cast<uint16_t>(uMioBase.load());
    // The inputs are active low: a port value of 0xFE gives uBits = 1. A pulse counts when its bit
    // turns on, not while it stays on, and the 16-bit counters wrap to 0 after 65535.
    const uint8_t uBits = static_cast<uint8_t>(~Vinportb(b) & 0x0F);
    for (int i = 0; i < 4; ++i)
        if ((uBits & (1u << i)) && !(g_uPulsePrev & (1u << i))) _auPiRaw[i].fetch_add(1);
    g_uPulsePrev = uBits;
    vSleepUs(9900);

    // A sample belongs to the select written one position earlier: position 1 stores input 0, and
    // position 0 stores input 15, selected at the end of the preceding pass. When the board is not
    // ready the old value and the first-sample mark stay, and the scan still selects the next
    // input.
    for (int iPos = 0; iPos < AI_INPUTS; ++iPos) {
        if (bAioReady(b)) {
            const int32_t v = ((Vinportb(static_cast<uint16_t>(b + 3)) & 0x0F) << 8) | Vinportb(static_cast<uint16_t>(b + 2));
            const int iInput = iPos == 0 ? AI_INPUTS - 1 : iPos - 1;
            if (abAiFirst[iPos]) {
                abAiFirst[iPos] = 0;
                // The seed is already at filter scale: 4095 gives 32760 + 7 = 32767.
                _alAiRaw[iInput].store(8 * v + (v >> 9));
            } else {
                const int32_t lOld = _alAiRaw[iInput].load();
                // Keeps seven eighths of the old value and adds the sample; the small terms offset
                // rounding, so full scale holds: (229369 + 7 + 4) >> 3 = 28672, plus 4095 is
                // 32767.
                _alAiRaw[iInput].store(((7 * lOld + (lOld >> 12) + 4) >> 3) + v);
            }
        }
        if (iPos < AI_INPUTS - 1) Voutportb(static_cast<uint16_t>(b + 1), VirAiSelectTbl[iPos]);
    }

    for (int c = 0; c < 2; ++c) {
        const uint16_t uWant = _auAoRaw[c].load();
        if (uWant == auAoOld[c]) continue;
        // Noted before the write, so a ready timeout afterwards does not repeat it.
        auAoOld[c] = uWant;
        vSleepUs(100);  // the converter's busy time after the last conversion
        Voutportb(static_cast<uint16_t>(b + 2), static_cast<uint8_t>(uWant & 0xFF));
        uint8_t uHigh = static_cast<uint8_t>(uWant >> 8);
        // The second output is told apart by its upper four bits: 0x0ABC goes out as 0xBC, then
        // 0xFA.
        if (c == 1) uHigh |= 0xF0;
        Voutportb(static_cast<uint16_t>(b + 3), uHigh);
        bAioReady(b);
    }
    // Input 15 is selected only now because the output writes use ports b + 2 and b + 3, where its
    // sample will be read.
    Voutportb(static_cast<uint16_t>(b + 1), VirAiSelectTbl[15]);
}

void* vVirAioTask(void*) {
    vVxDiagLog(DIAG_STATUS, "Starting  AioTask() for base=0x%x", uMioBase.load());
    while (!g_bAioStop.load()) vVirAioPass();
    return nullptr;
}

// Marks, base, first select and stop flag must be set before the thread starts, since its first
// pass uses them. If the start fails, fStartAItask stays false and the next multi-I/O call tries
// again.
void vVirAiInit(uint32_t* puBase) {
    std::memset(abAiFirst, 1, sizeof abAiFirst);
    uMioBase.store(*puBase);
    Voutportb(static_cast<uint16_t>(*puBase + 1), VirAiSelectTbl[0]);
    g_bAioStop.store(false);
    const int e = pthread_create(&VirAioThread, nullptr, vVirAioTask, nullptr);
    if (e != 0) {
        // pthread_create returns its error instead of setting errno, which %m prints.
        errno = e;
        saltrune::vDiagLogEach(0x10 | DIAG_STATUS, "ERROR: Failed to start VirOxaAio %m");
        return;
    }
    fStartAItask = true;
}

void vStopAioTask() {
    if (!fStartAItask) return;
    g_bAioStop.store(true);
    pthread_join(VirAioThread, nullptr);
    fStartAItask = false;
}

namespace {

bool g_bOutSetUp = false;  // the first "Pc104Out8"/"Pc04Out16" of the process

// Only the low 16 bits name the port: 0x10140 becomes 0x0140.
uint16_t uOperandPort() { return static_cast<uint16_t>(_xStack.alStack[SLOT_OPERAND]); }

PodEnd eNotInt() {
    vPutInt(0, -1);
    return PodEnd::Store;
}

// Reads port + 1, not the port itself; the cast cuts the complement, widened to int, back to one
// byte.
PodEnd ePcIn8(PodRun&) {
    if (_xStack.fLastType != PT_SINT32) return eNotInt();
    bPc104Window(true);
    const uint16_t p = uOperandPort();
    vPutInt(0, static_cast<uint8_t>(~Vinportb(static_cast<uint16_t>(p + 1))));
    return PodEnd::Store;
}

PodEnd ePcIn16(PodRun&) {
    if (_xStack.fLastType != PT_SINT32) return eNotInt();
    bPc104Window(false);
    const uint16_t p = uOperandPort();
    const uint8_t uHigh = static_cast<uint8_t>(~Vinportb(static_cast<uint16_t>(p + 1)));
    const uint8_t uLow = static_cast<uint8_t>(~Vinportb(p));
    vPutInt(0, uHigh * 256 + uLow);
    return PodEnd::Store;
}

PodEnd ePcOut(bool b16) {
    if (_xStack.fLastType != PT_SINT32) return eNotInt();
    bPc104Window(true);
    const uint16_t p = uOperandPort();
    // Runs once per process, on the port of whichever output function comes first.
    if (!g_bOutSetUp) {
        g_bOutSetUp = true;
        Voutportb(p, 0);
        Voutportb(static_cast<uint16_t>(p + 1), 1);
    }
    const uint32_t v = static_cast<uint32_t>(_xStack.alStack[0]);
    // The high byte goes out before the low one: 0x1234 writes 0x12 to p + 1, then 0x34 to p. Slot
    // 0 is left alone, so the value written is also the result.
    if (b16) Voutportb(static_cast<uint16_t>(p + 1), static_cast<uint8_t>(v >> 8));
    Voutportb(p, static_cast<uint8_t>(v));
    return PodEnd::Store;
}
PodEnd ePcOut8(PodRun&) { return ePcOut(false); }
PodEnd ePcOut16(PodRun&) { return ePcOut(true); }

// One digital byte, 16 analog inputs and 4 pulse counters, in that order.
inline constexpr int32_t MIO_INPUT_REGS = 21;
inline constexpr int32_t MIO_OUTPUT_REGS = 2;

// Inputs go to the database before outputs are read back, and the scan gets new outputs only when
// both steps succeed. Slot 0 ends as the digital byte, or as -101, -102 or -103 for the step that
// failed.
PodEnd ePcMltIO16(PodRun& run) {
    if (_xStack.fLastType != PT_SINT32) return eNotInt();
    const uint16_t b = uOperandPort();
    if (bPc104Window(true) && !fStartAItask) {
        uint32_t uBase = b;
        vVirAiInit(&uBase);
        vVirAoInit();
        vPodPause(50);
    }
    const uint8_t uDigital = static_cast<uint8_t>(~Vinportb(b));
    uint32_t au[MIO_INPUT_REGS];
    au[0] = uDigital;
    for (int i = 0; i < AI_INPUTS; ++i) au[1 + i] = uAiRegister(_alAiRaw[i].load());
    for (int i = 0; i < 4; ++i) au[17 + i] = _auPiRaw[i].load();
    // A row with no positive result address skips the send but still reads its outputs.
    if (run.row.lResult() > 0 && !bSendBoardInputs(run, au, MIO_INPUT_REGS)) {
        saltrune::vDiagLogEachOf(run.uRow, DIAG_STATUS, "POD_MULTIIO(%u) msgsnd(): %m", run.uRow);
        vPutInt(0, -101);
        return PodEnd::Store;
    }
    // Starts from the present outputs, so a refused or short answer stores the same values again.
    int32_t al[MIO_OUTPUT_REGS] = {static_cast<int32_t>(_auAoRaw[0].load()), static_cast<int32_t>(_auAoRaw[1].load())};
    const int32_t r = lReadBoardOutputs(run, MIO_OUTPUT_REGS, al);
    if (r != 0) {
        saltrune::vDiagLogEachOf(run.uRow, DIAG_STATUS, "POD_MULTIIO(%u) msgsnd(): %m", run.uRow);
        vPutInt(0, r);
        return PodEnd::Store;
    }
    vPutInt(0, uDigital);
    _auAoRaw[0].store(static_cast<uint16_t>(al[0]));
    _auAoRaw[1].store(static_cast<uint16_t>(al[1]));
    return PodEnd::Store;
}

}  // namespace

// The thread must be joined first, because it uses the window handle and the state cleared below.
void vResetPc104() {
    vStopAioTask();
    HARL_BASE_PC104 = PC104_IO_BASE + 0x140;
    VPORT_OFFSET = 0x140;
    _pLibMemHand = nullptr;
    _wLibMemHand = WindowState::NotTried;
    std::memset(_abPortBytes, 0, sizeof _abPortBytes);
    uMioBase.store(0);
    for (auto& a : _alAiRaw) a.store(0);
    for (auto& a : _auPiRaw) a.store(0);
    for (auto& a : _auAoRaw) a.store(0);
    std::memset(abAiFirst, 0, sizeof abAiFirst);
    vVirAoInit();
    _uAioReadyTimeouts.store(0);
    g_uPulsePrev = 0;
    g_bStuckLogged = false;
    g_bOutSetUp = false;
    vResetAnalogBoards();
}

void vAddPc104Functions(PodFunction* t) {
    t[48] = ePcIn8;
    t[49] = ePcIn16;
    t[50] = ePcOut8;
    t[51] = ePcOut16;
    t[52] = ePcMltIO16;
}

}  // namespace saltrune::pod
