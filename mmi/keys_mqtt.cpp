// The MQTT clients from the console: the walk to the next broker, the chat
// between units and the generic publisher.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>
#include <vector>

#include "console_state.hpp"
#include "keys.hpp"
#include "menu.hpp"
#include "request.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/clients/dbm_exchange.hpp"
#include "saltrune/clients/mqtt_client_msgs.hpp"

namespace keys {

namespace {

// The order here decides the numbers the operator sees, since vFindMqClients numbers the clients
// as it finds them.
constexpr const char* CANDIDATES[] = {"MqttLegacyClient", "MqttLegacyClientX0", "MqttLegacyClientX1",
                                      "SparkplugPublisher0", "MQttc0"};
constexpr size_t CLIENTS_MAX = 8;
constexpr long MT_NEXT_HOST = 2047;
constexpr size_t CHAT_LINE = 256;
constexpr size_t CHAT_NAME = 100;
constexpr int CHAT_POLL_S = 2;
constexpr const char* GLOBAL_FILTER = "CHAT/Global/#";

// Kept for the console's lifetime.
std::string g_sChatPartner, g_sChatName, g_sPubTopic;

// Left covers the operator's entry and a lost line alike; NoAnswer means that the client itself
// did not reply.
enum class Conn { Connected, Left, NoAnswer };

// The client's connection, asked again every 5 s until it is connected or
// the operator makes an entry.
Conn eWaitConnected(int32_t lQueue, const char* sWaiting, bool bCurrently) {
    for (;;) {
        // Set anew on each pass, because the answer comes back in the same shared buffer.
        _pMsg->lType = MT_CONSOLE_CFG;
        const int16_t n = wHandleMsgQ(lQueue, CMD_MQ_CONN_INFO, 0);
        if (n <= 0) {
            std::printf("\nImproper command to MqttLegacyClient!");
            return Conn::NoAnswer;
        }
        saltrune::MqttConnInfo ci;
        saltrune::ByteReader r = _pMsg->received(static_cast<size_t>(n));
        ci.wState = r.i16();
        r.bBytes(ci.abAddress.data(), 4);
        ci.uPort = r.u16();
        // State 2 counts as connected, and only when the reply was no error and all its fields
        // could be read. Anything else is treated as not yet connected and asked again.
        if (!bReplyError() && r.bOk() && ci.wState == 2) {
            // The format starts at "onnected", so the prefix supplies either "Currently c" or a
            // capital "C".
            std::printf("\n%sonnected to Broker @ %d.%d.%d.%d : %d!\n", bCurrently ? "Currently c" : "C",
                        ci.abAddress[0], ci.abAddress[1], ci.abAddress[2], ci.abAddress[3], ci.uPort);
            return Conn::Connected;
        }
        std::printf("%s", sWaiting);
        // The wait for an entry is also the interval between two queries, so an entry ends it
        // without the rest of the 5 seconds passing.
        if (bEntryWithin(5)) return Conn::Left;
    }
}

// The choice among the clients found; -1 when none or an empty entry.
int iChooseClient(const std::vector<MqClient>& v, const char* sVerb) {
    if (v.empty()) return -1;
    // A single client is taken without asking.
    if (v.size() == 1) return 0;
    std::printf("\nWhich MQ Client to %s? (0 to %d) ", sVerb, static_cast<int>(v.size()) - 1);
    std::fflush(stdout);
    const int16_t e = wNum();
    // An empty entry must be caught in the text, as its numeric value would be 0 and would select
    // the first client.
    if (pEntry()[0] == 0) return -1;
    return static_cast<int>(uPickClient(e, v.size()));
}

// One publish through the request routine; its result.
int16_t wPublish(int32_t lQueue, const std::string& sTopic, const std::string& sPayload) {
    ModuleMessage& m = *_pMsg;
    m.lType = MT_CONSOLE_CFG;
    // Builds the request straight into the shared buffer. A result of 0 means that topic and
    // payload do not fit, and nothing is sent.
    const size_t uLen = saltrune::uBuildMqttPublish(
        m, sTopic, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(sPayload.data()), sPayload.size()), 0, 0,
        0);
    if (uLen == 0) {
        std::printf("\nERROR: topic or payload does not fit one request");
        return -1;
    }
    // The builder's length includes MSG_LEN_BASE, while the request routine is given the length
    // without it.
    return wHandleMsgQ(lQueue, CMD_MQ_PUBLISH, static_cast<int32_t>(uLen - MSG_LEN_BASE));
}

// A chat message: the text, NUL, the sender's subscription in brackets, NUL.
std::string sChatPayload(const std::string& sText, const std::string& sSub) {
    // The NULs are pushed one by one because appending a literal would stop at its first NUL. "Hi"
    // with the subscription CHAT/A/B gives 2 + 1 + 10 + 1 = 14 bytes.
    std::string s = sText;
    s.push_back('\0');
    s += "[" + sSub + "]";
    s.push_back('\0');
    return s;
}

struct ChatMessage {
    size_t uSize;
    time_t tWhen;
    std::vector<uint8_t> bytes;  // topic, NUL, payload
};

// Splits the stored bytes into topic, text and subscription, each ended by a NUL or by the end of
// the data. For topic "CHAT/a" and text "Hi" the text starts at 7 and the subscription at 10.
void vShowMessage(const ChatMessage& c) {
    struct tm t {};
    localtime_r(&c.tWhen, &t);
    std::printf("\n    @ %d/%d %d:%02d:%02d ", t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    const char* p = reinterpret_cast<const char*>(c.bytes.data());
    const size_t n = c.bytes.size();
    const size_t t1 = strnlen(p, n);
    const std::string sTopic(p, t1);
    // Skips the NUL only if there is one. A delivery without it puts the offset at n, so the later
    // parts come out empty and nothing past the end is read.
    const size_t o = t1 < n ? t1 + 1 : n;
    const size_t t2 = strnlen(p + o, n - o);
    const std::string sText(p + o, t2);
    const size_t o2 = o + t2 < n ? o + t2 + 1 : n;
    const std::string sSub(p + o2, strnlen(p + o2, n - o2));
    // The length includes the two brackets, so an absent subscription, "[]" or one of up to three
    // characters gives the short form.
    if (sSub.size() > 5)
        std::printf(" [%s] <= Sender's Topic\n\t\t     %s <= Sender's subscription\n%s\n", sTopic.c_str(), sSub.c_str(),
                    sText.c_str());
    else
        std::printf("  [%s] <= Sender's Topic\n%s\n", sTopic.c_str(), sText.c_str());
}

// One chat session: its subscriptions with their handles, and the deliveries not yet shown.
// bSubscribe must run before the publishing calls if these are to name a subscription, and vQuit
// ends the session while the handles are still held.
class Chat {
public:
    Chat(int32_t lQueue, std::string sOwn, std::string sGlobal)
        : lQueue_(lQueue), sOwn_(std::move(sOwn)), sGlobal_(std::move(sGlobal)) {}

    bool bSubscribe(const std::string& sFilter) {
        ModuleMessage& m = *_pMsg;
        m.lType = MT_CONSOLE_CFG;
        const size_t uLen = saltrune::MqttSubscribeRequest{sFilter}.uBuild(m);
        // A filter that cannot be built gives length 0 and is turned into -1, so it takes the same
        // failure path as a refused request.
        const int16_t n = uLen ? wHandleMsgQ(lQueue_, CMD_MQ_SUBSCRIBE, static_cast<int32_t>(uLen - MSG_LEN_BASE)) : -1;
        if (n <= 0 || bReplyError()) {
            std::printf("Could not subscribe to [%s]\n", sFilter.c_str());
            return false;
        }
        int16_t h = 0;
        // The reply starts with the client's two-byte handle. It is kept because vQuit has to send
        // it back to unsubscribe.
        std::memcpy(&h, m.abData, 2);
        subs_.push_back({sFilter, h});
        return true;
    }

    void vPublishGlobal(const std::string& sText) { wPublish(lQueue_, sGlobal_, sChatPayload(sText, sSub())); }
    void vPublishOwn(const std::string& sText) { wPublish(lQueue_, sOwn_, sChatPayload(sText, sSub())); }

    // Deliveries waiting on the own queue into the store; false when the
    // queue failed.
    bool bTakeWaiting() {
        for (;;) {
            ModuleMessage m{};
            const ssize_t n = x_.lAwait(m, MSG_TEXT_MAX, saltrune::MT_MQ_SUBDATA, 0);
            // These codes mean that nothing is waiting at the moment, the normal way out of the
            // loop. Any other error means the queue cannot be read, and the chat ends.
            if (n < 0) return errno == ETIMEDOUT || errno == ENOMSG || errno == EAGAIN || errno == EINTR;
            if (m.uCmd != CMD_MQ_SUBDATA) continue;
            const size_t uHave = ModuleMessage::uHave(static_cast<size_t>(n));
            // The bytes are copied because m exists for this pass only. The arrival time is taken
            // here, so a message shown later still carries the time it was received.
            store_.push_back({static_cast<size_t>(n), time(nullptr), std::vector<uint8_t>(m.abData, m.abData + uHave)});
            std::printf("\a\a\a");
        }
    }

    void vShowStore() {
        for (const ChatMessage& c : store_) vShowMessage(c);
        store_.clear();
    }
    bool bWaiting() const { return !store_.empty(); }

    void vQuit() {
        // The farewell goes out first, while subs_ still holds the subscription that it names and
        // that sChatPayload appends.
        vPublishGlobal("Logging off. Unsubscribing to [" + sSub() + "]");
        std::printf("Wait three seconds to flush input Buffer...");
        std::fflush(stdout);
        // time() counts whole seconds, so the flush lasts between two and three seconds, plus at
        // most one wait of 200 ms. What arrives in that time is read and dropped.
        const time_t tEnd = time(nullptr) + 3;
        while (time(nullptr) < tEnd) {
            ModuleMessage m{};
            const ssize_t n = x_.lAwait(m, MSG_TEXT_MAX, -MT_CONSOLE_CFG, 200);
            if (n > 0) std::printf("Read a %d byte packet\n", static_cast<int>(n));
        }
        for (const auto& s : subs_) {
            std::printf("Unsubscribing to [%s] @ %d\n", s.sFilter.c_str(), s.wHandle);
            _pMsg->lType = MT_CONSOLE_CFG;
            std::memcpy(_pMsg->abData, &s.wHandle, 2);
            // The data is just the two-byte handle copied in above, hence the length of 2.
            wHandleMsgQ(lQueue_, CMD_MQ_UNSUBSCRIBE, 2);
        }
        subs_.clear();
        std::printf("Exiting CHAT");
    }

private:
    // The first subscription stands for the session, and wMqttChat makes that the partner's.
    std::string sSub() const { return subs_.empty() ? "" : subs_.front().sFilter; }
    struct Sub {
        std::string sFilter;
        int16_t wHandle;
    };
    int32_t lQueue_;
    // The chat's own waits: deliveries and the flush take no answer, so
    // nothing they miss is cleared before the console's next request.
    saltrune::Exchange x_{0, &xConsolePort()};
    std::string sOwn_, sGlobal_;
    std::vector<Sub> subs_;
    std::deque<ChatMessage> store_;
};

void vChatMenu() {
    std::printf("\n  Commands => ~=Quit,  ?=Read-CHAT,  !=Send-Global-CHAT,  +=Walk-Table/Quit");
    std::printf("\n              &=Toggle this Menu On/Off");
    std::printf("\n  Commands are a single first character followed by ENTER");
    std::printf("\n  To send a message up to 256 chars just type and press ENTER...");
}

}  // namespace

// Out-of-range entries are pulled to the nearest end: of three clients, -1 gives 0 and 7 gives 2.
// An empty list also gives 0, so callers must rule it out before indexing.
size_t uPickClient(int iEntry, size_t uCount) {
    if (uCount == 0 || iEntry < 0) return 0;
    return static_cast<size_t>(iEntry) >= uCount ? uCount - 1 : static_cast<size_t>(iEntry);
}

std::vector<MqClient> vFindMqClients(bool bWithSparkplug, bool bPrint) {
    std::vector<MqClient> v;
    for (const char* s : CANDIDATES) {
        if (!bWithSparkplug && std::strcmp(s, "SparkplugPublisher0") == 0) continue;
        const int32_t q = lFindAtRoot(s);
        if (q >= 0 && v.size() < CLIENTS_MAX) {
            // The size before the push is the index the client is about to get, so the printed
            // number is the one to type.
            if (bPrint) std::printf("\n%d ==> %s\n", static_cast<int>(v.size()), s);
            v.push_back({s, q});
        } else if (bPrint) {
            std::printf("\nCould not find %s", s);
        }
    }
    return v;
}

int16_t wNextBroker() {
    Banner("MQttClient to Next Broker");
    const auto v = vFindMqClients(true, true);
    if (v.empty()) return 14;
    const int i = iChooseClient(v, "force");
    if (i < 0) return 0;
    std::printf("Are you certain you want to force it to the next broker? (y/n) ");
    std::fflush(stdout);
    wText();
    if (!bYes()) {
        std::printf("Not forcing to next broker.\n");
        return 14;
    }
    const int32_t q = v[static_cast<size_t>(i)].lQueue;
    // The step to the next broker is sent only to a client that reports a connection; an entry
    // during the wait cancels it.
    const Conn c = eWaitConnected(q, "\nChecking connection in 5 seconds.  Enter any character to return to MENU ",
                                  true);
    if (c != Conn::Connected) return 14;
    // This request goes out under its own message type, and it has to be set after the wait, which
    // leaves the buffer with another one.
    _pMsg->lType = MT_NEXT_HOST;
    const int16_t r = wHandleMsgQ(q, CMD_MQ_NEXT_HOST, 0);
    if (r < 0 || bReplyError())
        std::printf("Could not force Walking Host Table");
    else
        std::printf("Forced Client to next Broker!");
    // On this path the menu receives the request's own result, not the 14 of the other exits after
    // a choice was made.
    return r;
}

int16_t wMqttChat(int16_t wCode) {
    Banner("Multi-MQ CHAT Session");
    const auto v = vFindMqClients(false, true);
    const int i = iChooseClient(v, "use");
    // Covers both an empty list and an empty choice, so v can be indexed below.
    if (i < 0) return wCode;
    const int32_t q = v[static_cast<size_t>(i)].lQueue;
    std::printf("\n  Publish to CHAT/%s/YourName; everyone reads CHAT/Global/%s/YourName.", _sHostName, _sHostName);
    std::printf("\n  The chat stays subscribed to CHAT/Global/#; the bell rings every two seconds");
    std::printf("\n  while messages wait; '?' shows them.");
    std::printf("\nSubscribing to which CHAT Partner (SaltruneName/UserName) \n(e.g. SaltruneChat.exe uses "
                "Controller/LOGINAME) ");
    std::fflush(stdout);
    if (wText(CHAT_NAME) <= 0) return wCode;
    // Copied before the next prompt, which reuses the same entry buffer.
    g_sChatPartner = pEntry();
    std::printf("\nEnter Your CHAT Name to append to CHAT/%s/ ", _sHostName);
    std::fflush(stdout);
    if (wText(CHAT_NAME) <= 0) return wCode;
    g_sChatName = pEntry();
    const std::string sPartner = "CHAT/" + g_sChatPartner;
    const std::string sOwn = std::string("CHAT/") + _sHostName + "/" + g_sChatName;
    const std::string sGlobal = std::string("CHAT/Global/") + _sHostName + "/" + g_sChatName;
    std::printf("\nSubscribe to [%s]\nPublish as   [%s]\n", sPartner.c_str(), sOwn.c_str());
    // A partner entered as "Global/#" gives exactly the global filter. It is then neither
    // announced nor subscribed a second time.
    if (sPartner != GLOBAL_FILTER) std::printf("\nSubscribe to [%s]", GLOBAL_FILTER);
    if (eWaitConnected(q, "\nChecking connection in 5 seconds.  Enter any character to return to MENU ",
                       false) != Conn::Connected)
        return wCode;
    Chat chat(q, sOwn, sGlobal);
    // The partner comes first, because the session names its first subscription in each message it
    // publishes.
    if (!chat.bSubscribe(sPartner)) return wCode;
    if (sPartner != GLOBAL_FILTER && !chat.bSubscribe(GLOBAL_FILTER)) return wCode;
    chat.vPublishGlobal("Logging in. Subscribed to [" + sPartner + "]");
    std::printf("\n\n     Starting CHAT interactive mode.\n   All  messages are prepended with "
                "[Received_TOPIC_Name]\n   Some messages are will also have [Sender_Subscription]\n   Use "
                "CTRL-BACKSPACE to erase characters");
    bool bMenu = true;
    if (bMenu) vChatMenu();
    for (;;) {
        std::fflush(stdout);
        // Each pass waits up to 2 seconds for a line. A bare Enter counts as nothing typed and
        // simply leads to the next look at the queue.
        const bool bTyped = bEntryWithin(CHAT_POLL_S, CHAT_LINE) && pEntry()[0] != 0;
        const std::string s = bTyped ? pEntry() : "";
        if (!bTyped) {
            // A lost line makes bEntryWithin return true with an empty entry. Without this test
            // the loop would go round without waiting and the subscriptions would stay.
            if (bEntryGone()) {
                chat.vQuit();
                return wCode;
            }
            if (!chat.bTakeWaiting()) return wCode;
            // Rings on each idle pass until the store is shown, in addition to the bell for each
            // delivery as it arrives.
            if (chat.bWaiting()) std::printf("\a\a\a");
            continue;
        }
        if (s == "&") {
            bMenu = !bMenu;
            if (bMenu) vChatMenu();
            else std::printf("...Menu disabled");
            continue;
        }
        // Only the first character is compared, so any line starting with "~" quits, while "&",
        // "?" and "!" must stand alone.
        if (s[0] == '~') {
            chat.vQuit();
            return wCode;
        }
        if (s == "+" && !chat.bWaiting()) {
            _pMsg->lType = MT_NEXT_HOST;
            wHandleMsgQ(q, CMD_MQ_NEXT_HOST, 0);
            chat.vQuit();
            return wCode;
        }
        // Waiting messages are shown before the typed line is acted on, so the operator sees them
        // before an answer goes out. For "?" this is already the whole job.
        chat.vShowStore();
        if (s == "?") {
            if (bMenu) vChatMenu();
            continue;
        }
        if (s == "!") {
            std::printf("\n\nEnter GLOBAL MESSAGE to Send....");
            std::fflush(stdout);
            // This prompt waits up to 300 seconds, and during that time no deliveries are fetched
            // from the queue.
            if (bEntryWithin(300, CHAT_LINE) && pEntry()[0] != 0)
                chat.vPublishGlobal(pEntry());
            else
                std::printf("ERROR: Did not read any characters");
            if (bMenu) vChatMenu();
            continue;
        }
        saltrune::MqttConnInfo ci;
        _pMsg->lType = MT_CONSOLE_CFG;
        // The connection is checked for each message, without the waiting of eWaitConnected. No
        // answer ends the chat; a client that is not connected only costs this line, which has to
        // be typed again.
        const int16_t n = wHandleMsgQ(q, CMD_MQ_CONN_INFO, 0);
        if (n <= 0) {
            std::printf("\nImproper command to MqttLegacyClient!");
            chat.vQuit();
            return wCode;
        }
        saltrune::ByteReader r = _pMsg->received(static_cast<size_t>(n));
        ci.wState = r.i16();
        r.bBytes(ci.abAddress.data(), 4);
        ci.uPort = r.u16();
        if (ci.wState != 2) {
            std::printf("\nNOT CONNECTED to a Broker!!!");
            continue;
        }
        if (bMenu)
            std::printf("\nSending to Broker @ %d.%d.%d.%d : %d!\n", ci.abAddress[0], ci.abAddress[1], ci.abAddress[2],
                        ci.abAddress[3], ci.uPort);
        chat.vPublishOwn(s);
        if (bMenu) vChatMenu();
        vPause(500);
    }
}

// Works with MqttLegacyClient alone and offers no choice of client. The connection is checked once
// at the start, not before each publish.
int16_t wGenericPublisher(int16_t wCode) {
    Banner("Generic MQ Publisher");
    const int32_t q = lFindAtRoot("MqttLegacyClient");
    if (q < 0) {
        std::printf("\nCould not find MqttLegacyClient");
        return wCode;
    }
    std::printf("\nWaiting to see if connected to a Broker");
    if (eWaitConnected(q, "\nChecking connection in 5 seconds.  Enter any character to abort to MENU ",
                       false) != Conn::Connected)
        return wCode;
    for (;;) {
        std::printf("\nEnter Topic to publish (or ENTER for [%s]) ", g_sPubTopic.c_str());
        std::fflush(stdout);
        wText(127);
        // An empty entry keeps the topic of the last publish, which outlives this screen. If there
        // has been none yet, the test below returns to the menu.
        if (pEntry()[0]) g_sPubTopic = pEntry();
        if (g_sPubTopic.empty()) return wCode;
        std::printf("\nEnter up to 512 byte PayLoad string ");
        std::fflush(stdout);
        wText(512);
        // The payload is copied out of the shared entry buffer. It is not tested for being empty,
        // so a bare Enter here still leads to a publish.
        const std::string sPayload = pEntry();
        wPublish(q, g_sPubTopic, sPayload);
        std::printf("\nTopic=[%s]\nPayload=<%s>\nPublish another? (y/n)", g_sPubTopic.c_str(), sPayload.c_str());
        std::fflush(stdout);
        wText();
        if (!bYes()) return wCode;
    }
}

}  // namespace keys
