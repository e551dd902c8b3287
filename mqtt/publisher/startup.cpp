// Start-up: the configuration, the client look-up, the channel names, the
// option word and the host-topic subscriptions.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "publisher.hpp"
#include "saltrune/clients/control_client.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/msqid.hpp"
#include "saltrune/sys_path.hpp"
#include <string>

namespace rbepub {

using saltrune::ByteReader;
namespace mqrbe = saltrune::mqrbe;

namespace {
void vFreeMsg(ModuleMessage* m) { MSQID_Free_Buffer(m); }
}  // namespace

RbePublisher::RbePublisher(const BuildInfo& bi, PublisherIo& pio, int32_t iOwnQid)
    : b(bi), io(pio), _iMyMSQID(iOwnQid), limits(rbe::xLimits(bi.eBuild)), _pMqMsg(nullptr, vFreeMsg),
      _pMsg(nullptr, vFreeMsg) {}

int32_t RbePublisher::lInstanceOf(const std::string& sLogName) {
    if (sLogName.size() < 8) return -1;
    return static_cast<int32_t>(sLogName[7]) - '0';
}

std::string RbePublisher::sClientName() const {
    std::string s = b.sClientPrefix;
    if (b.bInstanced) s += std::to_string(_lInstance);
    return s;
}

void RbePublisher::vEndProcess(int iStatus) {
    _fTerminate.store(255);
    bEnded = true;
    io.vEnd(iStatus);
}

int RbePublisher::iStart(const StartArgs& args, std::span<const uint8_t> body) {
    sService = args.sService;
    if (b.bInstanced) {
        _lInstance = lInstanceOf(args.sLogName);
        vVxDiagLog(DIAG_STATUS, "Starting %s process(%d).", args.sLogName.c_str(), static_cast<int>(_lInstance));
        if (b.uPreConfigWaitMs) io.vSleepMs(b.uPreConfigWaitMs);
    } else {
        vVxDiagLog(DIAG_DUMP, "Starting singular process.");
    }
    iRootQid = io.iRootQid();
    _pMqMsg.reset(MSQID_Get_Buffer());
    _pMsg.reset(MSQID_Get_Buffer());
    if (!_pMqMsg || !_pMsg) {
        vVxDiagLog(DIAG_FATAL, "Could not obtain message buffer: %m");
        vEndProcess(END_FAILED);
        return -1;
    }

    saltrune::MqttRbeConfig cfg;
    ByteReader r(body);
    if (!cfg.bReadBody(r)) {
        vVxDiagLog(DIAG_FATAL, "Configuration body malformed (%zu bytes)", body.size());
        vEndProcess(END_FAILED);
        return -1;
    }
    head = cfg.head;
    uFlags = head.uFlags;
    topics.uForm = head.uTopicType;
    if (topics.uForm > 3) {
        vVxDiagLog(DIAG_ERROR, "Topic form %u unknown, form 0 used", topics.uForm);
        topics.uForm = 0;
    }
    topics.sHcpId = head.sHcpId().substr(0, 15);
    topics.sSystemName = head.sSystemName().substr(0, 31);
    topics.uSystemNumber = head.uSystemNumber;

    const std::string sClient = sClientName();
    iMQPUBmsq = io.iFindRoot(sClient.c_str());
    if (iMQPUBmsq < 0) {
        vVxDiagLog(DIAG_FATAL, "Failed locating %s", sClient.c_str());
        vEndProcess(END_FAILED);
        return -1;
    }
    if (b.uClientWaitMs) {
        io.vSleepMs(90);
        io.vSleepMs(b.uClientWaitMs - 90);
    }

    if (topics.uForm <= 1) {
        for (int ch = 0; ch < CHANNELS_NAMED; ++ch) {
            char sName[MSQID_NAME_SIZE];
            std::snprintf(sName, sizeof sName, "Channel%02d", ch);
            const int32_t q = io.iFindRoot(sName);
            if (q < 0) continue;
            ModuleMessage& m = *_pMsg;
            const size_t uSend = saltrune::control::uCfgNameRequest(m, MT_CONTROL, _iMyMSQID);
            // Only the channel's answer; the control thread is not running yet.
            const ssize_t n = x_.lAskMatching(m, q, uSend, MSG_TEXT_MAX, [q](const ModuleMessage& a, ssize_t) {
                return (a.uCmd & MSG_REPLY) && a.iReplyId == q;
            });
            if (n == saltrune::ASK_SEND_FAILED) continue;
            if (n < 0) {
                errno = x_.iLastErrno();
                if (n == saltrune::ASK_NO_ANSWER) {
                    vVxDiagLog(DIAG_ERROR, "Channel%02d did not tell its name", ch);
                    continue;
                }
                // Only the queue removed from outside is a stop; the
                // control thread that could remove it is not running yet.
                const bool bGone = saltrune::bQueueGone(errno);
                vVxDiagLog(DIAG_ERROR, "ERROR: Message Que Problem %m");
                vEndProcess(bGone ? 0 : END_FAILED);
                return -1;
            }
            if (saltrune::bGood(m, n)) {
                const size_t have = ModuleMessage::uHave(static_cast<size_t>(n));
                const size_t k = strnlen(reinterpret_cast<const char*>(m.abData),
                                         have < CHANNEL_NAME_KEPT ? have : CHANNEL_NAME_KEPT);
                asChanName[ch].assign(reinterpret_cast<const char*>(m.abData), k);
                vVxDiagLog(DIAG_DISPLAY, "Channel%02d Name = %s", ch, asChanName[ch].c_str());
            }
        }
    }

    uSysMode = mqrbe::uRule(uFlags, mqrbe::SYS_RULE_SHIFT);
    uCmdMode = mqrbe::uRule(uFlags, mqrbe::CMD_RULE_SHIFT);
    uFileMode = mqrbe::uRule(uFlags, mqrbe::FILE_RULE_SHIFT);
    _lRbeAfterEcho = (uFlags & mqrbe::NO_HEALTH_ECHO) ? 0 : static_cast<int32_t>(uFlags & mqrbe::DELAY_UNTIL_ECHO);
    bStateSupervision = (uFlags & mqrbe::FOLLOW_STATE) != 0;
    _iField = (uFlags & mqrbe::CLASS_GIVEN) ? (uFlags >> mqrbe::CLASS_SHIFT) & mqrbe::CLASS_MASK
                                            : b.uClassBase + (uFlags & mqrbe::SECONDARY_CLASS);
    _lOpcRelaxRbe = b.bRelax ? (uFlags & mqrbe::OPC_RELAX) : 0;
    const uint32_t uTags = uFlags & (mqrbe::TAG_NAMES | mqrbe::TAG_GZIP);
    vVxDiagLog(DIAG_DISPLAY, "DBM Class=%x PubTags=%x Sys=%x Cmd=%x File=%x", uFlags, uTags, uSysMode, uCmdMode,
               uFileMode);

    // A service name is one path element.
    if (b.bIndexFile && !sService.empty() && sService.find('/') == std::string::npos) {
        char line[64];
        const int n = std::snprintf(line, sizeof line, "RBE Index=%d lTmp=0x%x", static_cast<int>(_iField), uFlags);
        io.iWriteFile(saltrune::sSysPath("/tmp/saltrune/" + sService + ".txt"),
                      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(line), static_cast<size_t>(n)),
                      0644, false);
    }
    bAllData = (uFlags & mqrbe::ALL_DATA) != 0;
    if (b.bLogAllData) vVxDiagLog(DIAG_DISPLAY, "RBE_ALL_DATA=%d", bAllData ? 255 : 0);

