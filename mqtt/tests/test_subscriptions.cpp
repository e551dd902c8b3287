// The client's subscription table: topic matching with its device-manager
// rule, adding and removing subscriptions, the slot states the connection
// thread moves, and the delivery of received publishes to mailboxes and
// files, caught by a recording sink.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "diag_capture.hpp"
#include "hex_bytes.hpp"
#include "saltrune/clients/mqtt_client_msgs.hpp"
#include "saltrune/sys_path.hpp"
#include "subscriptions.hpp"

using namespace mqtt;

namespace {

using modbus_test::Bytes;
using modbus_test::bytesOf;

// Since 7 is odd, the values repeat only after 256 bytes and neighbours always differ, so a
// payload that arrives shifted or with a gap fails the comparison. The cast wraps: index 36 gives
// 255, index 37 gives 262, stored as 6.
Bytes pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
    return b;
}

// Log lines written while f runs, with every level on.
template <class F>
std::vector<std::string> logged(F f) {
    // The static belongs to one instantiation of the template, and each lambda has a type of its
    // own. The open therefore runs once per call site, and not again when a loop passes through
    // the same site.
    static const bool bOpen = (vOpenCapturedDiag("SUBTEST"), true);
    (void)bOpen;
    vVxDiagSet(DIAG_DUMP);
    _lDiagLevel = DIAG_DUMP;
    std::vector<std::string> lines = captureDiag("SUBTEST", f);
    // Only _lDiagLevel goes back to 0; the level given to vVxDiagSet stays as set. Calls made
    // outside logged() run with _lDiagLevel at 0 once it has been used.
    _lDiagLevel = 0;
    return lines;
}

// Compares whole lines, not parts of them, so a changed word or number anywhere in a log text
// fails the test that expects it.
bool bHasLine(const std::vector<std::string>& lines, const std::string& s) {
    return std::find(lines.begin(), lines.end(), s) != lines.end();
}

// Stands in for the queues and the file system: it keeps what the table hands over, in call order,
// and fails on demand. Nothing is sent or written to disk, so the tests can compare complete
// messages, paths and bytes.
class RecordingSink : public DeliverySink {
public:
    struct Sent {
        int32_t iQid;
        ModuleMessage m;
        size_t uLen;
    };
    struct Written {
        std::string sPath;
        Bytes bytes;
    };

    int iSend(int32_t iQid, const ModuleMessage& m, size_t uLen) override {
        // A refused send returns before it is recorded, so sent holds successful copies only and
        // qids() shows a gap where the failing queue would have been.
        if (failing.count(iQid)) return -1;
        sent.push_back({iQid, m, uLen});
        return 0;
    }
    int iWriteFile(const std::string& sPath, std::span<const uint8_t> bytes) override {
        if (bFilesFail) return -1;
        // The span only borrows the caller's bytes, so they are copied here to be comparable after
        // wMailData has returned.
        written.push_back({sPath, Bytes(bytes.begin(), bytes.end())});
        return 0;
    }
    // A fixed time instead of the clock, which makes the time part of a delivery file name
    // predictable.
    timeval tvNow() override { return tv; }

    std::vector<int32_t> qids() const {
        std::vector<int32_t> v;
        for (const Sent& s : sent) v.push_back(s.iQid);
        return v;
    }

    std::vector<Sent> sent;
    std::vector<Written> written;
    std::set<int32_t> failing;
    bool bFilesFail = false;
    timeval tv{};
};

// A scratch SALTRUNE_ROOT for the paths of one test.
class ScratchRoot {
public:
    // The last argument makes setenv replace a value already in the environment, so the expected
    // paths hold wherever the tests run. The directory need not exist, because the tests look only
    // at path strings.
    ScratchRoot() { setenv("SALTRUNE_ROOT", "/scratch/unit", 1); }
    ~ScratchRoot() { unsetenv("SALTRUNE_ROOT"); }
};

// A slot brought to a state the way the client brings it there.
int16_t wSubscribed(SubscriptionTable& t, int32_t lMailbox, std::string_view sFilter,
                    SubState eTo = SUB_SUBSCRIBED) {
    // Shared by all tests in the program and raised before use, so the first id is 101 and two
    // slots do not get the same id by accident. The test that needs equal ids sets them itself.
    static uint16_t uId = 100;
    const int16_t h = t.wAddSubscription(lMailbox, sFilter);
    // A refused filter gives a negative handle, which must not reach the calls below. A fresh slot
    // is already SUB_TO_SUBSCRIBE, so that state needs no further step.
    if (h < 0 || eTo == SUB_TO_SUBSCRIBE) return h;
    // The id has to be stored in the slot before the ack, since vSubAcked finds its slot by that
    // id. With SUB_SENT neither line below applies and the slot stays waiting.
    t.vSubscribeSent(h, ++uId);
    if (eTo == SUB_SUBSCRIBED) t.vSubAcked(uId);
    if (eTo == SUB_TO_UNSUBSCRIBE) t.wRemoveSubscription(h);
    return h;
}

