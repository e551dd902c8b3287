// Report style Vornholt: a binary record report. The values of the fields
// in template order, each in the width of its dst type, little-endian, no
// header and no separators; a field over several registers gives one value
// per register, lowest address first. Written as
//   <report dir><topic, "/" as "~">~~-<ch>-<rtu>-<Y>-<M>-<D>-<hhmmss>.<tenths>.tmp
// and moved by the root to ".new" when complete or ".bad" when anything
// failed (the bytes written before the failure stay).
//
// Template: <report style="Vornholt" topic="${device}/flow"> holding
//   <field name src dst addr> with operation elements <mult val/>,
//   <div val/>, <add val/>, <sub val/> applied in order to one register
//   read at the first of them. The topic's ${device} is the device name,
//   any other ${name} the val of that param of system.xml in the template
//   directory (the bare name when no param has it, "UNKNOWN" without the
//   file).
#pragma once

#include <cstdint>
#include <cstdio>

#include "binding.hpp"
#include "report_gen.hpp"

namespace saltrune::plc {

inline constexpr uint16_t QV_OP_NONE = 0, QV_OP_MULT = 1, QV_OP_DIV = 2, QV_OP_ADD = 3, QV_OP_SUB = 4;

struct QvReportContext {
    char sOutput[RPT_PATH_CHARS + 1] = {};
    size_t uTildeAt = 0;  // where the "~~" of the output path starts
    char sSysParams[RPT_PATH_CHARS + 1] = {};
    uint16_t uRtu = 0, uChannel = 0;
    uint8_t bFailed = 0;
    uint8_t bInReport = 0, bInField = 0, bOpSeen = 0, bCreated = 0;
    const char* sDevice = "";
    char sTopic[RPT_TOPIC_CHARS + 1] = {};
    char sName[RPT_ATTR_CHARS + 1] = {}, sSrc[RPT_ATTR_CHARS + 1] = {}, sDst[RPT_ATTR_CHARS + 1] = {},
         sAddr[RPT_ATTR_CHARS + 1] = {};
    // The dst the current field is written as (uint16 for a field of
    // 16-bit registers read as uint32 or real); the template's stays.
    char sFieldDst[RPT_ATTR_CHARS + 1] = {};
    uint16_t uAddress = 0;
    std::FILE* pReport = nullptr;
    uint16_t uOp = QV_OP_NONE;
    double dOperand = 0.0;
    double dValue = 0.0;
    uint8_t bPacked = 0;
};

// The whole report of one call: 0, or 1 on any failure.
int32_t Qv_genreport(const ArgWord* pFrame);

int qvCreateReport(QvReportContext* c);
int qvCloseReport(QvReportContext* c);
int qvAddField(QvReportContext* c);
int qvGetRegisterCount(QvReportContext* c);
int qvWriteFieldToReport(QvReportContext* c, double dValue);
// 0 with the point's value, or the read's failure (negative, or 1 for a
// point type that has no number).
int32_t qvQueryDatabase(uint16_t uChannel, uint16_t uRtu, uint16_t uAddress, double* pValue);
// The topic with its references expanded into sOut (RPT_TOPIC_CHARS + 1
// bytes; cut there).
void qvReplaceFileName(const char* sTopic, char* sOut, const char* sDevice, const char* sSysParams);
// Puts the val of the param named sText (RPT_ATTR_CHARS + 1 bytes) of the
// system parameter file in its place: "UNKNOWN" when the file cannot be
// read, sText unchanged when no param has the name.
void SubstituteString(const char* sSysParams, char* sText);

}  // namespace saltrune::plc
