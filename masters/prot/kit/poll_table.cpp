// The poll table and command table of a Prot-family RTU, the point
// database's status and trigger values, and the byte-order and bit
// routines of the reply parsers.
#include <cctype>
#include <cstring>

#include "prot.hpp"
#include "saltrune/clients/dbm_client.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/hex.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"

namespace prot {

// Decodes an RTU's poll and command tables on demand from their raw bytes, exchanges status and
// trigger values with the point database, and reshapes reply data in place. The record count here
// is the bound for the poll lookups: a missing node or table gives 0, and an incomplete last
// record is not counted. Lookups by index return that count when nothing matches, so callers
// compare against it before using the index.
size_t uPollRecords(const RtuNode* p) {
    return p && p->pPolls && p->params.lPollBytes > 0 ? static_cast<size_t>(p->params.lPollBytes) / POLL_SIZE : 0;
}

// False past the end as well as for a record that cannot be decoded, which lets callers use it as
// a loop condition.
bool bPollRecord(const RtuNode* p, size_t i, ProtPollRecord& out) {
    if (i >= uPollRecords(p)) return false;
    saltrune::ByteReader r(p->pPolls + i * POLL_SIZE, POLL_SIZE);
    return out.bRead(r);
}

size_t GetPollEntry(const RtuNode* p, uint16_t wCode) {
    const size_t n = uPollRecords(p);
    ProtPollRecord rec;
    for (size_t i = 0; i < n; ++i)
        if (bPollRecord(p, i, rec) && rec.wFunction == wCode) return i;
    return n;
}

// Shifts the index by one, so the first record gives 1 and 0 is never returned.
int wFindInitPolls(const RtuNode* p, uint16_t wCode) {
    const size_t i = GetPollEntry(p, wCode);
    return i < uPollRecords(p) ? static_cast<int>(i + 1) : -1;
}

// Of two records with the same code and start the earlier one is found, whichever was passed in.
size_t uRecordPosition(const RtuNode* p, const ProtPollRecord& rec) {
    const size_t n = uPollRecords(p);
    ProtPollRecord x;
    for (size_t i = 0; i < n; ++i)
        if (bPollRecord(p, i, x) && x.wFunction == rec.wFunction && x.wDbStart == rec.wDbStart) return i;
    return n;
}

// Invalidates the points of a record together with the continuation records directly behind it.
// With a record at index 2, continuations at 3 and 4 and another code at 5, three ranges are sent.
// The queue and node come from the control block, so they must already be those of the current
// poll.
int wMarkPollAsBad(ProtControlBlock& c, RtuNode* p, const ProtPollRecord& rec) {
    auto vSend = [&](int32_t lStart, int32_t lCount) {
        master::vMarkNodePointsInvalid(c.lPollQid, c.lPollNode, lStart, lCount);
    };
    const size_t n = uPollRecords(p);
    size_t i = uRecordPosition(p, rec);
    if (i >= n) {
        // A record outside the table (the write step's default): its own range only.
        vSend(rec.wDbStart, rec.wPoints);
        return 0;
    }
    ProtPollRecord x;
    bPollRecord(p, i, x);
    vSend(x.wDbStart, x.wPoints);
    while (++i < n && bPollRecord(p, i, x) && x.wFunction == rc::POLL_CONTINUATION) vSend(x.wDbStart, x.wPoints);
    return 0;
}

int wSaveRtuStatus(int32_t iDbQid, int32_t iOwnQid, int32_t lRtu, int32_t lAddress, int32_t lStatus, bool bTwoPoints) {
    ModuleMessage m{};
    saltrune::dbm::WriteRequest w(m, MT_DBM_WRITE, iOwnQid, lRtu);
    w.bBlock(lAddress);
    // Unsigned, so that the shift below brings in zeros and the high half of a negative status
    // stays within 16 bits.
    const uint32_t u = static_cast<uint32_t>(lStatus);
    if (lStatus >= 0 && lStatus <= 65535 && !bTwoPoints) {
        w.bValue(lStatus);
    } else {
        // Low half first: 70000 is written as 4464 and 1, and -1 as 65535 twice.
        w.bValue(u & 0xFFFF);
        w.bValue(u >> 16);
    }
    // The status write has always gone out as a 40-byte message.
    const size_t kSend = w.uFinish(0, 40);
    vVxDiagLog(DIAG_DISPLAY, "Save RTU status RTU %d Address %d Status %d Len %d", lRtu, lAddress, lStatus,
               static_cast<int>(kSend));
    const ssize_t r = master::lDbmAsk(&m, iDbQid, kSend, 16);
    const saltrune::dbm::WriteAck ack = saltrune::dbm::xWriteAck(m, r);
    if (!ack.bOk()) {
        // The reply's first word is logged only if at least 12 bytes arrived, otherwise -1 stands
        // in for it.
        vVxDiagLog(DIAG_DISPLAY, "Write Fail %d ID %x Cmd %x", r >= 12 ? m.iWord0() : -1,
                   static_cast<unsigned>(m.iReplyId), m.uCmd);
        return -1;
    }
    return ack.iChanged;
}

int wReadTriggerValue(int32_t iDbQid, int32_t iOwnQid, int32_t lRtu, int32_t lAddress, int32_t* plOut) {
    ModuleMessage m{};
    const saltrune::dbm::DbmReadRequest q{lRtu, lAddress, 1};
    // The trigger read has always gone out as a 40-byte message.
    const size_t uSend = saltrune::dbm::uReadRequest(m, MT_DBM_WRITE, iOwnQid, q, false, 40);
    const ssize_t r = master::lDbmAsk(&m, iDbQid, uSend, 40);
    // The reply must hold the echoed request and a four-byte value; on failure plOut is left
    // untouched.
    if (!saltrune::dbm::bGood(m, r, saltrune::dbm::DbmReadRequest::SIZE + 4)) return -1;
    saltrune::ByteReader rd = m.received(static_cast<size_t>(r));
    saltrune::dbm::DbmReadRequest echo;
    // The echo is decoded only to move the reader on to the value behind it.
    echo.bRead(rd);
    const int32_t lValue = rd.i32();
    if (plOut) *plOut = lValue;
    return 0;
}

// Returns a pointer into the node's own table, not a copy, so it is valid only as long as that
// table. The first record with the key wins.
const uint8_t* GetSosPtr(const RtuNode* p, int16_t iKey) {
    if (!p || !p->pCmds || p->params.lCmdBytes <= 0) return nullptr;
    const size_t n = static_cast<size_t>(p->params.lCmdBytes) / SosRecord::SIZE;
    for (size_t i = 0; i < n; ++i) {
        saltrune::ByteReader r(p->pCmds + i * SosRecord::SIZE, 2);
        if (r.i16() == iKey) return p->pCmds + i * SosRecord::SIZE;
    }
    return nullptr;
}

size_t wGetSosCmd(const RtuNode* p, const uint16_t* pwKey, uint8_t* pOut, size_t uMax) {
    if (!pwKey) return 0;
    // Keys are stored as signed 16-bit numbers, so 65535 has to be looked up as -1.
    const uint8_t* q = GetSosPtr(p, static_cast<int16_t>(*pwKey));
    if (!q) return 0;
    // The end of the last whole record, so the walk below cannot enter an incomplete one.
    const uint8_t* pEnd = p->pCmds + static_cast<size_t>(p->params.lCmdBytes) / SosRecord::SIZE * SosRecord::SIZE;
    size_t uDone = wGetSosCmdData(q, pOut, uMax);
    for (q += SosRecord::SIZE; q < pEnd && uDone < uMax; q += SosRecord::SIZE) {
        saltrune::ByteReader r(q, 2);
        // Continuations must follow their record directly; the first other key ends the command.
        if (r.i16() != rc::SOS_CONTINUATION_KEY) break;
        uDone += wGetSosCmdData(q, pOut + uDone, uMax - uDone);
    }
    return uDone;
}

// Turns the hex text of one record into bytes, at most uMax of them. Blanks separate, and a digit
// standing alone becomes a byte of its own: "01 0A F" gives 01, 0A, 0F. Each call starts afresh,
// so a pair cannot run over into a continuation record.
size_t wGetSosCmdData(const uint8_t* pSos, uint8_t* pOut, size_t uMax) {
    constexpr size_t kChars = 64;
    const char* s = reinterpret_cast<const char*>(pSos + 4);
    size_t n = 0;
    for (size_t i = 0; i < kChars && n < uMax && s[i]; ++i) {
        if (std::isspace(static_cast<unsigned char>(s[i]))) continue;
        if (i + 1 >= kChars) break;  // a pair begun at the last character
        const char c2 = s[i + 1];
        if (c2 == 0 || std::isspace(static_cast<unsigned char>(c2))) {
            pOut[n++] = GetHexDigit(s[i]);
        } else {
            pOut[n++] = GetHexByte(s[i], c2);
        }
        ++i;
        // The index already stands on the terminator here; another round would step past it and
        // read what follows.
        if (c2 == 0) break;
    }
    return n;
}

uint8_t GetHexDigit(char c) { return static_cast<uint8_t>(saltrune::iHexValueOr0(static_cast<unsigned char>(c))); }

uint8_t GetHexByte(char hi, char lo) { return static_cast<uint8_t>(GetHexDigit(hi) * 16 + GetHexDigit(lo)); }

// Exchanges the first and third word of each group of three, so A B C becomes C B A with the bytes
// inside each word kept. Words left over stay as they are: of 7, the last is not touched.
uint8_t* swap2of3(uint8_t* p, size_t uWords) {
    for (size_t i = 0; i + 3 <= uWords; i += 3) {
        uint8_t* a = p + 2 * i;
        uint8_t* b = p + 2 * (i + 2);
        std::swap(a[0], b[0]);
        std::swap(a[1], b[1]);
    }
    return p;
}

void vInvertBits(uint8_t* p, size_t uBytes) {
    for (size_t i = 0; i < uBytes; ++i) p[i] = static_cast<uint8_t>(~p[i]);
}

// With an odd n the last byte keeps its place.
void vSwapBytes(uint8_t* p, size_t n) {
    for (size_t i = 0; i + 2 <= n; i += 2) std::swap(p[i], p[i + 1]);
}

// Unpacks bits, lowest first, into one integer each: 0x05 with a count of 3 gives 1, 0, 1. The
// smaller of the count and the limit applies, both taken as signed 16-bit numbers, and the result
// is the number of values written.
int wParseDi(const uint8_t* pPacked, int32_t* plOut, int iCount, int iMax) {
    const int n = static_cast<int16_t>(iCount) < static_cast<int16_t>(iMax) ? static_cast<int16_t>(iCount)
                                                                          : static_cast<int16_t>(iMax);
    for (int i = 0; i < n; ++i) plOut[i] = (pPacked[i / 8] >> (i % 8)) & 1;
    return n > 0 ? n : 0;
}

}  // namespace prot
