// Polls, freezes and controls turned into layer requests, and the wait for
// their completion. The main thread starts one request and waits, bounded
// by the request's time-out and a margin, for ReqCbk, which runs in the
// receive or timer thread once every point of the response is stored.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "dnp_poller.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/clients/dbm_client.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/message.hpp"
#include "saltrune/rtos.hpp"
#include "saltrune/clients/scan_client.hpp"
#include "saltrune/wire.hpp"

namespace master::dnp {

namespace {

inline constexpr size_t kMaxRecords = 170;  // records of one command
inline constexpr long MT_INFO = 3002;

struct Flight {
    std::mutex mu;
    std::condition_variable cv;
    uint64_t gen = 0;
    bool done = false;
    int result = RESULT_TIMEOUT;
};
Flight g_flight;

struct Pending {
    DnpRtuNode* n;
    uint64_t gen;
    bool bChanged = false;  // an earlier fragment's data changed a point
};

int32_t lI32(const ModuleMessage* m, size_t off) {
    saltrune::ByteReader r(m->abData + off, 4);
    return r.i32();
}

uint16_t uCat(const DnpRtuNode& n, uint16_t lvl) { return uRtuDiag(n.pRtu->wDiagCategory, lvl); }

// A failed request on a TCP channel without its connection: the reason
// is the connection's, not the outstation's silence.
void vNoteLinkFault(DnpRtuNode& n, int r) {
    if (bResultGood(r) || !_pDnpCfg || !_pDnpCfg->pLink || !_pDnpCfg->pLink->eLinkFault) return;
    int32_t lDetail = 0;
    const LinkFault e = _pDnpCfg->pLink->eLinkFault(lDetail);
    if (e != LinkFault::None) vNoteFault(n.pRtu, e, lDetail);
}

// Starts one request through start and waits for its completion.
template <class F>
int iRun(DnpRtuNode& n, F start) {
    MdkReqDesc d;
    mdkreq_initReqDesc(&d, n.pSession);
    const int32_t lTimeout = n.pRtu->params.lTimeout > 0 ? n.pRtu->params.lTimeout : 5000;
    d.responseTimeout = static_cast<uint32_t>(lTimeout);
    d.pUserCallback = ReqCbk;
    uint64_t gen;
    {
        std::lock_guard<std::mutex> g(g_flight.mu);
        gen = ++g_flight.gen;
        g_flight.done = false;
    }
    auto* p = new Pending{&n, gen};
    d.pUserCallbackParam = p;
    if (!start(&d)) {
        delete p;
        return RESULT_NOT_SENT;
    }
    vNoteExchange(n.pRtu);
    std::unique_lock<std::mutex> g(g_flight.mu);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(lTimeout + COMPLETION_MARGIN_MS);
    if (!g_flight.cv.wait_until(g, until, [gen] { return g_flight.done && g_flight.gen == gen; })) {
        // The completion never came; the next request must not wait for it.
        ++g_flight.gen;
        vVxDiagLog(uCat(n, DIAG_STATUS), "No completion from RTU %d", static_cast<int>(n.pRtu->lAddress));
        return RESULT_TIMEOUT;
    }
    const int r = g_flight.result;
    g.unlock();
    vNoteLinkFault(n, r);
    return r;
}

// A command is good whether or not its echo changed a point.
int iCommandResult(int r) { return r == RESULT_GOOD_ALT ? RESULT_GOOD : r; }

// Range of a poll record: qualifier, start and stop (or quantity in stop).
bool bRange(const cfg::PollRecord& rec, int iPoll, bool bFreeze, uint8_t& q, uint16_t& start, uint16_t& stop) {
    const int32_t s = rec.iFirst;
    const int32_t e = rec.wLast;
    if (s == -1) {
        if (e <= 0) {
            if (bFreeze)
                vVxDiagLog(DIAG_DISPLAY, "Invalid stop value(%d) in poll %d", e, iPoll);
            else
                vVxDiagLog(DIAG_DISPLAY, "Invalid stop value in poll %d", iPoll);
            return false;
        }
        q = e <= 255 ? 0x07 : 0x08;
        start = 0;
        stop = static_cast<uint16_t>(e);
        return true;
    }
    if (e == 0) {
        q = 0x06;
        start = stop = 0;
        return true;
    }
    if (s < 0 || s > e) {
        vVxDiagLog(DIAG_DISPLAY, "Invalid start/stop values(%d/%d) in poll %d", s, e, iPoll);
        return false;
    }
    q = s <= 255 && e <= 255 ? 0x00 : 0x01;
    start = static_cast<uint16_t>(s);
    stop = static_cast<uint16_t>(e);
    return true;
}

bool bPollRecord(const RtuNode* p, int iPoll, cfg::PollRecord& out) {
    if (iPoll < 1) return false;
    const size_t off = static_cast<size_t>(iPoll - 1) * cfg::PollRecord::SIZE;
    if (off + cfg::PollRecord::SIZE > static_cast<size_t>(p->params.lPollBytes)) return false;
    saltrune::ByteReader r(p->pPolls + off, cfg::PollRecord::SIZE);
    return out.bRead(r);
}

// One attempt of a poll record.
int iPollOnce(DnpRtuNode& n, const cfg::PollRecord& rec, int iPoll) {
    const int g = static_cast<int>(rec.uGroup);
    if (g == 50) {
        if (rec.uVariation != 1 && rec.uVariation != 3) {
            saltrune::vDiagLogEach(DIAG_STATUS, "Invalid variation(%d) in poll %d", static_cast<int>(rec.uVariation), iPoll);
            return RESULT_INVALID;
        }
        const int mode = rec.uVariation == 1 ? MDK_SYNC_WRITE : MDK_SYNC_RECORD_TIME;
        const int r = iRun(n, [&](MdkReqDesc* d) { return mdkreq_timeSync(d, mode) != nullptr; });
        if (r == RESULT_NOT_SENT) saltrune::vDiagLogEach(DIAG_STATUS, "Transmit failure on poll %d", iPoll);
        return r == RESULT_NOT_SENT ? RESULT_INVALID : r;
    }
    uint8_t q;
    uint16_t start, stop;
    const bool bFreeze = g == 120 || g == 121;
    if (!bRange(rec, iPoll, bFreeze, q, start, stop)) return RESULT_INVALID;
    int r;
    if (bFreeze) {
        r = iRun(n, [&](MdkReqDesc* d) { return mdkreq_freezeCounters(d, g == 121, 20, 0, q, start, stop) != nullptr; });
    } else {
        const auto gg = static_cast<uint8_t>(g), vv = static_cast<uint8_t>(rec.uVariation);
        r = iRun(n, [&](MdkReqDesc* d) { return mdkreq_readGroup(d, gg, vv, q, start, stop) != nullptr; });
    }
    if (r == RESULT_NOT_SENT) {
        vVxDiagLog(bFreeze ? DIAG_STATUS : DIAG_ERROR, "Transmit failure on poll %d", iPoll);
        return RESULT_INVALID;
    }
    return r;
}

void vQualityWrite(DnpRtuNode& n, int32_t lStart, int32_t lCount) {
    const int32_t q = _iDataMSQID.load();
    if (q < 0 || lCount < 1) return;
    ModuleMessage m{};
    const saltrune::dbm::QualityWrite w{n.pRtu->lAddress, lStart, lCount, 0};
    // Sent as the four words it counts.
    xDbm().iTell(m, q, saltrune::dbm::uQualityRequest(m, MT_INFO, -1, w, uSendLen(16)));
}

// A failed poll marks its points invalid.
void vMarkFailed(DnpRtuNode& n, const cfg::PollRecord& rec) {
    // Per failed poll: the RTU's down line says it once.
    vVxDiagLog(DIAG_DISPLAY, "Poll command response failure.");
    const cfg::Extension& x = n.ext;
    int32_t base;
    switch (rec.uGroup) {
    case 1: base = static_cast<int32_t>(x.uStartDi); break;
    case 10: base = static_cast<int32_t>(x.uStartDo); break;
    case 20: base = static_cast<int32_t>(x.uStartCount); break;
    case 21: base = static_cast<int32_t>(x.uStartFrozen); break;
    case 30: base = static_cast<int32_t>(x.uStartAi); break;
    case 40: base = static_cast<int32_t>(x.uStartAo); break;
    case 60: return;
    default: saltrune::vDiagLogEach(DIAG_ERROR, "ERROR SendResp() Unknown Group %d", static_cast<int>(rec.uGroup)); return;
    }
    const int32_t s = rec.iFirst, e = rec.wLast;
    if (s == -1) {
        if (e > 0) vQualityWrite(n, base, e);
        return;
    }
    if (e == 0) {
        // All points: as far as the database block that holds the base goes,
        // short of the next base of this RTU.
        alignas(ModuleMessage) uint8_t ab[MSG_BUFFER_SIZE] = {};
        auto* m = reinterpret_cast<ModuleMessage*>(ab);
        const size_t uSend = saltrune::dbm::uGetInfoRequest(*m, MT_INFO, _iMyMSQID, n.pRtu->lAddress, base);
        const ssize_t got = lDbmAsk(m, _iDataMSQID.load(), uSend, 44);
        // The block's last address stands at 16.
        if (!saltrune::dbm::bGood(*m, got, 20)) {
            saltrune::vDiagLogEach(DIAG_STATUS, "Failed to get DBM info for RTU %d, point %d", static_cast<int>(n.pRtu->lAddress),
                       base);
            return;
        }
        int32_t end = lI32(m, 16);
        const uint32_t bases[] = {x.uStartDi, x.uStartDo, x.uStartAi, x.uStartAo, x.uStartCount,
                                  x.uStartFrozen, x.uDiEvents, x.uAiEvents, x.uCountEvents, x.uFrozenEvents};
        if (end > base)
            for (uint32_t b : bases)
                if (static_cast<int32_t>(b) > base && static_cast<int32_t>(b) <= end) end = static_cast<int32_t>(b) - 1;
        vQualityWrite(n, base, end - base + 1);
        return;
    }
    if (s >= 0 && e > s) vQualityWrite(n, base + s, e - s + 1);
}

bool bBinaryTarget(const cfg::Extension& x, int32_t a, bool& bBinary) {
    const int32_t bo = static_cast<int32_t>(x.uStartDo), ao = static_cast<int32_t>(x.uStartAo);
    if (bo < ao) {
        if (a >= ao) return bBinary = false, true;
        if (a >= bo) return bBinary = true, true;
    } else {
        if (a >= bo) return bBinary = true, true;
        if (a >= ao) return bBinary = false, true;
    }
    return false;
}

// The variation of an analog command: from the first poll record that covers the index.
uint8_t uAnalogVariation(const RtuNode* p, uint32_t idx) {
    const int n = p->params.lPollBytes / static_cast<int>(cfg::PollRecord::SIZE);
    for (int i = 1; i <= n; ++i) {
        cfg::PollRecord rec;
        if (!bPollRecord(p, i, rec)) break;
        if (static_cast<uint32_t>(rec.iFirst) > idx || static_cast<uint32_t>(rec.wLast) < idx) continue;
        if (rec.uGroup != 40 && rec.uGroup != 41) continue;
        if (rec.uVariation == 3) return 3;
        if (rec.uVariation == 1) return 1;
    }
    return 2;
}

// Bytes of the request's payload that arrived.
size_t uHave() { return ModuleMessage::uHave(_uRequestLen); }

}  // namespace

// ----------------------------------------------------------- completion
void ReqCbk(void* pParam, const MdkRespDesc* pResp) {
    auto* p = static_cast<Pending*>(pParam);
    DnpRtuNode& n = *p->n;
    if (pResp->status == MDK_STATUS_INTERMEDIATE) {
        if (SendData(n) == 1) p->bChanged = true;
        return;
    }
    int status = pResp->status;
    int data = 0;
    if (status == MDK_STATUS_SUCCESS) {
        // 1 when any fragment of the response changed a point.
        data = SendData(n);
        if (data == -1) status = MDK_STATUS_CANCELED;
        else if (p->bChanged) data = 1;
    } else {
        vDataReset();  // points of a failed request are not written
    }
    int result;
    switch (status) {
    case MDK_STATUS_SUCCESS: result = data; break;
    case MDK_STATUS_FAILURE:
    case MDK_STATUS_MISMATCH:
    case MDK_STATUS_STATUS_CODE: result = RESULT_FRAMING; break;
    case MDK_STATUS_IIN: result = RESULT_DATA; break;
    case MDK_STATUS_TIMEOUT:
    case MDK_STATUS_CANCELED: result = RESULT_TIMEOUT; break;
    default:
        saltrune::vDiagLogEach(DIAG_ERROR, "ERROR: Unknown ReqCbk() pResp->status=%d", status);
        result = RESULT_TIMEOUT;
        break;
    }
    _lRtuTimeout = n.pRtu->params.lTimeout;
    if (n.pRtu->params.uFlags & cfg::FLAG_LINUX_3XX) _fLinux3xx = true;
    {
        std::lock_guard<std::mutex> g(g_flight.mu);
        if (g_flight.gen == p->gen) {
            g_flight.done = true;
            g_flight.result = result;
        }
    }
    g_flight.cv.notify_all();
    delete p;
}

void UnsolCbk(void* pParam, const MdkRespDesc*) {
    auto& n = *static_cast<DnpRtuNode*>(pParam);
    const int r = SendData(n);
    const int32_t scan = _iScanMSQID.load();
    if (r == -1 || scan < 0) return;
    // The scheduler takes the report as a reply to the RTU's first poll.
    ModuleMessage m{};
    const size_t uSend = saltrune::scan::uPollReply(m, MT_REQUEST, _iMyMSQID,
                                                    static_cast<uint16_t>(n.pRtu->lAddress & 0xFFFF), 1, r);
    xDbm().iTell(m, scan, uSend);
}

// --------------------------------------------------------------- polls
int DnpPoll(RtuNode* pRtu) {
    DnpRtuNode& n = xNode(pRtu);
    const ModuleMessage* m = _pMsg;
    std::memcpy(n.abSavedHeader, m->abData, 8);
    uint16_t wPoll;
    std::memcpy(&wPoll, m->abData + 2, 2);
    const int iPoll = wPoll;
    if (_iScanMSQID.load() < 0) _iScanMSQID = _iRequesterQid;
    if (_iDataMSQID.load() < 0) _iDataMSQID = lI32(m, 4);
    vVxDiagLog(uCat(n, DIAG_DISPLAY), "Poll Command to RTU %d (%d)", static_cast<int>(pRtu->lAddress),
               static_cast<int>(static_cast<int8_t>(wPoll & 0xFF)));
    cfg::PollRecord rec;
    if (!bPollRecord(pRtu, iPoll, rec)) {
        vVxDiagLog(uCat(n, DIAG_DISPLAY), "Scan %d not a Poll", iPoll);
        return RESULT_INVALID;
    }
    int r = iPollOnce(n, rec, iPoll);
    if (r == RESULT_INVALID) return r;
    if (!bResultGood(r)) {
        // One retry, after the RTU's poll delay; its answer is the poll's.
        if (pRtu->params.lDelay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pRtu->params.lDelay));
        r = iPollOnce(n, rec, iPoll);
    }
    if (!bResultGood(r) && r != RESULT_INVALID) vMarkFailed(n, rec);
    return r;
}

