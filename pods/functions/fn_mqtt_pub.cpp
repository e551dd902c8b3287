// Pod functions: MQTT publishing. A pod publishes a block of registers or a
// whole file through an MQTT client module, asks a client for its
// connection, queue and publish states or moves it to its next broker, and
// makes an RBE publisher publish a BIRTH or DEATH or take a system command.
#include "fn_mqtt_pub.hpp"

#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <unistd.h>

#include "fn_archive.hpp"
#include "fn_rtu_control.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/clients/dbm_requests.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/clients/rbe_update.hpp"

namespace saltrune::pod {

using namespace dbm;

namespace mq_pub {

namespace {
// A function here turns its code and slot 0 into a module name, looks up that module's message
// queue, sends it a request and leaves a result or a negative code in slot 0. Most handlers share
// _iQueHandle, which a later call of codes 42 to 44 with slot 0 = 0 uses again; code 102 keeps a
// handle of its own between calls. Publishing also reads its set-up from registers, packs a block
// of values through Packer or names a file, and judges the client's answer. The two commands to an
// RBE publisher are sent without waiting for an answer.
FindRoot pfnFind = iPodFindRoot;
}  // namespace

int32_t lFindRoot(const char* s) { return pfnFind(s); }

namespace {

// A value's bytes in the order of the block: w bytes of the little-endian v.
void vPutOrdered(uint8_t* p, uint64_t v, size_t w, bool bMsbFirst) {
    // For v = 0x1234 and w = 2 the bytes are 34 12, or 12 34 with the most significant first.
    for (size_t k = 0; k < w; ++k) p[bMsbFirst ? w - 1 - k : k] = static_cast<uint8_t>(v >> (8 * k));
}
}  // namespace

// Replaces the lookup for the whole process; null puts iPodFindRoot back.
void vSetFindRoot(FindRoot f) { pfnFind = f ? f : iPodFindRoot; }

// Entry 0 of each table repeats entry 1 and serves every slot 0 outside 1 to 4, so 9 finds the
// same module as 1. The value 11 names the Sparkplug publisher under codes 42, 45 and 145 alone;
// under code 18 it falls back to entry 0. A code without a case gives nullptr.
const char* sTargetName(uint8_t uCode, int32_t lSlot0) {
    static const char* const kClients[] = {"MqttLegacyClient", "MqttLegacyClient", "MqttLegacyClientX0",
                                           "MqttLegacyClientX1", "MQttc0"};
    static const char* const kPublishers[] = {"MqttPublisher", "MqttPublisher", "MqttPublisherX0",
                                              "MqttPublisherX1", "MQttRbePr0"};
    const bool bListed = lSlot0 >= 1 && lSlot0 <= 4;
    switch (uCode) {
    case 18:
    case 43:
    case 44:
    case 46: return bListed ? kClients[lSlot0] : kClients[0];
    case 42:
    case 45:
        if (lSlot0 == 11) return "SparkplugPublisher0";
        return bListed ? kClients[lSlot0] : kClients[0];
    case 102: return bListed ? kPublishers[lSlot0] : kPublishers[0];
    case 145:
        if (lSlot0 == 11) return "SparkplugPublisher0";
        return bListed ? kPublishers[lSlot0] : kPublishers[0];
    default: return nullptr;
    }
}

namespace {

// The payload of a block, one point after the other.
class Packer {
public:
    // Writes into the caller's buffer without owning it, so out must outlive the packer and hold
    // uRoom bytes.
    Packer(bool bMsbFirst, uint8_t* out, size_t uRoom) : bMsb_(bMsbFirst), out_(out), uRoom_(uRoom) {}

