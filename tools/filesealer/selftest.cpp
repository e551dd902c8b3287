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
// What the self-test seals when the working directory has no encme.txt of
// its own: two blocks and a short piece, so the fill is tested too.
constexpr char SAMPLE[] = "FileSealer self-test: this text is sealed and unsealed again.\n";

// Writes the sample as encme.txt unless one is there; never through a link.
bool bEnsurePlain() {
    std::FILE* fp = std::fopen(PLAIN, "r");
    if (fp) {
        std::fclose(fp);
        return true;
    }
    fp = std::fopen(PLAIN, "wx");
    if (!fp) {
        std::fprintf(stderr, "Could not write the self-test's %s.\n", PLAIN);
        return false;
    }
    const bool ok = std::fputs(SAMPLE, fp) >= 0;
    return std::fclose(fp) == 0 && ok;
}

}  // namespace

int iSelfTest() {
    if (!bEnsurePlain()) return 1;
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
