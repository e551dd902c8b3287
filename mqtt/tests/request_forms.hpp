// Requests as their callers build them now against the forms the callers
// composed by hand before: each pair must give the same type, head, send
// length and bytes on the queue, stale bytes of a reused buffer included.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <initializer_list>

#include "saltrune/message.hpp"

namespace formtest {

struct RequestForm {
    const char* sName;
    bool bZeroed;  // the caller clears the buffer first
    std::function<size_t(ModuleMessage&)> old, now;
};

inline void vExpectSameForms(std::initializer_list<RequestForm> cases) {
    for (const RequestForm& c : cases) {
        ModuleMessage a, b;
        std::memset(&a, 0x5A, sizeof a);
        if (c.bZeroed) a = ModuleMessage{};
        b = a;
        const size_t uOld = c.old(a), uNow = c.now(b);
        ASSERT_EQ(uNow, uOld) << c.sName;
        EXPECT_EQ(b.lType, a.lType) << c.sName;
        EXPECT_EQ(std::memcmp(&a.uCmd, &b.uCmd, MSG_HEAD_LEN + ModuleMessage::uHave(uOld)), 0) << c.sName;
    }
}

}  // namespace formtest
