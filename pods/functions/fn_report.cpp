// Pod functions: reports and stack dumps.
#include "fn_report.hpp"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <unistd.h>

#include "fn_names.hpp"
#include "pod_master.hpp"
#include "pod_model.hpp"
#include "saltrune/files/automation_config.hpp"
#include "saltrune/clients/dbm_requests.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/paths.hpp"

namespace saltrune::pod {

// Takes a field apart as optional '*', optional '#', label, one separator, kind letter, blank,
// then a text whose second colon is followed by the address. "*#Flow,f 0:0:1200 c" gives label
// "Flow", kind 'f', address 1200 and bContinue true. On false, f may already hold a kind and
// label, so callers must not use it.
bool bSplitReportField(std::string_view s, ReportField& f) {
    f = ReportField{};
    const size_t uBlank = s.find(' ');
    if (uBlank == std::string_view::npos) return false;
    size_t uStart = 0;
    if (uStart < s.size() && s[uStart] == '*') ++uStart;
    if (uStart < s.size() && s[uStart] == '#') ++uStart;
    // kind just before the blank, one separator before the kind
    if (uBlank < uStart + 2) return false;
    // The check above guarantees two characters between uStart and the blank, so neither
    // subtraction can wrap; exactly two leave an empty label.
    f.cKind = s[uBlank - 1];
    f.sLabel = std::string(s.substr(uStart, uBlank - 2 - uStart));
    const size_t uColon1 = s.find(':', uBlank);
    if (uColon1 == std::string_view::npos) return false;
    const size_t uColon2 = s.find(':', uColon1 + 1);
    if (uColon2 == std::string_view::npos) return false;
    const std::string sTail(s.substr(uColon2 + 1));
    f.lAddress = static_cast<int32_t>(std::strtol(sTail.c_str(), nullptr, 10));
    // strtol stops at the first character that is no digit, so the 'c' may follow the number
    // directly or after a blank.
    f.bContinue = sTail.find('c') != std::string::npos;
    return true;
}

// Turns a label into the text printed before the value. A lone "." repeats the previous column,
// another label starting with '.' gives "_", "-12" gives twelve blanks, and the rest get a colon
// and padding: "ab" becomes "ab:" filled to five characters plus one blank. The caller keeps
// sPrevious across fields, since the repeat depends on it.
std::string sLabelColumn(const std::string& sLabel, std::string& sPrevious) {
    if (sLabel == ".") return sPrevious;
    std::string col;
    if (!sLabel.empty() && sLabel[0] == '.') {
        col = "_";
    } else if (!sLabel.empty() && sLabel[0] == '-') {
        // the piece bounds the label, so the number stays small
        const long n = std::strtol(sLabel.c_str() + 1, nullptr, 10);
        // A negative number or no number at all gives an empty column; without the lower bound the
        // cast to size_t would ask for a huge string.
        col.assign(static_cast<size_t>(n > 0 ? std::min(n, 63L) : 0), ' ');
    } else {
        std::string l = sLabel + ":";
        // A field's label ends before its first blank, so templates write underscores where the
        // report is to show blanks.
        for (char& c : l)
            if (c == '_') c = ' ';
        char b[80];
        std::snprintf(b, sizeof b, "%-5s ", l.c_str());
        col = b;
    }
    sPrevious = col;
    return col;
}

// The result becomes part of a file name, so whatever is not a letter or digit, slashes and dots
// included, turns into '_'. The first control character ends the title, which drops the line end
// left by fgets: "Flow #1" and a newline give "Flow__1".
std::string sCleanTitle(std::string_view sTitle) {
    std::string s;
    for (char c : sTitle) {
        // The cast keeps bytes above 127 from counting as negative and ending the title; they
        // become '_' instead.
        if (static_cast<unsigned char>(c) < 32) break;
        const bool bKeep = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        s += bKeep ? c : '_';
    }
    return s;
}

// False means only that the file could not be opened. A file without a readable number counts as
// 0, and larger numbers keep their low 32 bits.
bool bFirstNumber(const std::string& sPath, int64_t& llValue) {
    std::ifstream in(sPath);
    if (!in) return false;
    unsigned long long u = 0;
    if (!(in >> u)) u = 0;
    llValue = static_cast<int64_t>(u & 0xFFFFFFFFull);
    return true;
}

namespace {

using namespace dbm;

// The unit's host name, filled once for the life of the process.
std::string _sHostName;

uint16_t uRtuCode(const PodRun& run, uint16_t uLevel) {
    return static_cast<uint16_t>((run.pRtu ? run.pRtu->wCategory : 0) | uLevel);
}

// The points a field read brought: the first four, as the reply holds them.
struct FieldPoints {
    // Count of filled entries, 0 to 4. The arrays start as zeros, so a value shorter than the four
    // or eight bytes a column reads is followed by zeros, not leftovers.
    int n = 0;
    uint32_t auDesc[4] = {};
    uint8_t aab[4][256] = {};
    uint32_t uType(int k = 0) const { return PointDescriptor::uType(auDesc[k]); }
    int32_t lWord(int k = 0) const { return ByteReader(aab[k], 4).i32(); }
};

// Highest bit first: 5 in 16 bits gives 0000000000000101.
std::string sBits(uint32_t v, int iBits) {
    std::string s;
    for (int b = iBits - 1; b >= 0; --b) s += (v >> b) & 1u ? '1' : '0';
    return s;
}

// Text of kind "s": bytes of the points by the first point's type.
std::string sPointText(const FieldPoints& p) {
    // Integer points are taken as packed characters, so four 16-bit points give up to 8 and four
    // 32-bit points up to 16. The string types use the first point alone and leave iEach at 0,
    // which skips the loop below.
    std::string s;
    int iEach = 0;
    switch (p.uType()) {
    case PT_SINT8:
    case PT_UINT8: iEach = 1; break;
    case PT_SINT16:
    case PT_UINT16: iEach = 2; break;
    case PT_SINT32:
    case PT_UINT32: iEach = 4; break;
    case PT_STRING32: s.assign(reinterpret_cast<const char*>(p.aab[0]), 32); break;
    case PT_STRING256: s.assign(reinterpret_cast<const char*>(p.aab[0]), 128); break;
    default: break;
    }
    for (int k = 0; k < p.n && iEach; ++k) s.append(reinterpret_cast<const char*>(p.aab[k]), static_cast<size_t>(iEach));
    // Text ends at its first NUL, wherever in the points that falls.
    return s.substr(0, strnlen(s.c_str(), s.size()));
}

// The value column of a read kind; bGood false gives its question marks.
std::string sValueColumn(char cKind, const FieldPoints& p, bool bGood) {
    // Large enough for the longest text, the 128 characters sPointText takes from a STRING-256
    // point.
    char b[160] = {};
    const int32_t l = p.lWord();
    switch (cKind) {
    case 'b': return !bGood ? "???" : l ? "ON " : "OFF";
    // The 16-bit kinds look at the low half of the word only: 65535 prints as -1 here and as 65535
    // under 'u'. The question marks match each kind's minimum width, so a failed read keeps the
    // columns aligned.
    case 'D': std::snprintf(b, sizeof b, "%-6d", static_cast<int16_t>(l)); return bGood ? b : "??????";
    case 'u': std::snprintf(b, sizeof b, "%-5u", static_cast<uint16_t>(l)); return bGood ? b : "?????";
    case 'h': std::snprintf(b, sizeof b, "x%04x", static_cast<uint16_t>(l)); return bGood ? b : "x????";
    case 'i': std::snprintf(b, sizeof b, "%02d", l); return bGood ? b : "??";
    case 'L': std::snprintf(b, sizeof b, "%-12d", l); return bGood ? b : "????????????";
    case 'X': std::snprintf(b, sizeof b, "x%08X", static_cast<uint32_t>(l)); return bGood ? b : "x????????";
    case 'c': return bGood ? sBits(static_cast<uint16_t>(l), 16) : std::string(16, '?');
    case 'e': return bGood ? sBits(static_cast<uint32_t>(l), 32) : std::string(32, '?');
    case 'f':
        // The '#' flag keeps the decimal point and trailing zeros, so 1.5 prints as 1.500000,
        // right-aligned in 12 characters.
        std::snprintf(b, sizeof b, "%#12.7g", static_cast<double>(ByteReader(p.aab[0], 4).f32()));
        return bGood ? b : "????????????";
    case 'j': std::snprintf(b, sizeof b, "%-16.8G", ByteReader(p.aab[0], 8).f64()); return bGood ? b : std::string(16, '?');
    case 'w':
        std::snprintf(b, sizeof b, "%-16" PRId64, ByteReader(p.aab[0], 8).i64());
        return bGood ? b : std::string(16, '?');
    // Quality comes from the first point's descriptor, not from its value.
    case 'q': return !bGood ? "????" : (p.auDesc[0] & DESC_QUALITY) ? "GOOD" : "BAD ";
    case 's': std::snprintf(b, sizeof b, "%-8s", sPointText(p).c_str()); return bGood ? b : "????????";
    default: return {};
    }
}

// strchr also finds the terminating NUL, so a zero kind has to be ruled out separately.
bool bReadKind(char c) { return std::strchr("bDuhiLXcefjwqs", c) != nullptr && c; }

// Four points of RTU iRtu from lAddress on the database iQid; false for
// no usable answer (a cut answer counts with the points it holds).
bool bReadFieldPoints(PodRun& run, int32_t iQid, int32_t iRtu, int32_t lAddress, FieldPoints& p) {
    ModuleMessage& m = *run.pMsg;
    const DbmReadRequest q{iRtu, lAddress, 4};
    const size_t uSend = uReadRequest(m, MT_POD_REPORT, xPodExchange().port().iOwnQid(), q, true, 28);
    AskOptions o;
    o.eFull = FullQueue::Retry;
    const ssize_t n = xPodExchange().lAskMatching(m, iQid, uSend, 2000, [&](const ModuleMessage& a, ssize_t len) {
        if (!bAnswerTo(a, CMD_READ_TYPED)) return false;
        // A refusal ends the wait at once, without comparing addresses.
        if (bRefused(a)) return true;
        ByteReader r = a.received(static_cast<size_t>(len));
        DbmReadRequest echo;
        // The answer repeats the request, and its address must be the one asked for; a late answer
        // to an earlier field is passed over this way. An answer too short to hold that echo is
        // accepted and left to the point count below.
        return !echo.bRead(r) || echo.iAddress == lAddress;
    }, o);
    if (n < 0) return false;
    p = FieldPoints{};
    // Returning false after the fourth point keeps p.n inside the arrays, and the copy is limited
    // to one point's 256 bytes.
    iTypedAnswer(m, n, q, [&](const TypedItem& it) {
        p.auDesc[p.n] = it.uDescriptor;
        std::memcpy(p.aab[p.n], it.value.data(), std::min<size_t>(it.value.size(), sizeof p.aab[0]));
        return ++p.n < 4;
    }, true);
    return p.n > 0;
}

// An empty result makes lWriteReport try again at the next report, since it fills the cached name
// only while that is empty.
std::string sUnitHostName(const char* sFile) {
    std::string s;
    if (!bHostName(sFile, s)) s.clear();
    return s.substr(0, 132);
}

// The column of a kind that reads no register.
std::string sNamedColumn(PodRun& run, char cKind, int32_t c, int32_t r) {
    char b[300] = {};
    switch (cKind) {
    case 'r': {
        char sName[TEXT_SIZE] = {};
        uint8_t uType = PT_SINT32;
        vGetRtuName(run.pMsg, c, r, sName, &uType, static_cast<int16_t>(run.uRow));
        std::snprintf(b, sizeof b, "%-15s ", sName);
        return b;
    }
    case 'm': {
        std::string s;
        if (bChannelName(c, s)) std::snprintf(b, sizeof b, "%-15s ", s.c_str());
        else std::snprintf(b, sizeof b, "??Chan-%02d?? ", c);
        return b;
    }
    case 'y': {
        // The name passes through a temporary file, which is removed whether or not it could be
        // read.
        const std::string sPath = sSysPath("/tmp/saltrune/hn.txt");
        (void)iRunShell("hostname > " + sShellQuote(sPath));
        std::string s;
        const bool bRead = bFirstLine(sPath, s);
        unlink(sPath.c_str());
        if (!bRead) return {};
        for (char& ch : s)
            if (ch == ' ') ch = '_';
        std::snprintf(b, sizeof b, "%-32s ", s.c_str());
        return b;
    }
    case 'v': {
        std::string s;
        if (!bFirstLine(sSysPath("/usr/saltrune/bin/.serial"), s)) s = "SerialNumber";
        // Only the part before the first blank counts; without a blank, find gives npos and the
        // whole line stays.
        s = s.substr(0, s.find(' '));
        std::snprintf(b, sizeof b, "%-10s ", s.c_str());
        return b;
    }
    default: return {};
    }
}

// The parameter block n, c, r: 0, or the result code.
int32_t lReadParameterBlock(PodRun& run, int32_t (&al)[3]) {
    // The operand slot holds the address of three registers in a row on the served RTU. The codes
    // keep the causes apart: -3 not sent, -5 no answer, -4 refused or too short.
    ModuleMessage& m = *run.pMsg;
    const DbmReadRequest q{run.pRtu ? run.pRtu->lAddress : 0, _xStack.alStack[SLOT_OPERAND], 3};
    const size_t uSend = uReadRequest(m, MT_POD_REPORT, xPodExchange().port().iOwnQid(), q, false);
    AskOptions o;
    o.eFull = FullQueue::Retry;
    const ssize_t n = xPodExchange().lAskMatching(m, iPodDbm(), uSend, 512, [&](const ModuleMessage& a, ssize_t) {
        return bAnswerTo(a, CMD_READ_DATA);
    }, o);
    if (n == ASK_SEND_FAILED) return -3;
    if (n < 0) return -5;
    if (bRefused(m)) return -4;
    ByteReader r = m.received(static_cast<size_t>(n));
    r.bSkip(DbmReadRequest::SIZE);
    // The order is template number, source channel, source RTU. The reader is checked once, after
    // all three.
    for (int32_t& l : al) l = r.i32();
    // An answer without the three values makes no report.
    return r.bOk() ? 0 : -4;
}

int32_t lSourceDbm(int32_t c) {
    if (c < 0 || c > 31) return -1;
    // Only a queue that was found is remembered; a failed lookup is repeated at the next call.
    if (_alChanDbm[c] < 0) _alChanDbm[c] = iPodFindChannel(c, "DBM");
    return _alChanDbm[c];
}

// Returns the report's cksum, combined under _fLinux3xx with a second one taken over md5sum's
// output line. That line also names the file, so the second value depends on the path as well as
// the contents. If the first result file cannot be opened, lSoFar comes back unchanged.
int32_t lChecksum(const std::string& sReport, int32_t lSoFar) {
    const std::string sJunk = sSysPath("/tmp/saltrune/junk.txt"), sJunk2 = sSysPath("/tmp/saltrune/junk2.txt");
    (void)iRunShell("md5sum  " + sShellQuote(sReport) + " |cksum > " + sShellQuote(sJunk2));
    (void)iRunShell("cksum " + sShellQuote(sReport) + " > " + sShellQuote(sJunk));
    int64_t v = 0, w64 = 0;
    int32_t w = -1;
    const bool bHaveV = bFirstNumber(sJunk, v);
    // Sign-extended from 16 bits: 0x8000 becomes -32768, so the exclusive-or below then flips the
    // upper half of lv too. If the file cannot be opened, w stays -1 and flips every bit.
    if (bFirstNumber(sJunk2, w64)) w = static_cast<int16_t>(w64 & 0xFFFF);
    unlink(sJunk2.c_str());
    if (!bHaveV) return lSoFar;
    unlink(sJunk.c_str());
    const int32_t lv = static_cast<int32_t>(static_cast<uint32_t>(v));
    return _fLinux3xx ? (lv ^ w) : lv;
}

// Reads the parameters, finds the source channel's queue, then walks the template line by line
// into a new report. The result is a negative code for a failure before the report is opened,
// otherwise what lChecksum returns.
int32_t lWriteReport(PodRun& run) {
    int32_t al[3] = {};
    if (const int32_t e = lReadParameterBlock(run, al)) return e;
    const int32_t n = al[0], c = al[1], r = al[2];
    const int32_t iSrc = lSourceDbm(c);
    if (iSrc < 0) {
        saltrune::vDiagLogEachOf(run.uRow, DIAG_STATUS, "WRITE_CUST_RPT(%u) Could not Find Src Chan %d", run.uRow, c);
        return -12;
    }
    const std::string sTemplate =
        sNumberedFile(sSysPath("/usr/saltrune/config"), CUSTOM_REPORT_FILE_STEM, 3, n);
    std::FILE* fp = std::fopen(sTemplate.c_str(), "r");
    if (!fp) {
        vVxDiagLog(uRtuCode(run, DIAG_DISPLAY), "Could not open %s", sTemplate.c_str());
        return -13;
    }
    vVxDiagLog(uRtuCode(run, DIAG_DISPLAY), "Opened %s", sTemplate.c_str());
    char piece[64] = {};
    // fgets takes at most 63 characters, so the title has at most 57 after "Title=" and the path
    // buffer below has room for it.
    const char* pTitle = std::fgets(piece, sizeof piece, fp) ? std::strstr(piece, "Title=") : nullptr;
    if (!pTitle) {
        vVxDiagLog(uRtuCode(run, DIAG_DISPLAY), "Did not find 'Title=' in %s", piece);
        std::fclose(fp);
        return -99;
    }
    vVxDiagLog(uRtuCode(run, DIAG_DISPLAY), "Removing Spaces from %s", pTitle + 6);
    const std::string sTitle = sCleanTitle(pTitle + 6);
    if (_sHostName.empty()) _sHostName = sUnitHostName("/tmp/saltrune/hostname");
    char b[320];
    std::snprintf(b, sizeof b, "/tmp/saltrune/%s_%02d_%05d", sTitle.c_str(), c, r);
    const std::string sReport = sSysPath(b);
    vVxDiagLog(uRtuCode(run, DIAG_DISPLAY), "Writing to %s", sReport.c_str());
    // A report with the same title, channel and RTU is overwritten.
    std::FILE* out = std::fopen(sReport.c_str(), "wb");
    if (!out) {
        saltrune::vDiagLogEachOf(run.uRow, DIAG_STATUS, "WRITE_CUST_RPT(%u) Could not create %s: %m", run.uRow,
                                 sReport.c_str());
        std::fclose(fp);
        return RPT_NOT_CREATED;
    }
    const time_t t = time(nullptr);
    struct tm tm {};
    localtime_r(&t, &tm);
    std::fprintf(out, "       Report Title: %-31s\r\n", sTitle.c_str());
    std::fprintf(out, "       Gateway Name: %-16s\r\n", _sHostName.c_str());
    std::fprintf(out, "   Report Date: %02d/%02d/%02d  Time: %02d:%02d:%02d\r\n", tm.tm_mon + 1, tm.tm_mday,
                 tm.tm_year % 100, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // the password line: read past, never shown
    (void)std::fgets(piece, sizeof piece, fp);
    std::string sPrevious;
    // The first piece without '=' ends the field list. A field line has to fit in 63 characters
    // with its line end, because a longer one arrives as separate pieces.
    while (std::fgets(piece, sizeof piece, fp)) {
        const char* pEq = std::strchr(piece, '=');
        if (!pEq) break;
        ReportField f;
        // This view points into piece and is valid only until the next fgets; the label is copied
        // into f before that.
        std::string_view sText(pEq + 1);
        while (!sText.empty() && (sText.back() == '\n' || sText.back() == '\r')) sText.remove_suffix(1);
        // A field that cannot be split prints nothing and leaves sPrevious alone, so a following
        // "." repeats the last printed label.
        if (!bSplitReportField(sText, f)) continue;
        std::string sValue;
        if (bReadKind(f.cKind)) {
            FieldPoints p;
            // Each register field costs one request and one wait. A failed read does not stop the
            // report; it shows as question marks.
            const bool bGood = bReadFieldPoints(run, iSrc, r, f.lAddress, p);
            sValue = sValueColumn(f.cKind, p, bGood);
        } else {
            sValue = sNamedColumn(run, f.cKind, c, r);
        }
        const std::string sLabel = sLabelColumn(f.sLabel, sPrevious);
        std::fputs(sLabel.c_str(), out);
        std::fputs(sValue.c_str(), out);
        // A continued field leaves the line open, so the next field's label and value follow after
        // two blanks.
        std::fputs(f.bContinue ? "  " : "\r\n", out);
    }
    std::fputs("\n\r", out);
    // This is the position reached in the template, taken before fp is closed; it is the result if
    // no checksum can be read.
    const long lBytes = std::ftell(fp);
    vVxDiagLog(DIAG_DISPLAY, "css file was %ld bytes", lBytes);
    std::fclose(fp);
    // The report must be closed before lChecksum, because the shell commands read it from disk and
    // would miss bytes still buffered here.
    std::fclose(out);
    return lChecksum(sReport, static_cast<int32_t>(lBytes));
}

// A zero enable leaves the stack untouched and writes no report. -11 stands for an operand that is
// no integer, -2 for a missing point database; other codes come from lWriteReport.
PodEnd eWriteReport(PodRun& run) {
    if (_xStack.fLastType != PT_SINT32) {
        vPutInt(0, -11);
        return PodEnd::Store;
    }
    if (_xStack.alStack[0] == 0) return PodEnd::Store;
    if (iPodDbm() < 0) {
        vPutInt(0, -2);
        return PodEnd::Store;
    }
    vPutInt(0, lWriteReport(run));
    return PodEnd::Store;
}

PodEnd eDumpScratchPad(PodRun& run) {
    PodStack& s = _xStack;
    if (s.fLastType == PT_LONG64) vPutInt(0, static_cast<int32_t>(s.aLStack[0]));
    if (s.fLastType != PT_SINT32 || s.alStack[0] == 0) return PodEnd::Store;
    char b[64];
    // One file per pod number and row, such as S_PAD3.12.txt, replaced at each dump.
    std::snprintf(b, sizeof b, "/tmp/saltrune/S_PAD%u.%u.txt", run.uPodNumber, run.uRow);
    std::FILE* fp = std::fopen(sSysPath(b).c_str(), "w");
    if (!fp) return PodEnd::Store;
    s.abLastType[0] = PT_SINT32;
    // The operand slot's type is worked out from its contents: text first, then a non-zero real,
    // otherwise integer. The other slots go by their recorded type, except slot 0, which is
    // printed as an integer.
    s.abLastType[SLOT_OPERAND] = s.aSStack[SLOT_OPERAND][0] ? PT_STRING256
                                 : s.afStack[SLOT_OPERAND] != 0 ? PT_REAL32
                                                               : PT_SINT32;
    // Slots that are zero or empty get no line. Indexes are printed negated, so slot 3 appears as
    // -3.
    for (int i = 0; i < STACK_SLOTS; ++i) {
        const uint8_t t = i == 0 ? static_cast<uint8_t>(PT_SINT32) : s.abLastType[i];
        if (t == PT_SINT32 && s.alStack[i] != 0) std::fprintf(fp, "Long32[%3d]=%d\n", -i, s.alStack[i]);
        else if (t == PT_STRING256 && s.aSStack[i][0]) std::fprintf(fp, "Text__[%3d]=%s\n", -i, s.aSStack[i]);
        else if (t == PT_REAL32 && s.afStack[i] != 0) std::fprintf(fp, "Real32[%3d]=%g\n", -i, s.afStack[i]);
        else if (t == PT_LONG64 && s.aLStack[i] != 0) std::fprintf(fp, "Long64[%3d]=%" PRId64 "\n", -i, s.aLStack[i]);
        else if (t == PT_REAL64 && s.aFStack[i] != 0) std::fprintf(fp, "Real64[%3d]=%16.9G\n", -i, s.aFStack[i]);
    }
    std::fclose(fp);
    return PodEnd::Store;
}

}  // namespace

void vAddReportFunctions(PodFunction* t) {
    t[105] = eDumpScratchPad;
    t[144] = eWriteReport;
}

}  // namespace saltrune::pod
