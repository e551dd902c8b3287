// The report forms beside the writer's own: XML field lines (modes 1 and
// 2), the protobuf message of mode 10, the IF THEN blocks, hidden fields
// and the copy of a field's value into another point of its RTU.
#pragma once

#include <pb_encode.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "report_delivery.hpp"

namespace saltrune::automation {

inline constexpr size_t PB_BUFFER_SIZE = 4096;
inline constexpr size_t PB_LEVEL_SIZE = 2000;
inline constexpr size_t PB_LEVELS = 10;
inline constexpr uint8_t PB_SIMPLE_ARRAY = 1;
inline constexpr uint8_t PB_COMPLEX_ARRAY = 10;
// Array elements one report may produce in all: nested counts multiply.
inline constexpr uint32_t PB_ELEMENTS_MAX = 65536;

// One open level of a protobuf report: the top message, a nest or an array.
struct PbLevel {
    std::vector<uint8_t> buffer;  // level 0 writes PB_Buffer instead
    uint8_t IsArray = 0;          // 0 message, 1 simple array, 10 complex array or a nest in one
    bool bNest = false;           // opened by NestStrt
    uint16_t wCount = 0;          // elements still to produce
    uint16_t AryNdx = 0;
    uint16_t ID = 0;
    uint16_t wOpenId = 0;         // field number of the opening field
    size_t uOnField = 0;          // the ArrayON's place in the table
    pb_ostream_t stream{};
};

// The protobuf field number of a field: the leading digits of its Units,
// low 16 bits; 0 without digits.
uint16_t wProtoFieldNumber(const ReportField& f);

// An XML element name made of the name's letters: other characters become
// '_', and a name that cannot start an element gets a leading '_'.
std::string sXmlElementName(const std::string& s);

// Kept open: the text-file source puts its own step on top.
class FormHooks : public DeliveryHooks {
public:
    void vReportBegin(ReportRun& run) override;
    void vFieldsEnd(ReportRun& run) override;
    void vXmlField(ReportRun& run, const ReportField& f, PackedValue& v) override;
    void vProtoBegin(ReportRun& run) override;
    void vProtoField(ReportRun& run, const ReportField& f, PackedValue& v) override;
    void vProtoEnd(ReportRun& run) override;
    bool bIfThenSkips(ReportRun& run, const ReportField& f, PackedValue& v) override;
    void vHiddenField(ReportRun& run, const ReportField& f, PackedValue& v) override;
    void vCopyToRtdb(ReportRun& run, const ReportField& f, PackedValue& v) override;
    void vDeliver(ReportRun& run) override;

    // The top-level bytes of the last protobuf report.
    std::span<const uint8_t> pbMessage() const { return {PB_Buffer.data(), levels_[0].stream.bytes_written}; }
    // The last protobuf report was refused (not written, not delivered).
    bool bProtoFailed() const { return bPbFailed_; }

protected:
    // The copy of one field; oWord is the writer's integer result when it
    // ran one. bHidden: the math runs here.
    virtual void Rtdb2Rtdb(ReportRun& run, const ReportField& f, PackedValue& v, std::optional<int32_t> oWord,
                           bool bHidden);
    // The IF THEN test; true when its block runs.
    virtual bool IF_RTDB(ReportRun& run, const ReportField& f, PackedValue& v);

private:
    bool bPbCheck(ReportRun& run, bool bOk, const char* sWhat);
    void vPbTag(ReportRun& run, uint32_t uWire);
    void vPbOpen(ReportRun& run, const ReportField& f, bool bArray);
    void vPbClose(ReportRun& run, bool bArray);
    void vPbRelease();

    std::array<uint8_t, PB_BUFFER_SIZE> PB_Buffer{};
    std::array<PbLevel, PB_LEVELS> levels_;
    uint16_t uPBlvl = 0;
    bool bPbActive_ = false;
    bool bPbFailed_ = false;
    uint32_t uElements_ = 0;
    uint16_t wXmlDepth_ = 0;
    std::vector<std::string> xmlOpen_;  // closing text of each open element
};

}  // namespace saltrune::automation
