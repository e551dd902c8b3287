/*
 * Writes a binary report: the values of a template's fields one after another, low byte first,
 * with nothing between them. Qv_genreport prepares the paths and parses the template; the callback
 * keeps the field's state in a QvReportContext, creates a ".tmp" file at the first field and has
 * qvAddField write at each field's end. Operation elements read the register once and then change
 * the value in the order they stand. After the parse qvCloseReport closes the file and has it
 * moved to ".new", or to ".bad" after a failure, so a reader of ".new" files meets none that is
 * still being written.
 */
#include "report_vornholt.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include "device_blocks.hpp"
#include "lib_exchange.hpp"
#include "messaging.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/paths.hpp"
#include "xml_parser.hpp"

namespace saltrune::plc {

using namespace dbm;

namespace {

// The ending while the report is being written; qvCloseReport swaps it for the final one.
constexpr char TMP_END[] = ".tmp";
constexpr char SCRIPT_DIR[] = "/tmp/saltrune";

// A null text argument reads as empty, so the paths and the device name can be built without
// further tests.
const char* sArg(const ArgWord* pFrame, int i) {
    const char* s = reinterpret_cast<const char*>(pFrame[i]);
    return s ? s : "";
}

bool bIs(const char* s, const char* sWant) { return s && std::strcmp(s, sWant) == 0; }

// The unsigned conversion: toward zero, 0 for negative values (and NaN),
// the largest word for values past it.
uint32_t uUnsigned(double v) {
    // Written as a negation so that NaN, which fails every comparison, ends up here too.
    if (!(v > 0.0)) return 0;
    // Converting a double outside the target's range is undefined, so the ends are handled before
    // the cast.
    if (v >= 4294967295.0) return UINT32_MAX;
    return static_cast<uint32_t>(v);
}

// The signed 32-bit conversion: toward zero, held to the range (NaN 0).
int32_t lSigned(double v) {
    // NaN would pass both range tests below and reach the cast, so it is taken out first.
    if (std::isnan(v)) return 0;
    if (v <= -2147483648.0) return INT32_MIN;
    if (v >= 2147483647.0) return INT32_MAX;
    return static_cast<int32_t>(v);
}

// A text attribute into its field; a cut is logged.
void vTake(char* sField, const char* sAttr, const char* sValue) {
    if (!bTakeText(sField, RPT_ATTR_CHARS + 1, sValue))
        vVxDiagLog(DIAG_STATUS, "%s: %s cut to %d characters: %s", GENRPT_NAME, sAttr,
                   static_cast<int>(RPT_ATTR_CHARS), sField);
}

// False without a file or on a short write. Buffered bytes can still fail later, which the fclose
// in qvCloseReport finds out.
bool bWrite(QvReportContext* c, const void* p, size_t n) {
    return c->pReport && std::fwrite(p, 1, n, c->pReport) == n;
}

// The per-field state at a field's end.
void vResetField(QvReportContext* c) {
    // Clearing bOpSeen matters most: while it is set, the callback takes no name, src, dst or
    // addr, so the next field would keep this one's. The texts and the address stay and serve a
    // field that leaves them out.
    c->uOp = QV_OP_NONE;
    c->bOpSeen = 0;
    c->dValue = 0.0;
    c->bPacked = 0;
}

// Runs once for each val, on the running value: 100 with mult 2 and then add 5 gives 205.
void vApply(QvReportContext* c) {
    switch (c->uOp) {
        case QV_OP_MULT: c->dValue *= c->dOperand; break;
        case QV_OP_DIV:
            // A zero divisor would write infinity as a number.
            if (c->dOperand == 0.0)
                vVxDiagLog(DIAG_ERROR, "%s: division by 0 in field %s: value left as it is", GENRPT_NAME, c->sName);
            else
                c->dValue /= c->dOperand;
            break;
        case QV_OP_ADD: c->dValue += c->dOperand; break;
        case QV_OP_SUB: c->dValue -= c->dOperand; break;
        default: break;
    }
}

// ---- system.xml ----

struct SystemParamLookup {
    // sText is both question and answer: it holds the wanted name at the start and the value after
    // a match. It belongs to the caller and needs RPT_ATTR_CHARS + 1 bytes, since a whole sVal may
    // be copied there.
    uint8_t bInSystem = 0, bInParam = 0;
    char sName[RPT_ATTR_CHARS + 1] = {};
    char sVal[RPT_ATTR_CHARS + 1] = {};
    char* sText = nullptr;
};

// Looks for the param named in sText inside the system element. Without a match sText keeps the
// name itself, so a reference to an unknown "site" comes out as "site".
int LookupCallback(int iEvent, const char* sName, const char* sValue, void* pUser) {
    auto* l = static_cast<SystemParamLookup*>(pUser);
    switch (iEvent & 0xFFFF) {
        case XML_ELEMENT_OPEN:
            if (bIs(sName, "system")) {
                l->bInSystem = 1;
                l->bInParam = 0;
            } else if (bIs(sName, "param") && l->bInSystem) {
                l->bInParam = 1;
                l->sName[0] = 0;  // a param without its own val keeps the one before
            }
            break;
        case XML_ATTRIBUTE:
            if (!l->bInSystem || !l->bInParam) break;
            if (bIs(sName, "name"))
                vTake(l->sName, "system.xml name", sValue);
            else if (bIs(sName, "val"))
                vTake(l->sVal, "system.xml val", sValue);
            break;
        case XML_ELEMENT_CLOSE:
            if (bIs(sName, "param")) {
                l->bInParam = 0;
                // Compared at the param's end, so name and val may stand in either order. The 0
                // gives up the parse, and the first match counts.
                if (std::strcmp(l->sName, l->sText) == 0) {
                    std::memcpy(l->sText, l->sVal, std::strlen(l->sVal) + 1);
                    return 0;
                }
            } else if (bIs(sName, "system")) {
                l->bInSystem = l->bInParam = 0;
            }
            break;
        case XML_ERROR:
            // Logged only: trouble in system.xml does not fail the report.
            vVxDiagLog(DIAG_ERROR, "%s: XML Parser: %s: %s", GENRPT_NAME, sValue ? sValue : "", "system.xml");
            break;
        default: break;
    }
    return 1;
}

// ---- the move by the root ----

// "mv" of one path to another, each one shell word whatever it holds.
std::string sMoveCommand(const std::string& sFrom, const std::string& sTo) {
    // The "--" ends the options, so a path starting with "-" is still taken as a path.
    return "mv -- " + sShellQuote(sFrom) + " " + sShellQuote(sTo);
}

// A move too long for one system command goes through a script the root
// runs: never a cut command.
int32_t lMoveByScript(const std::string& sCommand) {
    const std::string sDir = sSysPath(SCRIPT_DIR);
    ::mkdir(sDir.c_str(), 0755);
    std::string sScript = sDir + "/genrpt.sh.XXXXXX";
    // mkstemp writes the name it chose over the X's, so it needs a writable copy with its own NUL.
    std::vector<char> buf(sScript.begin(), sScript.end());
    buf.push_back('\0');
    const int fd = ::mkstemp(buf.data());
    if (fd < 0) {
        vVxDiagLog(DIAG_ERROR, "%s: cannot write the move script in %s: %m", GENRPT_NAME, sDir.c_str());
        return -1;
    }
    sScript = buf.data();
    const std::string sText = sCommand + "\n";
    // A short write counts as failure and the script is not run, since half a command could name
    // another file.
    const bool bOk = ::write(fd, sText.data(), sText.size()) == static_cast<ssize_t>(sText.size());
    ::close(fd);
    // Run through sh, so the script needs no execute permission. It is removed once the request
    // returns, so the request must have finished with it by then.
    int32_t lRes = -1;
    if (bOk) lRes = lRequestSystemCmd(("sh " + sShellQuote(sScript)).c_str());
    ::unlink(sScript.c_str());
    return lRes;
}

void vMove(const std::string& sFrom, const std::string& sTo) {
    const std::string sCmd = sMoveCommand(sFrom, sTo);
    int32_t lRes = sCmd.size() <= SYS_CMD_TEXT_MAX ? lRequestSystemCmd(sCmd.c_str()) : lMoveByScript(sCmd);
    // Both ways above can give this answer; the rename then needs the PLC's own rights on the
    // directory.
    if (lRes == SYS_CMD_NO_ROOT) {
        // No root to ask (a stand-alone PLC): the report is not left unfinished.
        lRes = std::rename(sFrom.c_str(), sTo.c_str()) == 0 ? 0 : -1;
        if (lRes != 0) vVxDiagLog(DIAG_ERROR, "%s: cannot rename %s: %m", GENRPT_NAME, sFrom.c_str());
    }
    // Whether the source is gone decides, not the answer to the request: a move that reports
    // success but leaves the file is logged too.
    if (::access(sFrom.c_str(), F_OK) == 0)
        vVxDiagLog(DIAG_ERROR, "%s: report not moved (%d): %s", GENRPT_NAME, lRes, sFrom.c_str());
}

// ---- the template ----

int XmlParserCallback(int iEvent, const char* sName, const char* sValue, void* pUser) {
    // Attributes are placed by state: outside a field they belong to the report, in a field before
    // its first operation they describe the field, and after that only val counts.
    auto* c = static_cast<QvReportContext*>(pUser);
    const char* v = sValue ? sValue : "";
    switch (iEvent & 0xFFFF) {
        case XML_ELEMENT_OPEN:
            if (bIs(sName, "report")) {
                c->bInReport = 1;
            } else if (bIs(sName, "field")) {
                if (!c->bInReport) {
                    c->bFailed = 1;
                    vVxDiagLog(DIAG_ERROR, "%s: XML Parser: improper element nesting: %s", GENRPT_NAME, c->sOutput);
                    return 0;
                }
                c->bInField = 1;
                // By now the topic attribute has been expanded, and the file name needs it. The
                // flag is set first, so creation is tried once.
                if (!c->bCreated) {
                    c->bCreated = 1;
                    if (!qvCreateReport(c)) {
                        c->bFailed = 1;
                        return 0;
                    }
                }
            } else if (c->bInField && (bIs(sName, "add") || bIs(sName, "sub") || bIs(sName, "mult") || bIs(sName, "div"))) {
                // The first operation of a field reads the register at its address; later ones
                // work on the value reached so far. A failed read ends the report, as there is
                // nothing to calculate with.
                if (!c->bOpSeen && qvQueryDatabase(c->uChannel, c->uRtu, c->uAddress, &c->dValue) != 0) {
                    vVxDiagLog(DIAG_ERROR, "%s: XML Parser: RTDB error for CHAN:%d RTU:%d ADDR:%d", GENRPT_NAME,
                               c->uChannel, c->uRtu, c->uAddress);
                    c->bFailed = 1;
                    return 0;
                }
                c->bOpSeen = 1;
                c->uOp = bIs(sName, "add") ? QV_OP_ADD : bIs(sName, "sub") ? QV_OP_SUB : bIs(sName, "mult") ? QV_OP_MULT : QV_OP_DIV;
            }
            break;
        case XML_ELEMENT_CLOSE:
            if (bIs(sName, "report")) {
                // The file stays open here, unlike in the Pyke style: fields of a second report
                // element go on in the same file, and Qv_genreport closes it after the parse.
                c->bInReport = 0;
            } else if (bIs(sName, "field")) {
                c->bInField = 0;
                // The result is kept so that the field's state is cleared on failure as well.
                const int iOk = qvAddField(c);
                if (!iOk) {
                    c->bFailed = 1;
                    vVxDiagLog(DIAG_ERROR, "%s: XML Parser: error writing report: %s", GENRPT_NAME, c->sOutput);
                }
                vResetField(c);
                if (!iOk) return 0;
            }
            break;
        case XML_ATTRIBUTE:
            if (!c->bInReport) break;
            if (!c->bInField) {
                // Expanded at once, so sDevice and sSysParams must be set before the parse starts.
                if (bIs(sName, "topic")) qvReplaceFileName(v, c->sTopic, c->sDevice, c->sSysParams);
            } else if (!c->bOpSeen) {
                if (bIs(sName, "name")) {
                    vTake(c->sName, "field name", v);
                } else if (bIs(sName, "src")) {
                    vTake(c->sSrc, "field src", v);
                } else if (bIs(sName, "dst")) {
                    // A timestamp is written like a uint32, four bytes, so the writer needs no
                    // case of its own.
                    vTake(c->sDst, "field dst", bIs(v, "timestamp") ? "uint32" : v);
                } else if (bIs(sName, "addr")) {
                    vTake(c->sAddr, "field addr", v);
                    c->uAddress = static_cast<uint16_t>(lDecimalPrefix(c->sAddr));
                    // The same text serves two uses: "3.5" is the value 3.5 of a constant field,
                    // while the address above takes the leading whole number.
                    c->dValue = std::strtod(c->sAddr, nullptr);
                }
            } else if (bIs(sName, "val")) {
                // The value changes here and not at the element's start, so an operation without
                // val has no effect. A text that is no number gives 0.
                c->dOperand = std::strtod(v, nullptr);
                vApply(c);
            }
            break;
        case XML_ERROR:
            c->bFailed = 1;
            vVxDiagLog(DIAG_ERROR, "%s: XML Parser: %s: %s", GENRPT_NAME, v, c->sOutput);
            break;
        default: break;
    }
    return 1;
}

}  // namespace

// Replaces the name in sText by its value from system.xml. The buffer must hold RPT_ATTR_CHARS + 1
// bytes. The file is opened and parsed anew for each reference.
void SubstituteString(const char* sSysParams, char* sText) {
    if (!sText) return;
    std::FILE* f = std::fopen(sUnitPath(sSysParams ? sSysParams : "").c_str(), "r");
    if (!f) {
        // A file that cannot be opened still gives the topic a visible text, and the report goes
        // on.
        std::strcpy(sText, "UNKNOWN");
        return;
    }
    SystemParamLookup l;
    l.sText = sText;
    XmlParser(f, &LookupCallback, &l);
    std::fclose(f);
}

// Expands the references of a topic into sOut, which needs RPT_TOPIC_CHARS + 1 bytes. With device
// "RTU7" and a system.xml param site of "north", "plant/${device}/${site}" becomes
// "plant/RTU7/north".
void qvReplaceFileName(const char* sTopic, char* sOut, const char* sDevice, const char* sSysParams) {
    const char* s = sTopic ? sTopic : "";
    std::string out;
    bool bCut = false;
    auto put = [&](std::string_view t) {
        // out never grows past the limit, so the subtraction cannot wrap below zero.
        const size_t room = RPT_TOPIC_CHARS - out.size();
        if (t.size() > room) bCut = true;
        out.append(t.substr(0, room));
    };
    while (*s) {
        if (s[0] != '$') {
            put(std::string_view(s, 1));
            ++s;
            continue;
        }
        if (s[1] != '{') {
            // Both characters go together, so the second "$" of "$${device}" does not start a
            // reference and the whole text stays as it is.
            put(std::string_view(s, s[1] ? 2 : 1));  // "$x" as it stands, a lone "$" at the end too
            s += s[1] ? 2 : 1;
            continue;
        }
        const char* pName = s + 2;
        const char* pEnd = std::strchr(pName, '}');
        if (!pEnd) {
            put(s);  // an unfinished reference as it stands
            break;
        }
        const std::string_view sName(pName, static_cast<size_t>(pEnd - pName));
        // This name is taken by the call's device argument; a param of the same name in system.xml
        // is not looked at.
        if (sName == "device") {
            put(sDevice ? sDevice : "");
        } else {
            char sText[RPT_ATTR_CHARS + 1];
            if (sName.size() > RPT_ATTR_CHARS)
                vVxDiagLog(DIAG_STATUS, "%s: reference cut to %d characters: %.*s", GENRPT_NAME,
                           static_cast<int>(RPT_ATTR_CHARS), static_cast<int>(sName.size()), sName.data());
            // Cut to the length vTake keeps of a name in system.xml, so a longer name still
            // matches on its first 31 characters.
            const size_t n = std::min(sName.size(), RPT_ATTR_CHARS);
            std::memcpy(sText, sName.data(), n);
            sText[n] = 0;
            SubstituteString(sSysParams, sText);
            put(sText);
        }
        s = pEnd + 1;
    }
    if (bCut) vVxDiagLog(DIAG_STATUS, "%s: topic cut to %d characters", GENRPT_NAME, static_cast<int>(RPT_TOPIC_CHARS));
    std::memcpy(sOut, out.data(), out.size());
    sOut[out.size()] = 0;
}

int qvCreateReport(QvReportContext* c) {
    // Puts the topic in front of the "~~": prefix "/rep/" and topic "a/b" give "/rep/a~b~~" and
    // the suffix. Each "/" becomes "~", as it would otherwise name a directory. The path is built
    // aside because both halves come from sOutput, which is overwritten below.
    std::string sPath(c->sOutput, c->uTildeAt);
    for (const char* t = c->sTopic; *t; ++t) sPath.push_back(*t == '/' ? '~' : *t);
    sPath += c->sOutput + c->uTildeAt;
    // Checked again, since the topic can add up to 255 characters to a path that passed before.
    if (sPath.size() > RPT_PATH_CHARS) {
        vVxDiagLog(DIAG_ERROR, "%s: report path longer than %d characters: %.60s...", GENRPT_NAME,
                   static_cast<int>(RPT_PATH_CHARS), sPath.c_str());
        return 0;
    }
    std::memcpy(c->sOutput, sPath.c_str(), sPath.size() + 1);
    c->pReport = std::fopen(sUnitPath(c->sOutput).c_str(), "wb");
    if (!c->pReport) vVxDiagLog(DIAG_ERROR, "%s: cannot create %s: %m", GENRPT_NAME, c->sOutput);
    return c->pReport ? 1 : 0;
}

// Does nothing when no file was created. It returns 1 in every case, and a close error goes into
// bFailed.
int qvCloseReport(QvReportContext* c) {
    if (!c->pReport) return 1;
    // Bytes the stream still holds count as written only once flushed.
    if (std::fclose(c->pReport) != 0) {
        vVxDiagLog(DIAG_ERROR, "%s: error writing report: %s %m", GENRPT_NAME, c->sOutput);
        c->bFailed = 1;
    }
    c->pReport = nullptr;
    // The ".tmp" the name ends in, never one of the directory's.
    std::string sFinal(c->sOutput);
    const size_t n = sFinal.size(), e = sizeof TMP_END - 1;
    if (n >= e && sFinal.compare(n - e, e, TMP_END) == 0) sFinal.resize(n - e);
    // Chosen after the fclose, so that an error in the last buffered bytes also gives ".bad".
    sFinal += c->bFailed ? ".bad" : ".new";
    vMove(sUnitPath(c->sOutput), sUnitPath(sFinal));
    return 1;
}

// Tells how many registers the field takes and sets how each is written. A result of 0 makes
// qvAddField fail the field.
int qvGetRegisterCount(QvReportContext* c) {
    std::strcpy(c->sFieldDst, c->sDst);
    if (const char* p = std::strstr(c->sDst, "char-")) {
        c->bPacked = 1;
        const int32_t lChars = lDecimalPrefix(p + 5);
        if (lChars <= 0) return 0;
        // Two characters fit a uint16 register and four a uint32: "char-16" takes 8 registers or
        // 4.
        if (bIs(c->sSrc, "uint16")) return lChars / 2;
        if (bIs(c->sSrc, "uint32")) return lChars / 4;
        return 0;
    }
    // A 32-bit value in two 16-bit registers is copied as two words in address order, not
    // converted; hence the dst of each part becomes uint16.
    if (bIs(c->sSrc, "uint16") && (bIs(c->sDst, "uint32") || bIs(c->sDst, "real"))) {
        std::strcpy(c->sFieldDst, "uint16");
        return 2;
    }
    return 1;
}

int qvWriteFieldToReport(QvReportContext* c, double dValue) {
    uint8_t ab[4];
    size_t n = 0;
    // sFieldDst is empty for constants and calculated values, which never ask for a register
    // count; they are written by the template's dst.
    const char* sDst = c->sFieldDst[0] ? c->sFieldDst : c->sDst;
    // Shifts fix the byte order whatever the machine's own: 0x1234 is written as 34 12.
    auto u16 = [&](uint16_t v) { ab[0] = uint8_t(v), ab[1] = uint8_t(v >> 8), n = 2; };
    auto u32 = [&](uint32_t v) { ab[0] = uint8_t(v), ab[1] = uint8_t(v >> 8), ab[2] = uint8_t(v >> 16), ab[3] = uint8_t(v >> 24), n = 4; };
    // Packed text keeps the register's width given by src, whatever dst says.
    if (c->bPacked) {
        if (bIs(c->sSrc, "uint16"))
            u16(static_cast<uint16_t>(uUnsigned(dValue)));
        else if (bIs(c->sSrc, "uint32"))
            u32(static_cast<uint32_t>(lSigned(dValue)));
        else
            return 1;
    } else if (bIs(sDst, "boolean") || bIs(sDst, "uint8") || bIs(sDst, "char")) {
        ab[0] = static_cast<uint8_t>(uUnsigned(dValue));
        n = 1;
    } else if (bIs(sDst, "uint16")) {
        u16(static_cast<uint16_t>(uUnsigned(dValue)));
    } else if (bIs(sDst, "uint32")) {
        // Goes through the signed conversion because qvQueryDatabase gives 32-bit words as signed:
        // 0xFFFFFFFF arrives as -1 and leaves with the same bits.
        u32(static_cast<uint32_t>(lSigned(dValue)));
    } else if (bIs(sDst, "real")) {
        // The bits of the 32-bit float, not a rounded whole number.
        u32(std::bit_cast<uint32_t>(static_cast<float>(dValue)));
    } else {
        vVxDiagLog(DIAG_ERROR, "%s: field %s: unknown dst %s", GENRPT_NAME, c->sName, sDst);
        return 0;
    }
    return bWrite(c, ab, n) ? 1 : 0;
}

// Reads one point as a double, which holds every 32-bit whole number exactly. pValue is set only
// when the result is 0.
int32_t qvQueryDatabase(uint16_t uChannel, uint16_t uRtu, uint16_t uAddress, double* pValue) {
    std::vector<ArcPoint> points;
    const int32_t lRes = xReportReader()(uChannel, uRtu, uAddress, 1, points);
    if (lRes != 0) return lRes;
    // A point the answer does not hold is no value of 0.
    if (points.empty()) return KME_RECV_FAILED;
    double v = 0.0;
    for (size_t i = 0; i < points.size(); ++i) {
        const uint32_t w = uPointWord(points[i]);
        switch (points[i].uType) {
            case PT_BOOLEAN: v = w != 0 ? 1.0 : 0.0; break;
            case PT_SINT8:
            case PT_UINT8: v = w & 0xFF; break;
            case PT_SINT16:
            case PT_UINT16: v = w & 0xFFFF; break;
            case PT_SINT24:
            // A float has 24 bits of precision, so a 24-bit value passes through it unchanged.
            case PT_UINT24: v = static_cast<float>(static_cast<int32_t>(w)); break;
            case PT_SINT32:
            case PT_UINT32: v = static_cast<int32_t>(w); break;
            case PT_REAL32: v = std::bit_cast<float>(w); break;
            case PT_STRING32:
            case PT_STRING256:
            case PT_UTF_STRING:
                vVxDiagLog(DIAG_ERROR, " pykeQueryDatabase: Data type not supported: %s",
                           points[i].uType == PT_STRING32    ? "DTYPE_SHORT_STR"
                           : points[i].uType == PT_STRING256 ? "DTYPE_LONG_STR"
                                                             : "DTYPE_UTF_STR");
                vVxDiagLog(DIAG_ERROR, " pykeQueryDatabase: Archive device error Offset %d - Err(%d)",
                           static_cast<int>(i), errno);
                return 1;
            default: v = 0.0; break;
        }
    }
    *pValue = v;
    return 0;
}

// Writes the whole field: one value for a constant or a calculated field, else register by
// register. Returns 0 on any failure, which the callback turns into bFailed.
int qvAddField(QvReportContext* c) {
    if (!c->pReport) {
        vVxDiagLog(DIAG_ERROR, "%s: field %s: no report file", GENRPT_NAME, c->sName);
        return 0;
    }
    // Cleared so that the width chosen for the field before does not override this one's dst.
    c->sFieldDst[0] = 0;
    if (c->bOpSeen || bIs(c->sSrc, "constant")) return qvWriteFieldToReport(c, c->dValue);
    const int n = qvGetRegisterCount(c);
    if (n <= 0) return 0;
    // Two registers from 65534 end at the last address and pass; from 65535 they are refused, as
    // the 16-bit address would go on at 0. The sum is taken in 64 bits so a large count cannot
    // overflow it.
    if (int64_t{c->uAddress} + n > 65536) {
        vVxDiagLog(DIAG_ERROR, "%s: field %s: %d registers from %d pass the last address", GENRPT_NAME, c->sName, n,
                   c->uAddress);
        return 0;
    }
    for (int k = 0; k < n; ++k) {
        double v = 0.0;
        // Each register is a read of its own. A failure in the middle leaves the earlier ones in
        // the file, which then ends as ".bad".
        if (qvQueryDatabase(c->uChannel, c->uRtu, static_cast<uint16_t>(c->uAddress + k), &v) != 0) return 0;
        if (!qvWriteFieldToReport(c, v)) return 0;
        // Checked after the write, so the value is in the file already; the failure shows in the
        // ".bad" name. Both bounds themselves are accepted.
        if (std::strstr(c->sName, "EvtDate") && bIs(c->sFieldDst, "real") && (v < 10000.0 || v > 123199.0)) {
            vVxDiagLog(DIAG_ERROR, "%s: field %s: event date %g out of range", GENRPT_NAME, c->sName, v);
            return 0;
        }
    }
    return 1;
}

int32_t Qv_genreport(const ArgWord* pFrame) {
    QvReportContext c;
    c.uChannel = static_cast<uint16_t>(pFrame[3]);
    c.uRtu = static_cast<uint16_t>(pFrame[4]);
    // Only the pointer is kept, so the caller's text must last until the parse is over.
    c.sDevice = sArg(pFrame, 5);
    timeval tv{};
    gettimeofday(&tv, nullptr);
    const time_t now = tv.tv_sec;
    std::tm t{};
    localtime_r(&now, &t);
    char sSuffix[96];
    // The last digit is the tenth of the second: 730000 microseconds give 7, and the suffix ends
    // like "-134530.7".
    std::snprintf(sSuffix, sizeof sSuffix, "-%d-%d-%04d-%02d-%02d-%02d%02d%02d.%d", c.uChannel, c.uRtu,
                  t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                  static_cast<int>(tv.tv_usec / 100000));
    const std::string sDir = sArg(pFrame, 0);
    const std::string sTemplate = sDir + sArg(pFrame, 2) + ".xml";
    vVxDiagLog(DIAG_STATUS, "Qv %s: Parsing file: %s", GENRPT_NAME, sArg(pFrame, 2));
    const std::string sSys = sDir + "system.xml";
    // The topic is not known before the parse, so the name starts without it and qvCreateReport
    // puts it in.
    const std::string sOut = std::string(sArg(pFrame, 1)) + "~~" + sSuffix + TMP_END;
    if (sTemplate.size() > RPT_PATH_CHARS || sSys.size() > RPT_PATH_CHARS || sOut.size() > RPT_PATH_CHARS) {
        vVxDiagLog(DIAG_ERROR, "%s: path longer than %d characters: %.60s...", GENRPT_NAME,
                   static_cast<int>(RPT_PATH_CHARS), sOut.size() > RPT_PATH_CHARS ? sOut.c_str() : sTemplate.c_str());
        return RPT_FAILED;
    }
    std::memcpy(c.sSysParams, sSys.c_str(), sSys.size() + 1);
    std::memcpy(c.sOutput, sOut.c_str(), sOut.size() + 1);
    // Taken from the prefix's length and not by searching, since the prefix may hold a "~" itself.
    c.uTildeAt = std::strlen(sArg(pFrame, 1));
    std::FILE* f = std::fopen(sUnitPath(sTemplate).c_str(), "r");
    if (!f) {
        vVxDiagLog(DIAG_ERROR, "%s: cannot read file: %s", GENRPT_NAME, sTemplate.c_str());
        return RPT_FAILED;
    }
    XmlParser(f, &XmlParserCallback, &c);
    // Runs after an early end too, so a broken report is closed and renamed as well. A template
    // without fields has no file and nothing is moved.
    if (c.pReport) qvCloseReport(&c);
    std::fclose(f);
    // Read last, because qvCloseReport can still set bFailed.
    return c.bFailed ? RPT_FAILED : RPT_OK;
}

}  // namespace saltrune::plc
