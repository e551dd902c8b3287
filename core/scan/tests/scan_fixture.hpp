// A scheduler driven by the test: its clock ticks when the test says, its
// sends land in a list, its name look-ups come from a table.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "scan.hpp"

namespace scantest {

using namespace saltrune::scan;

// Runs a ScanScheduler without real queues or a real clock. A test loads a table and ticks; the
// scheduler's wake-ups land in FakeIo's list, and pump feeds them back through eHandle until none
// is left. Polls met on the way move to the polls list, and the test answers them with good or
// failed, or lets promptMaster do it. Other messages stay in the list for sentTo to find.
inline constexpr int32_t OWN_QID = 100;
inline constexpr int32_t PARENT_QID = 200;
inline constexpr int32_t TASK_QID = 301;
inline constexpr int32_t DBM_QID = 400;
inline constexpr int32_t DIAG_DBM_QID = 500;

// Holds a copy of the message, because the scheduler reuses its single output buffer for the next
// send.
struct Sent {
    int32_t iQid;
    ModuleMessage m;
    size_t uLen;
    int32_t word(int k) const {
        int32_t v;
        std::memcpy(&v, m.abData + 4 * k, 4);
        return v;
    }
};

class FakeIo : public ScanIo {
public:
    std::vector<Sent> sent;
    // Both RTUs share one master queue, so pump can recognise a poll by a single queue number.
    std::map<std::string, int32_t> names{{"Rtu00001", TASK_QID}, {"Rtu00002", TASK_QID}, {"DBM", DBM_QID}};
    std::map<int, int32_t> channels{{7, DIAG_DBM_QID}};
    timeval now{1709618828, 345678};
    bool bFailSend = false;

    int iSend(int32_t q, const ModuleMessage& m, size_t len) override {
        // Wake-ups to the scheduler's own queue still get through, so only sends to others fail
        // and the scan goes on.
        if (bFailSend && q != OWN_QID) return -1;
        sent.push_back(Sent{q, m, len});
        return 0;
    }
    std::vector<std::string> asked;
    int32_t iFindLocal(int32_t, const char* s) override {
        asked.push_back(s);
        auto it = names.find(s);
        return it == names.end() ? -1 : it->second;
    }
    int32_t iFindChannel(int ch, const char*) override {
        auto it = channels.find(ch);
        return it == channels.end() ? -1 : it->second;
    }
    bool bTimeOfDay(timeval& tv) override {
        tv = now;
        return true;
    }
    std::set<int32_t> gone;  // queues of masters that were killed
    bool bTaskGone(int32_t q) override { return gone.count(q) != 0; }
};

struct PollSeen {
    uint16_t uRtu, uPoll;
    uint32_t uSched;
    bool operator==(const PollSeen&) const = default;
};

inline ScanRecord scan(uint16_t rtu, uint16_t poll, uint16_t interval, uint32_t flags, uint32_t addr = 0,
                       uint32_t format = 0) {
    return ScanRecord{rtu, poll, interval, 0xFFFF, uControlWord(addr, format, flags)};
}
inline ScanRtuRecord rtu(int32_t n, uint16_t delay = 0, uint16_t flags = 0, uint32_t status = 0) {
    return ScanRtuRecord{n, delay, flags, 7, 9, status};
}

inline constexpr uint32_t ACT_STATUS = SF_ACTIVE | SF_STATUS;

class ScanFx : public ::testing::Test {
protected:
    FakeIo io;
    ScanScheduler s{io, OWN_QID, PARENT_QID};
    std::vector<PollSeen> polls;  // every poll sent, with its schedule time
    size_t nAnswered = 0;

    void load(const std::vector<ScanRtuRecord>& rtus, const std::vector<ScanRecord>& scans) {
        // The encoded table starts with a four-byte header that iLoad does not expect, hence the
        // offset of 4.
        auto bytes = vEncodeScanTable(rtus, scans);
        ASSERT_EQ(s.iLoad(bytes.data() + 4, bytes.size() - 4), 0);
    }

