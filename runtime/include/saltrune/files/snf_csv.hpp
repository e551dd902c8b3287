// The store-and-forward files of an RTU, shared by their writer and the
// history publishers that replay them. Header-only.
//
// SnfCsvFile: <Directory>SNF<cc>_<rrrrr>/<channel>~<RTU>~<YYYYMMDD>.csv, the
// day in local time, blanks written as '_' (the replays read only from the
// Directory "/tmp/sdcard1/"). A header line comes first:
//   "EpochTime,RegAddr_OR_TagName,Delivered,GoodQuality,DataType,Value"    times in seconds
//   "EpochTimeMS,RegAddr_OR_TagName,Delivered,GoodQuality,DataType,Value"  times in milliseconds
// and again after each restart of the writer or a gap of over an hour, so
// readers skip every line that begins with 'E'. Then one line per stored
// point, in time order:
//   time, register as five digits or tag name, Delivered 0/1, GoodQuality 0/1, PointDataType, value
// The value is the text after the fifth comma: a text value may hold commas
// but never a line end (the writer turns CR and LF into blanks).
//
// RtuCsvTimeFile: /usr/saltrune/bin/zoneinfo/<cc>_<rrrrr>.tim, one unsigned
// decimal: the epoch second of the last history record delivered.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "saltrune/sys_path.hpp"

namespace saltrune::snf {

inline constexpr const char* CSV_HEADER_S = "EpochTime,RegAddr_OR_TagName,Delivered,GoodQuality,DataType,Value";
inline constexpr const char* CSV_HEADER_MS = "EpochTimeMS,RegAddr_OR_TagName,Delivered,GoodQuality,DataType,Value";

// One data line.
struct CsvRecord {
    uint32_t uSeconds = 0;
    uint32_t uMillis = 0;
    std::string sName;
    int iDelivered = 0;
    int iGoodQuality = 0;
    int iType = 0;
    std::string sValue;  // after the fifth comma, line end removed
};

// The leading decimal of a text: blanks, a sign, digits; 0 without digits.
inline int64_t lLeadingDecimal(std::string_view s) {
    int64_t v = 0;
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        if (v > (INT64_MAX - 9) / 10) break;
        v = v * 10 + (s[i] - '0');
    }
    return neg ? -v : v;
}

// A data line (it begins below ':', as digits do, and holds two commas or
// more); bEpochMS reads the time as milliseconds.
inline bool bParseCsvLine(std::string_view line, bool bEpochMS, CsvRecord& out) {
    if (line.empty() || static_cast<unsigned char>(line[0]) >= ':') return false;
    const size_t c1 = line.find(',');
    if (c1 == std::string_view::npos) return false;
    const size_t c2 = line.find(',', c1 + 1);
    if (c2 == std::string_view::npos) return false;
    out = CsvRecord{};
    const int64_t t = lLeadingDecimal(line.substr(0, c1));
    if (bEpochMS) {
        out.uSeconds = static_cast<uint32_t>(static_cast<uint64_t>(t) / 1000);
        out.uMillis = static_cast<uint32_t>(static_cast<uint64_t>(t) % 1000);
    } else {
        out.uSeconds = static_cast<uint32_t>(t);
    }
    out.sName = std::string(line.substr(c1 + 1, c2 - c1 - 1));
    std::string_view rest = line.substr(c2 + 1);
    int* fields[] = {&out.iDelivered, &out.iGoodQuality, &out.iType};
    for (int* f : fields) {
        *f = static_cast<int>(lLeadingDecimal(rest));
        const size_t c = rest.find(',');
        rest = c == std::string_view::npos ? std::string_view() : rest.substr(c + 1);
    }
    // The value begins after the fifth comma, so a text keeps its own commas.
    size_t c5 = c2;
    for (int k = 0; k < 3 && c5 != std::string_view::npos; ++k) c5 = line.find(',', c5 + 1);
    std::string_view v = c5 == std::string_view::npos ? std::string_view() : line.substr(c5 + 1);
    if (!v.empty() && v.back() == '\n') v.remove_suffix(1);
    if (!v.empty() && v.back() == '\r') v.remove_suffix(1);
    out.sValue = std::string(v);
    return true;
}

