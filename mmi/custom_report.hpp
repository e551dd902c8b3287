// The custom report pages of the diagnostic services: a live page of point
// values laid out by a css.NNN file, with paging, find, a temporary source
// channel and RTU, and password-guarded edits written in batches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "saltrune/files/custom_report_file.hpp"
#include "saltrune/clients/dbm_requests.hpp"

void vCustomReport();

// ------------------------------------------------------------ the file

struct ReportText {
    std::string sTitle;
    std::string sPassword;
    std::vector<std::string> fields;  // the texts after "{NNN}=", from 000 without gaps
};
// The file's text as the page reads it; a file without "Title=" still shows.
ReportText xReadReportText(std::string_view sFile);
// Changes need no password only when the file's password is empty.
bool bReportOpenAtStart(const ReportText& r);
// The whole entry against the whole password.
bool bReportPasswordOk(const std::string& sEntered, const std::string& sPassword);

// ------------------------------------------------------------ drawing

// The label column of a field (marker, blanks, text, '=' or spacer blanks).
std::string sReportLabel(const std::string& sLabel, bool bSelected, char cCode);

// What a field's read brought: the points in order, each with its type,
// quality and value bytes (4 for scalars, the store width otherwise).
struct ReportPoint {
    uint32_t uType = 0;
    bool bGood = false;
    std::vector<uint8_t> value;
};
struct ReportRead {
    bool bOk = false;
    std::vector<ReportPoint> points;
};
// Points a code reads (0: none); lLabelCount is the number that ends the
// label for "a", bString whether the point holds text (for "s").
int iReportWords(char cCode, const std::string& sLabel, bool bString);
// The value column of a read field for the codes that read points; the
// error text of the code when the read failed.
std::string sReportValue(char cCode, const ReportRead& r, bool bSwap, bool bSelected);
// The error text of a code.
std::string sReportError(char cCode);

// ------------------------------------------------------------ moving

struct ReportView {
    int iSel = 0;    // selected field
    int iW = 1;      // first window line
    int iS = 1;      // screen line of the selection
    int iL = 1;      // lines after drawing: 1 + line-ending fields
    int nFields = 0;
};
// n N p P t T b B on the view.
void vReportMove(ReportView& v, char cKey);
// The command letter of an entry: cursor keys as n N p P t b.
char cReportKey(const char* sEntry);
// The field whose label holds sText after the selection, -1 when none;
// *piK the line-ending fields from the one after the selection up to it.
int iReportFind(const std::vector<saltrune::CssField>& fields, int iSel, const std::string& sText, int* piK);

// ------------------------------------------------------------ writes

// The pending write list: one CMD_WRITE_DATA built in a message buffer for
// one target queue, channel and RTU, its block at consecutive addresses.
class ReportWrites {
public:
    explicit ReportWrites(ModuleMessage& m) : m_(m) {}
    bool bPending() const { return w_ && !w_->bEmpty(); }
    // True when a value at lAddress of this target joins the open block.
    bool bFollows(int32_t lQueue, int32_t lChannel, int32_t lRtu, int32_t lAddress, size_t uBytes) const;
    void vStart(int32_t lQueue, int32_t lChannel, int32_t lRtu, int32_t lAddress);
    // iPoints points of uBytes bytes in all; false when they do not fit.
    bool bAdd(const void* p, size_t uBytes, int32_t iPoints, bool bText256);
    // Closes the list; the payload length, 0 when nothing is pending.
    size_t uClose();
    void vClear() { w_.reset(); }
    int32_t lQueue() const { return lQueue_; }
    ModuleMessage& message() { return m_; }

private:
    ModuleMessage& m_;
    std::optional<saltrune::dbm::WriteRequest> w_;
    int32_t lQueue_ = -1, lChannel_ = -1, lRtu_ = -1;
    int iText256_ = 0;
};
// Where a CMD_WRITE_DATA of a field lands by its code, the point's type and
// the typed text: the value bytes and points; false for a code that writes
// nothing (or a text that is no value).
struct ReportValueBytes {
    std::vector<uint8_t> bytes;
    int32_t iPoints = 0;
};
bool bReportEditValue(char cCode, uint32_t uType, const std::string& sEntry, ReportValueBytes* p);
// The edit prompt of a code with the current value (empty: the code writes nothing).
std::string sReportPrompt(char cCode, const ReportRead& r);
