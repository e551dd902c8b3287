// The outgoing queue: handles, capacity, payload storage, priority order,
// compaction, retries on the wrapping clock, acknowledgements that match
// only the state that awaits them, the QoS 2 release, a new session, the
// publisher's status, flushes while the connection thread builds, the
// wake-up rule, and two threads at once.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "diag_capture.hpp"
#include "outgoing_queue.hpp"

namespace mqtt {
namespace {

using Lines = std::vector<std::string>;

// The time the queue sees, in milliseconds. It moves only when a test assigns it, so retry
// deadlines can be hit to the exact millisecond and the wrap past INT32_MAX can be staged.
int32_t g_lNow = 0;
int32_t lTestClock() { return g_lNow; }

constexpr int32_t RETRY_MS = 20000;

// Byte i is seed + 7 * i modulo 256, so neighbouring bytes differ and a shifted or mixed copy
// shows up. With seed 0 the bytes start 0, 7, 14, and byte 37 is 259 - 256 = 3.
std::vector<uint8_t> pattern(size_t n, uint8_t seed = 0) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

class OutgoingQueueTest : public ::testing::Test {
protected:
    // gtest builds a new fixture for each test, so q and mem start fresh, but the clock and the
    // diagnostic level are globals that outlive a test. Both are set here because tests move the
    // clock and the two-thread test lowers the level.
    void SetUp() override {
        vOpenCapturedDiag("MQTTQ");
        _lDiagLevel = 6;
        vVxDiagSet(6);
        g_lNow = 1000;
    }

    // Returns the new handle, or 0 when the queue refuses. The payload depends on uLen alone, so a
    // test can rebuild the expected bytes with pattern(uLen). The vector dies on return, so what
    // is taken later must come from the queue's own storage.
    int16_t push(const std::string& sTopic, size_t uLen = 4, int16_t wQos = 0,
                 int16_t wPriority = 0) {
        const std::vector<uint8_t> p = pattern(uLen);
        return q.wPushOntoQue(sTopic, p, wQos, 0, wPriority);
    }

    // Taking does not remove the entry: it stays in the queue until it is deleted by handle,
    // acknowledged or flushed. An empty optional means that nothing is ready to go out now.
    std::optional<Outgoing> take() {
        Outgoing out;
        if (!q.bGetNextMsg(RETRY_MS, out)) return std::nullopt;
        return out;
    }

    // Takes the next entry and does what the connection thread does after
    // building it: QoS 0 is deleted, QoS 1 and 2 are marked with the id
    // (a new one, uNewID, on the first transmission).
    Outgoing send(uint16_t uNewID) {
        std::optional<Outgoing> o = take();
        EXPECT_TRUE(o.has_value());
        // EXPECT_TRUE records the failure but does not stop the function, so this return keeps the
        // code below from dereferencing an empty optional.
        if (!o) return {};
        // A Release is returned as it is: its entry already awaits the PUBCOMP, so it is neither
        // deleted nor marked.
        if (o->eKind == Outgoing::Kind::Publish) {
            if (o->wQos == 0) {
                q.vDeleteByHandle(o->wHandle);
            } else {
                // A nonzero id means the entry was sent before, and a retransmission must keep
                // that id, so uNewID is ignored then. It is ignored for QoS 0 as well.
                if (o->uMsgID == 0) o->uMsgID = uNewID;
                q.vMarkSent(o->wHandle, o->uMsgID, o->wQos == 1 ? ENTRY_AWAIT_PUBACK : ENTRY_AWAIT_PUBREC);
            }
        }
        return *o;
    }

    template <class F>
    Lines logOf(F f) {
        return captureDiag("MQTTQ", f);
    }

