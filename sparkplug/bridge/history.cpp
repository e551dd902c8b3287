// History replay: the undelivered records of the store-and-forward files as
// historical device data. The files are only read; progress is kept in the
// RTU's time file.
#include "history.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "saltrune/files/snf_csv.hpp"
#include "saltrune/sys_path.hpp"
#include "sparkplug_b.hpp"

namespace spbridge {

namespace {

namespace snf = saltrune::snf;

constexpr size_t REPLAY_LINE = 511;
constexpr int REPLAY_RECORDS_MAX = 100;
constexpr int SEARCH_PROBES = 64;
constexpr size_t CHAN_LINE = 399;
constexpr size_t CHAN_NAME_MAX = 15;

// The search's notes in the bridge's words, and the broker served once a day.
class BridgeSearchHooks : public snf::CsvSearchHooks {
public:
    explicit BridgeSearchHooks(Bridge& b) : b_(b) {}
    void vEachDay() override { b_.io.iMqttLoop(b_); }
    void vNote(snf::CsvNote e, int64_t a, int64_t v, int64_t c, int64_t d, std::string_view s) override {
        using snf::CsvNote;
        const auto i = [](int64_t x) { return static_cast<int32_t>(x); };
        switch (e) {
        case CsvNote::Jump1: vVxDiagLog(b_, LOG_DETAIL, "??? JUMP 00001", i(a), i(v)); break;
        case CsvNote::Jump86390: vVxDiagLog(b_, LOG_DETAIL, "??? JUMP 86390", i(a), i(v)); break;
        case CsvNote::PickLastDay: vVxDiagLog(b_, LOG_STATUS, "Pick File TIme in last Day", i(a), i(v)); break;
        case CsvNote::Exhausted: vVxDiagLog(b_, LOG_STATUS, "Exhausted MaxLoops @ seconds=", i(a), 0); break;
        case CsvNote::DayPath: vVxDiagLog(b_, LOG_STATUS, std::string(s), i(a), 0); break;
        case CsvNote::Future: vVxDiagLog(b_, LOG_STATUS, "Calculated next HIST in the Future", i(a), i(v)); break;
        case CsvNote::MarkerNotWritten:
            vVxDiagLog(b_, LOG_ERROR, "ERROR: could not write " + std::string(s), 0, 0);
            break;
        case CsvNote::MsFile: vVxDiagLog(b_, LOG_DETAIL, "EpochTimeMS 64bit TImes", 0, 0); break;
        case CsvNote::SmallFile: vVxDiagLog(b_, LOG_DETAIL, "Very Small File bytes", i(a), i(v)); break;
        case CsvNote::HeaderOnly: vVxDiagLog(b_, LOG_DETAIL, "Header Only File ", i(a), 0); break;
        case CsvNote::SmallFound: vVxDiagLog(b_, LOG_DETAIL, "SmallFile has two Times", i(a), i(v)); break;
        case CsvNote::SmallNone: vVxDiagLog(b_, LOG_DETAIL, "pReadPtr == NULL lTmp1=", i(a), i(v)); break;
        case CsvNote::TailPassed:
            vVxDiagLog(b_, LOG_DETAIL, "===> Passing over a tail without records, bytes", i(a), 0);
            break;
        case CsvNote::BottomTooOld: vVxDiagLog(b_, LOG_STATUS, "File Bottom too old", i(a), i(v)); break;
        case CsvNote::FinishedCatchingUp: vVxDiagLog(b_, LOG_STATUS, "Finished catching up", i(a), i(v)); break;
        case CsvNote::BinarySearch: vVxDiagLog(b_, LOG_STATUS, "Doing Binary Time Search", i(a), 0); break;
        case CsvNote::SearchEof: vVxDiagLog(b_, LOG_STATUS, "EpochTime srch got EOF", i(a), 0); break;
        case CsvNote::TopOfFile: vVxDiagLog(b_, LOG_STATUS, "Top of file has necessary Time", i(a), i(v)); break;
        case CsvNote::ProbesOut: vVxDiagLog(b_, LOG_STATUS, "Exhausted binary search @ seconds=", i(a), 0); break;
        case CsvNote::Found: vVxDiagLog(b_, LOG_STATUS, "Found Time at FileOffset", i(a), i(c)); break;
        case CsvNote::Opened: break;
        }
        (void)d;
    }

private:
    Bridge& b_;
};

// The channel's name from its launcher's configuration, from byte 4 on.
std::string sReadChannelName(Bridge& b, uint16_t uChan) {
    char rel[64];
    std::snprintf(rel, sizeof rel, "/usr/saltrune/config/Channel%02u.1.cfg", uChan);
    const std::string path = saltrune::sSysPath(rel);
    std::string text;
    if (!b.io.bReadFile(path, text, 4 + CHAN_LINE + 64)) {
        // A larger file still holds its name at the start.
        std::FILE* f = b.io.pOpen(path, "rb");
        if (f) {
            char buf[4 + CHAN_LINE];
            text.assign(buf, std::fread(buf, 1, sizeof buf, f));
            std::fclose(f);
        } else {
            vVxDiagLog(b, LOG_STATUS, "ERROR: Could not open Chan Cfg File " + path, uChan, 0);
            char d[16];
            std::snprintf(d, sizeof d, "Chan%02u", uChan);
            return d;
        }
    }
    std::string line = text.size() > 4 ? text.substr(4) : std::string();
    const size_t nl = line.find('\n');
    if (nl != std::string::npos) line.resize(nl + 1);
    if (line.size() > CHAN_LINE) line.resize(CHAN_LINE);
    if (!line.empty() && static_cast<unsigned char>(line.back()) < '!') line.pop_back();
    std::string name;
    for (char c : line) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) break;
        name += c == ' ' ? '_' : c;
        if (name.size() == CHAN_NAME_MAX) break;
    }
    return name;
}

