// The values of the pod function tables: slot 0 in one of its types, slot
// 41 as the operand fetch leaves it, and putting both on the stack.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "pod_model.hpp"

namespace pod_test {

using namespace saltrune::pod;
using namespace saltrune::dbm;

// A stack value of one type.
struct Val {
    uint8_t type = PT_SINT32;
    int32_t i = 0;
    float f = 0;
    double d = 0;
    int64_t l = 0;
    std::string s;
};
inline Val vOf(uint8_t t) {
    Val v;
    v.type = t;
    return v;
}
inline Val I(int32_t x) {
    Val v = vOf(PT_SINT32);
    v.i = x;
    return v;
}
inline Val R(float x) {
    Val v = vOf(PT_REAL32);
    v.f = x;
    return v;
}
inline Val D(double x) {
    Val v = vOf(PT_REAL64);
    v.d = x;
    return v;
}
inline Val L(int64_t x) {
    Val v = vOf(PT_LONG64);
    v.l = x;
    return v;
}
inline Val S(std::string x) {
    Val v = vOf(PT_STRING256);
    v.s = std::move(x);
    return v;
}
// A type byte that is no stack type, over a SINT32 value.
inline Val Other(uint8_t t, int32_t x = 77) {
    Val v = vOf(t);
    v.i = x;
    return v;
}

// Slot 41 as the fetch leaves it: the operand in slot 0's type, and for a
// text source the integer it held before it became text.
struct Operand {
    int32_t i = 0;
    float f = 0;
    double d = 0;
    int64_t l = 0;
    std::string s;
};
inline Operand O(int32_t v) { return {v, float(v), double(v), v, ""}; }
inline Operand OI(int32_t v) { return {v, float(v), double(v), v, std::to_string(v)}; }
inline Operand OR_(float v) { return {int32_t(v), v, v, int64_t(v), ""}; }
inline Operand OD(double v) { return {int32_t(v), float(v), v, int64_t(v), ""}; }
inline Operand OL(int64_t v) { return {int32_t(v), float(v), double(v), v, ""}; }
inline Operand OS(std::string v, int32_t i = 0) { return {i, 0, 0, 0, std::move(v)}; }

// Slot 0 holds v, fLastType its type.
inline void vLoad(const Val& v) {
    switch (v.type) {
    case PT_REAL32: vPutReal(0, v.f); break;
    case PT_REAL64: vPutDouble(0, v.d); break;
    case PT_LONG64: vPutLong(0, v.l); break;
    case PT_STRING256: vPutText(0, v.s.c_str()); break;
    case PT_SINT32: vPutInt(0, v.i); break;
    default:
        _xStack.alStack[0] = v.i;
        _xStack.fLastType = v.type;
        break;
    }
}

inline void vOperand(const Operand& o) {
    _xStack.alStack[SLOT_OPERAND] = o.i;
    _xStack.afStack[SLOT_OPERAND] = o.f;
    _xStack.aFStack[SLOT_OPERAND] = o.d;
    _xStack.aLStack[SLOT_OPERAND] = o.l;
    std::snprintf(_xStack.aSStack[SLOT_OPERAND], TEXT_SIZE, "%s", o.s.c_str());
}

}  // namespace pod_test
