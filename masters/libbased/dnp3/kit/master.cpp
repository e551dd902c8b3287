// The master's channel, sessions and requests. One request is on the wire
// per channel at a time; automatic requests go in front of the waiting
// user requests. All state changes happen under the channel lock.
#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "dnpkit.hpp"
#include "frames.hpp"

using namespace dnpkit;

struct DkAppl {
    int iChannels = 0;
};

namespace {

// The values index MdkSession::bAutoQueued, which has 8 places; keep the two in step when adding
// one.
enum class Auto : uint8_t { None, ClearRestart, Integrity, EnableUnsol, DisableUnsol, TimeSync, EventPoll };

// What a request does, step by step (time syncs take two steps).
enum class Kind : uint8_t { Plain, SyncWrite, SyncRecord, SyncDelay };

}  // namespace

// Lives on the heap. It belongs to the channel's queue or its pActive until vFinish deletes it, so
// the pointer a caller gets from a mdkreq_* call is good only until its final callback returns.
struct MdkRequest {
    MdkSession* s = nullptr;
    MdkReqDesc desc;
    Auto autoKind = Auto::None;
    Kind kind = Kind::Plain;
    uint8_t fc = 0;
    std::vector<uint8_t> objects;
    int step = 0;
    // The sequence number the request went out with; the first fragment of the response must carry
    // it. expectSeq is the number wanted of the fragment after that.
    uint8_t seq = 0;
    uint8_t expectSeq = 0;
    bool bFirstSeen = false;
    // A millisecond tick, not wall-clock time; compare it through bDue, which copes with the tick
    // wrapping.
    uint32_t deadline = 0;
    // Commands: echoes wanted and what came.
    size_t uEchoWanted = 0;
    size_t uEchoes = 0;
    bool bBadEcho = false;
    // Time syncs.
    int64_t llSentMs = 0;     // wall clock at the record-current-time request
    uint32_t ulSentTick = 0;  // ms tick at the delay-measure request
    uint32_t ulTurnaround = 0;
    uint16_t iin = 0;
};

// Owned by its channel. Requests hold raw pointers to it, and the channel frees it only when it
// closes.
struct MdkSession {
    DkChannel* ch = nullptr;
    MdkSesnConfig cfg;
    void* pDb = nullptr;
    MdkUnsolCallback unsol = nullptr;
    void* pUnsolParam = nullptr;
    TransportRx trx;
    uint8_t appSeq = 0;
    uint8_t tpSeq = 0;
    // The IIN of the last fragment taken; the next one is compared with it to see the local bit go
    // off.
    uint16_t iin = 0;
    // Tick of the last frame received or fragment sent. The link-status period runs from here, so
    // traffic in either direction puts the request off.
    uint32_t lastSeen = 0;
    // Set while an automatic request of that kind waits or is active, which keeps a repeated IIN
    // bit from queuing it twice.
    bool bAutoQueued[8] = {};
    // The last unsolicited fragment taken, sequence number included: an
    // outstation whose confirm was lost sends it again.
    std::vector<uint8_t> lastUnsol;
};

struct DkChannel {
    DkAppl* pAppl = nullptr;
    DkChnlConfig cfg;
    DkLinkConfig link;
    void* pTarg = nullptr;
    DkLock lock;
    LinkRx rx;
    // Held by pointer, so a session keeps its address when the vector grows.
    std::vector<std::unique_ptr<MdkSession>> sessions;
    std::deque<MdkRequest*> queue;
    // The one request on the wire. It has left the queue, so code that drops requests must deal
    // with both.
    MdkRequest* pActive = nullptr;
};

