// The name functions in pod runs: channel names from the channel files,
// the unit's host name and serial number, the running RTU, and an RTU name
// that no task answers for.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "pod_fn_world.hpp"

using namespace saltrune::pod;
using namespace saltrune::dbm;
using namespace pod_test;

namespace {

constexpr uint8_t UNIT_NAME = 29, RTU_NAME = 30, MY_RTU = 75, CHANNEL_NAME = 127;
constexpr uint8_t TXT = 10;

class NameFunctions : public PodFnWorld {
protected:
    void vChannelFile(int iChannel, const std::string& sName) {
        char s[64];
        std::snprintf(s, sizeof s, "/usr/saltrune/config/Channel%02d.1.cfg", iChannel);
        std::string b("\x01\x00\x01\x00", 4);
        std::string n = sName;
        n.resize(16, '\0');
        vWrite(s, b + n);
    }
};

TEST_F(NameFunctions, ChannelNameByTheLowSixBitsOfTheParameter) {
    vChannelFile(2, "North Wells");
    vChannelFile(3, "0123456789abcdef");  // all 16 bytes, no NUL
    struct Case {
        const char* name;
        int32_t lEnable;
        int32_t lChannel;
        std::string sWant;
    } cases[] = {
        {"66 is channel 2", 1, 66, "North Wells"},
        {"a full-width name", 1, 3, "0123456789abcdef"},
        {"no file", 1, 5, "Channel05"},
        {"a source of 0", 0, 2, "NOT-READ"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runInt(CHANNEL_NAME, c.lEnable, c.lChannel);
        EXPECT_EQ(sSlot(2), c.sWant);
        EXPECT_EQ(_xStack.abLastType[2], PT_STRING256);
    }
}

TEST_F(NameFunctions, MyRtuAddressIsTheServedRtu) {
    runInt(MY_RTU, 0, 0, -3, PT_SINT32);
    EXPECT_EQ(lSlot(3), kRtu);
}

TEST_F(NameFunctions, UnitNameIsTheHostNameOrOnRequestTheSerialNumber) {
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    _xStack.alStack[1] = 0;
    _xStack.abLastType[1] = PT_SINT32;
    run({rowText(-1, UNIT_NAME, TXT, "", -2, PT_STRING256)});
    EXPECT_EQ(sSlot(2), std::string(host));
    vWrite("/usr/saltrune/bin/.serial", "SR-4411 extra\n");
    run({rowText(-1, UNIT_NAME, TXT, "my SERIAL", -2, PT_STRING256)});
    EXPECT_EQ(sSlot(2), "SR-4411");
    EXPECT_STREQ(_xStack.aSStack[SLOT_OPERAND], "");
}

TEST_F(NameFunctions, RtuNameOfAnUnknownTaskIsNotFound) {
    _xStack.alStack[1] = 1;
    _xStack.abLastType[1] = PT_SINT32;
    const auto lines = captureDiag("PODT", [&] { run({row(-1, RTU_NAME, 5, -2, PT_STRING256)}); });
    EXPECT_EQ(sSlot(2), "?RTU NOT FOUND?");
    // A source that is no channel number leaves slot 0 as it came.
    vPutText(1, "x");
    run({row(-1, RTU_NAME, 5, -3, PT_STRING256)});
    EXPECT_EQ(sSlot(3), "x");
}

}  // namespace
