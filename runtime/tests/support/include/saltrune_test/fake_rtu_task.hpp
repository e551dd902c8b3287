// An RTU task of a master for module tests, answering as the master's
// request loop and its control thread do. On the request types: polls
// (the result in the queue-id word), writes, freezes and pulses (send size
// 24; a master without freeze and pulse refuses them, error 1) and
// pass-throughs (the reply's length at payload 4, its bytes from 8), an
// RTU it does not hold refused (error 2, the request's first word behind
// the code), a failing RTU answered with its error the same way (send
// size 20). On MT_CONTROL: an RTU's circuit status, counter clears (also
// unanswered ones), the configuration name of an RTU (there alone), the
// module status, the diagnostic setting, word and name.
// A script refuses or silences any command.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "saltrune/commands.hpp"
#include "saltrune/control.hpp"  // the diagnostic modes
#include "saltrune/message.hpp"
#include "saltrune/wire.hpp"
#include "saltrune_test/fake_port.hpp"

namespace saltrune_test {

class FakeRtuTask : public ScriptedServer<FakeRtuTask, ERR_NOT_FOUND> {
public:
    static constexpr size_t DEVICE_ERROR_SEND = 20;
    static constexpr size_t WRITE_REPLY_SEND = 24;
    static constexpr size_t PASS_HEAD = 20;  // send size of a pass-through reply without bytes

    // The RTUs whose counters were cleared, in order.
    std::vector<int32_t> clears;
    // The queue-id word of a good poll reply.
    int32_t iPollResult = 0;
    // A pass-through's reply bytes from the request's (nullopt: the
    // exchange failed, a time-out); unset: the request's bytes come back.
    std::function<std::optional<Bytes>(int32_t iRtu, const Bytes& request)> pass;

    // The RTUs' names; an RTU without one is named sAnyName, or "Rtu" and
    // its number while that is empty.
    std::map<int32_t, std::string> names;
    std::string sAnyName;
    // The RTUs it holds (with none added it holds every one), a name given.
    void vRtu(int32_t iRtu, std::string sName = "") {
        held_.insert(iRtu);
        if (!sName.empty()) names[iRtu] = std::move(sName);
    }
    // The master has no freeze and pulse: both refused as unknown.
    bool bNoFreezePulse = false;
    // The diagnostic settings taken (level, mode, RTU), the word
    // CMD_GET_DIAG gives and the task's log name.
    struct DiagSet {
        uint8_t bLevel, bMode;
        uint16_t wRtu;
    };
    std::vector<DiagSet> diagSets;
    int32_t iDiagWord = 0;
    std::string sDiagName = "MASTER";
    // Polls, writes, freezes, pulses and pass-throughs to the RTU fail with iCode (0: good again).
    void vFailing(int32_t iRtu, int32_t iCode) {
        if (iCode)
            failing_[iRtu] = iCode;
        else
            failing_.erase(iRtu);
    }
    // The RTU's diagnostic category is on: the RTU word of its control
    // answers (node status, counter clear) shows the top bit.
    void vCategoryOn(int32_t iRtu, bool b = true) {
        if (b)
            categoryOn_.insert(iRtu);
        else
            categoryOn_.erase(iRtu);
    }
    // The circuit status block an RTU's node status carries from payload
    // offset 4 (unset: none, the bare echo of a circuit without one).
    void vCircuitStatus(int32_t iRtu, Bytes block) { circuits_[iRtu] = std::move(block); }

    // Answers the request m (n bytes after the type word) in place as the
    // task on iOwnQid: the send length, 0 for none.
    size_t uAnswer(ModuleMessage& m, size_t n, int32_t iOwnQid) {
        if (m.uCmd & MSG_REPLY) return 0;  // a stray reply: discarded
        asked.push_back(xReceived(iOwnQid, m, n));
        const bool bControl = m.lType == MT_CONTROL;
        // The control thread carries out a clear that wants no answer.
        if (bControl && m.iReplyId == -1) {
            if (m.uCmd == CMD_CLEAR_STATS && bHolds(iRtuOf(m))) clears.push_back(iRtuOf(m));
            return 0;
        }
        size_t uScripted = 0;
        if (bScripted(script, m, iOwnQid, uScripted)) return uScripted;
        saltrune::iMakeReply(&m, iOwnQid);
        return bControl ? uControl(m, iOwnQid) : uRequest(m, n, iOwnQid);
    }

private:
    static int32_t iRtuOf(const ModuleMessage& m) { return m.reader().u16(); }
    bool bHolds(int32_t iRtu) const { return held_.empty() || held_.count(iRtu) != 0; }

    static size_t uError(ModuleMessage& m, int32_t iCode, size_t uSend) {
        m.uCmd |= MSG_REPLY | MSG_ERROR;
        m.vSetWord0(iCode);
        return uSend;
    }
    // The code at 0 with the request's first word moved behind it.
    static size_t uDeviceError(ModuleMessage& m, int32_t iCode, size_t uSend) {
        const int32_t w0 = m.iWord0();
        saltrune::ByteWriter w(m.abData, sizeof m.abData);
        w.i32(iCode);
        w.i32(w0);
        m.uCmd |= MSG_REPLY | MSG_ERROR;
        return uSend;
    }

