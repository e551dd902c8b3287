// Report field formats: the format codes, the packing of a field's points
// into its value, the swaps and the report math.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "report_defs.hpp"
#include "saltrune/files/automation_config.hpp"

namespace saltrune::automation {

enum FormatCode : uint16_t {
    FMT_NONE = 0,
    FMT_BOOL = 1,
    FMT_CHAR8 = 2,
    FMT_UINT = 3,
    FMT_SINT = 4,
    FMT_REAL32 = 5,
    FMT_TEXT = 6,
    FMT_HEXINT = 7,
    FMT_UINT64 = 8,
    FMT_SINT64 = 9,
    FMT_REAL64 = 10,
    FMT_HEXINT64 = 11,
    FMT_TEXT8 = 32,
    FMT_TEXT16 = 33,
    FMT_TEXT24 = 34,
    FMT_TEXT128 = 38,
    FMT_ALLCHARS = 39,
    FMT_UINT16 = 43,
    FMT_SINT16 = 44,
    FMT_LABEL_ONLY = 45,
    FMT_EVENT_LOOP = 46,
    FMT_JUMP_LOOP = 47,
    FMT_NEST_START = 48,
    FMT_NEST_END = 49,
    FMT_ARRAY_ON = 50,
    FMT_ARRAY_OFF = 51,
    FMT_TOP_LOOP = 52,
    FMT_IF_THEN = 53,
    FMT_END_IF = 54,
    FMT_IP_ADDR = 64,
    FMT_MAC_ADDR = 65,
    FMT_IPV6 = 67,
    FMT_IPV6_SLASH = 68,
};
inline constexpr uint16_t FORMAT_CODES = 73;

enum class FormatKind : uint8_t { Value, Structure };

// The compiler's name of a code without its trailing blanks ("?? 20 ??"
// for the unnamed ones, "" past the table) and its kind.
std::string sFormatName(uint16_t wFormat);
FormatKind eFormatKind(uint16_t wFormat);
// TEXT, TEXT-8, TEXT-16 and ALLCHARS: packed from the points' characters.
bool bIsTextFormat(uint16_t wFormat);

// Swap flags of a field.
inline constexpr uint16_t SWAP_BYTES = 1;
inline constexpr uint16_t SWAP_WORDS = 2;
inline constexpr uint16_t SWAP_DWORDS = 4;

// A field's value: big enough for a full typed read of STRING-32 points
// and for one STRING-256 text with its end.
inline constexpr size_t FIELD_VALUE_MAX = 4096;

struct PackedValue {
    std::array<uint8_t, FIELD_VALUE_MAX + 8> ab{};  // zero past uLen; room for an end byte
    size_t uLen = 0;
    uint32_t uPointType = 0;  // of the first point, as packing took it
    bool bOverflow = false;   // points were left out for want of room
};

// Packs the items of a typed read's answer (descriptor and value words from
// the first item on) for the field: at most iFieldCount(f) items are taken,
// and no item is read past the bytes given.
PackedValue xPackField(const ReportField& f, std::span<const uint8_t> items);

// A field that is not read (address or count 0): one SINT16 point of value
// 0, or nothing for a count of 0.
PackedValue xUnreadField(const ReportField& f);

// Where a math operand "@N" comes from: the point N + lRptIndex of the
// report's RTU. False when it cannot be read (the operand is then 0).
class PointOperand {
public:
    virtual ~PointOperand() = default;
    virtual bool bReadPoint(int32_t lAddress, uint32_t& uType, uint32_t& uRaw) = 0;
    // The diagnostic category the reads are logged under (the row's).
    virtual uint16_t uDiagCategory() const { return 0; }
};

// One math operation on a value; pOperand may be null (an '@' operand is 0).
int32_t lXmlMath(int32_t lValue, const char* sOp, PointOperand* pOperand = nullptr);
float fXmlMath(float fValue, const char* sOp, PointOperand* pOperand = nullptr);
// One text operation on a NUL-terminated text in a buffer of uCap bytes;
// the new length.
uint16_t wXmlMath(char* sText, size_t uCap, const char* sOp);

// What a value field comes to after its math, for the writers to print.
struct FieldValue {
    enum class Kind : uint8_t {
        None,      // nothing is written in the text forms
        Bool,      // bTrue
        Char,      // uValue: one character
        Unsigned,  // uValue ("%u")
        Signed,    // iValue ("%d")
        Hex,       // uValue ("0x%x")
        Wide,      // 8-byte buffer: uValue / iValue (UINT, SINT, HexINT, UINT64, SINT64, HexINT64)
        Real32,    // dValue of a single-precision float
        Real64,    // dValue
        Text,      // sText
    };
    Kind eKind = Kind::None;
    bool bTrue = false;
    bool bUnsignedWide = false;  // Wide: print uValue rather than iValue
    uint64_t uValue = 0;
    int64_t iValue = 0;
    double dValue = 0;
    std::string sText;
};

// Applies the field's math to its packed value (the value buffer changes
// as the report writer expects: float results replace it) and tells what
// the text forms print.
FieldValue xEvaluateField(const ReportField& f, PackedValue& v, PointOperand* pOperand = nullptr);

// The plain number forms: "%u", "%d", "0x%x", the 8-byte forms, "%#.7g"
// and "%#.9G"; bJson prints a NaN or infinity as null. Bool, Char and Text
// give their bare text; None gives nothing.
std::string sValueText(const FieldValue& v, bool bJson = false);

}  // namespace saltrune::automation
