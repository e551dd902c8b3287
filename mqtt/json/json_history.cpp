// History replay from the store-and-forward CSV files. The files are only
// read: progress is kept in the RTU's .tim marker alone.

#include <cerrno>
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

// Longest pieces taken from a file: HEAD_LINE caps the printable run kept from a channel
// configuration file, REPLAY_LINE is the limit given to the reader for each CSV line.
constexpr size_t HEAD_LINE = 399, REPLAY_LINE = 510;

bool bReadLine(std::FILE* f, size_t max, std::string& line) { return saltrune::snf::bReadCsvLine(f, max, line); }

// The channel's name: the first printable run of the channel's configuration
// file, as `strings` would print it first (read here, no shell).
std::string sChannelName(uint16_t uChan) {
    char rel[64];
    // The number is padded to two digits, so channel 3 reads Channel03.1.cfg. An unreadable file
    // yields the fallback name instead of an error.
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
        // A byte outside the printable set ends a run. Four characters or more make it the name; a
        // shorter run is thrown away and the scan goes on behind it.
        if (run.size() >= 4) break;
        run.clear();
    }
    // Also reached at end of file, where a run that no other byte closed still counts if it is
    // long enough.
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

// The search's notes in this publisher's words.
class JsonSearchLog : public saltrune::snf::CsvSearchHooks {
public:
    // The meaning of a to d and s depends on the note, so each case casts its arguments to what
    // its format string expects.
    void vNote(saltrune::snf::CsvNote e, int64_t a, int64_t b, int64_t c, int64_t d, std::string_view s) override {
        using saltrune::snf::CsvNote;
        // A string_view need not end in NUL, which %s relies on, hence the copy.
        const std::string path(s);
        const auto u = [](int64_t v) { return static_cast<uint32_t>(v); };
        switch (e) {
        case CsvNote::Jump1:
        case CsvNote::Jump86390: {
            std::tm n {}, l {};
            // In the two jump lines the month and day pairs show b before a, while the raw seconds
            // at the end show a before b.
            const time_t tn = b, tl = a;
            gmtime_r(&tn, &n);
            gmtime_r(&tl, &l);
            vVxDiagLog(5, e == CsvNote::Jump1 ? "?? JUMP 00001 %d/%d-%d/%d %u/%u" : "??? JUMP 86390 %d/%d-%d/%d %u/%u",
                       n.tm_mon + 1, l.tm_mon + 1, n.tm_mday, l.tm_mday, u(a), u(b));
            break;
        }
        case CsvNote::PickLastDay: vVxDiagLog(4, "Pick File Time in last Day %" PRId64 "/%" PRId64, a, b); break;
        case CsvNote::Exhausted: vVxDiagLog(5, "Exhausted MaxLoops @ %u seconds", u(a)); break;
        case CsvNote::Future: vVxDiagLog(4, "Calculated next HIST in the Future %" PRId64 "/%" PRId64, a, b); break;
        case CsvNote::MarkerNotWritten: vVxDiagLog(4, "ERROR: cannot write %s", path.c_str()); break;
        case CsvNote::Opened: vVxDiagLog(5, "MaxLoop=%d Opened %s", static_cast<int>(a), path.c_str()); break;
        case CsvNote::MsFile: vVxDiagLog(5, "64bit TImes"); break;
        case CsvNote::SmallFile: vVxDiagLog(5, "Very Small File %ld bytes %" PRId64, static_cast<long>(a), b); break;
        case CsvNote::HeaderOnly: vVxDiagLog(4, "Header Only File %ld bytes", static_cast<long>(a)); break;
        case CsvNote::SmallFound: vVxDiagLog(5, "SmallFile has %u/%u Times", u(a), u(b)); break;
        case CsvNote::SmallNone: vVxDiagLog(5, "pReadPtr == NULL lTmp1=%" PRId64 "/%" PRId64, a, b); break;
        case CsvNote::TailPassed:
            vVxDiagLog(5, "===> Passing over an unreadable tail of %ld bytes", static_cast<long>(a));
            break;
        case CsvNote::BottomTooOld: vVxDiagLog(4, "File Bottom too old %u/%u", u(a), u(b)); break;
        case CsvNote::FinishedCatchingUp:
            vVxDiagLog(4, "Finished catching up %" PRId64 "/%" PRId64, a, b);
            break;
        case CsvNote::BinarySearch: vVxDiagLog(4, "Doing Binary Time Search %u", u(a)); break;
        case CsvNote::SearchEof: vVxDiagLog(4, "EpochTime srch got EOF %c/%u", '?', u(a)); break;
        case CsvNote::TopOfFile: vVxDiagLog(4, "Top of file has necessary Time %u/%u", u(a), u(b)); break;
        case CsvNote::Found:
            vVxDiagLog(4, "Found %u/%u sec at FilePtr=%ld/%ld", u(a), u(b), static_cast<long>(c), static_cast<long>(d));
            break;
        // These two notes are dropped on purpose of the switch: they produce no log line.
        case CsvNote::DayPath:
        case CsvNote::ProbesOut: break;
        }
    }
};

