/*
 * Checks that a core configuration file is accepted or refused for the right reason, and that each
 * refusal leaves a diagnostic line. Files are built with the configuration's own writer, put in a
 * temporary file and loaded against version 1, revision 9. The loader's result, the state it
 * filled and the captured lines are then compared. The diagnostic level is global, so every test
 * restores it and removes its file.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "diag_capture.hpp"
#include "saltrune/files/core_config.hpp"
#include "saltrune/diag.hpp"
#include "supervisor.hpp"

using namespace saltrune;
using namespace saltrune::core;

namespace {

// Builds the exact bytes of a file without checking the values, so tests can also produce a wrong
// version or too many ports.
std::vector<uint8_t> vCoreFile(uint16_t v, uint16_t r, const std::string& name, uint32_t num, uint32_t n) {
    CoreConfig c;
    c.header.uVersion = v;
    c.header.uRevision = r;
    c.sSystemName = name;
    c.uSystemNumber = num;
    c.uPortResources = n;
    std::vector<uint8_t> b(CoreConfig::SIZE);
    ByteWriter w(b.data(), b.size());
    c.bWrite(w);
    return b;
}

class CoreConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkstemp writes the chosen name over the six X characters, so this must be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/coreconfigXXXXXX";
        const int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        path_ = tmpl;
        saved_ = _lDiagLevel;
        _lDiagLevel = DIAG_DUMP;
        vOpenCapturedDiag("CORECFG");
    }
    void TearDown() override {
        unlink(path_.c_str());
        _lDiagLevel = saved_;
    }
    // Opening with "wb" truncates, so a short case following a longer one leaves no old bytes at
    // the end.
    void write(const std::vector<uint8_t>& b) {
        std::FILE* f = std::fopen(path_.c_str(), "wb");
        std::fwrite(b.data(), 1, b.size(), f);
        std::fclose(f);
    }
    std::string path_;
    uint32_t saved_ = 0;
};

// Matches part of a line, so the expected text need not include whatever else the line carries.
bool bHas(const std::vector<std::string>& lines, const std::string& s) {
    for (const auto& l : lines)
        if (l.find(s) != std::string::npos) return true;
    return false;
}

// The version must be equal, while the revision may be older: 1.0 and 1.9 load, but 1.10, 0.0 and
// 2.9 are refused. A refused file must leave the state's name empty.
TEST_F(CoreConfigTest, ChecksVersionAndRevisionAgainstOwn) {
    const struct {
        uint16_t v, r;
        ConfigLoad want;
        std::vector<std::string> lines;
    } cases[] = {
        {1, 9, ConfigLoad::Ok, {"Moltraze/Saltrune name set to North Yard", "Moltraze/Saltrune number set to 0x80000017"}},
        {1, 0, ConfigLoad::Ok, {}},
        {2, 9, ConfigLoad::WrongVersion, {"wrong version/revision", "Version 2 must be version 1"}},
        {0, 0, ConfigLoad::WrongVersion, {"Version 0 must be version 1"}},
        {1, 10, ConfigLoad::WrongVersion, {"wrong version/revision", "Revision 10 must be equal or below 9"}},
    };
    for (const auto& c : cases) {
        write(vCoreFile(c.v, c.r, "North Yard", 0x80000017u, 3));
        CoreState st;
        ConfigLoad got{};
        // captureDiag returns the lines, so the load result comes out through the captured
        // variable.
        const auto lines = captureDiag("CORECFG", [&] { got = eLoadCoreConfig(path_.c_str(), 1, 9, st); });
        EXPECT_EQ(got, c.want) << c.v << "." << c.r;
        for (const auto& l : c.lines) EXPECT_TRUE(bHas(lines, l)) << l;
        if (c.want == ConfigLoad::Ok) {
            EXPECT_EQ(st.sSystemName, "North Yard");
            EXPECT_EQ(st.uSystemNumber, 0x80000017u);
            EXPECT_EQ(st.uPortResources, 3u);
        } else {
            EXPECT_TRUE(st.sSystemName.empty());
        }
    }
}

// The checks have an order. One byte cannot hold the header and counts as a wrong version, whereas
// a file one byte short has a good header and is reported as too short. The port count is tested
// just over its limit and at 0xFFFFFFFF, which would look like -1 if compared as signed.
TEST_F(CoreConfigTest, BadFilesAreRefusedWithALine) {
    auto full = vCoreFile(1, 9, "X", 1, 2);
    auto shortFile = full;
    shortFile.resize(CoreConfig::SIZE - 1);
    const struct {
        std::vector<uint8_t> bytes;
        ConfigLoad want;
        const char* line;
    } cases[] = {
        {{0x01}, ConfigLoad::WrongVersion, "wrong version/revision"},
        {shortFile, ConfigLoad::Short, "too short"},
        {vCoreFile(1, 9, "X", 1, PORT_RESOURCES_MAX + 1), ConfigLoad::TooManyPorts, "port resources"},
        {vCoreFile(1, 9, "X", 1, 0xFFFFFFFFu), ConfigLoad::TooManyPorts, "port resources"},
    };
    for (const auto& c : cases) {
        write(c.bytes);
        CoreState st;
        ConfigLoad got{};
        const auto lines = captureDiag("CORECFG", [&] { got = eLoadCoreConfig(path_.c_str(), 1, 9, st); });
        EXPECT_EQ(got, c.want) << c.line;
        EXPECT_TRUE(bHas(lines, c.line)) << c.line;
    }
    // With the file gone the loader must report the system's own error text. TearDown's second
    // unlink then fails, and its result is ignored.
    unlink(path_.c_str());
    CoreState st;
    ConfigLoad got{};
    const auto lines = captureDiag("CORECFG", [&] { got = eLoadCoreConfig(path_.c_str(), 1, 9, st); });
    EXPECT_EQ(got, ConfigLoad::NotOpened);
    EXPECT_TRUE(bHas(lines, "Could not open config file: No such file"));
}

// The stored name has two lines, and only the text before the newline reaches the state. Zero port
// resources are accepted here.
TEST_F(CoreConfigTest, NameStopsAtNewline) {
    write(vCoreFile(1, 9, "Line one\nline two", 5, 0));
    CoreState st;
    EXPECT_EQ(eLoadCoreConfig(path_.c_str(), 1, 9, st), ConfigLoad::Ok);
    EXPECT_EQ(st.sSystemName, "Line one");
}

}  // namespace
