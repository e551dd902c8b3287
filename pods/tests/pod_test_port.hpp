// The pod unit tests' world: a point database of typed points of every
// width behind the shared test port (typed reads answered, writes applied
// and recorded), pods built row by row, and the process-wide pod state
// reset between cases.
#pragma once

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "pod_master.hpp"
#include "pod_model.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/message.hpp"
#include "saltrune/files/rtu_config_pods.hpp"
#include "saltrune/wire.hpp"
#include "saltrune_test/fake_port.hpp"

namespace pod_test {

using Bytes = std::vector<uint8_t>;
namespace dbm = saltrune::dbm;
namespace sp = saltrune::pod;

inline constexpr int kDbmQid = 5;   // the channel's point database
inline constexpr int kOwnQid = 9;   // the pod master's queue
inline constexpr int32_t kRtu = 7;  // the served RTU

// The shared port on the pod master's queue, with the channel's point
// database on kDbmQid: typed reads answered from the points (a run stops at
// the first address it does not hold; another RTU's or a missing first
// point refused), writes applied, raw reads answered when asked for.
class PodTestPort : public saltrune_test::FakePort {
public:
    struct Point {
        uint32_t uType = dbm::PT_SINT32;
        Bytes value;  // as the database stores it: 4, 8, 32 or 256 bytes
        bool bQuality = true;
    };
    std::map<int32_t, Point> points;
    int iReads = 0;
    bool bNoAnswers = false;  // typed reads taken, never answered
    bool bRawReads = false;   // CMD_READ_DATA answered with the points' raw 32-bit words

    PodTestPort() : FakePort(kOwnQid) {
        vPeer(kDbmQid, [this](const Sent& s) { vServeDbm(s); });
    }
    PodTestPort(const PodTestPort&) = delete;
    PodTestPort& operator=(const PodTestPort&) = delete;

    // Every send fails (EAGAIN), or none.
    void vFailSends(bool b = true) {
        iFailSends = b ? INT_MAX : 0;
        iFailErrno = EAGAIN;
    }

    static size_t uWidth(uint32_t t) { return dbm::bIsScalar(t) ? 4 : dbm::uStoreWidth(t); }

