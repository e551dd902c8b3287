// Pod functions: data and DNP loggers, and the DNP3 CRC of a run.
#include "fn_loggers.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fn_time.hpp"
#include "pod_master.hpp"
#include "pod_model.hpp"
#include "saltrune/clients/dbm_requests.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/dnp3_crc.hpp"
#include "saltrune/paths.hpp"
#include "saltrune/sys_path.hpp"
#include "saltrune/wire.hpp"

namespace saltrune::pod {
namespace {

using namespace dbm;

constexpr uint16_t DIAG_LOG_DISPLAY = 21;  // category 16, level 5

uint16_t uRtuCode(const PodRtu* p, uint16_t uLevel) {
    return static_cast<uint16_t>((p ? p->wCategory : 0) | uLevel);
}

// Without an RTU the requests go out with number 0.
int32_t lRtuNumber(const PodRtu* p) { return p ? p->lAddress : 0; }

// A pod with a nonzero wPace gets additional display lines; nothing but logging depends on this.
bool bPaced(const PodRun& run) { return run.pPod && run.pPod->wPace != 0; }

// Takes the first four octets whatever the register's type, so users of narrower types must mask
// the result.
uint32_t uWord(const ArcPoint& p) { return ByteReader(p.abValue, 4).u32(); }

bool bPut(FILE* f, const void* p, size_t n) { return n == 0 || std::fwrite(p, 1, n, f) == n; }

// One register as CSV text and its comma; nothing for the types that
// have no field.
bool bPutCsvField(FILE* f, const ArcPoint& p) {
    // Room for the longest field, a 256-character string, with its comma and terminating zero.
    char b[300];
    int n = 0;
    const uint32_t w = uWord(p);
    ByteReader r(p.abValue, sizeof p.abValue);
    const char* s = reinterpret_cast<const char*>(p.abValue);
    switch (p.uType) {
    case PT_BOOLEAN:
    case PT_SINT8:
    case PT_UINT8:
    case PT_SINT32:
    case PT_UINT32: n = std::snprintf(b, sizeof b, "%d,", static_cast<int32_t>(w)); break;
    case PT_SINT16:
    case PT_UINT16: n = std::snprintf(b, sizeof b, "%u,", w & 0xFFFFu); break;
    // The mask drops the fourth octet, which is not part of a 24-bit value; the 16-bit case above
    // does the same with two.
    case PT_SINT24:
    case PT_UINT24: n = std::snprintf(b, sizeof b, "%u,", w & 0xFFFFFFu); break;
    case PT_REAL32: n = std::snprintf(b, sizeof b, "%g,", static_cast<double>(r.f32())); break;
    // strnlen and the precision bound the read, so a string that fills all 32 octets needs no
    // terminating zero.
    case PT_STRING32: n = std::snprintf(b, sizeof b, "%.*s,", static_cast<int>(strnlen(s, 32)), s); break;
    case PT_STRING256: n = std::snprintf(b, sizeof b, "%.*s,", static_cast<int>(strnlen(s, 256)), s); break;
    case PT_REAL64: n = std::snprintf(b, sizeof b, "%g,", r.f64()); break;
    case PT_LONG64: n = std::snprintf(b, sizeof b, "%lld,", static_cast<long long>(r.i64())); break;
    case PT_ULONG64: n = std::snprintf(b, sizeof b, "%llu,", static_cast<unsigned long long>(r.u64())); break;
    // An unlisted type writes nothing and still counts as success, so the record goes on.
    // bHasField must name the same types, or header and columns drift apart.
    default: return true;
    }
    return n > 0 && bPut(f, b, static_cast<size_t>(n));
}

// One register's bytes in a binary record.
bool bPutBinField(FILE* f, const ArcPoint& p) {
    uint8_t b[8] = {};
    switch (p.uType) {
    case PT_BOOLEAN:
    case PT_SINT8:
    case PT_UINT8: return bPut(f, p.abValue, 1);
    case PT_SINT16:
    case PT_UINT16: return bPut(f, p.abValue, 2);
    case PT_SINT24:
    case PT_UINT24:
        // A 24-bit value takes four octets in the record, the last one 0 from the cleared buffer.
        std::memcpy(b, p.abValue, 3);
        return bPut(f, b, 4);
    case PT_SINT32:
    case PT_UINT32:
    case PT_REAL32: return bPut(f, p.abValue, 4);
    // Strings go out at full width, padding included, so the field size depends on the type and
    // not on the text.
    case PT_STRING32: return bPut(f, p.abValue, 32);
    case PT_STRING256: return bPut(f, p.abValue, 256);
    case PT_REAL64:
    case PT_LONG64:
    case PT_ULONG64: return bPut(f, p.abValue, 8);
    default: return true;
    }
}

// sLoggerHeader relies on this to skip the types for which the field writers put nothing. Change
// it together with their switches.
bool bHasField(uint32_t t) { return t != PT_NULL && t != PT_UTF_STRING && t != PT_EVENTS && t <= PT_LAST; }

// The files of a directory whose names begin with sPrefix, in name order.
std::vector<std::string> aLogFiles(const std::string& sDir, const std::string& sPrefix) {
    std::vector<std::string> out;
    DIR* d = opendir(sDir.c_str());
    if (!d) return out;
    while (const dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n.compare(0, sPrefix.size(), sPrefix) != 0) continue;
        struct stat st {};
        // lstat does not follow symbolic links, so a link is neither counted nor deleted or
        // renamed later.
        if (lstat((sDir + "/" + n).c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back(n);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

bool bEndsWith(const std::string& s, const char* sEnd) {
    const size_t n = std::strlen(sEnd);
    return s.size() >= n && s.compare(s.size() - n, n, sEnd) == 0;
}

// The state word back into its register, no answer asked for.
void vPutState(PodRun& run, int32_t lCfgAddr, uint32_t uState) {
    if (_iDbmMSQID < 0) return;
    WriteRequest w(*run.pMsg, MT_POD_DBM, -1, lRtuNumber(run.pRtu));
    w.bBlock(lCfgAddr + LOG_STATE_REG);
    w.bValue(uState);
    const size_t n = w.uFinish();
    if (n == 0 || xPodExchange().iTellWithin(*run.pMsg, _iDbmMSQID, n) != 0)
        saltrune::vDiagLogEach(DIAG_STATUS, "POD_DATALOGGR: state word for @%d not sent: %m", lCfgAddr + LOG_STATE_REG);
}

}  // namespace

// With base /log/flow, first register 100, count 10, time stamps and CSV, the name is /log/flow,
// two dots, the day, then _00100x010_TS.csv. As the day is part of the name, each day gets a file
// of its own. A name that would be cut off returns false.
bool bLoggerFileName(const char* sBase, const tm& t, int32_t lFirst, int32_t lCount, bool bTime, int32_t lFormat,
                     char (&sName)[256]) {
    const int n = std::snprintf(sName, sizeof sName, "%s..%04d-%02d-%02d_%05dx%03d_%s.%s", sBase, t.tm_year + 1900,
                                t.tm_mon + 1, t.tm_mday, lFirst, lCount, bTime ? "TS" : "noTS",
                                lFormat == LOG_FORMAT_BIN ? "bin" : "csv");
    return n > 0 && static_cast<size_t>(n) < sizeof sName;
}

// Rotation is due in hour 0 or with a state of 0, as on a first run, unless it is already marked
// done. Starting from 0 at 14 h, the first run rotates and sets the mark, the next one stores 14
// and drops the mark, and the first run after midnight rotates again.
bool bLoggerRotates(uint32_t uState, int iHour) {
    return (iHour == 0 || uState == 0) && !(uState & LOG_STATE_ROTATED);
}

// During hour 0 the state must stay as it is, because losing LOG_STATE_ROTATED would rotate again
// on every run of that hour. From hour 1 the word is rebuilt from the hour and the directory flag,
// which clears the mark for the next midnight.
uint32_t uLoggerStateAfter(uint32_t uState, int iHour) {
    if (iHour == 0) return uState;
    return static_cast<uint32_t>(iHour) | (uState & LOG_STATE_DIRS);
}

// Makes the directories, deletes the surplus, then renames and compresses one file. The only
// failure returned is a base without a leading slash, found before the disk is touched; the other
// errors are logged and the work goes on. uState is changed only in memory, so the caller has to
// store it.
int32_t lRotateLogs(const char* sBase, int32_t lKeep, int32_t lFormat, uint32_t& uState) {
    if (sBase[0] != '/') {
        vVxDiagLog(DIAG_STATUS, "DATA LOGGER ERR: No Leading '/' in %s", sBase);
        return -1;
    }
    // The base path is a plain path here: every step is a system call or
    // an argument of its own, never a command line.
    const std::string base(sBase);
    if (!(uState & LOG_STATE_DIRS)) {
        // Starts at 2 to pass over the leading slash. /a/b/c makes /a and then /a/b; the last part
        // is the file name prefix and gets no directory.
        for (size_t i = 2; i < base.size(); ++i) {
            if (base[i] != '/') continue;
            const std::string d = sSysPath(base.substr(0, i));
            // An existing directory is the normal case and not an error.
            if (mkdir(d.c_str(), 0755) != 0 && errno != EEXIST)
                saltrune::vDiagLogEach(DIAG_STATUS, "DATA LOGGER ERR: cannot make %s: %m", d.c_str());
        }
        uState |= LOG_STATE_DIRS;
    }
    const size_t slash = base.rfind('/');
    // For a base directly under the root, substr(0, 0) would be empty, so "/" is named outright.
    const std::string dir = sSysPath(slash == 0 ? std::string("/") : base.substr(0, slash));
    const std::string prefix = base.substr(slash + 1);

    // The compressed copy keeps its ".CSV" beside it, so a day leaves
    // several files: the oldest go until the count is within the limit.
    std::vector<std::string> files = aLogFiles(dir, prefix);
    // A negative limit counts as 0, which removes all matching files.
    const size_t uKeep = static_cast<size_t>(std::max(lKeep, 0));
    size_t k = 0;
    // k advances even when unlink fails, so the loop ends in any case. Seven files with a limit of
    // 5 lose the first two names. When k reaches the size the difference is 0, so the unsigned
    // subtraction does not wrap.
    for (; files.size() - k > uKeep; ++k) {
        const std::string f = dir + "/" + files[k];
        if (unlink(f.c_str()) != 0)
            saltrune::vDiagLogEach(DIAG_STATUS, "DATA LOGGER ERR: cannot delete %s: %m", f.c_str());
        else
            vVxDiagLog(DIAG_DISPLAY, "DATA LOGGER: deleted %s", f.c_str());
    }
    // The files already dealt with must not come up for renaming below.
    files.erase(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(k));

    const bool bBin = lFormat == LOG_FORMAT_BIN;
    for (const std::string& n : files) {
        // The comparison respects case, so a file renamed to end in .csv.CSV is not picked again.
        if (!bEndsWith(n, bBin ? ".bin" : ".csv")) continue;
        const std::string from = dir + "/" + n, to = from + (bBin ? ".BIN" : ".CSV");
        if (rename(from.c_str(), to.c_str()) != 0) {
            saltrune::vDiagLogEach(DIAG_STATUS, "DATA LOGGER ERR: cannot rename %s: %m", from.c_str());
        } else if (iRunProgramNoWait({"gzip", "-k", "-f", "--", to}) != 0) {
            vVxDiagLog(DIAG_STATUS, "DATA LOGGER ERR: %s not compressed", to.c_str());
        }
        // At most one file is handled per call, the oldest that matches, whether or not its rename
        // succeeded.
        break;
    }
    // The stored hour is dropped here and comes back with the first run outside hour 0.
    uState = (uState & LOG_STATE_DIRS) | LOG_STATE_ROTATED;
    return 0;
}

std::string sLoggerHeader(const ArcRun& run, bool bTime, const TagNames& names) {
    std::string s = bTime ? "Hour,Minute,Second,mSec," : "";
    for (const ArcPoint& p : run) {
        if (!bHasField(p.uType)) continue;  // no column in the records either
        // A register without a tag name is headed by its address, so each column has a title.
        const std::string_view n = names.sFind(static_cast<int32_t>(p.uAddress));
        if (n.empty())
            s += std::to_string(p.uAddress);
        else
            s += n;
        s += ',';
    }
    return s + "EOL\n";
}

// Takes over f and closes it on its single way out; the caller must not use it afterwards. Returns
// 0, or -2 when a write or the close failed.
int32_t PodLogger(FILE* f, int32_t lFormat, bool bTime, const timespec& now, const tm& t, const ArcRun& run,
                  int32_t lConfigured) {
    const bool bCsvTime = lFormat == LOG_FORMAT_CSV || lFormat == LOG_FORMAT_CSV_NAMES;
    const int32_t lMicros = static_cast<int32_t>(now.tv_nsec / 1000);
    bool bOk = true;
    if (bTime && bCsvTime) {
        int32_t lMs = lMicros / 1000;
        if (lMs < 0 || lMs > 999) lMs = 0;
        // A text record opens with the line break instead of ending with one; its last field is
        // EOL without a break.
        bOk = std::fprintf(f, "\n%d,%d,%d,%d,", t.tm_hour, t.tm_min, t.tm_sec, lMs) > 0;
    } else if (bTime) {
        uint8_t b[8];
        ByteWriter w(b, sizeof b);
        // The binary stamp is two 32-bit words, seconds and then microseconds.
        w.u32(static_cast<uint32_t>(now.tv_sec));
        w.u32(static_cast<uint32_t>(lMicros));
        bOk = bPut(f, b, sizeof b);
    } else if (lFormat != LOG_FORMAT_BIN) {
        bOk = std::fputc('\n', f) != EOF;
    }
    const int32_t lItems = static_cast<int32_t>(run.size());
    // A short answer is logged but still written, so such a record has fewer fields than the
    // others.
    if (lItems != lConfigured)
        vVxDiagLog(DIAG_LOG_DISPLAY, "PODloggr data truncated from %d to %d", lConfigured, lItems);
    int32_t lResult = 0;
    // Stops at the first failed write; what went out before stays in the file, without the closing
    // EOL.
    for (int32_t k = 0; k < lItems && bOk; ++k) {
        bOk = lFormat == LOG_FORMAT_BIN ? bPutBinField(f, run[k]) : bPutCsvField(f, run[k]);
        if (!bOk) saltrune::vDiagLogEach(DIAG_ERROR, "PODloggr Archive device error Offset %d - Err(%d):%m", k, errno);
    }
    if (bOk && lFormat != LOG_FORMAT_BIN) bOk = bPut(f, "EOL", 3);
    // fclose comes first in the condition so that it runs even after an error. It also flushes the
    // buffer, so a full disk may show up only here.
    if (std::fclose(f) != 0 && bOk) {
        saltrune::vDiagLogEach(DIAG_ERROR, "PODloggr Archive device error Offset %d - Err(%d):%m", lItems, errno);
        bOk = false;
    }
    if (!bOk) lResult = -2;
    return lResult;
}

namespace {

PodEnd eDataLoggr(PodRun& run) {
    PodStack& s = _xStack;
    if (s.fLastType != PT_SINT32) {
        vVxDiagLog(DIAG_STATUS, "No DataLoggr Integers %d %d %d", run.row.bOperType(), s.alStack[0], s.fLastType);
        vVxDiagLog(DIAG_STATUS, "POD_DATALOGGR(%u) Enable not an Integer %d", run.uRow, s.fLastType);
        s.alStack[0] = -99;
        return PodEnd::Store;
    }
    const int32_t lEnable = s.alStack[0];
    const int32_t lCfgAddr = s.alStack[SLOT_OPERAND];
    const int32_t lRtu = lRtuNumber(run.pRtu);
    char sBase[256] = {};
    int32_t v[VAZ_WORDS] = {};
    // Element 0 hands the wanted form to wVazSetup; afterwards the array is read as the logger's
    // configuration words.
    v[0] = VAZ_TOPIC_FORM;
    // A copy is passed by address, so lCfgAddr remains the base from which vPutState finds the
    // state register.
    int32_t lCfg = lCfgAddr;
    int32_t r = wVazSetup(run.pRtu, run.pMsg, &lCfg, sBase, v);
    if (r < 0) {
        vPutInt(0, r);
        saltrune::vDiagLogEachOf(run.uRow, DIAG_STATUS, "POD_DATALOGGR(%u) Setup Error  %d", run.uRow, r);
        return PodEnd::Store;
    }
    if (bPaced(run))
        vVxDiagLog(uRtuCode(run.pRtu, DIAG_DISPLAY), "CfgRgs %d,%d,%d,%d,%d,%d,%d", v[0], v[1], v[2], v[3], v[4], v[5],
                   v[6]);
    // This one clock reading serves the file name, the rotation hour and the record's stamp, so a
    // record taken around midnight lands in the file of its own day.
    const timespec now = pfnPodClock();
    const time_t sec = now.tv_sec;
    tm t{};
    localtime_r(&sec, &t);
    const int32_t lFirst = v[LW_FIRST], lCount = v[LW_COUNT], lFormat = v[LW_FORMAT];
    const bool bTime = v[LW_TIME] != 0;

    char sName[256];
    // Checked before the rotation, so a base that is too long does not cause any file to be
    // deleted or renamed.
    if (!bLoggerFileName(sBase, t, lFirst, lCount, bTime, lFormat, sName)) {
        vVxDiagLog(DIAG_STATUS, "POD_DATALOGGR(%u) Base path leaves no room for the file name: %s", run.uRow, sBase);
        vPutInt(0, -1);
        return PodEnd::Store;
    }
    uint32_t uState = static_cast<uint32_t>(v[LW_STATE]);
    bool bNewDay = false;
    // Rotation comes before the enable test, so a disabled logger still rotates and keeps its
    // state up to date.
    if (bLoggerRotates(uState, t.tm_hour)) {
        if (lRotateLogs(sBase, v[LW_KEEP], lFormat, uState) < 0) {
            vPutInt(0, -1);
            return PodEnd::Store;
        }
        bNewDay = true;
    } else {
        uState = uLoggerStateAfter(uState, t.tm_hour);
    }
    if (lEnable == 0) {
        vPutState(run, lCfgAddr, uState);
        vPutInt(0, 0);
        return PodEnd::Store;
    }

    ArcRun items;
    // The read is limited, but PodLogger later gets the configured lCount and logs the difference.
    const int32_t lRead = std::clamp(lCount, 0, LOG_REGS_MAX);
    r = lRead > 0 ? lReadTypedRun(_iDbmMSQID, run.pMsg, lRtu, lFirst, lRead, items) : 0;
    if (r != 0 || items.empty()) {
        if (r != 0 && r != -4)
            vVxDiagLog(uRtuCode(run.pRtu, DIAG_DISPLAY), "GetTyp %d,%d,%d <%s>", lRtu, lFirst, lRead, sName);
        if (bPaced(run))
            vVxDiagLog(uRtuCode(run.pRtu, DIAG_DISPLAY), "POD_DATALOGGR could not read RTDB for %s", sName);
        // An empty answer without an error code, or a count of 0, is reported as -4.
        vPutInt(0, r != 0 ? r : -4);
        return PodEnd::Store;
    }

    const std::string sFile = sSysPath(sName);
    vVxDiagLog(uRtuCode(run.pRtu, DIAG_DISPLAY), "Open %s", sName);
    // Append mode creates a missing file, so bAppending also holds for a day's first record. The e
    // sets close-on-exec, which keeps the file from being inherited by started programs.
    FILE* f = std::fopen(sFile.c_str(), "ae");
    const bool bAppending = f != nullptr;
    if (!f) {
        vVxDiagLog(uRtuCode(run.pRtu, DIAG_DISPLAY), "Failed to open file for %s", sName);
        f = std::fopen(sFile.c_str(), "we");
    }
    if (!f) {
        saltrune::vDiagLogEachOf(run.uRow, DIAG_STATUS, "POD_DATALOGGR(%u) cannot open %s: %m", run.uRow, sName);
        vPutInt(0, -2);
        return PodEnd::Store;
    }
    if (bAppending) {
        vVxDiagLog(uRtuCode(run.pRtu, DIAG_DISPLAY), "File Name=%s", sName);
        // The header goes in only on a run that rotated, and the tag names are loaded only then.
        if (lFormat == LOG_FORMAT_CSV_NAMES && bNewDay) {
            TagNames names;
            names.bLoad(sTagFilePath(_lMyChannel, lRtu));
            const std::string h = sLoggerHeader(items, bTime, names);
            std::fwrite(h.data(), 1, h.size(), f);
        }
    }
    std::fseek(f, 0, SEEK_END);
    if (bPaced(run))
        vVxDiagLog(uRtuCode(run.pRtu, DIAG_DISPLAY), "PodLogger(%d) Perist=0x%x @%d", _iDbmMSQID, uState, lCfgAddr);
    r = PodLogger(f, lFormat, bTime, now, t, items, lCount);
    // The state is stored even if the record failed, so a rotation done in this run is not
    // repeated for that reason.
    vPutState(run, lCfgAddr, uState);
    vPutInt(0, r);
    return PodEnd::Store;
}

// Slot 41 points to two registers: the address of the event list and that of the data register.
// The data register is read and appended to the list as one event. Failures leave -2 or -3 for the
// configuration read, -4 for its type, -5 or -6 for the data read, and -7 or -8 for the write.
PodEnd eDnpLoggr(PodRun& run) {
    PodStack& s = _xStack;
    if (s.fLastType != PT_SINT32) {
        vVxDiagLog(DIAG_STATUS, "POD_DNP_LOG(%u) Not Integer Operands", run.uRow);
        vPutInt(0, -9);
        return PodEnd::Store;
    }
    if (s.alStack[0] == 0) {
        vPutInt(0, -99);
        return PodEnd::Store;
    }
    const int32_t lRtu = lRtuNumber(run.pRtu);
    ModuleMessage* m = run.pMsg;
    // A typed read: 0, or the code of a failed send or receive.
    auto read = [&](int32_t lAddr, int32_t lCount, ArcRun& out, int32_t lSendCode, int32_t lRecvCode) {
        const int32_t r = lReadTypedRun(_iDbmMSQID, m, lRtu, lAddr, lCount, out);
        // Here -4 is the receive side, which shares its code with an answer that is too short;
        // other errors count as a failed send.
        if (r != 0 && r != -4) {
            saltrune::vDiagLogEachOf(run.uRow, DIAG_STATUS, "POD_ERR: dnplog msgsnd(%u): %m", run.uRow);
            return lSendCode;
        }
        if (r != 0 || static_cast<int32_t>(out.size()) < lCount) {
            saltrune::vDiagLogEachOf(run.uRow, DIAG_STATUS, "POD_ERR: msgrcv(%u-%d): %m", run.uRow, r);
            return lRecvCode;
        }
        return 0;
    };
    ArcRun cfg;
    if (const int32_t r = read(s.alStack[SLOT_OPERAND], 2, cfg, -2, -3)) {
        vPutInt(0, r);
        return PodEnd::Store;
    }
    // The range test depends on the order of the type constants, and only the first register's
    // type is looked at.
    if (cfg[0].uType < PT_UINT16 || cfg[0].uType > PT_UINT32) {
        vVxDiagLog(DIAG_STATUS, "POD_DNP_LOG(%u) CfgRegs not Integers", run.uRow);
        vPutInt(0, -4);
        return PodEnd::Store;
    }
    const int32_t lEvent = static_cast<int32_t>(uWord(cfg[0])), lData = static_cast<int32_t>(uWord(cfg[1]));
    // Slot 0 is replaced by the result on each path below, while slot 41 keeps the data address.
    vPutInt(0, lEvent);
    vPutInt(SLOT_OPERAND, lData);
    ArcRun data;
    if (const int32_t r = read(lData, 1, data, -5, -6)) {
        vPutInt(0, r);
        return PodEnd::Store;
    }
    // The descriptor without its quality, block and RBE bits.
    const uint32_t uDesc = PointDescriptor::uMake(data[0].uType, data[0].uAddress);
    const uint32_t uValue = uWord(data[0]);
    vVxDiagLog(uRtuCode(run.pRtu, DIAG_DISPLAY), "POD_DNP_LOG(%u) Evt@%d for Data@%d=x%x IntAdr=x%x", run.uRow, lEvent,
               lData, uValue, uDesc);
    const timespec now = pfnPodClock();
    uint8_t ev[EVENT_ENTRY_SIZE];
    ByteWriter e(ev, sizeof ev);
    // An event is four 32-bit words in this order: descriptor, value, seconds, microseconds. Of a
    // longer value only the first four octets go in.
    e.u32(uDesc);
    e.u32(uValue);
    e.u32(static_cast<uint32_t>(now.tv_sec));
    e.u32(static_cast<uint32_t>(now.tv_nsec / 1000));
    // Unlike vPutState this write names a reply queue, because the first word of the answer
    // becomes the pod's result.
    WriteRequest w(*m, MT_POD_DBM, _iMyMSQID, lRtu);
    w.bListBlock(lEvent);
    w.bRecord(ev, sizeof ev);
    const size_t n = w.uFinish();
    const int32_t r = PodMsgExchange(m, static_cast<int32_t>(n), _iDbmMSQID);
    if (r == -4) {
        saltrune::vDiagLogEachOf(run.uRow, DIAG_STATUS, "POD_ERR: msgrcv(%u-%d): %m", run.uRow, m->iWord0());
        vPutInt(0, -8);
    } else if (r != 0) {
        saltrune::vDiagLogEachOf(run.uRow, DIAG_STATUS, "POD_ERR: msgsnd(%u): %m", run.uRow);
        vPutInt(0, -7);
    } else {
        vPutInt(0, m->iWord0());
    }
    return PodEnd::Store;
}

// Results of a CRC run whose registers were not read: nothing is written.
constexpr int32_t CRC_NOT_SENT = -98;
// Also the result for a count out of range, where no request is sent at all.
constexpr int32_t CRC_NO_REPLY = -97;

// Slot 0 holds the first register and slot 41 the count. Each register supplies one octet, and the
// CRC goes into slot 0 and into the two registers after the run.
PodEnd eDnpCrc16(PodRun& run) {
    PodStack& s = _xStack;
    if (_iDbmMSQID < 0) {
        vPutInt(0, -99);
        return PodEnd::Store;
    }
    const int32_t lRtu = lRtuNumber(run.pRtu);
    const int32_t lAddr = lSlotInt(0), lCount = lSlotInt(SLOT_OPERAND);
    // The lower bound matters as well: a negative count cast to size_t would ask for a huge
    // vector. A count of 0 is allowed.
    if (lCount < 0 || lCount > VAZ_READ_MAX) {
        saltrune::vDiagLogEach(DIAG_STATUS, "DNPCRC ERROR: Rtu=%d count %d out of range", lRtu, lCount);
        s.alStack[0] = CRC_NO_REPLY;
        return PodEnd::Store;
    }
    const auto m = std::make_unique<ModuleMessage>();
    const size_t uSend = uReadRequest(*m, MT_POD_DBM, _iMyMSQID, DbmReadRequest{lRtu, lAddr, lCount}, false);
    ssize_t lLen = 0;
    const int32_t r = PodMsgExchange(m.get(), static_cast<int32_t>(uSend), _iDbmMSQID, &lLen);
    // A -4 passes here on purpose and is turned into CRC_NO_REPLY by the check after decoding.
    if (r != 0 && r != -4) {
        saltrune::vDiagLogEach(DIAG_STATUS, "DNPCRC ERROR(%d): Rtu=%d MSQID=%d : %m", r, lRtu, _iDbmMSQID);
        s.alStack[0] = CRC_NOT_SENT;
        return PodEnd::Store;
    }
    ByteReader rd(m->abData, ModuleMessage::uHave(static_cast<size_t>(lLen)));
    DbmReadRequest echo;
    // The answer begins with the request; reading it moves rd on to the values.
    echo.bRead(rd);
    // Two octets more than the data, where vDnp3CrcPut leaves the CRC.
    std::vector<uint8_t> octets(static_cast<size_t>(lCount) + 2);
    // Decoding runs before the checks; what it yields is used only if rd stayed good and the
    // echoed count matches.
    for (int32_t k = 0; k < lCount; ++k) octets[static_cast<size_t>(k)] = static_cast<uint8_t>(rd.u32() & 0xFF);
    if (r != 0 || !rd.bOk() || echo.iCount != lCount) {
        saltrune::vDiagLogEach(DIAG_STATUS, "DNPCRC ERROR: Rtu=%d no good reply for %d @%d", lRtu, lCount, lAddr);
        s.alStack[0] = CRC_NO_REPLY;
        return PodEnd::Store;
    }
    const size_t uN = static_cast<size_t>(lCount);
    vDnp3CrcPut(octets.data(), uN);
    // The low octet comes first: 0x34 followed by 0x12 gives 0x1234.
    const uint32_t uCrc = octets[uN] | static_cast<uint32_t>(octets[uN + 1]) << 8;
    s.alStack[0] = static_cast<int32_t>(uCrc);
    if (bPaced(run)) {
        vVxDiagLog(uRtuCode(run.pRtu, DIAG_DISPLAY), "DNPCRC(%d @%d)=0x%04x", lCount, lAddr, uCrc);
        vVxDiagHex(uRtuCode(run.pRtu, DIAG_DISPLAY), octets.data(), static_cast<uint16_t>(octets.size()));
    }
    // The message can be reused because the octets were copied out above. No answer is asked for,
    // so a failed send is logged while slot 0 keeps the CRC.
    WriteRequest w(*m, MT_POD_DBM, -1, lRtu);
    w.bBlock(lAddr + lCount);
    // Each CRC octet gets a register of its own, just like the data, so count + 2 registers from
    // lAddr hold the data followed by its CRC.
    w.bValue(static_cast<uint32_t>(octets[uN]));
    w.bValue(static_cast<uint32_t>(octets[uN + 1]));
    const size_t n = w.uFinish();
    if (n == 0 || xPodExchange().iTellWithin(*m, _iDbmMSQID, n) != 0)
        saltrune::vDiagLogEach(DIAG_STATUS, "DNPCRC ERROR: Rtu=%d CRC for @%d not sent: %m", lRtu, lAddr + lCount);
    return PodEnd::Store;
}

}  // namespace

// The indexes are the function numbers, so the table needs at least 123 entries.
void vAddLoggerFunctions(PodFunction* t) {
    t[80] = eDnpLoggr;
    t[111] = eDataLoggr;
    t[122] = eDnpCrc16;
}

}  // namespace saltrune::pod