    // Must stay declared before q. The queue is given its address, and members are destroyed in
    // reverse order, so the statistics outlive the queue.
    MemStats mem;
    OutgoingQueue q{QUEUE_ENTRIES, lTestClock, &mem};
};

// ---- pushing ----

TEST_F(OutgoingQueueTest, HandlesRunTo32767ThenWrapSkippingOnesInUse) {
    // Each entry is deleted at once, so the few slots never fill while the handles run through
    // their whole range.
    for (int i = 1; i <= QUEUE_HANDLE_MAX; ++i) {
        const int16_t h = push("t");
        ASSERT_EQ(h, i);
        q.vDeleteByHandle(h);
    }
    EXPECT_EQ(push("t"), 1);  // handle 1 stays in use from here on
    // These pushes take handles 2 up to the maximum. The next one wraps to 1, finds it in use and
    // settles on 2, which leaves two entries in the queue.
    for (int i = 2; i <= QUEUE_HANDLE_MAX; ++i) q.vDeleteByHandle(push("t"));
    EXPECT_EQ(push("t"), 2);
    EXPECT_EQ(q.wCheckQue(), 2);
}

TEST_F(OutgoingQueueTest, FullQueueRefusesAndDropsNothing) {
    for (int i = 1; i <= QUEUE_ENTRIES; ++i) ASSERT_EQ(push("t/" + std::to_string(i)), i);
    // Starts at -1 so that the 0 checked below must have come from the refused push.
    int16_t h = -1;
    EXPECT_EQ(logOf([&] { h = push("t/33"); }), (Lines{"ERROR: MQtt Que Buffer full @-32 slots"}));
    EXPECT_EQ(h, 0);
    EXPECT_EQ(q.wCheckQue(), QUEUE_ENTRIES);
    for (int16_t i = 0; i < QUEUE_ENTRIES; ++i)
        EXPECT_EQ(q.xEntry(i).sTopic, "t/" + std::to_string(i + 1));

    // Freeing one slot moves the later entries up, so the new entry lands in the last slot. Its
    // handle is 33, the one right after the 32 given out before the refusal.
    q.vDeleteByHandle(5);
    EXPECT_EQ(push("t/34"), 33);  // the refusal took no handle
    EXPECT_EQ(q.xEntry(QUEUE_ENTRIES - 1).sTopic, "t/34");
}

// The limits are tested from both sides: 255 bytes of topic and 65535 of payload are accepted, one
// more of either is refused. Accepted rows are also taken out again, to show that the largest
// sizes come back whole.
TEST_F(OutgoingQueueTest, RefusesWhatItCannotHoldOrSendTable) {
    struct Row {
        const char* sName;
        std::string sTopic;
        size_t uLen;
        int16_t wQos;
        int16_t wPriority;
        bool bQueued;
    } rows[] = {
        {"topic of 255", std::string(255, 'a'), 1, 0, 0, true},
        {"topic of 256", std::string(256, 'a'), 1, 0, 0, false},
        {"empty topic", "", 1, 0, 0, false},
        {"NUL inside the topic", std::string("a\0b", 3), 1, 0, 0, false},
        {"payload of 65535", "t", 65535, 2, 2, true},
        {"payload of 65536", "t", 65536, 0, 0, false},
        {"empty payload", "t", 0, 1, 1, true},
        {"QoS 3", "t", 1, 3, 0, false},
        {"QoS -1", "t", 1, -1, 0, false},
        {"priority 3", "t", 1, 0, 3, false},
        {"priority -1", "t", 1, 0, -1, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.sName);
        // Empties the queue so that the count after the push is exactly 1 or 0. Handles go on
        // counting across a flush, which is why only the sign of h is checked.
        q.wFlushQue();
        const int16_t h = push(r.sTopic, r.uLen, r.wQos, r.wPriority);
        EXPECT_EQ(h > 0, r.bQueued);
        EXPECT_EQ(q.wCheckQue(), r.bQueued ? 1 : 0);
        if (!r.bQueued) continue;
        std::optional<Outgoing> o = take();
        ASSERT_TRUE(o.has_value());
        EXPECT_EQ(o->sTopic(), r.sTopic);
        EXPECT_EQ(o->payload, pattern(r.uLen));
    }
}

// Two separate thresholds are at work. Up to 4055 bytes the payload sits inside the entry, and
// from 4056 it gets its own buffer; the fragmenting line appears only above 4096. So 4056 and 4096
// have a buffer but log nothing.
TEST_F(OutgoingQueueTest, PayloadInlineOrInItsOwnBufferTable) {
    struct Row {
        size_t uLen;
        bool bOwnBuffer;
        bool bFragmentLog;
    } rows[] = {
        {0, false, false},    {4055, false, false}, {4056, true, false},
        {4096, true, false},  {4097, true, true},   {65535, true, true},
    };
    int iBuffers = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.uLen);
        // Seeding with the length gives the non-empty rows different bytes, so leftovers of an
        // earlier row would not pass for this one's: 4055 gives seed 215, 4056 gives 216.
        const std::vector<uint8_t> p = pattern(r.uLen, static_cast<uint8_t>(r.uLen));
        int16_t h = 0;
        const Lines log = logOf([&] { h = q.wPushOntoQue("big/t", p, 1, 0, 0); });
        ASSERT_GT(h, 0);
        EXPECT_EQ(log, r.bFragmentLog ? Lines{"big/t data " + std::to_string(r.uLen) + " > 4096 (fragmenting)"}
                                      : Lines{});
        EXPECT_EQ(q.xEntry(0).bOwnBuffer, r.bOwnBuffer);
        EXPECT_EQ(q.xEntry(0).uLength, r.uLen);
        // A running total, because mem keeps counting from row to row. The bool adds 1 for each
        // row that needs a buffer.
        iBuffers += r.bOwnBuffer;
        EXPECT_EQ(mem.uGets(MEM_PAYLOAD), iBuffers);