// Passed to wMailData and expected back as iReplyId in each message. It must fit in one byte,
// because the oversize test also writes it into a braced list of bytes, where a constant above 255
// would not compile.
constexpr int32_t OWN_QID = 77;

// ---- matching ----

TEST(SubTopicMatch, Table) {
    struct Case {
        const char* sFilter;
        std::string_view sTopic;
        bool bMatch;
        // The flag is an in-out argument of bTopicMatches. This is its value after the call,
        // starting from false; only a topic level that the _DEVMAN_ filter level really takes
        // turns it on.
        bool bDevmanAfter;
    };
    const Case cases[] = {
        {"a/+", "a/b", true, false},
        {"a/+", "a/b/c", false, false},
        {"a/+", "a", false, false},
        {"a/#", "a", true, false},
        {"a/#", "a/b", true, false},
        {"a/#", "a/b/c", true, false},
        {"a/#", "ab", false, false},
        {"a/#", "b/c", false, false},
        {"x/#", "y", false, false},  // the level before "#" must agree
        {"#", "x", true, false},
        {"#", "a/b/c", true, false},
        {"#", "/", true, false},
        {"+/b", "x/b", true, false},
        {"+/b", "x", false, false},
        {"+/b", "x/c", false, false},
        {"+/#", "a", true, false},
        {"a/b", "a/b", true, false},
        {"a/b", "a/c", false, false},
        {"a/b", "a/b/c", false, false},
        {"a/b", "a", false, false},
        {"a/b/c", "a/x/c", false, false},
        // empty levels count like any other
        {"a/+/b", "a//b", true, false},
        {"a/b", "a//b", false, false},
        {"+/a", "/a", true, false},
        {"a", "/a", false, false},
        {"/a", "/a", true, false},
        {"a/+", "a/", true, false},
        {"a", "a/", false, false},
        {"a/#", "a/", true, false},
        // the device-manager rule
        {"dev/_DEVMAN_", "dev/box_DEVMAN_7/any/more", true, true},
        {"dev/_DEVMAN_", "dev/box_DEVMAN_7", true, true},
        {"dev/_DEVMAN_", "dev/plain", true, false},  // a level it does not take passes like "+"
        {"dev/_DEVMAN_", "dev/plain/more", false, false},
        {"dev/_DEVMAN_", "other/box_DEVMAN_7", false, false},
        {"a/+", "a/x_DEVMAN_y", false, false},
        {"a/#", "a/x_DEVMAN_y", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.sFilter) + " vs " + std::string(c.sTopic));
        bool bDevman = false;
        EXPECT_EQ(bTopicMatches(c.sTopic, c.sFilter, bDevman), c.bMatch);
        EXPECT_EQ(bDevman, c.bDevmanAfter);
    }
}

// Starts with the flag already on, as it is for the slots behind a device-manager match. "a/b"
// then no longer matches itself, while "a/b/#" still does, and no call turns the flag off again.
TEST(SubTopicMatch, AfterADevmanMatchOnlyHashMatches) {
    struct Case {
        const char* sFilter;
        const char* sTopic;
        bool bMatch;
    };
    const Case cases[] = {
        {"a/+", "a/b", false}, {"+/b", "a/b", false}, {"a/b", "a/b", false},
        {"a/#", "a/b", true},  {"#", "a/b", true},    {"a/b/#", "a/b", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.sFilter) + " vs " + c.sTopic);
        bool bDevman = true;
        EXPECT_EQ(bTopicMatches(c.sTopic, c.sFilter, bDevman), c.bMatch);
        EXPECT_TRUE(bDevman);
    }
}

