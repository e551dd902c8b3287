// The layer's database hooks: values and time-stamped events collected in
// one CMD_WRITE_DATA message for the channel's point database, sent when a
// request completes, when the message is nearly full and behind every IIN
// write; off-line points are marked invalid at once instead.
#include <cstddef>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <sys/time.h>

#include "dnp_poller.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/clients/dbm_client.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/message.hpp"
#include "saltrune/wire.hpp"

namespace master::dnp {

namespace {

inline constexpr long MT_DATA = 3001;
inline constexpr long MT_EVENT_DEPTH = 3003;  // above what the main loop takes
inline constexpr size_t kEmpty = 4;  // payload bytes of an empty block: the RTU word
// Payload bytes past which the block is sent at once (a value and the end
// block must still fit).
inline constexpr size_t kForceAt = 3949 - MSG_LEN_BASE;
inline constexpr uint32_t kAddressLimit = 1u << 20;

alignas(ModuleMessage) uint8_t g_abBlock[MSG_BUFFER_SIZE];
ModuleMessage* block() { return reinterpret_cast<ModuleMessage*>(g_abBlock); }

// The request being collected; none before the first point of a block.
std::optional<saltrune::dbm::WriteRequest> g_req;
int g_lLastDataType = 0;      // 14 after an event, -15 after a value
int32_t g_lLastDataAddr = -1;
int32_t g_iLastEventAddr = -1;
// A block sent early (full) that changed a point: the next SendData's
// result says so, whatever its own block gives.
bool g_bEarlyChanged = false;

bool bCollecting() { return g_req && !g_req->bEmpty(); }
// The request for n's points, started at its first.
saltrune::dbm::WriteRequest& xRequest(DnpRtuNode& n) {
    if (!g_req) g_req.emplace(*block(), MT_DATA, _iMyMSQID, n.pRtu->lAddress);
    return *g_req;
}

struct KindInfo {
    int kind;
    uint32_t cfg::Extension::*base;
    uint32_t cfg::Extension::*events;  // null: a value
    uint32_t uType;                    // type in event records
};
const KindInfo kKinds[] = {
    {1, &cfg::Extension::uStartDi, nullptr, 0},
    {2, &cfg::Extension::uStartDi, &cfg::Extension::uDiEvents, saltrune::dbm::PT_BOOLEAN},
    {10, &cfg::Extension::uStartDo, nullptr, 0},
    {20, &cfg::Extension::uStartCount, nullptr, 0},
    {21, &cfg::Extension::uStartFrozen, nullptr, 0},
    {22, &cfg::Extension::uStartCount, &cfg::Extension::uCountEvents, saltrune::dbm::PT_UINT32},
    {23, &cfg::Extension::uStartFrozen, &cfg::Extension::uFrozenEvents, saltrune::dbm::PT_UINT32},
    {30, &cfg::Extension::uStartAi, nullptr, 0},
    {32, &cfg::Extension::uStartAi, &cfg::Extension::uAiEvents, saltrune::dbm::PT_UINT32},
    {40, &cfg::Extension::uStartAo, nullptr, 0},
    {80, &cfg::Extension::uIinRegister, nullptr, 0},
};

// The invalid-point rule: off-line or lost points get no value, only an
// immediate quality mark.
bool bInvalid(DnpRtuNode& n, uint32_t uBase, uint16_t index, uint8_t flags) {
    if ((flags & DK_FLAG_ONLINE) && !(flags & DK_FLAG_COMM_LOST)) return false;
    const int32_t q = _iDataMSQID.load();
    if (q >= 0) {
        ModuleMessage m{};
        const saltrune::dbm::QualityWrite w{n.pRtu->lAddress, static_cast<int32_t>(uBase + index), 1, 0};
        // Sent as the four words it counts.
        xDbm().iTell(m, q, saltrune::dbm::uQualityRequest(m, MT_DBM_WRITE, -1, w, uSendLen(16)));
    }
    return true;
}

int32_t lConvert(const DkAnalogValue* v) {
    switch (v->type) {
    case DK_VALUE_SHORT: return static_cast<int16_t>(v->value.lval);
    case DK_VALUE_USHORT: return static_cast<uint16_t>(v->value.lval);
    default: return v->value.lval;  // floats keep their bits
    }
}

// How many records one batch for an EVENTS point may hold: the depth of its
// queue, asked of the database once per point; EVENTS_PER_BLOCK when it
// cannot tell.
std::map<uint32_t, uint32_t> g_eventCap;
uint32_t uEventCap(DnpRtuNode& n, uint32_t uPoint) {
    if (auto it = g_eventCap.find(uPoint); it != g_eventCap.end()) return it->second;
    const int32_t q = _iDataMSQID.load();
    if (q < 0) return EVENTS_PER_BLOCK;
    alignas(ModuleMessage) uint8_t ab[MSG_BUFFER_SIZE] = {};
    auto* m = reinterpret_cast<ModuleMessage*>(ab);
    const saltrune::dbm::DbmReadRequest rq{n.pRtu->lAddress, static_cast<int32_t>(uPoint), 1};
    const size_t uSend = saltrune::dbm::uReadRequest(*m, MT_EVENT_DEPTH, _iMyMSQID, rq, true);
    uint32_t cap = EVENTS_PER_BLOCK;
    const ssize_t got = lDbmAsk(m, q, uSend, 64);
    if (saltrune::dbm::bGood(*m, got)) {
        // Slot behind RTU, address and count: descriptor, then the queue header.
        const uint8_t depth = m->abData[12 + 4 + 2];
        if ((m->abData[12] & 0x1F) == saltrune::dbm::PT_EVENTS && depth > 0) cap = depth;
    }
    g_eventCap[uPoint] = cap;
    return cap;
}

int iSendBlock(DnpRtuNode& n);
void vSendEarly(DnpRtuNode& n);

void vEmptyBlock() {
    g_req.reset();
    g_lLastDataType = 0;
    g_lLastDataAddr = -1;
    g_iLastEventAddr = -1;
}

}  // namespace

void vDataReset() {
    vEmptyBlock();
    g_bEarlyChanged = false;
}
size_t uDataCount() { return MSG_LEN_BASE + (g_req ? g_req->uBytes() : kEmpty); }
const uint8_t* pDataBlock() {
    if (g_req) g_req->vPutCount();
    return block()->abData;
}

time_t TimeToUnix(const DkDateTime& t) {
    struct tm tm{};
    tm.tm_sec = t.mSecsAndSecs / 1000;
    tm.tm_min = t.minutes;
    tm.tm_hour = t.hour;
    tm.tm_mday = t.dayOfMonth;
    tm.tm_mon = t.month - 1;
    tm.tm_year = t.year - 1900;
    tm.tm_isdst = t.dstInEffect;
    // Outstations keep the local standard time the master writes them
    // (dktarg_getDateTime); their stamps are read back the same way.
    return mktime(&tm);
}

int BuildData(DnpRtuNode& n, int kind, uint32_t index, int32_t value, const DkDateTime* pTime, bool bEvent) {
    const KindInfo* k = nullptr;
    for (const auto& x : kKinds)
        if (x.kind == kind) k = &x;
    if (!k) {
        saltrune::vDiagLogEach(DIAG_ERROR, "ERROR: BuildData() Obj=%d", kind);
        return 0;
    }
    const uint32_t addr = n.ext.*(k->base) + index;
    const bool bEv = k->events != nullptr && bEvent;
    const uint32_t evPoint = bEv ? n.ext.*(k->events) : 0;
    if (addr >= kAddressLimit || evPoint >= kAddressLimit) return 0;
    if (bEv) {
        auto bSame = [&] {
            return bCollecting() && g_lLastDataType == 14 && g_iLastEventAddr == static_cast<int32_t>(evPoint);
        };
        // A full batch goes on its own: the database's event queue takes no more.
        if (bSame() && static_cast<uint32_t>(g_req->iRecords()) >= uEventCap(n, evPoint)) vSendEarly(n);
        if (!bSame()) xRequest(n).bListBlock(static_cast<int32_t>(evPoint));
        uint32_t sec, usec;
        if (pTime) {
            sec = static_cast<uint32_t>(TimeToUnix(*pTime));
            usec = static_cast<uint32_t>(pTime->mSecsAndSecs % 1000) * 1000u;
        } else {
            struct timeval tv;
            gettimeofday(&tv, nullptr);
            sec = static_cast<uint32_t>(tv.tv_sec);
            usec = static_cast<uint32_t>(tv.tv_usec);
        }
        uint8_t abRecord[16];
        saltrune::ByteWriter w(abRecord, sizeof abRecord);
        w.u32((addr << 12) + k->uType);
        w.u32(static_cast<uint32_t>(value));
        w.u32(sec);
        w.u32(usec & 0x00FFFFFFu);
        g_req->bRecord(abRecord, sizeof abRecord);
        g_lLastDataType = 14;
        g_iLastEventAddr = static_cast<int32_t>(evPoint);
    } else {
        if (!bCollecting() || g_lLastDataType == 14 || static_cast<int32_t>(addr) != g_lLastDataAddr + 1)
            xRequest(n).bBlock(static_cast<int32_t>(addr));
        g_req->bValue(value);
        g_lLastDataType = -15;
        g_iLastEventAddr = -1;
    }
    g_lLastDataAddr = static_cast<int32_t>(addr);
    if (g_req->uBytes() > kForceAt) {
        saltrune::vDiagLogEach(DIAG_STATUS, "Forcing BuildData() because buffer is so large");
        vSendEarly(n);
    }
    return 255;
}

namespace {

// Sends the block; the database's word 0 (1: a point changed), 0 for an
// empty block, -1 on failure. The block names the RTU whose points it took.
int iSendBlock(DnpRtuNode&) {
    // Nothing collected is nothing to fail: a command before the first poll
    // has no database yet and no data either.
    if (!bCollecting()) {
        vEmptyBlock();
        return 0;
    }
    const int32_t q = _iDataMSQID.load();
    if (q < 0) {
        saltrune::vDiagLogEach(DIAG_STATUS, "Failure writing data: DBM unknown.");
        vEmptyBlock();
        return -1;
    }
    // The blocks were collected in place (values and event batches); the
    // end block makes it the request.
    const size_t uSize = g_req->uFinish();
    if (uSize == 0) {  // past the message's room: the force limit keeps it from that
        vEmptyBlock();
        return -1;
    }
    // The answer is awaited in a buffer of its own: the block stays intact.
    alignas(ModuleMessage) static uint8_t abAnswer[MSG_BUFFER_SIZE];
    auto* a = reinterpret_cast<ModuleMessage*>(abAnswer);
    std::memcpy(a, block(), offsetof(ModuleMessage, abData) + (uSize - MSG_LEN_BASE));
    int r = -1;
    const ssize_t got = lDbmAsk(a, q, uSize, 16);
    // Word 0 of a good answer tells whether a point changed: the scan
    // scheduler stamps on it.
    if (const saltrune::dbm::WriteAck ack = saltrune::dbm::xWriteAck(*a, got); ack.bOk()) r = ack.iChanged != 0 ? 1 : 0;
    vEmptyBlock();
    return r;
}

void vSendEarly(DnpRtuNode& n) {
    if (iSendBlock(n) == 1) g_bEarlyChanged = true;
}

}  // namespace

int SendData(DnpRtuNode& n) {
    const int r = iSendBlock(n);
    const bool bEarly = g_bEarlyChanged;
    g_bEarlyChanged = false;
    return r == 0 && bEarly ? 1 : r;
}

}  // namespace master::dnp

