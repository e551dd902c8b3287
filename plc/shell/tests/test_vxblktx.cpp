// vxblktx: a whole block or -1 with its debug line.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "saltrune/serial/start_comm.hpp"

namespace {

std::vector<std::string> g_lines;
void vKeep(const char* s) { g_lines.emplace_back(s); }
bool g_bStop = false;
bool bStop() { return g_bStop; }

}  // namespace

TEST(Vxblktx, WholeBlockOrMinusOneWithItsLine) {
    std::signal(SIGPIPE, SIG_IGN);
    int p[2];
    ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
    g_lines.clear();
    const uint8_t b[] = {'S', 'T', 'A', 'R', 'T', 'I', 'N', 'G'};
    EXPECT_EQ(saltrune::vxblktx(p[1], b, sizeof b, vKeep), 8);
    uint8_t got[16] = {};
    EXPECT_EQ(read(p[0], got, sizeof got), 8);
    EXPECT_TRUE(g_lines.empty());
    EXPECT_EQ(saltrune::vxblktx(p[1], b, 0, vKeep), 0);

    // A line that takes nothing within the stall bound.
    std::vector<uint8_t> big(1 << 20, 0x55);
    EXPECT_EQ(saltrune::vxblktx(p[1], big.data(), big.size(), vKeep, nullptr, 50), -1);
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0], "\nERROR: writing byte from port " + std::to_string(p[1]) + " ");

    // A stop asked for ends the wait at once.
    g_bStop = true;
    EXPECT_EQ(saltrune::vxblktx(p[1], big.data(), big.size(), nullptr, bStop, 60000), -1);
    g_bStop = false;

    // A reader that is gone; no writer given, nothing logged.
    close(p[0]);
    EXPECT_EQ(saltrune::vxblktx(p[1], b, sizeof b, nullptr), -1);
    EXPECT_EQ(saltrune::vxblktx(p[1], b, sizeof b, vKeep), -1);
    EXPECT_EQ(g_lines.size(), 2u);
    close(p[1]);
    EXPECT_EQ(saltrune::vxblktx(-1, b, sizeof b, vKeep), -1);
}
