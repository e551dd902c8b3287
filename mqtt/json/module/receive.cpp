// Subscribed data: acknowledged, matched against the precompiled list and
// the topic table, and handed on; the host state and system commands.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "json_publisher.hpp"
#include "saltrune/diag.hpp"

namespace jsonpub {

namespace {
// Also the length to which an oversized topic is cut in the log.
constexpr size_t RX_TOPIC_MAX = 256;
constexpr size_t RX_TOPIC_MIN = 4;
constexpr int FIRST_ALLOWED_YEAR = 2017;

// Decimal integer as strtol reads it, bounded by the text.
long lDecimal(const std::string& s, size_t& pos) {
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t' || s[pos] == '\n' || s[pos] == '\r')) ++pos;
    bool neg = false;
    // One sign at most is taken; text without digits after it gives 0.
    if (pos < s.size() && (s[pos] == '-' || s[pos] == '+')) neg = s[pos++] == '-';
    long v = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        // Digits are added only while v is below 100000000, so the result has at most nine digits
        // and fits an int. 12345678901 gives 123456789; the surplus digits are skipped, and pos
        // still ends up behind the number.
        if (v < 100000000) v = v * 10 + (s[pos] - '0');
        ++pos;
    }
    return neg ? -v : v;
}
}  // namespace

// Checks the topic length, acknowledges, matches, then dispatches by subscription type. The
// acknowledgement comes before the matching, so the sender does not wait for the processing, and a
// topic that matches nothing is acknowledged as well.
void JsonPublisher::vSubData(ModuleMessage& m, size_t uLen) {
    std::string_view sTopicView;
    std::span<const uint8_t> payload;
    if (!saltrune::bReadMqttSubData(m, uLen, sTopicView, payload)) {
        saltrune::vDiagLogEach(DIAG_STATUS, "RxTopicTooTiny[%d] Discarding %s", 0, "");
        return;
    }
    const std::string sTopic(sTopicView);
    if (sTopic.size() > RX_TOPIC_MAX) {
        saltrune::vDiagLogEach(DIAG_STATUS, "RxTopicTooBig[%d] Discarding %s", static_cast<int>(sTopic.size()),
                               sTopic.substr(0, RX_TOPIC_MAX).c_str());
        return;
    }
    if (sTopic.size() < RX_TOPIC_MIN) {
        saltrune::vDiagLogEach(DIAG_STATUS, "RxTopicTooTiny[%d] Discarding %s", static_cast<int>(sTopic.size()),
                               sTopic.c_str());
        return;
    }
    // Copied out of the received data, because m is turned into the reply below.
    const std::string sPayload(reinterpret_cast<const char*>(payload.data()), payload.size());
    vVxDiagLog(DIAG_DISPLAY, "Rcv(%d)SubscrTopic: [%d]-> %s", static_cast<int>(uLen), static_cast<int>(sTopic.size()),
               sTopic.c_str());
    vVxDiagLog(DIAG_DUMP, "Payload=<%s>", sPayload.c_str());
    // An id of -1 means that no reply is wanted. Otherwise the same message goes back with the
    // reply bit set and only the base length, without topic and payload.
    if (m.iReplyId != -1) {
        const int32_t iTo = m.iReplyId;
        m.uCmd |= MSG_REPLY;
        io.iSend(iTo, m, MSG_LEN_BASE, true);
    } else {
        vVxDiagLog(DIAG_DISPLAY, "Don't msgsnd() to %d", m.iReplyId);
    }
    const TopicMatch x = xMatch(sTopic);
    if (!x.bFound) return;
    // An index outside the list falls back to 0. With an empty list that is no valid entry either,
    // which is why the JSON cases test for it before indexing.
    const int iRtu = x.iRtu < 0 || static_cast<size_t>(x.iRtu) >= _axRtuList.size() ? 0 : x.iRtu;
    switch (x.uType) {
        case HOST_STATE_SUB:
            // A plain text search. The order of the two tests does no harm, because OFFLINE does
            // not contain ONLINE.
            if (sPayload.find("ONLINE") != std::string::npos) {
                _fGotState = 1;
                _lWait4StateElapse = 0;
                vVxDiagLog(DIAG_DISPLAY, "Got HOST ONLINE");
            } else if (sPayload.find("OFFLINE") != std::string::npos) {
                // An offline host is given up: the connection and state flags are cleared and the
                // next broker in the table is taken.
                _fPrevConnStat = 0;
                _fGotState = 0;
                vVxDiagLog(DIAG_DISPLAY, "Got HOST OFFLINE, Walk Broker Table");
                _lWait4StateElapse = 0;
                vNextHost();
            }
            return;
        case RTU_JSON_SUB:
        case RTDB_JSON_SUB:
            if (_axRtuList.empty()) return;
            if (saltrune::bMqttSubDataCut(uLen)) {
                // Only the head of the document came: writing part of it would
                // set points the host never sent alone.
                saltrune::vDiagLogEach(DIAG_ERROR,
                                       "ERROR: JSON write on %s dropped: too large, at least %d bytes where the MQTT "
                                       "client delivers up to %d on this topic",
                                       sTopic.c_str(), static_cast<int>(sPayload.size()),
                                       static_cast<int>(saltrune::uMqttSubDataRoom(sTopic.size())));
                return;
            }
            vVxDiagLog(DIAG_DISPLAY, "Found Matching Topic for Chan/Rtu=%d/%d", _axRtuList[iRtu].uChan,
                       _axRtuList[iRtu].uRtu);
            vProcessJson(sPayload, iRtu, x.wPlus, x.uType);
            return;
        case GATE_CMD_SUB:
            vVxDiagLog(DIAG_STATUS, "Gateway SubTopic RtuNdx=%d", iRtu);
            vSystemCommand(sPayload);
            return;
        default:
            return;
    }
}

