// A point database for tests, in two layers. FakeDbmCore answers one
// request message in place: typed and raw reads from the values and types
// set, writes recorded (and answered as the point database does), and the
// report-by-exception requests over points marked changed (check, typed
// read, clear and re-mark), read and written through the point database's
// own records. A core answers as a queue's server on a FakePort; FakeDbm
// serves one from a thread on a private queue.
#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <thread>
#include <tuple>
#include <vector>

#include "saltrune/commands.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/message.hpp"
#include "saltrune/msqid.hpp"
#include "saltrune/wire.hpp"
#include "saltrune_test/fake_port.hpp"
#include "saltrune_test/hex.hpp"

namespace saltrune_test {

// A point a test world holds as pending: its type, its value as a typed
// read carries it, and whether it is good.
struct PendingPoint {
    uint32_t uType = 0;
    Bytes value;
    bool bGood = true;
};

class FakeDbmCore {
public:
    struct Write {
        long lType;
        int32_t iReplyId;
        int32_t lRtu, lAddress, lCount;
        Bytes abValues;
        Bytes abBlocks;  // every block from the first address on, the end block included
        Bytes abRaw;     // the payload as it came (the first block's values from offset 16)
    };

    // A point of the report-by-exception requests: its value as a typed
    // read carries it (a count word and its entries for EVENTS, nothing
    // but a zero word for UTF-STRING, whose text goes through a segment),
    // descriptor flags shown with it, and its changed mark per class.
    struct RbePoint {
        uint32_t uType = saltrune::dbm::PT_UINT16;
        Bytes abValue = Bytes(4, 0);
        uint32_t uFlags = 0;
        uint32_t uMarks = 0;  // bit c: pending for class c
    };

    void vSetType(int32_t a, uint32_t t) { types_[a] = t; }
    void vSetValue(int32_t a, int32_t v) { values_[a] = v; }
    // A point of any fixed-size type: its bytes as a typed read carries
    // them (4 for scalars, 8 for 64-bit types, 32 or 256 for texts).
    void vSetPoint(int32_t a, uint32_t t, const Bytes& v) {
        types_[a] = t;
        const size_t w = uWidth(t);
        Bytes b = v;
        b.resize(w, 0);
        if (w == 4) {
            int32_t x;
            std::memcpy(&x, b.data(), 4);
            values_[a] = x;
        } else {
            wide_[a] = b;
        }
    }
    // A point's bytes as a typed read would carry them.
    Bytes abPoint(int32_t a) const {
        const auto t = types_.find(a);
        const size_t w = uWidth(t == types_.end() ? uint32_t{saltrune::dbm::PT_SINT32} : t->second);
        if (w != 4) {
            const auto it = wide_.find(a);
            return it == wide_.end() ? Bytes(w, 0) : it->second;
        }
        const auto v = values_.find(a);
        const int32_t x = v == values_.end() ? 0 : v->second;
        Bytes b(4);
        std::memcpy(b.data(), &x, 4);
        return b;
    }
    // Reads of addresses no point was set at are refused (error 2), as the
    // point database refuses them, instead of reading as SINT32 0.
    void vStrictAddresses(bool b = true) { strict_ = b; }
    // Typed reads answered as the point database answers them: each point
    // with its quality (good unless cleared), the first address only
    // checked, the run cut (error 9, the points before the cut kept) at a
    // change of storage kind and where one reply's room ends.
    void vTypedAsDatabase(bool b = true) { typedDb_ = b; }
    void vSetQuality(int32_t a, bool bGood) {
        if (bGood)
            bad_.erase(a);
        else
            bad_.insert(a);
    }
    // Writes change the points they name, each value in its type's width.
    void vKeepWrites(bool b = true) { keep_ = b; }
    void vRefuseWrites(bool b = true) { refuse_ = b; }
    const std::vector<Write>& aWrites() const { return writes_; }

    // Sets an RBE point, marked changed for the classes in uMarks.
    void vSetRbePoint(int32_t a, uint32_t t, Bytes v, uint32_t uMarks = 0xF, uint32_t uFlags = 0) {
        rbe_[a] = RbePoint{t, std::move(v), uFlags, uMarks & 0xF};
    }
    void vMark(int32_t a, int32_t iClass, bool b) {
        auto it = rbe_.find(a);
        if (it == rbe_.end()) return;
        const uint32_t bit = 1u << (iClass & 3);
        it->second.uMarks = b ? it->second.uMarks | bit : it->second.uMarks & ~bit;
    }
    bool bMarked(int32_t a, int32_t iClass = 0) const {
        auto it = rbe_.find(a);
        return it != rbe_.end() && (it->second.uMarks >> (iClass & 3) & 1) != 0;
    }
    std::map<int32_t, RbePoint>& rbePoints() { return rbe_; }
    // Items one typed RBE reply holds at most: a reply's room made small,
    // so a collection takes several reads.
    void vRbeReplyCap(size_t n) { rbeCap_ = n; }

    // How answers go back: as the point database sends them, or missing
    // what marks them as its replies (a stray message of the type).
    enum class Form : uint8_t { Reply, NoReplyFlag, NoServerQueue };
    void vAnswerAs(Form f) { form_ = f; }

    // A request a test world recorded by its parts, answered into m; the
    // send size of the answer.
    size_t uAnswerRecorded(ModuleMessage& m, long lType, uint32_t uCmd, int32_t iReply, const Bytes& payload,
                           int32_t iOwnQid) {
        m = ModuleMessage{};
        m.lType = lType;
        m.uCmd = uCmd;
        m.iReplyId = iReply;
        std::memcpy(m.abData, payload.data(), std::min(payload.size(), sizeof m.abData));
        return uAnswer(m, payload.size() + 12, iOwnQid);
    }
    // The class an RBE request names (its second word), or -1.
    static int32_t iRbeClass(const Bytes& payload) {
        saltrune::ByteReader r(payload);
        r.i32();
        const int32_t cls = r.i32();
        return r.bOk() ? cls : -1;
    }

