// The application image (PbcApplicationImage) the workbench compiles and
// downloads, kept byte for byte in space 1. Every multi-byte field is
// little-endian; every offset counts from the first byte of the image.
//
//   header  16 u32 at 0
//     0 format mark (1)     1 product string "KAL86M"   2 APPLI
//     3 user functions      4 function blocks           5 user conversions
//     6 conversion tables   7 VAR   8 INIT   9 IOS   10 OEM   11 HIE
//     12 PROG   13 CODE   14 LINK   15 RES
//   APPLI   +0 name (NUL within 16)  +16 u32 ident  +20 u32 CRC
//           +24 u16 version  +26 u8 error-queue length  +28 u8 start mode
//           +30 u16 cycle ms
//   VAR     four groups (boo, ana, tmr, msg) of u16 internal, input, output,
//           unused; timers count their internals only
//   INIT    7 u32: TRUE list (u16 ended by 0), analogs {u16, u32}, timers
//           {u16, u32}, messages {u16, u8 len, text, NUL, pad to even},
//           capacity table (u8 per message), two words not read
//   IOS     u16 input boards, u16 output boards
//   OEM     4 u32: IoVarDef arrays of boo, ana, msg; the board records
//   HIE     5 u16 counts (begin, end, main, further charts, sub-programs),
//           bytes 10-11 not read, hierarchy pairs {u16 program, u16 level}
//           from +12 ended by program 0
//   PROG    4-byte records, chart priority in byte 2
//   CODE    u32 per program: its code area; for a program that is not a
//           chart the area starts with the u16 offset of its PBC code
//   LINK    u32 per program: its chart structure (u16 initial transition,
//           u16 transitions, u16 first step, u16 steps), 0 for no chart
//   RES     u32 count, 32-byte records {name[20], u32 size, u32 data from
//           the record, 4 bytes}
//   tables  u16 count, 2 bytes, then entries: user functions 12 bytes,
//           blocks 16, user conversions 16; conversion tables {u16 number,
//           u16 points, points of two singles}
//
// apl_def_init checks all of it before anything is laid out: a section or
// a table outside the image, a count past the kernel's tables or a variable
// or program number past its count refuses the image, so the
// accessors afterwards only read inside the image and the interpreter
// meets only instructions of the program's code.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "saltrune/wire.hpp"