// The slot order decides who gets a copy. For the first topic, 11 comes before the device-manager
// slot and matches normally, 10 turns the flag on, 13 then fails on its "+" level, and 12 and 14
// still match through "#".
TEST(SubTopicMatch, DevmanFlagLastsForOnePublishInSlotOrder) {
    SubscriptionTable t;
    wSubscribed(t, 11, "+/#");
    wSubscribed(t, 10, "dev/_DEVMAN_");
    wSubscribed(t, 13, "+/#");
    wSubscribed(t, 12, "dev/#");
    wSubscribed(t, 14, "#");
    RecordingSink sink;
    EXPECT_EQ(t.wMailData(OWN_QID, "dev/box_DEVMAN_7/any", bytesOf("x"), sink), 4);
    EXPECT_EQ(sink.qids(), (std::vector<int32_t>{11, 10, 12, 14}));
    sink.sent.clear();
    // The flag starts off again for this publish, and "a" passes the _DEVMAN_ level without
    // turning it on, so 13 gets its copy too. Five copies go out and the result is still 4, so 4
    // is not a count of copies.
    EXPECT_EQ(t.wMailData(OWN_QID, "dev/a", bytesOf("x"), sink), 4);
    EXPECT_EQ(sink.qids(), (std::vector<int32_t>{11, 10, 13, 12, 14}));
}

// ---- adding and removing ----

TEST(SubAdd, DuplicatesAndIdenticalFilters) {
    SubscriptionTable t;
    const int16_t h0 = t.wAddSubscription(5, "a/b");
    EXPECT_EQ(h0, 0);
    std::vector<std::string> lines = logged([&] { EXPECT_EQ(t.wAddSubscription(5, "a/b"), h0); });
    EXPECT_TRUE(bHasLine(lines, "Duplicate-Subscript (a/b) @-0"));
    lines = logged([&] { EXPECT_EQ(t.wAddSubscription(6, "a/b"), 1); });
    EXPECT_TRUE(bHasLine(lines, "Identical-Subscript (a/b) for MSQID 5/0"));
    EXPECT_TRUE(bHasLine(lines, "Adding to slot: 1, Topic: a/b, MSQID: 6"));
    // File subscriptions show the board's 32-bit -1.
    lines = logged([&] { EXPECT_EQ(t.wAddSubscription(-1, "a/b"), 2); });
    EXPECT_TRUE(bHasLine(lines, "Adding to slot: 2, Topic: a/b, MSQID: FFFFFFFF"));
    EXPECT_EQ(t.wAddSubscription(-1, "a/b"), 2);
    const SubscriptionSlot s = t.xSlot(1);
    EXPECT_EQ(s.lMailbox, 6);
    EXPECT_EQ(s.sFilter, "a/b");
    EXPECT_EQ(s.bState, SUB_TO_SUBSCRIBE);
}

TEST(SubAdd, HolesAndSlotsBeingRemoved) {
    SubscriptionTable t;
    ASSERT_EQ(wSubscribed(t, 5, "first"), 0);
    ASSERT_EQ(wSubscribed(t, 5, "second"), 1);
    // A hole at 0 does not hide the subscription behind it...
    ASSERT_EQ(t.wRemoveSubscription(0), 0);
    t.vUnsubscribeSent(0);
    // The search for a duplicate has to pass over free slots. Stopping at the hole in slot 0 would
    // subscribe "second" twice and give its mailbox two copies.
    EXPECT_EQ(t.wAddSubscription(5, "second"), 1);
    // ...and a new one fills it.
    EXPECT_EQ(t.wAddSubscription(5, "third"), 0);
    // A slot waiting for its UNSUBSCRIBE is no duplicate.
    ASSERT_EQ(t.wRemoveSubscription(1), 0);
    // The new subscription takes slot 2 instead of reviving slot 1. Slot 1 must keep its filter
    // and state, because the connection thread still needs them for the UNSUBSCRIBE.
    EXPECT_EQ(t.wAddSubscription(5, "second"), 2);
    EXPECT_EQ(t.xSlot(1).bState, SUB_TO_UNSUBSCRIBE);
    EXPECT_EQ(t.xSlot(1).sFilter, "second");
}

TEST(SubAdd, FullTableAndFilterLengths) {
    SubscriptionTable t;
    for (int i = 0; i < SUB_SLOTS; ++i) ASSERT_EQ(t.wAddSubscription(1, "f" + std::to_string(i)), i);
    EXPECT_EQ(t.wAddSubscription(1, "one more"), -1);
    EXPECT_EQ(t.wAddSubscription(1, "f63"), 63);  // an existing one is still found

    SubscriptionTable u;
    EXPECT_EQ(u.wAddSubscription(1, ""), -1);
    EXPECT_EQ(u.wAddSubscription(1, std::string(SUB_FILTER_MAX + 1, 'x')), -1);
    // The explicit length is needed: built from the literal alone, the view would end at the NUL
    // and be the valid filter "a".
    EXPECT_EQ(u.wAddSubscription(1, std::string_view("a\0b", 3)), -1);
    // A filter of exactly SUB_FILTER_MAX characters is accepted, and getting slot 0 shows that the
    // three refused ones before it took no slot.
    EXPECT_EQ(u.wAddSubscription(1, std::string(SUB_FILTER_MAX, 'x')), 0);
}

