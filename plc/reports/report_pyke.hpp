// Report style Pyke: an XML report, written straight under its final name
//   <report dir><template>-<ch>-<rtu>-<Y>-<M>-<D>-<hhmm>.new
// as
//   <?xml version="1.0" encoding="UTF-8"?>
//   <tns:<report name> xmlns:tns="<schema location up to its first blank>"
//   xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"
//   xsi:schemaLocation="<schema location>">
//   \t<tns:<field>><text></tns:<field>>      one line per field
//   </tns:<report name>>
// A field's text is its constant (addr as written), a scaled register
// value, a text packed in four registers (src "char8") or a date-time
// stamp (dst, PykeStampKind). "&", "<", ">" and '"' of every text and
// attribute value are written as entities, register bytes that are no
// characters as character references, so the report is well-formed
// whatever the registers and the template hold. A report the parse leaves
// early keeps its name, without the root's end tag.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "binding.hpp"
#include "report_gen.hpp"

namespace saltrune::plc {

enum PykeStampKind : uint16_t {
    PYKE_PLAIN = 0,
    PYKE_DANIEL = 1,       // month*1000000 + day*10000 + year, hour*100 + minute
    PYKE_DANIEL_UTC = 2,
    PYKE_SALTRUNE = 3,     // seconds from 1980, low half first
    PYKE_SALTRUNE_UTC = 4,
    PYKE_DFM = 5,          // month*10000 + day*100 + yy, hour*10000 + minute*100 + second
    PYKE_DFM_UTC = 6,
    PYKE_OMNI = 7,         // "MM/DD/YYhh:mm:ss", two characters a register, low byte first
    PYKE_OMNI_UTC = 8,
};

inline constexpr uint16_t PYKE_OP_NONE = 0, PYKE_OP_MULT = 1, PYKE_OP_DIV = 2, PYKE_OP_ADD = 3, PYKE_OP_SUB = 4;
inline constexpr size_t PYKE_OUTPUT_CHARS = 255;
inline constexpr size_t PYKE_SCHEMA_CHARS = 255;
inline constexpr char XSI_NAMESPACE[] = "http://www.w3.org/2001/XMLSchema-instance";

// The kind a dst value names (0 for any other).
uint16_t uPykeStampKind(const char* sDst);

struct PykeReportContext {
    char sOutput[PYKE_OUTPUT_CHARS + 1] = {};
    uint16_t uRtu = 0, uChannel = 0;
    uint8_t bFailed = 0;
    uint8_t bInReport = 0, bInField = 0, bInScale = 0;
    uint8_t bPacked = 0;
    uint8_t bCreated = 0;
    uint8_t bClosed = 0;  // the report's end is written: later fields go nowhere
    char sReportName[RPT_ATTR_CHARS + 1] = {};
    char sSchema[PYKE_SCHEMA_CHARS + 1] = {};
    char sName[RPT_ATTR_CHARS + 1] = {}, sSrc[RPT_ATTR_CHARS + 1] = {}, sDst[RPT_ATTR_CHARS + 1] = {},
         sAddr[RPT_ATTR_CHARS + 1] = {};
    uint16_t uAddress = 0;
    std::FILE* pReport = nullptr;
    uint16_t uStamp = PYKE_PLAIN;
    uint16_t uOp = PYKE_OP_NONE;
    int32_t lOperand = 0;
};

// The whole report of one call: 0, or 1 on any failure.
int32_t PYKE_genreport(const ArgWord* pFrame);

int pykeCreateReport(PykeReportContext* c);
int pykeCloseReport(PykeReportContext* c);
int pykeAddField(PykeReportContext* c);
// The field's text into sOut: 0, 1 after a point type without a number,
// or the read's negative error.
int32_t pykeQueryDatabase(uint16_t uChannel, uint16_t uRtu, uint16_t uAddress, uint16_t uStamp, uint16_t uOp,
                          int32_t lOperand, uint8_t bPacked, std::string& sOut);

// Text for XML content or a double-quoted attribute value: the markup
// characters as entities; with bRegister the bytes come from registers and
// those that are no characters (controls, bytes from 128 on) become
// character references or "?".
std::string sXmlEscape(std::string_view s, bool bRegister);

}  // namespace saltrune::plc
