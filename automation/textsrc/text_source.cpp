/*
 * Turns a text file into one report: the whole text is read into memory, the mode's header is
 * written, the fields are walked, the trailer follows, and the closed file is erased or handed to
 * delivery. vTextFileReport drives these steps and oReadSource supplies the text, waiting while
 * the file is empty or still growing. The stored unique-event text is read before the walk,
 * because the walk may replace that file while it goes on comparing with the old text. run.fp must
 * be open on entry; it is closed and null whichever way the function ends.
 */
#include "text_source.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "saltrune/diag.hpp"
#include "saltrune/json_text.hpp"
#include "saltrune/sys_path.hpp"
#include "text_walk.hpp"

namespace saltrune::automation {

namespace {

// Both names share one shape: for the tag TANK, wChan 3 and wRtu 17 the last part is
// TANK_03_00017, with .uniq added for the unique-event file. snprintf cuts a path longer than
// REPORT_PATH_MAX characters.
std::string sSourceName(bool bUnique, const RtuEntry& e, int32_t lData) {
    char b[REPORT_PATH_MAX + 1];
    if (bUnique) std::snprintf(b, sizeof b, UNIQUE_EVENT_PATH, pGetTagName(lData, &e.xTags), e.wChan, e.wRtu);
    else std::snprintf(b, sizeof b, TEXT_SOURCE_PATH, pGetTagName(lData, &e.xTags), e.wChan, e.wRtu);
    // A tag name never leaves the folder.
    std::string s = b;
    const size_t uSlash = s.rfind('/');
    for (size_t i = uSlash + 1; i < s.size(); ++i)
        if (s[i] == '/') s[i] = '~';
    return sSysPath(s);
}

// The text of the source, once its size holds still; empty when none came.
std::optional<std::string> oReadSource(ReportRun& run, const std::string& sSrc, DeliveryHooks& d) {
    AutomationContext& ctx = run.ctx;
    bool bWasEmpty = false;
    // Only an empty file starts another try, and it is opened afresh for that. With
    // TEXT_EMPTY_TRIES at 3, it is looked at three times with two waits of 1.5 s between, then
    // given up. A file that cannot be opened is not tried again.
    for (int iTry = 0;; ++iTry) {
        std::FILE* in = std::fopen(sSrc.c_str(), "rb");
        if (!in) {
            vVxDiagLog(ctx.uRowCode(DIAG_STATUS), "Could not open TEXT  \"%s\" (Closing %s) Row=%d", sSrc.c_str(),
                       run.sPath.c_str(), ctx.uRowNum);
            return std::nullopt;
        }
        std::fseek(in, 0, SEEK_END);
        long lSize = std::ftell(in);
        // A failed ftell gives -1 and is treated like an empty file.
        if (lSize <= 0) {
            vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "ERROR<%d>: Zero-length TEXT from \"%s\" Row=%d", iTry, sSrc.c_str(),
                       ctx.uRowNum);
            std::fclose(in);
            if (iTry + 1 >= TEXT_EMPTY_TRIES) return std::nullopt;
            bWasEmpty = true;
            d.fnSleepUs(TEXT_WAIT_US);
            continue;
        }
        // A short text found at the first look is taken as complete. One that was empty a moment
        // ago, or a long one, may still be in the middle of being written, so its size must be the
        // same twice, 1.5 s apart, before it is read.
        if (bWasEmpty || lSize > TEXT_SETTLE_ABOVE) {
            int iLook = 0;
            for (;;) {
                const long lWas = lSize;
                d.fnSleepUs(TEXT_WAIT_US);
                std::fseek(in, 0, SEEK_END);
                lSize = std::ftell(in);
                if (lSize == lWas) break;
                // Counts the looks that found a different size; at the tenth, after about 15 s of
                // waiting, the report is given up.
                if (++iLook >= TEXT_SETTLE_TRIES) {
                    vVxDiagLog(ctx.uRowCode(DIAG_STATUS), "ERROR: TEXT \"%s\" still growing after %d looks Row=%d",
                               sSrc.c_str(), TEXT_SETTLE_TRIES, ctx.uRowNum);
                    std::fclose(in);
                    return std::nullopt;
                }
            }
        }
        // ftell may also fail inside the loop above; without the clamp its -1 would become a huge
        // size_t.
        std::string s(static_cast<size_t>(std::max<long>(lSize, 0)), '\0');
        std::rewind(in);
        const size_t n = std::fread(s.data(), 1, s.size(), in);
        std::fclose(in);
        s.resize(n);
        // The text ends at its first NUL, as the scanner reads it.
        const size_t z = s.find('\0');
        if (z != std::string::npos) s.resize(z);
        vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "Reading %d TEXT from \"%s\" Row=%d", static_cast<int>(n), sSrc.c_str(),
                   ctx.uRowNum);
        return s;
    }
}

