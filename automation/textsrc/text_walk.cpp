/*
 * Runs a report's field table over one text, row by row: a scan fills sScan_, vConvert turns it
 * into raw bytes in abValue_, and these go either to the point database through vStore or to the
 * report through vWrite. The rows share the scanner's cursor _pLastValue, so their order matters,
 * and its flag _fNotNumber, which marks a field without a value. Loop and IF rows write nothing to
 * the report; they move the row index instead, back to a loop head or past a block. vCloseOpen
 * belongs after xRun and ends the groups still open.
 */
#include "text_walk.hpp"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "field_format.hpp"
#include "rtu/rtu_requests.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/clients/dbm_requests.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/json_text.hpp"
#include "saltrune/sys_path.hpp"
#include "saltrune/word_swap.hpp"
#include "saltrune/wire.hpp"

namespace saltrune::automation {

namespace {

// Slots for nested groups. Slot 0 is the report itself, so at most 15 groups can be open at once.
constexpr size_t JSON_LEVELS = 16;

bool bNumericFormat(uint16_t w) {
    switch (w) {
    case FMT_BOOL: case FMT_UINT: case FMT_SINT: case FMT_REAL32: case FMT_HEXINT: case FMT_UINT64:
    case FMT_SINT64: case FMT_REAL64: case FMT_HEXINT64: case FMT_UINT16: case FMT_SINT16: case FMT_IP_ADDR:
    case FMT_MAC_ADDR: case FMT_IPV6: case FMT_IPV6_SLASH: return true;
    default: return false;
    }
}

bool bStructure(uint16_t w) { return w >= FMT_NEST_START && w <= FMT_ARRAY_OFF; }
bool bLoopOrIf(uint16_t w) {
    return w == FMT_EVENT_LOOP || w == FMT_JUMP_LOOP || w == FMT_TOP_LOOP || w == FMT_IF_THEN || w == FMT_END_IF;
}

bool bStartsWith(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

// Lines of a text, for the bound on loop rounds.
size_t uLines(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')) + 1; }

// An XML element name from a label: what a name may not hold becomes '_'.
std::string sXmlName(const std::string& s) {
    // "9 volt" becomes "9_volt" and then "_9_volt", as a name may not begin with a digit; an empty
    // label becomes "_". Start and end tags both pass through here, so they agree.
    std::string out;
    for (char c : s) {
        const bool bOk = std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
        out += bOk ? c : '_';
    }
    if (out.empty() || !(std::isalpha(static_cast<unsigned char>(out[0])) || out[0] == '_')) out.insert(0, "_");
    return out;
}

std::string sXml(const std::string& s) {
    std::string out;
    vWriteXmlString(s.c_str(), s.size(), out);
    return out;
}

std::string sJsonStr(const std::string& s) {
    std::string out = "\"";
    vWriteJsonString(s.c_str(), out);
    return out + "\"";
}

}  // namespace

// A fixed array may be full to its last byte with no NUL; strnlen keeps the read inside it.
std::string sFixed(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

// Asks the database for one point and waits for the answer. Failed means the question could not be
// sent or got no answer, Short an answer too small to use, Error a refusal. Ok does not promise a
// text: for a point of another type sOut stays empty. cWhere just marks the calling place in the
// log.
StrRead eReadStringPoint(ReportRun& run, int32_t lAddr, std::string& sOut, char cWhere) {
    AutomationContext& ctx = run.ctx;
    sOut.clear();
    ModuleMessage& m = ctx.msg();
    const size_t uSend = dbm::uReadRequest(m, MT_REPORT_READ, ctx.port().iOwnQid(),
                                           dbm::DbmReadRequest{run.entry.wRtu, lAddr, 1}, true);
    AskOptions o;
    o.eFull = FullQueue::Retry;
    o.bHoldRequests = true;
    const ssize_t n = ctx.xExchange.lAskMatching(
        m, run.entry.dbm.iKnown(), uSend, MSG_TEXT_MAX,
        [&](const ModuleMessage& a, ssize_t) {
            return dbm::bAnswerTo(a, CMD_READ_TYPED);
        },
        o);
    if (n == ASK_SEND_FAILED || n == ASK_NO_ANSWER) {
        ++ctx.uFailedRequests;
        vVxDiagLog(ctx.uRowCode(DIAG_STATUS), "ERROR RptFmt no string point %d from %d Row=%d", lAddr,
                   run.entry.dbm.iKnown(), ctx.uRowNum);
        return StrRead::Failed;
    }
    // The type descriptor sits behind 12 bytes and takes 4, so 16 bytes are the least that can be
    // used. Other negative results end here too.
    if (n < 16) {
        vVxDiagLog(ctx.uRowCode(DIAG_STATUS), "ERROR RptFmt msgrcv() got %d Row=%d", static_cast<int>(n), ctx.uRowNum);
        return StrRead::Short;
    }
    if (bRefused(m)) {
        vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "ERROR msgrcv lCommand=0x%x Row=%d %c", m.uCmd, ctx.uRowNum, cWhere);
        return StrRead::Error;
    }
    ByteReader r = m.received(static_cast<size_t>(n));
    r.bSkip(12);
    const uint32_t uDesc = r.u32();
    if (!r.bOk()) return StrRead::Ok;
    const uint32_t uType = uDesc & dbm::DESC_TYPE_MASK;
    if (uType != dbm::PT_STRING32 && uType != dbm::PT_STRING256) return StrRead::Ok;
    const size_t uCut = uType == dbm::PT_STRING32 ? 32 : 127;
    const std::span<const uint8_t> v = r.sView(std::min(uCut, r.uLeft()));
    const char* p = reinterpret_cast<const char*>(v.data());
    sOut.assign(p, p ? strnlen(p, v.size()) : 0);
    return StrRead::Ok;
}

TextWalk::TextWalk(ReportRun& run, const std::string& sText, const std::string& sUnique, const std::string& sUniqueFile)
    : run_(run), ctx_(run.ctx), table_(run.rec.table), sUnique_(sUnique), sUniqueFile_(sUniqueFile),
      xOperand_(run.ctx, run.row.lRtu, run.entry.dbm.iKnown()), wMode_(run.rec.head.wOutputMode) {
    scan_.vSetText(sText);
    // The cursor is an optional offset into the text: 0 is the start, while no value means there
    // is no place to read on from.
    scan_._pLastValue = 0;
    abArray_.assign(JSON_LEVELS, false);
    asNames_.assign(JSON_LEVELS, std::string());
}

// The finished line is passed on through "%s", so percent signs from scanned text are not taken as
// a format again. It is cut at 1023 characters.
void TextWalk::vLog(uint16_t uLevel, const char* sFmt, ...) {
    char b[1024];
    va_list ap;
    va_start(ap, sFmt);
    std::vsnprintf(b, sizeof b, sFmt, ap);
    va_end(ap);
    vVxDiagLog(uLevel, "%s", b);
}

// The loop's ++i still runs after a row that moved i, so the helpers set i to the row before the
// one wanted. Within a row the order is jump test, scan, control rows, conversion, label, then
// store or write.
TextWalkResult TextWalk::xRun() {
    // A last bound against endless loops: a text with two line feeds has three lines and allows
    // four loop-backs in the whole report.
    uRoundsMax_ = uLines(sText()) + 1;
    std::FILE* fp = run_.fp;
    for (size_t i = 0; i < table_.size(); ++i) {
        const ReportField& f = table_[i];
        std::fflush(fp);
        scan_._fIsNumeric = bNumericFormat(f.wFormat);
        // Until a loop head has set bArmed_, bJump returns false and the row is scanned and
        // converted like a field; it may then be stored, but is not written.
        if (f.wFormat == FMT_JUMP_LOOP && bJump(i, f)) continue;

        // The search text and the label.
        const std::string sSearchText = sFixed(f.acName, sizeof f.acName);
        const int16_t iWidth = std::clamp<int16_t>(iFieldCount(f), 0, static_cast<int16_t>(SCAN_LINE_MAX));
        sLabel_ = sSearchText;
        // Line -1 and word 0 with FMT_ALLCHARS ask for the line at the cursor, which is cut out
        // without the scanner. With no cursor the ordinary scan is used instead.
        if (iFieldLine(f) == -1 && iFieldWord(f) == 0 && f.wFormat == FMT_ALLCHARS && scan_._pLastValue) {
            vRestOfLine(f, sSearchText);
        } else {
            std::string sSearch = sSearchText;
            bool bScan = true;
            if (!sSearchText.empty() && sSearchText[0] == '~') {
                sSearch = pGetTagName(std::atoi(sSearchText.c_str() + 1), &run_.entry.xTags);
                sLabel_ = sSearch;
            } else if (!sSearchText.empty() && sSearchText[0] == '@') {
                const StrRead e = eReadStringPoint(run_, std::atoi(sSearchText.c_str() + 1), sSearch, 'c');
                // A refused point drops the field altogether. With no answer or a short one the
                // field stays and counts as having no value.
                if (e == StrRead::Error) continue;
                bScan = e == StrRead::Ok;
            } else if (!sSearchText.empty() && sSearchText[0] == '?') {
                sSearch = "?";
            }
            if (bScan) {
                sScan_ = scan_.vMyScanLine(iFieldLine(f), iFieldWord(f), iWidth, sSearch);
                if (sScan_.size() > SCAN_LINE_MAX) sScan_.resize(SCAN_LINE_MAX);
            } else {
                // Nothing to scan with: the field has no value.
                sScan_.clear();
                scan_._fNotNumber = true;
            }
        }

        // Control rows come after the scan because they need its result: an IF tests sScan_ and a
        // loop head starts at the cursor.
        switch (f.wFormat) {
        case FMT_IF_THEN: vIfThen(i, f); continue;
        case FMT_EVENT_LOOP:
        case FMT_TOP_LOOP: vLoopHead(i, f); continue;
        case FMT_END_IF: continue;
        default: break;
        }

        vConvert(f);
        // The label from the replacement name.
        const std::string sRepl = f.sReplacement();
        if (!sRepl.empty() && sRepl[0] == '~') {
            sLabel_ = pGetTagName(std::atoi(sRepl.c_str() + 1), &run_.entry.xTags);
        } else if (!sRepl.empty() && sRepl[0] == '@') {
            std::string s;
            const StrRead e = eReadStringPoint(run_, std::atoi(sRepl.c_str() + 1), s, 'd');
            if (e == StrRead::Error) continue;
            if (e == StrRead::Ok) sLabel_ = s;
        } else if (!sRepl.empty()) {
            sLabel_ = sRepl;
        }
        if (f.lRtdbAddr != 0) {
            vStore(f);
            continue;
        }
        // A loop end taken as an ordinary field has no place in the report.
        if (f.wFormat == FMT_JUMP_LOOP) continue;
        vWrite(i, f);
        std::fflush(fp);
    }
    return res_;
}

// Takes one line straight from the text. With "T=5", a line feed and "Flow 12", the cursor at
// offset 9 and no search text, it goes back to the line feed at 3, steps over it to 4 and takes
// "Flow 12"; a count of 4 would give "Flow". With a search text it steps back by that text's
// length instead.
void TextWalk::vRestOfLine(const ReportField& f, const std::string& sSearch) {
    size_t p = *scan_._pLastValue;
    const size_t N = sText().size();
    p = std::min(p, N);
    if (!sSearch.empty() && sSearch[0] != '?') {
        p -= std::min(p, sSearch.size());
    } else {
        while (p > 0 && at(p) != '\r' && at(p) != '\n') --p;
    }
    while (p < N && (at(p) == '\r' || at(p) == '\n')) ++p;
    const int16_t iMx = iFieldCount(f);
    const size_t uMax = iMx > 0 ? std::min<size_t>(static_cast<size_t>(iMx), 127) : 1;
    std::string out;
    while (p < N && at(p) > 31 && out.size() < uMax) {
        if (out.empty() && at(p) == ' ') {
            ++p;
            continue;
        }
        out += sText()[p++];
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    sScan_ = out;
    scan_._fNotNumber = false;
    // At the end of the text the cursor is dropped, which the loop rows take as the sign that
    // nothing is left.
    if (p >= N) scan_._pLastValue.reset();
    else scan_._pLastValue = p;
}

// Handles the top row of a loop. A jump returns to the row after the head, so this does not run
// again for each round, and iNewEvents does not count rounds. head_ keeps the latest head met, and
// a jump row goes back to that one.
void TextWalk::vLoopHead(size_t& i, const ReportField& f) {
    head_ = i;
    const bool bEvent = f.wFormat == FMT_EVENT_LOOP;
    if (bEvent && !res_.bEventHeader && !bFinished_) {
        res_.bEventHeader = true;
        res_.iNewEvents = 0;
    }
    if (!scan_._pLastValue) {
        vLog(ctx_.uRowCode(DIAG_STATUS), "EVENTHDR Search=NULL? <%s> Row=%d", sScan_.c_str(), ctx_.uRowNum);
        return;
    }
    size_t p = *scan_._pLastValue;
    // The cursor may still stand at the end of the line before; up to four blanks, line ends or
    // other control characters are skipped to reach the event's line.
    for (int k = 0; k < 4 && at(p) >= 1 && at(p) <= 32; ++k) ++p;
    if (!bEvent) {
        bArmed_ = true;
        return;
    }
    bool bCut = false;
    const std::string sLine = sLineAt(p, bCut);
    // The stored text comes from the first event line of an earlier report. A line that begins
    // with it is known already, and so the loop is over. bFinished_ stays set, so later event
    // heads in this report are skipped too.
    if (bFinished_ || bStartsWith(sLine, sUnique_)) {
        bFinished_ = true;
        vLog(ctx_.uRowCode(DIAG_DUMP), "Found Matching. So now finished Row=%d", ctx_.uRowNum);
        size_t j = i + 1;
        while (j < table_.size() && table_[j].wFormat != FMT_JUMP_LOOP) ++j;
        if (j >= table_.size())
            vLog(ctx_.uRowCode(DIAG_DISPLAY), "ERROR: Missing JUMP2HDR for EVENTHDR Row=%d", ctx_.uRowNum);
        // With the jump at row 6, i becomes 5 and ++i lands on 6, where bJump sees bFinished_ and
        // puts the cursor back at the start of the text. With no jump row the table ends here.
        i = j - 1;
        scan_._pLastValue.reset();
        bArmed_ = true;
        return;
    }
    ++res_.iNewEvents;
    // Once set, bArmed_ stays set, so a later event cannot replace the stored line. This report
    // goes on comparing with the old sUnique_; the new line counts when the file is next read.
    if (!bArmed_) {
        bArmed_ = true;
        if (bCut) {
            if (std::FILE* u = std::fopen(sUniqueFile_.c_str(), "w")) {
                std::fwrite(sLine.data(), 1, sLine.size(), u);
                std::fclose(u);
            }
            vLog(ctx_.uRowCode(DIAG_DISPLAY), "Wrote NEW UNIQUE=%s to %s Row=%d", sLine.c_str(), sUniqueFile_.c_str(),
                 ctx_.uRowNum);
        }
    }
}

// Decides at the bottom row of a loop. True means the row is dealt with, and i is either moved to
// the head or left alone to go on below the loop. False leaves the row to xRun as an ordinary
// field.
bool TextWalk::bJump(size_t& i, const ReportField& f) {
    if (bFinished_) {
        bArmed_ = true;
        scan_._pLastValue = 0;
        return true;
    }
    if (!bArmed_) return false;
    if (!scan_._pLastValue) {
        vLog(ctx_.uRowCode(DIAG_DISPLAY), "NULL-PTR Not Jumping to Last COLUMN Row=%d", ctx_.uRowNum);
        scan_._pLastValue = 0;
        return true;
    }
    size_t c = *scan_._pLastValue;
    // Two line feeds, or CR LF followed by a byte of 13 or less, such as a second CR LF, make an
    // empty line and end the loop. The cursor stays in front of it.
    if ((at(c) == '\n' && at(c + 1) == '\n') || (at(c) == '\r' && at(c + 1) == '\n' && at(c + 2) <= 13)) {
        vLog(ctx_.uRowCode(DIAG_DUMP), "[%x-%x-%x-%x] Not Jumping to Last COLUMN Row=%d", at(c), at(c + 1), at(c + 2),
             at(c + 3), ctx_.uRowNum);
        return true;
    }
    size_t p = c;
    for (int k = 0; k < 3 && at(p) >= 1 && at(p) <= 32; ++k) ++p;
    while (at(p) == ' ') ++p;
    if (p >= sText().size()) scan_._pLastValue.reset();
    else scan_._pLastValue = p;
    bool bCut = false;
    const std::string sLine = sLineAt(p, bCut);
    const std::string sEnd = sFixed(f.acName, sizeof f.acName);
    const size_t uAt = sLine.find(sEnd);
    // The jump row's name is the loop's stop text, looked for near the start of the coming line.
    // With END, "1. END" has it at offset 3 and stops, while "10. END" has it at 4 and goes on. An
    // empty name is found at 0 and ends the loop after its first round.
    if (uAt != std::string::npos && uAt <= 3) {
        vLog(ctx_.uRowCode(DIAG_DISPLAY), "STOP Jump @%s / %d to Last Event Loop Row=%d", sEnd.c_str(),
             static_cast<int>(uAt), ctx_.uRowNum);
        return true;
    }
    if (!head_) {
        vLog(DIAG_STATUS, "ERROR: JUMP to LOOP w/o TOP-OF LOOP Row=%d", ctx_.uRowNum);
        return true;
    }
    // A block whose fields never move the cursor would go round for ever.
    if ((lastJumpAt_ && *lastJumpAt_ >= c) || static_cast<size_t>(res_.iRounds) >= uRoundsMax_) {
        vLog(ctx_.uRowCode(DIAG_STATUS), "ERROR: LOOP does not move in the TEXT after %d rounds, leaving it Row=%d",
             res_.iRounds, ctx_.uRowNum);
        return true;
    }
    const ReportField& h = table_[*head_];
    if (h.wFormat == FMT_TOP_LOOP) {
        // Keeps the offset from before the blanks were skipped. The next jump must start from a
        // higher one: 40 followed by 40 ends the loop.
        lastJumpAt_ = c;
        ++res_.iRounds;
        i = *head_;
        vLog(ctx_.uRowCode(DIAG_DUMP), "Jump to TOP_LOOP <%s>.  Row=%d", sFixed(h.acName, sizeof h.acName).c_str(),
             ctx_.uRowNum);
        return true;
    }
    // The coming line is already known, so the loop ends without another round. Here the cursor
    // stays at that line and does not return to the start of the text.
    if (bStartsWith(sLine, sUnique_)) {
        bFinished_ = true;
        vLog(ctx_.uRowCode(DIAG_DUMP), "Duplicate Event Not Jumping Row=%d", ctx_.uRowNum);
        return true;
    }
    lastJumpAt_ = c;
    ++res_.iRounds;
    i = *head_;
    vLog(ctx_.uRowCode(DIAG_DUMP), "Not Duplicate EVENT <%s>. Jump to Last COLUMN Row=%d", sLine.c_str(),
         ctx_.uRowNum);
    return true;
}

// If the test passes, the walk goes on into the block. Otherwise the rows up to the matching
// END_IF are skipped unscanned, so the cursor stays where the IF row's own scan left it.
void TextWalk::vIfThen(size_t& i, const ReportField& f) {
    if (bIfPasses(f)) return;
    vLog(ctx_.uRowCode(DIAG_DISPLAY), "Skip to END_IF due to Item=%d Match '%s', Test '%s' Row=%d", iFieldWord(f),
         sFixed(f.acName, sizeof f.acName).c_str(), f.sReplacement().c_str(), ctx_.uRowNum);
    // Counts inner blocks: if the rows IF, END_IF, END_IF follow, the first raises iDepth to 1,
    // the second lowers it to 0, and the third, met at 0, is the match.
    int iDepth = 0;
    for (size_t j = i + 1; j < table_.size(); ++j) {
        if (table_[j].wFormat == FMT_IF_THEN) ++iDepth;
        else if (table_[j].wFormat == FMT_END_IF && iDepth-- == 0) {
            i = j;
            return;
        }
    }
    vLog(ctx_.uRowCode(DIAG_DISPLAY), "ERROR: Missing END_IF for IF_EXIST Row=%d", ctx_.uRowNum);
    i = table_.size();
}

// The test stands in the replacement name, operator first and operand after it. With no test, or
// with '?', the block is entered unless the scan was flagged as having no value. An empty scan
// fails whatever the test says.
bool TextWalk::bIfPasses(const ReportField& f) {
    if (sScan_.empty()) return false;
    const std::string sTest = f.sReplacement();
    if (sTest.empty() || sTest[0] == '?') return !scan_._fNotNumber;
    const char cOp = sTest[0];
    const bool bIncl = sTest.size() > 1 && (sTest[1] == '=' || sTest[1] == '(' || sTest[1] == ')');
    enum class K { Int, Real, Text, None } k = K::None;
    int32_t lOp = 0;
    double dOp = 0;
    std::string sOp;
    // The operand forms are tried in this order and the first that fits wins: a point after '@', a
    // tag name after '~', a text after a quote, a number after a space. So "= 5" compares with 5,
    // but "=5" fits none of them and fails.
    if (const size_t a = sTest.find('@'); a != std::string::npos) {
        const int32_t lReg = std::atoi(sTest.c_str() + a + 1);
        const uint16_t wReg = static_cast<uint16_t>(lReg);
        const uint16_t wRtu = static_cast<uint16_t>(run_.row.lRtu);
        uint8_t ab[LONG_STR_POINT + 4] = {};
        const uint16_t wType = wGetDataType(ctx_.xExchange, run_.row.lRtu, lReg, run_.entry.dbm.iKnown());
        const bool bRead = lGetMultiple(ctx_, wReg, 1, wRtu, std::span<uint8_t>(ab, LONG_STR_POINT), run_.entry.dbm.iKnown()) >= 0;
        uint32_t u = 0;
        std::memcpy(&u, ab, 4);
        switch (wType) {
        case dbm::PT_BOOLEAN: case dbm::PT_SINT8: case dbm::PT_UINT8: k = K::Int; lOp = static_cast<int32_t>(u & 0xFF); break;
        case dbm::PT_SINT16: k = K::Int; lOp = static_cast<int16_t>(u); break;
        case dbm::PT_UINT16: case dbm::PT_SINT24: case dbm::PT_UINT24: k = K::Int; lOp = static_cast<int32_t>(u & 0xFFFF); break;
        case dbm::PT_SINT32: case dbm::PT_UINT32: k = K::Int; lOp = static_cast<int32_t>(u); break;
        case dbm::PT_REAL32: {
            float fl;
            std::memcpy(&fl, &u, 4);
            k = K::Real;
            dOp = fl;
            break;
        }
        case dbm::PT_STRING32:
        case dbm::PT_STRING256: {
            const size_t uMax = wType == dbm::PT_STRING32 ? 32 : 256;
            k = K::Text;
            sOp.assign(reinterpret_cast<const char*>(ab), strnlen(reinterpret_cast<const char*>(ab), uMax));
            break;
        }
        default:
            vLog(ctx_.uRowCode(DIAG_STATUS), "ERROR: IF_EXIST @%d unusable type %d Row=%d", lReg, wType, ctx_.uRowNum);
            break;
        }
        // If the read failed, the zeros left in ab must not be compared as if they were the
        // point's value.
        if (!bRead) k = K::None;
    } else if (sTest.find('~') != std::string::npos) {
        vLog(DIAG_STATUS, "NOT PROCESSING Comparison based on TAGNAME %s Row=%d", sTest.c_str(), ctx_.uRowNum);
        return false;
    } else if (const size_t q = sTest.find('"'); q != std::string::npos) {
        k = K::Text;
        sOp = sTest.substr(q + 1);
    } else if (const size_t b = sTest.find(' '); b != std::string::npos) {
        sOp = sTest.substr(b + 1);
        if (sOp.find('.') != std::string::npos) {
            k = K::Real;
            dOp = static_cast<double>(std::strtof(sOp.c_str(), nullptr));
        } else {
            k = K::Int;
            lOp = static_cast<int32_t>(std::strtol(sOp.c_str(), nullptr, 10));
        }
    }
    // An unknown operator does not fail the block by itself; it falls back to asking whether the
    // scan had a value.
    if (cOp != '=' && cOp != '!' && cOp != '<' && cOp != '>' && cOp != '(' && cOp != ')') {
        vLog(DIAG_STATUS, "ERROR: IF_EXIST unknown Compare '%c' in %s Row=%d", cOp, sTest.c_str(), ctx_.uRowNum);
        return !scan_._fNotNumber;
    }
    bool bTrue = false;
    if (k == K::None) {
        bTrue = false;  // no operand to compare with
    } else if (cOp == '(' || cOp == ')') {
        // Contains tests compare texts, a number operand by its own text.
        const bool bHas = sScan_.find(sOp) != std::string::npos;
        bTrue = cOp == '(' ? bHas : !bHas;
    } else {
        int iCmp = 0;
        if (k == K::Int) {
            // An integer operand cuts the scanned text to an integer as well, so "12.7" counts as
            // equal to 12. An operand with a dot, as in "> 12.5", compares reals.
            const int32_t l = static_cast<int32_t>(std::strtol(sScan_.c_str(), nullptr, 10));
            iCmp = l < lOp ? -1 : l > lOp ? 1 : 0;
        } else if (k == K::Real) {
            const double d = std::strtod(sScan_.c_str(), nullptr);
            iCmp = d < dOp ? -1 : d > dOp ? 1 : 0;
        } else {
            const int c = std::strcmp(sScan_.c_str(), sOp.c_str());
            iCmp = c < 0 ? -1 : c > 0 ? 1 : 0;
        }
        switch (cOp) {
        case '=': bTrue = iCmp == 0; break;
        case '!': bTrue = iCmp != 0; break;
        case '<': bTrue = iCmp < 0 || (bIncl && iCmp == 0); break;
        case '>': bTrue = iCmp > 0 || (bIncl && iCmp == 0); break;
        default: break;
        }
    }
    // The flag is left set after a failed test. A comparison that holds still fails if the scan
    // had already set it.
    if (!bTrue) scan_._fNotNumber = true;
    return !scan_._fNotNumber;
}

// Leaves the value in abValue_ as uSize_ raw bytes, from which vStore, sValue and mode 1000 work.
// A bad value is still converted; it is just flagged.
void TextWalk::vConvert(const ReportField& f) {
    // Cleared first because sValue loads four and eight bytes whatever the format's size, and
    // because texts rely on zeros behind them.
    std::memset(abValue_, 0, sizeof abValue_);
    uSize_ = 1;
    const char* s = sScan_.c_str();
    const char c0 = s[0];
    // Only the first character is judged: "12abc" passes and gives 12, while " 12" with its
    // leading blank is flagged as no value.
    auto isInt = [&] { return (c0 >= '0' && c0 <= '9') || c0 == '-' || c0 == '+'; };
    auto isReal = [&] { return isInt() || c0 == '.' || c0 == 'e' || c0 == 'E'; };
    auto put = [&](uint64_t u, size_t n) {
        // Low byte first: 258 in two bytes is 02 01. Higher bytes are dropped, so "70000" in
        // FMT_UINT16 becomes 4464.
        for (size_t k = 0; k < n; ++k) abValue_[k] = static_cast<uint8_t>(u >> (8 * k));
        uSize_ = n;
    };
    bool bBad = false;
    switch (f.wFormat) {
    case FMT_BOOL: put(std::strtol(s, nullptr, 10) != 0 ? 1 : 0, 1); break;
    case FMT_CHAR8: put(static_cast<uint64_t>(std::strtol(s, nullptr, 10)), 1); break;
    case FMT_UINT:
    case FMT_UINT16:
        put(std::strtoul(s, nullptr, 10), f.wFormat == FMT_UINT16 ? 2 : 4);
        bBad = !isInt();
        break;
    case FMT_SINT:
    case FMT_SINT16:
        put(static_cast<uint64_t>(std::strtol(s, nullptr, 10)), f.wFormat == FMT_SINT16 ? 2 : 4);
        bBad = !isInt();
        break;
    case FMT_REAL32: {
        const float fl = std::strtof(s, nullptr);
        std::memcpy(abValue_, &fl, 4);
        uSize_ = 4;
        bBad = !isReal();
        break;
    }
    case FMT_REAL64: {
        const double d = std::strtod(s, nullptr);
        std::memcpy(abValue_, &d, 8);
        uSize_ = 8;
        bBad = !isReal();
        break;
    }
    case FMT_TEXT:
    case FMT_TEXT8:
    case FMT_TEXT16:
    case FMT_ALLCHARS: {
        const int16_t iMx = iFieldCount(f);
        // A count up to 31 copies at most that many characters into a 32-byte value; a larger one
        // takes up to 128 characters and makes the value 128 bytes wide. The width matters in mode
        // 1000, which writes the filling zeros too.
        const size_t uTake = iMx > 31 ? SCAN_LINE_MAX : static_cast<size_t>(std::max<int16_t>(iMx, 0));
        std::memcpy(abValue_, s, std::min(uTake, sScan_.size()));
        uSize_ = iMx > 31 ? SCAN_LINE_MAX : 32;
        break;
    }
    case FMT_HEXINT: put(std::strtoul(s, nullptr, 16), 2); break;
    case FMT_HEXINT64: put(std::strtoul(s, nullptr, 16) & 0xFFFFFFFFu, 4); break;
    case FMT_UINT64:
        put(std::strtoull(s, nullptr, 10), 8);
        bBad = !isInt();
        break;
    case FMT_SINT64:
        put(static_cast<uint64_t>(std::strtoll(s, nullptr, 10)), 8);
        bBad = !isInt();
        break;
    case FMT_IP_ADDR: {
        int a[4] = {};
        std::sscanf(s, "%d.%d.%d.%d", &a[0], &a[1], &a[2], &a[3]);
        for (int k = 0; k < 4; ++k) abValue_[k] = static_cast<uint8_t>(a[k]);
        uSize_ = 4;
        break;
    }
    case FMT_MAC_ADDR: {
        unsigned a[6] = {};
        std::sscanf(s, "%x:%x:%x:%x:%x:%x", &a[0], &a[1], &a[2], &a[3], &a[4], &a[5]);
        for (int k = 0; k < 6; ++k) abValue_[k] = static_cast<uint8_t>(a[k]);
        uSize_ = 6;
        break;
    }
    case FMT_IPV6:
    case FMT_IPV6_SLASH: {
        // Sixteen address bytes; the slash form adds the prefix length.
        std::string sAddr = sScan_;
        // Without a slash the prefix counts as 128. A slash part is cut off before inet_pton,
        // which would refuse it, and a prefix outside 0 to 128 makes the value bad.
        int iPrefix = 128;
        const size_t uSlash = sAddr.find('/');
        if (uSlash != std::string::npos) {
            iPrefix = std::atoi(sAddr.c_str() + uSlash + 1);
            sAddr.resize(uSlash);
        }
        bBad = inet_pton(AF_INET6, sAddr.c_str(), abValue_) != 1 || iPrefix < 0 || iPrefix > 128;
        uSize_ = 16;
        if (f.wFormat == FMT_IPV6_SLASH) {
            abValue_[16] = static_cast<uint8_t>(iPrefix);
            uSize_ = 17;
        }
        break;
    }
    default: break;
    }
    if (bBad) scan_._fNotNumber = true;
    // Swaps work on the finished bytes, so they change the number printed later: 258, held as 02
    // 01, becomes 01 02 and reads as 513. An odd last byte, such as the IPv6 prefix, is left in
    // place by this one.
    if (f.wSwap & SWAP_BYTES)
        for (size_t k = 0; k + 1 < uSize_; k += 2) std::swap(abValue_[k], abValue_[k + 1]);
    if (f.wSwap & SWAP_WORDS) swaw(abValue_, uSize_);
    if (f.wSwap & SWAP_DWORDS) swadw(abValue_, uSize_);
}

void TextWalk::vStore(const ReportField& f) {
    const uint16_t wAddr = static_cast<uint16_t>(f.lRtdbAddr & 0xFFFF);
    const uint16_t wRtu = static_cast<uint16_t>(run_.row.lRtu);
    const int32_t q = run_.entry.dbm.iKnown();
    int32_t lType = dbm::PT_SINT32;
    // Values of four bytes or less are written as integers without a query. Wider ones may be
    // meant for a string point, so the point's type is fetched first.
    if (uSize_ > 4) {
        int32_t lIgnored = 0;
        lType = lGetDataTyped(ctx_, wAddr, wRtu, lIgnored, q);
    }
    const bool bString = lType == dbm::PT_STRING32 || lType == dbm::PT_STRING256;
    // A field without a value still overwrites its point, with 0 or, in a string point, with "?";
    // the cleared bytes behind it end the text.
    if (scan_._fNotNumber) {
        std::memset(abValue_, 0, 8);
        if (bString) abValue_[0] = '?';
    }
    const size_t uSize = std::max<size_t>(uSize_, 1);
    if (bString) {
        std::vector<char> s(LONG_STR_POINT + 1, 0);
        const size_t uLen = strnlen(reinterpret_cast<const char*>(abValue_), std::min(uSize, LONG_STR_POINT));
        std::memcpy(s.data(), abValue_, uLen);
        const uint16_t wLen = static_cast<uint16_t>(std::max<size_t>(uLen, 1));
        if (lType == dbm::PT_STRING32)
            lWriteShortStrToRtu(ctx_, wAddr, wLen, wRtu, std::span<char>(s.data(), s.size()), q);
        else
            lWriteLongStrToRtu(ctx_, wAddr, wLen, wRtu, std::span<char>(s.data(), s.size()), q);
        return;
    }
    // The bytes are packed, not converted, so an FMT_REAL32 goes out as its bit pattern.
    uint32_t u = 0;
    if (uSize == 1) u = abValue_[0];
    else if (uSize == 2) u = static_cast<uint32_t>(abValue_[0] | (abValue_[1] << 8));
    else std::memcpy(&u, abValue_, 4);
    int32_t l = static_cast<int32_t>(u);
    lWriteValuesToRtu(ctx_, wAddr, 1, wRtu, std::span<int32_t>(&l, 1), q);
}

// Gives the value as text, already quoted or escaped for its form: 'J' for JSON, 'T' for plain
// text, 'C' for CSV, 'X' for XML. It reads abValue_, so vConvert must have run for the same row.
std::string TextWalk::sValue(const ReportField& f, char cForm) {
    const bool bNull = scan_._fNotNumber;
    const bool bJ = cForm == 'J', bT = cForm == 'T', bC = cForm == 'C', bX = cForm == 'X';
    // The null markers: bare in JSON and TXT, a quoted cell in CSV, the
    // quoted word (as entities) in XML.
    auto nullMark = [&] { return bJ || bT ? std::string("null") : bC ? std::string("\"null\"") : sXml("\"null\""); };
    // Plain numbers; a quoted number (Q) is quoted in JSON and TXT.
    auto number = [&](const std::string& s, bool bQ) {
        if (bNull) return nullMark();
        if (bX) return sXml(s);
        return bQ && (bJ || bT) ? "\"" + s + "\"" : s;
    };
    char b[96];
    uint32_t u32 = 0;
    std::memcpy(&u32, abValue_, 4);
    uint64_t u64 = 0;
    std::memcpy(&u64, abValue_, 8);
    const std::string sMath = f.sReserved();
    switch (f.wFormat) {
    case FMT_BOOL: return number(abValue_[0] ? "true" : "false", false);
    case FMT_CHAR8: {
        if (bNull) return nullMark();
        std::string s;
        // A count above 3 prints the scanned text itself without its leading blanks; a smaller one
        // prints the single byte from vConvert, or nothing if that is zero.
        if (iFieldCount(f) > 3) {
            s = sScan_;
            s.erase(0, s.find_first_not_of(' ') == std::string::npos ? s.size() : s.find_first_not_of(' '));
            vTrimSpaces(s);
        } else if (abValue_[0]) {
            s.assign(1, static_cast<char>(abValue_[0]));
        }
        if (bJ) return sJsonStr(s);
        if (bT) return "\"" + s + "\"";
        if (bC) return sCsvCell(s);
        return sXml(s);
    }
    case FMT_UINT:
    case FMT_SINT: {
        const int32_t l = lXmlMath(static_cast<int32_t>(u32), sMath.c_str(), &xOperand_);
        if (f.wFormat == FMT_UINT) std::snprintf(b, sizeof b, "%u", static_cast<uint32_t>(l));
        else std::snprintf(b, sizeof b, "%d", l);
        return number(b, false);
    }
    case FMT_HEXINT:
    case FMT_UINT16:
    case FMT_SINT16: {
        // The math runs in 32 bits and its result is cut to 16, so 65536 prints as 0. An
        // FMT_SINT16 of -1 enters as 65535 and, if the math leaves it alone, turns back into -1 at
        // the final cast.
        const uint32_t w = static_cast<uint32_t>(abValue_[0] | (abValue_[1] << 8));
        const int32_t l = lXmlMath(static_cast<int32_t>(w), sMath.c_str(), &xOperand_);
        const uint16_t wCut = static_cast<uint16_t>(l);
        if (f.wFormat == FMT_HEXINT) std::snprintf(b, sizeof b, "0x%x", wCut);
        else if (f.wFormat == FMT_UINT16) std::snprintf(b, sizeof b, "%u", wCut);
        else std::snprintf(b, sizeof b, "%d", static_cast<int16_t>(wCut));
        return number(b, true);
    }
    case FMT_REAL32: {
        float fl;
        std::memcpy(&fl, abValue_, 4);
        fl = fXmlMath(fl, sMath.c_str(), &xOperand_);
        if (bJ && !bNull) return sJsonReal(fl, JsonReal::Real32);
        std::snprintf(b, sizeof b, "%#.7g", static_cast<double>(fl));
        return number(b, false);
    }
    case FMT_REAL64: {
        double d;
        std::memcpy(&d, abValue_, 8);
        if (bJ && !bNull) return sJsonReal(d, JsonReal::Real64Nine);
        std::snprintf(b, sizeof b, "%#.9G", d);
        return number(b, false);
    }
    case FMT_UINT64:
    case FMT_SINT64:
        std::snprintf(b, sizeof b, "%lld", static_cast<long long>(u64));
        return number(b, false);
    case FMT_HEXINT64:
        std::snprintf(b, sizeof b, bJ || bT ? "0x%llX" : "%llX", static_cast<unsigned long long>(u64));
        return number(b, true);
    case FMT_IP_ADDR:
    case FMT_MAC_ADDR: {
        if (f.wFormat == FMT_IP_ADDR)
            std::snprintf(b, sizeof b, "%d.%d.%d.%d", abValue_[0], abValue_[1], abValue_[2], abValue_[3]);
        else
            std::snprintf(b, sizeof b, "%02X:%02X:%02X:%02X:%02X:%02X", abValue_[0], abValue_[1], abValue_[2],
                          abValue_[3], abValue_[4], abValue_[5]);
        if (bC) return b;
        if (bX) return sXml(b);
        return bNull ? std::string("null") : "\"" + std::string(b) + "\"";
    }
    case FMT_IPV6:
    case FMT_IPV6_SLASH: {
        char a[INET6_ADDRSTRLEN + 8] = {};
        inet_ntop(AF_INET6, abValue_, a, INET6_ADDRSTRLEN);
        if (f.wFormat == FMT_IPV6_SLASH) std::snprintf(a + std::strlen(a), 8, "/%d", abValue_[16]);
        if (bNull) return nullMark();
        if (bC) return a;
        if (bX) return sXml(a);
        return "\"" + std::string(a) + "\"";
    }
    case FMT_TEXT:
    case FMT_TEXT8:
    case FMT_TEXT16:
    case FMT_ALLCHARS: {
        if (bNull) return bX ? std::string("null") : nullMark();
        std::string s(reinterpret_cast<const char*>(abValue_), strnlen(reinterpret_cast<const char*>(abValue_), uSize_));
        if (bJ) {
            // For a text of blanks alone find_first_not_of gives npos, and min turns that into
            // erasing the whole text.
            s.erase(0, std::min(s.size(), s.find_first_not_of(' ')));
            if (f.wFormat != FMT_ALLCHARS) vTrimSpaces(s);
            return sJsonStr(s);
        }
        vTrimSpaces(s);
        if (bT) {
            std::string out = "\"";
            for (char c : s) {
                if (c == '"') out += '"';
                out += c;
            }
            return out + "\"";
        }
        if (bC) return sCsvCell(s);
        return sXml(s);
    }
    default:
        // No value form: JSON keeps its member valid.
        return bJ ? std::string("null") : std::string();
    }
}

// Writes one row in the report's mode. uLevel_, abArray_ and asNames_ form the stack of open
// groups; bSuppress_ says that the next row is the first of its group and takes no separator.
void TextWalk::vWrite(size_t i, const ReportField& f) {
    std::FILE* fp = run_.fp;
    const uint16_t w = f.wFormat;
    auto indent = [](size_t l) { return l == 0 ? "" : l == 1 ? "\t" : "\t\t"; };
    const bool bLast = i + 1 >= table_.size();
    // Opens a group and remembers its kind and name for the closing row. uLevel_ stops at 15, so
    // the slots are not overrun.
    auto up = [&](bool bArray) {
        if (uLevel_ + 1 < JSON_LEVELS) ++uLevel_;
        abArray_[uLevel_] = bArray;
        asNames_[uLevel_] = sLabel_;
    };
    switch (wMode_) {
    case 1000:
        // Raw bytes with no label or separator: an FMT_UINT16 adds 2 bytes, a text 32 or 128.
        std::fwrite(abValue_, 1, std::max<size_t>(uSize_, 1), fp);
        return;
    case 1001:
    case 1002: {
        if (w == FMT_NEST_START) {
            up(false);
            std::fprintf(fp, "%s<%s>\n", indent(uLevel_), sXmlName(sLabel_).c_str());
            bSuppress_ = true;
        } else if (w == FMT_NEST_END || w == FMT_ARRAY_OFF) {
            // An end row with nothing open is dropped, as the unsigned uLevel_ would wrap below 0.
            if (uLevel_ == 0) return;
            // Closed by the name it was opened with.
            const bool bArray = abArray_[uLevel_];
            const std::string sName = asNames_[uLevel_];
            --uLevel_;
            std::fputs(uLevel_ == 0 ? "\t" : "\t\t", fp);
            if (bArray) std::fputs("</array>\n", fp);
            else std::fprintf(fp, "</%s>\n", sXmlName(sName).c_str());
        } else if (w == FMT_ARRAY_ON) {
            bSuppress_ = true;
            up(true);
            if (bWritten_) std::fputs(indent(uLevel_), fp);
            std::fprintf(fp, "<array Name=\"%s\">\n", sXml(sLabel_).c_str());
        } else {
            std::fprintf(fp, "\t<field Name=\"%s\" ", sXml(sLabel_).c_str());
            const std::string sUnits = sFixed(f.acUnits, sizeof f.acUnits);
            if (!sUnits.empty()) std::fprintf(fp, " Units=\"%s\" ", sXml(sUnits).c_str());
            const std::string v = sValue(f, 'X');
            if (wMode_ == 1001) std::fprintf(fp, "Value=\"%s\" />\n", v.c_str());
            else std::fprintf(fp, ">%s</field>\n", v.c_str());
        }
        bWritten_ = true;
        return;
    }
    case 1003: {
        if (w == FMT_NEST_START) {
            // Whether the group gets a name depends on the group around it, since members of an
            // array have none. This must be read before up() moves to the new level.
            const bool bInArray = abArray_[uLevel_];
            up(false);
            std::fputs(bSuppress_ ? "" : ",\n", fp);
            std::fputs(indent(uLevel_), fp);
            if (bInArray) std::fputs(" {\n", fp);
            else std::fprintf(fp, "%s: {\n", sJsonStr(sLabel_).c_str());
            bSuppress_ = true;
        } else if (w == FMT_NEST_END || w == FMT_ARRAY_OFF) {
            if (uLevel_ == 0) return;
            const bool bArray = abArray_[uLevel_];
            bSuppress_ = bLast;
            --uLevel_;
            std::fputs(uLevel_ == 0 ? "\n\t" : "\n\t\t", fp);
            std::fputs(bArray ? "\t]" : "\t}", fp);
        } else if (w == FMT_ARRAY_ON) {
            const bool bInArray = abArray_[uLevel_];
            std::fputs(bSuppress_ ? "" : ",\n", fp);
            bSuppress_ = true;
            up(true);
            std::fputs(indent(uLevel_), fp);
            if (bInArray) std::fputs(" [\n", fp);
            else std::fprintf(fp, "%s: [\n", sJsonStr(sLabel_).c_str());
        } else {
            // The comma goes before a member and not after it: later rows may be skipped or
            // stored, and a trailing comma would break the JSON.
            if (!bSuppress_) std::fputs(",\n", fp);
            bSuppress_ = false;
            std::fputs(indent(uLevel_), fp);
            if (abArray_[uLevel_]) std::fputc(' ', fp);
            else std::fprintf(fp, "%s: ", sJsonStr(sLabel_).c_str());
            std::fputs(sValue(f, 'J').c_str(), fp);
        }
        bWritten_ = true;
        return;
    }
    case 1004: {
        // bWritten_ is not reset between loop rounds, so their cells go on in the same CSV line.
        // Group rows leave an empty cell.
        if (bWritten_) std::fputc(',', fp);
        bWritten_ = true;
        if (!bStructure(w) && !bLoopOrIf(w)) std::fputs(sValue(f, 'C').c_str(), fp);
        return;
    }
    case 1005: {
        if (w == FMT_NEST_START || w == FMT_ARRAY_ON) {
            const bool bInArray = abArray_[uLevel_];
            const bool bSep = !bSuppress_ && bWritten_;
            up(w == FMT_ARRAY_ON);
            if (bSep) std::fputs(uLevel_ == 1 ? "\n\r\t" : "\n\r\t\t", fp);
            else if (w == FMT_NEST_START) std::fputs(indent(uLevel_), fp);
            if (bInArray) std::fputs(" #\n\r", fp);
            else std::fprintf(fp, "# %s\n\r", sLabel_.c_str());
            bSuppress_ = true;
        } else if (w == FMT_NEST_END || w == FMT_ARRAY_OFF) {
            if (uLevel_ == 0) return;
            --uLevel_;
            std::fputs(uLevel_ == 0 ? "\n\r\t" : "\n\r\t\t", fp);
            std::fputc('\t', fp);
            bSuppress_ = bLast;
        } else {
            if (bWritten_ && !bSuppress_) std::fputs("\n\r", fp);
            bSuppress_ = false;
            std::fputs(indent(uLevel_), fp);
            if (abArray_[uLevel_]) std::fprintf(fp, " %s", sValue(f, 'T').c_str());
            else if (w == FMT_LABEL_ONLY) std::fprintf(fp, "%s\n", sLabel_.c_str());
            else std::fprintf(fp, "%s=%s", sLabel_.c_str(), sValue(f, 'T').c_str());
        }
        bWritten_ = true;
        return;
    }
    default: return;  // 1006, 1007 and above: nothing per field
    }
}

// XML and JSON are broken by a group left open; the other modes write no closing tags or brackets.
void TextWalk::vCloseOpen() {
    if (wMode_ != 1001 && wMode_ != 1002 && wMode_ != 1003) return;
    if (uLevel_ == 0) return;
    vLog(ctx_.uRowCode(DIAG_DISPLAY), "Closing %d open levels of the report Row=%d", static_cast<int>(uLevel_),
         ctx_.uRowNum);
    ReportField f{};
    // Plays an end row for each open group, innermost first. vWrite lowers uLevel_ by one each
    // time, which ends the loop; the row index 0 serves just its last-row test.
    while (uLevel_ > 0) {
        f.wFormat = abArray_[uLevel_] ? FMT_ARRAY_OFF : FMT_NEST_END;
        sLabel_ = asNames_[uLevel_];
        vWrite(0, f);
    }
}

}  // namespace saltrune::automation