    // The core as the server of queue iQid on the port: the answers come
    // from iQid, a request without a reply queue gets none.
    void vServeOn(FakePort& port, int iQid) {
        port.vOpen(iQid, [this, iQid](ModuleMessage& m, size_t uLen) -> std::optional<size_t> {
            const bool bReply = m.iReplyId != -1 && bAnswers(m);
            const size_t n = uAnswer(m, uLen, iQid);
            if (!bReply || n == 0) return std::nullopt;
            return n;
        });
    }

    // A world's pending points answered through the core: the RBE request
    // s (others go unanswered) is answered from iQid over the points held
    // marked for every class, then the points still marked for the class it
    // names are the pending ones. bQuality: a good point shows its quality bit.
    void vAnswerPending(FakePort& port, const FakePort::Sent& s, std::map<int32_t, PendingPoint>& pending,
                        int32_t iQid, bool bQuality = false) {
        if (s.uCmd != CMD_CTRL_RBE && s.uCmd != CMD_CHECK_RBE && s.uCmd != CMD_READ_RBE_TYPED) return;
        for (auto& [a, p] : rbe_)
            if (!pending.count(a)) p.uMarks = 0;
        for (const auto& [a, p] : pending)
            vSetRbePoint(a, p.uType, p.value, 0xF, bQuality && p.bGood ? saltrune::dbm::DESC_QUALITY : 0);
        ModuleMessage m;
        const size_t uSend = uAnswerRecorded(m, s.lType, s.uCmd, s.iReplyId, s.payload, iQid);
        const int32_t cls = iRbeClass(s.payload);
        if (cls >= 0)
            for (const auto& [a, p] : rbe_) {
                if (bMarked(a, cls))
                    pending[a] = PendingPoint{p.uType, p.abValue, (p.uFlags & saltrune::dbm::DESC_QUALITY) != 0};
                else
                    pending.erase(a);
            }
        port.vReply(s, iQid, m.uCmd, Bytes(m.abData, m.abData + ModuleMessage::uSent(uSend)));
    }

    // Answers the request m of n bytes (as received) in place, the reply
    // from iOwnQid: the bytes to send back (0: no answer).
    size_t uAnswer(ModuleMessage& m, size_t n, int32_t iOwnQid) {
        // Read as the whole buffer: a short request keeps the words it
        // did not carry as they were, which the point database answers too.
        DbmReadRequest q;
        saltrune::ByteReader r(m.abData, sizeof m.abData);
        q.bRead(r);
        const int32_t iTo = m.iReplyId;
        size_t uSend = 16;
        requests_.push_back({m.lType, m.uCmd, n});
        if ((m.uCmd == CMD_READ_TYPED || m.uCmd == CMD_READ_DATA) && beforeRead_) beforeRead_(*this, q.iAddress, q.iCount);
        const bool bSilent = bAnswerOnly_ && !answerOnly_.count(m.uCmd);
        m.iReplyId = iOwnQid;
        m.uCmd |= MSG_REPLY;
        const uint32_t uCmd = m.uCmd & ~MSG_REPLY;
        if (bSilent) {
            if (uCmd == CMD_WRITE_DATA) uWrite(m, n, q, iTo);
            return 0;
        }
        if (const int32_t iCode = iRefusal(m.lType, uCmd, q)) {
            uSend = uError(m, iCode);
        } else if ((uCmd == CMD_READ_TYPED || uCmd == CMD_READ_DATA) && eReadRule(m.lType).first == ReadRule::HeadOnly) {
            uSend = MSG_HEAD_LEN;
        } else if ((uCmd == CMD_READ_TYPED || uCmd == CMD_READ_DATA) && failReads_) {
            uSend = uError(m, failReads_);
        } else if (uCmd == CMD_READ_TYPED && bHeldOnly_) {
            uSend = uHeldTyped(m, q);
        } else if (uCmd == CMD_READ_DATA && bHeldOnly_) {
            uSend = uHeldRaw(m, q);
        } else if (uCmd == CMD_READ_DATA && bRawWidths_) {
            uSend = uRawInWidths(m, q);
        } else if ((uCmd == CMD_READ_TYPED || uCmd == CMD_READ_DATA) && quietRuns_) {
            uSend = uQuietRun(m, q, uCmd == CMD_READ_TYPED);
        } else if (uCmd == CMD_READ_DATA && rawDb_) {
            uSend = uRawAsDatabase(m, q);
        } else if (uCmd == CMD_GET_INFO && info_) {
            uSend = uInfo(m, q);
        } else if (uCmd == CMD_NODE_STAT && nodeStat_) {
            uSend = uNodeStat(m, q);
        } else if (uCmd == CMD_READ_TYPED && typedDb_) {
            uSend = strict_ && !types_.count(q.iAddress) ? uError(m, ERR_NOT_FOUND) : uTypedAsDatabase(m, q);
        } else if (uCmd == CMD_READ_TYPED) {
            uSend = bMissing(q) ? uError(m, ERR_NOT_FOUND) : 8 + uTyped(m, q);
        } else if (uCmd == CMD_READ_DATA) {
            uSend = 8 + uRaw(m, q);
        } else if (uCmd == CMD_WRITE_DATA) {
            uSend = uWrite(m, n, q, iTo);
        } else if (uCmd == CMD_CHECK_RBE) {
            uSend = uCheckRbe(m);
        } else if (uCmd == CMD_READ_RBE_TYPED) {
            uSend = uReadRbeTyped(m);
        } else if (uCmd == CMD_CTRL_RBE) {
            uSend = uCtrlRbe(m);
        }
        vApplyForm(m);
        return uSend;
    }

