// The kernel's I/O tables and the two scans of every cycle.
//
// The tables live in the kernel memory space (areas KER_IO_BRD, KER_IO_BOO,
// KER_IO_ANA, KER_IO_MSG), record k of a kind for I/O variable k, record 0
// unused. Records hold 32-bit offsets (definitions and parameters from the
// image start, records and values from the kernel space start) and a
// routine number instead of a routine address, so they are the same on
// every host:
//
//   IoBoardRecord (30 bytes)               IoVarRecord (26 bytes)
//     0 u32 definition (image)               0 u32 board record (kernel, 0 none)
//     4 u32 first channel record (kernel)    4 u32 definition (image)
//     8 u32 parameters (image)               8 u32 value (kernel)
//    12 u32 routine number                  12 u32 routine number
//    16 u16 kind (0 not opened)             16 u16 variable number
//    18 u8  channel count                   18 u8  channel
//    19 u8  input flag                      19 u8  conversion (booleans: channel mod 8)
//    20 u8  output-pending flag             20 u8  locked
//    21 u8  locked count                    21 u8  real
//    22 u32 driver word 1                   22 u32 channel word
//    26 u32 driver word 2
//
// IoBoardDef in the image: u16 length, u16 kind, u16 first channel
// variable, two key bytes, u8 connected, u8 variable type, u8 direction,
// u8 channel count, then the driver's parameters.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "image.hpp"
#include "kernel_memory.hpp"
#include "messages.hpp"

namespace saltrune::plc {

class IoTables;

// Every channel and board routine: (tables, record offset, result word or
// null, two operands). The scans ignore the result.
using IoDriverRoutine = int (*)(IoTables& io, uint32_t uRecord, uint32_t* pResult, uint32_t uArg1,
                                uint32_t uArg2);

inline constexpr uint16_t IO_KIND_OEM = 98;  // the unit's own board family
inline constexpr uint16_t IO_MAX_BOARDS = 255;
inline constexpr uint16_t IO_CNV_INP = 100;  // input conversion slots, the last one ends the list
inline constexpr uint16_t IO_TABLES = 128;
inline constexpr uint16_t IO_USER_CONV = 128;

// Field offsets of the two records.
struct IoBoardRecord {
    static constexpr uint32_t SIZE = 30;
    static constexpr uint32_t DEF = 0, FIRST = 4, PARAMS = 8, ROUTINE = 12, KIND = 16, CHANNELS = 18,
                              INPUT = 19, PENDING = 20, LOCKED = 21, WORD1 = 22, WORD2 = 26;
};
struct IoVarRecord {
    static constexpr uint32_t SIZE = 26;
    static constexpr uint32_t BOARD = 0, DEF = 4, VALUE = 8, ROUTINE = 12, NUMBER = 16, CHANNEL = 18,
                              CONVERSION = 19, LOCKED = 20, REAL = 21, WORD = 22;
};
static_assert(IoBoardRecord::SIZE == KER_BOARD_RECORD && IoVarRecord::SIZE == KER_IOVAR_RECORD);

struct IoBoardDef {
    static constexpr uint32_t SIZE = IOBOARD_HEAD;
    uint16_t uLength = 0;
    uint16_t uKind = 0;
    uint16_t uFirst = 0;
    uint8_t aKey[2] = {};
    uint8_t uConnected = 0;
    uint8_t uVarType = 0;
    uint8_t uDirection = 0;
    uint8_t uChannels = 0;
    bool bRead(ByteReader& r) {
        uLength = r.u16();
        uKind = r.u16();
        uFirst = r.u16();
        r.bBytes(aKey, 2);
        uConnected = r.u8();
        uVarType = r.u8();
        uDirection = r.u8();
        uChannels = r.u8();
        return r.bOk();
    }
};

// What a table lookup or a user conversion is handed.
struct ConvBlock {
    uint16_t uNumber = 0;
    uint16_t uDirection = 0;  // 0 input, 1 output
    const float* pIn = nullptr;
    float* pOut = nullptr;
};
using UserConversion = void (*)(ConvBlock& b);
// A user-conversion definition routine built into the program: writes the
// conversion's name (at most 12 characters and NUL) and gives its routine.
using UserConvDef = UserConversion (*)(char* sName);

class IoTables {
public:
    // Opens and closes the boards of the unit's own family (kind 98).
    struct Family {
        std::function<int(IoTables&, uint32_t uBoard)> open;
        std::function<void(IoTables&, uint32_t uBoard)> close;
    };

    IoTables(const ApplicationImage& image, KernelMemory& memory, MessageTable& messages)
        : image_(image), memory_(memory), messages_(messages) {}

    Family& xFamily() { return family_; }
    // Built into the program; empty unless a test adds its own.
    std::vector<UserConvDef>& CNVDEF() { return cnvdef_; }

