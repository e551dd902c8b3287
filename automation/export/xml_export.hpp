// The XML templates written at every start: the master template of the
// template rows, one template per report of the template output modes and
// the system template from the measurement system file; changed ones are
// handed over, all together, between the "running" and "completed" markers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "report_defs.hpp"
#include "rtu/rtu_directory.hpp"
#include "saltrune/files/automation_config.hpp"

namespace saltrune::automation {

// Output modes whose reports get a template.
inline constexpr uint16_t XML_TEMPLATE_MODE = 32;
inline constexpr uint16_t XML_TEMPLATE_MODE_2 = 33;
inline constexpr const char* XML_NEW_SUFFIX = ".xml.new";
inline constexpr const char* XML_TIME_MARK = "${TIME}~~";

// The folders the export works in; xSystem() gives the unit's own.
struct XmlExportPaths {
    std::string sInitDir;      // where the .xml.new files are written
    std::string sSystemFile;   // MD_System.1.cfg
    std::string sTemplateDir;  // the installed templates, compared only
    std::string sHandOverDir;  // where changed templates go
    static XmlExportPaths xSystem();
};

// Rows the master template describes (and the export switches off).
bool bIsTemplateRow(int32_t lType);
bool bIsTemplateReport(const ReportRecord& rec);

// The report's name after its last '/', and of that what follows "${TIME}~~".
std::string sReportBaseName(std::string_view sReportName);
// The interval unit of a row's Mod.
const char* sIntervalUnit(int32_t lMod);
// dst and src types of a field by Format and Cnt.
std::string sFieldDst(uint16_t wFormat, int16_t iCnt);
std::string sFieldSrc(uint16_t wFormat, int16_t iCnt);
// Names of the system file's comms-clear unit index.
const char* sClearUnitName(uint16_t wUnit);

// Text for an attribute value or a comment: the XML specials as entities
// (vMakeXMLsafe); control characters as '?' and bytes that are no UTF-8
// as character references, so the document stays well-formed.
std::string sXmlSafe(std::string_view s);

// The master template's text for the context's rows; puts the index of
// every row it describes into offRows (the caller switches them off once
// the file is written).
std::string sMasterTemplate(const AutomationContext& ctx, std::vector<size_t>& offRows);
std::string sReportTemplate(const ReportRecord& rec);
// sEth0: the unit's address ("%03d.%03d.%03d.%03d"), used when the file gives none.
std::string sSystemTemplate(const MdSystemFile& sys, const char* sEth0);
// The measurement system file from its bytes; false (logged) when short or malformed.
bool bParseMdSystem(const std::vector<uint8_t>& bytes, MdSystemFile& sys);

// The .xml.new files of the init folder, sorted, and whether any differs
// from its installed template (named up to its first '.').
std::vector<std::string> vNewTemplates(const XmlExportPaths& p);
bool bTemplatesChanged(const XmlExportPaths& p, const std::vector<std::string>& names);
// Moves the files into the hand-over folder between the markers; onMoved
// sees each file once it is there. False (logged) when a step failed; no
// "completed" marker is then made.
bool bHandOverTemplates(const XmlExportPaths& p, const std::vector<std::string>& names,
                        const std::function<void(const std::string&)>& onMoved = {});

// The whole export, once at start after the row set-up and the
// system-status RTU.
void vExportXmlTemplates(AutomationContext& ctx, const XmlExportPaths& p = XmlExportPaths::xSystem(),
                         const std::function<void(const std::string&)>& onMoved = {});

}  // namespace saltrune::automation