    // ---- Options of the PLC, pod and master tests' databases (kept together here).
    // Every request as it came: its type, command and received length.
    struct Request {
        long lType;
        uint32_t uCmd;
        size_t uLen;
    };
    const std::vector<Request>& aRequests() const { return requests_; }
    void vClearRequests() { requests_.clear(); }
    int iRequests(uint32_t uCmd) const {
        return static_cast<int>(std::count_if(requests_.begin(), requests_.end(),
                                              [&](const Request& r) { return r.uCmd == uCmd; }));
    }
    // Reads, typed and raw, refused with this error code (0: answered).
    void vFailReads(int32_t iCode) { failReads_ = iCode; }
    // Called with a read's (typed or raw) first address and count before it
    // is answered: a world that makes its points as they are asked for.
    using BeforeRead = std::function<void(FakeDbmCore&, int32_t iAddress, int32_t iCount)>;
    void vBeforeRead(BeforeRead f) { beforeRead_ = std::move(f); }
    // Commands answered; the others are taken (writes still change the
    // points) and never answered. Empty: every command is answered.
    void vAnswerOnly(std::set<uint32_t> s) {
        answerOnly_ = std::move(s);
        bAnswerOnly_ = true;
    }
    void vAnswerAll() { bAnswerOnly_ = false; }
    bool bHolds(int32_t a) const { return types_.count(a) != 0; }
    uint32_t uTypeOf(int32_t a) const {
        const auto t = types_.find(a);
        return t == types_.end() ? uint32_t{saltrune::dbm::PT_SINT32} : t->second;
    }
    // The database of one RTU holding only the points set: a typed read
    // runs to the first address it does not hold (the count word says how
    // many came, an end item follows), a missing first point or another
    // RTU's refused (error 2); a raw read answers all its points' first
    // words or is refused; writes change only the points held, and stop
    // at the top address.
    void vHeldOnly(int32_t iRtu) {
        heldRtu_ = iRtu;
        bHeldOnly_ = true;
    }
    // A write's answer says changed when a value it carries differs from
    // the point's (a point never set holds 0), not from the last write.
    void vChangedByPoints(bool b = true) { bChangedByPoints_ = b; }
    // Raw reads carry each point's value in its own width (a text's whole
    // store), as the database's raw reads do.
    void vRawInWidths(bool b = true) { bRawWidths_ = b; }

private:
    size_t uHeldTyped(ModuleMessage& m, const saltrune::dbm::DbmReadRequest& q) {
        using namespace saltrune::dbm;
        if (q.iRtu != heldRtu_ || !types_.count(q.iAddress)) {
            uError(m, ERR_NOT_FOUND);
            return MSG_HEAD_LEN + 4;
        }
        saltrune::ByteWriter w(m.abData, sizeof m.abData);
        w.bSeek(DbmReadRequest::SIZE);
        int32_t k = 0;
        for (; k < q.iCount && static_cast<int64_t>(q.iAddress) + k <= INT32_MAX && types_.count(q.iAddress + k); ++k) {
            const int32_t a = q.iAddress + k;
            w.u32(PointDescriptor::uMake(types_[a], static_cast<uint32_t>(a), bad_.count(a) ? 0 : DESC_QUALITY));
            const Bytes b = abPoint(a);
            w.bBytes(b.data(), b.size());
        }
        w.u32(0);  // the end item
        saltrune::ByteWriter(m.abData + 8, 4).i32(k);
        return MSG_HEAD_LEN + w.uPos();
    }
    size_t uHeldRaw(ModuleMessage& m, const saltrune::dbm::DbmReadRequest& q) {
        bool bAll = q.iRtu == heldRtu_;
        for (int32_t k = 0; bAll && k < q.iCount; ++k) bAll = types_.count(iAt(q.iAddress, k)) != 0;
        saltrune::ByteWriter w(m.abData, sizeof m.abData);
        w.i32(bAll ? q.iRtu : ERR_NOT_FOUND);
        w.bSeek(DbmReadRequest::SIZE);
        for (int32_t k = 0; bAll && k < q.iCount; ++k) {
            const Bytes b = abPoint(iAt(q.iAddress, k));
            w.bBytes(b.data(), 4);
        }
        if (!bAll) m.uCmd |= MSG_ERROR;
        return MSG_HEAD_LEN + w.uPos();
    }
    void vKeepHeld(const ModuleMessage& m, size_t n) {
        vEachWritten(m, n, [&](int32_t a, const Bytes& v) {
            if (types_.count(a)) vSetPoint(a, types_[a], v);
            return true;
        });
    }
    // Each value a write request carries, in its point's width (SINT32's
    // where the point has no type); f(address, bytes) false ends the walk.
    template <class F>
    void vEachWritten(const ModuleMessage& m, size_t n, F&& f) {
        saltrune::ByteReader r(m.abData, n > 8 ? std::min(n - 8, sizeof m.abData) : 0);
        r.bSkip(4);
        for (saltrune::dbm::DbmWriteBlock b; b.bRead(r) && b.iCount > 0;) {
            for (int32_t i = 0; i < b.iCount; ++i) {
                const int32_t a = iAt(b.iAddress, i);
                Bytes v(uWidth(uTypeOf(a)));
                if (!r.bBytes(v.data(), v.size()) || !f(a, static_cast<const Bytes&>(v))) return;
            }
        }
    }
    size_t uRawInWidths(ModuleMessage& m, const saltrune::dbm::DbmReadRequest& q) {
        saltrune::ByteWriter w(m.abData, sizeof m.abData);
        w.bSeek(DbmReadRequest::SIZE);
        for (int32_t k = 0; k < q.iCount; ++k) {
            const Bytes b = abPoint(iAt(q.iAddress, k));
            if (!w.bBytes(b.data(), b.size())) break;
        }
        return kHead + w.uPos();
    }
    bool bChangesPoints(const ModuleMessage& m, size_t n) {
        bool bChanged = false;
        vEachWritten(m, n, [&](int32_t a, const Bytes& v) { return !(bChanged = v != abPoint(a)); });
        return bChanged;
    }
    std::vector<Request> requests_;
    bool bChangedByPoints_ = false;
    bool bRawWidths_ = false;
    int32_t failReads_ = 0;
    BeforeRead beforeRead_;
    std::set<uint32_t> answerOnly_;
    bool bAnswerOnly_ = false;
    int32_t heldRtu_ = 0;
    bool bHeldOnly_ = false;
    // ---- end of the options

private:
    using DbmReadRequest = saltrune::dbm::DbmReadRequest;
    static constexpr size_t kHead = 12;  // what a send length counts beside the payload

    size_t uError(ModuleMessage& m, int32_t iCode) {
        m.uCmd |= MSG_ERROR;
        saltrune::ByteWriter w(m.abData, sizeof m.abData);
        w.i32(iCode);
        return kHead + 4;
    }
    static bool bClassOk(int32_t c) { return c >= 0 && c < static_cast<int32_t>(saltrune::dbm::RBE_CLASSES); }
    bool bAnyMarked(uint32_t bit) const {
        for (const auto& [a, p] : rbe_)
            if (p.uMarks & bit) return true;
        return false;
    }

