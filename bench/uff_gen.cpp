// Writes the benchmarks' generated UFF to a file, for the load run that
// times the compiler as a program: uff_gen OUT [OBJECTS].
#include <cstdio>
#include <cstdlib>

#include "uff_image.hpp"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: uff_gen OUT [OBJECTS]\n");
        return 2;
    }
    const long n = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 10000;
    // The fixed objects take 17 entries; fewer makes no compilable unit.
    if (n < 17 || n > 100000) {
        std::fprintf(stderr, "uff_gen: OBJECTS must be 17..100000\n");
        return 2;
    }
    const uff_bench::Bytes image = uff_bench::vBuildImage(static_cast<int>(n));
    std::FILE* fp = std::fopen(argv[1], "wb");
    if (!fp) {
        std::perror(argv[1]);
        return 1;
    }
    const bool ok = std::fwrite(image.data(), 1, image.size(), fp) == image.size();
    if (std::fclose(fp) != 0 || !ok) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
