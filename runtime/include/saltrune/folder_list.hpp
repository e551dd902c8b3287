// The names in a folder, sorted, without "." and ".."; empty when it cannot
// be read. Header-only.
#pragma once

#include <dirent.h>

#include <algorithm>
#include <string>
#include <vector>

namespace saltrune {

inline std::vector<std::string> vFolderNames(const std::string& sDir) {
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

}  // namespace saltrune
