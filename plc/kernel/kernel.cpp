/*
 * Takes one PLC application at a time through loading, starting, cycling and clearing away.
 * SYST->uState carries control between these phases: kal_wait leaves on KS_LINKED, kal_init ends
 * by setting KS_RUNNING, and kal_main repeats kal_exec until the state changes, then resets and
 * waits again. The constructor ties the subsystems together with hooks that capture this kernel,
 * so they work on the same variables, timing fields and system record. Spans and records that
 * point into the spaces are dropped before the spaces are deleted, which fixes the order of steps
 * in kal_reset and the destructor.
 */
#include "kernel.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include "boards.hpp"
#include "kernel_cells.hpp"
#include "kernel_errors.hpp"
#include "kernel_lib.hpp"
#include "link_modbus.hpp"
#include "os_layer.hpp"
#include "services.hpp"
#include "spaces.hpp"
#include "std_blocks.hpp"

namespace saltrune::plc {

namespace {

void vStep(const char* sText) {
    if (xOsHooks().vDebug) xOsHooks().vDebug(1, 1, sText);
}

MessageServices xMessageServices() {
    MessageServices m;
    m.err = [](uint16_t c, uint16_t a) { sys_err(c, a); };
    m.itoa = [](char* p, int32_t v, int n) { return sys_itoa(p, v, n); };
    return m;
}

}  // namespace

// Members are built in the order the class declares them, not the order written here. spare_ comes
// last, so the parts built before it may take its address or a reference but must not read it yet.
// The hooks capture this, which is why the kernel cannot be copied.
Kernel::Kernel()
    : SYST(&spare_),
      timers(LAST_DATE),
      messages(xMessageServices()),
      memory(image, timers, messages, blocks, spare_.xCycle),
      binding(*this),
      interp(*this),
      link(*this),
      io(image, memory, messages),
      charts(*this),
      breakpoints(*this, charts) {
    vStdBlocksKernel(this);
    KernelHooks& h = memory.xHooks();
    // The hook reports 0 or 255, so any non-zero result of the binding is folded into 255.
    h.usfBind = [this] { return uint8_t(binding.usf_init() == 0 ? 0 : 255); };
    h.fblSize = [this] {
        binding.fbl_init();
        return binding.fbl_size();
    };
    h.fblValid = [this](uint32_t uArea) { return uint8_t(binding.fbl_valid(uArea) == 0 ? 0 : 255); };
    h.chartsInit = [this] {
        interp.tic_init();
        evo_init();
        return parts.chartsInit ? parts.chartsInit() : uint8_t(0);
    };
    h.restartTiming = [this] { sys_readtim(&LAST_DATE); };

    // The chart engine and breakpoints; tests may put their own in.
    parts.chartsInit = [this] {
        // Breakpoints are set up before the charts, and the charts' result alone decides whether
        // this step succeeded.
        breakpoints.bkp_init();
        return charts.init();
    };
    parts.chartsCycle = [this] { charts.cycle(); };
    // Chart and breakpoint queries can arrive while no application is loaded. bRunning() tests for
    // a kernel space first, so a control request is then refused and the status, step and type
    // queries answer 0.
    parts.chartControl = [this](uint8_t uOp, uint8_t uProgram) {
        return bRunning() ? charts.uControl(uOp, uProgram) : SFC_REFUSED;
    };
    parts.programStatus = [this](uint8_t uProgram) {
        return bRunning() ? charts.prg_get_status(uProgram) : uint8_t(0);
    };
    parts.stepActive = [this](uint16_t uStep) { return bRunning() ? charts.ste_testact(uStep) : uint8_t(0); };
    parts.stepTime = [this](uint16_t uStep) { return bRunning() ? charts.ste_readtim(uStep) : 0u; };
    parts.breakpoint = [this](uint32_t uAddress) { breakpoints.bkp_exec(uAddress); };
    parts.breakpointType = [this](uint16_t uId) { return bRunning() ? breakpoints.bkp_get_typ(uId) : uint8_t(0); };

    vWireIo();
}

void Kernel::vWireIo() {
    memory.vBindContext(CONTEXT);
    io.xFamily().open = [](IoTables& t, uint32_t b) { return oem_open_62(t, b); };
    io.xFamily().close = [](IoTables& t, uint32_t b) { oem_close_62(t, b); };
    parts.iosInit = [this](uint16_t) { return io.ios_init(0); };
    parts.iosInput = [this] { io.ios_input(); };
    parts.iosOutput = [this] { io.ios_output(); };
    parts.iosClose = [this] { io.ios_close(0); };
    parts.iosOperate = [this](uint8_t uKind, uint16_t n, int32_t a, int32_t b) {
        return io.ios_operate(uKind, n, uint32_t(a), uint32_t(b));
    };
    parts.outDrive = [this](uint8_t uKind, uint16_t n) {
        if (uKind == KIND_BOO) io.ios_outboo(n);
        if (uKind == KIND_ANA) io.ios_outana(n);
        if (uKind == KIND_MSG) io.ios_outmsg(n);
    };
    parts.lock = [this](uint8_t uKind, uint16_t n) { io.vLock(uKind, n); };
    parts.unlock = [this](uint8_t uKind, uint16_t n) { io.vUnlock(uKind, n); };
    parts.isLocked = [this](uint8_t uKind, uint16_t n) { return io.bLocked(uKind, n); };
    modbusHook = [this](std::span<const uint8_t> request, std::span<uint8_t> answer) {
        return VxModbus(io, request, answer);
    };
}

// Users of this kernel's memory are detached first, then the image lets go of its span, and the
// spaces are deleted last.
Kernel::~Kernel() {
    vBoardsForget(io);  // the module thread reads this kernel's memory
    vStdBlocksForget(this);
    arrays.VxArrayCleanUp();
    // Every space is this kernel's; none outlives it (their files stay).
    image = ApplicationImage{};
    sys_del_spc(uInstance_, SPACE_APPLICATION);
    sys_del_spc(uInstance_, SPACE_SECOND_FILE);
    sys_del_spc(uInstance_, SPACE_KERNEL);
    // The record was built with placement new inside the system space, so its destructor is called
    // by hand before that space goes. spare_ is an ordinary member and is destroyed with the
    // kernel.
    if (SYST != &spare_) {
        SYST->~Syst();
        sys_del_spc(uInstance_, SPACE_SYSTEM);
    }
}

// Gives null while no kernel space exists or when the area's offset falls outside it, so callers
// of BF_BOO and BF_ANA must check the result.
uint8_t* Kernel::pArea(KerArea a) {
    std::span<uint8_t> s = memory.xSpace();
    if (s.empty()) return nullptr;
    uint32_t u = memory.uArea(a);
    return u < s.size() ? s.data() + u : nullptr;
}

uint8_t Kernel::uBoo(uint16_t n) const { return memory.uBoo(n); }

// Variable numbers start at 1, so number 3 lives at the area's offset plus 3. Number 0, a number
// above NB_BOO or a missing kernel space makes the write a no-op, and any non-zero value is stored
// as 1.
void Kernel::vSetBoo(uint16_t n, uint8_t v) {
    std::span<uint8_t> s = memory.xSpace();
    if (n == 0 || n > image.NB_BOO || s.empty()) return;
    s[memory.uArea(KER_BOO) + n] = v != 0;
}

// The cell is held unsigned and reinterpreted here, so 0xFFFFFFFF reads as -1.
int32_t Kernel::lAna(uint16_t n) const { return int32_t(memory.uAna(n)); }

// Same limits as vSetBoo, but cells are four bytes wide: number 3 starts 12 bytes into the area.
void Kernel::vSetAna(uint16_t n, uint32_t v) {
    if (n == 0 || n > image.NB_ANA || memory.xSpace().empty()) return;
    vKerSetU32(memory.xSpace(), memory.uArea(KER_ANA) + 4u * n, v);
}

// ---- main loop ----

int Kernel::kal_main(uint8_t uInstance, std::string_view sLinkName, LinkPort* pPort) {
    vStep("Kal_main > kal_startup");
    if (kal_startup(uInstance) != 0) {
        sys_err(KER_STARTUP, SPACE_SYSTEM);
        return 1;
    }
    vStep("Kal_main > com_init");
    link.com_init(pPort, sLinkName, uInstance);
    vStep("Kal_main > kal_restore");
    uint32_t uApp = kal_restore(uInstance);
    bool bDownloaded = false;
    while (!bStopLoop_) {
        if (uApp == 0) {
            vStep("Kal_main > kal_wait");
            uApp = kal_wait(uInstance);
            // kal_wait returns 0 just when the loop was told to stop, so this cannot be mistaken
            // for a failed link.
            if (uApp == 0) break;  // the loop was ended while waiting
            bDownloaded = true;
        }
        vStep("Kal_main > kal_init");
        if (kal_init(uApp, uInstance) == 0) {
            vStep("Kal_main > kal_save");
            // An application restored from storage is already there, so saving is kept for one
            // that came through kal_wait, and it happens after kal_init has accepted it.
            if (bDownloaded) kal_save(uInstance);
            vStep("Kal_main > kal_exec");
            while (SYST->uState == KS_RUNNING && !bStopLoop_) kal_exec();
            // The inner loop also ends on bStopLoop_ with the state still KS_RUNNING; that exit
            // reports no error and leaves the boards to kal_reset.
            if (SYST->uState != KS_RUNNING) {
                sys_err(KER_LEFT_RUNNING, 0);
                if (parts.iosClose) parts.iosClose();
            }
        }
        vStep("Kal_main > kal_reset");
        bDownloaded = false;
        // This runs after a failed kal_init too, clearing whatever it had set up. With uApp at 0
        // the next turn goes to kal_wait rather than retrying the same image.
        kal_reset(uInstance);
        uApp = 0;
    }
    link.com_close();
    return 0;
}

uint8_t Kernel::kal_startup(uint8_t uInstance) {
    sys_init_lib();
    sys_init_err(ERR_QUEUE_START);
    uInstance_ = uInstance;
    // A repeated call, as uInstall makes, keeps the record already placed in the system space. On
    // the first call memory still refers to the cycle figures of spare_, so it must be rebound to
    // the new record or the two sides would use different figures.
    if (SYST == &spare_) {
        uint8_t* p = nullptr;
        if (sys_creat_spc(uInstance, SPACE_SYSTEM, &p, SYST_SIZE) != 0 || p == nullptr) return 255;
        std::memset(p, 0, SYST_SIZE);
        SYST = new (p) Syst{};
        memory.vBindCycle(SYST->xCycle);
    }
    SYST->uInstance = uInstance;
    return 0;
}

uint32_t Kernel::kal_restore(uint8_t uInstance) {
    vStep("kal_restore > kal_load");
    kal_load(uInstance);
    vStep("kal_restore > kal_link");
    // The result of kal_load is not consulted: whether the application space can be linked decides
    // the state.
    uint32_t uApp = kal_link(uInstance);
    SYST->uState = uApp != 0 ? KS_LINKED : KS_NONE;
    return uApp;
}

uint8_t Kernel::kal_load(uint8_t uInstance) {
    vStep("kal_load > sys_load_spc");
    uint8_t* p = nullptr;
    uint8_t r = sys_load_spc(uInstance, SPACE_APPLICATION, &p);
    // The second file is tried once the application has loaded, and its result then becomes the
    // result of the whole load.
    if (r != 0) return r;
    return sys_load_spc(uInstance, SPACE_SECOND_FILE, &p);
}

// The address is the space's own; the kernel reads the image through its
// span, so any non-zero value names it.
uint32_t Kernel::kal_link(uint8_t uInstance) {
    uint8_t* p = nullptr;
    if (sys_link_spc(uInstance, SPACE_APPLICATION, &p) != 0 || p == nullptr) return 0;
    uint8_t* q = nullptr;
    // The application counts as linked whether or not the second file's space can be.
    sys_link_spc(uInstance, SPACE_SECOND_FILE, &q);
    return 1;
}

void Kernel::kal_save(uint8_t uInstance) {
    sys_save_spc(uInstance, SPACE_APPLICATION);
    sys_save_spc(uInstance, SPACE_SECOND_FILE);
}

uint32_t Kernel::kal_wait(uint8_t uInstance) {
    for (;;) {
        if (bStopLoop_) return 0;
        // A state already at KS_LINKED skips the link poll. Otherwise one request is served per
        // turn, and the pause is taken when there was none, so a download of many requests is not
        // slowed by KAL_WAIT_MS each time.
        if (SYST->uState != KS_LINKED) {
            if (kal_com() == 0) sys_waittim(KAL_WAIT_MS);
        }
        if (SYST->uState == KS_LINKED) {
            uint32_t uApp = kal_link(uInstance);
            if (uApp != 0) return uApp;
            // Without this the state would stay KS_LINKED and the loop would spin without polling
            // the link again.
            SYST->uState = KS_NONE;
        }
    }
}

// Returns 0, or 255 at the first step that fails. Nothing is undone here on failure; kal_main
// follows with kal_reset. The image must be parsed first, since the start mode, error level and
// cycle target are read from it.
uint8_t Kernel::kal_init(uint32_t uApplication, uint8_t uInstance) {
    CONTEXT = CTX_STARTUP;
    vStep("Kal_Init > apl_def_init");
    uint8_t* p = nullptr;
    uint32_t uSize = 0;
    if (uApplication == 0 || sys_size_spc(uInstance, SPACE_APPLICATION, &p, &uSize) != 0 || p == nullptr ||
        image.apl_def_init({p, uSize}) != 0) {
        sys_err(KER_IMAGE, 0);
        return 255;
    }
    vStep("Kal_Init > apl_def_name");
    image.apl_def_name(SYST->sAppName);
    vStep("Kal_Init > apl_def_start_mode");
    SYST->uRunMode = image.apl_def_start_mode();
    vStep("Kal_Init > apl_def_error_level");
    sys_init_err(image.apl_def_error_level());
    vStep("Kal_Init > ker_init");
    if (memory.ker_init(uInstance) != 0) return 255;
    vStep("Kal_Init > ios_init");
    if (parts.iosInit && parts.iosInit(uInstance) != 0) return 255;
    if (parts.iosInput) parts.iosInput();
    memory.var_init();
    memory.var_refresh();
    vStep("Kal_Init > tcy_init");
    tcy_init(image.apl_def_tcy());
    if (parts.iosOutput) parts.iosOutput();
    vStep("Kal_Init > EvtNext");
    SLEEP_EVENT = uVxEvtNext();
    // Set last, because this is the value that lets kal_main begin cycling.
    SYST->uState = KS_RUNNING;
    return 0;
}

void Kernel::kal_exec() {
    tcy_begin();
    if (parts.iosInput) parts.iosInput();
    if (SYST->uRunMode == RUN_CYCLING) {
        evo_cycle();
    } else if (SYST->uRunMode == RUN_ONE_CYCLE) {
        // The mode drops to held before the programs run, so a halt raised during the cycle is not
        // overwritten afterwards. evo_cycle stops for RUN_HALTED alone, so the held mode does not
        // block this one cycle.
        SYST->uRunMode = RUN_HELD;
        evo_cycle();
    }
    CONTEXT = CTX_LINK;
    kal_com();
    if (parts.iosOutput) parts.iosOutput();
    tcy_end();
}

// Serves at most one request: 0 when none was waiting, 1 after an answer was handed to the link.
// The answer buffer offers LINK_BUFFER bytes.
int Kernel::kal_com() {
    uint8_t* pRequest = nullptr;
    uint8_t* pAnswer = nullptr;
    if (link.com_read(&pRequest, &pAnswer) == 0) return 0;
    size_t uLen = srv_dsp(*this, {pRequest, link.uRequestLength()}, {pAnswer, LINK_BUFFER});
    link.com_write(uLen);
    return 1;
}

// The system space stays, since SYST is still in use; its fields are put back by hand so that
// kal_wait starts from KS_NONE.
void Kernel::kal_reset(uint8_t uInstance) {
    // A stop that did not close the boards must not leave the module thread
    // reading the records freed below.
    vBoardsForget(io);
    arrays.VxArrayCleanUp();
    SYST->uBreakpoint = 0;
    SYST->uRunMode = RUN_CYCLING;
    SYST->sAppName[0] = 0;
    SYST->uState = KS_NONE;
    // The image's span would outlive its space.
    image = ApplicationImage{};
    charts.vForget();
    memory.vForget();
    sys_del_spc(uInstance, SPACE_APPLICATION);
    sys_del_spc(uInstance, SPACE_KERNEL);
}

// ---- cycle timing ----

void Kernel::tcy_init(uint32_t uTarget) {
    sys_readtim(&LAST_DATE);
    CycleFigures& c = SYST->xCycle;
    c.uTarget = uTarget;
    c.uLast = c.uLongest = c.uOverruns = c.uCycles = 0;
    c.bTargetAsked = false;
}

void Kernel::tcy_begin() {
    SYST->uInCycle = 1;
    uint32_t uNow = 0;
    sys_readtim(&uNow);
    CycleFigures& c = SYST->xCycle;
    // DURATION still holds the previous cycle here, so an overrun is reported one cycle late. With
    // a target of 100, a cycle of 130 counts and one of exactly 100 does not. A target of 0 turns
    // the check off.
    if (c.uTarget != 0 && SYST->uRunMode == RUN_CYCLING && c.uTarget < DURATION) {
        ++c.uOverruns;
        sys_err(KER_OVERRUN, 0);
    }
    LAST_DATE = uNow;
}

void Kernel::tcy_end() {
    uint32_t uNow = 0;
    sys_readtim(&uNow);
    // Adding a day before the modulo carries the difference over the clock's wrap: a start at
    // TMR_DAY_MS - 30 and an end at 20 give 50.
    DURATION = (uNow - LAST_DATE + TMR_DAY_MS) % TMR_DAY_MS;
    CycleFigures& c = SYST->xCycle;
    if (DURATION > c.uLongest) c.uLongest = DURATION;
    c.uLast = DURATION;
    ++c.uCycles;
    SYST->uInCycle = 0;
    // A new target asked by a program applies from the end of its cycle.
    if (c.bTargetAsked) {
        c.bTargetAsked = false;
        c.uTarget = c.uAskedTarget;
    }
    // The rest of the target is slept away, for example 63 ms for a target of 100 and a duration
    // of 37. While held, the full target is waited instead, and the longest time and overrun count
    // are cleared so that they start afresh when cycling resumes.
    if (SYST->uRunMode != RUN_HELD) {
        if (c.uTarget != 0 && c.uTarget > DURATION)
            sys_sleeptim(c.uTarget - DURATION);
        else
            sys_waittim(0);
    } else {
        c.uLongest = 0;
        c.uOverruns = 0;
        sys_waittim(c.uTarget);
    }
}

// ---- programs around the charts ----

void Kernel::evo_init() {
    NB_BEGIN = image.apl_def_nbprog(1);
    NB_END = image.apl_def_nbprog(2);
    NB_MAIN = image.apl_def_nbprog(3);
}

// 1 the begin programs; 2 to 8 the charts (marks, crossing, activation,
// deactivation, validation, repetition, actions); 9 the end programs.
void Kernel::evo_cycle() {
    // Programs are numbered from 1 with the end programs straight after the begin programs: with
    // NB_BEGIN 2 and NB_END 3 they are 1 to 2 and 3 to 5. The run mode is tested before each one,
    // so a halt also skips the charts and the remaining programs. A code address of 0 means there
    // is nothing to run.
    CONTEXT = CTX_BEGIN_END;
    for (uint16_t n = 1; n <= NB_BEGIN && SYST->uRunMode != RUN_HALTED; ++n)
        if (uint32_t a = blocks.blk_seq(n); a != 0) interp.tic_dec(a);
    if (parts.chartsCycle && SYST->uRunMode != RUN_HALTED) parts.chartsCycle();
    // Set again so the end programs run in this context whatever the chart part left behind.
    CONTEXT = CTX_BEGIN_END;
    for (uint16_t n = NB_BEGIN + 1u; n <= NB_BEGIN + NB_END && SYST->uRunMode != RUN_HALTED; ++n)
        if (uint32_t a = blocks.blk_seq(n); a != 0) interp.tic_dec(a);
}

uint8_t Kernel::uInstall(std::span<const uint8_t> bytes, uint8_t uInstance) {
    if (kal_startup(uInstance) != 0) return 255;
    // The previous application is cleared before its space is created anew, so no table still
    // refers to the old bytes.
    kal_reset(uInstance);
    uint8_t* p = nullptr;
    if (bytes.empty() || sys_creat_spc(uInstance, SPACE_APPLICATION, &p, uint32_t(bytes.size())) != 0 ||
        p == nullptr)
        return 255;
    std::memcpy(p, bytes.data(), bytes.size());
    SYST->uState = KS_LINKED;
    return kal_init(kal_link(uInstance), uInstance);
}

// ---- LinkSession ----

void Kernel::vError(uint16_t uCode, uint16_t uArg) { sys_err(uCode, uArg); }

void Kernel::vTrace(int iLevel, std::string_view sLine) {
    (void)iLevel;
    if (!xOsHooks().vDebug) return;
    // A string_view need not end in a zero byte, and the hook takes a C string, hence the copy.
    std::string s(sLine);
    xOsHooks().vDebug(0, 1, s.c_str());
}

std::span<uint8_t> Kernel::xCreateSpace(uint8_t uSlave, uint8_t uSpace, uint32_t uSize) {
    (void)uSlave;
    uint8_t* p = nullptr;
    if (uSpace == SPACE_APPLICATION) {
        // A new download replaces a stored application not yet started.
        image = ApplicationImage{};
    }
    // The space belongs to this kernel's own instance, whatever slave number was asked for. An
    // empty span tells the caller that creation failed.
    if (sys_creat_spc(uInstance_, uSpace, &p, uSize) != 0 || p == nullptr) return {};
    return {p, uSize};
}

// Returns 0 on success and leaves uState alone, so the caller has to set KS_LINKED for kal_wait to
// pick the application up.
uint8_t Kernel::uLoadStored() {
    uint8_t* p = nullptr;
    uint8_t r = sys_load_spc(uInstance_, SPACE_APPLICATION, &p);
    if (r != 0) return r;
    return sys_link_spc(uInstance_, SPACE_APPLICATION, &p);
}

size_t Kernel::uModbus(std::span<const uint8_t> request, std::span<uint8_t> answer) {
    return modbusHook ? modbusHook(request, answer) : 0;
}

}  // namespace saltrune::plc
