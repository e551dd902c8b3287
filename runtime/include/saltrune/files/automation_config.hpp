// Files of the automation processor and its neighbours, as the configuration
// compiler writes them and ReportProc, the measurement publisher, the console
// and the PLC function library read them. Little-endian, packed.
//
// ReportProc.1.cfg (AutomationConfig)
//   0  ModuleConfigHeader (1, 1)
//   4  AutomationSettings (90): u32 pacing ms, char[64] directory, char[16] group,
//      u16 XML template style, u16 system-status channel, u16 system-status RTU
//   94 u32 row-table bytes, then AutomationRow records (80 each)
// MD_System.1.cfg (MdSystemFile)
//   0  ModuleConfigHeader (1, 1)
//   4  MdSystemSettings (216), u32 broker-table bytes, MdBroker records (262 each)
// MeasurementPublisher.1.cfg (MeasurementConfig)
//   0  ModuleConfigHeader (1, 1)
//   4  MeasurementSettings (38), u32 row-table bytes, MeasurementRow records (78 each)
// preportNNN (ReportDefinition, no header)
//   0  ReportDefinitionHead (292), u32 field-table bytes, ReportField records (106 each),
//      in the text-file form when the output mode is REPORT_TEXT_MODE_FIRST or above
// meters (MeterGroupFile, 70) and meterNN / meterNNN (MeterFile, 80), no header
//
// Header-only and free of the runtime library: the compiler uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "saltrune/files/config_header.hpp"
#include "saltrune/record.hpp"
#include "saltrune/file_record.hpp"
#include "saltrune/wire.hpp"

namespace saltrune {

inline constexpr char AUTOMATION_FILE_NAME[] = "ReportProc.1.cfg";
inline constexpr char MD_SYSTEM_FILE_NAME[] = "MD_System.1.cfg";
inline constexpr char MEASUREMENT_FILE_NAME[] = "MeasurementPublisher.1.cfg";
// Numbered files: stem and the number in three digits (preport007, css.007, bash.007).
inline constexpr char REPORT_FILE_STEM[] = "preport";
inline constexpr char CUSTOM_REPORT_FILE_STEM[] = "css.";
inline constexpr char SCRIPT_FILE_STEM[] = "bash.";
inline constexpr char METER_GROUP_FILE_NAME[] = "meters";
inline constexpr char METER_FILE_STEM[] = "meter";
// Up to this many meters the files are meterNN, above it meterNNN.
inline constexpr size_t METER_TWO_DIGITS_MAX = 99;
// Output modes from here on read an ASCII text file and use the text form of ReportField.
inline constexpr uint16_t REPORT_TEXT_MODE_FIRST = 1000;

// dir/<stem><number in digits digits>; a number that needs more digits keeps them.
inline std::string sNumberedFile(const std::string& dir, const char* stem, int digits, int number) {
    char num[24];
    std::snprintf(num, sizeof num, "%0*d", digits, number);
    return dir + "/" + stem + num;
}
// The meter files number by list position: two digits up to
// METER_TWO_DIGITS_MAX meters in all, three above.
inline std::string sMeterFile(const std::string& dir, size_t position, size_t meters) {
    return sNumberedFile(dir, METER_FILE_STEM, meters > METER_TWO_DIGITS_MAX ? 3 : 2, static_cast<int>(position));
}

}  // namespace saltrune

// ------------------------------------------------------------ ReportProc.1.cfg

// The processes object's fixed part, carried into the file unchanged except
// for the system-status channel and RTU.
struct AutomationSettings {
    uint32_t uPacingMs = 0;
    char acDirectory[64] = {};
    char acGroupId[16] = {};
    uint16_t wXmlMaster = 0;  // 0 none, 1 the VNHLT template, 2 the second customer style
    uint16_t wSysChan = 0;
    uint16_t wSysRtu = 0;

