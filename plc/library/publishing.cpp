/*
 * Lets PLC programs publish over MQTT, query the client's state, subscribe, send RBE updates and
 * write segment points, mostly by messages to the queues of other processes. The requests are
 * built in the shared buffer *_pMsg, and lLibAsk leaves the answer in that same buffer, so
 * whatever is needed later must be taken out before the next request, and calls must not overlap.
 * Publishing points takes two exchanges: lPublishPoints asks the point database, packs the answer
 * into _abPayload, and wSendMqttLegacyClient then reuses the message buffer for the client.
 * Failures come back as negative codes in the result word or as an empty text.
 */
#include "publishing.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "lib_exchange.hpp"
#include "messaging.hpp"
#include "saltrune/clients/control_client.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/clients/dbm_exchange.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/clients/dbm_requests.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/module.hpp"
#include "saltrune/clients/mqtt_client_msgs.hpp"
#include "saltrune/clients/rbe_update.hpp"
#include "shell.hpp"

namespace saltrune::plc {

using namespace saltrune::dbm;

// The publisher's queue id, kept between calls; -1 means it has to be looked up. lFindPublisher
// fills it and vForgetPublisherIfGone resets it.
int32_t _lRbeMsq = -1;
// The form USP_mqippath fills and hands to lPubSupport.
uint8_t _abSubString[SUB_STRING_SIZE] = {};

namespace {

// The send lengths leave out the message's leading long, which is why the memset calls on the
// message add sizeof(long).
constexpr size_t PUB_READ_SEND = 28;
constexpr size_t PUB_SEG_SEND = 36;
constexpr size_t PUB_SUPPORT_SEND = 12;
// The handle must arrive: the client reads it from what was sent.
constexpr size_t PUB_STATUS_SEND = 16;
constexpr size_t RBE_PATH_DATA = 25;
constexpr size_t RBE_PATH_SEND = 38;
constexpr size_t CFG_NAME_SEND = 16;
constexpr size_t HOST_NAME_SIZE = 65;
constexpr int PUB_PAUSE_MS = 20;
constexpr int SEG_ROOM_PAUSE_US = 500;
constexpr uint16_t PUB_LINE = 104;

// Holds the packed points between xPackPoints and the copy into the publish request; the next
// publish of points overwrites it.
uint8_t _abPayload[PUB_PAYLOAD_MAX];
// A file one byte longer than a payload is too long to publish.
uint8_t _abFile[PUB_PAYLOAD_MAX + 1];

// Chosen anew at each call, so a port put into the settings takes effect at once.
MsgPort& xPort() { return xMsgSettings().pPort ? *xMsgSettings().pPort : xSystemPort(); }
int32_t lArg(const ArgWord* pFrame, int i) { return static_cast<int32_t>(static_cast<uint32_t>(pFrame[i])); }
void vSet(ArgWord* pFrame, int i, int32_t v) { pFrame[i] = static_cast<uint32_t>(v); }
// The frame word is the pointer itself. Null reads as an empty text, so the callers can search and
// measure the result without a check.
const char* sText(const ArgWord* pFrame, int i) {
    const char* s = reinterpret_cast<const char*>(pFrame[i]);
    return s ? s : "";
}
// A text result into the buffer the result word points at.
void vSetText(ArgWord* pFrame, int i, const char* s, size_t n) {
    if (char* d = reinterpret_cast<char*>(pFrame[i])) {
        // With its NUL the result takes up to 256 bytes, and the program's buffer must have that
        // room.
        n = std::min(n, size_t{255});
        std::memcpy(d, s, n);
        d[n] = 0;
    }
}

// CMD_RBE_UPDATE of the address and path form in pData (MQIPPATH's
// layout): the form's 24 bytes and the byte behind them (a path's
// seventeenth character), sent as 38; without pData, lCommand alone.
size_t uRbePathRequest(ModuleMessage& m, int32_t lCommand, const uint8_t* pData) {
    if (!pData) {
        RbeUpdateRequest{lCommand, 0, 0, 0}.uBuild(m);
        return RBE_PATH_SEND;
    }
    // The reader's bound takes in the one byte behind the form, which is copied separately below.
    ByteReader r(pData, RBE_PATH_DATA);
    RbeUpdatePath p;
    p.bRead(r);
    p.uBuild(m);
    m.abData[RbeUpdatePath::SIZE] = pData[RbeUpdatePath::SIZE];
    return RBE_PATH_SEND;
}

// The server's answer alone, the private type's stale answers cleared first.
ServerRules xPrivateTypeRules() {
    ServerRules r;
    r.bOnlyServer = true;
    r.ask.bDropFirst = true;
    return r;
}

int64_t lDeadline() { return lMonotonicNs() + static_cast<int64_t>(xMsgSettings().lWaitMs) * 1000000; }
int iMsLeft(int64_t lEndNs) {
    const int64_t ns = lEndNs - lMonotonicNs();
    // Rounds up, so 0 comes back only once the deadline is reached; a single nanosecond left still
    // counts as 1 ms.
    return ns <= 0 ? 0 : static_cast<int>((ns + 999999) / 1000000);
}

// Packs typed items one behind the other into a caller's buffer. Successive booleans share a byte,
// lowest bit first; numbers take 1 to 4 bytes in the order bLittle selects; texts keep their NUL.
// For example the booleans 1, 0, 1 followed by the UINT16 0x1234 give the bytes 05 12 34 in
// big-endian order.
class Packer {
public:
    // The clearing is needed: bItem only sets the boolean bits that are 1, steps over a text's NUL
    // without writing it, and leaves the rest of a short UTF value alone.
    Packer(uint8_t* p, size_t n, bool bLittle) : p_(p), n_(n), bLittle_(bLittle) { std::memset(p, 0, n); }

