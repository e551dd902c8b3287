#include "extra_io.hpp"

#include <dirent.h>

#include <algorithm>

#include "saltrune/folder_list.hpp"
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
    return saltrune::vFolderNames(sDir);
}

}  // namespace jsonpub