TEST(SubAdd, FiltersAreCounted) {
    MemStats mem;
    SubscriptionTable t(&mem);
    t.wAddSubscription(1, "a");
    t.wAddSubscription(1, "a");  // a duplicate stores nothing
    t.wAddSubscription(2, "a");
    // Two, from the first and third calls: each slot stores its own copy of the filter, even when
    // the text equals that of another slot.
    EXPECT_EQ(mem.uGets(MEM_FILTER), 2);
}

TEST(SubRemove, ByHandle) {
    SubscriptionTable t;
    wSubscribed(t, 5, "a");
    // Three ways for a handle to be invalid: negative, beyond the table, and in range but naming a
    // slot that is free.
    for (int16_t h : {int16_t(-1), int16_t(64), int16_t(1)}) {
        SCOPED_TRACE(h);
        EXPECT_EQ(t.wRemoveSubscription(h), -1);
    }
    const std::vector<std::string> lines = logged([&] { EXPECT_EQ(t.wRemoveSubscription(0), 0); });
    EXPECT_TRUE(bHasLine(lines, "Unsubscribe pSubList[0].a"));
    EXPECT_EQ(t.xSlot(0).bState, SUB_TO_UNSUBSCRIBE);
    EXPECT_EQ(t.wRemoveSubscription(0), 0);  // still in use until the UNSUBSCRIBE is out
    t.vUnsubscribeSent(0);
    EXPECT_EQ(t.wRemoveSubscription(0), -1);
}

// Mailbox 5 holds slots 0, 2 and 3 in three different states, and all go to SUB_TO_UNSUBSCRIBE,
// even slot 2, whose SUBSCRIBE was never sent. The loop also reads slot 5 to see that a free slot
// stays free.
TEST(SubRemove, AllOfOneMailboxOnly) {
    SubscriptionTable t;
    wSubscribed(t, 5, "a");
    wSubscribed(t, 6, "a");
    wSubscribed(t, 5, "b", SUB_TO_SUBSCRIBE);
    wSubscribed(t, 5, "c", SUB_SENT);
    wSubscribed(t, 7, "d", SUB_SENT);
    EXPECT_EQ(t.wRemoveAllSubscriptions(5), 0);
    const uint8_t expect[] = {SUB_TO_UNSUBSCRIBE, SUB_SUBSCRIBED, SUB_TO_UNSUBSCRIBE, SUB_TO_UNSUBSCRIBE,
                              SUB_SENT, SUB_FREE};
    for (int16_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(t.xSlot(i).bState, expect[i]);
    }
}

// ---- the connection thread's moves ----

TEST(SubStates, SubscribeAckAndUnsubscribe) {
    SubscriptionTable t;
    SubscriptionTable::Change c;
    EXPECT_FALSE(t.bNextChange(0, c));
    ASSERT_EQ(t.wAddSubscription(5, "/a/b"), 0);
    ASSERT_EQ(t.wAddSubscription(5, "c"), 1);
    ASSERT_TRUE(t.bNextChange(0, c));
    EXPECT_EQ(c.wSlot, 0);
    EXPECT_TRUE(c.bSubscribe);
    EXPECT_EQ(c.sFilter, "/a/b");  // as given; the thread drops the leading "/"
    t.vSubscribeSent(0, 7);
    EXPECT_EQ(t.xSlot(0).bState, SUB_SENT);
    EXPECT_EQ(t.xSlot(0).uMsgID, 7);
    // Slot 0 now waits for its ack and is no longer work, so the search from 0 arrives at slot 1.
    // Started at 2, it finds nothing although slot 1 is pending: it does not wrap round.
    ASSERT_TRUE(t.bNextChange(0, c));
    EXPECT_EQ(c.wSlot, 1);
    ASSERT_FALSE(t.bNextChange(2, c));

    // An id that no slot carries changes nothing.
    t.vSubAcked(8);
    EXPECT_EQ(t.xSlot(0).bState, SUB_SENT);
    const std::vector<std::string> lines = logged([&] { t.vSubAcked(7); });
    EXPECT_TRUE(bHasLine(lines, "Set message status to subscribed (/a/b)"));
    EXPECT_EQ(t.xSlot(0).bState, SUB_SUBSCRIBED);

    ASSERT_EQ(t.wRemoveSubscription(0), 0);
    ASSERT_TRUE(t.bNextChange(0, c));
    EXPECT_EQ(c.wSlot, 0);
    EXPECT_FALSE(c.bSubscribe);
    EXPECT_EQ(c.sFilter, "/a/b");
    // The slot is freed as soon as the UNSUBSCRIBE is sent, without waiting for an answer. From
    // here its handle can be given to a new subscription.
    t.vUnsubscribeSent(0);
    const SubscriptionSlot s = t.xSlot(0);
    EXPECT_EQ(s.bState, SUB_FREE);
    EXPECT_EQ(s.lMailbox, -1);
    EXPECT_TRUE(s.sFilter.empty());
}

