// One report's walk over its field table and the source text: each field's
// value scanned out, converted by its format and written in the mode's form
// (XML, JSON, CSV, text) or stored in the point database; event loops and
// IF blocks steer it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "report_text.hpp"
#include "report_writer.hpp"
#include "text_source.hpp"

namespace saltrune::automation {

// A fixed text field up to its first NUL.
std::string sFixed(const char* p, size_t n);

enum class StrRead { Ok, Error, Short, Failed };

// One string point of the row's RTU; other point types give an empty text.
StrRead eReadStringPoint(ReportRun& run, int32_t lAddr, std::string& sOut, char cWhere);

// The state of one report's walk.
class TextWalk {
public:
    TextWalk(ReportRun& run, const std::string& sText, const std::string& sUnique, const std::string& sUniqueFile);

    TextWalkResult xRun();
    // Closes the levels left open, so the document stays whole.
    void vCloseOpen();

private:
    const std::string& sText() const { return scan_.sText(); }
    unsigned char at(size_t i) const { return i < sText().size() ? static_cast<unsigned char>(sText()[i]) : 0; }
    // The line at p: up to the first LF, else the first CR, else the end.
    std::string sLineAt(size_t p, bool& bCut) const {
        const std::string& b = sText();
        size_t e = b.find('\n', p);
        if (e == std::string::npos) e = b.find('\r', p);
        bCut = e != std::string::npos;
        return b.substr(std::min(p, b.size()), bCut ? e - p : std::string::npos);
    }

    void vRestOfLine(const ReportField& f, const std::string& sSearch);
    void vLoopHead(size_t& i, const ReportField& f);
    bool bJump(size_t& i, const ReportField& f);  // true: handled
    void vIfThen(size_t& i, const ReportField& f);
    bool bIfPasses(const ReportField& f);
    void vConvert(const ReportField& f);
    void vStore(const ReportField& f);
    void vWrite(size_t i, const ReportField& f);
    std::string sValue(const ReportField& f, char cForm);  // 'J', 'T', 'C', 'X'
    void vLog(uint16_t uLevel, const char* sFmt, ...) __attribute__((format(printf, 3, 4)));

    ReportRun& run_;
    AutomationContext& ctx_;
    const std::vector<ReportField>& table_;
    std::string sUnique_;
    std::string sUniqueFile_;
    ReportOperand xOperand_;
    uint16_t wMode_;
    TextScanner scan_;
    std::string sScan_;
    std::string sLabel_;
    uint8_t abValue_[TEXT_VALUE_MAX + 8] = {};
    size_t uSize_ = 1;
    TextWalkResult res_;
    // Loop state.
    std::optional<size_t> head_;
    bool bFinished_ = false;
    bool bArmed_ = false;
    std::optional<size_t> lastJumpAt_;
    size_t uRoundsMax_ = 0;
    // Writer state.
    size_t uLevel_ = 0;
    std::vector<bool> abArray_;
    std::vector<std::string> asNames_;
    bool bSuppress_ = false;
    bool bWritten_ = false;
};

}  // namespace saltrune::automation
