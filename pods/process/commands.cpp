// Writes, freezes and pulses carried to the RTUs a virtual RTU stands for:
// the covering record, the translation to its source, the parts of a long
// request, uncovered commands stored in the channel's database, and the
// trapped writes handed to a JSON publisher.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pod_master.hpp"
#include "pod_model.hpp"
#include "saltrune/clients/dbm_client.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "virtual_rtu.hpp"

namespace saltrune::pod {

namespace {

uint16_t uCat(uint16_t uCategory, uint16_t uLevel) { return static_cast<uint16_t>(uCategory | uLevel); }

bool bHalfWords(const VirtPollRecord& r) {
    return ePollKind(r.wType) == PollKind::ReadForward && xReadForm(r.wType, r.iCount).eConv == Conv::Split;
}

// Values of a request: payload word 3 on.
inline constexpr size_t VALUES_AT = 12;
inline constexpr size_t VALUES_ROOM = MSG_PAYLOAD_ROOM - VALUES_AT;
// Room for a part's values: the payload less its RTU word, block head and end block.
inline constexpr size_t PART_ROOM = MSG_PAYLOAD_MAX - 20;

}  // namespace

int iFindCover(const PodRtu& rtu, CmdKind e, int32_t lA, int32_t lN, uint16_t uCategory) {
    for (size_t i = 0; i < rtu.polls.size(); ++i) {
        const VirtPollRecord& r = rtu.polls[i];
        const PollKind k = ePollKind(r.wType);
        if (e == CmdKind::Write) {
            if (k != PollKind::ReadForward && k != PollKind::Nothing) continue;
        } else {
            // A pod record's count is its pod number, not a block.
            if (k == PollKind::RunPod || k == PollKind::Nothing) continue;
            if (e == CmdKind::Pulse && r.wType >= 41) continue;
        }
        const int64_t off = static_cast<int64_t>(lA) - static_cast<int64_t>(r.uDstAddr);
        if (off < 0) continue;
        const int64_t span = e == CmdKind::Write ? iBlockPoints(r) : std::abs(static_cast<int32_t>(r.iCount));
        if (off >= span) continue;
        if (e == CmdKind::Write && bHalfWords(r)) {
            if (lN & 1)
                vVxDiagLog(uCat(uCategory, DIAG_STATUS), "ERROR: Odd Number(%d) of 16Bit Pairs for Write to %d",
                           static_cast<int>(lN), static_cast<int>(lA));
            else if (off & 1)
                vVxDiagLog(uCat(uCategory, DIAG_STATUS), "ERROR: Skipping Half a Word in 16Bit Pair Write to %d",
                           static_cast<int>(lA));
        }
        return static_cast<int>(i);
    }
    return -1;
}

uint32_t uRequestWidth(uint16_t wType) {
    const ReadForm f = xReadForm(wType, 1);
    switch (f.eConv) {
        case Conv::Copy32: return 32;
        case Conv::Copy256: return 256;
        case Conv::Copy64: return 8;
        case Conv::Invalid: return wType > 14 ? 8 : 4;
        default: return 4;
    }
}

void vConsume(ModuleMessage& req, int32_t n, uint32_t uWidth) {
    ByteReader r(req.abData, 12);
    const int32_t rtu = r.i32(), a = r.i32(), cnt = r.i32();
    (void)rtu;
    const size_t uMoved = std::min(static_cast<size_t>(n) * uWidth, VALUES_ROOM);
    std::memmove(req.abData + VALUES_AT, req.abData + VALUES_AT + uMoved, VALUES_ROOM - uMoved);
    ByteWriter w(req.abData + 4, 8);
    w.i32(static_cast<int32_t>(int64_t{a} + n));
    w.i32(cnt - n);
}

int32_t lPulseStoreAddress(int32_t lA, int32_t lFirst, int32_t lThird, int32_t lBase) {
    if (lThird < 0) return lA;
    const bool bHigh = lFirst < 0 ? lA > 39999 : lA > 40000;
    const int64_t base = lBase > 0 ? lBase : (bHigh ? 40001 : 1);
    if (lA < base) return lA;
    const int64_t at = (static_cast<int64_t>(lA) - base) * 2 + base + (lFirst < 0 ? 1 : 0);
    return at > INT32_MAX ? lA : static_cast<int32_t>(at);
}

int iTranslate(ModuleMessage& out, int32_t iReplyQid, CmdKind e, const VirtPollRecord& r, int32_t k, int32_t lN,
               std::span<const uint8_t> v, uint16_t uCategory, Translated& t) {
    t = Translated{};
    // Source addresses in the record's own unsigned range (a wrap is the database's to refuse).
    auto src = [&](int64_t off) { return static_cast<int32_t>(r.uSrcAddr + static_cast<uint32_t>(off)); };
    const int32_t left = (e == CmdKind::Write ? iBlockPoints(r) : std::abs(static_cast<int32_t>(r.iCount))) - k;
    int32_t n = std::min(lN, left);
    if (n <= 0) return -1;
    ByteReader in(v.data(), v.size());
    dbm::WriteRequest w(out, MT_VIRT, iReplyQid, r.wSrcRtu);
    auto finish = [&](int32_t iTaken, uint32_t uCmd) {
        t.uSendLen = w.uFinish();
        t.iTaken = iTaken;
        out.uCmd = uCmd;
        return t.uSendLen > 0 && in.bOk() ? 0 : -1;
    };
    auto copyWidth = [&](int32_t lAt, uint32_t uWidth, uint32_t uCmd) {
        n = std::min<int32_t>(n, static_cast<int32_t>(PART_ROOM / uWidth));
        uint8_t b[256];
        w.bBlock(lAt);
        for (int32_t i = 0; i < n; ++i) {
            in.bBytes(b, uWidth);
            w.bPoint(b, uWidth);
        }
        return finish(n, uCmd);
    };

    if (e == CmdKind::Freeze) {
        if (r.wType > 10) return -1;
        return copyWidth(src(k), 4, CMD_FREEZE);
    }
    if (e == CmdKind::Pulse) {
        if (r.wType != dbm::PT_BOOLEAN) return -1;
        const int rc = copyWidth(src(k), 12, CMD_PULSE);
        if (rc == 0) vVxDiagHex(uCat(uCategory, DIAG_DUMP), &out.uCmd, static_cast<uint16_t>(t.uSendLen));
        return rc;
    }

    const ReadForm f = xReadForm(r.wType, r.iCount);
    switch (f.eConv) {
        case Conv::Copy: return copyWidth(src(k), 4, CMD_WRITE_DATA);
        case Conv::Copy32: return copyWidth(src(k), 32, CMD_WRITE_DATA);
        case Conv::Copy256: return copyWidth(src(k), 256, CMD_WRITE_DATA);
        case Conv::Copy64: return copyWidth(src(k), 8, CMD_WRITE_DATA);
        case Conv::Join: {
            // Each 32-bit value goes out as its two 16-bit halves.
            n = std::min<int32_t>(n, static_cast<int32_t>(PART_ROOM / 8));
            w.bBlock(src(2 * k));
            for (int32_t i = 0; i < n; ++i) {
                const uint32_t x = in.u32();
                const uint32_t lo = x & 0xFFFFu, hi = x >> 16;
                w.bValue(f.bHighFirst ? hi : lo);
                w.bValue(f.bHighFirst ? lo : hi);
            }
            return finish(n, CMD_WRITE_DATA);
        }
        case Conv::Split: {
            // Pairs of written 16-bit points make one 32-bit source value.
            w.bBlock(src(k / 2));
            for (int32_t i = 0; i + 1 < n; i += 2) {
                uint32_t a = in.u32() & 0xFFFFu, b = in.u32() & 0xFFFFu;
                if (f.bHighFirst) std::swap(a, b);
                w.bValue(a | (b << 16));
            }
            return finish(n, CMD_WRITE_DATA);
        }
        case Conv::Unpack: {
            // The points fill the bits left in one source register; the rest
            // go to the next register in the next part.
            const int32_t bit0 = k % 16;
            n = std::min(n, 16 - bit0);
            uint32_t x = 0;
            for (int32_t i = 0; i < n; ++i) {
                const int32_t p = in.i32();
                const uint32_t uMask = 1u << (f.bHighFirst ? 15 - (bit0 + i) : bit0 + i);
                if (p != 0) x |= uMask;
                vVxDiagLog(uCat(uCategory, DIAG_DISPLAY), "Low to HiBit uMask=0x%x for pSrc[i]=%d lVal=0x%x", uMask, p,
                           x);
            }
            w.bBlock(src(k / 16));
            w.bValue(x);
            return finish(n, CMD_WRITE_DATA);
        }
        case Conv::Pack: {
            // A packed value goes back as its 16 source points, bit 15 first.
            const int32_t m = std::abs(static_cast<int32_t>(r.iCount));
            n = std::min<int32_t>(n, static_cast<int32_t>(PART_ROOM / 64));
            w.bBlock(src(16 * k));
            for (int32_t i = 0; i < n; ++i) {
                const uint32_t x = in.u32();
                for (int32_t j = 0; j < 16 && 16 * (k + i) + j < m; ++j) w.bValue((x >> (15 - j)) & 1u);
            }
            return finish(n, CMD_WRITE_DATA);
        }
        case Conv::Invalid: break;
    }
    if (r.wType == dbm::PT_UTF_STRING) {
        // One item: its length word and the text.
        const uint16_t len = in.u16();
        const size_t uItem = std::min<size_t>(2u + len, PART_ROOM);
        in.bSeek(0);
        w.bBlock(src(k));
        const auto b = in.sView(uItem);
        w.bPoint(b.data(), b.size());
        return finish(lN, CMD_WRITE_DATA);
    }
    if (r.wType > 14) return copyWidth(src(k), 8, CMD_WRITE_DATA);
    return -1;
}

int32_t iLocalDbm(VirtIo& io) {
    if (_iDbmMSQID < 0) _iDbmMSQID = io.iFindParent("DBM");
    if (_iDbmMSQID < 0) saltrune::vDiagLogEach(DIAG_STATUS, "Unable to find MSQID for local DBM");
    return _iDbmMSQID;
}

int iCommandAnswer(const ModuleMessage& m, ssize_t lLen, uint16_t uCategory) {
    if (lLen < 0) return -1;
    if (bRefused(m)) {
        saltrune::vDiagLogEach(DIAG_STATUS, "Error response: %d", lLen >= 12 ? m.iWord0() : -1);
        return -1;
    }
    const uint32_t c = m.uCmd & ~MSG_REPLY;
    if (c != CMD_READ_TYPED && c != CMD_SET_QUALITY && c != CMD_PULSE && c != CMD_FREEZE && c != CMD_WRITE_DATA) {
        saltrune::vDiagLogEach(DIAG_ERROR, "Unexpected command response in receive: %d", static_cast<int>(m.uCmd));
        return -1;
    }
    if (m.uCmd == (CMD_WRITE_DATA | MSG_REPLY)) vVxDiagLog(uCat(uCategory, DIAG_DISPLAY), "Data set command successful");
    else if (m.uCmd == (CMD_FREEZE | MSG_REPLY)) vVxDiagLog(uCat(uCategory, DIAG_DISPLAY), "Freeze command successful");
    else if (m.uCmd == (CMD_PULSE | MSG_REPLY)) vVxDiagLog(uCat(uCategory, DIAG_DISPLAY), "Pulse command successful");
    return 0;
}

// ---------------------------------------------------------------- handlers

namespace {

struct Req {
    int32_t iRtu = 0;
    int32_t lA = 0;
    int32_t lN = 0;
};
Req xReq(const ModuleMessage& m) {
    ByteReader r(m.abData, 12);
    Req q;
    q.iRtu = r.i32();
    q.lA = r.i32();
    q.lN = r.i32();
    return q;
}
void vSetCount(ModuleMessage& m, int32_t n) {
    ByteWriter w(m.abData + 8, 4);
    w.i32(n);
}
std::span<const uint8_t> sValues(const ModuleMessage& m) { return {m.abData + VALUES_AT, VALUES_ROOM}; }

// What one step left to do: wait for the task's answer, or nothing.
enum class Then : uint8_t { Await, Done };

const char* const kReadOnly[] = {"Attempting to send command on read-only RTU", "Attempting to send Freeze on read-only RTU",
                                 "Attempting to send pulse command on read-only RTU"};
const char* const kNoOverlap[] = {"command", "Freeze", "pulse"};
const char* const kStored[] = {"Cmd", "Freeze", "Pulse"};


// A command no record covers, into the channel's own database.
int32_t iStoreUncovered(VirtIo& io, PodRtu& rtu, ModuleMessage& req, CmdKind e) {
    const Req q = xReq(req);
    const int ei = static_cast<int>(e);
    if (rtu.params.uFlags & RTUF_REFUSE_UNCOVERED) {
        vVxDiagLog(uCat(rtu.wCategory, DIAG_DISPLAY), "No poll overlap found for %s to RTU %d at %d for %d points",
                   kNoOverlap[ei], q.iRtu, q.lA, q.lN);
        return -1;
    }
    if (e == CmdKind::Write) vVxDiagLog(DIAG_DISPLAY, "Storing Write data to DBM @ %d", q.lA);
    const int32_t dbmq = iLocalDbm(io);
    if (dbmq < 0) return -1;
    Exchange& ex = xVirtExchange(io);
    const int32_t own = io.port().iOwnQid();
    const int32_t rtuAddr = static_cast<int32_t>(rtu.lAddress);
    ModuleMessage& b = *_pBfr;
    size_t len = 0;
    int32_t lAt = q.lA;
    if (e == CmdKind::Write) {
        // The last point must exist before anything is written.
        const int32_t lLast = static_cast<int32_t>(int64_t{q.lA} + q.lN - 1);
        const size_t uRead = dbm::uReadRequest(b, MT_VIRT, own, dbm::DbmReadRequest{rtuAddr, lLast, 1}, false);
        const ssize_t n = ex.lAsk(b, dbmq, uRead, 552);
        if (n <= 8) {
            errno = n < 0 ? ex.iLastErrno() : errno;
            saltrune::vDiagLogEach(DIAG_STATUS, "Looking for last REG(%d) failed %m", lLast);
        } else if (bRefused(b)) {
            saltrune::vDiagLogEach(DIAG_STATUS, "Last REG(%d) does not exist in DBM %d/%d", lLast, q.lA, q.lN);
            return -1;
        }
        std::memcpy(b.abData, req.abData, MSG_PAYLOAD_ROOM);
        dbm::wStartRequest(b, MT_VIRT, CMD_WRITE_DATA, own);
        len = MSG_TEXT_MAX - 4;
    } else {
        ByteReader v(req.abData + VALUES_AT, 12);
        int32_t lValue = v.i32();
        if (e == CmdKind::Pulse) {
            v.i32();
            const int32_t lThird = v.i32();
            lAt = lPulseStoreAddress(q.lA, lValue, lThird, _lRtdbPulseAddr);
            if (lThird >= 0 && lValue < 0) lValue = lValue == INT32_MIN ? INT32_MAX : -lValue;
        }
        ByteWriter w(b.abData + VALUES_AT, 4);
        w.i32(lValue);
        len = dbm::uWriteInPlace(b, MT_VIRT, own, rtuAddr, lAt, 1, true);
    }
    const ssize_t n = ex.lAsk(b, dbmq, len, 16);
    const dbm::WriteAck ack = dbm::xWriteAck(b, n);
    const int32_t result = ack.bOk() ? ack.iChanged : -1;
    vSetCount(req, 0);
    vVxDiagLog(uCat(rtu.wCategory, DIAG_DISPLAY), "%s to DBM(%d) @%d Rtrn=%d", kStored[ei], dbmq, lAt, result);
    return result;
}

// A write that meets a trap record, handed to a JSON publisher instance.
int32_t iTrapWrite(VirtIo& io, PodRtu& rtu, ModuleMessage& req, const VirtPollRecord& r) {
    const Req q = xReq(req);
    vVxDiagLog(uCat(rtu.wCategory, DIAG_DISPLAY), "JSON TRAPPING RtdbReg=%d", q.lA);
    vSetCount(req, 0);
    const int inst = static_cast<int>(r.uSrcAddr);
    if (inst != 0 && inst != 1) {
        saltrune::vDiagLogEach(uCat(rtu.wCategory, DIAG_STATUS),
                               "Unknown JsonPublisher%d process wanted for JSON_CMD_TRAP", inst);
        return 0;
    }
    char sName[20];
    std::snprintf(sName, sizeof sName, "JsonPublisher%d", inst);
    const int32_t iq = io.iFindRoot(sName);
    if (iq < 0) {
        saltrune::vDiagLogEach(DIAG_STATUS, "NO ID for JsonPublisher%d for JSON_CMD_TRAP", inst);
        return 0;
    }
    iLocalDbm(io);
    const int16_t wType = io.wRtdbType(static_cast<int32_t>(rtu.lAddress), q.lA);
    const uint32_t uWidth = std::max<uint32_t>(dbm::uValueWidth(static_cast<uint32_t>(wType)), 4);
    const int32_t lN = std::min<int32_t>(std::max(q.lN, 0), static_cast<int32_t>(VALUES_ROOM / uWidth));
    ModuleMessage& b = *_pBfr;
    std::memcpy(b.abData, req.abData, MSG_PAYLOAD_ROOM);
    ByteWriter w(b.abData + 2, 2);
    w.u8(static_cast<uint8_t>(r.wSrcChannel));
    w.u8(static_cast<uint8_t>(wType));
    ByteWriter c(b.abData + 8, 4);
    c.i32(lN);
    dbm::wStartRequest(b, MT_JSON_TRAP, CMD_WRITE_DATA, -1);
    const size_t len = uSendLen(VALUES_AT + static_cast<size_t>(lN) * uWidth);
    if (xVirtExchange(io).iTellWithin(b, iq, len) != 0) {
        saltrune::vDiagLogEach(uCat(rtu.wCategory, DIAG_STATUS), "JSON_CMD_TRAP ERROR: msgsnd() %m");
        return 2;
    }
    vVxDiagLog(uCat(rtu.wCategory, DIAG_DUMP), "NOT Waiting for JSON_CMD_TRAP Reply");
    return 0;
}

// One part of a write, freeze or pulse: to the covering record's source
// RTU, the trap's publisher, or the channel's database.
int32_t iSendCommand(VirtIo& io, PodRtu& rtu, ModuleMessage& req, CmdKind e, Then& then) {
    then = Then::Done;
    const int ei = static_cast<int>(e);
    const Req q = xReq(req);
    if (rtu.params.uFlags & RTUF_READ_ONLY) {
        vVxDiagLog(uCat(rtu.wCategory, DIAG_DISPLAY), "%s", kReadOnly[ei]);
        return -1;
    }
    if (q.lN <= 0) return -1;
    if (q.lA < 0 || static_cast<int64_t>(q.lA) + q.lN - 1 > INT32_MAX) {
        vVxDiagLog(uCat(rtu.wCategory, DIAG_STATUS), "Command of %d points to RTU %d at %d holds no such values",
                   q.lN, q.iRtu, q.lA);
        return -1;
    }
    const int idx = iFindCover(rtu, e, q.lA, q.lN, rtu.wCategory);
    if (idx < 0) return iStoreUncovered(io, rtu, req, e);
    VirtPollRecord& r = rtu.polls[static_cast<size_t>(idx)];
    if (e == CmdKind::Write && bTrapRecord(r.wType)) return iTrapWrite(io, rtu, req, r);
    // A count past the values a request can hold is no request to carry out.
    const uint32_t uWidth = e == CmdKind::Pulse ? 12 : e == CmdKind::Freeze ? 4 : uRequestWidth(r.wType);
    if (static_cast<uint64_t>(q.lN) * uWidth > VALUES_ROOM) {
        vVxDiagLog(uCat(rtu.wCategory, DIAG_STATUS), "Command of %d points to RTU %d at %d holds no such values",
                   q.lN, q.iRtu, q.lA);
        return -1;
    }
    if (r.iTaskQid < 0) {
        char sName[16];
        std::snprintf(sName, sizeof sName, "Rtu%05d", r.wSrcRtu);
        const int32_t iq = io.iFindChannel(r.wSrcChannel, sName);
        if (iq < 0) {
            if (e == CmdKind::Write)
                saltrune::vDiagLogEach(DIAG_STATUS, "Unable to find MSQID(%d) for %s %d on channel %d cPoll=%d", iq,
                                       sName, r.wSrcRtu, r.wSrcChannel, _cPoll);
            else
                saltrune::vDiagLogEach(DIAG_STATUS, "Unable to find MSQID for RTU %d on channel %d", r.wSrcRtu,
                                       r.wSrcChannel);
            return -1;
        }
        r.iTaskQid = iq;
    }
    const int32_t k = static_cast<int32_t>(static_cast<int64_t>(q.lA) - r.uDstAddr);  // within the block
    Translated t;
    if (iTranslate(*_pBfr, io.port().iOwnQid(), e, r, k, q.lN, sValues(req), rtu.wCategory, t) < 0) {
        if (e == CmdKind::Write)
            vVxDiagLog(DIAG_STATUS, "cLoop=%d Unsupported data type in command to RTU %d at %d for %d points",
                       static_cast<int>(rtu.polls.size()) - idx - 1, q.iRtu, q.lA, q.lN);
        else if (e == CmdKind::Freeze)
            vVxDiagLog(DIAG_STATUS, "Unsupported data type in Freeze to RTU %d at %d for %d points", q.iRtu, q.lA, q.lN);
        else
            vVxDiagLog(DIAG_STATUS, "An Unsupported data type in command to RTU %d at %d for %d points", q.iRtu, q.lA,
                       q.lN);
        return -1;
    }
    if (e == CmdKind::Write && t.iTaken < q.lN) vConsume(req, t.iTaken, uRequestWidth(r.wType));
    else vSetCount(req, 0);
    Exchange& ex = xVirtExchange(io);
    ex.vDropLate(MT_VIRT);
    if (ex.iTell(*_pBfr, r.iTaskQid, t.uSendLen) != 0) {
        r.iTaskQid = -1;  // looked up again next time: the task may have restarted
        return -1;
    }
    then = Then::Await;
    return 0;
}

int32_t iRecvCommand(VirtIo& io, const PodRtu& rtu) {
    const ssize_t n = xVirtExchange(io).lAwait(*_pBfr, MSG_TEXT_MAX, MT_VIRT);
    if (n < 0) saltrune::vDiagLogEach(uCat(rtu.wCategory, DIAG_STATUS), "No answer from the RTU task");
    return iCommandAnswer(*_pBfr, n, rtu.wCategory);
}

int32_t iOnce(VirtIo& io, PodRtu* pRtu, ModuleMessage& req, CmdKind e, const char* sFail) {
    _cPoll = static_cast<int32_t>(pRtu->uPollCount());
    Then then;
    const int32_t s = iSendCommand(io, *pRtu, req, e, then);
    if (s < 0) {
        saltrune::vDiagLogEach(uCat(pRtu->wCategory, DIAG_STATUS), "%s", sFail);
        return s;
    }
    return then == Then::Await ? iRecvCommand(io, *pRtu) : 0;
}

}  // namespace

int32_t iVirtCmd(VirtIo& io, PodRtu* pRtu, ModuleMessage& req) {
    _cPoll = static_cast<int32_t>(pRtu->uPollCount());
    int32_t result = 0;
    while (xReq(req).lN != 0) {
        Then then;
        result = iSendCommand(io, *pRtu, req, CmdKind::Write, then);
        if (result < 0) {
            saltrune::vDiagLogEach(uCat(pRtu->wCategory, DIAG_STATUS), "Command write failure");
            break;
        }
        result = then == Then::Await ? iRecvCommand(io, *pRtu) : 0;
        if (result < 0) break;
    }
    return result;
}

int32_t iFreezeCmd(VirtIo& io, PodRtu* pRtu, ModuleMessage& req) {
    return iOnce(io, pRtu, req, CmdKind::Freeze, "Freeze transmit timeout");
}
int32_t iPulseCmd(VirtIo& io, PodRtu* pRtu, ModuleMessage& req) {
    return iOnce(io, pRtu, req, CmdKind::Pulse, "Pulse transmit timeout");
}

int32_t VirtCmd(PodRtu* pRtu) { return iVirtCmd(xSystemVirtIo(), pRtu, *_pMsg); }
int32_t FreezeCmd(PodRtu* pRtu) { return iFreezeCmd(xSystemVirtIo(), pRtu, *_pMsg); }
int32_t PulseCmd(PodRtu* pRtu) { return iPulseCmd(xSystemVirtIo(), pRtu, *_pMsg); }

}  // namespace saltrune::pod
