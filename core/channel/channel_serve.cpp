/*
 * Parses a channel number out of a service name and answers one message at a time for the
 * channel's serving loop. A reply is built in the request's own buffer; the returned length and
 * stop flag tell the loop whether to send it or end the channel.
 */
#include <algorithm>
#include <cctype>
#include <cstring>

#include "channel.hpp"
#include "saltrune/control.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/module.hpp"

namespace saltrune::chan {

int iChannelNumber(const char* sService) {
    static constexpr char kPrefix[] = "Channel";
    constexpr size_t kPrefixLen = sizeof kPrefix - 1;
    if (!sService || std::strncmp(sService, kPrefix, kPrefixLen) != 0) return -1;
    const char* d = sService + kPrefixLen;
    const size_t n = std::strlen(d);
    // At most four digits keep the value within 9999, so it can't overflow; Channel07 gives 7 and
    // a bare Channel gives -1.
    if (n < 1 || n > 4) return -1;
    int v = 0;
    for (size_t k = 0; k < n; ++k) {
        if (!std::isdigit(static_cast<unsigned char>(d[k]))) return -1;
        v = v * 10 + (d[k] - '0');
    }
    return v;
}

Served tServeChannel(ModuleMessage* m, size_t uLen, MsqidTable* pTable, std::string_view sName) {
    if (m->iReplyId == -1 || (m->uCmd & MSG_REPLY)) return {};
    // Has to come before a handler reads the payload, since the serving loop receives each message
    // into the same buffer.
    m->vClearBehind(uLen);

    Served s;
    switch (m->uCmd) {
        case CMD_FIND_NAME:
            s.uLen = uAnswerFindName(m, uLen, _iMyMSQID, pTable);
            break;
        case CMD_REGISTER:
            iTakeRegistration(m, uLen, pTable);
            break;
        case CMD_GET_CFG_NAME: {
            // The publishers put the channel's name in their topics.
            iMakeReply(m, _iMyMSQID);
            ByteWriter w = m->writer();
            w.sCString(sName);
            s.uLen = uSendLen(w.uPos());
            break;
        }
        case CMD_LIST_CHILD:
            s.uLen = uAnswerListChild(m, _iMyMSQID, pTable);
            if (s.uLen > LIST_REPLY_MAX) {
                // Keep the reply within what the walker reads: cut the name.
                m->abData[4 + LIST_REPLY_MAX - 16] = 0;
                s.uLen = LIST_REPLY_MAX;
            }
            break;
        default: {
            // The control codes every module answers; the rest gets error 1.
            static const ControlService svc{ControlHooks{}};
            // When this sets the stop flag, the serving loop ends the channel without sending the
            // reply.
            s.uLen = svc.uServe(m, uLen, _iMyMSQID, &s.bStop);
            break;
        }
    }
    return s;
}

}  // namespace saltrune::chan