    static constexpr auto FIELDS =
        saltrune::fields(&AutomationSettings::uPacingMs, &AutomationSettings::acDirectory,
                         &AutomationSettings::acGroupId, &AutomationSettings::wXmlMaster,
                         &AutomationSettings::wSysChan, &AutomationSettings::wSysRtu);
    static constexpr size_t SIZE = saltrune::uFieldsSize(FIELDS);
    static_assert(SIZE == 90);
    bool bRead(saltrune::ByteReader& r) { return saltrune::bReadFields(r, *this); }
    bool bWrite(saltrune::ByteWriter& w) const { return saltrune::bWriteFields(w, *this); }
};

// One processing row: which row handler runs, on what, when.
struct AutomationRow {
    int32_t lChannel = 0;
    int32_t lRtu = 0;
    int32_t lType = 0;      // the row handler's selector
    int32_t lComms = 0;     // comms-status register
    int32_t lReport = 0;    // NNN of a preportNNN
    int32_t lData = 0;
    int32_t lMode = 0;
    int32_t lTrigReg = 0;
    int32_t lTrigVal = 0;
    int32_t lAdjust = 0;
    int32_t lTimeWrap = 0;
    int32_t lRun = 0;
    int32_t lParam1 = 0;
    int32_t lParam2 = 0;
    int32_t lInhibit = 0;
    char acTest[16] = {};   // inhibit test text
    int32_t lRpnIndex = 0;  // NNN of a bash.NNN logic script

    static constexpr auto FIELDS = saltrune::fields(
        &AutomationRow::lChannel, &AutomationRow::lRtu, &AutomationRow::lType, &AutomationRow::lComms,
        &AutomationRow::lReport, &AutomationRow::lData, &AutomationRow::lMode, &AutomationRow::lTrigReg,
        &AutomationRow::lTrigVal, &AutomationRow::lAdjust, &AutomationRow::lTimeWrap, &AutomationRow::lRun,
        &AutomationRow::lParam1, &AutomationRow::lParam2, &AutomationRow::lInhibit, &AutomationRow::acTest,
        &AutomationRow::lRpnIndex);
    static constexpr size_t SIZE = saltrune::uFieldsSize(FIELDS);
    static_assert(SIZE == 80);
    bool bRead(saltrune::ByteReader& r) { return saltrune::bReadFields(r, *this); }
    bool bWrite(saltrune::ByteWriter& w) const { return saltrune::bWriteFields(w, *this); }
};

struct AutomationConfig {
    ModuleConfigHeader header{1, 1};
    AutomationSettings settings;
    std::vector<AutomationRow> rows;

    bool bRead(saltrune::ByteReader& r) {
        return header.bRead(r) && settings.bRead(r) && saltrune::bReadTable(r, rows);
    }
    bool bWrite(saltrune::ByteWriter& w) const {
        return header.bWrite(w) && settings.bWrite(w) && saltrune::bWriteTable(w, rows);
    }
    size_t uSize() const { return ModuleConfigHeader::SIZE + AutomationSettings::SIZE + 4 + rows.size() * AutomationRow::SIZE; }
};

// ------------------------------------------------------------ MD_System.1.cfg

struct MdSystemSettings {
    char acGateway[128] = {};  // the system name when the object leaves it empty
    char acIpAddress[64] = {};
    int32_t lNetDelay = 0;
    int32_t lDataDelay = 0;
    int32_t lKeepAlive = 0;
    int32_t lRetry = 0;
    int32_t lClearTime = 0;
    int32_t lClearUnits = 0;  // 1 minutes, 2 hours, 3 days

    static constexpr auto FIELDS = saltrune::fields(
        &MdSystemSettings::acGateway, &MdSystemSettings::acIpAddress, &MdSystemSettings::lNetDelay,
        &MdSystemSettings::lDataDelay, &MdSystemSettings::lKeepAlive, &MdSystemSettings::lRetry,
        &MdSystemSettings::lClearTime, &MdSystemSettings::lClearUnits);
    static constexpr size_t SIZE = saltrune::uFieldsSize(FIELDS);
    static_assert(SIZE == 216);
    bool bRead(saltrune::ByteReader& r) { return saltrune::bReadFields(r, *this); }
    bool bWrite(saltrune::ByteWriter& w) const { return saltrune::bWriteFields(w, *this); }
};

