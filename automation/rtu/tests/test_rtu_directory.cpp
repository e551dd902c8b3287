// The RTU directory (queues, names from the master configuration files,
// RtuNames.txt, tag lists) and the communication status of a row's RTU.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "diag_capture.hpp"
#include "rtu/rtu_directory.hpp"
#include "rtu_test_port.hpp"
#include "saltrune/commands.hpp"
#include "saltrune_test/fake_scan.hpp"

using namespace saltrune::automation;
using rtu_test::Bytes;
using rtu_test::kOwnQid;
using rtu_test::RtuTestPort;
using rtu_test::words;
using rtu_test::operator+;
namespace fs = std::filesystem;

namespace {

// Runs pFindAddRtu, sRtuNameFrom and lGetCommsStatus against a scratch system root, an in-memory
// name table and a recording port. The Directory fixture points the context's channel lookup at
// the map names and counts the calls in lookups, so a test can tell a remembered queue from one
// that was asked for again. Names and master files have to be in place before pFindAddRtu runs,
// because the entry is filled in during that call. Comms adds one ready entry and a SCAN name on
// top, then checks how the row's lComms value selects the source of the status.
bool bHas(const std::vector<std::string>& lines, const std::string& s) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(s) != std::string::npos; });
}

// Reads in binary so that the bytes compare exactly. A file that cannot be opened gives an empty
// string, which makes the caller's comparison fail instead of throwing.
std::string sSlurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The defaults matter: type 0 is a row that is on (-1 is off), and lComms 0 makes lGetCommsStatus
// ask the scan scheduler.
AutomationRow row(int32_t ch, int32_t rtu, int32_t typ = 0, int32_t coms = 0) {
    AutomationRow r;
    r.lChannel = ch;
    r.lRtu = rtu;
    r.lType = typ;
    r.lComms = coms;
    return r;
}

// A scratch system root with channel folders, and the names registered
// under each channel.
class Directory : public ::testing::Test {
protected:
    // The root variable is set before the context is built and before a lookup can read a file, so
    // the paths used by the tests resolve inside the scratch folder.
    void SetUp() override {
        vOpenCapturedDiagAll("ReportProc");
        char tmpl[] = "/tmp/rtudirXXXXXX";
        // mkdtemp writes the final name over the X characters, which is why the template is a
        // local array and not a string literal.
        root = mkdtemp(tmpl);
        setenv("SALTRUNE_ROOT", root.c_str(), 1);
        fs::create_directories(root / "tmp/saltrune");
        vNewContext();
    }
    // The variable belongs to the whole process; left set, it would point later tests at a folder
    // that is gone.
    void TearDown() override {
        unsetenv("SALTRUNE_ROOT");
        fs::remove_all(root);
    }
    // Stands for a module restart: the entry list and its count begin empty again, while the port,
    // the registered names, the lookup counts and the files on disk carry over.
    void vNewContext() {
        ctx = std::make_unique<AutomationContext>();
        ctx->xExchange.vSetPort(&port);
        // The count goes up before the search, so a miss is counted too. A miss returns -1, the
        // value an entry's iKnown() then shows.
        ctx->fnFindChannel = [this](int ch, const char* n) {
            ++lookups[std::to_string(ch) + "/" + n];
            auto it = names.find(std::to_string(ch) + "/" + n);
            return it == names.end() ? -1 : it->second;
        };
        // Channel 3 is the one channel given a process queue here; MissingQueuesGiveNoEntry relies
        // on channel 4 having none.
        ctx->alChanQid[3] = 300;
        // This number comes back as "Row=2" at the end of the expected error lines.
        ctx->uRowNum = 2;
        ctx->uRowNdx = 32;
    }
    // Creates the folder while building its path, so callers can write to it straight away, even
    // after remove_all. Channel 3 becomes Channel03.
    fs::path chanDir(int ch) {
        char b[32];
        std::snprintf(b, sizeof b, "usr/saltrune/config/Channel%02d", ch);
        fs::create_directories(root / b);
        return root / b;
    }
    // A master configuration whose 16 name bytes at offset 8 are sName.
    void vMasterFile(int ch, const std::string& sFile, const std::string& sName) {
        std::string body(8, 'H');
        std::string name = sName;
        // Pads a short name with NULs and cuts a long one, so the text that follows starts at
        // offset 24 whatever the name. With a name of exactly 16 characters no NUL separates the
        // two, and a reader that goes too far picks up "rest".
        name.resize(16, '\0');
        body += name + "rest of the file";
        std::ofstream(chanDir(ch) / sFile, std::ios::binary) << body;
    }
    // DBM is one name per channel, so a second call for the same channel overwrites it; the task
    // name is per RTU, with RTU 7 giving "3/Rtu00007".
    void vRegister(int ch, int rtu, int32_t dbm, int32_t prot) {
        names[std::to_string(ch) + "/DBM"] = dbm;
        char b[16];
        std::snprintf(b, sizeof b, "Rtu%05d", rtu);
        names[std::to_string(ch) + "/" + b] = prot;
    }

