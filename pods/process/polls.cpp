// Virtual polls: read-forward with its conversions, triggered moves, pod
// runs and the do-nothing type.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "pod_master.hpp"
#include "pod_model.hpp"
#include "saltrune/clients/dbm_client.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/clients/scan_records.hpp"
#include "virtual_rtu.hpp"

namespace saltrune::pod {

using dbm::TypedItem;

// Turns a poll's type word and count into a conversion and the number of source points to read.
// The sending and receiving halves of a poll both call it and must get the same count. A type that
// no case matches keeps the default eConv of ReadForm.
ReadForm xReadForm(uint16_t wType, int16_t iCount) {
    ReadForm f;
    // Widened first, because the magnitude of -32768 does not fit 16 bits.
    f.iReadCount = std::abs(static_cast<int32_t>(iCount));
    const uint32_t lo = wType & 0xFFu;
    const uint32_t fl = wType & PT_FLAG_BITS;
    // For the low types the flags choose the conversion; PT_UNPACK is tested first and wins when
    // PT_PACK is set as well.
    if (lo <= 10) {
        if (fl == 0) f.eConv = Conv::Copy;
        else if (fl & PT_UNPACK) f.eConv = Conv::Unpack, f.bHighFirst = lo == dbm::PT_SINT16;
        else if (fl & PT_PACK) f.eConv = Conv::Pack;
        return f;
    }
    switch (lo) {
        case 11: f.eConv = Conv::Copy32; return f;
        case 12: f.eConv = Conv::Copy256; return f;
        // Joining uses two source points for each result, so a count of 5 reads 10. Splitting
        // reads 5 and writes 10.
        case 24: f.eConv = Conv::Join, f.iReadCount *= 2; return f;
        case 40: f.eConv = Conv::Join, f.bHighFirst = true, f.iReadCount *= 2; return f;
        case 20: f.eConv = Conv::Split; return f;
        case 36: f.eConv = Conv::Split, f.bHighFirst = true; return f;
        default: break;
    }
    // Only the low five bits count here, so 0x2F, which matches no case above, is handled as type
    // 15.
    const uint32_t lo5 = wType & 0x1Fu;
    if (lo5 >= 15 && lo5 <= 17) f.eConv = Conv::Copy64;
    return f;
}

// The number of destination points a poll covers, which differs from what it reads. A count of 20
// gives 40 for Split, 320 for Unpack and (20 + 15) / 16 = 2 for Pack; Join gives 20, although 40
// points are read.
int32_t iBlockPoints(const VirtPollRecord& r) {
    const int32_t m = std::abs(static_cast<int32_t>(r.iCount));
    if (ePollKind(r.wType) != PollKind::ReadForward) return m;
    switch (xReadForm(r.wType, r.iCount).eConv) {
        case Conv::Split: return 2 * m;
        case Conv::Unpack: return 16 * m;
        case Conv::Pack: return (m + 15) / 16;
        default: return m;
    }
}

namespace {

// Assembles up to four bytes, low byte first, with missing ones as zero. There is no sign
// extension: the bytes FF FF give 65535.
uint32_t uVal32(const TypedItem& it) {
    uint32_t v = 0;
    const size_t n = it.value.size() < 4 ? it.value.size() : 4;
    for (size_t k = 0; k < n; ++k) v |= static_cast<uint32_t>(it.value[k]) << (8 * k);
    return v;
}

// Calls put(bytes, n, good) for each destination point the items make.
template <class Put>
bool bConvert(const ReadForm& f, std::span<const TypedItem> items, bool bIgnoreQuality, Put&& put) {
    // An item is good when its DESC_QUALITY bit is set, or in any case when quality is to be
    // ignored.
    auto good = [&](const TypedItem& it) { return bIgnoreQuality || (it.uDescriptor & dbm::DESC_QUALITY) != 0; };
    auto put32 = [&](uint32_t v, bool g) {
        uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                        static_cast<uint8_t>(v >> 24)};
        return put(b, 4, g);
    };
    // Gives exactly w bytes: a shorter value is filled up with zeros and a longer one is cut.
    auto copy = [&](const TypedItem& it, size_t w) {
        uint8_t b[256] = {};
        if (!it.value.empty()) std::memcpy(b, it.value.data(), it.value.size() < w ? it.value.size() : w);
        return put(b, w, good(it));
    };
    const size_t n = items.size();
    switch (f.eConv) {
        case Conv::Copy:
            for (const auto& it : items)
                if (!put32(uVal32(it), good(it))) return false;
            return true;
        case Conv::Copy32:
            for (const auto& it : items)
                if (!copy(it, 32)) return false;
            return true;
        case Conv::Copy256:
            for (const auto& it : items)
                if (!copy(it, 256)) return false;
            return true;
        case Conv::Copy64:
            for (const auto& it : items)
                if (!copy(it, 8)) return false;
            return true;
        case Conv::Unpack:
            // Each item makes 16 points of 0 or 1, all with the quality of that item. Value 3 sets
            // the first two points, or the last two when bHighFirst is set.
            for (const auto& it : items) {
                const uint32_t v = uVal32(it);
                for (int b = 0; b < 16; ++b)
                    if (!put32((v >> (f.bHighFirst ? 15 - b : b)) & 1u, good(it))) return false;
            }
            return true;
        case Conv::Pack:
            // The first item of each group goes to bit 15. Twenty items make two words, the second
            // using bits 15 to 12 only. One bad item makes its whole word bad.
            for (size_t i = 0; i < n; i += 16) {
                uint32_t v = 0;
                bool g = true;
                for (size_t j = 0; j < 16 && i + j < n; ++j) {
                    if (uVal32(items[i + j]) != 0) v |= 0x8000u >> j;
                    g = g && good(items[i + j]);
                }
                if (!put32(v, g)) return false;
            }
            return true;
        case Conv::Join:
            // A last item without a partner is left out. 0x1234 and 0x5678 give 0x56781234, or
            // 0x12345678 with bHighFirst; the result is good only if both halves are.
            for (size_t i = 0; i + 1 < n; i += 2) {
                uint32_t a = uVal32(items[i]) & 0xFFFFu, b = uVal32(items[i + 1]) & 0xFFFFu;
                if (f.bHighFirst) std::swap(a, b);
                if (!put32(a | (b << 16), good(items[i]) && good(items[i + 1]))) return false;
            }
            return true;
        case Conv::Split:
            // 0x12345678 gives 0x5678 and then 0x1234, the other way round with bHighFirst. Both
            // points take the quality of the item.
            for (const auto& it : items) {
                const uint32_t v = uVal32(it);
                const uint32_t lo = v & 0xFFFFu, hi = v >> 16;
                if (!put32(f.bHighFirst ? hi : lo, good(it)) || !put32(f.bHighFirst ? lo : hi, good(it)))
                    return false;
            }
            return true;
        case Conv::Invalid: break;
    }
    return false;
}

}  // namespace

