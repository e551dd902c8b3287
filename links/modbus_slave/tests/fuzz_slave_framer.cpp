// The serial slave's framer fed bytes and silences. Input: one byte of
// flags (bit 3 refuses diagnostics and file transfer), then runs of
// [length][bytes], each run followed by a silence.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "framer.hpp"
#include "saltrune/modbus_pdu.hpp"

namespace {

void vCheck(bool b) {
    if (!b) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    mbslave::Framer fr([](uint8_t b) { return b == 1 || b == 5 || b == 7; }, data[0] & 0x08u);
    size_t k = 1;
    while (k < size) {
        const size_t run = data[k++];
        for (size_t i = 0; i < run && k < size; ++i, ++k) {
            fr.eByte(data[k]);
            vCheck(fr.uHeld() <= mbslave::FRAME_BUF_SIZE);
        }
        const mbslave::RxEvent ev = fr.eSilence();
        if (ev == mbslave::RxEvent::Frame) {
            // a frame handed on is whole and checked
            vCheck(fr.uLength() >= 4 && fr.uLength() <= mbslave::FRAME_BUF_SIZE);
            vCheck(saltrune::modbus::bRtuCrcGood({fr.pFrame(), fr.uLength()}));
        } else if (ev == mbslave::RxEvent::Unsupported) {
            vCheck(saltrune::modbus::bRtuCrcGood({fr.pReply(), 5}));
            vCheck(saltrune::modbus::bIsException(fr.pReply()[1]));
        }
        vCheck(fr.eState() == mbslave::RxState::Hunt);
    }
    return 0;
}
