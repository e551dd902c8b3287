/*
 * Builds four command lines from text points in the database and runs them one after another as
 * programs, for today's date or for one read from registers. vZarudu_Web picks vDaily or vGap by
 * row type; both end in vFetch, which reads the texts, has sFetchLine join them with the date from
 * sUrlDate and hands the line to vRunLine. There asSplitCommand makes the words, and
 * sAllowedProgram must find the first one in the list before anything is started. The row's
 * alValue carries the state from pass to pass, and a pass blocks while its programs run.
 */
#include "handlers/web_fetch.hpp"

#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>

#include "handlers/row_checks.hpp"
#include "rtu/rtu_requests.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/paths.hpp"
#include "saltrune/sys_path.hpp"
#include "saltrune/wire.hpp"

namespace saltrune::automation {

// A variable rather than the constant itself, so that the limit can be changed at run time;
// vRunLine reads it for each program.
int32_t _lWebProgramLimitMs = WEB_PROGRAM_LIMIT_MS;

namespace {

// alValue words: type 64 the minute and the fetched flag; type 65 the
// request value and the six date values.
constexpr int WEB_MINUTE = 0;
// Slots 0 and 1 mean different things for the two row types, so vDaily and vGap must not work on
// the same row's state.
constexpr int WEB_FETCHED = 1;
constexpr int WEB_REQUEST = 0;
constexpr int WEB_DATE = 1;

using Texts = WebTexts;

bool bBlank(char c) { return c == ' ' || c == '\t'; }

// Texts T[first] on, as many as asked, fresh from the database; points the
// answer did not bring read as empty texts.
void vReadTexts(AutomationContext& ctx, const AutomationRow& row, RtuEntry& e, size_t uFirst, size_t uCount,
                Texts& t) {
    // Zeroed first, so that points without an answer come out of sPointText as empty strings.
    // uFirst + uCount must not exceed WEB_TEXTS, or the loop below would index past the array.
    std::array<uint8_t, WEB_TEXTS * WEB_TEXT_LEN> ab{};
    lGetMultiple(ctx, static_cast<uint16_t>(row.lData + static_cast<int32_t>(uFirst)), static_cast<uint16_t>(uCount),
                 static_cast<uint16_t>(row.lRtu), std::span<uint8_t>(ab.data(), uCount * WEB_TEXT_LEN), e.dbm.iKnown());
    for (size_t k = 0; k < uCount; ++k) t[uFirst + k] = sPointText(ab.data() + k * WEB_TEXT_LEN);
}

// Only logs: the callers go on to fetch whatever the type turns out to be. The first text point
// stands for the whole group.
void vCheckTextType(AutomationContext& ctx, const AutomationRow& row, RtuEntry& e, const char* sWhat) {
    int32_t lValue = 0;
    const int32_t lType = lGetDataTyped(ctx, static_cast<uint16_t>(row.lData), static_cast<uint16_t>(row.lRtu), lValue,
                                        e.dbm.iKnown());
    if (lType != static_cast<int32_t>(dbm::PT_STRING32))
        saltrune::vDiagLogEachOf(ctx.uRowNum, ctx.uRowCode(DIAG_STATUS),
                                 "ERROR: %s DataRegs @%d not STRING-32 but %d Row=%d", sWhat, row.lData, lType,
                                 ctx.uRowNum);
}

// Drops the first two characters: "abcdef" gives "cdef", and a text of two or fewer gives an empty
// one.
std::string sFrom3rd(const std::string& s) { return s.size() > 2 ? s.substr(2) : std::string(); }

// One line: a program named by the allow-list runs with the line's other
// words as its arguments and is waited for; its status is not judged.
void vRunLine(AutomationContext& ctx, const std::string& sLine) {
    vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "%s Row=%d", sLine.c_str(), ctx.uRowNum);
    std::vector<std::string> argv = asSplitCommand(sLine);
    if (argv.empty()) return;
    const std::string sProgram = sAllowedProgram(argv[0], asAllowedPrograms());
    if (sProgram.empty()) {
        saltrune::vDiagLogEachOf(ctx.uRowNum, ctx.uRowCode(DIAG_STATUS),
                                 "ERROR: ZaruduWeb program <%s> is not one allowed in %s Row=%d", argv[0].c_str(),
                                 WEB_PROGRAMS_FILE, ctx.uRowNum);
        return;
    }
    // The listed path replaces the typed word, so a bare name is never looked up elsewhere;
    // sSysPath is applied only after the match, as the list holds unmapped paths.
    argv[0] = sSysPath(sProgram);
    iRunProgramWithin(argv, _lWebProgramLimitMs);
}

// The four lines with the date part D; each text group read afresh.
void vFetch(AutomationContext& ctx, const AutomationRow& row, RtuEntry& e, const std::string& D) {
    // The reads cover T0 to T5, T3 to T8, T0 to T6 and T3 to T8, which is just what each following
    // line uses. A text outside the range keeps its value from an earlier read, so a changed
    // sFetchLine needs its range here changed too.
    Texts t;
    vReadTexts(ctx, row, e, 0, 6, t);
    vRunLine(ctx, sFetchLine(0, t, D));
    vReadTexts(ctx, row, e, 3, 6, t);
    vRunLine(ctx, sFetchLine(1, t, D));
    vReadTexts(ctx, row, e, 0, 7, t);
    vRunLine(ctx, sFetchLine(2, t, D));
    vReadTexts(ctx, row, e, 3, 6, t);
    vRunLine(ctx, sFetchLine(3, t, D));
}

int32_t lWord(const uint8_t* p) { return ByteReader(p, 4).i32(); }

void vDaily(AutomationContext& ctx, AutomationRow& row, RowState& st, RtuEntry& e) {
    const std::time_t now = ctx.fnNow();
    std::tm tm{};
    localtime_r(&now, &tm);
    // After a fetch the row rests until the clock leaves the stored minute. Without this, each
    // further pass within that minute would fetch again.
    if (st.alValue[WEB_FETCHED] != 0) {
        if (tm.tm_min == st.alValue[WEB_MINUTE]) return;
        st.alValue[WEB_FETCHED] = 0;
    }
    // The count is not judged: a refusal reads as minute 0, no answer as
    // the minute read last.
    uint8_t ab[4];
    // Preloaded with the last minute, so that a call that leaves the buffer alone changes nothing.
    ByteWriter(ab, sizeof ab).i32(st.alValue[WEB_MINUTE]);
    lGetMultiple(ctx, static_cast<uint16_t>(row.lTrigVal), 1, static_cast<uint16_t>(row.lRtu), ab, e.dbm.iKnown());
    st.alValue[WEB_MINUTE] = lWord(ab);
    if (tm.tm_hour != 0 || tm.tm_min != st.alValue[WEB_MINUTE]) return;
    // Marked before the programs run, so a failed fetch is not repeated in the same minute.
    st.alValue[WEB_FETCHED] = 1;
    vCheckTextType(ctx, row, e, "ZaruduWeb");
    // The time part is fixed at 00:00:15, whatever minute the row runs in: on 5 March 2024 the
    // date reads 2024/03/05%2000:00:15.
    vFetch(ctx, row, e, sUrlDate(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, 0, 0, 15));
}

void vGap(AutomationContext& ctx, AutomationRow& row, RowState& st, RtuEntry& e) {
    const uint16_t wRtu = static_cast<uint16_t>(row.lRtu);
    uint8_t ab[4 * 6];
    ByteWriter(ab, 4).i32(st.alValue[WEB_REQUEST]);
    lGetMultiple(ctx, static_cast<uint16_t>(row.lTrigReg), 1, wRtu, std::span<uint8_t>(ab, 4), e.dbm.iKnown());
    st.alValue[WEB_REQUEST] = lWord(ab);
    if (st.alValue[WEB_REQUEST] == 0) return;
    // Taken: a request that fails from here on is not tried again.
    wSaveRtuStatus(ctx, e.dbm.iKnown(), ctx.port().iOwnQid(), row.lRtu, row.lTrigReg, 0);
    // The buffer still holds the request value; clearing it keeps that from passing as a year if
    // the answer is short.
    std::memset(ab, 0, sizeof ab);
    const int32_t n = lGetMultiple(ctx, static_cast<uint16_t>(row.lTrigVal), 6, wRtu, ab, e.dbm.iKnown());
    int32_t alDate[6];
    for (int k = 0; k < 6; ++k) alDate[k] = st.alValue[WEB_DATE + k] = lWord(ab + 4 * k);
    // A short answer or a year up to 2016 ends the request without a log line; the range test
    // below does log.
    if (n != 6 || alDate[0] <= WEB_YEAR_MIN) return;
    // The values become part of a URL: anything but a date is dropped.
    if (!bValidDate(alDate)) {
        saltrune::vDiagLogEachOf(ctx.uRowNum, ctx.uRowCode(DIAG_STATUS),
                                 "ERROR: ZaruduWebGap %d/%d/%d %d:%d:%d is no date Row=%d", alDate[0], alDate[1],
                                 alDate[2], alDate[3], alDate[4], alDate[5], ctx.uRowNum);
        return;
    }
    vCheckTextType(ctx, row, e, "ZaruduWebGap");
    vFetch(ctx, row, e, sUrlDate(alDate[0], alDate[1], alDate[2], alDate[3], alDate[4], alDate[5]));
}

}  // namespace