    if (b.bCountWithClass)
        vVxDiagLog(DIAG_DISPLAY, "RTU Count=%d  Pacing=%d msec, RbeFlag=%d", static_cast<int>(cfg.rtus.size()),
                   static_cast<int>(head.uPacingMs), static_cast<int>(_iField));
    else
        vVxDiagLog(DIAG_DISPLAY, "RTU Count=%d  Pacing=%d msec", static_cast<int>(cfg.rtus.size()),
                   static_cast<int>(head.uPacingMs));
    const bool bDelay = (uFlags & mqrbe::ALL_BEFORE_BIRTH) != 0;
    rtus.clear();
    for (const RbeRtuPair& p : cfg.rtus) {
        RtuInfo ri;
        ri.uChannel = p.wChannel;
        ri.uRtu = p.wRtu;
        const saltrune::QueueFinder find = [this](int iChannel, const char* sName) {
            return io.iFindChannel(iChannel, sName);
        };
        char sTask[MSQID_NAME_SIZE];
        std::snprintf(sTask, sizeof sTask, "Rtu%05u", static_cast<unsigned>(p.wRtu));
        ri.dbm = saltrune::QueueRef(p.wChannel, "DBM", find);
        ri.scan = saltrune::QueueRef(p.wChannel, "SCAN", find);
        ri.task = saltrune::QueueRef(p.wChannel, sTask, find);
        ri.bDelayBirth = bDelay ? 1 : 0;
        ri.uDelayCount = bDelay ? DELAY_BIRTH_VISITS : 0;
        rtus.push_back(std::move(ri));
    }
    _lRtuIndex = 0;

