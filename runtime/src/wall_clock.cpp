#include "saltrune/wall_clock.hpp"

#include <cerrno>
#include <cstdio>

#include "saltrune/sys_path.hpp"

namespace saltrune {

int iSetWallClock(const timeval& tv) {
    const std::string root = sSysRoot();
    if (root.empty()) return settimeofday(&tv, nullptr);
    std::FILE* fp = std::fopen((root + "/" + WALL_CLOCK_LOG).c_str(), "a");
    if (!fp) return -1;
    std::fprintf(fp, "settimeofday %ld.%06ld\n", static_cast<long>(tv.tv_sec), static_cast<long>(tv.tv_usec));
    const bool ok = std::fclose(fp) == 0;
    return ok ? 0 : -1;
}

}  // namespace saltrune
