// The report writer: one report file for one row, its path from the
// definition's template, the limit on stored files, the header and trailer
// of the output mode and the field loop with the binary, JSON, CSV and TXT
// forms. The XML, protobuf, text-file and delivery steps are hooks.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <string>

#include "report_defs.hpp"
#include "field_format.hpp"
#include "rtu/rtu_directory.hpp"

namespace saltrune::automation {

// Private message type of the field reads: no other answer is taken for it.
inline constexpr long MT_REPORT_READ = 2141;
inline constexpr size_t REPORT_PATH_MAX = 511;

// The identity values a report prints and the folder it writes to.
struct ReportIdentity {
    std::string sGateName = "KestrowGateWay";
    int32_t lGateNumber = 1;
    std::string sSerial;
    std::string sEth0;
    std::string sGroup;
    std::string sDirectory;  // the configuration's report folder
    // Name of a channel (up to 16 characters); empty when unknown.
    std::function<std::string(int)> fnChannelName;
};

// The values of a template's ${...} tokens, shared by report paths and
// subscription topics. bWildcard: channel and RTU tokens become "+" (a
// subscription filter); pRow: the row tokens (RUN#, PARM1#, PARM2#).
struct TemplateTokens {
    std::string sRtu, sChan, sSerial, sEth0, sGate, sGroup;
    int32_t lRtu = 0, lChan = 0, lGate = 0;
    bool bWildcard = false;
    const AutomationRow* pRow = nullptr;
};
// Replaces the first place of each token of s (uCap bytes).
void vExpandTemplate(char* s, size_t uCap, const TemplateTokens& t);

// What the report of one row is being made with; passed to the hooks.
struct ReportRun {
    AutomationContext& ctx;
    AutomationRow& row;
    RtuEntry& entry;
    ReportRecord& rec;
    std::FILE* fp;
    std::string sPath;
    // The field being handled; a hook may set it back (array elements).
    size_t uField = 0;
    // Added to the point address of every read (array elements).
    uint32_t uReadShift = 0;
};

// The steps other parts fill. The defaults write what a mode without a
// form writes: nothing.
class ReportHooks {
public:
    virtual ~ReportHooks() = default;
    // The file is open, nothing written yet.
    virtual void vReportBegin(ReportRun&) {}
    // After the last field, before the trailer.
    virtual void vFieldsEnd(ReportRun&) {}
    // Modes 1 and 2: one field's XML line.
    virtual void vXmlField(ReportRun&, const ReportField&, PackedValue&) {}
    // Mode 10: set-up, one field, the encoded buffer at the end.
    virtual void vProtoBegin(ReportRun&) {}
    virtual void vProtoField(ReportRun&, const ReportField&, PackedValue&) {}
    virtual void vProtoEnd(ReportRun&) {}
    // Modes 1000 and up: the text-file source writes the whole report and
    // closes (run.fp null) and delivers it; a file left open is closed.
    virtual void vTextSource(ReportRun&) {}
    // IF THEN: true skips the fields up to the matching END IF.
    virtual bool bIfThenSkips(ReportRun&, const ReportField&, PackedValue&) { return false; }
    // A hidden field's math and copy.
    virtual void vHiddenField(ReportRun&, const ReportField&, PackedValue&) {}
    // The copy of a value into the point database (RtdbAdr non-zero).
    virtual void vCopyToRtdb(ReportRun&, const ReportField&, PackedValue&) {}
    // The closed file handed to the row's output module.
    virtual void vDeliver(ReportRun&) {}
};

// Reads a math operand "@N" from the report's RTU.
class ReportOperand : public PointOperand {
public:
    ReportOperand(AutomationContext& ctx, int32_t lRtu, int32_t lDbm) : ctx_(ctx), lRtu_(lRtu), lDbm_(lDbm) {}
    bool bReadPoint(int32_t lAddress, uint32_t& uType, uint32_t& uRaw) override;
    uint16_t uDiagCategory() const override { return ctx_.uRowNdx; }

private:
    AutomationContext& ctx_;
    int32_t lRtu_;
    int32_t lDbm_;
};

class ReportWriter {
public:
    ReportWriter(ReportList& reports, ReportIdentity id, ReportHooks* pHooks = nullptr);

    // Writes the row's report; the path written, or empty when none was.
    std::string vGenerateReport(AutomationContext& ctx, AutomationRow& row, RtuEntry& entry);

    // The row's path template ("${TIME}" kept); a custom-logic row may empty it.
    std::string& sRowText(const AutomationRow& row) { return rowText_[&row]; }

    // Set for the math operations while a report runs.
    int32_t lRptRtu = 0;
    int32_t lRptDbm = -1;
    // The local time of a report (tests set it).
    std::function<std::time_t()> fnNow = [] { return std::time(nullptr); };

    const ReportIdentity& identity() const { return id_; }

private:
    std::string sBuildTemplate(AutomationRow& row, RtuEntry& entry, ReportRecord& rec);
    void vFieldLoop(ReportRun& run);

    ReportList& reports_;
    ReportIdentity id_;
    ReportHooks defaultHooks_;
    ReportHooks* pHooks_;
    std::map<const AutomationRow*, std::string> rowText_;
};

// The time text of a report name: "%04d%02d%02dT%02d%02d%02d.Z000".
std::string sReportTimeText(std::time_t t);
// True when sName is sPrefix, a time text and sSuffix.
bool bIsArchiveName(const std::string& sName, const std::string& sPrefix, const std::string& sSuffix);
// Keeps the stored files of one report's template in sDir: when more than
// uKeep are there, the two lowest names go. The number removed.
int iLimitArchives(const std::string& sDir, const std::string& sPrefix, const std::string& sSuffix, uint32_t uKeep);

// A text cell of a CSV line (quoted when it holds ',', '"' or a line end).
std::string sCsvCell(const std::string& s);

}  // namespace saltrune::automation
