/*
 * Builds three kinds of XML template as strings, writes them with the suffix .xml.new into the
 * init folder and moves the set to the hand-over folder when one of them differs from its
 * installed copy. vExportXmlTemplates drives the steps in a fixed order: master, reports, system
 * file, comparison, move. The master comes first because the rows it covers get lType -1 once its
 * text is on disk. The later steps work from a listing of the init folder, not from what this run
 * wrote, so files left there by an earlier failed move are taken along.
 */
#include "xml_export.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "report_text.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/file_record.hpp"
#include "saltrune/folder_list.hpp"
#include "saltrune/sys_path.hpp"
#include "saltrune/wire.hpp"

namespace saltrune::automation {

namespace fs = std::filesystem;

namespace {

// No configuration file is anywhere near this; a bigger one is not ours.
constexpr size_t SYSTEM_FILE_CAP = 1u << 20;

// The attribute makes the compiler check the arguments against the format string, as it does for
// printf itself.
std::string sFormat(const char* sFmt, ...) __attribute__((format(printf, 1, 2)));
std::string sFormat(const char* sFmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, sFmt);
    const int n = std::vsnprintf(buf, sizeof buf, sFmt, ap);
    va_end(ap);
    if (n < 0) return {};
    if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
    std::string s(static_cast<size_t>(n) + 1, '\0');
    // The first pass used up the argument list, so it is started again. n leaves out the
    // terminating zero: 1023 characters still fit buf, 1024 need this second pass with 1025 bytes,
    // and the resize below drops the zero.
    va_start(ap, sFmt);
    std::vsnprintf(s.data(), s.size(), sFmt, ap);
    va_end(ap);
    s.resize(static_cast<size_t>(n));
    return s;
}

// Takes the record's char array by reference, so it has not decayed to a bare pointer when it
// reaches sCharField.
template <size_t N>
std::string sSafe(const char (&a)[N]) {
    return sXmlSafe(sCharField(a));
}

// Length of a well-formed UTF-8 sequence at p that is an XML character; 0
// when there is none.
size_t uXmlUtf8(const unsigned char* p, size_t n) {
    // p[0] is read before n is looked at, so the caller must pass at least one byte.
    const unsigned char c = p[0];
    size_t len = 0;
    uint32_t cp = 0;
    // Lead bytes C0 and C1 could only spell values below 0x80, and those above F4 only values
    // beyond 0x10FFFF, so neither has a branch here.
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (len > n) return 0;
    // Each following byte adds six bits. E2 82 AC starts with cp 2, becomes 0x82 and then 0x20AC,
    // and the result is 3.
    for (size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    // The smallest value that needs this length. E0 80 80 decodes to 0, below 0x800, and is turned
    // down as an overlong form.
    const uint32_t lowest = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    if (cp < lowest || cp > 0x10FFFF) return 0;
    // Surrogates and the values FFFE and FFFF can be encoded by the bit pattern, but XML does not
    // allow them as characters.
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF) return 0;
    return len;
}

// A comment may not hold "--": the second of two hyphens as a reference.
std::string sCommentSafe(std::string s) {
    // Three hyphens become a hyphen, the reference and a hyphen: the third one now follows a
    // semicolon and may stay. This has to run after sXmlSafe, which would otherwise escape the
    // ampersand put in here.
    for (size_t i = 1; i < s.size(); ++i)
        if (s[i] == '-' && s[i - 1] == '-') s.replace(i, 1, "&#45;");
    return s;
}

const RtuEntry* pFindEntry(const AutomationContext& ctx, int32_t lChan, int32_t lRtu) {
    for (const RtuEntry* e = ctx.pRtuHead; e; e = e->pNext)
        if (e->wChan == lChan && e->wRtu == lRtu) return e;
    return nullptr;
}

// The first record with this index decides. If its output mode has no template the result is null,
// and the search does not go on to a later record.
const ReportRecord* pFindTemplateReport(const AutomationContext& ctx, int32_t lReport) {
    if (!ctx.pReports || lReport < 0 || lReport > 0xFFFF) return nullptr;
    for (const ReportRecord& r : ctx.pReports->records())
        if (r.wIndex == lReport) return bIsTemplateReport(r) ? &r : nullptr;
    return nullptr;
}

// Writes the whole text and closes the file; a file that could not be
// written whole is removed, so no torn template is ever handed over.
bool bWriteClose(std::FILE* fp, const std::string& sText, const std::string& sPath) {
    bool ok = std::fwrite(sText.data(), 1, sText.size(), fp) == sText.size();
    // The call stands left of the &&, so the flush, and the fclose below, still happen after a
    // failed write. An && the other way round would leave the file open.
    ok = std::fflush(fp) == 0 && ok;
    const int e = errno;
    ok = std::fclose(fp) == 0 && ok;
    if (!ok) {
        errno = e;
        vVxDiagLog(DIAG_STATUS, "ERROR: could not write %s %m", sPath.c_str());
        ::unlink(sPath.c_str());
    }
    return ok;
}

// Creates the file or empties an existing one. The hand-over markers carry their meaning by
// existing, not by content.
bool bTouch(const std::string& sPath) {
    std::FILE* fp = std::fopen(sPath.c_str(), "w");
    return fp && std::fclose(fp) == 0;
}

// A file that cannot be read counts as different, so bTemplatesChanged then reports a change.
bool bSameBytes(const std::string& a, const std::string& b) {
    std::vector<uint8_t> x, y;
    return bReadFileBytes(a, x) && bReadFileBytes(b, y) && x == y;
}

// rename(), and across file systems a copy put in place by rename.
bool bMoveFile(const std::string& sFrom, const std::string& sTo, std::string& sWhy) {
    if (::rename(sFrom.c_str(), sTo.c_str()) == 0) return true;
    if (errno != EXDEV) {
        sWhy = std::strerror(errno);
        return false;
    }
    std::error_code ec;
    // The copy is made under a second name next to the target, so the rename that follows stays
    // within one file system and nobody finds a half-copied file under the final name.
    const std::string part = sTo + ".part";
    fs::copy_file(sFrom, part, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::rename(part, sTo, ec);
    if (ec) {
        // The message is taken before the clean-up, because fs::remove puts its own result into
        // ec.
        sWhy = ec.message();
        fs::remove(part, ec);
        return false;
    }
    fs::remove(sFrom, ec);
    return true;
}

void vNap5ms() {
    timespec t{0, 5000000L};
    // When a signal interrupts the sleep, nanosleep stores the time left in t, so the loop sleeps
    // the rest and not the full 5 ms again.
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

}  // namespace

XmlExportPaths XmlExportPaths::xSystem() {
    // The strings fill the struct by position: init folder, system file, installed templates,
    // hand-over folder. Reordering the struct's fields means reordering these.
    return {sSysPath("/usr/saltrune/config/init.vexil"), sSysPath("/usr/saltrune/config/MD_System.1.cfg"),
            sSysPath("/usr/saltrune/xml/template"), sSysPath("/home/tunnel/config")};
}

// The value -1 is not in the list, so a row that vExportXmlTemplates has switched off is not
// picked up by a further call.
bool bIsTemplateRow(int32_t lType) {
    switch (lType) {
        case -2: case 3: case 4: case 5: case 11: case 12: case 13:
        case 32: case 33: case 41: case 42: case 43:
            return true;
        default:
            return false;
    }
}

bool bIsTemplateReport(const ReportRecord& rec) {
    return rec.head.wOutputMode == XML_TEMPLATE_MODE || rec.head.wOutputMode == XML_TEMPLATE_MODE_2;
}

// The slash is cut first, so a time mark in a folder part is lost with it. "plant/${TIME}~~flow"
// becomes "${TIME}~~flow" and then "flow"; a name ending in a slash gives an empty string, which
// the export checks for.
std::string sReportBaseName(std::string_view sName) {
    const size_t slash = sName.rfind('/');
    if (slash != std::string_view::npos) sName.remove_prefix(slash + 1);
    const size_t mark = sName.find(XML_TIME_MARK);
    if (mark != std::string_view::npos) sName.remove_prefix(mark + std::strlen(XML_TIME_MARK));
    return std::string(sName);
}

const char* sIntervalUnit(int32_t lMod) {
    switch (lMod) {
        case 9: case 19: return "addr";
        case 10: return "not_used";
        case 16: return "mins";
        case 17: return "hours";
        case 18: return "days";
        default: return "addr2";
    }
}

// The count matters for some codes only. Code 3 is uint16 with count 1 and uint32 with count 2;
// code 2 with count 3 gives char-6; code 6 gives char-8 for count 2 and char-10 for count 5.
std::string sFieldDst(uint16_t wFormat, int16_t iCnt) {
    switch (wFormat) {
        case 1: return "bool";
        case 2: return iCnt > 1 ? sFormat("char-%d", 2 * iCnt) : "char";
        case 3: return iCnt == 2 ? "uint32" : "uint16";
        case 4: return iCnt == 2 ? "sint32" : "sint16";
        case 5: return "real";
        case 6: return sFormat("char-%d", iCnt == 2 ? 4 * iCnt : 2 * iCnt);
        case 7: return "sint32";
        case 8: return "uint64";
        case 9: case 11: return "sint64";
        case 10: return "real64";
        case 32: return "char-8";
        case 33: return "char-16";
        default: return "uint16";
    }
}

// Takes the same codes as sFieldDst, and sReportTemplate asks both with the same pair, so a new
// code needs a case in each. The two may differ: code 5 with count 2 has src uint16 and dst real.
std::string sFieldSrc(uint16_t wFormat, int16_t iCnt) {
    switch (wFormat) {
        case 1: return "bool";
        case 2: return iCnt > 1 ? "uint16" : "char";
        case 3: return "uint16";
        case 4: return iCnt == 2 ? "uint16" : "sint16";
        case 5: return iCnt == 2 ? "uint16" : "real";
        case 6: return iCnt == 2 ? "uint32" : "uint16";
        case 7: return iCnt == 2 ? "uint16" : "sint32";
        case 8: return "uint64";
        case 9: case 11: return "sint64";
        case 10: return "real64";
        case 32: return "char-8";
        case 33: return "char-16";
        default: return "uint16";
    }
}

const char* sClearUnitName(uint16_t wUnit) {
    static const char* const names[] = {"mSecs", "seconds", "minutes", "hours", "days", "months", "years"};
    // The limit 7 is the length of the table above; the two have to change together.
    return wUnit < 7 ? names[wUnit] : "unknown";
}

std::string sXmlSafe(std::string_view s) {
    // Every byte grows to at most six ("&quot;").
    std::string src(s.substr(0, s.find('\0')));
    // The extra byte holds the terminating zero: three quotes need 18 bytes plus one.
    std::vector<char> buf(6 * src.size() + 1);
    vMakeXMLsafe(src.c_str(), buf.data(), buf.size());
    const auto* p = reinterpret_cast<const unsigned char*>(buf.data());
    const size_t n = std::strlen(buf.data());
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        // The loop runs over text that is already escaped. The entities are plain ASCII and pass
        // through here unchanged.
        if (c < 0x80) {
            // Tab, line feed and carriage return are the three characters below 0x20 that XML 1.0
            // permits.
            out += (c < 0x20 && c != '\t' && c != '\n' && c != '\r') ? '?' : static_cast<char>(c);
            ++i;
        } else if (const size_t k = uXmlUtf8(p + i, n - i)) {
            out.append(reinterpret_cast<const char*>(p + i), k);
            i += k;
        } else {
            // Not UTF-8: the byte read as Latin-1.
            out += sFormat("&#x%02X;", c);
            ++i;
        }
    }
    return out;
}

std::string sMasterTemplate(const AutomationContext& ctx, std::vector<size_t>& offRows) {
    std::string out = "<master>\n";
    // Start values meant to match no real row, so that the first template row opens its device.
    int32_t lLastChan = -999999, lLastRtu = -999999;
    bool bDeviceOpen = false;
    for (size_t i = 0; i < ctx.aRows.size(); ++i) {
        const AutomationRow& row = ctx.aRows[i];
        // Skipped before the device comparison, so rows of other types do not split a device's
        // run.
        if (!bIsTemplateRow(row.lType)) continue;
        if (row.lChannel != lLastChan || row.lRtu != lLastRtu) {
            // Remembered even if the lookup below fails, so an unknown RTU is logged once per run
            // of rows. Grouping goes by neighbours: rows for 1/1, 1/2 and 1/1 give three device
            // elements.
            lLastChan = row.lChannel;
            lLastRtu = row.lRtu;
            // A device element closes only when one is open, and a row
            // whose RTU is unknown never lands in another RTU's element.
            if (bDeviceOpen) out += " </device>\n";
            bDeviceOpen = false;
            if (const RtuEntry* e = pFindEntry(ctx, row.lChannel, row.lRtu)) {
                const std::string name = sSafe(e->sRtuName);
                out += sFormat(" <!-- device \"%s\" master configuration -->\n", sCommentSafe(name).c_str());
                // The comstatus is taken from the first row of the run; later rows of the same
                // device do not change it.
                out += sFormat("  <device chan=\"%d\" rtu=\"%d\" name=\"%s\" comstatus=\"%d\">\n", row.lChannel,
                               row.lRtu, name.c_str(), row.lComms);
                bDeviceOpen = true;
            } else {
                vVxDiagLog(DIAG_STATUS, "ERROR: VNHLT XML could not find Chan=%d Rtu=%d", row.lChannel, row.lRtu);
            }
        }
        // This is reached for a row with an unknown RTU too; its report then stands directly under
        // the master element.
        if (const ReportRecord* rec = pFindTemplateReport(ctx, row.lReport)) {
            const std::string base = sXmlSafe(sReportBaseName(sCharField(rec->head.acName)));
            out += sFormat("    <report name=\"%s\" file=\"%s.xml\" archive=\"%d\">\n", base.c_str(), base.c_str(),
                           rec->head.wArchives);
            out += "     <trigger>\n";
            // Zero is written as the word false, another value as its number, so 3 gives "3".
            const std::string inhibit = row.lInhibit == 0 ? std::string("false") : std::to_string(row.lInhibit);
            out += sFormat("       <interval unit=\"%s\" val=\"%d\" inhibit=\"%s\" inhibit_value=\"%s\"/>\n",
                           sIntervalUnit(row.lMode), row.lTrigReg, inhibit.c_str(), sSafe(row.acTest).c_str());
            out += "     </trigger>\n";
            out += "    </report>\n";
        } else {
            vVxDiagLog(DIAG_STATUS, "ERROR: Could not find Report%d for Chan/Rtu=%d/%d", row.lReport, row.lChannel,
                       row.lRtu);
        }
        // Noted even when the RTU or the report was not found, so the caller switches such a row
        // off as well.
        offRows.push_back(i);
    }
    // The last device has no following row to close it.
    if (bDeviceOpen) out += "  </device>\n";
    out += "</master>\n";
    return out;
}

std::string sReportTemplate(const ReportRecord& rec) {
    // Two different cuts of one name. For "plant/${TIME}~~flow/daily" the name attribute is
    // "daily" and the topic "flow/daily". Without a slash or a mark, the whole name is used for
    // the one that lacks its separator.
    const std::string name = sCharField(rec.head.acName);
    const size_t slash = name.rfind('/');
    const std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
    const size_t mark = name.find(XML_TIME_MARK);
    const std::string topic = mark == std::string::npos ? name : name.substr(mark + std::strlen(XML_TIME_MARK));
    std::string out = sFormat("<report style=\"%s\" name=\"%s\" topic=\"%s\" version=\"1.0\">\n",
                              sSafe(rec.head.acHeader).c_str(), sXmlSafe(last).c_str(), sXmlSafe(topic).c_str());
    for (const ::ReportField& f : rec.table) {
        const int16_t iCnt = iFieldCount(f);
        out += sFormat("  <field name=\"%s\" dst=\"%s\" addr=\"%d\" src=\"%s\">\n", sSafe(f.acName).c_str(),
                       sFieldDst(f.wFormat, iCnt).c_str(), f.lOffset, sFieldSrc(f.wFormat, iCnt).c_str());
        for (size_t m = 0; m < 3; ++m) {
            const std::string op = f.sMath(m);
            const char* attr = nullptr;
            // The first character of the operation picks the attribute and the rest is its value:
            // "*0.1" gives mult with 0.1. An empty operation, or one that starts with another
            // character, writes no scale line.
            switch (op.empty() ? '\0' : op[0]) {
                case '*': attr = "mult"; break;
                case '+': attr = "add"; break;
                case '-': attr = "sub"; break;
                case '/': attr = "div"; break;
                default: break;
            }
            if (attr) out += sFormat("      <scale %s=\"%s\"/>\n", attr, sXmlSafe(op.substr(1)).c_str());
        }
        out += "  </field>\n";
    }
    out += "</report>\n";
    return out;
}

bool bParseMdSystem(const std::vector<uint8_t>& bytes, MdSystemFile& sys) {
    ByteReader r(bytes.data(), bytes.size());
    return sys.bRead(r);
}

std::string sSystemTemplate(const MdSystemFile& sys, const char* sEth0) {
    const MdSystemSettings& s = sys.settings;
    std::string ip = sCharField(s.acIpAddress);
    if (ip.empty()) {
        int a[4];
        if (sEth0 && std::sscanf(sEth0, "%d.%d.%d.%d", &a[0], &a[1], &a[2], &a[3]) == 4)
            ip = sFormat("%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
        else if (sEth0)
            ip = sEth0;
    }
    // Keeps the low 16 bits, unsigned: 65537 is written as 1 and -1 as 65535.
    auto low = [](int32_t v) { return static_cast<int>(static_cast<uint16_t>(v)); };
    std::string out = "<system>\n";
    out += sFormat("  <param name=\"saltrune\" val=\"%s\"/>\n", sSafe(s.acGateway).c_str());
    out += sFormat("  <param name=\"ip\" val=\"%s\"/>\n", sXmlSafe(ip).c_str());
    out += sFormat("  <param name=\"netdelay\" val=\"%d\"/>\n", low(s.lNetDelay));
    out += sFormat("  <param name=\"datadelay\" val=\"%d\"/>\n", low(s.lDataDelay));
    out += sFormat("  <param name=\"keepAlive\" val=\"%d\"/>\n", low(s.lKeepAlive));
    out += sFormat("  <param name=\"retry\" val=\"%d\"/>\n", low(s.lRetry));
    out += sFormat("  <comms clear=\"%d\" unit=\"%s\"/>\n", low(s.lClearTime),
                   sClearUnitName(static_cast<uint16_t>(s.lClearUnits)));
    out += sFormat("  <param name=\"numbrokers\" val=\"%zu\"/>\n", sys.brokers.size());
    for (size_t i = 0; i < sys.brokers.size(); ++i) {
        const MdBroker& b = sys.brokers[i];
        // Broker parameters are numbered from 1, up to the numbrokers value written above.
        const size_t n = i + 1;
        out += sFormat("   <param name=\"brokerip%zu\" val=\"%s\"/>\n", n, sSafe(b.acName).c_str());
        out += sFormat("   <param name=\"brokerport%zu\" val=\"%d\"/>\n", n, b.wPort);
        out += sFormat("   <param name=\"gateport%zu\" val=\"%d\"/>\n", n, b.wGatewayPort);
        out += sFormat("   <param name=\"localip%zu\" val=\"%s\"/>\n", n, sSafe(b.acLocalAddr).c_str());
        out += sFormat("   <param name=\"localport%zu\" val=\"%d\"/>\n", n, b.wLocalPort);
    }
    out += "</system>\n";
    return out;
}

std::vector<std::string> vNewTemplates(const XmlExportPaths& p) {
    std::vector<std::string> out;
    const std::string suffix = XML_NEW_SUFFIX;
    for (const std::string& n : vFolderNames(p.sInitDir)) {
        // The size test has to come first: for a shorter name the subtraction would wrap around to
        // a huge position.
        if (n.size() < suffix.size() || n.compare(n.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
        struct stat st;
        // stat follows a symbolic link, so a link to a regular file is accepted, while a folder
        // with a matching name is not.
        if (::stat((p.sInitDir + "/" + n).c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back(n);
    }
    return out;
}

bool bTemplatesChanged(const XmlExportPaths& p, const std::vector<std::string>& names) {
    for (const std::string& n : names) {
        // "flow.xml.new" is compared with the installed file "flow", which has no extension.
        const std::string installed = p.sTemplateDir + "/" + n.substr(0, n.find('.'));
        // One difference is enough, since the caller then hands over the whole list and not just
        // the changed files.
        if (!bSameBytes(p.sInitDir + "/" + n, installed)) return true;
    }
    return false;
}

bool bHandOverTemplates(const XmlExportPaths& p, const std::vector<std::string>& names,
                        const std::function<void(const std::string&)>& onMoved) {
    std::error_code ec;
    // The result in ec is not looked at here; if the folder is missing, creating the marker below
    // fails and is logged.
    fs::create_directories(p.sHandOverDir, ec);
    const std::string running = p.sHandOverDir + "/running";
    const std::string completed = p.sHandOverDir + "/completed";
    // A "completed" of an earlier move must not stand beside a half-done one.
    ::unlink(completed.c_str());
    if (!bTouch(running)) {
        vVxDiagLog(DIAG_STATUS, "ERROR: XML hand-over could not create %s %m", running.c_str());
        return false;
    }
    bool ok = true;
    // A failed move does not end the loop. The other files still go over, and the failed one stays
    // in the init folder, where the next export lists it again.
    for (const std::string& n : names) {
        const std::string to = p.sHandOverDir + "/" + n;
        std::string why;
        if (bMoveFile(p.sInitDir + "/" + n, to, why)) {
            // Called while the running marker still stands; an empty function is skipped.
            if (onMoved) onMoved(to);
        } else {
            vVxDiagLog(DIAG_STATUS, "ERROR: XML hand-over could not move %s to %s: %s", n.c_str(),
                       p.sHandOverDir.c_str(), why.c_str());
            ok = false;
        }
    }
    ::sync();
    // Made after the sync, so the moved files are sent to disk ahead of the marker, and before
    // running is removed, so a successful move has no moment without a marker. After a failed move
    // neither remains.
    if (ok && !bTouch(completed)) {
        vVxDiagLog(DIAG_STATUS, "ERROR: XML hand-over could not create %s %m", completed.c_str());
        ok = false;
    }
    ::unlink(running.c_str());
    return ok;
}

void vExportXmlTemplates(AutomationContext& ctx, const XmlExportPaths& p,
                         const std::function<void(const std::string&)>& onMoved) {
    vVxDiagLog(DIAG_STATUS, "Producing XML Master Templates %d", ctx.wXmlMaster);
    const std::string master = p.sInitDir + "/master.xml.new";
    if (std::FILE* fp = std::fopen(master.c_str(), "w")) {
        // These are indexes into ctx.aRows, so the rows must not be added to, removed or reordered
        // before the loop below uses them.
        std::vector<size_t> off;
        const std::string text = sMasterTemplate(ctx, off);
        // The rows stay with their handlers unless the master is there.
        if (bWriteClose(fp, text, master))
            for (size_t i : off) ctx.aRows[i].lType = -1;
        // Depends on the master having been opened, not on its write succeeding.
        if (ctx.pReports) {
            for (const ReportRecord& rec : ctx.pReports->records()) {
                if (!bIsTemplateReport(rec)) {
                    vVxDiagLog(DIAG_STATUS, "WARNING:... No XML Template for Output=%d", rec.head.wOutputMode);
                    vNap5ms();
                    continue;
                }
                const std::string base = sReportBaseName(sCharField(rec.head.acName));
                // Without this check the file would be called just .xml.new, which vNewTemplates
                // would also pick up.
                if (base.empty()) {
                    vVxDiagLog(DIAG_STATUS, "ERROR: Report%d has no name for its XML template", rec.wIndex);
                    continue;
                }
                const std::string path = p.sInitDir + "/" + base + XML_NEW_SUFFIX;
                if (std::FILE* rf = std::fopen(path.c_str(), "w"))
                    bWriteClose(rf, sReportTemplate(rec), path);
                else
                    vVxDiagLog(DIAG_STATUS, "ERROR: could not create %s %m", path.c_str());
            }
        }
    } else {
        vVxDiagLog(DIAG_STATUS, "ERROR: could not create %s %m: no XML templates", master.c_str());
    }

    // A missing system file is a plain message, while one that exists but cannot be used is logged
    // as an error below.
    if (::access(p.sSystemFile.c_str(), F_OK) != 0) {
        vVxDiagLog(DIAG_DISPLAY, "No %s: no system template", p.sSystemFile.c_str());
    } else {
        std::vector<uint8_t> bytes;
        MdSystemFile sys;
        // The parser runs only if the read succeeded, so it does not see bytes from a failed read.
        if (!bReadFileBytes(p.sSystemFile, bytes, SYSTEM_FILE_CAP) || !bParseMdSystem(bytes, sys)) {
            vVxDiagLog(DIAG_STATUS, "ERROR: %s unreadable, short or malformed (%zu bytes): no system template",
                       p.sSystemFile.c_str(), bytes.size());
        } else {
            const std::string path = p.sInitDir + "/system.xml.new";
            if (std::FILE* sf = std::fopen(path.c_str(), "w"))
                bWriteClose(sf, sSystemTemplate(sys, ctx.sEth0), path);
            else
                vVxDiagLog(DIAG_STATUS, "ERROR: could not create %s %m", path.c_str());
        }
    }

    // Reached after failures above too: whatever .xml.new files are in the folder are compared and
    // handed over.
    const std::vector<std::string> names = vNewTemplates(p);
    if (names.empty()) return;
    if (!bTemplatesChanged(p, names)) {
        vVxDiagLog(DIAG_DISPLAY, "XML templates unchanged");
        return;
    }
    if (bHandOverTemplates(p, names, onMoved))
        vVxDiagLog(DIAG_STATUS, "XML templates handed over to %s", p.sHandOverDir.c_str());
}

}  // namespace saltrune::automation
