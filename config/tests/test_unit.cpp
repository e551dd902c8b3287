// Objects and files of the unit family: what the web poster, time, watchdog,
// refresh and route objects put into the model and print, and the bytes of
// WebPoster.1.cfg, RbeRefresher.1.cfg, KalvetNN.1.cfg and Watchdog.1.cfg,
// read back with the records their modules read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "build/writers.hpp"
#include "circuit/circuit_model.hpp"
#include "front/console.hpp"
#include "front/front.hpp"
#include "model/model.hpp"
#include "model_fixture.hpp"
#include "rtu/write_kalvet.hpp"
#include "saltrune/files/module_files.hpp"
#include "saltrune/files/plc_config.hpp"
#include "saltrune/files/rbe_refresher_config.hpp"
#include "saltrune/files/web_poster_config.hpp"
#include "uff_builder.hpp"
#include "unit/unit_writers.hpp"

namespace fs = std::filesystem;

namespace {

using uff_test::Bytes;
using uff_test::Le;
using uff_test::Obj;
using uff_test::uCount;
using namespace uff;

// Streaming s after the expectation, as the tests below do, prints the whole report when a search
// fails.
bool bHas(const std::string& s, const std::string& what) { return s.find(what) != std::string::npos; }

// Lays out a web poster object: 16-bit version, 32-bit timeout, 32-bit byte count of the table,
// then one 256-byte field per URL. With a negative announced the count is worked out, so two URLs
// give 512. Another value goes out as given, which lets a test announce 1024 over a table of 512.
Bytes vWebPoster(int16_t version, uint32_t timeout, const std::vector<std::string>& urls, long announced = -1) {
    Le b;
    b.u16(static_cast<uint16_t>(version)).u32(timeout);
    b.u32(static_cast<uint32_t>(announced < 0 ? static_cast<long>(256 * urls.size()) : announced));
    for (const std::string& u : urls) b.text(u.c_str(), 256);
    return b.b;
}

// Long form of a refresh object: three 16-bit words, then a channel and RTU pair of 4 bytes for
// each list entry. The count is written as passed and is not taken from the list, so a test can
// announce 5 pairs and supply 2.
Bytes vDumpLong(uint16_t period, uint16_t flags, uint16_t count, const std::vector<std::pair<uint16_t, uint16_t>>& rtus) {
    Le b;
    b.u16(period).u16(flags).u16(count);
    for (const auto& [ch, rtu] : rtus) b.u16(ch).u16(rtu);
    return b.b;
}

// The object is 17 bytes: two 16-bit network codes, three 32-bit times in seconds and one byte
// that selects automatic or manual failover.
Bytes vHostDb(uint16_t prime, uint16_t second, uint32_t fail, uint32_t dur, uint32_t per, uint8_t auto_) {
    return Le{}.u16(prime).u16(second).u32(fail).u32(dur).u32(per).u8(auto_).b;
}

// The tests work from two sides. Some walk raw objects and check the report and the model; others
// fill the model through the helpers here, call a writer and read its file back. M and S are the
// model and settings the tests share with the code under test, so cases in a loop have to reset or
// overwrite what an earlier case left.
class UnitTest : public uff_test::TreeFixture {
protected:
    // The object walk over the objects and two fillers, on empty streams; returns the report.
    std::string sWalk(const std::vector<Obj>& objs) {
        // Several tests walk more than once, and some check that a text is absent. Without this a
        // report from an earlier walk could satisfy or spoil such a check.
        vClearStreams();
        return TreeFixture::sWalk(objs);
    }