// strnlen stops at the field's end, because a text of full length has no NUL.
std::string sPointText(const uint8_t* p) {
    const char* s = reinterpret_cast<const char*>(p);
    return std::string(s, strnlen(s, WEB_TEXT_LEN));
}

std::string sFetchLine(size_t uLine, const WebTexts& t, const std::string& D) {
    switch (uLine) {
        case 0: return t[0] + t[1] + t[2] + D + "\" " + t[3] + t[5] + " ";
        case 1: return t[7] + " " + sFrom3rd(t[3]) + t[5];
        case 2: return t[0] + t[6] + t[2] + D + "\" " + t[3] + t[4] + " ";
        case 3: return t[7] + " " + sFrom3rd(t[3]) + t[4];
        default: return {};
    }
}

// The blank between date and time is written as %20, so the result holds no character that
// asSplitCommand would split at.
std::string sUrlDate(int iYear, int iMonth, int iDay, int iHour, int iMinute, int iSecond) {
    char b[64];
    std::snprintf(b, sizeof b, "%04d/%02d/%02d%%20%02d:%02d:%02d", iYear, iMonth, iDay, iHour, iMinute, iSecond);
    return b;
}

// The ranges keep each field at the width sUrlDate prints, without a minus sign. Days are not
// matched to the month, so 31 passes for each of them.
bool bValidDate(const int32_t (&d)[6]) {
    return d[0] >= 0 && d[0] <= 9999 && d[1] >= 1 && d[1] <= 12 && d[2] >= 1 && d[2] <= 31 && d[3] >= 0 &&
           d[3] <= 23 && d[4] >= 0 && d[4] <= 59 && d[5] >= 0 && d[5] <= 59;
}