    fs::path root;
    // Declared ahead of ctx and therefore destroyed after it, since the context's exchange holds a
    // pointer to this port.
    RtuTestPort port;
    std::unique_ptr<AutomationContext> ctx;
    // Keyed "channel/name", for example "3/DBM"; the value is the queue number the lookup hands
    // out.
    std::map<std::string, int32_t> names;
    std::map<std::string, int> lookups;
};

// Each case leaves a single file in the channel folder and checks which name the new entry takes.
// A blank turns into an underscore, while a tab or a NUL ends the name. When no file matches, the
// name falls back to "Rtu-" and five digits.
TEST_F(Directory, NamesFromTheMasterConfiguration) {
    struct Case {
        const char* sName;
        const char* sFile;
        // A std::string, because one case has a NUL in the middle and needs its length given
        // explicitly.
        std::string sBytes;
        const char* sExpect;
    };
    const std::vector<Case> cases = {
        {"a blank and a tab", "ModbusPoller00007.1.cfg", "Tank A\tjunk", "Tank_A"},
        {"exactly 16 characters", "DnpMaster00007.1.cfg", "ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNOP"},
        {"ended by a NUL", "Poller00007.1.cfg", std::string("Well 3\0XX", 9), "Well_3"},
        {"the tag list is not a master file", "Tags00007.1.cfg", "NotAName", "Rtu-00007"},
        {"an RTU number with more digits is another RTU", "Poller100007.1.cfg", "Other", "Rtu-00007"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sName);
        // Without this the file of the case before would still match RTU 7 and hide a wrong
        // result.
        fs::remove_all(chanDir(3));
        vMasterFile(3, c.sFile, c.sBytes);
        vRegister(3, 7, 31, 32);
        // A fresh context is needed as well: the entry of the previous case would be found in the
        // list and no file would be read.
        vNewContext();
        AutomationRow r = row(3, 7);
        RtuEntry* e = nullptr;
        auto lines = captureDiag("ReportProc", [&] { e = pFindAddRtu(*ctx, r); });
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(e->sRtuName, c.sExpect);
        EXPECT_EQ(e->dbm.iKnown(), 31);
        EXPECT_EQ(e->prot.iKnown(), 32);
        EXPECT_FALSE(fs::exists(root / "tmp/saltrune/RTU.cfg"));
        // The error line is tied to the fallback name. It says HEAD because the entry is the first
        // in the list.
        if (std::string(c.sExpect) == "Rtu-00007")
            EXPECT_TRUE(bHas(lines, "ERROR: HEAD could not read RTU.cfg Chan=3/Rtu=7"));
        else
            EXPECT_FALSE(bHas(lines, "could not read RTU.cfg"));
    }
}

