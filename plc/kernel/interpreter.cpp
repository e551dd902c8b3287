/*
 * Runs the PBC code of a program, either from the application image or, when CODE_IN_KERNEL is set
 * in the address, from the kernel's own space. tic_dec is the entry: at depth 0 it clears the halt
 * flag and refills the budget, then lRun fetches, checks and executes instructions until one ends
 * the level. Sub-programs come back through iCall into tic_dec, one level deeper, and share P_NUM,
 * P_TYP, RET_SUB and the budget with their caller. Pushes fill the parameter list and the
 * instruction that uses it closes it first. An instruction that cannot run goes to _errmic, whose
 * halt flag ends the calling levels too.
 */
#include "interpreter.hpp"

#include <array>
#include <bit>
#include <climits>
#include <cstring>

#include "arrays.hpp"
#include "kernel.hpp"
#include "kernel_errors.hpp"
#include "pbc_code.hpp"

namespace saltrune::plc {

namespace {

// Must stay above any real operand count; the cases below step over at most 4 operand words.
constexpr uint8_t NO_FORM = 0xFF;

// Operand words per opcode word value below 256, NO_FORM for an invalid one.
constexpr std::array<uint8_t, 256> xOperandWords() {
    // Evaluated at compile time, so the fetch loop learns both the validity and the length of an
    // instruction from one byte load.
    std::array<uint8_t, 256> t{};
    for (int op = 0; op < 256; ++op) {
        const PbcForm& f = xPbcForm(uint16_t(op));
        t[op] = op > PBC_LAST_OPCODE || f.flow == PbcFlow::INVALID ? NO_FORM : f.uWords;
    }
    return t;
}
constexpr std::array<uint8_t, 256> OPERAND_WORDS = xOperandWords();

// The output reference kind of a marking opcode's destination (1, 2, 4).
constexpr uint8_t uRefKind(PbcOperand o) {
    // The plain and the _X operand of a type give the same kind, and anything else gives 0.
    switch (o) {
    case PbcOperand::BOO:
    case PbcOperand::BOO_X: return KIND_BOO;
    case PbcOperand::ANA:
    case PbcOperand::ANA_X: return KIND_ANA;
    case PbcOperand::MSG:
    case PbcOperand::MSG_X: return KIND_MSG;
    default: return 0;
    }
}
constexpr std::array<uint8_t, 60> xMarkKinds() {
    std::array<uint8_t, 60> t{};
    for (int i = 0; i < 60; ++i) {
        // Index i stands for opcode 110 + i. A base of 0 means that opcode marks nothing and keeps
        // kind 0; otherwise the kind comes from the first operand of the base instruction, its
        // destination.
        uint8_t uBase = pbc_detail::MARKING_BASE[i];
        t[i] = uBase == 0 ? 0 : uRefKind(PBC_FORMS[uBase].aOperand[0]);
    }
    return t;
}
// Being constexpr, a base number outside PBC_FORMS stops the build instead of reading past the
// table at run time.
constexpr std::array<uint8_t, 60> MARK_KIND = xMarkKinds();

// Code and variable cells are little-endian, as the image and the space.
inline uint16_t uLe16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }

// memcpy keeps the load legal at any alignment and for any underlying type; a cast to uint32_t*
// would not be.
inline uint32_t uLoad(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    return v;
}
inline void vStore(uint8_t* p, uint32_t v) {
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}
inline float fBits(uint32_t u) { return std::bit_cast<float>(u); }
inline uint32_t uBits(float f) { return std::bit_cast<uint32_t>(f); }

// Truncated toward zero, saturating at the int limits, NaN 0.
int32_t lTrunc(float f) {
    // The three tests have to come before the cast, because converting NaN or an out-of-range
    // single to int is undefined. The upper limit is compared with >= 2^31 since INT32_MAX itself
    // has no single; the next lower one, 2147483520, still fits.
    if (f != f) return 0;
    if (f >= 2147483648.0f) return INT32_MAX;
    if (f <= -2147483648.0f) return INT32_MIN;
    return int32_t(f);
}

// b must not be 0; case 6 handles that before calling. INT32_MIN / -1 is taken out because its
// quotient, 2^31, does not fit an int32_t and the division could trap.
int32_t lDivide(int32_t a, int32_t b) {
    if (a == INT32_MIN && b == -1) return INT32_MIN;  // wraps as the other int ops do
    return a / b;
}

}  // namespace

// The variable cells of the running application. Numbers of plain operands
// were checked against their counts with the image; numbers that come from
// the parameter list, an index or a result are checked here.
struct Interpreter::Cells {
    // Booleans take one byte each and analogs four, int and real alike. Numbers start at 1, so
    // cell 0 exists but fails the range checks below.
    uint8_t* pBoo;
    uint8_t* pAna;
    uint16_t uBoo, uAna, uTmr, uMsg;

