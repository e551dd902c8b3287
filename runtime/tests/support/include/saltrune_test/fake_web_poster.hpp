// WebPoster, the HTTP poster, for module tests, answering as the gateway's
// stand-in for it does (testsupport/saltrune_test/standins.py): a post
// (CMD_FILE_READY, the post text from payload offset 0) recorded and
// answered with the int32 result, a check (CMD_POST_CHECK) with the status
// text and its NUL; a refusal makes both error answers with the same
// payload. Other commands go unanswered. A script silences any command.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "saltrune/commands.hpp"
#include "saltrune/message.hpp"
#include "saltrune/wire.hpp"
#include "saltrune_test/fake_port.hpp"

namespace saltrune_test {

class FakeWebPoster : public ScriptedServer<FakeWebPoster, 0> {
public:
    // The posts' texts.
    std::vector<std::string> posts;
    int32_t iResult = 0;
    std::string sStatus = "IDLE";
    bool bRefuse = false;

    size_t uAnswer(ModuleMessage& m, size_t n, int32_t iOwnQid) {
        asked.push_back(xReceived(iOwnQid, m, n));
        if (script.of(m.uCmd).first == Script::Silent) return 0;
        size_t uSend = 0;
        if (m.uCmd == CMD_FILE_READY) {
            const Sent& s = asked.back();
            const auto* p = reinterpret_cast<const char*>(s.payload.data());
            posts.emplace_back(p, strnlen(p, s.payload.size()));
            m.vSetWord0(iResult);
            uSend = uSendLen(4);
        } else if (m.uCmd == CMD_POST_CHECK) {
            saltrune::ByteWriter w = m.writer();
            w.sCString(sStatus);
            uSend = uSendLen(sStatus.size() + 1);
        } else {
            return 0;
        }
        saltrune::iMakeReply(&m, iOwnQid);
        if (bRefuse) m.uCmd |= MSG_ERROR;
        return uSend;
    }

};

}  // namespace saltrune_test