        std::optional<Outgoing> o = take();
        ASSERT_TRUE(o.has_value());
        EXPECT_EQ(o->payload, p);
        q.vDeleteByHandle(h);
        // The free count catches up only after the delete: each buffer taken so far has been given
        // back once, and inline rows leave both totals alone.
        EXPECT_EQ(mem.uFrees(MEM_PAYLOAD), iBuffers);
    }
}

TEST_F(OutgoingQueueTest, PayloadBuffersAreCountedAsKindOne) {
    Lines log;
    for (int i = 0; i < 101; ++i) {
        // Each round takes one buffer and gives it back, yet the 101 rounds together log a single
        // line. Its 101/100 fits the moment when the last buffer is taken but not yet returned.
        // The count of gets reads 0 afterwards, so it has started over.
        Lines l = logOf([&] { q.vDeleteByHandle(push("t", 4096)); });
        log.insert(log.end(), l.begin(), l.end());
    }
    EXPECT_EQ(log, (Lines{"Mem[1]=0 / 0 (4096) 101/100"}));
    EXPECT_EQ(mem.uGets(MEM_PAYLOAD), 0);
}

// ---- taking ----

TEST_F(OutgoingQueueTest, PrioritiesTwoOneZeroEachInArrivalOrder) {
    // The lowest priority is pushed first and must come out last. p2a and p2b have p1 between
    // them, which shows that arrival order holds within a priority even when the entries are not
    // adjacent.
    const int16_t h0 = push("p0", 4, 0, 0);
    const int16_t h2a = push("p2a", 4, 0, 2);
    const int16_t h1 = push("p1", 4, 0, 1);
    const int16_t h2b = push("p2b", 4, 0, 2);
    std::vector<int16_t> order;
    while (std::optional<Outgoing> o = take()) {
        order.push_back(o->wHandle);
        q.vDeleteByHandle(o->wHandle);
    }
    EXPECT_EQ(order, (std::vector<int16_t>{h2a, h2b, h1, h0}));
}

TEST_F(OutgoingQueueTest, DeletionMovesLaterEntriesUpInOrder) {
    const int16_t a = push("a", 10);
    const int16_t b = push("b", 5000);  // its own buffer moves with it
    const int16_t c = push("c", 10);
    const int16_t d = push("d", 10);
    // The slots go from a b c d to b c d and then to b d, so used entries stay contiguous from
    // slot 0 and the free ones follow.
    q.vDeleteByHandle(a);
    q.vDeleteByHandle(c);
    EXPECT_EQ(q.xEntry(0).wHandle, b);
    EXPECT_TRUE(q.xEntry(0).bOwnBuffer);
    EXPECT_EQ(q.xEntry(1).wHandle, d);
    EXPECT_EQ(q.xEntry(2).wState, ENTRY_FREE);
    EXPECT_EQ(q.xEntry(3).wState, ENTRY_FREE);
    EXPECT_EQ(q.wCheckQue(), 2);

    const int16_t e = push("e", 10);
    EXPECT_EQ(q.xEntry(2).wHandle, e);
    std::optional<Outgoing> o = take();
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(o->sTopic(), "b");
    EXPECT_EQ(o->payload, pattern(5000));
    // Moving b handed its buffer over to the new slot. A free counted here would mean that
    // compaction had released or reallocated the payload.
    EXPECT_EQ(mem.uFrees(MEM_PAYLOAD), 0);
}