    // The next point of the class marked changed from the start (-1: the
    // class's cursor), of the type asked (-1: any); type -1 when none is.
    size_t uCheckRbe(ModuleMessage& m) {
        saltrune::dbm::RbeCheckRequest q;
        saltrune::ByteReader r(m.abData, sizeof m.abData);
        if (!q.bRead(r) || !bClassOk(q.iClass)) return uError(m, ERR_NOT_FOUND);
        const uint32_t bit = 1u << q.iClass;
        saltrune::dbm::RbeCheckRequest a = q;
        a.iType = -1;
        if (rbe_.empty() || !bAnyMarked(bit)) {
            a.iAddress = 0;
        } else {
            if (q.iAddress != -1 && q.iAddress > rbe_.rbegin()->first) return uError(m, ERR_NOT_FOUND);
            const int32_t from = q.iAddress == -1 ? cursor_[q.iClass] : q.iAddress;
            for (auto it = rbe_.lower_bound(from); it != rbe_.end(); ++it) {
                if (!(it->second.uMarks & bit)) continue;
                if (q.iType != -1 && static_cast<int32_t>(it->second.uType) != q.iType) continue;
                a.iAddress = it->first;
                a.iType = static_cast<int32_t>(it->second.uType);
                break;
            }
        }
        saltrune::ByteWriter w(m.abData, sizeof m.abData);
        a.bWrite(w);
        return kHead + saltrune::dbm::RbeCheckRequest::SIZE;
    }

    // The points marked changed from the expected one on, as many as the
    // maximum less one and the reply hold, each cleared as it goes; then the
    // end item. A UTF-STRING point leaves alone, from a read that starts at it.
    size_t uReadRbeTyped(ModuleMessage& m) {
        namespace dbm = saltrune::dbm;
        dbm::RbeReadRequest q;
        saltrune::ByteReader r(m.abData, sizeof m.abData);
        if (!q.bRead(r) || !bClassOk(q.iClass)) return uError(m, ERR_NOT_FOUND);
        const uint32_t bit = 1u << q.iClass;
        uint32_t slots = static_cast<uint32_t>(q.iMaximum) & 0xFFFFu;
        slots = std::clamp<uint32_t>(slots, 1, dbm::RBE_TYPED_MAX_SLOTS);
        saltrune::ByteWriter w(m.abData, sizeof m.abData);
        w.i32(q.iRtu);
        auto answer = [&] {
            w.u32(dbm::RBE_END_SLOT);
            w.u32(0);
            return kHead + w.uPos();
        };
        if (!bAnyMarked(bit)) return answer();
        auto it = rbe_.find(q.iExpected);
        if (it == rbe_.end()) return uError(m, ERR_NOT_FOUND);
        if (it->second.uType == dbm::PT_UTF_STRING && (it->second.uMarks & bit)) {
            w.u32(dbm::PointDescriptor::uMake(it->second.uType, it->first, it->second.uFlags));
            w.u32(0);
            it->second.uMarks &= ~bit;
            cursor_[q.iClass] = std::next(it) == rbe_.end() ? 0 : std::next(it)->first;
            return answer();
        }
        int32_t remaining = static_cast<int32_t>(slots);
        uint32_t collected = 0;
        for (;; ++it) {
            while (it != rbe_.end() && !(it->second.uMarks & bit)) ++it;
            if (it == rbe_.end()) {
                cursor_[q.iClass] = 0;
                return answer();
            }
            cursor_[q.iClass] = it->first;
            RbePoint& p = it->second;
            if (p.uType == dbm::PT_UTF_STRING) {
                if (collected == 0) return uError(m, ERR_NOT_FOUND);
                return answer();
            }
            const size_t slot = 4 + p.abValue.size();
            const size_t room = dbm::DBM_PAYLOAD_MAX - w.uPos() - 8;
            if (--remaining <= 0 || slot > room || collected >= rbeCap_) return answer();
            w.u32(dbm::PointDescriptor::uMake(p.uType, it->first, p.uFlags));
            w.bBytes(p.abValue.data(), p.abValue.size());
            p.uMarks &= ~bit;
            ++collected;
        }
    }

    // Mode 0 clears the class, 1 marks the points holding a non-zero value
    // (and clears the others), 2 marks every point; EVENTS points are
    // marked only by their events. The request is echoed.
    size_t uCtrlRbe(ModuleMessage& m) {
        namespace dbm = saltrune::dbm;
        dbm::RbeCtrlRequest q;
        saltrune::ByteReader r(m.abData, sizeof m.abData);
        if (!q.bRead(r) || q.iMode < 0 || q.iMode > 2) return uError(m, ERR_NOT_SUPPORTED);
        if (bClassOk(q.iClass)) {
            const uint32_t bit = 1u << q.iClass;
            for (auto& [a, p] : rbe_) {
                if (q.iMode == 0) {
                    p.uMarks &= ~bit;
                    continue;
                }
                if (p.uType == dbm::PT_EVENTS) continue;
                const bool bNonZero = std::any_of(p.abValue.begin(), p.abValue.end(), [](uint8_t b) { return b != 0; });
                if (q.iMode == 2 || bNonZero)
                    p.uMarks |= bit;
                else
                    p.uMarks &= ~bit;
            }
            cursor_[q.iClass] = 0;
        }
        saltrune::ByteWriter w(m.abData, sizeof m.abData);
        q.bWrite(w);
        return kHead + dbm::RbeCtrlRequest::SIZE;
    }

    // A write that changes a scalar RBE point's value marks it for every
    // class, as the point database's writes do.
    void vMarkWritten(const Bytes& abBlocks) {
        saltrune::ByteReader r(abBlocks.data(), abBlocks.size());
        for (saltrune::dbm::DbmWriteBlock b; b.bRead(r) && b.iCount > 0;) {
            for (int32_t i = 0; i < b.iCount; ++i) {
                const uint32_t v = r.u32();
                if (!r.bOk()) return;
                auto it = rbe_.find(iAt(b.iAddress, i));
                if (it == rbe_.end() || !saltrune::dbm::bIsScalar(it->second.uType)) continue;
                Bytes abNew(4);
                std::memcpy(abNew.data(), &v, 4);
                abNew.resize(it->second.abValue.size(), 0);
                if (abNew == it->second.abValue) continue;
                it->second.abValue = abNew;
                it->second.uMarks = 0xF;
            }
        }
    }