TEST_F(Directory, RtuNamesFileGetsALinePerNamedEntryAndKeepsEarlierOnes) {
    vMasterFile(3, "ModbusPoller00007.1.cfg", "North Tank");
    vMasterFile(3, "ModbusPoller00008.1.cfg", "South");
    vRegister(3, 7, 31, 32);
    vRegister(3, 8, 31, 33);
    vRegister(3, 9, 31, 34);  // no master file: no line
    for (int pass = 0; pass < 2; ++pass) {  // a module restart appends again
        vNewContext();
        // RTU 9 takes part to show that an entry with a fallback name is still created and
        // counted, yet adds nothing to RtuNames.txt.
        for (int rtu : {7, 8, 9}) {
            AutomationRow r = row(3, rtu);
            ASSERT_NE(pFindAddRtu(*ctx, r), nullptr);
        }
        // Finding RTU 9 a second time must be silent and leave the count at 3, so the missing file
        // is reported once per entry, not once per request.
        auto lines = captureDiag("ReportProc", [&] {
            AutomationRow r = row(3, 9);
            pFindAddRtu(*ctx, r);
        });
        EXPECT_TRUE(lines.empty());
        EXPECT_EQ(ctx->wRtuCount, 3);
    }
    // The blank in "North Tank" is already an underscore here: the file gets the converted name.
    // Two passes give the two lines twice, as the file is appended to and not rewritten.
    const std::string once = "Ch-3/Rt-7 <North_Tank>\nCh-3/Rt-8 <South>\n";
    EXPECT_EQ(sSlurp(root / "tmp/saltrune/RtuNames.txt"), once + once);
}

TEST_F(Directory, EntriesAreSharedAndKeptInOrder) {
    vRegister(3, 7, 31, 32);
    vRegister(3, 8, 31, 33);
    // Rows a and b differ in type alone. They must share one entry, since channel and RTU number
    // make up the key; c differs in the RTU and gets its own.
    AutomationRow a = row(3, 7, 5), b = row(3, 7, 6), c = row(3, 8, 5);
    std::vector<std::string> lines;
    lines = captureDiag("ReportProc", [&] { ASSERT_NE(pFindAddRtu(*ctx, a), nullptr); });
    EXPECT_TRUE(bHas(lines, "START OF RTU ENTRY(5) @ Chan/Rtu=3/7"));
    // Taken after the entry exists, so an equal count later proves that the repeated find used the
    // remembered queue.
    const int before = lookups["3/DBM"];
    lines = captureDiag("ReportProc", [&] { EXPECT_EQ(pFindAddRtu(*ctx, b), ctx->pRtuHead); });
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(lookups["3/DBM"], before);
    lines = captureDiag("ReportProc", [&] { ASSERT_NE(pFindAddRtu(*ctx, c), nullptr); });
    EXPECT_TRUE(bHas(lines, "ADDING TO RTU("));
    EXPECT_TRUE(bHas(lines, "ENTRY(5) @ Chan/Rtu=3/8"));
    EXPECT_TRUE(bHas(lines, "ERROR: NEXT could not read RTU.cfg Chan=3/Rtu=8"));
    EXPECT_TRUE(bHas(lines, "_cRtuDef=2"));
    // New entries go to the tail: 7 stays the head, 8 follows it, and the list ends there.
    ASSERT_NE(ctx->pRtuHead->pNext, nullptr);
    EXPECT_EQ(ctx->pRtuHead->wRtu, 7);
    EXPECT_EQ(ctx->pRtuHead->pNext->wRtu, 8);
    EXPECT_EQ(ctx->pRtuHead->pNext->pNext, nullptr);
}

