// History replay from the store-and-forward CSV files. The files are only
// read: progress is kept in the RTU's .tim marker alone.
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>

#include "json_docs.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/json_text.hpp"
#include "saltrune/sys_path.hpp"

namespace jsondocs {

namespace {

using saltrune::snf::lLeadingDecimal;

constexpr int64_t DAY = 86400;
constexpr long SMALL_FILE = 9499, HEADER_ONLY = 79, TAIL_WINDOW = 512;
constexpr size_t HEAD_LINE = 399, SCAN_LINE = 398, REPLAY_LINE = 510;

// One line as fgets would give it into a buffer of max + 1 bytes: at most
// max bytes, the newline kept. False at end of file.
bool bReadLine(std::FILE* f, size_t max, std::string& line) {
    line.clear();
    int c;
    while (line.size() < max && (c = std::fgetc(f)) != EOF) {
        line += static_cast<char>(c);
        if (c == '\n') break;
    }
    return !line.empty();
}

// The second of a line's leading number in a file of the given unit.
uint32_t uLineTime(std::string_view line, bool bMs) {
    const int64_t v = lLeadingDecimal(line);
    if (bMs || v > 4294967295LL) return static_cast<uint32_t>(v / 1000);
    return static_cast<uint32_t>(v);
}

long lFileSize(std::FILE* f) {
    struct stat sb {};
    return fstat(fileno(f), &sb) == 0 ? static_cast<long>(sb.st_size) : 0;
}

// The channel's name: the first printable run of the channel's configuration
// file, as `strings` would print it first (read here, no shell).
std::string sChannelName(uint16_t uChan) {
    char rel[64];
    std::snprintf(rel, sizeof rel, "/usr/saltrune/config/Channel%02u.1.cfg", uChan);
    std::ifstream in(saltrune::sSysPath(rel), std::ios::binary);
    if (!in) return "Master_Channel";
    std::string run, name;
    char c;
    while (in.get(c)) {
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 0x20 && u < 0x7F) || u == '\t') {
            run += c;
            continue;
        }
        if (run.size() >= 4) break;
        run.clear();
    }
    if (run.size() < 4) return "Master_Channel";
    name = run.substr(0, HEAD_LINE);
    if (!name.empty() && static_cast<unsigned char>(name.back()) <= 0x20) name.pop_back();
    for (char& ch : name)
        if (ch == ' ') ch = '_';
    return name.substr(0, 15);
}

// Names go into a single path level: '/' would leave it.
std::string sLevelSafe(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c == '/') c = '~';
    return out;
}

enum class Scan { Found, NextDay };

// The bottom of a large file: the first line at or after ulLastCsvTime
// among the last lines. A tail that yields no line (zero bytes after a power
// loss) is passed over by moving the window back; the file is not changed.
Scan eScanBottom(std::FILE* f, long size, bool bMs, uint32_t uLast) {
    std::string line;
    for (long back = TAIL_WINDOW; back <= size; back += TAIL_WINDOW) {
        std::fseek(f, size - back, SEEK_SET);
        bReadLine(f, SCAN_LINE, line);  // the partial line
        bool any = false;
        uint32_t t = 0;
        while (bReadLine(f, SCAN_LINE, line)) {
            if (line[0] == 'E') continue;
            if (line[0] == '\0') break;  // the damaged tail
            any = true;
            t = uLineTime(line, bMs);
            if (t >= uLast) return Scan::Found;
        }
        if (any) {
            vVxDiagLog(4, "File Bottom too old %u/%u", t, uLast);
            return Scan::NextDay;
        }
        vVxDiagLog(5, "===> Passing over an unreadable tail of %ld bytes", back);
    }
    return Scan::NextDay;
}