std::string sMember(const CsvRecord& r) {
    // The casts below narrow this to the point's width and wrap instead of clamping: 200 as type 2
    // is written as -56, 300 as type 3 as 44.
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
        // Starting at the middle leaves control bytes in the first half to the escaping. For
        // "ABCD" followed by CR LF the size is 6, the scan starts at index 3, and the CR at index
        // 4 cuts the text to "ABCD".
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
    // A type without a JSON form gives an empty string, which xHistoryDocument takes as a record
    // to count but not to write.
    default: return {};
    }
    return "\"" + saltrune::sJsonEscaped(r.sName) + "\": " + v;
}

}  // namespace

bool bWriteCsvTime(const std::string& sPath, uint32_t uTime, bool bNewline) {
    if (saltrune::snf::bWriteCsvTime(sPath, uTime, bNewline)) return true;
    // A unit without the marker folder keeps no marker: a notice, not news at every start.
    vVxDiagLog(errno == ENOENT ? 5 : 4, "ERROR: cannot write %s", sPath.c_str());
    return false;
}

// Copies the replay state into a search cursor, runs the shared search and copies the outcome
// back. The file handle in st is overwritten without being closed, so the caller closes and clears
// it first.
int16_t wLookForCSVs(HistoryState& st, int16_t maxDays, int64_t tNow) {
    // The configuration file is read once per RTU state; later searches reuse the stored name.
    if (st.sChanName.empty()) st.sChanName = sChannelName(st.uChan);
    saltrune::snf::CsvCursor c;
    c.uChan = st.uChan;
    c.uRtu = st.uRtu;
    c.sChanName = st.sChanName;
    c.sRtuName = st.sRtuName;
    c.ulLastCsvTime = st.ulLastCsvTime;
    c.iProbes = 63;
    JsonSearchLog log;
    const int16_t r = saltrune::snf::wSearchCsvDays(c, maxDays, tNow, log);
    st.ulLastCsvTime = c.ulLastCsvTime;
    st.sCsvFile = c.sCsvFile;
    st.pCsvFile = c.pFile;
    // Of the results 0, 1, 2 and 10, only 10 passes this test and marks a file with millisecond
    // times.
    st.fUseMSec = r >= 3;
    // The time unit is the file's own: a file of second times after one of milliseconds reads as seconds.
    st.fEpochMS = st.fUseMSec;
    return r;
}