TEST(SubStates, RemovalWhileTheSubscribeGoesOutStands) {
    SubscriptionTable t;
    ASSERT_EQ(t.wAddSubscription(5, "a"), 0);
    SubscriptionTable::Change c;
    ASSERT_TRUE(t.bNextChange(0, c));
    t.wRemoveSubscription(0);  // the queue server, between the two calls
    // vSubscribeSent must not overwrite a state that changed after bNextChange. Setting SUB_SENT
    // here would lose the removal, and the subscription would stay with the broker.
    t.vSubscribeSent(0, 9);
    EXPECT_EQ(t.xSlot(0).bState, SUB_TO_UNSUBSCRIBE);
}

TEST(SubStates, AckMovesOnlyASlotThatWaits) {
    SubscriptionTable t;
    // Ids wrap: an old slot may still carry the id of a new SUBSCRIBE.
    ASSERT_EQ(wSubscribed(t, 5, "old"), 0);
    const uint16_t uId = t.xSlot(0).uMsgID;
    ASSERT_EQ(t.wAddSubscription(5, "gone"), 1);
    t.vSubscribeSent(1, uId);
    t.wRemoveSubscription(1);
    ASSERT_EQ(t.wAddSubscription(5, "new"), 2);
    t.vSubscribeSent(2, uId);
    // All three slots carry this id, and only slot 2 is in SUB_SENT. An ack that stopped at the
    // first equal id would end at slot 0 and leave "new" waiting.
    t.vSubAcked(uId);
    EXPECT_EQ(t.xSlot(1).bState, SUB_TO_UNSUBSCRIBE);
    EXPECT_EQ(t.xSlot(2).bState, SUB_SUBSCRIBED);
}

TEST(SubStates, TimeoutAndResubscribe) {
    SubscriptionTable t;
    EXPECT_FALSE(t.bSubscribeTimedOut());
    wSubscribed(t, 5, "s0", SUB_TO_SUBSCRIBE);
    wSubscribed(t, 5, "s1", SUB_SENT);
    wSubscribed(t, 5, "s2", SUB_SENT);
    wSubscribed(t, 5, "s3", SUB_SUBSCRIBED);
    wSubscribed(t, 5, "s4", SUB_TO_UNSUBSCRIBE);
    // One slot per expiry, the first that waits.
    EXPECT_TRUE(t.bSubscribeTimedOut());
    EXPECT_EQ(t.xSlot(1).bState, SUB_TO_SUBSCRIBE);
    EXPECT_EQ(t.xSlot(2).bState, SUB_SENT);

    // Slots that were sent or subscribed have to be asked for again, so they return to
    // SUB_TO_SUBSCRIBE. A removal already requested is kept, and free slots stay free.
    t.vResubscribeAll();
    const uint8_t expect[] = {SUB_TO_SUBSCRIBE, SUB_TO_SUBSCRIBE, SUB_TO_SUBSCRIBE, SUB_TO_SUBSCRIBE,
                              SUB_TO_UNSUBSCRIBE, SUB_FREE};
    for (int16_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(t.xSlot(i).bState, expect[i]);
    }
    EXPECT_FALSE(t.bSubscribeTimedOut());
}

// ---- delivery ----

