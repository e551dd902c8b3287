#include "kernel_memory.hpp"

#include <algorithm>

#include "kernel_cells.hpp"
#include "kernel_errors.hpp"
#include "spaces.hpp"

namespace saltrune::plc {

namespace {

uint32_t uEven(uint32_t u) { return u + (u & 1u); }

// CONTEXT while chart entry actions run.
constexpr uint8_t CTX_ENTRY_ACTIONS = 5;


// Which list, mark area and counts belong to an I/O kind.
int iRefIndex(uint8_t uKind) {
    switch (uKind) {
    case KIND_BOO: return 0;
    case KIND_ANA: return 1;
    case KIND_MSG: return 2;
    default: return -1;
    }
}

}  // namespace

KerLayout xKerLayout(const ApplicationImage& img, uint32_t uFblBytes) {
    KerLayout l;
    // Summed wide: block memory of the binding could wrap 32 bits and lay
    // areas over each other.
    uint64_t uAt = KER_TABLE_SIZE;
    auto put = [&](KerArea a, uint32_t uBytes, bool bEven = false) {
        l.aArea[a] = uint32_t(std::min<uint64_t>(uAt, UINT32_MAX));
        uAt += uBytes;
        if (bEven) uAt += uAt & 1u;
    };
    uint32_t uGraf = img.NB_GRAF + 2u;
    put(KER_BOO, img.NB_BOO + 1u, true);
    put(KER_ANA, (img.NB_ANA + 1u) * 4u);
    put(KER_TMR, (img.NB_TMR + 1u) * 4u);
    put(KER_MSG, MessageTable::msg_size(img.NB_MSG, img.xCapacities()), true);
    put(KER_LST_BOO, (img.apl_def_nb_out(KIND_BOO) + 1u) * 2u);
    put(KER_LST_ANA, (img.apl_def_nb_out(KIND_ANA) + 1u) * 2u);
    put(KER_LST_MSG, (img.apl_def_nb_out(KIND_MSG) + 1u) * 2u);
    put(KER_IDX_BOO, img.apl_def_nb_ios(KIND_BOO) + 1u);
    put(KER_IDX_ANA, img.apl_def_nb_ios(KIND_ANA) + 1u);
    put(KER_IDX_MSG, img.apl_def_nb_ios(KIND_MSG) + 1u, true);
    put(KER_TRS_1, uGraf * 6u);
    put(KER_TRS_2, uGraf * 6u);
    put(KER_TRS_3, uGraf * 8u + 2u);
    put(KER_TRS_4, uGraf * 8u + 2u);
    put(KER_ACTION, 48u * uGraf + KER_ACTION_RECORD);
    put(KER_TMR_FLAGS, img.NB_TMR + 1u, true);
    put(KER_FBL, uFblBytes);
    put(KER_IO_BRD, (img.apl_def_nb_ios(0) + 1u) * KER_BOARD_RECORD);
    put(KER_IO_BOO, (img.apl_def_nb_ios(KIND_BOO) + 1u) * KER_IOVAR_RECORD);
    put(KER_IO_ANA, (img.apl_def_nb_ios(KIND_ANA) + 1u) * KER_IOVAR_RECORD);
    put(KER_IO_MSG, (img.apl_def_nb_ios(KIND_MSG) + 1u) * KER_IOVAR_RECORD);
    put(KER_BLOCK, BlockTable::blk_size(img.NB_PROG));
    put(KER_PROGRAM, KER_PROGRAM_RECORD * (img.NB_PROG + 1u));
    put(KER_STEP, (KER_STEP_RECORD * (img.NB_STEP + 1u)) % 65536u);
    put(KER_TRANS, (KER_TRANS_RECORD * (img.NB_TRANS + 1u)) % 65536u);
    l.uSize = uint32_t(std::min<uint64_t>(uAt, UINT32_MAX));
    return l;
}

uint32_t KernelMemory::uArea(KerArea a) const { return uKerU32(space_, 4u * a); }

uint8_t KernelMemory::ker_init(uint16_t uInstance) {
    space_ = {};
    if (!image_.bLoaded()) return 255;
    if (hooks_.usfBind && hooks_.usfBind() != 0) return 255;
    uint32_t uFbl = hooks_.fblSize ? hooks_.fblSize() : 0;
    layout_ = xKerLayout(image_, uFbl);
    uint8_t* p = nullptr;
    if (sys_creat_spc(uInstance, SPACE_KERNEL, &p, layout_.uSize) != 0 || p == nullptr) {
        sys_err(KER_STARTUP, SPACE_KERNEL);
        return 255;
    }
    space_ = std::span<uint8_t>(p, layout_.uSize);
    std::fill(space_.begin(), space_.end(), uint8_t{0});
    for (uint8_t a = 0; a < KER_AREAS; ++a) vKerSetU32(space_, 4u * a, layout_.aArea[a]);
    if (hooks_.fblValid && hooks_.fblValid(layout_.aArea[KER_FBL]) != 0) return uFail(uInstance);

    timers_.vBind(space_, layout_.aArea[KER_TMR], image_.NB_TMR);
    timers_.tmr_init(layout_.aArea[KER_TMR_FLAGS]);
    if (blocks_.blk_init(space_, layout_.aArea[KER_BLOCK], image_.NB_PROG) != 0) return uFail(uInstance);
    for (uint16_t n = 1; n <= image_.NB_PROG; ++n) blocks_.blk_set(n, image_.uProgramCode(n));
    if (messages_.msg_init(space_, layout_.aArea[KER_MSG], image_.NB_MSG, image_.xCapacities()) != 0)
        return uFail(uInstance);
    std::fill(std::begin(aRefPos_), std::end(aRefPos_), uint16_t{0});
    if (hooks_.chartsInit && hooks_.chartsInit() != 0) return uFail(uInstance);
    return 0;
}

// A start that fails after the space was made leaves no half-laid space.
uint8_t KernelMemory::uFail(uint16_t uInstance) {
    space_ = {};
    sys_del_spc(uInstance, SPACE_KERNEL);
    return 255;
}

uint8_t KernelMemory::uBoo(uint16_t n) const {
    if (n == 0 || n > image_.NB_BOO || space_.empty()) return 0;
    return space_[uArea(KER_BOO) + n];
}

uint32_t KernelMemory::uAna(uint16_t n) const {
    if (n == 0 || n > image_.NB_ANA) return 0;
    return uKerU32(space_, uArea(KER_ANA) + 4u * n);
}

void KernelMemory::var_init() {
    if (space_.empty()) return;
    ByteReader img(image_.xImage());
    // Numbers were checked against their counts with the image.
    ByteReader b = img;
    b.bSeek(image_.apl_def_initboo());
    for (uint16_t n = b.u16(); b.bOk() && n != 0 && n <= image_.NB_BOO; n = b.u16())
        space_[uArea(KER_BOO) + n] = 1;
    ByteReader a = img;
    a.bSeek(image_.apl_def_initana());
    for (uint16_t n = a.u16(); a.bOk() && n != 0 && n <= image_.NB_ANA; n = a.u16())
        vKerSetU32(space_, uArea(KER_ANA) + 4u * n, a.u32());
    ByteReader t = img;
    t.bSeek(image_.apl_def_inittmr());
    for (uint16_t n = t.u16(); t.bOk() && n != 0; n = t.u16()) timers_.tmr_write(n, t.u32());
    uint32_t uAt = image_.apl_def_initmsg();
    for (;;) {
        ByteReader m = img;
        m.bSeek(uAt);
        uint16_t n = m.u16();
        uint8_t uLen = m.u8();
        std::span<const uint8_t> text = m.sView(uLen);
        if (!m.bOk() || n == 0) break;
        messages_.msg_write(n, uLen, text.data());
        uAt = uEven(uAt + 3u + uLen + 1u);
    }
}

void KernelMemory::vOutputRef(uint8_t uKind, uint16_t n) {
    int i = iRefIndex(uKind);
    if (i < 0 || space_.empty() || n == 0 || n > image_.apl_def_nb_ios(uKind)) return;
    uint32_t uMark = uArea(KerArea(KER_IDX_BOO + i)) + n;
    if (uMark >= space_.size()) return;
    if (space_[uMark] != 0) {
        // Two entry actions writing one output in the same cycle.
        if (context_ && *context_ == CTX_ENTRY_ACTIONS)
            sys_err(uint16_t(KER_SECOND_BOO + i), uint16_t(n | (uint16_t(uKind) << 12)));
        return;
    }
    if (aRefPos_[i] >= image_.apl_def_nb_out(uKind)) return;  // the list holds the outputs only
    ByteWriter w(space_);
    if (!w.bSeek(uArea(KerArea(KER_LST_BOO + i)) + 2u * aRefPos_[i])) return;
    w.u16(n);
    w.u16(0);
    space_[uMark] = 1;
    ++aRefPos_[i];
}

void KernelMemory::vEmptyOutputRefs() {
    if (space_.empty()) return;
    for (int i = 0; i < 3; ++i) {
        uint32_t uList = uArea(KerArea(KER_LST_BOO + i)), uMarks = uArea(KerArea(KER_IDX_BOO + i));
        ByteReader r(space_);
        r.bSeek(uList);
        for (uint16_t k = 0; k < aRefPos_[i]; ++k) {
            uint16_t n = r.u16();
            if (r.bOk() && uint64_t{uMarks} + n < space_.size()) space_[uMarks + n] = 0;
        }
        ByteWriter w(space_);
        if (w.bSeek(uList)) w.u16(0);
        aRefPos_[i] = 0;
    }
}

void KernelMemory::var_refresh() {
    for (uint8_t uKind : {KIND_BOO, KIND_ANA, KIND_MSG}) {
        ByteReader r(image_.xImage());
        r.bSeek(image_.apl_def_df_ios(uKind));
        for (uint16_t k = 0; k < image_.apl_def_nb_ios(uKind); ++k) {
            IoVarDef d;
            if (!d.bRead(r)) break;
            if (d.uDirection != 0) vOutputRef(uKind, d.uNumber);
        }
    }
}

uint32_t KernelMemory::sys_call(uint32_t uFunction, uint32_t uArgument) {
    uint16_t f = uint16_t(uFunction);
    switch (f) {
    case 1: return cycle_->uTarget;
    case 2: return cycle_->uLast;
    case 3: return cycle_->uLongest;
    case 4: return cycle_->uOverruns;
    case 5:
        cycle_->bTargetAsked = true;
        cycle_->uAskedTarget = uArgument;
        return uArgument;
    case 6:
        if (hooks_.restartTiming) hooks_.restartTiming();
        cycle_->uLast = cycle_->uLongest = cycle_->uOverruns = cycle_->uCycles = 0;
        return 0;
    case 7: return cycle_->uCycles;
    case 16: return uint32_t(sys_testerr());
    case 17: {
        if (!sys_testerr()) return 0;
        uint16_t uCode = 0, uArg = 0;
        sys_readerr(&uCode, &uArg);
        return uint32_t(uArg >> 8) | (uint32_t(uArg & 0xFF) << 8) | (uint32_t(uCode >> 8) << 16) |
               (uint32_t(uCode & 0xFF) << 24);
    }
    case 18: {
        uint32_t uDropped = 0;
        while (sys_testerr()) {
            uint16_t c, a;
            sys_readerr(&c, &a);
            ++uDropped;
        }
        return 100u - uDropped;
    }
    case 64: timers_.tmr_deactive_all(); return 0;
    default: sys_err(KER_SYSTEM_FUNCTION, f); return 0;
    }
}

}  // namespace saltrune::plc
