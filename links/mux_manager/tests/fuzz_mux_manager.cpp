// Host frames and shared-line bursts from the input drive the engine: a
// set of hosts of every routed type, then records of [kind, length, bytes].
// Kind bit 0: shared burst (else a frame from host kind>>1 % hosts); bit 7
// moves the clock past the reply-key life.
#include <cstddef>
#include <cstdint>

#include "fake_io.hpp"
#include "mux.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* p, size_t n) {
    mux::DnpFrameInfo x;
    mux::wProcessDNP(p, n, x);
    mux::uDnpJunkPrefix(p, n);
    if (n < 2) return 0;
    muxtest::FakeIo io;
    saltrune::MuxManagerConfig cfg;
    cfg.lBufferSize = 64 + p[0];
    cfg.lDemark = 5;
    static const int32_t kTypes[] = {mux::HOST_MODBUS_RTU, mux::HOST_DNP3, mux::HOST_KEY_WINDOW, mux::HOST_55,
                                     mux::HOST_50, mux::HOST_DLE_SUM, mux::HOST_DLE_CRC, mux::HOST_DNP3,
                                     mux::HOST_SPY, mux::HOST_GLUTTON};
    const int iHosts = 1 + p[1] % 10;
    for (int k = 0; k < iHosts; ++k) {
        auto& h = cfg.hosts[static_cast<size_t>(k)];
        h.lType = kTypes[(k + p[0]) % 10];
        h.lBufferLength = 16 + ((p[0] * (k + 1)) % 300);
        h.lKeyPosition = k % 13;
        h.lKeyMin = 0x10;
        h.lKeyMax = 0x40;
        h.lPort = k + 2;
    }
    cfg.lHostCount = iHosts + (p[0] & 0x80 ? 5 : 0);
    mux::Mux m(io, cfg);
    m.vInitMuxTbls();
    m.iSharedFd = 100;
    for (size_t k = 0; k < m.hosts.size(); ++k) {
        m.hosts[k].fd = 10 + static_cast<int>(k);
        if (m.hosts[k].cfg.lType == mux::HOST_SPY && m.iSpyFd < 0) m.iSpyFd = m.hosts[k].fd;
    }
    size_t i = 2;
    while (i + 2 <= n) {
        const uint8_t kind = p[i];
        const size_t len = p[i + 1];
        i += 2;
        const size_t take = len < n - i ? len : n - i;
        std::vector<uint8_t> b(p + i, p + i + take);
        i += take;
        if (kind & 0x80) io.lNow += mux::REPLY_KEY_LIFE_MS + 1;
        if (kind & 1) {
            io.vFeed(100, b);
            m.wRecvShare();
        } else {
            io.vFeed(10 + static_cast<int>((kind >> 1) % m.hosts.size()), b);
            m.wHandleTblRecv();
        }
        if (m.uFill > m.shared.size()) __builtin_trap();
        for (size_t s : m.burstStarts)
            if (s >= m.uFill && m.uFill) __builtin_trap();
        io.out.clear();
    }
    return 0;
}
