// The bridge fed arbitrary bytes: as its configuration file (then the whole
// start-up against the scripted world), as messages on its own queue, and
// as the point database's and scan scheduler's replies to its requests.
//
// First byte: 0 configuration text, 1 own-queue messages, 2 database replies.
// Messages and replies are chunks of [u16 length][bytes]; a reply chunk
// starts with its u32 command word.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fake_io.hpp"

using namespace spbtest;

namespace {

struct Chunks {
    const uint8_t* p;
    size_t n;
    bool bNext(std::span<const uint8_t>& out) {
        if (n < 2) return false;
        size_t len = static_cast<size_t>(p[0] | (p[1] << 8));
        p += 2;
        n -= 2;
        if (len > n) len = n;
        out = {p, len};
        p += len;
        n -= len;
        return true;
    }
};

void vConfig(const uint8_t* d, size_t n) {
    FakeIo io;
    io.files["/cfg/bridge.txt"] = std::string(reinterpret_cast<const char*>(d), n);
    spbridge::Bridge b(io);
    char a0[] = "SparkplugBridge";
    char a1[] = "/cfg/bridge.txt";
    char* argv[] = {a0, a1, nullptr};
    if (spbridge::iStartUp(b, 2, argv) < 0) {
        io.uSignals = spbridge::SIG_INT;
        spbridge::vMainLoop(b);
        spbridge::iShutdown(b);
    }
}

void vQueue(const uint8_t* d, size_t n) {
    FakeIo io;
    spbridge::Bridge b(io);
    vSetUpRtus(b, io, {5, 6});
    b.rtus[0].lRtuAlive = 1;
    io.node(DBM_QID, 5).vSetWord(40001, dbm::PT_UINT16, 1);
    io.files["/tmp/r@40001_MDR01_00005_"] = "report";
    Chunks c{d, n};
    std::span<const uint8_t> s;
    for (int k = 0; k < 64 && c.bNext(s); ++k) {
        ModuleMessage m{};
        m.lType = MT_SPB_REQUEST;
        const size_t len = s.size() < MSG_TEXT_MAX ? s.size() : MSG_TEXT_MAX;
        std::memcpy(&m.uCmd, s.data(), len);
        spbridge::vDispatch(b, m, len);
        if (b.bStop) break;
    }
}

void vReplies(const uint8_t* d, size_t n) {
    FakeIo io;
    spbridge::Bridge b(io);
    vSetUpRtus(b, io, {5});
    io.bScriptDbm = true;
    Chunks c{d, n};
    std::span<const uint8_t> s;
    for (int k = 0; k < 256 && c.bNext(s); ++k) {
        if (s.size() < 4) continue;
        uint32_t cmd;
        std::memcpy(&cmd, s.data(), 4);
        const size_t len = s.size() - 4 < 4040 ? s.size() - 4 : 4040;
        io.dbmScript.push_back({cmd, {s.begin() + 4, s.begin() + 4 + static_cast<ptrdiff_t>(len)}});
    }
    spbridge::publish_births(b);
    for (int k = 0; k < 4 && !io.dbmScript.empty(); ++k) spbridge::publish_ddata_message(b, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {
    if (n < 1) return 0;
    switch (d[0] % 3) {
        case 0: vConfig(d + 1, n - 1); break;
        case 1: vQueue(d + 1, n - 1); break;
        default: vReplies(d + 1, n - 1); break;
    }
    return 0;
}
