/*
 * Checks a file search that works through a text listing: one function parses a single long-format
 * listing line into a record, and a findfirst and findnext pair walks the files that match a
 * pattern. The line tests need no files, while the search tests make real ones in a scratch
 * directory and depend on it being the current directory. A search starts with findfirst, which
 * leaves its listing there under the name "findfirst", and findnext then moves the same record on
 * until it returns -1.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "front/findfiles.hpp"

namespace fs = std::filesystem;

namespace {

// Runs each test in a scratch working directory.
struct ListingTest : ::testing::Test {
    // The starting directory is kept because the test changes into the scratch one. Process id and
    // test name in the path keep parallel runs apart.
    fs::path old, dir;
    void SetUp() override {
        old = fs::current_path();
        dir = fs::temp_directory_path() / ("findfiles_" + std::to_string(::getpid()) + "_" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an aborted run with the same process id may have left, since a stray file
        // would change the matches.
        fs::remove_all(dir);
        fs::create_directories(dir);
        fs::current_path(dir);
    }
    void TearDown() override {
        // Leaves the scratch directory before deleting it, so the process is not left in a
        // directory that no longer exists.
        fs::current_path(old);
        fs::remove_all(dir);
    }
    static void vMake(const std::string& name, size_t bytes, fs::perms p = fs::perms(0644)) {
        std::ofstream(name, std::ios::binary) << std::string(bytes, 'u');
        // The mode is set explicitly because the umask affects the one a new file gets, and the
        // tests compare exact modes.
        fs::permissions(name, p);
    }
};

// The letters s and t count as execute, so "-rwsr-xr-x" gives 0755. The character device row
// expects 0777 although its letters spell 0600. A trailing dot does not change the mode but stays
// in the permission text.
TEST(ListingLine, ModeBitsFromThePermissionText) {
    const struct {
        const char* perm;
        int mode;
    } cases[] = {
        {"-rw-r-----", 0640}, {"drwxrwxrwx", 0777}, {"-rwsr-xr-x", 0755}, {"lrwxrwxrwx", 0777},
        {"----------", 0},    {"drwx--x--t", 0711}, {"crw-------", 0777}, {"-rw-r--r--.", 0644},
    };
    for (const auto& c : cases) {
        uff::FindRecord r;
        const std::string line = std::string(c.perm) + " 1 root root 512 Nov  5 12:00 ORLO.UFF\n";
        ASSERT_TRUE(uff::bParseListingLine(line.c_str(), &r)) << line;
        EXPECT_EQ(r.mode, c.mode) << c.perm;
        EXPECT_STREQ(r.permissions, c.perm);
    }
}

// Columns may be separated by any run of blanks, but blanks inside the name are kept as they are.
// A date of digits takes two words and a month date three, which decides where the name begins.
TEST(ListingLine, WordsAndDates) {
    const struct {
        const char* line;
        const char* name;
        int size;
        const char* owner;
        const char* group;
    } cases[] = {
        {"-rw-r--r-- 1 root root 1234 2013-11-05 12:00 ORLO.UFF\n", "ORLO.UFF", 1234, "root", "root"},
        {"-rw-r--r-- 1 root root 1234 Nov  5 12:00 ORLO.UFF\n", "ORLO.UFF", 1234, "root", "root"},
        {"-rw-r--r-- 1 op staff 99 Nov  5  2013 ORLO.UFF", "ORLO.UFF", 99, "op", "staff"},
        {"-rw-r--r--   12   1000   1000      7 Jan 31 23:59 a.uff\n", "a.uff", 7, "1000", "1000"},
        {"-rw-r--r-- 1 root root 5 Nov  5 12:00 my unit  file.uff\n", "my unit  file.uff", 5, "root", "root"},
        {"-rw-r--r-- 1 root root 5 2024-01-02 03:04 two words.uff", "two words.uff", 5, "root", "root"},
    };
    for (const auto& c : cases) {
        uff::FindRecord r;
        ASSERT_TRUE(uff::bParseListingLine(c.line, &r)) << c.line;
        EXPECT_STREQ(r.name, c.name);
        EXPECT_EQ(r.size, c.size);
        EXPECT_STREQ(r.owner, c.owner);
        EXPECT_STREQ(r.group, c.group);
    }
}

TEST(ListingLine, LinesThatAreNoFileAreRefused) {
    const char* lines[] = {
        "total 12\n",
        "-rw-r--r-- 1 root root 5 Nov  5 12:00\n",            // no name after a month date
        "-rw-r--r-- 1 root root 5 2013-11-05\n",
        "",
        "-rw-r--r-- 1 root root 5 Nov  5 12:00 a-name-that-is-32-characters-lon\n",
    };
    for (const char* line : lines) {
        uff::FindRecord r;
        // Filled beforehand to show that a refused line leaves the record as it was. The last line
        // has a name of 32 characters, which is refused and not cut.
        std::strcpy(r.name, "kept");
        r.size = 42;
        EXPECT_FALSE(uff::bParseListingLine(line, &r)) << line;
        EXPECT_STREQ(r.name, "kept");
        EXPECT_EQ(r.size, 42);
    }
}

TEST_F(ListingTest, ThreeMatchesThenTheEnd) {
    // Created before a.uff so that the order of creation differs from the order by name expected
    // below.
    vMake("b.uff", 200, fs::perms(0640));
    vMake("a.uff", 129);
    vMake("c.uff", 300);
    vMake("other.txt", 1);
    uff::FindRecord r;
    ASSERT_EQ(uff::findfirst("*.uff", &r, 0), 0);
    EXPECT_STREQ(r.name, "a.uff");
    EXPECT_EQ(r.size, 129);
    EXPECT_EQ(r.mode, 0644);
    EXPECT_STREQ(r.permissions, "-rw-r--r--");
    // A user id without an account entry gives null, and the owner check is then skipped.
    if (const passwd* pw = ::getpwuid(::geteuid())) {
        EXPECT_STREQ(r.owner, pw->pw_name);
    }
    ASSERT_EQ(uff::findnext(&r), 0);
    EXPECT_STREQ(r.name, "b.uff");
    EXPECT_EQ(r.size, 200);
    EXPECT_EQ(r.mode, 0640);
    ASSERT_EQ(uff::findnext(&r), 0);
    EXPECT_STREQ(r.name, "c.uff");
    EXPECT_EQ(uff::findnext(&r), -1);
    EXPECT_STREQ(r.name, "");
    EXPECT_EQ(r.size, 0);
    EXPECT_EQ(r.mode, 0644) << "the other fields keep the last file's values";
    EXPECT_EQ(uff::findnext(&r), -1);

    // The listing stays behind in the working directory, one line a file.
    std::ifstream in("findfirst");
    int lines = 0;
    for (std::string l; std::getline(in, l);) ++lines;
    EXPECT_EQ(lines, 3);
}

TEST_F(ListingTest, CaseClassesAndBlanksInNames) {
    // These three names need a file system that tells case apart. The pattern must match a whole
    // name, so "my orlo.uff" is not counted.
    vMake("ORLO.UFF", 150);
    vMake("orlo.uff", 151);
    vMake("Orlo.Uff", 152);
    vMake("my orlo.uff", 153);
    uff::FindRecord r;
    ASSERT_EQ(uff::findfirst("[oO][rR][lL][oO].[uU][fF][fF]", &r, 0), 0);
    int n = r.name[0] ? 1 : 0;
    while (uff::findnext(&r) == 0) ++n;
    EXPECT_EQ(n, 3);
    ASSERT_EQ(uff::findfirst("my *", &r, 0), 0);
    EXPECT_STREQ(r.name, "my orlo.uff");
    EXPECT_EQ(r.size, 153);
    EXPECT_EQ(uff::findnext(&r), -1);
}

TEST_F(ListingTest, NoMatchIsAnEmptyListing) {
    uff::FindRecord r;
    std::strcpy(r.name, "stale");
    r.size = 9;
    // Finding nothing still returns 0, so a caller has to look at the name as well. The stale name
    // and size must be cleared.
    EXPECT_EQ(uff::findfirst("*.uff", &r, 0), 0);
    EXPECT_STREQ(r.name, "");
    EXPECT_EQ(r.size, 0);
    EXPECT_EQ(uff::findnext(&r), -1);
    EXPECT_EQ(uff::findfirst("", &r, 0), 0);
    EXPECT_STREQ(r.name, "");
    EXPECT_EQ(uff::findnext(&r), -1);
}

TEST_F(ListingTest, PatternsNeverReachAShell) {
    vMake("a.uff", 130);
    vMake("x;y.uff", 131);
    // Run by a shell, these would create the file pwned. As patterns they match no name, so each
    // search ends as an empty one.
    const char* patterns[] = {
        "x;touch pwned", "$(touch pwned)", "`touch pwned`", "a.uff; touch pwned", "a.uff && touch pwned",
        "a.uff | touch pwned", "*.uff > pwned", "a.uff\ntouch pwned",
    };
    for (const char* p : patterns) {
        uff::FindRecord r;
        EXPECT_EQ(uff::findfirst(p, &r, 0), 0) << p;
        EXPECT_STREQ(r.name, "") << p;
        EXPECT_EQ(uff::findnext(&r), -1);
        EXPECT_FALSE(fs::exists("pwned")) << p;
    }
    // A metacharacter in a real name is just a character.
    uff::FindRecord r;
    ASSERT_EQ(uff::findfirst("x;*", &r, 0), 0);
    EXPECT_STREQ(r.name, "x;y.uff");
    EXPECT_EQ(r.size, 131);
    EXPECT_EQ(uff::findnext(&r), -1);
}

TEST_F(ListingTest, ListingFileThatCannotBeMade) {
    vMake("a.uff", 130);
    // A directory of that name keeps the listing file from being created, so the search fails with
    // -1 although a.uff would match.
    fs::create_directory("findfirst");
    uff::FindRecord r;
    EXPECT_EQ(uff::findfirst("*.uff", &r, 0), -1);
    EXPECT_STREQ(r.name, "");
    EXPECT_EQ(uff::findnext(&r), -1);
}

}  // namespace
