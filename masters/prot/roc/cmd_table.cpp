// The command-table file of an RTU: the listing of its poll records and of
// the point-database address each ROC parameter lands at, written while
// the record that owns an address is searched. The work directory is made
// here in-process, private to the user, and files in it are never opened
// through a link.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "roc.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/sys_path.hpp"

namespace roc {

namespace {

// While this stays -1, pCreateCmdTable still runs its search but writes no listing.
int g_iDirFd = -1;  // the work directory, once made

std::string sName(int iChan, int32_t lRtu) {
    char ac[64];
    std::snprintf(ac, sizeof ac, "Cmds_%02d_%05d.ROC", iChan, lRtu);
    return ac;
}

// Collects the listing in memory and owns the descriptor, closing it after the last flush. With a
// negative descriptor line() does nothing, so the search takes the same course whether or not a
// file could be opened.
class Out {
public:
    explicit Out(int fd) : fd_(fd) {}
    ~Out() {
        vFlush();
        if (fd_ >= 0) ::close(fd_);
    }
    __attribute__((format(printf, 2, 3))) void line(const char* f, ...) {
        if (fd_ < 0) return;
        char ac[160];
        va_list ap;
        va_start(ap, f);
        const int n = std::vsnprintf(ac, sizeof ac, f, ap);
        va_end(ap);
        if (n <= 0) return;
        // vsnprintf returns the length the text wanted, not the length it stored. A 200-character
        // line gives n = 200 but only 159 characters in ac, so the count is cut before the append
        // reads them.
        const size_t k = std::min<size_t>(static_cast<size_t>(n), sizeof ac - 1);
        if (buf_.size() + k > 8192) vFlush();
        buf_.append(ac, k);
    }

private:
    void vFlush() {
        size_t at = 0;
        while (fd_ >= 0 && at < buf_.size()) {
            // A short write goes on from where it stopped and an interrupted one is repeated.
            // After another error the rest of the buffer is dropped, so a full disk shortens the
            // listing but never stops the search.
            const ssize_t w = ::write(fd_, buf_.data() + at, buf_.size() - at);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) break;
            at += static_cast<size_t>(w);
        }
        buf_.clear();
    }
    int fd_;
    std::string buf_;
};

// Cursors of a record while its entries are listed.
struct Cursors {
    // Next free address in the REAL, integer, text and 64-bit areas. An area the record does not
    // have starts at 0.
    int32_t R, I, S, D;
};

// One entry: its first address (or -1 when the entry gets none), the cursors moved.
int32_t lPlace(uint8_t code, uint8_t size, Cursors& c, bool bRealRecord, const PollRecord& r) {
    auto take = [](int32_t& cur, int32_t n) {
        const int32_t a = cur;
        cur += n;
        return a;
    };
    switch (code) {
    case 2:
    case 3:
        if (size <= 1) return take(c.I, 1);
        if (c.S != 0) return take(c.S, 1);
        return take(c.I, size / 2);
    case 4:
    case 5: return take(c.I, 1);
    case 8:
    case 9: return take(c.I, 2);
    case 10: return bRealRecord ? take(c.R, 1) : take(c.I, 2);
    case 6:
    case 7:
        // As the reply parser places them.
        if (r.wIntAddress) return take(c.I, 3);
        return bRealRecord ? take(c.R, 1) : -1;
    case 15:
        if (r.wDouble) return take(c.D, 1);
        return bRealRecord ? take(c.R, 2) : -1;
    default: return -1;
    }
}

}  // namespace

std::string sWorkDir() { return saltrune::sSysPath("/tmp/ROC-work"); }

std::string sCmdTablePath(int iChan, int32_t lRtu) { return sWorkDir() + "/" + sName(iChan, lRtu); }

