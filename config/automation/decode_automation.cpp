// The automation family's objects: measurement publisher and system, report
// definitions, processing settings and rows, meters, HART templates, custom
// reports and user scripts. Each body keeps its own typed copy of what the
// writers need; tables are taken as whole entries inside their objects.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "automation/automation_rows.hpp"
#include "channel/decode_channel.hpp"
#include "front/console.hpp"
#include "front/object_fields.hpp"
#include "front/report.hpp"
#include "front/uff_object.hpp"
#include "model/model.hpp"
#include "saltrune/files/automation_config.hpp"
#include "saltrune/wire.hpp"

namespace uff {

namespace {

using saltrune::ByteReader;
using saltrune::sCharField;

// The table's byte count sits at 292, inside this fixed part.
constexpr size_t REPORT_FIXED = 296;   // the definition before its field table
constexpr size_t ROWS_AT = 4;          // reptproc rows after their byte count
// The rows follow the four-byte count at 38.
constexpr size_t MEASURE_ROWS_AT = 42;
// The brokers follow the four-byte count at 216.
constexpr size_t MD_BROKERS_AT = 220;
// One command byte and a four-byte length come first.
constexpr size_t HART_AT = 5;
// Type and action take one byte each, count and address two each.
constexpr size_t HART_ENTRY = 6;
// Title 32, password 16 and the four-byte length add up to 52.
constexpr size_t CSS_AT = 52;
// Mode 1, label 20, format 2, channel 2, RTU 2, address 4 and line end 2 make 33.
constexpr size_t CSS_LINE = 33;
// The 32-byte script name and the four-byte script length come first.
constexpr size_t BASH_AT = 36;
constexpr size_t BASH_LINE = 81;

// A fixed record at off; bytes past the object read as zero, and a record cut
// by the object's end is reported once.
template <class Rec>
void vReadFixed(const UffObject& o, size_t off, Rec& rec) {
    if (!bReadPadded(o, off, rec))
        vReportError("\nERROR: @@%s@@ holds %u of the %zu bytes of its record\n", o.shown, o.uSize, off + Rec::SIZE);
}

// Whole entries of size each at off: the announced count, cut to what the
// object holds (one ERROR line when cut).
size_t uEntriesThatFit(const UffObject& o, size_t off, size_t want, size_t each, const char* what) {
    // The comparison comes first because the subtraction is unsigned and would wrap for an object
    // shorter than off. With 100 bytes, off 52 and 33-byte entries, 48 bytes remain and one entry
    // fits; an announced 3 is then cut to 1.
    const size_t fit = o.uSize > off ? (o.uSize - off) / each : 0;
    if (want <= fit) return want;
    vReportError("\nERROR: @@%s@@ %s of %zu entries, %zu inside the object used\n", o.shown, what, want, fit);
    return fit;
}

// A byte-counted table of whole records: a count that is not whole records
// or runs past the object is reported and cut.
size_t uTableRecords(const UffObject& o, size_t off, uint32_t bytes, size_t each, const char* what) {
    // A remainder is reported but the whole records before it are still used: 70 bytes of 33-byte
    // records give 2. The fit check afterwards can add a second message and cut further.
    if (bytes % each != 0)
        vReportError("\nERROR: @@%s@@ %s of %u bytes is not whole %zu-byte records\n", o.shown, what, bytes, each);
    return uEntriesThatFit(o, off, bytes / each, each, what);
}

// ------------------------------------------------------------ name tables

const char* sOutputMode(uint16_t mode) {
    // Modes from this limit up are one open-ended group, so they are settled before the switch. An
    // unlisted mode below it yields an empty text, and the report shows only its number.
    if (mode >= saltrune::REPORT_TEXT_MODE_FIRST) return " (Reading ASCII TEXT FILE)";
    switch (mode) {
        case 0: return " (RTDB -> Binary)";
        case 1: return " (RTDB -> XML as Atributes)";
        case 2: return " (RTDB -> XML as Value w/ Attributes)";
        case 3: return " (RTDB -> JSON)";
        case 4: return " (RTDB -> CSV)";
        case 5: return " (RTDB -> TXT)";
        case 6: return " (RTDB -> HTML)";
        case 10: return " (Publish GOOGLE ProtoBuffer)";
        case 11: return " (Subscribe GOOGLE ProtoBuffer Write to RTU)";
        case 12: return " (Subscribe GOOGLE ProtoBuffer Write to DBM)";
        case 21: return " (Subscribe to JSON)";
        case 128: return " (RTDB -> Compressed Binary, Base64 encoded to SparkPlugB)";
        default: return "";
    }
}

struct FormatName {
    uint16_t code;
    const char* name;
};
// The codes have gaps, such as 19 to 32 and 39 to 43, so this table is searched by code and must
// not be indexed by it.
constexpr FormatName kFormats[] = {
    {0, "? 00 ?"},     {1, "BOOL_t/f"},  {2, "Char-8"},    {3, "UINT"},      {4, "SINT"},      {5, "REAL32"},
    {6, "TEXT"},       {7, "HexINT"},    {8, "UINT64"},    {9, "SINT64"},    {10, "REAL64"},   {11, "HexINT64"},
    {12, "EpochSec"},  {13, "Epoc-UTC"}, {14, "Danl2INT"}, {15, "Danl-UTC"}, {16, "DFM2INTs"}, {17, "DFM-UTC"},
    {18, "OmiStr16"},  {19, "OmiS-UTC"}, {32, "TEXT-8  "}, {33, "TEXT-16 "}, {34, "TEXT-24"},  {35, "TEXT-32"},
    {36, "TEXT-48 "},  {37, "TEXT-64 "}, {38, "TEXT-128"}, {39, "ALLCHARS"}, {43, "UINT-16 "}, {44, "SINT-16"},
    {45, "LabelOnly"}, {46, "EvntLOOP"}, {47, "Jmp2LOOP"}, {48, "NestStrt"}, {49, "NestEnd "}, {50, "ArrayON"},
    {51, "ArrayOFF"},  {52, "Top-LOOP"}, {53, "IF THEN "}, {54, "END IF  "}, {64, "IP-ADDR"},  {65, "MAC-ADDR"},
    {67, "IP-Ver6 "},  {68, "IPv6SLSH"},
};
// This lies above the last table entry, 68, so 69 to 71 are printed as unknown codes in the normal
// column form.
constexpr uint16_t LAST_FORMAT = 71;

// " %2d %8s %04x" with count, format name and swap; formats past the table's
// end in their own form.
void vFormatColumns(uint16_t count, uint16_t format, uint16_t swap) {
    if (format > LAST_FORMAT) {
        cprintf(" %2d ?-%2d-? %04x", count, format, swap);
        return;
    }
    char unknown[16];
    // name starts on the fallback buffer, which is filled on the next line; a table match then
    // redirects it to the literal.
    const char* name = unknown;
    std::snprintf(unknown, sizeof unknown, "?? %02d ??", format);
    for (const FormatName& f : kFormats)
        if (f.code == format) name = f.name;
    cprintf(" %2d %8s %04x", count, name, swap);
}

// Returns either a literal or the caller's buf, so the result must not be used after that buffer
// is gone or refilled. The HART and write mode helpers below work the same way.
const char* sXmlTemplate(uint16_t v, char* buf, size_t n) {
    switch (v) {
        case 0: return "None";
        case 1: return "VNHLT Template";
        case 2: return "KRWTP";
        default: std::snprintf(buf, n, "? %d ? Unknown", v); return buf;
    }
}

// The position is the processing index, so an entry inserted in the middle would rename all those
// after it.
constexpr const char* kProcIndex[] = {
    "Omni-Archive",  "TimeSync",     "HeartBeat",   "Zarudu-Modbus-Archive", "Zarudu-WEB-Archive", "APPro-Archive",
    "APPro-Event",   "CMS4302-Archive", "CMS4302-Event", "MQtt-File-CMDs",    "GenericData",        "RPN-Logic",
    "OMNI-Cmd65-Rpt", "Spare-13",    "Spare-14",    "Spare-15",
};

const char* sProcIndex(int32_t index) {
    // The bound equals the 16 entries of kProcIndex and must change with it. Indexes 50 and 55 lie
    // outside the table, and null tells the caller to print its unknown form.
    if (index >= 0 && index < 16) return kProcIndex[index];
    if (index == 50) return "Read Protobuf-Payloads";
    if (index == 55) return "Read JSON-Payloads";
    return nullptr;
}

const char* sClearUnits(int32_t u) {
    switch (u) {
        case 1: return " (minutes)";
        case 2: return " (hours)";
        case 3: return " (days)";
        default: return "";
    }
}

const char* sHartType(uint8_t t, char* buf, size_t n) {
    switch (t) {
        case 1: return "    Byte Value ";
        case 3: return "    Integer 16 ";
        case 5: return "    Integer 24 ";
        case 6: return "    Integer 32 ";
        case 7: return "    IEEE Float ";
        case 8: return "    IEEE noCode";
        case 11: return "    4 ByteASCII";
        default: std::snprintf(buf, n, "    (%d)?????  ", t); return buf;
    }
}

const char* sHartAction(uint8_t a, char* buf, size_t n) {
    switch (a) {
        case 0: return " Read+Store ";
        case 1: return " Read+Ignore";
        case 2: return " Write Data ";
        default: std::snprintf(buf, n, " (%d)?????  ", a); return buf;
    }
}

const char* sWriteMode(uint8_t m, char* buf, size_t n) {
    switch (m) {
        case 0: return "    Display    ";
        case 1: return "    Write RTDB ";
        case 2: return "    Write RTU  ";
        default: std::snprintf(buf, n, "    (%d)?????  ", m); return buf;
    }
}

constexpr const char* CLOSE_TABLE = "\n    -------------------------------------------\n";

// The abbreviated report prints nothing for these bodies.
bool bAbbreviated(UffObject& o) {
    // Call this once per body: besides answering, it sets the object's pause flag when the report
    // is abbreviated. The callers still fill the model in that case and skip only their printing.
    if (S.AbbrOut != 1) return false;
    o.bSkipPause = true;
    return true;
}

}  // namespace

// ------------------------------------------------------------ measpubl, md_system

void vBodyMeasPubl(UffObject& o) {
    vReportHeader(o);
    MeasurementConfig& mp = M.aut.measurement;
    // There is one such object in the model, so a repeated one replaces the earlier settings and
    // rows instead of adding to them.
    mp = MeasurementConfig{};
    vReadFixed(o, 0, mp.settings);
    const uint32_t bytes = u32At(o, 38);
    // The row list is sized to what the object really holds before any row is read, so a wrong
    // count cannot make the reader loop run on past the table.
    mp.rows.resize(uTableRecords(o, MEASURE_ROWS_AT, bytes, MeasurementRow::SIZE, "row table"));
    ByteReader r = rObjectAt(o, MEASURE_ROWS_AT);
    for (MeasurementRow& row : mp.rows) row.bRead(r);
    // This is a presence mark rather than a count; vStepAutomation writes the publisher file only
    // when it is set.
    M.aut.wNumMeasurementPublisher = 1;

    cprintf("\n  Output Mode         : %d", mp.settings.wOutputMode);
    cprintf("\n  Pacing MilliSeconds : %u", mp.settings.uPacingMs);
    cprintf("\n  Publisher           : %s", sCharField(mp.settings.acPublisher).c_str());
    // The report shows the announced byte count, which can exceed the rows listed below when the
    // table was cut.
    cprintf("\n  Locate Table Size   : %u", bytes);
    cprintf("\n Ch Rtu Typ Coms Rpt Data TrgR Mod TrVal Adj TWrp Run LogicScrpt Parm1 2\n\r\t\t\tInhbt Value");
    for (const MeasurementRow& row : mp.rows) {
        cprintf("\n %2d %3d %2d %4d %2d %4d", row.wChannel, row.wRtu, row.iType, row.wComms, row.wReport, row.wData);
        cprintf(" %4d %2d %4d %2d %4d %2d", row.wTrigReg, row.wMode, row.wTrigVal, row.wAdjust, row.wTimeWrap,
                row.wRun);
        cprintf(" %8s %4d %d", sCharField(row.acLogic).c_str(), row.wParam1, row.wParam2);
        cprintf("\n\t\t\t%5d %s", row.wInhibit, sCharField(row.acValue).c_str());
    }
    cprintf("\n....\n");
}

void vBodyMdSystem(UffObject& o) {
    vReportHeader(o);
    MdSystemFile& md = M.aut.mdSystem;
    // Starting from an empty record also drops a gateway name and brokers left by an earlier
    // object.
    md = MdSystemFile{};
    vReadFixed(o, 0, md.settings);
    const uint32_t bytes = u32At(o, 216);
    md.brokers.resize(uTableRecords(o, MD_BROKERS_AT, bytes, MdBroker::SIZE, "broker table"));
    ByteReader r = rObjectAt(o, MD_BROKERS_AT);
    for (MdBroker& b : md.brokers) b.bRead(r);
    // vWriteMdSystem does nothing until this is set.
    M.aut.bHaveMdSystem = true;
    M.aut._uMD_system = o.uSize;

    const MdSystemSettings& s = md.settings;
    cprintf("\n  Gateway name        : %s", sCharField(s.acGateway).c_str());
    cprintf("\n  IP Address          : %s", sCharField(s.acIpAddress).c_str());
    cprintf("\n  Net Delay           : %d", s.lNetDelay);
    cprintf("\n  Data Delay          : %d", s.lDataDelay);
    cprintf("\n  Keep ALive          : %d", s.lKeepAlive);
    cprintf("\n  Retry               : %d", s.lRetry);
    cprintf("\n  Clear Time          : %d", s.lClearTime);
    cprintf("\n  Clear Units         : %d%s", s.lClearUnits, sClearUnits(s.lClearUnits));
    cprintf("\n  Broker Table #Bytes : %u", bytes);
    cprintf("\n Brkr Name            Port  GatePort     Local-Addr  Port");
    for (const MdBroker& b : md.brokers)
        cprintf("\n %9s  %6d %6d %12s %d", sCharField(b.acName).c_str(), b.wPort, b.wGatewayPort,
                sCharField(b.acLocalAddr).c_str(), b.wLocalPort);
    cprintf("\n....\n");
}

// ------------------------------------------------------------ preport, processes, reptproc

void vBodyPReport(UffObject& o) {
    vReportHeader(o);
    // Each object adds its own node, and the counter beside it is what later makes the build step
    // write the reports.
    ReportDefNode* n = M.aut.reports.append();
    ++M.aut._uNumRP_Reports;
    // The number starts at position 7, after the seven letters of "preport", and later names the
    // output file.
    n->wNumber = static_cast<uint16_t>(lNameNumber(o.name, 7));
    ReportDefinition& d = n->def;
    vReadFixed(o, 0, d.head);
    // This count is only 16 bits wide, unlike the four-byte counts of the other record tables.
    const uint16_t tableSize = u16At(o, 292);
    // The head must be read before this, because its form decides how each field's bytes are taken
    // and which columns are printed.
    const bool bText = d.head.bTextForm();
    d.fields.resize(uTableRecords(o, REPORT_FIXED, tableSize, ReportField::SIZE, "field table"));
    ByteReader r = rObjectAt(o, REPORT_FIXED);
    for (ReportField& f : d.fields) f.bRead(r, bText);

    cprintf("\n  Report Name   : %s", sCharField(d.head.acName).c_str());
    cprintf("\n  Output Mode   : %d%s", d.head.wOutputMode, sOutputMode(d.head.wOutputMode));
    cprintf("\n  Publisher Proc: %s", sCharField(d.head.acPublisher).c_str());
    cprintf("\n  Report Header : %s", sCharField(d.head.acHeader).c_str());
    cprintf("\n  Numb Archives : %d", d.head.wArchives);
    cprintf("\n  Table Size    : %d", tableSize);
    if (bText) {
        cprintf("\n Line Ndx MxStr Format Swap SearchText   Units  ReplaceNam Rsrvd RtdbAdr");
        for (const ReportField& f : d.fields) {
            cprintf("\n %4d %3d", f.wLine, f.wIndex);
            vFormatColumns(f.wCount, f.wFormat, f.wSwap);
            cprintf(" %-12s %-8s", sCharField(f.acName).c_str(), sCharField(f.acUnits).c_str());
            cprintf(" %-8s %s", f.sReplacement().c_str(), f.sReserved().c_str());
            cprintf(" %5d", f.lRtdbAddr);
        }
    } else {
        cprintf("\n Offset Cnt Format Swap Name           Units  XML-Math1  Math2  Math3 RtdbAdr");
        for (const ReportField& f : d.fields) {
            cprintf("\n %05d", f.lOffset);
            vFormatColumns(f.wCount, f.wFormat, f.wSwap);
            cprintf(" %-12s %-8s", sCharField(f.acName).c_str(), sCharField(f.acUnits).c_str());
            cprintf(" %-8s %s %s", f.sMath(0).c_str(), f.sMath(1).c_str(), f.sMath(2).c_str());
            cprintf(" %5d", f.lRtdbAddr);
        }
    }
    cprintf("\n....\n");
}

void vBodyProcesses(UffObject& o) {
    vReportHeader(o);
    AutomationSettings& p = M.aut.processes;
    // A repeated object replaces the settings completely; bytes missing from a short one are read
    // as zero.
    p = AutomationSettings{};
    vReadFixed(o, 0, p);
    // Rows without this mark are reported by vWriteRP_Processes and not written.
    M.aut.bHaveProcesses = true;

    char buf[32];
    cprintf("\n  Report Pacing : %d", static_cast<int32_t>(p.uPacingMs));
    cprintf("\n  Rpt Directory : %s", sCharField(p.acDirectory).c_str());
    cprintf("\n  Group ID      : %s", sCharField(p.acGroupId).c_str());
    cprintf("\n  XML Templates : %s", sXmlTemplate(p.wXmlMaster, buf, sizeof buf));
    cprintf("\n  Internal Chan : %d", p.wSysChan);
    cprintf("\n  SysStat RTU   : %d", p.wSysRtu);
    // This is read straight from the object's first two bytes for display; the rows themselves
    // come from the reptproc objects.
    cprintf("\n  Table Size    : %d", u16At(o, 0));
    cprintf("\n....\n");
}

void vBodyReptProc(UffObject& o) {
    vReportHeader(o);
    // Every object becomes a separate block, even when two carry the same index; the writer later
    // joins them in list order.
    RowBlockNode* n = M.aut.rowBlocks.append();
    ++M.aut._uNumRP_Objects;
    n->wIndex = static_cast<uint16_t>(lNameNumber(o.name, 8));
    const uint32_t bytes = u32At(o, 0);
    // An object too short for its count gets this message; as it is also shorter than ROWS_AT, no
    // row can fit and the block stays empty.
    if (o.uSize < ROWS_AT) vReportError("\nERROR: @@%s@@ holds no table size\n", o.shown);
    n->rows.resize(uTableRecords(o, ROWS_AT, bytes, AutomationRow::SIZE, "row table"));
    // Counted from the rows kept, not from the announced size, so the sum made in vStepAutomation
    // matches the rows even after a cut.
    n->uBytes = static_cast<uint32_t>(n->rows.size() * AutomationRow::SIZE);
    ByteReader r = rObjectAt(o, ROWS_AT);
    for (AutomationRow& row : n->rows) row.bRead(r);

    cprintf("\n  ReportProc Index: %d", n->wIndex);
    if (const char* name = sProcIndex(n->wIndex))
        cprintf("   <=== \"%s\" ===>", name);
    else
        cprintf("   <??? ReportProcIndex=%d ??" "?>", n->wIndex);
    cprintf("\n Ch Rtu Typ Coms Rpt Data Mod TrgR TrVal Adj TWrp Run Parm1 2 Inhbt");
    cprintf("\n\t\t\t\t\t\t\t\t  Test RPN-Ndx");
    for (const AutomationRow& w : n->rows) {
        cprintf("\n %2d %3d %2d %4d %2d %4d", w.lChannel, w.lRtu, w.lType, w.lComms, w.lReport, w.lData);
        cprintf(" %2d %4d %4d %2d %4d %2d", w.lMode, w.lTrigReg, w.lTrigVal, w.lAdjust, w.lTimeWrap, w.lRun);
        cprintf(" %3d %4d %d", w.lParam1, w.lParam2, w.lInhibit);
        cprintf(" %s %d", sCharField(w.acTest).c_str(), w.lRpnIndex);
    }
    cprintf("\n....\n");
}

// ------------------------------------------------------------ meters, meter

void vBodyMeters(UffObject& o) {
    vReportHeader(o);
    MeterGroupFile& g = M.aut.mtrGrp;
    g = MeterGroupFile{};
    vReadFixed(o, 0, g);
    // vStepMeters looks at this mark alone, so the meter nodes reach their files only if a meters
    // object was decoded.
    M.aut.wNumMtrGrp = 1;
    cprintf("\n  %-12s: %s", "Customer", sCharField(g.acCustomer).c_str());
    cprintf("\n  %-12s: %s", "Campus", sCharField(g.acCampus).c_str());
    // This is the number stored in the record; it is not compared with the meter objects found.
    cprintf("\n  %-12s: %d", "Numb Meters", g.wNumMeters);
    cprintf("\n  %-12s: %s", "Using MQtt?", g.wMqtt ? "Enabled" : "Nope");
    cprintf("\n  %-12s: %s", "WebPostering", g.wWebPost ? "Enabled" : "Nope");
}

void vBodyMeter(UffObject& o) {
    vReportHeader(o);
    MeterNode* n = M.aut.meters.append();
    ++M.aut.wNumMeters;
    // The number follows the five letters of "meter". It is kept in the node, while the files are
    // numbered by list position.
    n->lNumber = lNameNumber(o.name, 5);
    MeterFile& m = n->rec;
    vReadFixed(o, 0, m);
    cprintf("\n  %-12s: %s", "Load Descrip", sCharField(m.acLoad).c_str());
    cprintf("\n  %-12s: %d (0=demand 1=accum 2=Consumpt)", "Load Type", m.wLoadType);
    cprintf("\n  %-12s: %d (0=KW 1=KWh 2=KVAR)", "Load ID", m.wLoadId);
    cprintf("\n  %-12s: %s", "Connection", m.wConnection ? "Serial" : "Pulse");
    cprintf("\n  %-12s: %s", "Multiplier", sCharField(m.acMultiplier).c_str());
    cprintf("\n  %-12s: %d", "1st Terminal", m.wTerminal);
    cprintf("\n  %-12s: %d", "Mast Channel", m.wChannel);
    cprintf("\n  %-12s: %d", "RTU Address", m.wRtu);
    cprintf("\n  %-12s: %d", "Data Address", m.wData);
    cprintf("\n  %-12s: %d (0=2regs 1=3regs 2=4regs)", "Format", m.wFormat);
}

// ------------------------------------------------------------ cmd, css, bash.

void vBodyHartCmd(UffObject& o) {
    HartCmdNode* n = M.aut.hartCmds.append();
    ++M.aut.wNumHartCmds;
    n->lIndex = lNameNumber(o.name, 3);
    n->uCommand = u8At(o, 0);
    // Only the low 16 bits of the length count, and they are taken as signed: 0xFFFF becomes -1
    // and gives no entries. A length of 20 gives 3 entries, and the 2 bytes left over are ignored
    // without a message.
    const auto len = static_cast<int16_t>(u32At(o, 1) & 0xFFFF);
    const size_t want = len > 0 ? static_cast<size_t>(len) / HART_ENTRY : 0;
    const bool abbr = bAbbreviated(o);
    // The header is printed before the table is checked, so a message about a cut template appears
    // under the object it belongs to.
    if (!abbr) vReportHeader(o);
    n->entries.resize(uEntriesThatFit(o, HART_AT, want, HART_ENTRY, "template"));
    ByteReader r = rObjectAt(o, HART_AT);
    // The fields are read in their stored order and each read moves the reader on, so these lines
    // cannot be rearranged.
    for (HartCmdEntry& e : n->entries) {
        e.uDataType = r.u8();
        e.uAction = r.u8();
        e.wCount = r.u16();
        e.wRtdbAddr = r.u16();
    }
    if (abbr) return;

    cprintf("\n  HART Command: %d (Index=%d)", n->uCommand, n->lIndex);
    cprintf("\n\n    HART COMMAND TEMPLATE");
    cprintf("\n    Data-Type   Action       Count Rtdb-Address");
    cprintf("\n    =========== ============ ===== ============");
    // Type and action need separate buffers only in that each helper formats unknown codes itself;
    // both texts are used before the next entry overwrites them.
    char tb[32], ab[32];
    for (const HartCmdEntry& e : n->entries) {
        cprintf("\n");
        cprintf("%s", sHartType(e.uDataType, tb, sizeof tb));
        cprintf("%s", sHartAction(e.uAction, ab, sizeof ab));
        cprintf(" %5d  %8u", e.wCount, static_cast<unsigned>(e.wRtdbAddr));
    }
    cprintf("%s", CLOSE_TABLE);
}

void vBodyCss(UffObject& o) {
    CustomReportNode* n = M.aut.customReports.append();
    ++M.aut.wNumRpts;
    // The number is read from position 4, one character past the three letters of the keyword.
    n->lNumber = lNameNumber(o.name, 4);
    n->sTitle = sText(o, 0, 32);
    n->sPassword = sText(o, 32, 16);
    // The low 16 bits of the length are used here as unsigned, unlike in the HART template. A
    // length of 100 gives 3 lines, with 1 byte left over.
    const size_t want = (u32At(o, 48) & 0xFFFF) / CSS_LINE;
    const bool abbr = bAbbreviated(o);
    if (!abbr) vReportHeader(o);
    n->lines.resize(uEntriesThatFit(o, CSS_AT, want, CSS_LINE, "line table"));
    size_t at = CSS_AT;
    // Each line is read at fixed offsets from at, which moves on by 33. The list was already cut
    // to whole lines inside the object, so the last line lies fully within it.
    for (CssLine& l : n->lines) {
        l.uWriteMode = u8At(o, at);
        l.sLabel = sText(o, at + 1, 20);
        l.sFormat = sText(o, at + 21, 2);
        l.wChannel = u16At(o, at + 23);
        l.wRtu = u16At(o, at + 25);
        l.uAddress = u32At(o, at + 27);
        l.sLineEnd = sText(o, at + 31, 2);
        at += CSS_LINE;
    }
    if (abbr) return;

    cprintf("\n  CUSTOM REPORT: ");
    cprintf("\n\n    Report Title  : %s", n->sTitle.c_str());
    // The stored password is never printed; this fixed text takes its place, and a change here
    // must keep it out of the report.
    cprintf("\n    Rpt Password  : %s", "Wouldn't you like to know?");
    cprintf("\n    WriteMode  Lable                Fmt  Chan Rtu  DatAdr NewLine");
    cprintf("\n    =========  ==================== ==== ==== ===  ====== ========");
    char mb[32];
    for (const CssLine& l : n->lines) {
        cprintf("\n");
        cprintf("%s", sWriteMode(l.uWriteMode, mb, sizeof mb));
        cprintf("%-20s ", l.sLabel.c_str());
        cprintf("%3s ", l.sFormat.c_str());
        cprintf("%4d ", l.wChannel);
        cprintf("%4d ", l.wRtu);
        // The address is shown as signed, the same way vWriteReports passes it on, so values from
        // 2147483648 up appear negative.
        cprintf("%6d ", static_cast<int32_t>(l.uAddress));
        cprintf("  %s ", l.sLineEnd.c_str());
    }
    cprintf("%s", CLOSE_TABLE);
}

void vBodyBash(UffObject& o) {
    ScriptNode* n = M.aut.scripts.append();
    ++M.aut.wNumBashes;
    // The number follows the five characters of "bash." and names both the script file and the
    // link's target.
    n->lNumber = lNameNumber(o.name, 5);
    n->sName = sText(o, 0, 32);
    // The length is taken as signed, so a negative or zero value gives a script without lines.
    const auto len = static_cast<int32_t>(u32At(o, 32));
    // Lines are taken while their start lies below the script length; the
    // last one may end past it.
    const size_t want = len > 0 ? (static_cast<size_t>(len) + BASH_LINE - 1) / BASH_LINE : 0;
    // Rounded up like the wanted count, so a partly present last line is still taken: 82 bytes
    // after the header give (82 + 80) / 81 = 2 lines, the second starting with the only byte left.
    const size_t fit = o.uSize > BASH_AT ? (o.uSize - BASH_AT + BASH_LINE - 1) / BASH_LINE : 0;
    const bool abbr = bAbbreviated(o);
    if (!abbr) vReportHeader(o);
    size_t lines = want;
    if (want > fit) {
        vReportError("\nERROR: @@%s@@ script of %d bytes, %zu lines inside the object used\n", o.shown, len, fit);
        lines = fit;
    }
    n->lines.resize(lines);
    // Slots are a fixed 81 bytes apart, so the start of a line does not depend on how much text
    // the one before it holds.
    for (size_t i = 0; i < lines; ++i) n->lines[i] = sText(o, BASH_AT + i * BASH_LINE, BASH_LINE);
    if (abbr) return;

    cprintf("\n  BASH SCRIPT: ");
    cprintf("\n\n    Script Name   : %s", n->sName.c_str());
    // The lines are shown as stored; tilde escapes are translated only when vWriteBashes writes
    // the file, so the two can differ.
    for (const std::string& l : n->lines) cprintf("\n%s", l.c_str());
    cprintf("%s", CLOSE_TABLE);
}

}  // namespace uff