    // False means that the item does not fit, and xPackPoints stops there. An unknown type is
    // logged and adds no bytes, but returns true and so still counts as an item.
    bool bItem(const TypedItem& it, PackedPoints& out) {
        const uint32_t t = it.uType();
        uint32_t v = 0;
        // Takes the value's bytes lowest first, whatever order they are packed in later; a value
        // shorter than four bytes is filled up with zeros.
        for (size_t k = 0; k < 4 && k < it.value.size(); ++k) v |= uint32_t{it.value[k]} << (8 * k);
        const bool bBool = t == PT_BOOLEAN;
        if (!bBool) uBit_ = 8;  // another type closes a boolean run
        switch (t) {
            // A null point still takes one zero byte.
            case PT_NULL: return bPut(0, 1);
            case PT_BOOLEAN:
                // A ninth boolean in a row finds uBit_ at 8 and opens the next byte.
                if (uBit_ >= 8) {
                    if (uLen_ >= n_) return false;
                    uBoolAt_ = uLen_++;
                    uBit_ = 0;
                }
                if (v != 0) p_[uBoolAt_] |= static_cast<uint8_t>(1u << uBit_);
                ++uBit_;
                return true;
            case PT_SINT8:
            case PT_UINT8: return bPut(v, 1);
            case PT_SINT16:
            case PT_UINT16: return bPut(v, 2);
            case PT_SINT24:
            case PT_UINT24: return bPut(v, 3);
            case PT_SINT32:
            case PT_UINT32:
            case PT_REAL32: return bPut(v, 4);
            case PT_STRING32:
            case PT_STRING256: {
                const char* s = reinterpret_cast<const char*>(it.value.data());
                // The value need not hold a NUL, so its size bounds the search.
                const size_t uText = strnlen(s, it.value.size());
                // The subtraction cannot wrap, because uLen_ grows only after a check against n_.
                // The extra byte is for the NUL.
                if (uText + 1 > n_ - uLen_) return false;
                std::memcpy(p_ + uLen_, s, uText);
                uLen_ += uText + 1;
                // lPublishPoints pauses once for each text counted here.
                ++out.lTexts;
                if (t == PT_STRING32)
                    vVxDiagLog(DIAG_DISPLAY, "SHORT_STR=%.*s", static_cast<int>(uText), s);
                else
                    vVxDiagLog(DIAG_DISPLAY, "LongString=%.*s [%d] bytes", static_cast<int>(uText), s,
                               static_cast<int>(uText));
                return true;
            }
            case PT_UTF_STRING: {
                // 32 bytes as they are; the typed read carries none of them.
                constexpr size_t UTF_BYTES = 32;
                if (UTF_BYTES > n_ - uLen_) return false;
                if (!it.value.empty()) std::memcpy(p_ + uLen_, it.value.data(), std::min(it.value.size(), UTF_BYTES));
                uLen_ += UTF_BYTES;
                return true;
            }
            default: saltrune::vDiagLogEach(DIAG_STATUS, "ERROR: Unknown DataType=%d",
                                            static_cast<int>(t)); return true;
        }
    }
    size_t uLen() const { return uLen_; }

private:
    // Writes the low n bytes of v or, if they do not fit, nothing. With n = 2, 0x1234 becomes 34
    // 12 when bLittle_ is set and 12 34 otherwise.
    bool bPut(uint32_t v, size_t n) {
        if (n > n_ - uLen_) return false;
        for (size_t k = 0; k < n; ++k)
            p_[uLen_ + k] = static_cast<uint8_t>(v >> (8 * (bLittle_ ? k : n - 1 - k)));
        uLen_ += n;
        return true;
    }