// ------------------------------------------------------------ commands
int DnpFreeze(RtuNode* pRtu) {
    DnpRtuNode& n = xNode(pRtu);
    const ModuleMessage* m = _pMsg;
    vVxDiagLog(uCat(n, DIAG_DISPLAY), "Control command to RTU %d", static_cast<int>(pRtu->lAddress));
    const int32_t lAddr = lI32(m, 4), lMode = lI32(m, 8), lClear = lI32(m, 12);
    uint8_t q = 0x06;
    uint16_t idx = 0;
    if (lMode == 1) {
        const int32_t i = lAddr - static_cast<int32_t>(n.ext.uStartCount);
        if (i < 0 || i > 0xFFFF) return RESULT_INVALID;
        idx = static_cast<uint16_t>(i);
        q = idx > 255 ? 0x01 : 0x00;
    }
    const int r = iRun(n, [&](MdkReqDesc* d) { return mdkreq_freezeCounters(d, lClear != 0, 20, 0, q, idx, idx) != nullptr; });
    if (r == RESULT_NOT_SENT) {
        vVxDiagLog(DIAG_STATUS, lMode == 1 ? "Send freeze counter failed." : "Send freeze all failed.");
        return RESULT_INVALID;
    }
    return iCommandResult(r);
}

int DnpPulse(RtuNode* pRtu) {
    DnpRtuNode& n = xNode(pRtu);
    const ModuleMessage* m = _pMsg;
    vVxDiagLog(uCat(n, DIAG_DISPLAY), "Control command to RTU %d", static_cast<int>(pRtu->lAddress));
    saltrune::ByteReader r(m->abData, uHave());
    r.bSkip(4);
    std::vector<MdkCrob> recs;
    uint8_t q = 0x17;
    for (;;) {
        const int32_t lAddr = r.i32();
        const int32_t lCount = r.i32();
        if (!r.bOk() || lCount <= 0) break;
        const int32_t first = lAddr - static_cast<int32_t>(n.ext.uStartDo);
        if (first < 0 || static_cast<int64_t>(first) + lCount > 0x10000) return RESULT_INVALID;
        if (first + lCount > 255) q = 0x28;
        for (int32_t k = 0; k < lCount; ++k) {
            const int32_t e0 = r.i32(), e1 = r.i32(), e2 = r.i32();
            // Entries the message does not hold, or more than one command
            // takes, refuse the whole request.
            if (!r.bOk() || recs.size() >= kMaxRecords) return RESULT_INVALID;
            MdkCrob c;
            c.pointNumber = static_cast<uint16_t>(first + k);
            int32_t cnt;
            if (e0 > 0) {
                cnt = e0;
                c.control = e2 >= 0 ? 0x41 : e1 >= 0 ? 0x01 : 0x02;
            } else {
                cnt = -e0;
                c.control = e1 >= 0 ? 0x81 : 0x02;
            }
            c.count = static_cast<uint8_t>(cnt & 0xFF);
            c.onTime = static_cast<uint32_t>(e1) & 0x7FFFFFFFu;
            c.offTime = static_cast<uint32_t>(e2) & 0x7FFFFFFFu;
            recs.push_back(c);
        }
    }
    if (recs.empty()) return RESULT_INVALID;
    const int res = iRun(n, [&](MdkReqDesc* d) {
        return mdkreq_binaryCommand(d, MDK_FC_DIRECT_OP, q, recs.data(), recs.size()) != nullptr;
    });
    if (res == RESULT_NOT_SENT) {
        saltrune::vDiagLogEach(DIAG_STATUS, "Send digital output failed.");
        return RESULT_INVALID;
    }
    return iCommandResult(res);
}