bool bOpenHistoryFile(HistoryState& st, const std::string& sPath) {
    // An open file is refused, since replacing the handle would leak it. On success st owns the
    // new one. ulLastCsvTime is left alone, so xHistoryDocument still passes over records older
    // than it.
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

namespace {

// Whether a record still due in second uSecond follows the file's position;
// the position is left where it was.
bool bSecondGoesOn(HistoryState& st, uint32_t uSecond) {
    // The position is saved first because the look-ahead reads lines the next document still has
    // to see. If it cannot be told, the answer is false and nothing has been read.
    const long lPos = std::ftell(st.pCsvFile);
    if (lPos < 0) return false;
    // A local copy, so a header met while looking ahead does not change the unit in st.
    bool bEpochMS = st.fEpochMS;
    bool bOn = false;
    std::string line;
    while (bReadLine(st.pCsvFile, REPLAY_LINE, line)) {
        if (line[0] == 'E') {
            if (line.find("EpochTimeMS") != std::string::npos) bEpochMS = true;
            continue;
        }
        CsvRecord r;
        if (!bParseCsvLine(line, bEpochMS, r) || r.uSeconds < uSecond) continue;
        // The first later second ends the look-ahead, which relies on the file's lines being in
        // time order.
        if (r.uSeconds > uSecond) break;
        if (r.iDelivered == 0) {
            bOn = true;
            break;
        }
    }
    // The look-ahead may have run into the end of the file; its end and error marks are cleared
    // before the position is restored.
    std::clearerr(st.pCsvFile);
    std::fseek(st.pCsvFile, lPos, SEEK_SET);
    return bOn;
}

}  // namespace

HistoryDocument xHistoryDocument(HistoryState& st, std::string_view sGateway, int64_t tNow) {
    HistoryDocument doc;
    vVxDiagLog(4, "Hist_Msg RTU=%u @ %u seconds", st.uRtu, st.ulLastCsvTime);
    std::string text = "{\n\t\"gwName\":\"" + saltrune::sJsonEscaped(sGateway) + "\",\n\t\"devName\":\"" +
                       saltrune::sJsonEscaped(st.sRtuName) + "\",\n\t\"SeqNumb\":" + std::to_string(st.wHistSeqNumb) +
                       ",\n\t\"h\": {\n\t";
    // The number is used up even when the document turns out empty, and after 65535 it starts
    // again at 0.
    ++st.wHistSeqNumb;
    st.bSecondDue = false;
    if (st.fUseMSec) st.fEpochMS = true;
    bool bGroup = false, bMember = false;
    uint64_t lPrevKey = 0;
    // The document as it stood before the first record of its last second,
    // and where that record's line starts.
    struct Mark {
        // Length of the text before the record's group was opened, and before the preceding group
        // was closed. Cutting back to it therefore leaves that preceding group open, as the
        // closing text at the end needs.
        size_t uText = 0;
        int lCount = 0;
        bool bGroup = false, bMember = false;
        uint64_t lPrevKey = 0;
        long lPos = -1;
        uint32_t uSecond = 0;
    } last;
    std::string line;
    long lLinePos = -1;
    while (st.pCsvFile && doc.lCount < HISTORY_RECORDS_MAX) {
        // Taken before the read, so a rollback can seek to the start of this very line.
        lLinePos = std::ftell(st.pCsvFile);
        if (!bReadLine(st.pCsvFile, REPLAY_LINE, line)) {
            vVxDiagLog(4, "Closing CSV Buffer after %d RBEs", doc.lCount);
            std::fclose(st.pCsvFile);
            st.pCsvFile = nullptr;
            // The search overwrites st.sCsvFile, so the finished file's name is kept for the
            // comparison below.
            const std::string done = st.sCsvFile;
            wLookForCSVs(st, 0, tNow);
            // If the search comes back with the file just read to its end, it is closed again and
            // st.pCsvFile stays null, so the next call does not read it over. Either way the
            // document ends here and does not span two files.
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
            // A delivered record still moves the time forward. With ulLastCsvTime at 1000, one at
            // 1005 raises it to 1005, and an undelivered record at 1003 further down is then
            // passed over. A record equal to the time is still taken.
            if (r.uSeconds > st.ulLastCsvTime) st.ulLastCsvTime = r.uSeconds;
            continue;
        }
        if (doc.lCount == 0 || r.uSeconds != last.uSecond)
            last = Mark{text.size(), doc.lCount, bGroup, bMember, lPrevKey, lLinePos, r.uSeconds};
        st.ulLastCsvTime = r.uSeconds;
        // Records with the same key share one time object. Second 1700000000 with 250 ms gives
        // 1700000000250; the widening comes before the multiplication because that product does
        // not fit 32 bits.
        const uint64_t key = st.fEpochMS ? static_cast<uint64_t>(r.uSeconds) * 1000 + r.uMillis : r.uSeconds;
        if (!bGroup || key != lPrevKey) {
            if (bGroup) text += "\n\t},";
            std::tm d {};
            const time_t t = r.uSeconds;
            gmtime_r(&t, &d);
            char b[80];
            // The time is UTC: the key above becomes "2023-11-14T22:13:20.250Z", and a file of
            // second times gets ".000".
            std::snprintf(b, sizeof b, "\n\t\"%4d-%02d-%02dT%02d:%02d:%02d.%03uZ\": {", d.tm_year + 1900, d.tm_mon + 1,
                          d.tm_mday, d.tm_hour, d.tm_min, d.tm_sec, st.fEpochMS ? r.uMillis : 0u);
            text += b;
            bGroup = true;
            bMember = false;
            lPrevKey = key;
        }
        // Counted before the member is built, so a record of an unwritable type also uses up one
        // of the 100 places and its time is still stepped past.
        ++doc.lCount;
        const std::string m = sMember(r);
        if (m.empty()) continue;
        // The comma goes in front of each further member, so the last one has none behind it.
        if (bMember) text += ',';
        text += "\n\t\t" + m;
        bMember = true;
    }
    if (doc.lCount >= HISTORY_RECORDS_MAX && st.pCsvFile && bSecondGoesOn(st, last.uSecond)) {
        // Say the last second began after 97 records: the document shrinks to those 97 and the
        // file goes back to the 98th record's line. A second that began with the first record
        // cannot be moved, since the document would be empty and the replay would not advance.
        if (last.lCount > 0 && last.lPos >= 0 && std::fseek(st.pCsvFile, last.lPos, SEEK_SET) == 0) {
            // Stepping past the second would lose the rest of it: the whole
            // second goes into the next document instead.
            vVxDiagLog(5, "History document ends before second %u: its %d records go in the next one",
                       last.uSecond, doc.lCount - last.lCount);
            text.resize(last.uText);
            doc.lCount = last.lCount;
            bGroup = last.bGroup;
            bMember = last.bMember;
            lPrevKey = last.lPrevKey;
            st.ulLastCsvTime = last.uSecond;
            st.bSecondDue = true;
        } else {
            vVxDiagLog(4, "History second %u holds more than %d records: the rest of it is skipped", last.uSecond,
                       HISTORY_RECORDS_MAX);
        }
    }
    // The head already built is dropped; the caller sees a count of 0 and an empty text.
    if (doc.lCount == 0) {
        vVxDiagLog(5, "ZERO HISTORICAL RBES BEING PROCESSED in <%s>!!!", st.sCsvFile.c_str());
        return doc;
    }
    vVxDiagLog(5, "Processed(B) %d HIST %s", doc.lCount, st.sCsvFile.c_str());
    // Closes the last time object, "h" and the document. A count above zero guarantees that a time
    // object is open here.
    doc.sText = text + "\n\t\t}\n\t}\n}\n";
    return doc;
}

bool bHistoryDelivered(HistoryState& st) {
    // Records equal to ulLastCsvTime are still taken, so without this step the delivered second
    // would be sent again: 1700000000 leaves 1700000001 in the marker. Call it once per published
    // document, since each call without a second due moves the time on, even if the marker cannot
    // be written.
    if (!st.bSecondDue) ++st.ulLastCsvTime;
    st.bSecondDue = false;
    return bWriteCsvTime(sRtuCsvTimePath(st.uChan, st.uRtu), st.ulLastCsvTime, true);
}

std::string sHistoryWorkPath(std::string_view sHistTopic, int iInstance, std::string_view sGateway,
                             std::string_view sChanName, std::string_view sRtuName) {
    const std::string chan = sLevelSafe(sChanName), rtu = sLevelSafe(sRtuName), gw = sLevelSafe(sGateway);
    std::string name;
    if (!sHistTopic.empty()) {
        // Slashes are replaced before the placeholders, and the names were made slash-free above,
        // so the result stays one file name. "plant/${CHAN}/${RTU}/hist" with channel "North" and
        // RTU "P/7" becomes "plant~North~P~7~hist".
        name = std::string(sHistTopic);
        for (char& c : name)
            if (c == '/') c = '~';
        vReplaceString(name, "${DEV}", rtu);
        vReplaceString(name, "${RTU}", rtu);
        vReplaceString(name, "${CHAN}", chan);
    } else {
        // Without a topic, the instance number and the gateway name help keep the work files of
        // different publishers apart.
        name = "JSON~HIST~" + std::to_string(iInstance) + "~" + gw + "~" + chan + "~" + rtu + "~json_txt";
    }
    return saltrune::sSysPath("/tmp/saltrune/" + name);
}

}  // namespace jsondocs