// The result is the prefix that event lines are tested against. An empty prefix would match any
// line and end the event loop at its first event, so a missing or empty file yields a marker text
// instead.
std::string sReadUnique(const std::string& sFile) {
    std::FILE* u = std::fopen(sFile.c_str(), "rb");
    if (!u) return UNIQUE_MISSING;
    char b[UNIQUE_TEXT_MAX + 1] = {};
    const size_t n = std::fread(b, 1, UNIQUE_TEXT_MAX, u);
    std::fclose(u);
    if (n == 0) return UNIQUE_EMPTY;
    return std::string(b, strnlen(b, n));
}

}  // namespace

std::string sTextSourcePath(const RtuEntry& entry, int32_t lData) { return sSourceName(false, entry, lData); }
std::string sUniqueEventPath(const RtuEntry& entry, int32_t lData) { return sSourceName(true, entry, lData); }

std::vector<std::string> vTextScriptArgs(const std::string& sProgram, const ReportRun& run) {
    return {sProgram,
            run.sPath,
            sFixed(run.rec.head.acHeader, sizeof run.rec.head.acHeader),
            std::to_string(run.row.lTrigVal),
            std::to_string(run.row.lTimeWrap),
            std::to_string(run.row.lRun),
            std::to_string(run.row.lParam1),
            std::to_string(run.row.lParam2)};
}

// vCloseOpen must follow xRun: groups the table left open are closed here, before the caller
// writes the trailer that ends the document.
TextWalkResult xWalkTextFields(ReportRun& run, const std::string& sText, const std::string& sUnique,
                               const std::string& sUniqueFile) {
    TextWalk w(run, sText, sUnique, sUniqueFile);
    TextWalkResult r = w.xRun();
    w.vCloseOpen();
    return r;
}