int DnpWrite(RtuNode* pRtu) {
    DnpRtuNode& n = xNode(pRtu);
    const ModuleMessage* m = _pMsg;
    vVxDiagLog(uCat(n, DIAG_DISPLAY), "Control command to RTU %d", static_cast<int>(pRtu->lAddress));
    const int32_t lAddr = lI32(m, 4);
    int32_t lCount = lI32(m, 8);
    bool bBinary = false;
    if (!bBinaryTarget(n.ext, lAddr, bBinary)) {
        vVxDiagLog(DIAG_DISPLAY, "Invalid address in data write %d", lAddr);
        return RESULT_INVALID;
    }
    if (lCount > 255) lCount = 255;
    const size_t uValues = uHave() > 12 ? (uHave() - 12) / 4 : 0;
    if (lCount < 1 || static_cast<size_t>(lCount) > kMaxRecords || static_cast<size_t>(lCount) > uValues)
        return RESULT_INVALID;
    const int32_t first = lAddr - static_cast<int32_t>(bBinary ? n.ext.uStartDo : n.ext.uStartAo);
    if (first < 0 || first + lCount > 0x10000) return RESULT_INVALID;
    const uint8_t q = first + lCount <= 255 ? 0x17 : 0x28;
    int res;
    if (bBinary) {
        std::vector<MdkCrob> recs(static_cast<size_t>(lCount));
        for (int32_t k = 0; k < lCount; ++k) {
            recs[k].pointNumber = static_cast<uint16_t>(first + k);
            recs[k].control = lI32(m, 12 + 4 * static_cast<size_t>(k)) != 0 ? 3 : 4;
            recs[k].count = 1;
        }
        res = iRun(n, [&](MdkReqDesc* d) {
            return mdkreq_binaryCommand(d, MDK_FC_DIRECT_OP, q, recs.data(), recs.size()) != nullptr;
        });
        if (res == RESULT_NOT_SENT) saltrune::vDiagLogEach(DIAG_STATUS, "Send digital output failed.");
    } else {
        const uint8_t v = uAnalogVariation(pRtu, static_cast<uint32_t>(first));
        std::vector<MdkAnalogCmd> recs(static_cast<size_t>(lCount));
        for (int32_t k = 0; k < lCount; ++k) {
            const int32_t val = lI32(m, 12 + 4 * static_cast<size_t>(k));
            recs[k].pointNumber = static_cast<uint16_t>(first + k);
            if (v == 3) {
                recs[k].value.type = DK_VALUE_SFLOAT;
                std::memcpy(&recs[k].value.value.fval, &val, 4);
            } else if (v == 1) {
                recs[k].value.type = DK_VALUE_LONG;
                recs[k].value.value.lval = val;
            } else {
                recs[k].value.type = DK_VALUE_SHORT;
                recs[k].value.value.lval = static_cast<int16_t>(val & 0xFFFF);
            }
        }
        res = iRun(n, [&](MdkReqDesc* d) {
            return mdkreq_analogCommand(d, MDK_FC_DIRECT_OP, q, v, recs.data(), recs.size()) != nullptr;
        });
        if (res == RESULT_NOT_SENT) saltrune::vDiagLogEach(DIAG_STATUS, "Send analog output failed.");
    }
    return res == RESULT_NOT_SENT ? RESULT_INVALID : iCommandResult(res);
}

}  // namespace master::dnp