// Compaction copies only what an entry uses: the topics and the payloads,
// inline (up to the largest that fits) or in their own buffer, arrive intact.
TEST_F(OutgoingQueueTest, CompactionMovesTopicsAndPayloadsIntact) {
    const int16_t a = push("a", 10);
    const int16_t b = push("b", 5000);  // its own buffer moves with it
    const int16_t c = push("c", 10);
    const int16_t d = push("d", 4055);
    const int16_t e = push("e", 10);
    // Removing the middle entry first and the front one second moves d and e up twice and b once:
    // a b c d e, then a b d e, then b d e. The payload of d, at 4055 bytes, is the largest that
    // still fits inline.
    q.vDeleteByHandle(c);
    q.vDeleteByHandle(a);
    EXPECT_EQ(q.wCheckQue(), 3);
    EXPECT_EQ(q.xEntry(0).wHandle, b);
    EXPECT_TRUE(q.xEntry(0).bOwnBuffer);
    EXPECT_EQ(q.xEntry(1).wHandle, d);
    EXPECT_EQ(q.xEntry(1).sTopic, "d");
    EXPECT_EQ(q.xEntry(2).wHandle, e);
    EXPECT_EQ(q.xEntry(3).wState, ENTRY_FREE);
    std::vector<std::pair<std::string, size_t>> got;
    while (std::optional<Outgoing> o = take()) {
        // The bytes are checked against whatever length came back; the length itself is checked
        // through got at the end.
        EXPECT_EQ(o->payload, pattern(o->payload.size()));
        got.emplace_back(o->sTopic(), o->payload.size());
        q.vDeleteByHandle(o->wHandle);
    }
    EXPECT_EQ(got, (std::vector<std::pair<std::string, size_t>>{{"b", 5000}, {"d", 4055}, {"e", 10}}));
    EXPECT_EQ(mem.uFrees(MEM_PAYLOAD), 1);  // b's, at its own delete only
}

// The connection thread is woken by the first publish after it armed the
// wake-up, not by every publish; the arming tells it when an entry waits.
TEST_F(OutgoingQueueTest, WakeUpOnlyForThePublishAfterArming) {
    int wakes = 0;
    // A lambda without captures converts to a plain function pointer, so the counter travels
    // through the context argument.
    q.vSetPushHook([](void* c) { ++*static_cast<int*>(c); }, &wakes);
    push("a");
    push("b");
    EXPECT_EQ(wakes, 1);  // armed from the start
    EXPECT_TRUE(q.bArmWake());  // a and b wait: no pause
    // The call before this one also armed the wake-up again, so c fires the hook and uses it up,
    // and d stays silent.
    push("c");
    push("d");
    EXPECT_EQ(wakes, 2);
    q.wFlushQue();
    EXPECT_FALSE(q.bArmWake());
    // With the wake-up withdrawn, the push of e leaves the counter at 2, and so does the later
    // push of f.
    q.vDisarmWake();  // the thread went busy after all
    push("e");
    EXPECT_EQ(wakes, 2);
    // An entry only waiting for its acknowledgement keeps nobody awake.
    std::optional<Outgoing> o = take();
    ASSERT_TRUE(o.has_value());
    q.vDeleteByHandle(o->wHandle);
    push("f", 4, 1);
    o = take();
    ASSERT_TRUE(o.has_value());
    q.vMarkSent(o->wHandle, 7, ENTRY_AWAIT_PUBACK);
    // f is in the queue but waits for its PUBACK, so the answer is false: the thread may pause.
    // The wake-up is armed all the same, and g brings the counter to 3.
    EXPECT_FALSE(q.bArmWake());
    push("g");
    EXPECT_EQ(wakes, 3);
    EXPECT_EQ(q.wCheckQue(), 2);
    EXPECT_EQ(q.wUnsent(), 1);  // g; f only waits for its PUBACK
}

TEST_F(OutgoingQueueTest, MissingHandleDeletesNothing) {
    push("a");
    // The only handle in use is 1. The log prints the missing one in lower-case hexadecimal.
    const Lines log = logOf([&] { q.vDeleteByHandle(0x2A); });
    EXPECT_EQ(log, (Lines{"No match to handle 0x2a to delete"}));
    EXPECT_EQ(q.wCheckQue(), 1);
}

