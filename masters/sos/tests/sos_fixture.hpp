// One SOS RTU (address 7) with its poll and command tables, the master's
// buffers and own queue, a fake point database and a scripted link: every
// frame sent is kept, every receive takes the next scripted reply.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <vector>

#include "saltrune_test/fake_dbm.hpp"
#include "hex_bytes.hpp"
#include "master.hpp"
#include "modbus.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"
#include "saltrune/files/rtu_config.hpp"
#include "skeleton.hpp"
#include "sos.hpp"

namespace sos_test {

using modbus_test::Bytes;
using saltrune_test::FakeDbm;
using modbus_test::hex;

inline constexpr const saltrune_test::HexText& sHex = saltrune_test::spacedHex;

// The scripted line.
struct Line {
    // Frames as the engine handed them over, counted from _pBfr; a send that fails through
    // bFailSend leaves no entry here.
    std::vector<Bytes> sent;
    std::deque<Bytes> replies;  // an empty one: no reply
    bool bFailSend = false;
};
inline Line g_line;

// Copies the frame out at once, because the reply will be written into the same buffer and
// overwrite the request.
inline int iLineSend(master::RtuNode*, int n) {
    if (g_line.bFailSend) return -1;
    g_line.sent.emplace_back(master::_pBfr, master::_pBfr + n);
    return 0;
}
// An empty queue and an empty entry both read as RECV_NO_REPLY, but the entry is used up. A script
// can therefore let one attempt time out and answer the next.
inline int iLineRecv(master::RtuNode*) {
    if (g_line.replies.empty()) return master::RECV_NO_REPLY;
    Bytes b = g_line.replies.front();
    g_line.replies.pop_front();
    if (b.empty()) return master::RECV_NO_REPLY;
    // No length check here: a scripted reply must fit into FRAME_SIZE.
    std::memcpy(master::_pBfr, b.data(), b.size());
    return static_cast<int>(b.size());
}
inline void vLineClose(master::RtuNode*) {}
inline const master::LinkOps kLine = {iLineSend, iLineRecv, iLineRecv, vLineClose};

// Lays out the 16 bytes by hand in host byte order: register at 0, format at 4, high byte at 5,
// count at 6, point address at 8 and a node of -1 at 12.
inline Bytes pollRecord(uint32_t reg, uint8_t fmt, int16_t count, int32_t addr, uint8_t high = 0) {
    Bytes b(16);
    std::memcpy(&b[0], &reg, 4);
    b[4] = fmt;
    b[5] = high;
    std::memcpy(&b[6], &count, 2);
    std::memcpy(&b[8], &addr, 4);
    const int32_t node = -1;
    std::memcpy(&b[12], &node, 4);
    return b;
}

// Goes through the program's own record writer, so the tests share its field order and byte order.
// The nine 16-bit fields follow the parameter order.
inline Bytes sosRecord(uint16_t poll, uint16_t trig, uint16_t trigVal, uint16_t tx, uint16_t n, uint16_t src,
                       uint16_t control, uint16_t extra, uint16_t sav) {
    saltrune::rtucfg::ModbusSosRecord r{poll, trig, trigVal, tx, n, src, control, extra, sav};
    Bytes b(saltrune::rtucfg::ModbusSosRecord::SIZE);
    saltrune::ByteWriter w(b.data(), b.size());
    r.bWrite(w);
    return b;
}

class SosFixture : public ::testing::Test {
protected:
    void SetUp() override {
        master::vForgetRtdbTypes();
        g_line = Line{};
        iOwn_ = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
        ASSERT_GE(iOwn_, 0);
        _iMyMSQID = iOwn_;
        _pMsg = &msg_;
        master::_pTrig = &trig_;
        // The frame starts behind the head room, since the MBAP conversion puts its six header
        // bytes in front of _pBfr.
        master::_pBfr = abFrame_ + master::FRAME_HEAD_ROOM;
        master::_iDbmMSQID = dbm_.iQid;
        master::_iGdbmMSQID = -1;
        master::_lDbmAnswerMs = 2000;
        rtu_.lAddress = 7;
        rtu_.wDiagCategory = 16;
        rtu_.params.lTries = 1;
        rtu_.params.lDelay = 0;
        rtu_.params.lTimeout = 100;
        rtu_.lCircuitType = master::CIRCUIT_SERIAL;
        rtu_.pCircuit = &rtu_.circuitStore;
        rtu_.pEngine = &master::sos::kSosEngine;
        rtu_.pLink = &kLine;
        // As configuration leaves it: the SOS state.
        rtu_.pState = master::sos::kSosEngine.calls.pNewState(&rtu_);
    }
    // The globals outlive the fixture, so those that point into its members are set back to null.
    // The queue is a kernel object and would remain after the process if it were not removed.
    void TearDown() override {
        msgctl(iOwn_, IPC_RMID, nullptr);
        if (rtu_.pState) master::sos::kSosEngine.calls.vFreeState(rtu_.pState);
        rtu_.pState = nullptr;
        _pMsg = nullptr;
        master::_pTrig = nullptr;
        master::_pBfr = nullptr;
    }