// The channel restarts its modules: the entry's queues are gone. The next
// row that takes the entry finds the new ones by name; while the names are
// not back the entry keeps asking at each use.
TEST_F(Directory, AnEntryFollowsItsChannelRestart) {
    vRegister(3, 7, 31, 32);
    AutomationRow a = row(3, 7, 5);
    RtuEntry* e = pFindAddRtu(*ctx, a);
    ASSERT_NE(e, nullptr);
    // Both halves of the restart are needed. With the names still registered, a lookup would
    // simply return the old 31 and 32 again.
    port.vRemove(31), port.vRemove(32);
    names.clear();
    // The same entry comes back although its queues are unknown; a restart neither drops it nor
    // makes a second one.
    EXPECT_EQ(pFindAddRtu(*ctx, a), e);
    EXPECT_EQ(e->dbm.iKnown(), -1);
    EXPECT_EQ(e->prot.iKnown(), -1);
    vRegister(3, 7, 41, 42);
    std::vector<std::string> lines = captureDiag("ReportProc", [&] { EXPECT_EQ(pFindAddRtu(*ctx, a), e); });
    EXPECT_EQ(e->dbm.iKnown(), 41);
    EXPECT_EQ(e->prot.iKnown(), 42);
    EXPECT_TRUE(bHas(lines, "Chan/Rtu=3/7: DBM found again @41"));
    const int before = lookups["3/DBM"];
    EXPECT_EQ(pFindAddRtu(*ctx, a), e);
    EXPECT_EQ(lookups["3/DBM"], before);  // alive: not asked again
}

TEST_F(Directory, MissingQueuesGiveNoEntry) {
    struct Case {
        const char* sName;
        AutomationRow r;
        bool bRegisterDbm;
        bool bRegisterTask;
        // Tells the two kinds of failure apart: -1 means the row was switched off, while 2 means
        // it stays on and can succeed later.
        int32_t lTypAfter;
    };
    // Channels 4, 99 and -1 end with the type at -1. A missing DBM or RTU task leaves type 2,
    // because those names may still appear.
    const std::vector<Case> cases = {
        {"a row that is off", row(3, 7, -1), true, true, -1},
        {"a channel without a process: the row is switched off", row(4, 7, 2), true, true, -1},
        {"a channel past 98", row(99, 7, 2), true, true, -1},
        {"a negative channel", row(-1, 7, 2), true, true, -1},
        {"no point database", row(3, 7, 2), false, true, 2},
        {"no RTU task", row(3, 7, 2), true, false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sName);
        names.clear();
        if (c.bRegisterDbm) names["3/DBM"] = 31;
        if (c.bRegisterTask) names["3/Rtu00007"] = 32;
        // Channel 4 has both names in every case, so its failure can only come from the missing
        // process queue.
        names["4/DBM"] = 41;
        names["4/Rtu00007"] = 42;
        vNewContext();
        // A copy, because pFindAddRtu may change lType in the row it is given.
        AutomationRow r = c.r;
        EXPECT_EQ(pFindAddRtu(*ctx, r), nullptr);
        EXPECT_EQ(r.lType, c.lTypAfter);
        // No half-built entry may stay behind when just one of the two queues was found.
        EXPECT_EQ(ctx->wRtuCount, 0);
        EXPECT_EQ(ctx->pRtuHead, nullptr);
    }
    // A pair that failed is tried again at the next request.
    names["3/DBM"] = 31;
    names["3/Rtu00007"] = 32;
    // Uses the context of the last case, where the task was missing, so this is a real second
    // attempt and not a fresh start.
    AutomationRow r = row(3, 7, 2);
    EXPECT_NE(pFindAddRtu(*ctx, r), nullptr);
}

// RTU 7 has a tag list and RTU 8 on the same channel has none. The text is kept byte for byte next
// to the parsed form, and without a file the pointer is null and the list empty.
TEST_F(Directory, TagListTextOfTheRtu) {
    vRegister(3, 7, 31, 32);
    vRegister(3, 8, 31, 33);
    const std::string tags = "40001,FlowRate,8\n40003,Tank_Level,3\n";
    std::ofstream(chanDir(3) / "Tags00007.1.cfg", std::ios::binary) << tags;
    AutomationRow a = row(3, 7), b = row(3, 8);
    RtuEntry* e = pFindAddRtu(*ctx, a);
    ASSERT_NE(e, nullptr);
    ASSERT_NE(e->psTagNames, nullptr);
    EXPECT_EQ(std::string(e->psTagNames.get()), tags);
    EXPECT_EQ(e->xTags.sFind(40003), "Tank_Level");
    RtuEntry* f = pFindAddRtu(*ctx, b);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->psTagNames, nullptr);
    EXPECT_TRUE(f->xTags.bEmpty());
}

