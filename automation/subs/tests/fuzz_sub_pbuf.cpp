/*
 * Runs the flat protobuf decoder on fuzzer bytes, with output mode 0 throughout.
 */
#include "fuzz_sub_common.hpp"
#include "pbuf_decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return iFuzzDecoder(data, size, sa::vGooglePBuf, 0, 0);
}
