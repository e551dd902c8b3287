// A ROC Plus reply to a poll into one CMD_WRITE_DATA: the parse definitions
// walked over the reply data, each value into the REAL32, integer, text or
// 64-bit stream of the record, blocks opened whenever the kind changes.
#include <algorithm>
#include <cstring>

#include "roc.hpp"
#include "saltrune/clients/dbm_requests.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"

namespace roc {

namespace {

uint16_t uCat(const RtuNode* p, uint16_t uLevel) { return master::uRtuDiag(p->wDiagCategory, uLevel); }

// Kinds of the blocks, by stream and item shape.
enum Kind : int { K_NONE = 0, K_STATUS = 1, K_BYTE = 3, K_U16 = 5, K_U24 = 7, K_U32 = 9, K_REAL = 10, K_TEXT = 11, K_DOUBLE = 15 };

// The blocks of the write message by the kinds of its values: a new kind
// opens a block (one left empty is dropped).
class Blocks {
public:
    explicit Blocks(saltrune::dbm::WriteRequest& q) : q_(q) {}
    // Opens a block at a new address and leaves the kind as it is, so that a following item of the
    // same kind goes into this block.
    void vHeader(int32_t lAddr) { q_.bBlock(lAddr); }
    void vOpen(int kind, int32_t lAddr) {
        // The address matters only when the kind changes; within a run the values follow one
        // another from the block's start. After U16 values at 3001 and 3002, a REAL opens a block
        // of its own, and the next U16 opens another at 3003. Callers must therefore move their
        // cursor with each value they add.
        if (kind != kind_) q_.bBlock(lAddr);
        kind_ = kind;
    }
    // Room for n value bytes, keeping the end block and the zero word.
    bool bRoom(size_t n) const { return q_.uRoom(4) >= n; }
    void vAdd(const uint8_t* v, size_t n, int32_t lPoints) { q_.bPoints(v, n, lPoints); }
    void vAdd32(uint32_t v) { q_.bValue(v); }
    // The send length; the zero word behind the end block rides in the
    // four bytes the length counts for the board's type word.
    size_t uFinish() {
        const size_t n = q_.uFinish();
        ModuleMessage& m = q_.message();
        if (n) saltrune::ByteWriter(m.abData + ModuleMessage::uSent(n), 4).i32(0);
        return n;
    }

private:
    saltrune::dbm::WriteRequest& q_;
    int kind_ = K_NONE;
};

// The number as a REAL32, returned as its bits. Above 2^24 it is rounded to the nearest float.
uint32_t uF(uint32_t u) {
    const float f = static_cast<float>(u);
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

}  // namespace

// Turns one reply into a write message and returns its send length, 0 when there is nothing to
// write. It relies on _abParseDef and _uParseLen as iProtSendPoll left them for the same record.
// *pbNoAck asks for sending without waiting for an answer, and *pbSend = false for not sending at
// all.
size_t uBuildReplyWrite(RtuNode* p, const PollRecord& rec, const uint8_t* f, size_t uLen, ModuleMessage& m,
                        bool* pbNoAck, bool* pbSend) {
    RocRtu& rr = xRoc(p);
    *pbNoAck = false;
    *pbSend = true;
    saltrune::dbm::WriteRequest q(m, MT_DBM_WRITE, _iMyMSQID, p->lAddress);
    Blocks b(q);
    const size_t uStart = rr.bHops ? 18 : 6;
    // A direct reply of 5 bytes is treated as 8, which makes lRemain 2 and leaves no data behind
    // the head.
    if (uLen < uStart + 2) uLen = uStart + 2;  // the CRC at least (a shorter reply gives no data)
    const uint8_t* d = f + uStart;
    long lRemain = static_cast<long>(uLen) - static_cast<long>(uStart);  // counts the CRC, as the status shows
    // Pointer and count move together. On a short reply the count may fall below zero; the walk
    // then stops at its first item, before d is read.
    auto skip = [&](long n) {
        d += n;
        lRemain -= n;
    };
    vVxDiagLog(uCat(p, DIAG_DISPLAY), "Using Starting Byte @ %d/%d", static_cast<int>(uStart),
               static_cast<int>(lRemain));
    // Data bytes before anything is skipped. The cases below test it before they look at d[0] and
    // the bytes after it.
    const long lData0 = lRemain - 2;
    switch (rec.wOpCode) {
    case 10: {
        const uint8_t bIdx = lData0 >= 1 ? d[0] : 0xFF;
        if (bIdx < CFG_TABLES && rr.apCfgTable[bIdx]) {
            const uint8_t* t = rr.apCfgTable[bIdx];
            // Turns the raw entries of locations 1 to 44 into definitions, with the type at offset
            // 2 and the parameter at offset 0 of each. Location 0 keeps the triple that
            // iProtSendPoll copied.
            for (size_t at = 3; at <= 132; at += 3) {
                uint16_t w = 0;
                vSavePointDefs(t[at + 2], t[at], 1, _abParseDef + at, &w, 3);
            }
            _uParseLen = 135;
        } else {
            vVxDiagLog(uCat(p, DIAG_STATUS),
                       "WARN: CfgTableIndex-%d not implemented. I hope the Parameters Table has '<RtdbLookup' for TLPs",
                       bIdx);
        }
        skip(3);
        break;
    }
    case 108: skip(2); break;
    case 118:
    case 119:
        if (lData0 >= 6 && d[0] != 0) {
            // The low three bits pick the variant, which is moved to the front where the walk
            // begins. For opcode 118 a value of 2 moves bytes 54 to 80 down to 0; a value of 0
            // leaves the first set. For 119 all values from 4 on share the set at 120.
            const uint8_t t = d[5] & 7;
            if (rec.wOpCode == 118 && t >= 1 && t <= 4) std::memmove(_abParseDef, _abParseDef + 27 * t, 27);
            if (rec.wOpCode == 119 && t >= 1 && t <= 3) std::memmove(_abParseDef, _abParseDef + 30 * t, 30);
            if (rec.wOpCode == 119 && t >= 4) std::memmove(_abParseDef, _abParseDef + 120, 30);
        }
        break;
    case 139:
    case 180: skip(1); break;
    case 167: {
        // Here the reply is the device's own list of what its configurable table holds, kept for
        // later polls and writes of that table.
        if (lData0 >= 4 && d[0] == 99 && rec.wIntAddress == 0) {
            const uint8_t bLog = d[1];
            if (bLog > 15) {
                vVxDiagLog(uCat(p, DIAG_STATUS), "ERROR: PntTyp99 Chann of %d >16", bLog);
            } else if (d[2] == 45 && d[3] == 0 && rr.apCfgTable[bLog] && lData0 >= 8 + 132) {
                uint8_t* t = rr.apCfgTable[bLog];
                // The entries start behind four parameter bytes and the four-byte value of
                // location 0. They are 44 triples, 132 bytes, and go to t + 3 because the first
                // triple stands for location 0.
                std::memcpy(t + 3, d + 8, 132);
                vVxDiagLog(uCat(p, DIAG_STATUS), "Reading UserDefCfg-TLPs");
                vVxDiagHex(uCat(p, DIAG_STATUS), t, 45);
                // The frame's CRC serves as a fingerprint of the list. The listing is written anew
                // only when it changes, because the addresses in it depend on the types in the
                // table.
                const uint32_t uCrc = static_cast<uint32_t>(f[uLen - 2] | (f[uLen - 1] << 8));
                if (rr.auCfgCheck[bLog] != uCrc) {
                    vVxDiagLog(uCat(p, DIAG_STATUS), "NEW TYPE-99 TLPs CRC=%x/%x", uCrc, rr.auCfgCheck[bLog]);
                    rr.auCfgCheck[bLog] = uCrc;
                    pCreateCmdTable(p, 40200);
                }
                // Only the value of location 0 is stored, as it came. With a count of 0 the
                // message is built but not sent, and wParseReply still returns 0.
                if (rec.wCount <= 1) {
                    b.vOpen(K_REAL, rec.wFloatAddress);
                    b.vAdd(d + 4, 4, 1);
                    *pbNoAck = true;
                    *pbSend = rec.wCount == 1;
                    return b.uFinish();
                }
                // Two or more values: the reply is parsed as one without capture.
            }
        }
        skip(4);
        break;
    }
    default: break;
    }
    if (rec.wResult > 1) {
        // A status address above 30000 gets the number of bytes left, including the CRC; a lower
        // one gets just 1 or 0.
        const uint32_t v = rec.wResult > 30000 ? static_cast<uint32_t>(lRemain) : (lRemain > 0 ? 1u : 0u);
        b.vOpen(K_STATUS, rec.wResult);
        b.vAdd32(v);
    }
    const bool bReal = rec.wFloatAddress != 0;
    const bool bInt = !bReal && rec.wIntAddress != 0;
    int32_t cR = rec.wFloatAddress, cI = rec.wIntAddress, cS = rec.wStringAddress, cD = rec.wDouble;
    long lData = lRemain - 2;  // the CRC is never data
    if (bReal || bInt) {
        // Opened for the record's main area before the first item is known. If that item is of
        // another kind, this block stays empty and is dropped.
        b.vOpen(bReal ? K_REAL : K_U32, bReal ? cR : cI);
        long lDefs = _uParseLen;
        for (uint32_t i = 0; i < rec.wCount; ++i) {
            // lDefs is the length of the definitions not yet used; the second test keeps the
            // triple inside the buffer whatever the record's count.
            if (lDefs < 3 || 3 * i + 3 > sizeof _abParseDef) break;
            const uint8_t code = _abParseDef[3 * i + 1], size = _abParseDef[3 * i + 2];
            // Bytes the item takes from the reply.
            long lNeed = 0;
            switch (code) {
            case 2: case 3: lNeed = size == 0 ? 0 : size; break;
            case 4: case 5: lNeed = 2; break;
            case 6: case 7: case DT_TLP: lNeed = 3; break;
            case 8: case 9: case 10: lNeed = 4; break;
            case 15: lNeed = 8; break;
            default: lNeed = 0; break;
            }
            if ((code == 2 || code == 3) && size == 0) break;  // end of the list
            // An item that is not whole in the reply ends the walk, and the values before it are
            // still written.
            if (lNeed > lData) {
                vVxDiagLog(uCat(p, DIAG_DISPLAY), "DatLen(%d) < 1", static_cast<int>(lData));
                break;
            }
            // Each reply byte can become a value of four bytes, as with 24-bit integers stored
            // byte by byte. The 32 more are for a text, which fills 32 bytes however short it is.
            // A 24-bit item asks for 44.
            if (!b.bRoom(static_cast<size_t>(std::max<long>(lNeed, 1)) * 4 + 32)) {
                vVxDiagLog(uCat(p, DIAG_STATUS), "Reply of RTU %d holds more values than one write takes",
                           p->lAddress);
                break;
            }
            const uint8_t* v = d;
            switch (code) {
            case 2:
            case 3:
                if (size == 1) {
                    // An integer area takes the small types even if the record also has a REAL
                    // area.
                    if (rec.wIntAddress) {
                        b.vOpen(K_BYTE, cI);
                        b.vAdd32(v[0]);
                        ++cI;
                    } else {
                        b.vOpen(K_REAL, cR);
                        b.vAdd32(uF(v[0]));
                        ++cR;
                    }
                } else if (rec.wStringAddress) {
                    b.vOpen(K_TEXT, cS);
                    // Each text fills one address with 32 bytes: a shorter one is padded with
                    // zeros, a longer one cut. The reply still moves on by the full size.
                    uint8_t ab[32] = {};
                    std::memcpy(ab, v, std::min<size_t>(size, 32));
                    b.vAdd(ab, 32, 1);
                    ++cS;
                    // The kind stays K_TEXT, so vOpen would not start a block for the next text;
                    // it is opened here at the next address.
                    b.vHeader(cS);
                } else if (rec.wIntAddress) {
                    b.vOpen(K_U16, cI);
                    for (size_t k = 0; k < size; k += 2) {
                        // Two characters to a register, the first in the low byte: A and B give
                        // 0x4241. Five characters take three registers, the last with a zero high
                        // byte.
                        const uint32_t w = v[k] | (k + 1 < size ? v[k + 1] << 8 : 0);
                        b.vAdd32(w);
                        ++cI;
                    }
                } else {
                    b.vOpen(K_REAL, cR);
                    // Four characters to a REAL register as raw bytes, padded with zeros: a text
                    // of 10 takes three registers.
                    for (size_t k = 0; k < size; k += 4) {
                        uint8_t ab[4] = {};
                        std::memcpy(ab, v + k, std::min<size_t>(4, size - k));
                        b.vAdd(ab, 4, 1);
                        ++cR;
                    }
                }
                break;
            case 4:
            case 5: {
                const uint32_t w = v[0] | (v[1] << 8);
                if (rec.wIntAddress) {
                    b.vOpen(K_U16, cI);
                    b.vAdd32(w);
                    ++cI;
                } else {
                    b.vOpen(K_REAL, cR);
                    b.vAdd32(uF(w));
                    ++cR;
                }
                break;
            }
            case 6:
            case 7:
                if (rec.wIntAddress) {
                    b.vOpen(K_U24, cI);
                    // Three registers with one byte each, low byte first, the form iProtSendCmd
                    // expects when such a value is written back.
                    for (int k = 0; k < 3; ++k) b.vAdd32(v[k]);
                    cI += 3;
                } else {
                    b.vOpen(K_REAL, cR);
                    b.vAdd32(uF(v[0] | (v[1] << 8) | (v[2] << 16)));
                    ++cR;
                }
                break;
            case 8:
            case 9:
            case 10: {
                const uint32_t u = v[0] | (v[1] << 8) | (v[2] << 16) | (static_cast<uint32_t>(v[3]) << 24);
                // A float goes into the REAL area as its bits. In a record that also has an
                // integer area, codes 8 and 9 still go there.
                if (code == 10 && bReal) {
                    b.vOpen(K_REAL, cR);
                    b.vAdd32(u);
                    ++cR;
                } else if (rec.wIntAddress) {
                    b.vOpen(K_U32, cI);
                    // Low half first: 0x00012345 fills two registers with 0x2345 and 0x0001.
                    b.vAdd32(u & 0xFFFF);
                    b.vAdd32(u >> 16);
                    cI += 2;
                } else {
                    b.vOpen(K_REAL, cR);
                    // Only codes 8 and 9 come here, so the value is a whole number and has to be
                    // converted.
                    b.vAdd32(uF(u));
                    ++cR;
                }
                break;
            }
            case 15:
                // Always a block of its own.
                b.vOpen(K_NONE, 0);
                if (rec.wDouble) {
                    b.vOpen(K_DOUBLE, cD);
                    b.vAdd(v, 8, 1);
                    ++cD;
                    // Starts the next 64-bit value at its own address, as with texts.
                    b.vHeader(cD);
                } else if (bReal) {
                    b.vOpen(K_REAL, cR);
                    // Without a 64-bit area the eight bytes are stored unconverted in two REAL
                    // registers, in reply order. Neither half is a usable float by itself.
                    b.vAdd(v, 4, 1);
                    b.vAdd(v + 4, 4, 1);
                    cR += 2;
                    b.vHeader(cR);
                }
                // Integer mode without a 64-bit area: the value is passed over.
                break;
            default: break;
            }
            // Moves on even when nothing was stored: a DT_TLP item takes three bytes of the reply
            // and no address.
            d += lNeed;
            lData -= lNeed;
            lDefs -= 3;
            if (lDefs < 3) {
                vVxDiagLog(uCat(p, DIAG_DISPLAY), "PollIndex=%d cPnts=%d i=%d", static_cast<int>(lDefs), 0,
                           static_cast<int>(i));
                break;
            }
            if (lData < 1) {
                vVxDiagLog(uCat(p, DIAG_DISPLAY), "DatLen(%d) < 1", static_cast<int>(lData));
                break;
            }
        }
    }
    return b.uFinish();
}

// Returns 1 when the database reports changed values, 0 when it reports none or no answer was
// awaited, and STEP_DATA when the reply gave nothing to write or the write was not acknowledged.
// The message is static and cleared on each call, so calls must not overlap.
int wParseReply(ProtControlBlock& c, RtuNode* p, const PollRecord& rec, const uint8_t* pFrame, int32_t lLen) {
    static ModuleMessage m;
    // A negative length becomes 0 and a long one stops at FRAME_MAX, so the unsigned arithmetic in
    // uBuildReplyWrite never starts from a wrapped number.
    const size_t uLen = static_cast<size_t>(std::clamp<int32_t>(lLen, 0, static_cast<int32_t>(FRAME_MAX)));
    bool bNoAck = false, bSend = true;
    m = ModuleMessage{};
    const size_t n = uBuildReplyWrite(p, rec, pFrame, uLen, m, &bNoAck, &bSend);
    if (n == 0) return prot::STEP_DATA;
    if (bNoAck) {
        m.iReplyId = -1;
        if (bSend) master::xDbm().iTell(m, c.lPollQid, n);
        return 0;
    }
    // The answer comes back in the same message, so what was sent is gone after this call.
    const saltrune::dbm::WriteAck a = saltrune::dbm::xWriteAck(m, master::lDbmAsk(&m, c.lPollQid, n, 16));
    if (!a.bOk()) return prot::STEP_DATA;
    return a.iChanged != 0 ? 1 : 0;
}

}  // namespace roc
