// Bytes from a TANO line: through the serial receiver (with its header
// search), the modem path's frame search and the decoder of a poll table
// the first bytes describe.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tano.hpp"

uint8_t _fReconfigure = 0;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    // Four records of two bytes each: data type and value format / flags.
    std::vector<tano::TanoPollRecord> t(4);
    for (size_t i = 0; i < 4; ++i) {
        t[i].wMsgType = i == 0 ? 9 : 255;
        t[i].wGroup = 1;
        t[i].wFormat = data[2 * i] % 11;
        t[i].wSourceType = data[2 * i + 1] % 8;
        t[i].wConvert = data[2 * i + 1] >> 4;
        t[i].wCount = static_cast<uint16_t>(data[2 * i] >> 3);
        t[i].wPointAddress = static_cast<uint16_t>(40001 + 10 * i);
    }
    data += 8;
    size -= 8;
    std::vector<tano::Peer> peers = {{5, &t}};
    uint8_t req[8];
    tano::uBuildPoll(req, 5, t[0]);
    tano::Receiver rx;
    rx.pReq = req;
    rx.pPeers = &peers;
    static uint8_t buf[tano::AREA];
    for (size_t i = 0; i < size; ++i) {
        if (rx.iFeed(buf, data[i]) == 1) {
            std::vector<tano::Block> out;
            tano::bDecodeReply(t, 0, buf, rx.uHeld, out);
            rx = tano::Receiver{req, &peers};
        }
    }
    tano::lFindFrame(data, size, 0);
    tano::lFindFrame(data, size, tano::uExpectedLength(t, 0, 0));
    std::vector<uint8_t> copy(data, data + size);
    size_t E = 0;
    tano::wSearch4SpyHeader(peers, copy.size(), copy.data(), &E);
    return 0;
}