void vEnsureChannelName(Bridge& b, RTU_LIST& r) {
    if (r.bChanNameRead) return;
    r.sChanName = sReadChannelName(b, r.uChan);
    r.bChanNameRead = true;
}

// A line of at most max bytes; the rest of a longer line is passed over, so
// its tail is never taken for a record.
bool bReadReplayLine(std::FILE* f, std::string& line) {
    if (!snf::bReadCsvLine(f, REPLAY_LINE, line)) return false;
    if (line.back() != '\n' && line.size() == REPLAY_LINE) {
        int c;
        while ((c = getc_unlocked(f)) != EOF && c != '\n') {
        }
    }
    return true;
}

// A record line; bMs reads the time as milliseconds, as does a time that
// does not fit 32 bits in any file.
bool bParseRecord(std::string_view line, bool bMs, snf::CsvRecord& r, uint64_t& ullStampMs) {
    const bool ms = bMs || snf::lLeadingDecimal(line) > 4294967295LL;
    if (!snf::bParseCsvLine(line, ms, r)) return false;
    ullStampMs = static_cast<uint64_t>(r.uSeconds) * 1000 + (ms ? r.uMillis : 0);
    return true;
}

// The register of a record's name: five digits, or a tag name; -1 when none.
int64_t lRecordRegister(const RTU_LIST& r, std::string_view name) {
    if (name.size() == 5) {
        int64_t v = 0;
        bool digits = true;
        for (char ch : name) {
            digits = digits && ch >= '0' && ch <= '9';
            v = v * 10 + (ch - '0');
        }
        if (digits) return v;
    }
    return r.tags.lFindAddress(name);
}

// Adds the record's metric; false for a data type that gives none.
// Whether n is a value of that many bits, read signed or unsigned (the
// writer keeps some unsigned points as their signed word).
bool bFitsBits(int64_t n, int iBits) { return n >= -(int64_t(1) << (iBits - 1)) && n < (int64_t(1) << iBits); }

