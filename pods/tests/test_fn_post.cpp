// The HTTP post functions against a "WebPoster" on a private queue: the
// post text assembled from the text registers, the answers passed on, the
// waiting-message limits, and every failure result with what it leaves
// unsent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "module_peers.hpp"
#include "saltrune_test/fake_web_poster.hpp"

using namespace saltrune::pod;
using namespace saltrune::dbm;
using pod_peers::Bytes;
using pod_peers::Peer;

namespace {

constexpr uint8_t WEB_POSTER = 19, CHECK_POST = 68;
constexpr int32_t BLOCK = 500, TEXTS = 600;

Bytes bI32(int32_t v) {
    Bytes b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}
Bytes bText(const std::string& s) { return Bytes(s.begin(), s.end()); }

class Post : public pod_peers::PeerWorld {
protected:
    void SetUp() override {
        PeerWorld::SetUp();
        dbm_.vStrictAddresses();
        dbm_.vSetPoint(BLOCK, PT_SINT32, bI32(TEXTS));
        dbm_.vSetPoint(BLOCK + 1, PT_SINT32, bI32(3));
        dbm_.vSetPoint(TEXTS, PT_STRING32, bText("ab"));
        dbm_.vSetPoint(TEXTS + 1, PT_STRING256, bText("cd"));
        dbm_.vSetPoint(TEXTS + 2, PT_STRING32, bText("ef"));
        dbm_.vSetPoint(TEXTS + 3, PT_UINT16, bI32(7));
    }
    void TearDown() override {
        for (int q : idle_) msgctl(q, IPC_RMID, nullptr);
        PeerWorld::TearDown();
    }
    // "WebPoster", the shared one: a post answered with iResult, a check
    // with sStatus, both refused when bRefuse.
    Peer& poster(int32_t iResult, const std::string& sStatus = "IDLE", bool bRefuse = false) {
        auto& w = *posters_.emplace_back(std::make_unique<saltrune_test::FakeWebPoster>());
        w.iResult = iResult;
        w.sStatus = sStatus;
        w.bRefuse = bRefuse;
        peers_.push_back(std::make_unique<Peer>(
            Peer::InPlace([&w](ModuleMessage& m, size_t n, int32_t q) { return w.uAnswer(m, n, q); })));
        root_.vName("WebPoster", peers_.back()->iQid);
        return *peers_.back();
    }
    // "WebPoster" as a queue nobody reads, with n messages waiting.
    void idlePoster(int n) {
        const int q = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
        idle_.push_back(q);
        ModuleMessage m{};
        m.lType = 1;
        for (int k = 0; k < n; ++k) saltrune::iMsgSend(q, &m, 16, false);
        root_.vName("WebPoster", q);
    }
    std::vector<std::string> runPost(uint8_t code, int32_t lSlot0, int32_t lOperand = BLOCK, uint16_t wPace = 0) {
        return run(code, [&] { vPutInt(0, lSlot0); }, [&] { vPutInt(SLOT_OPERAND, lOperand); }, -2, PT_SINT32,
                   wPace);
    }
    static int32_t lSlot0() { return _xStack.fLastType == PT_SINT32 ? _xStack.alStack[0] : INT32_MIN; }

    // Each poster's server lives as long as the peers serving through it.
    std::vector<std::unique_ptr<saltrune_test::FakeWebPoster>> posters_;
    std::vector<std::unique_ptr<Peer>> peers_;
    std::vector<int> idle_;
};

TEST_F(Post, PostSendsTheTextsAndGivesTheAnswerWord) {
    Peer& p = poster(42);
    auto log = runPost(WEB_POSTER, 1, BLOCK, 1);
    EXPECT_EQ(lSlot0(), 42);
    const auto got = p.got();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].lType, MT_POD_DBM);
    EXPECT_EQ(got[0].uCmd, CMD_FILE_READY);
    EXPECT_EQ(got[0].iReplyId, iOwn_);
    EXPECT_EQ(got[0].uLen, 19u);  // the text, its NUL and the head
    EXPECT_EQ(std::string(got[0].payload.begin(), got[0].payload.end()), std::string("abcdef\0", 7));
    EXPECT_TRUE(bLogged(log, "POD_WEBPOSTR(3) Sent abcdef"));
}

TEST_F(Post, CheckGivesTheStatusText) {
    std::string sLong(300, 'x');
    Peer& p = poster(0, "3 queued, last 200");
    auto log = runPost(CHECK_POST, 1, 0, 1);
    ASSERT_EQ(_xStack.fLastType, PT_STRING256);
    EXPECT_STREQ(_xStack.aSStack[0], "3 queued, last 200");
    ASSERT_EQ(p.got().size(), 1u);
    EXPECT_EQ(p.got()[0].uCmd, CMD_POST_CHECK);
    EXPECT_EQ(p.got()[0].lType, MT_POD_DBM);
    EXPECT_EQ(p.got()[0].uLen, 12u);
    EXPECT_TRUE(bLogged(log, "POD_CHEKPOST(3) = 3 queued, last 200"));

    // A status longer than a stack text is cut after 255 characters.
    poster(0, sLong);
    runPost(CHECK_POST, 1);
    EXPECT_EQ(std::string(_xStack.aSStack[0]), std::string(255, 'x'));
}