using namespace master::dnp;

void* mdkdata_init(MdkSession*, void* h) { return h; }
void mdkdata_close(void*) {}

void mdkdata_processIIN(MdkSession* s, uint16_t* pIin) {
    for (master::RtuNode* p = master::pFirstRtu(); p; p = p->next()) {
        if (!p->pState || xNode(p).pSession != s) continue;
        // A changed IIN counts for the response's result.
        BuildData(xNode(p), 80, 0, *pIin, nullptr, false);
        vSendEarly(xNode(p));
        return;
    }
}

bool mdkdata_storeBinaryInput(void* h, uint16_t i, uint8_t f, bool ev, const DkDateTime* t) {
    auto& n = *static_cast<DnpRtuNode*>(h);
    if (bInvalid(n, n.ext.uStartDi, i, f)) return false;
    // The database sign-extends a BOOLEAN's low byte: 1 and 0, never 0x80.
    const int32_t v = (f & DK_FLAG_STATE) ? 1 : 0;
    if (ev) BuildData(n, 2, i, v, t, true);
    return BuildData(n, 1, i, v, nullptr, false) != 0;
}
bool mdkdata_storeBinaryOutput(void* h, uint16_t i, uint8_t f) {
    auto& n = *static_cast<DnpRtuNode*>(h);
    if (bInvalid(n, n.ext.uStartDo, i, f)) return false;
    return BuildData(n, 10, i, (f & DK_FLAG_STATE) ? 1 : 0, nullptr, false) != 0;
}
bool mdkdata_storeBinaryCounter(void* h, uint16_t i, uint32_t v, uint8_t f, bool ev, const DkDateTime* t) {
    auto& n = *static_cast<DnpRtuNode*>(h);
    if (bInvalid(n, n.ext.uStartCount, i, f)) return false;
    if (ev) BuildData(n, 22, i, static_cast<int32_t>(v), t, true);
    return BuildData(n, 20, i, static_cast<int32_t>(v), nullptr, false) != 0;
}
bool mdkdata_storeFrozenCounter(void* h, uint16_t i, uint32_t v, uint8_t f, bool ev, const DkDateTime* t) {
    auto& n = *static_cast<DnpRtuNode*>(h);
    if (bInvalid(n, n.ext.uStartFrozen, i, f)) return false;
    if (ev) BuildData(n, 23, i, static_cast<int32_t>(v), t, true);
    return BuildData(n, 21, i, static_cast<int32_t>(v), nullptr, false) != 0;
}
bool mdkdata_storeAnalogInput(void* h, uint16_t i, const DkAnalogValue* v, uint8_t f, bool ev, const DkDateTime* t) {
    auto& n = *static_cast<DnpRtuNode*>(h);
    if (bInvalid(n, n.ext.uStartAi, i, f)) return false;
    const int32_t l = lConvert(v);
    if (ev) BuildData(n, 32, i, l, t, true);
    return BuildData(n, 30, i, l, nullptr, false) != 0;
}
bool mdkdata_storeAnalogOutput(void* h, uint16_t i, const DkAnalogValue* v, uint8_t f) {
    auto& n = *static_cast<DnpRtuNode*>(h);
    if (bInvalid(n, n.ext.uStartAo, i, f)) return false;
    return BuildData(n, 40, i, lConvert(v), nullptr, false) != 0;
}