// An entry is due only once the clock is strictly past its last transmission plus the period, so
// exactly 20000 ms is still too early. Sent at INT32_MAX - 5, the retry time wraps to INT32_MIN +
// 19994; 1 ms later the clock is still near INT32_MAX, and a plain signed comparison would wrongly
// call the entry due. The last row is the reverse: the clock has wrapped, the retry time has not.
TEST_F(OutgoingQueueTest, RetryAfterThePeriodKeepsTheIdAndSetsDupTable) {
    struct Row {
        const char* sName;
        int32_t lStart;
        int32_t lAfter;  // ms after the first transmission
        bool bDue;
    } rows[] = {
        {"before the period", 1000, RETRY_MS - 1, false},
        {"at the period", 1000, RETRY_MS, false},
        {"past the period", 1000, RETRY_MS + 1, true},
        {"retry time wrapped, clock not yet", INT32_MAX - 5, 1, false},
        {"clock wraps before the retry time", INT32_MAX - 5, 100, false},
        {"clock wraps past the retry time", INT32_MAX - 5, RETRY_MS + 1, true},
        {"clock wrapped long past the retry time", INT32_MAX - 30000, 40000, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.sName);
        q.wFlushQue();
        g_lNow = r.lStart;
        const int16_t h = push("r", 4, 1, 0);
        const Outgoing first = send(77);
        EXPECT_EQ(first.uMsgID, 77);
        EXPECT_EQ(first.wDuplicate, 0);
        // Adds in unsigned arithmetic, where wrapping is defined; signed overflow would be
        // undefined behaviour.
        g_lNow = static_cast<int32_t>(static_cast<uint32_t>(r.lStart) + static_cast<uint32_t>(r.lAfter));
        std::optional<Outgoing> o = take();
        ASSERT_EQ(o.has_value(), r.bDue);
        if (!o) continue;
        EXPECT_EQ(o->eKind, Outgoing::Kind::Publish);
        EXPECT_EQ(o->wHandle, h);
        EXPECT_EQ(o->uMsgID, 77);
        EXPECT_EQ(o->wDuplicate, 1);
        // Taking the retry starts a new period by itself, without vMarkSent, so a second take at
        // the same time finds nothing.
        EXPECT_FALSE(take().has_value());  // once per period
    }
}

TEST_F(OutgoingQueueTest, WhatTheThreadCanMarkTable) {
    struct Row {
        const char* sName;
        int16_t wQos;
        uint16_t uMsgID;
        int16_t wState;
        int16_t wAfter;
    } rows[] = {
        {"QoS 1 awaits PUBACK", 1, 9, ENTRY_AWAIT_PUBACK, ENTRY_AWAIT_PUBACK},
        {"QoS 2 awaits PUBREC", 2, 9, ENTRY_AWAIT_PUBREC, ENTRY_AWAIT_PUBREC},
        {"QoS 0 never waits", 0, 9, ENTRY_AWAIT_PUBACK, ENTRY_QUEUED},
        {"QoS 1 cannot await PUBREC", 1, 9, ENTRY_AWAIT_PUBREC, ENTRY_QUEUED},
        {"QoS 2 cannot await PUBCOMP unreleased", 2, 9, ENTRY_AWAIT_PUBCOMP, ENTRY_QUEUED},
        {"id 0 is no id", 1, 0, ENTRY_AWAIT_PUBACK, ENTRY_QUEUED},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.sName);
        q.wFlushQue();
        const int16_t h = push("m", 4, r.wQos);
        // A mark is accepted only if the id is nonzero and the awaited state fits the entry's QoS.
        // A mark that does not fit is ignored and the entry stays queued. PUBCOMP can be reached
        // only through bReleased.
        q.vMarkSent(h, r.uMsgID, r.wState);
        EXPECT_EQ(q.xEntry(0).wState, r.wAfter);
    }
}

// ---- acknowledgements ----