struct MdBroker {
    char acName[128] = {};
    uint16_t wPort = 0;
    uint16_t wGatewayPort = 0;
    char acLocalAddr[128] = {};
    uint16_t wLocalPort = 0;

    static constexpr auto FIELDS = saltrune::fields(&MdBroker::acName, &MdBroker::wPort, &MdBroker::wGatewayPort,
                                                    &MdBroker::acLocalAddr, &MdBroker::wLocalPort);
    static constexpr size_t SIZE = saltrune::uFieldsSize(FIELDS);
    static_assert(SIZE == 262);
    bool bRead(saltrune::ByteReader& r) { return saltrune::bReadFields(r, *this); }
    bool bWrite(saltrune::ByteWriter& w) const { return saltrune::bWriteFields(w, *this); }
};

struct MdSystemFile {
    ModuleConfigHeader header{1, 1};
    MdSystemSettings settings;
    std::vector<MdBroker> brokers;

    bool bRead(saltrune::ByteReader& r) {
        return header.bRead(r) && settings.bRead(r) && saltrune::bReadTable(r, brokers);
    }
    bool bWrite(saltrune::ByteWriter& w) const {
        return header.bWrite(w) && settings.bWrite(w) && saltrune::bWriteTable(w, brokers);
    }
    size_t uSize() const { return ModuleConfigHeader::SIZE + MdSystemSettings::SIZE + 4 + brokers.size() * MdBroker::SIZE; }
};

// ------------------------------------------------------------ MeasurementPublisher.1.cfg

struct MeasurementSettings {
    uint16_t wOutputMode = 0;
    uint32_t uPacingMs = 0;
    char acPublisher[32] = {};

    static constexpr auto FIELDS = saltrune::fields(&MeasurementSettings::wOutputMode, &MeasurementSettings::uPacingMs,
                                                    &MeasurementSettings::acPublisher);
    static constexpr size_t SIZE = saltrune::uFieldsSize(FIELDS);
    static_assert(SIZE == 38);
    bool bRead(saltrune::ByteReader& r) { return saltrune::bReadFields(r, *this); }
    bool bWrite(saltrune::ByteWriter& w) const { return saltrune::bWriteFields(w, *this); }
};

struct MeasurementRow {
    uint16_t wChannel = 0;
    uint16_t wRtu = 0;
    int16_t iType = 0;
    uint16_t wComms = 0;
    uint16_t wReport = 0;
    uint16_t wData = 0;
    uint16_t wTrigReg = 0;
    uint16_t wMode = 0;
    uint16_t wTrigVal = 0;
    uint16_t wAdjust = 0;
    uint16_t wTimeWrap = 0;
    uint16_t wRun = 0;
    char acLogic[32] = {};  // logic script name
    uint16_t wParam1 = 0;
    uint16_t wParam2 = 0;
    uint16_t wInhibit = 0;
    char acValue[16] = {};  // inhibit value text

    static constexpr auto FIELDS = saltrune::fields(
        &MeasurementRow::wChannel, &MeasurementRow::wRtu, &MeasurementRow::iType, &MeasurementRow::wComms,
        &MeasurementRow::wReport, &MeasurementRow::wData, &MeasurementRow::wTrigReg, &MeasurementRow::wMode,
        &MeasurementRow::wTrigVal, &MeasurementRow::wAdjust, &MeasurementRow::wTimeWrap, &MeasurementRow::wRun,
        &MeasurementRow::acLogic, &MeasurementRow::wParam1, &MeasurementRow::wParam2, &MeasurementRow::wInhibit,
        &MeasurementRow::acValue);
    static constexpr size_t SIZE = saltrune::uFieldsSize(FIELDS);
    static_assert(SIZE == 78);
    bool bRead(saltrune::ByteReader& r) { return saltrune::bReadFields(r, *this); }
    bool bWrite(saltrune::ByteWriter& w) const { return saltrune::bWriteFields(w, *this); }
};