bool bAddRecordMetric(SpbPayload& p, bool& bStarted, int64_t reg, const snf::CsvRecord& rec, size_t& estimate,
                      bool& bCut) {
    const std::string& v = rec.sValue;
    const int64_t n = std::strtoll(v.c_str(), nullptr, 10);
    const int iBits = rec.iType == 2 || rec.iType == 3 ? 8 : rec.iType == 4 || rec.iType == 5 ? 16
                      : rec.iType == 8 || rec.iType == 9                                      ? 32
                                                                                                : 0;
    bCut = iBits != 0 && !bFitsBits(n, iBits);
    uint64_t big = 0;
    uint32_t word = 0;
    float f = 0;
    double d = 0;
    uint8_t flag = 0;
    std::string text;
    const void* value = nullptr;
    size_t size = 0;
    uint32_t type = 0;
    switch (rec.iType) {
    case 1: flag = n != 0, value = &flag, size = 1, type = SPB_BOOLEAN; break;
    case 2: word = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(n))), type = SPB_INT8; break;
    case 3: word = static_cast<uint8_t>(n), type = SPB_UINT8; break;
    case 4: word = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(n))), type = SPB_INT16; break;
    case 5: word = static_cast<uint16_t>(n), type = SPB_UINT16; break;
    case 8: word = static_cast<uint32_t>(static_cast<int32_t>(n)), type = SPB_INT32, estimate += 8; break;
    case 9: big = static_cast<uint32_t>(n), value = &big, size = 8, type = SPB_UINT32, estimate += 8; break;
    case 10: f = std::strtof(v.c_str(), nullptr), value = &f, size = 4, type = SPB_FLOAT, estimate += 4; break;
    case 11:
    case 12:
        text = v.substr(0, rec.iType == 11 ? 32 : 256);
        value = text.c_str(), size = text.size() + 1, type = SPB_STRING;
        estimate += rec.iType == 11 ? 34 : 258;
        break;
    case 15: d = std::strtod(v.c_str(), nullptr), value = &d, size = 8, type = SPB_DOUBLE, estimate += 8; break;
    case 16: big = static_cast<uint64_t>(n), value = &big, size = 8, type = SPB_INT64, estimate += 8; break;
    case 17: big = std::strtoull(v.c_str(), nullptr, 10), value = &big, size = 8, type = SPB_UINT64, estimate += 8; break;
    default: return false;
    }
    if (!value) value = &word, size = 4;
    if (!bStarted) {
        get_next_payload(&p);
        bStarted = true;
    }
    SpbMetric m {};
    if (init_metric(&m, nullptr, true, static_cast<uint64_t>(reg), type, true, false, false, value, size) != 0 ||
        add_metric_to_payload(&p, &m) != 0) {
        free_metric(&m);
        return false;
    }
    estimate += 40;
    return true;
}

void vWriteTimeFile(Bridge& b, const RTU_LIST& r, uint32_t uTime) {
    const std::string path = snf::sCsvTimePath(r.uChan, r.uRtu);
    // zoneinfo beside the programs may not be there yet.
    ::mkdir(path.substr(0, path.rfind('/')).c_str(), 0755);
    if (!snf::bWriteCsvTime(path, uTime, true))
        vVxDiagLog(b, LOG_ERROR, "ERROR: could not write " + path + ": " + std::strerror(errno), 0, 0);
}

// A header line sets the unit of the records after it.
void vHeaderLine(RTU_LIST& r, std::string_view line) {
    if (line.find("EpochTimeMS") != std::string_view::npos) r.fUseMSec = 1;
    else if (line.find("EpochTime,") != std::string_view::npos) r.fUseMSec = 0;
}

}  // namespace

int wLookForCSVs(Bridge& b, size_t rtu, int maxDays) {
    if (rtu >= b.uNumRtus || rtu >= b.rtus.size()) return 0;
    RTU_LIST& r = b.rtus[rtu];
    vEnsureChannelName(b, r);
    if (maxDays != 0) r.uUnfitValues = 0;  // a new request: a new replay
    if (r.pCsvFile) {
        std::fclose(r.pCsvFile);
        r.pCsvFile = nullptr;
    }
    snf::CsvCursor c;
    c.uChan = r.uChan;
    c.uRtu = r.uRtu;
    c.sChanName = r.sChanName;
    c.sRtuName = r.sRtuName;
    c.ulLastCsvTime = r.ulLastCsvTime;
    c.iProbes = SEARCH_PROBES;
    BridgeSearchHooks hooks(b);
    const int res = snf::wSearchCsvDays(c, maxDays, static_cast<int64_t>(b.io.tNow()), hooks);
    r.ulLastCsvTime = c.ulLastCsvTime;
    r.sCsvFile = c.sCsvFile;
    r.pCsvFile = c.pFile;
    r.fUseMSec = res >= 3 ? 1 : 0;
    return res;
}

