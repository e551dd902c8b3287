// The two kernels a request fuzz target puts its inputs to: one with the
// committed image started, one that never started an application.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "kernel.hpp"

namespace saltrune::plc::fuzz {

// The image file started once; the process ends when it does not start.
inline Kernel* pStartKernel(const char* sImage) {
    auto* k = new Kernel();
    std::ifstream f(sImage, std::ios::binary);
    static std::vector<uint8_t> image{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    if (k->uInstall(image) != 0) std::abort();
    return k;
}

inline Kernel& xIdleKernel() {
    static Kernel* pKernel = new Kernel();
    return *pKernel;
}

}  // namespace saltrune::plc::fuzz