    void vSetInt(int32_t a, uint32_t t, int32_t v) {
        Bytes b(uWidth(t), 0);
        saltrune::ByteWriter(b.data(), b.size()).i32(v);
        points[a] = Point{t, b};
    }
    void vSetReal(int32_t a, float v) {
        Bytes b(4);
        saltrune::ByteWriter(b.data(), 4).f32(v);
        points[a] = Point{dbm::PT_REAL32, b};
    }
    void vSetDouble(int32_t a, double v) {
        Bytes b(8);
        saltrune::ByteWriter(b.data(), 8).f64(v);
        points[a] = Point{dbm::PT_REAL64, b};
    }
    void vSetLong(int32_t a, int64_t v, uint32_t t = dbm::PT_LONG64) {
        Bytes b(8);
        saltrune::ByteWriter(b.data(), 8).i64(v);
        points[a] = Point{t, b};
    }
    void vSetText(int32_t a, uint32_t t, const std::string& s) {
        Bytes b(uWidth(t), 0);
        std::memcpy(b.data(), s.data(), std::min(s.size(), b.size()));
        points[a] = Point{t, b};
    }
    int32_t lInt(int32_t a) const {
        const Point& p = points.at(a);
        return saltrune::ByteReader(p.value.data(), p.value.size()).i32();
    }
    float fReal(int32_t a) const {
        const Point& p = points.at(a);
        return saltrune::ByteReader(p.value.data(), p.value.size()).f32();
    }
    std::string sText(int32_t a) const {
        const Point& p = points.at(a);
        return std::string(reinterpret_cast<const char*>(p.value.data()), strnlen(reinterpret_cast<const char*>(p.value.data()), p.value.size()));
    }
    // The writes sent to the database.
    std::vector<Sent> writes() const { return sentTo(kDbmQid, CMD_WRITE_DATA); }

private:
    void vServeDbm(const Sent& s) {
        if (s.uCmd == CMD_READ_TYPED) vAnswerRead(s);
        if (s.uCmd == CMD_WRITE_DATA) vApplyWrite(s.payload);
        if (s.uCmd == CMD_READ_DATA && bRawReads) vAnswerRaw(s);
    }
    // An answer as the database sends it, the length counting the payload.
    void vQueue(long lType, uint32_t uCmd, const Bytes& payload) {
        vDeliver(lType, uCmd, kDbmQid, payload, MSG_HEAD_LEN + payload.size());
    }
    void vAnswerRead(const Sent& m) {
        ++iReads;
        if (bNoAnswers) return;
        saltrune::ByteReader r(m.whole.data(), std::min<size_t>(m.whole.size(), 12));
        const int32_t iRtu = r.i32(), a = r.i32(), c = r.i32();
        if (iRtu != kRtu || !points.count(a)) {
            Bytes e(4);
            saltrune::ByteWriter(e.data(), 4).i32(ERR_NOT_FOUND);
            vQueue(m.lType, CMD_READ_TYPED | MSG_REPLY | MSG_ERROR, e);
            return;
        }
        Bytes p;
        int32_t k = 0;
        Bytes items;
        for (; k < c && static_cast<int64_t>(a) + k <= INT32_MAX && points.count(a + k); ++k) {
            const Point& pt = points.at(a + k);
            Bytes d(4);
            saltrune::ByteWriter(d.data(), 4).u32(dbm::PointDescriptor::uMake(pt.uType, static_cast<uint32_t>(a + k),
                                                                             pt.bQuality ? dbm::DESC_QUALITY : 0));
            items.insert(items.end(), d.begin(), d.end());
            items.insert(items.end(), pt.value.begin(), pt.value.end());
        }
        p.resize(12);
        saltrune::ByteWriter w(p.data(), 12);
        w.i32(iRtu);
        w.i32(a);
        w.i32(k);
        p.insert(p.end(), items.begin(), items.end());
        p.resize(p.size() + 4, 0);  // the end item
        vQueue(m.lType, CMD_READ_TYPED | MSG_REPLY, p);
    }
    // The request echoed, then each point's first word; all of them or a refusal.
    void vAnswerRaw(const Sent& m) {
        saltrune::ByteReader r(m.whole.data(), std::min<size_t>(m.whole.size(), 12));
        const int32_t iRtu = r.i32(), a = r.i32(), c = r.i32();
        bool bAll = iRtu == kRtu;
        for (int32_t k = 0; k < c; ++k) bAll = bAll && points.count(a + k);
        Bytes p(12);
        saltrune::ByteWriter w(p.data(), p.size());
        w.i32(bAll ? iRtu : ERR_NOT_FOUND);
        w.i32(a);
        w.i32(c);
        for (int32_t k = 0; bAll && k < c; ++k) {
            const Bytes& v = points.at(a + k).value;
            p.insert(p.end(), v.begin(), v.begin() + 4);
        }
        vQueue(m.lType, CMD_READ_DATA | MSG_REPLY | (bAll ? 0 : MSG_ERROR), p);
    }
    void vApplyWrite(const Bytes& b) {
        saltrune::ByteReader r(b.data(), b.size());
        r.i32();
        for (;;) {
            const int32_t a = r.i32(), c = r.i32();
            if (!r.bOk() || c == 0) return;
            for (int32_t k = 0; k < c; ++k) {
                // The database refuses a run past the top address; so does this stand-in.
                if (static_cast<int64_t>(a) + k > INT32_MAX) return;
                auto it = points.find(a + k);
                const size_t w = it != points.end() ? uWidth(it->second.uType) : 4;
                const uint8_t* v = r.sView(w).data();
                if (!r.bOk()) return;
                if (it != points.end()) it->second.value.assign(v, v + w);
            }
        }
    }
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
