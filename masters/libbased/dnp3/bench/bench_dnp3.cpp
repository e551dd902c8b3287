// The link CRC, and a 2 KB response of 400 analog inputs in nine frames
// turned into store calls by the DNP3 master layer (hooks that only count).
#include <benchmark/benchmark.h>

#include <cstring>
#include <deque>
#include <vector>

#include "dnpkit.hpp"
#include "frames.hpp"
#include "saltrune/dnp3_crc.hpp"

namespace {

// Octets waiting to be received: the benchmark appends whole responses, and dktarg_receive takes
// them from the front.
std::deque<uint8_t> g_rx;
// Set with its parameter by dktarg_openChannel; the benchmark loop calls it to announce data, so
// the channel must be open by then.
DkRecvCallback g_recv = nullptr;
void* g_recvParam = nullptr;
size_t g_stores = 0;
int g_done = 0;

// Other statuses are not counted, which lets the check after the loop notice a request that
// failed.
void vDone(void*, const MdkRespDesc* r) {
    if (r->status == MDK_STATUS_SUCCESS) ++g_done;
}

// A response fragment with sequence seq, cut into frames from 4 to 3.
std::vector<uint8_t> xResponse(uint8_t seq, uint16_t nPoints) {
    // Application header, then one object header for group 30 variation 1 with a 16-bit start and
    // stop index. The stop is inclusive: 400 points give 399, sent low octet first as 8F 01.
    // nPoints must be at least 1, or the stop index wraps to 65535.
    std::vector<uint8_t> frag{static_cast<uint8_t>(0xC0 | seq), 0x81, 0, 0, 30, 1, 0x01, 0, 0,
                              static_cast<uint8_t>((nPoints - 1) & 0xFF), static_cast<uint8_t>((nPoints - 1) >> 8)};
    // Five octets a point, a flag octet and a 32-bit value with the low octet first. With the 11
    // header octets, 400 points make 2011.
    for (uint16_t i = 0; i < nPoints; ++i) {
        frag.push_back(0x01);
        for (int b = 0; b < 4; ++b) frag.push_back(static_cast<uint8_t>(i >> (8 * b)));
    }
    std::vector<uint8_t> wire;
    uint8_t tp = 0;
    // 249 octets and the transport octet fill the 250 a link frame can carry. 2011 octets give
    // eight full segments and a last one of 19.
    for (size_t pos = 0; pos < frag.size(); pos += 249) {
        const size_t n = std::min<size_t>(249, frag.size() - pos);
        uint8_t seg[250];
        // 0x40 marks the first segment, 0x80 the last, and the low six bits count up. Nine
        // segments run 0x40, 0x01 to 0x07, then 0x88.
        seg[0] = static_cast<uint8_t>((pos == 0 ? 0x40 : 0) | (pos + n >= frag.size() ? 0x80 : 0) | (tp++ & 0x3F));
        std::memcpy(seg + 1, frag.data() + pos, n);
        uint8_t f[dnpkit::LINK_MAX_FRAME];
        const size_t len = dnpkit::uBuildFrame(0x44, 3, 4, seg, n + 1, f);
        wire.insert(wire.end(), f, f + len);
    }
    return wire;
}

void BM_LinkCrc(benchmark::State& s) {
    std::vector<uint8_t> b(16, 0x5A);
    // DoNotOptimize keeps the compiler from dropping a CRC whose result is not used.
    for (auto _ : s) benchmark::DoNotOptimize(saltrune::uDnp3Crc(b.data(), b.size()));
    s.SetBytesProcessed(static_cast<int64_t>(s.iterations()) * 16);
}
BENCHMARK(BM_LinkCrc);

void BM_Response2K(benchmark::State& s) {
    // The library may run this function several times with different iteration counts, so the
    // totals start afresh to match s.iterations().
    g_done = 0;
    g_stores = 0;
    DkChnlConfig c;
    DkTprtConfig t;
    DkLinkConfig l;
    DkPhysConfig ph;
    dkchnl_initConfig(&c, &t, &l, &ph);
    DkTargConfig targ{};
    DkChannel* ch = dkchnl_openChannel(dkappl_initApplication(), &c, &t, &l, &ph, nullptr, &targ);
    MdkSesnConfig sc;
    mdksesn_initConfig(&sc);
    MdkSession* ss = mdksesn_openSession(ch, &sc, nullptr);
    std::vector<std::vector<uint8_t>> responses;
    // The application sequence has four bits, so sixteen responses cover all its values. Building
    // them here keeps that work out of the timed loop.
    for (uint8_t q = 0; q < 16; ++q) responses.push_back(xResponse(q, 400));
    size_t bytes = 0;
    // Has to keep step with the session's own request sequence, which is taken to start at 0 and
    // rise by one a request; a mismatch shows up as a missing completion.
    uint8_t seq = 0;
    for (auto _ : s) {
        MdkReqDesc d;
        mdkreq_initReqDesc(&d, ss);
        d.pUserCallback = vDone;
        mdkreq_readGroup(&d, 30, 1, 0x06, 0, 0);
        const auto& w = responses[seq];
        seq = static_cast<uint8_t>((seq + 1) & 0x0F);
        // The request is issued first, so that the response finds it pending. g_recv then lets the
        // layer fetch the queued octets through dktarg_receive.
        g_rx.insert(g_rx.end(), w.begin(), w.end());
        bytes += w.size();
        g_recv(g_recvParam);
    }
    // Without this check, ignored responses would be cheap and pass for a fast result.
    if (g_done != static_cast<int>(s.iterations())) s.SkipWithError("a response was not taken");
    s.SetBytesProcessed(static_cast<int64_t>(bytes));
    s.counters["stores"] = benchmark::Counter(static_cast<double>(g_stores), benchmark::Counter::kIsRate);
    dkchnl_closeChannel(ch);
}
BENCHMARK(BM_Response2K);

}  // namespace

