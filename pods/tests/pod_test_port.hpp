// The pod unit tests' world: the shared point database of typed points of
// every width behind the shared test port (typed reads answered, writes
// applied and recorded), pods built row by row, and the process-wide pod state
// reset between cases.
#pragma once

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "pod_master.hpp"
#include "pod_model.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/message.hpp"
#include "saltrune/files/rtu_config_pods.hpp"
#include "saltrune/wire.hpp"
#include "saltrune_test/fake_dbm.hpp"
#include "saltrune_test/fake_port.hpp"

namespace pod_test {

using Bytes = std::vector<uint8_t>;
namespace dbm = saltrune::dbm;
namespace sp = saltrune::pod;

inline constexpr int kDbmQid = 5;   // the channel's point database
inline constexpr int kOwnQid = 9;   // the pod master's queue
inline constexpr int32_t kRtu = 7;  // the served RTU

// The shared port on the pod master's queue, with the channel's point
// database on kDbmQid: the shared one holding only the points set (a typed
// run stops at the first address it does not hold; another RTU's or a
// missing first point refused), writes applied and never answered, raw
// reads answered when asked for.
class PodTestPort : public saltrune_test::FakePort {
public:
    saltrune_test::FakeDbmCore db;

    PodTestPort() : FakePort(kOwnQid) {
        db.vHeldOnly(kRtu);
        vAnswers();
        // Answered whatever queue the request names, as the pod master's
        // own queue is no real one here.
        vPeer(kDbmQid, [this](const Sent& s) {
            ModuleMessage m;
            const size_t n = db.uAnswerRecorded(m, s.lType, s.uCmd, s.iReplyId, s.payload, kDbmQid);
            if (n) vDeliver(s.lType, m.uCmd, m.iReplyId, Bytes(m.abData, m.abData + ModuleMessage::uHave(n)), n);
        });
    }
    PodTestPort(const PodTestPort&) = delete;
    PodTestPort& operator=(const PodTestPort&) = delete;

    // Every send fails (EAGAIN), or none.
    void vFailSends(bool b = true) {
        iFailSends = b ? INT_MAX : 0;
        iFailErrno = EAGAIN;
    }
    // Typed reads taken, never answered.
    void vNoAnswers(bool b = true) {
        bNoAnswers_ = b;
        vAnswers();
    }
    // CMD_READ_DATA answered with the points' raw 32-bit words.
    void vRawReads(bool b = true) {
        bRawReads_ = b;
        vAnswers();
    }
    // The typed reads the database took.
    int iReads() const { return db.iRequests(CMD_READ_TYPED); }

    static size_t uWidth(uint32_t t) { return dbm::bIsScalar(t) ? 4 : dbm::uStoreWidth(t); }