// Sorts converted points into a write request for the good ones and runs of addresses for the bad
// ones. With lDst 100 and the qualities good, good, bad, bad, good it opens blocks at 100 and 104,
// records the bad run {102, 2} and counts three good points. False means an invalid conversion or
// a request that could not be built.
bool bBuildForward(ModuleMessage& m, int32_t iReplyQid, int32_t iRtu, int32_t lDst, const ReadForm& f,
                   std::span<const TypedItem> items, bool bIgnoreQuality, ForwardWrite& out) {
    out = ForwardWrite{};
    if (f.eConv == Conv::Invalid) return false;
    dbm::WriteRequest w(m, MT_VIRT, iReplyQid, iRtu);
    int32_t idx = 0;
    bool bNeedBlock = true;
    const bool ok = bConvert(f, items, bIgnoreQuality, [&](const uint8_t* p, size_t n, bool bGood) {
        // idx also counts bad points, so every point keeps its own address. The unsigned sum wraps
        // where a signed one would be undefined.
        const int32_t addr = static_cast<int32_t>(static_cast<uint32_t>(lDst) + static_cast<uint32_t>(idx++));
        if (bGood) {
            // A block holds consecutive addresses, so a new one is opened at the start and after
            // each gap left by a bad point.
            if (bNeedBlock && !w.bBlock(addr)) return false;
            bNeedBlock = false;
            ++out.iGood;
            return w.bPoint(p, n);
        }
        // The 64-bit sum keeps a run that ends at the highest address from overflowing.
        if (!out.bad.empty() && int64_t{out.bad.back().iStart} + out.bad.back().iCount == addr) ++out.bad.back().iCount;
        else out.bad.push_back(BadRun{addr, 1});
        bNeedBlock = true;
        return true;
    });
    if (!ok) return false;
    // With no good points the result is still true and uSendLen stays 0, which tells iRecvPoll to
    // send no write.
    if (out.iGood > 0) {
        out.uSendLen = w.uFinish();
        if (out.uSendLen == 0) return false;
    }
    return true;
}

