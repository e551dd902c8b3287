// Datagrams from the network: joined, resynchronised and opened as frames
// of every mode; nothing may read or write beyond its buffers.
#include <cstdint>
#include <string>
#include <vector>

#include "frame.hpp"
#include "serial.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t uSize = 64 + (data[0] & 0x0F) * 64;
    const uint32_t mode = (data[0] & 0x10) ? udpgw::MODE_MASTER : udpgw::MODE_RESPONDER;
    const std::string text = (data[0] & 0x20) ? "AB" : "";
    // The whole input as a datagram for a converting port, in either line form.
    udpgw::SerialSide side;
    side.uFlags = (data[0] & 0x40) ? udpgw::FLAG_MB_ASCII : udpgw::FLAG_MB_RTU;
    uint8_t line[udpgw::SERIAL_REQUEST_MAX];
    if (udpgw::uSerialRequest(side, data + 1, size - 1, line, sizeof line) > sizeof line) __builtin_trap();
    // Datagrams, each after two bytes: its sender (one of four) and how far
    // the clock moves on, then its length (1 to 256).
    udpgw::SenderReassembly rx(uSize, 3);
    std::vector<uint8_t> frame, work;
    auto open = [&](udpgw::Reassembly& r) {
        for (;;) {
            const auto st = r.eNext(frame);
            if (st == udpgw::Reassembly::Step::Need) break;
            if (st != udpgw::Reassembly::Step::Frame) continue;
            udpgw::FrameData fd;
            if (udpgw::eOpenFrame(frame.data(), frame.size(), work, uSize, mode, text, 0, fd) == udpgw::Opened::Ok &&
                fd.uOff + fd.uLen > work.size())
                __builtin_trap();
        }
    };
    long now = 0;
    size_t pos = 1;
    while (pos + 2 < size) {
        const uint8_t ctl = data[pos++];
        const size_t want = data[pos++] + 1u;
        now += (ctl >> 2) * 16;  // up to about two bounds at once
        rx.vExpire(now, [&](uint64_t, udpgw::Reassembly& r) { open(r); });
        udpgw::Reassembly& r = rx.xFor(ctl & 3);
        size_t n = size - pos < want ? size - pos : want;
        if (n > r.uRoom()) n = r.uRoom();
        if (r.uHeld() > uSize) __builtin_trap();
        std::copy(data + pos, data + pos + n, r.pTail());
        r.vReceived(n, now);
        pos += n;
        open(r);
    }
    return 0;
}