// Tries the exact topics in nodes first, then the table entries with their wildcards; the first
// hit in order wins. The second stage also leaves the levels of the topic in asRcvTopicTokens,
// which vProcessJson reads later, so the two calls belong together.
TopicMatch JsonPublisher::xMatch(const std::string& sTopic) {
    TopicMatch x;
    for (size_t i = 0; i < nodes.size(); ++i) {
        if (nodes[i].sTopic != sTopic) continue;
        x.bFound = true;
        x.uType = nodes[i].uType;
        // A node without an RTU is reported as RTU 0.
        x.iRtu = nodes[i].iRtu < 0 ? 0 : nodes[i].iRtu;
        x.iPosition = static_cast<int>(i);
        return x;
    }
    if (jsondocs::wTopicTokens(sTopic, asRcvTopicTokens) < 0) {
        saltrune::vDiagLogEach(DIAG_STATUS, "Topic %s has too many or too long levels: dropped",
                               sTopic.substr(0, 256).c_str());
        // Emptied so that no levels of a refused topic are left for later use.
        asRcvTopicTokens.clear();
        return x;
    }
    std::vector<std::string> req;
    bool bFirstSub = true;
    for (size_t i = 0; i < topics.size(); ++i) {
        if (bPublishType(topics[i].uKind)) continue;
        std::string t = topics[i].sTopic();
        // The tag placeholder acts as a one-level wildcard, and its position becomes wPlus.
        if (cfg.opts.wOpCode == JSON_OP_WONDERWARE) jsondocs::vReplaceString(t, "${TAG}", "+");
        const bool bFirst = bFirstSub;
        // Cleared before the entry is split, so an unusable first subscription still counts as the
        // first.
        bFirstSub = false;
        if (jsondocs::wTopicTokens(t, req) < 0 || req.empty()) continue;
        bool bMatch = true;
        // Stays 15 unless a '+' is noted below; vProcessJson checks it against the number of
        // levels before using it.
        int16_t wPlus = 15;
        for (size_t k = 0; k < req.size(); ++k) {
            const std::string& c = req[k];
            // Tested before the length check, so '#' also matches when no level is left: a/#
            // accepts the topic a.
            if (!c.empty() && c[0] == '#') {
                vVxDiagLog(DIAG_DISPLAY, "'#' Topic Matching complete");
                break;
            }
            // The received topic has fewer levels than the entry demands.
            if (k >= asRcvTopicTokens.size()) {
                bMatch = false;
                break;
            }
            if (!c.empty() && c[0] == '+') {
                // With several wildcards the last one stays noted.
                if (cfg.opts.wOpCode == JSON_OP_WONDERWARE) wPlus = static_cast<int16_t>(k);
                continue;
            }
            if (c == asRcvTopicTokens[k]) continue;
            // For Azure the last two levels of the entry may match in part: of five levels, those
            // at index 3 and 4. It is enough that the received level contains the configured text.
            if (cfg.opts.wOpCode == JSON_OP_AZURE && k + 2 >= req.size()) {
                vVxDiagLog(DIAG_DISPLAY, "Testing Last token(%d) for Partial Match <%s>", static_cast<int>(k), c.c_str());
                if (asRcvTopicTokens[k].find(c) != std::string::npos) {
                    vVxDiagLog(DIAG_DISPLAY, "Found Partial Match");
                    continue;
                }
            }
            bMatch = false;
            break;
        }
        if (!bMatch) continue;
        x.bFound = true;
        x.uType = topics[i].uKind;
        x.wPlus = wPlus;
        x.iPosition = static_cast<int>(i);
        // The RTU a later entry addresses: the one whose name is a level of the topic.
        x.iRtu = 0;
        // The first subscription stays with RTU 0. For later ones the names are compared with
        // every level; without a hit 0 remains, and with several the last RTU in the list wins.
        if (!bFirst)
            for (size_t r = 0; r < _axRtuList.size(); ++r)
                for (const auto& lv : asRcvTopicTokens)
                    if (!_axRtuList[r].sRtuName.empty() && lv == _axRtuList[r].sRtuName) x.iRtu = static_cast<int>(r);
        return x;
    }
    return x;
}