// ---------------------------------------------------------------- handlers

namespace {

// Connects the polls to this process's own port, queue look-ups and pod runner. The poll code
// reaches them through VirtIo alone.
class SystemVirtIo final : public VirtIo {
public:
    MsgPort& port() override { return xSystemPort(); }
    int32_t iFindChannel(int iChannel, const char* sName) override { return iPodFindChannel(iChannel, sName); }
    int32_t iFindRoot(const char* sName) override { return iPodFindRoot(sName); }
    int32_t iFindParent(const char* sName) override { return iPodFindLocal(_iParentMSQID, sName); }
    int16_t wRtdbType(int32_t iRtu, int32_t lAddress) override {
        const char* s = nullptr;
        return wGetRtdbType(iRtu, lAddress, &s);
    }
    void vRunPod(PodRtu* pRtu, uint32_t uPod, ModuleMessage* pBuf, const VirtPollRecord* pPoll) override {
        vProcessPod(pRtu, uPod, pBuf, pPoll);
        // Comes after the pod has run, and always with the alias bit, whether or not the poll's
        // count carried it.
        vReactivateBreakpoint(Reactivation::PodPoll, uPod | POD_ALIAS_BIT);
    }
};

uint16_t uCat(const PodRtu& r, uint16_t uLevel) { return static_cast<uint16_t>(r.wCategory | uLevel); }

// The destination block marked invalid after a poll could not be sent.
void vQualityWrite(VirtIo& io, const PodRtu& rtu, const VirtPollRecord& p) {
    // Without a known database queue there is nowhere to send the mark. The request names -1 as
    // reply queue, and no answer is awaited.
    if (_iDbmMSQID < 0) return;
    const size_t len = dbm::uQualityRequest(
        *_pSave, MT_QUALITY, -1,
        dbm::QualityWrite{static_cast<int32_t>(rtu.lAddress), static_cast<int32_t>(p.uDstAddr), iBlockPoints(p), 0});
    xVirtExchange(io).iTell(*_pSave, _iDbmMSQID, len);
}

// How long a move to an RTU's task waits for the task's answer (the 600
// looks 40 ms apart it has always been given).
constexpr int32_t kTaskWriteWaitMs = 600 * 40;

// Moves data from the local block at uDstAddr to uSrcAddr of the other RTU, the reverse of a
// read-forward. It reads the block, takes its last point as the trigger, writes the block out if
// the trigger is set, and then zeroes the trigger. It returns 0 even when a step fails, so
// iVirtPoll does not mark the destination invalid.
int32_t iSendMove(VirtIo& io, PodRtu& rtu, VirtPollRecord& p) {
    Exchange& ex = xVirtExchange(io);
    const int32_t own = io.port().iOwnQid();
    const int32_t m = std::abs(static_cast<int32_t>(p.iCount));
    const bool bToTask = (p.wType & PT_TO_TASK) != 0;
    // Either flag makes the move go ahead with a zero trigger and also leaves the trigger as it is
    // afterwards.
    const bool bKeepTrigger = (rtu.params.uFlags & RTUF_MOVE_WITHOUT_TRIGGER) || (p.wType & PT_NO_TRIGGER);
    // A buffer of its own, because the values read have to stay in it while _pSave is used for the
    // trigger reset.
    auto owned = std::make_unique<ModuleMessage>();
    ModuleMessage& b = *owned;

    const size_t uRead = dbm::uReadRequest(
        b, MT_TRIGGER, own, dbm::DbmReadRequest{static_cast<int32_t>(rtu.lAddress), static_cast<int32_t>(p.uDstAddr), m},
        false, uSendLen(24));
    std::memset(b.abData + dbm::DbmReadRequest::SIZE, 0, 12);
    AskOptions o;
    o.eFull = FullQueue::Retry;
    const ssize_t n = ex.lAsk(b, _iDbmMSQID, uRead, MSG_TEXT_MAX, o);
    if (n == ASK_SEND_FAILED) {
        // Puts the exchange's recorded error back so that %m prints it.
        errno = ex.iLastErrno();
        saltrune::vDiagLogEachOf(static_cast<uint32_t>(rtu.lAddress), uCat(rtu, DIAG_DISPLAY),
                                 "Move to RTDB[%d] w/reset failed %m", _iDbmMSQID);
        return 0;
    }
    if (n < 0) {
        saltrune::vDiagLogEach(DIAG_ERROR, "ERR. Could not read local addr %d", static_cast<int>(p.uDstAddr));
        return 0;
    }
    const size_t uValues = 4 * static_cast<size_t>(m);
    // A count of 0 has to stop here: uValues - 4 below would wrap round to a huge offset.
    if (dbm::eJudge(b, n, 12 + uValues) != dbm::Answer::Good || m == 0) {
        saltrune::vDiagLogEach(DIAG_STATUS, "ERR, reading Trigger @ %d Format=0x%x", static_cast<int>(p.uDstAddr),
                               p.wType);
        return 0;
    }
    // With a count of 3 there are 12 value bytes, and the seek to 8 reads the third point, the
    // trigger.
    ByteReader vr(b.abData + 12, uValues);
    const uint32_t uFirst = vr.u32();
    vr.bSeek(uValues - 4);
    const uint32_t uTrigger = vr.u32();

    // For a database target iSendPoll has already found this queue. A task's queue is looked up by
    // name at every move instead.
    int32_t iTarget = p.dbm.iKnown();
    if (bToTask) {
        char sName[16];
        std::snprintf(sName, sizeof sName, "Rtu%05d", p.wSrcRtu);
        iTarget = io.iFindChannel(p.wSrcChannel, sName);
        if (iTarget < 0) {
            vVxDiagLog(uCat(rtu, DIAG_STATUS), "Could not find %s", sName);
            return 0;
        }
        vVxDiagLog(uCat(rtu, DIAG_DISPLAY), "PrepWRITE to %d (%s)", iTarget, sName);
    }
    if (uTrigger == 0 && !bKeepTrigger) {
        vVxDiagLog(uCat(rtu, DIAG_DISPLAY), "Data Already zero");
        return 0;
    }
    // The values read stay in place behind the new block head.
    const size_t uMove = dbm::uWriteInPlace(b, MT_MOVE, bToTask ? own : -1, p.wSrcRtu,
                                            static_cast<int32_t>(p.uSrcAddr), m, true);
    if (bToTask) {
        vVxDiagLog(uCat(rtu, DIAG_DISPLAY), "Writing 0x%x from RTU %d to %d @ %d", uFirst,
                   static_cast<int>(rtu.lAddress), p.wSrcRtu, static_cast<int>(p.uSrcAddr));
        vVxDiagHex(uCat(rtu, DIAG_DUMP), &b.uCmd, static_cast<uint16_t>(uMove));
    } else {
        vVxDiagLog(uCat(rtu, DIAG_DISPLAY), "Moving 0x%x from RTU %d to %d @ %d =>%d", uFirst,
                   static_cast<int>(rtu.lAddress), p.wSrcRtu, static_cast<int>(p.uSrcAddr), iTarget);
    }
    // An answer that came after an earlier move's wait ran out would otherwise end this move's
    // wait. It is dropped before sending, so the new answer cannot be lost with it.
    if (bToTask) ex.vDropLate(MT_MOVE);
    // Only the database queue is remembered in p.dbm, so a failed send to a task has nothing to
    // forget there.
    if (ex.iTellWithin(b, iTarget, uMove) != 0 && !bToTask) p.dbm.bForgetIfGone(errno);
    // Writes a single zero over the trigger, after the data has been sent: uDstAddr 200 with a
    // count of 3 resets 202. The zero is put at offset 12 first, where the block's values start.
    if (!bKeepTrigger) {
        ModuleMessage& z = *_pSave;
        std::memset(z.abData + 12, 0, 4);
        const size_t uReset = dbm::uWriteInPlace(z, MT_MOVE, -1, static_cast<int32_t>(rtu.lAddress),
                                                 static_cast<int32_t>(p.uDstAddr + static_cast<uint32_t>(m) - 1), 1, true);
        ex.iTellWithin(z, _iDbmMSQID, uReset);
    }
    if (bToTask) {
        vVxDiagLog(uCat(rtu, DIAG_DISPLAY), "Waiting for 30 Secs for RtuWrite to complete");
        // The task's answer ends the wait; one later than the bound is cleared before the next move.
        ex.lAwait(b, MSG_TEXT_MAX, MT_MOVE, kTaskWriteWaitMs);
    }
    return 0;
}

// Sends a poll or carries it out. A read-forward is only sent here, and iRecvPoll collects its
// answer; the other kinds are finished on return. A negative result makes iVirtPoll mark the
// destination invalid.
int32_t iSendPoll(VirtIo& io, PodRtu& rtu, VirtPollRecord* pPoll) {
    if (!pPoll) return -1;
    VirtPollRecord& p = *pPoll;
    const PollKind e = ePollKind(p.wType);
    // Only what reads or writes the source database needs it found.
    const bool bSrcDbm = e == PollKind::ReadForward || (e == PollKind::Move && !(p.wType & PT_TO_TASK));
    // A queue once found stays in the poll record, so the look-up is repeated only after
    // bForgetIfGone has dropped it.
    if (bSrcDbm && !p.dbm.bKnown()) {
        p.dbm.vName(p.wSrcChannel, "DBM");
        if (p.dbm.iQid([&io](int iChannel, const char* sName) { return io.iFindChannel(iChannel, sName); }) < 0) {
            saltrune::vDiagLogEachOf(p.wSrcChannel, DIAG_STATUS, "Unable to find MSQID for DBM on channel %d",
                                     p.wSrcChannel);
            return -1;
        }
    }
    switch (e) {
        case PollKind::ReadForward: {
            const ReadForm f = xReadForm(p.wType, p.iCount);
            const size_t len = dbm::uReadRequest(
                *_pBfr, MT_VIRT, io.port().iOwnQid(),
                dbm::DbmReadRequest{p.wSrcRtu, static_cast<int32_t>(p.uSrcAddr), f.iReadCount}, true, 24);
            vVxDiagLog(uCat(rtu, DIAG_DISPLAY), "Poll Rtu-%d [Chan-%d Rtu-%d Addr-%d]", static_cast<int>(rtu.lAddress),
                       p.wSrcChannel, p.wSrcRtu, static_cast<int>(p.uSrcAddr));
            Exchange& ex = xVirtExchange(io);
            // Clears late answers to earlier polls before asking, so iRecvPoll does not meet them
            // first.
            ex.vDropLate(MT_VIRT);
            const int rc = ex.iTell(*_pBfr, p.dbm.iKnown(), len);
            // Gone with its channel: asked for again at the next poll.
            if (rc != 0) p.dbm.bForgetIfGone(errno);
            return rc;
        }
        case PollKind::RunPod: {
            // The alias bit goes in once; later polls find it set.
            if (p.wType == POLL_RUN_POD) p.iCount = static_cast<int16_t>(p.iCount | static_cast<int16_t>(POD_ALIAS_BIT));
            auto buf = std::make_unique<ModuleMessage>();
            // The count is sign-extended on its way to the pod number: -5 arrives as 0xFFFFFFFB.
            io.vRunPod(&rtu, static_cast<uint32_t>(static_cast<int32_t>(p.iCount)), buf.get(), &p);
            return 0;
        }
        case PollKind::Nothing: return 0;
        case PollKind::Move: return iSendMove(io, rtu, p);
    }
    return -1;
}

// Finishes a read-forward: waits for the source answer, converts it, writes the good points to the
// local database and marks the bad ones. Returns -1 on failure, otherwise the count from the
// write's acknowledgement, or 0 or 1 when there were bad runs. Other poll kinds return 0 at once.
int32_t iRecvPoll(VirtIo& io, PodRtu& rtu, const VirtPollRecord& p) {
    _wActualPollResult = 0;
    if (ePollKind(p.wType) != PollKind::ReadForward) return 0;
    Exchange& ex = xVirtExchange(io);
    const ssize_t n = ex.lAwait(*_pBfr, MSG_TEXT_MAX, MT_VIRT);
    if (n < 0) {
        saltrune::vDiagLogEachOf(p.wSrcChannel, uCat(rtu, DIAG_STATUS), "No answer from DBM on channel %d",
                                 p.wSrcChannel);
        return -1;
    }
    if (iCommandAnswer(*_pBfr, n, rtu.wCategory) < 0) return -1;
    const ReadForm f = xReadForm(p.wType, p.iCount);
    std::vector<TypedItem> items;
    items.reserve(static_cast<size_t>(f.iReadCount));
    // Must describe the same read that iSendPoll sent, because the answer is checked against it.
    const dbm::DbmReadRequest q{p.wSrcRtu, static_cast<int32_t>(p.uSrcAddr), f.iReadCount};
    if (dbm::iTypedAnswer(*_pBfr, n, q, [&](const TypedItem& it) {
            items.push_back(it);
            return true;
        }) < 0) {
        saltrune::vDiagLogEach(DIAG_ERROR, "Unexpected command response in receive: %d", static_cast<int>(_pBfr->uCmd));
        return -1;
    }
    const bool bIgnoreQuality = (rtu.params.uFlags & RTUF_IGNORE_QUALITY) != 0;
    const int32_t own = io.port().iOwnQid();
    ForwardWrite fw;
    // The write is built in _pSave, so the answer in _pBfr stays untouched while its items are
    // converted.
    if (!bBuildForward(*_pSave, own, static_cast<int32_t>(rtu.lAddress), static_cast<int32_t>(p.uDstAddr), f, items,
                       bIgnoreQuality, fw)) {
        if (f.eConv == Conv::Invalid)
            saltrune::vDiagLogEach(DIAG_ERROR, "Invalid data type (%d) in poll table, response discarded", p.wType);
        else
            saltrune::vDiagLogEachOf(static_cast<uint32_t>(rtu.lAddress), uCat(rtu, DIAG_STATUS),
                                     "Poll of %d points does not fit one write", f.iReadCount);
        return -1;
    }
    for (size_t k = 0; k < fw.bad.size(); ++k)
        vVxDiagLog(uCat(rtu, DIAG_DISPLAY), "Detected Bad Quality[%d] @ %d", static_cast<int>(k),
                   static_cast<int>(fw.bad[k].iStart));
    int32_t result = 0;
    if (fw.uSendLen > 0) {
        const ssize_t a = ex.lAsk(*_pSave, _iDbmMSQID, fw.uSendLen, 16);
        const dbm::WriteAck ack = dbm::xWriteAck(*_pSave, a);
        result = ack.bOk() ? ack.iChanged : -1;
        // Set only for exactly 1, and before bad runs can change result below.
        if (result == 1) _wActualPollResult = 1;
    }
    // Each bad run gets its own request, and its answer is awaited before _pBfr is filled again.
    // These answers are not judged and leave result as it is.
    for (size_t k = 0; k < fw.bad.size(); ++k) {
        const size_t len = dbm::uQualityRequest(
            *_pBfr, MT_VIRT, own,
            dbm::QualityWrite{static_cast<int32_t>(rtu.lAddress), fw.bad[k].iStart, fw.bad[k].iCount, 0});
        vVxDiagLog(uCat(rtu, DIAG_DISPLAY), "wNumBad=%d", static_cast<int>(fw.bad.size() - k - 1));
        ex.lAsk(*_pBfr, _iDbmMSQID, len, 16);
    }
    // A write that failed stays failed; bad runs alone still make a poll.
    if (!fw.bad.empty() && result >= 0) result = fw.iGood > 0 ? 1 : 0;
    return result;
}

}  // namespace

