// What a request built by its caller puts on the queue: its type, head and
// every byte behind the head as the callers composed them by hand before,
// stale bytes of a reused buffer included (the send length is the head and
// those bytes).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "saltrune/message.hpp"

namespace formtest {

// What a reused buffer holds where nothing was written.
inline constexpr uint8_t STALE = 0x5A;

struct RequestForm {
    const char* sName;
    bool bZeroed;  // the caller clears the buffer first
    std::function<size_t(ModuleMessage&)> build;
    long lType;
    uint32_t uCmd;
    int32_t iReplyId;
    std::vector<uint8_t> onQueue;  // behind the head
};

// Text bytes, its NUL and n stale bytes behind.
inline std::vector<uint8_t> vText(std::string_view s, size_t nStale) {
    std::vector<uint8_t> v(s.begin(), s.end());
    v.push_back(0);
    v.insert(v.end(), nStale, STALE);
    return v;
}

inline void vExpectForms(std::initializer_list<RequestForm> cases) {
    for (const RequestForm& c : cases) {
        ModuleMessage m;
        std::memset(&m, STALE, sizeof m);
        if (c.bZeroed) m = ModuleMessage{};
        const size_t uLen = c.build(m);
        ASSERT_EQ(uLen, MSG_HEAD_LEN + c.onQueue.size()) << c.sName;
        EXPECT_EQ(m.lType, c.lType) << c.sName;
        EXPECT_EQ(m.uCmd, c.uCmd) << c.sName;
        EXPECT_EQ(m.iReplyId, c.iReplyId) << c.sName;
        EXPECT_EQ(std::vector<uint8_t>(m.abData, m.abData + ModuleMessage::uHave(uLen)), c.onQueue) << c.sName;
    }
}

}  // namespace formtest