void vPrepareWorkDir() {
    const std::string d = sWorkDir();
    if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) {
        vVxDiagLog(DIAG_STATUS, "Work directory %s not made: %m", d.c_str());
        return;
    }
    // The owner is checked on the opened descriptor rather than on the path, so the directory
    // tested is the same one that later openat and unlinkat calls work in.
    const int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
        vVxDiagLog(DIAG_STATUS, "Work directory %s is not this user's own directory", d.c_str());
        if (fd >= 0) ::close(fd);
        return;
    }
    ::fchmod(fd, 0700);
    // Only this channel's listings of an earlier run go.
    char acPrefix[16];
    // The underscore behind the number ends the match: the prefix of channel 10 does not fit the
    // files of channel 100.
    std::snprintf(acPrefix, sizeof acPrefix, "Cmds_%02d_", _iChan);
    // closedir also closes the descriptor the stream was made from, so the stream gets a duplicate
    // and fd stays usable for unlinkat and for g_iDirFd.
    if (DIR* dir = ::fdopendir(::dup(fd))) {
        while (dirent* e = ::readdir(dir)) {
            const size_t n = std::strlen(e->d_name);
            if (std::strncmp(e->d_name, acPrefix, std::strlen(acPrefix)) == 0 && n > 4 &&
                std::strcmp(e->d_name + n - 4, ".ROC") == 0)
                ::unlinkat(fd, e->d_name, 0);
        }
        ::closedir(dir);
    }
    const int t = ::openat(fd, "TimeStart", O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (t >= 0) {
        char ac[64];
        const time_t now = time(nullptr);
        struct tm tm;
        localtime_r(&now, &tm);
        const size_t n = std::strftime(ac, sizeof ac, "%a %b %e %H:%M:%S %Z %Y\n", &tm);
        if (::write(t, ac, n) < 0) saltrune::vDiagLogEach(DIAG_STATUS, "TimeStart not written: %m");
        ::close(t);
    } else {
        saltrune::vDiagLogEach(DIAG_STATUS, "TimeStart not written: %m");
    }
    // The old descriptor goes only once the new one has passed the checks. A call that returned
    // early above leaves the earlier directory in use.
    if (g_iDirFd >= 0) ::close(g_iDirFd);
    g_iDirFd = fd;
}