VirtIo& xSystemVirtIo() {
    static SystemVirtIo io;
    return io;
}

// One instance serves all virtual polls. The port is set at every call, so the exchange follows
// the VirtIo passed last.
Exchange& xVirtExchange(VirtIo& io) {
    static Exchange x(POD_ANSWER_WAIT_MS);
    x.vSetPort(&io.port());
    return x;
}

// Runs one poll request from start to end: it settles the local database queue, picks the poll
// record, sends and then receives. pRtu must not be null.
int32_t iVirtPoll(VirtIo& io, PodRtu* pRtu, ModuleMessage& req) {
    _wActualPollResult = 0;
    _cPoll = static_cast<int32_t>(pRtu->uPollCount());
    ByteReader r = req.reader();
    scan::PollRequest q;
    q.bRead(r);
    // The scheduler names its database; a requester that does not gets the channel's.
    if (q.iDbmQid >= 0) _iDbmMSQID = q.iDbmQid;
    else iLocalDbm(io);
    // The index counts from 1: with four polls, 1 to 4 select entries 0 to 3. Zero or anything
    // larger gives null, which iSendPoll answers with -1.
    VirtPollRecord* p = q.uPollIndex >= 1 && q.uPollIndex <= pRtu->polls.size() ? &pRtu->polls[q.uPollIndex - 1] : nullptr;
    const int32_t s = iSendPoll(io, *pRtu, p);
    if (s < 0) {
        saltrune::vDiagLogEachOf(static_cast<uint32_t>(pRtu->lAddress), uCat(*pRtu, DIAG_STATUS),
                                 "Poll transmit timeout trying RTU %d", static_cast<int>(pRtu->lAddress));
        if (p) vQualityWrite(io, *pRtu, *p);
        return s;
    }
    // p cannot be null here, since iSendPoll returns -1 for that and the branch above has left.
    return iRecvPoll(io, *pRtu, *p);
}

int32_t VirtPoll(PodRtu* pRtu) { return iVirtPoll(xSystemVirtIo(), pRtu, *_pMsg); }

}  // namespace saltrune::pod
