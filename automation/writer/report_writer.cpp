/*
 * Turns one automation row into one report file. The row's report record gives a name template,
 * which is expanded once per row, completed with the current time and slot text, and checked to
 * stay in the report folder. The file then gets the head of its output mode, a pass over the field
 * table and a tail, unless a text mode hands the whole job to a hook. In the field pass each entry
 * with an address is read by a message exchange, packed, and printed in the mode's form.
 * vGenerateReport has to set lRptRtu and lRptDbm before the pass, which sends its reads there.
 */
#include "report_writer.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "report_text.hpp"
#include "rtu/rtu_requests.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/clients/dbm_requests.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/folder_list.hpp"
#include "saltrune/json_text.hpp"
#include "saltrune/wire.hpp"

namespace saltrune::automation {

namespace {

// vExpandTemplate leaves this token alone, so the row's stored name keeps it and each run puts in
// its own time.
constexpr const char* TIME_TOKEN = "${TIME}";
// 8 date digits, "T", 6 time digits and ".Z000" make 20; it has to match what sReportTimeText
// prints.
constexpr size_t TIME_TEXT_LEN = 20;

// A token value never leaves the report folder.
std::string sSafe(std::string s) {
    // A slash inside a name would otherwise add a folder level to the path.
    for (char& c : s)
        if (c == '/') c = '~';
    return s;
}

// strnlen keeps the read inside the field when the text fills it and has no NUL.
std::string sFixed(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

// "0x%08LX", "%LX" and "0x%LX" of the 8-byte buffer.
std::string sHex64(unsigned long long u, bool bPrefix, int iWidth) {
    // The width is a minimum: with width 8, 0x1A2 prints as 000001A2, while a full 64-bit value
    // still prints its 16 digits.
    char b[48];
    std::snprintf(b, sizeof b, "%s%0*llX", bPrefix ? "0x" : "", iWidth, u);
    return b;
}

// 1-, 2- and 4-byte values print from their own width, others from the 8-byte buffer.
bool bWide(const PackedValue& v) { return v.uLen != 1 && v.uLen != 2 && v.uLen != 4; }

// Reads the buffer low byte first and takes all 8 bytes whatever uLen says: 34 12 followed by
// zeros gives 0x1234.
uint64_t u64Of(const PackedValue& v) {
    uint64_t u = 0;
    for (int k = 7; k >= 0; --k) u = (u << 8) | v.ab[static_cast<size_t>(k)];
    return u;
}

// Adds the quotes and escapes nothing; JSON texts go through sJsonText instead.
std::string sQuoted(const std::string& s) { return "\"" + s + "\""; }

std::string sJsonText(const std::string& s) {
    std::string out = "\"";
    vWriteJsonString(s.c_str(), out);
    return out + "\"";
}

// The value of a JSON member; null when the format has no conversion.
std::string sJsonValue(const ReportField& f, const FieldValue& x, const PackedValue& v) {
    switch (f.wFormat) {
    // A zero character becomes an empty string, not a NUL in the output.
    case FMT_CHAR8: return sJsonText(x.uValue ? std::string(1, static_cast<char>(x.uValue)) : std::string());
    case FMT_HEXINT:
        // Wide values come out here as signed decimal, so eight FF bytes give "-1"; the CSV and
        // TXT forms print the same bytes as hex.
        if (bWide(v)) return sQuoted(std::to_string(static_cast<int64_t>(u64Of(v))));
        return sQuoted(sValueText(x));
    // Quoted because JSON has no hex numbers.
    case FMT_HEXINT64: return sQuoted(sHex64(x.uValue, true, 1));
    case FMT_TEXT:
    case FMT_TEXT8:
    case FMT_TEXT16:
    case FMT_ALLCHARS: return sJsonText(x.sText);
    default: break;
    }
    // Tested after the switch, so the formats handled above never turn into null.
    if (x.eKind == FieldValue::Kind::None) return "null";
    return sValueText(x, true);
}

// Takes the packed bytes as text up to the first NUL, or FIELD_VALUE_MAX bytes if there is none.
std::string sRawText(const PackedValue& v) {
    const char* p = reinterpret_cast<const char*>(v.ab.data());
    return std::string(p, strnlen(p, FIELD_VALUE_MAX));
}

std::string sCsvValue(const ReportField& f, const FieldValue& x, const PackedValue& v) {
    switch (f.wFormat) {
    case FMT_CHAR8: return sCsvCell(x.uValue ? std::string(1, static_cast<char>(x.uValue)) : std::string());
    case FMT_HEXINT:
    case FMT_UINT16:
    case FMT_SINT16:
        if (bWide(v)) return sHex64(u64Of(v), true, 8);
        return sValueText(x);
    // No "0x" here, unlike the JSON and TXT forms of the same format.
    case FMT_HEXINT64: return sHex64(x.uValue, false, 1);
    case FMT_TEXT:
    case FMT_TEXT8:
    case FMT_TEXT16:
    // Text comes from the packed bytes, not from x.sText as in JSON; sCsvCell then quotes it if
    // needed.
    case FMT_ALLCHARS: return sCsvCell(sRawText(v));
    default: return sValueText(x);
    }
}

// The first two double quotes get a backslash, as the readers expect.
std::string sTxtText(std::string s) {
    vTrimSpaces(s);
    std::string out;
    int iQuotes = 0;
    for (char c : s) {
        // The counter moves only on a quote, since && stops early for other characters: a"b"c"d
        // becomes a\"b\"c"d.
        if (c == '"' && iQuotes++ < 2) out += '\\';
        out += c;
    }
    return sQuoted(out);
}

// Close to the CSV form, but characters, texts and hex formats are quoted here, while the 16-bit
// formats stay bare.
std::string sTxtValue(const ReportField& f, const FieldValue& x, const PackedValue& v) {
    switch (f.wFormat) {
    case FMT_CHAR8: return sQuoted(x.uValue ? std::string(1, static_cast<char>(x.uValue)) : std::string());
    case FMT_HEXINT:
        if (bWide(v)) return sQuoted(sHex64(u64Of(v), true, 8));
        return sQuoted(sValueText(x));
    case FMT_UINT16:
    case FMT_SINT16:
        if (bWide(v)) return sHex64(u64Of(v), true, 8);
        return sValueText(x);
    case FMT_HEXINT64: return sQuoted(sHex64(x.uValue, true, 1));
    case FMT_TEXT:
    case FMT_TEXT8:
    case FMT_TEXT16:
    case FMT_ALLCHARS: return sTxtText(sRawText(v));
    default: return sValueText(x);
    }
}

// The 1-, 2- and 4-byte values the CSV and TXT forms copy.
bool bTextFormCopies(const ReportField& f, const PackedValue& v) {
    // Decides whether the field loop also passes the value to vCopyToRtdb. FMT_REAL32 qualifies at
    // any length, the integer formats only at 1, 2 or 4 bytes.
    switch (f.wFormat) {
    case FMT_REAL32: return true;
    case FMT_UINT:
    case FMT_SINT:
    case FMT_HEXINT:
    case FMT_UINT16:
    case FMT_SINT16: return !bWide(v);
    default: return false;
    }
}

// The answer to this field's read: a late answer to an earlier field (its
// wait ran out) names another address in the request it echoes.
bool bAnswerTo(const ModuleMessage& m, ssize_t n, int32_t lRtu, int32_t lAddr) {
    if (!bAnswerFor(m, CMD_READ_TYPED)) return false;
    // A short or refused answer is accepted without comparing addresses, which ends the wait;
    // vFieldLoop then logs it and counts it as failed.
    if (n < 16 || bRefused(m)) return true;
    ByteReader r(m.abData, ModuleMessage::uSent(static_cast<size_t>(n)));
    const int32_t lGotRtu = r.i32();
    const int32_t lGotAddr = r.i32();
    // Both the RTU and the address must match, and data too short to hold them is no match, so the
    // wait goes on.
    return r.bOk() && lGotRtu == lRtu && lGotAddr == lAddr;
}

// A name starting with "+" is replaced by the tag name at the field's offset plus the row's data
// offset. The run's uReadShift is not part of that lookup.
std::string sFieldName(const ReportField& f, const RtuEntry& e, uint32_t uData) {
    const std::string s = sFixed(f.acName, sizeof f.acName);
    if (!s.empty() && s[0] == '+') return pGetTagName(static_cast<int32_t>(uFieldOffset(f) + uData), &e.xTags);
    return s;
}

}  // namespace

bool ReportOperand::bReadPoint(int32_t lAddress, uint32_t& uType, uint32_t& uRaw) {
    // The range is checked after the index is added, because the address is cast to 16 bits below:
    // 65530 with index 10 is 65540 and is refused instead of wrapping to 4.
    lAddress += ctx_.lRptIndex;
    if (lAddress < 0 || lAddress > 0xFFFF) return false;
    int32_t lValue = 0;
    const int32_t t = lGetDataTyped(ctx_, static_cast<uint16_t>(lAddress), static_cast<uint16_t>(lRtu_), lValue, lDbm_);
    // A negative type means the read failed; uType and uRaw then keep their old values.
    if (t < 0) return false;
    uType = static_cast<uint32_t>(t);
    uRaw = static_cast<uint32_t>(lValue);
    return true;
}

// Local time in fixed-width, zero-padded parts, largest unit first, so sorting by text is sorting
// by time. The ".Z000" end is constant text.
std::string sReportTimeText(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char b[40];
    std::snprintf(b, sizeof b, "%04d%02d%02dT%02d%02d%02d.Z000", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return b;
}

bool bIsArchiveName(const std::string& sName, const std::string& sPrefix, const std::string& sSuffix) {
    // The exact length comes first; it keeps the compares and the substr below within the name.
    if (sName.size() != sPrefix.size() + TIME_TEXT_LEN + sSuffix.size()) return false;
    if (sName.compare(0, sPrefix.size(), sPrefix) != 0) return false;
    if (sName.compare(sName.size() - sSuffix.size(), sSuffix.size(), sSuffix) != 0) return false;
    const std::string t = sName.substr(sPrefix.size(), TIME_TEXT_LEN);
    for (size_t i = 0; i < TIME_TEXT_LEN; ++i) {
        const char c = t[i];
        // Positions 0-7 and 9-14 are digits, 8 is "T", 15 is ".", 16 is "Z" and 17-19 are "0".
        // Digits are not checked for being a real date.
        const bool bOk = i == 8 ? c == 'T' : i == 15 ? c == '.' : i == 16 ? c == 'Z' : i > 16 ? c == '0' : (c >= '0' && c <= '9');
        if (!bOk) return false;
    }
    return true;
}

// Removes at most two files per call and returns how many went. It runs before the new report
// exists: with uKeep 10 and 11 matches, two go, 9 stay, and the new file makes 10.
int iLimitArchives(const std::string& sDir, const std::string& sPrefix, const std::string& sSuffix, uint32_t uKeep) {
    std::vector<std::string> mine;
    for (const std::string& n : vFolderNames(sDir))
        if (bIsArchiveName(n, sPrefix, sSuffix)) mine.push_back(n);
    // A count equal to uKeep removes nothing, so the folder can hold one more than uKeep after the
    // new report is written.
    if (mine.size() <= uKeep) return 0;
    // The oldest two: the time text sorts by date.
    int iGone = 0;
    // Taking the first entries as the oldest relies on vFolderNames giving the names in sorted
    // order. The size test covers uKeep 0 with a single match.
    for (size_t i = 0; i < 2 && i < mine.size(); ++i)
        if (unlink((sDir + "/" + mine[i]).c_str()) == 0) ++iGone;
    return iGone;
}

std::string sCsvCell(const std::string& s) {
    // Text without a comma, quote or line break goes out bare, and an empty text stays an empty
    // cell.
    if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
    std::string out = "\"";
    for (char c : s) {
        // A quote inside the cell is doubled: a"b becomes "a""b".
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

namespace {
// "${RTU#..}" through its "}" as "+".
void vWildcardNumber(char* s, size_t uCap, const char* sToken) {
    // The token to replace is cut from the text itself, since its middle varies: "${RTU#3}" goes
    // whole, brace included. Without a closing brace nothing changes.
    const char* p = std::strstr(s, sToken);
    if (!p) return;
    const char* q = std::strchr(p, '}');
    if (!q) return;
    vReplaceString(s, uCap, std::string(p, static_cast<size_t>(q - p) + 1).c_str(), "+");
}
}  // namespace

// Expands in place within uCap, each replacement working on the result of the one before. In
// wildcard form the RTU and channel tokens, names and numbers alike, become "+", and the others
// still get their values.
void vExpandTemplate(char* s, size_t uCap, const TemplateTokens& t) {
    const char* sRtu = t.bWildcard ? "+" : t.sRtu.c_str();
    const char* sChan = t.bWildcard ? "+" : t.sChan.c_str();
    vReplaceString(s, uCap, "${RTU}", sRtu);
    vReplaceString(s, uCap, "${device}", sRtu);
    if (t.bWildcard) vWildcardNumber(s, uCap, "${RTU#");
    else vReplaceString(s, uCap, "${RTU#", static_cast<int16_t>(t.lRtu));
    vReplaceString(s, uCap, "${CHAN}", sChan);
    if (t.bWildcard) vWildcardNumber(s, uCap, "${CHAN#");
    else vReplaceString(s, uCap, "${CHAN#", static_cast<int16_t>(t.lChan));
    vReplaceString(s, uCap, "${SERIAL}", t.sSerial.c_str());
    vReplaceString(s, uCap, "${ETH0}", t.sEth0.c_str());
    // Without a row these tokens stay in the text as they are.
    if (t.pRow) {
        vReplaceString(s, uCap, "${RUN#", static_cast<int16_t>(t.pRow->lRun));
        vReplaceString(s, uCap, "${PARM1#", static_cast<int16_t>(t.pRow->lParam1));
        vReplaceString(s, uCap, "${PARM2#", static_cast<int16_t>(t.pRow->lParam2));
    }
    vReplaceString(s, uCap, "${GATE}", t.sGate.c_str());
    vReplaceString(s, uCap, "${saltrune}", t.sGate.c_str());
    vReplaceString(s, uCap, "${GATE#", static_cast<int16_t>(t.lGate));
    vReplaceString(s, uCap, "${GROUP}", t.sGroup.c_str());
}

// A null pHooks selects the writer's own defaultHooks_. A given hook object is kept by pointer and
// must outlive the writer.
ReportWriter::ReportWriter(ReportList& reports, ReportIdentity id, ReportHooks* pHooks)
    : reports_(reports), id_(std::move(id)), pHooks_(pHooks ? pHooks : &defaultHooks_) {}

std::string ReportWriter::sBuildTemplate(AutomationRow& row, RtuEntry& entry, ReportRecord& rec) {
    // Changes the record itself, so the name written later in the XML head shows "~" as well.
    for (char& c : rec.head.acName)
        if (c == '/') c = '~';
    char s[REPORT_PATH_MAX + 1];
    // The folder is part of the text being expanded; vGenerateReport checks afterwards that the
    // path still begins with it.
    std::snprintf(s, sizeof s, "%s/%s", id_.sDirectory.c_str(), sFixed(rec.head.acName, sizeof rec.head.acName).c_str());
    TemplateTokens t;
    t.sRtu = sSafe(sFixed(entry.sRtuName, sizeof entry.sRtuName));
    // Without a name function the channel text is empty; otherwise it is cut to 16 characters.
    t.sChan = sSafe(id_.fnChannelName ? id_.fnChannelName(entry.wChan).substr(0, 16) : std::string());
    t.sGate = sSafe(id_.sGateName);
    t.sSerial = sSafe(id_.sSerial);
    t.sEth0 = sSafe(id_.sEth0);
    t.sGroup = sSafe(id_.sGroup);
    t.lRtu = entry.wRtu;
    t.lChan = entry.wChan;
    t.lGate = id_.lGateNumber;
    t.pRow = &row;
    vExpandTemplate(s, sizeof s, t);
    return s;
}

// Returns the path of the report, or an empty string if the report is not found, its name is
// refused or the file does not open.
std::string ReportWriter::vGenerateReport(AutomationContext& ctx, AutomationRow& row, RtuEntry& entry) {
    // The range test stands before the cast, or 65537 would wrap to 1 and find another report.
    ReportRecord* pRec = row.lReport >= 0 && row.lReport <= 0xFFFF ? reports_.pFind(static_cast<uint16_t>(row.lReport)) : nullptr;
    if (!pRec) {
        vVxDiagLog(ctx.uRowCode(DIAG_STATUS), "ERROR: Could not find Report-%d Row=%d", row.lReport, ctx.uRowNum);
        return {};
    }
    ReportRecord& rec = *pRec;
    std::string& sText = sRowText(row);
    // Built once and kept with the row, so later changes to the names behind the tokens show up
    // only after the stored text is emptied.
    if (sText.empty()) sText = sBuildTemplate(row, entry, rec);
    std::string sPath = sText;

    lRptRtu = row.lRtu;
    lRptDbm = entry.dbm.iKnown();
    std::string sSlot;
    if (rec.uOutputSlot == 5) {
        char b[40];
        // Channel 3 and RTU 42 give "_MDR03_00042_".
        std::snprintf(b, sizeof b, "_MDR%02d_%05d_", row.lChannel, row.lRtu);
        sSlot = b;
    }

    // The file stays directly in the report folder.
    const size_t uDirLen = id_.sDirectory.size() + 1;
    const size_t uTime = sPath.find(TIME_TOKEN);
    // A time token within the folder part is not replaced; only one in the file name counts.
    if (uTime != std::string::npos && uTime >= uDirLen) {
        const std::string sPrefix = sPath.substr(uDirLen, uTime - uDirLen);
        // The slot text is added to the path further down, but it belongs to the suffix here, or
        // archives with a slot would not match.
        const std::string sSuffix = sPath.substr(uTime + std::strlen(TIME_TOKEN)) + sSlot;
        iLimitArchives(id_.sDirectory, sPrefix, sSuffix, rec.head.wArchives);
        sPath.replace(uTime, std::strlen(TIME_TOKEN), sReportTimeText(fnNow()));
    }
    sPath += sSlot;
    const std::string sName = sPath.size() >= uDirLen ? sPath.substr(uDirLen) : std::string();
    // Checked on the finished path, after every replacement: it must start with the folder and go
    // on with one plain name. A path shorter than the folder gives an empty name and is refused
    // too.
    if (sPath.compare(0, uDirLen, id_.sDirectory + "/") != 0 || sName.empty() || sName == "." || sName == ".." ||
        sName.find('/') != std::string::npos || sPath.size() > REPORT_PATH_MAX) {
        vVxDiagLog(ctx.uRowCode(DIAG_STATUS), "ERROR: report name %s leaves the report folder Row=%d", sPath.c_str(),
                   ctx.uRowNum);
        return {};
    }

    vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "Publishing %s Row=%d", sPath.c_str(), ctx.uRowNum);
    std::FILE* fp = std::fopen(sPath.c_str(), "w");
    if (!fp) {
        // %m prints errno, so nothing that may change errno belongs between fopen and this call.
        vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "ERROR opening %s : %m Row=%d", sPath.c_str(), ctx.uRowNum);
        return {};
    }
    ReportRun run{ctx, row, entry, rec, fp, sPath};
    pHooks_->vReportBegin(run);
    const uint16_t wMode = rec.head.wOutputMode;
    if (wMode >= REPORT_TEXT_MODE_FIRST) {
        // The text-file source closes, delivers or removes its report itself;
        // it empties the path of a report it removed.
        pHooks_->vTextSource(run);
        // A null fp means the hook has closed the file. A hook that closes it must also clear
        // run.fp, or it would be closed twice.
        if (run.fp) std::fclose(run.fp);
        return run.sPath;
    } else {
        const std::string sReport = sFixed(rec.head.acName, sizeof rec.head.acName);
        switch (wMode) {
        case 1:
        case 2: {
            // The header is the declaration's own text; the name is an attribute value.
            std::string sNameX;
            vWriteXmlString(sReport.c_str(), sReport.size(), sNameX);
            // "<?" takes the target name right after it, or the file is no XML.
            std::string sHead = sFixed(rec.head.acHeader, sizeof rec.head.acHeader);
            // For a header of blanks alone the search gives npos, and the min turns that into the
            // full length, so the text is emptied and gets the default below.
            sHead.erase(0, std::min(sHead.size(), sHead.find_first_not_of(" \t")));
            if (sHead.empty()) sHead = "xml version=\"1.0\"";
            // A header that already opens with "<?" is written as it stands; otherwise xml
            // version="1.0" is wrapped into <?xml version="1.0" ?>.
            if (sHead.compare(0, 2, "<?") == 0) std::fprintf(fp, "%s\n<REPORT Name=\"%s\">\n", sHead.c_str(), sNameX.c_str());
            else std::fprintf(fp, "<?%s ?>\n<REPORT Name=\"%s\">\n", sHead.c_str(), sNameX.c_str());
            break;
        }
        case 3: {
            std::string sGate, sDev;
            vWriteJsonString(id_.sGateName.c_str(), sGate);
            vWriteJsonString(sFixed(entry.sRtuName, sizeof entry.sRtuName).c_str(), sDev);
            // The comma after devName comes with the first member.
            std::fprintf(fp, "{\n\"gwName\":\"%s\",\n\"devName\":\"%s\"", sGate.c_str(), sDev.c_str());
            break;
        }
        case 4: {
            std::string sLine;
            // One heading for each table entry, also for those that print no value; vFieldLoop
            // writes empty cells for these to keep the columns aligned.
            for (size_t i = 0; i < rec.table.size(); ++i) {
                if (i) sLine += ',';
                sLine += sCsvCell(sFieldName(rec.table[i], entry, static_cast<uint32_t>(row.lData)));
            }
            std::fprintf(fp, "%s\n\r", sLine.c_str());
            break;
        }
        case 10: pHooks_->vProtoBegin(run); break;
        default: break;
        }
        vFieldLoop(run);
        pHooks_->vFieldsEnd(run);
        switch (wMode) {
        case 1:
        case 2: std::fputs("</REPORT>\n", fp); break;
        case 3: std::fputs("\n}\n", fp); break;
        case 4: std::fputs("\n\r", fp); break;
        case 5: std::fputs("\n", fp); break;
        case 10: pHooks_->vProtoEnd(run); break;
        default: break;
        }
    }
    // Closing flushes the buffered text, so the file is complete before vDeliver gets it; the
    // cleared fp keeps the hook off a closed stream.
    std::fclose(fp);
    run.fp = nullptr;
    pHooks_->vDeliver(run);
    return sPath;
}

void ReportWriter::vFieldLoop(ReportRun& run) {
    AutomationContext& ctx = run.ctx;
    const uint16_t wMode = run.rec.head.wOutputMode;
    const uint32_t uData = static_cast<uint32_t>(run.row.lData);
    ReportOperand xOperand(ctx, lRptRtu, lRptDbm);
    // The first entry is the outermost JSON object and is never popped, so size() - 1 is the
    // current level.
    std::vector<bool> abArray{false};  // per level: an array level
    // True right after an opening bracket, where no comma may follow. It starts false because the
    // first member has to end the devName line.
    bool bNoSep = false;
    bool bCsvFirst = true;
    std::FILE* fp = run.fp;
    const auto& table = run.rec.table;

    auto indent = [&](size_t uLevel) { return uLevel == 0 ? "" : uLevel == 1 ? "\t" : "\t\t"; };
    auto csvCell = [&](const std::string& s) {
        // The comma goes before each cell but the first, so none is left at the end of the line.
        if (!bCsvFirst) std::fputc(',', fp);
        bCsvFirst = false;
        std::fputs(s.c_str(), fp);
    };

    for (size_t i = 0; i < table.size(); ++i) {
        const ReportField& f = table[i];
        std::fflush(fp);
        uint32_t uAddr = uFieldOffset(f) + uData;
        // Address 0 means there is nothing to read; shifting it would turn such an entry into a
        // real read.
        if (uAddr != 0) uAddr += run.uReadShift;
        run.uField = i;
        const int16_t iCnt = iFieldCount(f);
        PackedValue v;
        if (uAddr == 0 || iCnt == 0) {
            v = xUnreadField(f);
        } else {
            ModuleMessage& m = ctx.msg();
            const size_t uSend = dbm::uReadRequest(
                m, MT_REPORT_READ, ctx.port().iOwnQid(),
                dbm::DbmReadRequest{run.entry.wRtu, static_cast<int32_t>(uAddr), iCnt}, true);
            AskOptions o;
            o.eFull = FullQueue::Retry;
            o.bHoldRequests = true;
            // The answer lands in m, the buffer that held the request. bAnswerTo compares the
            // shifted address, the one that was sent.
            const ssize_t n = ctx.xExchange.lAskMatching(
                m, lRptDbm, uSend, MSG_TEXT_MAX, [&](const ModuleMessage& a, ssize_t len) {
                    return bAnswerTo(a, len, run.entry.wRtu, static_cast<int32_t>(uAddr));
                },
                o);
            bool bLeftOut = false;
            if (n == ASK_SEND_FAILED) {
                vVxDiagLog(ctx.uRowCode(DIAG_STATUS), "ERROR RptFmt msgsnd() to %d failed Row=%d", lRptDbm, ctx.uRowNum);
                bLeftOut = true;
            } else if (n == ASK_NO_ANSWER) {
                vVxDiagLog(ctx.uRowCode(DIAG_STATUS), "ERROR RptFmt no answer within %d ms for %d/%u Row=%d",
                           ctx.xExchange.lWaitMs(), run.entry.wRtu, uAddr, ctx.uRowNum);
                // The send and wait results are tested first, and bRefused looks at m only once at
                // least 16 bytes have arrived.
                bLeftOut = true;
            } else if (n < 16) {
                vVxDiagLog(ctx.uRowCode(DIAG_STATUS), "ERROR RptFmt msgrcv() got %d Row=%d", static_cast<int>(n), ctx.uRowNum);
                bLeftOut = true;
            } else if (bRefused(m)) {
                vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "ERROR msgrcv lCommand=0x%x Row=%d a", m.uCmd, ctx.uRowNum);
                bLeftOut = true;
            }
            if (bLeftOut) {
                // A failed read costs one field, not the report: it is counted and the loop goes
                // on.
                ++ctx.uFailedRequests;
                // The column stays, empty.
                if (wMode == 4) csvCell("");
                continue;
            }
            const size_t uHave = ModuleMessage::uSent(static_cast<size_t>(n));
            // Skips the request echoed at the front of the answer. The min keeps the subtraction
            // below from wrapping when less than that arrived; the span is then empty.
            const size_t uFrom = std::min(uHave, dbm::DbmReadRequest::SIZE);
            v = xPackField(f, std::span<const uint8_t>(m.abData + uFrom, uHave - uFrom));
        }

        const uint16_t w = f.wFormat;
        if (w == FMT_END_IF) {
            if (wMode == 4) csvCell("");
            continue;
        }
        if (w == FMT_IF_THEN) {
            if (wMode == 4) csvCell("");
            if (pHooks_->bIfThenSkips(run, f, v)) {
                // Up to the matching END IF, which is taken as the next entry.
                int iDepth = 1;
                // Looks one entry ahead and counts nested IFs. For IF, A, IF, B, END, C, END the
                // depth runs 1, 2, 1, 0 and i stops on C, so the outer END is the next entry.
                // Without a matching END the rest of the table is skipped.
                while (i + 1 < table.size() && iDepth > 0) {
                    const uint16_t wn = table[i + 1].wFormat;
                    if (wn == FMT_IF_THEN) ++iDepth;
                    if (wn == FMT_END_IF) --iDepth;
                    if (iDepth > 0) {
                        ++i;
                        if (wMode == 4) csvCell("");
                    }
                }
            }
            continue;
        }
        // An entry named "?.." with a database address is handed to the hook and not printed;
        // without that address it prints like the others.
        if (f.lRtdbAddr != 0 && f.acName[0] == '?') {
            if (wMode == 4) csvCell("");
            pHooks_->vHiddenField(run, f, v);
            continue;
        }

        const std::string sName = sFieldName(f, run.entry, uData);
        bool bCopy = false;
        switch (wMode) {
        case 0:
            // Raw mode writes the packed bytes, and one byte even when the length is 0.
            std::fwrite(v.ab.data(), 1, v.uLen ? v.uLen : 1, fp);
            bCopy = true;
            break;
        case 1:
        case 2: pHooks_->vXmlField(run, f, v); break;
        case 10:
            pHooks_->vProtoField(run, f, v);
            // The hook may move run.uField to take several entries at once; the loop goes on after
            // the last one it took.
            i = run.uField;
            break;
        case 3: {
            size_t uLevel = abArray.size() - 1;
            std::string sNameJ;
            vWriteJsonString(sName.c_str(), sNameJ);
            if (w == FMT_LABEL_ONLY) break;
            if (w == FMT_NEST_START || w == FMT_ARRAY_ON) {
                // Read before the push, since the enclosing level decides whether the new one gets
                // a name: array elements have none.
                const bool bOuterArray = abArray[uLevel];
                abArray.push_back(w == FMT_ARRAY_ON);
                uLevel = abArray.size() - 1;
                std::fputs(bNoSep ? indent(uLevel) : (uLevel == 1 ? ",\n\t" : ",\n\t\t"), fp);
                if (bOuterArray) std::fputs(w == FMT_ARRAY_ON ? " [\n" : " {\n", fp);
                else std::fprintf(fp, "\"%s\": %s\n", sNameJ.c_str(), w == FMT_ARRAY_ON ? "[" : "{");
                bNoSep = true;
                break;
            }
            if (w == FMT_NEST_END || w == FMT_ARRAY_OFF) {
                // An end without a start is ignored, which protects the outermost level.
                if (uLevel == 0) break;
                // Also needed after an empty object or array, so that the next member gets its
                // comma.
                bNoSep = false;
                abArray.pop_back();
                std::fputs(uLevel - 1 == 0 ? "\n\t" : "\n\t\t", fp);
                std::fputs(w == FMT_ARRAY_OFF ? "\t]" : "\t}", fp);
                break;
            }
            if (bNoSep) bNoSep = false;
            else std::fputs(",\n", fp);
            std::fputs(indent(uLevel), fp);
            if (abArray[uLevel]) std::fputc(' ', fp);
            else std::fprintf(fp, "\"%s\": ", sNameJ.c_str());
            const FieldValue x = xEvaluateField(f, v, &xOperand);
            std::fputs(sJsonValue(f, x, v).c_str(), fp);
            bCopy = true;
            break;
        }
        case 4: {
            // No value, but the cell is written to stay under its heading.
            if (w == FMT_LABEL_ONLY || eFormatKind(w) == FormatKind::Structure) {
                csvCell("");
                break;
            }
            const FieldValue x = xEvaluateField(f, v, &xOperand);
            csvCell(sCsvValue(f, x, v));
            bCopy = bTextFormCopies(f, v);
            break;
        }
        case 5: {
            if (w == FMT_LABEL_ONLY) {
                std::fprintf(fp, "%s\n", sName.c_str());
                break;
            }
            if (w == FMT_NEST_START || w == FMT_ARRAY_ON) {
                std::fprintf(fp, "# %s=\n", sName.c_str());
                break;
            }
            if (w == FMT_NEST_END || w == FMT_ARRAY_OFF) break;
            std::fprintf(fp, "%s=", sName.c_str());
            const FieldValue x = eFormatKind(w) == FormatKind::Structure ? FieldValue{} : xEvaluateField(f, v, &xOperand);
            std::fputs(eFormatKind(w) == FormatKind::Structure ? "" : sTxtValue(f, x, v).c_str(), fp);
            bCopy = bTextFormCopies(f, v);
            // Copied here because the continue below bypasses the shared copy at the end of the
            // loop.
            if (bCopy && f.lRtdbAddr != 0) pHooks_->vCopyToRtdb(run, f, v);
            std::fputc('\n', fp);
            continue;
        }
        default: break;
        }
        // Reached with bCopy set by the raw, JSON and CSV modes; the XML and mode 10 branches
        // leave it false, and their hooks get the field and its value directly.
        if (bCopy && f.lRtdbAddr != 0) pHooks_->vCopyToRtdb(run, f, v);
    }
}

}  // namespace saltrune::automation
