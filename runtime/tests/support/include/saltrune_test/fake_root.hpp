// The root (or a channel launcher) for module tests, answering as the
// root does: CMD_SYS_CMD recorded and echoed (a text without its NUL
// refused, error 5), CMD_LIST_CHILD over a list of children (past its end
// refused, error 2, with the count behind the code), CMD_FIND_NAME over
// the names (registrations add to them), the system number and name,
// the module status; and the status outputs a watchdog takes, recorded
// and echoed. Requests that name no reply queue are not served, as the
// root serves none. A script refuses or silences any command.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "saltrune/commands.hpp"
#include "saltrune/message.hpp"
#include "saltrune/wire.hpp"
#include "saltrune_test/fake_port.hpp"

namespace saltrune_test {

class FakeRoot : public ScriptedServer<FakeRoot, ERR_NOT_FOUND> {
public:
    struct Child {
        std::string sName;
        int32_t iQid;
    };

    // The commands run, in order, and the status outputs written.
    std::vector<std::string> sysCommands;
    std::vector<int32_t> statusOutputs;
    // Called with each command run, before it is answered (a start's side
    // effects: a pid file written, a client made).
    std::function<void(const std::string&)> onSysCmd;
    // Set: the answer's first word instead of the echoed text's.
    std::optional<int32_t> sysCmdWord;
    std::vector<Child> children;
    std::map<std::string, int32_t> names;
    uint32_t uSystemNumber = 0;
    std::string sSystemName = "Saltrune";

    // Answers the request m (n bytes after the type word) in place as the
    // root on iOwnQid: the send length, 0 for none.
    size_t uAnswer(ModuleMessage& m, size_t n, int32_t iOwnQid) {
        if (m.uCmd & MSG_REPLY) return 0;
        asked.push_back(xReceived(iOwnQid, m, n));
        if (m.iReplyId == -1) return 0;
        // A registration names the registrant's queue and wants no answer.
        if (m.uCmd == CMD_REGISTER) {
            saltrune::ByteReader r = m.received(n);
            const std::string_view s = r.sCString();
            if (r.bOk() && !s.empty()) names[std::string(s)] = m.iReplyId;
            return 0;
        }
        size_t uScripted = 0;
        if (bScripted(script, m, iOwnQid, uScripted)) return uScripted;
        // What did not arrive reads as zeros.
        const size_t have = ModuleMessage::uHave(n);
        std::memset(m.abData + have, 0, sizeof m.abData - have);
        switch (m.uCmd) {
            case CMD_SYS_CMD: {
                saltrune::ByteReader r = m.received(n);
                const std::string_view v = r.sCString();
                if (!r.bOk()) return saltrune::uMakeError(&m, iOwnQid, ERR_INVALID);
                const std::string s(v);
                sysCommands.push_back(s);
                if (onSysCmd) onSysCmd(s);
                saltrune::iMakeReply(&m, iOwnQid);
                if (sysCmdWord) m.vSetWord0(*sysCmdWord);
                return uSendLen(4);
            }
            case CMD_LIST_CHILD: {
                const int32_t i = m.iWord0();
                if (i < 0 || static_cast<size_t>(i) >= children.size()) {
                    saltrune::uMakeError(&m, iOwnQid, ERR_NOT_FOUND);
                    saltrune::ByteWriter(m.abData + 4, 4).i32(static_cast<int32_t>(children.size()));
                    return uSendLen(8);
                }
                const Child& c = children[static_cast<size_t>(i)];
                saltrune::iMakeReply(&m, iOwnQid);
                saltrune::ByteWriter w = m.writer();
                w.i32(c.iQid);
                w.sCString(c.sName);
                return 16 + c.sName.size();
            }
            case CMD_FIND_NAME: {
                saltrune::ByteReader r = m.received(n);
                const std::string_view v = r.sCString();
                const auto it = r.bOk() ? names.find(std::string(v)) : names.end();
                if (it == names.end() || it->second < 0) return saltrune::uMakeError(&m, iOwnQid, ERR_NOT_FOUND);
                saltrune::iMakeReply(&m, iOwnQid);
                m.vSetWord0(it->second);
                return uSendLen(4);
            }
            case CMD_GET_SYS_NUMBER:
                saltrune::iMakeReply(&m, iOwnQid);
                m.vSetWord0(static_cast<int32_t>(uSystemNumber & 0x7FFFFFFFu));
                return uSendLen(4);
            case CMD_GET_CFG_NAME: {
                saltrune::iMakeReply(&m, iOwnQid);
                const size_t k = std::min(sSystemName.size(), MSG_PAYLOAD_MAX - 1);
                std::memcpy(m.abData, sSystemName.data(), k);
                m.abData[k] = 0;
                return 16 + k;
            }
            case CMD_MOD_STAT:
                saltrune::iMakeReply(&m, iOwnQid);
                m.vSetWord0(0);
                return uSendLen(4);
            case CMD_STATUS_OUTPUT:
                statusOutputs.push_back(m.iWord0());
                saltrune::iMakeReply(&m, iOwnQid);
                return uSendLen(4);
            default:
                return saltrune::uMakeError(&m, iOwnQid, ERR_NOT_SUPPORTED);
        }
    }

};

}  // namespace saltrune_test
