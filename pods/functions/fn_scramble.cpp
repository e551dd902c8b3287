// Pod functions: hex scrambling of a text register named by a parameter
// block of the running RTU.
#include "fn_scramble.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "fn_archive.hpp"
#include "pod_master.hpp"
#include "pod_model.hpp"
#include "saltrune/byte_scramble.hpp"
#include "saltrune/clients/dbm_requests.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/hex.hpp"

namespace saltrune::pod {
namespace {

using namespace dbm;

constexpr uint16_t DIAG_SCRAMBLE = 20;  // category 16, level 4
constexpr int BLOCK_REGS = 3;           // text register, length, direction

// A range test on the character code, wider than the hexadecimal digits: ":" and "G" pass as well,
// while "g" ends the text. uPair deals with those that pass without being digits.
bool bValid(char c) { return c >= '0' && c <= 'f'; }

// A two-digit scan: one digit when the second is none; the byte before
// when the first is none.
uint8_t uPair(const char* p, uint8_t uBefore) {
    const int hi = saltrune::iHexValue(p[0]);
    // With 2A as the byte before, "G1" gives 2A again.
    if (hi < 0) return uBefore;
    const int lo = saltrune::iHexValue(p[1]);
    // "4A" gives 4A, but "4G" gives 04: the lone digit becomes the low half.
    return static_cast<uint8_t>(lo < 0 ? hi : hi * 16 + lo);
}

}  // namespace

// Works on whole bytes, so an odd last character is dropped. From "12345" the bytes 12 and 34 are
// taken; lLength comes back as 5 and lResultLength as 4. sText needs room for lLength characters
// and a terminator, because the end mark may land right behind the last one.
void VIR_scramble(ScrambleRecord& r, char* sText, uint8_t* pWork) {
    int32_t n = r.lLength < 0 ? 0 : r.lLength;
    for (int32_t i = 0; i < n; ++i) {
        if (!bValid(sText[i])) {
            sText[i] = 0;
            n = i;
            break;
        }
    }
    r.lLength = n;
    const int16_t k = static_cast<int16_t>(n / 2);
    uint8_t b = 0;
    // b carries the last byte into the next uPair call. It starts at 0, so a first pair without a
    // digit gives 0.
    for (int i = 0; i < k; ++i) pWork[i] = b = uPair(sText + 2 * i, b);
    if (k > 0) {
        if (r.lDirection) vScrambleChain(pWork, k);
        else vUnscrambleChain(pWork, k);
    }
    // The text can be overwritten now because its bytes are all in pWork. Each call also writes a
    // terminator, which the next pair replaces.
    for (int i = 0; i < k; ++i) std::snprintf(sText + 2 * i, 3, "%02X", pWork[i]);
    // With no whole byte the loops do nothing, and this alone empties the text.
    sText[2 * k] = 0;
    vVxDiagLog(DIAG_SCRAMBLE, "SCRAMBLE %s %d bytes", sText, n);
    r.lResultLength = 2 * k;
}

namespace {

// Slot 0 enables the call, and the operand addresses a block that names the text register. The
// result is set to an empty text early, so that each failure further down can just return and
// leave it so. Only a completed conversion replaces it.
PodEnd eHexScramble(PodRun& run) {
    PodStack& s = _xStack;
    const int iRow = static_cast<int>(run.uRow);
    if (s.fLastType != PT_SINT32) {
        const uint8_t t = s.fLastType;
        vPutText(0, "");
        vVxDiagLog(DIAG_STATUS, "POD_SCRAMBLE(%d) Type not Integer %d?", iRow, t);
        return PodEnd::Store;
    }
    // Read before vPutText replaces slot 0.
    const bool bEnabled = s.alStack[0] != 0;
    vPutText(0, "");
    if (!bEnabled) return PodEnd::Store;

    ModuleMessage& m = *run.pMsg;
    const int32_t iRtu = run.pRtu ? run.pRtu->lAddress : 0;
    const int32_t lBlock = s.alStack[SLOT_OPERAND];
    const size_t n = uReadRequest(m, MT_POD_DBM, _iMyMSQID, DbmReadRequest{iRtu, lBlock, BLOCK_REGS}, false);
    ssize_t lGot = 0;
    int32_t r = PodMsgExchange(&m, static_cast<int32_t>(n), _iDbmMSQID, &lGot);
    if (r == -4) {
        saltrune::vDiagLogEach(DIAG_STATUS, "POD_SCRAMBLE(%d) Could not msgrcv(%d): %m", iRow, m.iWord0());
        return PodEnd::Store;
    }
    if (r != 0) {
        saltrune::vDiagLogEach(DIAG_STATUS, "POD_SCRAMBLE(%d) Could not msgsnd(): %m", iRow);
        return PodEnd::Store;
    }
    ByteReader rb = m.received(static_cast<size_t>(lGot));
    rb.bSkip(DbmReadRequest::SIZE);
    const int32_t lTextReg = rb.i32();
    // The length is a signed 16-bit value: 65535 becomes -1, which VIR_scramble takes as 0. Of the
    // direction only the low byte counts, so 256 unscrambles.
    const int32_t lLength = static_cast<int16_t>(rb.i32() & 0xFFFF);
    const int32_t lDirection = rb.i32() & 0xFF;
    if (!rb.bOk()) {  // a reply without the three values
        saltrune::vDiagLogEach(DIAG_STATUS, "POD_SCRAMBLE(%d) Could not msgrcv(%d): %m", iRow, m.iWord0());
        return PodEnd::Store;
    }

    // The text register: this exchange is checked as the first one is.
    r = wReadPodRtdb(_iDbmMSQID, iRtu, lTextReg, 1, &m);
    if (r != 0) {
        vVxDiagLog(DIAG_STATUS, "POD_SCRAMBLE(%d) DBM Err(%d) @ %d", iRow, r == -4 ? m.iWord0() : r, lTextReg);
        return PodEnd::Store;
    }
    // The read clears the buffer behind its request: a short reply ends
    // at a zero word.
    ByteReader rt(m.abData, MSG_PAYLOAD_MAX);
    rt.bSkip(DbmReadRequest::SIZE);
    TypedItem item;
    bool bFound = false;
    eWalkReadTyped(rt, [&](const TypedItem& it) {
        item = it;
        bFound = true;
        return true;
    }, nullptr, 1);
    // Type 0 stands for no item at all. It fails the test below like a register that holds no
    // text, and is logged as -1.
    const uint32_t uType = bFound ? item.uType() : 0;
    if (uType != PT_STRING32 && uType != PT_STRING256) {
        vVxDiagLog(DIAG_STATUS, "POD_SCRAMBLE(%d) DBM Err(%d) @ %d", iRow, bFound ? static_cast<int>(uType) : -1,
                   lTextReg);
        return PodEnd::Store;
    }
    char sText[TEXT_SIZE] = {};
    // The longer text type is held to one character less than the buffer, which leaves room for
    // the terminator.
    const size_t uMax = uType == PT_STRING32 ? 32 : TEXT_SIZE - 1;
    // The stored text may fill its register without a terminator, so the search is bounded by both
    // the type's limit and the bytes received.
    const size_t uHave = strnlen(reinterpret_cast<const char*>(item.value.data()), std::min(uMax, item.value.size()));
    std::memcpy(sText, item.value.data(), uHave);

    ScrambleRecord rec;
    // Limited to what sText can hold, which also keeps abWork large enough. A length beyond the
    // stored text does no harm: sText is zero there, and VIR_scramble stops at the first zero.
    rec.lLength = lLength > static_cast<int32_t>(uMax) ? static_cast<int32_t>(uMax) : lLength;
    rec.lDirection = lDirection;
    uint8_t abWork[TEXT_SIZE / 2] = {};
    VIR_scramble(rec, sText, abWork);
    sText[rec.lResultLength] = 0;
    vPutText(0, sText);
    if (run.pPod && run.pPod->wPace)
        vVxDiagLog(DIAG_STATUS, "POD_SCRAMBLE(%d) Len=%d String=%s", iRow, rec.lResultLength, s.aSStack[0]);
    return PodEnd::Store;
}

}  // namespace

void vAddScrambleFunctions(PodFunction* t) { t[66] = eHexScramble; }

}  // namespace saltrune::pod
