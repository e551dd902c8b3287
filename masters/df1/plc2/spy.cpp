// The spy: one thread listens on the first RTU's line, keeps the latest
// frame for each configured station and poll record, and hands the frames
// a raw DLE ENQ poll waits for to the main thread, so that the port has one
// reader only.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "df1.hpp"
#include "plc2.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"

namespace plc2 {

namespace {

std::mutex g_mutex;  // the nodes and the hand-over queue
std::condition_variable g_handed;
std::vector<SpyNode> g_nodes;
uint16_t g_wTtl = 0;
bool g_bRunning = false;
bool g_bInstalled = false;
struct Handed {
    std::vector<uint8_t> ab;
};
std::deque<Handed> g_queue;
// The main thread's own exchange on the spy's line: it asks (_bBuffReq), the
// spy thread stops reading and says so (_bBuffAck) until the ask is gone.
bool _bBuffReq = false;
bool _bBuffAck = false;
std::condition_variable g_aside;
constexpr auto kAsideWait = std::chrono::seconds(5);
constexpr size_t kQueueMax = 8;
constexpr int kByteMs = 25;

uint16_t uDiagOf(const RtuNode* p, uint16_t l) { return df1fam::uDiag(p, l); }

void vHand(const uint8_t* p, size_t n) {
    std::lock_guard<std::mutex> g(g_mutex);
    if (g_queue.size() == kQueueMax) g_queue.pop_front();
    g_queue.push_back(Handed{std::vector<uint8_t>(p, p + n)});
    g_handed.notify_one();
}

// One reader call: a frame, a link answer, an ENQ poll, or nothing after
// 25 ms of quiet.
int iReadCall(RtuNode* p, FrameReader& reader) {
    reader.vNewCall();
    const master::LineIo& lio = master::xLineIo(p);
    for (;;) {
        if (p->iHandle < 0 || reader.bSkippedOut()) return 0;
        const int w = lio.iWait(p->iHandle, kByteMs);
        if (w < 0) {
            vVxDiagLog(uDiagOf(p, DIAG_DISPLAY), "Invalid 1");
            return 0;
        }
        if (w == 0) return 0;
        uint8_t b = 0;
        const ssize_t k = lio.lRead(p->iHandle, &b, 1);
        if (k != 1) return 0;
        const int r = reader.iFeed(b);
        if (r == FrameReader::NONE) continue;
        if (r == FrameReader::DROPPED) return 0;
        return r;
    }
}

void* pSpyThread(void*) {
    static uint8_t abFrame[1024];
    vVxDiagLog(DIAG_STATUS, "Waiting for RTU Configs");
    while (master::_cRtu < 1) usleep(333000);
    sleep(1);
    vVxDiagLog(DIAG_STATUS, "%d RTUs started for Spying", static_cast<int>(master::_cRtu));
    RtuNode* pFirst = master::pFirstRtu();
    const df1fam::Df1State* s = pFirst ? df1fam::pDf1(pFirst) : nullptr;
    const bool bCrc = s && s->link.bCrc();
    const uint8_t bOwn = s ? static_cast<uint8_t>(s->params.uOwnStation) : 0;
    FrameReader reader(abFrame, bCrc);
    std::time_t tLast = std::time(nullptr);
    for (unsigned uPass = 1;; ++uPass) {
        {
            std::unique_lock<std::mutex> g(g_mutex);
            if (_bBuffReq) {
                _bBuffAck = true;
                g_aside.notify_all();
                g_aside.wait(g, [] { return !_bBuffReq; });
                _bBuffAck = false;
                // The bytes in between were the main thread's: no frame spans them.
                reader.vReset();
            }
        }
        const std::time_t t = std::time(nullptr);
        if (t != tLast) {
            tLast = t;
            vSpyTick();
        }
        if (pFirst && pFirst->lCircuitType == master::CIRCUIT_SERIAL) {
            if (pFirst->iHandle < 0) {
                vVxDiagLog(DIAG_STATUS, "Need to Open Serial Port");
                if (df1fam::iDF1OpenCom(pFirst) != 0) {
                    // Tried again later; the process goes on serving.
                    sleep(1);
                    continue;
                }
                vVxDiagLog(DIAG_STATUS, "SPY Opened Serial port %d", static_cast<int>(s->lComPort));
            }
            const int r = iReadCall(pFirst, reader);
            if (r == FrameReader::LINK) {
                vHand(abFrame, 2);
            } else if (r > 6) {
                bSpyOffer(abFrame, static_cast<size_t>(r), bCrc, bOwn);
                vHand(abFrame, static_cast<size_t>(r));
            }
            if (r > 0) continue;  // more may be waiting behind it
        }
        if (uPass % 102 == 0) vVxDiagLog(DIAG_STATUS, "...SPY LOOP-%d END...", 102);
        usleep(40000);
    }
    return nullptr;
}

}  // namespace

void vSpyInstall(const dc::SpyConfig& cfg) {
    std::lock_guard<std::mutex> g(g_mutex);
    g_nodes.clear();
    for (const dc::SpyRecord& r : cfg.records) {
        SpyNode n;
        n.rec = r;
        g_nodes.push_back(n);
    }
    g_wTtl = cfg.wTtl;
    g_bInstalled = true;
}

void vSpyTick() {
    std::lock_guard<std::mutex> g(g_mutex);
    for (SpyNode& n : g_nodes)
        if (n.uAge) --n.uAge;
}

bool bSpyOffer(const uint8_t* f, size_t uLen, bool bCrc, uint8_t bOwn) {
    AppMessage m;
    if (!bAppMessage(f, uLen, bCrc, m) || m.uLength < 8) return false;
    const uint8_t* msg = f + m.uOffset;
    uint8_t bKey;
    if (m.bMaster) {
        if (msg[2] & 0x40) return false;
        bKey = f[2];
    } else {
        if (msg[0] != bOwn) {
            vVxDiagLog(DIAG_DISPLAY, "STX Host[%d] not correct", msg[0]);
            return false;
        }
        if (msg[2] == 0x48 || msg[3] != 0) return false;
        bKey = msg[1];
    }
    const int iAddr = msg[6] | (msg[7] << 8);
    std::lock_guard<std::mutex> g(g_mutex);
    for (SpyNode& n : g_nodes) {
        if (n.rec.bStation != bKey) continue;
        RtuNode* p = master::pFindRtu(bKey);
        df1p::PollRec r;
        if (!p || n.rec.bPollIndex == 0 || !df1p::bPollRecAt(p, n.rec.bPollIndex - 1u, r)) continue;
        if (df1p::bLogicalForm(r.bForm) || df1fam::iPlc2AddrEncode(r.acAddress, r.bForm) != iAddr) continue;
        const size_t k = std::min(m.uLength, CAPTURE_MAX);
        vVxDiagLog(uDiagOf(p, DIAG_DISPLAY), "SPY Saving %d bytes", static_cast<int>(k));
        std::memcpy(n.abMsg, msg, k);
        n.wLength = static_cast<uint16_t>(k);
        n.uAge = g_wTtl + 1u;
        return true;
    }
    return false;
}

bool bSpyLineTake(const RtuNode* p) {
    if (!g_bRunning || !p || p->lCircuitType != master::CIRCUIT_SERIAL) return false;
    const RtuNode* pFirst = master::pFirstRtu();
    const df1fam::Df1State* a = df1fam::pDf1(p);
    const df1fam::Df1State* b = pFirst ? df1fam::pDf1(pFirst) : nullptr;
    if (!a || !b || pFirst->lCircuitType != master::CIRCUIT_SERIAL || a->lComPort != b->lComPort) return false;
    std::unique_lock<std::mutex> g(g_mutex);
    _bBuffReq = true;
    if (!g_aside.wait_for(g, kAsideWait, [] { return _bBuffAck; }))
        vVxDiagLog(DIAG_ERROR, "Spy thread did not stand aside for RTU %d", static_cast<int>(p->lAddress));
    return true;
}

void vSpyLineGive() {
    std::lock_guard<std::mutex> g(g_mutex);
    _bBuffReq = false;
    g_aside.notify_all();
}

bool bSpyRtu(const RtuNode* p) { return p && (df1p::uFlagsOf(p) & dc::FLAG_SPY); }
bool bSpyRunning() { return g_bRunning; }

int iTakeHandedFrame(uint8_t* out, size_t uMax, int iMs) {
    std::unique_lock<std::mutex> g(g_mutex);
    if (!g_handed.wait_for(g, std::chrono::milliseconds(iMs), [] { return !g_queue.empty(); })) return 0;
    Handed h = std::move(g_queue.front());
    g_queue.pop_front();
    if (h.ab.size() > uMax) return 0;
    std::memcpy(out, h.ab.data(), h.ab.size());
    return static_cast<int>(h.ab.size());
}

void vDropHandedFrames() {
    std::lock_guard<std::mutex> g(g_mutex);
    g_queue.clear();
}

int iProtPollSpy(RtuNode* p, size_t uIndex0) {
    std::lock_guard<std::mutex> g(g_mutex);
    for (const SpyNode& n : g_nodes) {
        if (n.rec.bStation != static_cast<uint8_t>(p->lAddress) || n.rec.bPollIndex != uIndex0 + 1) continue;
        vVxDiagLog(uDiagOf(p, DIAG_DISPLAY), "Poll[%d] Spy Match, %d bytes", static_cast<int>(uIndex0 + 1), n.wLength);
        if (n.wLength <= 7) return 0;
        if (n.uAge == 0) {
            vVxDiagLog(uDiagOf(p, DIAG_DISPLAY), "Stale data");
            return 0;
        }
        std::memcpy(master::_pBfr, n.abMsg, n.wLength);
        vVxDiagLog(uDiagOf(p, DIAG_DISPLAY), "Transfer %d bytes of data", n.wLength);
        vVxDiagHex(uDiagOf(p, DIAG_DUMP), master::_pBfr, n.wLength);
        return n.wLength;
    }
    return 0;
}

bool bReadSpyTail(RtuNode* p, const uint8_t* pTail, size_t n) {
    const size_t uModel = df1p::uReadModelTail(p, pTail, n);
    if (!bSpyRtu(p) || g_bInstalled) return true;
    saltrune::ByteReader r(pTail + std::min(uModel, n), n - std::min(uModel, n));
    dc::SpyConfig cfg;
    if (!cfg.bRead(r)) {
        vVxDiagLog(DIAG_ERROR, "RTU %d: spy section missing or cut short; no spy", static_cast<int>(p->lAddress));
        return true;
    }
    if (cfg.bTwoProperties) vVxDiagLog(DIAG_STATUS, "ChannelSpy object with two properties (0x%x)", cfg.uFirstRecordBytes);
    vVxDiagLog(DIAG_STATUS, "%d Spy Records, TTL=%d Demark=%d", static_cast<int>(cfg.records.size()), cfg.wTtl,
               cfg.wDemark);
    vSpyInstall(cfg);
    pthread_attr_t a;
    pthread_attr_init(&a);
    pthread_attr_setstacksize(&a, 16384 * 4);
    pthread_attr_setdetachstate(&a, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    const int e = pthread_create(&t, &a, pSpyThread, nullptr);
    pthread_attr_destroy(&a);
    if (e != 0) {
        vVxDiagLog(DIAG_FATAL, "Failed to start Spy PLC2-DF1 thread.");
        saltrune::iQueueRemove(_iMyMSQID);
        _exit(1);
    }
    g_bRunning = true;
    vVxDiagLog(DIAG_STATUS, "Started Spy Background process");
    return true;
}

}  // namespace plc2