void JsonPublisher::vRequestReset(const char* sWord) {
    // The watchdog pulser watches this file.
    const std::string text = std::string(sWord) + "\n";
    if (io.iWriteFile(sPath("/home/saltrune/reset"),
                      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 0644,
                      false) != 0)
        vVxDiagLog(DIAG_ERROR, "ERROR: could not write the reset file: %m");
}

// Finds the command by text search, not by parsing JSON: in {"SystemCommand":"6"} it goes to the
// colon, skips quotes and blanks and reads 6. A value without digits reads as 0 and ends in the
// default case.
void JsonPublisher::vSystemCommand(const std::string& s) {
    const size_t at = s.find("SystemCommand");
    if (at == std::string::npos) return;
    vVxDiagLog(DIAG_DISPLAY, "'SystemCommand' detected in payload");
    const size_t colon = s.find(':', at);
    if (colon == std::string::npos) return;
    size_t pos = colon + 1;
    while (pos < s.size() && (s[pos] == '"' || s[pos] == ' ')) ++pos;
    const int16_t code = static_cast<int16_t>(lDecimal(s, pos));
    vVxDiagLog(DIAG_DISPLAY, "Command Code=%d", code);
    switch (code) {
        case 1:
            vVxDiagLog(DIAG_DISPLAY, "Reboot SaltruneCode");
            vRequestReset("reset");
            return;
        case 2:
            vResendAll();
            return;
        case 3:
            vVxDiagLog(DIAG_DISPLAY, "Update Single RTU");
            return;
        case 4:
            vVxDiagLog(DIAG_DISPLAY, "Stop a Channel");
            return;
        case 5:
            vVxDiagLog(DIAG_DISPLAY, "Start a Channel");
            return;
        case 6:
            vVxDiagLog(DIAG_DISPLAY, "Health Echo Request");
            // The search for the time starts at the command word, so a SystemTime earlier in the
            // payload is not used.
            vSetClock(s, at);
            return;
        case 7:
            // The same steps as for a host that reports OFFLINE, here on command.
            vNextHost();
            _fPrevConnStat = 0;
            _fGotState = 0;
            vVxDiagLog(DIAG_DISPLAY, "Got Walk Broker Table");
            _lWait4StateElapse = 0;
            return;
        case 9:
            vVxDiagLog(DIAG_DISPLAY, "Reconfigure SaltruneCode");
            vRequestReset("reconfigure");
            return;
        default:
            saltrune::vDiagLogEach(DIAG_STATUS, "Currently unsupported Command %d", code);
    }
}