TEST(SubDeliver, ToMatchingSlotsInOrderOnlyWhenSentOrSubscribed) {
    SubscriptionTable t;
    wSubscribed(t, 30, "a/#", SUB_SUBSCRIBED);
    wSubscribed(t, 31, "a/b", SUB_TO_SUBSCRIBE);
    // A slot still waiting for its ack gets copies too, while SUB_TO_SUBSCRIBE and
    // SUB_TO_UNSUBSCRIBE get none even where the filter matches.
    wSubscribed(t, 32, "a/+", SUB_SENT);
    wSubscribed(t, 33, "#", SUB_TO_UNSUBSCRIBE);
    wSubscribed(t, 34, "b/#", SUB_SUBSCRIBED);
    wSubscribed(t, 30, "+/b", SUB_SUBSCRIBED);  // the same mailbox again: a second copy
    RecordingSink sink;
    EXPECT_EQ(t.wMailData(OWN_QID, "a/b", bytesOf("hello"), sink), 4);
    ASSERT_EQ(sink.qids(), (std::vector<int32_t>{30, 32, 30}));
    for (const RecordingSink::Sent& s : sink.sent) {
        EXPECT_EQ(s.m.lType, 2000);
        EXPECT_EQ(s.m.uCmd, CMD_MQ_SUBDATA);
        EXPECT_EQ(s.m.iReplyId, OWN_QID);
        // 12 bytes of header, the topic, its closing NUL and the payload: 12 + 3 + 1 + 5 = 21.
        EXPECT_EQ(s.uLen, 13u + 3 + 5);
        std::string_view sTopic;
        std::span<const uint8_t> payload;
        ASSERT_TRUE(saltrune::bReadMqttSubData(s.m, s.uLen, sTopic, payload));
        EXPECT_EQ(sTopic, "a/b");
        EXPECT_EQ(Bytes(payload.begin(), payload.end()), bytesOf("hello"));
    }
}

// The matcher counts the empty level before a leading slash, as the table test shows with "a"
// against "/a". The allowance for the dropped slash therefore has to be made in the delivery.
TEST(SubDeliver, ALeadingSlashIsMatchedAsSubscribed) {
    // The broker is asked for "a/b" and sends "a/b": that must reach "/a/b".
    SubscriptionTable t;
    wSubscribed(t, 30, "/a/b", SUB_SUBSCRIBED);
    RecordingSink sink;
    EXPECT_EQ(t.wMailData(OWN_QID, "a/b", bytesOf("x"), sink), 4);
    EXPECT_EQ(sink.qids(), (std::vector<int32_t>{30}));
}

// The full length is 13 + topic + payload. Up to 4050 it goes out whole; from 4051 the complete
// message is also written to a file, and the mailbox copy ends at 4051. With a topic of 200 bytes
// that leaves 4051 - 13 - 200 = 3838 payload bytes.
TEST(SubDeliver, SizesAndTheOversizeCut) {
    struct Case {
        const char* name;
        std::string sTopic;
        size_t uPayload;
        size_t uSendSize;
        size_t uDelivered;
        size_t uTooBigFile;  // 0: none written
    };
    const std::string t200(200, 't');
    const Case cases[] = {
        {"empty payload", "t", 0, 14, 0, 0},
        {"largest uncut", "t", 4036, 4050, 4036, 0},
        {"one byte over", "t", 4037, 4051, 4037, 4051},
        {"5000 bytes", "t", 5000, 4051, 4037, 5014},
        {"long topic", t200, 5000, 4051, 4038 - 200, 5213},
        {"file keeps 32000", "t", 40000, 4051, 4037, 32000},
    };
    ScratchRoot root;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SubscriptionTable t;
        wSubscribed(t, 40, "#");
        RecordingSink sink;
        const Bytes payload = pattern(c.uPayload);
        std::vector<std::string> lines;
        lines = logged([&] { EXPECT_EQ(t.wMailData(OWN_QID, c.sTopic, payload, sink), 4); });
        ASSERT_EQ(sink.sent.size(), 1u);
        const RecordingSink::Sent& s = sink.sent[0];
        EXPECT_EQ(s.uLen, c.uSendSize);
        std::string_view sTopic;
        std::span<const uint8_t> got;
        ASSERT_TRUE(saltrune::bReadMqttSubData(s.m, s.uLen, sTopic, got));
        EXPECT_EQ(sTopic, c.sTopic);
        ASSERT_EQ(got.size(), c.uDelivered);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), payload.begin()));
        // What the receive brings beyond the send size is zero, never stale.
        const size_t uUsed = c.sTopic.size() + 1 + c.uDelivered;
        const auto tail = std::span<const uint8_t>(s.m.abData).subspan(uUsed);
        EXPECT_TRUE(std::all_of(tail.begin(), tail.end(), [](uint8_t b) { return b == 0; }));
        EXPECT_EQ(bHasLine(lines, "Zero length payload"), c.uPayload == 0);

        if (c.uTooBigFile == 0) {
            EXPECT_TRUE(sink.written.empty());
            continue;
        }
        ASSERT_EQ(sink.written.size(), 1u);
        const RecordingSink::Written& w = sink.written[0];
        EXPECT_EQ(w.sPath, "/scratch/unit/tmp/saltrune/MqttLegacyClientTooBig.txt");
        ASSERT_EQ(w.bytes.size(), c.uTooBigFile);
        // The file begins with the message header, not the payload. D0 07 00 00 is 2000, the lType
        // of each message, low byte first, and the last four bytes are OWN_QID.
        Bytes head = {0xD0, 0x07, 0, 0, 0x39, 0x20, 0, 0, OWN_QID, 0, 0, 0};
        head.insert(head.end(), c.sTopic.begin(), c.sTopic.end());
        head.push_back(0);
        EXPECT_TRUE(std::equal(head.begin(), head.end(), w.bytes.begin()));
        // Compares as much payload as the file holds. In the 40000 byte case that is 32000 - 14 =
        // 31986 bytes.
        EXPECT_TRUE(std::equal(w.bytes.begin() + head.size(), w.bytes.end(), payload.begin()));
        EXPECT_TRUE(bHasLine(lines, "ipcMsg too large(" + std::to_string(13 + c.sTopic.size() + c.uPayload) +
                                        ") write contents to /tmp/saltrune/MqttLegacyClientTooBig.txt, "
                                        "Truncate to 4051"));
    }
}