TEST(MasterFile, NameBytes) {
    struct Case {
        std::string sIn;
        const char* sOut;
    };
    // 19 letters are cut to 16, a control byte in front gives an empty name, and bytes above 0x7F
    // are kept, so they must not be compared as negative characters.
    const std::vector<Case> cases = {
        {"A B C", "A_B_C"},
        {"ABCDEFGHIJKLMNOPQRS", "ABCDEFGHIJKLMNOP"},
        {"\x01name", ""},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sRtuNameFrom(reinterpret_cast<const uint8_t*>(c.sIn.data()), c.sIn.size()), c.sOut) << c.sIn;
}

// ------------------------------------------------------------ comms status

class Comms : public Directory {
protected:
    // The base runs first because it builds the context. The names for RTU 7 have to be registered
    // before pFindAddRtu, which would return null without them.
    void SetUp() override {
        Directory::SetUp();
        vRegister(3, 7, 31, 32);
        names["3/SCAN"] = 39;
        AutomationRow r = row(3, 7);
        entry = pFindAddRtu(*ctx, r);
        ASSERT_NE(entry, nullptr);
    }
    RtuEntry* entry = nullptr;
};

TEST_F(Comms, TableOfStatusSources) {
    const uint32_t kReply = MSG_REPLY;
    struct Case {
        const char* sName;
        int32_t lComs;
        int32_t lSysStatDbm;
        std::function<void(RtuTestPort&)> answer;  // what the servers say
        // Chosen to differ from the expected value where the call must write, and equal to it
        // where the status must stay as it was.
        uint16_t wBefore;
        uint16_t wAfter;
        int32_t lResult;
        int iSendQid;  // where the one request went; 0 none
        const char* sLog;
    };
    // The flags and the payload are copied into the inner functions, because onSend runs long
    // after this helper has returned.
    auto scan = [&](uint32_t flags, Bytes payload) {
        return [=](RtuTestPort& p) {
            p.onSend = [=, &p](const RtuTestPort::Sent& s) {
                if (s.lType == 3000) p.vAnswer(3000, CMD_NODE_STAT | flags, 39, payload);
            };
        };
    };
    // Forms a typed-read answer: three leading words, the descriptor (type 3), then the value.
    auto dbm = [&](int32_t value) {
        return [=](RtuTestPort& p) {
            p.onSend = [=, &p](const RtuTestPort::Sent& s) {
                if (s.lType == 2212) p.vAnswer(2212, CMD_READ_TYPED | MSG_REPLY, 31, words({7, 0, 1, 3, value}));
            };
        };
    };
    // Also removes the handler of the case before, which would otherwise still answer.
    auto none = [](RtuTestPort& p) { p.onSend = nullptr; };
    // States 0 and 1 both set the status to 7, and state 2 or a failed request sets it to 0. For a
    // register the low half counts: 0x10005 gives 5. Values from 30001 read the row's own RTU,
    // those from 40001 the system-status RTU; -5 and 29999 send nothing.
    const std::vector<Case> cases = {
        {"-1: up without a check", -1, 0, none, 3, 7, 1, 0, nullptr},
        {"0: the scheduler says state 1", 0, 0, scan(kReply, words({7, 1})), 0, 7, 0, 39, nullptr},
        {"0: the scheduler says state 0", 0, 0, scan(kReply, words({7, 0})), 0, 7, 0, 39, nullptr},
        {"0: state 2 is down", 0, 0, scan(kReply, words({7, 2})), 7, 0, 1, 39, nullptr},
        {"0: the scheduler refuses", 0, 0, scan(kReply | MSG_ERROR, words({2})), 7, 0, 1, 39,
         "Got a MSG_COMMAND_ERROR 0x80004002"},
        {"0: an answer without the state word", 0, 0, scan(kReply, words({7})), 7, 0, 1, 39,
         "Did not get 12 bytes from Scanner"},
        {"0: no answer within the bound", 0, 0, none, 7, 0, 1, 39, "no answer from Scanner within 6000 ms"},
        {"30001: low 16 bits of the register", 30001, 0, dbm(0x10005), 0, 5, 1, 31, nullptr},
        {"30001: a refused read leaves it", 30001, 0,
         [](RtuTestPort& p) {
             p.onSend = [&p](const RtuTestPort::Sent& s) {
                 p.vAnswer(s.lType, s.uCmd | MSG_REPLY | MSG_ERROR, 31, words({2}));
             };
         },
         9, 9, 1, 31, "ERROR: GetTypDat for 7/30001 to 31 2 Row=2"},
        {"40001: no system-status RTU", 40001, 0, none, 4, 4, 1, 0,
         "ERROR: SysStatCtrl was not found for CommStatus @40001 (0) Row=2"},
        {"40001: read on the system-status RTU", 40001, 61, dbm(0x2A), 0, 0x2A, 1, 61, nullptr},
        {"29999: nothing read", 29999, 0, none, 0, 0, 1, 0, nullptr},
        {"below -1: nothing read", -5, 0, none, 6, 6, 1, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sName);
        // The port lives through the whole table, so old sends would spoil the count below and an
        // old answer could be taken for the new one.
        port.sent.clear();
        port.queued.clear();
        c.answer(port);
        ctx->lSysStatDbm = c.lSysStatDbm;
        ctx->wSysRtu = 99;
        RowState st;
        st.CommStatus = c.wBefore;
        const AutomationRow r = row(3, 7, 0, c.lComs);
        int32_t res = -99;
        auto lines = captureDiag("ReportProc", [&] { res = lGetCommsStatus(*ctx, entry, r, st); });
        EXPECT_EQ(st.CommStatus, c.wAfter);
        // Only zero or not zero is compared, so the 1 in the table stands for any nonzero result.
        EXPECT_EQ(res != 0, c.lResult != 0);
        if (c.iSendQid == 0) {
            EXPECT_TRUE(port.sent.empty());
        } else {
            ASSERT_EQ(port.sent.size(), 1u);
            EXPECT_EQ(port.sent[0].iQid, c.iSendQid);
        }
        if (c.sLog) {
            EXPECT_TRUE(bHas(lines, c.sLog)) << (lines.empty() ? "" : lines.back());
        }
    }
}