    bool bBoo(uint32_t n) const { return n >= 1 && n <= uBoo; }
    bool bAna(uint32_t n) const { return n >= 1 && n <= uAna; }
    bool bTmr(uint32_t n) const { return n >= 1 && n <= uTmr; }
    bool bMsg(uint32_t n) const { return n >= 1 && n <= uMsg; }
    uint8_t boo(uint32_t n) const { return pBoo[n]; }
    uint32_t ana(uint32_t n) const { return uLoad(pAna + 4u * n); }
    int32_t i(uint32_t n) const { return int32_t(ana(n)); }
    float r(uint32_t n) const { return fBits(ana(n)); }
    // Keeps the low 8 bits only: a value of 256 would be stored as 0.
    void setBoo(uint32_t n, uint32_t v) const { pBoo[n] = uint8_t(v); }
    void setAna(uint32_t n, uint32_t v) const { vStore(pAna + 4u * n, v); }
    // The checked reads, for numbers known only at run time. One outside its count reads 0, so
    // number 0 can stand for a missing parameter.
    uint8_t cBoo(uint32_t n) const { return bBoo(n) ? boo(n) : 0; }
    uint32_t cAna(uint32_t n) const { return bAna(n) ? ana(n) : 0; }
};

// Takes the area addresses afresh on each call and fails when the space is empty or an area does
// not fit. Each area needs one cell more than its count because of cell 0: with 10 analogs, 43
// bytes give 43 / 4 = 10 cells, fewer than 11, and are refused. Comparing the offset with the size
// first keeps the subtraction from wrapping.
bool Interpreter::bCells(Cells& c) const {
    std::span<uint8_t> s = k_.memory.xSpace();
    if (s.empty()) return false;
    uint32_t uBoo = k_.memory.uArea(KER_BOO), uAna = k_.memory.uArea(KER_ANA);
    const ApplicationImage& img = k_.image;
    // The layout puts both areas inside the space; checked once per call.
    if (uBoo > s.size() || s.size() - uBoo < img.NB_BOO + 1u || uAna > s.size() ||
        (s.size() - uAna) / 4u < img.NB_ANA + 1u)
        return false;
    c = Cells{s.data() + uBoo, s.data() + uAna, img.NB_BOO, img.NB_ANA, img.NB_TMR, img.NB_MSG};
    return true;
}

// Returns the value of the condition that ended the code, or 0 when it ended otherwise or was
// halted.
int32_t Interpreter::tic_dec(uint32_t uCode) {
    // Only the outermost call resets these. A nested call that did so would hide a halt from its
    // callers and give each sub-program a full budget of its own.
    if (iDepth_ == 0) {
        bHalted_ = false;
        uLeft_ = uBudget_;
    }
    if (iDepth_ >= TIC_DEPTH_MAX) return _errmic(uCode, 0);
    ++iDepth_;
    int32_t r = lRun(uCode);
    --iDepth_;
    return r;
}

// One sub-program call from this level: 0 when it ran (RET_SUB set), -1
// when this level has to end (the programs were halted below or here).
int Interpreter::iCall(uint32_t uAt, uint16_t uOpcode, uint16_t uProgram) {
    // Looks up the code of the program; the CODE_IN_KERNEL bit, if set, travels with it into
    // tic_dec.
    uint32_t uCode = k_.blocks.blk_seq(uProgram);
    if (uCode == 0) {
        // A chart or a program without code: nothing runs, nothing returns.
        RET_SUB = 0;
        return 0;
    }
    // Tested here although tic_dec tests the depth too, so that the error carries the calling
    // opcode; tic_dec can only report 0.
    if (iDepth_ >= TIC_DEPTH_MAX || bSpent()) {
        _errmic(uAt, uOpcode);
        return -1;
    }
    tic_dec(uCode);
    // The return value of the code is dropped, since a sub-program hands its result over in
    // RET_SUB. The halt flag is what tells a finished call from a stopped one.
    return bHalted_ ? -1 : 0;
}

// Destination message d takes a routine's text result (0: empty).
void Interpreter::vTextResult(uint16_t d, ArgWord uResult) {
    if (uResult == 0)
        k_.messages.msg_write(d, 0, nullptr);
    else
        k_.binding.vStoreText(d, uResult);
}