TEST(SubDeliver, AFailedSendLosesOnlyThatCopy) {
    MemStats mem;
    SubscriptionTable t(&mem);
    wSubscribed(t, 50, "#");
    wSubscribed(t, 51, "#");
    wSubscribed(t, 52, "#");
    RecordingSink sink;
    sink.failing = {51};
    std::vector<std::string> lines =
        logged([&] { EXPECT_EQ(t.wMailData(OWN_QID, "x", bytesOf("p"), sink), 4); });
    EXPECT_EQ(sink.qids(), (std::vector<int32_t>{50, 52}));
    EXPECT_TRUE(bHasLine(lines, "error sending mail to 51"));
    EXPECT_TRUE(bHasLine(lines, "Matched Topic <x>/1 for Mailbox=52"));
    // Gets and frees must balance although one send failed, so the mail buffer has to be released
    // on the error path as well.
    EXPECT_EQ(mem.uGets(MEM_MAIL), mem.uFrees(MEM_MAIL));
}

TEST(SubDeliver, NothingMatchedOrTopicUnusable) {
    SubscriptionTable t;
    wSubscribed(t, 60, "a/+");
    wSubscribed(t, 61, "#", SUB_TO_SUBSCRIBE);
    // 2 + 253 = 255 bytes. Its shape fits "a/+", so the 0 expected below comes from the length and
    // not from a missing match. The string must outlive the views in cases.
    const std::string s255 = "a/" + std::string(253, 'x');
    const struct {
        const char* name;
        std::string_view sTopic;
    } cases[] = {
        {"no match", "b/c"},
        {"empty", ""},
        {"255 bytes", s255},
        {"NUL inside", std::string_view("a/b\0c", 5)},
    };
    ASSERT_EQ(cases[2].sTopic.size(), 255u);
    {
        // The first unasked-for message of a table is logged.
        RecordingSink sink;
        // Has to come first and on the same table as the loops below: it uses up the one line
        // allowed per interval, which the check after the flood relies on.
        const std::vector<std::string> lines = logged([&] { t.wMailData(OWN_QID, "b/c", bytesOf("p"), sink); });
        EXPECT_TRUE(bHasLine(lines, "error, not subscribed or mail error"));
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSink sink;
        EXPECT_EQ(t.wMailData(OWN_QID, c.sTopic, bytesOf("p"), sink), 0);
        EXPECT_TRUE(sink.sent.empty());
    }
    // A broker's flood of them leaves no more lines within the interval.
    RecordingSink sink;
    const std::vector<std::string> lines = logged([&] {
        for (int i = 0; i < 200; ++i) t.wMailData(OWN_QID, "b/c", bytesOf("p"), sink);
    });
    EXPECT_FALSE(bHasLine(lines, "error, not subscribed or mail error"));
    EXPECT_TRUE(sink.sent.empty());
}

