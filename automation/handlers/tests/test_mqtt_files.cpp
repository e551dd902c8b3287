// The MQTT file command row: which queued file is taken, what its record
// writes where, the hexadecimal form, records queued again, and names or
// files that can never be taken set aside instead of blocking the queue.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "handler_fixture.hpp"
#include "handlers/mqtt_files.hpp"

using namespace handler_test;
using namespace saltrune::automation;

namespace {

// A block write as it went out: queue, RTU, address and values.
struct BlockWrite {
    int iQid;
    int32_t lRtu;
    int32_t lAddress;
    std::vector<int32_t> values;
    // Memberwise comparison lets whole vectors of writes be compared, so a test also fails on an
    // extra, missing or reordered write.
    bool operator==(const BlockWrite&) const = default;
};
// Found by GoogleTest when a comparison fails, so the message shows addresses and values instead
// of raw bytes.
std::ostream& operator<<(std::ostream& o, const BlockWrite& w) {
    o << "{q" << w.iQid << " rtu" << w.lRtu << " @" << w.lAddress << " =";
    for (int32_t v : w.values) o << " " << v;
    return o << "}";
}

// Lays out a 144-byte record: the kind at offset 0, 14 zero bytes, wSeq at 18, wRecord at 20,
// wValue at 22, the command at 24, filler from 26 to 43, and values from 44. The last 100 bytes
// hold at most 25 int32 values, and those not given stay 0.
std::vector<uint8_t> record(int32_t lKind, uint16_t wSeq, uint16_t wRecord, uint16_t wValue, int16_t iCmd,
                            const std::vector<int32_t>& values = {}) {
    std::vector<uint8_t> b(144, 0);
    saltrune::ByteWriter w(b.data(), b.size());
    w.i32(lKind);
    for (int k = 0; k < 14; ++k) w.u8(0);
    w.u16(wSeq);
    w.u16(wRecord);
    w.u16(wValue);
    w.u16(static_cast<uint16_t>(iCmd));
    // The filler runs from 0xBA to 0xCB and is never zero, so a reader that starts the values too
    // early picks up visibly wrong numbers.
    for (size_t k = 26; k < 44; ++k) b[k] = static_cast<uint8_t>(0xA0 + k);  // the dump's bytes
    saltrune::ByteWriter v(b.data() + 44, 100);
    for (int32_t x : values) v.i32(x);
    return b;
}

std::string hex(const std::vector<uint8_t>& b, bool bUpper = false) {
    std::string s;
    // Room for two digits and the NUL that snprintf adds; a record of 144 bytes thus becomes 288
    // characters.
    char t[3];
    for (uint8_t x : b) {
        std::snprintf(t, sizeof t, bUpper ? "%02X" : "%02x", x);
        s += t;
    }
    return s;
}

class MqttFiles : public HandlerFixture {
protected:
    void SetUp() override {
        HandlerFixture::SetUp();
        q = root / "tmp/q_file";
        fs::create_directories(q);
        row.lType = MQTT_FILES_TYPE;
        // The command row names no device of its own. Channel and RTU come from the end of the
        // file name, as in ~~1_7, and are then looked up among the rows added by addRow.
        row.lChannel = row.lRtu = 0;
        // 25 values fill the record's data area exactly. The fourth is 1021 - 5000 = -3979, so a
        // lost sign would be noticed.
        for (int k = 0; k < 25; ++k) values.push_back(1000 + k * 7 - (k == 3 ? 5000 : 0));
    }

    ::AutomationRow& addRow(int32_t lType, int32_t lData = 0, int32_t lTrgR = 0, int32_t lTrVal = 0,
                            int32_t lRun = 0, int32_t lParm1 = 0, int32_t lRtu = kRtu) {
        ::AutomationRow r;
        r.lChannel = kCh;
        r.lRtu = lRtu;
        r.lType = lType;
        r.lComms = -1;
        r.lData = lData;
        r.lTrigReg = lTrgR;
        r.lTrigVal = lTrVal;
        r.lRun = lRun;
        r.lParam1 = lParm1;
        // Appending keeps the order of the calls, which matters because the first matching row is
        // the one served.
        ctx.aRows.push_back(r);
        return ctx.aRows.back();
    }