// Positions a large file whose bottom holds due records. Result 1, 2 or
// 10; 0 with the file closed when it holds no data line.
int16_t wPositionLarge(HistoryState& st, std::FILE* f, long size, bool bMs, int64_t tNow) {
    std::string line;
    std::rewind(f);
    vVxDiagLog(4, "Doing Binary Time Search %u", st.ulLastCsvTime);
    long lo = 0;
    while (true) {
        lo = std::ftell(f);
        if (!bReadLine(f, SCAN_LINE, line)) {
            vVxDiagLog(4, "EpochTime srch got EOF %c/%u", '?', st.ulLastCsvTime);
            std::fclose(f);
            return 0;
        }
        if (line[0] != 'E') break;
    }
    if (uLineTime(line, bMs) >= st.ulLastCsvTime) {
        vVxDiagLog(4, "Top of file has necessary Time %u/%u", uLineTime(line, bMs), st.ulLastCsvTime);
        std::rewind(f);
        st.pCsvFile = f;
        return bMs ? 10 : 2;
    }
    long hi = size, half = size / 2, mid = size / 2;
    uint32_t t = 0;
    int probes = 0;
    for (; probes < 63; ++probes) {
        std::fseek(f, mid > 98 ? mid - 99 : 0, SEEK_SET);
        bReadLine(f, SCAN_LINE, line);
        bReadLine(f, SCAN_LINE, line);
        int64_t v = lLeadingDecimal(line);
        if (v == 0 && bReadLine(f, SCAN_LINE, line)) v = lLeadingDecimal(line);
        t = bMs ? static_cast<uint32_t>(v / 1000) : static_cast<uint32_t>(v);
        if (t < st.ulLastCsvTime) lo = mid > 400 ? mid - 400 : 0;
        else hi = mid;
        half = (hi - lo) / 2;
        mid = lo + half;
        if (half < 2000) break;
    }
    if (probes == 63) {
        st.ulLastCsvTime = static_cast<uint32_t>(tNow);
        std::fclose(f);
        return 0;
    }
    std::fseek(f, lo, SEEK_SET);
    bReadLine(f, SCAN_LINE, line);
    vVxDiagLog(4, "Found %u/%u sec at FilePtr=%ld/%ld", t, st.ulLastCsvTime, lo, half);
    st.pCsvFile = f;
    return bMs ? 10 : 1;
}

int16_t wLook(HistoryState& st, int16_t maxDays, int64_t tNow) {
    int counter;
    int64_t fileTime;
    if (maxDays != 0) {
        counter = maxDays * 3 / 2;
        fileTime = tNow - static_cast<int64_t>(maxDays) * DAY;
    } else {
        counter = 7;
        std::tm n {}, l {};
        const time_t tn = tNow, tl = st.ulLastCsvTime;
        gmtime_r(&tn, &n);
        gmtime_r(&tl, &l);
        if (n.tm_mday == l.tm_mday && n.tm_mon == l.tm_mon) {
            fileTime = static_cast<int64_t>(st.ulLastCsvTime) + 3600;
            vVxDiagLog(5, "?? JUMP 00001 %d/%d-%d/%d %u/%u", n.tm_mon + 1, l.tm_mon + 1, n.tm_mday, l.tm_mday,
                       st.ulLastCsvTime, static_cast<uint32_t>(tNow));
        } else {
            fileTime = static_cast<int64_t>(st.ulLastCsvTime) + 86390;
            vVxDiagLog(5, "??? JUMP 86390 %d/%d-%d/%d %u/%u", n.tm_mon + 1, l.tm_mon + 1, n.tm_mday, l.tm_mday,
                       st.ulLastCsvTime, static_cast<uint32_t>(tNow));
        }
    }
    if (static_cast<int64_t>(st.ulLastCsvTime) > fileTime + DAY) {
        fileTime = static_cast<int64_t>(st.ulLastCsvTime) - 86397;
        vVxDiagLog(4, "Pick File Time in last Day %" PRId64 "/%" PRId64, fileTime, tNow);
    }
    if (st.sChanName.empty()) st.sChanName = sChannelName(st.uChan);

    std::string line;
    while (true) {
        if (--counter <= 0) {
            st.ulLastCsvTime = static_cast<uint32_t>(tNow);
            vVxDiagLog(5, "Exhausted MaxLoops @ %u seconds", st.ulLastCsvTime);
            return 0;
        }
        st.sCsvFile = sSnfCsvPath(st.uChan, st.uRtu, st.sChanName, st.sRtuName, fileTime);
        std::FILE* f = std::fopen(st.sCsvFile.c_str(), "r");
        if (!f) {
            const int64_t prev = fileTime;
            fileTime += DAY;
            if (prev <= tNow) continue;
            vVxDiagLog(4, "Calculated next HIST in the Future %" PRId64 "/%" PRId64, fileTime, tNow);
            st.ulLastCsvTime = static_cast<uint32_t>(tNow);
            bWriteCsvTime(sRtuCsvTimePath(st.uChan, st.uRtu), st.ulLastCsvTime, false);
            return 0;
        }
        vVxDiagLog(5, "MaxLoop=%d Opened %s", counter, st.sCsvFile.c_str());
        bReadLine(f, HEAD_LINE, line);
        const bool bMs = line.find("EpochTimeMS") != std::string::npos;
        if (bMs) vVxDiagLog(5, "64bit TImes");
        const long size = lFileSize(f);
        Scan e = Scan::NextDay;
        if (size <= SMALL_FILE) {
            vVxDiagLog(5, "Very Small File %ld bytes %" PRId64, size, fileTime);
            if (size <= HEADER_ONLY) {
                vVxDiagLog(4, "Header Only File %ld bytes", size);
            } else {
                std::rewind(f);
                bool found = false;
                while (bReadLine(f, SCAN_LINE, line)) {
                    if (line[0] == 'E') continue;
                    const uint32_t t = uLineTime(line, bMs);
                    if (t < st.ulLastCsvTime) continue;
                    std::rewind(f);
                    vVxDiagLog(5, "SmallFile has %u/%u Times", t, st.ulLastCsvTime);
                    found = true;
                    break;
                }
                if (found) {
                    st.pCsvFile = f;
                    return 1;
                }
                vVxDiagLog(5, "pReadPtr == NULL lTmp1=%" PRId64 "/%" PRId64, tNow, fileTime);
            }
        } else {
            e = eScanBottom(f, size, bMs, st.ulLastCsvTime);
            if (e == Scan::Found) return wPositionLarge(st, f, size, bMs, tNow);
        }
        std::fclose(f);
        const int64_t prev = fileTime;
        fileTime += DAY;
        if (prev > tNow) {
            vVxDiagLog(4, "Finished catching up %" PRId64 "/%" PRId64, tNow, fileTime);
            return 0;
        }
    }
}