    // ---- the operations of the kernel ----
    uint8_t ios_init(uint8_t uIgnored = 0);
    void ios_close(uint32_t uIgnored = 0);
    void ios_input();
    void ios_output();
    int ios_outboo(uint16_t n) { return iOut(KIND_BOO, n); }
    int ios_outana(uint16_t n) { return iOut(KIND_ANA, n); }
    int ios_outmsg(uint16_t n) { return iOut(KIND_MSG, n); }
    uint32_t ios_operate(uint8_t uKind, uint16_t n, uint32_t uArg1, uint32_t uArg2);
    uint32_t ios_boo_operate(uint16_t n, uint32_t a, uint32_t b) { return ios_operate(KIND_BOO, n, a, b); }
    uint32_t ios_ana_operate(uint16_t n, uint32_t a, uint32_t b) { return ios_operate(KIND_ANA, n, a, b); }
    uint32_t ios_msg_operate(uint16_t n, uint32_t a, uint32_t b) { return ios_operate(KIND_MSG, n, a, b); }
    uint32_t ios_size_io(uint8_t uKind) const;
    uint32_t ios_size_rf(uint8_t uKind) const;
    uint32_t ios_size_idx(uint8_t uKind) const;

    // The debugger's locks: record flag and the board's locked count.
    void vLock(uint8_t uKind, uint16_t n);
    void vUnlock(uint8_t uKind, uint16_t n);
    bool bLocked(uint8_t uKind, uint16_t n) const;

    // Analog conversions, exposed for their tests.
    void ios_conv_input(uint32_t uVar);
    void ios_conv_output(uint32_t uVar);
    // Table lookups: false when no table under that number.
    bool cnv_tab_inp(uint16_t uNumber, float v, float* pOut) const;
    bool cnv_tab_out(uint16_t uNumber, float v, float* pOut) const;

    // ---- records ----
    std::span<uint8_t> xSpace() const { return memory_.xSpace(); }
    std::span<const uint8_t> xImage() const { return image_.xImage(); }
    uint16_t NB_IOBRD() const { return nbBoards_; }
    uint16_t uNbVars(uint8_t uKind) const;
    // Offset of board record i (1-based) or I/O record n of a kind, 0 for none.
    uint32_t uBoard(uint16_t i) const;
    uint32_t uVar(uint8_t uKind, uint16_t n) const;
    // Record of channel c of a board, 0 past the kind's last I/O record.
    uint32_t uChannel(uint32_t uBoard, uint32_t c) const;
    uint16_t IOS_FATAL() const { return fatal_; }

    uint32_t u32(uint32_t uAt) const;
    uint16_t u16(uint32_t uAt) const;
    uint8_t u8(uint32_t uAt) const;
    void vSet32(uint32_t uAt, uint32_t v);
    void vSet16(uint32_t uAt, uint16_t v);
    void vSet8(uint32_t uAt, uint8_t v);
    // A u16 of the image (a board's parameters); 0 outside it.
    uint16_t uImage16(uint32_t uAt) const;
    // The u16 at parameter byte uByte (0, 2, 4 ...) of a board record; 0
    // past the end of its definition.
    uint16_t uParam(uint32_t uBoard, uint32_t uByte) const;
    uint8_t uVarType(uint32_t uBoard) const;
    // Start of a kernel memory area (the drivers bound their reach by it).
    uint32_t uAreaOf(KerArea a) const { return memory_.uArea(a); }
    bool bConnected(uint32_t uBoard) const;

    // Routines by number (0 is the empty routine).
    uint32_t uRoutine(IoDriverRoutine f);
    int iCall(uint32_t uRecord, uint32_t* pResult, uint32_t a, uint32_t b);
    void vSetRoutine(uint32_t uRecord, IoDriverRoutine f) { vSet32(uRecord + 12, uRoutine(f)); }

    // One fatal fault of a board open (the family's open counts its own).
    void vFatal();
    // Kernel error with the board's first channel variable and type.
    void ios_error(uint16_t uCode, uint32_t uBoard);

    static int _oem_null(IoTables&, uint32_t, uint32_t*, uint32_t, uint32_t) { return 0; }

private:
    void ios_init_brd();
    void ios_init_var();
    uint32_t _get_iobrd(const uint8_t aKey[2]) const;
    void ios_open_brd();
    void ios_close_brd();
    void ios_tab_init();
    void ios_usc_init();
    int iOut(uint8_t uKind, uint16_t n);
    int iDriveAnalog(uint32_t uVar, uint32_t* pResult, uint32_t a, uint32_t b);
    void vScanList(uint8_t uKind);
    bool bTableLookup(uint16_t uNumber, float v, bool bOutput, float* pOut) const;
    void cnv_call(uint16_t uNumber, uint16_t uDirection, float x, float* pY);

    const ApplicationImage& image_;
    KernelMemory& memory_;
    MessageTable& messages_;
    Family family_;
    std::vector<IoDriverRoutine> routines_{&IoTables::_oem_null};
    std::vector<UserConvDef> cnvdef_;
    uint16_t nbBoards_ = 0;
    uint16_t fatal_ = 0;
    std::array<uint32_t, IO_CNV_INP> CNV_INP_{};  // analog record offsets, ended by 0
    std::array<uint32_t, IO_TABLES> TABLE_{};     // image offsets of the tables by number
    uint16_t NB_TAB_ = 0;
    std::array<UserConversion, IO_USER_CONV> CNVCALL_{};
};

}  // namespace saltrune::plc