TEST_F(OutgoingQueueTest, AckDeletesOnlyTheEntryAwaitingItTable) {
    enum Ack { PUBACK, PUBCOMP };
    struct Row {
        const char* sName;
        int16_t wQos;
        bool bReleased;  // a PUBREC came first
        Ack eAck;
        uint16_t uAckID;
        bool bDeleted;
    } rows[] = {
        {"PUBACK of QoS 1", 1, false, PUBACK, 7, true},
        {"PUBACK with another id", 1, false, PUBACK, 8, false},
        {"PUBCOMP of QoS 1", 1, false, PUBCOMP, 7, false},
        {"late PUBACK of QoS 2 before PUBREC", 2, false, PUBACK, 7, false},
        {"PUBCOMP of QoS 2 before PUBREC", 2, false, PUBCOMP, 7, false},
        {"late PUBACK of QoS 2 released", 2, true, PUBACK, 7, false},
        {"PUBCOMP of QoS 2 released", 2, true, PUBCOMP, 7, true},
        {"PUBCOMP with another id", 2, true, PUBCOMP, 8, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.sName);
        q.wFlushQue();
        push("other");  // queued, id 0: an ack never finds it
        push("a", 4, r.wQos);
        push("after");
        // The entry under test stands between two others, so deleting the wrong neighbour or a bad
        // move up would show in slots 0 and 1.
        q.vMarkSent(q.xEntry(1).wHandle, 7, r.wQos == 1 ? ENTRY_AWAIT_PUBACK : ENTRY_AWAIT_PUBREC);
        // Moves the QoS 2 entry from awaiting PUBREC to awaiting PUBCOMP; only from there can a
        // PUBCOMP delete it.
        if (r.bReleased) {
            ASSERT_TRUE(q.bReleased(7, RETRY_MS));
        }
        bool bGone = false;
        const Lines log = logOf([&] {
            bGone = q.bDeleteByID(r.uAckID, r.eAck == PUBACK ? ENTRY_AWAIT_PUBACK : ENTRY_AWAIT_PUBCOMP);
        });
        EXPECT_EQ(bGone, r.bDeleted);
        EXPECT_EQ(q.wCheckQue(), r.bDeleted ? 2 : 3);
        EXPECT_EQ(q.xEntry(0).sTopic, "other");
        EXPECT_EQ(q.xEntry(1).sTopic, r.bDeleted ? "after" : "a");
        EXPECT_EQ(log, r.bDeleted ? Lines{} : Lines{"Delete by handle failed for " + std::to_string(r.uAckID)});
    }
}

TEST_F(OutgoingQueueTest, QosTwoReleaseResendsOnlyThePubrel) {
    push("q1", 4, 1);
    const int16_t h = push("q2", 4, 2);
    // Equal priorities go out in arrival order, so q1 gets id 6 and q2 gets id 5.
    send(6);
    const Outgoing first = send(5);
    EXPECT_EQ(first.eKind, Outgoing::Kind::Publish);
    EXPECT_FALSE(q.bReleased(6, RETRY_MS));  // a PUBREC never releases a QoS 1 entry
    EXPECT_EQ(q.xEntry(0).wState, ENTRY_AWAIT_PUBACK);
    EXPECT_TRUE(q.bDeleteByID(6, ENTRY_AWAIT_PUBACK));
    g_lNow += 10;
    EXPECT_TRUE(q.bReleased(5, RETRY_MS));
    EXPECT_EQ(q.xEntry(0).wState, ENTRY_AWAIT_PUBCOMP);

    // The retry period counts from the PUBREC.
    g_lNow += RETRY_MS;
    // The publish went out at 1000 and the PUBREC came at 1010, so the clock now reads 21010. A
    // deadline still counted from the publish would have passed at 21001; counted from the PUBREC,
    // the entry becomes due at 21011.
    EXPECT_FALSE(take().has_value());
    g_lNow += 1;
    std::optional<Outgoing> o = take();
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(o->eKind, Outgoing::Kind::Release);
    EXPECT_EQ(o->wHandle, h);
    EXPECT_EQ(o->uMsgID, 5);

    q.vMarkSent(h, 5, ENTRY_AWAIT_PUBREC);  // a stray mark does not undo the release
    // A second PUBREC for a released entry is accepted again and changes no state, as a broker may
    // repeat it.
    EXPECT_TRUE(q.bReleased(5, RETRY_MS));  // a repeated PUBREC
    EXPECT_EQ(q.xEntry(0).wState, ENTRY_AWAIT_PUBCOMP);
    EXPECT_TRUE(q.bDeleteByID(5, ENTRY_AWAIT_PUBCOMP));
    EXPECT_EQ(q.wCheckQue(), 0);
}