namespace saltrune::plc {

inline constexpr uint32_t IMAGE_FORMAT = 1;
inline constexpr char IMAGE_PRODUCT[] = "KAL86M";
inline constexpr uint16_t IMAGE_MAX_PROGRAMS = 254;
inline constexpr uint32_t IMAGE_MAX_STEPS = 2339;
inline constexpr uint32_t IMAGE_MAX_TRANSITIONS = 4680;

enum ImageWord : uint8_t {
    IMG_FORMAT, IMG_PRODUCT, IMG_APPLI, IMG_USF, IMG_FBL, IMG_USC, IMG_TAB, IMG_VAR,
    IMG_INIT, IMG_IOS, IMG_OEM, IMG_HIE, IMG_PROG, IMG_CODE, IMG_LINK, IMG_RES, IMG_WORDS
};

// Variable kinds as the image and the I/O layer number them.
inline constexpr uint8_t KIND_BOO = 1;
inline constexpr uint8_t KIND_ANA = 2;
inline constexpr uint8_t KIND_MSG = 4;

struct ImageHeader {
    static constexpr uint32_t SIZE = 64;
    uint32_t aWord[IMG_WORDS] = {};
    bool bRead(ByteReader& r) {
        for (auto& w : aWord) w = r.u32();
        return r.bOk();
    }
};

struct AppliRecord {
    static constexpr uint32_t SIZE = 32;
    char sName[16] = {};
    uint32_t uIdent = 0;
    uint32_t uCrc = 0;
    uint16_t uVersion = 0;
    uint8_t uErrorLevel = 0;
    uint8_t uStartMode = 0;
    uint16_t uTcy = 0;
    bool bRead(ByteReader& r) {
        r.bBytes(sName, sizeof sName);
        uIdent = r.u32();
        uCrc = r.u32();
        uVersion = r.u16();
        uErrorLevel = r.u8();
        r.bSkip(1);
        uStartMode = r.u8();
        r.bSkip(1);
        uTcy = r.u16();
        return r.bOk();
    }
};

struct VarSection {
    static constexpr uint32_t SIZE = 32;
    enum { INTERNAL, INPUT, OUTPUT };
    uint16_t aBoo[4] = {}, aAna[4] = {}, aTmr[4] = {}, aMsg[4] = {};
    bool bRead(ByteReader& r) {
        for (auto* g : {aBoo, aAna, aTmr, aMsg})
            for (int i = 0; i < 4; ++i) g[i] = r.u16();
        return r.bOk();
    }
};

struct InitSection {
    static constexpr uint32_t SIZE = 28;
    enum { TRUE_LIST, ANA_LIST, TMR_LIST, MSG_LIST, CAPACITIES, MODBUS_MAPS, RETAINED };
    uint32_t aList[7] = {};
    bool bRead(ByteReader& r) {
        for (auto& w : aList) w = r.u32();
        return r.bOk();
    }
};

struct IosSection {
    static constexpr uint32_t SIZE = 4;
    uint16_t uInputBoards = 0;
    uint16_t uOutputBoards = 0;
    bool bRead(ByteReader& r) {
        uInputBoards = r.u16();
        uOutputBoards = r.u16();
        return r.bOk();
    }
};

struct OemSection {
    static constexpr uint32_t SIZE = 16;
    enum { BOO, ANA, MSG, BOARDS };
    uint32_t aTable[4] = {};
    bool bRead(ByteReader& r) {
        for (auto& w : aTable) w = r.u32();
        return r.bOk();
    }
};

struct HieSection {
    static constexpr uint32_t SIZE = 12;  // the counts; the hierarchy follows
    enum { BEGIN, END, MAIN, CHARTS, SUBS };
    uint16_t aCount[5] = {};
    bool bRead(ByteReader& r) {
        for (auto& c : aCount) c = r.u16();
        r.bSkip(2);
        return r.bOk();
    }
};

struct ChartStructure {
    static constexpr uint32_t SIZE = 8;
    uint16_t uInitial = 0, uTransitions = 0, uFirstStep = 0, uSteps = 0;
    bool bRead(ByteReader& r) {
        uInitial = r.u16();
        uTransitions = r.u16();
        uFirstStep = r.u16();
        uSteps = r.u16();
        return r.bOk();
    }
};

struct ResourceRecord {
    static constexpr uint32_t SIZE = 32;
    char sName[20] = {};
    uint32_t uSize = 0;
    uint32_t uData = 0;  // from the record's own start
    bool bRead(ByteReader& r) {
        r.bBytes(sName, sizeof sName);
        uSize = r.u32();
        uData = r.u32();
        r.bSkip(4);
        return r.bOk();
    }
};

struct IoVarDef {
    static constexpr uint32_t SIZE = 8;
    uint16_t uNumber = 0;
    uint8_t aKey[2] = {};
    uint8_t uChannel = 0;
    uint8_t uDirection = 0;  // 0 input, else output
    uint8_t uConversion = 0;
    uint8_t uReal = 0;
    bool bRead(ByteReader& r) {
        uNumber = r.u16();
        r.bBytes(aKey, 2);
        uChannel = r.u8();
        uDirection = r.u8();
        uConversion = r.u8();
        uReal = r.u8();
        return r.bOk();
    }
};

// Entry widths of the four function tables behind their u16 count and two
// spare bytes.
inline constexpr uint32_t USF_ENTRY = 12;
inline constexpr uint32_t FBL_ENTRY = 16;
inline constexpr uint32_t USC_ENTRY = 16;
inline constexpr uint32_t TABLE_HEAD = 4;
inline constexpr uint32_t IOBOARD_HEAD = 12;  // IoBoardDef: u16 length first, parameters from 12

// The image of the running application and what apl_def_init counted in
// it. Addresses are offsets from the image start, 0 for none.
class ApplicationImage {
public:
    // 0, or 255 for an image the kernel cannot run (its caller records
    // error 2).
    uint8_t apl_def_init(std::span<const uint8_t> image);