// ------------------------------------------------ hooks that only count
void* dktarg_initChannel(const DkTargConfig*, void* p) { return p; }
int dktarg_openChannel(void*, DkRecvCallback r, DkCheckAddrCallback, void* p) {
    g_recv = r;
    g_recvParam = p;
    return 1;
}
void dktarg_closeChannel(void*) {}
uint32_t dktarg_getTransmitReady(void*) { return 0; }
int dktarg_transmit(void*, const uint8_t*, uint16_t) { return 1; }
// Does not wait: it hands over what is queued, up to wanted octets, and returns 0 once the queue
// is empty.
uint16_t dktarg_receive(void*, uint8_t* p, uint16_t wanted, uint32_t, bool* pInter) {
    *pInter = false;
    uint16_t n = 0;
    while (n < wanted && !g_rx.empty()) {
        p[n++] = g_rx.front();
        g_rx.pop_front();
    }
    return n;
}
uint32_t dktarg_getMSTime() { return 0; }
void dktarg_getDateTime(DkDateTime* p) { *p = DkDateTime{}; }
bool dktarg_setDateTime(const DkDateTime*) { return false; }
// Timers do not fire and the clock stands at 0, so no time-out completes a request here.
void dktarg_startTimer(uint32_t, DkTimerCallback, void*) {}
void dktarg_cancelTimer() {}
void dktarg__lockInit(DkLock*) {}
void dktarg__lockSection(DkLock*) {}
void dktarg__unlockSection(DkLock*) {}
void dktarg__lockDelete(DkLock*) {}
void* mdkdata_init(MdkSession*, void* h) { return h; }
void mdkdata_close(void*) {}
void mdkdata_processIIN(MdkSession*, uint16_t*) {}
// The incremented count converts to true, so the layer sees the point as stored.
bool mdkdata_storeBinaryInput(void*, uint16_t, uint8_t, bool, const DkDateTime*) { return ++g_stores; }
bool mdkdata_storeBinaryOutput(void*, uint16_t, uint8_t) { return ++g_stores; }
bool mdkdata_storeBinaryCounter(void*, uint16_t, uint32_t, uint8_t, bool, const DkDateTime*) { return ++g_stores; }
bool mdkdata_storeFrozenCounter(void*, uint16_t, uint32_t, uint8_t, bool, const DkDateTime*) { return ++g_stores; }
bool mdkdata_storeAnalogInput(void*, uint16_t, const DkAnalogValue*, uint8_t, bool, const DkDateTime*) {
    return ++g_stores;
}
bool mdkdata_storeAnalogOutput(void*, uint16_t, const DkAnalogValue*, uint8_t) { return ++g_stores; }
