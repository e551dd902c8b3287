// The reply side: a reply checked against the request just sent, its
// status reported, and a poll's data cut into point-database blocks.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "df1.hpp"
#include "df1_poller.hpp"
#include "saltrune/clients/dbm_requests.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/message.hpp"
#include "saltrune/msqid.hpp"
#include "skeleton.hpp"

namespace df1p {

namespace {

// Takes what comes back after a request and turns it into point-database writes. iRecv reads
// messages until one matches the station addresses and transaction number of the request, then
// ends on an error status, a write or a Diagnostic Status, or passes a poll's data to iUpdateRtdb.
// That cuts the reply into blocks with iCutReply, whose bounds checks uBlockValues relies on, and
// stores each block through iWriteRtdb. The reply stays in master::_pBfr throughout, while
// database messages use one shared buffer, so each database answer has to be used up before the
// next request is built.
constexpr size_t kForeignMax = 16;  // foreign replies read away before the receive gives up
constexpr long kTypeReadBack = 2357;
constexpr long kTypeEcho = 1923;

uint16_t uDiagOf(const RtuNode* p, uint16_t uLevel) { return df1fam::uDiag(p, uLevel); }

// Request and answer occupy the same storage: building a new request destroys the last answer.
ModuleMessage g_dbmMsg;  // main thread only

}  // namespace

// Used for both the data a read should return and the space each block takes up. Callers must test
// for a negative result before converting it to an unsigned size.
long lKindBytes(uint8_t bKind, long c) {
    switch (bKind) {
    case dc::KIND_WORDS: return 2 * c;
    case dc::KIND_32BIT:
    case dc::KIND_32BIT_LOW_FIRST:
    case dc::KIND_32BIT_HIGH_FIRST: return 4 * c;
    case dc::KIND_BITS:
    case dc::KIND_BITS_RMW:
    // Bits travel in whole 16-bit words: 16 points take 2 bytes and 17 take 4. The test for c > 0
    // is needed because (0 - 1) / 16 is 0 in C++, which would give zero points a word of their
    // own.
    case dc::KIND_BITS_SLC: return c > 0 ? 2 * ((c - 1) / 16 + 1) : 0;
    default: return -1;
    }
}

// Foreign is decided before the status is looked at, so an error meant for another request is not
// reported as this one's. The transaction number is low byte first: 0x34 0x12 matches 0x1234.
Check xCheckReply(const uint8_t* r, size_t n, uint8_t bOwn, uint8_t bRtu, uint16_t wTns) {
    if (n < PCCC_HEAD) return Check::Foreign;
    bool bForeign = false;
    // Bit 0x40 marks a reply: the answer to command 0x0F carries 0x4F. A message without it is a
    // request from the other side.
    if (!(r[2] & 0x40)) bForeign = true;
    if (r[0] != bOwn || r[1] != bRtu) bForeign = true;
    if ((r[4] | (r[5] << 8)) != wTns) bForeign = true;
    if (bForeign) return Check::Foreign;
    return r[3] ? Check::Status : Check::Use;
}

// Reads r[3] without a length test, so it is for replies that xCheckReply has found to be at least
// six bytes long. A nonzero low half of the status wins and is a local error; 0xF0 refers to the
// extended code in byte 6, when there is one; otherwise the high half picks the text, so 0x10 asks
// for remote text 1.
const char* sStatusText(const uint8_t* r, size_t n, bool* pbLocal) {
    const uint8_t sts = r[3];
    *pbLocal = (sts & 0x0F) != 0;
    if (*pbLocal) return df1fam::sLocStsText(sts & 0x0Fu);
    if (sts == 0xF0) return n > 6 ? df1fam::sExtStsText(r[6]) : "Unknown";
    return df1fam::sRmtStsText(sts >> 4u);
}

namespace {

// Indexed by the type number from the header. The last entry stands for every type above 16, so
// the clamp to 17 in uCspDataStart must follow a change in the table's length.
const char* const kTypeNames[18] = {"?Zero?",   "BIT",        "BITs",       "TEXT",      "INT16",      "TIMER",
                                    "COUNTER",  "CONTROL",    "IEEE",       "ARRAY",     "?Ten?",      "?Eleven?",
                                    "?Twelve?", "?Thirteen?", "?Fourteen?", "ADDRESS",   "BCD",        "?Too-HIGH?"};

// CspPoller: the typed-data header at reply byte 6; where the data start,
// or 0 when the header runs past the reply.
size_t uCspDataStart(const uint8_t* r, size_t n) {
    // D is the offset of the first byte not yet accounted for. It starts behind the flag byte at 6
    // and moves past each extra type or size byte. Type and size are used for branching and
    // logging; the caller gets just D.
    size_t D = 7;
    if (n < D) return 0;
    const uint8_t F = r[6];
    unsigned type = 0, size = 0;
    // Answers -1 past the end, so a cut-off header is noticed before its bytes are used. For a
    // two-byte size, testing the higher offset is enough to cover both.
    auto at = [&](size_t i) -> int { return i < n ? r[i] : -1; };
    bool bArray = false;
    // Short form, with the type in bits 4 to 6 of the flag byte. For 0x42 the type is 4 and the
    // size 2, and the data start at byte 7. With bit 3 set the size follows instead: 0x4A takes
    // two size bytes and moves the data to byte 9.
    if (!(F & 0x80)) {
        type = (F >> 4) & 7u;
        if (F & 0x08) {
            if ((F & 7) == 2) {
                if (at(8) < 0) return 0;
                size = static_cast<unsigned>(at(7) | (at(8) << 8));
                D = 9;
            } else {
                if (at(7) < 0) return 0;
                size = static_cast<unsigned>(at(7));
                D = 8;
            }
        } else {
            size = F & 7u;
        }
    } else {
        // Long form, with the type in a byte of its own, so everything after it moves along by
        // one.
        if (at(7) < 0) return 0;
        type = static_cast<unsigned>(at(7));
        D = 8;
        if (type == 9) {
            bArray = true;
            vVxDiagLog(DIAG_DISPLAY, "Reply initially set to ARRAY so expect extra byte");
        }
        if (!(F & 0x08)) {
            size = F & 7u;
        } else if ((F & 7) == 2) {
            if (at(D + 1) < 0) return 0;
            size = static_cast<unsigned>(at(D) | (at(D + 1) << 8));
            D += 2;
            vVxDiagLog(DIAG_DISPLAY, "Number of bytes to follow array info is %d", static_cast<int>(size));
        } else {
            if (at(D) < 0) return 0;
            size = static_cast<unsigned>(at(D));
            D += 1;
            if (bArray) vVxDiagLog(DIAG_DUMP, "ARRAY Header+Data Size=%d", static_cast<int>(size));
        }
        // An array carries a second descriptor for its elements, which replaces the type and size
        // found so far. For the bytes 0x99 0x09 0x05 0x42 from byte 6, the type is 9, the size
        // byte is at 8, and the descriptor 0x42 at 9 gives type 4 and size 2, so the data start at
        // byte 10.
        if (bArray && (F & 0x08)) {
            const int G = at(D);
            if (G < 0) return 0;
            D += 1;
            if (G & 0x80) {
                if (at(D) < 0) return 0;
                type = static_cast<unsigned>(at(D));
                D += 1;
            } else {
                type = static_cast<unsigned>(G >> 4) & 0x0Fu;
            }
            if (G & 0x08) {
                // The rule differs from the outer header: low bits 0 and 1 mean one size byte, and
                // everything from 2 up means two.
                if ((G & 7) <= 1) {
                    if (at(D) < 0) return 0;
                    size = static_cast<unsigned>(at(D));
                    D += 1;
                } else {
                    if (at(D + 1) < 0) return 0;
                    size = static_cast<unsigned>(at(D) | (at(D + 1) << 8));
                    D += 2;
                }
            } else {
                size = static_cast<unsigned>(G) & 7u;
            }
            if ((F & 7) != 2) vVxDiagLog(DIAG_DUMP, "New DataType=%d, Size=%d", static_cast<int>(type), static_cast<int>(size));
        }
    }
    vVxDiagLog(DIAG_DISPLAY, "<-- DataType=%s, DataSize=%d bytes, BuffOffset=%d -->", kTypeNames[std::min(type, 17u)],
               static_cast<int>(size), static_cast<int>(D));
    // D equal to n is accepted: the header is complete but no data follow. The caller compares the
    // rest with the bytes it expects.
    return D <= n ? D : 0;
}

}  // namespace

int iCutReply(const RtuNode* p, size_t uIndex0, const uint8_t* pReply, size_t uLen, Block* pBlocks, size_t uMax,
              size_t& nBlocks) {
    nBlocks = 0;
    PollRec rec;
    // A read count of 0 marks a record that shares an earlier record's read, so it can't be the
    // one that was polled.
    if (!bPollRecAt(p, uIndex0, rec) || rec.wRead == 0) {
        vVxDiagLog(uDiagOf(p, DIAG_DISPLAY), "Invalid scan table entry (continuation poll)");
        return -1;
    }
    // E is what the read asked for, from the read count. It limits all the blocks below, even if
    // the reply is longer.
    const long E = lKindBytes(rec.bKind, rec.wRead);
    if (E < 0) {
        vVxDiagLog(uDiagOf(p, DIAG_DISPLAY), "Unknown data type in poll");
        return -1;
    }
    // 0 can serve as "too short" because data never start before byte 6.
    size_t uStart;
    // 0x41 is the unprotected read command 0x01 with the reply bit. It has no typed header, so it
    // must be caught before uCspDataStart would take its first data byte for a flag byte.
    if (bPlc2() && uLen > 2 && pReply[2] == 0x41) {
        // A PLC-2 unprotected read answers bare data.
        vVxDiagLog(uDiagOf(p, DIAG_DUMP), "PLC2 Unprotected Read");
        uStart = uLen >= PCCC_HEAD + static_cast<size_t>(E) ? PCCC_HEAD : 0;
    } else if (bCsp()) {
        uStart = uCspDataStart(pReply, uLen);
        if (uStart == 0 || uLen - uStart < static_cast<size_t>(E)) uStart = 0;
    } else {
        // The data end the reply; they never start before its data bytes.
        uStart = uLen >= PCCC_HEAD + static_cast<size_t>(E) ? uLen - static_cast<size_t>(E) : 0;
    }
    if (uStart == 0) {
        vVxDiagLog(uDiagOf(p, DIAG_STATUS), "Reply of %d bytes too short for the %d data bytes of its poll",
                   static_cast<int>(uLen), static_cast<int>(E));
        return -1;
    }
    size_t uIndex = uIndex0;
    // Such a record only carries the read, so storing begins with its successor. If there is none,
    // the loop ends at once and the result is 0 with no blocks.
    if (rec.wPoints == 0) ++uIndex;  // the block is described by the next record
    size_t uUsed = 0;
    for (;;) {
        PollRec b;
        if (!bPollRecAt(p, uIndex, b)) break;
        // Uses the point count, whereas E came from the read count; a record may store fewer
        // elements than it reads and leave the rest to the records after it.
        const long lBytes = lKindBytes(b.bKind, b.wPoints);
        if (lBytes < 0) {
            vVxDiagLog(uDiagOf(p, DIAG_DISPLAY), "Unknown data type in poll");
            return -1;
        }
        Block k;
        k.uOffset = uStart + uUsed;
        k.uBytes = static_cast<size_t>(lBytes);
        k.lAddress = static_cast<int32_t>(b.uPoint);
        k.lDest = b.lDest;
        k.uRecord = uIndex;
        k.bSwapHalves = b.bKind == dc::KIND_32BIT_HIGH_FIRST;
        const bool bWords = b.bKind == dc::KIND_WORDS;
        const bool b32 = b.bKind == dc::KIND_32BIT || b.bKind == dc::KIND_32BIT_LOW_FIRST ||
                         b.bKind == dc::KIND_32BIT_HIGH_FIRST;
        // Words aimed at point addresses up to 19999 are spread out as single bits. With
        // FLAG_BOOL_BY_16 the record's count is in elements, so 3 words become 48 points and 3
        // 32-bit values become 96. Without it the count is already in points and 3 stays 3.
        if ((bWords || b32) && b.uPoint <= 19999) {
            k.iForm = 2;
            k.lCount = (uFlagsOf(p) & dc::FLAG_BOOL_BY_16) ? b.wPoints * (bWords ? 16 : 32) : b.wPoints;
        } else if (bWords) {
            k.iForm = 0;
            k.lCount = b.wPoints;
        } else if (b32) {
            k.iForm = 1;
            k.lCount = b.wPoints;
        } else {
            k.iForm = 2;
            k.lCount = b.wPoints;
        }
        // Booleans from words take one bit a point, so a record may count
        // more points than its words: what is read is bounded, not the count.
        const size_t uReads = k.iForm == 2 ? (static_cast<size_t>(k.lCount) + 7) / 8 : static_cast<size_t>(lBytes);
        // Keeps uBlockValues inside the reply, as it does no check of its own. A word record that
        // reads 2 words (E = 4) into 20 boolean points needs (20 + 7) / 8 = 3 bytes and passes,
        // though 20 whole words would take 40.
        if (uUsed + uReads > static_cast<size_t>(E)) {
            vVxDiagLog(uDiagOf(p, DIAG_STATUS), "Poll record %d needs %d bytes beyond the reply's data",
                       static_cast<int>(uIndex + 1), static_cast<int>(uUsed + uReads - static_cast<size_t>(E)));
            return -1;
        }
        // A full array fails the whole reply rather than storing part of it.
        if (nBlocks == uMax) return -1;
        pBlocks[nBlocks++] = k;
        // Moves on by the record's nominal size, not by the bytes really read. In the case of 20
        // points from 2 words this jumps to 40, past E, and so ends the loop.
        uUsed += static_cast<size_t>(lBytes);
        ++uIndex;
        PollRec next;
        // The chain ends at the table's end, at a record with a read of its own, or when the data
        // are used up. Say a word record reads 10 and stores 4, and the next has read count 0 and
        // 6 points: the blocks take 8 and 12 bytes, together the 20 expected.
        if (!bPollRecAt(p, uIndex, next) || next.wRead != 0 || uUsed >= static_cast<size_t>(E)) break;
    }
    return 0;
}

// Trusts the block's offset and count to fit the reply, which iCutReply has checked. A negative
// count gives no values, and a count above uMax is cut to it.
size_t uBlockValues(const Block& b, const uint8_t* r, int32_t* out, size_t uMax) {
    const uint8_t* d = r + b.uOffset;
    const size_t n = std::min(static_cast<size_t>(std::max<int32_t>(b.lCount, 0)), uMax);
    for (size_t i = 0; i < n; ++i) {
        switch (b.iForm) {
        // Low byte first and without sign extension: 0xFF 0xFF becomes 65535, not -1.
        case 0: out[i] = static_cast<int32_t>(d[2 * i] | (d[2 * i + 1] << 8)); break;
        case 1: {
            uint32_t u = static_cast<uint32_t>(d[4 * i]) | static_cast<uint32_t>(d[4 * i + 1]) << 8 |
                         static_cast<uint32_t>(d[4 * i + 2]) << 16 | static_cast<uint32_t>(d[4 * i + 3]) << 24;
            // Exchanges the 16-bit halves but not the bytes within them: 01 02 03 04 is first read
            // as 0x04030201 and ends as 0x02010403.
            if (b.bSwapHalves) u = (u << 16) | (u >> 16);
            out[i] = static_cast<int32_t>(u);
            break;
        }
        // Bits count from the lowest of each byte, so point 9 is bit 1 of the second byte.
        default: out[i] = (d[i / 8] >> (i % 8)) & 1; break;
        }
    }
    return n;
}

// ------------------------------------------------------ point database

namespace {

// One CMD_WRITE_DATA of count values and its answer: the answer's first
// word, or -1.
int iWriteOnce(int32_t iQid, int32_t lRtu, int32_t lAddress, const int32_t* v, int32_t lCount) {
    ModuleMessage* m = &g_dbmMsg;
    saltrune::dbm::WriteRequest q(*m, MT_DBM_WRITE, _iMyMSQID, lRtu);
    q.bBlock(lAddress);
    for (int32_t i = 0; i < lCount; ++i) q.bValue(v[i]);
    const size_t uSend = q.uFinish();
    // A length of 0 means no message could be finished, so nothing is sent.
    if (uSend == 0) return -1;
    const ssize_t n = master::lDbmAsk(m, iQid, uSend, 16 + MSG_HEAD_LEN);
    if (n == master::DBM_NO_ANSWER_IN_TIME) {
        saltrune::vDiagLogEach(DIAG_ERROR, "Point database %d did not answer a write of %d points @%d", static_cast<int>(iQid),
                   static_cast<int>(lCount), static_cast<int>(lAddress));
        return -1;
    }
    const saltrune::dbm::WriteAck a = saltrune::dbm::xWriteAck(*m, n);
    // A refused write gives -1 as a missing answer does; the caller can't tell the two apart.
    return a.bOk() ? a.iChanged : -1;
}

// A block holds at most every bit of a reply.
int32_t g_aValues[PCCC_AREA * 8];

}  // namespace

// Returns 1 when the database reported a change for at least one batch, 0 when it reported none,
// and -1 on failure. A destination other than -1 switches both the queue and the node number to
// the global database, whose queue is looked up on first use and kept once found; a failed lookup
// is tried again on the next call.
int iWriteRtdb(const uint8_t* pData, int32_t lCount, int iForm, int32_t lAddress, int32_t lRtu, int32_t lDest) {
    int32_t iQid = master::_iDbmMSQID;
    int32_t lNode = lRtu;
    if (lDest != -1) {
        if (master::_iGdbmMSQID < 0) master::_iGdbmMSQID = MSQID_Find_Root("DBM");
        if (master::_iGdbmMSQID < 0) {
            saltrune::vDiagLogEach(DIAG_ERROR, "Failed to find dest. DBM");
            return -1;
        }
        iQid = master::_iGdbmMSQID;
        lNode = lDest;
    }
    if (lCount <= 0) {
        vVxDiagLog(DIAG_DUMP, "No RTDB points to write");
        return 0;
    }
    // The block has offset 0 and no swapping, so pData must point at the first data byte and
    // 32-bit values must already be low half first.
    Block b;
    b.iForm = iForm;
    b.lCount = std::min<int32_t>(lCount, static_cast<int32_t>(sizeof g_aValues / sizeof g_aValues[0]));
    const size_t n = uBlockValues(b, pData, g_aValues, sizeof g_aValues / sizeof g_aValues[0]);
    // One message holds at most 1006 values; bits go in batches of 800 in
    // Df1Poller, in whole messages in CspPoller.
    const int32_t lBatch = iForm == 2 && !bCsp() ? BATCH_BOOLS : CSP_BLOCK_MAX;
    int result = 0;
    for (size_t at = 0; at < n;) {
        // For 2000 bits at address A, Df1Poller sends 800 to A, 800 to A + 800 and 400 to A +
        // 1600; the CSP rules send 1006 and 994.
        const int32_t k = static_cast<int32_t>(std::min<size_t>(n - at, static_cast<size_t>(lBatch)));
        const bool bLast = at + static_cast<size_t>(k) >= n;
        if (bLast && at > 0 && !bCsp())
            vVxDiagLog(DIAG_DISPLAY, "Writing %d Remainder BOOLS to %d", static_cast<int>(k),
                       static_cast<int>(lAddress + static_cast<int32_t>(at)));
        const int r = iWriteOnce(iQid, lNode, lAddress + static_cast<int32_t>(at), g_aValues + at, k);
        // Batches already accepted stay in the database; nothing is rolled back.
        if (r < 0) return -1;
        if (r == 1) result = 1;
        if (!bLast && iForm == 2 && !bCsp())
            vVxDiagLog(DIAG_DISPLAY, "Wrote 1st Batch of 800 Bools @%d RTU=%d", static_cast<int>(lAddress + at),
                       static_cast<int>(lNode));
        at += static_cast<size_t>(k);
    }
    if (!bCsp()) vVxDiagLog(DIAG_DISPLAY, result ? "NEW data written to RTDB" : "no new data written to RTDB");
    return result;
}

uint16_t wDF1_GetRtdbRegType(RtuNode* p, int32_t lAddress) {
    if (df1fam::_lDbmMSQID < 0) {
        if (lAddress <= 29999) return PT_BOOLEAN;
        if (lAddress <= 42000) return PT_UINT16;
        if (lAddress <= 48000) return PT_REAL32;
        if (lAddress <= 49000) return PT_STRING32;
        return PT_STRING256;
    }
    const uint16_t t = master::wGetRtdbType(p, df1fam::_lDbmMSQID, lAddress);
    // Passed on before the default below, so a silent database is not mistaken for one that holds
    // 16-bit words.
    if (t == master::DBM_NO_ANSWER) return t;
    // Type 0 from the database is treated as a 16-bit word.
    return t == 0 ? PT_UINT16 : t;
}

// wHeld tells which bits of wOut came from the database; a clear bit in wOut counts as a real 0
// only where wHeld is set. If 16 points are asked for and three values 1, 0, 5 come back, wHeld is
// 0x0007 and wOut 0x0005. Check wHeld even when the result is 0, since it may be empty.
int wGetPreviousWord(RtuNode* p, int32_t lAddress, uint16_t uCount, uint16_t& wOut, uint16_t& wHeld) {
    wOut = wHeld = 0;
    uCount = std::min<uint16_t>(uCount, 16);
    ModuleMessage* m = &g_dbmMsg;
    const size_t uSend = saltrune::dbm::uReadRequest(*m, kTypeReadBack, _iMyMSQID,
                                                      saltrune::dbm::DbmReadRequest{p->lAddress, lAddress, uCount}, false);
    if (!bCsp()) vVxDiagHex(uDiagOf(p, DIAG_DISPLAY), &m->uCmd, 20);
    const ssize_t n = master::lDbmAsk(m, df1fam::_lDbmMSQID, uSend, 256);
    if (n == master::DBM_SEND_FAILED) {
        saltrune::vDiagLogEach(DIAG_ERROR, "Could not send to DBM @ %x", static_cast<unsigned>(lAddress));
        return 0;
    }
    const saltrune::dbm::Answer a = saltrune::dbm::eJudge(*m, n, 0);
    if (a == saltrune::dbm::Answer::None || a == saltrune::dbm::Answer::NotReply) {
        saltrune::vDiagLogEach(DIAG_ERROR, "ERROR read 16 @%d from RTDB: no answer", static_cast<int>(lAddress));
        return -1;
    }
    // A database that holds fewer of the points still answers with those.
    if (a == saltrune::dbm::Answer::Refused && static_cast<int16_t>(m->iWord0()) != ERR_TRUNCATED) {
        const int code = static_cast<int16_t>(m->iWord0());
        saltrune::vDiagLogEach(DIAG_ERROR, "ERROR %d from RTDB for Read/Mod/Write", code);
        // A refusal with code 0 becomes -1, so that it can't pass for success.
        return code ? code : -1;
    }
    saltrune::ByteReader r = m->received(static_cast<size_t>(n));
    r.bSkip(12);
    for (int i = 0; i < uCount; ++i) {
        const int32_t v = r.i32();
        // Stops at the first value the message does not hold, which is how a truncated answer ends
        // up with fewer bits in wHeld.
        if (!r.bOk()) break;
        wHeld = static_cast<uint16_t>(wHeld | (1u << i));
        if (v) wOut = static_cast<uint16_t>(wOut | (1u << i));
    }
    if (!bCsp()) vVxDiagLog(uDiagOf(p, DIAG_DISPLAY), "PrevPackedBits=0x%x from RTDB@ %d", wOut, static_cast<int>(lAddress));
    return 0;
}

// Must run while _pMsg still holds the write command. It takes the first and third of three words
// as address and value, so further values of the same command are not echoed. No answer is read:
// the result says whether the message was sent, not whether it was stored.
int wSaveCmdValues(RtuNode* p) {
    if (master::_iDbmMSQID == -1) return -1;
    saltrune::ByteReader q(_pMsg->abData + 4, 12);
    const int32_t lAddress = q.i32();
    q.i32();
    const int32_t lValue = q.i32();
    vVxDiagLog(uDiagOf(p, DIAG_DISPLAY), "Save Cmd 0x%08x to %d", static_cast<unsigned>(lValue), static_cast<int>(lAddress));
    ModuleMessage* m = &g_dbmMsg;
    saltrune::dbm::WriteRequest w(*m, kTypeEcho, -1, p->lAddress);
    w.bBlock(lAddress);
    w.bValue(lValue);
    return master::xDbm().iTell(*m, master::_iDbmMSQID, w.uFinish()) == 0 ? 0 : -1;
}

// ------------------------------------------------------------ receive

int iRecv(RtuNode* p, int iIndex) {
    // Returns 0 or 1 when the exchange went well, 1 meaning that new data were stored; -1 for an
    // error status or a failed store; -2 when nothing usable arrived; and -3 for a link answer
    // other than EOT. What an unsolicited write returns comes from its hook.
    uint8_t* r = master::_pBfr;
    const df1fam::Df1State* s = df1fam::pDf1(p);
    const uint8_t bOwn = static_cast<uint8_t>(s ? s->params.uOwnStation : 0);
    const uint8_t bRtu = static_cast<uint8_t>(p->lAddress);
    for (size_t k = 0;; ++k) {
        // The hook is asked for polls only, and NOT_OWN sends the receive on to the link. Writes
        // and Diagnostic Status requests go to the link directly.
        int n = iIndex >= 0 && g_plc2Hooks.iRecvOwn ? g_plc2Hooks.iRecvOwn(p, static_cast<size_t>(iIndex)) : NOT_OWN;
        if (n == NOT_OWN) n = df1fam::iRecvMsg(p);
        if (n < 1) return -2;
        if (bPlc2() && n == 2) {
            // A link answer to a raw DLE ENQ poll: EOT is "nothing to send".
            vVxDiagLog(uDiagOf(p, DIAG_DUMP), "iRecv:: -- Received(%d):", n);
            vVxDiagHex(uDiagOf(p, DIAG_DUMP), r, 2);
            return r[1] == df1fam::EOT ? 0 : -3;
        }
        // Has to come before xCheckReply: command 0x08 lacks the reply bit, so the message would
        // be thrown away as foreign. Taking it also ends this receive, with the hook's result.
        if (bPlc2() && iIndex >= 0 && static_cast<size_t>(n) > PCCC_HEAD && r[2] == CMD_UNPROT_WRITE && g_plc2Hooks.iUnsolicited)
            return g_plc2Hooks.iUnsolicited(p, std::min(static_cast<size_t>(n), PCCC_AREA), static_cast<size_t>(iIndex));
        // Limits a longer message to the buffer behind _pBfr, so no later step reads beyond it.
        const size_t uLen = std::min(static_cast<size_t>(n), PCCC_AREA);
        vVxDiagLog(uDiagOf(p, DIAG_DUMP), "iRecv:: -- Received:");
        vVxDiagHex(uDiagOf(p, DIAG_DUMP), r, static_cast<uint16_t>(uLen));
        const Check c = xCheckReply(r, uLen, bOwn, bRtu, df1fam::_uTransactionNumber);
        if (c == Check::Foreign) {
            bool bFlush = false;
            // Below six bytes the header fields are incomplete, so none of them is examined and
            // the link is not flushed.
            if (uLen < PCCC_HEAD) {
                vVxDiagLog(uDiagOf(p, DIAG_DISPLAY), "Reply of %d bytes too short", static_cast<int>(uLen));
            } else {
                if (!(r[2] & 0x40)) {
                    vVxDiagLog(uDiagOf(p, DIAG_DISPLAY), "Message recv'd not a response %x", r[2]);
                    vVxDiagHex(uDiagOf(p, DIAG_DUMP), r, static_cast<uint16_t>(std::min<size_t>(uLen, 15)));
                    usleep(20000);
                }
                if (r[0] != bOwn || r[1] != bRtu) {
                    vVxDiagLog(uDiagOf(p, DIAG_DISPLAY), "Address mismatch in response");
                    bFlush = true;
                }
                if ((r[4] | (r[5] << 8)) != df1fam::_uTransactionNumber) {
                    vVxDiagLog(uDiagOf(p, DIAG_DISPLAY), "Transaction number mismatch in response");
                    bFlush = true;
                }
            }
            // A wrong address or transaction number suggests that old replies are queued, so the
            // link is emptied before the next receive. A message that merely lacks the reply bit
            // does not cause a flush, since the awaited reply may be right behind it.
            if (bFlush && p->pLink && p->pLink->iFlush) p->pLink->iFlush(p);
            // The sixteenth foreign message ends the wait, so a busy line can't hold the loop here
            // forever.
            if (k + 1 >= kForeignMax) return -2;
            continue;
        }
        if (c == Check::Status) {
            bool bLocal = false;
            const char* sText = sStatusText(r, uLen, &bLocal);
            vVxDiagLog(uDiagOf(p, DIAG_DUMP), bLocal ? "Transmit failed: %s" : "Remote failure: %s", sText);
            return -1;
        }
        vVxDiagLog(uDiagOf(p, DIAG_DISPLAY), "Reply Received (%ld bytes)", static_cast<long>(uLen));
        vVxDiagHex(uDiagOf(p, DIAG_DUMP), r, static_cast<uint16_t>(uLen));
        if (iIndex == -1) return 0;
        if (iIndex == -2) {
            // The length test also keeps the unsigned subtraction from wrapping. A shorter answer
            // is still a success, but nothing is parsed from it.
            if (uLen >= 7) df1fam::iParseDiagStatReply(p, r + 6, uLen - 7);
            return 0;
        }
        if (!bCsp()) vVxDiagLog(uDiagOf(p, DIAG_DISPLAY), "Updating RTDB ...");
        return iUpdateRtdb(p, uLen, static_cast<size_t>(iIndex));
    }
}

int iUpdateRtdb(RtuNode* p, size_t uLen, size_t uIndex0) {
    Block blocks[64];
    size_t n = 0;
    // All blocks are cut before the first is stored, so a reply that fails a check leaves the
    // database untouched.
    if (iCutReply(p, uIndex0, master::_pBfr, uLen, blocks, sizeof blocks / sizeof blocks[0], n) < 0) return -1;
    int merged = 0;
    for (size_t i = 0; i < n; ++i) {
        const Block& b = blocks[i];
        vVxDiagLog(uDiagOf(p, DIAG_DISPLAY),
                   bCsp() && b.iForm == 0 ? "Writing %d bytes to RTDB destination at %ld - [Poll Index %ld]"
                                          : "Writing %d bytes to RTDB destination of %ld - [Poll Index %ld]",
                   static_cast<int>(b.uBytes), static_cast<long>(b.lAddress), static_cast<long>(b.uRecord + 1));
        int r;
        if (b.iForm == 1) {
            // Values already in host order after the swap.
            int32_t v[PCCC_AREA / 4];
            // iWriteRtdb knows nothing of swapped halves, so the values are decoded here and laid
            // out again low byte first. The arrays match: v holds 539 / 4 = 134 values, which need
            // 536 of the 539 bytes in ab.
            const size_t k = uBlockValues(b, master::_pBfr, v, sizeof v / sizeof v[0]);
            uint8_t ab[PCCC_AREA];
            for (size_t j = 0; j < k; ++j) {
                const uint32_t u = static_cast<uint32_t>(v[j]);
                ab[4 * j] = static_cast<uint8_t>(u);
                ab[4 * j + 1] = static_cast<uint8_t>(u >> 8);
                ab[4 * j + 2] = static_cast<uint8_t>(u >> 16);
                ab[4 * j + 3] = static_cast<uint8_t>(u >> 24);
            }
            r = iWriteRtdb(ab, static_cast<int32_t>(k), 1, b.lAddress, p->lAddress, b.lDest);
        } else {
            r = iWriteRtdb(master::_pBfr + b.uOffset, b.lCount, b.iForm, b.lAddress, p->lAddress, b.lDest);
        }
        // A 1 survives later zeros, so the results 1, 0 give 1, while a failure replaces whatever
        // came before: 1, -1 gives -1. The failure also ends the loop, leaving the earlier blocks
        // stored and the later ones not written.
        if (r < 0 || r == 1)
            merged = r;
        else if (merged != 1)
            merged = r;
        if (r < 0) break;
    }
    return merged;
}

}  // namespace df1p
