// Pod functions: MQTT subscriptions and RBE data. A pod subscribes a topic
// filter at an MQTT client, takes the messages the request loop kept into
// registers (plain ones as texts or bytes, RBE ones routed into the
// databases a topic table names) and sends register blocks as RBE commands.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "fn_mqtt_sub.hpp"
#include "fn_rtu_control.hpp"
#include "rbe_codec.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/clients/dbm_requests.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/clients/mqtt_client_msgs.hpp"

namespace saltrune::pod {

using namespace dbm;

namespace mqtt_sub {

// Holds the number expected next, not the one read last: eSaveRbes stores each message's number
// plus one here. All runs of that function share it, whichever client or topic the message came
// from.
int32_t lsLastSEQ_NUMB = 0;

// Any number without a case of its own, 1 and negatives included, falls to the default client.
// Callers deal with 0 before they come here, because 0 in slot 0 does not select a client.
const char* sClientName(int32_t l) {
    switch (l) {
        case 2: return "MqttLegacyClientX0";
        case 3: return "MqttLegacyClientX1";
        case 4: return "MQttc0";
        default: return "MqttLegacyClient";
    }
}

// Takes the oldest number from the ring, where tail equal to head means empty. If this read
// empties the ring, the number is copied into the slot the tail now points at, so a later call
// still finds it. With tail 3, head 4 and 57 in slot 3, the call returns 57, moves the tail to 4
// and writes 57 there; the next call returns 57 again without moving.
int32_t lNextSeqNum() {
    if (_lSeqTail == _lSeqHead) return _alSeqNum[_lSeqTail];
    const int32_t l = _alSeqNum[_lSeqTail];
    _lSeqTail = (_lSeqTail + 1) % SEQ_RING;
    // An empty ring repeats the number read last.
    if (_lSeqTail == _lSeqHead) _alSeqNum[_lSeqTail] = l;
    return l;
}

// Turns a typed read answer into one RBE block: four header bytes, then the values back to back.
// The first point fixes address, type and width for the whole block, and the header is written
// last because the count is known only after the walk. Returns 0, or -7 with out emptied.
int32_t lPackRbeCommand(const ModuleMessage& m, ssize_t lLen, const DbmReadRequest& q, std::vector<uint8_t>& out) {
    out.clear();
    rbe::RbeHead head;
    int iWidth = -1;
    uint32_t uBit = 0;
    const int n = iTypedAnswer(m, lLen, q, [&](const TypedItem& it) {
        // An empty out marks the first point. The resize below reserves the header bytes and so
        // also ends this state.
        if (out.empty()) {
            head.lAddress = static_cast<int32_t>(it.uAddress());
            head.uType = it.uType();
            iWidth = rbe::iRbeValueBytes(head.uType);
            // 24-bit types are refused along with those that have no RBE width. Stopping here
            // leaves out empty and iWidth at -1, which the check after the walk turns into -7.
            if (iWidth < 0 || head.uType == PT_SINT24 || head.uType == PT_UINT24) {
                iWidth = -1;
                return false;
            }
            out.resize(4);
        }
        const uint8_t* v = it.value.data();
        const size_t nv = it.value.size();
        // Bytes past the end of a short value read as zero, so each value fills the full width and
        // the ones after it stay aligned.
        auto at = [&](size_t i) -> uint8_t { return i < nv ? v[i] : 0; };
        if (iWidth == 0) {
            // Width 0 means single bits, packed from the lowest bit up, with a new byte begun at
            // every eighth point. Points 1, 0, 1 give 0x05, and a ninth point starts the second
            // byte.
            if (uBit % 8 == 0) out.push_back(0);
            if (at(0) | at(1) | at(2) | at(3)) out.back() = static_cast<uint8_t>(out.back() | (1u << (uBit % 8)));
            ++uBit;
        } else if (iWidth >= 32) {
            for (int i = 0; i < iWidth; ++i) out.push_back(at(static_cast<size_t>(i)));
        } else {
            // Stored least significant byte first, sent most significant first.
            for (int i = iWidth - 1; i >= 0; --i) out.push_back(at(static_cast<size_t>(i)));
        }
        ++head.uCount;
        // Returning false ends the walk once the block is full; points beyond RBE_BLOCK_MAX are
        // left out.
        return head.uCount < rbe::RBE_BLOCK_MAX;
    });
    if (n <= 0 || iWidth < 0 || out.empty()) {
        out.clear();
        return -7;
    }
    // Fills the four reserved bytes, most significant first, now that head.uCount is final.
    const uint32_t h = rbe::uRbeHeader(head);
    for (int i = 0; i < 4; ++i) out[static_cast<size_t>(i)] = static_cast<uint8_t>(h >> (24 - 8 * i));
    return 0;
}

}  // namespace mqtt_sub

namespace {

using namespace mqtt_sub;

// Merges the RTU's log category into the level; a run without an RTU logs with the bare level.
uint16_t uRtuCode(const PodRun& run, uint16_t uLevel) {
    return static_cast<uint16_t>((run.pRtu ? run.pRtu->wCategory : 0) | uLevel);
}
int32_t lServedRtu(const PodRun& run) { return run.pRtu ? run.pRtu->lAddress : 0; }
// Used here only to switch the detailed log lines on; it changes nothing in how data is handled.
bool bPaced(const PodRun& run) { return run.pPod && run.pPod->wPace != 0; }

// A typed read of lCount configuration registers: the count read (at most
// lCount), -1 for no good answer; the first register's type in *puType.
int iTypedWords(PodRun& run, int32_t lAddress, int32_t lCount, int32_t* plOut, uint32_t* puType) {
    // The answer lands in run.pMsg and overwrites what was there, so no half-built request may be
    // in that buffer. plOut needs room for lCount values. A short answer is not an error here:
    // callers compare the returned count with the number they need.
    const ssize_t n = lPodReadTyped(run, lAddress, lCount);
    if (n < 0) return -1;
    int k = 0;
    const DbmReadRequest q{lServedRtu(run), lAddress, lCount};
    const int r = iTypedAnswer(*run.pMsg, n, q, [&](const TypedItem& it) {
        if (k == 0 && puType) *puType = it.uType();
        ByteReader v(it.value.data(), it.value.size());
        plOut[k++] = v.i32();
        return true;
    });
    return r < 0 ? -1 : k;
}

// The client's refusal code.
constexpr int32_t MQ_REFUSED = 7;

// A range test, so it relies on the type codes between PT_UINT16 and PT_UINT32 all being
// acceptable for configuration registers.
bool bConfigType(uint32_t t) { return t >= PT_UINT16 && t <= PT_UINT32; }

// One request to the client and its answer of the same type within the
// bound: the answer's first word, or -2 not sent, -3 no answer.
int32_t lAskClient(ModuleMessage& m, size_t uSend, uint32_t uCmd) {
    // _iQueHandle must already hold the client's queue. The answer replaces the request in m,
    // which is why the result is read from m afterwards.
    const ssize_t n = xPodExchange().lAskMatching(
        m, _iQueHandle, uSend, MSG_TEXT_MAX,
        [&](const ModuleMessage& a, ssize_t) { return bAnswerTo(a, uCmd); });
    // Tested before the length, since the length check would otherwise report a failed send as -3.
    if (n == ASK_SEND_FAILED) return -2;
    if (n < static_cast<ssize_t>(MSG_HEAD_LEN + 4)) return -3;
    return m.iWord0();
}

// Slot 0 selects the action and receives the result. Zero fetches the next sequence number; any
// other value picks the client at which the filter in the operand's text slot is subscribed. The
// result is -1 without a client queue, MQ_REFUSED for a request that cannot be built, -2 or -3
// from lAskClient, or else the client's own first word. A stack top of another type is left
// untouched.
PodEnd eSubscribe(PodRun& run) {
    PodStack& s = _xStack;
    if (s.fLastType != PT_SINT32) return PodEnd::Store;
    if (s.alStack[0] == 0) {
        vPutInt(0, lNextSeqNum());
        return PodEnd::Store;
    }
    const char* sFilter = s.aSStack[SLOT_OPERAND];
    vVxDiagLog(uRtuCode(run, DIAG_DISPLAY), "SUBSCRIBE to [%s]", sFilter);
    _iQueHandle = iPodFindRoot(sClientName(s.alStack[0]));
    if (_iQueHandle < 0) {
        saltrune::vDiagLogEachOf(run.uRow, DIAG_STATUS, "POD_SUBSCRIBE(%u) Could not get MqttLegacyClient", run.uRow);
        vPutInt(0, -1);
        return PodEnd::Store;
    }
    ModuleMessage& m = *run.pMsg;
    const size_t uSend = MqttSubscribeRequest{sFilter}.uBuild(m);
    if (uSend == 0) {
        // An empty filter: refused as the client refuses one.
        vPutInt(0, MQ_REFUSED);
        return PodEnd::Store;
    }
    m.lType = MT_SUBSCRIBE;
    m.iReplyId = xPodExchange().port().iOwnQid();
    vVxDiagLog(uRtuCode(run, DIAG_DISPLAY), "Command Subscription [%s]", sFilter);
    vVxDiagHex(DIAG_DUMP, m.abData, static_cast<uint16_t>(uSend - MSG_LEN_BASE));
    vPutInt(0, lAskClient(m, uSend, CMD_MQ_SUBSCRIBE));
    return PodEnd::Store;
}

// Sends a finished write to the database on iQid, the queue given a
// bounded time when it is full.
int iSendWrite(WriteRequest& q, int32_t iQid, size_t uTrailZeros) {
    // A length of 0 means there is no request to send, and the caller gets -1 without the queue
    // being touched.
    const size_t uLen = q.uFinish(uTrailZeros);
    if (uLen == 0) return -1;
    return xPodExchange().iTellWithin(q.message(), iQid, uLen);
}

// Handles at most one plain message per call: the topic goes to the register named by cfg[0], the
// payload to those starting at cfg[1]. Slot 0 then holds the number of payload values written, or
// 0 when no plain message is at the head of the queue.
PodEnd eSubData(PodRun& run) {
    PodStack& s = _xStack;
    if (s.fLastType != PT_SINT32 || s.alStack[0] == 0) return PodEnd::Store;
    if (bPaced(run))
        vVxDiagLog(DIAG_STATUS, "SubscribedData GetCfg@ %d Head/Tail=%d/%d", s.alStack[0], _wSubHead, _wSubTail);
    const SubscribedData* e = pPeekSubscribed();
    // Both message kinds share one queue. An RBE message at its head stays there for eSaveRbes,
    // and plain messages behind it wait until that function has taken it.
    if (!e || std::strncmp(e->acTopic, "RBE/", 4) == 0) {
        vPutInt(0, 0);
        return PodEnd::Store;
    }
    // The entry stays in place until the request loop runs again.
    vTakeSubscribed();
    if (_iDbmMSQID < 0) {
        saltrune::vDiagLogEach(DIAG_STATUS, "ERROR: Don't know DBM Handle for SubscrData");
        return PodEnd::Store;
    }
    int32_t cfg[3] = {};
    uint32_t uType = 0;
    const int32_t lCfg = s.alStack[SLOT_OPERAND];
    if (iTypedWords(run, lCfg, 3, cfg, &uType) < 3) {
        saltrune::vDiagLogEach(DIAG_STATUS, "ERROR Reading 3 Regs @ %d", lCfg);
        return PodEnd::Store;
    }
    if (!bConfigType(uType)) {
        saltrune::vDiagLogEach(DIAG_STATUS, "ERROR Bad DTYPE(%d) for SubscrData CFGs", static_cast<int>(uType));
        return PodEnd::Store;
    }
    uint32_t uPayloadType = 0;
    int32_t lDummy = 0;
    // Read only for the type of the target register, which decides between text pieces and single
    // bytes; the value itself is dropped.
    if (iTypedWords(run, cfg[1], 1, &lDummy, &uPayloadType) < 1) {
        saltrune::vDiagLogEach(DIAG_STATUS, "ERROR GET_TYPE @ %d", cfg[1]);
        return PodEnd::Store;
    }
    const bool bText = uPayloadType == PT_STRING256;
    if (bText) vVxDiagLog(DIAG_STATUS, "DAT_SUBSCR assumes ASCII Payload");
    // The reads above answered into this same buffer. The writes may use it only now that cfg and
    // the type have been copied out.
    ModuleMessage& m = *run.pMsg;
    const int32_t iRtu = lServedRtu(run);
    {
        WriteRequest q(m, MT_POD_DBM, -1, iRtu);
        // The topic is zero-padded to a full 256-byte text. This write must be sent before the
        // payload request is started, as both are built in m.
        uint8_t t[256] = {};
        std::memcpy(t, e->acTopic, strnlen(e->acTopic, sizeof e->acTopic - 1));
        q.bBlock(cfg[0]);
        q.bPoint(t, sizeof t);
        iSendWrite(q, _iDbmMSQID, 0);
    }
    const size_t uLen = std::min<size_t>(e->wLen, SUB_DATA_MAX);
    WriteRequest q(m, MT_POD_DBM, -1, iRtu);
    q.bBlock(cfg[1]);
    int32_t lValues = 0;
    size_t i = 0;
    if (bText) {
        // Each 256-byte text carries 255 payload bytes, so its last byte stays zero. A payload of
        // 600 bytes becomes pieces of 255, 255 and 90, giving lValues 3; i ends at 765, hence the
        // min in the log line. Anything past 15 pieces, 3825 bytes, is not stored.
        constexpr size_t PIECE = 255, PIECES_MAX = 15;
        for (; i < uLen && static_cast<size_t>(lValues) < PIECES_MAX; i += PIECE) {
            uint8_t v[256] = {};
            std::memcpy(v, e->abData + i, std::min(PIECE, uLen - i));
            q.bPoint(v, sizeof v);
            ++lValues;
        }
        vVxDiagLog(DIAG_STATUS, "DATA_SUSBR i=%d Save2Str=%d", static_cast<int>(std::min(i, uLen)), lValues);
    } else {
        // Without a text target every payload byte becomes a value of its own, and bytes after the
        // first 995 are not stored.
        constexpr size_t BYTES_MAX = 995;
        for (; i < uLen && i < BYTES_MAX; ++i) {
            q.bValue(static_cast<uint32_t>(e->abData[i]));
            ++lValues;
        }
    }
    // An empty payload sends no second request, so the topic is updated while slot 0 gets 0.
    if (lValues > 0) {
        const int r = iSendWrite(q, _iDbmMSQID, 0);
        if (bPaced(run)) vVxDiagLog(DIAG_STATUS, "SubscrData msgsnd=%d", r);
    }
    vPutInt(0, lValues);
    return PodEnd::Store;
}

// "MQsavRBEs"' own buffer for its configuration and table reads, taken
// once: the run's buffer carries the writes meanwhile.
ModuleMessage& xParseBuffer() {
    // One buffer serves all calls, so what a read leaves in it lasts only until the next read into
    // it.
    static ModuleMessage* p = new ModuleMessage{};
    return *p;
}

// The register text of a raw read answer of n bytes, up to its NUL.
std::string_view sRawText(const ModuleMessage& m, ssize_t n) {
    // The text starts behind the DbmReadRequest::SIZE leading bytes; an answer with nothing after
    // them gives an empty view. The view points into m and is good only until m is reused. n must
    // not be negative, which the caller checks first.
    const size_t uHave = ModuleMessage::uHave(static_cast<size_t>(n));
    if (uHave <= DbmReadRequest::SIZE) return {};
    const char* p = reinterpret_cast<const char*>(m.abData + DbmReadRequest::SIZE);
    return std::string_view(p, strnlen(p, uHave - DbmReadRequest::SIZE));
}

// The values of one RBE entry inside the group's window into its RTU of
// the database on iQid, one request per block that brought any (split when
// a block does not fit one request).
void vRouteRbe(PodRun& run, const SubscribedData& e, const int32_t (&grp)[5], int32_t iQid) {
    // grp[1] is the target RTU and grp[2] to grp[3] the address window, both ends included. A
    // block at address 100 with 10 values and a window of 105 to 107 writes only the values k = 5,
    // 6 and 7.
    ModuleMessage& m = *run.pMsg;
    ByteReader r(e.abData, std::min<size_t>(e.wLen, SUB_DATA_MAX));
    // Steps over the sequence number, which eSaveRbes has already decoded.
    r.bSkip(4);
    rbe::RbeBlock b;
    int iWords = 0;
    for (;;) {
        const rbe::BlockRead eRead = rbe::eNextRbeBlock(r, b);
        if (eRead == rbe::BlockRead::End) return;
        if (eRead == rbe::BlockRead::BadType) {
            vVxDiagLog(uRtuCode(run, DIAG_DISPLAY), "Unknown DTYPE=%d", static_cast<int>(b.head.uType));
            return;
        }
        if (eRead == rbe::BlockRead::Truncated) {
            vVxDiagLog(uRtuCode(run, DIAG_DISPLAY), "RBE block past the payload end (%u bytes), rest dropped",
                       static_cast<unsigned>(e.wLen));
            return;
        }
        if (bPaced(run))
            vVxDiagLog(uRtuCode(run, DIAG_DISPLAY), "DTYPE=%d Addr=%d Count=%d k=%d", static_cast<int>(b.head.uType),
                       b.head.lAddress, static_cast<int>(b.head.uCount), iWords);
        // Held in an optional so that a full request can be sent and a fresh one started in the
        // same buffer. The send has to come first, because emplace begins a new request in m.
        std::optional<WriteRequest> q;
        q.emplace(m, MT_POD_DBM, -1, grp[1]);
        bool bAny = false;
        for (uint32_t k = 0; k < b.head.uCount; ++k) {
            const int32_t lAddr = b.head.lAddress + static_cast<int32_t>(k);
            if (lAddr < grp[2] || lAddr > grp[3]) continue;
            uint8_t v[256];
            const size_t w = b.uValue(k, v);
            if (w == 0) break;
            // Asks for room for the address and its value together, before either is added, so a
            // split never parts them. bAny may stay set across the split, as the new request
            // receives this value at once.
            if (q->uRoom(8 + 8 + w) == 0) {
                iSendWrite(*q, iQid, 8);
                q.emplace(m, MT_POD_DBM, -1, grp[1]);
            }
            q->bBlock(lAddr);
            q->bPoint(v, w);
            bAny = true;
            iWords += static_cast<int>(w / 4);
        }
        if (bAny) iSendWrite(*q, iQid, 8);
    }
}

// Takes RBE messages until the queue is empty or a plain message is at its head, and routes each
// through the topic table. Slot 0 starts at 0 and then holds the latest message's sequence number,
// replaced by -2 when a table topic cannot be read or by -97 when a routing channel is out of
// range or has no database. A following message overwrites these codes.
PodEnd eSaveRbes(PodRun& run) {
    PodStack& s = _xStack;
    if (s.fLastType != PT_SINT32 || s.alStack[0] == 0) return PodEnd::Store;
    const int32_t lCfgAt = s.alStack[SLOT_OPERAND];
    vPutInt(0, 0);
    if (bPaced(run))
        vVxDiagLog(DIAG_STATUS, "ParseSubscData GetCfg@ %d Head/Tail=%d/%d", lCfgAt, _wSubHead, _wSubTail);
    ModuleMessage& own = xParseBuffer();
    for (const SubscribedData* e; (e = pPeekSubscribed()) && std::strncmp(e->acTopic, "RBE/", 4) == 0;) {
        vTakeSubscribed();
        ByteReader seq(e->abData, std::min<size_t>(e->wLen, SUB_DATA_MAX));
        // The payload opens with the sequence number, most significant byte first. A gap is at
        // most logged, and only for RTU address 7; the message is routed either way.
        const int32_t lSeq = static_cast<int32_t>(seq.u32be());
        vPutInt(0, lSeq);
        if (lSeq != lsLastSEQ_NUMB && lServedRtu(run) == 7)
            vVxDiagLog(DIAG_STATUS, "POD_PARSE_MQtt SeqNumb %d vs %d", lSeq, lsLastSEQ_NUMB);
        lsLastSEQ_NUMB = lSeq + 1;
        if (_iDbmMSQID < 0) {
            saltrune::vDiagLogEach(DIAG_STATUS, "ERROR: Don't know DBM Handle for ParseSubscrData");
            return PodEnd::Store;
        }
        int32_t cfg[4] = {};
        uint32_t uType = 0;
        {
            // A copy of the run with its own message pointer makes iTypedWords answer into the
            // parse buffer and leaves run.pMsg for the writes.
            PodRun cfgRun = run;
            cfgRun.pMsg = &own;
            if (iTypedWords(cfgRun, lCfgAt, 4, cfg, &uType) < 4) {
                saltrune::vDiagLogEach(DIAG_STATUS, "ERROR Reading 3 Regs @ %d", lCfgAt);
                return PodEnd::Store;
            }
        }
        if (!bConfigType(uType)) {
            saltrune::vDiagLogEach(DIAG_STATUS, "ERROR Bad DTYPE(%d) for SubscrData CFGs", static_cast<int>(uType));
            return PodEnd::Store;
        }
        // cfg[0] is the number of table entries, cfg[1] the first topic register and cfg[2] the
        // first of the five-register groups. Entry n = 2 therefore has its topic at cfg[1] + 2 and
        // its group at cfg[2] + 10. With a count of zero or less the message is taken but goes
        // nowhere.
        for (int32_t n = 0; n < cfg[0]; ++n) {
            const int32_t lTopicAt = cfg[1] + n;
            const ssize_t lt = rtu_ctl::lPodReadRaw(run, lTopicAt, 1, own);
            if (lt <= static_cast<ssize_t>(MSG_HEAD_LEN + 12)) {
                saltrune::vDiagLogEach(DIAG_STATUS, "MQttParse could not read String @-%d", lTopicAt);
                vPutInt(0, -2);
                break;
            }
            // The whole text must be equal; wildcards in a table topic are not expanded. The
            // search goes on after a match, so a topic listed several times reaches several
            // groups.
            if (sRawText(own, lt) != std::string_view(e->acTopic)) continue;
            const int32_t lGroupAt = cfg[2] + 5 * n;
            if (bPaced(run)) vVxDiagLog(uRtuCode(run, DIAG_DISPLAY), "Found Match String @=%d", lTopicAt);
            int32_t grp[5] = {};
            const ssize_t lg = rtu_ctl::lPodReadRaw(run, lGroupAt, 5, own);
            // Ends the table search for this message only; the outer loop carries on with the next
            // one.
            if (lg <= static_cast<ssize_t>(MSG_HEAD_LEN + 12) || !rtu_ctl::bRawWords(own, lg, grp, 5)) {
                vVxDiagLog(uRtuCode(run, DIAG_DISPLAY), "MQttParse PENTAs @-%d not found", lGroupAt);
                break;
            }
            if (bPaced(run))
                vVxDiagLog(DIAG_STATUS, "MQttParse PENTAs=%d/%d/%d/%d/%d", grp[0], grp[1], grp[2], grp[3], grp[4]);
            // Kind 1 carries values for the window. Other kinds only set the single register in
            // grp[4], and 0 there means the group has none.
            if (e->bKind != 1 && grp[4] == 0) continue;
            // The range check must precede iChannelDbm, since the channel comes straight from a
            // pod's registers.
            if (grp[0] < 0 || grp[0] >= ROUTE_CHANNELS) {
                vVxDiagLog(DIAG_STATUS, "MQttParse(%u) routing channel %d not 0 to 31", run.uRow, grp[0]);
                vPutInt(0, -97);
                continue;
            }
            const int32_t iQid = iChannelDbm(grp[0]);
            if (iQid < 0) {
                saltrune::vDiagLogEachOf(run.uRow, DIAG_STATUS, "MQttParse(%u) Could not Find Src Chan %d", run.uRow,
                                         grp[0]);
                vPutInt(0, -97);
                continue;
            }
            if (e->bKind == 1) {
                vRouteRbe(run, *e, grp, iQid);
                continue;
            }
            WriteRequest q(*run.pMsg, MT_POD_DBM, -1, grp[1]);
            q.bBlock(grp[4]);
            // The register receives 7 for kind 7 and 0 for the remaining kinds.
            q.bValue(static_cast<uint32_t>(e->bKind == 7 ? 7 : 0));
            const int r = iSendWrite(q, iQid, 0);
            if (bPaced(run)) vVxDiagLog(DIAG_STATUS, "MQparseData msgsnd=%d/%d k=%d", r, s.alStack[0], 2);
        }
    }
    return PodEnd::Store;
}

// Sends a block of registers as one RBE publish. The client's queue is checked first, so a busy
// client costs no database reads. Slot 0 ends with the client's answer or a code: -1 no client
// queue, -2 or -3 from lAskClient, -4 queue too full, -5 topic unread, -6 topic not a text or
// publish not built, -7 no register data.
PodEnd eSendCmd(PodRun& run) {
    PodStack& s = _xStack;
    // Only the low 32 bits of 64-bit operands are kept.
    if (s.fLastType == PT_LONG64) {
        vPutInt(SLOT_OPERAND, static_cast<int32_t>(s.aLStack[SLOT_OPERAND]));
        vPutInt(0, static_cast<int32_t>(s.aLStack[0]));
    }
    if (s.fLastType != PT_SINT32 || s.alStack[0] == 0) return PodEnd::Store;
    const int32_t lCfgAt = s.alStack[SLOT_OPERAND];
    _iQueHandle = iPodFindRoot(sClientName(s.alStack[0]));
    if (_iQueHandle < 0) {
        saltrune::vDiagLogEachOf(run.uRow, DIAG_STATUS, "POD_MQttSendCmd(%u) Could not get MqttLegacyClient", run.uRow);
        vPutInt(0, -1);
        return PodEnd::Store;
    }
    if (_iDbmMSQID < 0) {
        saltrune::vDiagLogEach(DIAG_STATUS, "ERROR: Don't know DBM Handle for MQttSendCmd");
        return PodEnd::Store;
    }
    ModuleMessage& m = *run.pMsg;
    wStartRequest(m, MT_POD_DBM, CMD_MQ_QUE_STAT, xPodExchange().port().iOwnQid());
    const int32_t lDepth = lAskClient(m, uSendLen(0), CMD_MQ_QUE_STAT);
    vPutInt(0, lDepth);
    if (lDepth < 0) return PodEnd::Store;
    // The low 11 bits are compared as the queue count: 0x1803 counts as 3. Negative answers have
    // already returned above, so the mask never sees an error code.
    if ((lDepth & 0x7FF) > SENDCMD_QUEUE_MAX) {
        vVxDiagLog(DIAG_STATUS, "MQttSendCmd full QUE @ 0x%x", lDepth);
        vPutInt(0, -4);
        return PodEnd::Store;
    }
    int32_t cfg[5] = {};
    uint32_t uType = 0;
    if (iTypedWords(run, lCfgAt, 5, cfg, &uType) < 5) {
        saltrune::vDiagLogEach(DIAG_STATUS, "ERROR Reading 5 Regs @ %d", lCfgAt);
        return PodEnd::Store;
    }
    if (!bConfigType(uType)) {
        saltrune::vDiagLogEach(DIAG_STATUS, "ERROR Bad DTYPE(%d) for MQttSendCmd CFGs", static_cast<int>(uType));
        return PodEnd::Store;
    }
    char sTopic[TEXT_SIZE] = {};
    {
        const ssize_t n = lPodReadTyped(run, cfg[0], 1);
        if (n < 0) {
            vPutInt(0, -5);
            return PodEnd::Store;
        }
        uint32_t t = 0;
        const DbmReadRequest q{lServedRtu(run), cfg[0], 1};
        // Copies the first point only, cut to leave a closing zero in sTopic. If no point arrives,
        // t stays 0 and the type check below answers -6.
        iTypedAnswer(m, n, q, [&](const TypedItem& it) {
            t = it.uType();
            const size_t k = std::min(it.value.size(), sizeof sTopic - 1);
            std::memcpy(sTopic, it.value.data(), k);
            return false;
        });
        if (t != PT_STRING32 && t != PT_STRING256) {
            vPutInt(0, -6);
            return PodEnd::Store;
        }
        sTopic[strnlen(sTopic, sizeof sTopic - 1)] = 0;
    }
    // Clips only the upper end; a count of zero or less skips the read below and ends in -7.
    const int32_t lCount = std::min<int32_t>(cfg[2], static_cast<int32_t>(rbe::RBE_BLOCK_MAX));
    // Kept apart from m, which holds the read answer while the block is packed and is then
    // overwritten by the publish request.
    std::vector<uint8_t> block;
    const DbmReadRequest q{lServedRtu(run), cfg[1], lCount};
    // A failed read has no first point to pack: nothing is sent.
    const ssize_t lRead = lCount > 0 ? lPodReadTyped(run, cfg[1], lCount) : POD_READ_SEND;
    if (lRead < 0 || lPackRbeCommand(m, lRead, q, block) != 0) {
        vPutInt(0, -7);
        return PodEnd::Store;
    }
    // cfg[3] and cfg[4] are cut to one byte each before they go into the publish request.
    const size_t uSend = uBuildMqttPublish(m, sTopic, block, static_cast<uint8_t>(cfg[3]),
                                           static_cast<uint8_t>(cfg[4]), 0);
    if (uSend == 0) {
        vPutInt(0, -6);
        return PodEnd::Store;
    }
    m.lType = MT_POD_DBM;
    m.iReplyId = xPodExchange().port().iOwnQid();
    vPutInt(0, lAskClient(m, uSend, CMD_MQ_PUBLISH));
    return PodEnd::Store;
}

}  // namespace

// The index is the pod's function code, so t must have at least 121 entries.
void vAddMqttSubscribeFunctions(PodFunction* t) {
    t[116] = eSubscribe;
    t[117] = eSubData;
    t[119] = eSaveRbes;
    t[120] = eSendCmd;
}

}  // namespace saltrune::pod
