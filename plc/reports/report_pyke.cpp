/*
 * Parses a template and writes an XML text report as the parse goes on. PYKE_genreport builds the
 * output path and hands the template to the parser; the callback gathers attributes in one
 * PykeReportContext that the helpers share. The first field element creates the file, since the
 * report's name and schema location are known by then; each field's end writes a line and the
 * report's end closes the file. A field's text is its constant or what pykeQueryDatabase makes of
 * the points read through xReportReader. Failures are gathered in bFailed, which decides the
 * result of the call.
 */
#include "report_pyke.hpp"

#include <bit>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "device_blocks.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/diag.hpp"
#include "xml_parser.hpp"

namespace saltrune::plc {

using namespace dbm;

namespace {

// Ten years of 365 days and the leap days of 1972 and 1976: 3652 days of 86400 seconds.
constexpr int64_t SECONDS_1970_TO_1980 = 315532800;

// A frame word holds the address of a text. A null one reads as empty, because building a
// std::string from a null pointer is undefined.
const char* sArg(const ArgWord* pFrame, int i) {
    const char* s = reinterpret_cast<const char*>(pFrame[i]);
    return s ? s : "";
}

bool bIs(const char* s, const char* sWant) { return s && std::strcmp(s, sWant) == 0; }

// The limit counts the terminating NUL, so a field of 32 bytes logs a cut to 31 characters. The
// log shows the text as it was kept.
void vTake(char* sField, size_t uSize, const char* sAttr, const char* sValue) {
    if (!bTakeText(sField, uSize, sValue))
        vVxDiagLog(DIAG_STATUS, "%s: %s cut to %d characters: %s", GENRPT_NAME, sAttr, static_cast<int>(uSize - 1),
                   sField);
}

// An element name the report can carry: a tag with anything else would
// not be read back.
bool bXmlName(const char* s) {
    // An empty name would give the tag no local part after "tns:", so a report or field without a
    // name is refused.
    if (!*s) return false;
    for (; *s; ++s) {
        // Compared as unsigned, so bytes from 128 on do not count as below the blank and UTF-8
        // names pass.
        const unsigned char c = static_cast<unsigned char>(*s);
        if (c <= ' ' || std::strchr("<>&\"'/=!?", c)) return false;
    }
    return true;
}

// False without an open file or on a short write. The stream buffers, so a full disk may show up
// only at the fclose in pykeCloseReport.
bool bPut(PykeReportContext* c, const std::string& s) {
    return c->pReport && std::fwrite(s.data(), 1, s.size(), c->pReport) == s.size();
}

// Clears the flags that an attribute only sets. The texts and the address stay, so a field that
// leaves out src after a constant one is still a constant.
void vResetField(PykeReportContext* c) {
    c->uOp = PYKE_OP_NONE;
    c->bPacked = 0;
    c->uStamp = PYKE_PLAIN;
}

// Drops the blanks at both ends; the text ends at its first NUL.
std::string sTrimmed(const char* s) {
    while (*s == ' ') ++s;
    // The leading blanks are gone here, so a text of blanks alone is already empty and the loop
    // below can stop at one character.
    std::string t(s);
    while (t.size() > 1 && t.back() == ' ') t.pop_back();
    return t;
}

// The decimal number of s[uFrom, uTo).
int iField(const char* s, size_t uFrom, size_t uTo) {
    // The zeroed buffer ends the digits with a NUL and so takes at most 7 characters. From
    // "03/15/24", the range 3 to 5 gives "15" and so 15.
    char b[8] = {};
    std::memcpy(b, s + uFrom, uTo - uFrom);
    return static_cast<int>(lDecimalPrefix(b));
}

// The zone's offset for the "_utc" forms: hours east of UTC, one more in
// daylight-saving time.
int iUtcOffset(bool bDst) { return static_cast<int>(-timezone / 3600) + (bDst ? 1 : 0); }

// Tells whether daylight-saving time holds at the moment of the call, not at the date of a stamp.
// A negative tm_isdst (unknown) counts as no.
bool bDstNow() {
    const time_t now = std::time(nullptr);
    std::tm t{};
    return localtime_r(&now, &t) && t.tm_isdst > 0;
}

// Keeps track of the open elements through bInReport, bInField and bInScale, since an attribute
// event does not tell which element it belongs to. It returns 0 to give up after a nesting, create
// or write failure.
int XmlParserCallback(int iEvent, const char* sName, const char* sValue, void* pUser) {
    auto* c = static_cast<PykeReportContext*>(pUser);
    const char* v = sValue ? sValue : "";
    switch (iEvent & 0xFFFF) {
        case XML_ELEMENT_OPEN:
            if (bIs(sName, "report")) {
                c->bInReport = 1;
            } else if (bIs(sName, "field") || bIs(sName, "scale")) {
                const bool bField = bIs(sName, "field");
                // A field needs an open report and a scale an open field; otherwise their
                // attributes would land in the wrong place of the context.
                if (bField ? !c->bInReport : !c->bInField) {
                    c->bFailed = 1;
                    vVxDiagLog(DIAG_ERROR, "%s: XML Parser: improper element nesting: %s", GENRPT_NAME, c->sOutput);
                    return 0;
                }
                if (!bField) {
                    c->bInScale = 1;
                    break;
                }
                c->bInField = 1;
                // The report's own attributes have come in by the first field. The flag is set
                // before the attempt, so the file is opened at most once and a second report
                // element cannot truncate the first one's output.
                if (!c->bCreated) {
                    c->bCreated = 1;
                    if (!pykeCreateReport(c)) {
                        c->bFailed = 1;
                        return 0;
                    }
                }
            }
            break;
        case XML_ELEMENT_CLOSE:
            if (bIs(sName, "report")) {
                c->bInReport = 0;
                // A report without fields never opened a file, so there is nothing to close and
                // the call still succeeds.
                if (c->pReport) pykeCloseReport(c);
            } else if (bIs(sName, "field")) {
                c->bInField = 0;
                // The line is written at the field's end because the scale inside the field has
                // been seen only then. The result is kept so that the state is reset after a
                // failure too.
                const int iOk = pykeAddField(c);
                if (!iOk) {
                    c->bFailed = 1;
                    vVxDiagLog(DIAG_ERROR, "%s: XML Parser: error writing report: %s", GENRPT_NAME, c->sOutput);
                }
                vResetField(c);
                if (!iOk) return 0;
            } else if (bIs(sName, "scale")) {
                c->bInScale = 0;
            }
            break;
        case XML_ATTRIBUTE:
            if (!c->bInReport) break;
            if (!c->bInField) {
                if (bIs(sName, "name"))
                    vTake(c->sReportName, sizeof c->sReportName, "report name", v);
                else if (bIs(sName, "schemalocation"))
                    vTake(c->sSchema, sizeof c->sSchema, "schema location", v);
            } else if (c->bInScale) {
                // The attribute's name is the operation and its value the operand: mult="10" gives
                // PYKE_OP_MULT with 10. With several attributes the last one counts, and an
                // unknown name switches scaling off.
                c->lOperand = lDecimalPrefix(v);
                c->uOp = bIs(sName, "mult")  ? PYKE_OP_MULT
                         : bIs(sName, "div") ? PYKE_OP_DIV
                         : bIs(sName, "add") ? PYKE_OP_ADD
                         : bIs(sName, "sub") ? PYKE_OP_SUB
                                             : PYKE_OP_NONE;
            } else if (bIs(sName, "name")) {
                vTake(c->sName, sizeof c->sName, "field name", v);
            } else if (bIs(sName, "addr")) {
                vTake(c->sAddr, sizeof c->sAddr, "field addr", v);
                // The text is kept beside the number because a constant field prints sAddr as
                // written and never uses the address.
                c->uAddress = static_cast<uint16_t>(lDecimalPrefix(c->sAddr));
            } else if (bIs(sName, "src")) {
                vTake(c->sSrc, sizeof c->sSrc, "field src", v);
                if (bIs(c->sSrc, "char8")) c->bPacked = 1;
            } else if (bIs(sName, "dst")) {
                vTake(c->sDst, sizeof c->sDst, "field dst", v);
                // An unknown dst gives PYKE_PLAIN, so the field is written as a number rather than
                // refused.
                c->uStamp = uPykeStampKind(c->sDst);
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

// Works in one pass over the bytes, so the "&" of an inserted entity is not escaped again.
// Apostrophes stay, since attribute values are written in double quotes.
std::string sXmlEscape(std::string_view s, bool bRegister) {
    std::string out;
    out.reserve(s.size());
    for (const char ch : s) {
        const unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default:
                if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
                    out += '?';  // no XML 1.0 character at all
                } else if (c >= 0x80 && bRegister) {
                    // The longest reference, such as "&#xE9;" for byte 0xE9, takes 6 characters
                    // and its NUL.
                    char b[8];
                    std::snprintf(b, sizeof b, "&#x%02X;", c);  // a register byte as the Latin-1 character
                    out += b;
                } else {
                    // Plain characters, and bytes from 128 on of template text, which are passed
                    // through so that multi-byte characters stay whole.
                    out += ch;
                }
                break;
        }
    }
    return out;
}

uint16_t uPykeStampKind(const char* sDst) {
    // The order follows PykeStampKind, whose value is the index plus one: "dfm_datestamp" stands
    // at index 4 and gives 5, PYKE_DFM. A new name must keep both lists in step.
    static constexpr const char* NAMES[] = {"daniels_datestamp", "daniels_datestamp_utc", "saltrune_datestamp",
                                            "saltrune_datestamp_utc", "dfm_datestamp", "dfm_datestamp_utc",
                                            "omni_datestamp", "omni_datestamp_utc"};
    for (uint16_t k = 0; k < 8; ++k)
        if (bIs(sDst, NAMES[k])) return static_cast<uint16_t>(k + 1);
    return PYKE_PLAIN;
}

int pykeCreateReport(PykeReportContext* c) {
    // Checked before the file is opened, so a bad name leaves no empty report behind.
    if (!bXmlName(c->sReportName)) {
        vVxDiagLog(DIAG_ERROR, "%s: report name \"%s\" cannot name an element: %s", GENRPT_NAME, c->sReportName,
                   c->sOutput);
        return 0;
    }
    c->pReport = std::fopen(sUnitPath(c->sOutput).c_str(), "w");
    if (!c->pReport) {
        vVxDiagLog(DIAG_ERROR, "%s: cannot create %s: %m", GENRPT_NAME, c->sOutput);
        return 0;
    }
    // The namespace is the part before the first blank: "urn:a a.xsd" gives "urn:a". Without a
    // blank the whole text is taken.
    const char* pBlank = std::strchr(c->sSchema, ' ');
    const std::string sNamespace(c->sSchema, pBlank ? static_cast<size_t>(pBlank - c->sSchema) : std::strlen(c->sSchema));
    std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    s += "<tns:" + std::string(c->sReportName) + " xmlns:tns=\"" + sXmlEscape(sNamespace, false) + "\"\n";
    s += "xmlns:xsi=\"" + std::string(XSI_NAMESPACE) + "\"\n";
    s += "xsi:schemaLocation=\"" + sXmlEscape(c->sSchema, false) + "\">\n";
    // On failure the stream stays in c->pReport, and PYKE_genreport closes it after the parse.
    if (!bPut(c, s)) {
        vVxDiagLog(DIAG_ERROR, "%s: cannot write %s: %m", GENRPT_NAME, c->sOutput);
        return 0;
    }
    return 1;
}

// Returns 1 in every case; a write or close error is told through bFailed.
int pykeCloseReport(PykeReportContext* c) {
    if (!c->pReport) return 1;
    bool bOk = bPut(c, "</tns:" + std::string(c->sReportName) + ">\n");
    // The fclose stands first in the condition so that it runs even when the end tag could not be
    // written; the other order would leak the stream.
    bOk = std::fclose(c->pReport) == 0 && bOk;
    c->pReport = nullptr;
    // Lets pykeAddField tell a finished report from one that was never opened.
    c->bClosed = 1;
    if (!bOk) {
        vVxDiagLog(DIAG_ERROR, "%s: error writing report: %s %m", GENRPT_NAME, c->sOutput);
        c->bFailed = 1;
    }
    return 1;
}

int pykeAddField(PykeReportContext* c) {
    if (!c->pReport) {
        // A second report element after the first one's end: its file is closed.
        if (c->bClosed) {
            // Counts as success, so a field in a later report element is dropped without failing
            // the report already written.
            vVxDiagLog(DIAG_STATUS, "%s: field %s after the report's end left out: %s", GENRPT_NAME, c->sName,
                       c->sOutput);
            return 1;
        }
        return 0;
    }
    if (!bXmlName(c->sName)) {
        vVxDiagLog(DIAG_ERROR, "%s: field name \"%s\" cannot name an element", GENRPT_NAME, c->sName);
        return 0;
    }
    std::string sText;
    bool bRegister = true;
    // The text comes from the template and needs no database read. Its bytes are characters
    // already, so they are not turned into references one by one.
    if (bIs(c->sSrc, "constant")) {
        sText = c->sAddr;
        bRegister = false;
    } else if (pykeQueryDatabase(c->uChannel, c->uRtu, c->uAddress, c->uStamp, c->uOp, c->lOperand, c->bPacked,
                                 sText) != 0) {
        return 0;
    }
    // The name goes in unescaped, which bXmlName above has made possible; the text is escaped.
    return bPut(c, "\t<tns:" + std::string(c->sName) + ">" + sXmlEscape(sText, bRegister) + "</tns:" +
                       std::string(c->sName) + ">\n")
               ? 1
               : 0;
}

int32_t pykeQueryDatabase(uint16_t uChannel, uint16_t uRtu, uint16_t uAddress, uint16_t uStamp, uint16_t uOp,
                          int32_t lOperand, uint8_t bPacked, std::string& sOut) {
    sOut.clear();
    // Two registers for the stamps made of a pair, 8 for the 16 characters of an Omni stamp, 4 for
    // 8 packed characters, else 1. The stamp is tested before bPacked, so both together read the
    // stamp's count.
    const int32_t lCount = (uStamp >= 1 && uStamp <= 6) ? 2 : (uStamp == 7 || uStamp == 8) ? 8 : bPacked ? 4 : 1;
    std::vector<ArcPoint> points;
    if (const int32_t lRes = xReportReader()(uChannel, uRtu, uAddress, lCount, points); lRes < 0) return lRes;
    // Holds the index below 8, so that 2 * i + 1 reaches at most 15 and the last byte of both text
    // buffers stays NUL.
    if (points.size() > static_cast<size_t>(lCount)) points.resize(static_cast<size_t>(lCount));

    int32_t lInt = 0;
    float fReal = 0.0f;
    uint32_t uLast = PT_NULL;
    int64_t lA = 0, lB = 0, lT = 0;
    // Room for every register a field reads (a packed stamp reads 8).
    char sPacked[17] = {};
    char sOmni[17] = {};
    for (size_t i = 0; i < points.size(); ++i) {
        const uint32_t t = points[i].uType, w = uPointWord(points[i]);
        uLast = t;
        switch (t) {
            case PT_BOOLEAN: lInt = w != 0; break;
            case PT_SINT8:
            case PT_UINT8: lInt = static_cast<int32_t>(w & 0xFF); break;
            case PT_SINT16:
            case PT_UINT16: lInt = static_cast<int32_t>(w & 0xFFFF); break;
            case PT_SINT24:
            case PT_UINT24:
            case PT_SINT32:
            case PT_UINT32: lInt = static_cast<int32_t>(w); break;
            case PT_REAL32: fReal = std::bit_cast<float>(w); break;
            case PT_STRING32:
            case PT_STRING256:
            case PT_UTF_STRING:
                vVxDiagLog(DIAG_ERROR, " pykeQueryDatabase: Data type not supported: %s",
                           t == PT_STRING32 ? "DTYPE_SHORT_STR" : t == PT_STRING256 ? "DTYPE_LONG_STR" : "DTYPE_UTF_STR");
                vVxDiagLog(DIAG_ERROR, " pykeQueryDatabase: Archive device error Offset %d - Err(%d)",
                           static_cast<int>(i), errno);
                return 1;
            default: break;
        }
        const uint32_t v = static_cast<uint32_t>(lInt);
        if (bPacked) {
            // Low byte first: a register of 0x4241 gives "AB".
            sPacked[2 * i] = static_cast<char>(v), sPacked[2 * i + 1] = static_cast<char>(v >> 8);
        } else if (uStamp == PYKE_DANIEL || uStamp == PYKE_DANIEL_UTC || uStamp == PYKE_DFM || uStamp == PYKE_DFM_UTC) {
            (i == 0 ? lA : lB) = lInt;
        } else if (uStamp == PYKE_SALTRUNE || uStamp == PYKE_SALTRUNE_UTC) {
            // The first register is the low half and the second the high half: 1 and 2 give
            // 131073. The product is taken in 64 bits because a high half of 32768 or more would
            // overflow 32.
            if (i == 0)
                lT = lInt & 0xFFFF;
            else
                lT += int64_t{lInt} * 65536;
        } else if (uStamp == PYKE_OMNI || uStamp == PYKE_OMNI_UTC) {
            sOmni[2 * i] = static_cast<char>(v), sOmni[2 * i + 1] = static_cast<char>(v >> 8);
        }
    }

    // Sets the global timezone, used by the offset and the seconds stamp; localtime_r need not set
    // it.
    if (uStamp == PYKE_DANIEL_UTC || uStamp == PYKE_SALTRUNE || uStamp == PYKE_SALTRUNE_UTC || uStamp == PYKE_DFM_UTC ||
        uStamp == PYKE_OMNI_UTC)
        tzset();
    char b[96];
    // Writes the ISO 8601 form. With bUtc the offset follows with its sign and two digits, so an
    // offset of -6 hours ends the stamp in "-06:00". The fields are not shifted by it.
    auto stamp = [&](int y, int mo, int d, int h, int mi, int s, bool bUtc, bool bDst) {
        if (bUtc)
            std::snprintf(b, sizeof b, "%04d-%02d-%02dT%02d:%02d:%02d%+03d:00", y, mo, d, h, mi, s, iUtcOffset(bDst));
        else
            std::snprintf(b, sizeof b, "%04d-%02d-%02dT%02d:%02d:%02d", y, mo, d, h, mi, s);
        sOut = b;
    };
    // Packed text leaves here, so neither scale nor stamp formatting touches it.
    if (bPacked) {
        sOut = sTrimmed(sPacked);
        return 0;
    }
    switch (uStamp) {
        case PYKE_PLAIN:
            if (uLast >= PT_BOOLEAN && uLast <= PT_UINT32) {
                // Widened so that scaling cannot overflow: 70000 * 70000 is 4900000000, past 32
                // bits. A division drops the fraction, 7 / 2 giving 3.
                int64_t v = lInt;
                switch (uOp) {
                    case PYKE_OP_MULT: v *= lOperand; break;
                    case PYKE_OP_DIV:
                        if (lOperand == 0)
                            vVxDiagLog(DIAG_ERROR, "pykeQueryDatabase: scale div by 0, value left unscaled");
                        else
                            v /= lOperand;
                        break;
                    case PYKE_OP_ADD: v += lOperand; break;
                    case PYKE_OP_SUB: v -= lOperand; break;
                    default: break;
                }
                sOut = std::to_string(v);
            } else if (uLast == PT_REAL32) {
                float f = fReal;
                const float fOp = static_cast<float>(lOperand);
                switch (uOp) {
                    case PYKE_OP_MULT: f *= fOp; break;
                    case PYKE_OP_DIV:
                        if (lOperand == 0)
                            vVxDiagLog(DIAG_ERROR, "pykeQueryDatabase: scale div by 0, value left unscaled");
                        else
                            f /= fOp;
                        break;
                    case PYKE_OP_ADD: f += fOp; break;
                    case PYKE_OP_SUB: f -= fOp; break;
                    default: break;
                }
                // Six significant digits: 1234567 is written as 1.23457e+06.
                std::snprintf(b, sizeof b, "%g", static_cast<double>(f));
                sOut = b;
            } else {
                sOut = "???";
            }
            break;
        case PYKE_DANIEL:
        case PYKE_DANIEL_UTC:
            // A pair of 3152024 and 1345 gives year 2024, month 3, day 15, 13:45, written as
            // 2024-03-15T13:45:00.
            stamp(static_cast<int>(lA % 10000), static_cast<int>((lA / 1000000) % 100),
                  static_cast<int>((lA / 10000) % 100), static_cast<int>((lB / 100) % 100), static_cast<int>(lB % 100),
                  0, uStamp == PYKE_DANIEL_UTC, bDstNow());
            break;
        case PYKE_DFM:
        case PYKE_DFM_UTC:
            // A pair of 31524 and 134530 gives month 3, day 15, year 2024 and 13:45:30.
            stamp(2000 + static_cast<int>(lA % 100), static_cast<int>((lA / 10000) % 100),
                  static_cast<int>((lA / 100) % 100), static_cast<int>((lB / 10000) % 100),
                  static_cast<int>((lB / 100) % 100), static_cast<int>(lB % 100), uStamp == PYKE_DFM_UTC, bDstNow());
            break;
        case PYKE_SALTRUNE:
        case PYKE_SALTRUNE_UTC: {
            // The count follows the local clock. Adding timezone cancels what localtime_r takes
            // off again, so the fields come out as they were counted.
            time_t t = static_cast<time_t>(lT + SECONDS_1970_TO_1980 + timezone);
            std::tm tm{};
            if (!localtime_r(&t, &tm)) {
                sOut = "??";
                break;
            }
            // In daylight-saving time localtime_r adds an hour the count does not have; it is
            // taken back and the fields are worked out anew.
            if (tm.tm_isdst > 0) {
                t -= 3600;
                if (!localtime_r(&t, &tm)) {
                    sOut = "??";
                    break;
                }
            }
            stamp(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, 0, uStamp == PYKE_SALTRUNE_UTC,
                  tm.tm_isdst > 0);
            break;
        }
        case PYKE_OMNI:
        case PYKE_OMNI_UTC:
            // The date and time have no blank between them, so the hour starts at character 8:
            // "03/15/2413:45:30" gives 2024-03-15T13:45:30.
            stamp(2000 + iField(sOmni, 6, 8), iField(sOmni, 0, 2), iField(sOmni, 3, 5), iField(sOmni, 8, 10),
                  iField(sOmni, 11, 13), iField(sOmni, 14, 16), uStamp == PYKE_OMNI_UTC, bDstNow());
            break;
        default: sOut = "??"; break;
    }
    return 0;
}

int32_t PYKE_genreport(const ArgWord* pFrame) {
    PykeReportContext c;
    c.uChannel = static_cast<uint16_t>(pFrame[3]);
    c.uRtu = static_cast<uint16_t>(pFrame[4]);
    const time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    char sSuffix[80];
    // Channel 2 and RTU 5 on 15 March 2024 at 13:45 give "-2-5-2024-03-15-1345".
    std::snprintf(sSuffix, sizeof sSuffix, "-%d-%d-%04d-%02d-%02d-%02d%02d", c.uChannel, c.uRtu, t.tm_year + 1900,
                  t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min);
    const std::string sTemplate = std::string(sArg(pFrame, 0)) + sArg(pFrame, 2) + ".xml";
    vVxDiagLog(DIAG_STATUS, "Pyke %s: Parsing file: %s", GENRPT_NAME, sArg(pFrame, 2));
    const std::string sOut = std::string(sArg(pFrame, 1)) + sArg(pFrame, 2) + sSuffix + ".new";
    // sOutput has one byte more than this limit, so the copy below fits with its NUL.
    if (sOut.size() > PYKE_OUTPUT_CHARS) {
        vVxDiagLog(DIAG_ERROR, "%s: report path longer than %d characters: %.60s...", GENRPT_NAME,
                   static_cast<int>(PYKE_OUTPUT_CHARS), sOut.c_str());
        return RPT_FAILED;
    }
    std::memcpy(c.sOutput, sOut.c_str(), sOut.size() + 1);
    std::FILE* f = std::fopen(sUnitPath(sTemplate).c_str(), "r");
    if (!f) {
        vVxDiagLog(DIAG_ERROR, "%s: cannot read file: %s", GENRPT_NAME, sTemplate.c_str());
        return RPT_FAILED;
    }
    XmlParser(f, &XmlParserCallback, &c);
    std::fclose(f);
    if (c.pReport) {
        // Ended early: the report stays as far as it got, without its end tag.
        std::fclose(c.pReport);
        c.pReport = nullptr;
    }
    // Read after the parse, because the callback and the close both report their failures through
    // bFailed.
    return c.bFailed ? RPT_FAILED : RPT_OK;
}

}  // namespace saltrune::plc