struct MeasurementConfig {
    ModuleConfigHeader header{1, 1};
    MeasurementSettings settings;
    std::vector<MeasurementRow> rows;

    bool bRead(saltrune::ByteReader& r) {
        return header.bRead(r) && settings.bRead(r) && saltrune::bReadTable(r, rows);
    }
    bool bWrite(saltrune::ByteWriter& w) const {
        return header.bWrite(w) && settings.bWrite(w) && saltrune::bWriteTable(w, rows);
    }
    size_t uSize() const { return ModuleConfigHeader::SIZE + MeasurementSettings::SIZE + 4 + rows.size() * MeasurementRow::SIZE; }
};

// ------------------------------------------------------------ preportNNN

struct ReportDefinitionHead {
    char acName[128] = {};
    uint16_t wOutputMode = 0;
    char acPublisher[32] = {};
    char acHeader[128] = {};  // report header / file-name template
    uint16_t wArchives = 0;

    static constexpr auto FIELDS =
        saltrune::fields(&ReportDefinitionHead::acName, &ReportDefinitionHead::wOutputMode,
                         &ReportDefinitionHead::acPublisher, &ReportDefinitionHead::acHeader,
                         &ReportDefinitionHead::wArchives);
    static constexpr size_t SIZE = saltrune::uFieldsSize(FIELDS);
    static_assert(SIZE == 292);
    bool bRead(saltrune::ByteReader& r) { return saltrune::bReadFields(r, *this); }
    bool bWrite(saltrune::ByteWriter& w) const { return saltrune::bWriteFields(w, *this); }
    bool bTextForm() const { return wOutputMode >= saltrune::REPORT_TEXT_MODE_FIRST; }
};

// One report field in either form. Point-database modes: lOffset, wCount
// the count, acName the name, acTail three math operations of 16. Text-file
// modes: wLine and wIndex in the place of lOffset, wCount the maximum string
// length, acName the search text, acTail the replacement name (32) and 16
// reserved bytes.
struct ReportField {
    int32_t lOffset = 0;
    uint16_t wLine = 0;
    uint16_t wIndex = 0;
    uint16_t wCount = 0;
    uint16_t wFormat = 0;
    uint16_t wSwap = 0;
    char acName[32] = {};
    char acUnits[12] = {};
    char acTail[48] = {};
    int32_t lRtdbAddr = 0;

    static constexpr auto FIELDS =
        saltrune::fields(&ReportField::lOffset, &ReportField::wCount, &ReportField::wFormat, &ReportField::wSwap,
                         &ReportField::acName, &ReportField::acUnits, &ReportField::acTail, &ReportField::lRtdbAddr);
    static constexpr auto TEXT_FIELDS =
        saltrune::fields(&ReportField::wLine, &ReportField::wIndex, &ReportField::wCount, &ReportField::wFormat,
                         &ReportField::wSwap, &ReportField::acName, &ReportField::acUnits, &ReportField::acTail,
                         &ReportField::lRtdbAddr);
    static constexpr size_t SIZE = saltrune::uFieldsSize(FIELDS);
    static_assert(SIZE == 106 && saltrune::uFieldsSize(TEXT_FIELDS) == SIZE);

    bool bRead(saltrune::ByteReader& r, bool bText = false) {
        return bText ? saltrune::bReadFields(r, *this, TEXT_FIELDS) : saltrune::bReadFields(r, *this);
    }
    bool bWrite(saltrune::ByteWriter& w, bool bText = false) const {
        return bText ? saltrune::bWriteFields(w, *this, TEXT_FIELDS) : saltrune::bWriteFields(w, *this);
    }