    // false once a point does not fit: the payload ends before it.
    bool bAdd(uint32_t t, std::span<const uint8_t> value) {
        uint64_t v = 0;
        // At most eight bytes are gathered, little-endian, which covers the numeric types. Texts
        // are copied from the span itself further down.
        for (size_t k = 0; k < value.size() && k < 8; ++k) v |= uint64_t{value[k]} << (8 * k);
        // BOOLEANs share bytes, the first in the lowest bit: true, false, true gives 0x05, and ten
        // of them take two bytes. Room is needed just when a byte is opened, so a full buffer
        // still accepts the remaining bits of its last byte.
        if (t == PT_BOOLEAN) {
            if (iBit_ < 0 || iBit_ == 8) {
                if (n_ >= uRoom_) return false;
                out_[n_++] = 0;
                iBit_ = 0;
            }
            if (v != 0) out_[n_ - 1] |= static_cast<uint8_t>(1u << iBit_);
            ++iBit_;
            return true;
        }
        // This includes the types that add nothing: BOOLEAN, SINT24, BOOLEAN takes two bytes.
        iBit_ = -1;  // a run of BOOLEANs ends before any other type
        size_t w = 0;
        bool bOrdered = false;
        switch (t) {
        // A NULL point still takes one zero byte, which keeps its place in the payload.
        case PT_NULL: v = 0; w = 1; break;
        case PT_SINT8:
        case PT_UINT8: w = 1; break;
        case PT_SINT16:
        case PT_UINT16: w = 2; bOrdered = bMsb_; break;
        case PT_SINT32:
        case PT_UINT32:
        case PT_REAL32: w = 4; bOrdered = bMsb_; break;
        // bOrdered stays false here: 8-byte values go out little-endian whatever order was asked
        // for. The byte order applies to the 16-bit and 32-bit types.
        case PT_REAL64:
        case PT_LONG64:
        case PT_ULONG64: w = 8; break;
        case PT_STRING32:
        case PT_STRING256: {
            // A text ends at its first zero or at the end of its field and gets one terminator, so
            // "AB" takes three bytes whether it came as STRING-32 or STRING-256.
            const size_t k = strnlen(reinterpret_cast<const char*>(value.data()), value.size());
            if (n_ + k + 1 > uRoom_) return false;
            std::memcpy(out_ + n_, value.data(), k);
            out_[n_ + k] = 0;
            n_ += k + 1;
            return true;
        }
        default: return true;  // 24-bit, UTF-STRING, EVENTS and unknown types add nothing
        }
        // The whole value must fit; a part of one is never written.
        if (n_ + w > uRoom_) return false;
        vPutOrdered(out_ + n_, v, w, bOrdered);
        n_ += w;
        return true;
    }

