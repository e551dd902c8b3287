/*
 * Stands in for the target hooks and the point database, with one shared World behind them so that
 * a test runs in a single thread. A test resets the World, opens a channel, which registers the
 * receive callback, and then feeds bytes or moves time. Delivered bytes wait in a queue until the
 * layer pulls them through the receive hook. Frames sent and values stored are kept for the test
 * to inspect.
 */
#include "fake_target.hpp"

#include <cstdio>
#include <cstring>

namespace fake {

World& w() {
    static World x;
    return x;
}
// Also forgets the receive callback and the timer, so it must come before the channel is opened.
void vReset() { w() = World{}; }

void vDeliver(const Bytes& b) {
    w().rx.insert(w().rx.end(), b.begin(), b.end());
    if (w().recv) w().recv(w().recvParam);
}

// Walks in 10 ms steps and trims the last: 25 ms from 0 visits 10, 20 and 25. Signed differences
// keep the comparisons right when the 32-bit clock wraps.
void vAdvance(uint32_t ms) {
    const uint32_t end = w().ms + ms;
    while (w().ms != end) {
        w().ms += 10;
        if (static_cast<int32_t>(w().ms - end) > 0) w().ms = end;
        if (w().timerArmed && static_cast<int32_t>(w().ms - w().timerAt) >= 0) {
            // Disarmed before the call so that the callback can start the timer again, and that
            // new period may fall due within the same advance.
            w().timerArmed = false;
            w().timer(w().timerParam);
        }
    }
}

void vReqCallback(void*, const MdkRespDesc* r) { w().log.push_back("status " + std::to_string(r->status)); }
void vUnsolCallback(void*, const MdkRespDesc*) { w().log.push_back("unsol"); }

namespace {
std::string sTime(const DkDateTime* t) {
    if (!t) return "";
    return " @" + std::to_string(llDkDateTimeToMs(*t));
}
// Prefixes the kind so the log shows which union member was read: a short float of 1.5 prints as
// f1.5, other types as t, the type number and lval.
std::string sValue(const DkAnalogValue* v) {
    char b[48];
    if (v->type == DK_VALUE_SFLOAT)
        std::snprintf(b, sizeof b, "f%g", static_cast<double>(v->value.fval));
    else
        std::snprintf(b, sizeof b, "t%u:%d", v->type, v->value.lval);
    return b;
}
}  // namespace

}  // namespace fake

using fake::w;

void* dktarg_initChannel(const DkTargConfig*, void* pUser) { return pUser; }
int dktarg_openChannel(void*, DkRecvCallback recv, DkCheckAddrCallback, void* p) {
    w().recv = recv;
    w().recvParam = p;
    return 1;
}
void dktarg_closeChannel(void*) {}
uint32_t dktarg_getTransmitReady(void*) { return 0; }
int dktarg_transmit(void*, const uint8_t* p, uint16_t n) {
    w().sent.emplace_back(p, p + n);
    return 1;
}
// Hands over at most wanted bytes and leaves the rest queued, so a short count just means the
// queue ran dry.
uint16_t dktarg_receive(void*, uint8_t* p, uint16_t wanted, uint32_t, bool* pInter) {
    if (pInter) *pInter = false;
    uint16_t n = 0;
    while (n < wanted && !w().rx.empty()) {
        p[n++] = w().rx.front();
        w().rx.pop_front();
    }
    return n;
}
uint32_t dktarg_getMSTime() { return w().ms; }
void dktarg_getDateTime(DkDateTime* p) { vDkMsToDateTime(w().wallMs + w().ms, *p); }
bool dktarg_setDateTime(const DkDateTime*) {
    ++w().setTimeCalls;
    return false;
}
void dktarg_startTimer(uint32_t ms, DkTimerCallback cb, void* p) {
    w().timer = cb;
    w().timerParam = p;
    // Rounds the period up to whole 10 ms as the real hook does: 25 ms started at 40 falls due at
    // 70.
    w().timerAt = w().ms + (ms + 9) / 10 * 10;
    w().timerArmed = true;
}
void dktarg_cancelTimer() { w().timerArmed = false; }
void dktarg__lockInit(DkLock* l) { l->id = 10; }
// Locking does nothing here, since the World is meant for one thread.
void dktarg__lockSection(DkLock*) {}
void dktarg__unlockSection(DkLock*) {}
void dktarg__lockDelete(DkLock*) {}

void* mdkdata_init(MdkSession*, void* h) { return h; }
void mdkdata_close(void*) {}
void mdkdata_processIIN(MdkSession*, uint16_t* p) {
    char b[32];
    std::snprintf(b, sizeof b, "iin %04X", *p);
    w().log.push_back(b);
}
// The text is what tests compare: an event for point 3 with flags 129 logs "BIE 3 f129", then " @"
// and the milliseconds if a time came with it.
bool mdkdata_storeBinaryInput(void*, uint16_t i, uint8_t f, bool ev, const DkDateTime* t) {
    w().log.push_back(std::string(ev ? "BIE " : "BI ") + std::to_string(i) + " f" + std::to_string(f) + fake::sTime(t));
    return true;
}
bool mdkdata_storeBinaryOutput(void*, uint16_t i, uint8_t f) {
    w().log.push_back("BO " + std::to_string(i) + " f" + std::to_string(f));
    return true;
}
bool mdkdata_storeBinaryCounter(void*, uint16_t i, uint32_t v, uint8_t f, bool ev, const DkDateTime* t) {
    w().log.push_back(std::string(ev ? "CE " : "C ") + std::to_string(i) + " =" + std::to_string(v) + " f" +
                      std::to_string(f) + fake::sTime(t));
    return true;
}
bool mdkdata_storeFrozenCounter(void*, uint16_t i, uint32_t v, uint8_t f, bool ev, const DkDateTime* t) {
    w().log.push_back(std::string(ev ? "FCE " : "FC ") + std::to_string(i) + " =" + std::to_string(v) + " f" +
                      std::to_string(f) + fake::sTime(t));
    return true;
}
bool mdkdata_storeAnalogInput(void*, uint16_t i, const DkAnalogValue* v, uint8_t f, bool ev, const DkDateTime* t) {
    w().log.push_back(std::string(ev ? "AIE " : "AI ") + std::to_string(i) + " " + fake::sValue(v) + " f" +
                      std::to_string(f) + fake::sTime(t));
    return true;
}
bool mdkdata_storeAnalogOutput(void*, uint16_t i, const DkAnalogValue* v, uint8_t f) {
    w().log.push_back("AO " + std::to_string(i) + " " + fake::sValue(v) + " f" + std::to_string(f));
    return true;
}