// Lists the records up to the one that owns address A and returns true when an entry starts there,
// with that record in *pOut if wanted. The file is rewritten from the start on each call. For a
// configurable table the search also leaves the matching location in the RTU's wTlp fields, which
// iProtSendCmd needs for a write.
bool pCreateCmdTable(RtuNode* p, int32_t A, PollRecord* pOut) {
    const RocRtu& rr = xRoc(p);
    int fd = -1;
    if (g_iDirFd >= 0)
        fd = ::openat(g_iDirFd, sName(_iChan, p->lAddress).c_str(),
                      O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    Out o(fd);
    const size_t n = uRecords(p);
    o.line("%s <%d Polls>\n", p->acName, static_cast<int>(n));
    PollRecord r;
    bool bMatch = false;
    // Declared outside the loop because the FOUND lines at the end read the cursors as the match
    // left them.
    Cursors cur{};
    for (size_t i = 0; !bMatch && bRecord(p, i, r); ++i) {
        o.line("%d,(%s),%d,%d/%d/%d\n", r.wOpCode, sShownParams(r).c_str(), r.wCount, r.wFloatAddress, r.wIntAddress,
               r.wStringAddress);
        cur = Cursors{r.wFloatAddress, r.wIntAddress, r.wStringAddress, r.wDouble};
        // A record is looked into only if A lies within 250 addresses of one of its bases: base
        // 7001 covers 7001 to 7250. Other records get their head line and no entries.
        auto near = [&](int32_t s) { return s != 0 && A >= s && A < s + 250; };
        if (!near(r.wFloatAddress) && !near(r.wIntAddress) && !near(r.wStringAddress)) continue;
        uint8_t pb[64] = {};
        wGetParmsFromString(r, pb, sizeof pb);
        const bool bReal = cur.R != 0;
        const bool bAny = bReal || cur.I != 0;
        // Writes the entry's line and tells whether it starts at A. The cursors move as a side
        // effect, so each entry has to come through here once and in order.
        auto entry = [&](uint16_t wType, uint16_t wLog, uint16_t wParm, const uint8_t* def) {
            if (!bAny || !def) return false;
            const int32_t a = lPlace(def[1], def[2], cur, bReal, r);
            if (a < 0) return false;
            o.line("  ~~%d,Pa%03d,Pb%03d,Pc%03d,Pd---,[%05d]\n", r.wOpCode, wType, wLog, wParm, a);
            return a == A;
        };
        auto one = [&](uint16_t wType, uint16_t wParm, uint8_t* def) {
            uint16_t w = 0;
            vSavePointDefs(wType, wParm, 1, def, &w, 3);
            return w == 3;
        };
        switch (r.wOpCode) {
        case 6:
        case 7:
        case 8:
        case 50:
            for (uint32_t k = 0; k < r.wCount && !bMatch; ++k) {
                // These records take one register per value, in the integer area if there is one
                // and otherwise in the REAL area.
                int32_t* c = cur.I ? &cur.I : cur.R ? &cur.R : nullptr;
                if (!c) break;
                o.line("  ~~%d,Pa---,Pb---,Pc%03d,Pd---,[%05d]\n", r.wOpCode, k, *c);
                bMatch = *c == A;
                ++*c;
            }
            break;
        case 10: {
            const uint8_t bIdx = pb[0];
            if (bIdx >= CFG_TABLES || !rr.apCfgTable[bIdx]) break;
            const uint8_t* t = rr.apCfgTable[bIdx];
            RocRtu& w = xRoc(p);
            // Counts the locations passed without a match, so at a match it equals the location's
            // index: after four misses it is 4.
            w.wTlpPos = 0;
            for (uint32_t k = 0; k < r.wCount && 3 * k + 3 <= CFG_TABLE_DEFS && !bMatch; ++k) {
                // A table entry is stored as parameter, logical, type, the reverse of the order in
                // which it is listed.
                const uint8_t* e = t + 3 * k;
                uint8_t def[3];
                // Location 0 is the table's version, a REAL32 as the reply parser takes it.
                const bool bDef = k == 0 ? (def[0] = 99, def[1] = DT_REAL32, def[2] = 1, true) : one(e[2], e[0], def);
                if (bDef && entry(k == 0 ? 99 : e[2], e[1], e[0], def)) {
                    w.wTlpType = e[2];
                    w.wTlpLogical = e[1];
                    w.wTlpParm = e[0];
                    bMatch = true;
                } else {
                    ++w.wTlpPos;
                }
            }
            break;
        }
        case 166:
        case 167: {
            // A buffer apart from _abParseDef, because uBuildReplyWrite calls this function in the
            // middle of a reply whose definitions must survive.
            static uint8_t defs[sizeof _abParseDef];
            uint16_t w = 0;
            vSavePointDefs(pb[0], pb[3], pb[2], defs, &w);
            for (uint32_t k = 0; k < r.wCount && 3u * k + 3 <= w && !bMatch; ++k)
                bMatch = entry(pb[0], pb[1], static_cast<uint16_t>(pb[3] + k), defs + 3 * k);
            break;
        }
        case 180:
            // pb[0] is the number of triples, and they follow from pb[1]. The size test lets 21 of
            // them through: k = 20 uses pb[61] to pb[63], the last bytes.
            for (uint32_t k = 0; k < r.wCount && k < pb[0] && 3 * k + 3 < sizeof pb && !bMatch; ++k) {
                const uint8_t* t = pb + 1 + 3 * k;
                uint8_t def[3];
                if (one(t[0], t[2], def)) bMatch = entry(t[0], t[1], t[2], def);
            }
            break;
        default: break;
        }
    }
    if (bMatch) {
        const int32_t c3[3] = {cur.R - 1, cur.I - 1, cur.S - 1};
        const char* const names[3] = {"REAL", "INTs", "STRING"};
        for (int i = 0; i < 3; ++i)
            if (c3[i] == A) o.line("  FOUND %s Match %d \n", names[i], r.wOpCode);
        for (int i = 0; i < 3; ++i)
            if (c3[i] == A + 1) o.line("  FOUND %s Match %d \n", names[i], r.wOpCode);
        if (pOut) *pOut = r;
    }
    return bMatch;
}

}  // namespace roc