    // One slot per point: descriptor (type, address), then its value; the
    // request repeated before them and an end word after.
    size_t uTyped(ModuleMessage& m, const DbmReadRequest& q) {
        const int32_t k = q.iCount < 1 ? 1 : q.iCount > 64 ? 64 : q.iCount;
        saltrune::ByteWriter w(m.abData, sizeof m.abData);
        w.bSeek(DbmReadRequest::SIZE);
        for (int32_t i = 0; i < k; ++i) {
            const int32_t a = iAt(q.iAddress, i);
            const uint32_t t = types_.count(a) ? types_[a] : uint32_t{saltrune::dbm::PT_SINT32};
            w.u32(saltrune::dbm::PointDescriptor::uMake(t, static_cast<uint32_t>(a)));
            if (uWidth(t) == 4) {
                w.i32(values_.count(a) ? values_[a] : 0);
            } else {
                const Bytes b = abPoint(a);
                w.bBytes(b.data(), b.size());
            }
        }
        return w.uPos() + 4;
    }

    size_t uTypedAsDatabase(ModuleMessage& m, const DbmReadRequest& q) {
        using namespace saltrune::dbm;
        auto type = [&](int32_t a) { return types_.count(a) ? types_[a] : uint32_t{PT_SINT32}; };
        auto kind = [](uint32_t t) { return bIsScalar(t) ? 0u : t; };
        const uint32_t uKind = kind(type(q.iAddress));
        const uint32_t uWant = static_cast<uint32_t>(q.iCount);  // a negative count asks for all
        saltrune::ByteWriter w(m.abData, sizeof m.abData);
        w.bSeek(DbmReadRequest::SIZE);
        size_t room = DBM_REPLY_DATA_MAX;
        uint32_t k = 0;
        for (; k < uWant; ++k) {
            const int32_t a = iAt(q.iAddress, k);
            if (strict_ && !types_.count(a)) break;  // the node ends
            const uint32_t t = type(a);
            if (kind(t) != uKind || PointSlot::uSize(t) > room) break;
            room -= PointSlot::uSize(t);
            w.u32(PointDescriptor::uMake(t, static_cast<uint32_t>(a), bad_.count(a) ? 0 : DESC_QUALITY));
            const Bytes b = abPoint(a);
            w.bBytes(b.data(), b.size());
        }
        if (k < uWant) {
            m.uCmd |= MSG_ERROR;
            saltrune::ByteWriter(m.abData, 4).i32(ERR_TRUNCATED);
        }
        return kHead + w.uPos();
    }

    // Address a + i, wrapping past the top as the words do (no overflow).
    static int32_t iAt(int32_t a, int64_t i) {
        return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(i));
    }
    static size_t uWidth(uint32_t t) {
        const uint32_t w = saltrune::dbm::uValueWidth(t);
        return w ? w : 4;
    }
    bool bMissing(const DbmReadRequest& q) const {
        if (!strict_) return false;
        for (int32_t i = 0; i < std::max(q.iCount, 1); ++i)
            if (!types_.count(iAt(q.iAddress, i))) return true;
        return false;
    }
    // The blocks of a write put into the points, each value in its width.
    void vKeep(const ModuleMessage& m, size_t n) {
        vEachWritten(m, n, [&](int32_t a, const Bytes& v) {
            vSetPoint(a, uTypeOf(a), v);
            return true;
        });
    }

    size_t uRaw(ModuleMessage& m, const DbmReadRequest& q) {
        saltrune::ByteWriter w(m.abData, sizeof m.abData);
        w.bSeek(DbmReadRequest::SIZE);
        for (int32_t i = 0; i < q.iCount; ++i) w.i32(values_.count(iAt(q.iAddress, i)) ? values_[iAt(q.iAddress, i)] : 0);
        // With the word behind the payload, as every answer's length counts it.
        return DbmReadRequest::SIZE + 4 * static_cast<size_t>(std::max(q.iCount, 0)) + 4;
    }

    // The request is RTU, then blocks of address, count and values: q holds
    // the RTU and the first block's head.
    // The first block's value bytes: its points' widths (4 where no type is
    // set) up to its end block, with or without the four zero bytes some
    // senders keep behind that; where neither fits, all but those twelve.
    size_t uFirstValues(size_t n, const DbmReadRequest& q) const {
        if (n < 32) return 0;
        size_t uWant = 0;
        for (int32_t i = 0; i < q.iCount && uWant <= n; ++i) uWant += uWidth(uTypeOf(iAt(q.iAddress, i)));
        const size_t uBare = n - 32;
        if (uWant == uBare) return uBare;
        return n >= 36 ? n - 36 : 0;
    }

    size_t uWrite(ModuleMessage& m, size_t n, const DbmReadRequest& q, int32_t iTo) {
        const size_t uValues = std::min(uFirstValues(n, q), sizeof m.abData - 12);
        writes_.push_back({m.lType, iTo, q.iRtu, q.iAddress, q.iCount,
                           Bytes(m.abData + 12, m.abData + 12 + uValues), abBlocksOf(m, n),
                           Bytes(m.abData, m.abData + std::min(n - 8, sizeof m.abData))});
        saltrune::ByteWriter w(m.abData, sizeof m.abData);
        // A block's first write is judged against the points, as the
        // database judges every write; later ones against the last.
        const bool bPointsChanged = bChangesPoints(m, n);
        if (!refuse_) vMarkWritten(writes_.back().abBlocks);
        if (!refuse_ && bHeldOnly_) vKeepHeld(m, n);
        if (!refuse_ && keep_ && !bHeldOnly_) vKeep(m, n);
        if (refuse_) {
            m.uCmd |= MSG_ERROR;
            w.i32(writeRefusal_);
            return 16;
        }
        // As the point database answers: whether a value changed, the
        // points taken, 0.
        const Bytes abNew(m.abData + 12, m.abData + 12 + uValues);
        const auto key = std::make_tuple(m.lType, q.iRtu, q.iAddress);
        const bool bFirst = !stored_.count(key);
        Bytes& abOld = stored_[key];
        const int32_t lChanged = bChangedByPoints_ || bFirst ? bPointsChanged : abOld != abNew ? 1 : 0;
        abOld = abNew;
        w.i32(lChanged);
        w.i32(q.iCount);
        w.i32(0);
        return 28;
    }

