#include "subscriptions.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <new>

#include "saltrune/commands.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/clients/mqtt_client_msgs.hpp"
#include "saltrune/sys_path.hpp"
#include "saltrune/wire.hpp"

namespace mqtt {

namespace {

constexpr std::string_view DEVMAN = "_DEVMAN_";

// The levels of a topic or filter, one at a time; an empty text is one
// empty level, like the empty levels around any "/".
class Levels {
public:
    explicit Levels(std::string_view s) : s_(s) {}
    bool bHas() const { return !bDone_; }
    std::string_view sCur() const { return s_.substr(pos_, uEnd() - pos_); }
    bool bMore() const { return !bDone_ && uEnd() < s_.size(); }
    void vNext() {
        const size_t e = uEnd();
        if (e >= s_.size()) bDone_ = true;
        else pos_ = e + 1;
    }
    std::string_view sPeek() const {
        Levels n = *this;
        n.vNext();
        return n.bHas() ? n.sCur() : std::string_view();
    }

private:
    size_t uEnd() const {
        const size_t e = s_.find('/', pos_);
        return e == std::string_view::npos ? s_.size() : e;
    }
    std::string_view s_;
    size_t pos_ = 0;
    bool bDone_ = false;
};

bool bHolds(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }
bool bHasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The message as the unit's 32-bit board lays it, cut to uKeep bytes: what
// the oversize file keeps for inspection.
std::unique_ptr<uint8_t[]> pBoardImage(int32_t iOwnQid, std::string_view sTopic,
                                       std::span<const uint8_t> payload, size_t uKeep) {
    std::unique_ptr<uint8_t[]> p(new (std::nothrow) uint8_t[uKeep]);
    if (!p) return p;
    saltrune::ByteWriter w(p.get(), uKeep);
    w.u32(static_cast<uint32_t>(saltrune::MT_MQ_SUBDATA));
    w.u32(CMD_MQ_SUBDATA);
    w.i32(iOwnQid);
    w.bBytes(sTopic.data(), sTopic.size());
    w.u8(0);
    w.bBytes(payload.data(), std::min(payload.size(), w.uLeft()));
    return p;
}

// The MqttSubData of one publish; uSendSize gets its send size, cut when
// the message would not fit a queue (the whole message then goes into the
// oversize file). Null when memory runs out.
std::unique_ptr<ModuleMessage> pBuildSubData(int32_t iOwnQid, std::string_view sTopic,
                                             std::span<const uint8_t> payload, DeliverySink& sink,
                                             MemStats* pMem, size_t& uSendSize) {
    const size_t uT = sTopic.size();
    const size_t uP = payload.size();
    const size_t uSize = saltrune::MQ_SUBDATA_BASE + uT + uP;
    std::unique_ptr<ModuleMessage> pMsg(new (std::nothrow) ModuleMessage{});
    if (!pMsg) return pMsg;
    if (pMem) pMem->vAlloc(MEM_MAIL, std::max(uSize, MSG_TEXT_MAX));
    if (uP == 0) vVxDiagLog(DIAG_DISPLAY, "Zero length payload");
    uSendSize = uSize;
    if (uSize > SUBDATA_MAX_SEND) {
        vVxDiagLog(DIAG_ERROR,
                   "ipcMsg too large(%d) write contents to /tmp/saltrune/MqttLegacyClientTooBig.txt, "
                   "Truncate to %d",
                   static_cast<int>(uSize), static_cast<int>(SUBDATA_CUT_SEND));
        const size_t uKeep = std::min(uSize, TOO_BIG_KEEP);
        const std::unique_ptr<uint8_t[]> pImage = pBoardImage(iOwnQid, sTopic, payload, uKeep);
        if (!pImage) {
            if (pMem) pMem->vFree(MEM_MAIL);
            return nullptr;
        }
        sink.iWriteFile(saltrune::sSysPath(TOO_BIG_FILE), {pImage.get(), uKeep});
        uSendSize = SUBDATA_CUT_SEND;
    }
    // The send size leaves this much of the payload behind topic and NUL;
    // the bytes after it stay zero.
    saltrune::uBuildMqttSubData(*pMsg, iOwnQid, sTopic, payload, uSendSize);
    return pMsg;
}

}  // namespace

bool bTopicMatches(std::string_view sTopic, std::string_view sFilter, bool& bDevman) {
    Levels t(sTopic);
    Levels f(sFilter);
    for (;;) {
        if (!t.bHas() && !f.bHas()) return true;
        if (f.bHas() && f.sCur().starts_with('#')) return true;  // a/# also takes a
        if (t.bHas() != f.bHas()) return false;
        const std::string_view tl = t.sCur();
        const std::string_view fl = f.sCur();
        if (bHolds(fl, DEVMAN)) {
            // A device-manager level takes the whole topic at once, and from
            // then on only "#" matches for the rest of this publish.
            if (bHolds(tl, fl)) {
                bDevman = true;
                return true;
            }
        } else if (!(fl.starts_with('+') && !bDevman && !bHolds(tl, DEVMAN))) {
            const bool bTopicMore = t.bMore();
            const bool bFilterMore = f.bMore();
            // The level itself must agree before a following "#" can take
            // the end of the topic (x/# never matches y).
            if (bTopicMore != bFilterMore) return tl == fl && bFilterMore && f.sPeek().starts_with('#');
            if (!bTopicMore) return tl == fl && !bDevman;
            if (tl != fl) return false;
        }
        t.vNext();
        f.vNext();
    }
}

std::string sDeliveryFileName(const timeval& tv, std::string_view sTopic) {
    // A topic is a text: a NUL ends it, as it ends it for every subscriber.
    sTopic = sTopic.substr(0, sTopic.find('\0'));
    std::string sName(sTopic);
    // One file name inside the directory, whatever the topic holds.
    std::replace(sName.begin(), sName.end(), '/', '~');
    const time_t t = tv.tv_sec;
    struct tm tmv {};
    localtime_r(&t, &tmv);
    const long lMs = std::clamp<long>(static_cast<long>(tv.tv_usec) / 1000, 0, 999);
    char acHead[96];
    std::snprintf(acHead, sizeof acHead, "%s/%d%02d%02d-%02d%02d%02d.%03d~~", SUBDATA_FILE_DIR,
                  tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec,
                  static_cast<int>(lMs));
    return saltrune::sSysPath(std::string(acHead) + sName);
}

int16_t SubscriptionTable::wAddSubscription(int32_t lMailbox, std::string_view sFilter) {
    if (sFilter.empty() || sFilter.size() > SUB_FILTER_MAX || bHasNul(sFilter))
        return -1;
    std::lock_guard<std::mutex> lock(mu_);
    int16_t wFree = -1;
    // Every slot is searched: a hole left by a removal must not hide a
    // subscription behind it.
    for (int16_t i = 0; i < SUB_SLOTS; ++i) {
        SubscriptionSlot& s = slots_[i];
        if (s.bState == SUB_FREE) {
            if (wFree < 0) wFree = i;
            continue;
        }
        if (s.bState == SUB_TO_UNSUBSCRIBE || s.sFilter != sFilter) continue;
        if (s.lMailbox == lMailbox) {
            vVxDiagLog(DIAG_DISPLAY, "Duplicate-Subscript (%s) @-%d", s.sFilter.c_str(), i);
            return i;
        }
        vVxDiagLog(DIAG_DISPLAY, "Identical-Subscript (%s) for MSQID %d/%d", s.sFilter.c_str(),
                   static_cast<int>(s.lMailbox), i);
    }
    if (wFree < 0) return -1;
    SubscriptionSlot& s = slots_[wFree];
    try {
        s.sFilter.assign(sFilter);
    } catch (const std::bad_alloc&) {
        vVxDiagLog(DIAG_ERROR, "Couldn't allocate memory for subscription");
        return -1;
    }
    vVxDiagLog(DIAG_DISPLAY, "Adding to slot: %d, Topic: %s, MSQID: %lX", wFree, s.sFilter.c_str(),
               static_cast<unsigned long>(static_cast<uint32_t>(lMailbox)));
    if (pMem_) pMem_->vAlloc(MEM_FILTER, sFilter.size() + 2, lMailbox);
    s.lMailbox = lMailbox;
    s.uMsgID = 0;
    s.bState = SUB_TO_SUBSCRIBE;
    return wFree;
}

int16_t SubscriptionTable::wRemoveSubscription(int16_t wHandle) {
    if (wHandle < 0 || wHandle >= SUB_SLOTS) return -1;
    std::lock_guard<std::mutex> lock(mu_);
    SubscriptionSlot& s = slots_[wHandle];
    vVxDiagLog(DIAG_DUMP, "Unsubscribe pSubList[%d].%s", wHandle, s.sFilter.c_str());
    if (s.bState == SUB_FREE) return -1;
    s.bState = SUB_TO_UNSUBSCRIBE;
    return 0;
}

int16_t SubscriptionTable::wRemoveAllSubscriptions(int32_t lMailbox) {
    std::lock_guard<std::mutex> lock(mu_);
    for (SubscriptionSlot& s : slots_)
        if (s.bState != SUB_FREE && s.lMailbox == lMailbox) s.bState = SUB_TO_UNSUBSCRIBE;
    return 0;
}

bool SubscriptionTable::bNextChange(int16_t iFrom, Change& c) const {
    std::lock_guard<std::mutex> lock(mu_);
    for (int16_t i = std::max<int16_t>(iFrom, 0); i < SUB_SLOTS; ++i) {
        const SubscriptionSlot& s = slots_[i];
        if (s.bState != SUB_TO_SUBSCRIBE && s.bState != SUB_TO_UNSUBSCRIBE) continue;
        c.wSlot = i;
        c.bSubscribe = s.bState == SUB_TO_SUBSCRIBE;
        c.sFilter = s.sFilter;
        return true;
    }
    return false;
}

void SubscriptionTable::vSubscribeSent(int16_t wSlot, uint16_t uMsgID) {
    if (wSlot < 0 || wSlot >= SUB_SLOTS) return;
    std::lock_guard<std::mutex> lock(mu_);
    SubscriptionSlot& s = slots_[wSlot];
    // Marked for removal while the SUBSCRIBE went out: the removal stands.
    if (s.bState != SUB_TO_SUBSCRIBE) return;
    s.uMsgID = uMsgID;
    s.bState = SUB_SENT;
}

void SubscriptionTable::vUnsubscribeSent(int16_t wSlot) {
    if (wSlot < 0 || wSlot >= SUB_SLOTS) return;
    std::lock_guard<std::mutex> lock(mu_);
    SubscriptionSlot& s = slots_[wSlot];
    if (s.bState != SUB_TO_UNSUBSCRIBE) return;
    std::string().swap(s.sFilter);
    if (pMem_) pMem_->vFree(MEM_FILTER);
    s.lMailbox = -1;
    s.uMsgID = 0;
    s.bState = SUB_FREE;
}

void SubscriptionTable::vSubAcked(uint16_t uMsgID) {
    std::lock_guard<std::mutex> lock(mu_);
    // Only a slot that waits: a stale id left in a removed or free slot
    // must not bring it back.
    for (SubscriptionSlot& s : slots_) {
        if (s.bState != SUB_SENT) continue;
        vVxDiagLog(DIAG_DUMP, "Comparing MsgID: %x, %x", uMsgID, s.uMsgID);
        if (s.uMsgID != uMsgID) continue;
        s.bState = SUB_SUBSCRIBED;
        vVxDiagLog(DIAG_DISPLAY, "Set message status to subscribed (%s)", s.sFilter.c_str());
        return;
    }
}

bool SubscriptionTable::bSubscribeTimedOut() {
    std::lock_guard<std::mutex> lock(mu_);
    for (SubscriptionSlot& s : slots_) {
        if (s.bState != SUB_SENT) continue;
        s.bState = SUB_TO_SUBSCRIBE;
        vVxDiagLog(DIAG_DUMP, "Timed out on subscribe: MSGID %d", s.uMsgID);
        return true;
    }
    return false;
}

void SubscriptionTable::vResubscribeAll() {
    std::lock_guard<std::mutex> lock(mu_);
    for (SubscriptionSlot& s : slots_)
        if (s.bState >= SUB_TO_SUBSCRIBE && s.bState <= SUB_SUBSCRIBED) s.bState = SUB_TO_SUBSCRIBE;
}

int16_t SubscriptionTable::wMailData(int32_t iOwnQid, std::string_view sTopic,
                                     std::span<const uint8_t> payload, DeliverySink& sink) {
    // A topic the message cannot carry (the subscriber finds the payload
    // behind the first NUL) is not delivered; the publish is still taken.
    if (sTopic.empty() || sTopic.size() > SUB_TOPIC_MAX || bHasNul(sTopic)) {
        saltrune::vDiagLogRated(xBadTopic_, DIAG_STATUS, "Dropping Recv'd message. Invalid topic (%d)",
                                static_cast<int>(sTopic.size()));
        return 0;
    }
    // The matches in slot order, taken under the lock; the deliveries go
    // out after it, so a send or a file write never holds up the queue server.
    std::array<int32_t, SUB_SLOTS> alMailbox{};
    size_t uMatched = 0;
    {
        std::lock_guard<std::mutex> lock(mu_);
        bool bDevman = false;
        for (const SubscriptionSlot& s : slots_) {
            if (s.bState != SUB_SENT && s.bState != SUB_SUBSCRIBED) continue;
            // Matched as the broker was asked for it: without a leading "/".
            std::string_view f = s.sFilter;
            if (f.size() > 1 && f.front() == '/') f.remove_prefix(1);
            if (bTopicMatches(sTopic, f, bDevman)) alMailbox[uMatched++] = s.lMailbox;
        }
    }
    if (uMatched == 0) {
        saltrune::vDiagLogRated(xUnasked_, DIAG_ERROR, "error, not subscribed or mail error");
        return 0;
    }

    const std::string sTopicText(sTopic);
    const size_t uP = payload.size();
    // One message serves every mailbox; built at the first that needs it.
    std::unique_ptr<ModuleMessage> pMsg;
    size_t uSendSize = 0;
    for (size_t k = 0; k < uMatched; ++k) {
        const int32_t lMailbox = alMailbox[k];
        vVxDiagLog(DIAG_DUMP, "Matched Topic <%s>/%d for Mailbox=%d", sTopicText.c_str(), static_cast<int>(uP),
                   static_cast<int>(lMailbox));
        if (lMailbox == -1) {
            if (pMem_) pMem_->vAlloc(MEM_MAIL, SUBDATA_FILE_SIZE);
            vVxDiagLog(DIAG_DUMP, "gwtool/FILE Subscribe? <%s> %d Bytes", sTopicText.c_str(), static_cast<int>(uP));
            const std::string sPath = sDeliveryFileName(sink.tvNow(), sTopic);
            if (sink.iWriteFile(sPath, payload) == 0)
                vVxDiagLog(DIAG_DUMP, "Writing %d bytes to %s", static_cast<int>(uP), sPath.c_str());
            else
                saltrune::vDiagLogRated(xFileFail_, DIAG_ERROR, "Could not write %s", sPath.c_str());
            if (pMem_) pMem_->vFree(MEM_MAIL);
            continue;
        }
        if (!pMsg) {
            pMsg = pBuildSubData(iOwnQid, sTopic, payload, sink, pMem_, uSendSize);
            if (!pMsg) {
                vVxDiagLog(DIAG_ERROR, "error (couldn't allocate memory for mail)");
                return -1;
            }
        }
        if (sink.iSend(lMailbox, *pMsg, uSendSize) != 0)
            saltrune::vDiagLogRated(xMailFail_, DIAG_STATUS, "error sending mail to %ld", static_cast<long>(lMailbox));
    }
    if (pMsg && pMem_) pMem_->vFree(MEM_MAIL);
    return 4;
}

void SubscriptionTable::vLogSlots() const {
    std::lock_guard<std::mutex> lock(mu_);
    for (int16_t i = 0; i < SUB_SLOTS; ++i) {
        const SubscriptionSlot& s = slots_[i];
        if (s.bState == SUB_FREE) continue;
        vVxDiagLog(DIAG_STATUS, "Subscription[%d] <%s> MSQID %d state %d", i, s.sFilter.c_str(),
                   static_cast<int>(s.lMailbox), s.bState);
    }
}

SubscriptionSlot SubscriptionTable::xSlot(int16_t i) const {
    if (i < 0 || i >= SUB_SLOTS) return {};
    std::lock_guard<std::mutex> lock(mu_);
    return slots_[i];
}

}  // namespace mqtt
