#include "arrays.hpp"

#include <array>
#include <cstdlib>
#include <cstring>

#include "kernel.hpp"
#include "kernel_errors.hpp"
#include "std_functions.hpp"

namespace saltrune::plc {

namespace {

constexpr char DAY_TIME_TEXT[] = "<not implemented>";

bool bNumber(int32_t lNumber) { return lNumber >= 0 && lNumber < KER_ARRAYS; }

}  // namespace

KernelArrays::~KernelArrays() {
    for (int32_t*& p : apArray_) {
        std::free(p);
        p = nullptr;
    }
}

void KernelArrays::vFirstUse() {
    if (bCleared_) return;
    std::fill(std::begin(apArray_), std::end(apArray_), nullptr);
    std::fill(std::begin(alSize_), std::end(alSize_), 0);
    bCleared_ = true;
}

int32_t KernelArrays::USP_arcreate(int32_t lNumber, int32_t lSize) {
    vFirstUse();
    if (!bNumber(lNumber) || apArray_[lNumber]) return 2;
    if (lSize < 1) return 3;
    auto* p = static_cast<int32_t*>(std::calloc(static_cast<size_t>(lSize), sizeof(int32_t)));
    if (!p) return 4;
    apArray_[lNumber] = p;
    alSize_[lNumber] = lSize;
    return 1;
}

int32_t KernelArrays::USP_arread(int32_t lNumber, int32_t lIndex) {
    vFirstUse();
    if (!bNumber(lNumber) || !apArray_[lNumber] || lIndex < 0 || lIndex >= alSize_[lNumber]) return 0;
    return apArray_[lNumber][lIndex];
}

int32_t KernelArrays::USP_arwrite(int32_t lNumber, int32_t lIndex, int32_t lValue) {
    vFirstUse();
    if (!bNumber(lNumber) || !apArray_[lNumber]) return 2;
    if (lIndex < 0 || lIndex >= alSize_[lNumber]) return 3;
    apArray_[lNumber][lIndex] = lValue;
    return 1;
}

// Byte 0 marks the text as NUL-terminated for the text-result rule.
ArgWord KernelArrays::USP_day_time() {
    aDayTime_[0] = 0;
    std::memcpy(aDayTime_ + TEXT_RESULT_TEXT, DAY_TIME_TEXT, sizeof DAY_TIME_TEXT);
    return reinterpret_cast<ArgWord>(aDayTime_ + TEXT_RESULT_TEXT);
}

// The sizes stay until the next first use clears the table.
void KernelArrays::VxArrayCleanUp() {
    if (!bCleared_) return;
    for (int32_t*& p : apArray_) {
        std::free(p);
        p = nullptr;
    }
    bCleared_ = false;
}

// ---- the numbered dispatch ----

namespace {

// The value of argument i, an analog read as a 32-bit integer.
int32_t lArg(Kernel& k, const uint16_t* pNum, int i) { return pNum ? k.lAna(pNum[i]) : 0; }

ArgWord uWord(int32_t l) { return static_cast<uint32_t>(l); }

ArgWord USF_arcreate(Kernel& k, const uint16_t* pNum, const uint8_t*) {
    return uWord(k.arrays.USP_arcreate(lArg(k, pNum, 0), lArg(k, pNum, 1)));
}
ArgWord USF_arread(Kernel& k, const uint16_t* pNum, const uint8_t*) {
    return uWord(k.arrays.USP_arread(lArg(k, pNum, 0), lArg(k, pNum, 1)));
}
ArgWord USF_arwrite(Kernel& k, const uint16_t* pNum, const uint8_t*) {
    return uWord(k.arrays.USP_arwrite(lArg(k, pNum, 0), lArg(k, pNum, 1), lArg(k, pNum, 2)));
}
ArgWord USF_day_time(Kernel& k, const uint16_t*, const uint8_t*) { return k.arrays.USP_day_time(); }

// Indexed by function number; a null entry is no standard function.
constexpr StdTable xStdTable() {
    StdTable t{};
    vEnterStdFunctions(t);
    t[60] = USF_arcreate;
    t[61] = USF_arread;
    t[62] = USF_arwrite;
    t[63] = USF_day_time;
    return t;
}
constexpr StdTable STD_TABLE = xStdTable();

}  // namespace

ArgWord usf_std(Kernel& k, uint16_t uFunction, const uint16_t* pNum, const uint8_t* pTyp) {
    if (uFunction < STD_FUNCTIONS && STD_TABLE[uFunction]) return STD_TABLE[uFunction](k, pNum, pTyp);
    sys_err(KER_STD_FUNCTION, uFunction);
    return 0;
}

}  // namespace saltrune::plc
