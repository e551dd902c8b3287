// The arguments of one standard-function call, read from the parameter
// list by the function's own signature: the compiler pushes them without
// type, so the types cannot tell where the list ends. A variable number
// beyond its kind's count reads 0 or the empty text.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "interpreter.hpp"
#include "kernel.hpp"
#include "std_functions.hpp"

namespace saltrune::plc {

class StdArgs {
public:
    StdArgs(Kernel& k, const uint16_t* pNum, const uint8_t*) : k_(k), pNum_(pNum) {}

    Kernel& k() { return k_; }
    int32_t lAna(int i) const { return bHas(i) ? k_.lAna(pNum_[i]) : 0; }
    float fReal(int i) const { return std::bit_cast<float>(lAna(i)); }
    bool bBoo(int i) const { return bHas(i) && k_.uBoo(pNum_[i]) != 0; }
    // The bytes up to the binary length.
    std::string_view sBinary(int i) const { return bHas(i) ? k_.messages.sText(pNum_[i]) : std::string_view{}; }
    // The text up to its zero byte.
    std::string_view sText(int i) const {
        std::string_view s = sBinary(i);
        if (s.empty()) return s;
        return s.substr(0, strnlen(s.data(), s.size()));
    }

private:
    bool bHas(int i) const { return pNum_ && i >= 0 && i < PARAM_SLOTS; }

    Kernel& k_;
    const uint16_t* pNum_;
};

inline ArgWord uWord(int32_t l) { return static_cast<uint32_t>(l); }
inline ArgWord uWord(float f) { return std::bit_cast<uint32_t>(f); }

}  // namespace saltrune::plc
