// DS -1 -1: every configured RTU of every master, listed into
// /tmp/saltrune/<master>.dtl (each RTU file's path and its first printable
// string) and shown. Runs before the frame opens: no queue, no shell.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "commands.hpp"
#include "device_text.hpp"
#include "saltrune/file_record.hpp"
#include "saltrune/sys_path.hpp"

namespace gwtool {

namespace {

constexpr const char* DTL_SUFFIX = ".dtl";
constexpr const char* CFG_SUFFIX = ".1.cfg";

// The length test comes first because s.size() - n is unsigned and would wrap for a name shorter
// than the tail.
bool bEndsWith(const std::string& s, const char* sTail) {
    const size_t n = std::strlen(sTail);
    return s.size() >= n && s.compare(s.size() - n, n, sTail) == 0;
}

// Names in a folder (hidden ones left out), sorted; directories only or
// files only.
std::vector<std::string> aNames(const std::string& dir, bool bDirs) {
    std::vector<std::string> out;
    // A folder that cannot be opened gives an empty list, the same as an empty folder.
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            const std::string full = dir + "/" + e->d_name;
            struct stat st {};
            // Some file systems report DT_UNKNOWN, and only then is stat asked. A symbolic link
            // reports its own type, so it counts as a file even when it points to a folder.
            const bool isDir = e->d_type == DT_DIR || (e->d_type == DT_UNKNOWN && stat(full.c_str(), &st) == 0 &&
                                                       S_ISDIR(st.st_mode));
            if (isDir == bDirs) out.push_back(e->d_name);
        }
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

int iCmdAllDevices(std::FILE* out) {
    const std::string tmp = saltrune::sSysPath("/tmp/saltrune");
    const std::string config = saltrune::sSysPath("/usr/saltrune/config");
    // Old listings go first because the last loop shows whatever .dtl files the folder holds; a
    // master that no longer has RTU files would otherwise appear with an earlier run's list.
    for (const std::string& n : aNames(tmp, false))
        if (bEndsWith(n, DTL_SUFFIX)) unlink((tmp + "/" + n).c_str());
    const std::vector<std::string> dirs = aNames(config, true);
    for (const char* master : aListedMasters()) {
        std::string listing;
        for (const std::string& sub : dirs) {
            const std::string dir = config + "/" + sub;
            for (const std::string& n : aNames(dir, false)) {
                // The name must start with the master and end in .1.cfg, as
                // ModbusPoller00012.1.cfg does; a tag file such as Tags00012.1.cfg fails the first
                // test.
                if (n.compare(0, std::strlen(master), master) != 0 || !bEndsWith(n, CFG_SUFFIX)) continue;
                std::vector<uint8_t> bytes;
                saltrune::bReadFileBytes(dir + "/" + n, bytes);
                listing += dir + "/" + n + "\n" + sFirstString(bytes) + "\n";
            }
        }
        // A master without RTU files gets no listing file at all, not an empty one.
        if (listing.empty()) continue;
        if (std::FILE* fp = std::fopen((tmp + "/" + master + DTL_SUFFIX).c_str(), "w")) {
            std::fwrite(listing.data(), 1, listing.size(), fp);
            std::fclose(fp);
        }
    }
    // The listings are read back from the folder, so they appear in file name order and not in the
    // order of the master table.
    for (const std::string& n : aNames(tmp, false)) {
        if (!bEndsWith(n, DTL_SUFFIX)) continue;
        std::vector<uint8_t> bytes;
        saltrune::bReadFileBytes(tmp + "/" + n, bytes);
        std::fwrite(bytes.data(), 1, bytes.size(), out);
    }
    std::fprintf(out, "\n\tResults are in '/tmp/saltrune/*.dtl'");
    std::fflush(out);
    return ST_OK;
}

}  // namespace gwtool