    void put(const std::string& name, const std::string& body) { std::ofstream(q / name, std::ios::binary) << body; }
    // Built from the iterators, not from a C string, so zero bytes inside the record reach the
    // file and an empty vector makes an empty file.
    void put(const std::string& name, const std::vector<uint8_t>& b) { put(name, std::string(b.begin(), b.end())); }

    std::vector<std::string> pass() { return captureDiag("ReportProc", [&] { vMQTT_Files(ctx); }); }

    std::vector<std::string> queued() const {
        std::vector<std::string> out;
        // is_regular_file follows links, so a link to nothing needs the second test to be counted.
        // Folders are left out, among them the rejected folder inside the queue. The names are
        // then sorted because directory order is unspecified.
        for (const auto& e : fs::directory_iterator(q))
            if (e.is_regular_file() || e.is_symlink()) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<std::string> rejected() const {
        std::vector<std::string> out;
        // The folder may not exist before a file has been set aside, and directory_iterator throws
        // on a missing path.
        if (!fs::exists(q / "rejected")) return out;
        for (const auto& e : fs::directory_iterator(q / "rejected")) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    std::string firstName() const {
        std::ifstream in(root / "tmp/saltrune/1stMQtt");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Decodes the file row's writes and checks their framing on the way, so a test has only the
    // target and values left to compare. Writes of other types are passed over.
    std::vector<BlockWrite> blockWrites() const {
        std::vector<BlockWrite> out;
        for (const auto& s : port.sent) {
            if (s.uCmd != CMD_WRITE_DATA || s.lType != MT_FILE_WRITE) continue;
            EXPECT_EQ(s.iReplyId, -1);
            saltrune::ByteReader r(s.payload.data(), s.payload.size());
            // Braces evaluate their items from left to right, so the first word read is the RTU
            // and the second the address. Ordinary call arguments would not guarantee that order.
            BlockWrite w{s.iQid, r.i32(), r.i32(), {}};
            const int32_t n = r.i32();
            for (int32_t k = 0; k < n; ++k) w.values.push_back(r.i32());
            EXPECT_EQ(r.i32(), 0);
            EXPECT_EQ(r.i32(), 0);
            // Head of 12 bytes, then RTU, address and count, the values, and the two zero words
            // read above. With 25 values that makes 132 bytes.
            EXPECT_EQ(s.uLen, 12u + 12u + 4u * static_cast<size_t>(n) + 8u);
            out.push_back(w);
        }
        return out;
    }

    fs::path q;
    std::vector<int32_t> values;
};

// A row must fit both the RTU and the type that goes with the record's kind: 42 for kind 3, 43 for
// kind 4. The first two rows fail on one point each, and the last shows that the search stops at
// the first fit, whose lData is the start address.
TEST_F(MqttFiles, TableWriteOfKindThreeReachesTheFirstMatchingRowsDevice) {
    addRow(42, 900, 0, 0, 0, 0, kRtu + 1);  // another RTU
    addRow(41, 800);                       // another type
    addRow(42, 500);
    addRow(42, 600);                       // a later match
    const std::string name = "20241203101500.3_file~cmd~~1_7";
    put(name, record(3, 17, 0, 0, FILE_WRITE_BLOCK, values));
    const auto lines = pass();
    EXPECT_EQ(blockWrites(), (std::vector<BlockWrite>{{kProt, kRtu, 500, values}}));
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(firstName(), name + "\n");
    EXPECT_TRUE(bHas(lines, "1stMQtt has <" + name + "> Row=1"));
    EXPECT_TRUE(bHas(lines, "MQttFILE Chan=1, Rtu=7 Dev=3 Start=17,0,0-1 Row=1")) << ::testing::PrintToString(lines);
    EXPECT_TRUE(bHas(lines, "Locating Table Seq#-17 Row=1"));
    // The first three values appear in hexadecimal: 1000, 1007 and 1014.
    EXPECT_TRUE(bHas(lines, "Wrote to Ch-1/Rtu-7 @500 Val=3e8/3ef/3f6 Row=1"));

    // Kind 4 takes four values, kind 2 only shows the record.
    port.sent.clear();
    addRow(43, 700);
    put("20241203101501.0_file~cmd~~1_7", record(4, 1, 0, 0, FILE_WRITE_BLOCK, values));
    put("20241203101502.0_file~cmd~~1_7", record(2, 1, 0, 0, FILE_WRITE_BLOCK, values));
    // One pass takes one file, so the two queued files need two passes. The kind 2 file leaves the
    // queue without a write.
    pass();
    pass();
    EXPECT_EQ(blockWrites(),
              (std::vector<BlockWrite>{{kProt, kRtu, 700, std::vector<int32_t>(values.begin(), values.begin() + 4)}}));
    EXPECT_TRUE(queued().empty());
}

TEST_F(MqttFiles, HexFormGivesTheSameBytes) {
    addRow(42, 500);
    const auto rec = record(3, 17, 0, 0, FILE_WRITE_BLOCK, values);
    const std::string text = hex(rec, true);
    ASSERT_EQ(text.size(), 288u);
    put("20241203101500.3_file~cmd~zukhex~~1_7", text);
    const auto lines = pass();
    EXPECT_EQ(blockWrites(), (std::vector<BlockWrite>{{kProt, kRtu, 500, values}}));
    // The size logged is that of the text as stored, not of the 144 bytes it decodes to.
    EXPECT_TRUE(bHas(lines, "with 288 bytes Row=1"));
}

// Here wSeq picks the run and wRecord is the value sent. Run 2 matches the second row first, so
// 345 goes to 1002, two above that row's lTrigReg of 1000.
TEST_F(MqttFiles, OmniArchiveRequestGoesToTheRequestRegisterOfTheRowOfThatRun) {
    addRow(0, 0, 2000, 0, 1);  // run 1
    addRow(0, 0, 1000, 0, 2);  // run 2
    addRow(0, 0, 3000, 0, 2);
    put("20241203101500.3_file~omni~~1_7", record(5, 2, 345, 0, FILE_ARCHIVE_REQUEST));
    const auto lines = pass();
    EXPECT_EQ(blockWrites(), (std::vector<BlockWrite>{{kProt, kRtu, 1002, {345}}}));
    EXPECT_TRUE(bHas(lines, "OMNI FLOW COMPUTER MQTT-FILE Row=1"));
    EXPECT_TRUE(bHas(lines, "Locating Table Run-2 Row=1"));
    EXPECT_TRUE(bHas(lines, "Wrote to Ch-1/Rtu-7 @1002 Val=345 Row=1"));
}

TEST_F(MqttFiles, ArchiveRequestWaitsInTheQueueWhilePending) {
    // lTrigVal names the point that tells whether an earlier request is still pending, here 300.
    addRow(4, 0, 0, 300, kCh, kRtu);
    regs[300] = 1;
    const auto rec = record(4, 9, 0, 55, FILE_ARCHIVE_REQUEST);
    const std::string taken = "20241203101500.3_file~ap~~1_7";
    put(taken, rec);
    auto lines = pass();
    EXPECT_TRUE(bHas(lines, "Saving File for Later 300/1 Row=1")) << ::testing::PrintToString(lines);
    EXPECT_TRUE(blockWrites().empty());
    auto names = queued();
    ASSERT_EQ(names.size(), 1u);
    // The file goes back under a fresh name that must still pass bQueueName, or it would never be
    // picked up again. The end is kept because it carries the channel and RTU.
    EXPECT_NE(names[0], taken);
    EXPECT_TRUE(bQueueName(names[0]));
    EXPECT_EQ(names[0].substr(names[0].size() - std::string("_file~ap~~1_7").size()), "_file~ap~~1_7");
    std::ifstream in(q / names[0], std::ios::binary);
    const std::string body((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(body, std::string(rec.begin(), rec.end()));

    // Taken again once the point reads 0: the three points of the row.
    regs[300] = 0;
    pass();
    // The block starts one below the pending point, at 299, and carries wSeq 9, wValue 55 and a 1.
    // It goes to the database queue and not to the device.
    EXPECT_EQ(blockWrites(), (std::vector<BlockWrite>{{kDbm, kRtu, 299, {9, 55, 1}}}));
    EXPECT_TRUE(queued().empty());
}

TEST_F(MqttFiles, HexRecordQueuedAgainStaysHexText) {
    addRow(4, 0, 0, 300, kCh, kRtu);
    // Any value but 0 seems to hold the request back; the test before used 1.
    regs[300] = 2;
    const auto rec = record(3, 9, 0, 55, FILE_ARCHIVE_REQUEST);
    put("20241203101500.3_file~ap~zukhex~~1_7", hex(rec, true));
    pass();
    auto names = queued();
    ASSERT_EQ(names.size(), 1u);
    std::ifstream in(q / names[0], std::ios::binary);
    const std::string body((std::istreambuf_iterator<char>(in)), {});
    // The text went in with capital digits and comes back in small ones, so it was encoded anew
    // from the decoded bytes and not copied.
    EXPECT_EQ(body, hex(rec));
    // A topic part without the mark: the bytes go back as they are, so the
    // next reading is the same record.
    fs::remove(q / names[0]);
    put("20241203101500.3~zukhex_file~ap~~1_7", hex(rec));
    pass();
    names = queued();
    ASSERT_EQ(names.size(), 1u);
    // The mark stood before _file, in the part that the new name replaces. With the mark gone, hex
    // text would be taken for a raw record on the next pass, which is why the body must be stored
    // as bytes.
    EXPECT_EQ(names[0].find("zukhex"), std::string::npos);
    std::ifstream in2(q / names[0], std::ios::binary);
    const std::string raw((std::istreambuf_iterator<char>(in2)), {});
    EXPECT_EQ(raw, std::string(rec.begin(), rec.end()));
}

// A record that makes no sense is logged and removed, never queued again, so it cannot hold up
// later files. The same command may suit one kind and not another, and an empty file reads as kind
// 0.
TEST_F(MqttFiles, UnknownCommandsAndKindsAreDroppedWithTheirLines) {
    addRow(42, 500);
    addRow(0, 0, 1000, 0, 2);
    struct Case {
        std::vector<uint8_t> rec;
        const char* sLine;
    } cases[] = {
        {record(3, 1, 0, 0, 7), "ERROR: Unknown Command-7 Row=1"},
        {record(5, 2, 1, 0, 1), "ERROR: Unknown Command-1 Row=1"},
        {record(9, 2, 1, 0, 0), "UNKNOWN DEVICE-9 Row=1"},
        {record(3, 1, 0, 0, FILE_NO_ACTION), "AUTOPILOT/PRO/CMS-4302 MQTT-FILE Row=1"},
        {{}, "UNKNOWN DEVICE-0 Row=1"},
    };
    for (const Case& c : cases) {
        put("20241203101500.3_file~x~~1_7", c.rec);
        const auto lines = pass();
        EXPECT_TRUE(bHas(lines, c.sLine)) << c.sLine << ::testing::PrintToString(lines);
        EXPECT_TRUE(queued().empty()) << c.sLine;
    }
    // A command for a channel and RTU no row serves.
    put("20241203101500.3_file~x~~2_17", record(3, 1, 0, 0, FILE_WRITE_BLOCK, values));
    pass();
    EXPECT_TRUE(blockWrites().empty());
    EXPECT_TRUE(queued().empty());
}

// An entry that cannot be taken has to leave the queue, or the pass would meet it first every time
// and never reach the good command behind it.
TEST_F(MqttFiles, FilesThatCanNeverBeTakenAreSetAsideAndTheNextOneIsTaken) {
    addRow(42, 500);
    const auto rec = record(3, 1, 0, 0, FILE_WRITE_BLOCK, values);
    // Sorted first to last: a link to nothing, a folder, a short name, a
    // name without its address, a bad address, then a good command.
    fs::create_symlink(root / "gone", q / "20240101000000.0_file~a~~1_7");
    fs::create_directories(q / "20240101000000.1_file~b~~1_7");
    put("2023-x~~1_7", rec);
    put("20240101000000.2_file~no-address", rec);
    put("20240101000000.3_file~c~~x_7", rec);
    put("20240101000000.9_file~d~~1_7", rec);
    put("19990101000000.0_file~e~~1_7", rec);  // no queue name: never looked at
    std::vector<std::string> all;
    // Five bad entries stand before the good one, so eight passes are enough. The bound turns a
    // blocked queue into a failed check instead of an endless loop.
    for (int k = 0; k < 8 && blockWrites().empty(); ++k) {
        const auto lines = pass();
        all.insert(all.end(), lines.begin(), lines.end());
    }
    EXPECT_EQ(blockWrites(), (std::vector<BlockWrite>{{kProt, kRtu, 500, values}}));
    EXPECT_TRUE(bHas(all, "MQtt file[2023-x~~1_7] too short Row=1")) << ::testing::PrintToString(all);
    EXPECT_EQ(rejected(), (std::vector<std::string>{"2023-x~~1_7", "20240101000000.0_file~a~~1_7",
                                                     "20240101000000.1_file~b~~1_7", "20240101000000.2_file~no-address",
                                                     "20240101000000.3_file~c~~x_7"}));
    EXPECT_EQ(queued(), (std::vector<std::string>{"19990101000000.0_file~e~~1_7"}));
    // A name rejected twice keeps both files.
    put("2023-x~~1_7", rec);
    pass();
    // Five files plus one: the second copy has to get another name, since using the same one would
    // overwrite the first and leave the count at five.
    EXPECT_EQ(rejected().size(), 6u);
}

// Root ignores permission bits, so the open would succeed and nothing would be set aside. For
// other users the first pass removes the unreadable file and the second takes the one behind it.
TEST_F(MqttFiles, UnreadableFileIsSetAside) {
    if (geteuid() == 0) GTEST_SKIP() << "root opens every file";
    addRow(42, 500);
    put("20240101000000.0_file~a~~1_7", record(3, 1, 0, 0, FILE_WRITE_BLOCK, values));
    fs::permissions(q / "20240101000000.0_file~a~~1_7", fs::perms::none);
    put("20240101000000.1_file~b~~1_7", record(3, 1, 0, 0, FILE_WRITE_BLOCK, values));
    pass();
    pass();
    EXPECT_EQ(rejected(), (std::vector<std::string>{"20240101000000.0_file~a~~1_7"}));
    EXPECT_EQ(blockWrites().size(), 1u);
}

// The first-name file is rewritten even with nothing to take, so it does not go on showing a name
// from an earlier pass.
TEST_F(MqttFiles, NothingQueuedLeavesAnEmptyFirstName) {
    pass();
    EXPECT_EQ(firstName(), "\n");
    EXPECT_TRUE(port.sent.empty());
}

TEST(MqttFilesText, HexPairsBecomeBytes) {
    // In the fourth case the literal is split because \034 would be read as a single octal escape.
    // The explicit length of 5 keeps the NUL and the digits after it, which must not be converted.
    struct Case {
        std::string sIn;
        std::vector<uint8_t> out;
    } cases[] = {
        {"0aFF7f", {0x0a, 0xff, 0x7f}},
        {"0a1", {0x0a}},            // the odd character has no pair
        {"zz1g", {0x00, 0x10}},     // no digit counts as 0
        {std::string("12\0" "34", 5), {0x12}},
        {"", {}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> b(c.sIn.begin(), c.sIn.end());
        // Four bytes of 0xEE follow the text, with a NUL set at its end. The function must stop at
        // that NUL and yet clear the whole buffer behind its result, so any 0xEE left over fails
        // the check below.
        b.resize(b.size() + 4, 0xEE);
        b[c.sIn.size()] = 0;
        // A start value that no case expects, so the count must be written even when the text is
        // empty.
        size_t n = 99;
        vAsciiToBinary(b, &n);
        EXPECT_EQ(n, c.out.size()) << c.sIn;
        EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)), c.out) << c.sIn;
        EXPECT_TRUE(std::all_of(b.begin() + static_cast<std::ptrdiff_t>(n), b.end(), [](uint8_t x) { return x == 0; }))
            << c.sIn;
    }
    // At most 252 pairs; what follows them is cleared, never left as text.
    std::vector<uint8_t> big(779, 0);
    // 778 digits make 389 pairs, well over the limit, and the last byte stays NUL. Each pair AA
    // becomes 0xAA.
    std::fill_n(big.begin(), 778, 'A');
    size_t n = 0;
    vAsciiToBinary(big, &n);
    EXPECT_EQ(n, 252u);
    EXPECT_TRUE(std::all_of(big.begin(), big.begin() + 252, [](uint8_t x) { return x == 0xAA; }));
    EXPECT_TRUE(std::all_of(big.begin() + 252, big.end(), [](uint8_t x) { return x == 0; }));
    // A buffer with no NUL ends at its end.
    std::vector<uint8_t> full = {'1', '2', '3'};
    vAsciiToBinary(full, &n);
    EXPECT_EQ(n, 1u);
    // The third digit has no partner and is cleared, and nothing is read or written beyond the
    // three bytes.
    EXPECT_EQ(full, (std::vector<uint8_t>{0x12, 0, 0}));
}

TEST(MqttFilesText, NamesAddressesAndRequeueNames) {
    EXPECT_TRUE(bQueueName("20241203"));
    EXPECT_TRUE(bQueueName("203"));
    // The third character matters as well as the leading 20: 203 passes, while 200 and 204 do not.
    for (const char* s : {"", "20", "204", "200", "19991", "2a1", ".requeue", "rejected"}) EXPECT_FALSE(bQueueName(s)) << s;
    // The first ~~ decides, so a second address after it is ignored. Both numbers must be present
    // and fit int32; 99999999999 does not, and gives no address instead of a cut-off one.
    struct Case {
        const char* sName;
        std::optional<std::pair<int32_t, int32_t>> addr;
    } cases[] = {
        {"2024_x~~2_17", std::make_pair(2, 17)},
        {"2024_x~~2_17~~3_4", std::make_pair(2, 17)},
        {"2024_x~~-1_5", std::make_pair(-1, 5)},
        {"2024_x~~2", std::nullopt},
        {"2024_x~~_17", std::nullopt},
        {"2024_x~2_17", std::nullopt},
        {"2024_x~~99999999999_1", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(oxAddressOf(c.sName), c.addr) << c.sName;
    std::tm tm{};
    // tm counts years from 1900 and months from 0, so 124 and 11 stand for December 2024.
    tm.tm_year = 124;
    tm.tm_mon = 11;
    tm.tm_mday = 3;
    tm.tm_hour = 9;
    tm.tm_min = 5;
    tm.tm_sec = 7;
    // The stamp and the digit replace everything before _file, and the rest is kept. Without _file
    // in the name, as in the next check, the part from ~~ is kept behind a single underscore, so
    // the address survives either way.
    EXPECT_EQ(sRequeueName("20241203-010101-1_ap_file~t~~1_7", tm, 4), "20241203090507.4_file~t~~1_7");
    EXPECT_EQ(sRequeueName("20241203-010101-1_ap~~1_7", tm, 0), "20241203090507.0_~~1_7");
}

}  // namespace