TEST_F(OutgoingQueueTest, NewSessionSendsEverythingInFlightAgainAtOnce) {
    push("puback", 4, 1);
    push("pubrec", 4, 2);
    push("pubcomp", 4, 2);
    ASSERT_EQ(send(11).uMsgID, 11);
    ASSERT_EQ(send(12).uMsgID, 12);
    ASSERT_EQ(send(13).uMsgID, 13);
    ASSERT_TRUE(q.bReleased(13, RETRY_MS));
    push("queued", 4, 1);
    // This entry has been taken but has no id yet, so the new session must offer it again as a
    // first transmission: id 0 and no duplicate flag.
    ASSERT_TRUE(take().has_value());  // taken, not yet built
    // Nothing is due within the period; a reconnect makes all of it due.
    g_lNow += 5;
    // Makes each entry due at once and takes back the release of pubcomp, which therefore returns
    // as a full publish and not as a PUBREL. Entries already sent keep their ids and carry the
    // duplicate flag.
    q.vNewSession();

    struct Want {
        const char* sTopic;
        uint16_t uMsgID;
        int16_t wDuplicate;
    } want[] = {{"puback", 11, 1}, {"pubrec", 12, 1}, {"pubcomp", 13, 1}, {"queued", 0, 0}};
    for (const Want& w : want) {
        SCOPED_TRACE(w.sTopic);
        std::optional<Outgoing> o = take();
        ASSERT_TRUE(o.has_value());
        EXPECT_EQ(o->sTopic(), w.sTopic);
        EXPECT_EQ(o->eKind, Outgoing::Kind::Publish);
        EXPECT_EQ(o->uMsgID, w.uMsgID);
        EXPECT_EQ(o->wDuplicate, w.wDuplicate);
        // On a released entry the mark for PUBREC would be ignored, so it takes effect on pubcomp
        // only because the new session undid the release.
        if (o->uMsgID) q.vMarkSent(o->wHandle, o->uMsgID, o->wQos == 1 ? ENTRY_AWAIT_PUBACK : ENTRY_AWAIT_PUBREC);
        else q.vDeleteByHandle(o->wHandle);
    }
    EXPECT_FALSE(take().has_value());
    // The released one awaits its PUBREC again, under its old id.
    ASSERT_EQ(q.wCheckQue(), 3);
    EXPECT_EQ(q.xEntry(2).wState, ENTRY_AWAIT_PUBREC);
    EXPECT_FALSE(q.bDeleteByID(13, ENTRY_AWAIT_PUBCOMP));
    EXPECT_TRUE(q.bReleased(13, RETRY_MS));
    EXPECT_TRUE(q.bDeleteByID(13, ENTRY_AWAIT_PUBCOMP));
}

// ---- the publisher's view ----

TEST_F(OutgoingQueueTest, StatusThroughTheLifeOfAnEntry) {
    const int16_t h1 = push("s1", 4, 1);
    const int16_t h2 = push("s2", 4, 2);
    const int16_t h0 = push("s0", 4, 0);
    EXPECT_EQ(q.wStatusByHandle(h1), 2);
    EXPECT_EQ(q.wStatusByHandle(h2), 2);
    EXPECT_EQ(q.wStatusByHandle(h0), 2);
    send(21);
    send(22);
    send(0);
    EXPECT_EQ(q.wStatusByHandle(h1), 1);
    EXPECT_EQ(q.wStatusByHandle(h2), -1);
    // The QoS 0 entry was deleted on sending. The value is the same -1 as for h2, but here the
    // handle is not found, and that is logged.
    Lines log = logOf([&] { EXPECT_EQ(q.wStatusByHandle(h0), -1); });
    EXPECT_EQ(log, (Lines{"StatusByHandle could not match " + std::to_string(h0)}));

    q.bReleased(22, RETRY_MS);
    EXPECT_EQ(q.wStatusByHandle(h2), -1);
    EXPECT_EQ(q.wCheckQue(), 2);
    q.bDeleteByID(21, ENTRY_AWAIT_PUBACK);
    q.bDeleteByID(22, ENTRY_AWAIT_PUBCOMP);
    EXPECT_EQ(q.wStatusByHandle(h1), -1);
    EXPECT_EQ(q.wStatusByHandle(h2), -1);
    EXPECT_EQ(q.wCheckQue(), 0);
}

// ---- flushes ----

TEST_F(OutgoingQueueTest, FlushDropsEverythingAndReleasesBuffers) {
    // a and c exceed the inline limit and b does not, hence the two buffers counted below. At the
    // flush a and b are in flight and c is still queued.
    push("a", 5000, 1);
    push("b", 10, 2);
    push("c", 6000, 0);
    send(31);
    send(32);
    EXPECT_EQ(q.wFlushQue(), 0);
    EXPECT_EQ(q.wCheckQue(), 0);
    EXPECT_EQ(mem.uFrees(MEM_PAYLOAD), mem.uGets(MEM_PAYLOAD));
    EXPECT_EQ(mem.uGets(MEM_PAYLOAD), 2);
    // Jumps far beyond any retry time, so an entry that had survived the flush would be due now.
    g_lNow += 10 * RETRY_MS;
    EXPECT_FALSE(take().has_value());
    EXPECT_FALSE(q.bDeleteByID(31, ENTRY_AWAIT_PUBACK));
    const int16_t h = push("d");
    // The flush does not restart the handles: three were given out before, so this is 4. An old
    // handle therefore does not point at a new entry straight away.
    EXPECT_EQ(h, 4);
    EXPECT_EQ(q.xEntry(0).wHandle, h);
}

