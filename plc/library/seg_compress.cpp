/*
 * Runs the payload codec in place and shifts its method down to 0..2.
 */
#include "seg_compress.hpp"

#include "saltrune/payload_codec.hpp"

namespace saltrune::plc {

uint8_t uOrbcomCompress(uint8_t* pBuf, uint16_t* pLen) {
    return static_cast<uint8_t>(uVexilCompress(pBuf, pLen) >> SEG_METHOD_SHIFT);
}

}  // namespace saltrune::plc