    // Point-database form: math operation i (0 to 2).
    std::string sMath(size_t i) const { return sTail(16 * i, 16); }
    // Text-file form.
    std::string sReplacement() const { return sTail(0, 32); }
    std::string sReserved() const { return sTail(32, 16); }

private:
    std::string sTail(size_t off, size_t n) const {
        const char* p = acTail + off;
        const void* z = std::memchr(p, 0, n);
        return std::string(p, z ? static_cast<size_t>(static_cast<const char*>(z) - p) : n);
    }
};

struct ReportDefinition {
    ReportDefinitionHead head;
    std::vector<ReportField> fields;

    bool bRead(saltrune::ByteReader& r) {
        fields.clear();
        if (!head.bRead(r)) return false;
        const uint32_t bytes = r.u32();
        if (!r.bOk() || bytes % ReportField::SIZE != 0 || bytes > r.uLeft()) return false;
        fields.resize(bytes / ReportField::SIZE);
        for (ReportField& f : fields)
            if (!f.bRead(r, head.bTextForm())) return false;
        return true;
    }
    bool bWrite(saltrune::ByteWriter& w) const {
        if (!head.bWrite(w) || !w.u32(static_cast<uint32_t>(fields.size() * ReportField::SIZE))) return false;
        for (const ReportField& f : fields)
            if (!f.bWrite(w, head.bTextForm())) return false;
        return true;
    }
    size_t uSize() const { return ReportDefinitionHead::SIZE + 4 + fields.size() * ReportField::SIZE; }
};

// ------------------------------------------------------------ meters, meterNN

struct MeterGroupFile {
    char acCustomer[32] = {};
    char acCampus[32] = {};
    uint16_t wNumMeters = 0;
    uint16_t wMqtt = 0;     // publish over MQTT, 0 no
    uint16_t wWebPost = 0;  // HTTP posting, 0 no

    static constexpr auto FIELDS = saltrune::fields(&MeterGroupFile::acCustomer, &MeterGroupFile::acCampus,
                                                    &MeterGroupFile::wNumMeters, &MeterGroupFile::wMqtt,
                                                    &MeterGroupFile::wWebPost);
    static constexpr size_t SIZE = saltrune::uFieldsSize(FIELDS);
    static_assert(SIZE == 70);
    bool bRead(saltrune::ByteReader& r) { return saltrune::bReadFields(r, *this); }
    bool bWrite(saltrune::ByteWriter& w) const { return saltrune::bWriteFields(w, *this); }
};

struct MeterFile {
    char acLoad[32] = {};
    uint16_t wLoadType = 0;    // 0 demand, 1 accumulator, 2 consumption
    uint16_t wLoadId = 0;      // 0 kW, 1 kWh, 2 kVAR
    uint16_t wConnection = 0;  // 0 pulse, other serial
    char acMultiplier[32] = {};
    uint16_t wTerminal = 0;
    uint16_t wChannel = 0;
    uint16_t wRtu = 0;
    uint16_t wData = 0;
    uint16_t wFormat = 0;      // 0 two registers, 1 three, 2 four

    static constexpr auto FIELDS = saltrune::fields(
        &MeterFile::acLoad, &MeterFile::wLoadType, &MeterFile::wLoadId, &MeterFile::wConnection,
        &MeterFile::acMultiplier, &MeterFile::wTerminal, &MeterFile::wChannel, &MeterFile::wRtu, &MeterFile::wData,
        &MeterFile::wFormat);
    static constexpr size_t SIZE = saltrune::uFieldsSize(FIELDS);
    static_assert(SIZE == 80);
    bool bRead(saltrune::ByteReader& r) { return saltrune::bReadFields(r, *this); }
    bool bWrite(saltrune::ByteWriter& w) const { return saltrune::bWriteFields(w, *this); }
};
