// The watched process: what the Monitor text names, and whether it is
// connected, from its CMD_MOD_STAT answer or from the kernel's TCP table.
#include <cerrno>
#include <cstdio>

#include "saltrune/clients/control_client.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "store_forward.hpp"

namespace snf {

namespace {
// A watched name is compared exactly and case-sensitively; its judge and fallback are passed on
// unchanged in the rule from xWatchRule.
struct Row {
    const char* sName;
    Judge eJudge;
    const char* sFallback;
};
constexpr Row TABLE[] = {
    {"MqttPublisher", Judge::WordIs2, ""},
    {"MqttLegacyClient", Judge::WordIs2, ""},
    {"MqttLegacyClientX0", Judge::WordIs2, ""},
    {"MqttLegacyClientX1", Judge::WordIs2, ""},
    {"HcpRbeServer0", Judge::LinksAt296, ""},
    {"HcpRbeServer1", Judge::LinksAt296, ""},
    {"DnpOutstation0", Judge::WordNotZero, ""},
    {"DnpOutstation1", Judge::WordNotZero, ""},
    {"DnpOutstation2", Judge::WordNotZero, ""},
    {"DnpOutstation3", Judge::WordNotZero, ""},
    {"SparkplugBEz", Judge::WordNotZero, "SparkplugPublisher0"},
    {"SparkplugPublisher0", Judge::WordNotZero, "SparkplugPublisher1"},
};
}  // namespace

// Completes a name that its fixed-width field cut short. With a width of 16, "SparkplugPublish"
// begins only SparkplugPublisher0 and becomes that, while "MqttLegacyClient" fills the field
// exactly and is returned as it is, although two longer names begin with it.
std::string sMonitorName(std::string_view sField, size_t uWidth) {
    if (sField.size() < uWidth) return std::string(sField);
    // A name as long as its field lost its end there: the one table name
    // that it begins is meant, unless it is a name itself.
    const Row* pOnly = nullptr;
    int iFits = 0;
    for (const Row& r : TABLE) {
        const std::string_view n = r.sName;
        if (n == sField) return std::string(sField);
        if (n.size() > sField.size() && n.substr(0, sField.size()) == sField) {
            pOnly = &r;
            ++iFits;
        }
    }
    // Several fits leave the text alone: "DnpOutstation" in a field of 13 could be any of four
    // rows.
    return iFits == 1 ? std::string(pOnly->sName) : std::string(sField);
}

// The order decides: exact words and table names come before the substring tests, so a text
// holding both MbTcpSlave and NONE yields MbTcpSlave. Case matters too, as "none" gives Nothing
// but "NONE" gives Off.
WatchRule xWatchRule(std::string_view s) {
    if (s == "none") return {Watch::Nothing, Judge::Answered, ""};
    if (s == "PORT") return {Watch::Port, Judge::Answered, ""};
    for (const Row& r : TABLE)
        if (s == r.sName) return {Watch::Process, r.eJudge, r.sFallback};
    if (s.find("MbTcpSlave") != std::string_view::npos) return {Watch::MbTcpSlave, Judge::Answered, ""};
    if (s.find("NONE") != std::string_view::npos) return {Watch::Off, Judge::Answered, ""};
    return {Watch::Unknown, Judge::Answered, ""};
}

// Tries the monitor name with 1, 2 and so on appended, and the first one that has a queue wins.
// sWatchedName changes only on a hit, and iAskWatched then uses it in its messages.
int32_t StoreAndForward::iFindMbTcpSlave() {
    for (int k = 1; k <= MBTCP_SLAVE_INSTANCES; ++k) {
        const std::string name = sMonitor + std::to_string(k);
        const int32_t q = io.iFindRoot(name.c_str());
        if (q >= 0) {
            sWatchedName = name;
            return q;
        }
    }
    return -1;
}

bool StoreAndForward::bPortEstablished() {
    std::vector<saltrune::TcpEntry> all, established;
    if (!extra.bTcpTable(all)) {
        saltrune::vDiagLogEach(DIAG_ERROR, "ERROR: could not read the TCP tables for port %d", cfg.wPort);
        return false;
    }
    // Only established entries are counted, so a socket merely listening on the port does not pass
    // for a connection.
    for (const saltrune::TcpEntry& e : all)
        if (e.iState == saltrune::TCP_STATE_ESTABLISHED) established.push_back(e);
    return saltrune::iCountOnPort(established, cfg.wPort) > 0;
}

// Returns 1 for connected, 0 for not connected, -1 without a usable answer and -2 for an answer
// with another command word. Request and answer share *_pMsg, so its earlier content is lost.
int StoreAndForward::iAskWatched(size_t) {
    const char* sName = sWatchedName.empty() ? sMonitor.c_str() : sWatchedName.c_str();
    ModuleMessage& m = *_pMsg;
    m = ModuleMessage{};
    const size_t uSend = saltrune::control::uModStatShortRequest(m, MT_CONTROL, _iMyMSQID);
    bool bSendFailed = false;
    const ssize_t n = lExchange(iWatchedQid, m, uSend, MT_CONTROL, sName, &bSendFailed);
    // Tested before the failure branches, so an ended module logs nothing more here and keeps
    // iWatchedQid.
    if (bEnded) return -1;
    if (bSendFailed) {
        saltrune::vDiagLogEach(DIAG_STATUS, "ERROR: Sending CMD_MOD_STAT to %s: %m", sName);
        // A restarted process has a new queue: looked up again next cycle.
        iWatchedQid = -1;
        return -1;
    }
    // Also catches the -1 of a wait that timed out or gave up; the queue id is kept, unlike after
    // a failed send.
    if (n < 15) {
        saltrune::vDiagLogEach(DIAG_STATUS, "ERROR: MsgRcv() CMD_MOD_STAT from %s: %m", sName);
        return -1;
    }
    // bAnswerFrom compares only the bits under CODE_MASK; here the whole word must match, so a
    // reply with further bits set ends as -2.
    if (m.uCmd != (CMD_MOD_STAT | MSG_REPLY)) {
        saltrune::vDiagLogEach(DIAG_STATUS, "ERROR: %d from %s fo CMD_MOD_STAT", static_cast<int>(m.uCmd), sName);
        return -2;
    }
    saltrune::ByteReader r = m.received(static_cast<size_t>(n));
    switch (watch.eJudge) {
    case Judge::WordIs2: return r.i32() == 2 ? 1 : 0;
    case Judge::LinksAt296: {
        r.bSkip(HCP_LINKS_OFFSET);
        const int32_t links = r.i32();
        // An answer too short to hold the count fails bOk() and is judged as not connected.
        return r.bOk() && links >= 1 ? 1 : 0;
    }
    case Judge::WordNotZero: return r.i32() != 0 ? 1 : 0;
    case Judge::Answered: return 1;
    }
    return 0;
}

}  // namespace snf
