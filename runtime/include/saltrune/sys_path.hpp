// The fixed paths of the unit, placed under SALTRUNE_ROOT when it is set.
// Header-only, so programs that do not link the runtime library (the
// configuration compiler) map their paths the same way.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

namespace saltrune {

// The SALTRUNE_ROOT prefix in force ("" when unset).
inline std::string sSysRoot() {
    const char* r = std::getenv("SALTRUNE_ROOT");
    if (!r || !*r) return {};
    std::string s(r);
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s == "/" ? std::string() : s;
}

// Every absolute path the system uses (/usr/saltrune/..., /tmp/saltrune,
// /home/saltrune, /dev/obncomm%d, /dev/watchdog, LED files) goes through
// here: with SALTRUNE_ROOT set it is placed under that directory, so whole
// systems run in a scratch folder. Relative paths are returned unchanged.
inline std::string sSysPath(std::string_view sAbsolute) {
    if (sAbsolute.empty() || sAbsolute.front() != '/') return std::string(sAbsolute);
    return sSysRoot() + std::string(sAbsolute);
}

}  // namespace saltrune
