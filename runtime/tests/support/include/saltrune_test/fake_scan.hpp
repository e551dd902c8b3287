// A channel's scan scheduler for module tests, answering as "SCAN" does:
// the one-word requests echoed (an RTU or entry it does not hold refused,
// error 2), an RTU's status from the records set, the module status (its
// word and the last active time), the diagnostic setting (one RTU's
// category: an RTU it does not hold refused), word and name, and
// the messages that want no answer (RTU states and recorded poll results,
// the masters' poll replies and their copies) recorded. A script refuses or
// silences any command.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "saltrune/clients/scan_client.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/control.hpp"  // the diagnostic modes
#include "saltrune/message.hpp"
#include "saltrune/wire.hpp"
#include "saltrune_test/fake_port.hpp"

namespace saltrune_test {

class FakeScan : public ScriptedServer<FakeScan, ERR_NOT_FOUND> {
public:
    // The replies of masters, apart from the requests.
    std::vector<Sent> replies;
    // The RTU states set, recorded poll results among them.
    std::vector<saltrune::scan::RtuStateSet> states;
    // The module status: its word (1 all idle, 2 new failures) and the
    // time of the last scan request taken.
    int32_t iModStat = 0;
    int32_t iActiveTime = 0;
    // The diagnostic settings taken (level, mode, RTU), the word
    // CMD_GET_DIAG gives and the name CMD_GET_DIAG_NAME gives.
    struct DiagSet {
        uint8_t bLevel, bMode;
        uint16_t wRtu;
    };
    std::vector<DiagSet> diagSets;
    int32_t iDiagWord = 0;
    std::string sDiagName = "SCAN";

    // The status of every RTU while none is set (the RTU word its own).
    saltrune::scan::ScanRtuStatus anyStatus;
    // The RTUs it holds, each with its status (the RTU word filled in when
    // left 0); with none set it holds every RTU, with anyStatus.
    void vRtu(int32_t iRtu, saltrune::scan::ScanRtuStatus st = {}) {
        if (st.iRtu == 0) st.iRtu = iRtu;
        rtus_[iRtu] = st;
    }
    // Entries 0..n-1 exist (unset: every one).
    void vEntries(int32_t n) { iEntries_ = n; }

    // Answers the request m (n bytes after the type word) in place as the
    // scheduler on iOwnQid: the send length, 0 for none.
    size_t uAnswer(ModuleMessage& m, size_t n, int32_t iOwnQid) {
        namespace scan = saltrune::scan;
        if (m.uCmd & MSG_REPLY) {
            replies.push_back(xReceived(iOwnQid, m, n));
            return 0;
        }
        asked.push_back(xReceived(iOwnQid, m, n));
        size_t uScripted = 0;
        if (bScripted(script, m, iOwnQid, uScripted)) return uScripted;
        const int32_t w0 = m.iWord0();
        // A recorded poll result (CMD_RECORD_POLL) is the same word: a state.
        if (m.uCmd == CMD_SET_RTU_STATE) {
            scan::RtuStateSet s;
            saltrune::ByteReader r = m.received(n);
            if (s.bRead(r)) states.push_back(s);
            return 0;
        }
        if (m.uCmd == CMD_SCAN_WAKEUP) return 0;
        if (m.uCmd == CMD_MOD_STAT) {
            saltrune::iMakeReply(&m, iOwnQid);
            saltrune::ByteWriter w = m.writer();
            w.i32(iModStat);
            w.i32(iActiveTime);
            return uSendLen(8);
        }
        if (m.uCmd == CMD_SET_DIAG) {
            saltrune::ByteReader r(m.abData, 4);
            DiagSet d;
            d.bLevel = r.u8() & 0x0F;
            d.bMode = r.u8() & 0x03;
            d.wRtu = r.u16();
            const bool bOne = d.bMode != saltrune::DIAG_MODE_ALL_ON && d.bMode != saltrune::DIAG_MODE_ALL_OFF;
            if (bOne && !oStatus(d.wRtu)) return saltrune::uMakeError(&m, iOwnQid, ERR_NOT_FOUND);
            diagSets.push_back(d);
            saltrune::iMakeReply(&m, iOwnQid);
            return uSendLen(4);
        }
        if (m.uCmd == CMD_GET_DIAG) {
            saltrune::iMakeReply(&m, iOwnQid);
            m.vSetWord0(iDiagWord);
            return uSendLen(4);
        }
        if (m.uCmd == CMD_GET_DIAG_NAME) {
            saltrune::iMakeReply(&m, iOwnQid);
            return MSG_LEN_BASE + saltrune::uPutControlText(&m, sDiagName.c_str());
        }
        if (m.uCmd == CMD_NODE_STAT) {
            const std::optional<scan::ScanRtuStatus> st = oStatus(w0);
            if (!st) return saltrune::uMakeError(&m, iOwnQid, ERR_NOT_FOUND);
            saltrune::iMakeReply(&m, iOwnQid);
            saltrune::ByteWriter w = m.writer();
            st->bWrite(w);
            return uSendLen(scan::ScanRtuStatus::SIZE);
        }
        if (!scan::bWordRequest(m.uCmd)) return saltrune::uMakeError(&m, iOwnQid, ERR_NOT_SUPPORTED);
        const bool bRtuWord = m.uCmd == CMD_SCAN_RTU || m.uCmd == CMD_RESTART_RTU || m.uCmd == CMD_STOP_RTU ||
                              m.uCmd == CMD_CLEAR_STATS;
        if (bRtuWord && !oStatus(w0)) return saltrune::uMakeError(&m, iOwnQid, ERR_NOT_FOUND);
        if (m.uCmd == CMD_SCAN_ENTRY && iEntries_ >= 0 && static_cast<uint32_t>(w0) >= static_cast<uint32_t>(iEntries_))
            return saltrune::uMakeError(&m, iOwnQid, ERR_NOT_FOUND);
        saltrune::iMakeReply(&m, iOwnQid);
        return uSendLen(4);
    }

    // The scheduler as the server of queue iQid on the port.

private:
    std::optional<saltrune::scan::ScanRtuStatus> oStatus(int32_t iRtu) const {
        if (rtus_.empty()) {
            saltrune::scan::ScanRtuStatus st = anyStatus;
            st.iRtu = iRtu;
            return st;
        }
        const auto it = rtus_.find(iRtu);
        if (it == rtus_.end()) return std::nullopt;
        return it->second;
    }

    std::map<int32_t, saltrune::scan::ScanRtuStatus> rtus_;
    int32_t iEntries_ = -1;
};

}  // namespace saltrune_test