namespace {

// After a finished file, the next day's. Only once the records read from it
// are published: the search may move the last time on to now and write the
// time file, which must not pass over records that were never sent.
void vContinueNextDay(Bridge& b, size_t rtu) {
    RTU_LIST& r = b.rtus[rtu];
    const std::string done = r.sCsvFile;
    wLookForCSVs(b, rtu, 0);
    // Landing on the day just finished: it is complete.
    if (r.pCsvFile && r.sCsvFile == done) {
        std::fclose(r.pCsvFile);
        r.pCsvFile = nullptr;
    }
}

}  // namespace

bool bOpenHistoryFile(Bridge& b, size_t rtu, const std::string& path) {
    if (rtu >= b.uNumRtus || rtu >= b.rtus.size()) return false;
    RTU_LIST& r = b.rtus[rtu];
    char rel[48];
    std::snprintf(rel, sizeof rel, "/tmp/sdcard1/SNF%02u_%05u", r.uChan, r.uRtu);
    const std::string folder = b.io.sRealPath(saltrune::sSysPath(rel));
    const std::string real = b.io.sRealPath(path);
    off_t size = 0;
    bool bRegular = false;
    // Only a file of this RTU's own folder: a named path must not reach anything else.
    if (folder.empty() || real.size() <= folder.size() + 1 || real.compare(0, folder.size(), folder) != 0 ||
        real[folder.size()] != '/' || real.find('/', folder.size() + 1) != std::string::npos ||
        !b.io.bStat(real, size, bRegular) || !bRegular) {
        vVxDiagLog(b, LOG_ERROR, "ERROR: HISTORY File is not a file of the RTU's SNF folder", r.uChan, r.uRtu);
        return false;
    }
    if (r.pCsvFile) std::fclose(r.pCsvFile);
    r.pCsvFile = b.io.pOpen(real, "r");
    if (!r.pCsvFile) {
        vVxDiagLog(b, LOG_ERROR, "ERROR: opening HISTORY File", r.uChan, r.uRtu);
        return false;
    }
    r.sCsvFile = real;
    r.fUseMSec = 0;  // its header line tells
    r.uUnfitValues = 0;
    return true;
}

void vLoadCsvTimes(Bridge& b) {
    const time_t now = b.io.tNow();
    for (size_t i = 0; i < b.uNumRtus && i < b.rtus.size(); ++i) {
        RTU_LIST& r = b.rtus[i];
        const std::string path = snf::sCsvTimePath(r.uChan, r.uRtu);
        uint32_t t = 0;
        if (snf::bReadCsvTime(path, t)) {
            r.ulLastCsvTime = t;
            vVxDiagLog(b, LOG_STATUS, "LastCsvTime Chn/Rtu(hex)", static_cast<int32_t>(t), r.uChan * 2048 + r.uRtu);
            continue;
        }
        vVxDiagLog(b, LOG_STATUS, std::string("ERROR: Opening zoneinfo/RTU.TIM file : ") + std::strerror(errno),
                   r.uChan, r.uRtu);
        r.ulLastCsvTime = static_cast<uint32_t>(now > 9999999 ? now - 172800 : now);
        vWriteTimeFile(b, r, r.ulLastCsvTime);
    }
}

namespace {

// The replay's count of cut values, once, when it ends.
void vReplayEndNote(Bridge& b, RTU_LIST& r) {
    if (r.pCsvFile || r.uUnfitValues == 0) return;
    vVxDiagLog(b, LOG_ERROR, "History values cut to their metric type in this replay: count/RTU",
               static_cast<int32_t>(r.uUnfitValues), r.uRtu);
    r.uUnfitValues = 0;
}

}  // namespace

