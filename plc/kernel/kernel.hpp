// The PLC kernel of the module's one instance: every table of the running
// application and the main loop that starts, cycles, saves and resets it.
//
//   kal_main    startup, link init, restore; then for ever: wait for an
//               application, init, save once after a download, cycle while
//               the state is 2, reset
//   kal_exec    one cycle: inputs, programs (run mode 0, or 2 once), one
//               link request, outputs, pacing
//
// The parts of the kernel (binding, interpreter, debugger services) reach
// each other through this object; what the chart engine, breakpoints and
// I/O scan add later comes in through KernelParts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "arrays.hpp"
#include "binding.hpp"
#include "blocks.hpp"
#include "breakpoints.hpp"
#include "charts.hpp"
#include "image.hpp"
#include "interpreter.hpp"
#include "io_tables.hpp"
#include "kernel_memory.hpp"
#include "link.hpp"
#include "messages.hpp"
#include "timers.hpp"

namespace saltrune::plc {

// The system record SYST, kept in space 0. Never saved, so its layout is
// the kernel's own.
struct Syst {
    uint8_t uState = 0;       // KS_NONE .. KS_STOPPING
    uint8_t uRunMode = 0;     // RUN_CYCLING .. RUN_HALTED
    uint8_t uBreakpoint = 0;  // a breakpoint holds the programs
    uint8_t uInCycle = 0;
    CycleFigures xCycle;
    uint8_t uInstance = 0;
    char sAppName[16] = {};
};
inline constexpr uint32_t SYST_SIZE = 321;
static_assert(sizeof(Syst) <= SYST_SIZE);

inline constexpr uint8_t RUN_CYCLING = 0;
inline constexpr uint8_t RUN_HELD = 1;
inline constexpr uint8_t RUN_ONE_CYCLE = 2;
inline constexpr uint8_t RUN_HALTED = 255;

// CONTEXT: the part of the cycle the interpreter runs in.
inline constexpr uint8_t CTX_STARTUP = 0;
inline constexpr uint8_t CTX_BEGIN_END = 1;
inline constexpr uint8_t CTX_LINK = 3;

// While no application runs, the link is polled this often.
inline constexpr uint32_t KAL_WAIT_MS = 20;

// The chart engine, breakpoints and I/O scan: unset hooks do nothing and
// succeed, so programs without charts and boards run without them.
struct KernelParts {
    // After the tables of kernel memory exist: programs, actions, charts
    // (0 or 255).
    std::function<uint8_t()> chartsInit;
    // One evolution of the charts between the begin and end programs.
    std::function<void()> chartsCycle;
    // Chart control 187 to 190 (0 start, 1 freeze, 2 kill, 3 restart) and
    // the debugger's chart requests: 0, or 255 when refused.
    std::function<uint8_t(uint8_t uOp, uint8_t uProgram)> chartControl;
    std::function<uint8_t(uint8_t uProgram)> programStatus;  // prg_get_status
    std::function<uint8_t(uint16_t uStep)> stepActive;
    std::function<uint32_t(uint16_t uStep)> stepTime;
    // A breakpoint instruction at this code address was met.
    std::function<void(uint32_t uAddress)> breakpoint;
    // The I/O layer: init (0 or 255), scans, close, and the operate
    // function of a kind (1, 2 or 4) for instruction 195.
    std::function<uint8_t(uint16_t uInstance)> iosInit;
    std::function<void()> iosInput;
    std::function<void()> iosOutput;
    std::function<void()> iosClose;
    std::function<uint32_t(uint8_t uKind, uint16_t uVar, int32_t lA, int32_t lB)> iosOperate;
    // The debugger's reach into the I/O layer, for I/O variable n of kind
    // 1, 2 or 4: drive its channel at once, lock it against the scans,
    // unlock it, and whether it is locked.
    std::function<void(uint8_t uKind, uint16_t uVar)> outDrive;
    std::function<void(uint8_t uKind, uint16_t uVar)> lock;
    std::function<void(uint8_t uKind, uint16_t uVar)> unlock;
    std::function<bool(uint8_t uKind, uint16_t uVar)> isLocked;
    // bkp_get_typ: the breakpoint type set on an object id (1 step entry,
    // 2 step exit, 3 transition), 0 for none.
    std::function<uint8_t(uint16_t uId)> breakpointType;
};

class Kernel : public LinkSession {
public:
    Kernel();
    ~Kernel() override;
    Kernel(const Kernel&) = delete;
    Kernel& operator=(const Kernel&) = delete;