    void vApplyForm(ModuleMessage& m) const {
        if (form_ == Form::NoReplyFlag) m.uCmd &= ~MSG_REPLY;
        if (form_ == Form::NoServerQueue) m.iReplyId = -1;
    }

    // The blocks behind the RTU word, up to and with the end block.
    static Bytes abBlocksOf(const ModuleMessage& m, size_t n) {
        const size_t uEnd = n > 8 ? std::min(n - 8, sizeof m.abData) : 0;
        saltrune::ByteReader r(m.abData, uEnd);
        r.bSkip(4);
        size_t at = 4;
        for (saltrune::dbm::DbmWriteBlock b; b.bRead(r);) {
            at = r.uPos();
            if (b.iCount <= 0 || !r.bSkip(4 * static_cast<size_t>(b.iCount))) {
                if (b.iCount > 0) at = uEnd;
                break;
            }
            at = r.uPos();
        }
        return Bytes(m.abData + 4, m.abData + std::min(at, uEnd));
    }

    std::map<int32_t, uint32_t> types_;
    std::map<int32_t, int32_t> values_;
    std::map<int32_t, Bytes> wide_;  // points wider than 4 bytes
    bool strict_ = false;
    bool keep_ = false;
    bool typedDb_ = false;
    std::set<int32_t> bad_;  // points whose quality is cleared
    std::map<std::tuple<long, int32_t, int32_t>, Bytes> stored_;  // what each write block last carried
    std::vector<Write> writes_;
    std::map<int32_t, RbePoint> rbe_;
    int32_t cursor_[saltrune::dbm::RBE_CLASSES] = {};
    size_t rbeCap_ = SIZE_MAX;
    bool refuse_ = false;
    Form form_ = Form::Reply;

    // ---- The rules the automation, console and cellular tests' worlds
    // add (kept together here; other worlds' options go above).
public:
    // The points by address, for a world that sets, erases and reads them
    // as a map.
    std::map<int32_t, int32_t>& values() { return values_; }
    std::map<int32_t, uint32_t>& types() { return types_; }
    // A point is where a value or a type is set (a type alone reads 0);
    // a read starting elsewhere, and a raw read running into a gap, is
    // refused (error 2).
    void vPointsWhereSet(bool b = true) { whereSet_ = b; }
    // Reads of message type lType (0: of any type) answered, refused with
    // iCode, taken and never answered, or answered cut to the command word
    // and the queue (8 bytes, no payload).
    enum class ReadRule : uint8_t { Answer, Refuse, Silent, HeadOnly };
    void vReadsOfType(long lType, ReadRule e, int32_t iCode = ERR_NOT_FOUND) {
        readRules_[lType] = {e, iCode};
    }
    // The code a refused write carries (2 unless set).
    void vWriteRefusal(int32_t iCode) { writeRefusal_ = iCode; }
    // Requests other than reads, writes and the RBE requests taken and
    // never answered (instead of echoed).
    void vDataRequestsOnly(bool b = true) { dataOnly_ = b; }
    // CMD_GET_INFO answered over the points set: the run of the point's
    // type around it, the points before and after the run.
    void vAnswerInfo(bool b = true) { info_ = b; }
    // CMD_NODE_STAT answered as the database answers it: the request's RTU word,
    // its top bit set while the node's diagnostic category is on, the last
    // write's time, address and count, each RBE class's count.
    struct NodeStat {
        bool bCategoryOn = false;
        uint32_t uLastWriteTime = 0;
        int32_t iLastWriteAddr = 0, iLastWriteCount = 0;
        uint32_t auRbeCount[saltrune::dbm::RBE_CLASSES] = {};
    };
    void vAnswerNodeStat(NodeStat st) { nodeStat_ = st; }
    // The request m of uLen bytes answered in place from iQid as vServeOn
    // answers it, for a world's own server in front of the core: the
    // answer's length, or nothing when no answer goes back.
    std::optional<size_t> oServe(ModuleMessage& m, size_t uLen, int32_t iQid) {
        const bool bReply = m.iReplyId != -1 && bAnswers(m);
        const size_t n = uAnswer(m, uLen, iQid);
        if (!bReply) return std::nullopt;
        return n;
    }
    // Raw reads answered as the point database answers them: each point
    // in its width, the run cut (error 9, the points before the cut kept)
    // at a gap, at a change of storage kind and where one reply's room
    // ends; a UTF-STRING point's text goes into the segment the count
    // word names (a count of 16-bit length, then the text).
    void vRawAsDatabase(bool b = true) { rawDb_ = b; }
    void vUtfSegment(int32_t iHandle, uint8_t* pSeg, size_t uSize) {
        utfHandle_ = iHandle;
        utfSeg_ = pSeg;
        utfSegSize_ = uSize;
    }
    void vSetUtf(int32_t a, Bytes text) {
        types_[a] = saltrune::dbm::PT_UTF_STRING;
        utf_[a] = std::move(text);
    }
    // The point at a gone, or every point.
    void vErase(int32_t a) {
        values_.erase(a), types_.erase(a), wide_.erase(a), bad_.erase(a), utf_.erase(a);
    }
    void vClearPoints() {
        values_.clear(), types_.clear(), wide_.clear(), bad_.clear(), utf_.clear();
    }
    // Reads answered from the first address up to the first address
    // without a point (or the count), each point in its width, the end
    // quietly (no cut error); a typed read whose first address holds no
    // point is refused (error 2), a raw one reads a zero word.
    void vQuietRuns(bool b = true) { quietRuns_ = b; }
    // Requests naming another node than iRtu refused (error 2), as the
    // database refuses a node it does not hold; -1: any RTU.
    void vOnlyRtu(int32_t iRtu) { onlyRtu_ = iRtu; }
    // Whether the request m (as received) gets an answer at all.
    bool bAnswers(const ModuleMessage& m) const {
        const uint32_t c = m.uCmd & ~MSG_REPLY;
        const bool bRead = c == CMD_READ_TYPED || c == CMD_READ_DATA;
        if (bRead && eReadRule(m.lType).first == ReadRule::Silent) return false;
        if (!dataOnly_) return true;
        return bRead || c == CMD_WRITE_DATA || c == CMD_CHECK_RBE || c == CMD_READ_RBE_TYPED || c == CMD_CTRL_RBE ||
               (c == CMD_GET_INFO && info_);
    }

private:
    std::pair<ReadRule, int32_t> eReadRule(long lType) const {
        auto it = readRules_.find(lType);
        if (it == readRules_.end()) it = readRules_.find(0);
        return it == readRules_.end() ? std::pair{ReadRule::Answer, 0} : it->second;
    }
    bool bSetAt(int32_t a) const { return values_.count(a) || types_.count(a) || wide_.count(a); }
    // The code a read is refused with by these rules, or 0.
    int32_t iRefusal(long lType, uint32_t uCmd, const DbmReadRequest& q) const {
        // Every request naming a node names it in word 0.
        const bool bNode = uCmd > 0x200F || uCmd == CMD_NODE_STAT;
        if (bNode && onlyRtu_ != -1 && q.iRtu != onlyRtu_) return ERR_NOT_FOUND;
        if (uCmd != CMD_READ_TYPED && uCmd != CMD_READ_DATA) return 0;
        // A point of a type past the last known (a damaged one) is not read.
        if (const auto t = types_.find(q.iAddress); t != types_.end() && t->second > saltrune::dbm::PT_LAST)
            return ERR_NOT_FOUND;
        const auto [e, iCode] = eReadRule(lType);
        if (e == ReadRule::Refuse) return iCode;
        if (!whereSet_) return 0;
        if (!bSetAt(q.iAddress)) return ERR_NOT_FOUND;
        if (uCmd == CMD_READ_DATA)
            for (int32_t k = 1; k < q.iCount; ++k)
                if (!bSetAt(q.iAddress + k)) return ERR_NOT_FOUND;
        return 0;
    }
    size_t uNodeStat(ModuleMessage& m, const DbmReadRequest& q) {
        saltrune::ByteWriter w(m.abData, sizeof m.abData);
        w.u32(static_cast<uint32_t>(q.iRtu) | (nodeStat_->bCategoryOn ? 0x80000000u : 0));
        w.u32(nodeStat_->uLastWriteTime);
        w.i32(nodeStat_->iLastWriteAddr);
        w.i32(nodeStat_->iLastWriteCount);
        for (uint32_t c : nodeStat_->auRbeCount) w.u32(c);
        return uSendLen(w.uPos());
    }
    size_t uInfo(ModuleMessage& m, const DbmReadRequest& q) {
        using namespace saltrune::dbm;
        auto type = [&](int32_t a) { return types_.count(a) ? types_.at(a) : uint32_t{PT_SINT32}; };
        std::set<int32_t> at;
        for (const auto& [a, v] : values_) at.insert(a);
        for (const auto& [a, t] : types_) at.insert(a);
        PointBlockInfo b{q.iRtu, q.iAddress};
        if (!at.count(q.iAddress)) {
            const auto nx = at.upper_bound(q.iAddress);
            b.iAfter = nx == at.end() ? 0 : *nx;
        } else {
            const uint32_t t = type(q.iAddress);
            int32_t f = q.iAddress, l = q.iAddress;
            while (at.count(f - 1) && type(f - 1) == t) --f;
            while (at.count(l + 1) && type(l + 1) == t) ++l;
            b.iType = static_cast<int32_t>(t);
            b.iFirst = f;
            b.iLast = l;
            const auto pv = at.find(f);
            b.iBefore = pv == at.begin() ? f : *std::prev(pv);
            const auto nx = at.upper_bound(l);
            b.iAfter = nx == at.end() ? l : *nx;
            b.iElemSize = 4;
        }
        saltrune::ByteWriter w(m.abData, sizeof m.abData);
        b.bWrite(w);
        return kHead + PointBlockInfo::SIZE;
    }