void publish_arch_message(Bridge& b) {
    const size_t rtu = b.uLastHist;
    if (rtu >= b.uNumRtus || rtu >= b.rtus.size()) return;
    RTU_LIST& r = b.rtus[rtu];
    if (!r.pCsvFile) return;
    const uint32_t ulFrom = r.ulLastCsvTime;
    SpbPayload p {};
    bool bStarted = false;
    int count = 0;
    size_t estimate = 32;
    std::string line;
    bool bEnded = false;
    while (count < REPLAY_RECORDS_MAX) {
        if (!bReadReplayLine(r.pCsvFile, line)) {
            vVxDiagLog(b, LOG_STATUS, "Closing CSV Buffer", count, 0);
            std::fclose(r.pCsvFile);
            r.pCsvFile = nullptr;
            bEnded = true;
            break;
        }
        if (line[0] == 'E') {
            vHeaderLine(r, line);
            continue;
        }
        snf::CsvRecord rec;
        uint64_t ullStampMs = 0;
        if (!bParseRecord(line, r.fUseMSec != 0, rec, ullStampMs)) continue;
        if (rec.iDelivered != 0 || rec.uSeconds < r.ulLastCsvTime) continue;
        const int64_t reg = lRecordRegister(r, rec.sName);
        if (reg < 0 || reg > 0x7FFFFFFF) continue;
        // As live data: with ONLY_TAGNAMES only points that have a tag name.
        if (b.bOnlyTagnames && r.tags.sFind(static_cast<int32_t>(reg)).empty()) continue;
        // Set directly: set_logged_time would take a millisecond time of early 1970 for seconds.
        _llLoggedTime = ullStampMs;
        bool bCut = false;
        if (!bAddRecordMetric(p, bStarted, reg, rec, estimate, bCut)) continue;
        if (bCut && r.uUnfitValues++ == 0)
            vVxDiagLog(b, LOG_ERROR, "History value too large for its metric type, published cut: register/value",
                       static_cast<int32_t>(reg), static_cast<int32_t>(std::strtoll(rec.sValue.c_str(), nullptr, 10)));
        r.ulLastCsvTime = rec.uSeconds;
        ++count;
    }
    if (count == 0) {
        if (bStarted) free_payload(&p);
        if (bEnded) vContinueNextDay(b, rtu);
        vReplayEndNote(b, r);
        return;
    }
    // The estimate of the message's size, never less than what it encodes to.
    const long exact = encoded_payload_size(&p);
    size_t room = estimate > PAYLOAD_MIN_BUFFER ? estimate : PAYLOAD_MIN_BUFFER;
    if (exact > 0 && static_cast<size_t>(exact) > room) room = static_cast<size_t>(exact);
    std::vector<uint8_t> buf(room);
    const int n = encode_payload(buf.data(), buf.size(), &p);
    free_payload(&p);
    if (n < 0) return;
    const std::string topic = b.sDeviceTopic("DDATA", rtu);
    const int rc = iPublish(b, topic, {buf.data(), static_cast<size_t>(n)});
    if (rc != 0) {
        // Not sent (the broker connection is gone): these records stay due.
        // The replay stops here and the next request starts again from them.
        vVxDiagLog(b, LOG_ERROR, "ERROR: HISTORICAL PAYLOAD not published, replay stopped", rc, count);
        // Back to what the time file holds: what was last delivered.
        uint32_t ulSaved = 0;
        r.ulLastCsvTime = snf::bReadCsvTime(snf::sCsvTimePath(r.uChan, r.uRtu), ulSaved) ? ulSaved : ulFrom;
        if (r.pCsvFile) {
            std::fclose(r.pCsvFile);
            r.pCsvFile = nullptr;
        }
        vReplayEndNote(b, r);
        return;
    }
    vVxDiagLog(b, LOG_STATUS, "HISTORICAL PAYLOAD", static_cast<int32_t>(estimate), count);
    vVxDiagLog(b, LOG_DETAIL, topic, n, count);
    vVxDiagHex(b, LOG_DUMP, buf.data(), n);
    vWriteTimeFile(b, r, r.ulLastCsvTime + 1);
    if (bEnded) vContinueNextDay(b, rtu);
    vReplayEndNote(b, r);
}

}  // namespace spbridge
