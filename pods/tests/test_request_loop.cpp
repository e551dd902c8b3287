// The subscribed-data ring the request loop fills and the MQTT functions
// read: a full ring drops its oldest entry and never looks empty.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "diag_capture.hpp"
#include "pod_master.hpp"

using namespace saltrune::pod;

namespace {

// A CMD_MQ_SUBDATA as the MQTT client sends it; its receive length.
size_t uSubData(ModuleMessage& m, const std::string& topic, const std::string& data) {
    std::memset(&m, 0, sizeof m);
    m.uCmd = CMD_MQ_SUBDATA;
    // The copied terminator is what parts topic from data. The data gets none, so its length can
    // be told only from the returned length: "t/0" with "v0" gives 12 + 3 + 1 + 2 = 18.
    std::memcpy(m.abData, topic.c_str(), topic.size() + 1);
    std::memcpy(m.abData + topic.size() + 1, data.data(), data.size());
    return 12 + topic.size() + 1 + data.size();
}

class SubscribedRing : public ::testing::Test {
protected:
    // The ring and its overrun count outlive a test, so both are emptied here. The open diag mask
    // and the dump level let the ring's message reach the captured stderr.
    void SetUp() override {
        vOpenCapturedDiag("INTQRY02");
        std::memset(_abDiagMask, 0xFF, sizeof _abDiagMask);
        _pDiagMask = _abDiagMask;
        _lDiagLevel = DIAG_DUMP;
        while (pPeekSubscribed()) vTakeSubscribed();
        _uSubOverruns = 0;
    }
    void store(const std::string& topic, const std::string& data) {
        const size_t n = uSubData(m_, topic, data);
        lines_ = captureStderrLines([&] { vStoreSubscribed(&m_, n); });
    }
    ModuleMessage m_{};
    std::vector<std::string> lines_;
};

// Ten messages fill the ring without a loss. The eleventh pushes out t/0, so the entries left are
// t/1 to t/10, still in order of arrival.
TEST_F(SubscribedRing, EleventhMessageDropsTheOldestAndIsCounted) {
    for (int k = 0; k < 10; ++k) store("t/" + std::to_string(k), "v" + std::to_string(k));
    ASSERT_NE(pPeekSubscribed(), nullptr);  // full, not empty
    EXPECT_STREQ(pPeekSubscribed()->acTopic, "t/0");
    EXPECT_EQ(_uSubOverruns, 0u);
    store("t/10", "v10");
    EXPECT_EQ(_uSubOverruns, 1u);
    bool bSaid = false;
    // Each store replaces lines_, so this searches what the eleventh one printed.
    for (const std::string& l : lines_) bSaid |= l.find("ring full") != std::string::npos;
    EXPECT_TRUE(bSaid);
    for (int k = 1; k <= 10; ++k) {
        const SubscribedData* e = pPeekSubscribed();
        ASSERT_NE(e, nullptr) << k;
        EXPECT_EQ(std::string(e->acTopic), "t/" + std::to_string(k));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(e->abData), e->wLen), "v" + std::to_string(k));
        vTakeSubscribed();
    }
    EXPECT_EQ(pPeekSubscribed(), nullptr);
}

TEST_F(SubscribedRing, RbeTopicsKindsSequenceAndLongTopics) {
    struct Case {
        std::string topic, data, stored;
        uint8_t kind;
    };
    const Case cases[] = {
        {"x/RBE/BIRTH/y", std::string("\0\0\x12\x34", 4), "x/RBE/y", 7},
        {"x/RBE/DEATH/y", std::string("\0\0\x00\x05", 4), "x/RBE/y", 0},
        {"x/RBE/y", std::string("\0\0\x00\x06", 4), "x/RBE/y", 1},
        {std::string(200, 'a'), "z", std::string(127, 'a'), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.topic);
        // Read before the store, because the sequence number is looked up in the slot the head
        // named at that moment.
        const int32_t head = _lSeqHead;
        store(c.topic, c.data);
        const SubscribedData* e = pPeekSubscribed();
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(std::string(e->acTopic), c.stored);
        EXPECT_EQ(e->wLen, c.data.size());
        // The guard also keeps the one-byte data of the long topic from being indexed at 2 and 3.
        // Those bytes hold the sequence number high byte first: 0x12, 0x34 is 0x1234.
        if (c.topic.find("RBE/") != std::string::npos) {
            EXPECT_EQ(e->bKind, c.kind);
            EXPECT_EQ(_alSeqNum[head], ((uint8_t)c.data[2] << 8) | (uint8_t)c.data[3]);
        }
        vTakeSubscribed();
    }
}

}  // namespace