namespace {

class Guard {
public:
    explicit Guard(DkChannel* c) : c_(c) { dktarg__lockSection(&c_->lock); }
    ~Guard() { dktarg__unlockSection(&c_->lock); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

private:
    DkChannel* c_;
};

// The signed difference stays right when the tick wraps, as long as the two are less than 2^31 ms
// apart. With now 5 and at 0xFFFFFFF0 the difference is 21, so it is due.
bool bDue(uint32_t now, uint32_t at) { return static_cast<int32_t>(now - at) >= 0; }

int64_t llNowMs() {
    DkDateTime t;
    dktarg_getDateTime(&t);
    return llDkDateTimeToMs(t);
}

void vPut48(std::vector<uint8_t>& v, int64_t ms) {
    const uint64_t u = static_cast<uint64_t>(ms);
    // Low byte first, the order in which the object parser reads a 48-bit time.
    for (int i = 0; i < 6; ++i) v.push_back(static_cast<uint8_t>(u >> (8 * i)));
}
void vPut16(std::vector<uint8_t>& v, uint16_t w) {
    v.push_back(static_cast<uint8_t>(w));
    v.push_back(static_cast<uint8_t>(w >> 8));
}
void vPut32(std::vector<uint8_t>& v, uint32_t u) {
    vPut16(v, static_cast<uint16_t>(u));
    vPut16(v, static_cast<uint16_t>(u >> 16));
}

// Class data objects (qualifier 6): the event classes, then class 0 when asked.
std::vector<uint8_t> xClassObjects(bool bStatic) {
    std::vector<uint8_t> v{60, 2, 0x06, 60, 3, 0x06, 60, 4, 0x06};
    if (bStatic) v.insert(v.end(), {60, 1, 0x06});
    return v;
}

void vSendFrame(DkChannel* ch, uint8_t ctrl, uint16_t dest, uint16_t src, const uint8_t* p, size_t n) {
    uint8_t frame[LINK_MAX_FRAME];
    const size_t len = uBuildFrame(ctrl, dest, src, p, n, frame);
    dktarg_getTransmitReady(ch->pTarg);
    dktarg_transmit(ch->pTarg, frame, static_cast<uint16_t>(len));
}

// A whole fragment as transport segments in unconfirmed user-data frames.
void vSendFragment(MdkSession* s, const std::vector<uint8_t>& frag) {
    DkChannel* ch = s->ch;
    // One byte of each frame goes to the transport header, so 250 leaves 249. dkchnl_openChannel
    // keeps the setting at 2 or more; with 1 the loop would never advance.
    const size_t per = std::min<size_t>(ch->link.wMaxTxFrameUser, LINK_MAX_USER) - 1;
    size_t pos = 0;
    do {
        const size_t n = std::min(per, frag.size() - pos);
        uint8_t seg[LINK_MAX_USER];
        // 600 bytes go out as 249, 249 and 102, with the first flag on the first segment and the
        // final flag on the last. The sequence number runs on from fragment to fragment.
        seg[0] = static_cast<uint8_t>((pos == 0 ? TP_FIR : 0) | (pos + n >= frag.size() ? TP_FIN : 0) |
                                      (s->tpSeq & TP_SEQ));
        s->tpSeq = static_cast<uint8_t>((s->tpSeq + 1) & TP_SEQ);
        std::memcpy(seg + 1, frag.data() + pos, n);
        vSendFrame(ch, LINK_DIR | LINK_PRM | LPRI_UNCONFIRMED_DATA, s->cfg.destination, s->cfg.source, seg, n + 1);
        pos += n;
    } while (pos < frag.size());
    s->lastSeen = dktarg_getMSTime();
}

void vConfirm(MdkSession* s, uint8_t seq, bool bUnsol) {
    // A confirm repeats the number of the fragment it answers and takes none from appSeq, so the
    // numbering of requests is not disturbed.
    const std::vector<uint8_t> frag{static_cast<uint8_t>(AC_FIR | AC_FIN | (bUnsol ? AC_UNS : 0) | (seq & AC_SEQ)),
                                    MDK_FC_CONFIRM};
    vSendFragment(s, frag);
}

uint32_t ulTimeoutOf(const MdkRequest* r) {
    // The request's own timeout comes first, then the session's, then 5000 ms. The channel's limit
    // cuts the result, so 90000 under a limit of 60000 becomes 60000; a limit of 0 cuts nothing.
    uint32_t t = r->desc.responseTimeout ? r->desc.responseTimeout : r->s->cfg.defaultResponseTimeout;
    if (t == 0) t = 5000;
    const uint32_t cap = r->s->ch->cfg.ulChannelResponseTimeout;
    return cap && t > cap ? cap : t;
}

// Builds the step's function and objects and puts it on the wire.
void vSendStep(MdkRequest* r) {
    // For time syncs the function code is chosen here by kind and step, and the one stored in the
    // request is not used.
    MdkSession* s = r->s;
    std::vector<uint8_t> objects;
    uint8_t fc = r->fc;
    switch (r->kind) {
    case Kind::Plain: objects = r->objects; break;
    case Kind::SyncWrite:
        fc = MDK_FC_WRITE;
        // One g50v1 object with a one-byte count of 1, followed by the time.
        objects = {50, 1, 0x07, 1};
        vPut48(objects, llNowMs());
        break;
    case Kind::SyncRecord:
        if (r->step == 0) {
            fc = MDK_FC_RECORD_TIME;
            // Kept for step 1, which writes this instant and not the time at which the write is
            // sent: the outstation noted its own clock when it received the request.
            r->llSentMs = llNowMs();
        } else {
            fc = MDK_FC_WRITE;
            objects = {50, 3, 0x07, 1};
            vPut48(objects, r->llSentMs);
        }
        break;
    case Kind::SyncDelay:
        if (r->step == 0) {
            fc = MDK_FC_DELAY_MEASURE;
            r->ulSentTick = dktarg_getMSTime();
        } else {
            // What is left of the round trip without the outstation's own turnaround is taken as
            // two equal ways. A round trip of 120 ms with a turnaround of 40 adds 40 ms to the
            // time written; a turnaround as long as the round trip adds nothing.
            const uint32_t rtt = dktarg_getMSTime() - r->ulSentTick;
            const uint32_t delay = rtt > r->ulTurnaround ? (rtt - r->ulTurnaround) / 2 : 0;
            fc = MDK_FC_WRITE;
            objects = {50, 1, 0x07, 1};
            vPut48(objects, llNowMs() + delay);
        }
        break;
    }
    // Each step takes a fresh number, modulo 16, so a late answer to the step before does not
    // match.
    r->seq = static_cast<uint8_t>(s->appSeq & AC_SEQ);
    s->appSeq = static_cast<uint8_t>((s->appSeq + 1) & AC_SEQ);
    // Until a first fragment with the new number arrives, continuation fragments are refused.
    r->bFirstSeen = false;
    std::vector<uint8_t> frag{static_cast<uint8_t>(AC_FIR | AC_FIN | r->seq), fc};
    frag.insert(frag.end(), objects.begin(), objects.end());
    r->deadline = dktarg_getMSTime() + ulTimeoutOf(r);
    // Takes the tick again right before sending, so that building the request does not count as
    // line time.
    if (r->kind == Kind::SyncDelay && r->step == 0) r->ulSentTick = dktarg_getMSTime();
    vSendFragment(s, frag);
}

void vTimerCallback(void* p);

// Sets the timer for whichever comes first, the active request's deadline or a session's
// link-status time. Run it after a change to any of these; vKick does so as its last step.
void vArm(DkChannel* ch) {
    const uint32_t now = dktarg_getMSTime();
    bool bAny = false;
    uint32_t wait = 0xFFFFFFFFu;
    if (ch->pActive) {
        // A time already past must give 0; the bare unsigned difference would wrap to a wait of
        // weeks.
        const uint32_t left = bDue(now, ch->pActive->deadline) ? 0 : ch->pActive->deadline - now;
        wait = left;
        bAny = true;
    }
    for (auto& s : ch->sessions) {
        if (!s->cfg.active || s->cfg.linkStatusPeriod == 0) continue;
        const uint32_t at = s->lastSeen + s->cfg.linkStatusPeriod;
        const uint32_t left = bDue(now, at) ? 0 : at - now;
        wait = std::min(wait, left);
        bAny = true;
    }
    if (bAny)
        dktarg_startTimer(wait, vTimerCallback, ch);
    else
        dktarg_cancelTimer();
}

// Sends the next waiting request if none is active. Code that queues or finishes requests must see
// to it that this runs afterwards, or the queue stands still.
void vKick(DkChannel* ch) {
    if (!ch->pActive && !ch->queue.empty()) {
        ch->pActive = ch->queue.front();
        ch->queue.pop_front();
        vSendStep(ch->pActive);
    }
    vArm(ch);
}

void vFinish(DkChannel* ch, MdkRequest* r, int status) {
    // Cleared before the callback runs, so a request the callback makes can be sent at once. The
    // channel lock is held during the callback.
    if (ch->pActive == r) ch->pActive = nullptr;
    if (r->autoKind != Auto::None) r->s->bAutoQueued[static_cast<int>(r->autoKind)] = false;
    MdkRespDesc resp;
    resp.status = status;
    resp.iin = r->iin;
    resp.pRequest = r;
    if (r->desc.pUserCallback) r->desc.pUserCallback(r->desc.pUserCallbackParam, &resp);
    // The response record points at r, so the callback must not keep that pointer.
    delete r;
}

MdkRequest* pNew(MdkReqDesc* d) {
    if (!d || !d->pSession) return nullptr;
    auto* r = new MdkRequest;
    r->s = d->pSession;
    // The descriptor is copied, so the caller's own need not outlive the call. The new request is
    // not queued yet and may simply be deleted if its objects turn out wrong.
    r->desc = *d;
    return r;
}

MdkRequest* pStart(MdkRequest* r) {
    DkChannel* ch = r->s->ch;
    Guard g(ch);
    // From here the channel owns the request. On an idle channel vKick sends it on the caller's
    // thread before this returns.
    ch->queue.push_back(r);
    vKick(ch);
    return r;
}

void vQueueAuto(MdkSession* s, Auto a, Kind k, uint8_t fc, std::vector<uint8_t> objects, bool bFront) {
    if (s->bAutoQueued[static_cast<int>(a)]) return;
    s->bAutoQueued[static_cast<int>(a)] = true;
    auto* r = new MdkRequest;
    r->s = s;
    // Leaves the user callback null, so an automatic request ends without telling anyone.
    mdkreq_initReqDesc(&r->desc, s);
    r->autoKind = a;
    r->kind = k;
    r->fc = fc;
    r->objects = std::move(objects);
    if (bFront)
        s->ch->queue.push_front(r);
    else
        s->ch->queue.push_back(r);
}

// The automatic requests the IIN of a response asks for. Automatic
// requests run before the waiting user requests, in this order.
void vAutoRequests(MdkSession* s, uint16_t iin, uint16_t prev) {
    const uint16_t m = s->cfg.autoRequestMask;
    // The waiting requests are set aside and put back at the end, so what is queued in between
    // lands in front of them. The request on the wire is not touched.
    std::vector<MdkRequest*> before(s->ch->queue.begin(), s->ch->queue.end());
    s->ch->queue.clear();
    if (iin & IIN_RESTART) {
        // Writes 0 to IIN bit 7 alone, as g80v1 with the range 7 to 7; that bit is IIN_RESTART.
        if (m & MDK_AUTO_CLEAR_RESTART) vQueueAuto(s, Auto::ClearRestart, Kind::Plain, MDK_FC_WRITE, {80, 1, 0x00, 7, 7, 0x00}, false);
        if (m & MDK_AUTO_DISABLE_UNSOL) vQueueAuto(s, Auto::DisableUnsol, Kind::Plain, MDK_FC_DISABLE_UNSOL, xClassObjects(false), false);
        if (m & MDK_AUTO_INTEGRITY_RESTART) vQueueAuto(s, Auto::Integrity, Kind::Plain, MDK_FC_READ, xClassObjects(true), false);
        if (m & MDK_AUTO_ENABLE_UNSOL) vQueueAuto(s, Auto::EnableUnsol, Kind::Plain, MDK_FC_ENABLE_UNSOL, xClassObjects(false), false);
    }
    // Restart, overflow and the end of local mode share one Integrity place, so when several come
    // together a single poll is queued.
    if ((iin & IIN_OVERFLOW) && (m & MDK_AUTO_INTEGRITY_OVERFLOW))
        vQueueAuto(s, Auto::Integrity, Kind::Plain, MDK_FC_READ, xClassObjects(true), false);
    // Acts on the change from set to clear, which is why the caller passes the IIN of the fragment
    // before.
    if ((prev & IIN_LOCAL) && !(iin & IIN_LOCAL) && (m & MDK_AUTO_INTEGRITY_LOCAL))
        vQueueAuto(s, Auto::Integrity, Kind::Plain, MDK_FC_READ, xClassObjects(true), false);
    if ((iin & IIN_NEED_TIME) && (m & MDK_AUTO_TIME_SYNC))
        vQueueAuto(s, Auto::TimeSync, (m & MDK_AUTO_DELAY_MEASURE) ? Kind::SyncDelay : Kind::SyncWrite, MDK_FC_WRITE, {},
                   false);
    // An integrity poll asks for the event classes as well, so a separate event poll is left out
    // while one is pending.
    if ((iin & (IIN_CLASS1 | IIN_CLASS2 | IIN_CLASS3)) && (m & MDK_AUTO_EVENT_POLL) &&
        !s->bAutoQueued[static_cast<int>(Auto::Integrity)])
        vQueueAuto(s, Auto::EventPoll, Kind::Plain, MDK_FC_READ, xClassObjects(false), false);
    s->ch->queue.insert(s->ch->queue.end(), before.begin(), before.end());
}

// Hands the parsed points to the database hooks.
class StoreSink : public PointSink {
public:
    // r is null for unsolicited data; echoes and delay objects are then ignored, while points are
    // stored just the same.
    StoreSink(MdkSession* s, MdkRequest* r) : h_(s->pDb), r_(r) {}
    // t is null when the object carried no usable time. Otherwise it points at a local of the
    // parser and is good only during the call.
    void vBinaryInput(uint16_t i, uint8_t f, bool ev, const DkDateTime* t) override {
        mdkdata_storeBinaryInput(h_, i, f, ev, t);
    }
    void vBinaryOutput(uint16_t i, uint8_t f) override { mdkdata_storeBinaryOutput(h_, i, f); }
    void vCounter(uint16_t i, uint32_t v, uint8_t f, bool ev, const DkDateTime* t) override {
        mdkdata_storeBinaryCounter(h_, i, v, f, ev, t);
    }
    void vFrozenCounter(uint16_t i, uint32_t v, uint8_t f, bool ev, const DkDateTime* t) override {
        mdkdata_storeFrozenCounter(h_, i, v, f, ev, t);
    }
    void vAnalogInput(uint16_t i, const DkAnalogValue& v, uint8_t f, bool ev, const DkDateTime* t) override {
        mdkdata_storeAnalogInput(h_, i, &v, f, ev, t);
    }
    void vAnalogOutput(uint16_t i, const DkAnalogValue& v, uint8_t f) override {
        mdkdata_storeAnalogOutput(h_, i, &v, f);
    }
    void vCrobEcho(uint16_t, const MdkCrob&, uint8_t st) override { vEcho(st); }
    void vAnalogEcho(uint16_t, uint8_t, const DkAnalogValue&, uint8_t st) override { vEcho(st); }
    void vDelay(uint32_t ms) override {
        // Step 1 of a delay-measuring time sync takes this off the round trip.
        if (r_) r_->ulTurnaround = ms;
    }

private:
    void vEcho(uint8_t st) {
        if (!r_) return;
        // vOnResponse compares the count with the number of commands sent; a single status other
        // than 0 marks the whole request.
        ++r_->uEchoes;
        if (st != 0) r_->bBadEcho = true;
    }
    void* h_;
    MdkRequest* r_;
};

void vOnUnsolicited(MdkSession* s, const std::vector<uint8_t>& frag) {
    const uint8_t ac = frag[0];
    // Confirmed before the check for a repeat, since the outstation sends again for want of a
    // confirm. The control and IIN bytes can be read freely because vOnFrame drops fragments under
    // four bytes.
    if (ac & AC_CON) vConfirm(s, ac & AC_SEQ, true);
    // A repeat (same sequence number, same bytes) is confirmed again and
    // discarded: its points were stored the first time.
    if (frag == s->lastUnsol) return;
    s->lastUnsol = frag;
    const uint16_t prev = s->iin;
    uint16_t iin = static_cast<uint16_t>(frag[2] | (frag[3] << 8));
    s->iin = iin;
    // The hook gets a local copy; the session's IIN, used for the callback and the automatic
    // requests, keeps the bits as received.
    mdkdata_processIIN(s, &iin);
    StoreSink sink(s, nullptr);
    iParseObjects(frag.data() + 4, frag.size() - 4, sink);
    if (s->unsol) {
        MdkRespDesc resp;
        resp.status = MDK_STATUS_SUCCESS;
        resp.iin = s->iin;
        s->unsol(s->pUnsolParam, &resp);
    }
    // Only queues. The requests go out through the vKick at the end of vRecvCallback, once no
    // request is active.
    vAutoRequests(s, s->iin, prev);
}

void vOnResponse(MdkSession* s, const std::vector<uint8_t>& frag) {
    DkChannel* ch = s->ch;
    MdkRequest* r = ch->pActive;
    const uint8_t ac = frag[0];
    const uint8_t seq = ac & AC_SEQ;
    if (!r || r->s != s) return;  // nothing asked of this outstation
    // A first fragment must carry the request's number and later ones must follow without a gap,
    // so a request sent as 14 is answered by 14, 15, 0. Anything else is dropped here, before it
    // is confirmed or stored.
    if (ac & AC_FIR) {
        if (seq != r->seq) return;
    } else if (!r->bFirstSeen || seq != r->expectSeq) {
        return;
    }
    r->bFirstSeen = true;
    r->expectSeq = static_cast<uint8_t>((seq + 1) & AC_SEQ);
    if (ac & AC_CON) vConfirm(s, seq, false);
    const uint16_t prev = s->iin;
    uint16_t iin = static_cast<uint16_t>(frag[2] | (frag[3] << 8));
    // The session and the request keep the IIN as received. The hook gets the address of the local
    // iin, and the status further down is judged from that, so bits the hook changes there count.
    s->iin = iin;
    r->iin = iin;
    const bool bUser = r->autoKind == Auto::None;
    // A user request's points are flushed by its completion; an automatic
    // one has no completion, so the IIN write behind its points flushes them.
    if (bUser) mdkdata_processIIN(s, &iin);
    StoreSink sink(s, r);
    const int parsed = iParseObjects(frag.data() + 4, frag.size() - 4, sink);
    if (!bUser) mdkdata_processIIN(s, &iin);
    if (!(ac & AC_FIN)) {
        if (r->desc.pUserCallback) {
            MdkRespDesc resp;
            resp.status = MDK_STATUS_INTERMEDIATE;
            resp.iin = iin;
            resp.pRequest = r;
            r->desc.pUserCallback(r->desc.pUserCallbackParam, &resp);
        }
        // Each fragment starts the timeout anew, so it limits the wait for the next fragment and
        // not the length of the whole response.
        r->deadline = dktarg_getMSTime() + ulTimeoutOf(r);
        vArm(ch);
        return;
    }
    int status = MDK_STATUS_SUCCESS;
    // The first cause that applies wins: an IIN error, then a bad echo status, then missing echoes
    // or unreadable objects. Three commands with two good echoes and no IIN error end as a
    // mismatch.
    if (iin & IIN_REQUEST_ERRORS)
        status = MDK_STATUS_IIN;
    else if (r->bBadEcho)
        status = MDK_STATUS_STATUS_CODE;
    else if (r->uEchoes < r->uEchoWanted || parsed < 0)
        status = MDK_STATUS_MISMATCH;
    // The same request stays active for its second step, so no other request can come between the
    // measurement and the write. A failed first step ends the request without writing the time.
    const bool bTwoSteps = r->kind == Kind::SyncRecord || r->kind == Kind::SyncDelay;
    if (status == MDK_STATUS_SUCCESS && bTwoSteps && r->step == 0) {
        r->step = 1;
        vSendStep(r);
        vAutoRequests(s, iin, prev);
        vArm(ch);
        return;
    }
    // Deletes r, so only the session is used afterwards. It also frees the request's place in
    // bAutoQueued, which must happen before vAutoRequests: if class bits are still set after an
    // event poll, the next poll can then be queued.
    vFinish(ch, r, status);
    vAutoRequests(s, s->iin, prev);
    vKick(ch);
}

MdkSession* pSessionOf(DkChannel* ch, uint16_t src, uint16_t dest) {
    // The addresses are seen from the other side: the outstation's source is the session's
    // destination. Both must match, as one channel can carry several sessions.
    for (auto& s : ch->sessions)
        if (s->cfg.destination == src && s->cfg.source == dest) return s.get();
    return nullptr;
}

void vOnFrame(DkChannel* ch, const LinkFrame& f) {
    if (f.ctrl & LINK_DIR) return;  // a master's frame, not an outstation's
    MdkSession* s = pSessionOf(ch, f.src, f.dest);
    if (!s) return;
    // Any frame from the outstation counts as a sign of life, including a link-status answer,
    // which has no other effect.
    s->lastSeen = dktarg_getMSTime();
    if (!(f.ctrl & LINK_PRM)) return;  // answers to our link-status requests
    const uint8_t fn = f.ctrl & 0x0F;
    bool bData = false;
    switch (fn) {
    case LPRI_RESET_LINK:
    // Link replies go back with the frame's two addresses swapped and without the primary bit.
    case LPRI_TEST_LINK: vSendFrame(ch, LINK_DIR | LSEC_ACK, f.src, f.dest, nullptr, 0); break;
    case LPRI_LINK_STATUS: vSendFrame(ch, LINK_DIR | LSEC_LINK_STATUS, f.src, f.dest, nullptr, 0); break;
    case LPRI_CONFIRMED_DATA:
        vSendFrame(ch, LINK_DIR | LSEC_ACK, f.src, f.dest, nullptr, 0);
        bData = true;
        break;
    case LPRI_UNCONFIRMED_DATA: bData = true; break;
    default: vSendFrame(ch, LINK_DIR | LSEC_NOT_SUPPORTED, f.src, f.dest, nullptr, 0); break;
    }
    if (!bData || f.nUser == 0) return;
    std::vector<uint8_t> frag;
    if (!s->trx.bPush(f.user, f.nUser, frag)) return;
    // Control, function and two IIN bytes; both handlers read them without a check of their own.
    if (frag.size() < 4) return;
    if (frag[1] == MDK_FC_UNSOLICITED)
        vOnUnsolicited(s, frag);
    else if (frag[1] == MDK_FC_RESPONSE)
        vOnResponse(s, frag);
}

void vRecvCallback(void* p) {
    auto* ch = static_cast<DkChannel*>(p);
    Guard g(ch);
    uint8_t buf[LINK_MAX_FRAME];
    // Limits the passes of one call, so a line that never falls silent cannot hold the channel
    // lock for good.
    for (int guard = 0; guard < 4096; ++guard) {
        const size_t want = ch->rx.uWant();
        bool bInter = false;
        const uint16_t n = dktarg_receive(ch->pTarg, buf, static_cast<uint16_t>(want), 0, &bInter);
        if (n == 0) {
            // A gap inside a frame means its rest is not coming, so the partial frame is dropped
            // and the next byte is taken as a new beginning.
            if (bInter) ch->rx.vReset();
            break;
        }
        size_t pos = 0;
        while (pos < n) {
            LinkFrame f;
            size_t used = 0;
            const bool bFrame = ch->rx.bPush(buf + pos, n - pos, &used, f);
            pos += used;
            if (bFrame) vOnFrame(ch, f);
            // Stops the inner loop should a call take nothing, as pos would then no longer move.
            if (used == 0) break;
        }
    }
    vKick(ch);
}

bool bCheckAddress(void* p, uint16_t w) {
    auto* ch = static_cast<DkChannel*>(p);
    for (auto& s : ch->sessions)
        if (s->cfg.destination == w) return true;
    return false;
}

void vTimerCallback(void* p) {
    auto* ch = static_cast<DkChannel*>(p);
    Guard g(ch);
    const uint32_t now = dktarg_getMSTime();
    // Only the active request has a running deadline; waiting ones get theirs in vSendStep when
    // they are sent.
    if (ch->pActive && bDue(now, ch->pActive->deadline)) vFinish(ch, ch->pActive, MDK_STATUS_TIMEOUT);
    for (auto& s : ch->sessions) {
        if (!s->cfg.active || s->cfg.linkStatusPeriod == 0) continue;
        if (bDue(now, s->lastSeen + s->cfg.linkStatusPeriod)) {
            vSendFrame(ch, LINK_DIR | LINK_PRM | LPRI_LINK_STATUS, s->cfg.destination, s->cfg.source, nullptr, 0);
            // Set by hand because vSendFrame does not do it. Otherwise the session would stay due,
            // and vArm would set a wait of 0 again and again while the outstation is silent.
            s->lastSeen = now;
        }
    }
    vKick(ch);
}

}  // namespace

// ------------------------------------------------------------ the calls
void dktimer_initialize() {}

DkAppl* dkappl_initApplication() { return new DkAppl; }

void dkchnl_initConfig(DkChnlConfig* pChnl, DkTprtConfig* pTprt, DkLinkConfig* pLink, DkPhysConfig* pPhys) {
    if (pChnl) *pChnl = DkChnlConfig{};
    if (pTprt) *pTprt = DkTprtConfig{};
    if (pLink) *pLink = DkLinkConfig{};
    if (pPhys) *pPhys = DkPhysConfig{};
}

DkChannel* dkchnl_openChannel(DkAppl* pAppl, const DkChnlConfig* pChnl, const DkTprtConfig*, const DkLinkConfig* pLink,
                              const DkPhysConfig*, void* pUserConfig, DkTargConfig* pTarg) {
    auto* ch = new DkChannel;
    ch->pAppl = pAppl;
    if (pChnl) ch->cfg = *pChnl;
    if (pLink) ch->link = *pLink;
    // vSendFragment relies on this range: it needs room for one byte behind the transport header
    // and no more than a frame can hold. A value outside becomes 250.
    if (ch->link.wMaxTxFrameUser < 2 || ch->link.wMaxTxFrameUser > LINK_MAX_USER) ch->link.wMaxTxFrameUser = LINK_MAX_USER;
    // The lock and the target context must be ready before the channel opens, because that call
    // hands out vRecvCallback, which uses both.
    dktarg__lockInit(&ch->lock);
    ch->pTarg = dktarg_initChannel(pTarg, pUserConfig);
    if (!dktarg_openChannel(ch->pTarg, vRecvCallback, bCheckAddress, ch)) {
        dktarg__lockDelete(&ch->lock);
        delete ch;
        return nullptr;
    }
    if (pAppl) ++pAppl->iChannels;
    return ch;
}

void dkchnl_closeChannel(DkChannel* ch) {
    if (!ch) return;
    {
        Guard g(ch);
        dktarg_cancelTimer();
        // Waiting and active requests are deleted without a callback. After this call the caller's
        // request and session pointers are dead.
        for (auto* r : ch->queue) delete r;
        ch->queue.clear();
        delete ch->pActive;
        ch->pActive = nullptr;
        for (auto& s : ch->sessions) mdkdata_close(s->pDb);
        dktarg_closeChannel(ch->pTarg);
    }
    // The inner block has ended, so the guard has released the lock before it is deleted.
    dktarg__lockDelete(&ch->lock);
    delete ch;
}

void mdksesn_initConfig(MdkSesnConfig* p) {
    if (p) *p = MdkSesnConfig{};
}

MdkSession* mdksesn_openSession(DkChannel* ch, const MdkSesnConfig* pConfig, void* pUserHandle) {
    if (!ch || !pConfig) return nullptr;
    Guard g(ch);
    auto s = std::make_unique<MdkSession>();
    s->ch = ch;
    s->cfg = *pConfig;
    // Replaces the default reassembly buffer with one that is limited by the channel's receive
    // fragment size.
    s->trx = TransportRx(ch->cfg.wMaxRxFragSize);
    // Starts the silence period now, so the first link-status request waits a full period.
    s->lastSeen = dktarg_getMSTime();
    s->pDb = mdkdata_init(s.get(), pUserHandle);
    ch->sessions.push_back(std::move(s));
    vArm(ch);
    return ch->sessions.back().get();
}

void mdksesn_setUnsolUserCallback(MdkSession* s, MdkUnsolCallback cb, void* pParam) {
    if (!s) return;
    Guard g(s->ch);
    // Callback and parameter change together under the lock, so the receive thread cannot see one
    // without the other.
    s->unsol = cb;
    s->pUnsolParam = pParam;
}

void mdkreq_initReqDesc(MdkReqDesc* d, MdkSession* s) {
    if (!d) return;
    *d = MdkReqDesc{};
    d->pSession = s;
    // Preset so that the caller can adjust it; a 0 put here later falls back to the session's
    // default in ulTimeoutOf.
    if (s) d->responseTimeout = s->cfg.defaultResponseTimeout;
}

namespace {
// Object header with the range of a read or freeze; false for a qualifier
// this layer does not send.
bool bRange(std::vector<uint8_t>& v, uint8_t g, uint8_t var, uint8_t q, uint16_t start, uint16_t stop) {
    v.insert(v.end(), {g, var, q});
    switch (q) {
    case 0x00:
        // This form sends each end of the range in one byte, so a larger index is refused, not
        // cut.
        if (start > 255 || stop > 255 || start > stop) return false;
        v.push_back(static_cast<uint8_t>(start));
        v.push_back(static_cast<uint8_t>(stop));
        return true;
    case 0x01:
        if (start > stop) return false;
        vPut16(v, start);
        vPut16(v, stop);
        return true;
    case 0x06: return true;
    case 0x07:
        if (stop > 255) return false;
        v.push_back(static_cast<uint8_t>(stop));
        return true;
    case 0x08: vPut16(v, stop); return true;
    default: return false;
    }
}
}  // namespace

MdkRequest* mdkreq_readGroup(MdkReqDesc* d, uint8_t group, uint8_t variation, uint8_t qualifier, uint16_t start,
                             uint16_t stop) {
    MdkRequest* r = pNew(d);
    if (!r) return nullptr;
    r->fc = MDK_FC_READ;
    // The request has not been queued, so it can be deleted without the lock. A null result means
    // the callback will not run.
    if (!bRange(r->objects, group, variation, qualifier, start, stop)) {
        delete r;
        return nullptr;
    }
    return pStart(r);
}

MdkRequest* mdkreq_freezeCounters(MdkReqDesc* d, bool bClear, uint8_t group, uint8_t variation, uint8_t qualifier,
                                  uint16_t start, uint16_t stop) {
    MdkRequest* r = pNew(d);
    if (!r) return nullptr;
    // No echoes are asked for, so a response without any objects completes the freeze
    // successfully.
    r->fc = bClear ? MDK_FC_FRZ_CLEAR : MDK_FC_FRZ;
    if (!bRange(r->objects, group, variation, qualifier, start, stop)) {
        delete r;
        return nullptr;
    }
    return pStart(r);
}

MdkRequest* mdkreq_timeSync(MdkReqDesc* d, int mode) {
    if (mode != MDK_SYNC_WRITE && mode != MDK_SYNC_RECORD_TIME) return nullptr;
    MdkRequest* r = pNew(d);
    if (!r) return nullptr;
    // The function code stays unset; vSendStep picks it for each step when sending.
    r->kind = mode == MDK_SYNC_WRITE ? Kind::SyncWrite : Kind::SyncRecord;
    return pStart(r);
}

namespace {
bool bCommandHeader(MdkRequest* r, uint8_t function, uint8_t g, uint8_t v, uint8_t q, size_t n) {
    // Qualifier 0x17 has one byte each for the count and the indexes, 0x28 two. An empty command
    // is refused, as it would have no echo to judge.
    if (n == 0 || (q != 0x17 && q != 0x28) || (q == 0x17 && n > 255) || n > 0xFFFF) return false;
    if (function != MDK_FC_DIRECT_OP) return false;  // direct operate only
    r->fc = function;
    // Three relay blocks with qualifier 0x28 give the header bytes 12, 1, 0x28, 3, 0.
    r->objects = {g, v, q};
    if (q == 0x17)
        r->objects.push_back(static_cast<uint8_t>(n));
    else
        vPut16(r->objects, static_cast<uint16_t>(n));
    r->uEchoWanted = n;
    return true;
}
void vIndex(std::vector<uint8_t>& v, uint8_t q, uint16_t i) {
    // Keeps only the low byte with 0x17; both callers refuse point numbers above 255.
    if (q == 0x17)
        v.push_back(static_cast<uint8_t>(i));
    else
        vPut16(v, i);
}
}  // namespace

MdkRequest* mdkreq_binaryCommand(MdkReqDesc* d, uint8_t function, uint8_t qualifier, const MdkCrob* p, size_t n) {
    MdkRequest* r = pNew(d);
    if (!r) return nullptr;
    bool ok = p && bCommandHeader(r, function, 12, 1, qualifier, n);
    for (size_t i = 0; ok && i < n; ++i) {
        // The current record is still written, but the loop then ends and the request is deleted
        // below.
        if (qualifier == 0x17 && p[i].pointNumber > 255) ok = false;
        vIndex(r->objects, qualifier, p[i].pointNumber);
        r->objects.push_back(p[i].control);
        r->objects.push_back(p[i].count);
        vPut32(r->objects, p[i].onTime);
        vPut32(r->objects, p[i].offTime);
        // The status byte, sent as 0; the outstation's echo returns its verdict in this place.
        r->objects.push_back(0);
    }
    // The 2 stands for the control and function bytes. With qualifier 0x28 a block takes 13 bytes,
    // so 157 blocks make 2 + 5 + 2041 = 2048 and just fit the default limit.
    if (!ok || r->objects.size() + 2 > r->s->ch->cfg.wMaxTxFragSize) {
        delete r;
        return nullptr;
    }
    return pStart(r);
}

MdkRequest* mdkreq_analogCommand(MdkReqDesc* d, uint8_t function, uint8_t qualifier, uint8_t variation,
                                 const MdkAnalogCmd* p, size_t n) {
    if (variation < 1 || variation > 3) return nullptr;
    MdkRequest* r = pNew(d);
    if (!r) return nullptr;
    bool ok = p && bCommandHeader(r, function, 41, variation, qualifier, n);
    for (size_t i = 0; ok && i < n; ++i) {
        if (qualifier == 0x17 && p[i].pointNumber > 255) ok = false;
        vIndex(r->objects, qualifier, p[i].pointNumber);
        const DkAnalogValue& v = p[i].value;
        int32_t l = v.value.lval;
        // The cast drops the fraction, so 12.9 is sent as 12 in the integer variations.
        if (v.type == DK_VALUE_SFLOAT) l = static_cast<int32_t>(v.value.fval);
        if (variation == 1) vPut32(r->objects, static_cast<uint32_t>(l));
        if (variation == 2) vPut16(r->objects, static_cast<uint16_t>(l));
        if (variation == 3) {
            float f = v.type == DK_VALUE_SFLOAT ? v.value.fval : static_cast<float>(l);
            uint32_t u;
            // Copies the float's bit pattern unchanged; vPut32 then sends it low byte first, so
            // 1.0 goes out as 00 00 80 3F.
            std::memcpy(&u, &f, 4);
            vPut32(r->objects, u);
        }
        r->objects.push_back(0);
    }
    if (!ok || r->objects.size() + 2 > r->s->ch->cfg.wMaxTxFragSize) {
        delete r;
        return nullptr;
    }
    return pStart(r);
}