// The scan scheduler restarted with its channel: the request that met the
// old queue gets no answer; the next asks for SCAN again and reaches the new
// one. The system-status RTU's database is followed the same way.
TEST_F(Comms, TheScannerAndTheSystemStatusDatabaseFollowAChannelRestart) {
    // The old scheduler and the new one, RTU 7 in state 1.
    saltrune_test::FakeScan scan;
    scan.vRtu(7, {7, 1});
    scan.vServeOn(port, 39);
    RowState st;
    const AutomationRow r = row(3, 7, 0, 0);
    // This first call also makes the context remember queue 39, which the restart then makes
    // stale.
    EXPECT_EQ(lGetCommsStatus(*ctx, entry, r, st), 0);
    port.vRemove(39);
    scan.vServeOn(port, 49);
    names["3/SCAN"] = 49;
    EXPECT_NE(lGetCommsStatus(*ctx, entry, r, st), 0);
    EXPECT_EQ(lGetCommsStatus(*ctx, entry, r, st), 0);
    EXPECT_EQ(st.CommStatus, COMMS_UP);
    EXPECT_EQ(port.sent.back().iQid, 49);
    // Two lookups for three requests: one at the start and one after the request that met the
    // removed queue.
    EXPECT_EQ(lookups["3/SCAN"], 2);

    port.vForget(49);
    port.sent.clear();
    names["3/DBM"] = 61;
    ctx->wSysChan = 3;
    ctx->wSysRtu = 99;
    ctx->lSysStatDbm = 61;
    // The queue is known with its channel and name, so it can be looked up again. lSysStatDbm
    // holds the same number and has to follow it to 71.
    ctx->xSysStatQ.vName(3, "DBM");
    ctx->xSysStatQ.vKnow(61);
    port.vRemove(61);
    names["3/DBM"] = 71;
    const AutomationRow r4 = row(3, 7, 0, 70000);
    lGetCommsStatus(*ctx, entry, r4, st);
    // Unlike the scanner, the dead database queue is noticed before sending: the single request
    // already goes to 71.
    ASSERT_EQ(port.sent.size(), 1u);
    EXPECT_EQ(port.sent[0].iQid, 71);
    EXPECT_EQ(ctx->lSysStatDbm, 71);
}

