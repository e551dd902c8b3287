// The line-speed check of a program's own serial open, on a PtyRoot: every
// rate of the table reaches the line as configured (read back from the
// tty), and an unknown one opens nothing and says why in one diagnostic
// line.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "diag_capture.hpp"
#include "pty_root.hpp"
#include "saltrune/serial/line_speed.hpp"

// vSetBaud(uBaud) puts the rate into the program's port settings; iOpen()
// opens the port as the program does: its descriptor, or -1.
template <class SetBaud, class Open>
void vCheckLineSpeeds(const PtyRoot& pty, const char* sDiagName, SetBaud vSetBaud, Open iOpen) {
    for (const saltrune::LineSpeed& s : saltrune::kLineSpeeds) {
        vSetBaud(s.uBaud);
        const int fd = iOpen();
        ASSERT_GE(fd, 0) << s.uBaud;
        EXPECT_EQ(pty.speed(), s.speed) << s.uBaud;
        close(fd);
    }
    vOpenCapturedDiag(sDiagName);
    vVxDiagSet(6);
    _lDiagLevel = 6;
    for (uint32_t uBaud : {0u, 1234u, 14400u}) {
        vSetBaud(uBaud);
        int fd = 0;
        const auto lines = captureStderrLines([&] { fd = iOpen(); });
        EXPECT_EQ(fd, -1) << uBaud;
        ASSERT_FALSE(lines.empty()) << uBaud;
        EXPECT_NE(lines.back().find("Baud rate " + std::to_string(uBaud)), std::string::npos) << lines.back();
    }
}
