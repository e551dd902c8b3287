/*
 * Builds the board and channel records in the kernel space from the application image, then runs
 * the input and output scans over them. Start-up fills the board records first, then the variable
 * records that look them up, then opens the boards, and reads the conversion tables and user
 * conversions only if no open failed. Each record holds a routine number, and iCall turns it into
 * a driver call. Input scans run the board routines and then convert analog values in place;
 * output scans drive the listed variables and then the boards flagged as pending. Offset 0 stands
 * for "no record" throughout.
 */
#include "io_tables.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "kernel_cells.hpp"
#include "kernel_errors.hpp"
#include "os_layer.hpp"

namespace saltrune::plc {

namespace {

void vTrace(const char* sText) {
    if (xOsHooks().vDebug) xOsHooks().vDebug(0, 1, sText);
}

// Everything that is neither boolean nor analog lands in the message area. uVar gets here only
// after uNbVars has given 0 for an unknown kind, so such a kind never reaches an area.
KerArea eVarArea(uint8_t uKind) {
    return uKind == KIND_BOO ? KER_IO_BOO : uKind == KIND_ANA ? KER_IO_ANA : KER_IO_MSG;
}

// Truncation toward zero; values beyond 32 bits saturate, NaN gives 0.
int32_t lTrunc(double y) {
    if (std::isnan(y)) return 0;
    // The bounds are tested before the cast because converting an out-of-range double to int32_t
    // is undefined behaviour.
    if (y >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (y <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return int32_t(y);
}

// Fills the slot of a conversion the image names but no built-in definition supplies, so the value
// passes through unchanged.
void _nul_cnv(ConvBlock& b) { *b.pOut = *b.pIn; }

}  // namespace

// ---- record cells ----

uint32_t IoTables::u32(uint32_t uAt) const { return uKerU32(xSpace(), uAt); }
uint16_t IoTables::u16(uint32_t uAt) const {
    ByteReader r(xSpace());
    r.bSeek(uAt);
    return r.u16();
}
uint8_t IoTables::u8(uint32_t uAt) const {
    std::span<uint8_t> s = xSpace();
    return uAt < s.size() ? s[uAt] : 0;
}
void IoTables::vSet32(uint32_t uAt, uint32_t v) { vKerSetU32(xSpace(), uAt, v); }
void IoTables::vSet16(uint32_t uAt, uint16_t v) {
    ByteWriter w(xSpace());
    if (w.bSeek(uAt)) w.u16(v);
}
void IoTables::vSet8(uint32_t uAt, uint8_t v) {
    std::span<uint8_t> s = xSpace();
    if (uAt < s.size()) s[uAt] = v;
}
uint16_t IoTables::uImage16(uint32_t uAt) const {
    ByteReader r(xImage());
    r.bSeek(uAt);
    return r.u16();
}

// The definition's length includes its 12-byte head, and the first test keeps the subtraction from
// wrapping below zero. With a length of 22 there are 10 parameter bytes: byte 8 is read (8 + 2 =
// 10), byte 10 gives 0.
uint16_t IoTables::uParam(uint32_t uBoard, uint32_t uByte) const {
    uint32_t d = u32(uBoard + IoBoardRecord::DEF);
    uint16_t uLength = uImage16(d);
    if (uLength < IoBoardDef::SIZE || uByte + 2u > uint32_t{uLength} - IoBoardDef::SIZE) return 0;
    return uImage16(u32(uBoard + IoBoardRecord::PARAMS) + uByte);
}

// Read from the image definition (byte 9), not from the record, so DEF must be set before this or
// uChannel is used.
uint8_t IoTables::uVarType(uint32_t uBoard) const {
    std::span<const uint8_t> img = xImage();
    uint32_t d = u32(uBoard + IoBoardRecord::DEF) + 9;
    return d < img.size() ? img[d] : 0;
}

bool IoTables::bConnected(uint32_t uBoard) const {
    std::span<const uint8_t> img = xImage();
    uint32_t d = u32(uBoard + IoBoardRecord::DEF) + 8;
    return d < img.size() && img[d] != 0;
}

uint16_t IoTables::uNbVars(uint8_t uKind) const {
    if (uKind != KIND_BOO && uKind != KIND_ANA && uKind != KIND_MSG) return 0;
    return image_.apl_def_nb_ios(uKind);
}

uint32_t IoTables::uBoard(uint16_t i) const {
    if (i == 0 || i > nbBoards_ || xSpace().empty()) return 0;
    return memory_.uArea(KER_IO_BRD) + IoBoardRecord::SIZE * uint32_t{i};
}

// Record 0 of each area stays unused, so n multiplies the record size directly: variable 3 lies 78
// bytes into its area.
uint32_t IoTables::uVar(uint8_t uKind, uint16_t n) const {
    if (n == 0 || n > uNbVars(uKind) || xSpace().empty()) return 0;
    return memory_.uArea(eVarArea(uKind)) + IoVarRecord::SIZE * uint32_t{n};
}

// Recovers the first channel's number from its offset, so that a board whose channels run past the
// last record gets 0 instead of an offset in the next area. If FIRST is 52 bytes past record 1 it
// is record 3; channel 4 is then record 7, valid only when the kind has at least 7 I/O variables.
uint32_t IoTables::uChannel(uint32_t uBoard, uint32_t c) const {
    uint32_t uFirst = u32(uBoard + IoBoardRecord::FIRST);
    uint8_t uKind = uVarType(uBoard);
    uint32_t uBase = uVar(uKind, 1);
    if (uFirst == 0 || uBase == 0 || uFirst < uBase) return 0;
    uint32_t n = (uFirst - uBase) / IoVarRecord::SIZE + 1 + c;
    return n <= uNbVars(uKind) ? uFirst + IoVarRecord::SIZE * c : 0;
}

// A routine's number is its index in routines_, and a routine already listed keeps its number.
// Entries are never removed, so numbers stored in records stay valid; 0 is the empty routine, also
// used for null.
uint32_t IoTables::uRoutine(IoDriverRoutine f) {
    if (f == nullptr) return 0;
    auto it = std::find(routines_.begin(), routines_.end(), f);
    if (it != routines_.end()) return uint32_t(it - routines_.begin());
    routines_.push_back(f);
    return uint32_t(routines_.size() - 1);
}

// Serves board and variable records alike because ROUTINE is at byte 12 in both. Record 0 or an
// unlisted number does nothing and gives 0.
int IoTables::iCall(uint32_t uRecord, uint32_t* pResult, uint32_t a, uint32_t b) {
    if (uRecord == 0) return 0;
    uint32_t r = u32(uRecord + IoBoardRecord::ROUTINE);
    if (r >= routines_.size()) return 0;
    return routines_[r](*this, uRecord, pResult, a, b);
}

// Packs the fault's origin into one word: the first channel variable below, the variable type from
// bit 12 up. Type 2 with first variable 5 gives 0x2005.
void IoTables::ios_error(uint16_t uCode, uint32_t uBoard) {
    uint32_t d = u32(uBoard + IoBoardRecord::DEF);
    uint16_t uFirst = uImage16(d + 4);
    sys_err(uCode, uint16_t(uFirst | (uint16_t(uVarType(uBoard)) << 12)));
}

// ---- sizes ----

uint32_t IoTables::ios_size_io(uint8_t uKind) const {
    // One record more than the count, since record 0 is unused: 3 boards need 4 * 30 = 120 bytes.
    // Any kind other than the three variable kinds is answered with the board area's size.
    if (uKind == KIND_BOO || uKind == KIND_ANA || uKind == KIND_MSG)
        return (uint32_t{image_.apl_def_nb_ios(uKind)} + 1u) * IoVarRecord::SIZE;
    return (uint32_t{image_.apl_def_nb_ios(0)} + 1u) * IoBoardRecord::SIZE;
}

uint32_t IoTables::ios_size_rf(uint8_t uKind) const {
    if (uKind != KIND_BOO && uKind != KIND_ANA && uKind != KIND_MSG) return 0;
    return 2u * (uint32_t{image_.apl_def_nb_out(uKind)} + 1u);
}

uint32_t IoTables::ios_size_idx(uint8_t uKind) const {
    if (uKind != KIND_BOO && uKind != KIND_ANA && uKind != KIND_MSG) return 0;
    return uint32_t{image_.apl_def_nb_ios(uKind)} + 1u;
}

// ---- start and stop ----

uint8_t IoTables::ios_init(uint8_t) {
    // Cleared before the first possible return, so a start without kernel memory leaves no boards
    // and no input conversions from an earlier run.
    nbBoards_ = 0;
    fatal_ = 0;
    CNV_INP_.fill(0);
    if (xSpace().empty()) return 255;
    uint16_t uBoards = image_.apl_def_nb_ios(0);
    if (uBoards > IO_MAX_BOARDS) {
        vTrace("ios_init: more than 255 boards, the first 255 are used");
        uBoards = IO_MAX_BOARDS;
    }
    nbBoards_ = uBoards;
    // Board records come first because ios_init_var finds each variable's board by searching them.
    // Both sets must be complete before ios_open_brd, as the family's open is handed a record
    // offset and works from there.
    ios_init_brd();
    ios_init_var();
    memory_.vEmptyOutputRefs();
    ios_open_brd();
    if (fatal_ != 0) {
        // Boards opened before the fault are closed before the memory goes.
        for (uint16_t i = 1; i <= nbBoards_; ++i) {
            // ios_open_brd goes on after a fault, so every family board has been tried by now. The
            // family's close is therefore also called for a board whose own open failed.
            uint32_t b = uBoard(i);
            if (u16(b + IoBoardRecord::KIND) == IO_KIND_OEM && family_.close) family_.close(*this, b);
        }
        return 255;
    }
    ios_tab_init();
    ios_usc_init();
    return 0;
}

// Definitions vary in length because the driver parameters follow the head, so the walk advances
// by each definition's own length.
void IoTables::ios_init_brd() {
    uint32_t uAt = image_.apl_def_df_ios(0);
    for (uint16_t i = 1; i <= nbBoards_; ++i) {
        ByteReader r(xImage());
        IoBoardDef d;
        if (!r.bSeek(uAt) || !d.bRead(r)) break;  // the image check walked these
        uint32_t b = uBoard(i);
        vSet32(b + IoBoardRecord::DEF, uAt);
        vSet32(b + IoBoardRecord::FIRST, uVar(d.uVarType, d.uFirst));
        vSet32(b + IoBoardRecord::PARAMS, uAt + IoBoardDef::SIZE);
        vSet32(b + IoBoardRecord::ROUTINE, 0);
        // An unconnected board gets kind 0, which makes open and close pass over it. Its routine
        // stays 0, so an input scan that reaches it calls the empty routine.
        vSet16(b + IoBoardRecord::KIND, d.uConnected != 0 ? d.uKind : 0);
        vSet8(b + IoBoardRecord::CHANNELS, d.uChannels);
        vSet8(b + IoBoardRecord::INPUT, d.uDirection == 0);
        vSet8(b + IoBoardRecord::PENDING, 0);
        vSet8(b + IoBoardRecord::LOCKED, 0);
        vSet32(b + IoBoardRecord::WORD1, 0);
        vSet32(b + IoBoardRecord::WORD2, 0);
        uAt += d.uLength;
    }
}

// Matches the two key bytes at byte 6 of each board definition. The first match wins, and 0 leaves
// the variable without a board.
uint32_t IoTables::_get_iobrd(const uint8_t aKey[2]) const {
    for (uint16_t i = 1; i <= nbBoards_; ++i) {
        uint32_t b = uBoard(i);
        uint32_t d = u32(b + IoBoardRecord::DEF) + 6;
        std::span<const uint8_t> img = xImage();
        if (d + 1 < img.size() && img[d] == aKey[0] && img[d + 1] == aKey[1]) return b;
    }
    return 0;
}

void IoTables::ios_init_var() {
    uint16_t uConv = 0;
    for (uint8_t uKind : {KIND_BOO, KIND_ANA, KIND_MSG}) {
        uint32_t uAt = image_.apl_def_df_ios(uKind);
        for (uint16_t k = 0; k < uNbVars(uKind); ++k, uAt += IoVarDef::SIZE) {
            ByteReader r(xImage());
            IoVarDef d;
            if (!r.bSeek(uAt) || !d.bRead(r)) break;
            // The record is chosen by the variable's number, not by the position k of its
            // definition, so definitions may come in any order.
            uint32_t v = uVar(uKind, d.uNumber);
            if (v == 0) {
                // The image allows any variable of the kind; only I/O ones have records.
                char line[80];
                std::snprintf(line, sizeof line, "ios_init: I/O definition of kind %d names variable %d",
                              uKind, d.uNumber);
                vTrace(line);
                continue;
            }
            // Booleans take one byte each and analogs four, so analog 5 has its value 20 bytes
            // into the area. Messages have their place given by the message table.
            uint32_t uValue = uKind == KIND_BOO   ? memory_.uArea(KER_BOO) + d.uNumber
                              : uKind == KIND_ANA ? memory_.uArea(KER_ANA) + 4u * d.uNumber
                                                  : messages_.msg_add(d.uNumber);
            vSet32(v + IoVarRecord::BOARD, _get_iobrd(d.aKey));
            vSet32(v + IoVarRecord::DEF, uAt);
            vSet32(v + IoVarRecord::VALUE, uValue);
            vSet32(v + IoVarRecord::ROUTINE, 0);
            vSet16(v + IoVarRecord::NUMBER, d.uNumber);
            vSet8(v + IoVarRecord::CHANNEL, d.uChannel);
            // For booleans this byte holds the channel modulo 8 (channel 10 stores 2) and is not a
            // conversion number; the conversion code here is reached for analogs only.
            uint8_t uConversion = uKind == KIND_BOO ? uint8_t(d.uChannel % 8) : uKind == KIND_ANA ? d.uConversion : 0;
            vSet8(v + IoVarRecord::CONVERSION, uConversion);
            vSet8(v + IoVarRecord::LOCKED, 0);
            vSet8(v + IoVarRecord::REAL, uKind == KIND_ANA && d.uReal != 0);
            vSet32(v + IoVarRecord::WORD, 0);
            // Lists the analog inputs that need work after the drivers have run: a conversion, a
            // real format, or both. The limit keeps the last of the 100 slots free for the 0 that
            // ends the list.
            if (uKind == KIND_ANA && d.uDirection == 0 && (d.uConversion != 0 || d.uReal != 0) &&
                uConv < IO_CNV_INP - 1)
                CNV_INP_[uConv++] = v;
        }
    }
    CNV_INP_[uConv] = 0;
}

// A fault is reported and counted but does not stop the loop, so one start reports every bad
// board. Any nonzero count makes ios_init return 255.
void IoTables::ios_open_brd() {
    for (uint16_t i = 1; i <= nbBoards_; ++i) {
        uint32_t b = uBoard(i);
        uint16_t uKind = u16(b + IoBoardRecord::KIND);
        if (uKind == 0) continue;
        if (uKind == IO_KIND_OEM) {
            if (family_.open) {
                family_.open(*this, b);  // counts its own faults
            } else {
                ios_error(KER_IO_BOARD_TYPE, b);
                ++fatal_;
            }
            continue;
        }
        ios_error(KER_IO_BOARD_KIND, b);
        ++fatal_;
    }
}

void IoTables::vFatal() { ++fatal_; }

void IoTables::ios_close(uint32_t) { ios_close_brd(); }

void IoTables::ios_close_brd() {
    if (xSpace().empty()) return;
    for (uint16_t i = 1; i <= nbBoards_; ++i) {
        uint32_t b = uBoard(i);
        uint16_t uKind = u16(b + IoBoardRecord::KIND);
        if (uKind == 0) continue;
        if (uKind == IO_KIND_OEM) {
            if (family_.close) family_.close(*this, b);
            continue;
        }
        ios_error(KER_IO_BOARD_KIND, b);
    }
}

// After a 4-byte head each table has its number, its point count and 8 bytes per point, so 3
// points take 4 + 24 = 28 bytes. TABLE_ keeps the offset of the table's own head, with 0 for none;
// if a number occurs twice, the later table is used.
void IoTables::ios_tab_init() {
    TABLE_.fill(0);
    ByteReader t(xImage());
    t.bSeek(image_.apl_def_tab());
    NB_TAB_ = t.u16();
    t.bSkip(2);
    for (uint16_t k = 0; k < NB_TAB_ && t.bOk(); ++k) {
        uint32_t uAt = uint32_t(t.uPos());
        uint16_t uNumber = t.u16();
        uint16_t uPoints = t.u16();
        t.bSkip(8u * uPoints);
        if (!t.bOk()) break;
        if (uNumber < IO_TABLES)
            TABLE_[uNumber] = uAt;
        else
            vTrace("ios_tab_init: a conversion table numbered past 127 is not used");
    }
}

// Works in two passes. The first matches built-in definitions to the image's entries by name; the
// second reports each number still without a routine and gives it the pass-through. Numbers 128 to
// 255 map to slots 0 to 127.
void IoTables::ios_usc_init() {
    CNVCALL_.fill(nullptr);
    uint32_t uTable = image_.apl_def_usc();
    uint16_t uCount = uImage16(uTable);
    auto name = [&](uint16_t i) {
        std::span<const uint8_t> img = xImage();
        uint32_t uAt = uTable + TABLE_HEAD + USC_ENTRY * uint32_t{i} + 4;
        std::string_view s;
        // The name field is 12 bytes and need not end in NUL, hence the bounded length.
        if (uAt + 12 <= img.size()) {
            const char* p = reinterpret_cast<const char*>(img.data() + uAt);
            s = std::string_view(p, strnlen(p, 12));
        }
        return s;
    };
    auto number = [&](uint16_t i) { return uImage16(uTable + TABLE_HEAD + USC_ENTRY * uint32_t{i}); };
    for (UserConvDef def : cnvdef_) {
        if (def == nullptr) break;
        char sName[16] = {};
        UserConversion f = def(sName);
        sName[15] = 0;
        for (uint16_t i = 0; i < uCount; ++i) {
            uint16_t n = number(i);
            // A definition fills the first matching entry whose slot is still free, then the
            // search stops. Two entries with the same name and different numbers therefore need
            // two definitions.
            if (n < 128 || n > 255 || CNVCALL_[n - 128] != nullptr || name(i) != sName) continue;
            CNVCALL_[n - 128] = f;
            break;
        }
    }
    for (uint16_t i = 0; i < uCount; ++i) {
        uint16_t n = number(i);
        if (n < 128 || n > 255 || CNVCALL_[n - 128] != nullptr) continue;
        sys_err(KER_NO_CONVERSION, uint16_t(n - 128));
        CNVCALL_[n - 128] = &_nul_cnv;
    }
}

// ---- scans ----

void IoTables::ios_input() {
    // The board routines all run before any conversion, because conversion replaces the raw value
    // in its own cell.
    if (xSpace().empty()) return;
    memory_.vEmptyOutputRefs();
    for (uint16_t i = 1; i <= nbBoards_; ++i) {
        uint32_t b = uBoard(i);
        if (u8(b + IoBoardRecord::INPUT) != 0) iCall(b, nullptr, 0, 0);
    }
    for (uint32_t v : CNV_INP_) {
        if (v == 0) break;
        uint32_t b = u32(v + IoVarRecord::BOARD);
        // Since conversion works in place, a value not refreshed since the last scan would be
        // converted again: with a table that doubles, 10 would become 20, then 40. Locked
        // variables and those without a connected board are left out.
        if (u8(v + IoVarRecord::LOCKED) == 0 && b != 0 && bConnected(b)) ios_conv_input(v);
    }
}

// The list holds variable numbers as u16 and ends at the first 0 or after as many entries as the
// kind has outputs. Locked variables are skipped, so their driver routine is not called from the
// scan.
void IoTables::vScanList(uint8_t uKind) {
    KerArea eList = uKind == KIND_BOO ? KER_LST_BOO : uKind == KIND_ANA ? KER_LST_ANA : KER_LST_MSG;
    ByteReader r(xSpace());
    r.bSeek(memory_.uArea(eList));
    for (uint16_t k = 0; k < image_.apl_def_nb_out(uKind); ++k) {
        uint16_t n = r.u16();
        if (!r.bOk() || n == 0) break;
        uint32_t v = uVar(uKind, n);
        if (v == 0 || u8(v + IoVarRecord::LOCKED) != 0) continue;
        if (uKind == KIND_ANA)
            iDriveAnalog(v, nullptr, 0, 0);
        else
            iCall(v, nullptr, 0, 0);
    }
}

void IoTables::ios_output() {
    if (xSpace().empty()) return;
    // Variables go first so that their routines can flag a board as pending, and the board routine
    // then runs once for all of them. The references are emptied in between so the next scan
    // starts with a fresh list.
    for (uint8_t uKind : {KIND_BOO, KIND_ANA, KIND_MSG}) vScanList(uKind);
    memory_.vEmptyOutputRefs();
    for (uint16_t i = 1; i <= nbBoards_; ++i) {
        uint32_t b = uBoard(i);
        // The flag is not cleared here; while it stays set, the board routine is called on every
        // output scan.
        if (u8(b + IoBoardRecord::PENDING) != 0) iCall(b, nullptr, 0, 0);
    }
}

// The driver sees the converted integer; the program keeps its own value.
int IoTables::iDriveAnalog(uint32_t v, uint32_t* pResult, uint32_t a, uint32_t b) {
    if (u8(v + IoVarRecord::CONVERSION) == 0 && u8(v + IoVarRecord::REAL) == 0) return iCall(v, pResult, a, b);
    uint32_t uValue = u32(v + IoVarRecord::VALUE);
    // ios_conv_output overwrites the program's cell, so the raw word, real or integer, is saved
    // first and put back after the call. Anything the routine itself writes to that cell is lost.
    uint32_t uKept = u32(uValue);
    ios_conv_output(v);
    int r = iCall(v, pResult, a, b);
    vSet32(uValue, uKept);
    return r;
}

// Drives one output at once, outside the scan. The first operand is 1 here and 0 in the scans,
// which lets a routine tell the two apart. The lock flag is not consulted on this path.
int IoTables::iOut(uint8_t uKind, uint16_t n) {
    uint32_t v = uVar(uKind, n);
    if (v == 0) return 0;
    return uKind == KIND_ANA ? iDriveAnalog(v, nullptr, 1, 0) : iCall(v, nullptr, 1, 0);
}

// Hands back the word the routine writes through pResult, not its return value, and 0 if it writes
// nothing. Analogs go straight to the routine without conversion.
uint32_t IoTables::ios_operate(uint8_t uKind, uint16_t n, uint32_t a, uint32_t b) {
    uint32_t v = uVar(uKind, n);
    uint32_t uResult = 0;
    if (v == 0 || u8(v + IoVarRecord::LOCKED) != 0) return 0;
    iCall(v, &uResult, a, b);
    return uResult;
}

// ---- locks ----

void IoTables::vLock(uint8_t uKind, uint16_t n) {
    uint32_t v = uVar(uKind, n);
    // Locking twice must not count twice: the board's count goes up only when the variable's flag
    // changes, and vUnlock mirrors this.
    if (v == 0 || u8(v + IoVarRecord::LOCKED) != 0) return;
    vSet8(v + IoVarRecord::LOCKED, 1);
    if (uint32_t b = u32(v + IoVarRecord::BOARD); b != 0)
        vSet8(b + IoBoardRecord::LOCKED, uint8_t(std::min(255, u8(b + IoBoardRecord::LOCKED) + 1)));
}

void IoTables::vUnlock(uint8_t uKind, uint16_t n) {
    uint32_t v = uVar(uKind, n);
    if (v == 0 || u8(v + IoVarRecord::LOCKED) == 0) return;
    vSet8(v + IoVarRecord::LOCKED, 0);
    if (uint32_t b = u32(v + IoVarRecord::BOARD); b != 0 && u8(b + IoBoardRecord::LOCKED) != 0)
        vSet8(b + IoBoardRecord::LOCKED, uint8_t(u8(b + IoBoardRecord::LOCKED) - 1));
}

bool IoTables::bLocked(uint8_t uKind, uint16_t n) const {
    uint32_t v = uVar(uKind, n);
    return v != 0 && u8(v + IoVarRecord::LOCKED) != 0;
}

// ---- conversions ----

bool IoTables::bTableLookup(uint16_t uNumber, float v, bool bOutput, float* pOut) const {
    // Interpolates linearly between points and clamps to the end points. With points (0, 0) and
    // (100, 10), input 25 gives 2.5 and output 2.5 gives 25. The column being searched, x for
    // input and y for output, has to rise from point to point.
    if (uNumber == 0 || uNumber >= IO_TABLES || TABLE_[uNumber] == 0) return false;
    ByteReader r(xImage());
    r.bSeek(TABLE_[uNumber]);
    if (r.u16() != uNumber) return false;
    uint16_t uPoints = r.u16();
    if (!r.bOk() || uPoints == 0) return false;
    auto point = [&](uint16_t i, float* pX, float* pY) {
        ByteReader p(xImage());
        p.bSeek(TABLE_[uNumber] + 4u + 8u * i);
        float x = std::bit_cast<float>(p.u32());
        float y = std::bit_cast<float>(p.u32());
        // Output runs y to x: the roles swap.
        *pX = bOutput ? y : x;
        *pY = bOutput ? x : y;
    };
    float x0, y0, xl, yl;
    point(0, &x0, &y0);
    point(uint16_t(uPoints - 1), &xl, &yl);
    if (v <= x0) {
        *pOut = y0;
        return true;
    }
    if (v >= xl) {
        *pOut = yl;
        return true;
    }
    float xp = x0, yp = y0;
    for (uint16_t i = 1; i < uPoints; ++i) {
        float xi, yi;
        point(i, &xi, &yi);
        // The previous point was below v, or this one would not have been reached, so xi - xp
        // cannot be 0 here even when two points share a value.
        if (xi >= v) {
            float q = ((yi - yp) * (v - xp)) / (xi - xp);
            *pOut = float(double(yp) + double(q));
            return true;
        }
        xp = xi;
        yp = yi;
    }
    *pOut = yl;  // NaN or an unordered table
    return true;
}

bool IoTables::cnv_tab_inp(uint16_t uNumber, float v, float* pOut) const {
    return bTableLookup(uNumber, v, false, pOut);
}

bool IoTables::cnv_tab_out(uint16_t uNumber, float v, float* pOut) const {
    return bTableLookup(uNumber, v, true, pOut);
}

void IoTables::cnv_call(uint16_t uNumber, uint16_t uDirection, float x, float* pY) {
    *pY = x;
    // The result already holds x, so a number outside 128 to 255 or an empty slot leaves the value
    // as it was.
    if (uNumber < 128 || uNumber > 255 || CNVCALL_[uNumber - 128] == nullptr) return;
    ConvBlock blk{uNumber, uDirection, &x, pY};
    CNVCALL_[uNumber - 128](blk);
}

// A conversion that cannot be made (no table under its number) passes the
// value on unchanged.
void IoTables::ios_conv_input(uint32_t v) {
    // Takes the raw integer the driver left in the cell and writes the converted value over it.
    // The path through float is exact for integers up to 16777216 in magnitude; larger ones may be
    // rounded.
    uint32_t uValue = u32(v + IoVarRecord::VALUE);
    uint8_t uConv = u8(v + IoVarRecord::CONVERSION);
    float x = float(int32_t(u32(uValue)));
    float y = x;
    if (uConv >= 1 && uConv <= 127) {
        if (!cnv_tab_inp(uConv, x, &y)) y = x;
    } else if (uConv >= 128) {
        cnv_call(uConv, 0, x, &y);
    }
    // A real variable keeps the float's bit pattern; any other gets the value cut toward zero, so
    // 2.9 becomes 2.
    if (u8(v + IoVarRecord::REAL) != 0)
        vSet32(uValue, std::bit_cast<uint32_t>(y));
    else
        vSet32(uValue, uint32_t(lTrunc(y)));
}

// Leaves an integer in the cell even for a real variable, whose float bits are thereby replaced. A
// caller that still needs the program's value has to save it first, as iDriveAnalog does.
void IoTables::ios_conv_output(uint32_t v) {
    uint32_t uValue = u32(v + IoVarRecord::VALUE);
    uint8_t uConv = u8(v + IoVarRecord::CONVERSION);
    uint32_t w = u32(uValue);
    float x = u8(v + IoVarRecord::REAL) != 0 ? std::bit_cast<float>(w) : float(int32_t(w));
    float y = x;
    if (uConv >= 1 && uConv <= 127) {
        if (!cnv_tab_out(uConv, x, &y)) y = x;
    } else if (uConv >= 128) {
        cnv_call(uConv, 1, x, &y);
    }
    vSet32(uValue, uint32_t(lTrunc(y)));
}

}  // namespace saltrune::plc