    size_t uRawAsDatabase(ModuleMessage& m, const DbmReadRequest& q) {
        using namespace saltrune::dbm;
        auto type = [&](int32_t a) { return types_.count(a) ? types_.at(a) : uint32_t{PT_SINT32}; };
        auto kind = [](uint32_t t) { return bIsScalar(t) ? 0u : t; };
        if (!bSetAt(q.iAddress)) return uError(m, ERR_NOT_FOUND);
        if (type(q.iAddress) == PT_UTF_STRING) {
            const Bytes& tx = utf_[q.iAddress];
            if (!utfSeg_ || q.iCount != utfHandle_ || 2 + tx.size() > utfSegSize_) return uError(m, ERR_NOT_FOUND);
            saltrune::ByteWriter s(utfSeg_, utfSegSize_);
            s.u16(static_cast<uint16_t>(tx.size()));
            s.bBytes(tx.data(), tx.size());
            return kHead + DbmReadRequest::SIZE;
        }
        const uint32_t uKind = kind(type(q.iAddress));
        const uint32_t uWant = static_cast<uint32_t>(q.iCount);  // a negative count asks for all
        saltrune::ByteWriter w(m.abData, sizeof m.abData);
        w.bSeek(DbmReadRequest::SIZE);
        size_t room = DBM_REPLY_DATA_MAX;
        uint32_t k = 0;
        for (; k < uWant; ++k) {
            const int32_t a = q.iAddress + static_cast<int32_t>(k);
            if (!bSetAt(a) || kind(type(a)) != uKind) break;
            const Bytes b = abPoint(a);
            if (b.size() > room) break;
            room -= b.size();
            w.bBytes(b.data(), b.size());
        }
        if (k < uWant) {
            m.uCmd |= MSG_ERROR;
            saltrune::ByteWriter(m.abData, 4).i32(ERR_TRUNCATED);
        }
        return kHead + w.uPos();
    }

