// The store-and-forward files of an RTU, shared by their writer and the
// history publishers that replay them. Header-only.
//
// SnfCsvFile: /tmp/sdcard1/SNF<cc>_<rrrrr>/<channel>~<RTU>~<YYYYMMDD>.csv,
// blanks in the names written as '_'. The first line is a header:
//   "EpochTime,RegAddr_OR_TagName,Delivered,GoodQuality,DataType,Value"    times in seconds
//   "EpochTimeMS,RegAddr_OR_TagName,Delivered,GoodQuality,DataType,Value"  times in milliseconds
// then one line per stored point, in time order:
//   time, register as five digits or tag name, Delivered 0/1, GoodQuality 0/1, PointDataType, value
// The value is the text after the last comma (a text value may hold commas).
//
// RtuCsvTimeFile: /usr/saltrune/bin/zoneinfo/<cc>_<rrrrr>.tim, one unsigned
// decimal: the epoch second of the last history record delivered.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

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
    std::string sValue;  // after the last comma, line end removed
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
    std::string_view v = line.substr(line.rfind(',') + 1);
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

// The daily file of an RTU for the UTC date of tTime (through sSysPath).
inline std::string sCsvPath(uint16_t uChan, uint16_t uRtu, std::string_view sChanName, std::string_view sRtuName,
                            int64_t tTime) {
    std::tm d {};
    const time_t t = tTime;
    gmtime_r(&t, &d);
    char b[512];
    std::snprintf(b, sizeof b, "/tmp/sdcard1/SNF%02u_%05u/%s~%s~%04d%02d%02d.csv", uChan, uRtu,
                  sCsvNamePart(sChanName).c_str(), sCsvNamePart(sRtuName).c_str(), d.tm_year + 1900, d.tm_mon + 1,
                  d.tm_mday);
    return sSysPath(b);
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
