// FINS requests and responses: the command of each function code, the
// read and write frames, the response checks and the response data as
// point-database blocks.
#include <algorithm>
#include <cstring>

#include "fins.hpp"
#include "saltrune/clients/dbm_requests.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"

namespace fins {

namespace rc = prot::rc;

// Builds FINS read and write requests, checks a response against its request and turns the
// response data into one point-database write. The send functions build a frame in c.abXmit, keep
// a copy in c.pCmdBuf and pass it to prot::iSendMsg. wParseReply later takes the response from
// that same c.pCmdBuf, lets uBuildDbWrite rearrange it in place, and sends the resulting blocks to
// the database. Each built header uses up one sequence number of the RTU, and iCheckReply matches
// the response by it.
const char* const _paCmdStr[38] = {
    "? 0 ?", "cioRD", "CIOrd", "DM_rd", "cioWR", "CIOwr", "DM_wr", "PCstt", "ClkRD", "ClkWR",
    "? 10?", "? 11?", "? 12?", "? 13?", "? 14?", "? 15?", "CONT.", "Lk_Up", "?18?",  "?19?",
    "?20?",  "?21?",  "?22?",  "?23?",  "?24?",  "?25?",  "?26?",  "?27?",  "?28?",  "?29?",
    "?30?",  "?31?",  "?32",   "?33?",  "?34?",  "?35?",  "CONTINUE", "Lookup"};

const char* sFunctionName(uint16_t w) {
    // The table covers codes 0 to 37; the timer and counter codes are named by the switch, and 38,
    // 39 and other gaps give "?".
    if (w < 38) return _paCmdStr[w];
    switch (w) {
    case 40: return "TIMbit";
    case 41: return "TIMwd";
    case 50: return "CNTbit";
    case 51: return "CNTwd";
    default: return "?";
    }
}

namespace {

uint16_t uCat(const RtuNode* p, uint16_t uLevel) { return master::uRtuDiag(p->wDiagCategory, uLevel); }

// These eight codes map to areas 0x90 to 0x97 as 0x90 + w - 20, so code 23 gives area 0x93.
bool bExtended(uint16_t w) { return w >= 20 && w <= 27; }

}  // namespace

// out is overwritten even when the code is refused, so only the return value tells whether it is
// usable. Codes 4 to 6 exist for writes alone and are refused here.
bool bPollCommand(uint16_t w, Command& out) {
    out = Command{1, 1, 0xFF, false, false};
    switch (w) {
    case 1: out.bArea = 0x00; return true;
    case 2: out.bArea = 0x80; return true;
    case 3: out.bArea = 0x82; return true;
    // Codes 7 and 8 leave the area at 0xFF, which makes uPollFrame stop after the command code.
    case 7: out = Command{6, 1, 0xFF, false, false}; return true;
    case 8: out = Command{7, 1, 0xFF, false, false}; return true;
    case 40: out.bArea = 0x01; return true;
    case 50: out.bArea = 0x01; out.bHighBit = true; return true;
    case 41: out.bArea = 0x82; return true;
    case 51: out.bArea = 0x82; out.bHighBit = true; return true;
    default:
        if (!bExtended(w)) return false;
        out.bArea = static_cast<uint8_t>(0x90 + w - 20);
        return true;
    }
}

// Codes 4 to 6 give the same command as 1 to 3. Where bBits is set, uWriteFrame splits the
// database offset into word and bit and sends one byte per bit.
bool bWriteCommand(uint16_t w, Command& out) {
    out = Command{1, 2, 0xFF, false, false};
    switch (w) {
    case 1:
    case 4: out.bArea = 0x00; out.bBits = true; return true;
    case 2:
    case 5: out.bArea = 0x80; return true;
    case 3:
    case 6: out.bArea = 0x82; return true;
    case 40: out.bArea = 0x00; out.bBits = true; return true;
    case 50: out.bArea = 0x00; out.bBits = true; out.bHighBit = true; return true;
    case 41: out.bArea = 0x82; return true;
    case 51: out.bArea = 0x82; out.bHighBit = true; return true;
    default:
        if (!bExtended(w)) return false;
        out.bArea = static_cast<uint8_t>(0x90 + w - 20);
        return true;
    }
}

// Fills ten bytes of pOut. Bytes 3 to 5 matter later: iCheckReply expects them back as bytes 6 to
// 8 of the response.
void vHeader(RtuNode* p, uint8_t* o) {
    prot::ProtRtu& pr = prot::xProt(p);
    const auto& x = pr.prm.ext.awWords;
    o[0] = 0x80;
    o[1] = 0;
    o[2] = 2;
    o[3] = static_cast<uint8_t>(x[0]);
    o[4] = static_cast<uint8_t>(p->lAddress);
    o[5] = static_cast<uint8_t>(x[1]);
    o[6] = static_cast<uint8_t>(x[2]);
    o[7] = static_cast<uint8_t>(x[3]);
    o[8] = static_cast<uint8_t>(x[4]);
    // Incremented before use, so a second call for the same request would give it another number
    // and a response to the first frame would no longer match.
    o[9] = ++pr.bSequence;
}

size_t uPollFrame(RtuNode* p, const ProtPollRecord& rec, uint8_t* o) {
    Command cmd;
    if (!bPollCommand(rec.wFunction, cmd)) return 0;
    vHeader(p, o);
    o[10] = cmd.bMrc;
    o[11] = cmd.bSrc;
    // Without a memory area there is no address or count, and the request ends after MRC and SRC.
    if (cmd.bArea == 0xFF) return 12;
    saltrune::ByteWriter w(o + 12, 6);
    w.u8(cmd.bArea);
    // Bit 15 separates counters from timers within one area: start 5 goes out as 0x0005 for code
    // 41 and as 0x8005 for code 51.
    w.u16be(static_cast<uint16_t>(rec.wDevStart | (cmd.bHighBit ? 0x8000 : 0)));
    w.u8(0);
    w.u16be(rec.wDevCount);
    return 18;
}

// All size checks come before vHeader, so a write refused there uses up no sequence number. A must
// not lie below rec.wDbStart, since the device address is derived from their difference.
size_t uWriteFrame(RtuNode* p, const ProtPollRecord& rec, int32_t A, const int32_t* v, int32_t N, uint8_t* o,
                   size_t uMax) {
    Command cmd;
    if (!bWriteCommand(rec.wFunction, cmd) || N <= 0 || uMax < 18) return 0;
    const int32_t O = A - rec.wDbStart;
    const bool bHigh = A > 40000;
    // What the data take: bit items above 40000 are 16 to a value.
    const size_t uData = cmd.bBits ? (bHigh ? 16u * static_cast<size_t>(N) : static_cast<size_t>(N))
                                   : 2u * static_cast<size_t>(N);
    // uMax is at least 18 here, so the subtraction cannot wrap. The second test keeps the item
    // count within its 16-bit field: 4095 values make 65520 bits, while 4096 would make 65536.
    if (uData > uMax - 18 || (cmd.bBits && bHigh && 16u * static_cast<size_t>(N) > 0xFFFF)) return 0;
    vHeader(p, o);
    o[10] = cmd.bMrc;
    o[11] = cmd.bSrc;
    saltrune::ByteWriter w(o + 12, uMax - 12);
    w.u8(cmd.bArea);
    if (cmd.bBits) {
        // For example, with wDbStart 1000, wDevStart 10 and A 1019, O is 19, which addresses word
        // 11, bit 3.
        const uint16_t wAddr = static_cast<uint16_t>(rec.wDevStart + O / 16);
        w.u16be(static_cast<uint16_t>(wAddr | (cmd.bHighBit ? 0x8000 : 0)));
        w.u8(static_cast<uint8_t>(O % 16));
        w.u16be(static_cast<uint16_t>(bHigh ? 16 * N : N));
        for (int32_t i = 0; i < N; ++i) {
            if (!bHigh) {
                w.u8(static_cast<uint8_t>(v[i] & 0xFF));
                continue;
            }
            // The lowest bit goes first, so a value of 5 is sent as 1, 0, 1 and then thirteen zero
            // bytes.
            for (int b = 0; b < 16; ++b) w.u8(static_cast<uint8_t>((v[i] >> b) & 1));
        }
    } else {
        const uint16_t wAddr = static_cast<uint16_t>(rec.wDevStart + O);
        w.u16be(static_cast<uint16_t>(wAddr | (cmd.bHighBit ? 0x8000 : 0)));
        w.u8(0);
        w.u16be(static_cast<uint16_t>(N));
        // Bit 0 of bDataFlags picks the byte order only for codes 2 and 5 or addresses above
        // 40000; other word writes go out high byte first, 0x1234 as 12 34.
        const bool bFlagOrder = rec.wFunction == 2 || rec.wFunction == 5 || bHigh;
        const bool bMsbFirst = bFlagOrder ? (rec.bDataFlags & 1) != 0 : true;
        for (int32_t i = 0; i < N; ++i) {
            const uint16_t x = static_cast<uint16_t>(v[i] & 0xFFFF);
            if (bMsbFirst)
                w.u16be(x);
            else
                w.u16(x);
        }
    }
    // The writer starts at byte 12, so its position is added to the twelve bytes already filled.
    return w.bOk() ? 12 + w.uPos() : 0;
}

// The length tests must stay first, because the later ones index up to r[13] and q[11] without
// further checks.
int iCheckReply(const uint8_t* q, size_t uReq, const uint8_t* r, size_t n) {
    if (n <= 13) {
        saltrune::vDiagLogEach(DIAG_STATUS, "ERROR: Short Reply %d bytes", static_cast<int>(n));
        return -1;
    }
    if (uReq < 12) return -1;
    // Bit 0 is masked out, so both 0xC0 and 0xC1 pass.
    if ((r[0] & 0xFE) != 0xC0) {
        saltrune::vDiagLogEach(DIAG_STATUS, "ERROR: Not a Reply Packet 0x%x", r[0]);
        return -1;
    }
    // The responder's source address must equal the destination the request was sent to.
    if (r[6] != q[3] || r[7] != q[4] || r[8] != q[5]) {
        saltrune::vDiagLogEach(DIAG_STATUS, "ERROR: Illegal Source Address Error");
        return -1;
    }
    if (r[9] != q[9]) {
        saltrune::vDiagLogEach(DIAG_STATUS, "Illegal Seq-Num 0x%x vs 0x%x", q[9], r[9]);
        return -1;
    }
    // A differing command code is only logged and does not refuse the response.
    if (r[10] != q[10] || r[11] != q[11]) saltrune::vDiagLogEach(DIAG_STATUS, "ERROR: MRC/SRC not matching");
    // Only a non-zero MRES refuses the response; a non-zero SRES alone, such as 00 40, is logged
    // as a warning and accepted.
    if (r[12] != 0) {
        saltrune::vDiagLogEach(DIAG_STATUS, "ERROR: MRES/SRES not Zeros 0x%x 0x%x", r[12], r[13]);
        return -1;
    }
    if (r[13] != 0) saltrune::vDiagLogEach(DIAG_STATUS, "WARNING: MRES/SRES not Zeros 0x%x 0x%x", r[12], r[13]);
    return 0;
}

int iProtSendPoll(ProtControlBlock& c, RtuNode* p, const ProtPollRecord& rec) {
    const size_t n = uPollFrame(p, rec, c.abXmit);
    if (n == 0) {
        vVxDiagLog(uCat(p, DIAG_STATUS), "Invalid FNCCODE=0x%0x", rec.wFunction);
        return -1;
    }
    std::memcpy(c.pCmdBuf, c.abXmit, n);
    c.uXmitLen = static_cast<uint32_t>(n);
    c.lReplyLen = 0;
    // In listen-only mode the frame is still built and its sequence number used, but nothing is
    // sent and the step counts as successful.
    if (p->params.uFlags & prot::FLAG_LISTEN_ONLY) return 0;
    return prot::iSendMsg(c, p, c.abXmit, n);
}

// The request payload holds A at byte 4, N at byte 8 and the values from byte 12. The static value
// array is shared by all calls, so two must not run at once.
int iProtSendCmd(ProtControlBlock& c, RtuNode* p, const ProtPollRecord& rec) {
    saltrune::ByteReader rq(_pMsg->abData + 4, 8);
    const int32_t A = rq.i32(), N = rq.i32();
    // The write step checked that the request holds N values.
    const size_t uHave = ModuleMessage::uHave(master::_uRequestLen);
    const int32_t lHeld = uHave > 12 ? static_cast<int32_t>((uHave - 12) / 4) : 0;
    // 52 payload bytes hold (52 - 12) / 4 = 10 values. If N is negative or larger than that, n
    // differs from N and the write is refused instead of being cut short.
    const int32_t n = std::clamp<int32_t>(N, 0, lHeld);
    static int32_t alValues[MSG_PAYLOAD_ROOM / 4];
    saltrune::ByteReader rv(_pMsg->abData + 12, static_cast<size_t>(n) * 4);
    for (int32_t i = 0; i < n; ++i) alValues[i] = rv.i32();
    const size_t len = n == N ? uWriteFrame(p, rec, A, alValues, N, c.abXmit, prot::XMIT_SIZE) : 0;
    if (len == 0) {
        // Nothing goes out for a write FINS cannot carry.
        vVxDiagLog(uCat(p, DIAG_STATUS), "ERROR: Unknown Code %d", rec.wFunction);
        return -1;
    }
    std::memcpy(c.pCmdBuf, c.abXmit, len);
    c.uXmitLen = static_cast<uint32_t>(len);
    c.lReplyLen = 14;
    return prot::iSendMsg(c, p, c.abXmit, len);
}

// The response bytes are changed in place, so a response can be converted only once. r must point
// to an area of prot::CMD_BUF_SIZE bytes, as expanded data may reach beyond uLen.
size_t uBuildDbWrite(ModuleMessage* m, const RtuNode* p, const ProtPollRecord& rec, uint8_t* r, size_t uLen,
                     int32_t lNode, int32_t iOwnQid) {
    // The room keeps four bytes for the trailing zero word.
    saltrune::dbm::WriteRequest q(*m, MT_DBM_WRITE, iOwnQid, lNode, MSG_PAYLOAD_MAX - 4);
    if (rec.wEndCodeAt > 30000 && uLen >= REPLY_DATA) {
        q.bBlock(rec.wEndCodeAt);
        q.bValue(static_cast<int32_t>(r[12] * 256 + r[13]));
    }
    const size_t n = prot::uPollRecords(p);
    size_t i = prot::uRecordPosition(p, rec);
    size_t pos = REPLY_DATA;
    ProtPollRecord x = rec;
    for (bool bFirst = true;; bFirst = false) {
        if (!bFirst) {
            // Continuation records directly follow their main record and take their data from
            // where the previous one stopped; the first record of another function ends the run.
            if (++i >= n || !prot::bPollRecord(p, i, x) || x.wFunction != rc::POLL_CONTINUATION) break;
        }
        // Bytes of this record in the response.
        size_t L = 0;
        const uint16_t fc = x.wFunction;
        if (x.wKind == 1)
            L = fc == 1 ? (x.wDevCount + 7u) / 8u : x.wDevCount * 2u;
        else if (x.wKind == 4 || x.wKind == 5)
            L = (fc == 2 || fc == 3 || bExtended(fc)) ? x.wDevCount * 2u : fc == 7 ? 8 : fc == 8 ? 14 : 0;
        else if (x.wKind >= 8 && x.wKind <= 10)
            L = x.wDevCount * 2u;
        // What the response must hold before any byte is rearranged.
        size_t uRaw = L;
        // Function 1 responds with one byte per bit: 20 bits arrive as 20 bytes and are packed
        // into L = 3.
        if (fc == 1 && x.wKind == 1) uRaw = x.wDevCount;
        if (fc == 8 && (x.wKind == 4 || x.wKind == 5)) uRaw = 7;
        size_t uRead = 0;  // bytes the values take
        if (x.wKind == 1) uRead = (x.wPoints + 7u) / 8u;
        if (x.wKind == 4 || x.wKind == 5) uRead = x.wPoints * 2u;
        // Points are counted in 16-bit halves and rounded up to whole pairs, so 5 points take 12
        // bytes.
        if (x.wKind >= 8 && x.wKind <= 10) uRead = (x.wPoints + 1u) / 2u * 4u;
        const size_t uNeed = std::max({uRaw, L, uRead});
        // Rearranged in place: the space must lie inside the receive area.
        if (pos > uLen || uRaw > uLen - pos || uNeed > prot::CMD_BUF_SIZE - pos) {
            vVxDiagLog(uCat(p, DIAG_STATUS), "Reply of %d bytes holds no data for %d points at %d",
                       static_cast<int>(uLen), x.wPoints, x.wDbStart);
            return 0;
        }
        if (uRead > std::max(uRaw, L) && uRead > uLen - pos) {
            vVxDiagLog(uCat(p, DIAG_STATUS), "Reply of %d bytes holds no data for %d points at %d",
                       static_cast<int>(uLen), x.wPoints, x.wDbStart);
            return 0;
        }
        uint8_t* d = r + pos;
        if (fc == 1 && x.wKind == 1) {
            // 0x2000 bytes hold 65536 bits, enough for any 16-bit count. Bytes 1, 0, 1 become
            // 0x05.
            uint8_t packed[0x2000] = {};
            for (size_t b = 0; b < x.wDevCount; ++b)
                if (d[b]) packed[b / 8] = static_cast<uint8_t>(packed[b / 8] | (1u << (b % 8)));
            std::memcpy(d, packed, L);
        }
        if (fc == 8 && (x.wKind == 4 || x.wKind == 5)) {
            // Widens seven bytes to seven words from the back; going forward, the zero written for
            // the first byte would destroy the second before it was read.
            for (int k = 6; k >= 0; --k) {
                d[2 * k] = d[k];
                d[2 * k + 1] = 0;
            }
        }
        // Swapping comes after packing and widening, so it acts on the converted layout of L
        // bytes.
        if (x.bDataFlags & 1) prot::vSwapBytes(d, L);
        if (x.bDataFlags & 2) saltrune::swaw(d, L);
        // Every record has its block, one without values too.
        auto vOpen = [&](int32_t lPoints) {
            if (lPoints > 0)
                q.bBlock(x.wDbStart);
            else
                q.bEmptyBlock(x.wDbStart);
        };
        if (x.wKind == 1) {
            static int32_t alBits[0x10000];
            const int k = prot::wParseDi(d, alBits, x.wPoints, 0x7FFF);
            vOpen(k);
            for (int b = 0; b < k; ++b) q.bValue(alBits[b]);
            pos += L;
        } else if (x.wKind == 4 || x.wKind == 5) {
            vOpen(x.wPoints);
            saltrune::ByteReader rd(d, x.wPoints * 2u);
            for (uint16_t k = 0; k < x.wPoints; ++k) q.bValue(static_cast<uint32_t>(rd.u16()));
            pos += x.wPoints * 2u;
        } else if (x.wKind >= 8 && x.wKind <= 10) {
            vOpen(x.wPoints / 2);
            saltrune::ByteReader rd(d, uRead);
            for (unsigned k = 0; k < (x.wPoints + 1u) / 2u; ++k) {
                const int32_t v = rd.i32();
                // The last pair of an odd count is read but not stored: 5 points read three values
                // and store two.
                if (k < x.wPoints / 2u) q.bValue(v);
            }
            pos += uRead;
        } else {
            vOpen(0);
        }
        if (!q.bOk()) break;
    }
    const size_t uSend = q.uFinish(4);
    if (uSend == 0) {
        vVxDiagLog(uCat(p, DIAG_STATUS), "Reply data of RTU %d exceed one database write", p->lAddress);
        return 0;
    }
    return uSend;
}

// A negative length becomes 0, and anything shorter than the 14-byte header ends as STEP_DATA.
// Otherwise 1 means the database reported changes and 0 that it reported none.
int wParseReply(ProtControlBlock& c, RtuNode* p, const ProtPollRecord& rec, const uint8_t*, int32_t lLen) {
    static ModuleMessage m;
    const size_t uLen = static_cast<size_t>(std::clamp<int32_t>(lLen, 0, static_cast<int32_t>(prot::CMD_BUF_SIZE)));
    const size_t uSend = uBuildDbWrite(&m, p, rec, c.pCmdBuf, uLen, c.lPollNode, _iMyMSQID);
    if (uSend == 0) return prot::STEP_DATA;
    const saltrune::dbm::WriteAck a = saltrune::dbm::xWriteAck(m, master::lDbmAsk(&m, c.lPollQid, uSend, 16));
    if (!a.bOk()) return prot::STEP_DATA;
    return a.iChanged != 0 ? 1 : 0;
}

}  // namespace fins
