// A reply from the PLC: checked in every link state and decoded through
// records of every selector kind; the serial receiver fed the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "srtp.hpp"

uint8_t _fReconfigure = 0;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 6) return 0;
    // Two bytes pick the record, four its start and count; the rest is the reply.
    static const uint16_t kSel[] = {0, 8, 10, 16, 32, 56, 70, 72, 86, 255};
    srtp::SrtpPollRecord rec;
    rec.wSelector = kSel[data[0] % (sizeof kSel / sizeof kSel[0])];
    rec.bSwapBytes = data[1] & 1;
    rec.bSwapWords = (data[1] >> 1) & 1;
    rec.wDbStart = static_cast<uint16_t>((data[1] >> 2) % 5 * 11000 + 1);
    rec.wStart = static_cast<uint16_t>(data[2] | (data[3] << 8));
    rec.wCount = static_cast<uint16_t>(data[4] | (data[5] << 8));
    data += 6;
    size -= 6;
    static uint8_t area[srtp::AREA];
    const size_t n = size < srtp::AREA ? size : srtp::AREA;
    std::memcpy(area, data, n);
    srtp::Session s;
    s.wSeq = 1;
    s.wExpect = static_cast<uint16_t>(n);
    srtp::iCheckReply(area, n, srtp::Link::Opened, s, 0);
    srtp::iCheckReply(area, n, srtp::Link::Up, s, 0);
    srtp::Block b;
    srtp::bDecodeReply(rec, rec.bSwapBytes ? 2u : 0u, rec.wStart % 12, area, n, b, 0);
    srtp::SerialRx rx;
    static uint8_t buf[srtp::AREA];
    const size_t uFrame = 10 + rec.wCount % 200;
    for (size_t i = 0; i < n; ++i) rx.iFeed(buf, uFrame, data[i], 0);
    return 0;
}