std::string sMember(const CsvRecord& r) {
    const int64_t n = lLeadingDecimal(r.sValue);  // types 1 to 9: a 32-bit decimal
    std::string v;
    switch (r.iType) {
    case 1: v = static_cast<int32_t>(n) ? "true" : "false"; break;
    case 2: v = std::to_string(static_cast<int8_t>(n)); break;
    case 3: v = std::to_string(static_cast<uint8_t>(n)); break;
    case 4: v = std::to_string(static_cast<int16_t>(n)); break;
    case 5: v = std::to_string(static_cast<uint16_t>(n)); break;
    case 8: v = std::to_string(static_cast<int32_t>(n)); break;
    case 9: v = std::to_string(static_cast<uint32_t>(n)); break;
    case 10: v = saltrune::sJsonReal(std::strtod(r.sValue.c_str(), nullptr), saltrune::JsonReal::Real32); break;
    case 15: v = saltrune::sJsonReal(std::strtod(r.sValue.c_str(), nullptr), saltrune::JsonReal::Real64Seven); break;
    case 11:
    case 12: {
        // Cut at the first control byte of the second half (the line end).
        std::string s = r.sValue;
        for (size_t i = s.size() / 2; i < s.size(); ++i)
            if (static_cast<unsigned char>(s[i]) < 0x20) {
                s.resize(i);
                break;
            }
        v = "\"" + saltrune::sJsonEscaped(s) + "\"";
        break;
    }
    // Read as numbers so a damaged value cannot break the document.
    case 16: v = saltrune::sJsonSigned(std::strtoll(r.sValue.c_str(), nullptr, 10)); break;
    case 17: v = saltrune::sJsonUnsigned(std::strtoull(r.sValue.c_str(), nullptr, 10)); break;
    default: return {};
    }
    return "\"" + saltrune::sJsonEscaped(r.sName) + "\": " + v;
}

}  // namespace

bool bWriteCsvTime(const std::string& sPath, uint32_t uTime, bool bNewline) {
    if (saltrune::snf::bWriteCsvTime(sPath, uTime, bNewline)) return true;
    vVxDiagLog(4, "ERROR: cannot write %s", sPath.c_str());
    return false;
}

int16_t wLookForCSVs(HistoryState& st, int16_t maxDays, int64_t tNow) {
    st.pCsvFile = nullptr;
    const int16_t r = wLook(st, maxDays, tNow);
    if (r == 0 && st.pCsvFile) {
        std::fclose(st.pCsvFile);
        st.pCsvFile = nullptr;
    }
    st.fUseMSec = r >= 3;
    // The time unit is the file's own: a file of second times after one of milliseconds reads as seconds.
    st.fEpochMS = st.fUseMSec;
    return r;
}

bool bOpenHistoryFile(HistoryState& st, const std::string& sPath) {
    if (st.pCsvFile) return false;
    std::FILE* f = std::fopen(sPath.c_str(), "r");
    if (!f) {
        vVxDiagLog(4, "ERROR: cannot open %s", sPath.c_str());
        return false;
    }
    st.pCsvFile = f;
    st.sCsvFile = sPath;
    st.wHistSeqNumb = 0;
    st.fUseMSec = false;
    st.fEpochMS = false;  // the header line tells
    return true;
}

