/*
 * Checks that preparing a work folder empties exactly that folder and that file access through it
 * stays inside. The fixture builds a scratch tree with two parts: "outside", whose files must
 * survive, and "tmp", where each test has its "dest" prepared. Tests plant links from dest to
 * outside, run the folder's operations, then look at the real file system to see what was touched.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "convert_rig.hpp"
#include "work_folder.hpp"

namespace {

namespace fs = std::filesystem;

struct WorkFolderTest : ::testing::Test {
    void SetUp() override {
        std::string t = (fs::temp_directory_path() / "xmlimporter_XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so it needs the writable buffer of t,
        // and base can be set only afterwards.
        ASSERT_NE(::mkdtemp(t.data()), nullptr);
        base = t;
        fs::create_directories(base / "outside" / "deep");
        fs::create_directories(base / "tmp");
        vWrite(base / "outside" / "keep.txt", "precious");
        vWrite(base / "outside" / "deep" / "keep2.txt", "precious too");
    }
    void TearDown() override { fs::remove_all(base); }
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the next step looks at it.
    static void vWrite(const fs::path& p, const std::string& s) { std::ofstream(p) << s; }
    void vOutsideIntact() {
        EXPECT_TRUE(fs::exists(base / "outside" / "keep.txt"));
        EXPECT_TRUE(fs::exists(base / "outside" / "deep" / "keep2.txt"));
    }
    bool bPrepare(xmlimporter::WorkFolder& w) {
        // The messages go to sOut so that a failed ASSERT_TRUE(bPrepare(w)) can print why.
        xmlimporter_test::Capture cap;
        const bool ok = w.bPrepare((base / "tmp").string(), "dest", cap.f());
        sOut = cap.sText();
        return ok;
    }
    fs::path base;
    std::string sOut;
};

TEST_F(WorkFolderTest, RemovesTheOldFolderWithoutFollowingLinks) {
    const fs::path dest = base / "tmp" / "dest";
    fs::create_directories(dest / "sub" / "subsub");
    vWrite(dest / "a.txt", "old");
    vWrite(dest / "sub" / "subsub" / "b.txt", "old");
    // One link sits at the top and one a level down, so both the first pass and the recursion meet
    // a link, which must be unlinked and not entered.
    fs::create_directory_symlink(base / "outside", dest / "link_dir");
    fs::create_symlink(base / "outside" / "keep.txt", dest / "sub" / "link_file");
    ::chmod((dest / "sub").c_str(), 0755);

    xmlimporter::WorkFolder w;
    ASSERT_TRUE(bPrepare(w)) << sOut;
    EXPECT_TRUE(fs::is_directory(dest));
    EXPECT_TRUE(fs::is_empty(dest));
    vOutsideIntact();
}

TEST_F(WorkFolderTest, ALinkOrAFileInThePlaceOfTheFolder) {
    const fs::path dest = base / "tmp" / "dest";
    fs::create_directory_symlink(base / "outside", dest);
    {
        xmlimporter::WorkFolder w;
        ASSERT_TRUE(bPrepare(w)) << sOut;
        EXPECT_FALSE(fs::is_symlink(dest));
        EXPECT_TRUE(fs::is_directory(dest));
        // Creating a file shows where the folder's descriptor points: had it been opened through
        // the old link, "made" would appear in outside.
        ASSERT_TRUE(w.bCreate("made"));
    }
    vOutsideIntact();
    EXPECT_FALSE(fs::exists(base / "outside" / "made"));

    fs::remove_all(dest);
    vWrite(dest, "a file");
    xmlimporter::WorkFolder w;
    ASSERT_TRUE(bPrepare(w)) << sOut;
    EXPECT_TRUE(fs::is_directory(dest));

    // With no parent folder, bPrepare stops at its first open. Only the message up to the colon is
    // compared, as the rest is the system's error text.
    xmlimporter::WorkFolder missing;
    xmlimporter_test::Capture cap;
    EXPECT_FALSE(missing.bPrepare((base / "nowhere").string(), "dest", cap.f()));
    EXPECT_NE(cap.sText().find("ERROR: Could not open " + (base / "nowhere").string() + ": "), std::string::npos);
}

TEST_F(WorkFolderTest, FilesOfTheFolder) {
    xmlimporter::WorkFolder w;
    ASSERT_TRUE(bPrepare(w)) << sOut;
    const fs::path dest = base / "tmp" / "dest";
    const std::vector<uint8_t> data = {1, 2, 3};
    // The escape ends before x, which is no hex digit, so this name is the byte 0xC3 and then x.
    // It must sort last: as a signed char 0xC3 would be -61 and come before "B2".
    for (const char* name : {"b1", "B2", "\xC3x", ".dot", "a1"}) ASSERT_TRUE(w.bSave(name, data, false)) << name;
    fs::create_directory(dest / "dir");
    fs::create_symlink(base / "outside" / "keep.txt", dest / "link");
    EXPECT_EQ(w.vList(), (std::vector<std::string>{"B2", "a1", "b1", "\xC3x"}));  // bytes, no dot names, files only

    std::vector<uint8_t> back;
    ASSERT_TRUE(w.bLoad("a1", back));
    EXPECT_EQ(back, data);
    EXPECT_FALSE(w.bLoad("link", back)) << "links are not read through";
    EXPECT_FALSE(w.bLoad("none", back));
    // bLoad has to leave the errno of its failed open for the caller, which prints it with %m.
    EXPECT_EQ(errno, ENOENT);

    ASSERT_TRUE(w.bCreate("a1"));
    // back still holds the three bytes loaded before, so an empty result also proves that bLoad
    // shrinks the caller's vector.
    ASSERT_TRUE(w.bLoad("a1", back));
    EXPECT_TRUE(back.empty()) << "created empty";
    EXPECT_TRUE(w.bRemove("a1"));
    EXPECT_FALSE(fs::exists(dest / "a1"));
    EXPECT_FALSE(w.bCreate("link")) << "never written through a link";
    EXPECT_EQ(w.sPath("a1"), (dest / "a1").string());
    vOutsideIntact();
}

}  // namespace
