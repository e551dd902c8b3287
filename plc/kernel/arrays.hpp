// The kernel's own standard functions: sixteen integer arrays (60 to 62)
// and the day-time stub (63), and the numbered dispatch usf_std through
// which the interpreter calls every standard function.
#pragma once

#include <cstdint>
#include <span>

#include "binding.hpp"

namespace saltrune::plc {

class Kernel;

inline constexpr int KER_ARRAYS = 16;

class KernelArrays {
public:
    KernelArrays() = default;
    ~KernelArrays();
    KernelArrays(const KernelArrays&) = delete;
    KernelArrays& operator=(const KernelArrays&) = delete;

    int32_t USP_arcreate(int32_t lNumber, int32_t lSize);
    int32_t USP_arread(int32_t lNumber, int32_t lIndex);
    int32_t USP_arwrite(int32_t lNumber, int32_t lIndex, int32_t lValue);
    // The address of "<not implemented>" in its own result area.
    ArgWord USP_day_time();
    // Where that text lives, for the check of text results.
    std::span<const uint8_t> xDayTimeArea() const { return aDayTime_; }
    void VxArrayCleanUp();

private:
    void vFirstUse();

    // calloc'd: a large array costs pages only where it is written.
    int32_t* apArray_[KER_ARRAYS] = {};
    int32_t alSize_[KER_ARRAYS] = {};
    bool bCleared_ = false;
    uint8_t aDayTime_[TEXT_RESULT_SIZE] = {};
};

// Standard function n with the parameters of P_NUM/P_TYP (analogs read as
// 32-bit integers): its result word; an unknown n records error 67 and
// gives 0.
ArgWord usf_std(Kernel& k, uint16_t uFunction, const uint16_t* pNum, const uint8_t* pTyp);

}  // namespace saltrune::plc
