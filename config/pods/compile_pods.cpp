// The pod compiler (option COMPILE_POD): numeric operands become binary
// 32-bit values in place, so PodMaster converts no text while it runs.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "front/report.hpp"
#include "model/model.hpp"
#include "pods/pods_passes.hpp"
#include "saltrune/hex.hpp"
#include "saltrune/files/rtu_config_pods.hpp"
#include "saltrune/wire.hpp"

namespace uff {

namespace pc = saltrune::rtucfg::pods;

namespace {

// Functions whose operand is a text: LABEL always, the others when given as a constant.
constexpr uint8_t FN_LABEL = 26;
constexpr uint8_t kTextWhenConst[] = {12, 17, 20, 27, 63, 64};

// Decides on function and operand type together: function 12 with a constant is text, while the
// same function with a database address is not and gets compiled as a number.
bool bTextFunction(uint8_t f, uint8_t type) {
    if (f == FN_LABEL) return true;
    if (type != pc::OPER_CONST) return false;
    for (const uint8_t t : kTextWhenConst)
        if (t == f) return true;
    return false;
}

// Stops at the first character that is no hex digit, so "1F" gives 31 and an empty text gives 0.
// Beyond eight digits the leading ones are shifted out.
uint32_t uHex(const std::string& s) {
    uint32_t v = 0;
    for (const char c : s) {
        const int d = saltrune::iHexValue(c);
        if (d < 0) break;
        v = (v << 4) | static_cast<uint32_t>(d);
    }
    return v;
}

// Parses in 64 bits and then clamps to the 32-bit range: "3000000000" yields 2147483647 instead of
// wrapping. Text without a leading number gives 0.
int32_t lDecimal(const std::string& s) {
    const long long v = std::strtoll(s.c_str(), nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// "$$" becomes a blank and the second "$"; any other "$" becomes "|".
void vMarkStrings(uint8_t (&op)[pc::OPERAND_SIZE]) {
    // Works in place and keeps the length: "A$$5$B" becomes "A $5|B". Both steps of two pass over
    // a character already dealt with; after a doubled "$" this keeps the second one from being
    // read as a mark.
    size_t i = 0;
    while (i < pc::OPERAND_SIZE && op[i]) {
        if (op[i] != '$') {
            ++i;
            continue;
        }
        // The index test comes first because an operand may fill its array with no terminating
        // zero.
        const bool last = i + 1 >= pc::OPERAND_SIZE || op[i + 1] == 0;
        if (!last && op[i + 1] == '$') {
            op[i] = ' ';
            i += 2;
            continue;
        }
        op[i] = '|';
        if (last) break;
        i += 2;
    }
}

}  // namespace

// The text test must come first, since it moves constants of text functions out of the numeric
// branch. Types other than constant, address and text pass through unchanged.
void vCompileOperand(uint8_t bFunction, uint8_t& bOperType, uint8_t (&op)[pc::OPERAND_SIZE], bool bStrings) {
    if (bTextFunction(bFunction, bOperType)) bOperType = pc::OPER_TEXT;
    if (bOperType == pc::OPER_CONST || bOperType == pc::OPER_RTDB) {
        const void* z = std::memchr(op, 0, sizeof op);
        // The text is copied before the writer below overwrites the same bytes; without a zero
        // byte the whole array counts as text.
        const std::string text(reinterpret_cast<const char*>(op),
                               z ? static_cast<size_t>(static_cast<const uint8_t*>(z) - op) : sizeof op);
        saltrune::ByteWriter w(op, 4);
        // Hex is tested before the decimal point: "X1F" becomes integer 31, "12.5" a float and
        // "12" an integer. Adding to the type keeps constant and address apart.
        if (!text.empty() && (text[0] == 'X' || text[0] == 'x')) {
            w.u32(uHex(text.substr(1)));
            bOperType = static_cast<uint8_t>(bOperType + pc::OPER_INTEGER);
        } else if (text.find('.') != std::string::npos) {
            w.f32(static_cast<float>(std::strtod(text.c_str(), nullptr)));
            bOperType = static_cast<uint8_t>(bOperType + pc::OPER_FLOAT);
        } else {
            w.i32(lDecimal(text));
            bOperType = static_cast<uint8_t>(bOperType + pc::OPER_INTEGER);
        }
        return;
    }
    if (bOperType == pc::OPER_TEXT && bStrings) {
        bOperType = pc::OPER_MARKED;
        vMarkStrings(op);
    }
}

void vCompilePods(std::FILE* log) {
    const bool strings = S.bOpt(OPT_COMPILE_STRINGS);
    for (PodNode& pod : M.pods.pods) {
        if (pod.body.size() < POD_HEAD_SIZE) continue;
        saltrune::ByteReader r(pod.body.data(), pod.body.size());
        pc::PodHead head;
        head.bRead(r);
        vLogTo(log, " Compiling POD[%d-%d] %d Bytes\n", static_cast<int>(pod.lChannel), static_cast<int>(pod.uNumber),
               static_cast<int>(head.uRowBytes));
        // The decoders cut the rows to the body.
        const size_t rows = std::min<size_t>(head.uRowBytes, pod.body.size() - POD_HEAD_SIZE) / POD_ROW_SIZE;
        // A partial row at the end is left out by the division. Each row is read, compiled and
        // written back to its own place, so the body keeps its size and layout.
        for (size_t k = 0; k < rows; ++k) {
            uint8_t* p = pod.body.data() + POD_HEAD_SIZE + k * POD_ROW_SIZE;
            pc::PodRow row;
            saltrune::ByteReader rr(p, POD_ROW_SIZE);
            row.bRead(rr);
            vCompileOperand(row.bFunction, row.bOperType, row.abOperand, strings);
            saltrune::ByteWriter w(p, POD_ROW_SIZE);
            row.bWrite(w);
        }
    }
}

}  // namespace uff
