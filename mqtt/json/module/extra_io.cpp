#include "extra_io.hpp"

#include <dirent.h>

#include <algorithm>

#include "saltrune/paths.hpp"

namespace jsonpub {

int SystemExtraIo::iRunToFile(const std::vector<std::string>& argv, const std::string& sOutPath) {
    if (argv.empty()) return -1;
    // The script is fixed; the path and the program's arguments reach it as
    // positional parameters, never as shell text.
    std::vector<std::string> v{"sh", "-c", "f=$1; shift; exec \"$@\" > \"$f\" 2>/dev/null", "sh", sOutPath};
    v.insert(v.end(), argv.begin(), argv.end());
    return saltrune::iRunProgram(v);
}

std::vector<std::string> SystemExtraIo::vListDir(const std::string& sDir) {
    std::vector<std::string> out;
    DIR* d = opendir(sDir.c_str());
    if (!d) return out;
    while (const dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace jsonpub
