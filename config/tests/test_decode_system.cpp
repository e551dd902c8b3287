// The identity and system-text objects: what each puts into the model and
// what its report shows.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "front/console.hpp"
#include "build/writers.hpp"
#include "front/front.hpp"
#include "model/model.hpp"
#include "saltrune/files/uff_format.hpp"
#include "uff_builder.hpp"

namespace {

using uff_test::Obj;
using Bytes = std::vector<uint8_t>;

// Copies raw bytes with no terminator and no bounds check, so the caller must size the buffer
// first. A text that fills its field exactly runs straight into the next field, which some tests
// rely on.
void vPut(Bytes& b, size_t off, const std::string& s) { std::memcpy(&b[off], s.data(), s.size()); }
// Writes the low byte first whatever the host's byte order: 513 is 0x0201 and lands as 01 02.
void vPut16(Bytes& b, size_t off, uint16_t v) {
    b[off] = static_cast<uint8_t>(v);
    b[off + 1] = static_cast<uint8_t>(v >> 8);
}
void vPut32(Bytes& b, size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The 40-byte identity record.
Bytes vShort(uint16_t num, const std::string& name, const std::string& login, const std::string& pass, uint8_t date) {
    // The fields lie back to back: number at 0, name at 2 (14 bytes), login at 16 (14), password
    // at 30 (9) and the date byte at 39. The substr calls cut each text to its field, so a name of
    // 14 characters has no NUL after it, and a shorter one is padded by the zero fill.
    Bytes b(40, 0);
    vPut16(b, 0, num);
    vPut(b, 2, name.substr(0, 14));
    vPut(b, 16, login.substr(0, 14));
    vPut(b, 30, pass.substr(0, 9));
    b[39] = date;
    return b;
}

// Appends a 32-bit length and the banner bytes to either identity record. A negative announced
// stands for the real length; a value from 0 up is written as it is, so a test can make the length
// disagree with the bytes that follow. The record is taken by value, so the caller's copy stays
// without a banner.
Bytes vWithBanner(Bytes rec, const std::string& banner, long announced = -1) {
    const size_t at = rec.size();
    rec.resize(at + 4 + banner.size());
    vPut32(rec, at, static_cast<uint32_t>(announced < 0 ? static_cast<long>(banner.size()) : announced));
    vPut(rec, at + 4, banner);
    return rec;
}

// The long identity record (155 bytes).
Bytes vLong(uint16_t num, const std::string& name, const std::string& login, const std::string& pass, uint8_t date) {
    // The same order of fields as the short record with a name of 129 bytes, so the login moves to
    // 131, the password to 145 and the date byte to 154, the last of the 155.
    Bytes b(155, 0);
    vPut16(b, 0, num);
    vPut(b, 2, name.substr(0, 129));
    vPut(b, 131, login.substr(0, 14));
    vPut(b, 145, pass.substr(0, 9));
    b[154] = date;
    return b;
}

// Builds a table of index and manager pairs, 8 bytes each, behind a 32-bit size. The size counts
// bytes, not records: four pairs announce 32. As with the banner, a negative announced means the
// true size.
Bytes vLinuxSys(const std::vector<std::pair<uint32_t, uint32_t>>& recs, long announced = -1) {
    Bytes b(4 + 8 * recs.size(), 0);
    vPut32(b, 0, static_cast<uint32_t>(announced < 0 ? static_cast<long>(8 * recs.size()) : announced));
    for (size_t i = 0; i < recs.size(); ++i) {
        vPut32(b, 4 + 8 * i, recs[i].first);
        vPut32(b, 8 + 8 * i, recs[i].second);
    }
    return b;
}

// Builds 554-byte records behind a 32-bit byte count, with the name at offset 0 of a record and
// the value at 41. Unlike the other builders, announced is written as given even when negative,
// because a negative count is one of the cases under test.
Bytes vGlobal(int records, int32_t announced, size_t extra = 0) {
    Bytes b(4 + 554 * static_cast<size_t>(records) + extra, 0);
    vPut32(b, 0, static_cast<uint32_t>(announced));
    for (int i = 0; i < records; ++i) {
        vPut(b, 4 + 554 * static_cast<size_t>(i), "NAME" + std::to_string(i));
        vPut(b, 4 + 554 * static_cast<size_t>(i) + 41, "value " + std::to_string(i));
    }
    return b;
}

// One rule as the tests spell it. The report turns the restrict mark 'e' into Equal2Lvl, '!' into
// !EqualLvl and 'n' into None, and prints another character as ?char=x?. In syslog.conf the same
// three marks become ".=", ".!=" and a plain ".".
struct SysRule {
    const char* facility;
    char restrict;
    const char* level;
    const char* output;
};
Bytes vSysLog(uint8_t prepend, const std::vector<SysRule>& rules, long announced = -1) {
    // Six bytes come first: the prepend byte at 0, a zero byte, and the table size in bytes at 2.
    // Each rule then takes 162 bytes, so two rules announce 324.
    Bytes b(6 + 162 * rules.size(), 0);
    b[0] = prepend;
    vPut32(b, 2, static_cast<uint32_t>(announced < 0 ? static_cast<long>(162 * rules.size()) : announced));
    for (size_t i = 0; i < rules.size(); ++i) {
        // Within a record the facility starts at 0, the restrict mark at 16, the level at 18 and
        // the output at 34. The texts are not cut here, so a facility or level over 16 characters
        // would run into what follows it.
        const size_t r = 6 + 162 * i;
        vPut(b, r, rules[i].facility);
        b[r + 16] = static_cast<uint8_t>(rules[i].restrict);
        vPut(b, r + 18, rules[i].level);
        vPut(b, r + 34, rules[i].output);
    }
    return b;
}

// Runs objects through the whole parser and keeps the two streams they write to. Table-driven
// tests call SetUp and TearDown themselves once per row, on top of the calls the framework makes,
// so both must stand being called twice in a row.
struct SystemTest : ::testing::Test {
    Bytes image;  // the model points into it
    std::FILE* out = nullptr;
    std::FILE* dbg = nullptr;

    void SetUp() override {
        uff::vResetModel();
        uff::S = uff::Settings{};
        uff::SetPrintLevel(0);
        // A file can still be open here, because a test that loops calls SetUp again after the
        // framework's own call. Closing it first avoids a leaked stream per row.
        if (out) std::fclose(out);
        out = std::tmpfile();
        if (dbg) std::fclose(dbg);
        dbg = std::tmpfile();
        // This has to follow the reset of the settings, which would otherwise wipe the debug
        // stream again.
        uff::S.pDbg = dbg;
    }
    void TearDown() override {
        uff::vConsoleFds(STDIN_FILENO, STDOUT_FILENO);
        // The settings are reset before the files are closed, so pDbg does not go on pointing at a
        // closed stream.
        uff::S = uff::Settings{};
        uff::vResetModel();
        uff::SetPrintLevel(0);
        if (out) std::fclose(out);
        if (dbg) std::fclose(dbg);
        // The null pointers make the framework's final TearDown harmless after a loop whose last
        // row has already closed both files.
        out = dbg = nullptr;
    }
    // The objects, then two small fillers so that the count is legal.
    std::string sRun(const std::vector<Obj>& objs) {
        std::vector<Obj> all = objs;
        all.push_back({"zz8", {0}});
        all.push_back({"zz9", {0}});
        const Bytes file = uff_test::vBuildUff(all);
        image = file;
        // The 100 bytes of 0xEE lie behind the file while the parser is told the size without
        // them. A read past the last object then meets a recognisable filler instead of the zeros
        // that would pass for empty fields.
        image.resize(file.size() + 100, 0xEE);
        // The console goes to the temporary file for the length of the parse only, so the test
        // framework's own messages stay out of the captured report. A parse result of 0 is
        // expected for damaged objects as well: their faults appear as ERROR lines in the report.
        uff::vConsoleFds(STDIN_FILENO, fileno(out));
        EXPECT_EQ(uff::ParseUff(image.data(), file.size(), static_cast<uint32_t>(all.size())), 0);
        uff::vConsoleFds(STDIN_FILENO, STDOUT_FILENO);
        return sRead(out);
    }
    static std::string sRead(std::FILE* f) {
        // The text is read through the descriptor, so whatever stdio still buffers must be pushed
        // out first. Reading to the end also leaves the file position at the end, where later
        // output continues.
        std::fflush(f);
        std::string s;
        char buf[4096];
        ::lseek(fileno(f), 0, SEEK_SET);
        for (ssize_t k; (k = ::read(fileno(f), buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(k));
        return s;
    }
    std::string sDbg() { return sRead(dbg); }
    // The object bytes as the walk left them.
    const uint8_t* pObject(size_t i) {
        // Takes the data offset of object i from byte 16 of its directory entry. The copy through
        // memcpy avoids an unaligned read. The pointer leads into image, so the next sRun makes it
        // stale, and i is not checked against the number of objects.
        uint32_t off;
        std::memcpy(&off, image.data() + saltrune::UFF_HEADER_SIZE + i * saltrune::UFF_ENTRY_SIZE + 16, 4);
        return image.data() + off;
    }
};

bool bHas(const std::string& s, const std::string& what) { return s.find(what) != std::string::npos; }

// An empty or blank login falls back to "user", and blanks inside either text are removed, so "op
// 1" becomes "op1". A password with nothing left after that locks the account. The last row fills
// both fields to their full 14 and 9 characters, with no NUL between login and password.
TEST_F(SystemTest, AccountFields) {
    const struct {
        const char* what;
        std::string login, pass;
        const char* wantLogin;
        const char* wantPass;
        bool locked;
        const char* shown;
    } cases[] = {
        {"empty login and password", "", "", "user", "", true, "Password    : (none: account locked)"},
        {"blank login", "   ", "pw", "user", "pw", false, "Password    : ********"},
        {"blanks removed", "op 1", "s e cret", "op1", "secret", false, "User Name   : op1"},
        {"blank password", "op", "    ", "op", "", true, "(none: account locked)"},
        {"full fields", "abcdefghijklmn", "123456789", "abcdefghijklmn", "123456789", false, "********"},
    };
    for (const auto& c : cases) {
        SetUp();
        const std::string s = sRun({{"system", vShort(1, "U", c.login, c.pass, 0)}});
        EXPECT_EQ(uff::M.sys._sLogin, c.wantLogin) << c.what;
        EXPECT_EQ(uff::M.sys._sPasswd, c.wantPass) << c.what;
        EXPECT_EQ(uff::M.sys.bAccountLocked, c.locked) << c.what;
        EXPECT_TRUE(bHas(s, c.shown)) << c.what << s;
        EXPECT_TRUE(bHas(s, "\n  User Name   : " + std::string(c.wantLogin))) << c.what;
        // The empty password must be skipped, since find reports an empty string as present in
        // every text and the check below would then fail for the locked accounts.
        if (!std::string(c.wantPass).empty()) {
            EXPECT_FALSE(bHas(s, c.wantPass)) << c.what << ": never in clear";
        }
        TearDown();
    }
}

// Values 0 and 1 choose one of the two date formats and leave _TimeZone at 0. From 2 on the byte
// is reported as a number and stored in _TimeZone unchanged.
TEST_F(SystemTest, DateByte) {
    const struct { uint8_t date; const char* line; uint8_t tz; } cases[] = {
        {0, "\n  Date Format : mm/dd/yy", 0},
        {1, "\n  Date Format : dd/mm/yy", 0},
        {2, "\n  Date Enumer : 2", 2},
        {7, "\n  Date Enumer : 7", 7},
    };
    for (const auto& c : cases) {
        SetUp();
        const std::string s = sRun({{"system", vShort(1, "U", "op", "pw", c.date)}});
        EXPECT_TRUE(bHas(s, c.line)) << int(c.date) << s;
        EXPECT_EQ(uff::M.sys._TimeZone, c.tz) << int(c.date);
        TearDown();
    }
}

TEST_F(SystemTest, ReportCaptionsAndHeader) {
    // 513 has different low and high bytes, so reading them in the wrong order would give 258. The
    // offset 188 belongs to a file of three objects, this one and the two fillers of sRun, so it
    // depends on how many fillers sRun adds.
    std::string s = sRun({{"Orlo", vShort(513, "Unit A", "op", "pw", 0)}});
    EXPECT_TRUE(bHas(s, "\n\n@@Orlo@@      40 bytes @ 188"));
    EXPECT_TRUE(bHas(s, "\n  Orlo Number : 513"));
    EXPECT_TRUE(bHas(s, "\n  Orlo Name   : Unit A"));
    EXPECT_EQ(uff::M.sys.SaltruneSys.number, 513u);
    // A fresh model and console for the second object, so that its captions cannot be confused
    // with those of the first report.
    TearDown();
    SetUp();
    // A banner of a single byte is enough to change the captions from Orlo to Linux, although the
    // identity record itself is still the 40-byte form.
    s = sRun({{"system", vWithBanner(vShort(9, "Unit", "op", "pw", 0), "x")}});
    EXPECT_TRUE(bHas(s, "\n  Linux Number : 9"));
    EXPECT_TRUE(bHas(s, "\n  Linux Name  : Unit"));
}

// The model stores the name with underscores in place of blanks for each of these customers. The
// customer name only decides which spelling the report shows, and it is compared with regard to
// case.
TEST_F(SystemTest, UnitName) {
    const struct { const char* customer; const char* shown; const char* stored; bool objectChanged; } cases[] = {
        {"", "Orlo Name   : North Pump 3", "North_Pump_3", false},
        {"Vorn_Holt", "Orlo Name   : North_Pump_3", "North_Pump_3", false},  // shown so, the object left alone
        {"vorn_holt", "Orlo Name   : North Pump 3", "North_Pump_3", false},  // exact name only
    };
    for (const auto& c : cases) {
        SetUp();
        uff::S._sCustomer = c.customer;
        const std::string s = sRun({{"system", vShort(3, "North Pump 3", "op", "pw", 0)}});
        EXPECT_TRUE(bHas(s, c.shown)) << c.customer << s;
        EXPECT_STREQ(uff::M.sys.SaltruneSys.name, c.stored) << c.customer;
        // The name starts at byte 2 of the record. Its 12 characters leave two zero bytes in the
        // 14-byte field, which is why it can be read as a C string here.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(pObject(0)) + 2), c.objectChanged ? "North_Pump_3" : "North Pump 3");
        TearDown();
    }
}

TEST_F(SystemTest, NameFieldNeverRunsIntoTheNextField) {
    // 14 characters with no NUL, then the login right behind.
    sRun({{"system", vShort(3, "ABCDEFGHIJKLMN", "op", "pw", 0)}});
    // With no zero byte in the field, a plain string copy would go on into the login and give
    // "ABCDEFGHIJKLMNop".
    EXPECT_STREQ(uff::M.sys.SaltruneSys.name, "ABCDEFGHIJKLMN");
}

TEST_F(SystemTest, ShortObjectGetsOnlyWhatItHolds) {
    Bytes b = vShort(77, "Unit Name", "op", "pw", 5);
    // Eight bytes leave "Unit N" of the name, which the model holds as "Unit_N". The login,
    // password and date bytes are gone, so the login takes its default, the account is locked, and
    // the date value 5 must not show up in _TimeZone or in a Date line.
    b.resize(8);  // number and six name characters
    const std::string s = sRun({{"system", b}});
    EXPECT_EQ(uff::M.sys.SaltruneSys.number, 77u);
    EXPECT_STREQ(uff::M.sys.SaltruneSys.name, "Unit_N");
    EXPECT_EQ(uff::M.sys._sLogin, "user");
    EXPECT_TRUE(uff::M.sys.bAccountLocked);
    EXPECT_EQ(uff::M.sys._TimeZone, 0);
    EXPECT_FALSE(bHas(s, "Date "));
    EXPECT_TRUE(bHas(s, "ERROR: @@system@@ holds 8 of the 40 bytes"));
    // The same message is expected on the debug stream, so a damaged object is recorded there as
    // well as on the console.
    EXPECT_TRUE(bHas(sDbg(), "ERROR: @@system@@ holds 8 of the 40 bytes"));
}

// NUL bytes separate the banner lines. A run of them gives one line break, leading ones give none,
// and text without a closing NUL gets no break, so "A", two NULs, "B" and a NUL become "A\nB\n".
// The byte strings are built with an explicit length because a plain literal would stop at its
// first NUL.
TEST_F(SystemTest, Banner) {
    const struct { std::string bytes; long announced; const char* signon; bool error; } cases[] = {
        {std::string("A\0\0B\0", 5), -1, "A\nB\n", false},
        {std::string("\0\0Hi", 4), -1, "Hi", false},
        {std::string("L1\0L2\0\0\0", 8), -1, "L1\nL2\n", false},
        {std::string("AB\0", 3), 300, "AB\n", true},  // longer than the object
        {std::string("AB\0CD", 5), 3, "AB\n", false},  // only the announced bytes
    };
    for (const auto& c : cases) {
        SetUp();
        // A length of 300 over 3 real bytes is reported and the 3 bytes are used. A length of 3
        // over 5 real bytes is no error: the last two are simply not part of the banner.
        const std::string s = sRun({{"system", vWithBanner(vShort(1, "U", "op", "pw", 0), c.bytes, c.announced)}});
        EXPECT_EQ(uff::M.sys._pSignon, c.signon) << c.bytes.size();
        EXPECT_EQ(bHas(s, "ERROR: @@system@@ banner"), c.error) << c.bytes.size();
        TearDown();
    }
}

TEST_F(SystemTest, BannerLengthCutOff) {
    Bytes b = vShort(1, "U", "op", "pw", 0);
    // 42 bytes are the full record and two of the four bytes of the banner length, so no length
    // can be read and the banner stays empty.
    b.resize(42);
    const std::string s = sRun({{"system", b}});
    EXPECT_TRUE(bHas(s, "ERROR: @@system@@ ends inside its banner length"));
    EXPECT_TRUE(uff::M.sys._pSignon.empty());
}

TEST_F(SystemTest, LxSystemSizes) {
    // 100 bytes: neither form.
    Bytes mid(100, 0);
    // 40000 does not fit a signed 16-bit number, so this also shows that the unit number is read
    // as unsigned. Of an object that is neither 40 nor 155 bytes, the number and the name are
    // used, while login and password take their empty-field defaults.
    vPut16(mid, 0, 40000);
    vPut(mid, 2, "Odd Size");
    std::string s = sRun({{"lxsystem", mid}});
    EXPECT_TRUE(bHas(s, "\n  Wrong Linux Number : 40000"));
    EXPECT_EQ(uff::M.sys.SaltruneSys.number, 40000u);
    EXPECT_STREQ(uff::M.sys.SaltruneSys.name, "Odd_Size");
    EXPECT_EQ(uff::M.sys._sLogin, "user");
    EXPECT_TRUE(uff::M.sys._sPasswd.empty());
    EXPECT_TRUE(uff::M.sys.bAccountLocked);
    // The long name keeps its blanks, while the short name in the line above it has underscores.
    EXPECT_EQ(uff::M.sys._pLongSaltruneName, "Odd Size");
    TearDown();

    // 40 bytes: the short record.
    SetUp();
    s = sRun({{"lxsystem", vShort(12, "ABCDEFGHIJKLMN", "op", "pw", 4)}});
    EXPECT_TRUE(bHas(s, "\n  Orlo Number : 12"));
    EXPECT_STREQ(uff::M.sys.SaltruneSys.name, "ABCDEFGHIJKLMN");
    EXPECT_EQ(uff::M.sys._pLongSaltruneName, "ABCDEFGHIJKLMN");
    EXPECT_EQ(uff::M.sys._sLogin, "op");
    EXPECT_EQ(uff::M.sys._TimeZone, 4);
    TearDown();

    // A few bytes: nothing read past the object.
    SetUp();
    // Two bytes of number and one of name: the name must end after "Z" although the object has no
    // NUL to stop at.
    s = sRun({{"lxsystem", Bytes{1, 0, 'Z'}}});
    EXPECT_TRUE(bHas(s, "\n  Wrong Linux Number : 1"));
    EXPECT_STREQ(uff::M.sys.SaltruneSys.name, "Z");
}

TEST_F(SystemTest, LxSystemLongForm) {
    const std::string longName = "A Very Long Unit Name Of Forty Chars Here";
    // Guards the test itself: the model's short name holds 31 characters, and only a longer name
    // shows the cut. This one has 41.
    ASSERT_GT(longName.size(), 31u);
    Bytes b = vWithBanner(vLong(2024, longName, "tech", "", 9), std::string("AB\0C\0", 5));
    const std::string s = sRun({{"LxSystem", b}});
    EXPECT_EQ(uff::M.sys.SaltruneSys.number, 2024u);
    // The first 31 characters with blanks turned into underscores, while the uncut text is kept in
    // _pLongSaltruneName.
    EXPECT_STREQ(uff::M.sys.SaltruneSys.name, "A_Very_Long_Unit_Name_Of_Forty_");
    EXPECT_EQ(uff::M.sys._pLongSaltruneName, longName);
    EXPECT_EQ(uff::M.sys._sLogin, "tech");
    EXPECT_TRUE(uff::M.sys.bAccountLocked);
    EXPECT_EQ(uff::M.sys._TimeZone, 9);
    EXPECT_EQ(uff::M.sys._pSignon, "AB\nC\n");
    EXPECT_TRUE(bHas(s, "\n  Orlo Number : 2024"));
    EXPECT_TRUE(bHas(s, "\n  Orlo Name   : " + longName));
    EXPECT_TRUE(bHas(s, "\n  Password    : (none: account locked)"));
    EXPECT_TRUE(bHas(s, "\n  Date Enumer : 9"));
    EXPECT_TRUE(bHas(s, "\n  Linux Banner: 5 bytes\n\r"));
    // The report prints each NUL of the banner as its position in angle brackets followed by a
    // line break. In "AB", NUL, "C", NUL these are positions 2 and 4.
    EXPECT_TRUE(bHas(s, "AB<2>\n C<4>\n "));
}

TEST_F(SystemTest, LxSystemLongFormWithoutBanner) {
    // The object ends with its date byte at 155, so there is no banner length to read. That is a
    // legal form, unlike the 42-byte short record that stops inside the length.
    const std::string s = sRun({{"lxsystem", vLong(5, "Unit", "op", "pw", 1)}});
    EXPECT_STREQ(uff::M.sys.SaltruneSys.name, "Unit");
    EXPECT_EQ(uff::M.sys._sPasswd, "pw");
    EXPECT_FALSE(uff::M.sys.bAccountLocked);
    EXPECT_TRUE(bHas(s, "\n  Date Format : dd/mm/yy"));
    EXPECT_FALSE(bHas(s, "Linux Banner"));
    EXPECT_TRUE(uff::M.sys._pSignon.empty());
}

TEST_F(SystemTest, LinuxSys) {
    // A manager value of 0 is reported as Guru Managed, and both 1 and 7 as Vantrel Managed. Index
    // 24 still has a caption of its own, while 25 is shown as unknown but stays in the model.
    std::string s = sRun({{"linuxsys", vLinuxSys({{0, 0}, {13, 1}, {24, 0}, {25, 7}})}});
    ASSERT_EQ(uff::M.sys.linSys.size(), 4u);
    EXPECT_EQ(uff::M.sys.linSys[1].uIndex, 13u);
    EXPECT_EQ(uff::M.sys.linSys[1].uManager, 1u);
    EXPECT_EQ(uff::M.sys.linSys[3].uIndex, 25u);
    EXPECT_TRUE(bHas(s, "\n  Hostname             : Guru Managed"));
    EXPECT_TRUE(bHas(s, "\n  NTP                  : Vantrel Managed"));
    EXPECT_TRUE(bHas(s, "\n  Param24              : Guru Managed"));
    EXPECT_TRUE(bHas(s, "\n  Unknown(25)          : Vantrel Managed"));
    TearDown();

    // A table size beyond the object: the records that are there.
    SetUp();
    // 800 bytes would be 100 records, but the object holds 16 bytes behind the size, so two
    // records are used.
    s = sRun({{"linuxsys", vLinuxSys({{1, 1}, {2, 1}}, 800)}});
    EXPECT_EQ(uff::M.sys.linSys.size(), 2u);
    EXPECT_TRUE(bHas(s, "ERROR: @@linuxsys@@ table of 800 bytes"));
    EXPECT_TRUE(bHas(sDbg(), "ERROR: @@linuxsys@@"));
    uint32_t stored;
    std::memcpy(&stored, pObject(0), 4);
    EXPECT_EQ(stored, 800u) << "the object stays as loaded; the model keeps what is used";
    // Counts capital M over the whole output, so a caption or message with another capital M would
    // break this check without any change in the table.
    EXPECT_EQ(std::count(s.begin(), s.end(), 'M'), 2) << s;  // two "Managed" lines
}

// Only whole 554-byte records that lie inside the object count. 2216 announces four records where
// two exist, 600 holds one record and 46 bytes over, and -5 gives none even though a record is
// there.
TEST_F(SystemTest, GlobalText) {
    const struct { const char* what; Bytes obj; uint16_t used; int lines; bool error; } cases[] = {
        {"empty", vGlobal(0, 0), 0, 0, false},
        {"two records", vGlobal(2, 1108), 1108, 2, false},
        {"count beyond the object", vGlobal(2, 2216), 1108, 2, true},
        {"part record", vGlobal(2, 600), 554, 1, true},
        {"negative", vGlobal(1, -5), 0, 0, true},
    };
    for (const auto& c : cases) {
        SetUp();
        const std::string s = sRun({{"global.txt", c.obj}});
        EXPECT_EQ(uff::M.sys.globalText.size() * 554, c.used) << c.what;
        for (size_t i = 0; i < uff::M.sys.globalText.size(); ++i)
            EXPECT_EQ(uff::M.sys.globalText[i].sName + "=" + uff::M.sys.globalText[i].sValue,
                      "NAME" + std::to_string(i) + "=value " + std::to_string(i))
                << c.what;
        // The heading shows the announced number, wrong or not, twice. It is read back from the
        // object of the case, so the expected text follows the table above.
        int32_t b;
        std::memcpy(&b, c.obj.data(), 4);
        EXPECT_TRUE(bHas(s, "\n\n  Global Replacement Text [" + std::to_string(b) + "/" + std::to_string(b) + "] bytes\n\n"))
            << c.what;
        // Both possible lines are checked in each case, so a record beyond the usable ones must be
        // absent and not merely uncounted.
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(bHas(s, "NAME" + std::to_string(i) + "=value " + std::to_string(i) + "\n"), i < c.lines) << c.what << i;
        EXPECT_TRUE(bHas(s, "\n========================\n")) << c.what;
        EXPECT_EQ(bHas(s, "ERROR: @@global.txt@@"), c.error) << c.what;
        TearDown();
    }
}

TEST_F(SystemTest, SysLog) {
    const std::vector<SysRule> rules = {{"kern", 'e', "info", "/var/log/kern"}, {"local1", '!', "debug", "|/tmp/fifo"}};
    std::string s = sRun({{"syslog.conf", vSysLog(1, rules)}});
    EXPECT_EQ(uff::M.sys._lSysLogSize, 324u);
    EXPECT_EQ(uff::M.sys._wSysLogPrepend, 1);
    ASSERT_EQ(uff::M.sys.sysLog.size(), 2u);
    EXPECT_EQ(uff::M.sys.sysLog[1].sFacility, "local1");
    EXPECT_EQ(uff::M.sys.sysLog[1].abRestrict[0], '!');
    EXPECT_EQ(uff::M.sys.sysLog[1].sOutput, "|/tmp/fifo");
    EXPECT_TRUE(bHas(s, "\n   Table Size=324 bytes"));
    EXPECT_TRUE(bHas(s, "\n  Prepend Default : YES"));
    EXPECT_TRUE(bHas(s, "\n  Facility Restrict  Level   Output"));
    EXPECT_TRUE(bHas(s, "\n  ======== ========= =====   ======"));
    // The expected rows are padded with the column widths of the report (8, 7 and 32), so a
    // changed width shows up here.
    char line[128];
    std::snprintf(line, sizeof line, "\n  %-8s Equal2Lvl %-7s %-32s", "kern", "info", "/var/log/kern");
    EXPECT_TRUE(bHas(s, line)) << s;
    std::snprintf(line, sizeof line, "\n  %-8s !EqualLvl %-7s %-32s", "local1", "debug", "|/tmp/fifo");
    EXPECT_TRUE(bHas(s, line)) << s;
    TearDown();

    SetUp();
    s = sRun({{"syslog.conf", vSysLog(0, {{"user", 'n', "err", "a"}, {"mail", 'x', "warn", "b"}})}});
    EXPECT_TRUE(bHas(s, "\n  Prepend Default : NO"));
    EXPECT_TRUE(bHas(s, "user     None      err"));
    EXPECT_TRUE(bHas(s, "mail     ?char=x? warn"));
    TearDown();

    // A table that says more than the object holds.
    SetUp();
    s = sRun({{"syslog.conf", vSysLog(0, rules, 162 * 5)}});
    // The model holds the size in use, 2 x 162 = 324, and not the 810 the object announced for
    // five records.
    EXPECT_EQ(uff::M.sys._lSysLogSize, 324u);
    EXPECT_TRUE(bHas(s, "ERROR: @@syslog.conf@@ syslog table of 810 bytes, 2 records used"));
    EXPECT_TRUE(bHas(sDbg(), "ERROR: @@syslog.conf@@"));
    // Of the two rules only the second has a '|' in its output, and the rest of the report must
    // not use that character either.
    EXPECT_EQ(std::count(s.begin(), s.end(), '|'), 1) << "two records, no more";
}

// syslog.conf: one line per output, at the place of its first rule; an
// output of any text keeps its line (no marker text in the outputs).
TEST_F(SystemTest, SysLogFile) {
    // In the first row, rules one and three share an output, so they are joined on the line of the
    // first: "kern.=info;user.err". The rule between them keeps its own line after that. The body
    // is compared together with the header and end mark that the test adds around it.
    struct Case {
        const char* what;
        uint8_t prepend;
        bool moltraze;
        std::vector<SysRule> rules;
        const char* body;  // after the default entries
        bool bLoggerOutputs = true;  // every output is one a system logger takes
    } const cases[] = {
        {"one output shared, restriction marks", 0, false,
         {{"kern", 'e', "info", "/var/log/k"}, {"mail", '!', "debug", "/var/log/m"}, {"user", 'n', "err", "/var/log/k"}},
         "kern.=info;user.err \t/var/log/k\nmail.!=debug \t/var/log/m\n"},
        {"outputs holding the old marker text", 0, false,
         {{"user", 'n', "err", "/var/log/zzzz"}, {"mail", 'n', "warn", "zzzzz"}, {"lpr", 'e', "info", "/var/log/zzzz"}},
         "user.err;lpr.=info \t/var/log/zzzz\nmail.warn \tzzzzz\n", false},
        {"default entries", 1, false, {{"daemon", 'n', "notice", "/var/log/d"}}, "daemon.notice \t/var/log/d\n"},
        {"default entries, other fifo", 1, true, {}, ""},
    };
    const std::string dir = testing::TempDir() + "/syslog_file";
    std::filesystem::create_directories(dir);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        if (c.moltraze) uff::S._alCustFlags[uff::OPT_MOLTRAZE_400] = 1;
        sRun({{"syslog.conf", vSysLog(c.prepend, c.rules)}});
        // A copy of the rules from before the write. Joining rules by output must not alter the
        // model, which the loop at the end of the case compares output by output.
        const auto before = uff::M.sys.sysLog;
        uff::vWriteSysLog(dir, nullptr);
        std::ifstream in(dir + "/syslog.conf");
        std::stringstream text;
        text << in.rdbuf();
        std::string expect = "# syslog.conf created by Vantrel SysLog object\n\n";
        // The default entries appear only when the prepend byte is set, and the option flag
        // changes just the fifo path on their last line.
        if (c.prepend) {
            expect += "kern.info\t\t/var/log/kernel\n*.none\t\t/dev/console\n\nauth,authpriv.*\t\t/var/log/auth.log\n"
                      "*.*;auth,authpriv.none;local1.none\t\t/var/log/messages\nuser.*\t\t/var/log/user.log\n\n"
                      "*.emerg\t\t*\n\nlocal1.*\t|/tmp/";
            expect += c.moltraze ? "moltraze/MoltrazeFifo" : "saltrune/SaltruneFifo";
            expect += "\n\n# End of Default Entries\n\n";
        }
        expect += c.body;
        expect += "\n# End of config\n";
        EXPECT_EQ(text.str(), expect);
        ASSERT_EQ(uff::M.sys.sysLog.size(), before.size());
        for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(uff::M.sys.sysLog[i].sOutput, before[i].sOutput);
        // The system logger itself judges the file when it is installed; rsyslog
        // only warns about the classic "*" (all users) action of the default
        // entries, so that one line is given in its newer spelling for the check.
        for (const char* bin : {"/usr/sbin/rsyslogd", "/sbin/rsyslogd"}) {
            // The check depends on what the machine has installed: without rsyslogd at either
            // path, only the text comparison above counts. The break further down keeps it to one
            // run when both paths exist.
            if (!c.bLoggerOutputs || ::access(bin, X_OK) != 0) continue;
            std::string judged = text.str();
            const std::string wall = "*.emerg\t\t*\n";
            if (const size_t at = judged.find(wall); at != std::string::npos)
                judged.replace(at, wall.size(), "*.emerg\t\t:omusrmsg:*\n");
            const std::string file = dir + "/judged.conf";
            std::ofstream(file) << judged;
            // With -N1 rsyslogd checks the configuration and exits without starting to log, so the
            // exit status is the verdict.
            const std::string cmd = std::string(bin) + " -N1 -f " + file + " >/dev/null 2>&1";
            EXPECT_EQ(std::system(cmd.c_str()), 0) << judged;
            break;
        }
        TearDown();
    }
}

// The model does not depend on the print level or the abbreviated report.
TEST_F(SystemTest, ModelIndependentOfReportLevel) {
    // The defaulted comparison covers each field, so a new field takes part without further code.
    // The values are filled in by position, and two neighbouring strings in the wrong order would
    // still compile.
    struct Snap {
        std::string sys, login, pass, signon, longName, objects;
        uint32_t number;
        bool locked;
        uint8_t tz;
        uint16_t linsys, global, prepend;
        uint32_t syslog;
        bool operator==(const Snap&) const = default;
    };
    // Both identity objects are present, and the later one decides the shared fields. That is why
    // the banner expected at the end is "X\n" and not the "Hi" of the first object.
    const std::vector<Obj> objs = {
        {"System", vWithBanner(vShort(8, "Pump Two", "op", "", 3), std::string("Hi\0", 3))},
        {"lxsystem", vWithBanner(vLong(8, "Pump Two Long", "op", "pw", 0), std::string("X\0", 2))},
        {"linuxsys", vLinuxSys({{0, 1}, {30, 0}})},
        {"global.txt", vGlobal(1, 554)},
        {"syslog.conf", vSysLog(1, {{"kern", 'e', "info", "x"}})},
    };
    const struct { int8_t abbr; int level; } levels[] = {{0, 0}, {1, 1}, {15, 15}, {1, 15}, {0, 14}};
    std::vector<Snap> snaps;
    for (const auto& l : levels) {
        SetUp();
        // This customer makes the report show the name differently, which is the kind of
        // report-only change that must not reach the model or the object.
        uff::S._sCustomer = "Vorn_Holt";
        uff::S.AbbrOut = l.abbr;
        uff::SetPrintLevel(l.level);
        sRun(objs);
        // The whole image is part of the snapshot, so a report that altered object bytes at only
        // some of the levels would be caught too.
        snaps.push_back({uff::M.sys.SaltruneSys.name, uff::M.sys._sLogin, uff::M.sys._sPasswd, uff::M.sys._pSignon,
                         uff::M.sys._pLongSaltruneName, std::string(image.begin(), image.end()), uff::M.sys.SaltruneSys.number,
                         uff::M.sys.bAccountLocked, uff::M.sys._TimeZone, static_cast<uint16_t>(uff::M.sys.linSys.size()),
                         static_cast<uint16_t>(uff::M.sys.globalText.size() * 554),
                         uff::M.sys._wSysLogPrepend, uff::M.sys._lSysLogSize});
        TearDown();
    }
    for (size_t i = 1; i < snaps.size(); ++i) EXPECT_TRUE(snaps[i] == snaps[0]) << i;
    // Equal snapshots could also all be empty. These two values show that the objects were really
    // decoded.
    EXPECT_EQ(snaps[0].signon, "X\n");
    EXPECT_EQ(snaps[0].linsys, 2);
}

}  // namespace
