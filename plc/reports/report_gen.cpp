/*
 * Chooses and runs the generator for a report from the style named in its XML template.
 * USP_genreport builds the template path, has uReportStyle scan the file, calls the Pyke or
 * Vornholt generator with the same frame, and puts the outcome in the frame's result slot. Archive
 * points are read through a replaceable function pointer, which starts out as lReportRead.
 */
#include "report_gen.hpp"

#include <cstdio>
#include <cstring>

#include "lib_exchange.hpp"
#include "report_pyke.hpp"
#include "report_vornholt.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/sys_path.hpp"
#include "saltrune/wire.hpp"
#include "xml_parser.hpp"

namespace saltrune::plc {

namespace {

const char* sArg(const ArgWord* pFrame, int i) {
    const char* s = reinterpret_cast<const char*>(pFrame[i]);
    return s ? s : "";
}

// The style stays 0 when the parse ends without a Vornholt style or a closed report.
struct StyleDetector {
    uint8_t bInReport = 0;
    uint16_t uStyle = 0;
};

// The first report element decides: a matching style ends the parse at once, and otherwise its
// closing tag does.
int XmlParserCallback(int iEvent, const char* sName, const char* sValue, void* pUser) {
    auto* d = static_cast<StyleDetector*>(pUser);
    switch (iEvent & 0xFFFF) {
        case XML_ELEMENT_OPEN:
            if (std::strcmp(sName, "report") == 0) d->bInReport = 1;
            break;
        case XML_ATTRIBUTE:
            // The comparison is exact, including case. The attribute counts on any element inside
            // the report, not just on the report tag.
            if (d->bInReport && std::strcmp(sName, "style") == 0 && sValue && std::strcmp(sValue, "Vornholt") == 0) {
                d->uStyle = RPT_STYLE_VORNHOLT;
                return 0;
            }
            break;
        case XML_ELEMENT_CLOSE:
            if (std::strcmp(sName, "report") == 0) {
                d->bInReport = 0;
                // Reached only if no Vornholt style was found, so Pyke also stands for a missing
                // or different style.
                d->uStyle = RPT_STYLE_PYKE;
                return 0;
            }
            break;
        case XML_ERROR:
            vVxDiagLog(DIAG_ERROR, "%s: XML Parser: %s", GENRPT_NAME, sValue ? sValue : "");
            break;
        default: break;
    }
    return 1;
}

ReportPointReader _pReader = &lReportRead;

}  // namespace

// False means that the text was cut or there is no field. In a field of 5 bytes "abcd" fits and
// gives true, while "abcde" is stored as "abcd" and gives false.
bool bTakeText(char* sField, size_t uSize, const char* sValue) {
    if (!sField || uSize == 0) return false;
    const char* s = sValue ? sValue : "";
    const size_t n = strnlen(s, uSize);
    const size_t uKeep = n < uSize ? n : uSize - 1;
    std::memcpy(sField, s, uKeep);
    sField[uKeep] = 0;
    return n < uSize;
}

std::string sUnitPath(const std::string& sPath) { return sSysPath(sPath); }

uint32_t uPointWord(const ArcPoint& p) { return ByteReader(p.abValue, 4).u32(); }

// Returned by reference: assigning to it replaces the reader for later users of the pointer.
ReportPointReader& xReportReader() { return _pReader; }

int32_t lReportRead(int32_t lChannel, int32_t lRtu, int32_t lAddress, int32_t lCount, std::vector<ArcPoint>& points) {
    points.clear();
    const int32_t lDbm = lFindDbm(lChannel);
    if (lDbm < 0) vVxDiagLog(DIAG_ERROR, "pykeQueryDatabase: VAZ Invalid DBM Channel-%d", lChannel);
    const int32_t lRes = lReadTypedRange(lDbm, lRtu, lAddress, lCount, points);
    if (lRes < 0) {
        vVxDiagLog(DIAG_ERROR, "pykeQueryDatabase: wReadFromRtdb error = %d", lRes);
        return lRes;
    }
    // A short read is only logged and still returns 0, so a caller must go by the size of points
    // and not by lCount.
    if (static_cast<int64_t>(points.size()) != lCount)
        vVxDiagLog(DIAG_DISPLAY, "pykeQueryDatabase: ARCWRITE data truncated from %d to %d", lCount,
                   static_cast<int>(points.size()));
    return 0;
}

uint16_t uReportStyle(const char* sTemplate) {
    std::FILE* f = std::fopen(sUnitPath(sTemplate).c_str(), "r");
    if (!f) {
        vVxDiagLog(DIAG_ERROR, "%s: cannot read file: %s", GENRPT_NAME, sTemplate);
        return RPT_STYLE_NO_FILE;
    }
    StyleDetector d;
    XmlParser(f, &XmlParserCallback, &d);
    std::fclose(f);
    return d.uStyle;
}

void USP_genreport(ArgWord* pFrame) {
    if (!pFrame) return;
    const char* sName = sArg(pFrame, 2);
    vVxDiagLog(DIAG_STATUS, "XML %s: Parsing file: %s", GENRPT_NAME, sName);
    // Folder and name are joined without a separator, so the folder in slot 0 must bring its own
    // final slash: "reports/" and "day" give "reports/day.xml".
    const std::string sTemplate = std::string(sArg(pFrame, 0)) + sName + ".xml";
    // Preset, so that an overlong path, an unreadable file and an unknown style all report
    // failure.
    int32_t lResult = RPT_FAILED;
    if (sTemplate.size() > RPT_PATH_CHARS) {
        vVxDiagLog(DIAG_ERROR, "%s: template path longer than %d characters: %.60s...", GENRPT_NAME,
                   static_cast<int>(RPT_PATH_CHARS), sTemplate.c_str());
    } else {
        switch (uReportStyle(sTemplate.c_str())) {
            case RPT_STYLE_PYKE: lResult = PYKE_genreport(pFrame); break;
            case RPT_STYLE_NO_FILE: break;
            case RPT_STYLE_VORNHOLT:
                lResult = Qv_genreport(pFrame);
                vVxDiagLog(DIAG_STATUS, "VNHLT Style");
                break;
            default:
                vVxDiagLog(DIAG_STATUS, "%s: Unknown report template style: %s", GENRPT_NAME, sName);
                break;
        }
    }
    // The result slot follows the arguments and is written on every path once the frame is known
    // not to be null.
    pFrame[GENRPT_ARGS] = static_cast<uint32_t>(lResult);
}

UspRoutine uspdef_genreport(char* pName) {
    std::strcpy(pName, "GENRPT");
    return &USP_genreport;
}

}  // namespace saltrune::plc