    // Adds an RTU straight to the model, bypassing the object walk. The node is returned so that a
    // test can spoil or complete it afterwards, such as giving it a byte count that does not fit
    // its entries.
    RtuConfigNode* pRtu(int32_t channel, int32_t address, uint32_t rbe, std::vector<TimeStampEntry> ts = {}) {
        RtuConfigNode* r = M.rtu.rtus.append();
        r->lChannel = channel;
        r->lAddress = address;
        r->uRbeEnable = rbe;
        // Counts 9 bytes per entry, so three entries give 27. It has to come before the move
        // below, after which the size of ts can no longer be relied on.
        r->uTsBytes = static_cast<uint32_t>(9 * ts.size());
        r->ts = std::move(ts);
        return r;
    }
    // The two byte counts tell the kinds of master apart: scan bytes make the channel scanned,
    // sequence bytes give it a poll sequence, and with both at 0 its RTUs get no refresh records.
    MasterNode* pMaster(int32_t channel, uint32_t scanBytes, uint32_t seqBytes) {
        MasterNode* m = M.chan.masters.append();
        m->lChannel = channel;
        m->uScanBytes = scanBytes;
        m->uSeqBytes = seqBytes;
        return m;
    }
    // A count of -1 stands for every RTU; 0 or more limits the refresh to that many pairs of the
    // push list.
    RefreshDumpNode* pDump(int32_t number, int32_t period, int32_t flagSet, int32_t count) {
        RefreshDumpNode* d = M.unit.pHeadDump.append();
        d->lNumber = number;
        d->lPeriod = period;
        d->lFlagSet = flagSet;
        d->lCount = count;
        // The node is appended by hand, so the number of dumps has to be raised here to agree with
        // the list, as it does after an object walk.
        ++M.unit.wNumDumps;
        return d;
    }
    // Reads the written file back with the record type of the refresher module and requires that
    // no byte is left over. The checks are EXPECT and not ASSERT because ASSERT returns without a
    // value, which does not compile in a function that returns one.
    saltrune::RefreshConfig xRefresher() {
        const Bytes f = vFile("RbeRefresher.1.cfg");
        saltrune::ByteReader r(f.data(), f.size());
        saltrune::RefreshConfig cfg;
        EXPECT_TRUE(cfg.bRead(r)) << "RbeRefresher.1.cfg of " << f.size() << " bytes";
        EXPECT_EQ(r.uLeft(), 0u);
        return cfg;
    }

};

// ------------------------------------------------------------------ webposter

TEST_F(UnitTest, WebPosterFlagsFromVersionAndOptions) {
    // The flags are the version widened to 32 bits with its sign, combined with 4 for the XML
    // option and 8 for the PUT option. Version 1 with both gives 1 + 4 + 8 = 0xD. Version -1
    // already has every bit set, and its mode line reads HTTP 1.1 like that of version 1.
    struct Case {
        int16_t version;
        bool xml, put;
        uint32_t flags;
        const char* mode;
    } const cases[] = {
        {0, false, false, 0x0, "HTTP 1.0"},
        {1, false, false, 0x1, "HTTP 1.1"},
        {0, true, false, 0x4, "HTTP 1.0"},
        {1, false, true, 0x9, "HTTP 1.1"},
        {1, true, true, 0xD, "HTTP 1.1"},
        {-1, false, false, 0xFFFFFFFFu, "HTTP 1.1"},  // sign-extended
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.version << " xml " << c.xml << " put " << c.put);
        // Starts each case with an empty model, since the number of web posters is expected to be
        // 1 every time round.
        vResetModel();
        S._alCustFlags[OPT_POST_XML_FILE] = c.xml;
        S._alCustFlags[OPT_HTTP_PUT_NOT_POST] = c.put;
        const std::string s = sWalk({{"webposter", vWebPoster(c.version, 2500, {"http://a/"})}});
        EXPECT_EQ(M.unit.wNumWebPoster, 1);
        EXPECT_EQ(static_cast<uint32_t>(M.unit.xWebPoster.lFlags), c.flags);
        EXPECT_TRUE(bHas(s, std::string("\n  Mode              : ") + c.mode)) << s;
    }
}

TEST_F(UnitTest, WebPosterReportCountsUrlsDown) {
    // The printed index runs down while the list keeps the order of the object. With three URLs
    // the last one is printed as URL[0] but stored as urls[2], as the checks below show.
    const std::string s = sWalk({{"webposter", vWebPoster(1, 3000, {"http://one/", "http://two/", "http://three/"})}});
    EXPECT_TRUE(bHas(s, "\n  Response Timeout  : 3000 msec")) << s;
    EXPECT_TRUE(bHas(s, "\n  Num URLs          : 3\n  URL[2] => http://one/\n  URL[1] => http://two/\n"
                        "  URL[0] => http://three/\n"))
        << s;
    // Three entries of 256 bytes.
    EXPECT_EQ(M.unit.xWebPoster.lUrlBytes, 768);
    ASSERT_EQ(M.unit.xWebPoster.urls.size(), 3u);
    EXPECT_EQ(M.unit.xWebPoster.urls[2].sUrl(), "http://three/");
    EXPECT_EQ(uCount(s, "ERROR:"), 0u);
}