void vTextFileReport(ReportRun& run, DeliveryHooks& d) {
    AutomationContext& ctx = run.ctx;
    ReportRecord& rec = run.rec;
    const uint16_t wMode = rec.head.wOutputMode;
    const std::string sSrc = sTextSourcePath(run.entry, run.row.lData);
    const std::optional<std::string> text = oReadSource(run, sSrc, d);
    if (!text) {
        // The report file stays, empty, and is not delivered.
        std::fclose(run.fp);
        run.fp = nullptr;
        return;
    }
    const std::string sUniqueFile = sUniqueEventPath(run.entry, run.row.lData);
    std::error_code ec;
    // The error_code form keeps a failure from throwing. The folder is needed because the walk may
    // open this file for writing.
    std::filesystem::create_directories(std::filesystem::path(sUniqueFile).parent_path(), ec);
    const std::string sUnique = sReadUnique(sUniqueFile);
    std::FILE* fp = run.fp;

    switch (wMode) {
    case 1001:
    case 1002: {
        const std::string sHeader = sFixed(rec.head.acHeader, sizeof rec.head.acHeader);
        const std::string sName = sFixed(rec.head.acName, sizeof rec.head.acName);
        // A declaration's target follows "<?" at once, or the document is not XML.
        if (!sHeader.empty()) std::fprintf(fp, "<?%s ?>\n", sHeader.c_str());
        std::string sNameX;
        vWriteXmlString(sName.c_str(), sName.size(), sNameX);
        std::fprintf(fp, "<REPORT Name=\"%s\">\n", sNameX.c_str());
        break;
    }
    case 1003: {
        std::string sGate, sDev;
        vWriteJsonString(ctx.sGateName, sGate);
        vWriteJsonString(sFixed(run.entry.sRtuName, sizeof run.entry.sRtuName).c_str(), sDev);
        // The comma after devName comes with the first member.
        std::fprintf(fp, "{\n\"gwName\":\"%s\",\n\"devName\":\"%s\"", sGate.c_str(), sDev.c_str());
        break;
    }
    case 1004: {
        std::string sLine;
        // Builds the CSV title row. A replacement name wins over the search text. In either, '~'
        // and a number gives a tag name; '@' and a number, read from a string point, works in the
        // replacement name only.
        for (size_t i = 0; i < rec.table.size(); ++i) {
            const ReportField& f = rec.table[i];
            const std::string sSearch = sFixed(f.acName, sizeof f.acName);
            const std::string sRepl = f.sReplacement();
            std::string sCell;
            if (sRepl.empty()) {
                sCell = !sSearch.empty() && sSearch[0] == '~'
                            ? std::string(pGetTagName(std::atoi(sSearch.c_str() + 1), &run.entry.xTags))
                            : sSearch;
            } else if (sRepl[0] == '~') {
                sCell = pGetTagName(std::atoi(sRepl.c_str() + 1), &run.entry.xTags);
            } else if (sRepl[0] == '@') {
                const int32_t lReg = std::atoi(sRepl.c_str() + 1);
                const StrRead e = eReadStringPoint(run, lReg, sCell, 'b');
                // A refused or short answer shows the point's number in five digits, so point 42
                // gives 00042. With no answer at all, or for a point that is no string, the cell
                // stays empty.
                if (e == StrRead::Error || e == StrRead::Short) {
                    char b[16];
                    std::snprintf(b, sizeof b, "%05d", lReg);
                    sCell = b;
                }
            } else {
                sCell = sRepl;
            }
            if (i) sLine += ',';
            sLine += sCsvCell(sCell);
        }
        std::fprintf(fp, "%s\n\r", sLine.c_str());
        break;
    }
    case 1008: {
        size_t n = 0;
        for (char c : *text) {
            std::fputc(c, fp);
            // The count is tested after the write, so a longer text is cut at 131001 bytes.
            if (++n > TEXT_COPY_MAX) {
                vVxDiagLog(DIAG_STATUS, "KILLING File Copy at %d bytes", static_cast<int>(n));
                break;
            }
        }
        vVxDiagLog(DIAG_STATUS, "Copied %d bytes output file", static_cast<int>(n));
        break;
    }
    default: break;
    }

    TextWalkResult res;
    // Mode 1008 has no walk, so res keeps its defaults and the event test further down does not
    // remove the copy.
    if (wMode != 1008) {
        vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "File Report Table Size=%d %p Row=%d",
                   static_cast<int>(rec.table.size() * ReportField::SIZE), static_cast<const void*>(rec.table.data()),
                   ctx.uRowNum);
        res = xWalkTextFields(run, *text, sUnique, sUniqueFile);
    }

    switch (wMode) {
    case 1001:
    case 1002: std::fputs("</REPORT>\n", fp); break;
    case 1003: std::fputs("\n}\n", fp); break;
    case 1004: std::fputs("\n\r", fp); break;
    case 1005: std::fputs("\n", fp); break;
    default: break;
    }
    std::fclose(fp);
    run.fp = nullptr;
    // An event loop that met no new event leaves nothing to send, so the file is removed and its
    // path cleared. A report without an event head is delivered even if none of its fields had a
    // value.
    if (res.bEventHeader && res.iNewEvents == 0) {
        vVxDiagLog(DIAG_STATUS, "ERASING!!!! Did not create new EVENT DATA Row=%d", ctx.uRowNum);
        std::remove(run.sPath.c_str());
        run.sPath.clear();
        return;
    }
    DeliveryRules rules;
    rules.iDepthMax = TEXT_DEPTH_MAX;
    rules.bPendingLineEnd = false;
    rules.fnScriptArgs = vTextScriptArgs;
    rules.lPauseUs = static_cast<int64_t>(TEXT_PAUSE_US);
    d.vDeliverBy(run, rules);
}

}  // namespace saltrune::automation