// The line of a record, newline included; the value text is the writer's.
inline std::string sCsvLine(const CsvRecord& r, bool bEpochMS) {
    std::string s = bEpochMS ? std::to_string(static_cast<uint64_t>(r.uSeconds) * 1000 + r.uMillis % 1000)
                             : std::to_string(r.uSeconds);
    s += ',' + r.sName + ',' + std::to_string(r.iDelivered) + ',' + std::to_string(r.iGoodQuality) + ',' +
         std::to_string(r.iType) + ',' + r.sValue + '\n';
    return s;
}

// A name as it stands in the file name: blanks become '_', and '/' (which
// would leave the folder) '~'.
inline std::string sCsvNamePart(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c == ' ') c = '_';
        else if (c == '/') c = '~';
    }
    return out;
}

// ------------------------------------------------------------ writer side

// An RTU's folder: Directory + "SNF<cc>_<rrrrr>" (Directory ends with '/').
inline std::string sCsvFolder(std::string_view sDirectory, uint16_t uChan, uint16_t uRtu) {
    char b[32];
    std::snprintf(b, sizeof b, "SNF%02u_%05u", uChan, uRtu);
    std::string s(sDirectory);
    for (char& c : s)
        if (c == ' ') c = '_';
    return s + b;
}

// The daily file of an RTU under a Directory for a local calendar day, as
// the writer names it: every blank of the path becomes '_'.
inline std::string sCsvDayPath(std::string_view sDirectory, uint16_t uChan, uint16_t uRtu, std::string_view sChanName,
                               std::string_view sRtuName, const std::tm& local) {
    char b[32];
    std::snprintf(b, sizeof b, "~%04d%02d%02d.csv", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    return sCsvFolder(sDirectory, uChan, uRtu) + "/" + sCsvNamePart(sChanName) + "~" + sCsvNamePart(sRtuName) + b;
}

// The daily file of an RTU in /tmp/sdcard1/ for the local date of tTime
// (through sSysPath): where the writer puts the day of that time.
inline std::string sCsvPath(uint16_t uChan, uint16_t uRtu, std::string_view sChanName, std::string_view sRtuName,
                            int64_t tTime) {
    std::tm d {};
    const time_t t = tTime;
    localtime_r(&t, &d);
    return sSysPath(sCsvDayPath("/tmp/sdcard1/", uChan, uRtu, sChanName, sRtuName, d));
}

inline std::string sCsvHeaderLine(bool bEpochMS) { return std::string(bEpochMS ? CSV_HEADER_MS : CSV_HEADER_S) + "\n"; }

// SNF_HELP.txt, written beside the RTU folders.
inline constexpr const char* SNF_HELP_NAME = "SNF_HELP.txt";
inline constexpr const char* SNF_HELP_TEXT =
    "Columns are--> EpochTime,RegAddr_OR_TagName,Delivered,GoodQuality,DataType,Value\n\n"
    "DataType Codes: 1=BOOL, 2=CHAR, 3=UCHAR, 4=SHORT, 5=USHORT, 8=LONG, 9=ULONG,\n"
    "                10=REAL32, 11=STRING-32, 12=STRING-256, 15=REAL64,\n"
    "                16=LONG64, 17=ULONG64\n";

// The value text of a point from the value bytes of its typed-read item
// (little-endian, 4 bytes for scalars, 8 for 64-bit types, 32 or 256 for
// texts). False for the types that get no record (SINT24, UINT24,
// UTF-STRING, EVENTS, unused codes) and for a value shorter than its type.
// UINT32 is written in signed form (4294967295 as -1), REAL32 with "%#.7g",
// REAL-64 with 17 significant digits so a replay gives back the stored
// double; a text ends at its first NUL and turns CR and LF into blanks, so
// one record stays one line.
inline bool bCsvValue(uint32_t uType, const uint8_t* p, size_t n, std::string& out) {
    auto le = [&](size_t k) {
        uint64_t v = 0;
        for (size_t i = 0; i < k; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
        return v;
    };
    char b[64];
    switch (uType) {
    case 1: case 2: case 3: case 4: case 5: case 8: case 9: case 10: {
        if (n < 4) return false;
        const uint32_t w = static_cast<uint32_t>(le(4));
        int32_t iv = 0;
        switch (uType) {
        case 1: iv = w != 0; break;
        case 2: iv = static_cast<int8_t>(w & 0xFF); break;
        case 3: iv = static_cast<uint8_t>(w & 0xFF); break;
        case 4: iv = static_cast<int16_t>(w & 0xFFFF); break;
        case 5: iv = static_cast<uint16_t>(w & 0xFFFF); break;
        default: iv = static_cast<int32_t>(w); break;
        }
        if (uType == 10) {
            float f;
            std::memcpy(&f, &w, 4);
            std::snprintf(b, sizeof b, "%#.7g", static_cast<double>(f));
        } else {
            std::snprintf(b, sizeof b, "%d", iv);
        }
        out = b;
        return true;
    }
    case 11: case 12: {
        const size_t width = uType == 11 ? 32 : 256;
        const size_t k = n < width ? n : width;
        out.assign(reinterpret_cast<const char*>(p), k);
        out.resize(std::strlen(out.c_str()));
        for (char& c : out)
            if (c == '\r' || c == '\n') c = ' ';
        return true;
    }
    case 15: case 16: case 17: {
        if (n < 8) return false;
        const uint64_t v = le(8);
        if (uType == 15) {
            double d;
            std::memcpy(&d, &v, 8);
            std::snprintf(b, sizeof b, "%.17g", d);
        } else if (uType == 16) {
            std::snprintf(b, sizeof b, "%lld", static_cast<long long>(v));
        } else {
            std::snprintf(b, sizeof b, "%llu", static_cast<unsigned long long>(v));
        }
        out = b;
        return true;
    }
    default: return false;
    }
}

// One record line as the writer puts it, line end included: the time in
// seconds, or in milliseconds (the seconds and three digits) for a file of
// millisecond times. The name gets the same line-end rule as texts.
inline std::string sCsvRecordLine(uint32_t uSeconds, uint32_t uMillis, bool bEpochMS, std::string_view sName,
                                  int iDelivered, int iGoodQuality, uint32_t uType, std::string_view sValue) {
    char t[32];
    if (bEpochMS) std::snprintf(t, sizeof t, "%u%03u,", uSeconds, uMillis % 1000);
    else std::snprintf(t, sizeof t, "%u,", uSeconds);
    std::string s = t;
    for (char c : sName) s += (c == '\r' || c == '\n') ? ' ' : c;
    char f[40];
    std::snprintf(f, sizeof f, ",%d,%d,%u,", iDelivered, iGoodQuality, uType);
    s += f;
    s += sValue;
    s += '\n';
    return s;
}

// The RTU's history marker (through sSysPath).
inline std::string sCsvTimePath(uint16_t uChan, uint16_t uRtu) {
    char b[96];
    std::snprintf(b, sizeof b, "/usr/saltrune/bin/zoneinfo/%02u_%05u.tim", uChan, uRtu);
    return sSysPath(b);
}

inline bool bReadCsvTime(const std::string& sPath, uint32_t& uTime) {
    std::FILE* f = std::fopen(sPath.c_str(), "r");
    if (!f) return false;
    unsigned v = 0;
    const bool ok = std::fscanf(f, "%u", &v) == 1;
    std::fclose(f);
    if (ok) uTime = v;
    return ok;
}

// Written under a hidden name first, so a crash never leaves half a marker.
inline bool bWriteCsvTime(const std::string& sPath, uint32_t uTime, bool bNewline) {
    const size_t slash = sPath.rfind('/');
    const std::string tmp =
        slash == std::string::npos ? "." + sPath : sPath.substr(0, slash + 1) + "." + sPath.substr(slash + 1);
    std::FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f) return false;
    const bool ok = std::fprintf(f, bNewline ? "%u\n" : "%u", uTime) > 0;
    if (std::fclose(f) != 0 || !ok || std::rename(tmp.c_str(), sPath.c_str()) != 0) {
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

// ------------------------------------------------------------------ readers
// What the history publishers share when they replay these files: line
// reads, the time rule, and the search for the first record still due over
// the daily files of an RTU. Files are only read, never changed.

inline constexpr int64_t CSV_DAY = 86400;
inline constexpr long CSV_SMALL_FILE = 9499;   // above: searched from its tail, then by halves
inline constexpr long CSV_HEADER_ONLY = 79;    // at or below: nothing but a header
inline constexpr long CSV_TAIL_WINDOW = 512;
inline constexpr size_t CSV_HEAD_LINE = 399;
inline constexpr size_t CSV_SCAN_LINE = 398;

// One line as fgets would give it into a buffer of max + 1 bytes: at most
// max bytes, the newline kept. False at end of file.
inline bool bReadCsvLine(std::FILE* f, size_t max, std::string& line) {
    line.clear();
    int c;
    while (line.size() < max && (c = getc_unlocked(f)) != EOF) {
        line += static_cast<char>(c);
        if (c == '\n') break;
    }
    return !line.empty();
}

// The second of a line's leading number: milliseconds in a millisecond file,
// and in any file when the number does not fit 32 bits.
inline uint32_t uCsvLineTime(std::string_view line, bool bMs) {
    const int64_t v = lLeadingDecimal(line);
    if (bMs || v > 4294967295LL) return static_cast<uint32_t>(v / 1000);
    return static_cast<uint32_t>(v);
}

// Two times fall on one day when they name the same daily file.
inline bool bSameCsvDay(int64_t a, int64_t b) { return sCsvPath(0, 0, "", "", a) == sCsvPath(0, 0, "", "", b); }

// The search's notes, for the caller's log in its own words.
enum class CsvNote {
    Jump1,             // a = last time, b = now: continuing on the same day
    Jump86390,         // a = last time, b = now: continuing on the next day
    PickLastDay,       // a = start time, b = now
    DayPath,           // a = budget left, s = path about to be tried
    Opened,            // a = budget left, s = path
    Exhausted,         // a = last time (now)
    Future,            // a = next time tried, b = now
    MarkerNotWritten,  // s = marker path
    MsFile,            // s = path
    SmallFile,         // a = size, b = day time
    HeaderOnly,        // a = size
    SmallFound,        // a = record time, b = last time
    SmallNone,         // a = now, b = day time
    TailPassed,        // a = bytes from the end passed over (header lines or a damaged tail)
    BottomTooOld,      // a = time of the last record, b = last time
    FinishedCatchingUp,// a = now, b = next day time
    BinarySearch,      // a = last time
    SearchEof,         // a = last time
    TopOfFile,         // a = record time, b = last time
    ProbesOut,         // a = now
    Found,             // a = record time, b = last time, c = offset, d = half
};

class CsvSearchHooks {
public:
    virtual ~CsvSearchHooks() = default;
    virtual void vNote(CsvNote, int64_t a, int64_t b, int64_t c, int64_t d, std::string_view s) {}
    // Once per day examined (the bridge serves its broker connection here).
    virtual void vEachDay() {}
};

// One RTU's replay position. The search fills sCsvFile with the last path
// tried and leaves the found file open in pFile, positioned at or shortly
// before the first due record.
struct CsvCursor {
    uint16_t uChan = 0, uRtu = 0;
    std::string sChanName, sRtuName;
    uint32_t ulLastCsvTime = 0;
    std::string sCsvFile;
    std::FILE* pFile = nullptr;
    int iProbes = 63;  // budget of the binary search
};

namespace detail {

// The size of an open file; its position is kept.
inline long lCsvFileSize(std::FILE* f) {
    const long at = std::ftell(f);
    if (at < 0 || std::fseek(f, 0, SEEK_END) != 0) return 0;
    const long n = std::ftell(f);
    std::fseek(f, at, SEEK_SET);
    return n < 0 ? 0 : n;
}

// Whether the last records of a large file reach the last time. A tail that
// yields no record (only header lines, or zero bytes after a power loss) is
// passed over by moving the window back; the file is not changed.
inline bool bBottomDue(const CsvCursor& st, std::FILE* f, long size, bool bMs, CsvSearchHooks& h) {
    std::string line;
    for (long back = CSV_TAIL_WINDOW; back <= size + CSV_TAIL_WINDOW - 1; back += CSV_TAIL_WINDOW) {
        const long from = back > size ? 0 : size - back;
        std::fseek(f, from, SEEK_SET);
        if (from > 0) bReadCsvLine(f, CSV_SCAN_LINE, line);  // the partial line
        bool any = false;
        uint32_t t = 0;
        while (bReadCsvLine(f, CSV_SCAN_LINE, line)) {
            if (line[0] == 'E') continue;
            if (line[0] == '\0') break;  // the damaged tail
            any = true;
            t = uCsvLineTime(line, bMs);
            if (t >= st.ulLastCsvTime) return true;
        }
        if (any) {
            h.vNote(CsvNote::BottomTooOld, t, st.ulLastCsvTime, 0, 0, st.sCsvFile);
            return false;
        }
        h.vNote(CsvNote::TailPassed, back, 0, 0, 0, st.sCsvFile);
        if (from == 0) break;
    }
    return false;
}

// Positions a large file whose bottom holds due records: 1, 2 or 10, or 0
// with the file closed.
inline int16_t wPositionLarge(CsvCursor& st, std::FILE* f, long size, bool bMs, int64_t tNow, CsvSearchHooks& h) {
    std::string line;
    std::rewind(f);
    h.vNote(CsvNote::BinarySearch, st.ulLastCsvTime, 0, 0, 0, st.sCsvFile);
    long lo = 0;
    while (true) {
        lo = std::ftell(f);
        if (!bReadCsvLine(f, CSV_SCAN_LINE, line)) {
            h.vNote(CsvNote::SearchEof, st.ulLastCsvTime, 0, 0, 0, st.sCsvFile);
            std::fclose(f);
            return 0;
        }
        if (line[0] != 'E') break;
    }
    if (uCsvLineTime(line, bMs) >= st.ulLastCsvTime) {
        h.vNote(CsvNote::TopOfFile, uCsvLineTime(line, bMs), st.ulLastCsvTime, 0, 0, st.sCsvFile);
        std::rewind(f);
        st.pFile = f;
        return bMs ? 10 : 2;
    }
    long hi = size, half = size / 2, mid = size / 2;
    uint32_t t = 0;
    int probes = 0;
    for (; probes < st.iProbes; ++probes) {
        std::fseek(f, mid > 98 ? mid - 99 : 0, SEEK_SET);
        bReadCsvLine(f, CSV_SCAN_LINE, line);
        bReadCsvLine(f, CSV_SCAN_LINE, line);
        if (lLeadingDecimal(line) == 0) bReadCsvLine(f, CSV_SCAN_LINE, line);
        t = uCsvLineTime(line, bMs);
        if (t < st.ulLastCsvTime) lo = mid > 400 ? mid - 400 : 0;
        else hi = mid;
        half = (hi - lo) / 2;
        mid = lo + half;
        if (half < 2000) break;
    }
    if (probes == st.iProbes) {
        st.ulLastCsvTime = static_cast<uint32_t>(tNow);
        h.vNote(CsvNote::ProbesOut, tNow, 0, 0, 0, st.sCsvFile);
        std::fclose(f);
        return 0;
    }
    // At lo stands a partial line, a header or a record older than the last time.
    std::fseek(f, lo, SEEK_SET);
    bReadCsvLine(f, CSV_SCAN_LINE, line);
    h.vNote(CsvNote::Found, t, st.ulLastCsvTime, lo, half, st.sCsvFile);
    st.pFile = f;
    return bMs ? 10 : 1;
}

}  // namespace detail

// `wLookForCSVs`: from maxDays back (0: continuing after the last time),
// the first daily file that holds a record at or after st.ulLastCsvTime.
// Results: 0 nothing due (no file left open), 1 found (seconds file or a
// small file), 2 the first record of a seconds file is due, 10 found or
// first record due in a millisecond file. Budget: maxDays * 3 / 2 days, at
// least enough to reach today (7 when continuing). Running out of days or reaching the future moves the
// last time to now (the marker is written when the future is reached).
inline int16_t wSearchCsvDays(CsvCursor& st, int maxDays, int64_t tNow, CsvSearchHooks& h) {
    st.pFile = nullptr;
    int counter;
    int64_t fileTime;
    if (maxDays > 0) {
        // Never fewer days than reach from the first one to today: one or two days back must reach today.
        counter = maxDays * 3 / 2 > maxDays + 2 ? maxDays * 3 / 2 : maxDays + 2;
        fileTime = tNow - static_cast<int64_t>(maxDays) * CSV_DAY;
    } else {
        counter = 7;
        if (bSameCsvDay(tNow, st.ulLastCsvTime)) {
            fileTime = static_cast<int64_t>(st.ulLastCsvTime) + 3600;
            h.vNote(CsvNote::Jump1, st.ulLastCsvTime, tNow, 0, 0, {});
        } else {
            fileTime = static_cast<int64_t>(st.ulLastCsvTime) + 86390;
            h.vNote(CsvNote::Jump86390, st.ulLastCsvTime, tNow, 0, 0, {});
        }
    }
    if (static_cast<int64_t>(st.ulLastCsvTime) > fileTime + CSV_DAY) {
        fileTime = static_cast<int64_t>(st.ulLastCsvTime) - 86397;
        h.vNote(CsvNote::PickLastDay, fileTime, tNow, 0, 0, {});
    }
    std::string line;
    while (true) {
        h.vEachDay();
        if (--counter <= 0) {
            st.ulLastCsvTime = static_cast<uint32_t>(tNow);
            h.vNote(CsvNote::Exhausted, st.ulLastCsvTime, 0, 0, 0, {});
            return 0;
        }
        st.sCsvFile = sCsvPath(st.uChan, st.uRtu, st.sChanName, st.sRtuName, fileTime);
        h.vNote(CsvNote::DayPath, counter, 0, 0, 0, st.sCsvFile);
        std::FILE* f = std::fopen(st.sCsvFile.c_str(), "r");
        if (!f) {
            const int64_t prev = fileTime;
            fileTime += CSV_DAY;
            if (prev <= tNow) continue;
            h.vNote(CsvNote::Future, fileTime, tNow, 0, 0, {});
            st.ulLastCsvTime = static_cast<uint32_t>(tNow);
            const std::string marker = sCsvTimePath(st.uChan, st.uRtu);
            if (!bWriteCsvTime(marker, st.ulLastCsvTime, false)) h.vNote(CsvNote::MarkerNotWritten, 0, 0, 0, 0, marker);
            return 0;
        }
        h.vNote(CsvNote::Opened, counter, 0, 0, 0, st.sCsvFile);
        bReadCsvLine(f, CSV_HEAD_LINE, line);
        const bool bMs = line.find("EpochTimeMS") != std::string::npos;
        if (bMs) h.vNote(CsvNote::MsFile, 0, 0, 0, 0, st.sCsvFile);
        const long size = detail::lCsvFileSize(f);
        if (size <= CSV_SMALL_FILE) {
            h.vNote(CsvNote::SmallFile, size, fileTime, 0, 0, st.sCsvFile);
            if (size <= CSV_HEADER_ONLY) {
                h.vNote(CsvNote::HeaderOnly, size, 0, 0, 0, st.sCsvFile);
            } else {
                std::rewind(f);
                while (bReadCsvLine(f, CSV_SCAN_LINE, line)) {
                    if (line[0] == 'E') continue;
                    const uint32_t t = uCsvLineTime(line, bMs);
                    if (t < st.ulLastCsvTime) continue;
                    std::rewind(f);
                    h.vNote(CsvNote::SmallFound, t, st.ulLastCsvTime, 0, 0, st.sCsvFile);
                    st.pFile = f;
                    return 1;  // from its start: the header line tells the replay the unit
                }
                h.vNote(CsvNote::SmallNone, tNow, fileTime, 0, 0, st.sCsvFile);
            }
        } else if (detail::bBottomDue(st, f, size, bMs, h)) {
            return detail::wPositionLarge(st, f, size, bMs, tNow, h);
        }
        std::fclose(f);
        const int64_t prev = fileTime;
        fileTime += CSV_DAY;
        if (prev > tNow) {
            h.vNote(CsvNote::FinishedCatchingUp, tNow, fileTime, 0, 0, {});
            return 0;
        }
    }
}


}  // namespace saltrune::snf