    // ---- main loop ----
    // Never returns while the kernel can run; 1 when the system space
    // cannot be created. bStop (tests): the loop ends once it reads true.
    int kal_main(uint8_t uInstance, std::string_view sLinkName, LinkPort* pPort);
    uint8_t kal_startup(uint8_t uInstance);
    uint32_t kal_restore(uint8_t uInstance);
    uint8_t kal_load(uint8_t uInstance);
    uint32_t kal_link(uint8_t uInstance);
    void kal_save(uint8_t uInstance);
    uint32_t kal_wait(uint8_t uInstance);
    uint8_t kal_init(uint32_t uApplication, uint8_t uInstance);
    void kal_exec();
    int kal_com();
    void kal_reset(uint8_t uInstance);

    void tcy_init(uint32_t uTarget);
    void tcy_begin();
    void tcy_end();

    // The begin programs, the charts, the end programs.
    void evo_init();
    void evo_cycle();

    // Tests and the bench: puts an image into space 1 as a download would
    // and starts it without the I/O and link: 0, or 255 when refused.
    uint8_t uInstall(std::span<const uint8_t> image, uint8_t uInstance = 1);
    // Ends the loop of kal_main at its next turn (tests).
    void vStopLoop() { bStopLoop_ = true; }

    // ---- the variables of the running application ----
    bool bRunning() const { return !memory.xSpace().empty(); }
    uint8_t* BF_BOO() { return pArea(KER_BOO); }
    uint8_t* BF_ANA() { return pArea(KER_ANA); }
    uint8_t uBoo(uint16_t n) const;
    void vSetBoo(uint16_t n, uint8_t v);
    int32_t lAna(uint16_t n) const;
    void vSetAna(uint16_t n, uint32_t v);

    // ---- LinkSession ----
    void vError(uint16_t uCode, uint16_t uArg) override;
    void vTrace(int iLevel, std::string_view sLine) override;
    uint8_t uRtuAddr() const override { return uRtuAddr_; }
    uint8_t uState() const override { return SYST->uState; }
    void vSetState(uint8_t uState) override { SYST->uState = uState; }
    uint8_t uRunMode() const override { return SYST->uRunMode; }
    bool bAtBreakpoint() const override { return SYST->uBreakpoint != 0; }
    std::string sAppName() const override { return SYST->sAppName; }
    std::span<uint8_t> xCreateSpace(uint8_t uSlave, uint8_t uSpace, uint32_t uSize) override;
    uint8_t uLoadStored() override;
    size_t uModbus(std::span<const uint8_t> request, std::span<uint8_t> answer) override;

    void vSetRtuAddr(uint8_t u) { uRtuAddr_ = u; }
    // The Modbus access of the link port (the next part of the kernel).
    std::function<size_t(std::span<const uint8_t>, std::span<uint8_t>)> modbusHook;

    // ---- the parts, in the order they are made ----
    uint32_t LAST_DATE = 0;  // start of the current cycle, ms
    uint32_t DURATION = 0;   // the last cycle, ms
    uint8_t CONTEXT = CTX_STARTUP;
    uint16_t SLEEP_EVENT = 0;
    uint16_t NB_BEGIN = 0, NB_END = 0, NB_MAIN = 0;
    Syst* SYST;  // space 0 once kal_startup made it; a spare record before

    KernelParts parts;
    ApplicationImage image;
    TimerTable timers;
    MessageTable messages;
    BlockTable blocks;
    KernelMemory memory;
    Binding binding;
    KernelArrays arrays;
    Interpreter interp;
    WorkbenchLink link;
    IoTables io;  // boards, I/O variables and scans, filling the I/O hooks of parts
    Charts charts;
    Breakpoints breakpoints;

private:
    uint8_t* pArea(KerArea a);
    void vWireIo();

    Syst spare_;
    uint8_t uRtuAddr_ = 1;
    uint8_t uInstance_ = 1;
    std::atomic<bool> bStopLoop_{false};
};

}  // namespace saltrune::plc
