/*
 * Runs the nested protobuf decoder on fuzzer bytes, in output mode 11 or 12.
 */
#include "fuzz_sub_common.hpp"
#include "pbuf_nested.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return iFuzzDecoder(data, size, sa::vGooglePBufV2, 11, 12);
}
