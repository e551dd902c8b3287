// The client's one table of 64 subscriptions for all its subscribers, the
// topic matching, and the delivery of every received PUBLISH to the
// mailboxes (as CMD_MQ_SUBDATA) or files whose filters match it.
//
// The queue server adds slots and marks them for removal; the connection
// thread sends SUBSCRIBE and UNSUBSCRIBE, moves the states on and delivers.
// One lock guards the table; nothing is sent or written while it is held.
//
// Slot states:
//   0 free
//   1 to be subscribed (also after every new connection)
//   2 SUBSCRIBE sent, waiting for SUBACK
//   3 subscribed
//   4 to be unsubscribed (keeps its filter until the UNSUBSCRIBE is out)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <sys/time.h>

#include "saltrune/diag_rate.hpp"
#include "mem_stats.hpp"
#include "saltrune/message.hpp"
#include "saltrune/clients/mqtt_client_msgs.hpp"

namespace mqtt {

inline constexpr int16_t SUB_SLOTS = 64;
inline constexpr size_t SUB_FILTER_MAX = 509;  // the matching's work buffers hold 510 bytes
inline constexpr size_t SUB_TOPIC_MAX = 254;   // received topics (longer ones are refused earlier)
inline constexpr size_t SUBDATA_MAX_SEND = saltrune::MQ_SUBDATA_MAX;  // a bigger delivery is cut...
inline constexpr size_t SUBDATA_CUT_SEND = saltrune::MQ_SUBDATA_CUT;  // ...to this send size
inline constexpr size_t SUBDATA_FILE_SIZE = 4055;  // the size a file delivery reports
inline constexpr size_t TOO_BIG_KEEP = 32000;
inline constexpr const char* TOO_BIG_FILE = "/tmp/saltrune/MqttLegacyClientTooBig.txt";
inline constexpr const char* SUBDATA_FILE_DIR = "/tmp/saltrune";

enum SubState : uint8_t {
    SUB_FREE = 0,
    SUB_TO_SUBSCRIBE = 1,
    SUB_SENT = 2,
    SUB_SUBSCRIBED = 3,
    SUB_TO_UNSUBSCRIBE = 4,
};

struct SubscriptionSlot {
    int32_t lMailbox = -1;  // subscriber's queue; -1 delivers into files
    std::string sFilter;    // as the subscriber gave it
    uint16_t uMsgID = 0;    // of the last SUBSCRIBE sent for it
    uint8_t bState = SUB_FREE;
};

// Where deliveries go; tests catch them.
class DeliverySink {
public:
    virtual ~DeliverySink() = default;
    // Sends without waiting; 0 or -1.
    virtual int iSend(int32_t iQid, const ModuleMessage& m, size_t uLen) = 0;
    // Creates or truncates the file (its path already under the scratch
    // root) and writes the bytes; 0, or -1 when it does not open.
    virtual int iWriteFile(const std::string& sPath, std::span<const uint8_t> bytes) = 0;
    // Local time of arrival, for the names of delivered files.
    virtual timeval tvNow() = 0;
};

// The filter matching of one subscription; bDevman carries the DEVMAN flag
// from subscription to subscription of one received PUBLISH (cleared by the
// caller for each PUBLISH).
bool bTopicMatches(std::string_view sTopic, std::string_view sFilter, bool& bDevman);

// /tmp/saltrune/YYYYMMDD-hhmmss.mmm~~TOPIC (every "/" of the topic as "~"),
// from the local time tv, placed under SALTRUNE_ROOT.
std::string sDeliveryFileName(const timeval& tv, std::string_view sTopic);

class SubscriptionTable {
public:
    explicit SubscriptionTable(MemStats* pMem = nullptr) : pMem_(pMem) {}
    void vSetMem(MemStats* pMem) { pMem_ = pMem; }

    // CMD_MQ_SUBSCRIBE: the handle of the subscriber's existing slot with
    // that filter (any of the 64, not in state 4), else the first free slot
    // (state 1); -1 when none is free. The caller has checked the filter
    // (1..509 characters).
    int16_t wAddSubscription(int32_t lMailbox, std::string_view sFilter);
    // CMD_MQ_UNSUBSCRIBE: 0 when the slot was in use and is now to be
    // unsubscribed; -1 for a free slot or a handle outside 0..63.
    int16_t wRemoveSubscription(int16_t wHandle);
    // CMD_MQ_UNSUB_ALL: the requester's slots only; 0.
    int16_t wRemoveAllSubscriptions(int32_t lMailbox);

    // The connection thread, while connected: the first slot in state 1 or
    // 4 from index iFrom on (a copy of its filter); false when none.
    struct Change {
        int16_t wSlot = -1;
        bool bSubscribe = true;  // false: UNSUBSCRIBE
        std::string sFilter;
    };
    bool bNextChange(int16_t iFrom, Change& c) const;
    // SUBSCRIBE sent (or tried): 1 -> 2 with its id. A slot marked for
    // removal in the meantime stays in 4.
    void vSubscribeSent(int16_t wSlot, uint16_t uMsgID);
    // UNSUBSCRIBE sent: 4 -> 0, the filter released, mailbox -1.
    void vUnsubscribeSent(int16_t wSlot);
    // SUBACK: the first slot in state 2 with that id -> 3.
    void vSubAcked(uint16_t uMsgID);
    // The subscribe time-out: the first slot in state 2 goes back to 1;
    // false when none waited.
    bool bSubscribeTimedOut();
    // A new connection: every slot in states 1 to 3 goes to 1.
    void vResubscribeAll();

    // A received PUBLISH to every matching slot in state 2 or 3, in slot
    // order: 4 when one matched, 0 when none ("error, not subscribed or mail
    // error") or when the topic is empty, longer than SUB_TOPIC_MAX or holds a
    // NUL; -1 when a delivery buffer cannot be had. A subscriber with two
    // matching slots gets it twice.
    int16_t wMailData(int32_t iOwnQid, std::string_view sTopic, std::span<const uint8_t> payload,
                      DeliverySink& sink);

    // CMD_SET_DIAG: every slot in use with its index, filter and mailbox (level 4).
    void vLogSlots() const;

    SubscriptionSlot xSlot(int16_t i) const;  // a copy (tests, diagnostics)

private:
    mutable std::mutex mu_;
    // A broker may send what nobody asked for, as often as it likes.
    saltrune::DiagRate xUnasked_{"mqtt.unsubscribed"};
    saltrune::DiagRate xBadTopic_{"mqtt.topic"};
    // A subscriber whose queue is gone or full fails every delivery the
    // broker brings it.
    saltrune::DiagRate xMailFail_{"mqtt.mail"};
    saltrune::DiagRate xFileFail_{"mqtt.subfile"};
    std::array<SubscriptionSlot, SUB_SLOTS> slots_;
    MemStats* pMem_;
};

}  // namespace mqtt
