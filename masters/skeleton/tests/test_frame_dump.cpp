// Dumps of a frame marked as holding a secret: the secret masked and
// nothing after it, wherever the frame stands in the buffer dumped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../../runtime/tests/diag_capture.hpp"
#include "../../../runtime/tests/hex_bytes.hpp"
#include "master.hpp"
#include "saltrune/diag.hpp"

namespace {

using modbus_test::Bytes;
using modbus_test::hex;

// A login: addresses, opcode, length, operator "LOI", password 04d2, CRC.
const char* const kLogin = "03 02 01 00 11 05 4c 4f 49 d2 04 29 e5";

TEST(FrameDump, MarkedSecretMaskedAndNothingAfter) {
    struct Case {
        const char* name;
        const char* mark;  // the marked frame ("" none)
        size_t at, len;
        const char* data;
        const char* want;  // the dump line
    } cases[] = {
        {"unmarked", "", 0, 0, kLogin, kLogin},
        {"the login itself", kLogin, 9, 2, kLogin, "03 02 01 00 11 05 4c 4f 49 2a 2a"},
        {"echoed after a reply's bytes", kLogin, 9, 2, "01 00 03 02 11 03 02 01 00 11 05 4c 4f 49 d2 04 29 e5 77",
         "01 00 03 02 11 03 02 01 00 11 05 4c 4f 49 2a 2a"},
        {"cut in the password", kLogin, 9, 2, "03 02 01 00 11 05 4c 4f 49 d2", "03 02 01 00 11 05 4c 4f 49 2a"},
        {"cut before the password", kLogin, 9, 2, "03 02 01 00 11 05 4c 4f", "03 02 01 00 11 05 4c 4f"},
        {"another operator", kLogin, 9, 2, "03 02 01 00 11 05 4c 4f 4a d2 04 00 00",
         "03 02 01 00 11 05 4c 4f 4a d2 04 00 00"},
        {"another request", kLogin, 9, 2, "03 02 01 00 07 00 7a 3f", "03 02 01 00 07 00 7a 3f"},
        {"mark cleared", kLogin, 9, 0, kLogin, kLogin},
        {"secret first", kLogin, 0, 2, kLogin, "2a 2a"},
        // More before the secret than the mark keeps: the nearest bytes know it.
        {"long head", "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f "
                      "20 21 22 23 24 25 26 27 55 66 77",
         40, 1,
         "ff 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f "
         "20 21 22 23 24 25 26 27 55 66 77",
         "ff 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f "
         "20 21 22 23 24 25 26 27 2a"},
    };
    vOpenCapturedDiag("DUMP");
    vVxDiagSet(DIAG_DUMP);
    const uint32_t saved = _lDiagLevel;
    _lDiagLevel = DIAG_DUMP;
    for (const Case& c : cases) {
        master::RtuNode n;
        const Bytes mark = hex(c.mark), data = hex(c.data);
        if (!mark.empty()) master::vMarkSecret(&n, mark.data(), c.at, c.len);
        const auto lines = captureDiag("DUMP", [&] { master::vDumpFrame(&n, DIAG_DUMP, data.data(), data.size()); });
        EXPECT_EQ(lines, std::vector<std::string>{c.want}) << c.name;
        // The view alone gives the same: shown bytes unchanged up to the mask.
        const master::DumpView v = master::xDumpView(n.secret, data.data(), data.size());
        EXPECT_EQ(3 * v.uShow - 1, std::string(c.want).size()) << c.name;
    }
    _lDiagLevel = saved;
}

}  // namespace
