// Topics the RBE publishers publish and subscribe, and the checks of the
// host topics they receive.
#include <cstdio>
#include <string>

#include "rbe_codec.hpp"
#include "saltrune/diag.hpp"

namespace rbe {

namespace {

// Forms 0 and 1 use names, 2 and 3 numbers; 0 and 2 carry a channel element, 1 and 3 do not. Forms
// above 3 count as 0 here.
bool bNames(const TopicSet& t) { return t.uForm == 0 || t.uForm == 1 || t.uForm > 3; }
bool bWithChannel(const TopicSet& t) { return t.uForm == 0 || t.uForm == 2 || t.uForm > 3; }

std::string sNum(uint32_t v) { return std::to_string(v); }

// The gateway, channel and RTU elements of a data or status topic.
std::string sTail(const TopicSet& t, const std::string& sChannel, uint16_t uChannel, const RtuRef& rtu) {
    // Form 0 gives "SYS/CH1/R7", form 1 "SYS/R7", form 2 "5/1/7" and form 3 "5/7".
    if (bNames(t)) {
        std::string s = t.sSystemName + "/";
        if (bWithChannel(t)) s += sChannel + "/";
        return s + rtu.sName;
    }
    std::string s = sNum(t.uSystemNumber) + "/";
    if (bWithChannel(t)) s += sNum(uChannel) + "/";
    return s + sNum(rtu.uRtu);
}

// The decimal number at the start of element 2 (after the second '/', at
// most 15 characters); -1 when the element does not begin with a digit.
long lElement2Number(std::string_view topic) {
    const size_t a = topic.find('/');
    if (a == std::string_view::npos) return -1;
    const size_t b = topic.find('/', a + 1);
    if (b == std::string_view::npos) return -1;
    std::string_view e = topic.substr(b + 1, 15);
    long v = 0;
    size_t i = 0;
    // The bound on v keeps it to six digits, so it cannot overflow. Reading stops at the first
    // other character: "a/b/12x" gives 12.
    for (; i < e.size() && e[i] >= '0' && e[i] <= '9' && v < 100000; ++i) v = v * 10 + (e[i] - '0');
    return i == 0 ? -1 : v;
}

}  // namespace

std::string sRbeDataTopic(const TopicSet& t, const std::string& sChannel, uint16_t uChannel, const RtuRef& rtu) {
    return "RBE/" + t.sHcpId + "/" + sTail(t, sChannel, uChannel, rtu);
}

std::string sRtuStatusTopic(const TopicSet& t, bool bBirth, const std::string& sChannel, uint16_t uChannel,
                            const RtuRef& rtu) {
    return "RBE/" + t.sHcpId + "/" + (bBirth ? "BIRTH" : "DEATH") + "/" + sTail(t, sChannel, uChannel, rtu);
}

std::string sGatewayTopic(const TopicSet& t, const char* pcWord) {
    return "RBE/" + t.sHcpId + "/" + pcWord + "/" + (bNames(t) ? t.sSystemName : sNum(t.uSystemNumber));
}

// iNumber 1 gives "1201~~tags~", then the id, a '~' and the tail with its slashes turned into '~'.
// The channel number comes from rtu, the channel name from sChannel.
std::string sTagTarget(const TopicSet& t, int iNumber, const std::string& sChannel, const RtuRef& rtu) {
    std::string s = "120" + std::to_string(iNumber) + "~~tags~" + t.sHcpId + "~";
    std::string tail = sTail(t, sChannel, rtu.uChannel, rtu);
    for (char& c : tail)
        if (c == '/') c = '~';
    return s + tail;
}

// Modes 1 and 3 put the id between kind and system. The closing "/#" is the MQTT wildcard for all
// levels below.
std::string sHostFilter(const TopicSet& t, const char* pcKind, uint32_t uMode) {
    const std::string sys = bNames(t) ? t.sSystemName : sNum(t.uSystemNumber);
    if (uMode == 1 || uMode == 3) return std::string(pcKind) + "/" + t.sHcpId + "/" + sys + "/#";
    return std::string(pcKind) + "/" + sys + "/#";
}

bool bValidateSaltrune(const TopicSet& t, std::string_view topic) {
    const std::string key = bNames(t) ? t.sSystemName : sNum(t.uSystemNumber);
    return topic.find(key) != std::string_view::npos;
}

// The prefix must bring its own slash: with "W/" and the id "H", "W/H/5/1" becomes "W/5/1". A
// return of 0 leaves the topic unchanged.
int wRemoveHCP_ID(const TopicSet& t, std::string_view prefix, std::string& topic) {
    // A string_view need not end in a zero, which the %s below requires.
    const std::string sPrefix(prefix);
    if (topic.compare(0, prefix.size(), prefix) != 0) {
        vVxDiagLog(DIAG_STATUS, "WARNING: No header <%s> in Topic <%s>", sPrefix.c_str(), topic.c_str());
        return 0;
    }
    // An empty id would compare equal in any topic, so it is refused.
    if (t.sHcpId.empty() || topic.compare(prefix.size(), t.sHcpId.size(), t.sHcpId) != 0) {
        vVxDiagLog(DIAG_STATUS, "WARNING: No HCP_ID <%s> in Topic <%s>", t.sHcpId.c_str(), topic.c_str());
        return 0;
    }
    const size_t n = t.sHcpId.size() + 1;
    // The extra 1 takes the slash after the id; the bound covers a topic that ends with the id.
    topic.erase(prefix.size(), n < topic.size() - prefix.size() ? n : topic.size() - prefix.size());
    return 1;
}

int wValidateChannel(const TopicSet& t, const ChannelNames& names, std::string_view topic) {
    if (t.uForm == 0) {
        // An empty name would be found in every topic, so it is passed over. Where several names
        // fit, the lowest channel number wins.
        for (int c = 0; c < 16; ++c)
            if (!names[c].empty() && topic.find(names[c]) != std::string_view::npos) return c;
        return -1;
    }
    if (t.uForm == 2) {
        const long c = lElement2Number(topic);
        return c >= 0 && c <= 15 ? static_cast<int>(c) : -1;
    }
    return -1;
}

// Returns the index in rtus, not the RTU number, or -1 when nothing fits.
int wValidateRtu(const TopicSet& t, const ChannelNames& names, std::span<const RtuRef> rtus, std::string& topic) {
    const size_t s1 = topic.find('/');
    // npos is handed on as it is, because npos + 1 wraps to 0 and would start the search from the
    // front again.
    const size_t s2 = s1 == std::string::npos ? s1 : topic.find('/', s1 + 1);
    const size_t s3 = s2 == std::string::npos ? s2 : topic.find('/', s2 + 1);
    if (t.uForm == 2 && s1 == std::string::npos) {
        vVxDiagLog(DIAG_ERROR, "No SLASHES found");
        return -1;
    }
    if (t.uForm == 2 && s2 == std::string::npos) {
        vVxDiagLog(DIAG_ERROR, "Only Found Single Slash");
        return -1;
    }
    if (s2 == std::string::npos) {
        vVxDiagLog(DIAG_ERROR, "No RTU on Chan %d", -1);
        return -1;
    }
    const std::string chanText = topic.substr(s2 + 1, s3 == std::string::npos ? std::string::npos : s3 - s2 - 1);
    // "W/SYS/CH1/R7" gives chanText "CH1" and rtuText "R7". Form 1 has no channel element, so its
    // RTU starts right after the second slash.
    const std::string rtuText = t.uForm == 1 || s3 == std::string::npos ? topic.substr(s2 + 1) : topic.substr(s3 + 1);

    auto find = [&](auto&& match) {
        for (size_t i = 0; i < rtus.size(); ++i)
            if (match(rtus[i])) return static_cast<int>(i);
        return -1;
    };
    const uint32_t form = t.uForm > 3 ? 0 : t.uForm;
    if (form == 0) {
        for (int c = 0; c < 16; ++c) {
            // The name need only begin the element, so "CH1" fits "CH10" too; a channel without
            // the RTU therefore does not end the search.
            if (names[c].empty() || chanText.compare(0, names[c].size(), names[c]) != 0) continue;
            const int i = find([&](const RtuRef& r) { return r.uChannel == c && r.sName == rtuText; });
            if (i >= 0) return i;
            if (c == 15) {
                vVxDiagLog(DIAG_ERROR, "No RTU on Chan %d", c);
                return -1;
            }
        }
        vVxDiagLog(DIAG_ERROR, "Could not find ChanName in %s", topic.c_str());
        return -1;
    }
    int chan = -1;
    int i = -1;
    if (form == 1) {
        i = find([&](const RtuRef& r) { return r.sName == rtuText; });
    } else if (form == 2) {
        const long c = lElement2Number(topic);
        if (c < 0 || c > 15) return -1;
        chan = static_cast<int>(c);
        // The RTU is compared as text, so "07" does not match RTU 7.
        i = find([&](const RtuRef& r) { return r.uChannel == chan && std::to_string(r.uRtu) == rtuText; });
    } else {
        i = find([&](const RtuRef& r) { return std::to_string(r.uRtu) == rtuText; });
    }
    // chan is set in form 2 alone; forms 1 and 3 log -1.
    if (i < 0) vVxDiagLog(DIAG_ERROR, "No RTU on Chan %d", chan);
    return i;
}

}  // namespace rbe
