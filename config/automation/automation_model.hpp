// The automation family: report definitions and processing rows, the
// measurement publisher and system, meters, HART templates, custom reports
// and user scripts. Every node holds its own decoded copy of its object.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/node_list.hpp"
#include "saltrune/files/automation_config.hpp"

namespace uff {

// A "preport" object: the definition as the preportNNN file carries it.
struct ReportDefNode {
    uint16_t wNumber = 0;  // NNN of preportNNN
    ReportDefinition def;  // fields: the whole records inside the table and the object
};

// A "reptproc" object: one block of processing rows.
struct RowBlockNode {
    uint16_t wIndex = 0;  // the processing index from the name
    uint32_t uBytes = 0;  // rows.size() * AutomationRow::SIZE
    std::vector<AutomationRow> rows;
};

struct MeterNode {
    int32_t lNumber = 0;  // from the object name; the files number by position
    MeterFile rec;
};

// One entry of a HART command template.
struct HartCmdEntry {
    uint8_t uDataType = 0;
    uint8_t uAction = 0;  // 0 read and store, 1 read and ignore, 2 write
    uint16_t wCount = 0;
    uint16_t wRtdbAddr = 0;
};
struct HartCmdNode {
    int32_t lIndex = 0;
    uint8_t uCommand = 0;
    std::vector<HartCmdEntry> entries;
};

// One line of a custom report screen (33 bytes in the object).
struct CssLine {
    uint8_t uWriteMode = 0;  // 0 display, 1 write the point database, 2 write the RTU
    std::string sLabel;      // at most 20
    std::string sFormat;     // at most 2
    uint16_t wChannel = 0;
    uint16_t wRtu = 0;
    uint32_t uAddress = 0;
    std::string sLineEnd;    // at most 2
};
struct CustomReportNode {
    int32_t lNumber = 0;
    std::string sTitle;     // at most 32
    std::string sPassword;  // at most 16; never reported
    std::vector<CssLine> lines;
};

struct ScriptNode {
    int32_t lNumber = 0;
    std::string sName;               // at most 32
    std::vector<std::string> lines;  // each at most 81 characters
};

struct AutomationModel {
    uint16_t wNumMeasurementPublisher = 0;
    uint16_t _uNumRP_Objects = 0;
    uint16_t _uNumRP_Reports = 0;
    uint16_t wNumRpts = 0;
    uint16_t wNumBashes = 0;
    uint16_t wNumHartCmds = 0;
    uint16_t wNumMtrGrp = 0;
    uint16_t wNumMeters = 0;
    uint32_t _lRP_ByteCount = 0;

    NodeList<ReportDefNode> reports;
    bool bHaveProcesses = false;
    AutomationSettings processes;
    NodeList<RowBlockNode> rowBlocks;

    MeasurementConfig measurement;  // the measpubl object
    bool bHaveMdSystem = false;
    uint32_t _uMD_system = 0;       // the object's size
    MdSystemFile mdSystem;

    MeterGroupFile mtrGrp;
    NodeList<MeterNode> meters;
    NodeList<HartCmdNode> hartCmds;
    NodeList<CustomReportNode> customReports;
    NodeList<ScriptNode> scripts;
};

}  // namespace uff
