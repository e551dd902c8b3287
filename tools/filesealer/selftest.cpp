// Self-test of the sealer on the fixed files of the working directory.
#include "selftest.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "saltrune/file_record.hpp"
#include "sealer.hpp"

namespace filesealer {

namespace {

constexpr char PLAIN[] = "encme.txt";
constexpr char SEALED[] = "enced.enc";
constexpr char UNSEALED[] = "unenced.txt";

}  // namespace

int iSelfTest() {
    const auto* key = reinterpret_cast<const uint8_t*>(SELFTEST_KEY);
    uint8_t iv[SEAL_BLOCK];
    if (fencrypt(PLAIN, SEALED, key, iv) != 0) return 1;
    if (fdecrypt(SEALED, UNSEALED, key, iv) != 0) return 1;

    std::vector<uint8_t> plain, back;
    if (!saltrune::bReadFileBytes(PLAIN, plain) || !saltrune::bReadFileBytes(UNSEALED, back)) {
        std::fprintf(stderr, "Read file is null.\n");
        return 1;
    }
    uint8_t last[SEAL_BLOCK] = {};
    const size_t whole = plain.size() - plain.size() % SEAL_BLOCK;
    std::copy(plain.begin() + static_cast<std::ptrdiff_t>(whole), plain.end(), last);
    uFillBlock(last, plain.size() - whole);
    plain.resize(whole);
    plain.insert(plain.end(), last, last + SEAL_BLOCK);
    if (back != plain) {
        std::fprintf(stderr, "Self-test failed: %s is not %s and its fill.\n", UNSEALED, PLAIN);
        return 1;
    }
    return 0;
}

}  // namespace filesealer
