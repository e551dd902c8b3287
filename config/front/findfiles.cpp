// Find-first/find-next over a wildcard pattern. The matches are written in
// long-listing form to the file "findfirst" and read back line by line; the
// pattern is expanded by glob(3) alone, so no shell ever interprets it.
#include "front/findfiles.hpp"

#include <glob.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace uff {

namespace {

constexpr const char* LISTING_FILE = "findfirst";
constexpr size_t LINE_MAX_CHARS = 125;

std::FILE* g_pListing = nullptr;
int g_iLinesLeft = 0;  // added to by findfirst; reset only when a listing runs out

void vClear(FindRecord* rec) {
    rec->name[0] = '\0';
    rec->size = 0;
}

void vCopy(char* dst, size_t cap, const char* src, size_t n) {
    if (n >= cap) n = cap - 1;
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

std::string sModeText(mode_t m) {
    char t[11];
    t[0] = S_ISDIR(m) ? 'd' : S_ISLNK(m) ? 'l' : S_ISCHR(m) ? 'c' : S_ISBLK(m) ? 'b' : S_ISFIFO(m) ? 'p'
         : S_ISSOCK(m) ? 's' : '-';
    const char* rwx = "rwxrwxrwx";
    for (int k = 0; k < 9; ++k) t[1 + k] = (m & (0400u >> k)) ? rwx[k] : '-';
    if (m & S_ISUID) t[3] = (m & S_IXUSR) ? 's' : 'S';
    if (m & S_ISGID) t[6] = (m & S_IXGRP) ? 's' : 'S';
    if (m & S_ISVTX) t[9] = (m & S_IXOTH) ? 't' : 'T';
    t[10] = '\0';
    return t;
}

std::string sDateText(time_t mtime) {
    static const char* const months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm t;
    localtime_r(&mtime, &t);
    const time_t now = std::time(nullptr);
    const time_t halfYear = 31556952 / 2;
    char buf[32];
    if (mtime > now - halfYear && mtime < now + halfYear)
        std::snprintf(buf, sizeof buf, "%s %2d %02d:%02d", months[t.tm_mon], t.tm_mday, t.tm_hour, t.tm_min);
    else
        std::snprintf(buf, sizeof buf, "%s %2d  %d", months[t.tm_mon], t.tm_mday, t.tm_year + 1900);
    return buf;
}

// One "ls -l" line for a path, or false when it cannot be listed on one line.
bool bListingLine(const char* path, std::string& line) {
    if (std::strchr(path, '\n')) return false;
    struct stat st;
    if (::lstat(path, &st) != 0) return false;
    std::string owner, group;
    if (const struct passwd* pw = ::getpwuid(st.st_uid)) owner = pw->pw_name;
    else owner = std::to_string(st.st_uid);
    if (const struct group* gr = ::getgrgid(st.st_gid)) group = gr->gr_name;
    else group = std::to_string(st.st_gid);
    char head[160];
    std::snprintf(head, sizeof head, "%s %2lu %s %s %8lld %s ", sModeText(st.st_mode).c_str(),
                  static_cast<unsigned long>(st.st_nlink), owner.c_str(), group.c_str(),
                  static_cast<long long>(st.st_size), sDateText(st.st_mtime).c_str());
    line = std::string(head) + path + "\n";
    return true;
}

// Writes the listing of the pattern's matches; false when the file cannot be made.
bool bWriteListing(const char* pattern) {
    std::FILE* out = std::fopen(LISTING_FILE, "w");
    if (!out) return false;
    glob_t g{};
    if (*pattern && ::glob(pattern, 0, nullptr, &g) == 0) {
        std::string line;
        for (size_t i = 0; i < g.gl_pathc; ++i)
            if (bListingLine(g.gl_pathv[i], line)) std::fputs(line.c_str(), out);
    }
    ::globfree(&g);
    const bool ok = std::fflush(out) == 0;
    const int err = errno;
    std::fclose(out);
    errno = err;
    return ok;
}

// Reads listing lines until one parses into rec; false when none is left.
bool ParseBlock(FindRecord* rec) {
    char buf[128];
    while (g_iLinesLeft > 0 && g_pListing) {
        if (!std::fgets(buf, sizeof buf, g_pListing)) return false;
        size_t n = std::strlen(buf);
        if (n > 0 && buf[n - 1] != '\n') {
            // A longer line is cut at the field width; its rest is dropped.
            int c;
            while ((c = std::fgetc(g_pListing)) != EOF && c != '\n') {
            }
        }
        if (n > LINE_MAX_CHARS) buf[LINE_MAX_CHARS] = '\0';
        --g_iLinesLeft;
        if (bParseListingLine(buf, rec)) return true;
    }
    return false;
}

}  // namespace

bool bParseListingLine(const char* line, FindRecord* rec) {
    std::string s(line);
    if (!s.empty() && static_cast<unsigned char>(s.back()) <= 10) s.pop_back();
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    // Start and end of each of the first nine words.
    size_t start[9] = {}, end[9] = {};
    size_t words = 0, i = 0;
    while (words < 9) {
        while (i < s.size() && blank(s[i])) ++i;
        if (i >= s.size()) break;
        start[words] = i;
        while (i < s.size() && !blank(s[i])) ++i;
        end[words] = i;
        ++words;
    }
    if (words < 8) return false;
    // A numeric date (2013-11-05 12:00) takes two words, a month date three.
    const char d0 = s[start[5]];
    const size_t nameWord = (d0 == '1' || d0 == '2') ? 7 : 8;
    if (words <= nameWord) return false;
    // The name is the rest of the line, so names with blanks stay whole.
    const std::string name = s.substr(start[nameWord]);
    if (name.size() >= sizeof rec->name) return false;

    auto word = [&](size_t k) { return s.substr(start[k], end[k] - start[k]); };
    const std::string perm = word(0);
    vCopy(rec->permissions, sizeof rec->permissions, perm.data(), perm.size());
    const std::string owner = word(2), group = word(3);
    vCopy(rec->owner, sizeof rec->owner, owner.data(), owner.size());
    vCopy(rec->group, sizeof rec->group, group.data(), group.size());
    rec->size = static_cast<int32_t>(std::strtoll(word(4).c_str(), nullptr, 10));
    vCopy(rec->name, sizeof rec->name, name.data(), name.size());

    rec->mode = 0777;
    if (perm[0] == '-' || perm[0] == 'd') {
        rec->mode = 0;
        for (size_t k = 1; k <= 9 && k < perm.size(); ++k)
            if (perm[k] != '-') rec->mode |= 0400 >> (k - 1);
    }
    return true;
}

int findfirst(const char* pattern, FindRecord* rec, int) {
    vClear(rec);
    const bool written = bWriteListing(pattern ? pattern : "");
    if (g_pListing) {
        std::fclose(g_pListing);
        g_pListing = nullptr;
    }
    if (!written) return -1;
    g_pListing = std::fopen(LISTING_FILE, "r");
    if (!g_pListing) return -1;
    int c, lines = 0, last = '\n';
    while ((c = std::fgetc(g_pListing)) != EOF) {
        if (c == '\n') ++lines;
        last = c;
    }
    if (last != '\n') ++lines;
    g_iLinesLeft += lines;
    if (lines > 0) {
        std::rewind(g_pListing);
        if (!ParseBlock(rec)) vClear(rec);
    }
    return 0;
}

int findnext(FindRecord* rec) {
    if (g_iLinesLeft <= 0 || !ParseBlock(rec)) {
        g_iLinesLeft = 0;
        vClear(rec);
        if (g_pListing) {
            std::fclose(g_pListing);
            g_pListing = nullptr;
        }
        return -1;
    }
    return 0;
}

}  // namespace uff