    size_t uBytes() const { return n_; }

private:
    bool bMsb_;
    uint8_t* out_;
    size_t uRoom_;
    size_t n_ = 0;
    int iBit_ = -1;  // the bit of out_[n_ - 1] the next BOOLEAN takes; -1 no byte open
};

}  // namespace

// Packs straight from a database answer. The values start after DbmReadRequest::SIZE bytes, and
// the walk is given lCount as its limit. A failed read, a count of 0 or less, or an answer shorter
// than that head gives 0 bytes.
size_t uPackValues(const ModuleMessage& a, ssize_t lLen, int32_t lCount, bool bMsbFirst, uint8_t* out,
                   size_t uRoom) {
    if (lLen < 0 || lCount <= 0) return 0;
    ByteReader r = a.received(static_cast<size_t>(lLen));
    if (!r.bSkip(DbmReadRequest::SIZE)) return 0;
    Packer p(bMsbFirst, out, uRoom);
    eWalkReadTyped(r, [&](const TypedItem& it) { return p.bAdd(it.uType(), it.value); }, nullptr,
                   static_cast<size_t>(lCount));
    return p.uBytes();
}

size_t uPackValues(const ArcRun& run, bool bMsbFirst, uint8_t* out, size_t uRoom) {
    Packer p(bMsbFirst, out, uRoom);
    for (const ArcPoint& pt : run) {
        // The span of a STRING-32 is held to 32 bytes so that the search for its terminator cannot
        // run on into the rest of abValue.
        const size_t w = pt.uType == PT_STRING32 ? 32 : sizeof pt.abValue;
        if (!p.bAdd(pt.uType, {pt.abValue, w})) break;
    }
    return p.uBytes();
}

// Separates the ways a publish can end: -98 when the request did not go out, -97 when no answer
// came, else the client's first word, negated if it refused a file. ASK_SEND_FAILED is itself
// negative and has to be tested before the general check.
int32_t lPublishResult(const ModuleMessage& a, ssize_t lLen, bool bFile) {
    if (lLen == ASK_SEND_FAILED) return -98;
    if (lLen < 0) return -97;
    if (bRefused(a)) return bFile ? -a.iWord0() : a.iWord0();
    return a.iWord0();
}

// A file is removed on four conditions together: it was a file publish, the set-up orders
// deletion, an answer came, and that answer is no refusal. Dropping one could lose a file that was
// not published.
bool bDeleteAfter(const ModuleMessage& a, ssize_t lLen, bool bFile, int32_t lOrderWord) {
    return bFile && lOrderWord == MQ_DELETE_FILE && lLen >= 0 && !bRefused(a);
}

size_t uBuildSysCmd(ModuleMessage& m, std::string_view sHost, uint8_t bCommand) {
    // The topic is "sys/" and the host name with blanks as underscores: "pump 7" gives
    // "sys/pump_7". The name ends at the first control character or after 127 characters. The cast
    // to unsigned char keeps bytes from 0x80 up from counting as control characters where char is
    // signed.
    char sTopic[4 + 128] = "sys/";
    size_t t = 4;
    for (char c : sHost) {
        if (static_cast<unsigned char>(c) < 0x20 || t >= sizeof sTopic - 1) break;
        sTopic[t++] = c == ' ' ? '_' : c;
    }
    const uint8_t abPayload[2] = {0, bCommand};
    return uBuildMqttSubData(m, -1, std::string_view(sTopic, t), abPayload);
}

void vConnTexts(const MqttConnInfo& c, char (&s0)[TEXT_SIZE], char (&s1)[TEXT_SIZE]) {
    // The precision of 16 bounds the read of acAdaptor, which need not end in a zero.
    std::snprintf(s0, TEXT_SIZE, "%.16s (%d)", c.acAdaptor, c.wHostIndex);
    std::snprintf(s1, TEXT_SIZE, "%d.%d.%d.%d:%d (%d/%d)", c.abAddress[0], c.abAddress[1], c.abAddress[2],
                  c.abAddress[3], c.uPort, c.uSessions, c.wHostIndex);
}

}  // namespace mq_pub

namespace {

using namespace mq_pub;

// Gates the extra trace lines of this code; a run without a pod prints none of them.
bool bPaced(const PodRun& run) { return run.pPod && run.pPod->wPace != 0; }

// _iQueHandle := the target of code by slot 0; false (logged when slot 0
// is not 0) when none was found.
bool bFindTarget(PodRun& run, const char* sCouldNot) {
    const int32_t l0 = _xStack.alStack[0];
    // The handle is overwritten even when the lookup fails. A later call of code 42, 43 or 44 with
    // slot 0 = 0 then finds it negative and answers -1.
    _iQueHandle = mq_pub::lFindRoot(sTargetName(run.bFunctionCode, l0));
    if (_iQueHandle >= 0) return true;
    if (l0 != 0) saltrune::vDiagLogEachOf(run.uRow, DIAG_STATUS, "%s(%u) Could not get MqttLegacyClient", sCouldNot,
                                          run.uRow);
    return false;
}

// One request of uCmd to the target and its answer of lType into m, both
// bounded: the answer's length or an ASK_ code.
ssize_t lAskClient(ModuleMessage& m, int32_t iTarget, uint32_t uCmd, long lType, size_t uSend, size_t uLimit) {
    // m serves as request and answer alike: what the caller put in it is gone once an answer
    // arrives. The reply goes to this pod's own queue, and bAnswerTo must accept it as an answer
    // to uCmd.
    m.lType = lType;
    m.uCmd = uCmd;
    m.iReplyId = xPodExchange().port().iOwnQid();
    // A request of no payload still carries the payload's first word on the
    // queue; a server that answers with it (the Sparkplug publisher's broker
    // step) must not hand back an older answer's word.
    if (uSend <= uSendLen(0)) m.vSetWord0(0);
    AskOptions o;
    o.eFull = FullQueue::Retry;
    return xPodExchange().lAskMatching(
        m, iTarget, uSend, uLimit, [&](const ModuleMessage& a, ssize_t) { return bAnswerTo(a, uCmd); }, o);
}

// The short answer of codes 42 to 46: send failed -2, no answer -3, else
// the answer's first int32.
int32_t lWordAnswer(ModuleMessage& m, int32_t iTarget, uint32_t uCmd, size_t uSend) {
    // The server's word is returned as it came, refusals included, so a negative word from the
    // server looks to the caller like one of the codes made here.
    const ssize_t n = lAskClient(m, iTarget, uCmd, MT_POD_DBM, uSend, MSG_TEXT_MAX);
    if (n == ASK_SEND_FAILED) return -2;
    if (n < 0) return -3;
    return m.iWord0();
}

// Logs why a function did not run. A wrong type is named first, and an operand that is a register
// address next. A plain 0 in slot 0 is the ordinary "not enabled" and leaves no message unless the
// pod is paced.
int32_t lRefuseEnable(PodRun& run, const char* sWhat, const char* sPrefix, const char* sOperPrefix) {
    const int t = _xStack.fLastType, bOper = run.row.bOperType();
    if (bPaced(run)) vVxDiagLog(DIAG_STATUS, "Not %s %d %d %d", sWhat, bOper, _xStack.alStack[0], t);
    if (t != PT_SINT32)
        vVxDiagLog(DIAG_STATUS, "%s(%u) Enable not an Integer %d", sPrefix, run.uRow, t);
    else if (bOper & 3)
        vVxDiagLog(DIAG_STATUS, "%s(%u) Operand a RtdbAddr %d", sOperPrefix, run.uRow, bOper);
    // Only the integer value: the destination gets the operand of its type.
    _xStack.alStack[0] = -99;
    return -99;
}

// Slot 0 enables and selects the client, slot 41 is the register of the set-up. The order is
// lookup, backlog check, set-up, read, send, and each failure stops there with its code in slot 0:
// -99 not enabled, -1 no client, -2 or -3 for the queue, then the set-up's, the read's or the
// client's own code.
PodEnd eMqPublish(PodRun& run) {
    PodStack& s = _xStack;
    // Both LONG64 operands are narrowed to int32 so that the SINT32 check below can accept them.
    // The operand in slot 41 is moved before vPutInt touches the stack.
    if (s.fLastType == PT_LONG64) {
        s.alStack[SLOT_OPERAND] = static_cast<int32_t>(s.aLStack[SLOT_OPERAND]);
        vPutInt(0, static_cast<int32_t>(s.aLStack[0]));
    }
    if (s.fLastType != PT_SINT32 || s.alStack[0] == 0) {
        lRefuseEnable(run, "Publishing", "POD_PUBLISH", "POD_PUBLISH");
        return PodEnd::Store;
    }
    if (!bFindTarget(run, "POD_PUBLISH")) {
        vPutInt(0, -1);
        return PodEnd::Store;
    }
    if (bPaced(run)) vVxDiagLog(DIAG_STATUS, "QHand=%d", _iQueHandle);
    const int32_t iTarget = _iQueHandle;
    uint32_t uWaiting = 0;
    if (lPendingMsgs(iTarget, &uWaiting) != 0) {
        saltrune::vDiagLogEachOf(run.uRow, DIAG_STATUS, "POD_PUBLISH(%u) failed PndMsg %m", run.uRow);
        vPutInt(0, -2);
        return PodEnd::Store;
    }
    // A client that lags behind is given nothing more. The check comes before the set-up and the
    // read, so a stalled client costs no database traffic.
    if (uWaiting > MQ_MAX_WAITING) {
        vVxDiagLog(DIAG_STATUS, "POD_PUBLISH(%u) MQclient %u pending msgs", run.uRow, uWaiting);
        vPutInt(0, -3);
        return PodEnd::Store;
    }
    int32_t lCfg = s.alStack[SLOT_OPERAND];
    // From here slot 0 no longer holds the enable value, and each way out below writes its own
    // result over it.
    vPutInt(0, lCfg);
    if (bPaced(run)) vVxDiagLog(DIAG_STATUS, "PendMsg=%u GetCfg@ %d", uWaiting, lCfg);
    char sTopic[256] = {};
    // The first word goes in as the form wanted; afterwards v holds the settings. Words 0 to 2 are
    // QoS, retain and priority, words 3 to 5 describe the read with the count in word 5, and word
    // 6 depends on the kind of publish.
    int32_t v[VAZ_WORDS] = {VAZ_TOPIC_FORM};
    const int16_t wSetup = wVazSetup(run.pRtu, run.pMsg, &lCfg, sTopic, v);
    if (bPaced(run)) vVxDiagLog(DIAG_STATUS, "Setup=%d sTopic=%s alCfgRegs[0]=%x", wSetup, sTopic, v[0]);
    if (wSetup < 0) {
        saltrune::vDiagLogEachOf(run.uRow, DIAG_STATUS, "POD_PUBLISH(%u) Setup Error %d", run.uRow, wSetup);
        vPutInt(0, wSetup);
        return PodEnd::Store;
    }
    const uint8_t bQos = static_cast<uint8_t>(v[0]), bRetain = static_cast<uint8_t>(v[1]),
                  bPrio = static_cast<uint8_t>(v[2]);
    // With no read described, sTopic is the path of a file to publish. Word 6 is then the order to
    // delete it; for a block it selects the byte order.
    const bool bFile = v[3] == 0 && v[4] == 0 && v[5] == 0;
    auto req = std::make_unique<ModuleMessage>();
    size_t uSend = 0;
    if (bFile) {
        uSend = uBuildMqttPublishFile(*req, sTopic, bQos, bPrio, bRetain);
    } else {
        // The database answers a block of mixed storage (values beside a
        // text) in runs of one kind; they are read on and packed in order.
        ArcRun points;
        // -9 remains when there is no database queue to ask.
        int32_t lRead = -9;
        if (v[5] > VAZ_READ_MAX) {
            saltrune::vDiagLogEach(DIAG_ERROR, "VAZ function read Request too long");
            lRead = -3;
        } else if (_iDbmMSQID >= 0) {
            lRead = lReadTypedRun(_iDbmMSQID, run.pMsg, v[3], v[4], v[5], points);
        }
        if (bPaced(run)) {
            vVxDiagLog(DIAG_STATUS, "ReadFromRt=%d", lRead);
            vVxDiagHex(DIAG_STATUS, v, sizeof v);
        }
        if (lRead != 0) {
            // Nothing of a block that did not come is published.
            saltrune::vDiagLogEachOf(run.uRow, DIAG_STATUS, "POD_PUBLISH(%u) Read Error %d", run.uRow, lRead);
            vPutInt(0, lRead);
            return PodEnd::Store;
        }
        const size_t t = strnlen(sTopic, sizeof sTopic);
        uint8_t abPayload[MSG_PAYLOAD_MAX];
        // The payload shares the message with the publish head, the topic and the topic's
        // terminator. The comparison comes first because the subtraction is unsigned and would
        // wrap to a huge room instead of going below 0.
        const size_t uRoom = MSG_PAYLOAD_MAX > MQ_PUBLISH_HEAD + t + 1 ? MSG_PAYLOAD_MAX - MQ_PUBLISH_HEAD - t - 1 : 0;
        // A block larger than the room is cut at the last value that fits, and what was packed is
        // still published.
        const size_t uBytes = uPackValues(points, v[6] != 0, abPayload, uRoom);
        uSend = uBuildMqttPublish(*req, sTopic, {abPayload, uBytes}, bQos, bPrio, bRetain);
    }
    if (uSend == 0) {
        // An empty topic or payload: what the client would refuse is not sent.
        vVxDiagLog(DIAG_STATUS, "POD_PUBLISH(%u) nothing to publish on <%s>", run.uRow, sTopic);
        // The same sign as a refusal by the client has in lPublishResult, so the pod sees one code
        // for both.
        vPutInt(0, bFile ? -MQ_REFUSED : MQ_REFUSED);
        return PodEnd::Store;
    }
    if (bPaced(run)) {
        vVxDiagLog(DIAG_STATUS, "Send %zu to MQ=%d", uSend, iTarget);
        vVxDiagHex(DIAG_STATUS, req.get(), static_cast<uint16_t>(uSend + 4));
    }
    const ssize_t n = lAskClient(*req, iTarget, CMD_MQ_PUBLISH, MT_POD_DBM, uSend, MSG_TEXT_MAX);
    vPutInt(0, lPublishResult(*req, n, bFile));
    // The request now holds the client's answer, which decides about the file. A failed removal is
    // logged and does not change the result in slot 0.
    if (bDeleteAfter(*req, n, bFile, v[6])) {
        if (unlink(sTopic) != 0) saltrune::vDiagLogEachOf(run.uRow, DIAG_STATUS,
                                                          "POD_PUBLISH(%u) Could not remove %s: %m", run.uRow, sTopic);
    } else if (bFile && v[6] == MQ_DELETE_FILE) {
        vVxDiagLog(DIAG_STATUS, "POD_PUBLISH(%u) %s kept, not published (%d)", run.uRow, sTopic, s.alStack[0]);
    }
    return PodEnd::Store;
}

// Codes 42, 43, 44: slot 0 = 0 talks to the queue looked up last.
bool bLastOrFind(PodRun& run, const char* sCouldNot) {
    // Nothing is looked up for 0. The handle may come from codes 18, 45, 46 or 145 as well, since
    // they set the same variable.
    if (_xStack.alStack[0] == 0) return _iQueHandle >= 0;
    return bFindTarget(run, sCouldNot);
}

// The result is the low 16 bits of the answer's first word, sign extended: 0x00020001 gives 1 and
// 0x0001FFFF gives -1. A word that is negative as a whole passes through unmasked, which keeps the
// codes -2 and -3 intact.
PodEnd eMqPubConn(PodRun& run) {
    if (_xStack.fLastType != PT_SINT32) return PodEnd::Store;
    if (!bLastOrFind(run, "POD_PUBCONNS")) {
        vPutInt(0, -1);
        return PodEnd::Store;
    }
    ModuleMessage& m = *run.pMsg;
    // With 14 in slot 41 the client is first asked to move to its next broker; the connection
    // state is then asked for in a second request.
    if (_xStack.alStack[SLOT_OPERAND] == 14) {
        // A step that did not go out is passed over.
        lAskClient(m, _iQueHandle, CMD_MQ_NEXT_HOST, MT_MQ_BROKER_STEP, uSendLen(0), 256);
    }
    const int32_t l = lWordAnswer(m, _iQueHandle, CMD_MQ_CONN_INFO, uSendLen(0));
    vPutInt(0, l < 0 ? l : static_cast<int16_t>(l & 0xFFFF));
    return PodEnd::Store;
}

PodEnd eMqPubNumQ(PodRun& run) {
    if (_xStack.fLastType != PT_SINT32) return PodEnd::Store;
    if (!bLastOrFind(run, "POD_PUBNUMQ")) {
        vPutInt(0, -1);
        return PodEnd::Store;
    }
    const int32_t l = lWordAnswer(*run.pMsg, _iQueHandle, CMD_MQ_QUE_STAT, uSendLen(0));
    // The low 11 bits are kept, so the result is 0 to 2047: a word of 2050 (0x802) reads as 2.
    // Negative words are left as codes.
    vPutInt(0, l < 0 ? l : l & 0x7FF);
    return PodEnd::Store;
}

PodEnd eMqPubQery(PodRun& run) {
    if (_xStack.fLastType != PT_SINT32) return PodEnd::Store;
    if (!bLastOrFind(run, "POD_PUBCHKQID")) {
        vPutInt(0, -1);
        return PodEnd::Store;
    }
    ModuleMessage& m = *run.pMsg;
    // The id to ask about travels as the payload's first word. The send length of 4 bytes also
    // keeps lAskClient from clearing it, as it does for requests without a payload.
    m.vSetWord0(_xStack.alStack[SLOT_OPERAND]);
    vPutInt(0, lWordAnswer(m, _iQueHandle, CMD_MQ_PUB_STATUS, uSendLen(4)));
    return PodEnd::Store;
}

// Slot 0 = 0 means not enabled here, unlike codes 42 to 44 where it stands for the last queue. The
// -4 is written to the integer slot without a change of type.
PodEnd eMqPubWalk(PodRun& run) {
    if (_xStack.fLastType != PT_SINT32 || _xStack.alStack[0] == 0) {
        _xStack.alStack[0] = -4;
        return PodEnd::Store;
    }
    if (!bFindTarget(run, "POD_PUBWALKTB")) {
        vPutInt(0, -1);
        return PodEnd::Store;
    }
    vPutInt(0, lWordAnswer(*run.pMsg, _iQueHandle, CMD_MQ_NEXT_HOST, uSendLen(0)));
    return PodEnd::Store;
}

// Asks the same question as code 42 but reads the whole connection record. The destination's type
// decides the form of the result: above PT_REAL32 two texts go to slots 0 and 1, otherwise slot 0
// gets the connection state.
PodEnd eMqPubHost(PodRun& run) {
    if (_xStack.fLastType != PT_SINT32 || _xStack.alStack[0] == 0) {
        _xStack.alStack[0] = -4;
        return PodEnd::Store;
    }
    if (!bFindTarget(run, "POD_PUBHOSTNDX")) {
        vPutInt(0, -1);
        return PodEnd::Store;
    }
    ModuleMessage& m = *run.pMsg;
    const ssize_t n = lAskClient(m, _iQueHandle, CMD_MQ_CONN_INFO, MT_POD_DBM, uSendLen(0), MSG_TEXT_MAX);
    if (n < 0) {
        vPutInt(0, n == ASK_SEND_FAILED ? -2 : -3);
        return PodEnd::Store;
    }
    MqttConnInfo c;
    ByteReader r(m.abData, MqttConnInfo::SIZE);  // what did not come reads as sent (zeros)
    // A refusal carries a code and no record, so the code becomes the state and the other fields
    // keep their defaults.
    if (!bRefused(m)) c.bRead(r);
    else c.wState = static_cast<int16_t>(m.iWord0());
    if (bPaced(run)) {
        // Used for the trace alone, with the first octet in the lowest byte. The last octet is
        // widened before its shift because as an int a value of 128 or more would reach the sign
        // bit.
        const uint32_t uAddr = c.abAddress[0] | c.abAddress[1] << 8 | c.abAddress[2] << 16 |
                               static_cast<uint32_t>(c.abAddress[3]) << 24;
        vVxDiagLog(DIAG_STATUS, "POD_PUBHOSTNX(%u) [%.16s] 0x%X:%d [%d]", run.uRow, c.acAdaptor, uAddr, c.uPort,
                   c.wHostIndex);
    }
    if (run.row.bCastAs() > PT_REAL32) {
        char s0[TEXT_SIZE], s1[TEXT_SIZE];
        vConnTexts(c, s0, s1);
        vPutText(0, s0);
        vPutText(1, s1);
    } else {
        vPutInt(0, c.wState);
    }
    return PodEnd::Store;
}

// Reads four registers at the address in slot 41 and sends them to the publisher as an update
// request. A result of 0 says that the request was queued, not that the publisher acted on it.
PodEnd eMqCertif(PodRun& run) {
    PodStack& s = _xStack;
    if (s.fLastType != PT_SINT32 || s.alStack[0] == 0) {
        lRefuseEnable(run, "Certifying", "POD_MQ_CERTIF", "POD_CERTIF");
        _iRbeQueHandle = -1;
        return PodEnd::Store;
    }
    // Forgets the handle along with reporting the code, so the next call looks the publisher up
    // again, for instance after it restarted with a new queue.
    auto fail = [&](int32_t l) {
        _iRbeQueHandle = -1;
        vPutInt(0, l);
        return PodEnd::Store;
    };
    // A handle that is still held is used as it is. Slot 0 selects the publisher just when a
    // lookup is made.
    if (_iRbeQueHandle == -1) _iRbeQueHandle = mq_pub::lFindRoot(sTargetName(102, s.alStack[0]));
    if (_iRbeQueHandle < 0) {
        saltrune::vDiagLogEachOf(run.uRow, DIAG_STATUS, "POD_MQ_CERTIF(%u) Could not get MqttPublisher", run.uRow);
        return fail(-1);
    }
    uint32_t uWaiting = 0;
    if (lPendingMsgs(_iRbeQueHandle, &uWaiting) != 0) {
        saltrune::vDiagLogEachOf(run.uRow, DIAG_STATUS, "POD_MQ_CERTIF(%u) failed PndMsg %m", run.uRow);
        return fail(-2);
    }
    if (uWaiting > MQ_MAX_WAITING) {
        vVxDiagLog(DIAG_STATUS, "PUB_MQ_CERTIF(%u) MQclient %u pending msgs", run.uRow, uWaiting);
        return fail(-3);
    }
    ModuleMessage& m = *run.pMsg;
    const ssize_t n = rtu_ctl::lPodReadRaw(run, s.alStack[SLOT_OPERAND], 4, m);
    if (n == POD_READ_SEND) {
        saltrune::vDiagLogEachOf(run.uRow, DIAG_STATUS, "POD_MQ_CERTIF(%u) Could not msgsnd(): %m", run.uRow);
        return fail(-2);
    }
    // The words are copied out of m because the same message is then rebuilt as the request to the
    // publisher.
    int32_t w[4] = {};
    // Registers that could not be read ask the publisher for nothing.
    if (n < 0 || !rtu_ctl::bRawWords(m, n, w, 4)) {
        saltrune::vDiagLogEachOf(run.uRow, DIAG_STATUS, "POD_MQ_CERTIF(%u) Could not msgrcv(): %m", run.uRow);
        return fail(-3);
    }
    vPutInt(0, 0);
    // The registers are not in the order of the request's fields: the third register goes first,
    // then the first, the second and the fourth.
    const RbeUpdateRequest q{w[2], w[0], w[1], w[3]};
    m.lType = MT_POD_DBM;
    const size_t uSend = q.uBuild(m);
    if (xPodExchange().iTellWithin(m, _iRbeQueHandle, uSend) != 0) {
        saltrune::vDiagLogEachOf(run.uRow, DIAG_STATUS, "POD_MQ_CERTIF(%u) Could not send to MqttPublisher: %m",
                                 run.uRow);
        vPutInt(0, -1);
    }
    return PodEnd::Store;
}

// Ends in 0 when the command was queued, -4 not enabled, -1 no publisher, -3 command outside 1 to
// 4, -2 not sent. The publisher is looked up before the command is checked, so an unknown command
// without a publisher gives -1. A STRING-256 destination gets the -4 as a text.
PodEnd eMqRbeSysCmd(PodRun& run) {
    PodStack& s = _xStack;
    if (s.fLastType != PT_SINT32 || s.alStack[0] == 0) {
        if (bPaced(run)) vVxDiagLog(DIAG_STATUS, "RbeSysCmd not enabled?");
        if (run.row.bCastAs() == PT_STRING256)
            vPutText(0, "PUBSTATS not Enabled [-4]");
        else
            s.alStack[0] = -4;
        return PodEnd::Store;
    }
    const int32_t l0 = s.alStack[0];
    _iQueHandle = mq_pub::lFindRoot(sTargetName(145, l0));
    if (_iQueHandle < 0) {
        saltrune::vDiagLogEachOf(run.uRow, DIAG_STATUS, "RbeSysCmd(%u) Could not get MQRbe(%d)=%d %m", run.uRow, l0,
                                 _iQueHandle);
        vPutInt(0, -1);
        return PodEnd::Store;
    }
    const int32_t lCmd = s.alStack[SLOT_OPERAND];
    if (lCmd < 1 || lCmd > 4) {
        vPutInt(0, -3);
        return PodEnd::Store;
    }
    // The unit's name as hostname(1) prints it, without a shell.
    char sHost[128] = {};
    // The last byte is held back and stays zero, as gethostname may cut a long name without ending
    // it. On failure the name is empty and the topic is just "sys/".
    if (gethostname(sHost, sizeof sHost - 1) != 0) sHost[0] = 0;
    ModuleMessage& m = *run.pMsg;
    const size_t uSend = uBuildSysCmd(m, sHost, static_cast<uint8_t>(lCmd));
    if (bPaced(run)) {
        vVxDiagLog(DIAG_DISPLAY, "Fake Topic is <%s>-%zu", reinterpret_cast<const char*>(m.abData), uSend);
        vVxDiagHex(DIAG_DUMP, &m, static_cast<uint16_t>(uSend + 4));
    }
    vPutInt(0, xPodExchange().iTellWithin(m, _iQueHandle, uSend) == 0 ? 0 : -2);
    return PodEnd::Store;
}

}  // namespace

// The table needs at least 146 entries. Codes 18 and 42 to 46 must agree with the cases in
// sTargetName, which gets the running function's code; 102 and 145 pass theirs as constants.
void vAddMqttPublishFunctions(PodFunction* t) {
    t[18] = eMqPublish;
    t[42] = eMqPubConn;
    t[43] = eMqPubNumQ;
    t[44] = eMqPubQery;
    t[45] = eMqPubWalk;
    t[46] = eMqPubHost;
    t[102] = eMqCertif;
    t[145] = eMqRbeSysCmd;
}

}  // namespace saltrune::pod
