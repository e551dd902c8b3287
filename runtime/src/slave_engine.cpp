// The Modbus-slave request engine: one request in, its answer (or an
// exception) in the same buffer, reading the attached channel's point
// database and sending writes to the attached RTU's protocol task.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "saltrune/clients/rtu_task.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/clients/dbm_requests.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/modbus_pdu.hpp"
#include "saltrune/module.hpp"
#include "saltrune/msqid.hpp"
#include "saltrune/clients/request_deadline.hpp"
#include "saltrune/clients/scan_client.hpp"
#include "saltrune/slave_engine.hpp"

using namespace saltrune;

uint8_t _fBigEndian = 0;
int32_t _iModLoadMSQID = -1;
uint8_t sCmd23Read[5] = {0, 0, 0, 0, 0};

namespace saltrune::slave {

int iMapHolding(int32_t lStart, int32_t lQuantity, int32_t lFirst32, int32_t lFirstReal, int32_t lMode,
                RegisterMap& out) {
    out = RegisterMap{lStart, lQuantity, false};
    const auto start = static_cast<uint32_t>(lStart);
    if (start < static_cast<uint32_t>(lFirst32)) return 0;
    vVxDiagLog(DIAG_DISPLAY, "32 bit region");
    out.bWide = true;
    if (lMode & SLAVE_MODE_32BIT_POINTS) return 0;
    if (lQuantity & 1) {
        vVxDiagLog(DIAG_DISPLAY, "Odd point count %d", lQuantity);
        return 2;
    }
    out.lCount = lQuantity / 2;
    if (start >= static_cast<uint32_t>(lFirstReal)) {
        if ((lStart - lFirstReal) & 1) {
            vVxDiagLog(DIAG_DISPLAY, "Odd Point Offset %d / %d", lStart, lFirstReal);
            return 2;
        }
        out.lAddress = (lFirstReal + lStart) / 2;
    } else {
        // An odd offset here used to go unanswered; the host gets told.
        if ((lStart - lFirst32) & 1) {
            vVxDiagLog(DIAG_DISPLAY, "Long Odd Offset %d / %d", lStart, lFirst32);
            return 2;
        }
        out.lAddress = (lFirst32 + lStart) / 2;
    }
    return 0;
}

int iWriteException(int32_t lErr, bool bFirstOfLongCoilWrite) {
    using namespace modbus;
    switch (lErr) {
        case ERR_NOT_FOUND: return EXC_ILLEGAL_ADDRESS;
        case ERR_BUSY: return EXC_DEVICE_BUSY;
        case ERR_INVALID: return EXC_DEVICE_FAILURE;
        case ERR_DEVICE: return bFirstOfLongCoilWrite ? EXC_HARDWARE_WRITE : EXC_ILLEGAL_FUNCTION;
        case ERR_DATA:
        case ERR_FRAMING: return EXC_ILLEGAL_VALUE;
        default: return EXC_ILLEGAL_FUNCTION;
    }
}

int iException(uint8_t* pBuf, uint8_t bFunction, uint8_t bCode) {
    return static_cast<int>(modbus::uPutException(pBuf, pBuf[0], bFunction, bCode));
}

int iCheckRequest(const uint8_t* p, int iLen) {
    using namespace modbus;
    if (iLen < 2) return EXC_ILLEGAL_VALUE;
    const uint8_t fc = p[1];
    const bool bChecked = (fc >= FC_READ_COILS && fc <= FC_WRITE_REGISTER) || fc == FC_DIAGNOSTICS ||
                          fc == FC_WRITE_COILS || fc == FC_WRITE_REGISTERS || fc == FC_READ_WRITE ||
                          bIsPlcFunction(fc);
    if (!bChecked) return 0;
    const FrameLen x = xRequestLength({p, static_cast<size_t>(iLen)}, FORM_PLC);
    if (x.eState != LenState::Known || x.uBytes > static_cast<size_t>(iLen)) return EXC_ILLEGAL_VALUE;
    // a PLC message goes on with its CRC, which must fit the buffer
    if (bIsPlcFunction(fc) && x.uBytes + 2 > SLAVE_BUF_SIZE) return EXC_ILLEGAL_VALUE;
    return 0;
}

bool bHeldRun(ByteReader r, int iGot, int32_t lStart, int32_t lCount, int32_t lFirst32, int32_t* pMissing) {
    for (int32_t k = 0; k < lCount; ++k) {
        const int32_t want = lStart + k;
        *pMissing = want;
        // Registers from the first 32-bit boundary up are halves of points.
        if (static_cast<uint32_t>(want) >= static_cast<uint32_t>(lFirst32)) return false;
        if (k >= iGot) return false;
        const uint32_t d = r.u32();
        r.u32();
        if (!r.bOk() || dbm::PointDescriptor::uAddress(d) != static_cast<uint32_t>(want) ||
            !dbm::bIsScalar(dbm::PointDescriptor::uType(d)))
            return false;
    }
    return true;
}

void vPutWide(uint8_t* p, uint32_t v, bool bBigEndian) {
    const uint8_t lo[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    const uint8_t hi[2] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16)};
    std::memcpy(p, bBigEndian ? hi : lo, 2);
    std::memcpy(p + 2, bBigEndian ? lo : hi, 2);
}