    size_t uQuietRun(ModuleMessage& m, const DbmReadRequest& q, bool bTyped) {
        using namespace saltrune::dbm;
        const bool bFirst = types_.count(q.iAddress) != 0;
        if (bTyped && !bFirst) return uError(m, ERR_NOT_FOUND);
        saltrune::ByteWriter w(m.abData, sizeof m.abData);
        w.bSeek(DbmReadRequest::SIZE);
        if (!bFirst) w.i32(0);
        for (int32_t k = 0; bFirst && k < std::max(q.iCount, 1); ++k) {
            const int32_t a = q.iAddress + k;
            const auto t = types_.find(a);
            if (t == types_.end()) break;
            const Bytes b = abPoint(a);
            if (w.uLeft() < b.size() + 8) break;
            if (bTyped) w.u32(PointDescriptor::uMake(t->second, static_cast<uint32_t>(a)));
            w.bBytes(b.data(), b.size());
        }
        if (bTyped) w.u32(0);
        return kHead + w.uPos();
    }

    bool quietRuns_ = false;
    int32_t onlyRtu_ = -1;
    bool rawDb_ = false;
    int32_t utfHandle_ = -1;
    uint8_t* utfSeg_ = nullptr;
    size_t utfSegSize_ = 0;
    std::map<int32_t, Bytes> utf_;
    bool whereSet_ = false;
    bool dataOnly_ = false;
    bool info_ = false;
    std::optional<NodeStat> nodeStat_;
    int32_t writeRefusal_ = 2;
    std::map<long, std::pair<ReadRule, int32_t>> readRules_;
};

class FakeDbm {
public:
    using Write = FakeDbmCore::Write;

    FakeDbm() : iQid(msgget(IPC_PRIVATE, IPC_CREAT | 0600)), thread_([this] { vRun(); }) {}
    ~FakeDbm() {
        msgctl(iQid, IPC_RMID, nullptr);
        thread_.join();
    }

    void vSetType(int32_t a, uint32_t t) {
        std::lock_guard<std::mutex> g(mu_);
        core_.vSetType(a, t);
    }
    void vSetValue(int32_t a, int32_t v) {
        std::lock_guard<std::mutex> g(mu_);
        core_.vSetValue(a, v);
    }
    void vRefuseWrites(bool b = true) {
        std::lock_guard<std::mutex> g(mu_);
        core_.vRefuseWrites(b);
    }
    void vSetPoint(int32_t a, uint32_t t, const Bytes& v) {
        std::lock_guard<std::mutex> g(mu_);
        core_.vSetPoint(a, t, v);
    }
    Bytes abPoint(int32_t a) {
        std::lock_guard<std::mutex> g(mu_);
        return core_.abPoint(a);
    }
    void vStrictAddresses(bool b = true) {
        std::lock_guard<std::mutex> g(mu_);
        core_.vStrictAddresses(b);
    }
    void vKeepWrites(bool b = true) {
        std::lock_guard<std::mutex> g(mu_);
        core_.vKeepWrites(b);
    }
    void vTypedAsDatabase(bool b = true) {
        std::lock_guard<std::mutex> g(mu_);
        core_.vTypedAsDatabase(b);
    }
    void vSetQuality(int32_t a, bool bGood) {
        std::lock_guard<std::mutex> g(mu_);
        core_.vSetQuality(a, bGood);
    }
    void vAnswerAs(FakeDbmCore::Form f) {
        std::lock_guard<std::mutex> g(mu_);
        core_.vAnswerAs(f);
    }
    // ---- Options of the PLC, pod and master tests' databases, forwarded.
    std::vector<FakeDbmCore::Request> aRequests() {
        std::lock_guard<std::mutex> g(mu_);
        return core_.aRequests();
    }
    void vClearRequests() {
        std::lock_guard<std::mutex> g(mu_);
        core_.vClearRequests();
    }
    void vFailReads(int32_t iCode) {
        std::lock_guard<std::mutex> g(mu_);
        core_.vFailReads(iCode);
    }
    void vChangedByPoints(bool b = true) {
        std::lock_guard<std::mutex> g(mu_);
        core_.vChangedByPoints(b);
    }
    // ---- end of the options
    // Answers only after ms (0: at once).
    void vDelayAnswers(int ms) { delayMs_ = ms; }
    // Takes every message and answers none.
    void vSilent() { silent_ = true; }
    std::vector<Write> aWrites() {
        std::lock_guard<std::mutex> g(mu_);
        return core_.aWrites();
    }
    int iMessages() {
        std::lock_guard<std::mutex> g(mu_);
        return messages_;
    }
    // Messages sent without a reply are taken by the thread later: a marker
    // behind them is seen only once they have been counted.
    bool bSynced() {
        ModuleMessage m{};
        m.lType = kSyncType;
        m.iReplyId = -1;
        std::unique_lock<std::mutex> g(mu_);
        const int want = ++syncsSent_;
        g.unlock();
        if (saltrune::iMsgSend(iQid, &m, 16, false) < 0) return false;
        g.lock();
        return cv_.wait_for(g, std::chrono::seconds(5), [&] { return syncsSeen_ >= want; });
    }
    // Waits (bounded) until n writes have been taken.
    bool bWaitWrites(size_t n) {
        std::unique_lock<std::mutex> g(mu_);
        return cv_.wait_for(g, std::chrono::seconds(5), [&] { return core_.aWrites().size() >= n; });
    }

    const int iQid;

private:
    void vRun() {
        ModuleMessage m;
        for (;;) {
            const ssize_t n = saltrune::lMsgRecv(iQid, &m, MSG_TEXT_MAX, 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;
            }
            std::unique_lock<std::mutex> g(mu_);
            if (m.lType == kSyncType) {
                ++syncsSeen_;
                cv_.notify_all();
                continue;
            }
            ++messages_;
            if (silent_) continue;
            const int32_t iTo = m.iReplyId;
            const size_t uSend = core_.uAnswer(m, static_cast<size_t>(n), iQid);
            cv_.notify_all();
            g.unlock();
            if (delayMs_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs_.load()));
            if (iTo != -1 && uSend) saltrune::iMsgSend(iTo, &m, uSend, false);
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    FakeDbmCore core_;
    static constexpr long kSyncType = 7777;
    int messages_ = 0;
    int syncsSent_ = 0, syncsSeen_ = 0;
    std::atomic<bool> silent_{false};
    std::atomic<int> delayMs_{0};
    std::thread thread_;
};

}  // namespace saltrune_test