// Accepts the time as a number array or as a quoted date and time. Both forms fill f in the order
// year, month, day, hour, minute, second and share the range check and conversion below. Without
// SystemTime it returns silently; a value it refuses is logged and leaves the clock alone.
void JsonPublisher::vSetClock(const std::string& s, size_t uAfter) {
    const size_t at = s.find("SystemTime", uAfter);
    if (at == std::string::npos) return;
    // Steps over the ten characters of the word itself.
    const size_t after = at + 10;
    int f[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    int count = 0;
    // A bracket anywhere after the word selects the array form.
    const size_t br = s.find('[', after);
    if (br != std::string::npos) {
        size_t pos = br + 1;
        // Reads up to eight numbers although six are the most allowed, so that a longer array
        // shows in the count and is refused instead of being cut to a plausible time.
        for (; count < 8;) {
            f[count++] = static_cast<int>(lDecimal(s, pos));
            while (pos < s.size() && s[pos] == ' ') ++pos;
            if (pos >= s.size() || s[pos] != ',') break;
            ++pos;
        }
        vVxDiagLog(DIAG_DISPLAY, "End of Loop-%d with %d/%02d/%02d-%02d:%02d:%02d", count, f[0], f[1], f[2], f[3], f[4],
                   f[5]);
        if (count != 5 && count != 6) {
            saltrune::vDiagLogEach(DIAG_STATUS, "SystemTime[%d,%d,%d,%d,%d,%d] Array size bad %d", f[0], f[1], f[2],
                                   f[3], f[4], f[5], count);
            return;
        }
        if (f[0] < FIRST_ALLOWED_YEAR) {
            saltrune::vDiagLogEach(DIAG_STATUS, "SystemTime[] Year bad %d", f[0]);
            return;
        }
        if (count == 5) f[5] = 0;
    } else {
        const size_t colon = s.find(':', after);
        if (colon == std::string::npos) return;
        size_t pos = colon + 1;
        while (pos < s.size() && s[pos] == ' ') ++pos;
        if (pos < s.size() && s[pos] == '"') ++pos;
        size_t end = pos;
        while (end < s.size() && static_cast<unsigned char>(s[end]) >= 0x20 && s[end] != '"') ++end;
        const std::string t = s.substr(pos, end - pos);
        if (!t.empty() && t[0] == '-') {
            saltrune::vDiagLogEach(DIAG_STATUS, "SystemTime <%s> refused: it would read as an option", t.c_str());
            return;
        }
        // year-month-dayThour:minute:second, every separator in place.
        const char seps[] = {'-', '-', 'T', ':', ':'};
        size_t p = 0;
        int k = 0;
        // k reaches 6 only when every field and separator was there. 2024-05-01T10:20:30 does;
        // 2024-05-01T10:20 stops at k = 4 for want of a colon and is refused.
        for (; k < 6; ++k) {
            // Demands a digit first, because lDecimal itself would also accept blanks and a sign.
            if (p >= t.size() || t[p] < '0' || t[p] > '9') break;
            f[k] = static_cast<int>(lDecimal(t, p));
            if (k < 5) {
                if (p >= t.size() || t[p] != seps[k]) break;
                ++p;
            }
        }
        if (k != 6) {
            saltrune::vDiagLogEach(DIAG_STATUS, "SystemTime <%s> is no date and time: clock not set", t.c_str());
            return;
        }
    }
    // Seconds may be 60, which leaves room for a leap second.
    if (f[1] < 1 || f[1] > 12 || f[2] < 1 || f[2] > 31 || f[3] < 0 || f[3] > 23 || f[4] < 0 || f[4] > 59 || f[5] < 0 ||
        f[5] > 60) {
        saltrune::vDiagLogEach(DIAG_STATUS, "SystemTime %d/%d/%d %d:%d:%d out of range: clock not set", f[0], f[1],
                               f[2], f[3], f[4], f[5]);
        return;
    }
    std::tm tm{};
    // The structure counts years from 1900 and months from 0: May 2024 is stored as 124 and 4.
    tm.tm_year = f[0] - 1900;
    tm.tm_mon = f[1] - 1;
    tm.tm_mday = f[2];
    tm.tm_hour = f[3];
    tm.tm_min = f[4];
    tm.tm_sec = f[5];
    // A negative value makes mktime work out itself whether daylight saving time applies on that
    // date.
    tm.tm_isdst = -1;
    // The unit's clock is set in local time, as the date utility would.
    const time_t t = std::mktime(&tm);
    if (t == static_cast<time_t>(-1)) {
        saltrune::vDiagLogEach(DIAG_STATUS, "SystemTime cannot be converted: clock not set");
        return;
    }
    vVxDiagLog(DIAG_DISPLAY, "Setting time to %04d%02d%02d%02d%02d.%02d [Loop=%d]", f[0], f[1], f[2], f[3], f[4], f[5],
               count);
    timeval tv{t, 0};
    if (io.iSetClock(tv) != 0) vVxDiagLog(DIAG_ERROR, "ERROR: setting the clock: %m");
}

}  // namespace jsonpub
