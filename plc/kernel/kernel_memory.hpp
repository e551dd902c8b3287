// The kernel memory space (space 2) of the running application: the area
// table KER of 25 u32 offsets from the space start, then the areas in this
// order, each where the previous ends ("even": the running offset rounded
// up to even after it):
//
//   entry  area                                         bytes
//   -      KER                                          100
//   0      boolean values BF_BOO                        NB_BOO + 1, even
//   1      analog values BF_ANA                         (NB_ANA + 1) x 4
//   2      timer values BF_TMR                          (NB_TMR + 1) x 4
//   3      messages (address table and storage)         msg_size, even
//   4-6    output reference lists boo, ana, msg         (outputs + 1) x 2
//   7-9    output reference marks boo, ana, msg         I/O variables + 1, even after 9
//   10-13  chart transition lists                       2 x (NB_GRAF + 2) x 6, 2 x ((NB_GRAF + 2) x 8 + 2)
//   14     action area                                  48 x (NB_GRAF + 2) + 12
//   15     timer activity flags                         NB_TMR + 1, even
//   16     function-block instance memory               from the binding
//   17-20  I/O tables of boards, boo, ana, msg          (boards + 1) x 30, (I/O variables + 1) x 26
//   21     block table                                  (NB_PROG + 1) x 4
//   22     program table                                (NB_PROG + 1) x 6
//   23     step table                                   (NB_STEP + 1) x 28, mod 65536
//   24     transition table                             (NB_TRANS + 1) x 14, mod 65536
//
// Kernel records hold 32-bit offsets (code and lists from the image start,
// kernel areas from the space start), so the layout is the same on every
// host.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "blocks.hpp"
#include "image.hpp"
#include "messages.hpp"
#include "timers.hpp"

namespace saltrune::plc {

enum KerArea : uint8_t {
    KER_BOO, KER_ANA, KER_TMR, KER_MSG, KER_LST_BOO, KER_LST_ANA, KER_LST_MSG, KER_IDX_BOO, KER_IDX_ANA,
    KER_IDX_MSG, KER_TRS_1, KER_TRS_2, KER_TRS_3, KER_TRS_4, KER_ACTION, KER_TMR_FLAGS, KER_FBL,
    KER_IO_BRD, KER_IO_BOO, KER_IO_ANA, KER_IO_MSG, KER_BLOCK, KER_PROGRAM, KER_STEP, KER_TRANS,
    KER_AREAS
};

inline constexpr uint32_t KER_TABLE_SIZE = 4u * KER_AREAS;  // 100
inline constexpr uint32_t KER_STEP_RECORD = 28;
inline constexpr uint32_t KER_TRANS_RECORD = 14;
inline constexpr uint32_t KER_ACTION_RECORD = 12;
inline constexpr uint32_t KER_BOARD_RECORD = 30;
inline constexpr uint32_t KER_IOVAR_RECORD = 26;
inline constexpr uint32_t KER_PROGRAM_RECORD = 6;

struct KerLayout {
    uint32_t aArea[KER_AREAS] = {};
    uint32_t uSize = 0;  // _ker_size
};

// The layout of an image's kernel space with uFblBytes of block instance
// memory.
KerLayout xKerLayout(const ApplicationImage& image, uint32_t uFblBytes);

// The cycle figures of SYST that the system functions read and reset.
struct CycleFigures {
    uint32_t uTarget = 0;    // programmed cycle time, ms
    uint32_t uLast = 0;      // duration of the last cycle
    uint32_t uLongest = 0;
    uint32_t uOverruns = 0;
    uint32_t uCycles = 0;
    // A new target asked by sys_call 5, applied at the end of the cycle.
    bool bTargetAsked = false;
    uint32_t uAskedTarget = 0;
};

// What ker_init and the system functions reach of the parts around them;
// unset hooks do nothing and succeed.
struct KernelHooks {
    // Binds the user functions (0, or 255 with the errors recorded).
    std::function<uint8_t()> usfBind;
    // Registers the function blocks; their instance memory in bytes.
    std::function<uint32_t()> fblSize;
    // With the instance area's offset: every named block bound (0 or 255).
    std::function<uint8_t(uint32_t uArea)> fblValid;
    // Programs, actions, chart engine start and breakpoints, after the
    // tables of this layer (0 or 255).
    std::function<uint8_t()> chartsInit;
    // Reads the cycle reference time again (sys_call 6).
    std::function<void()> restartTiming;
};

class KernelMemory {
public:
    KernelMemory(const ApplicationImage& image, TimerTable& timers, MessageTable& messages, BlockTable& blocks,
                 CycleFigures& cycle)
        : image_(image), timers_(timers), messages_(messages), blocks_(blocks), cycle_(&cycle) {}

    // The figures of SYST once the system space holds them.
    void vBindCycle(CycleFigures& cycle) { cycle_ = &cycle; }

    KernelHooks& xHooks() { return hooks_; }

    // Creates and lays out space 2 for the checked image: 0 or 255.
    uint8_t ker_init(uint16_t uInstance);
    void var_init();
    // Forgets the space (its memory is freed by the caller).
    void vForget() { space_ = {}; }
    void var_refresh();
    uint32_t sys_call(uint32_t uFunction, uint32_t uArgument);

    // The kernel's CONTEXT, read by the output references.
    void vBindContext(const uint8_t& context) { context_ = &context; }
    // Enters I/O variable n of kind 1, 2 or 4 in its output reference list,
    // once; a second entry while chart entry actions run is error 50 to 52.
    void vOutputRef(uint8_t uKind, uint16_t n);
    // What an output scan and the next input scan leave: every listed
    // variable's mark cleared and the three lists empty.
    void vEmptyOutputRefs();

    std::span<uint8_t> xSpace() const { return space_; }
    uint32_t uArea(KerArea a) const;
    const KerLayout& xLayout() const { return layout_; }

    uint8_t uBoo(uint16_t n) const;
    uint32_t uAna(uint16_t n) const;

private:
    uint8_t uFail(uint16_t uInstance);

    const ApplicationImage& image_;
    TimerTable& timers_;
    MessageTable& messages_;
    BlockTable& blocks_;
    CycleFigures* cycle_;
    KernelHooks hooks_;
    std::span<uint8_t> space_;
    KerLayout layout_;
    uint16_t aRefPos_[3] = {};
    const uint8_t* context_ = nullptr;
};

}  // namespace saltrune::plc