    uint8_t* p_;
    size_t n_;
    bool bLittle_;
    size_t uLen_ = 0;
    // Where the open boolean byte lies; it has a meaning only while uBit_ is below 8.
    size_t uBoolAt_ = 0;
    // The next free bit of the open boolean byte. Starting at 8, meaning none is open, makes the
    // first boolean take a new byte.
    unsigned uBit_ = 8;
};

// The point database of a channel: the channel's own, or the global one.
int32_t lFindPubDbm(int32_t lChannel) {
    char name[MSQID_NAME_SIZE];
    // Channel 3 gives "DBM03"; a negative channel or one above PUB_LOCAL_DBM_LAST gives the global
    // database.
    if (lChannel >= 0 && lChannel <= PUB_LOCAL_DBM_LAST)
        std::snprintf(name, sizeof name, "DBM%02d", static_cast<int>(lChannel));
    else
        std::snprintf(name, sizeof name, "%s", GLOBAL_DBM_NAME);
    return lFindAtRoot(name, pRtdbQ);
}

int32_t lFindPublisher() {
    // A lookup that ended in -1 is repeated on the next call, so a publisher that starts later is
    // still found.
    if (_lRbeMsq == -1) _lRbeMsq = lFindAtRoot(MQTT_PUBLISHER_NAME, nullptr);
    return _lRbeMsq;
}

// A queue that went away is asked for again next time.
void vForgetPublisherIfGone() {
    // EIDRM is a queue that was removed and EINVAL an id that no longer exists. Other errors, such
    // as a full queue, say nothing against the id, so it is kept.
    if (errno == EIDRM || errno == EINVAL) _lRbeMsq = -1;
}

// Publishes the contents of a file under the topic its path spells out. Returns the client's
// handle, PUB_NO_FILE if the file does not open, or the negative code of the step that failed.
int32_t lPublishFile(int32_t iClient, const char* sPath, uint8_t bQos, uint8_t bPriority, uint8_t bRetain,
                     int32_t lSegment) {
    vVxDiagLog(DIAG_STATUS, "Opening %s", sPath);
    // This mode neither creates nor empties the file but asks for write access too, so a file that
    // may only be read ends as PUB_NO_FILE.
    FILE* f = std::fopen(sPath, "r+b");
    if (!f) {
        saltrune::vDiagLogEach(DIAG_STATUS, "PUB: %s not opened: %m", sPath);
        return PUB_NO_FILE;
    }
    const size_t n = std::fread(_abFile, 1, sizeof _abFile, f);
    std::fclose(f);
    if (n > PUB_PAYLOAD_MAX) {
        saltrune::vDiagLogEach(DIAG_ERROR, "PUB: %s is larger than %d bytes: not published", sPath,
                               static_cast<int>(PUB_PAYLOAD_MAX));
        return PUB_NOT_SENT;
    }
    const std::string sTopic = sTopicFromPath(sPath);
    const int32_t lRes = wSendMqttLegacyClient(iClient, sTopic, std::span<const uint8_t>(_abFile, n), bQos,
                                               bPriority, bRetain);
    // Removed only once the client holds its copy: a refused file stays.
    if (lSegment == PUB_FILE_REMOVE_SEGMENT) {
        if (lRes >= 0) {
            // A failed removal is only logged: the publish itself succeeded, and its handle is
            // still returned.
            if (std::remove(sPath) != 0) saltrune::vDiagLogEach(DIAG_ERROR, "PUB: %s not removed: %m", sPath);
        } else {
            saltrune::vDiagLogEach(DIAG_STATUS, "PUB: %s kept, the client did not queue it (%d)", sPath, lRes);
        }
    }
    return lRes;
}

// Reads lCount points from the channel's database, packs them and publishes the result. An answer
// with fewer points than expected is logged and published as far as it goes, while points that
// overflow the payload are not published at all. Returns the client's handle or the code of the
// stage that failed.
int32_t lPublishPoints(int32_t iClient, const char* sTopic, uint8_t bQos, uint8_t bPriority, uint8_t bRetain,
                       int32_t lChannel, int32_t lRtu, int32_t lSegment, int32_t lAddress, int32_t lCount) {
    const int32_t iDbm = lFindPubDbm(lChannel);
    if (iDbm < 0) return PUB_NO_DBM;
    // When both channel and RTU match the configured segment store, the address is counted by
    // segment and the numbers are packed little-endian.
    const bool bSeg = static_cast<uint32_t>(lChannel) == _lSegChannel && static_cast<uint32_t>(lRtu) == _lSegRtuAddr;
    if (bSeg) {
        // Segments count from 1 and offsets from 0: segment 2 with offset 5 reads from address
        // PUB_SEGMENT_POINTS + 6.
        lAddress = (lSegment - 1) * PUB_SEGMENT_POINTS + lAddress + 1;
        vVxDiagLog(DIAG_DISPLAY, "Publish %d Segments Little Endian", lCount);
    }
    // A count of 0 also arrives here when the topic has no '~', as USP_pub then does not take it
    // for a file.
    if (lCount < 1) {
        saltrune::vDiagLogEach(DIAG_ERROR, "PUB %s: count %d, nothing to read", sTopic, lCount);
        return PUB_READ_NOT_SENT;
    }
    ModuleMessage& m = *_pMsg;
    // Clears the type and the bytes to be sent, so that nothing of the previous message goes out
    // with this one.
    std::memset(&m, 0, sizeof(long) + PUB_READ_SEND);
    dbm::uReadRequest(m, MT_PUB_READ, xPort().iOwnQid(), dbm::DbmReadRequest{lRtu, lAddress, lCount}, true);
    vNoteActivity(PUB_LINE, "PUB Rtu=%d Reg=%d Cnt=%d", lRtu, lAddress, lCount);
    static const ServerRules rules = [] {
        ServerRules r = xPrivateTypeRules();
        r.uLogCode = DIAG_DISPLAY;
        r.sOtherQueue = "PubMQ Discarding MsgCmd(0x%x) from Que 0x%x";
        return r;
    }();
    const ssize_t n = lLibAsk(rules, m, iDbm, PUB_READ_SEND);
    if (n == ASK_SEND_FAILED) {
        saltrune::vDiagLogEach(DIAG_ERROR, "PUB: read request to %d not sent: %m", iDbm);
        return PUB_READ_NOT_SENT;
    }
    if (bNoAnswer(m, n)) {
        saltrune::vDiagLogEach(DIAG_STATUS, "%d byte ERROR from DBM Code=%d", iLogLen(n), n < 0 ? 0 : m.iWord0());
        return PUB_NO_ANSWER;
    }
    vVxDiagLog(DIAG_DISPLAY, "Recvd %d bytes for %d data", static_cast<int>(n), lCount);
    nap(PUB_PAUSE_MS);
    vVxDiagHex(DIAG_DUMP, &m.uCmd, static_cast<uint16_t>(n));
    ByteReader r = m.received(static_cast<size_t>(n));
    // These two words are only stepped over to reach the point count. One bOk test after the three
    // reads catches an answer that is too short for any of them.
    r.i32();
    r.i32();
    const int32_t lAnswered = r.i32();
    if (!r.bOk()) {
        saltrune::vDiagLogEach(DIAG_STATUS, "%d byte ERROR from DBM Code=%d", static_cast<int>(n), 0);
        return PUB_NO_ANSWER;
    }
    const size_t uAt = r.uPos();
    const std::span<const uint8_t> items = m.receivedSpan(static_cast<size_t>(n)).subspan(uAt);
    // The smaller count is used, so neither more points than asked for nor more than the server
    // announced are packed.
    const PackedPoints p = xPackPoints(items, std::min(lAnswered, lCount), bSeg, _abPayload, sizeof _abPayload);
    if (p.bShort) saltrune::vDiagLogEach(DIAG_STATUS, "PUB %s: the answer holds %d of %d points", sTopic, p.lItems,
                                         lAnswered);
    if (p.bOverflow) {
        saltrune::vDiagLogEach(DIAG_ERROR, "PUB %s: %d points pack to more than %d bytes: not published", sTopic,
                               lAnswered, static_cast<int>(PUB_PAYLOAD_MAX));
        return PUB_NOT_SENT;
    }
    for (int32_t k = 0; k < p.lTexts; ++k) nap(PUB_PAUSE_MS);
    return wSendMqttLegacyClient(iClient, sTopic, std::span<const uint8_t>(_abPayload, p.uLen), bQos, bPriority,
                                 bRetain);
}

}  // namespace

// Sends one support request and returns what its answer yields. pData is input for PUB_SUBSCRIBE
// and PUB_RBE_PATH, but for PUB_HOST it is an output buffer of lArg bytes, and *pbCopied tells
// whether it was filled. Returns -1 when the queue is not found or the answer is unusable, and -2
// when the request could not be built or sent; a refusal gives the code it carries.
int32_t lPubSupportInto(int32_t lKind, int32_t lArg, void* pData, bool* pbCopied) {
    if (pbCopied) *pbCopied = false;
    int32_t iQueue = -1;
    if (lKind == PUB_RBE_PATH) {
        // Noted before the lookup changes _lRbeMsq, so that the id is logged only when it was
        // looked up in this call.
        const bool bAsked = _lRbeMsq == -1;
        iQueue = lFindPublisher();
        if (iQueue < 0) {
            vVxDiagLog(DIAG_DISPLAY, "Could not get ID of MQ_PUB_PR");
            return -1;
        }
        if (bAsked) vVxDiagLog(DIAG_DISPLAY, "MqttPublisher=%d", iQueue);
    } else {
        iQueue = lFindMqttClient();
        if (iQueue < 0) return -1;
    }
    ModuleMessage& m = *_pMsg;
    std::memset(&m, 0, sizeof(long) + RBE_PATH_SEND);
    m.lType = MT_PUB_CLIENT;
    m.iReplyId = xPort().iOwnQid();
    m.vSetWord0(lArg);
    size_t uSend = PUB_SUPPORT_SEND;
    switch (lKind) {
        case PUB_CONN:
        // Both kinds send the same request and differ only in what is taken from the answer: the
        // first 16-bit word, or also the bytes for pData.
        case PUB_HOST: uMqttStateRequest(m, MT_PUB_CLIENT, CMD_MQ_CONN_INFO, xPort().iOwnQid()); break;
        case PUB_STATUS:
            uMqttStateRequest(m, MT_PUB_CLIENT, CMD_MQ_PUB_STATUS, xPort().iOwnQid());
            uSend = PUB_STATUS_SEND;
            break;
        case PUB_QUEUE: uMqttStateRequest(m, MT_PUB_CLIENT, CMD_MQ_QUE_STAT, xPort().iOwnQid()); break;
        case PUB_SUBSCRIBE: {
            const char* sFilter = static_cast<const char*>(pData);
            // A null filter becomes an empty one, and a filter is cut at 255 characters.
            uSend = MqttSubscribeRequest{sFilter ? std::string_view(sFilter, strnlen(sFilter, 255)) : ""}.uBuild(m);
            if (uSend == 0) {
                saltrune::vDiagLogEach(DIAG_ERROR, "TOPSUB: no topic filter to subscribe");
                return -2;
            }
            break;
        }
        case PUB_RBE_PATH:
            uSend = uRbePathRequest(m, lArg, static_cast<const uint8_t*>(pData));
            vVxDiagHex(DIAG_DUMP, &m.uCmd, static_cast<uint16_t>(uSend));
            break;
        default: saltrune::vDiagLogEach(DIAG_ERROR, "PUB_SUPPORT: unknown kind %d", lKind); return -2;
    }
    vNoteActivity(PUB_LINE, "PubSupport %d to %d", lKind, iQueue);
    if (lKind == PUB_RBE_PATH) {
        // This kind waits for no answer: 0 means only that the message was sent.
        if (iLibSend(iQueue, m, uSend, false) == 0) return 0;
        saltrune::vDiagLogEach(DIAG_ERROR, "PUB_SUPPORT(%d): not sent to %d: %m", lKind, iQueue);
        vForgetPublisherIfGone();
        return -2;
    }
    // The general receive's rule for what comes meanwhile: subscription
    // data queued, anything else dropped with its line.
    static const ServerRules rules = [] {
        ServerRules r;
        r.ask.bDropFirst = true;
        r.ask.bTruncate = false;
        r.bFilterRefusals = true;
        return r;
    }();
    // Must be read before asking, because the answer overwrites m.
    const uint32_t uCode = m.uCmd & CMD_CODE_MASK;
    // The callback decides for each message met whether it answers this request; lTaken is only
    // there to satisfy the call.
    const ssize_t lGot = lLibAsk(rules, m, iQueue, uSend, LIB_REPLY_MAX, [&](const ModuleMessage& a, ssize_t k) {
        int32_t lTaken = 0;
        return bGeneralAnswer(iQueue, uCode, "PubSupport", a, static_cast<size_t>(k), lTaken);
    });
    if (lGot == ASK_SEND_FAILED) {
        saltrune::vDiagLogEach(DIAG_ERROR, "PUB_SUPPORT(%d): not sent to %d: %m", lKind, iQueue);
        return -2;
    }
    // lGeneralRecvFailed takes an errno value, so a wait that simply ran out is passed to it as
    // ETIMEDOUT.
    const int32_t n =
        lGot >= 0 ? static_cast<int32_t>(lGot) : lGeneralRecvFailed("PubSupport", lGot == ASK_NO_ANSWER ? ETIMEDOUT : errno);
    int32_t lRes = -1;
    if (n < 0) {
        vMyDiagLog(0, 1, "ERROR msgrcv()=%d  cmd=%d Code=%d", n, 0, 0);
    } else {
        ByteReader r = m.received(static_cast<size_t>(n));
        // Read ahead of the refusal test, because a refusal has its code in this same word.
        const int16_t wFirst = r.i16();
        if (bRefused(m)) {
            lRes = r.bOk() ? wFirst : -1;
            vMyDiagLog(0, 1, "ERROR msgrcv()=%d  cmd=%d Code=%d", n, static_cast<int>(m.uCmd & CMD_CODE_MASK), lRes);
        } else if (!r.bOk()) {
            vMyDiagLog(0, 1, "ERROR msgrcv()=%d  cmd=%d Code=%d", n, static_cast<int>(m.uCmd & CMD_CODE_MASK), 0);
        } else {
            vMyDiagLog(0, 1, "Number of bytes from msgrcv()=%d", n);
            vMyDiagHex(0, 1, reinterpret_cast<const uint8_t*>(&m.uCmd), n);
            lRes = wFirst;
            if (lKind == PUB_QUEUE) {
                // A second reader is needed because r has already moved past the first word; the
                // queue status is read from the start of the answer.
                ByteReader q = m.received(static_cast<size_t>(n));
                MqttQueueStat st;
                lRes = st.bRead(q) ? st.wUsed : -1;
            }
            if (lKind == PUB_HOST && pData && lArg > 0) {
                const std::span<const uint8_t> got = m.receivedSpan(static_cast<size_t>(n));
                const size_t k = std::min(static_cast<size_t>(lArg), got.size());
                // Clearing the whole buffer first leaves zeros behind an answer that is shorter
                // than lArg.
                std::memset(pData, 0, static_cast<size_t>(lArg));
                std::memcpy(pData, got.data(), k);
                if (pbCopied) *pbCopied = true;
            }
        }
    }
    vMyDiagLog(0, 1, "PUB_SUPPORT(%d) = [%d]", lKind, lRes);
    return lRes;
}

// Packs at most lCount items into pOut. If one does not fit, bOverflow is set and uLen is 0, so a
// cut payload is not taken for a whole one; lItems still tells how many went in before. A null
// pOut or a count below 1 gives an empty result.
PackedPoints xPackPoints(std::span<const uint8_t> items, int32_t lCount, bool bLittle, uint8_t* pOut, size_t uRoom) {
    PackedPoints out;
    if (!pOut || lCount <= 0) return out;
    Packer pk(pOut, uRoom, bLittle);
    ByteReader r(items);
    const TypedWalk e = eWalkReadTyped(
        r,
        [&](const TypedItem& it) {
            if (!pk.bItem(it, out)) {
                out.bOverflow = true;
                return false;
            }
            ++out.lItems;
            return true;
        },
        nullptr, static_cast<size_t>(lCount));
    // An overflow also leaves lItems below lCount, so it is ruled out first: short is meant for
    // items that ran out.
    out.bShort = !out.bOverflow && e != TypedWalk::Stopped && out.lItems < lCount;
    out.uLen = out.bOverflow ? 0 : pk.uLen();
    return out;
}

// Turns a file path into a topic: "/data/plant~pump1~~0001" gives "plant/pump1". The part from
// "~~" on must be cut before the replacement, which would turn the mark into "//", and the
// directory must go before new slashes appear.
std::string sTopicFromPath(std::string_view sPath) {
    const size_t uCut = sPath.find("~~");
    if (uCut != std::string_view::npos) sPath = sPath.substr(0, uCut);
    const size_t uSlash = sPath.rfind('/');
    if (uSlash != std::string_view::npos) sPath = sPath.substr(uSlash + 1);
    std::string s(sPath);
    std::replace(s.begin(), s.end(), '~', '/');
    return s;
}

// Segment 1 with offset 0 is address 1, and segment 2 with offset 3 is PUB_SEGMENT_POINTS + 4.
// Both inputs count as signed 16-bit values, so higher bits are dropped.
int32_t lSegmentAddress(int32_t lSegment, int32_t lOffset) {
    return (static_cast<int16_t>(lSegment) - 1) * PUB_SEGMENT_POINTS + 1 + static_cast<int16_t>(lOffset);
}

// Tries the table of channel queues first and searches at the root only when the client is not in
// it. A negative result means not found.
int32_t lFindMqttClient() {
    const int32_t q = lTableLookUp(pChanQ, MQTT_CLIENT_NAME);
    if (q >= 0) return q;
    const int32_t f = lFindAtRoot(MQTT_CLIENT_NAME, pChanQ);
    if (f >= 0) vMyDiagLog(0, 1, "Found %s=%d", MQTT_CLIENT_NAME, f);
    return f;
}

// Sends one publish request and waits for the client's handle. PUB_NOT_SENT means the request did
// not go out. PUB_NO_ANSWER means it did, but no usable answer came, so the client may still have
// the message; lPublishFile keeps its file in either case.
int32_t wSendMqttLegacyClient(int32_t iClient, std::string_view sTopic, std::span<const uint8_t> payload,
                              uint8_t bQos, uint8_t bPriority, uint8_t bRetain) {
    // Checked before the shared message buffer is touched.
    if (payload.size() > PUB_PAYLOAD_MAX || sTopic.size() + payload.size() > PUB_REQUEST_MAX) {
        saltrune::vDiagLogEach(DIAG_ERROR, "PUB %.*s: %d payload bytes do not fit a publish request: not sent",
                               static_cast<int>(std::min(sTopic.size(), size_t{80})), sTopic.data(),
                               static_cast<int>(payload.size()));
        return PUB_NOT_SENT;
    }
    ModuleMessage& m = *_pMsg;
    m.lType = MT_PUB_CLIENT;
    m.iReplyId = xPort().iOwnQid();
    const size_t uSend = uBuildMqttPublish(m, sTopic, payload, bQos, bPriority, bRetain);
    if (uSend == 0) {
        saltrune::vDiagLogEach(DIAG_ERROR, "PUB '%.*s': %d payload bytes: no publish request (empty or too long)",
                               static_cast<int>(std::min(sTopic.size(), size_t{80})), sTopic.data(),
                               static_cast<int>(payload.size()));
        return PUB_NOT_SENT;
    }
    nap(PUB_PAUSE_MS);
    vVxDiagLog(DIAG_DISPLAY, "Send Pub %.*s of %d bytes", static_cast<int>(sTopic.size()), sTopic.data(),
               static_cast<int>(uSend));
    vVxDiagHex(DIAG_DUMP, &m.uCmd, static_cast<uint16_t>(uSend));
    vNoteActivity(PUB_LINE, "PubMQ %d bytes to %d", static_cast<int>(uSend), iClient);
    static const ServerRules rules = [] {
        ServerRules r = xPrivateTypeRules();
        r.vPassedOver = [](const ModuleMessage& d) {
            vMyDiagLog(0, 1, "PubMQ Discarding MsgCmd(0x%x) from Que 0x%x", d.uCmd, static_cast<unsigned>(d.iReplyId));
        };
        return r;
    }();
    const ssize_t n = lLibAsk(rules, m, iClient, uSend);
    if (n == ASK_SEND_FAILED) {
        saltrune::vDiagLogEach(DIAG_ERROR, "PUB: publish request to %d not sent: %m", iClient);
        return PUB_NOT_SENT;
    }
    MqttPublishReply a;
    if (n >= 0) {
        ByteReader r = m.received(static_cast<size_t>(n));
        // A refusal may be shorter than a full reply, so it is let through here and handled by
        // bNoAnswer below; any other short answer ends the call.
        if (!a.bRead(r) && eJudge(m, n, 0, false) != Answer::Refused) {
            vMyDiagLog(0, 1, "ERROR PubMQ short answer %d bytes", static_cast<int>(n));
            return PUB_NO_ANSWER;
        }
    }
    if (bNoAnswer(m, n)) {
        vMyDiagLog(0, 1, "ERROR PubMQ msgrcv()=%d Cmd=0x%x Code=%d", iLogLen(n), n < 0 ? 0u : m.uCmd,
                   n < 0 ? 0 : a.wHandle);
        return PUB_NO_ANSWER;
    }
    // Taken as unsigned, so that a handle from 32768 up is not mistaken for a negative error code:
    // the bits of -1 come back as 65535.
    return static_cast<uint16_t>(a.wHandle);
}

// For kinds that only read pData. PUB_HOST with a buffer writes to it and needs lPubSupportInto,
// which also reports whether it was filled.
int32_t lPubSupport(int32_t lKind, int32_t lArg, const void* pData) {
    return lPubSupportInto(lKind, lArg, const_cast<void*>(pData), nullptr);
}

// Writes the four bytes at pValue to one point of the segment store and waits for the answer.
// Returns 0 when done, -2 for no database, -3 for a request not sent, -4 for no answer, -5 for an
// unreadable queue state, -6 for a message that is no reply, -7 for an answer from another queue,
// or the code of a refusal.
int32_t wPubSeg(int32_t lSegment, int32_t lOffset, const uint8_t* pValue) {
    ModuleMessage& m = *_pMsg;
    const int32_t lAddress = lSegmentAddress(lSegment, lOffset);
    dbm::WriteRequest req(m, MT_PUB_SEG, xPort().iOwnQid(), static_cast<int32_t>(_lSegRtuAddr));
    req.bBlock(lAddress);
    req.bPoint(pValue, 4);
    // The message goes out with at least PUB_SEG_SEND bytes, even if the finished request is
    // shorter.
    const size_t uSend = std::max(req.uFinish(), PUB_SEG_SEND);
    const int32_t iDbm = lFindDbm(static_cast<int32_t>(_lSegChannel));
    if (iDbm < 0) {
        vVxDiagLog(DIAG_DISPLAY, "Invalid DBM Channel-%d", static_cast<int>(_lSegChannel));
        return -2;
    }
    int32_t lWaiting = 0;
    const int64_t lEnd = lDeadline();
    for (;;) {
        // Holds the write back until fewer than PUB_SEG_GUARD messages wait in the queue. The
        // depth is read before the deadline is tested, so even a wait time of 0 gets one try.
        if (lQueueDepth(iDbm, &lWaiting) != 0) {
            saltrune::vDiagLogEach(DIAG_ERROR, "PubSeg: status of DBM queue %d not read: %m", iDbm);
            return -5;
        }
        if (lWaiting < PUB_SEG_GUARD) break;
        if (iMsLeft(lEnd) == 0) {
            saltrune::vDiagLogEach(DIAG_ERROR, "PubSeg: DBM queue %d stays full (%d waiting): not sent", iDbm,
                                   lWaiting);
            return -3;
        }
        usleep(SEG_ROOM_PAUSE_US);
    }
    vNoteActivity(PUB_LINE, "PubSeg Rtu=%d Reg=%d", static_cast<int>(_lSegRtuAddr), lAddress);
    // The answer has a bound of its own, whatever the room wait took.
    // Subscription data share the type: they go where the poll puts them,
    // and nothing of the type is cleared before the request.
    static const ServerRules rules = [] {
        ServerRules r;
        r.bClearLate = false;
        r.ask.bTruncate = false;
        return r;
    }();
    const ssize_t n = lLibAsk(rules, m, iDbm, uSend, MSG_TEXT_MAX, [](const ModuleMessage& a, ssize_t k) {
        // Subscription data is stored by its own handler, and returning false keeps the wait for
        // the real answer going.
        if (!(a.uCmd & MSG_REPLY) && a.uCmd == CMD_MQ_SUBDATA) {
            lTakeSubscriptionData(a, static_cast<size_t>(k), "PubSeg");
            return false;
        }
        return true;
    });
    if (n == ASK_SEND_FAILED) {
        saltrune::vDiagLogEach(DIAG_ERROR, "PubSeg: write to DBM queue %d not sent: %m", iDbm);
        return -3;
    }
    if (n < 0) {
        saltrune::vDiagLogEach(DIAG_ERROR, "PubSeg: no answer from DBM queue %d", iDbm);
        return -4;
    }
    const Answer e = eJudge(m, n, 0);
    int32_t lRes = e == Answer::Refused ? iRefusal(m) : e == Answer::NotReply ? -6 : 0;
    // Comes last on purpose: an answer from the wrong queue says nothing about this write, so it
    // overrides whatever the message itself reported.
    if (m.iReplyId != iDbm) lRes = -7;
    if (lRes != 0) saltrune::vDiagLogEach(DIAG_STATUS, "PubSeg: Cmd=0x%x from %d gives %d", m.uCmd, m.iReplyId, lRes);
    return lRes;
}

// ---- user functions ----

void USP_pub(ArgWord* pFrame) {
    // Words 0 to 8 of the frame are inputs, and word 9 takes the client's handle or a negative
    // code.
    const char* sTopic = sText(pFrame, 0);
    const auto bQos = static_cast<uint8_t>(lArg(pFrame, 1));
    const auto bRetain = static_cast<uint8_t>(lArg(pFrame, 2));
    const auto bPriority = static_cast<uint8_t>(lArg(pFrame, 3));
    const int32_t lChannel = lArg(pFrame, 4), lRtu = lArg(pFrame, 5), lSegment = lArg(pFrame, 6);
    const int32_t lAddress = lArg(pFrame, 7), lCount = lArg(pFrame, 8);
    const int32_t iClient = lFindMqttClient();
    if (iClient < 0) return vSet(pFrame, 9, PUB_NO_CLIENT);
    // A count of 0 together with a '~' makes word 0 a file path instead of a topic, and the
    // segment word then decides whether the file is removed after publishing.
    if (lCount == 0 && std::strchr(sTopic, '~'))
        return vSet(pFrame, 9, lPublishFile(iClient, sTopic, bQos, bPriority, bRetain, lSegment));
    vSet(pFrame, 9,
         lPublishPoints(iClient, sTopic, bQos, bPriority, bRetain, lChannel, lRtu, lSegment, lAddress, lCount));
}

void USP_getnode(ArgWord* pFrame) {
    char s[HOST_NAME_SIZE] = {};
    // One byte less than the buffer is offered, so the last one stays 0 and ends even a name that
    // was cut.
    gethostname(s, sizeof s - 1);
    vSetText(pFrame, 0, s, strnlen(s, sizeof s - 1));
}

void USP_getunit(ArgWord* pFrame) {
    // Emptied first, so that the returns below for an RTU not found or an unanswered request leave
    // an empty text.
    vSetText(pFrame, 2, "", 0);
    const int32_t lRtu = lArg(pFrame, 1);
    const int32_t iTask = lFindRtuTask(lArg(pFrame, 0), lRtu, false);
    if (iTask < 0) return;
    ModuleMessage& m = *_pMsg;
    std::memset(&m, 0, sizeof(long) + CFG_NAME_SEND);
    control::uCfgNameRequest(m, MT_PUB_CFG_NAME, xPort().iOwnQid(), lRtu);
    vNoteActivity(PUB_LINE, "GetUnit Rtu=%d from %d", lRtu, iTask);
    // The control thread reads this type too: requests met on the way are
    // put back for it, replies from other queues dropped, and nothing of the
    // type is cleared before the request.
    static const ServerRules rules = [] {
        ServerRules r;
        r.ask.bHoldRequests = true;
        r.bClearLate = false;
        r.bOnlyServer = true;
        r.vPassedOver = [](const ModuleMessage& a) {
            vVxDiagLog(DIAG_STATUS, "Discarding MsgCmd(0x%x) from Que 0x%x", a.uCmd, static_cast<unsigned>(a.iReplyId));
        };
        return r;
    }();
    const ssize_t n = lLibAsk(rules, m, iTask, CFG_NAME_SEND);
    if (bNoAnswer(m, n)) {
        saltrune::vDiagLogEach(DIAG_STATUS, "ERROR msgrcv()=%d  cmd=%d Code=%d", static_cast<int>(n),
                   n < 0 ? 0 : static_cast<int>(m.uCmd & CMD_CODE_MASK), n < 0 ? 0 : m.iWord0());
        return;
    }
    const std::span<const uint8_t> got = m.receivedSpan(static_cast<size_t>(n));
    const char* s = reinterpret_cast<const char*>(got.data());
    // The answer need not hold a NUL, so the search for one stops at the bytes received.
    vSetText(pFrame, 2, s, strnlen(s, got.size()));
}

void USP_pubconn(ArgWord* pFrame) { vSet(pFrame, 0, lPubSupport(PUB_CONN, 0, nullptr)); }
void USP_pubque(ArgWord* pFrame) { vSet(pFrame, 0, lPubSupport(PUB_QUEUE, 0, nullptr)); }
void USP_questat(ArgWord* pFrame) { vSet(pFrame, 1, lPubSupport(PUB_STATUS, lArg(pFrame, 0), nullptr)); }
void USP_topsub(ArgWord* pFrame) { vSet(pFrame, 1, lPubSupport(PUB_SUBSCRIBE, 0, sText(pFrame, 0))); }

// Lays out the path form: the command, the four numbers of words 1 to 4 as one byte each, then the
// path. The result in word 5 tells only whether the form was sent.
void USP_mqippath(ArgWord* pFrame) {
    std::memset(_abSubString, 0, sizeof _abSubString);
    ByteWriter w(_abSubString, sizeof _abSubString);
    w.i32(RBE_UPDATE_PATH);
    for (int i = 1; i <= 4; ++i) w.u8(static_cast<uint8_t>(lArg(pFrame, i)));
    const char* sPath = sText(pFrame, 0);
    // Leaving one byte free in the cleared buffer keeps a NUL behind the longest path.
    w.bBytes(sPath, strnlen(sPath, w.uLeft() - 1));
    vSet(pFrame, 5, lPubSupport(PUB_RBE_PATH, 0, _abSubString));
}

// Sends the four input words as one update and does not wait for an answer. Word 4 gets 0 when
// sent, -1 when no publisher is found and -2 when the send failed.
void USP_rbeupdat(ArgWord* pFrame) {
    const int32_t iPub = lFindPublisher();
    if (iPub < 0) return vSet(pFrame, 4, -1);
    ModuleMessage& m = *_pMsg;
    m.lType = MT_PUB_RBE;
    const RbeUpdateRequest r{lArg(pFrame, 0), lArg(pFrame, 1), lArg(pFrame, 2), lArg(pFrame, 3)};
    const size_t uSend = r.uBuild(m);
    if (iLibSend(iPub, m, uSend, true) != 0) {
        saltrune::vDiagLogEach(DIAG_STATUS, "Could not send to MQ_PUB_PR ");
        vForgetPublisherIfGone();
        return vSet(pFrame, 4, -2);
    }
    vSet(pFrame, 4, 0);
}

// Copies the value word bit for bit without interpreting it. That is why a REAL and an integer can
// share this routine, and USP_pushint just calls it.
void USP_pushreal(ArgWord* pFrame) {
    const uint32_t v = static_cast<uint32_t>(pFrame[2]);
    uint8_t b[4];
    std::memcpy(b, &v, 4);
    vSet(pFrame, 3, wPubSeg(lArg(pFrame, 0), lArg(pFrame, 1), b));
}
void USP_pushint(ArgWord* pFrame) { USP_pushreal(pFrame); }

// pName must have room for the name and its NUL: 4 bytes here, and up to 9 for the eight-letter
// names below such as MQIPPATH.
UspRoutine uspdef_pub(char* pName) {
    std::strcpy(pName, "PUB");
    return &USP_pub;
}
UspRoutine uspdef_getnode(char* pName) {
    std::strcpy(pName, "GETNODE");
    return &USP_getnode;
}
UspRoutine uspdef_getunit(char* pName) {
    std::strcpy(pName, "GETUNIT");
    return &USP_getunit;
}
UspRoutine uspdef_pubconn(char* pName) {
    std::strcpy(pName, "PUBCONN");
    return &USP_pubconn;
}
UspRoutine uspdef_pubque(char* pName) {
    std::strcpy(pName, "PUBQUE");
    return &USP_pubque;
}
UspRoutine uspdef_questat(char* pName) {
    std::strcpy(pName, "QUESTAT");
    return &USP_questat;
}
UspRoutine uspdef_topsub(char* pName) {
    std::strcpy(pName, "TOPSUB");
    return &USP_topsub;
}
UspRoutine uspdef_mqippath(char* pName) {
    std::strcpy(pName, "MQIPPATH");
    return &USP_mqippath;
}
UspRoutine uspdef_rbeupdat(char* pName) {
    std::strcpy(pName, "RBEUPDAT");
    return &USP_rbeupdat;
}
UspRoutine uspdef_pushreal(char* pName) {
    std::strcpy(pName, "PUSHREAL");
    return &USP_pushreal;
}
UspRoutine uspdef_pushint(char* pName) {
    std::strcpy(pName, "PUSHINT");
    return &USP_pushint;
}

}  // namespace saltrune::plc
