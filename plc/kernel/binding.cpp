#include "binding.hpp"

#include "boards.hpp"
#include "conversions.hpp"
#include "message_archive.hpp"
#include "queue_files.hpp"
#include "device_blocks.hpp"
#include "modem_lines.hpp"
#include "serial_ports.hpp"
#include "data_moves.hpp"
#include "pid_loop.hpp"
#include "scans.hpp"
#include "publishing.hpp"
#include "subscriptions.hpp"
#include "scramble.hpp"
#include "archives.hpp"
#include "shell_text.hpp"
#include "segments.hpp"
#include "report_gen.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "image.hpp"
#include "kernel.hpp"
#include "kernel_errors.hpp"
#include "std_functions.hpp"
#include "saltrune/wire.hpp"

namespace saltrune::plc {

// The library's registrars in the binding's table order (the motion
// board's last); each table ends at its null entry.
const UspRegistrar USPDEF[] = {&uspdef_asyncout, &uspdef_asyncin, &uspdef_wtolong, &uspdef_wtoieee,
                               &uspdef_packtime, &uspdef_pack, &uspdef_cycltime, &uspdef_mbwrite, &uspdef_dmov,
                               &uspdef_kalread, &uspdef_kalwrite, &uspdef_kalmov, &uspdef_pub, &uspdef_getnode,
                               &uspdef_getunit, &uspdef_questat, &uspdef_pubque, &uspdef_pubconn, &uspdef_topsub,
                               &uspdef_hiscan, &uspdef_kalreset, &uspdef_pushreal, &uspdef_pushint, &uspdef_kaldiag,
                               &uspdef_segsend, &uspdef_segrecv, &uspdef_WriteDTR, &uspdef_WriteRTS,
                               &uspdef_ReadDCD, &uspdef_ReadCTS, &uspdef_scramble, &uspdef_arcread,
                               &uspdef_arcwrite, &uspdef_arcchksum, &uspdef_archkcrc, &uspdef_arczero,
                               &uspdef_txtwritl, &uspdef_txtwrits, &uspdef_txtreadl, &uspdef_postring,
                               &uspdef_chkpost, &uspdef_ttysin, &uspdef_ttysout, &uspdef_TtysDTR, &uspdef_TtysRTS,
                               &uspdef_TtysDCD, &uspdef_TtysCTS, &uspdef_opentext, &uspdef_findtext,
                               &uspdef_flshtext, &uspdef_runshell, &uspdef_sendpoll, &uspdef_mqippath,
                               &uspdef_rbeupdat, &uspdef_linuxrbe, &uspdef_setosval, &uspdef_kalcopy,
                               &uspdef_pubwname, &uspdef_pubcheck, &uspdef_genreport, &uspdef_find_1st,
                               &uspdef_findnext, &uspdef_uff_info, &uspdef_real2msg, &uspdef_msg2real,
                               &uspdef_messark, &uspdef_mot_init, &uspdef_mot_posi, &uspdef_mot_trap, nullptr};
const FblRegistrar FBLDEF[] = {&fbldef_rtuscan, &fbldef_chkqfile, &fbldef_getqfile, &fbldef_movqfile,
                               &fbldef_pid_loop, &fbldef_unpktime, &fbldef_longtow, &fbldef_ieeetow, &fbldef_unpack,
                               &fbldef_pubhost, &fbldef_popint, &fbldef_poptopic, &fbldef_popreal, &fbldef_gettext,
                               &fbldef_metergrp, &fbldef_metercfg, &fbldef_getdevrpt, &fbldef_numdevices,
                               &fbldef_getdevice, nullptr};

namespace {

constexpr size_t USF_NAME = 10;
constexpr size_t FBL_NAME = 12;
constexpr size_t REG_NAME = 12;
// The largest even instance size the u16 of a block type holds.
constexpr uint32_t FBL_SIZE_MAX = 0xFFFE;
// No address lies this low on the hosts the kernel runs on: a routine
// that left a number in a text result gets the empty text, not a crash.
constexpr ArgWord TEXT_ADDRESS_MIN = 0x10000;

// What an unprovided name is bound to, so a call of it is harmless.
void vUspNothing(ArgWord*) {}
void vFblNothing(uint16_t, uint8_t*, const void*) {}
void vFblReadNothing(uint16_t, uint8_t*, uint16_t, ArgWord*) {}

// What a STRING parameter naming no message variable points at: capacity
// 0, length 0, the NUL; a routine writing into it writes nothing.
uint8_t g_noMessage[4] = {};

// A reader of the image from an offset (failed when past its end).
ByteReader xAt(std::span<const uint8_t> img, uint64_t uOffset) {
    ByteReader r(img);
    r.bSeek(static_cast<size_t>(std::min<uint64_t>(uOffset, img.size() + 1)));
    return r;
}

// The registrar's name, cut to its buffer.
std::string_view sRegName(char (&buf)[REG_NAME]) {
    buf[REG_NAME - 1] = 0;
    return {buf, std::strlen(buf)};
}

// The text buffer of a call: NUL-terminated mark, capacity 255, empty.
ArgWord uResetText(uint8_t (&buf)[TEXT_RESULT_SIZE]) {
    buf[0] = 0;
    buf[1] = 255;
    buf[2] = 0;
    buf[TEXT_RESULT_TEXT] = 0;
    return reinterpret_cast<ArgWord>(buf + TEXT_RESULT_TEXT);
}

}  // namespace

void Binding::vSetRegistrars(const UspRegistrar* pUsp, const FblRegistrar* pStd, const FblRegistrar* pDef) {
    pUsp_ = pUsp;
    pStd_ = pStd;
    pDef_ = pDef;
}

// ---- user functions ----

uint16_t Binding::usf_init() {
    std::fill(std::begin(PFUCALL), std::end(PFUCALL), nullptr);
    const std::span<const uint8_t> img = k_.image.xImage();
    const uint32_t uTable = k_.image.apl_def_usf();
    const uint16_t uCount = xAt(img, uTable).u16();

    for (int r = 0; pUsp_ && r < USPDEF_SCAN && pUsp_[r]; ++r) {
        char buf[REG_NAME] = {};
        UspRoutine routine = pUsp_[r](buf);
        std::string_view sName = sRegName(buf);
        if (!routine) continue;
        ByteReader t = xAt(img, uint64_t{uTable} + TABLE_HEAD);
        for (uint16_t e = 0; e < uCount && t.bOk(); ++e) {
            uint16_t uNumber = t.u16();
            std::string_view sEntry = t.sFixed(USF_NAME);
            if (!t.bOk()) break;
            if (uNumber < USF_SLOTS && sEntry == sName && !PFUCALL[uNumber]) {
                PFUCALL[uNumber] = routine;
                break;
            }
        }
    }

    uint16_t uMissing = 0;
    ByteReader t = xAt(img, uint64_t{uTable} + TABLE_HEAD);
    for (uint16_t e = 0; e < uCount && t.bOk(); ++e) {
        uint16_t uNumber = t.u16();
        std::string_view sEntry = t.sFixed(USF_NAME);
        if (!t.bOk()) break;
        if (uNumber >= USF_SLOTS) {
            // The code calls functions by a byte: this one can never be called.
            k_.vTrace(1, "usf_init: user function " + std::string(sEntry) + " number " + std::to_string(uNumber) +
                             " is above 255");
        } else if (PFUCALL[uNumber]) {
            continue;
        } else {
            PFUCALL[uNumber] = vUspNothing;
        }
        sys_err(KER_NO_USER_FUNCTION, uNumber);
        ++uMissing;
    }
    return uMissing;
}

// ---- function blocks ----

uint8_t Binding::fbl_init() {
    std::fill(std::begin(DFBL), std::end(DFBL), BlockType{});
    vRegisterBlocks(pStd_, FBLSTD_SCAN);
    vRegisterBlocks(pDef_, FBLDEF_SCAN);
    return 0;
}

void Binding::vRegisterBlocks(const FblRegistrar* pTable, int iScan) {
    const std::span<const uint8_t> img = k_.image.xImage();
    const uint32_t uTable = k_.image.apl_def_fbl();
    const uint16_t uCount = xAt(img, uTable).u16();
    for (int r = 0; pTable && r < iScan && pTable[r]; ++r) {
        char buf[REG_NAME] = {};
        FblInit init = nullptr;
        FblRead read = nullptr;
        FblAction action = pTable[r](buf, &init, &read);
        std::string_view sName = sRegName(buf);
        if (!action) continue;
        ByteReader t = xAt(img, uint64_t{uTable} + TABLE_HEAD);
        for (uint16_t e = 0; e < uCount && t.bOk(); ++e) {
            uint16_t uNumber = t.u16();
            uint16_t uInstances = t.u16();
            std::string_view sEntry = t.sFixed(FBL_NAME);
            if (!t.bOk()) break;
            if (uNumber < FBL_SLOTS && sEntry == sName && !DFBL[uNumber].action) {
                DFBL[uNumber] = BlockType{action, init, read, uInstances, 0, 0};
                break;
            }
        }
    }
}

// Every instance gets the largest size the init routine gives, so an
// instance never reaches into the next one when the sizes differ; with one
// size for all (the usual case) this is simply count x size.
uint32_t Binding::fbl_size() {
    uint64_t uTotal = 0;
    for (uint16_t n = 0; n < FBL_SLOTS; ++n) {
        BlockType& b = DFBL[n];
        if (!b.init) continue;
        uint64_t uSize = 0;
        for (uint32_t i = 0; i < b.uInstances; ++i) {
            uint64_t s = b.init(static_cast<uint16_t>(i));
            uSize = std::max(uSize, (s + 1) & ~uint64_t{1});
        }
        if (uSize > FBL_SIZE_MAX) {
            // Its instances could not be told apart: left unbound, so the
            // start fails on it (error 66).
            k_.vTrace(1, "fbl_size: block " + std::to_string(n) + " asks " + std::to_string(uSize) +
                             " bytes per instance, more than 65534");
            b = BlockType{};
            continue;
        }
        b.uData = static_cast<uint32_t>(std::min<uint64_t>(uTotal, UINT32_MAX));
        b.uSize = static_cast<uint16_t>(uSize);
        uTotal += uSize * b.uInstances;
    }
    // Too much for a space: the kernel space is then refused.
    return static_cast<uint32_t>(std::min<uint64_t>(uTotal, UINT32_MAX));
}

uint16_t Binding::fbl_valid(uint32_t uArea) {
    for (BlockType& b : DFBL) b.uData += uArea;
    const std::span<const uint8_t> img = k_.image.xImage();
    const uint32_t uTable = k_.image.apl_def_fbl();
    const uint16_t uCount = xAt(img, uTable).u16();
    uint16_t uMissing = 0;
    ByteReader t = xAt(img, uint64_t{uTable} + TABLE_HEAD);
    for (uint16_t e = 0; e < uCount && t.bOk(); ++e) {
        uint16_t uNumber = t.u16();
        uint16_t uInstances = t.u16();
        std::string_view sEntry = t.sFixed(FBL_NAME);
        if (!t.bOk()) break;
        if (uNumber >= FBL_SLOTS) {
            k_.vTrace(1, "fbl_valid: block " + std::string(sEntry) + " number " + std::to_string(uNumber) +
                             " is above 295");
            // Instances the kernel cannot hold would never run: the same as unprovided.
            if (uInstances == 0) continue;
        } else if (uInstances == 0 || DFBL[uNumber].action) {
            continue;
        } else {
            DFBL[uNumber].action = vFblNothing;
            DFBL[uNumber].read = vFblReadNothing;
        }
        sys_err(KER_NO_BLOCK, uNumber);
        ++uMissing;
    }
    return uMissing;
}

uint8_t* Binding::pInstance(uint16_t uBlock, uint16_t uInstance) {
    if (uBlock >= FBL_SLOTS) return nullptr;
    const BlockType& b = DFBL[uBlock];
    const uint16_t uK = uInstance == 0 ? 1 : uInstance;
    if (!b.action || uK > b.uInstances) return nullptr;
    std::span<uint8_t> space = k_.memory.xSpace();
    uint64_t uAt = uint64_t{b.uData} + uint64_t{uK - 1u} * b.uSize;
    if (space.empty() || uAt + b.uSize > space.size()) return nullptr;
    return space.data() + uAt;
}

// ---- calls ----

int Binding::iFrame(ArgWord* pFrame, const uint16_t* pNum, const uint8_t* pTyp) {
    std::fill(pFrame, pFrame + ARG_FRAME_WORDS, ArgWord{0});
    if (!pNum || !pTyp) return 0;
    std::span<uint8_t> space = k_.memory.xSpace();
    int i = 0;
    for (; i < ARG_PARAMS_MAX && pTyp[i] != 0; ++i) {
        const uint16_t n = pNum[i];
        switch (pTyp[i]) {
            case PT_BOOL: pFrame[i] = k_.uBoo(n); break;
            case PT_DINT:
            case PT_REAL: pFrame[i] = static_cast<uint32_t>(k_.lAna(n)); break;
            case PT_TIME: pFrame[i] = k_.timers.tmr_read(n); break;
            case PT_STRING: {
                uint32_t uAt = k_.messages.msg_add(n);
                pFrame[i] = reinterpret_cast<ArgWord>(uAt != 0 && uAt + 2u < space.size() ? space.data() + uAt + 2
                                                                                         : g_noMessage + 2);
                break;
            }
            default: break;  // left 0: the routine must not rely on it
        }
    }
    return i;
}

ArgWord Binding::usf_mic(uint16_t uFunction, const uint16_t* pNum, const uint8_t* pTyp) {
    ArgWord frame[ARG_FRAME_WORDS];
    const int n = iFrame(frame, pNum, pTyp);
    frame[n] = uResetText(USF_MSG);
    if (UspRoutine routine = xRoutine(uFunction)) routine(frame);
    USF_MSG[TEXT_RESULT_SIZE - 1] = 0;
    return frame[n];
}

void Binding::fbl_active(uint16_t uBlock, uint16_t uInstance, const uint16_t* pNum, const uint8_t* pTyp) {
    uint8_t* pData = pInstance(uBlock, uInstance);
    if (!pData) {
        k_.vTrace(2, "fbl_active: block " + std::to_string(uBlock) + " has no instance " + std::to_string(uInstance));
        return;
    }
    ArgWord frame[ARG_FRAME_WORDS];
    iFrame(frame, pNum, pTyp);
    DFBL[uBlock].action(uInstance, pData, frame);
}

void Binding::fbl_std(uint16_t uBlock, uint16_t uInstance, const uint16_t* pNum) {
    uint8_t* pData = pInstance(uBlock, uInstance);
    if (!pData) {
        k_.vTrace(2, "fbl_std: block " + std::to_string(uBlock) + " has no instance " + std::to_string(uInstance));
        return;
    }
    DFBL[uBlock].action(uInstance, pData, pNum);
}

ArgWord Binding::fbl_readpa(uint16_t uBlock, uint16_t uInstance, uint16_t uOutput) {
    uint8_t* pData = pInstance(uBlock, uInstance);
    if (!pData) {
        k_.vTrace(2, "fbl_readpa: block " + std::to_string(uBlock) + " has no instance " + std::to_string(uInstance));
        return 0;
    }
    ArgWord uResult = uResetText(FBL_MSG);
    if (FblRead read = DFBL[uBlock].read) read(uInstance, pData, uOutput, &uResult);
    FBL_MSG[TEXT_RESULT_SIZE - 1] = 0;
    return uResult;
}

// A text result T: 0 is the empty text; when T[-3] is 0 the text is
// NUL-terminated (at most 255), else T[-1] is its length. The result
// buffers (0, 255, length, text) take the first way. A message variable's
// text (record: capacity, length, text) takes either: T[-3] is the byte
// before its record, the last byte of the previous record (its NUL slot or
// padding, always 0) or of the address table (0 while the space is below
// 16 MiB), so its NUL-terminated length is used, which is its length byte
// as the text is kept NUL-terminated at its length; were T[-3] not 0,
// T[-1] is that very length byte.
void Binding::vStoreText(uint16_t d, ArgWord uResult) {
    if (uResult < TEXT_ADDRESS_MIN) {
        if (uResult != 0) k_.vTrace(1, "text result " + std::to_string(uResult) + " is no address: empty text");
        k_.messages.msg_write(d, 0, "");
        return;
    }
    // A routine's numbers are 32-bit values, and on a 64-bit build none of
    // them is an address of this process: a number left where a text result
    // goes (an image calling a numeric routine for a text) is no text. A
    // text in one of the kernel's own areas is read no further than the
    // area; a routine's own buffer elsewhere is taken as it says.
    const uintptr_t uAt = static_cast<uintptr_t>(uResult);
    size_t uRoom = SIZE_MAX;
    const auto bIn = [&](std::span<const uint8_t> area) {
        const uintptr_t b = reinterpret_cast<uintptr_t>(area.data());
        if (area.size() < 4 || uAt < b + 3 || uAt >= b + area.size()) return false;
        uRoom = b + area.size() - uAt;
        return true;
    };
    const bool bKernelArea = bIn(USF_MSG) || bIn(FBL_MSG) || bIn(RET_MSG) || bIn(k_.arrays.xDayTimeArea()) ||
                             bIn(k_.memory.xSpace());
    if (!bKernelArea && sizeof(uintptr_t) > 4 && uAt <= UINT32_MAX) {
        k_.vTrace(1, "text result " + std::to_string(uResult) + " is a number, no address: empty text");
        k_.messages.msg_write(d, 0, "");
        return;
    }
    const uint8_t* p = reinterpret_cast<const uint8_t*>(uResult);
    size_t uLen = p[-3] == 0 ? strnlen(reinterpret_cast<const char*>(p), std::min<size_t>(255, uRoom)) : p[-1];
    uLen = std::min(uLen, uRoom);
    k_.messages.msg_write(d, static_cast<uint32_t>(uLen), p);
}

}  // namespace saltrune::plc
