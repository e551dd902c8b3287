// Status texts, the model table and the decoding of Diagnostic Status answers.
#include <gtest/gtest.h>

#include <cstring>

#include "df1.hpp"
#include "hex.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/message.hpp"

using namespace df1fam;

TEST(StatusTexts, OutsideTheTablesReadUnknown) {
    EXPECT_STREQ(sLocStsText(8), "Hardware fault");
    EXPECT_STREQ(sLocStsText(9), "Unknown");
    EXPECT_STREQ(sRmtStsText(15), "Error code in EXT STS byte");
    EXPECT_STREQ(sRmtStsText(16), "Unknown");
    EXPECT_STREQ(sExtStsText(0x24), "Unknown error");
    EXPECT_STREQ(sExtStsText(0x25), "Unknown");
    EXPECT_STREQ(sExtStsText(0xFF), "Unknown");
}

TEST(ModelTable, RowsAndOrder) {
    EXPECT_EQ(PLC_MODEL_ROWS, 35u);
    EXPECT_STREQ(atPlcModel[0].acName, "1785-LT3 (PLC5/12)");
    EXPECT_STREQ(atPlcModel[34].acName, "1771-KGM");
    // 0x5B and 0x6F carry the same name: the first row with both values wins.
    EXPECT_EQ(pGetPlcModelEntry(3, 0x6F), &atPlcModel[19]);
    EXPECT_EQ(pGetPlcModelEntry(3, 0x00), &atPlcModel[27]);
    EXPECT_EQ(pGetPlcModelEntry(4, 0x00), &atPlcModel[28]);
    EXPECT_EQ(pGetPlcModelEntry(2, 0x00), nullptr);
    EXPECT_STREQ(tGenericPlc2Model.acName, "GENERIC PLC2");
    EXPECT_EQ(tTarselPlc.bFamily, 3);
    EXPECT_STREQ(tTarselPlc.acName, "TARSEL_SLC5");
}

TEST(DiagStatus, DecodingTable) {
    constexpr uint32_t F2 = saltrune::rtucfg::df1::FLAG_BOOL_BY_16;
    struct Case {
        const char* data;  // from the reply's byte 6: data byte k at index k
        uint32_t flags;
        const char* model;  // null: no model
    } cases[] = {
        {"00 EE 32 49 23", 0, "1747-L532 (SLC5/03)"},
        {"00 EE 32 49 23", F2, "SLC 5 no Rd/Mod/Wrt"},
        {"00 EE 32 5B 00", F2, "SLC 5 no Rd/Mod/Wrt"},
        {"00 EE 32 77 24", F2, "SLC 5 no Rd/Mod/Wrt"},
        {"00 EE 32 77 01", F2, "SLC 5 no Rd/Mod/Wrt"},
        {"00 EE 32 77 02", F2, "SLC 5/05c"},
        {"00 EE 32 6F 23", F2, "SLC 5 no Rd/Mod/Wrt"},
        {"00 EE 32 6F 00", F2, "SLC 5/05c"},
        {"00 EE 32 95 00", F2, "SLC 5/05c"},
        {"00 EE 32 77 24", 0, "SLC 5/05"},
        {"00 EE 32 44 00", 0, nullptr},
        {"00 0B 00 00 00", 0, nullptr},
        {"00 EB 4B 00 00", 0, "1785-L40E (PLC5/40E)"},
        {"00 DB 00 00 00", 0, "PLC5/250"},
        {"00 03 00 00 00", 0, "1771-KE(KF/KF2)"},
        {"00 05 00 00 00", 0, "1771-KGM"},
        {"00 07 00 00 00", 0, "GENERIC PLC2"},
        {"00 EE", 0, nullptr},  // truncated: checked below
    };
    for (const auto& c : cases) {
        const auto d = H(c.data);
        const PlcModelEntry* m = pIdentifyPlc(d, c.flags);
        if (std::string(c.data) == "00 EE") {
            // A truncated answer reads missing bytes as 0, never past the data.
            ASSERT_NE(m, nullptr);
            EXPECT_STREQ(m->acName, "SLC 5 no Rd/Mod/Wrt");
            continue;
        }
        if (!c.model) {
            EXPECT_EQ(m, nullptr) << c.data;
        } else {
            ASSERT_NE(m, nullptr) << c.data;
            EXPECT_STREQ(m->acName, c.model) << c.data << " flags " << c.flags;
        }
    }
}

TEST(DiagStatus, ModelInfoStoreHoldsFiveOrNineWords) {
    ModuleMessage m{};
    std::vector<uint8_t> d(1 + 20);
    for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(uBuildModelInfoWrite(&m, 7, 30105, d), 4u * (5 + 8));
    EXPECT_EQ(m.lType, 2000);
    EXPECT_EQ(m.uCmd, CMD_WRITE_DATA);
    EXPECT_EQ(m.iReplyId, -1);
    auto r = m.reader();
    EXPECT_EQ(r.i32(), 7);
    EXPECT_EQ(r.i32(), 30105);
    EXPECT_EQ(r.i32(), 5);
    EXPECT_EQ(r.i32(), 0x0201);  // data bytes 1-2, little-endian
    EXPECT_EQ(r.i32(), 0x0403);
    r.bSkip(12);
    EXPECT_EQ(r.i32(), 0);
    EXPECT_EQ(r.i32(), 0);

    // 151 bytes in all: 144 data bytes after byte 6 stores five; 145 stores nine.
    std::vector<uint8_t> d144(1 + 144, 0x11), d145(1 + 145, 0x22);
    EXPECT_EQ(uBuildModelInfoWrite(&m, 7, 30105, d144), 4u * (5 + 8));
    EXPECT_EQ(uBuildModelInfoWrite(&m, 7, 30105, d145), 4u * (9 + 8));
    auto r9 = m.reader();
    r9.bSkip(8);
    EXPECT_EQ(r9.i32(), 9);
    // Too short for five words: nothing to store.
    std::vector<uint8_t> dShort(1 + 9);
    EXPECT_EQ(uBuildModelInfoWrite(&m, 7, 30105, dShort), 0u);
}