    // Replaces the whole poll table. rtu_ keeps a bare pointer into polls_, so polls_ must not be
    // changed without setting pPolls and lPollBytes again. Requests count the records from 1.
    void vPolls(std::initializer_list<Bytes> recs) {
        polls_.clear();
        for (const auto& r : recs) polls_.insert(polls_.end(), r.begin(), r.end());
        rtu_.pPolls = polls_.data();
        rtu_.params.lPollBytes = static_cast<int32_t>(polls_.size());
    }
    // Same ownership as vPolls: cmds_ holds the bytes and rtu_ points into them. An empty list
    // leaves a table of 0 bytes.
    void vCmds(std::initializer_list<Bytes> recs) {
        cmds_.clear();
        for (const auto& r : recs) cmds_.insert(cmds_.end(), r.begin(), r.end());
        rtu_.pCmds = cmds_.data();
        rtu_.params.lCmdBytes = static_cast<int32_t>(cmds_.size());
    }
    // The PollRequest of poll index n in _pMsg.
    void vPollRequest(uint16_t n) {
        std::memset(&msg_, 0, 64);
        msg_.lType = 2000;
        msg_.uCmd = CMD_POLL;
        msg_.iReplyId = iOwn_;
        const uint16_t rtu = 7;
        std::memcpy(msg_.abData, &rtu, 2);
        std::memcpy(msg_.abData + 2, &n, 2);
        // The queue id in the request is the fake database's, so what the poll reads is sent where
        // the tests can look at it.
        std::memcpy(msg_.abData + 4, &dbm_.iQid, 4);
    }
    // The RtuWriteRequest of raw value bytes to address a.
    void vWriteRequest(int32_t a, int32_t n, const Bytes& values) {
        // The cleared span grows with the values, as they start at offset 12 and may run past the
        // first 64 bytes.
        std::memset(&msg_, 0, 64 + values.size());
        msg_.lType = 2000;
        msg_.uCmd = CMD_WRITE_DATA;
        msg_.iReplyId = iOwn_;
        // The RTU address takes four bytes here, against two in the poll request.
        const int32_t rtu = 7;
        std::memcpy(msg_.abData, &rtu, 4);
        std::memcpy(msg_.abData + 4, &a, 4);
        std::memcpy(msg_.abData + 8, &n, 4);
        std::memcpy(msg_.abData + 12, values.data(), values.size());
    }
    // Overwrites msg_ and runs the poll synchronously, so the frames and the result can be checked
    // as soon as it returns.
    int iPoll(uint16_t n) {
        vPollRequest(n);
        return rtu_.pEngine->calls.iPoll(&rtu_);
    }
    static Bytes crc(Bytes b) { return modbus_test::withCrc(std::move(b)); }

    FakeDbm dbm_;
    int iOwn_ = -1;
    ModuleMessage msg_{};
    ModuleMessage trig_{};
    uint8_t abFrame_[master::FRAME_SIZE + master::FRAME_HEAD_ROOM] = {};
    master::RtuNode rtu_;
    Bytes polls_, cmds_;
};

}  // namespace sos_test
