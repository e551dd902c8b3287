// Modbus requests on the link port answered from the boards of kind 98 of
// io_modbus.img (saltrune_test/plc_images/io_images.py): coils 1..16 (C1, C3 on) on a 1-bit
// board; registers 40001..40010 (R1..R10) 16-bit, 40011..40012 (E1 0x1FF,
// E2 7) 8-bit right behind; 40101.. two 32-bit values (D1 0x12345678,
// D2 -1); 41001..41130 16-bit holding 1..130. The program keeps R1 at
// 1234. Requests and answers without their CRC.
#include <array>
#include <fstream>
#include <iterator>
#include <string>

#include "io_test_util.hpp"
#include "kernel_fixture.hpp"
#include "link_modbus.hpp"

using namespace saltrune::plc;
using saltrune::plc::test::Bytes;
using saltrune::plc::test::KernelFixture;
using saltrune::plc::test::sHexBytes;
using saltrune::plc::test::xHexBytes;

namespace {

std::vector<uint32_t> g_written;

int iRecordWrite(IoTables& io, uint32_t uVar, uint32_t*, uint32_t, uint32_t) {
    g_written.push_back(io.u32(io.u32(uVar + IoVarRecord::VALUE)));
    return 0;
}

struct Case {
    const char* sWhat;
    const char* sRequest;
    const char* sAnswer;
};

class LinkModbus : public KernelFixture {
protected:
    void SetUp() override {
        KernelFixture::SetUp();
        g_written.clear();
        ASSERT_EQ(uStart("io_modbus.img"), 0);
        k->kal_exec();
    }
    std::string sAsk(std::string_view s) {
        std::array<uint8_t, 300> a{};
        size_t n = k->uModbus(xHexBytes(s), a);
        return sHexBytes(Bytes(a.begin(), a.begin() + n));
    }
    void vRun(std::initializer_list<Case> cases) {
        for (const Case& c : cases) EXPECT_EQ(sAsk(c.sRequest), sHexBytes(xHexBytes(c.sAnswer))) << c.sWhat;
    }
};

TEST_F(LinkModbus, ReadsPackByTheBoardsWidth) {
    vRun({
        {"ten 16-bit registers, low 16 bits high byte first", "07 03 00 00 00 0A",
         "07 03 14 04 D2 00 16 FF FE 00 2C 00 37 00 42 00 4D 00 58 00 63 23 45"},
        {"input registers read the same map from 30001", "07 04 27 10 00 01", "07 04 02 04 D2"},
        {"8-bit values: their first byte", "07 03 00 0A 00 02", "07 03 02 FF 07"},
        {"32-bit values: low register first", "07 03 00 64 00 02", "07 03 08 56 78 12 34 FF FF FF FF"},
        {"coils: bit i of byte i/8", "07 01 00 00 00 10", "07 01 02 05 00"},
        {"coils past a byte boundary", "07 01 00 02 00 03", "07 01 01 01"},
        {"discrete inputs from 10001 lie on no board", "07 02 00 00 00 01", "07 82 02"},
    });
}

TEST_F(LinkModbus, RangesOverNoBoardOrMixedWidthsAreRefused) {
    std::string s123 = sAsk("01 03 03 E8 00 7B");
    ASSERT_EQ(s123.size(), (3u + 246u) * 3u - 1u);
    EXPECT_EQ(s123.substr(0, 20), "01 03 F6 00 01 00 02");
    EXPECT_EQ(s123.substr(s123.size() - 5), "00 7B");
    vRun({
        {"124 16-bit registers are 1984 bits", "01 03 03 E8 00 7C", "01 83 02"},
        {"16-bit and 8-bit boards in one read", "01 03 00 08 00 04", "01 83 01"},
        {"past the last channel", "01 03 04 61 00 0A", "01 83 02"},
        {"a gap between boards", "01 03 00 0B 00 02", "01 83 02"},
        {"zero count", "01 03 00 00 00 00", "01 83 02"},
        {"unknown function", "01 07 00 00 00 01", "01 87 01"},
        {"write single register on an 8-bit board", "01 06 00 0A 00 01", "01 86 02"},
        {"byte count that does not match", "01 10 00 00 00 02 03 00 01 00", "01 90 02"},
        {"a request cut short", "01 03 00", "01 83 02"},
        {"a write whose data are missing", "01 10 00 00 00 02 04 00 01", "01 90 02"},
    });
}

TEST_F(LinkModbus, WritesChangeTheVariablesAndDriveTheirChannels) {
    k->io.vSetRoutine(k->io.uVar(KIND_ANA, 5), &iRecordWrite);
    vRun({{"write register 5", "01 06 00 04 AB CD", "01 06 00 04 AB CD"}});
    EXPECT_EQ(k->lAna(5), 0xABCD);
    EXPECT_EQ(g_written, (std::vector<uint32_t>{0xABCD}));
    vRun({
        {"the next read shows it", "01 03 00 04 00 01", "01 03 02 AB CD"},
        // A negative value keeps its upper half.
        {"write register 3", "01 06 00 02 00 05", "01 06 00 02 00 05"},
        {"write two registers", "01 10 00 05 00 02 04 00 0A 00 0B", "01 10 00 05 00 02"},
        {"one 32-bit value is one reference of 4 bytes", "01 10 00 64 00 01 04 00 02 00 01", "01 10 00 64 00 01"},
        {"write coil 2 on", "01 05 00 01 FF 00", "01 05 00 01 FF 00"},
        {"write three coils", "01 0F 00 02 00 03 01 06", "01 0F 00 02 00 03"},
        {"write 8-bit values", "01 10 00 0A 00 02 02 11 22", "01 10 00 0A 00 02"},
    });
    EXPECT_EQ(k->lAna(3), int32_t(0xFFFF0005));
    EXPECT_EQ(k->lAna(6), 10);
    EXPECT_EQ(k->lAna(7), 11);
    EXPECT_EQ(k->lAna(13), 0x00010002);
    EXPECT_EQ(k->uBoo(2), 1);
    EXPECT_EQ(k->uBoo(3), 0);
    EXPECT_EQ(k->uBoo(4), 1);
    EXPECT_EQ(k->uBoo(5), 1);
    EXPECT_EQ(k->lAna(11), 0x111);  // only its first byte
    EXPECT_EQ(k->lAna(12), 0x22);
    // Locks do not shield a variable from Modbus.
    k->io.vLock(KIND_ANA, 8);
    vRun({{"write a locked one", "01 06 00 07 00 09", "01 06 00 07 00 09"}});
    EXPECT_EQ(k->lAna(8), 9);
}

TEST_F(LinkModbus, TheMapForTheLibrary) {
    uint8_t uWidth = 0;
    EXPECT_EQ(valid_add(k->io, 40101, 2, 8, &uWidth), VALID_OK);
    EXPECT_EQ(uWidth, 32);
    EXPECT_EQ(valid_add(k->io, 40101, 2, 7, &uWidth), VALID_REFUSED);
    EXPECT_EQ(valid_add(k->io, 40010, 2, 0, nullptr), VALID_MIXED);
    EXPECT_EQ(valid_add(k->io, 1, 16, 0, &uWidth), VALID_OK);
    EXPECT_EQ(uWidth, 1);
    std::array<uint8_t, 8> out;
    out.fill(0xEE);
    EXPECT_EQ(get_add_value(k->io, out, 40011, 2), 2u);
    EXPECT_EQ(sHexBytes(Bytes(out.begin(), out.end())), "FF 07 EE EE EE EE EE EE");
    // An output shorter than the range is never overrun.
    std::array<uint8_t, 3> small{};
    EXPECT_EQ(get_add_value(k->io, small, 40001, 10), 3u);
    set_add_value(k->io, xHexBytes("00 63"), 41130, 1);
    EXPECT_EQ(k->lAna(144), 0x63);
    set_add_value(k->io, xHexBytes("00"), 41131, 1);  // past the map: nothing
}

TEST(LinkModbusIdle, WithoutAnApplicationEveryRangeIsUnserved) {
    Kernel k;
    std::array<uint8_t, 16> a{};
    size_t n = k.uModbus(xHexBytes("01 03 00 00 00 01"), a);
    EXPECT_EQ(sHexBytes(Bytes(a.begin(), a.begin() + n)), "01 83 02");
}

// The fuzz target starts the committed copy of this image.
TEST(LinkModbusFuzzImage, MatchesTheAssembledImage) {
    std::ifstream f(PLC_LINK_MODBUS_FUZZ_IMAGE, std::ios::binary);
    Bytes committed{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    EXPECT_EQ(committed, saltrune::plc::test::xLoadImage("io_modbus.img"))
        << "run PYTHONPATH=testsupport python3 -m saltrune_test.plc_images.io_images to write it again";
}

}  // namespace