// Executes one level from uCode until an instruction ends it. The locals belong to this level,
// while the parameter list and RET_SUB are shared with the levels above and below.
int32_t Interpreter::lRun(uint32_t uCode) {
    std::span<const uint8_t> code;
    uint32_t uBase = 0;
    // The flag bit picks the memory and is removed from uAt, which is a plain offset into code.
    // uBase keeps it so that errors and breakpoints get the full address back.
    if (uCode & CODE_IN_KERNEL) {
        code = k_.memory.xSpace();
        uBase = CODE_IN_KERNEL;
    } else {
        code = k_.image.xImage();
    }
    Cells c;
    // Without a valid layout nothing runs; this gives 0 without raising an error or a halt.
    if (!bCells(c)) return 0;
    const uint8_t* const pCode = code.data();
    const uint32_t uSize = uint32_t(code.size());
    uint32_t uAt = uCode & ~CODE_IN_KERNEL;
    // Counted locally and added to uExecuted once at the end, so the loop does not update a member
    // for each instruction.
    uint64_t uRan = 0;
    uint8_t uPar = 0;  // entries this level pushed
    TimerTable& tmr = k_.timers;
    MessageTable& msg = k_.messages;
    int32_t lResult = 0;
    // A budget of 0 means that jumps have no limit.
    const bool bBounded = uBudget_ != 0;

// Operand word k of the current instruction, counted from 0. It is valid only for k below the
// operand count, which the loop has checked against the end of the code.
#define W(k) uLe16(q + 2 * (k))
// Leaves through done so that the instructions run by this level are still counted.
#define END_WITH(v)     \
    do {                \
        lResult = (v);  \
        goto done;      \
    } while (0)
// Writes type 0 behind the last entry as the end mark, then starts the next list at slot 0. The
// numbers stay in P_NUM, which is why the cases can close the list first and read P_NUM
// afterwards.
#define CLOSE_LIST()      \
    do {                  \
        P_TYP[uPar] = 0;  \
        uPar = 0;         \
    } while (0)
// Each instruction steps by its own constant, so the next address does
// not wait on the form table's load.
// (No do-while around them: continue has to reach the loop.)
#define NEXT(words)                   \
    {                                 \
        uAt += 2u + 2u * (words);     \
        continue;                     \
    }
// The signed offset counts from the end of the instruction: at 100 with one operand word, -8 leads
// to 100 + 4 - 8 = 96. A condition that fails uses offset 0 and falls through. Only backward jumps
// ask bSpent(), since a loop needs at least one of them and forward code runs out by itself.
#define JUMP(words, cond, offset)                                    \
    {                                                                \
        int32_t lOff = (cond) ? int32_t(int16_t(offset)) : 0;        \
        if (lOff < 0 && bBounded && bSpent()) {                      \
            _errmic(uBase | uAt, op);                                \
            END_WITH(0);                                             \
        }                                                            \
        uAt += 2u + 2u * (words) + uint32_t(lOff);                   \
        continue;                                                    \
    }
// Stops one slot short so that CLOSE_LIST has room for its end mark; pushes beyond that are
// dropped without an error.
#define PUSH(n, t)                          \
    do {                                    \
        if (uPar < PARAM_SLOTS - 1) {       \
            P_NUM[uPar] = (n);              \
            P_TYP[uPar] = (t);              \
            ++uPar;                         \
        }                                   \
    } while (0)

    for (;;) {
        // uAt >= uSize comes first so that the subtraction cannot wrap. It also catches a backward
        // jump past offset 0, which wraps uAt to a huge value.
        if (uAt >= uSize || uSize - uAt < 2) {
            _errmic(uBase | uAt, 0);
            END_WITH(0);
        }
        uint16_t op = uLe16(pCode + uAt);
        // Opcodes from 256 up borrow entry 0, so form 0 has to stay invalid: the switch below
        // looks at the low byte only, and 257 would otherwise run as case 1.
        uint8_t uWords = OPERAND_WORDS[op < 256 ? op : 0];
        if (uWords == NO_FORM) {
            _errmic(uBase | uAt, op);
            END_WITH(0);
        }
        // Covers the whole instruction at once, so the operand reads in the cases need no bounds
        // test.
        if (uSize - uAt < 2u + 2u * uWords) {
            _errmic(uBase | uAt, op);
            END_WITH(0);
        }
        const uint8_t* q = pCode + uAt + 2;
        // Stands above the dispatch label, so a marking form that goes on to its base instruction
        // counts once.
        ++uRan;
    dispatch:
        // Below 256 here: one jump table over the byte.
        switch (uint8_t(op)) {
        // ---- arithmetic
        case 1: c.setAna(W(0), 0u - c.ana(W(1))); NEXT(2);
        // Flips the sign bit alone, so 0.0 becomes -0.0.
        case 2: c.setAna(W(0), c.ana(W(1)) ^ 0x80000000u); NEXT(2);
        case 3: c.setBoo(W(0), c.boo(W(1)) == 0); NEXT(2);
        case 4: c.setAna(W(0), c.ana(W(1)) * c.ana(W(2))); NEXT(3);
        case 5: c.setAna(W(0), uBits(c.r(W(1)) * c.r(W(2)))); NEXT(3);
        case 6: {
            int32_t a = c.i(W(1)), b = c.i(W(2));
            // A zero divisor is recorded, with the divisor's number as the argument, and the
            // program goes on with a substitute. The test is a > 0, so 0 / 0 gives -2147483647
            // just as a negative dividend does.
            if (b == 0) {
                sys_err(KER_DIV_ZERO, uint16_t(KER_ARG_ANA | W(2)));
                c.setAna(W(0), uint32_t(a > 0 ? INT32_MAX : -INT32_MAX));
            } else {
                c.setAna(W(0), uint32_t(lDivide(a, b)));
            }
            NEXT(3);
        }
        case 7: {
            float a = c.r(W(1)), b = c.r(W(2));
            // True for -0.0 as well. The sign of the substitute follows the dividend only; a NaN
            // dividend fails a > 0 and gives -1e38.
            if (b == 0.0f) {
                sys_err(KER_REAL_DIV_ZERO, uint16_t(KER_ARG_ANA | W(2)));
                c.setAna(W(0), uBits(a > 0.0f ? 1e38f : -1e38f));
            } else {
                c.setAna(W(0), uBits(a / b));
            }
            NEXT(3);
        }
        case 8: c.setAna(W(0), c.ana(W(1)) + c.ana(W(2))); NEXT(3);
        case 9: c.setAna(W(0), uBits(c.r(W(1)) + c.r(W(2)))); NEXT(3);
        case 10: tmr.tmr_write(W(0), tmr.tmr_read(W(1)) + tmr.tmr_read(W(2))); NEXT(3);
        case 11: msg.msg_concat(W(0), W(1), W(2)); NEXT(3);
        case 12: c.setAna(W(0), c.ana(W(1)) - c.ana(W(2))); NEXT(3);
        case 13: c.setAna(W(0), uBits(c.r(W(1)) - c.r(W(2)))); NEXT(3);
        case 14: {
            // On the day's circle: an earlier minus a later time is a time
            // of the day too, not the 32-bit wrap taken modulo the day.
            uint32_t a = tmr.tmr_read(W(1)) % TMR_DAY_MS, b = tmr.tmr_read(W(2)) % TMR_DAY_MS;
            // Adding the day before subtracting keeps the difference from going below 0: 1000
            // minus 3000 gives TMR_DAY_MS - 2000. The last modulo turns equal times into 0 instead
            // of a full day.
            tmr.tmr_write(W(0), (a + TMR_DAY_MS - b) % TMR_DAY_MS);
            NEXT(3);
        }
        // ---- comparisons into a boolean
        case 15: c.setBoo(W(0), c.i(W(1)) < c.i(W(2))); NEXT(3);
        case 16: c.setBoo(W(0), c.r(W(1)) < c.r(W(2))); NEXT(3);
        case 17: c.setBoo(W(0), tmr.tmr_read(W(1)) < tmr.tmr_read(W(2))); NEXT(3);
        // msg_lexcmp is read as 2 for less and 4 for greater. Less-or-equal and greater-or-equal
        // test for the opposite code being absent, so any other value counts as equal.
        case 18: c.setBoo(W(0), msg.msg_lexcmp(W(1), W(2)) == 2); NEXT(3);
        case 19: c.setBoo(W(0), c.i(W(1)) > c.i(W(2))); NEXT(3);
        case 20: c.setBoo(W(0), c.r(W(1)) > c.r(W(2))); NEXT(3);
        case 21: c.setBoo(W(0), tmr.tmr_read(W(1)) > tmr.tmr_read(W(2))); NEXT(3);
        case 22: c.setBoo(W(0), msg.msg_lexcmp(W(1), W(2)) == 4); NEXT(3);
        case 23: c.setBoo(W(0), c.i(W(1)) <= c.i(W(2))); NEXT(3);
        // With a NaN operand the real comparisons all store 0, except case 37, which stores 1.
        // Not-equal and less-or-equal can therefore not be swapped for a negated test.
        case 24: c.setBoo(W(0), c.r(W(1)) <= c.r(W(2))); NEXT(3);
        case 25: c.setBoo(W(0), tmr.tmr_read(W(1)) <= tmr.tmr_read(W(2))); NEXT(3);
        case 26: c.setBoo(W(0), msg.msg_lexcmp(W(1), W(2)) != 4); NEXT(3);
        case 27: c.setBoo(W(0), c.i(W(1)) >= c.i(W(2))); NEXT(3);
        case 28: c.setBoo(W(0), c.r(W(1)) >= c.r(W(2))); NEXT(3);
        case 29: c.setBoo(W(0), tmr.tmr_read(W(1)) >= tmr.tmr_read(W(2))); NEXT(3);
        case 30: c.setBoo(W(0), msg.msg_lexcmp(W(1), W(2)) != 2); NEXT(3);
        case 31: c.setBoo(W(0), c.i(W(1)) == c.i(W(2))); NEXT(3);
        case 32: c.setBoo(W(0), c.r(W(1)) == c.r(W(2))); NEXT(3);
        case 33: c.setBoo(W(0), tmr.tmr_read(W(1)) == tmr.tmr_read(W(2))); NEXT(3);
        case 34: c.setBoo(W(0), msg.msg_equ(W(1), W(2)) != 0); NEXT(3);
        case 35: c.setBoo(W(0), c.boo(W(1)) == c.boo(W(2))); NEXT(3);
        case 36: c.setBoo(W(0), c.i(W(1)) != c.i(W(2))); NEXT(3);
        case 37: c.setBoo(W(0), c.r(W(1)) != c.r(W(2))); NEXT(3);
        case 38: c.setBoo(W(0), tmr.tmr_read(W(1)) != tmr.tmr_read(W(2))); NEXT(3);
        case 39: c.setBoo(W(0), msg.msg_equ(W(1), W(2)) == 0); NEXT(3);
        case 40: c.setBoo(W(0), c.boo(W(1)) != c.boo(W(2))); NEXT(3);
        // The logic works on whole cell bytes, so it is a truth operation only while the cells
        // hold 0 or 1; 1 & 2 would give 0.
        case 41: c.setBoo(W(0), c.boo(W(1)) | c.boo(W(2))); NEXT(3);
        case 42: c.setBoo(W(0), c.boo(W(1)) & c.boo(W(2))); NEXT(3);
        case 43: c.setBoo(W(0), c.boo(W(1)) ^ c.boo(W(2))); NEXT(3);
        // ---- copies
        case 44: c.setBoo(W(0), c.boo(W(1))); NEXT(2);
        // Int and real share one copy because the 32 bits move unchanged.
        case 45:
        case 46: c.setAna(W(0), c.ana(W(1))); NEXT(2);
        case 47: tmr.tmr_write(W(0), tmr.tmr_read(W(1))); NEXT(2);
        case 48: msg.msg_set(W(0), W(1)); NEXT(2);
        // ---- sub-program calls
        case 50:
        case 51:
        case 52:
        case 53:
        case 54: {
            // Closing before the call leaves the list for the callee, which reads it with cases
            // 170 to 174. The callee's own pushes start at slot 0 again and overwrite it, so it
            // has to fetch its parameters before pushing.
            CLOSE_LIST();
            if (iCall(uBase | uAt, op, W(1)) != 0) END_WITH(0);
            uint16_t d = W(0);
            // RET_SUB is 32 raw bits, and the opcode decides how to read them. For a message it
            // holds a message number, whose text is copied.
            switch (op) {
            case 50: c.setBoo(d, RET_SUB & 0xFFu); break;
            case 51:
            case 52: c.setAna(d, RET_SUB); break;
            case 53: tmr.tmr_write(d, RET_SUB); break;
            default: msg.msg_set(d, uint16_t(RET_SUB)); break;
            }
            NEXT(2);
        }
        // ---- indexed: the variable number is the base plus the index's
        // low 16 bits, taken as 16 bits; outside its kind it reads 0 and is
        // not written.
        case 55: {
            // The 16-bit sum lets a negative index count down: base 10 with index -1 is 10 + 65535
            // = 65545, which is cut to 9.
            uint16_t n = uint16_t(W(1) + uint16_t(c.ana(W(2))));
            c.setBoo(W(0), c.cBoo(n));
            NEXT(3);
        }
        case 56:
        case 57: {
            uint16_t n = uint16_t(W(1) + uint16_t(c.ana(W(2))));
            c.setAna(W(0), c.cAna(n));
            NEXT(3);
        }
        case 58: {
            uint16_t n = uint16_t(W(1) + uint16_t(c.ana(W(2))));
            tmr.tmr_write(W(0), c.bTmr(n) ? tmr.tmr_read(n) : 0);
            NEXT(3);
        }
        case 59: {
            uint16_t n = uint16_t(W(1) + uint16_t(c.ana(W(2))));
            if (c.bMsg(n))
                msg.msg_set(W(0), n);
            else
                msg.msg_write(W(0), 0, nullptr);
            NEXT(3);
        }
        case 60: {
            // In the stores the base is operand 0, the index operand 1 and the value operand 2; in
            // the loads above, base and index are operands 1 and 2.
            uint16_t n = uint16_t(W(0) + uint16_t(c.ana(W(1))));
            if (c.bBoo(n)) c.setBoo(n, c.boo(W(2)));
            NEXT(3);
        }
        case 61:
        case 62: {
            uint16_t n = uint16_t(W(0) + uint16_t(c.ana(W(1))));
            if (c.bAna(n)) c.setAna(n, c.ana(W(2)));
            NEXT(3);
        }
        case 63: {
            uint16_t n = uint16_t(W(0) + uint16_t(c.ana(W(1))));
            if (c.bTmr(n)) tmr.tmr_write(n, tmr.tmr_read(W(2)));
            NEXT(3);
        }
        case 64: {
            uint16_t n = uint16_t(W(0) + uint16_t(c.ana(W(1))));
            if (c.bMsg(n)) msg.msg_set(n, W(2));
            NEXT(3);
        }
        // ---- jumps and ends
        case 65: JUMP(2, c.boo(W(0)) != 0, W(1));
        case 66: JUMP(2, c.boo(W(0)) == 0, W(1));
        case 67: JUMP(1, true, W(0));
        case 68:
        case 234: END_WITH(0);
        // ---- parameter pushes
        case 69:
        case 70:
        case 243:
            // Untyped (type 0): for routines that read the numbers only; an
            // I/O call then sees no type rather than an earlier call's.
            PUSH(W(0), 0);
            NEXT(1);
        // A push stores the variable's number, not its value, together with its type.
        case 71: PUSH(W(0), PT_BOOL); NEXT(1);
        case 72: PUSH(W(0), PT_DINT); NEXT(1);
        case 73: PUSH(W(0), PT_REAL); NEXT(1);
        case 74: PUSH(W(0), PT_TIME); NEXT(1);
        case 75: PUSH(W(0), PT_STRING); NEXT(1);
        case 76: NEXT(1);
        // ---- conditions
        case 77: END_WITH(c.boo(W(1)) == 0);
        // These follow the operand layout of the comparisons above but leave operand 0 unread: the
        // result becomes the return value of tic_dec instead of going to a cell.
        case 78: END_WITH(c.i(W(1)) < c.i(W(2)));
        case 79: END_WITH(c.r(W(1)) < c.r(W(2)));
        case 80: END_WITH(tmr.tmr_read(W(1)) < tmr.tmr_read(W(2)));
        case 81: END_WITH(msg.msg_lexcmp(W(1), W(2)) == 2);
        case 82: END_WITH(c.i(W(1)) > c.i(W(2)));
        case 83: END_WITH(c.r(W(1)) > c.r(W(2)));
        case 84: END_WITH(tmr.tmr_read(W(1)) > tmr.tmr_read(W(2)));
        case 85: END_WITH(msg.msg_lexcmp(W(1), W(2)) == 4);
        case 86: END_WITH(c.i(W(1)) <= c.i(W(2)));
        case 87: END_WITH(c.r(W(1)) <= c.r(W(2)));
        case 88: END_WITH(tmr.tmr_read(W(1)) <= tmr.tmr_read(W(2)));
        case 89: END_WITH(msg.msg_lexcmp(W(1), W(2)) != 4);
        case 90: END_WITH(c.i(W(1)) >= c.i(W(2)));
        case 91: END_WITH(c.r(W(1)) >= c.r(W(2)));
        case 92: END_WITH(tmr.tmr_read(W(1)) >= tmr.tmr_read(W(2)));
        case 93: END_WITH(msg.msg_lexcmp(W(1), W(2)) != 2);
        case 94: END_WITH(c.i(W(1)) == c.i(W(2)));
        case 95: END_WITH(c.r(W(1)) == c.r(W(2)));
        case 96: END_WITH(tmr.tmr_read(W(1)) == tmr.tmr_read(W(2)));
        case 97: END_WITH(msg.msg_equ(W(1), W(2)) != 0);
        case 98: END_WITH(c.boo(W(1)) == c.boo(W(2)));
        case 99: END_WITH(c.i(W(1)) != c.i(W(2)));
        case 100: END_WITH(c.r(W(1)) != c.r(W(2)));
        case 101: END_WITH(tmr.tmr_read(W(1)) != tmr.tmr_read(W(2)));
        case 102: END_WITH(msg.msg_equ(W(1), W(2)) == 0);
        case 103: END_WITH(c.boo(W(1)) != c.boo(W(2)));
        case 104: END_WITH(c.boo(W(1)) | c.boo(W(2)));
        case 105: END_WITH(c.boo(W(1)) & c.boo(W(2)));
        case 106: END_WITH(c.boo(W(1)) ^ c.boo(W(2)));
        case 107:
        case 180: END_WITH(c.boo(W(1)));
        case 108:
            CLOSE_LIST();
            if (iCall(uBase | uAt, op, W(1)) != 0) END_WITH(0);
            // Unlike case 50, the sub-program's boolean ends this level as its condition value.
            END_WITH(int32_t(RET_SUB & 0xFFu));
        case 109: {
            uint16_t n = uint16_t(W(1) + uint16_t(c.ana(W(2))));
            END_WITH(c.cBoo(n));
        }
        // ---- destination-marking forms: enter the destination, then the
        // base instruction (the indexed stores enter the indexed variable)
        case 110: case 111: case 112: case 113: case 114: case 115: case 116: case 117: case 118:
        case 119: case 120: case 121: case 122: case 123: case 124: case 125: case 126: case 127:
        case 128: case 129: case 130: case 131: case 132: case 133: case 134: case 135: case 136:
        case 137: case 138: case 139: case 140: case 141: case 142: case 143: case 144: case 145:
        case 146: case 147: case 148: case 149: case 150: case 151: case 152: case 153: case 154:
        case 156: case 157: case 159: case 161: case 162: case 163: case 164: case 166: case 167:
        case 168: case 169: {
            uint8_t uBaseOp = pbc_detail::MARKING_BASE[op - 110];
            uint16_t d = W(0);
            // Bases from 60 up are the indexed stores, where the variable really written is base
            // plus index; the sum is formed as in the store itself.
            if (uBaseOp >= 60) d = uint16_t(d + uint16_t(c.ana(W(1))));
            k_.memory.vOutputRef(MARK_KIND[op - 110], d);
            // Only the opcode changes. uAt and q stay, so a marking form must have the same
            // operands as its base, whose case then also steps over them.
            op = uBaseOp;
            goto dispatch;
        }
        // ---- parameters and results of a sub-program
        case 170:
        case 171:
        case 172:
        case 173:
        case 174: {
            uint16_t m = W(1);
            // Parameters are numbered from 1. One outside the list becomes number 0, which the
            // checked reads below turn into 0 or an empty text. The variable is read now, so a
            // change made since the push is seen.
            uint16_t n = m >= 1 && m <= PARAM_SLOTS ? P_NUM[m - 1] : 0;
            uint16_t d = W(0);
            switch (op) {
            case 170: c.setBoo(d, c.cBoo(n)); break;
            case 171:
            case 172: c.setAna(d, c.cAna(n)); break;
            case 173: tmr.tmr_write(d, c.bTmr(n) ? tmr.tmr_read(n) : 0); break;
            default:
                if (c.bMsg(n))
                    msg.msg_set(d, n);
                else
                    msg.msg_write(d, 0, nullptr);
                break;
            }
            NEXT(2);
        }
        // Setting the result does not end the sub-program; the code goes on, and a later one of
        // these replaces it.
        case 175: RET_SUB = c.boo(W(1)); NEXT(2);
        case 176:
        case 177: RET_SUB = c.ana(W(1)); NEXT(2);
        case 178: RET_SUB = tmr.tmr_read(W(1)); NEXT(2);
        case 179: RET_SUB = W(1); NEXT(2);
        // ---- block outputs: d o n m
        case 181:
        case 182:
        case 183:
        case 184:
        case 185: {
            // The operands come as d, o, n, m, while fbl_readpa takes n, m, o.
            ArgWord w = k_.binding.fbl_readpa(W(2), W(3), W(1));
            uint16_t d = W(0);
            switch (op) {
            case 181: c.setBoo(d, uint32_t(w) & 0xFFu); break;
            case 182:
            case 183: c.setAna(d, uint32_t(w)); break;
            case 184: tmr.tmr_write(d, uint32_t(w)); break;
            default: vTextResult(d, w); break;
            }
            NEXT(4);
        }
        // ---- charts, timers, program status, system and I/O calls
        case 187:
        case 188:
        case 189:
        case 190:
            CLOSE_LIST();
            // Opcodes 187 to 190 become actions 0 to 3. The handlers in parts are optional;
            // without this one the instruction does nothing.
            if (k_.parts.chartControl) k_.parts.chartControl(uint8_t(op - 187), uint8_t(P_NUM[0]));
            NEXT(0);
        case 191:
            CLOSE_LIST();
            tmr.tmr_active(P_NUM[0]);
            NEXT(0);
        case 192:
            CLOSE_LIST();
            tmr.tmr_deactive(P_NUM[0]);
            NEXT(0);
        // The marking form of case 193: it enters the destination and then falls through to the
        // same work.
        case 200: k_.memory.vOutputRef(KIND_ANA, W(0)); [[fallthrough]];
        case 193:
            CLOSE_LIST();
            c.setAna(W(0), k_.parts.programStatus ? k_.parts.programStatus(uint8_t(P_NUM[0])) : 0u);
            NEXT(1);
        case 194:
            CLOSE_LIST();
            // The pushed numbers name analogs, and their values are what sys_call gets.
            c.setAna(W(0), k_.memory.sys_call(c.cAna(P_NUM[0]), c.cAna(P_NUM[1])));
            NEXT(1);
        case 195: {
            CLOSE_LIST();
            // The type of the first push selects the kind. A timer or an untyped push gives 0,
            // which is recorded as an error, and the destination keeps its value.
            uint8_t uKind = P_TYP[0] == PT_BOOL                         ? KIND_BOO
                            : P_TYP[0] == PT_DINT || P_TYP[0] == PT_REAL ? KIND_ANA
                            : P_TYP[0] == PT_STRING                      ? KIND_MSG
                                                                         : 0;
            if (uKind == 0) {
                sys_err(KER_IO_TYPE, 1);
                NEXT(1);
            }
            // The third pushed value is passed before the second.
            uint32_t v = k_.parts.iosOperate ? k_.parts.iosOperate(uKind, P_NUM[0], int32_t(c.cAna(P_NUM[2])),
                                                                   int32_t(c.cAna(P_NUM[1])))
                                             : 0u;
            // Its result goes to an analog; the image check could not know
            // the kind of this operand, so its number is checked here.
            if (c.bAna(W(0))) c.setAna(W(0), v);
            NEXT(1);
        }
        case 196:
        case 197: {
            CLOSE_LIST();
            uint16_t nx = P_NUM[0], ny = P_NUM[1];
            uint8_t x = c.cBoo(nx), y = c.cBoo(ny);
            // x is the present value and y the one remembered from the last run: 196 finds a
            // falling edge, 197 a rising one. With x = 1 and y = 0, case 197 stores 1 and sets y
            // to 1, so the next run stores 0. Both are read before anything is written, so the
            // destination may be one of them.
            bool bEdge = op == 196 ? (x == 0 && y != 0) : (x != 0 && y == 0);
            c.setBoo(W(0), bEdge);
            if (c.bBoo(ny)) c.setBoo(ny, x);
            NEXT(1);
        }
        // ---- conversions: d e s
        case 205:
        case 207: {
            uint16_t uSource = P_NUM[0];
            CLOSE_LIST();
            if (op == 207) {
                uint16_t e = W(1);
                // Records which output the conversion writes. For other kinds an error is
                // recorded, and the conversion call below is still made.
                if (e == 1 || e == 2 || e == 5)
                    k_.memory.vOutputRef(e == 1 ? KIND_BOO : e == 2 ? KIND_ANA : KIND_MSG, W(0));
                else
                    sys_err(KER_CONVERSION, 7);
            }
            // A kind above 255 becomes 0, which tic_cnv refuses. A plain cast would turn 257 into
            // the valid kind 1.
            tic_cnv(uSource, W(0), uint8_t(W(1) > 0xFF ? 0 : W(1)), uint8_t(W(2) > 0xFF ? 0 : W(2)));
            NEXT(3);
        }
        // ---- chart steps
        case 208: c.setBoo(W(0), k_.parts.stepActive ? k_.parts.stepActive(W(1)) != 0 : 0u); NEXT(2);
        case 209: tmr.tmr_write(W(0), k_.parts.stepTime ? k_.parts.stepTime(W(1)) : 0u); NEXT(2);
        // ---- user functions: boolean, int, real, message, timer
        case 210:
        case 211:
        case 212:
        case 213:
        case 214: {
            CLOSE_LIST();
            // The types end with the 0 that CLOSE_LIST has just written.
            ArgWord w = k_.binding.usf_mic(W(1), P_NUM, P_TYP);
            uint16_t d = W(0);
            // Here 213 is the message and 214 the timer, the other way round from cases 53 and 54.
            switch (op) {
            case 210: c.setBoo(d, uint32_t(w) & 0xFFu); break;
            case 211:
            case 212: c.setAna(d, uint32_t(w)); break;
            case 213: vTextResult(d, w); break;
            default: tmr.tmr_write(d, uint32_t(w)); break;
            }
            NEXT(2);
        }
        // ---- standard functions: boolean, int, real, message
        case 221:
        case 222:
        case 223:
        case 224: {
            CLOSE_LIST();
            ArgWord w = usf_std(k_, W(1), P_NUM, P_TYP);
            uint16_t d = W(0);
            switch (op) {
            case 221: c.setBoo(d, uint32_t(w) & 0xFFu); break;
            case 222:
            case 223: c.setAna(d, uint32_t(w)); break;
            default: vTextResult(d, w); break;
            }
            NEXT(2);
        }
        // ---- function blocks: n m
        case 232:
            CLOSE_LIST();
            k_.binding.fbl_active(W(0), W(1), P_NUM, P_TYP);
            NEXT(2);
        case 233:
            CLOSE_LIST();
            k_.binding.fbl_std(W(0), W(1), P_NUM);
            NEXT(2);
        // ---- breakpoints
        case 240:
        case 241:
        case 242:
            // Ends this level without an error and without setting the halt flag here, so on its
            // own it does not stop a calling level.
            if (k_.parts.breakpoint) k_.parts.breakpoint(uBase | uAt);
            END_WITH(0);
        case 244: tmr.tmr_duplicate(W(0), W(1)); NEXT(2);
        default:
            // The form table and this switch disagree: halt rather than
            // skip an instruction.
            _errmic(uBase | uAt, op);
            END_WITH(0);
        }
        // Not reached: every case steps or ends; a case that only breaks
        // still moves on by its form.
        uAt += 2u + 2u * uWords;
    }

done:
#undef W
#undef END_WITH
#undef CLOSE_LIST
#undef PUSH
#undef NEXT
#undef JUMP
    // Each level adds its own count, so a sub-program's instructions are already in uExecuted when
    // its caller gets here.
    uExecuted += uRan;
    return lResult;
}