    void vSetInt(int32_t a, uint32_t t, int32_t v) {
        Bytes b(uWidth(t), 0);
        saltrune::ByteWriter(b.data(), b.size()).i32(v);
        db.vSetPoint(a, t, b);
    }
    void vSetReal(int32_t a, float v) {
        Bytes b(4);
        saltrune::ByteWriter(b.data(), 4).f32(v);
        db.vSetPoint(a, dbm::PT_REAL32, b);
    }
    void vSetDouble(int32_t a, double v) {
        Bytes b(8);
        saltrune::ByteWriter(b.data(), 8).f64(v);
        db.vSetPoint(a, dbm::PT_REAL64, b);
    }
    void vSetLong(int32_t a, int64_t v, uint32_t t = dbm::PT_LONG64) {
        Bytes b(8);
        saltrune::ByteWriter(b.data(), 8).i64(v);
        db.vSetPoint(a, t, b);
    }
    void vSetText(int32_t a, uint32_t t, const std::string& s) {
        Bytes b(uWidth(t), 0);
        std::memcpy(b.data(), s.data(), std::min(s.size(), b.size()));
        db.vSetPoint(a, t, b);
    }
    // The point's type changed, its bytes kept.
    void vRetype(int32_t a, uint32_t t) { db.vSetPoint(a, t, db.abPoint(a)); }
    int32_t lInt(int32_t a) const {
        const Bytes v = abHeld(a);
        return saltrune::ByteReader(v.data(), v.size()).i32();
    }
    float fReal(int32_t a) const {
        const Bytes v = abHeld(a);
        return saltrune::ByteReader(v.data(), v.size()).f32();
    }
    std::string sText(int32_t a) const {
        const Bytes v = abHeld(a);
        return std::string(reinterpret_cast<const char*>(v.data()), strnlen(reinterpret_cast<const char*>(v.data()), v.size()));
    }
    // The writes sent to the database.
    std::vector<Sent> writes() const { return sentTo(kDbmQid, CMD_WRITE_DATA); }

private:
    // A point the test reads back is one the database holds.
    Bytes abHeld(int32_t a) const {
        if (!db.bHolds(a)) throw std::out_of_range("no point at " + std::to_string(a));
        return db.abPoint(a);
    }
    void vAnswers() {
        std::set<uint32_t> s;
        if (!bNoAnswers_) s.insert(CMD_READ_TYPED);
        if (bRawReads_) s.insert(CMD_READ_DATA);
        db.vAnswerOnly(std::move(s));
    }
    bool bNoAnswers_ = false;
    bool bRawReads_ = false;
};

// A row as the compiler writes it.
struct Row {
    int32_t lSrc = 0;
    uint8_t bFn = 0;
    uint8_t bOperType = 16;
    Bytes operand = Bytes(12, 0);
    int32_t lDst = 0;
    uint8_t bCast = dbm::PT_SINT32;
};
inline Row row(int32_t src, uint8_t fn, int32_t operand, int32_t dst = 0, uint8_t cast = dbm::PT_SINT32) {
    Row r{src, fn, 16, Bytes(12, 0), dst, cast};
    saltrune::ByteWriter(r.operand.data(), 4).i32(operand);
    return r;
}
inline Row rowText(int32_t src, uint8_t fn, uint8_t oper, const std::string& text, int32_t dst = 0,
                   uint8_t cast = dbm::PT_SINT32) {
    Row r{src, fn, oper, Bytes(12, 0), dst, cast};
    std::memcpy(r.operand.data(), text.data(), std::min<size_t>(text.size(), 12));
    return r;
}
inline Row rowReal(int32_t src, uint8_t fn, float operand, int32_t dst = 0, uint8_t cast = dbm::PT_SINT32) {
    Row r{src, fn, 8, Bytes(12, 0), dst, cast};
    saltrune::ByteWriter(r.operand.data(), 4).f32(operand);
    return r;
}

// Appends a pod to the process's pod list.
inline sp::Pod* addPod(uint32_t uNumber, const std::vector<Row>& rows, uint16_t wPace = 0, uint16_t wLimit = 0) {
    auto* p = new sp::Pod;
    p->uNumber = uNumber;
    p->wPace = wPace;
    p->wLoopLimit = wLimit;
    for (const Row& r : rows) {
        saltrune::rtucfg::pods::PodRow x;
        x.lSource = r.lSrc;
        x.bFunction = r.bFn;
        x.bOperType = r.bOperType;
        std::memcpy(x.abOperand, r.operand.data(), 12);
        x.lResult = r.lDst;
        x.bResultType = r.bCast;
        Bytes b(saltrune::rtucfg::pods::PodRow::SIZE);
        saltrune::ByteWriter w(b.data(), b.size());
        x.bWrite(w);
        p->rows.insert(p->rows.end(), b.begin(), b.end());
    }
    p->uRowBytes = static_cast<uint32_t>(p->rows.size());
    if (sp::_pLastPod) sp::_pLastPod->pNext = p;
    else sp::_pHeadPod = p;
    sp::_pLastPod = p;
    ++sp::_wNumPods;
    return p;
}

inline void vClearPods() {
    for (sp::Pod* p = sp::_pHeadPod; p;) {
        sp::Pod* n = p->pNext;
        delete p;
        p = n;
    }
    sp::_pHeadPod = sp::_pLastPod = nullptr;
    sp::_wNumPods = 0;
}

// Resets every process-wide table a run touches and points the runs at port.
inline void vResetPodWorld(PodTestPort& port) {
    vClearPods();
    sp::_xStack = sp::PodStack{};
    for (sp::PodLoop& l : sp::xLoop) l = sp::PodLoop{};
    sp::wNumLoopActive = 0;
    sp::_wPodLinkLevel = 0;
    sp::vInitBreakpoints();
    sp::fUse64Bits = 0;
    sp::_iDbmMSQID = kDbmQid;
    sp::vSetPodPort(&port);
    for (int i = 0; i < 256; ++i) sp::_apfnPod[i] = nullptr;
    sp::vBuildPodDispatch();
}

}  // namespace pod_test