    std::span<const uint8_t> xImage() const { return image_; }
    bool bLoaded() const { return !image_.empty(); }

    // Copies the name, NUL-terminated, into 16 bytes.
    void apl_def_name(char* pDest) const;
    uint16_t apl_def_version(uint32_t* pIdent) const;
    uint32_t apl_def_crc() const { return appli_.uCrc; }
    uint8_t apl_def_error_level() const { return appli_.uErrorLevel; }
    uint8_t apl_def_start_mode() const { return appli_.uStartMode; }
    uint16_t apl_def_tcy() const { return appli_.uTcy; }

    uint32_t apl_def_lngmsg() const { return init_.aList[InitSection::CAPACITIES]; }
    std::span<const uint8_t> xCapacities() const;
    uint32_t apl_def_initboo() const { return init_.aList[InitSection::TRUE_LIST]; }
    uint32_t apl_def_initana() const { return init_.aList[InitSection::ANA_LIST]; }
    uint32_t apl_def_inittmr() const { return init_.aList[InitSection::TMR_LIST]; }
    uint32_t apl_def_initmsg() const { return init_.aList[InitSection::MSG_LIST]; }
    uint32_t apl_def_usf() const { return header_.aWord[IMG_USF]; }
    uint32_t apl_def_fbl() const { return header_.aWord[IMG_FBL]; }
    uint32_t apl_def_usc() const { return header_.aWord[IMG_USC]; }
    uint32_t apl_def_tab() const { return header_.aWord[IMG_TAB]; }

    uint16_t apl_def_nb_ios(uint8_t uKind) const;
    uint16_t apl_def_nb_out(uint8_t uKind) const;
    uint32_t apl_def_df_ios(uint8_t uKind) const;
    // 1 NB_BEGIN, 2 NB_END, 3 NB_MAIN, else 0.
    uint8_t apl_def_nbprog(uint8_t uWhich) const;
    uint32_t apl_def_sfc() const { return header_.aWord[IMG_HIE] + HieSection::SIZE; }
    uint32_t apl_sfc_code(uint16_t uProgram) const;
    uint32_t apl_sfc_struct(uint16_t uProgram) const;
    uint8_t apl_sfc_prio(uint16_t uProgram) const;
    // Program n's PBC code, 0 for a chart or a program without code.
    uint32_t uProgramCode(uint16_t uProgram) const;
    // Record i (0 <= i <= N) when it lies inside the image, else 0.
    uint32_t apl_def_resource(uint32_t uNumber) const;

    uint16_t NB_BOO = 0, NB_ANA = 0, NB_TMR = 0, NB_MSG = 0;
    uint16_t NB_GRAF = 0, NB_PROG = 0;
    uint32_t NB_STEP = 0, NB_TRANS = 0;

private:
    uint8_t uRefuse();
    bool bCheck();
    bool bCheckInit();
    bool bCheckPrograms();
    bool bCheckIo();
    bool bCheckTables();
    bool bCheckCharts();
    bool bCheckList(uint32_t uAt, uint32_t uMax) const;
    // Walks every instruction reachable from uStart (an even address at or
    // after uLow): operands inside the image, numbers within their counts,
    // jumps to even addresses at or after uLow.
    bool bCheckCode(uint32_t uLow, uint32_t uStart);
    bool bCheckOperand(uint8_t uKindOf, uint16_t uValue, uint16_t uPrevious, uint8_t uPrevKind) const;
    bool bInside(uint32_t uOffset, uint64_t uBytes) const {
        return uOffset <= image_.size() && uBytes <= image_.size() - uOffset;
    }
    ByteReader xAt(uint32_t uOffset) const;
    uint32_t uWord(ImageWord w) const { return header_.aWord[w]; }

    std::span<const uint8_t> image_;
    ImageHeader header_;
    AppliRecord appli_;
    VarSection var_;
    InitSection init_;
    IosSection ios_;
    OemSection oem_;
    HieSection hie_;
    std::vector<uint8_t> aSeen_;  // per code word: already walked
};

}  // namespace saltrune::plc
