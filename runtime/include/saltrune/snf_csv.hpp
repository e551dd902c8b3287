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

}  // namespace saltrune::snf