uint32_t uGetWide(const uint8_t* p, bool bBigEndian) {
    const uint32_t r0 = static_cast<uint32_t>(p[0] << 8 | p[1]);
    const uint32_t r1 = static_cast<uint32_t>(p[2] << 8 | p[3]);
    return bBigEndian ? (r0 << 16 | r1) : (r1 << 16 | r0);
}

}  // namespace saltrune::slave

namespace {

using slave::RegisterMap;

uint16_t wBe(const uint8_t* p, int off) { return static_cast<uint16_t>(p[off] << 8 | p[off + 1]); }

// An exception of the request being served; the write half of a function-23
// request answers under function 23.
int iExc(uint8_t* pBuf, uint8_t bCode) {
    const uint8_t fc = sCmd23Read[0] ? sCmd23Read[0] : pBuf[1];
    return slave::iException(pBuf, fc, bCode);
}

using slave::lExchange;

// The values of a read reply, in order (after its three request words).
saltrune::ByteReader xValues(const ModuleMessage* m) {
    auto r = m->reader();
    r.bSeek(12);
    return r;
}

// The values (slots of uEach bytes) a read reply of n bytes carries after
// its header and three request words.
int iReplySlots(ssize_t n, size_t uEach) { return n >= 24 ? static_cast<int>((static_cast<size_t>(n) - 24) / uEach) : 0; }

// One CMD_READ_DATA (or CMD_READ_TYPED) into _pMsg: the number of values
// (slots) it carries, or an answer code below 0: -1 not served, -2
// exception 2, -11 no reply.
int iReadPoints(SlaveAttach* pAtt, int32_t lAddr, int32_t lCount, bool bQuiet, bool bTyped = false) {
    const size_t len = dbm::uReadRequest(*_pMsg, MT_REQUEST, _iMyMSQID, {pAtt->wRtu, lAddr, lCount}, bTyped);
    const ssize_t n = lExchange(pAtt->iDbmMSQID, _pMsg, len, false, MSG_TEXT_MAX);
    if (n == -2) {
        if (!bQuiet) vVxDiagLog(DIAG_DISPLAY, "ERROR msgsnd( %d )", pAtt->iDbmMSQID);
        pAtt->iDbmMSQID = -1;  // a point database started anew has a new queue
        return -1;
    }
    if (n < 0) {
        vVxDiagLog(DIAG_DISPLAY, "ERROR msgrcv( %d )", pAtt->iDbmMSQID);
        return -11;
    }
    const int got = iReplySlots(n, bTyped ? 8 : 4);
    if (bRefused(*_pMsg)) {
        const int32_t err = _pMsg->iWord0();
        if (err == ERR_NOT_FOUND) {
            if (!bQuiet) vVxDiagLog(DIAG_DISPLAY, "OUR_OF_RANGE TRUNCATE");
            return -2;
        }
        if (err != ERR_TRUNCATED) return -2;
    }
    return std::min(got, static_cast<int>(lCount));
}

// With the RTU check on: true when SCAN reports the RTU as not alive, and
// also when its state cannot be had (no SCAN, no answer, an error answer):
// what the database holds then may be the zeros of a channel that restarts.
bool bRtuDead(SlaveAttach* pAtt) {
    const int32_t q = iScanQueue(pAtt->wChannel);
    if (q < 0) {
        vVxDiagLog(DIAG_DISPLAY, "Err: Could not find SCAN%02d", pAtt->wChannel);
        return true;
    }
    ModuleMessage m;
    const size_t len = scan::uScanRequest(m, MT_REQUEST, CMD_NODE_STAT, _iMyMSQID, pAtt->wRtu);
    const ssize_t n = lExchange(q, &m, len, false, 64);
    if (n == -2) {
        vVxDiagLog(DIAG_DISPLAY, "Err: Could not send to %d: %m", q);
        vForgetScanQueue(pAtt->wChannel);  // looked up again next time
        return true;
    }
    if (n < 0 || !bAnswerTo(m, CMD_NODE_STAT) || bRefused(m)) return true;
    auto r = m.received(static_cast<size_t>(n));
    r.i32();
    const int32_t state = r.i32();
    return !r.bOk() || (state != 0 && state != 1);
}

// With the RTU check on: true when a point of the lCount read from lAddr has
// bad quality (not written since the database started, or marked bad with
// its RTU), or the qualities cannot be had. Asked after the values were
// read, in a buffer of its own, so a database that restarted in between is
// seen.
bool bAnyPointBad(SlaveAttach* pAtt, int32_t lAddr, int32_t lCount) {
    constexpr int32_t kPerRead = static_cast<int32_t>((MSG_PAYLOAD_MAX - 12) / 8);
    ModuleMessage m;
    for (int32_t done = 0; done < lCount;) {
        const int32_t want = std::min(kPerRead, lCount - done);
        const size_t len = dbm::uReadRequest(m, MT_REQUEST, _iMyMSQID, {pAtt->wRtu, lAddr + done, want}, true);
        const ssize_t n = lExchange(pAtt->iDbmMSQID, &m, len, false, MSG_TEXT_MAX);
        if (n < 24) return true;
        if (bRefused(m) && m.iWord0() != ERR_TRUNCATED) return true;
        const int32_t got = std::min(want, static_cast<int32_t>(iReplySlots(n, 8)));
        if (got <= 0) return true;
        auto r = m.received(static_cast<size_t>(n));
        r.bSeek(12);  // the request words the reply repeats
        for (int32_t k = 0; k < got; ++k) {
            const uint32_t d = r.u32();
            r.u32();
            if (!r.bOk() || !(d & saltrune::dbm::DESC_QUALITY)) return true;
        }
        done += got;
    }
    return false;
}

// The answer for an RTU that counts as down: exception 11, or none with 0x40.
int iRtuDown(uint8_t* pBuf) {
    iExc(pBuf, 11);
    return (lErrIfRtuDead & SLAVE_MODE_NO_REPLY) ? 0 : 3;
}

int iServe(uint8_t* pBuf, SlaveAttach* pTable, int iAtt, int32_t lMode, int iLen);

namespace {
// A host asks for what it likes as often as it likes; a TCP slave's
// connections are processes of their own, so the kinds are shared.
DiagRate xRate_points("slave.points", true);
DiagRate xRate_noDbm("slave.nodbm", true);
DiagRate xRate_short("slave.short", true);
DiagRate xRate_value("slave.value", true);
DiagRate xRate_half("slave.half", true);
DiagRate xRate_wide("slave.wide", true);
DiagRate xRate_obj91("slave.obj91", true);
// An RTU task or ModLoad away fails every request a host sends for it.
DiagRate xRate_attach("slave.attach", true);
DiagRate xRate_taskGone("slave.taskgone", true);
DiagRate xRate_taskSilent("slave.tasksilent", true);
DiagRate xRate_putErr("slave.puterr", true);
DiagRate xRate_modLoad("slave.modload", true);
}  // namespace

int iRead(uint8_t* pBuf, SlaveAttach* pAtt, int32_t lMode) {
    const uint8_t fc = pBuf[1];
    if (pAtt->iDbmMSQID < 0) {
        pAtt->iDbmMSQID = slave::xIo().iFindChannel(pAtt->wChannel, "DBM");
        if (pAtt->iDbmMSQID < 0) {
            pAtt->iDbmMSQID = -1;
            if (pAtt->wChannel == SLAVE_GLOBAL_CHANNEL)
                vDiagLogRated(xRate_noDbm, DIAG_ERROR, "Cannot locate GDBM");
            else
                vDiagLogRated(xRate_noDbm, DIAG_ERROR, "Cannot locate DBM in chan %d", pAtt->wChannel);
            return -1;
        }
    }
    const int32_t start = wBe(pBuf, 2) + _alModOffset[fc == 23 ? 3 : fc];
    int32_t qty = wBe(pBuf, 4);
    if (qty == 0 || qty > 2000) {
        vDiagLogRated(xRate_points, DIAG_STATUS, "Bool cPoints=%d?", qty);
        return iExc(pBuf, 3);
    }
    if ((fc == 3 || fc == 4) && qty > 125) {
        vDiagLogRated(xRate_points, DIAG_STATUS, "I/H-Reg cPoints=%d?", qty);
        return iExc(pBuf, 3);
    }
    if ((fc == 4 && start > 39999) || (fc == 1 && start > 9999) || (fc == 2 && start > 19999)) return iExc(pBuf, 2);
    if ((lMode & SLAVE_MODE_32BIT_POINTS) || start <= 39999) {
        if (const uint16_t rc = wDbmRangeError(start, qty, pAtt)) {
            vVxDiagLog(DIAG_DISPLAY, "DbmRngErr %d/%d", start, qty);
            return iExc(pBuf, rc == SLAVE_RANGE_NO_REPLY ? 11 : 2);
        }
    }
    const bool bBits = fc == 1 || fc == 2;
    RegisterMap map{start, qty, false};
    if (fc == 3 || fc == 23) {
        if (pAtt->lFirst32 == -1 && GetBases(pAtt) != 0) return -1;
        const int rc = slave::iMapHolding(start, qty, pAtt->lFirst32, pAtt->lFirstReal, lMode, map);
        if (rc != 0) return rc < 0 ? -1 : iExc(pBuf, static_cast<uint8_t>(rc));
        if (map.bWide && !(lMode & SLAVE_MODE_32BIT_POINTS)) {
            if (const uint16_t rc2 = wDbmRangeError(map.lAddress, map.lCount, pAtt)) {
                vVxDiagLog(DIAG_DISPLAY, "DbmRngErr %d/%d", map.lAddress, map.lCount);
                return iExc(pBuf, rc2 == SLAVE_RANGE_NO_REPLY ? 11 : 2);
            }
        }
    }
    // Holding registers of the 16-bit region take no block check, which
    // would refuse a run of mixed types: they are read with their
    // descriptors and each must be the point of its own register number.
    const bool bHeld = (fc == 3 || fc == 23) && !map.bWide;
    const int32_t first = bBits ? std::min<int32_t>(map.lCount, 1000) : map.lCount;
    int got = iReadPoints(pAtt, map.lAddress, first, false, bHeld);
    if (got == -1) return -1;
    if (got == -2) return iExc(pBuf, 2);
    if (got == -11) return iExc(pBuf, 11);

    if (lErrIfRtuDead && (bRtuDead(pAtt) || bAnyPointBad(pAtt, map.lAddress, got))) return iRtuDown(pBuf);

    if (bBits) {
        std::memset(pBuf + 3, 0, SLAVE_BUF_SIZE - 3);
        int total = 0;
        auto pack = [&](int n) {
            auto r = xValues(_pMsg);
            for (int k = 0; k < n; ++k, ++total)
                if (r.i32()) pBuf[3 + total / 8] |= static_cast<uint8_t>(1u << (total % 8));
        };
        pack(got);
        if (map.lCount > 1000 && got == 1000) {
            got = iReadPoints(pAtt, map.lAddress + 1000, map.lCount - 1000, true);
            if (got == -1) return -1;
            if (got == -2) return iExc(pBuf, 2);
            if (got == -11) return iExc(pBuf, 11);
            if (lErrIfRtuDead && bAnyPointBad(pAtt, map.lAddress + 1000, got)) return iRtuDown(pBuf);
            pack(got);
        }
        if (total == 0) return iExc(pBuf, 2);
        const int bytes = (total - 1) / 8 + 1;
        pBuf[2] = static_cast<uint8_t>(bytes);
        return bytes + 3;
    }
    if (!map.bWide) {
        if (bHeld) {
            int32_t missing = 0;
            if (!slave::bHeldRun(xValues(_pMsg), got, map.lAddress, map.lCount, pAtt->lFirst32, &missing)) {
                vVxDiagLog(DIAG_DISPLAY, "No register %d among the points read for %d/%d", missing, map.lAddress,
                           map.lCount);
                return iExc(pBuf, 2);
            }
        }
        const int n = std::min(got, 125);
        auto r = xValues(_pMsg);
        for (int k = 0; k < n; ++k) {
            if (bHeld) r.u32();  // the slot's descriptor
            const auto v = r.u32();
            pBuf[3 + 2 * k] = static_cast<uint8_t>(v >> 8);
            pBuf[4 + 2 * k] = static_cast<uint8_t>(v);
        }
        pBuf[1] = fc;
        pBuf[2] = static_cast<uint8_t>(2 * n);
        return 2 * n + 3;
    }
    if (got > 62) {
        vDiagLogRated(xRate_points, DIAG_STATUS, "32Bit cPoints=%d > 62?", got);
        return iExc(pBuf, 3);
    }
    auto r = xValues(_pMsg);
    for (int k = 0; k < got; ++k) slave::vPutWide(pBuf + 3 + 4 * k, r.u32(), _fBigEndian);
    pBuf[2] = static_cast<uint8_t>(4 * got);
    return 4 * got + 3;
}

// A request to an RTU task says when the engine stops waiting for it, so
// that the master never carries out at the device what the host has
// already been told failed. The send length with the trailer.
constexpr int kTaskWaitMs = SLAVE_REPLY_WAIT_MS + SLAVE_TASK_GRACE_MS;

size_t uWithDeadline(ModuleMessage* m, size_t uLen) {
    const RequestDeadline d = RequestDeadline::xIn(SLAVE_REPLY_WAIT_MS);
    return d.bAppend(m, uLen - MSG_LEN_BASE) ? uLen + RequestDeadline::SIZE : uLen;
}

// The RTU task's queue of the attachment: 0, or the answer to give.
int iWriteTarget(uint8_t* pBuf, SlaveAttach* pAtt, int* pAnswer) {
    const int rc = GetAttachRtu(pAtt, 0);
    if (rc == 0) return 0;
    if (rc == -2) {
        *pAnswer = iExc(pBuf, 2);
        return -1;
    }
    vDiagLogRated(xRate_attach, DIAG_ERROR, "Unable to attach to chan %d, rtu %d", pAtt->wChannel, pAtt->wRtu);
    *pAnswer = -1;
    return -1;
}

// Sends one CMD_WRITE_DATA of n values (already in _pMsg from payload
// word 3); 0 on a good reply, else the answer to give.
int iSendWrite(uint8_t* pBuf, SlaveAttach* pAtt, int32_t lAddr, int n, bool bClosed, bool bFirstOfLong,
               int32_t lMode, int* pAnswer) {
    size_t len = dbm::uWriteInPlace(*_pMsg, MT_REQUEST, _iMyMSQID, pAtt->wRtu, lAddr, n, bClosed);
    len = uWithDeadline(_pMsg, len);
    const ssize_t got = lExchange(pAtt->iRtuMSQID, _pMsg, len, false, MSG_TEXT_MAX, kTaskWaitMs);
    if (got == -2) {
        vDiagLogRated(xRate_taskGone, DIAG_ERROR, "Cannot access Rtu protocol task.");
        pAtt->iRtuMSQID = -1;
        *pAnswer = -1;
        return -1;
    }
    if (got < 0) {
        vDiagLogRated(xRate_taskSilent, DIAG_ERROR, "No response from Rtu protocol task.");
        pAtt->iRtuMSQID = -1;
        *pAnswer = iExc(pBuf, 4);
        if (lMode & SLAVE_MODE_NO_REPLY) *pAnswer = 0;
        return -1;
    }
    if (bRefused(*_pMsg)) {
        const int32_t err = _pMsg->iWord0();
        vDiagLogRated(xRate_putErr, DIAG_ERROR, "Put data error from RTU %d: %d", pAtt->wRtu, err);
        *pAnswer = iExc(pBuf, static_cast<uint8_t>(slave::iWriteException(err, bFirstOfLong)));
        return -1;
    }
    return 0;
}

void vSetValue(int k, int32_t v) {
    auto w = _pMsg->writer();
    w.bSeek(12 + 4 * static_cast<size_t>(k));
    w.i32(v);
}

int iWrite(uint8_t* pBuf, SlaveAttach* pTable, int iAtt, int32_t lMode, int iLen) {
    SlaveAttach* pAtt = &pTable[iAtt];
    const uint8_t fc = pBuf[1];
    int answer = -1;
    if (iWriteTarget(pBuf, pAtt, &answer) != 0) return answer;
    if ((fc == 16 || fc == 6) && pAtt->lFirst32 == -1 && GetBases(pAtt) != 0) {
        vDiagLogRated(xRate_attach, DIAG_ERROR, "Unable to attach to chan %d, dbm", pAtt->wChannel);
        return -1;
    }
    int32_t start = wBe(pBuf, 2) + _alModOffset[fc];
    int32_t qty = (fc == 5 || fc == 6) ? 1 : wBe(pBuf, 4);
    if (qty == 0) return iExc(pBuf, 3);
    int n = 0;  // values in _pMsg from payload word 3
    if (fc == 5) {
        const unsigned v = pBuf[4] | (pBuf[5] << 8);
        if (v != 0x00FF && v != 0) {
            vDiagLogRated(xRate_value, DIAG_STATUS, "uVal=%u versus %u", v, 255u);
            return iExc(pBuf, 3);
        }
        if (start > 9999) return iExc(pBuf, 2);
        vSetValue(0, v ? 1 : 0);
        n = 1;
    } else if (fc == 6) {
        if (start > 99999) return iExc(pBuf, 2);
        // One register is half of a 32-bit point: written alone it would
        // replace the whole point with a zero-extended half.
        if (static_cast<uint32_t>(start) >= static_cast<uint32_t>(pAtt->lFirst32)) {
            vDiagLogRated(xRate_half, DIAG_STATUS, "Single register %d is half of a 32-bit point", start);
            return iExc(pBuf, 2);
        }
        vSetValue(0, wBe(pBuf, 4));
        n = 1;
    } else if (fc == 15) {
        if (pBuf[6] != (qty + 7) / 8 || qty > 1968) return iExc(pBuf, 3);
        if (start > 9999) return iExc(pBuf, 2);
        int done = 0;
        while (done < qty) {
            const int chunk = std::min(qty - done, 1000);
            for (int k = 0; k < chunk; ++k) {
                const int bit = done + k;
                vSetValue(k, (pBuf[7 + bit / 8] >> (bit % 8)) & 1);
            }
            const bool bFirstOfLong = done == 0 && qty > 1000;
            if (iSendWrite(pBuf, pAtt, start + done, chunk, !bFirstOfLong, bFirstOfLong, lMode, &answer) != 0)
                return answer;
            done += chunk;
        }
        return 6;
    } else {  // 16
        const int bc = pBuf[6];
        if (static_cast<uint32_t>(start) < static_cast<uint32_t>(pAtt->lFirst32)) {
            if (bc != 2 * qty) return iExc(pBuf, 3);
            for (int k = 0; k < qty; ++k) vSetValue(k, wBe(pBuf, 7 + 2 * k));
            n = qty;
        } else {
            // The byte count must describe whole 32-bit values that lie
            // inside what arrived.
            int points = 0;
            if (lMode & SLAVE_MODE_32BIT_POINTS) {
                if (bc == 2 * qty && (qty & 1) == 0)
                    points = qty / 2;
                else if (bc == 4 * qty)
                    points = qty;
                else
                    return iExc(pBuf, 3);
            } else {
                vDiagLogRated(xRate_wide, DIAG_STATUS, "Modify 32Bit of %d Pnts @ %d", qty, start);
                if ((qty & 1) || bc != 2 * qty) return iExc(pBuf, 3);
                RegisterMap map;
                const int rc = slave::iMapHolding(start, qty, pAtt->lFirst32, pAtt->lFirstReal, lMode, map);
                if (rc != 0) return iExc(pBuf, 2);
                start = map.lAddress;
                points = map.lCount;
            }
            if (7 + 4 * points > iLen || points > 62) return iExc(pBuf, 3);
            for (int k = 0; k < points; ++k)
                vSetValue(k, static_cast<int32_t>(slave::uGetWide(pBuf + 7 + 4 * k, _fBigEndian)));
            n = points;
        }
    }
    if (iSendWrite(pBuf, pAtt, start, n, true, false, lMode, &answer) != 0) return answer;
    if (sCmd23Read[0]) {
        std::memcpy(pBuf + 1, sCmd23Read, 5);
        sCmd23Read[0] = 0;
        return iServe(pBuf, pTable, iAtt, lMode, iLen);
    }
    return 6;
}

int iPassThrough(uint8_t* pBuf, SlaveAttach* pAtt) {
    int answer = -1;
    if (iWriteTarget(pBuf, pAtt, &answer) != 0) return answer;
    pBuf[0] = static_cast<uint8_t>(pAtt->wRtu);
    // The request check keeps the frame and its CRC inside the buffer.
    const int len = pBuf[4] + 5;
    modbus::uRtuSeal(pBuf, static_cast<size_t>(len));
    const RequestDeadline xGiveUp = RequestDeadline::xIn(SLAVE_REPLY_WAIT_MS);
    const size_t uSend = rtu::uPassThruRequest(*_pMsg, MT_REQUEST, _iMyMSQID, pAtt->wRtu,
                                               {pBuf, static_cast<size_t>(len) + 2}, &xGiveUp);
    const ssize_t n = lExchange(pAtt->iRtuMSQID, _pMsg, uSend, false, 276, kTaskWaitMs);
    if (n == -2) {
        vDiagLogRated(xRate_taskGone, DIAG_ERROR, "Cannot access Rtu protocol task.");
        return -1;
    }
    if (n < 0) {
        vDiagLogRated(xRate_taskSilent, DIAG_ERROR, "No response from Rtu protocol task.");
        return -1;
    }
    const ssize_t out = std::min<ssize_t>(n - 22, static_cast<ssize_t>(SLAVE_BUF_SIZE));
    if (out < 0) return -1;
    std::memcpy(pBuf, _pMsg->abData + 8, static_cast<size_t>(out));
    return static_cast<int>(out);
}

int iFileTransfer(uint8_t* pBuf) {
    if (_iModLoadMSQID < 0) {
        _iModLoadMSQID = slave::xIo().iFindRoot("modload");
        if (_iModLoadMSQID < 0) {
            _iModLoadMSQID = -1;
            vDiagLogRated(xRate_modLoad, DIAG_ERROR, "Failed to locate ModLoad process");
            return -1;
        }
    }
    const size_t uSend = rtu::uFileTransferRequest(*_pMsg, MT_REQUEST, _iMyMSQID, {pBuf, SLAVE_BUF_SIZE}, 272);
    const ssize_t n = lExchange(_iModLoadMSQID, _pMsg, uSend, false, 272);
    if (n == -2) {
        vDiagLogRated(xRate_modLoad, DIAG_ERROR, "Cannot access ModLoad process.");
        return -1;
    }
    if (n < 0) {
        vDiagLogRated(xRate_modLoad, DIAG_ERROR, "No response from ModLoad task.");
        return -1;
    }
    // The reply's payload is the answer.
    const ssize_t out = std::min<ssize_t>(static_cast<ssize_t>(ModuleMessage::uSent(static_cast<size_t>(n))),
                                          static_cast<ssize_t>(SLAVE_BUF_SIZE));
    if (out <= 0) return -1;
    std::memcpy(pBuf, _pMsg->abData, static_cast<size_t>(out));
    return static_cast<int>(out);
}

int iServe(uint8_t* pBuf, SlaveAttach* pTable, int iAtt, int32_t lMode, int iLen) {
    const uint8_t fc = pBuf[1];
    SlaveAttach* pAtt = &pTable[iAtt];
    switch (fc) {
        case 91: {
            static const uint8_t kFixed[10] = {0x09, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x08, 0x00, 0x01};
            std::memcpy(pBuf + 2, kFixed, sizeof kFixed);
            if (vDiagLogRated(xRate_obj91, DIAG_STATUS, "Embedded object 91")) vVxDiagHex(DIAG_DUMP, pBuf, 12);
            return 12;
        }
        case 8:
            return (pBuf[2] == 0 && pBuf[3] == 0) ? 6 : iExc(pBuf, 1);
        case 1: case 2: case 3: case 4: case 23:
            return iRead(pBuf, pAtt, lMode);
        case 5: case 6: case 15: case 16:
            return iWrite(pBuf, pTable, iAtt, lMode, iLen);
        default:
            if (fc >= 65 && fc <= 72) return iPassThrough(pBuf, pAtt);
            return -1;
    }
}

}  // namespace

