// A row's traffic with the point database: the source into slot 0, the
// Operand into slot 41, and slot 0 to the destination as CastAs says.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "pod_master.hpp"
#include "pod_model.hpp"
#include "saltrune/clients/dbm_requests.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"

namespace saltrune::pod {

using namespace dbm;

// Asks for one store in 8 bytes, and 0x41 for a scaled integer. bStoreValue clears it when it
// makes that store; until a fitting one comes it stays set across rows.
uint8_t fUse64Bits = 0;

namespace {

// One exchange serves the register reads, the stores and, through its port, vPodPause.
Exchange _xPodEx{POD_ANSWER_WAIT_MS};

// A read request has always gone out as 28 bytes.
constexpr size_t READ_SEND_LEN = uSendLen(16);

// The one register of a good one-point answer, in place in the buffer.
struct RegValue {
    // p points into run.pMsg, so the value has to be taken out before the next read or store
    // reuses that buffer. n is less than the type's width when the answer is short.
    uint32_t uDesc = 0;
    uint32_t uType = 0;
    const uint8_t* p = nullptr;
    size_t n = 0;
    int32_t lWord() const {
        ByteReader r(p, n);
        return r.i32();
    }
    int64_t llWide() const {
        ByteReader r(p, n);
        return r.i64();
    }
    float fReal() const {
        ByteReader r(p, n);
        return r.f32();
    }
    double dReal() const {
        ByteReader r(p, n);
        return r.f64();
    }
    // A text register's characters, cut at 255.
    void vText(char (&s)[TEXT_SIZE]) const {
        // The limit is the smaller of n and 255, since a text that fills its field need not end in
        // a zero byte.
        const size_t k = strnlen(reinterpret_cast<const char*>(p), n < TEXT_SIZE - 1 ? n : TEXT_SIZE - 1);
        std::memcpy(s, p, k);
        s[k] = 0;
    }
    // The 32-bit value of an integer register; UINT32 unsigned.
    int64_t llInteger() const {
        // A word of 0xFFFFFFFF gives 4294967295 for UINT32 and -1 for the other types.
        return uType == PT_UINT32 ? static_cast<int64_t>(static_cast<uint32_t>(lWord())) : lWord();
    }
};

// Functions that take a missing source register as 0 without a word.
bool bQuietSource(uint8_t f) {
    // The list decides about the log line in bFetchSource alone; the source becomes 0 either way.
    static constexpr uint8_t kQuiet[] = {25, 29, 33, 34, 41, 42, 43, 44, 48, 49, 65,
                                         75, 76, 81, 92, 103, 127, 131, 132, 140, 141, 143};
    for (uint8_t q : kQuiet)
        if (q == f) return true;
    return false;
}

// One register of the served RTU: its answer judged; the value points
// into run.pMsg.
ssize_t lReadRegister(PodRun& run, int32_t lAddress, RegValue& v) {
    const ssize_t n = lPodReadTyped(run, lAddress, 1);
    // Negative codes pass through with v untouched, so callers have to test them before they look
    // at v.
    if (n < 0) return n;
    ByteReader r = run.pMsg->received(static_cast<size_t>(n));
    r.bSkip(DbmReadRequest::SIZE);
    v.uDesc = r.u32();
    v.uType = PointDescriptor::uType(v.uDesc);
    // Scalars take a 4-byte field whatever their own size. A type without a width leaves v with
    // its type but no bytes, so that the callers can still report it.
    const size_t w = bIsScalar(v.uType) ? 4 : uStoreWidth(v.uType);
    if (!r.bOk() || w == 0) {
        v.p = nullptr;
        v.n = 0;
        return n;
    }
    // A value the answer cuts short reads as zeros past its end.
    v.p = run.pMsg->abData + r.uPos();
    v.n = r.uLeft() < w ? r.uLeft() : w;
    return n;
}

// A register value as the source (slot 0); false for an unusable type.
bool bSourceFromRegister(const RegValue& v) {
    // True goes in as -1. UINT32 goes in as signed, so 4000000000 arrives as -294967296. An
    // unusable type leaves slot 0 as it was.
    switch (v.uType) {
    case PT_BOOLEAN: vPutInt(0, v.lWord() != 0 ? -1 : 0); return true;
    case PT_SINT8:
    case PT_UINT8:
    case PT_SINT16:
    case PT_UINT16:
    case PT_SINT32:
    case PT_UINT32: vPutInt(0, v.lWord()); return true;
    case PT_REAL32: vPutReal(0, v.fReal()); return true;
    case PT_STRING32:
    case PT_STRING256: {
        char s[TEXT_SIZE];
        v.vText(s);
        vPutText(0, s);
        return true;
    }
    case PT_REAL64: vPutDouble(0, v.dReal()); return true;
    case PT_LONG64:
    case PT_ULONG64: vPutLong(0, v.llWide()); return true;
    default: return false;
    }
}

// The message of a register operand that slot 0's type cannot take.
const char* sNotType(uint32_t t) {
    switch (t) {
    case PT_REAL32: return "NotFloat";
    case PT_BOOLEAN: return "NotBool";
    case PT_SINT8:
    case PT_UINT8: return "NotChar";
    case PT_STRING32:
    case PT_STRING256: return "NotString";
    case PT_REAL64: return "NotDouble";
    case PT_LONG64:
    case PT_ULONG64: return "NotLongLong";
    default: return "NotInt";
    }
}

// A register operand into slot 41 in the type uTo; false when the
// register's type is not one a value can come from (slot 41 unchanged).
bool bOperandFromRegister(const RegValue& v, uint8_t uTo, int iRow) {
    // The outer cases go by the register's type, the inner tests by the wanted one. uTo has to be
    // a stack type, because the last else treats whatever is left as LONG64.
    constexpr int S = SLOT_OPERAND;
    char s[TEXT_SIZE];
    switch (v.uType) {
    case PT_REAL32: {
        // As text a real gets six significant digits, so 1234567.0 becomes "1.23457e+06".
        const float f = v.fReal();
        if (uTo == PT_SINT32) vPutInt(S, lTrunc32(f));
        else if (uTo == PT_REAL32) vPutReal(S, f);
        else if (uTo == PT_STRING256) std::snprintf(s, sizeof s, "%g", static_cast<double>(f)), vPutText(S, s);
        else if (uTo == PT_REAL64) vPutDouble(S, f);
        else vPutLong(S, llTrunc64(f));
        return true;
    }
    case PT_BOOLEAN: {
        const int32_t w = v.lWord();
        if (uTo == PT_SINT32) vPutInt(S, w != 0 ? -1 : 0);
        else if (uTo == PT_REAL32) vPutReal(S, w != 0 ? -1.0f : 0.0f);
        else if (uTo == PT_STRING256) vPutText(S, w != 0 ? " ON " : " OFF ");
        else if (uTo == PT_REAL64) vPutDouble(S, w);
        else vPutLong(S, w);
        return true;
    }
    case PT_SINT8:
    case PT_UINT8:
    case PT_SINT16:
    case PT_UINT16:
    case PT_SINT32:
    case PT_UINT32: {
        // Held in 64 bits so that a UINT32 above 2147483647 stays positive as a real or a long. As
        // SINT32 or text, 4294967295 turns into -1.
        const int64_t w = v.llInteger();
        if (uTo == PT_SINT32) vPutInt(S, static_cast<int32_t>(w));
        else if (uTo == PT_REAL32) vPutReal(S, static_cast<float>(w));
        else if (uTo == PT_STRING256) {
            // An 8-bit register is shown as its character: 65 gives "A", while a 16-bit one gives
            // "65".
            if (v.uType == PT_SINT8 || v.uType == PT_UINT8)
                std::snprintf(s, sizeof s, "%c", static_cast<char>(w));
            else
                std::snprintf(s, sizeof s, "%d", static_cast<int32_t>(w));
            vPutText(S, s);
        } else if (uTo == PT_REAL64) vPutDouble(S, static_cast<double>(w));
        else vPutLong(S, w);
        return true;
    }
    case PT_STRING32:
    case PT_STRING256:
        v.vText(s);
        if (uTo == PT_SINT32) vPutInt(S, lTextToInt(s));
        else if (uTo == PT_REAL32) vPutReal(S, static_cast<float>(dTextToReal(s)));
        else if (uTo == PT_STRING256) vPutText(S, s);
        else if (uTo == PT_REAL64) vPutDouble(S, dTextToReal(s));
        else vPutLong(S, llTextToLong(s));
        return true;
    case PT_REAL64: {
        const double d = v.dReal();
        if (uTo == PT_SINT32) vPutInt(S, lTrunc32(d));
        else if (uTo == PT_REAL32) vPutReal(S, static_cast<float>(d));
        else if (uTo == PT_STRING256) std::snprintf(s, sizeof s, "%g", d), vPutText(S, s);
        else if (uTo == PT_REAL64) vPutDouble(S, d);
        else vPutLong(S, llTrunc64(d));
        return true;
    }
    case PT_LONG64:
    case PT_ULONG64: {
        const int64_t l = v.llWide();
        // Keeps the low 32 bits, so 4294967301 becomes 5.
        if (uTo == PT_SINT32) vPutInt(S, static_cast<int32_t>(static_cast<uint64_t>(l)));
        else if (uTo == PT_REAL32) vPutReal(S, static_cast<float>(l));
        else if (uTo == PT_STRING256)
            std::snprintf(s, sizeof s, "%lld", static_cast<long long>(l)), vPutText(S, s);
        else if (uTo == PT_REAL64) vPutDouble(S, static_cast<double>(l));
        else vPutLong(S, l);
        return true;
    }
    default:
        vVxDiagLog(DIAG_STATUS, "POD_ERR(Row=%d) Unknown OperndRtdbType=%u", iRow, v.uType);
        return false;
    }
}

// Slot 41 takes a value of its own type, then slot 0's type (or keeps its
// own for AssignVal, which hands that type to slot 0).
void vOperandValue(PodRun& run, uint8_t uOwn) {
    // Expects slot 41 already filled in type uOwn. For function 41 it stays that way and fLastType
    // moves to it; for the others fLastType stays and slot 41 is converted in place.
    if (run.bFunctionCode == 41) {
        _xStack.fLastType = uOwn;
        return;
    }
    if (_xStack.fLastType == PT_STRING256 && uOwn != PT_STRING256) {
        // An operand shown as text takes the short renderings.
        char s[TEXT_SIZE];
        vSlotOperandText(SLOT_OPERAND, s);
        vPutText(SLOT_OPERAND, s);
        return;
    }
    vConvertSlot(SLOT_OPERAND, _xStack.fLastType);
}

// Slot 41 from a slot or register number; false: the run ends.
bool bOperandFromAddress(PodRun& run, int32_t lAddr) {
    const int iRow = static_cast<int>(run.uRow);
    // -5 means slot 5. Numbers outside -1 to -USER_SLOTS, 0 included, are read as registers.
    if (lAddr <= -1 && lAddr >= -USER_SLOTS) {
        const int k = -lAddr;
        const uint8_t t = _xStack.abLastType[k];
        if (!bStackType(t)) {
            vVxDiagLog(DIAG_STATUS, "POD_OPERAND(%d) Get determine Type %d? Set to Integer", iRow, t);
            _xStack.abLastType[k] = PT_SINT32;
            return true;
        }
        switch (t) {
        case PT_REAL32: vPutReal(SLOT_OPERAND, _xStack.afStack[k]); break;
        case PT_REAL64: vPutDouble(SLOT_OPERAND, _xStack.aFStack[k]); break;
        case PT_LONG64: vPutLong(SLOT_OPERAND, _xStack.aLStack[k]); break;
        case PT_STRING256: vPutText(SLOT_OPERAND, _xStack.aSStack[k]); break;
        default: vPutInt(SLOT_OPERAND, _xStack.alStack[k]); break;
        }
        vOperandValue(run, t);
        return true;
    }
    RegValue v;
    const ssize_t n = lReadRegister(run, lAddr, v);
    // A failed send or receive ends the run, while a refusal further down carries on with 0.
    if (n == POD_READ_SEND) {
        saltrune::vDiagLogEach(DIAG_STATUS, "POD_ERR: msgsnd(%d): %m", iRow);
        return false;
    }
    if (n == POD_READ_RECV) {
        saltrune::vDiagLogEach(DIAG_STATUS, "POD_ERR: msgRcv(%d): %m", iRow);
        return false;
    }
    const uint8_t uTo = run.bFunctionCode == 41 ? uint8_t{PT_SINT32} : _xStack.fLastType;
    if (n == POD_READ_REFUSED) {
        vPutInt(SLOT_OPERAND, 0);
        // The 0 still goes through the type step, so beside a text or real source it takes that
        // type.
        vOperandValue(run, PT_SINT32);
        return true;
    }
    // vOperandValue is bypassed here: the register is converted straight to its stack type, and
    // fLastType moves only if that worked.
    if (run.bFunctionCode == 41) {
        // AssignVal keeps the register's own stack type.
        if (bOperandFromRegister(v, uStackTypeOf(v.uType), iRow)) _xStack.fLastType = uStackTypeOf(v.uType);
        return true;
    }
    if (!bStackType(uTo)) {
        vVxDiagLog(DIAG_STATUS, "POD_ERR: fLastType = %d? %s", uTo, sNotType(v.uType));
        return true;
    }
    // The result can be dropped: an unusable type has been logged by then, and the row runs on
    // with slot 41 unchanged.
    bOperandFromRegister(v, uTo, iRow);
    return true;
}

// In the first run of "$" every "$" followed by another becomes a blank
// and the last one a vertical bar.
void vDollarsToBar(char* s) {
    // "A$$B$" becomes "A |B$": the first of the pair turns blank, the second becomes the bar, and
    // the loop ends at B.
    char* p = std::strchr(s, '$');
    if (!p) return;
    for (; p[0] == '$'; ++p) p[0] = p[1] == '$' ? ' ' : '|';
}

// Scalar field bytes for a register store.
void vPut32(uint8_t (&f)[8], uint32_t v) {
    ByteWriter w(f, 4);
    w.u32(v);
}
void vPut64(uint8_t (&f)[8], uint64_t v) {
    ByteWriter w(f, 8);
    w.u64(v);
}

// The text slot 0 gives a text register.
void vRegisterText(char (&s)[TEXT_SIZE]) {
    // The widths pad on the left: a real 2.5 becomes nine blanks and "2.5", a long 42 fourteen
    // blanks and "42". Plain integers get no padding.
    switch (_xStack.fLastType) {
    case PT_REAL32: std::snprintf(s, sizeof s, "%12.8g", static_cast<double>(_xStack.afStack[0])); break;
    case PT_REAL64: std::snprintf(s, sizeof s, "%15.10G", _xStack.aFStack[0]); break;
    case PT_LONG64: std::snprintf(s, sizeof s, "%16lld", static_cast<long long>(_xStack.aLStack[0])); break;
    case PT_STRING256: std::snprintf(s, sizeof s, "%s", _xStack.aSStack[0]); break;
    default: std::snprintf(s, sizeof s, "%d", _xStack.alStack[0]); break;
    }
}

// Characters per point of a text spread over non-text registers; 0 for a
// type that takes no value.
size_t uCharsPerPoint(uint8_t c) {
    switch (c) {
    case PT_BOOLEAN: return 0;
    case PT_SINT8:
    case PT_UINT8: return 1;
    case PT_SINT16:
    case PT_UINT16: return 2;
    case PT_SINT32:
    case PT_UINT32:
    case PT_REAL32: return 4;
    case PT_REAL64:
    case PT_LONG64:
    case PT_ULONG64: return 8;
    default: return 0;
    }
}

bool bStorable(uint8_t c) {
    // Relies on the order of the PT_ numbers: codes between PT_UINT16 and PT_SINT32, and between
    // PT_STRING256 and PT_REAL64, are refused. A new type number inside one of the ranges counts
    // as storable at once.
    return (c >= PT_BOOLEAN && c <= PT_UINT16) || (c >= PT_SINT32 && c <= PT_STRING256) ||
           (c >= PT_REAL64 && c <= PT_ULONG64);
}

// Slot 0 as CastAs c into the write request; false when it carries nothing.
bool bStoreValue(PodRun& run, WriteRequest& q, uint8_t c) {
    // t is what slot 0 holds, c what the register takes. Text sources are handled first, then text
    // destinations, then the 8-byte form, and last the plain numeric cases.
    const uint8_t t = _xStack.fLastType;
    uint8_t f[8] = {};
    if (t == PT_STRING256) {
        const char* s = _xStack.aSStack[0];
        const size_t n = strnlen(s, TEXT_SIZE - 1);
        if (c == PT_BOOLEAN) {
            vPut32(f, static_cast<uint32_t>(lTextToInt(s)));
            return q.bPoint(f, 4);
        }
        if (c == PT_STRING32 || c == PT_STRING256) {
            // Zero filled, so a short text is padded. A text of 32 characters or more fills a
            // STRING32 field to its end, with no closing zero.
            uint8_t b[TEXT_SIZE] = {};
            const size_t w = c == PT_STRING32 ? 32 : 256;
            std::memcpy(b, s, n < w ? n : w);
            return q.bPoint(b, w);
        }
        const size_t k = uCharsPerPoint(c);
        if (k == 0 || n == 0) return false;
        // Points that carry 1, 2 or 4 characters still take 4-byte fields. "ABCDE" into SINT16
        // makes three points, "AB", "CD" and "E", with the unused bytes zero.
        const size_t width = k == 8 ? 8 : 4;
        for (size_t at = 0; at < n; at += k) {
            uint8_t b[8] = {};
            std::memcpy(b, s + at, n - at < k ? n - at : k);
            if (!q.bPoint(b, width)) return false;
        }
        return true;
    }
    if (c == PT_STRING32 || c == PT_STRING256) {
        char s[TEXT_SIZE];
        vRegisterText(s);
        uint8_t b[TEXT_SIZE] = {};
        const size_t w = c == PT_STRING32 ? 32 : 256;
        const size_t n = strnlen(s, w);
        std::memcpy(b, s, n);
        return q.bPoint(b, w);
    }
    const int32_t l = _xStack.alStack[0];
    const float r = _xStack.afStack[0];
    const double d = _xStack.aFStack[0];
    const int64_t ll = _xStack.aLStack[0];
    // Get Time's flag: this store goes out as 8 bytes.
    if (fUse64Bits && ((t == PT_SINT32 && (c == PT_SINT32 || c == PT_UINT32)) ||
                       (c == PT_REAL32 && (t == PT_REAL32 || t == PT_REAL64 || t == PT_LONG64)))) {
        // Gets here with an integer for a 32-bit integer register, or with a real or long for a
        // REAL32 one. The point goes out twice as wide as its type.
        if (t == PT_SINT32) {
            // Widened before the multiplication, as l * 1000 would overflow 32 bits above 2147483.
            // With l = 5 and 250 in slot 41 the value is 5250.
            const int64_t v = fUse64Bits == 0x41 ? static_cast<int64_t>(l) * 1000 + _xStack.alStack[SLOT_OPERAND]
                                                 : static_cast<int64_t>(l);
            vPut64(f, static_cast<uint64_t>(v));
        } else {
            // A real destination gets the bits of a double. memcpy hands over the pattern
            // unchanged, where a cast would convert the number.
            const double v = t == PT_REAL32 ? r : t == PT_REAL64 ? d : static_cast<double>(ll);
            uint64_t u;
            std::memcpy(&u, &v, 8);
            vPut64(f, u);
        }
        // Good for one store: those that do not fit the test above leave the flag set for a later
        // one.
        fUse64Bits = 0;
        return q.bPoint(f, 8);
    }
    // The integer part of any type, for the integer registers.
    const int64_t whole = t == PT_SINT32 ? l : t == PT_REAL32 ? llTrunc64(r) : t == PT_REAL64 ? llTrunc64(d) : ll;
    switch (c) {
    case PT_BOOLEAN: {
        // The stack's -1 for true goes out as 1, and so does a fraction such as 0.5, since reals
        // are compared with zero and not truncated.
        const bool b = t == PT_REAL32 ? r != 0.0f : t == PT_REAL64 ? d != 0.0 : t == PT_LONG64 ? ll != 0 : l != 0;
        vPut32(f, b ? 1 : 0);
        return q.bPoint(f, 4);
    }
    case PT_SINT8:
    // Keeps the low 8 bits: 300 goes out as 44 and -1 as 255.
    case PT_UINT8: vPut32(f, static_cast<uint32_t>(whole) & 0xFF); return q.bPoint(f, 4);
    case PT_SINT16:
    case PT_UINT16: vPut32(f, static_cast<uint32_t>(whole) & 0xFFFF); return q.bPoint(f, 4);
    case PT_SINT32:
    case PT_UINT32:
        // Reals go through the 32-bit conversion here rather than having the upper half of whole
        // cut off; a long does keep just its low 32 bits.
        vPut32(f, t == PT_REAL32 || t == PT_REAL64 ? static_cast<uint32_t>(lTrunc32(t == PT_REAL32 ? r : d))
                                                    : static_cast<uint32_t>(whole));
        return q.bPoint(f, 4);
    case PT_REAL32: {
        const float v = t == PT_REAL32 ? r : t == PT_REAL64 ? static_cast<float>(d) : t == PT_LONG64
                                                                                     ? static_cast<float>(ll)
                                                                                     : static_cast<float>(l);
        uint32_t u;
        std::memcpy(&u, &v, 4);
        vPut32(f, u);
        return q.bPoint(f, 4);
    }
    case PT_REAL64: {
        const double v = t == PT_REAL32 ? r : t == PT_REAL64 ? d : t == PT_LONG64 ? static_cast<double>(ll) : l;
        uint64_t u;
        std::memcpy(&u, &v, 8);
        vPut64(f, u);
        return q.bPoint(f, 8);
    }
    case PT_LONG64:
    case PT_ULONG64: vPut64(f, static_cast<uint64_t>(whole)); return q.bPoint(f, 8);
    default: (void)run; return false;
    }
}

}  // namespace

Exchange& xPodExchange() { return _xPodEx; }
void vSetPodPort(MsgPort* p) { _xPodEx.vSetPort(p); }

ssize_t lPodReadTyped(PodRun& run, int32_t lAddress, int32_t lCount) {
    // The request and its answer share run.pMsg, so a read destroys what the buffer held, earlier
    // RegValue bytes included.
    ModuleMessage& m = *run.pMsg;
    const int32_t iRtu = run.pRtu ? run.pRtu->lAddress : 0;
    const DbmReadRequest q{iRtu, lAddress, lCount};
    const size_t uSend = uReadRequest(m, MT_POD_DBM, _xPodEx.port().iOwnQid(), q, true, READ_SEND_LEN);
    AskOptions o;
    o.eFull = FullQueue::Retry;
    // A late answer about another register is not this one's.
    const ssize_t n = _xPodEx.lAskMatching(
        m, _iDbmMSQID, uSend, MSG_TEXT_MAX,
        [&](const ModuleMessage& a, ssize_t len) {
            // False keeps the wait going. A refusal is taken without a look at its address, and an
            // answer whose echo cannot be read is taken too and left to eJudge; otherwise the
            // address has to match.
            if (!bAnswerTo(a, CMD_READ_TYPED)) return false;
            if (bRefused(a)) return true;
            ByteReader r = a.received(static_cast<size_t>(len));
            DbmReadRequest echo;
            return !echo.bRead(r) || echo.iAddress == lAddress;
        },
        o);
    if (n == ASK_SEND_FAILED) return POD_READ_SEND;
    // Covers the remaining negative results of the wait, so callers need to know just three
    // failure codes.
    if (n < 0) return POD_READ_RECV;
    if (eJudge(m, n, DbmReadRequest::SIZE + 4) != Answer::Good) return POD_READ_REFUSED;
    return n;
}

uint8_t uStackTypeOf(uint32_t t) {
    // Folds the register types into the five the stack works with; booleans, small integers and
    // unknown codes become SINT32.
    switch (t) {
    case PT_REAL32: return PT_REAL32;
    case PT_STRING32:
    case PT_STRING256: return PT_STRING256;
    case PT_REAL64: return PT_REAL64;
    case PT_LONG64:
    case PT_ULONG64: return PT_LONG64;
    default: return PT_SINT32;
    }
}

bool bFetchSource(PodRun& run) {
    const int32_t lSrc = run.row.lSrc();
    const int iRow = static_cast<int>(run.uRow);
    if (lSrc < -USER_SLOTS) {
        vVxDiagLog(DIAG_STATUS, "POD_ERR: Cannot use Stack[%d]", lSrc);
        return false;
    }
    if (lSrc < 0) {
        const int k = -lSrc;
        uint8_t t = _xStack.abLastType[k];
        // A slot without a usable type is marked SINT32 from here on, and its integer form is
        // read.
        if (!bStackType(t)) _xStack.abLastType[k] = t = PT_SINT32;
        switch (t) {
        case PT_REAL32: vPutReal(0, _xStack.afStack[k]); break;
        case PT_REAL64: vPutDouble(0, _xStack.aFStack[k]); break;
        case PT_LONG64: vPutLong(0, _xStack.aLStack[k]); break;
        case PT_STRING256: vPutText(0, _xStack.aSStack[k]); break;
        default: vPutInt(0, _xStack.alStack[k]); break;
        }
        return true;
    }
    RegValue v;
    const ssize_t n = lReadRegister(run, lSrc, v);
    if (n == POD_READ_SEND) {
        saltrune::vDiagLogEach(DIAG_STATUS, "POD_ERR: msgsnd(%d): %m", iRow);
        return false;
    }
    if (n == POD_READ_RECV) {
        saltrune::vDiagLogEach(DIAG_STATUS, "POD_ERR: msgrcv(%d): %m", iRow);
        return false;
    }
    if (n == POD_READ_REFUSED) {
        vPutInt(0, 0);
        run.bQuality = 0;
        if (!bQuietSource(run.bFunctionCode))
            vVxDiagLog(DIAG_STATUS, "POD_ERR(Row=%d), Invalid SrcAddr=%d, forcing INT32=0", iRow, lSrc);
        return true;
    }
    // Register sources set the quality; a slot source leaves the value of an earlier row in place.
    run.bQuality = (v.uDesc & DESC_QUALITY) ? 1 : 0;
    // An unusable type is logged, and the row still runs with slot 0 as it was.
    if (!bSourceFromRegister(v))
        vVxDiagLog(DIAG_STATUS, "POD_ERR(Row=%d) %d/%d/0x%x Unknown SrcType=%u", iRow, lSrc, 1, v.uDesc, v.uType);
    return true;
}

bool bFetchOperand(PodRun& run) {
    const RowView& row = run.row;
    // Types 10, 2, 0 and 1 hold characters, while 8, 16 and 17 hold a binary word. 1 and 17 name a
    // slot or register to read; the others hold the value itself.
    switch (row.bOperType()) {
    case 10:
    case 2: {
        char s[13];
        vOperandText(row, s);
        if (row.bOperType() == 2) vDollarsToBar(s);
        // Text skips the conversion to slot 0's type, so slot 41 can hold text beside a numeric
        // source.
        vPutText(SLOT_OPERAND, s);
        if (run.bFunctionCode == 41) _xStack.fLastType = PT_STRING256;
        return true;
    }
    case 0: {
        char s[13];
        vOperandText(row, s);
        // A decimal point makes the constant a real: "12.5" is REAL32, "12" is SINT32.
        if (std::strchr(s, '.')) {
            vPutReal(SLOT_OPERAND, static_cast<float>(dTextToReal(s)));
            vOperandValue(run, PT_REAL32);
        } else {
            int32_t l;
            // A leading small x means hexadecimal: "x1F" is 31. Parsing as unsigned first lets
            // "xFFFFFFFF" become -1.
            if (s[0] == 'x') l = static_cast<int32_t>(std::strtoul(s + 1, nullptr, 16));
            else l = lTextToInt(s);
            vPutInt(SLOT_OPERAND, l);
            vOperandValue(run, PT_SINT32);
        }
        return true;
    }
    case 8: {
        ByteReader r(row.pOperand(), 4);
        vPutReal(SLOT_OPERAND, r.f32());
        vOperandValue(run, PT_REAL32);
        return true;
    }
    case 16:
        vPutInt(SLOT_OPERAND, row.lOperandWord());
        vOperandValue(run, PT_SINT32);
        return true;
    case 1: {
        char s[13];
        vOperandText(row, s);
        return bOperandFromAddress(run, lTextToInt(s));
    }
    case 17: return bOperandFromAddress(run, row.lOperandWord());
    default:
        // The row goes on after the log line, with slot 41 as it was before.
        vVxDiagLog(DIAG_STATUS, "POD_ERR[%u-Row%u]: Unknown OperType=%d", run.uPodNumber, run.uRow, row.bOperType());
        return true;
    }
}

bool bStoreResult(PodRun& run) {
    const int32_t lDst = run.row.lResult();
    const int iRow = static_cast<int>(run.uRow);
    const uint8_t c = run.row.bCastAs();
    // Zero as a destination means no store, although as a source it is a register address.
    if (lDst == 0) return true;
    if (lDst < -USER_SLOTS) {
        vVxDiagLog(DIAG_STATUS, "POD_ERR(%d): Invalid Stack[%d]", iRow, lDst);
        return false;
    }
    if (lDst < 0) {
        // These two function codes can store to a register but not to a slot.
        if (run.bFunctionCode == 12 || run.bFunctionCode == 26) return true;
        const int k = -lDst;
        // The copy is made in slot 0's own type and converted afterwards in slot k, so slot 0
        // keeps its value.
        switch (_xStack.fLastType) {
        case PT_REAL32: vPutReal(k, _xStack.afStack[0]); break;
        case PT_REAL64: vPutDouble(k, _xStack.aFStack[0]); break;
        case PT_LONG64: vPutLong(k, _xStack.aLStack[0]); break;
        case PT_STRING256: vPutText(k, _xStack.aSStack[0]); break;
        default: vPutInt(k, _xStack.alStack[0]); break;
        }
        const uint8_t uTo = c == PT_REAL32                         ? PT_REAL32
                            : c == PT_STRING32 || c == PT_STRING256 ? PT_STRING256
                            : c == PT_REAL64                       ? PT_REAL64
                            : c == PT_LONG64 || c == PT_ULONG64    ? PT_LONG64
                                                                   : PT_SINT32;
        vConvertSlot(k, uTo);
        _xStack.fLastType = uTo;
        return true;
    }
    // bStoreValue would treat an unknown type as an integer, so the run ends here instead.
    if (!bStackType(_xStack.fLastType)) {
        vVxDiagLog(DIAG_STATUS, "POD_ERR(%d): fLasType=%d? ", _xStack.alStack[0], _xStack.fLastType);
        return false;
    }
    // A destination type that takes no value (SINT24, UTF-STRING, EVENTS
    // ...) is not written.
    if (!bStorable(c)) return true;
    ModuleMessage& m = *run.pMsg;
    // Building the request overwrites the last answer in run.pMsg; source and operand are in their
    // slots by now.
    WriteRequest q(m, MT_POD_DBM, -1, run.pRtu ? run.pRtu->lAddress : 0);
    q.bBlock(lDst);
    // Nothing to send, such as an empty text for a numeric register, counts as success and the run
    // goes on.
    if (!bStoreValue(run, q, c) || q.iCount() == 0) return true;
    const size_t uLen = q.uFinish();
    if (uLen == 0) return true;
    // A failed send ends the run; nothing here reads an answer to the write.
    if (_xPodEx.iTellWithin(m, _iDbmMSQID, uLen) != 0) {
        saltrune::vDiagLogEach(DIAG_STATUS, "POD_ERR(%d) msgsnd() Result: %m", iRow);
        return false;
    }
    return true;
}

}  // namespace saltrune::pod
