// Space-file listing: a directory walk of the working directory, no shell.
#include "listing.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "saltrune/file_record.hpp"
#include "saltrune/files/plc_space_file.hpp"

namespace plcappinfo {

namespace {

// The prefix of the files listed without a channel.
constexpr std::string_view DEFAULT_PREFIX = "is02";

// Names are taken relative to the working directory. stat follows symbolic links, so a link to a
// file counts, while a dangling link or a link to a directory does not.
bool bIsListable(const char* name) {
    struct stat st;
    return ::stat(name, &st) == 0 && !S_ISDIR(st.st_mode);
}

std::vector<std::string> vMatchingNames(std::optional<unsigned> channel) {
    std::vector<std::string> names;
    if (channel) {
        // A channel yields at most one name, built rather than searched for: channel 2 gives
        // "is02000000".
        std::string one = saltrune::sPlcSpaceFileName(*channel);
        if (bIsListable(one.c_str())) names.push_back(std::move(one));
        return names;
    }
    DIR* d = ::opendir(".");
    if (!d) return names;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name(e->d_name);
        // The entry belongs to the directory stream and may be overwritten by the next readdir, so
        // the name is copied into the vector here.
        if (name.starts_with(DEFAULT_PREFIX) && bIsListable(e->d_name)) names.emplace_back(name);
    }
    ::closedir(d);
    // readdir promises no order, and main reports only the first name, so sorting is what makes
    // its choice repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

int iWriteListing(const std::string& sListPath, std::optional<unsigned> channel) {
    ::unlink(sListPath.c_str());
    std::string text;
    for (const std::string& n : vMatchingNames(channel)) text += n + "\n";

    // Written aside and renamed, so a reader never sees half a listing.
    std::string tmp = sListPath + ".XXXXXX";
    // mkstemp fills in the X's inside tmp itself and creates the file for its owner alone, hence
    // the wider mode set before the rename.
    const int fd = ::mkstemp(tmp.data());
    if (fd < 0) return -1;
    ::fchmod(fd, 0644);
    bool ok = saltrune::bWriteFdBytes(fd, text.data(), text.size());
    // close can still report a failed write, so its result decides whether the rename may happen.
    if (::close(fd) != 0) ok = false;
    if (ok && ::rename(tmp.c_str(), sListPath.c_str()) == 0) return 0;
    ::unlink(tmp.c_str());
    return -1;
}

std::string sFirstListedName(std::string_view sListing) {
    size_t n = 0;
    while (n < sListing.size() && static_cast<unsigned char>(sListing[n]) >= '!') ++n;
    return std::string(sListing.substr(0, n));
}

std::optional<unsigned> oParseChannel(std::string_view s) {
    // Two digits at most keep the value within 99, so the sum below cannot overflow.
    if (s.empty() || s.size() > 2) return std::nullopt;
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    return v;
}

}  // namespace plcappinfo