TEST_F(Comms, StatusRequestFormsAndTheScannerLookedUpOnce) {
    saltrune_test::FakeScan scan;
    scan.vRtu(7, {7, 1});
    scan.vServeOn(port, 39);
    RowState st;
    const AutomationRow r = row(3, 7, 0, 0);
    lGetCommsStatus(*ctx, entry, r, st);
    lGetCommsStatus(*ctx, entry, r, st);
    EXPECT_EQ(lookups["3/SCAN"], 1);
    ASSERT_EQ(port.sent.size(), 2u);
    const RtuTestPort::Sent& s = port.sent[0];
    EXPECT_EQ(s.lType, 3000);
    EXPECT_EQ(s.uCmd, CMD_NODE_STAT);
    EXPECT_EQ(s.iReplyId, kOwnQid);
    // Twelve more than the four payload bytes, the same surplus as in a typed read, where twelve
    // payload bytes give 24.
    EXPECT_EQ(s.uLen, 16u);
    EXPECT_EQ(Bytes(s.payload.begin(), s.payload.begin() + 4), words({7}));

    // Status registers: the address's low 16 bits, on the row's or the
    // system-status RTU.
    port.sent.clear();
    port.vForget(39);
    const AutomationRow r3 = row(3, 7, 0, 30002);
    lGetCommsStatus(*ctx, entry, r3, st);
    ctx->lSysStatDbm = 61;
    ctx->wSysRtu = 99;
    const AutomationRow r4 = row(3, 7, 0, 70000);
    lGetCommsStatus(*ctx, entry, r4, st);
    ASSERT_EQ(port.sent.size(), 2u);
    EXPECT_EQ(Bytes(port.sent[0].payload.begin(), port.sent[0].payload.begin() + 12), words({7, 30002, 1}));
    // 70000 - 65536 = 4464 is the address sent, to RTU 99 instead of the row's RTU 7.
    EXPECT_EQ(Bytes(port.sent[1].payload.begin(), port.sent[1].payload.begin() + 12), words({99, 70000 & 0xFFFF, 1}));
}

TEST_F(Comms, NoScannerCountsAsDownWithoutAWait) {
    names.erase("3/SCAN");
    RowState st;
    st.CommStatus = 7;
    const AutomationRow r = row(3, 7, 0, 0);
    // The result is 0 here, whereas a scheduler that is known but does not answer gives a nonzero
    // result; the status drops to 0 in both cases.
    EXPECT_EQ(lGetCommsStatus(*ctx, entry, r, st), 0);
    EXPECT_EQ(st.CommStatus, 0);
    EXPECT_TRUE(port.sent.empty());
    // Looked up again while it is missing; kept once found.
    names["3/SCAN"] = 39;
    lGetCommsStatus(*ctx, entry, r, st);
    // Nobody answers on 39, yet the number stays known: a missing answer from a queue that still
    // exists does not discard it.
    EXPECT_EQ(ctx->axScan[3].iKnown(), 39);
}

}  // namespace