// Converts variable s of kind sKind into variable d of kind e. The first switch turns the source
// into all the forms a destination may want, and the second stores the one that fits; pairs with a
// direct route return from the first switch.
void Interpreter::tic_cnv(uint16_t s, uint16_t d, uint8_t e, uint8_t sKind) {
    // The error argument tells the two faults apart: 6 for a bad source kind, the source kind
    // itself (1 to 5) for a bad destination kind.
    if (sKind < 1 || sKind > 5) {
        sys_err(KER_CONVERSION, 6);
        return;
    }
    if (e < 1 || e > 5) {
        sys_err(KER_CONVERSION, sKind);
        return;
    }
    Cells c;
    if (!bCells(c)) return;
    TimerTable& tmr = k_.timers;
    MessageTable& msg = k_.messages;
    enum { BOO = 1, INT, REAL, TMR, MSG };

    // The source as the destination wants it.
    bool bTrue = false;
    int32_t lInt = 0;
    float fReal = 0.0f;
    uint32_t uMs = 0;
    switch (sKind) {
    case BOO: {
        uint8_t v = c.cBoo(s);
        if (e == BOO) {
            if (c.bBoo(d)) c.setBoo(d, v);
            return;
        }
        if (e == MSG) {
            if (v != 0)
                msg.msg_write(d, 4, "TRUE");
            else
                msg.msg_write(d, 5, "FALSE");
            return;
        }
        bTrue = v != 0;
        lInt = bTrue ? 1 : 0;
        fReal = bTrue ? 1.0f : 0.0f;
        // TRUE becomes a time of 1 ms.
        uMs = uint32_t(lInt);
        break;
    }
    case INT:
        lInt = int32_t(c.cAna(s));
        bTrue = lInt != 0;
        // Singles hold integers exactly only up to 2^24, so 16777217 becomes 16777216.
        fReal = float(lInt);
        uMs = uint32_t(lInt);
        break;
    case REAL:
        fReal = fBits(c.cAna(s));
        // Tested on the real, not on the truncated int: 0.4 is TRUE although its integer form is
        // 0.
        bTrue = fReal != 0.0f;
        lInt = lTrunc(fReal);
        uMs = uint32_t(lInt);
        break;
    case TMR:
        uMs = c.bTmr(s) ? tmr.tmr_read(s) : 0;
        if (e == MSG) {
            msg.msg_ttm(uMs, d);
            return;
        }
        bTrue = uMs != 0;
        lInt = int32_t(uMs);
        fReal = float(uMs);
        break;
    case MSG:
        if (e == MSG) {
            if (c.bMsg(s))
                msg.msg_set(d, s);
            else
                msg.msg_write(d, 0, nullptr);
            return;
        }
        if (e == REAL) {
            // msg_mtr delivers the bits of the real, so they are stored as they are; fReal stays
            // unset for a message source.
            uint32_t u = msg.msg_mtr(s);
            if (c.bAna(d)) c.setAna(d, u);
            return;
        }
        bTrue = msg.msg_mtb(s) != 0;
        lInt = msg.msg_mta(s);
        uMs = uint32_t(lInt);
        break;
    }
    switch (e) {
    case BOO:
        if (c.bBoo(d)) c.setBoo(d, bTrue);
        break;
    case INT:
        if (c.bAna(d)) c.setAna(d, uint32_t(lInt));
        break;
    case REAL:
        if (c.bAna(d)) c.setAna(d, uBits(fReal));
        break;
    case TMR:
        tmr.tmr_write(d, uMs);
        break;
    case MSG:
        // Int and real sources arrive here, both as an int, so a real of 2.9 is written as 2.
        msg.msg_atm(lInt, d);
        break;
    }
}

// Stops the application: sets the run mode, records the opcode and raises the flag that makes
// iCall end the levels above. It returns 0 so that tic_dec can pass that on as its result.
int32_t Interpreter::_errmic(uint32_t, uint16_t uOpcode) {
    k_.SYST->uRunMode = RUN_HALTED;
    sys_err(KER_INSTRUCTION, uOpcode);
    bHalted_ = true;
    return 0;
}

}  // namespace saltrune::plc
