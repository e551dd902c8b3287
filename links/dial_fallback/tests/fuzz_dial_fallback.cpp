// Modem bytes (framing and routed packets) and channel replies of any shape.
#include <cstdint>
#include <cstring>
#include <vector>

#include "modem_frame.hpp"
#include "passthru.hpp"

namespace {
// Accepts every send and reports no unread message, so the state machine runs without queues or a
// modem.
class NullIo : public dialfb::PassIo {
public:
    bool bSend(int32_t, const ModuleMessage&, size_t, bool) override { return true; }
    bool bTakeUnread(int32_t) override { return false; }
    void vModemWrite(const uint8_t*, size_t) override {}
    void vReport(int) override {}
    int32_t iOwnQid() const override { return 1; }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Two bytes are needed because data[0] and data[1] choose the setup.
    if (size < 2) return 0;
    dialfb::ModemFrameSetup s;
    // Gives a limit from 16 to 271 bytes.
    s.uMaxMsg = 16 + data[0];
    s.lEnd1 = (data[1] & 1) ? 0x0D : -1;
    s.lEnd2 = (data[1] & 2) ? 0x0A : -1;
    s.bRoute = data[1] & 4;
    s.sHeader = "HDR";
    s.bCrLf = data[1] & 8;
    s.bSize = data[1] & 16;
    s.bCrc = data[1] & 32;
    dialfb::ModemFrame f(s);
    f.route = [](const uint8_t*, size_t n) {
        // A routed packet longer than ROUTE_MAX stops the run as a finding.
        if (n > dialfb::ROUTE_MAX) __builtin_trap();
    };
    for (size_t k = 2; k < size; ++k) {
        if (f.bByte(data[k])) f.vClear();
    }
    NullIo io;
    dialfb::PassThru p(io, {dialfb::Channel{1, 5, 1}, dialfb::Channel{2, 6, 2}}, 1);
    p.vMulticast(data, size);
    ModuleMessage m{};
    // The copy is capped at the message's own data area.
    const size_t n = size < sizeof m.abData ? size : sizeof m.abData;
    std::memcpy(m.abData, data, n);
    m.uCmd = 12 | 0x4000;
    // Bit 64 picks which of the two channels answers, queue 5 or 6; both are outstanding after the
    // multicast.
    m.iReplyId = (data[1] & 64) ? 5 : 6;
    p.vHandle(m, 8 + n);
    return 0;
}