    // Delivers queued wake-ups as the queue would; notes polls sent.
    void pump() {
        // Delivering a message can append to the list, so the loop goes by index and works on a
        // copy. After an erase, k steps back to stay in place; at 0 it wraps round and the loop's
        // increment brings it back to 0.
        for (size_t k = 0; k < io.sent.size(); ++k) {
            Sent x = io.sent[k];
            if (x.iQid == OWN_QID && x.m.uCmd == CMD_SCAN_WAKEUP) {
                io.sent.erase(io.sent.begin() + static_cast<long>(k));
                --k;
                deliver(x.m, x.uLen);
            } else if (x.iQid == TASK_QID && x.m.uCmd == CMD_POLL) {
                io.sent.erase(io.sent.begin() + static_cast<long>(k));
                --k;
                // The first word holds the RTU in its low half and the poll index in its high
                // half: 0x00020001 is poll 2 of RTU 1.
                polls.push_back({static_cast<uint16_t>(x.word(0) & 0xFFFF),
                                 static_cast<uint16_t>(static_cast<uint32_t>(x.word(0)) >> 16), s._lScanSched});
            }
        }
    }
    // The message is taken by value because eHandle writes the reply over the request; the caller
    // gets that rewritten copy.
    std::pair<ServeResult, ModuleMessage> deliver(ModuleMessage m, size_t len) {
        size_t out = 0;
        int32_t to = 0;
        ServeResult r = s.eHandle(m, len, &out, &to);
        return {r, m};
    }
    void tick(uint32_t n = 1) {
        for (uint32_t k = 0; k < n; ++k) {
            s.vTick();
            pump();
        }
    }
    void good(uint16_t r, uint16_t poll, int32_t result = 0) {
        ModuleMessage m{};
        m.lType = MT_REQUEST;
        m.uCmd = CMD_POLL | MSG_REPLY;
        m.iReplyId = TASK_QID;
        saltrune::ByteWriter w = m.writer();
        w.u16(r), w.u16(poll), w.i32(result);
        // The length is 8 bytes ahead of the payload plus 8 of payload: two 16-bit numbers and one
        // 32-bit result.
        deliver(m, 16);
        pump();
    }
    void failed(int32_t code, uint16_t r, uint16_t poll) {
        ModuleMessage m{};
        m.lType = MT_REQUEST;
        m.uCmd = CMD_POLL | MSG_REPLY | MSG_ERROR;
        m.iReplyId = TASK_QID;
        saltrune::ByteWriter w = m.writer();
        // In an error reply the code comes first and moves the RTU and poll numbers back by four
        // bytes.
        w.i32(code), w.u16(r), w.u16(poll);
        deliver(m, 16);
        pump();
    }
    // A request as a client would send it; returns the reply in place.
    ModuleMessage request(uint32_t cmd, std::vector<int32_t> words, int32_t replyTo = 900,
                          ServeResult* pr = nullptr) {
        ModuleMessage m{};
        m.lType = MT_REQUEST;
        m.uCmd = cmd;
        m.iReplyId = replyTo;
        saltrune::ByteWriter w = m.writer();
        for (int32_t v : words) w.i32(v);
        auto [r, out] = deliver(m, 8 + 4 * words.size());
        if (pr) *pr = r;
        pump();
        return out;
    }
    // Answers every poll at once with result 0 for n seconds.
    void promptMaster(uint32_t n) {
        for (uint32_t k = 0; k < n; ++k) {
            s.vTick();
            pump();
            // Each answer may bring out another poll in the same second, so the loop runs until
            // none is unanswered. The poll is copied because good can make the vector grow. A test
            // that clears polls must also reset nAnswered.
            while (nAnswered < polls.size()) {
                PollSeen p = polls[nAnswered++];
                good(p.uRtu, p.uPoll);
            }
        }
    }
    std::vector<Sent> sentTo(int32_t qid, uint32_t cmd) const {
        std::vector<Sent> out;
        for (const auto& x : io.sent)
            if (x.iQid == qid && x.m.uCmd == cmd) out.push_back(x);
        return out;
    }
    static int32_t word(const ModuleMessage& m, int k) {
        int32_t v;
        std::memcpy(&v, m.abData + 4 * k, 4);
        return v;
    }
};

}  // namespace scantest
