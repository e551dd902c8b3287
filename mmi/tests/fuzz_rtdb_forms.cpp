// The point-database screens' reply forms over arbitrary bytes: a typed
// answer in every mode, event words, a segment, a GET_INFO walk step and
// the override's value parse.
#include <cstdint>
#include <cstring>
#include <string>

#include "rtdb_forms.hpp"
#include "saltrune/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const int32_t iCount = data[0];
    const uint8_t* p = data + 2;
    const size_t n = size - 2;
    for (int m = 0; m < 4; ++m) {
        rtdb::sTypedPoints(p, n, iCount, m, p, n);
        rtdb::sEventWords(1, p, n, iCount, m);
    }
    rtdb::sSegmentText(p, n);
    saltrune::ByteReader r(p, n);
    saltrune::dbm::PointBlockInfo b;
    if (b.bRead(r)) {
        rtdb::RunWalk w(data[1] & 1);
        std::string line;
        w.bStep(b, &line);
    }
    const std::string t(reinterpret_cast<const char*>(p), n < 300 ? n : 300);
    uint8_t out[256];
    rtdb::bOverrideValue(data[1] % 20, t.c_str(), out);
    int64_t v;
    rtdb::bEntryNumber(t.c_str(), &v);
    return 0;
}
