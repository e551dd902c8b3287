// The names the console asks for from the root's and the channels' launch
// files.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "launch_walk.hpp"

namespace {

using Names = std::vector<std::string>;

TEST(LaunchNames, Patterns) {
    struct Case {
        const char* pattern;
        int count;
        Names names;
    } const cases[] = {
        {"CoreConfig.0.cfg", 1, {"CoreConfig"}},
        {"TtyServer??d.*.cfg", 2, {"TtyServer00d", "TtyServer01d"}},
        {"DnpOutstation?.1.cfg", 3, {"DnpOutstation0", "DnpOutstation1", "DnpOutstation2"}},
        {"Channel??.1.cfg", 0, {}},
        {"MbTcpSlave??d.5.cfg", 1, {"MbTcpSlave00d"}},
        {"NoDot", 3, {}},
        {".cfg", 1, {}},
        {"Wide??????.1.cfg", 1, {}},  // no instance number has six digits
        {"Digit?.1.cfg", 2147483647, {"Digit0", "Digit1", "Digit2", "Digit3", "Digit4", "Digit5", "Digit6", "Digit7",
                                      "Digit8", "Digit9"}},  // a count past the field's names
    };
    for (const Case& c : cases) EXPECT_EQ(xLaunchNames(c.pattern, c.count).asNames, c.names) << c.pattern;
    EXPECT_EQ(sPerRtuStem("Modbus?????.1.cfg"), "Modbus");
    EXPECT_EQ(sPerRtuStem("Modbus.1.cfg"), "");
    // The children's names replace the final d with the digits 1 to 8. A name without that d has
    // no children.
    EXPECT_EQ(asDaemonChildren("TtyServer01d"), (Names{"TtyServer011", "TtyServer012", "TtyServer013", "TtyServer014",
                                                      "TtyServer015", "TtyServer016", "TtyServer017", "TtyServer018"}));
    EXPECT_TRUE(asDaemonChildren("Channel01").empty());
}

struct Walk {
    std::map<std::string, int32_t> registered;
    Names asked;
    std::vector<int32_t> stored;
    // Both callbacks capture this, so the Walk must stay in place and outlive the walk that uses
    // them. An unknown name answers -1, which the walker must not store.
    NameLookup find() {
        return [this](const std::string& s) {
            asked.push_back(s);
            auto it = registered.find(s);
            return it == registered.end() ? -1 : it->second;
        };
    }
    IdStore store() {
        return [this](int32_t id) { stored.push_back(id); };
    }
};

// The rewind puts the reader at the first record after the text is written. The temporary file
// vanishes when the caller closes it.
FILE* pFile(const std::string& text) {
    FILE* f = std::tmpfile();
    std::fputs(text.c_str(), f);
    std::rewind(f);
    return f;
}

TEST(LaunchWalk, RootFileWithDaemonChildren) {
    Walk w;
    w.registered = {{"TtyServer00d", 10}, {"TtyServer003", 13}, {"WatchdogPulser", 20}, {"Modbus", 30}};
    FILE* f = pFile(
        "# the root\n"
        "2\nTtyServer??d.*.cfg\nTtyServerd\nTTYSV%%02dd\n5\n4\n"
        "1\nWatchdogPulser.0.cfg\nWatchdogPulser\nWDOG\n5\n4\n"
        "-1\nModbus?????.1.cfg\nModbusPoller\nMBPOLL\n5\n4\n");
    // Modbus is registered as 30 but sits under a count of -1, so the root walk neither asks for
    // it nor stores it.
    vWalkRootLaunch(f, w.find(), w.store());
    std::fclose(f);
    const Names asked = {"TtyServer00d", "TtyServer001", "TtyServer002", "TtyServer003", "TtyServer004",
                         "TtyServer005", "TtyServer006", "TtyServer007", "TtyServer008", "TtyServer01d",
                         "WatchdogPulser"};
    EXPECT_EQ(w.asked, asked);  // unregistered TtyServer01d: its children are not asked
    EXPECT_EQ(w.stored, (std::vector<int32_t>{10, 13, 20}));
}

TEST(LaunchWalk, ChannelFileNumbersRunOverChannels) {
    Walk w;
    w.registered = {{"BasicPointDatabase", 1}, {"Modbus", 2}, {"Slave03", 3}};
    FILE* f = pFile(
        "1\nBasicPointDatabase.1.cfg\nBasicPointDatabase\nDBM01\n5\n4\n"
        "-1\nModbus?????.1.cfg\nModbusPoller\nMBPOLL\n5\n4\n"
        "-1\nPlain.1.cfg\nPlain\nPLAIN\n5\n4\n"
        "1\nSlave??.1.cfg\nSlave\nSLV\n5\n4\n"
        "3\nCut\n");  // an incomplete last record is dropped
    vWalkChannelLaunch(f, 4, w.find(), w.store());
    std::fclose(f);
    EXPECT_EQ(w.asked, (Names{"BasicPointDatabase", "Modbus", "Slave00", "Slave01", "Slave02", "Slave03"}));
    EXPECT_EQ(w.stored, (std::vector<int32_t>{1, 2, 3}));
}

}  // namespace
