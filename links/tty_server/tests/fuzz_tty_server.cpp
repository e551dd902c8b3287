// What a terminal-server connection parses from outside: the file behind
// its TCP port, the client's Modbus TCP requests and the line's answers.
// First byte: 0 file, 1 plain request, 2 Open Modbus buffer, 3 RTU answer,
// 4 ASCII answer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "framing.hpp"
#include "server.hpp"

using namespace tserv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t kind = data[0];
    std::vector<uint8_t> b(data + 1, data + size);
    // The request head the answers are judged against: length 6, unit 1, function 3.
    static const uint8_t kHead[8] = {0, 1, 0, 0, 0, 6, 1, 3};
    // The remainder picks the case, while bits 0x80 and 0x40 of the same byte serve as flags in
    // the default case. 0x80 is 128 and 128 % 5 = 3, so it gives an RTU answer with the first flag
    // set.
    switch (kind % 5) {
    case 0: {
        ServerSetup s;
        int n = 0;
        iReadSetup(b.data(), b.size(), s, &n);
        break;
    }
    case 1: {
        // 1500 is the largest buffer size uBufferLimit gives.
        if (b.size() > 1500) b.resize(1500);
        uint8_t head[16] = {}, out[MODBUS_BUF] = {};
        const MbapVerdict v = eClassifyMbap(b.data(), b.size());
        if (v == MbapVerdict::Convert) {
            uConvertRequest(Conv::Rtu, b.data(), b.size(), head, out);
            uConvertRequest(Conv::Ascii, b.data(), b.size(), head, out);
        } else if (v == MbapVerdict::Exception) {
            uint8_t ex[EXCEPTION_ANSWER];
            vExceptionAnswer(b.data(), ex);
        }
        break;
    }
    case 2: {
        if (b.size() > 1500) b.resize(1500);
        // The resync shortens the request, so from here on n is the length and b.size() is not.
        size_t n = uResync(b.data(), b.size());
        if (eClassifyOpen(b.data(), n) == OpenVerdict::Convert) {
            uint8_t head[16] = {}, out[MODBUS_BUF] = {};
            uConvertRequest(Conv::Ascii, b.data(), n, head, out);
        }
        break;
    }
    default: {
        const Conv c = (kind % 5) == 3 ? Conv::Rtu : Conv::Ascii;
        uint8_t frame[MODBUS_BUF + 8];
        AnswerFramer f(c, kHead, (kind & 0x80) != 0, frame);
        // Feeding may also stop on Abandoned or run out of bytes; the conversion below then gets
        // whatever length the framer reports, including partial frames.
        for (uint8_t x : b)
            if (f.eFeed(x) != AnswerFramer::Feed::More) break;
        uint8_t out[MODBUS_BUF + 64];
        uAnswerToTcp(c, frame, f.uLength(), kHead, out, sizeof out, (kind & 0x40) != 0);
        break;
    }
    }
    return 0;
}