// A poster that stays away, or one whose queue stays full, over many pod
// cycles: each failure is logged once, the rest only counted.
TEST_F(Post, APosterThatStaysAwayIsLoggedOnce) {
    struct Case {
        const char* sWhat;
        int iWaiting;  // -1: no poster at all
        const char* sLine;
    } cases[] = {
        {"no poster", -1, "POD_WEBPOSTR(3) Could not find WebPoster"},
        {"poster backed up", 3, "POD_WEBPOSTR(3) Too many ipc msgs 3"},
    };
    for (const Case& c : cases) {
        if (c.iWaiting >= 0) idlePoster(c.iWaiting);
        const auto log = run(WEB_POSTER, [] { vPutInt(0, 1); }, [] { vPutInt(SLOT_OPERAND, BLOCK); }, -2, PT_SINT32,
                             0, 50);
        EXPECT_EQ(std::count_if(log.begin(), log.end(),
                                [&](const std::string& l) { return l.find(c.sLine) != std::string::npos; }),
                  1)
            << c.sWhat << ": " << (log.empty() ? std::string("no lines") : log.front());
    }
}

// Results that need no answering poster, and what each leaves unsent.
TEST_F(Post, RefusalsAndFailures) {
    // Not enabled.
    runPost(WEB_POSTER, 0);
    EXPECT_EQ(lSlot0(), 0);
    runPost(CHECK_POST, 0);
    ASSERT_EQ(_xStack.fLastType, PT_STRING256);
    EXPECT_STREQ(_xStack.aSStack[0], "");
    // Slot 0 not an integer: "WebPoster" keeps its type, "CheckPost" gives -7.
    auto log = run(WEB_POSTER, [] { vPutReal(0, 1.5f); }, [] { vPutReal(SLOT_OPERAND, 500.0f); });
    EXPECT_EQ(_xStack.fLastType, PT_REAL32);
    EXPECT_EQ(_xStack.alStack[0], -7);
    EXPECT_TRUE(bLogged(log, "POD_WEBPOSTR(3) Stack Type not Integer 10"));
    run(CHECK_POST, [] { vPutText(0, "1"); }, [] { vPutText(SLOT_OPERAND, "0"); });
    EXPECT_EQ(lSlot0(), -7);

    // No poster registered.
    log = runPost(WEB_POSTER, 1);
    EXPECT_EQ(lSlot0(), -1);
    EXPECT_TRUE(bLogged(log, "POD_WEBPOSTR(3) Could not find WebPoster"));
    runPost(CHECK_POST, 1);
    EXPECT_EQ(lSlot0(), -1);

    // Waiting messages: a post goes with 2, a check with 4; one more is refused.
    struct Case {
        uint8_t code;
        int iWaiting;
        int32_t lResult;
    } cases[] = {
        {WEB_POSTER, 2, -11}, {WEB_POSTER, 3, -6}, {CHECK_POST, 4, -3}, {CHECK_POST, 5, -6},
    };
    for (const Case& c : cases) {
        idlePoster(c.iWaiting);
        log = runPost(c.code, 1);
        EXPECT_EQ(lSlot0(), c.lResult) << int(c.code) << " " << c.iWaiting;
        if (c.lResult == -6)
            EXPECT_TRUE(bLogged(log, std::string(c.code == WEB_POSTER ? "POD_WEBPOSTR" : "POD_CHKPOST") +
                                         "(3) Too many ipc msgs " + std::to_string(c.iWaiting)));
    }

    // A poster that refuses.
    Peer& p = poster(7, "IDLE", true);
    runPost(WEB_POSTER, 1);
    EXPECT_EQ(lSlot0(), -11);
    runPost(CHECK_POST, 1);
    EXPECT_EQ(lSlot0(), -3);
    EXPECT_EQ(p.got().size(), 2u);

    // A register of another type, or text registers not there: nothing posted.
    dbm_.vSetPoint(BLOCK + 1, PT_SINT32, bI32(4));
    log = runPost(WEB_POSTER, 1);
    EXPECT_EQ(lSlot0(), -5);
    EXPECT_TRUE(bLogged(log, "POD_WEBPOSTR(3) Unsupported Type(5)"));
    dbm_.vSetPoint(BLOCK, PT_SINT32, bI32(900));
    log = runPost(WEB_POSTER, 1);
    EXPECT_EQ(lSlot0(), -4);
    EXPECT_TRUE(bLogged(log, "POD_WEBPOSTR(3) DBM Err(2) @ 900"));
    EXPECT_EQ(p.got().size(), 2u);

    // The post block unreadable: the database gone silent.
    dbm_.vSilent();
    runPost(WEB_POSTER, 1);
    EXPECT_EQ(lSlot0(), -3);
    EXPECT_EQ(p.got().size(), 2u);
}

}  // namespace
