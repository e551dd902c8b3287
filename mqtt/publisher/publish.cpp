// Publishing through the MQTT client: RBE data and RTU status records, and
// the gateway's BIRTH and ECHO.
#include <algorithm>
#include <cstring>

#include "publisher.hpp"
#include "saltrune/diag.hpp"

namespace rbepub {

namespace mqrbe = saltrune::mqrbe;

namespace {
constexpr uint8_t PUBLISH_PRIORITY = 2;
constexpr uint16_t HEX_SHOWN = 216;
}  // namespace

// Returns a reference, so an unnamed channel needs an empty string that outlives the call.
const std::string& RbePublisher::sChannelName(uint16_t uChannel) const {
    static const std::string none;
    return uChannel < CHANNELS_NAMED ? asChanName[uChannel] : none;
}

rbe::RtuRef RbePublisher::xRef(const RtuInfo& r) const { return rbe::RtuRef{r.uChannel, r.uRtu, r.sName}; }

// Keeps the order of rtus, because callers use an index found in this list on rtus itself.
std::vector<rbe::RtuRef> RbePublisher::vRefs() const {
    std::vector<rbe::RtuRef> v;
    v.reserve(rtus.size());
    for (const RtuInfo& r : rtus) v.push_back(xRef(r));
    return v;
}

rbe::ChannelNames RbePublisher::xNames() const {
    rbe::ChannelNames n;
    for (int ch = 0; ch < CHANNELS_NAMED; ++ch) n[static_cast<size_t>(ch)] = asChanName[static_cast<size_t>(ch)];
    return n;
}

// Publishes one record through the client and waits for its answer. The RTU in the topic comes
// from _lRtuIndex and not from the record, so the cursor must be right before the call; a negative
// or too large one falls back to the first RTU.
int RbePublisher::Send_To_Rbe(int iLength, const StatusRecord& rec) {
    if (rtus.empty()) return 0;
    const size_t at = static_cast<size_t>(_lRtuIndex) < rtus.size() ? static_cast<size_t>(_lRtuIndex) : 0;
    const rbe::RtuRef ref = xRef(rtus[at]);
    std::string sTopic;
    std::vector<uint8_t> payload;
    if (rec.uKind == KIND_STATUS) {
        sTopic = rbe::sRtuStatusTopic(topics, rec.uStatus == 0, sChannelName(rec.uChannel), rec.uChannel, ref);
        // Status, data, BIRTH and ECHO share this one counter. It goes up before the size check,
        // so a record that doesn't fit still uses up a number.
        payload = rbe::vStatusPayload(++_ulMqRbeSeq, rec.uStatus);
    } else if (rec.uKind == KIND_RBE) {
        sTopic = rbe::sRbeDataTopic(topics, sChannelName(rec.uChannel), rec.uChannel, ref);
        // A negative length means all the data, and a larger one is cut to what is there: of 300
        // bytes, 120 sends 120 and 500 sends 300.
        const size_t n = iLength < 0 ? rec.data.size() : std::min(rec.data.size(), static_cast<size_t>(iLength));
        payload = rbe::vDataPayload(++_ulMqRbeSeq, rec.data.first(n), limits);
    } else {
        vVxDiagLog(DIAG_ERROR, "Record of kind %d not published", rec.uKind);
        return 0;
    }
    ModuleMessage& m = *_pMqMsg;
    m.lType = MT_RBE_DATA;
    m.iReplyId = _iMyMSQID;
    const uint8_t bRetain = (uFlags & mqrbe::RETAIN) ? 1 : 0;
    const size_t len = saltrune::uBuildMqttPublish(m, sTopic, payload, 0, PUBLISH_PRIORITY, bRetain);
    // Set even if the record turns out too long; bPass reads it to sleep the pacing time.
    _fUsePacing = 1;
    if (!len) {
        vVxDiagLog(DIAG_ERROR, "[%s] of %zu bytes does not fit one publish request", sTopic.c_str(), payload.size());
        return 0;
    }
    const bool bSent = bClientSend(m, len);
    if (b.bTxLogWithSeq)
        vVxDiagLog(DIAG_DISPLAY, "[%s]:%x TX:%d", sTopic.c_str(), _ulMqRbeSeq, static_cast<int>(len));
    else
        vVxDiagLog(DIAG_DISPLAY, "RBE [%s] %d bytes", sTopic.c_str(), static_cast<int>(len));
    vVxDiagHex(DIAG_DUMP, m.abData, static_cast<uint16_t>(std::min<size_t>(len, HEX_SHOWN)));
    // The wait expects the request's command, which m still holds.
    if (bSent) lGeneralMsgRcv(iMQPUBmsq, MT_RBE_DATA, "Send_To_Rbe", m, false);
    return 0;
}

// Publishes the gateway's own message, BIRTH or ECHO by the word given. vBirthSequence resets the
// counter before calling, so the number here must be taken inside.
void RbePublisher::vSaltruneBirthEcho(const char* sWord) {
    const std::string sTopic = rbe::sGatewayTopic(topics, sWord);
    std::array<uint8_t, 4> ip = _xBrokerInfo.abAddress;
    std::array<char, 16> path{};
    // Address and path always come from the same source: the publisher's own if a path is set,
    // otherwise the broker info from the last connection answer.
    if (acPath[0] != 0) {
        ip = abPathAddress;
        path = acPath;
    } else {
        std::memcpy(path.data(), _xBrokerInfo.acAdaptor, path.size());
    }
    const std::vector<uint8_t> payload =
        rbe::vGatewayPayload(++_ulMqRbeSeq, (uFlags & mqrbe::SHORT_ECHO) != 0, ip, path);
    ModuleMessage& m = *_pMqMsg;
    m.lType = MT_GATEWAY;
    m.iReplyId = _iMyMSQID;
    // The retain flag is fixed at 0 here, whereas Send_To_Rbe takes it from the RETAIN setting.
    const size_t len = saltrune::uBuildMqttPublish(m, sTopic, payload, 0, PUBLISH_PRIORITY, 0);
    _fUsePacing = 1;
    if (!len) {
        vVxDiagLog(DIAG_ERROR, "Saltrune %s topic [%s] too long", sWord, sTopic.c_str());
        return;
    }
    const bool bSent = bClientSend(m, len);
    vVxDiagLog(DIAG_DISPLAY, "Saltrune %s %d RBE bytes", sWord, static_cast<int>(len));
    vVxDiagHex(DIAG_DUMP, m.abData, static_cast<uint16_t>(std::min<size_t>(len, HEX_SHOWN)));
    // Waits only after a successful send, as otherwise no answer would come.
    if (bSent) lGeneralMsgRcv(iMQPUBmsq, MT_GATEWAY, "SaltruneBirth", m, false);
}

}  // namespace rbepub