    if (bStateSupervision) {
        _sStateHostName = cfg.sStateHost().substr(0, 127);
        if (_sStateHostName.empty()) {
            _sStateHostName = "STATE/" + topics.sHcpId;
            vVxDiagLog(DIAG_DISPLAY, "DEFAULT StateHostName=%s", _sStateHostName.c_str());
        } else {
            vVxDiagLog(DIAG_DISPLAY, "UFF-CFG StateHostName=%s", _sStateHostName.c_str());
        }
    }

    bFirstPass = true;
    _lSendTagNames = static_cast<int32_t>(uTags);
    _lRbeAfterEcho |= 1;
    return 0;
}

int RbePublisher::iSubscribeAll() {
    ModuleMessage& m = *_pMqMsg;
    vVxDiagLog(DIAG_DISPLAY, "Unsubscribe to All");
    if (bClientSend(m, saltrune::uMqttUnsubAllRequest(m, MT_UNSUB_ALL, _iMyMSQID))) {
        const ssize_t n = lGeneralMsgRcv(iMQPUBmsq, MT_UNSUB_ALL, "MainCmdUnSubAll", m, false);
        if (n > 11) vVxDiagLog(DIAG_DISPLAY, "UnSubAll Ack=0x%x", static_cast<unsigned>(m.iWord0()));
    }

    enum class Kind { Cmd, Sys, State };
    auto subscribe = [&](const std::string& sFilter, Kind k) {
        const char* sTag = k == Kind::Cmd ? "MainCmdSubscr" : k == Kind::Sys ? "MainSysSubscr" : "MainStateSubscr";
        const long lType = k == Kind::Cmd ? MT_SUB_CMD : MT_SUB_SYS;
        if (k == Kind::Cmd)
            vVxDiagLog(DIAG_DISPLAY, "Command Subscription [%s]", sFilter.c_str());
        else if (k == Kind::Sys)
            vVxDiagLog(DIAG_DISPLAY, "System Subscription [%s]", sFilter.c_str());
        else
            vVxDiagLog(DIAG_DISPLAY, "SCADA-HOST Subscription [%s]", sFilter.c_str());
        m.lType = lType;
        m.iReplyId = _iMyMSQID;
        const size_t len = saltrune::MqttSubscribeRequest{sFilter}.uBuild(m);
        if (!len || !bClientSend(m, len)) return;
        const ssize_t n = lGeneralMsgRcv(iMQPUBmsq, lType, sTag, m, false);
        if (n <= 11) return;
        const unsigned h = static_cast<uint16_t>(m.iWord0());
        if (k == Kind::Cmd)
            vVxDiagLog(DIAG_DISPLAY, "Cmd Topic Handl=0x%x", h);
        else if (k == Kind::Sys)
            vVxDiagLog(DIAG_DISPLAY, "Sys Topic Handl=0x%x", h);
        else
            vVxDiagLog(DIAG_DISPLAY, "'State' Topic Handl=0x%x", h);
    };
    if (uCmdMode != 2) subscribe(rbe::sHostFilter(topics, "cmd", uCmdMode), Kind::Cmd);
    if (uFileMode != 2) subscribe(rbe::sHostFilter(topics, "file", uFileMode), Kind::Cmd);
    if (uSysMode != 2) subscribe(rbe::sHostFilter(topics, "sys", uSysMode), Kind::Sys);
    if (bStateSupervision) subscribe(_sStateHostName, Kind::State);
    return 0;
}

}  // namespace rbepub