// Quotes may start or end inside a word: a "b c"d gives a and b cd. An unclosed quote runs to the
// end of the line.
std::vector<std::string> asSplitCommand(std::string_view sLine) {
    std::vector<std::string> out;
    std::string word;
    bool bInWord = false, bQuoted = false;
    for (char c : sLine) {
        if (c == '"') {
            bQuoted = !bQuoted;
            bInWord = true;
        } else if (!bQuoted && bBlank(c)) {
            if (bInWord) out.push_back(std::move(word));
            // A moved-from string has no specified contents, so it is cleared before the next word
            // is gathered.
            word.clear();
            bInWord = false;
        } else {
            word.push_back(c);
            bInWord = true;
        }
    }
    // bInWord rather than a length test decides, so a pair of quotes with nothing between them
    // still counts as an empty argument.
    if (bInWord) out.push_back(std::move(word));
    return out;
}

std::vector<std::string> asAllowedPrograms() {
    std::ifstream in(sSysPath(WEB_PROGRAMS_FILE), std::ios::binary);
    // The defaults apply only when the file cannot be opened; one that opens but lists no whole
    // path allows no program at all.
    if (!in) return {std::begin(WEB_DEFAULT_PROGRAMS), std::end(WEB_DEFAULT_PROGRAMS)};
    const std::string sFile{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return asParsePrograms(sFile);
}

std::vector<std::string> asParsePrograms(std::string_view sFile) {
    std::vector<std::string> out;
    while (!sFile.empty()) {
        const size_t nl = sFile.find('\n');
        std::string s(sFile.substr(0, nl));
        // The last line may lack its newline; an emptied view then ends the loop.
        sFile = nl == std::string_view::npos ? std::string_view() : sFile.substr(nl + 1);
        while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.pop_back();
        size_t k = 0;
        while (k < s.size() && bBlank(s[k])) ++k;
        s.erase(0, k);
        // Only whole paths: a bare name would leave the choice to PATH.
        if (s.empty() || s[0] == '#' || s[0] != '/') continue;
        out.push_back(s);
    }
    return out;
}

// The slash test makes a bare name match a whole last part: "wget" finds /usr/saltrune/bin/wget,
// "get" does not. A word with a slash, such as bin/wget, has to equal an entry in full. The first
// match in list order wins.
std::string sAllowedProgram(std::string_view sWord, const std::vector<std::string>& asAllowed) {
    if (sWord.empty()) return {};
    const bool bBare = sWord.find('/') == std::string_view::npos;
    for (const std::string& p : asAllowed) {
        if (p == sWord) return p;
        if (bBare && p.size() > sWord.size() && p.compare(p.size() - sWord.size(), sWord.size(), sWord) == 0 &&
            p[p.size() - sWord.size() - 1] == '/')
            return p;
    }
    return {};
}

void vZarudu_Web(AutomationContext& ctx) {
    AutomationRow& row = *ctx.pRow;
    RowState& st = *ctx.pState;
    RtuEntry* e = pRowEntry(ctx);
    if (!e || bStrayState(ctx, "ZaruduWeb")) return;
    // Any type other than 64 is handled as a request row, so the caller has to pass only types 64
    // and 65.
    if (row.lType == WEB_DAILY_TYPE)
        vDaily(ctx, row, st, *e);
    else
        vGap(ctx, row, st, *e);
}

}  // namespace saltrune::automation