// A table whose byte count the object does not hold keeps the whole entries
// inside the object and says so once.
TEST_F(UnitTest, WebPosterUrlTableCutToWholeEntries) {
    // The number of URLs kept is the smaller of what the count announces and what the object
    // holds, in whole entries. 300 announced over 512 bytes keeps 1, 1024 over 512 keeps 2, and
    // 512 over 356 keeps 1. 0xFFFFFF00 is a multiple of 256, but as a signed number it is -256, so
    // nothing is kept.
    struct Case {
        const char* what;
        Bytes obj;
        size_t urls;
        bool error;
    } const cases[] = {
        {"exact", vWebPoster(1, 10, {"u0", "u1"}), 2, false},
        {"runs past the object", vWebPoster(1, 10, {"u0", "u1"}, 1024), 2, true},
        {"not whole entries", vWebPoster(1, 10, {"u0", "u1"}, 300), 1, true},
        {"negative length", vWebPoster(1, 10, {"u0"}, 0xFFFFFF00), 0, true},
        {"part entry in the object", [] {
             Bytes b = vWebPoster(1, 10, {"u0"}, 512);
             b.resize(b.size() + 100, 'x');
             return b;
         }(), 1, true},
        {"no table", vWebPoster(1, 10, {}), 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vResetModel();
        const std::string s = sWalk({{"webposter", c.obj}});
        EXPECT_EQ(M.unit.xWebPoster.urls.size(), c.urls);
        // The stored byte count is cut along with the list, so the two agree even after an error:
        // 300 announced becomes 256.
        EXPECT_EQ(M.unit.xWebPoster.lUrlBytes, static_cast<int32_t>(256 * c.urls));
        EXPECT_EQ(uCount(s, "ERROR: @@webposter@@ URL table"), c.error ? 1u : 0u) << s;
        EXPECT_TRUE(bHas(s, "\n  Num URLs          : " + std::to_string(c.urls))) << s;
    }
}

TEST_F(UnitTest, ShortWebPosterIsNotConfigured) {
    // Version and timeout make 6 bytes; the 32-bit table length that should follow is absent, so
    // the object is refused as a whole and no web poster is counted.
    const std::string s = sWalk({{"webposter", Le{}.u16(1).u32(100).b}});
    EXPECT_EQ(M.unit.wNumWebPoster, 0);
    EXPECT_EQ(uCount(s, "ERROR: @@webposter@@ has 6 bytes"), 1u) << s;
}

// ------------------------------------------------ sntp, watchdog, wdog, hostdb

TEST_F(UnitTest, ReportOnlyObjectsAndWatchdogInterval) {
    // The sntp object starts with four address bytes, printed with three digits each, so 10
    // becomes 010. Its last word is signed: -5 is stored as 65531 and must come out as -5 hours.
    const std::string s = sWalk({
        {"sntp", Le{}.u8(10).u8(0).u8(1).u8(200).u16(4).u16(60).u16(static_cast<uint16_t>(-5)).b},
        {"watchdog", Le{}.u16(45).b},
        {"wdog", Le{}.u16(30).b},
    });
    EXPECT_TRUE(bHas(s, "\n  SNTP IP Adr : 010.000.001.200\n  Server Vers.: 4\n  Interval    : 60 minutes\n"
                        "  GMT Delta   : -5 hours"))
        << s;
    EXPECT_TRUE(bHas(s, "\n  RBE Timeout : 45 seconds")) << s;
    EXPECT_TRUE(bHas(s, "\n  Intervals     : 30 seconds")) << s;
    // Both watchdog objects carry a number of seconds. The one that has to end up in the settings
    // is the 30 of wdog, not the 45 of watchdog, and the second setting stays 0.
    EXPECT_EQ(S.xWDog[0], 30);
    EXPECT_EQ(S.xWDog[1], 0);
}

TEST_F(UnitTest, ShortWdogKeepsTheOptionFileInterval) {
    // A value set before the walk stands for one from the option file. The object has one byte
    // where the interval needs two, so the 7 must survive and not be replaced by a half-read 5.
    S.xWDog[0] = 7;
    const std::string s = sWalk({{"wdog", {5}}});
    EXPECT_EQ(S.xWDog[0], 7);
    EXPECT_EQ(uCount(s, "ERROR: @@wdog@@"), 1u) << s;
}

TEST_F(UnitTest, HostDbNetworks) {
    // Codes 0 to 4 name Ether0, Slip0, Slip1, PPP0 and PPP1, padded to the same width. A code
    // outside that range, here 7 or 9, replaces the whole line with an Unknown line, label
    // included, for the primary and the second network alike.
    struct Case {
        uint16_t prime, second;
        const char* primeLine;
        const char* secondLine;
    } const cases[] = {
        {0, 3, "\n  Primary Net.: Ether0", "\n  SecondryNet.: PPP0  "},
        {1, 2, "\n  Primary Net.: Slip0 ", "\n  SecondryNet.: Slip1 "},
        {4, 0, "\n  Primary Net.: PPP1  ", "\n  SecondryNet.: Ether0"},
        {7, 1, "\n  Unknown Net.: 7", "\n  SecondryNet.: Slip0 "},
        {2, 9, "\n  Primary Net.: Slip1 ", "\n  Unknown Net.: 9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.primeLine);
        const std::string s = sWalk({{"hostdb", vHostDb(c.prime, c.second, 60, 600, 3600, 1)}});
        EXPECT_TRUE(bHas(s, std::string(c.primeLine) + c.secondLine)) << s;
        // The line that was not chosen must be missing too: with code 7 there is no primary line,
        // and otherwise there is no unknown line for 7. The 7 is part of the searched text because
        // the last case rightly prints an unknown line for its second network.
        EXPECT_FALSE(bHas(s, c.prime == 7 ? "Primary Net." : "Unknown Net.: 7")) << s;
        EXPECT_TRUE(bHas(s, "\n  Prime Fail  : 60 seconds\n  2nd Duration: 600 seconds\n  2nd Period  : 3600 seconds\n"
                            "  Failover    : Automatic"))
            << s;
    }
    // A last byte of 0 is the manual setting; the loop above covers 1.
    EXPECT_TRUE(bHas(sWalk({{"hostdb", vHostDb(0, 0, 1, 2, 3, 0)}}), "Failover    : Manual"));
}

// The abbreviated report leaves out every report but hostdb's, and the
// model is filled all the same.
TEST_F(UnitTest, AbbreviatedReport) {
    S.AbbrOut = 1;
    SetPrintLevel(1);
    const std::string s = sWalk({
        {"webposter", vWebPoster(1, 10, {"http://x/"})},
        {"sntp", Bytes(10, 1)},
        {"watchdog", Le{}.u16(4).b},
        {"wdog", Le{}.u16(9).b},
        {"dumprt1", Le{}.u16(5).b},
        {"hostdb", vHostDb(0, 1, 1, 2, 3, 1)},
    });
    // These four values show that the objects were processed although nothing of them is printed.
    EXPECT_EQ(M.unit.wNumWebPoster, 1);
    EXPECT_EQ(M.unit.xWebPoster.urls.size(), 1u);
    EXPECT_EQ(S.xWDog[0], 9);
    EXPECT_EQ(M.unit.wNumDumps, 1);
    // Besides the object titles, the list holds two texts from inside the reports, so a body
    // printed without its title is caught as well.
    for (const char* hidden : {"@@webposter@@", "@@sntp@@", "@@watchdog@@", "@@wdog@@", "@@dumprt1@@", "URL[", "RTDB"})
        EXPECT_FALSE(bHas(s, hidden)) << hidden << s;
    EXPECT_TRUE(bHas(s, "@@hostdb@@")) << s;
    EXPECT_TRUE(bHas(s, "Primary Net.: Ether0")) << s;
}

// ------------------------------------------------------------------ dumprt

TEST_F(UnitTest, DumpRtForms) {
    // The number in the object name becomes the number of the node. A two-byte object is the short
    // form, which gives a period alone; the long form adds a flag word and a count of RTU pairs.
    const std::string s = sWalk({
        {"dumprt3", Le{}.u16(20).b},                       // short form
        {"dumprt4", vDumpLong(60, 99, 0, {})},              // all sets, all RTUs
        {"dumprt5", vDumpLong(30, 2, 2, {{1, 7}, {12, 300}})},
    });
    // ASSERT stops the test here, since the elements are indexed below and a shorter list would be
    // read past its end.
    ASSERT_EQ(M.unit.pHeadDump.size(), 3u);
    EXPECT_EQ(M.unit.wNumDumps, 3);
    const RefreshDumpNode& a = M.unit.pHeadDump[0];
    EXPECT_EQ(a.lNumber, 3);
    EXPECT_EQ(a.lPeriod, 20);
    // The short form has no flag word, so the set comes from the object name: dumprt3 refreshes
    // set 3, for all RTUs.
    EXPECT_EQ(a.lFlagSet, 3) << "the instance";
    EXPECT_EQ(a.lCount, -1);
    const RefreshDumpNode& b = M.unit.pHeadDump[1];
    // 99 in the flag word is stored as 15, which selects all four sets, and a count of 0 is stored
    // as -1 for all RTUs.
    EXPECT_EQ(b.lFlagSet, 15);
    EXPECT_EQ(b.lCount, -1);
    const RefreshDumpNode& c = M.unit.pHeadDump[2];
    EXPECT_EQ(c.lFlagSet, 2);
    EXPECT_EQ(c.lCount, 2);
    EXPECT_EQ(M.unit.pPushList, (std::vector<RefreshPair>{{1, 7}, {12, 300}}));
    // The nodes are linked in the order of the objects, and the link has to point at the very
    // element the list holds.
    EXPECT_EQ(a.pNext, &b);

    EXPECT_TRUE(bHas(s, "@@dumprt3@@") && bHas(s, "\n  RTDB Flush  : 20 scans\n===============\n")) << s;
    // The report prints the flag word as it stands in the object, 99 as 0x63, and not the 15 kept
    // in the node.
    EXPECT_TRUE(bHas(s, "\n  RTDB Dump Interval : 60 seconds\n  RBE Flag Bits      : 0x63  (0)\n"
                        "  Enabled RTU List   : -1 (-1 is ALL) RTUs\n===============\n"))
        << s;
    EXPECT_TRUE(bHas(s, "\n  RBE Flag Bits      : 0x2  (2)\n  Enabled RTU List   : 2 (-1 is ALL) RTUs\n"
                        "       Chan=01 : Rtu=7\n       Chan=12 : Rtu=300\n===============\n"))
        << s;
    EXPECT_EQ(uCount(s, "ERROR:"), 0u);
}

TEST_F(UnitTest, DumpRtEdgeCases) {
    // A list that is cut short keeps the pairs that are complete, and the count follows it: 5
    // announced with 2 present becomes 2. If none is present the count is 0, meaning no RTU, which
    // must not be confused with the -1 that an announced 0 turns into, meaning all of them.
    struct Case {
        const char* what;
        Bytes obj;
        int32_t flagSet, count;
        size_t pairs;
        const char* error;
    } const cases[] = {
        {"list runs past the object", vDumpLong(5, 1, 5, {{1, 2}, {1, 3}}), 1, 2, 2, "lists 5 RTUs, 2 in the object"},
        {"no pair in the object", vDumpLong(5, 0, 3, {}), 0, 0, 0, "lists 3 RTUs, 0 in the object"},
        {"part pair", [] {
             Bytes b = vDumpLong(5, 0, 2, {{1, 2}});
             b.push_back(9);
             return b;
         }(), 0, 1, 1, "lists 2 RTUs, 1 in the object"},
        {"ends inside its settings", Le{}.u16(5).u8(3).b, 3, -1, 0, "the refresh settings need 6"},
        {"long form without a list", vDumpLong(5, 3, 0, {}), 3, -1, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vResetModel();
        // The name is dumprt0 in every case, so the flag sets of 1 and 3 expected above cannot
        // have come from the instance number.
        const std::string s = sWalk({{"dumprt0", c.obj}});
        ASSERT_EQ(M.unit.pHeadDump.size(), 1u);
        const RefreshDumpNode& d = M.unit.pHeadDump[0];
        EXPECT_EQ(d.lFlagSet, c.flagSet);
        EXPECT_EQ(d.lCount, c.count);
        EXPECT_EQ(d.pairs.size(), c.pairs);
        // A case without an error text also checks that the report has no error at all.
        EXPECT_EQ(uCount(s, "ERROR:"), c.error ? 1u : 0u) << s;
        if (c.error) {
            EXPECT_TRUE(bHas(s, c.error)) << s;
        }
    }
}

// The push list is the last one given; a later object without a list keeps it.
TEST_F(UnitTest, DumpRtPushListIsTheLastGiven) {
    sWalk({
        {"dumprt1", vDumpLong(5, 0, 1, {{1, 1}})},
        {"dumprt2", vDumpLong(5, 0, 1, {{2, 2}})},
        {"dumprt3", vDumpLong(5, 0, 0, {})},
    });
    EXPECT_EQ(M.unit.pPushList, (std::vector<RefreshPair>{{2, 2}}));
}

TEST_F(UnitTest, DumpRtTooShort) {
    // One byte cannot hold the 16-bit period, so the object is reported and adds no node, unlike
    // one that has its period and breaks off later.
    const std::string s = sWalk({{"dumprt1", {1}}});
    EXPECT_EQ(M.unit.wNumDumps, 0);
    EXPECT_EQ(uCount(s, "ERROR: @@dumprt1@@"), 1u) << s;
}

// ------------------------------------------------------------ WebPoster.1.cfg

TEST_F(UnitTest, WebPosterFile) {
    S._alCustFlags[OPT_HTTP_PUT_NOT_POST] = 1;
    sWalk({{"webposter", vWebPoster(1, 4000, {"http://h/a", "https://h/b"})}});
    vWriteWebPoster(R(), log_);
    // The expected file has a 16-byte head, two 16-bit words and three 32-bit ones, followed by
    // 512 bytes of URL table. The flags are 9: version 1 combined with 8 for the PUT option.
    const Bytes want =
        Le{}.u16(1).u16(1).u32(0x9).u32(4000).u32(512).text("http://h/a", 256).text("https://h/b", 256).b;
    EXPECT_EQ(vFile("WebPoster.1.cfg"), want);

    // The reader is given the expected bytes and not the written file, so it is checked apart from
    // the writer.
    saltrune::ByteReader r(want.data(), want.size());
    saltrune::WebPosterConfig cfg;
    ASSERT_TRUE(cfg.bRead(r));
    EXPECT_TRUE(cfg.bHttp11());
    EXPECT_EQ(cfg.uFlags & saltrune::WEBPOST_HTTP_PUT, saltrune::WEBPOST_HTTP_PUT);
    ASSERT_EQ(cfg.urls.size(), 2u);
    EXPECT_EQ(cfg.urls[1].sUrl(), "https://h/b");
    // Writing the parsed record again has to give the same bytes, which shows that reading lost
    // nothing.
    EXPECT_EQ(cfg.vFile(), want);
}

TEST_F(UnitTest, WebPosterReaderRefusesBrokenFiles) {
    // Where the object walk cuts a bad table to whole entries, the file reader refuses the file.
    // The short head has 12 of its 16 bytes, and a table length of 10 fails although 256 bytes
    // follow. A table of length 0 is valid.
    struct Case {
        const char* what;
        Bytes file;
        bool ok;
    } const cases[] = {
        {"no URL", Le{}.u16(1).u16(1).u32(1).u32(5).u32(0).b, true},
        {"short head", Le{}.u16(1).u16(1).u32(1).u32(5).b, false},
        {"table past the file", Le{}.u16(1).u16(1).u32(1).u32(5).u32(512).text("x", 256).b, false},
        {"not whole entries", Le{}.u16(1).u16(1).u32(1).u32(5).u32(10).text("x", 256).b, false},
    };
    for (const Case& c : cases) {
        saltrune::ByteReader r(c.file.data(), c.file.size());
        saltrune::WebPosterConfig cfg;
        EXPECT_EQ(cfg.bRead(r), c.ok) << c.what;
    }
}

// --------------------------------------------------------- RbeRefresher.1.cfg

TEST_F(UnitTest, RefresherSelectorWord) {
    // Sets 0 to 3 each select one of the top four bits, bit 28 plus the set number, so 2 gives
    // 0x40000000. Values outside that range, among them 7 and -2, select all four. The low bits
    // hold the byte count of the records, which is 0 here.
    struct Case {
        int32_t flagSet;
        uint32_t word;
    } const cases[] = {
        {0, 0x10000000}, {1, 0x20000000}, {2, 0x40000000}, {3, 0x80000000}, {15, 0xF0000000}, {7, 0xF0000000},
        {-2, 0xF0000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flagSet);
        vResetModel();
        pRtu(1, 5, 0);  // no report by exception: no record
        pMaster(1, 12, 0);
        pDump(0, 30, c.flagSet, -1);
        vWriteRbeRefresher(R(), log_);
        EXPECT_EQ(vFile("RbeRefresher.1.cfg"), Le{}.u16(1).u16(1).u32(c.word).b);
    }
}

TEST_F(UnitTest, RefresherRecords) {
    // Expected selector words below combine high bits with the format. Addresses 500 and 600 get
    // 0xC000, 2000 and 3000 get 0x8000, and 40001 gets neither. On the scanned channel 1 the
    // format 0x81 is cut to its low three bits, giving 0x8001; on channel 2 the format 0x82 stays
    // whole, giving 0xC082.
    const std::vector<TimeStampEntry> three = {
        {1, 2000, 4, 0x81},   // 16-bit stamp: split; format bits 0-2 only
        {2, 500, 8, 0x02},    // below 1000: through the RTU
        {3, 40001, 17, 0x03},
    };
    pMaster(1, 24, 0);   // scanned
    pMaster(2, 0, 8);    // poll sequence
    pMaster(4, 0, 0);    // neither
    pRtu(1, 10, 1, three);
    pRtu(1, 11, 1);                       // no time stamps: one base record
    pRtu(2, 20, 1, {{1, 600, 4, 0x82}, {1, 3000, 8, 0x01}});
    pRtu(2, 21, 1);
    pRtu(3, 30, 1);                       // no master
    pRtu(4, 40, 1);                       // master without table
    pRtu(1, 12, 0, three);                // no report by exception
    pDump(6, 60, 1, -1);
    vWriteRbeRefresher(R(), log_);

    using saltrune::RefreshRecord;
    // An RTU gives one record per time stamp, or a single base record with all bits set in its
    // last two fields if it has none: 3 + 1 + 2 + 1 = 7. RTUs 12, 30 and 40 give none. The period
    // is 60 on channel 1 and 61 on channel 2. The lists are compared in order.
    const std::vector<RefreshRecord> want = {
        {1, 10, 60, 3, 0x8001, 2000},
        {1, 10, 60, 3, 0xC002, 500},
        {1, 10, 60, 3, 0x0003, 40001},
        {1, 11, 60, 3, 0xFFFF, 0xFFFFFFFF},
        {2, 20, 61, 3, 0xC082, 600},    // whole format byte; 16-bit stamp not split
        {2, 20, 61, 3, 0x8001, 3000},   // wider stamp split
        {2, 21, 61, 3, 0xFFFF, 0xFFFFFFFF},
    };
    const saltrune::RefreshConfig cfg = xRefresher();
    EXPECT_EQ(cfg.records, want);
    // The low part of the word is the length of the records in bytes: 7 records of 16 make 112, or
    // 0x70, next to the bit for set 1.
    EXPECT_EQ(cfg.uWord(), 0x20000000u | 16 * 7);
    EXPECT_EQ(vFile("RbeRefresher.1.cfg").size(), 8u + 16 * 7);
    EXPECT_TRUE(bHas(sLog(), "RbeRefresher(6) 0x20000070\n")) << sLog();
    EXPECT_TRUE(bHas(sLog(), "RTU 30 on Chan 3 has no master")) << sLog();

    // The first record as bytes.
    const Bytes f = vFile("RbeRefresher.1.cfg");
    // The comparison above goes through the reader, so this one pins the raw layout of a record: 2
    // + 2 + 4 + 2 + 2 + 4 = 16 bytes, starting after the 8-byte head.
    EXPECT_EQ(Bytes(f.begin() + 8, f.begin() + 24), Le{}.u16(1).u16(10).u32(60).u16(3).u16(0x8001).u32(2000).b);
}

TEST_F(UnitTest, RefresherPushList) {
    pMaster(1, 12, 0);
    pRtu(1, 5, 1);
    pRtu(1, 6, 0);   // pushed, but no report by exception
    pRtu(3, 7, 1);   // pushed, no master
    pRtu(1, 8, 1);   // not pushed
    pRtu(1, 5, 1);   // a second RTU of the same address: both
    // Being on the list is not enough: the first two pairs fail for want of report by exception
    // and of a master. The third matches two RTUs and gives two records. The fourth would qualify
    // but lies beyond the count of 3.
    M.unit.pPushList = {{1, 6}, {3, 7}, {1, 5}, {1, 8}};
    pDump(0, 10, 0, 3);  // the count names the first three pairs
    vWriteRbeRefresher(R(), log_);
    const saltrune::RefreshConfig cfg = xRefresher();
    ASSERT_EQ(cfg.records.size(), 2u);
    EXPECT_EQ(cfg.records[0].wRtu, 5);
    EXPECT_EQ(cfg.records[1].wRtu, 5);
    // Two records of 16 bytes give 0x20, with the bit for set 0.
    EXPECT_EQ(cfg.uWord(), 0x10000020u);
}

// A count larger than the list held never reads past it; only the first
// refresh object has a file.
TEST_F(UnitTest, RefresherCountBeyondTheList) {
    pMaster(1, 12, 0);
    pRtu(1, 5, 1);
    // The list holds one pair against a count of 40 below, so the writer has to stop at the end of
    // the list.
    M.unit.pPushList = {{1, 5}};
    pDump(0, 10, 0, 40);
    pDump(1, 99, 3, -1);
    vWriteRbeRefresher(R(), log_);
    const saltrune::RefreshConfig cfg = xRefresher();
    ASSERT_EQ(cfg.records.size(), 1u);
    // Period 10 and set 0 belong to the first refresh object; the second, with 99 and set 3, must
    // leave no trace.
    EXPECT_EQ(cfg.records[0].lPeriod, 10);
    EXPECT_EQ(cfg.uSelect, saltrune::REFRESH_SELECT_CLASS0);
}

// Time-stamp tables whose byte count is no multiple of 9: the whole entries
// the RTU holds, a log line, nothing read from the broken tail.
TEST_F(UnitTest, RefresherTimeStampTableNotWholeEntries) {
    pMaster(1, 12, 0);
    RtuConfigNode* r = pRtu(1, 5, 1, {{1, 2000, 8, 1}});
    // Overwrites the 9 that the helper worked out. 13 bytes make one whole entry with 4 left over,
    // and the list itself still holds that one entry.
    r->uTsBytes = 13;
    pDump(0, 10, 0, -1);
    vWriteRbeRefresher(R(), log_);
    const saltrune::RefreshConfig cfg = xRefresher();
    ASSERT_EQ(cfg.records.size(), 1u);
    EXPECT_EQ(cfg.records[0].uTimeAddress, 2000u);
    EXPECT_TRUE(bHas(sLog(), "RTU 5 time-stamp table of 13 bytes, 1 entries used")) << sLog();
}

TEST_F(UnitTest, RefresherReaderRefusesBrokenFiles) {
    // The low part of the word must be a multiple of 16 and must fit in the rest of the file. 0x20
    // asks for two records where one is present, and 0x0F is less than one. A refused file has to
    // leave the record list empty.
    struct Case {
        const char* what;
        Bytes file;
        bool ok;
        size_t records;
    } const cases[] = {
        {"empty table", Le{}.u16(1).u16(1).u32(0x10000000).b, true, 0},
        {"one record", Le{}.u16(1).u16(1).u32(0xF0000010).raw(Bytes(16, 1)).b, true, 1},
        {"table past the file", Le{}.u16(1).u16(1).u32(0x10000020).raw(Bytes(16, 1)).b, false, 0},
        {"part record", Le{}.u16(1).u16(1).u32(0x1000000F).raw(Bytes(15, 1)).b, false, 0},
        {"no word", Le{}.u16(1).u16(1).b, false, 0},
    };
    for (const Case& c : cases) {
        saltrune::ByteReader r(c.file.data(), c.file.size());
        saltrune::RefreshConfig cfg;
        EXPECT_EQ(cfg.bRead(r), c.ok) << c.what;
        EXPECT_EQ(cfg.records.size(), c.records) << c.what;
    }
    // The class selection as the refresher reads it.
    struct Sel {
        uint32_t word;
        int first;
        bool all;
    } const sels[] = {
        {0x10000000, 0, false}, {0x20000000, 1, false}, {0x80000000, 3, false}, {0x60000000, 1, false},
        {0x00000000, 0, true},  {0xF0000000, 0, true},
    };
    for (const Sel& s : sels) {
        const saltrune::RefreshClasses k = saltrune::xRefreshClasses(s.word);
        EXPECT_EQ(k.iFirst, s.first) << std::hex << s.word;
        EXPECT_EQ(k.bAllFour, s.all) << std::hex << s.word;
    }
}

// ---------------------------------------------------------------- KalvetNN.1.cfg

TEST_F(UnitTest, KalvetFile) {
    const SerialSettings primary = uff_test::xSettings(38400, 8);
    pPort(1, primary);
    pPort(67, uff_test::xSettings(19200, 8));
    CircuitNode* c = M.cir.circuits.append();
    c->uCircuit = 2;
    c->uChannel = 3;
    // The circuit points at the settings of the first serial port added, port 1, so the same
    // settings are expected twice in the file: in the head and in the entry of that port.
    c->pPrimary = &M.chan.serials[0].settings;
    M.rtu.wSegmentRtuAddr = 996;
    RtuConfigNode* r = pRtu(3, 7, 0);
    // The name fills its 16 bytes exactly and is copied without a terminating zero, so the writer
    // must take it by length.
    std::memcpy(r->acName, "PLCPROGRAM_ABCDE", 16);
    r->lCircuit = 2;
    r->lProtocol = 999;
    // The model is built by hand, so the link from the RTU to its circuit has to be set here as
    // well as the circuit number.
    r->pCircuit = c;
    vWriteKalvet(r, R(), log_);

    const Bytes want = Le{}
                           .u16(1)
                           .u16(1)
                           .raw(Bytes{'P', 'L', 'C', 'P', 'R', 'O', 'G', 'R', 'A', 'M', '_', 'A', 'B', 'C', 'D', 'E'})
                           .u32(3)
                           .u32(2)
                           .u16(7)
                           .u16(996)
                           .u32(78)
                           .settings(primary)
                           .u32(2)
                           .u32(1)
                           .settings(primary)
                           .u32(0)
                           .u32(67)
                           .settings(uff_test::xSettings(19200, 8))
                           .u32(0)
                           .b;
    // The head is 72 bytes with 36 of line settings, and the port count makes 76. A port takes 44:
    // its number, its settings and a closing 32-bit word. This checks the expected bytes
    // themselves before they are used.
    ASSERT_EQ(want.size(), 76u + 2 * 44);
    // The two digits in the file name are the channel, 3, and not the RTU address, 7.
    EXPECT_EQ(vFile("Kalvet03.1.cfg"), want);

    saltrune::ByteReader rd(want.data(), want.size());
    saltrune::PlcModuleConfig cfg;
    ASSERT_TRUE(cfg.bRead(rd));
    EXPECT_EQ(cfg.head.uChannel(), 3u);
    ASSERT_EQ(cfg.ports.size(), 2u);
    EXPECT_EQ(cfg.ports[1].uPort, 67u);
    EXPECT_EQ(cfg.vFile(), want);
}

TEST_F(UnitTest, KalvetLinkPortAndChannelBits) {
    // Of these addresses 123 gets link port 80, while its neighbour 124 gets 78 like the others.
    // The two options set the top bits of the channel word, 0x80000000 and 0x40000000, so channel
    // 2 with both becomes 0xC0000002.
    struct Case {
        int32_t address;
        bool linux3, moltraze;
        uint32_t port, word;
    } const cases[] = {
        {1, false, false, 78, 2},
        {123, false, false, 80, 2},
        {124, true, false, 78, 0x80000002},
        {123, false, true, 80, 0x40000002},
        {5, true, true, 78, 0xC0000002},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.address << " " << c.linux3 << c.moltraze);
        vResetModel();
        S._alCustFlags[OPT_LINUX_3_XX] = c.linux3;
        S._alCustFlags[OPT_MOLTRAZE_PROJECT] = c.moltraze;
        RtuConfigNode* r = pRtu(2, c.address, 0);
        r->lProtocol = 999;
        vWriteKalvet(r, R(), log_);
        const Bytes f = vFile("Kalvet02.1.cfg");
        saltrune::ByteReader rd(f.data(), f.size());
        saltrune::PlcModuleConfig cfg;
        ASSERT_TRUE(cfg.bRead(rd));
        EXPECT_EQ(cfg.head.uLinkPort, c.port);
        EXPECT_EQ(cfg.head.uChannelWord, c.word);
        // Readers have to take the channel through this method, which drops the option bits that
        // the raw word carries.
        EXPECT_EQ(cfg.head.uChannel(), 2u);
        // The option bits belong in the file alone. If the writer put them into the node, later
        // uses of its channel would go wrong.
        EXPECT_EQ(r->lChannel, 2) << "the node keeps its plain channel";
        // No circuit: no line settings.
        EXPECT_EQ(cfg.head.primary, (SerialSettings{0, 0, 0, 0, 0, 0, 0, 0, 0}));
        EXPECT_TRUE(cfg.ports.empty());
    }
    EXPECT_TRUE(bHas(sLog(), "Kalvet02: circuit 0 has no serial port")) << sLog();
}

TEST_F(UnitTest, PlcReaderRefusesBrokenFiles) {
    // The 72 bytes of the head without the port count, so that each case can add its own count and
    // ports.
    const Bytes head = Le{}.u16(1).u16(1).raw(Bytes(16, 'A')).u32(1).u32(0).u16(1).u16(0).u32(78).raw(Bytes(36, 0)).b;
    struct Case {
        const char* what;
        Bytes file;
        bool ok;
    } const cases[] = {
        {"no port", Le{}.raw(head).u32(0).b, true},
        {"one port", Le{}.raw(head).u32(1).raw(Bytes(44, 2)).b, true},
        {"ports past the file", Le{}.raw(head).u32(2).raw(Bytes(44, 2)).b, false},
        {"no count", head, false},
        {"count beyond any board", Le{}.raw(head).u32(100000).b, false},
    };
    for (const Case& c : cases) {
        // The port count is checked against the file before the ports are accepted: 2 ports need
        // 88 bytes where 44 follow, and 100000 would need 4,400,000.
        saltrune::ByteReader r(c.file.data(), c.file.size());
        saltrune::PlcModuleConfig cfg;
        EXPECT_EQ(cfg.bRead(r), c.ok) << c.what;
    }
}

// ---------------------------------------------------------------- Watchdog.1.cfg

TEST_F(UnitTest, WatchdogFile) {
    // The project option sets the top bit of the period, so 2 becomes 0x80000002, while -1 has
    // that bit already and stays the same. A port other than 0 is written as a second 32-bit word;
    // port 0 leaves that word out.
    struct Case {
        int32_t period, port;
        bool tessik;
        Bytes body;
    } const cases[] = {
        {2, 0, false, Le{}.u32(2).b},
        {2, 0, true, Le{}.u32(0x80000002).b},
        {-1, 0, false, Le{}.u32(0xFFFFFFFF).b},
        {-1, 0, true, Le{}.u32(0xFFFFFFFF).b},
        {10, 0x378, false, Le{}.u32(10).u32(0x378).b},
        {-1, 0x300, true, Le{}.u32(0xFFFFFFFF).u32(0x300).b},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.period << " port " << c.port << " tessik " << c.tessik);
        // All three inputs are set again in each case, so nothing carries over from the case
        // before and the model needs no reset.
        S.xWDog[0] = c.period;
        S.xWDog[1] = c.port;
        S._alCustFlags[OPT_TESSIK_PROJECT] = c.tessik;
        vWriteWatchdog(R(), log_);
        const Bytes f = vFile("Watchdog.1.cfg");
        EXPECT_EQ(f, Le{}.u16(1).u16(1).raw(c.body).b);
        EXPECT_EQ(f.size(), c.port ? 12u : 8u);
    }
}

}  // namespace
