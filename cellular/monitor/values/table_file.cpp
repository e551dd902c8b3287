/*
 * Parses the configuration text into poll rows and can list them again. xReadTable draws words
 * from one Words cursor, so a field is known only by its place in the order, and a missing or
 * non-numeric number ends the reading. uTypeCode turns each type word into a code, and GPS rows
 * are then rewritten with sGpsCommand, so sMultiAts lists the rewritten commands.
 */
#include "table_file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace saltrune::cellmon {

namespace {

// Whitespace-separated words of the file, one after the other.
class Words {
public:
    explicit Words(std::string_view s) : s_(s) {}
    // The word is a view into the file text and is valid only as long as that text.
    bool bNext(std::string_view& w) {
        while (i_ < s_.size() && bBlank(s_[i_])) ++i_;
        if (i_ >= s_.size()) return false;
        const size_t b = i_;
        while (i_ < s_.size() && !bBlank(s_[i_])) ++i_;
        w = s_.substr(b, i_ - b);
        return true;
    }
    // A word read as "%d": its leading decimal integer; false without one.
    bool bInt(long long& v) {
        // The word is consumed even when it holds no number. strtoll needs a terminator, which a
        // view lacks, hence the copy, cut at 31 characters; "500Msec" reads as 500.
        std::string_view w;
        if (!bNext(w)) return false;
        char buf[32];
        const size_t n = std::min(w.size(), sizeof buf - 1);
        std::memcpy(buf, w.data(), n);
        buf[n] = 0;
        char* end = nullptr;
        errno = 0;
        v = std::strtoll(buf, &end, 10);
        return end != buf;
    }

private:
    static bool bBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
    std::string_view s_;
    size_t i_ = 0;
};

int32_t iClampInt(long long v) {
    if (v < INT32_MIN) return INT32_MIN;
    if (v > INT32_MAX) return INT32_MAX;
    return static_cast<int32_t>(v);
}

void vCopyCut(char* dst, size_t room, std::string_view src) {
    // room must be at least 1, since one byte is kept for the terminator.
    const size_t n = std::min(src.size(), room - 1);
    std::memcpy(dst, src.data(), n);
    dst[n] = 0;
}

}  // namespace

uint8_t uTypeCode(std::string_view w) {
    static constexpr struct {
        const char* s;
        uint8_t c;
    } kWords[] = {{"SINT16", TC_SINT16},   {"SINT32", TC_SINT32}, {"REAL32", TC_REAL32}, {"TEXT32", TC_TEXT32},
                  {"TEXT256", TC_TEXT256}, {"SKIP", TC_SKIP},     {"GPSACP", TC_GPSACP}, {"GCLOCK", TC_GCLOCK},
                  {"GDEGREE", TC_GDEGREE}, {"GBOTH", TC_GBOTH}};
    uint8_t c = TC_NONE;
    for (const auto& k : kWords)
        if (w.find(k.s) != std::string_view::npos) c = k.c;
    return c;
}

const char* sGpsCommand(Family e) {
    switch (e) {
    case Family::Sara: return "AT+UGRMC?";
    case Family::Quectel: return "AT+QGPSGNMEA=\"RMC\"";
    default: return "AT$GPSACP";
    }
}

TableFile xReadTable(std::string_view sText, Family eFamily) {
    TableFile t;
    Words w(sText);
    std::string_view word;
    long long v = 0;
    if (!w.bInt(v)) {
        t.rows.resize(1);
        return t;
    }
    t.uMsec = static_cast<uint16_t>(v);
    // Skips the label, as in "500 Msec". It must be exactly one word: a second one would be read
    // as the row count and leave a table without rows.
    w.bNext(word);
    if (!w.bInt(v)) {
        t.rows.resize(1);
        return t;
    }
    t.uRows = static_cast<uint16_t>(v);
    w.bNext(word);
    // The 16-bit count bounds this at 65536 rows, whatever the file claims.
    t.rows.resize(static_cast<size_t>(t.uRows) + 1);
    for (size_t r = 0; r < t.uRows; ++r) {
        AtPollRow& row = t.rows[r];
        std::string_view sCmd, sType;
        long long f[4];
        if (!w.bNext(sCmd) || !w.bNext(sType)) break;
        vCopyCut(row.sCmd, sizeof row.sCmd, sCmd);
        // The code is taken from this cut copy, whose seven characters just hold TEXT256 and
        // GDEGREE.
        vCopyCut(row.sType, sizeof row.sType, sType);
        row.uCode = uTypeCode(row.sType);
        bool bAll = true;
        for (auto& x : f)
            if (!(bAll = w.bInt(x))) break;
        // The four numbers are stored together or not at all, so a broken row keeps its command
        // and type with zeros behind them.
        if (bAll) {
            row.iChannel = iClampInt(f[0]);
            row.iRtu = iClampInt(f[1]);
            row.lAddress = iClampInt(f[2]);
            row.iCount = iClampInt(f[3]);
        }
        // Runs before the break below, so a GPS row cut short still gets its command and count.
        // uCode keeps the GPS kind although sType now says REAL32.
        if (row.bGps()) {
            row.iCount = 13;
            vCopyCut(row.sType, sizeof row.sType, "REAL32");
            vCopyCut(row.sCmd, sizeof row.sCmd, sGpsCommand(eFamily));
        }
        if (!bAll) break;
    }
    return t;
}

std::string sMultiAts(const TableFile& t) {
    std::string s;
    char line[96];
    std::snprintf(line, sizeof line, "Ms=%d Rows=%d\n", t.uMsec, t.uRows);
    s += line;
    for (size_t r = 0; r < t.uRows && r < t.rows.size(); ++r) {
        std::snprintf(line, sizeof line, "%s %d\n", t.rows[r].sCmd, t.rows[r].uCode);
        s += line;
    }
    return s;
}

}  // namespace saltrune::cellmon