int iPollResp(uint8_t* pBuf, SlaveAttach* pTable, int32_t lMode, int iLen) {
    sCmd23Read[0] = 0;
    if (!pBuf) return -1;
    iLen = std::clamp(iLen, 0, static_cast<int>(SLAVE_BUF_SIZE));
    if (iLen < 2) return -1;
    const uint8_t fc = pBuf[1];
    if (fc >= 24 && fc <= 27) return iFileTransfer(pBuf);
    if (const int bad = slave::iCheckRequest(pBuf, iLen)) {
        vDiagLogRated(xRate_short, DIAG_STATUS, "Short request: function %d, %d bytes", fc, iLen);
        return slave::iException(pBuf, fc, static_cast<uint8_t>(bad));
    }
    const int iAtt = iAttGetAdr(pTable, pBuf[0]);
    if (iAtt < 0) {
        // No path to a device for this address.
        return slave::iException(pBuf, fc, modbus::EXC_GATEWAY_PATH);
    }
    if (fc == 23) {
        std::memcpy(sCmd23Read, pBuf + 1, 5);
        const int n = pBuf[10] + 5;
        std::memmove(pBuf + 2, pBuf + 6, static_cast<size_t>(n));
        pBuf[1] = 16;
        iLen -= 4;
    }
    const int rc = iServe(pBuf, pTable, iAtt, lMode, iLen);
    sCmd23Read[0] = 0;
    return rc;
}
