// A kernel with an assembled image installed as a download would leave it
// (images written by make_images.py into PLC_IMAGE_DIR).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "kernel.hpp"
#include "kernel_errors.hpp"
#include "os_layer.hpp"

namespace saltrune::plc::test {

inline std::vector<uint8_t> xLoadImage(const std::string& sName) {
    const char* sDir = std::getenv("PLC_IMAGE_DIR");
    std::ifstream f(std::string(sDir ? sDir : ".") + "/" + sName, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Every error of the queue, oldest first, as {code, argument}.
inline std::vector<std::pair<uint16_t, uint16_t>> xTakeErrors() {
    std::vector<std::pair<uint16_t, uint16_t>> v;
    while (sys_testerr()) {
        uint16_t c = 0, a = 0;
        sys_readerr(&c, &a);
        v.emplace_back(c, a);
    }
    return v;
}

class KernelFixture : public ::testing::Test {
protected:
    void SetUp() override {
        vOsTimeReset();
        k = std::make_unique<Kernel>();
    }
    void TearDown() override { k.reset(); }

    // Installs and starts the image: the kernel's result (0 when it runs).
    uint8_t uStart(const std::string& sImage) {
        image = xLoadImage(sImage);
        EXPECT_GT(image.size(), 64u) << "no assembled image " << sImage << " in PLC_IMAGE_DIR";
        uint8_t r = k->uInstall(image);
        sys_init_err(32);  // an empty queue of full length for the test
        return r;
    }

    std::unique_ptr<Kernel> k;
    std::vector<uint8_t> image;
};

}  // namespace saltrune::plc::test