    size_t uRequest(ModuleMessage& m, size_t n, int32_t) {
        const uint32_t uCmd = m.uCmd & ~MSG_REPLY;
        if (uCmd == CMD_CONFIGURE) return uSendLen(4);
        const bool bFreezePulse = (uCmd == CMD_FREEZE || uCmd == CMD_PULSE) && !bNoFreezePulse;
        if (uCmd != CMD_POLL && uCmd != CMD_WRITE_DATA && uCmd != CMD_PASS_THRU && !bFreezePulse)
            return uError(m, ERR_NOT_SUPPORTED, uSendLen(4));
        const int32_t iRtu = iRtuOf(m);
        if (!bHolds(iRtu)) return uDeviceError(m, ERR_NOT_FOUND, uSendLen(4));
        if (const auto it = failing_.find(iRtu); it != failing_.end())
            return uDeviceError(m, it->second, DEVICE_ERROR_SEND);
        if (uCmd == CMD_POLL) {
            saltrune::ByteWriter w(m.abData + 4, 4);
            w.i32(iPollResult);
            return uSendLen(4);
        }
        if (uCmd != CMD_PASS_THRU) return WRITE_REPLY_SEND;
        // The pass-through: length at payload 4, bytes from 8.
        saltrune::ByteReader r = m.received(n);
        r.bSkip(4);
        const uint32_t uLen = r.u32();
        Bytes req(std::min<size_t>(uLen, r.uLeft()));
        r.bBytes(req.data(), req.size());
        const std::optional<Bytes> reply = pass ? pass(iRtu, req) : std::optional<Bytes>(req);
        if (!reply) return uDeviceError(m, ERR_INVALID, DEVICE_ERROR_SEND);
        const size_t k = std::min(reply->size(), MSG_TEXT_MAX - PASS_HEAD);
        saltrune::ByteWriter w(m.abData + 4, sizeof m.abData - 4);
        w.u32(static_cast<uint32_t>(k));
        w.bBytes(reply->data(), k);
        return PASS_HEAD + k;
    }

    size_t uControl(ModuleMessage& m, int32_t) {
        const uint32_t uCmd = m.uCmd & ~MSG_REPLY;
        if (uCmd == CMD_MOD_STAT) {
            m.vSetWord0(0);
            return uSendLen(4);
        }
        if (uCmd == CMD_SET_DIAG) {
            saltrune::ByteReader r(m.abData, 4);
            DiagSet d;
            d.bLevel = r.u8() & 0x0F;
            d.bMode = r.u8() & 0x03;
            d.wRtu = r.u16();
            diagSets.push_back(d);
            return uSendLen(4);
        }
        if (uCmd == CMD_GET_DIAG) {
            m.vSetWord0(iDiagWord);
            return uSendLen(4);
        }
        if (uCmd == CMD_GET_DIAG_NAME) return MSG_LEN_BASE + saltrune::uPutControlText(&m, sDiagName.c_str());
        if (uCmd != CMD_NODE_STAT && uCmd != CMD_CLEAR_STATS && uCmd != CMD_GET_CFG_NAME)
            return uError(m, ERR_NOT_SUPPORTED, uSendLen(4));
        const int32_t iRtu = iRtuOf(m);
        if (!bHolds(iRtu)) return uError(m, ERR_NOT_FOUND, uSendLen(4));
        if (categoryOn_.count(iRtu)) m.vSetWord0(static_cast<int32_t>(static_cast<uint32_t>(m.iWord0()) | 0x80000000u));
        if (uCmd == CMD_CLEAR_STATS) {
            clears.push_back(iRtu);
            return uSendLen(4);
        }
        if (uCmd == CMD_GET_CFG_NAME) {
            const auto it = names.find(iRtu);
            const std::string s = it != names.end()  ? it->second
                                  : sAnyName.empty() ? "Rtu" + std::to_string(iRtu)
                                                     : sAnyName;
            saltrune::ByteWriter w = m.writer();
            w.bBytes(s.data(), s.size());
            w.u8(0);
            return uSendLen(4) + s.size();
        }
        const auto it = circuits_.find(iRtu);
        if (it == circuits_.end()) return uSendLen(4);
        saltrune::ByteWriter w(m.abData + 4, sizeof m.abData - 4);
        const size_t k = std::min(it->second.size(), sizeof m.abData - 4);
        w.bBytes(it->second.data(), k);
        return MSG_HEAD_LEN + 4 + k;
    }

    std::set<int32_t> held_;
    std::map<int32_t, int32_t> failing_;
    std::map<int32_t, Bytes> circuits_;
    std::set<int32_t> categoryOn_;
};

}  // namespace saltrune_test
