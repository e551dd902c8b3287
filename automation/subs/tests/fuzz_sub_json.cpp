/*
 * Runs the JSON subscription decoder on fuzzer bytes, in output mode 20 or 21.
 */
#include "fuzz_sub_common.hpp"
#include "json_decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return iFuzzDecoder(data, size, sa::vJSON_SubScr, 20, 21);
}