HistoryDocument xHistoryDocument(HistoryState& st, std::string_view sGateway, int64_t tNow) {
    HistoryDocument doc;
    vVxDiagLog(4, "Hist_Msg RTU=%u @ %u seconds", st.uRtu, st.ulLastCsvTime);
    std::string text = "{\n\t\"gwName\":\"" + saltrune::sJsonEscaped(sGateway) + "\",\n\t\"devName\":\"" +
                       saltrune::sJsonEscaped(st.sRtuName) + "\",\n\t\"SeqNumb\":" + std::to_string(st.wHistSeqNumb) +
                       ",\n\t\"h\": {\n\t";
    ++st.wHistSeqNumb;
    if (st.fUseMSec) st.fEpochMS = true;
    bool bGroup = false, bMember = false;
    uint64_t lPrevKey = 0;
    std::string line;
    while (st.pCsvFile && doc.lCount < HISTORY_RECORDS_MAX) {
        if (!bReadLine(st.pCsvFile, REPLAY_LINE, line)) {
            vVxDiagLog(4, "Closing CSV Buffer after %d RBEs", doc.lCount);
            std::fclose(st.pCsvFile);
            st.pCsvFile = nullptr;
            const std::string done = st.sCsvFile;
            wLookForCSVs(st, 0, tNow);
            if (st.pCsvFile && st.sCsvFile == done) {
                std::fclose(st.pCsvFile);
                st.pCsvFile = nullptr;
            }
            break;
        }
        if (line[0] == 'E') {
            if (line.find("EpochTimeMS") != std::string::npos) st.fEpochMS = true;
            continue;
        }
        CsvRecord r;
        if (!bParseCsvLine(line, st.fEpochMS, r)) continue;
        if (r.iDelivered != 0 || r.uSeconds < st.ulLastCsvTime) {
            if (r.uSeconds > st.ulLastCsvTime) st.ulLastCsvTime = r.uSeconds;
            continue;
        }
        st.ulLastCsvTime = r.uSeconds;
        const uint64_t key = st.fEpochMS ? static_cast<uint64_t>(r.uSeconds) * 1000 + r.uMillis : r.uSeconds;
        if (!bGroup || key != lPrevKey) {
            if (bGroup) text += "\n\t},";
            std::tm d {};
            const time_t t = r.uSeconds;
            gmtime_r(&t, &d);
            char b[80];
            std::snprintf(b, sizeof b, "\n\t\"%4d-%02d-%02dT%02d:%02d:%02d.%03uZ\": {", d.tm_year + 1900, d.tm_mon + 1,
                          d.tm_mday, d.tm_hour, d.tm_min, d.tm_sec, st.fEpochMS ? r.uMillis : 0u);
            text += b;
            bGroup = true;
            bMember = false;
            lPrevKey = key;
        }
        ++doc.lCount;
        const std::string m = sMember(r);
        if (m.empty()) continue;
        if (bMember) text += ',';
        text += "\n\t\t" + m;
        bMember = true;
    }
    if (doc.lCount == 0) {
        vVxDiagLog(5, "ZERO HISTORICAL RBES BEING PROCESSED in <%s>!!!", st.sCsvFile.c_str());
        return doc;
    }
    vVxDiagLog(5, "Processed(B) %d HIST %s", doc.lCount, st.sCsvFile.c_str());
    doc.sText = text + "\n\t\t}\n\t}\n}\n";
    return doc;
}

bool bHistoryDelivered(HistoryState& st) {
    ++st.ulLastCsvTime;
    return bWriteCsvTime(sRtuCsvTimePath(st.uChan, st.uRtu), st.ulLastCsvTime, true);
}

bool bRemoveWorkFile(const std::string& sPath) {
    if (::unlink(sPath.c_str()) == 0) return true;
    vVxDiagLog(4, "ERROR: cannot remove %s", sPath.c_str());
    return false;
}

std::string sHistoryWorkPath(std::string_view sHistTopic, int iInstance, std::string_view sGateway,
                             std::string_view sChanName, std::string_view sRtuName) {
    const std::string chan = sLevelSafe(sChanName), rtu = sLevelSafe(sRtuName), gw = sLevelSafe(sGateway);
    std::string name;
    if (!sHistTopic.empty()) {
        name = std::string(sHistTopic);
        for (char& c : name)
            if (c == '/') c = '~';
        vReplaceString(name, "${DEV}", rtu);
        vReplaceString(name, "${RTU}", rtu);
        vReplaceString(name, "${CHAN}", chan);
    } else {
        name = "JSON~HIST~" + std::to_string(iInstance) + "~" + gw + "~" + chan + "~" + rtu + "~json_txt";
    }
    return saltrune::sSysPath("/tmp/saltrune/" + name);
}

}  // namespace jsondocs