// Builds the time from local calendar fields, so the expected names hold in any time zone. tm
// counts years from 1900 and months from 0: March 2024 becomes 124 and 2. With tm_isdst at -1,
// mktime works out daylight saving itself.
timeval tvLocal(int y, int mo, int d, int h, int mi, int s, long usec) {
    struct tm tmv {};
    tmv.tm_year = y - 1900;
    tmv.tm_mon = mo - 1;
    tmv.tm_mday = d;
    tmv.tm_hour = h;
    tmv.tm_min = mi;
    tmv.tm_sec = s;
    tmv.tm_isdst = -1;
    return timeval{mktime(&tmv), usec};
}

// Each "/" of the topic becomes "~", so a topic adds no directory level to the path. Microseconds
// are cut to milliseconds, not rounded: 999999 gives .999 and leaves the second alone.
TEST(SubDeliver, FileNames) {
    ScratchRoot root;
    const std::string sDir = "/scratch/unit/tmp/saltrune/";
    const struct {
        const char* name;
        timeval tv;
        std::string_view sTopic;
        std::string sExpect;
    } cases[] = {
        {"levels", tvLocal(2024, 3, 5, 7, 8, 9, 42000), "site/a/b", "20240305-070809.042~~site~a~b"},
        {"last millisecond", tvLocal(2023, 12, 31, 23, 59, 59, 999999), "x", "20231231-235959.999~~x"},
        {"no way out", tvLocal(2024, 1, 2, 3, 4, 5, 0), "../../etc/passwd", "20240102-030405.000~~..~..~etc~passwd"},
        {"cut at a NUL", tvLocal(2024, 1, 2, 3, 4, 5, 0), std::string_view("a/b\0/../../x", 12),
         "20240102-030405.000~~a~b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sDeliveryFileName(c.tv, c.sTopic), sDir + c.sExpect);
    }
}

TEST(SubDeliver, IntoFiles) {
    ScratchRoot root;
    SubscriptionTable t;
    wSubscribed(t, -1, "site/#");
    wSubscribed(t, 70, "site/#");
    RecordingSink sink;
    sink.tv = tvLocal(2024, 3, 5, 7, 8, 9, 42000);
    const std::string sPath = "/scratch/unit/tmp/saltrune/20240305-070809.042~~site~a~b";
    std::vector<std::string> lines =
        logged([&] { EXPECT_EQ(t.wMailData(OWN_QID, "site/a/b", bytesOf("data"), sink), 4); });
    ASSERT_EQ(sink.written.size(), 1u);
    EXPECT_EQ(sink.written[0].sPath, sPath);
    // A file subscription gets the bare payload, without the header and topic that the oversize
    // file carries.
    EXPECT_EQ(sink.written[0].bytes, bytesOf("data"));
    EXPECT_TRUE(bHasLine(lines, "gwtool/FILE Subscribe? <site/a/b> 4 Bytes"));
    EXPECT_TRUE(bHasLine(lines, "Writing 4 bytes to " + sPath));
    EXPECT_EQ(sink.qids(), (std::vector<int32_t>{70}));

    // An empty payload gives an empty file; a file that does not open
    // leaves the mailboxes their copies.
    sink = RecordingSink();
    EXPECT_EQ(t.wMailData(OWN_QID, "site/e", {}, sink), 4);
    ASSERT_EQ(sink.written.size(), 1u);
    EXPECT_TRUE(sink.written[0].bytes.empty());
    sink = RecordingSink();
    sink.bFilesFail = true;
    EXPECT_EQ(t.wMailData(OWN_QID, "site/e", bytesOf("p"), sink), 4);
    EXPECT_EQ(sink.qids(), (std::vector<int32_t>{70}));
}

TEST(SubDiag, SlotLogListsSlotsInUse) {
    SubscriptionTable t;
    wSubscribed(t, 5, "a/b");
    wSubscribed(t, 6, "c");
    t.wRemoveSubscription(0);
    t.vUnsubscribeSent(0);
    const std::vector<std::string> lines = logged([&] { t.vLogSlots(); });
    // The complete list is compared, so a line for the freed slot 0 would fail the test. The state
    // is logged as a number, which ties this text to the value of SUB_SUBSCRIBED.
    EXPECT_EQ(lines, (std::vector<std::string>{"Subscription[1] <c> MSQID 6 state 3"}));
}

}  // namespace