TEST_F(OutgoingQueueTest, FlushWhileTheThreadBuildsLeavesItsCopyAndTheNextEntry) {
    push("taken", 5000, 1);
    std::optional<Outgoing> o = take();
    ASSERT_TRUE(o.has_value());
    q.wFlushQue();
    const int16_t hNew = push("new", 4, 1);

    // The copy is whole although its entry and buffer are gone.
    EXPECT_EQ(o->sTopic(), "taken");
    EXPECT_EQ(o->payload, pattern(5000));
    // The handle belongs to the flushed entry and matches nothing now. The new entry has a handle
    // of its own and must stay queued with id 0.
    q.vMarkSent(o->wHandle, 41, ENTRY_AWAIT_PUBACK);
    EXPECT_EQ(q.xEntry(0).wHandle, hNew);
    EXPECT_EQ(q.xEntry(0).wState, ENTRY_QUEUED);
    EXPECT_EQ(q.xEntry(0).uMsgID, 0);
    EXPECT_EQ(q.wCheckQue(), 1);
}

// ---- two threads ----

// The queue server pushes while the connection thread takes, marks and
// acknowledges: every message arrives once, whole and in order (a race in
// the compaction or the copy would lose, repeat or mix them; run under
// -fsanitize=thread for the data races themselves).
TEST_F(OutgoingQueueTest, PushingAndTakingAtOnce) {
    constexpr int N = 3000;
    // Set before the second thread starts, so both threads see it without a race. The clock stands
    // still throughout this test, so no retry can mix with the first transmissions.
    _lDiagLevel = DIAG_FATAL;  // "Que Buffer full" at every try would flood the output
    std::thread server([this] {
        for (int i = 0; i < N; ++i) {
            // Length and seed both follow from i, so the taker can rebuild the payload from the
            // number in the topic: message 300 has 300 bytes and starts with 300 - 256 = 44.
            const std::vector<uint8_t> p = pattern(static_cast<size_t>(i % 5000), static_cast<uint8_t>(i));
            const std::string t = "c/" + std::to_string(i);
            // A refused push returns 0 and the same message is tried again, so the sending order
            // has no gaps. The try counter starts anew for each message.
            for (long tries = 0; q.wPushOntoQue(t, p, static_cast<int16_t>(i % 2), 0, 0) == 0; ++tries) {
                if (tries > 10'000'000) return;  // the taker died: let the test fail, not hang
                std::this_thread::yield();
            }
        }
    });
    std::vector<int> got;
    bool bWhole = true;
    uint16_t uID = 0;
    // idle adds up all empty takes and is not reset by a success, so it bounds the whole loop if
    // messages stop coming.
    for (long idle = 0; static_cast<int>(got.size()) < N && idle < 10'000'000;) {
        Outgoing o;
        if (!q.bGetNextMsg(RETRY_MS, o)) {
            ++idle;
            std::this_thread::yield();
            continue;
        }
        const int i = std::stoi(std::string(o.sTopic().substr(2)));
        bWhole = bWhole && o.payload == pattern(static_cast<size_t>(i % 5000), static_cast<uint8_t>(i));
        got.push_back(i);
        if (o.wQos == 0) {
            q.vDeleteByHandle(o.wHandle);
        } else {
            // Ids run from 1 to 32000 and start again at 1, so 0, which vMarkSent rejects, never
            // occurs.
            uID = static_cast<uint16_t>(uID % 32000 + 1);
            q.vMarkSent(o.wHandle, uID, ENTRY_AWAIT_PUBACK);
            // Acknowledging right after the mark deletes the entry and frees its slot, so no id is
            // still in flight when its number comes round again.
            q.bDeleteByID(uID, ENTRY_AWAIT_PUBACK);
        }
    }
    // Must come before the first ASSERT: a failed ASSERT returns from the test, and destroying a
    // thread that is still joinable ends the program.
    server.join();
    ASSERT_EQ(got.size(), static_cast<size_t>(N));
    // Together with the size check this rules out lost, repeated and reordered messages, since
    // position i must hold message i.
    for (int i = 0; i < N; ++i) ASSERT_EQ(got[static_cast<size_t>(i)], i);
    EXPECT_TRUE(bWhole);
    EXPECT_EQ(q.wCheckQue(), 0);
}

}  // namespace
}  // namespace mqtt
