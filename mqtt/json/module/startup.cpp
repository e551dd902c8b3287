// Start-up: the service name, the configuration, the RTU table, the topic
// table and its subscriptions, the precompiled subscription list.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "json_publisher.hpp"
#include "saltrune/clients/control_client.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/sys_path.hpp"
#include "saltrune/wire.hpp"

namespace jsonpub {

namespace {
constexpr const char* PREFIX_JSON = "JsonPublisher";
constexpr const char* PREFIX_LEGACY = "JSON_Leg";
// Offset of the first broker host's delay in the client's configuration.
constexpr size_t CLIENT_HOST_DELAY_AT = 3048;
// Both limits are in seconds; the client's file gives milliseconds, which iStart divides by 1000
// before it compares.
constexpr uint32_t DEFAULT_STATE_LIMIT = 15;
constexpr uint32_t MIN_STATE_LIMIT = 10;
constexpr uint32_t TWO_DAYS = 172800;
constexpr size_t TAG_FILE_MAX = 1u << 20;
// Bounds the ${REG@...} replacements in one topic, as each pass of that loop replaces one.
constexpr int REG_EXPANSIONS = 12;

void vTrimRight(std::string& s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
}
}  // namespace

JsonPublisher::JsonPublisher(PublisherIo& pio, JsonExtraIo& x, int32_t iOwnQid)
    : io(pio), extra(x), _iMyMSQID(iOwnQid), _pMqMsg(new ModuleMessage{}), _pMsg(new ModuleMessage{}) {}

std::string JsonPublisher::sPath(const char* sAbsolute) const { return saltrune::sSysPath(sAbsolute); }

// Raises bEnded before it calls io.vEnd. The start-up steps test that flag after anything that may
// end the process and return at once, so a new step that can end it needs the same test.
void JsonPublisher::vEndProcess(int iStatus) {
    _fReconfigure.store(255);
    bEnded = true;
    io.vEnd(iStatus);
}

// Looks for the legacy prefix first and needs a digit directly after whichever prefix matched.
// "JsonPublisher12" gives 12. No further digit is taken once the value reaches 1000, so
// "JsonPublisher12345" gives 1234 and the sum cannot overflow. On failure iInstance is left
// untouched, but bLegacy is already set.
bool JsonPublisher::bParseService(const std::string& s, int32_t& iInstance, bool& bLegacy) {
    size_t at = s.find(PREFIX_LEGACY);
    size_t len = std::strlen(PREFIX_LEGACY);
    bLegacy = at != std::string::npos;
    if (!bLegacy) {
        at = s.find(PREFIX_JSON);
        len = std::strlen(PREFIX_JSON);
    }
    if (at == std::string::npos) return false;
    const size_t d = at + len;
    if (d >= s.size() || s[d] < '0' || s[d] > '9') return false;
    int32_t v = 0;
    for (size_t i = d; i < s.size() && s[i] >= '0' && s[i] <= '9' && v < 1000; ++i) v = v * 10 + (s[i] - '0');
    iInstance = v;
    return true;
}

// Depends on bLegacy and _iMyInstance, so bParseService must have run. Instance 1 gives
// "MqttLegacyClientX1"; the legacy service has one fixed name without a number.
std::string JsonPublisher::sClientName() const {
    return bLegacy ? std::string("MqttLegacyClient") : "MqttLegacyClientX" + std::to_string(_iMyInstance);
}

// A service such as JsonPublisher2 has no file here and gets an empty path; iStart then skips the
// read and keeps the default state limit.
std::string JsonPublisher::sClientConfigPath() const {
    if (bLegacy) return sPath("/usr/saltrune/config/MqttLegacyClient.1.cfg");
    if (sService.find("JsonPublisher0") != std::string::npos)
        return sPath("/usr/saltrune/config/MqttLegacyClientX0.1.cfg");
    if (sService.find("JsonPublisher1") != std::string::npos)
        return sPath("/usr/saltrune/config/MqttLegacyClientX1.1.cfg");
    return {};
}

// Takes the gateway name from the first hostname line that holds no '#', and stops there even if
// that line is blank. The serial number starts as a copy of that name, so a missing or blank
// serial file leaves the two equal.
void JsonPublisher::vReadGatewayName() {
    std::string text;
    _sLongGateway.clear();
    if (io.bReadText(sPath("/etc/hostname"), text, 64 * 1024)) {
        size_t pos = 0;
        while (pos < text.size()) {
            size_t nl = text.find('\n', pos);
            std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos + 1);
            pos = nl == std::string::npos ? text.size() : nl + 1;
            if (line.size() > 254) line.resize(254);
            if (line.find('#') != std::string::npos) continue;
            // The substring above includes the newline, which is dropped here. The unsigned cast
            // keeps bytes from 0x80 up from counting as control characters.
            if (!line.empty() && static_cast<unsigned char>(line.back()) < 0x20) line.pop_back();
            for (char& c : line)
                if (c == ' ') c = '_';
            _sLongGateway = line;
            break;
        }
    }
    _sSerialNumber = _sLongGateway;
    std::string serial;
    if (io.bReadText(sPath("/usr/saltrune/bin/.serial"), serial, 4096)) {
        const size_t b = serial.find_first_not_of(" \t\r\n");
        if (b != std::string::npos) {
            const size_t e = serial.find_first_of(" \t\r\n", b);
            // Keeps the first word of the file only, at most 127 characters; a word that runs to
            // the end of the file has no closing blank, hence the npos case.
            _sSerialNumber = serial.substr(b, std::min<size_t>(e == std::string::npos ? serial.size() - b : e - b, 127));
        }
    }
}

// Brings the object from empty to ready in a fixed order: names, client queue, configuration, RTU
// table, topics, subscription list. Each step reads what the earlier ones stored. Returns 0 when
// the loop may start and -1 once the process has been ended. A faulty topic table does not stop
// the start; it leaves the publisher without topics.
int JsonPublisher::iStart(const StartArgs& args, std::span<const uint8_t> body) {
    sService = args.sService;
    sLogName = args.sLogName;
    vReadGatewayName();
    if (!bParseService(sService, _iMyInstance, bLegacy)) {
        vVxDiagLog(DIAG_ERROR, "Service name <%s> has no instance number, 0 used", sService.c_str());
        _iMyInstance = 0;
    }
    const std::string sClient = sClientName();
    if (bLegacy) vVxDiagLog(DIAG_DISPLAY, "<<< SEARCHING FOR %s >>>", sClient.c_str());
    _lProcessMSQID = io.iFindRoot(sClient.c_str());

    saltrune::ByteReader r(body);
    // The record reader wants the module header in front; the runtime has consumed it.
    std::vector<uint8_t> file(4, 0);
    file[0] = 1;
    file[2] = 1;
    file.insert(file.end(), body.begin(), body.end());
    saltrune::ByteReader rf(file);
    if (body.size() < 44) {
        vVxDiagLog(DIAG_ERROR, "Error reading %d byte Configuration", 44);
        vEndProcess(1);
        return -1;
    }
    if (!cfg.bRead(rf)) {
        // A table that is not whole entries or runs past the file: refused, no topics.
        saltrune::ByteReader rh(file);
        JsonPublisherConfig head;
        // rh moves forward with each read, so the fixed fields and the RTU pairs must be consumed
        // in this order before the u32 in the log line is the topic byte count.
        saltrune::bReadFields(rh, head, JsonPublisherConfig::FIXED_FIELDS);
        saltrune::bReadRtuPairs(rh, head.rtus);
        vVxDiagLog(DIAG_STATUS, "ERROR: %d Topic Bytes, NumRtu=%d", static_cast<int>(rh.u32()),
                   static_cast<int>(head.rtus.size() * 2));
        cfg = head;
        cfg.topics.clear();
    }
    // An oversized table is dropped whole rather than cut to the limit.
    if (cfg.topics.size() * JsonTopicEntry::SIZE > TOPIC_BYTES_MAX) {
        vVxDiagLog(DIAG_STATUS, "ERROR: %d Topic Bytes, NumRtu=%d", static_cast<int>(cfg.topics.size() * 130),
                   static_cast<int>(cfg.rtus.size() * 2));
        cfg.topics.clear();
    }
    if (cfg.rtus.empty()) vVxDiagLog(DIAG_STATUS, "ERROR: %d Topic Bytes, NumRtu=0", static_cast<int>(cfg.topics.size() * 130));
    if (cfg.topics.empty()) vVxDiagLog(DIAG_ERROR, "ERROR: bad Num TopicBytes-%d", 0);
    else vVxDiagLog(DIAG_DISPLAY, "%d Topic Bytes", static_cast<int>(cfg.topics.size() * JsonTopicEntry::SIZE));
    vVxDiagLog(DIAG_DISPLAY, "%d RTU in %s RBE List. MqttLegacyClient=%d", static_cast<int>(cfg.rtus.size()),
               _sLongGateway.c_str(), _lProcessMSQID);
    topics = cfg.topics;

    // Must come before vPrepareTopics, which fills channel and RTU names from this table into the
    // subscriptions.
    vBuildRtuTable();
    if (bEnded) return -1;
    vVxDiagLog(DIAG_STATUS, "JsonPublisher Configured");
    vWriteDevManScript();
    for (int c = 0; c < static_cast<int>(CHANNELS); ++c) Set_Rbe_Flags(c);
    vPrepareTopics();
    if (bEnded) return -1;
    // Has to follow vPrepareTopics, which subscribes by index while it walks the table, and
    // precede vBuildSubscriptionList, whose node order follows the topic order.
    vReorderTopics();

    // Pacing and the host-state limit.
    if (cfg.opts.uPacingMs > 59999) {
        // From 60000 ms up no pacing is applied: the births waiting for their delay are cleared in
        // each RTU entry.
        _fSendAllAtOnce = 1;
        for (auto& e : _axRtuList) e.fBirthPending = 0, e.wBirthDelay = 0;
    }
    _lNextRtu = 0;
    // A pacing value up to 9999 ms gives 80 start turns, a longer one gives none.
    uStartTurns = cfg.opts.uPacingMs <= 9999 ? 80 : 0;
    _lWait4StateLimit = DEFAULT_STATE_LIMIT;
    const std::string sClientCfg = sClientConfigPath();
    std::string cc;
    // The size test guarantees that the four bytes at offset 3048 exist, so a file under 3052
    // bytes leaves the default of 15 seconds in place.
    if (!sClientCfg.empty() && io.bReadText(sClientCfg, cc, 1u << 20) && cc.size() >= CLIENT_HOST_DELAY_AT + 4) {
        saltrune::ByteReader rc(reinterpret_cast<const uint8_t*>(cc.data()) + CLIENT_HOST_DELAY_AT, 4);
        const int32_t ms = rc.i32();
        const int32_t s = ms / 1000;
        // 25000 ms gives 25 seconds, while 4000 ms gives 4 and is raised to 10. The comparison is
        // signed so that a negative delay also ends at 10 instead of turning into a huge limit.
        _lWait4StateLimit = s < static_cast<int32_t>(MIN_STATE_LIMIT) ? MIN_STATE_LIMIT : s;
    }
    vBuildSubscriptionList();
    vWriteSubscriptionListing();
    io.vSleepMs(1000);
    return 0;
}

// Adds one entry for each configured pair, in the same order, and asks the protocol task and the
// channel for their names. The requests reuse the one _pMsg buffer, which also receives the reply,
// so a reply must be read out before the next request is built. Returns early, with the table
// incomplete, if an exchange ends the process.
void JsonPublisher::vBuildRtuTable() {
    const uint32_t now = static_cast<uint32_t>(io.tvNow().tv_sec);
    ModuleMessage& m = *_pMsg;
    for (const RbeRtuPair& p : cfg.rtus) {
        JsonRtuEntry e;
        e.uChan = p.wChannel;
        e.uRtu = p.wRtu;
        e.hist.uChan = e.uChan;
        e.hist.uRtu = e.uRtu;
        // The default is two days back, unless the clock reads 9999999 or less. Without that test
        // a clock below 172800 would wrap around in the unsigned subtraction.
        e.hist.ulLastCsvTime = now > 9999999 ? now - TWO_DAYS : now;
        char sTask[16];
        std::snprintf(sTask, sizeof sTask, "Rtu%05d", e.uRtu);
        if (e.uChan >= CHANNELS) {
            vVxDiagLog(DIAG_ERROR, "Channel %d of RTU %d out of range: RTU left idle", e.uChan, e.uRtu);
            // The entry is kept although it has no queues, so that table indexes still match the
            // configured pairs. Its channel number must not be used as an index into _asChanNames.
            _axRtuList.push_back(e);
            continue;
        }
        const saltrune::QueueFinder find = [this](int iChannel, const char* sName) {
            return io.iFindChannel(iChannel, sName);
        };
        e.prot = saltrune::QueueRef(e.uChan, sTask, find);
        e.scan = saltrune::QueueRef(e.uChan, "SCAN", find);
        e.dbm = saltrune::QueueRef(e.uChan, "DBM", find);
        e.prot.iQid();
        const std::string sTim = jsondocs::sRtuCsvTimePath(e.uChan, e.uRtu);
        uint32_t t = 0;
        if (jsondocs::bReadCsvTime(sTim, t)) {
            e.hist.ulLastCsvTime = t;
            vVxDiagLog(DIAG_DISPLAY, "Ch%d/Rtu%d : LastCsvTime=%d", e.uChan, e.uRtu, static_cast<int>(t));
        } else {
            // None yet is the first start's case: it is made now.
            vVxDiagLog(errno == ENOENT ? DIAG_DISPLAY : DIAG_STATUS, "ERROR: Opening %s : %m", sTim.c_str());
            // Stores the default time chosen above, after any failed read and not just for a
            // missing file.
            jsondocs::bWriteCsvTime(sTim, e.hist.ulLastCsvTime, true);
        }
        // The RTU's name from its protocol task; a task that does not answer leaves it empty.
        if (e.prot.bKnown()) {
            // Clears what the previous exchange left in the shared buffer.
            m = ModuleMessage{};
            const size_t uSend = saltrune::control::uCfgNameRequest(m, MT_CONTROL, _iMyMSQID, e.uRtu);
            const ssize_t n = lExchange(e.prot, m, uSend, MT_CONTROL, sTask);
            if (bEnded) return;
            // A failed or short exchange is ruled out by the length before the reply is examined
            // for a refusal, and the name then stays empty.
            if (n > 12 && !saltrune::bRefused(m)) {
                saltrune::ByteReader rn(m.abData, ModuleMessage::uHave(static_cast<size_t>(n)));
                e.sRtuName = std::string(rn.sCString()).substr(0, RTU_NAME_KEPT);
            }
        }
        e.hist.sRtuName = e.sRtuName;
        e.scan.iQid();
        e.dbm.iQid();
        char sFile[200];
        // Channel 2, RTU 17 named PumpA gives "/tmp/saltrune/Chan02_00017_PumpA". The name must
        // have been fetched by now; without one the path ends in the underscore.
        std::snprintf(sFile, sizeof sFile, "/tmp/saltrune/Chan%02d_%05d_%s", e.uChan, e.uRtu, e.sRtuName.c_str());
        e.sFileName = sPath(sFile);
        vVxDiagLog(DIAG_DISPLAY, "%s Prot=%d Scan=%d Dbm=%d [%s]", sTask, e.prot.iKnown(), e.scan.iKnown(), e.dbm.iKnown(),
                   e.sRtuName.c_str());
        char sTags[96];
        std::snprintf(sTags, sizeof sTags, "/usr/saltrune/config/Channel%02d/Tags%05d.1.cfg", e.uChan, e.uRtu);
        std::string tags;
        // Files under 8 bytes are ignored: 7 + 1 is not above 8, while 8 + 1 is.
        if (io.bReadText(sPath(sTags), tags, TAG_FILE_MAX) && tags.size() + 1 > 8) {
            // Text after the first zero byte is dropped; if there is none, find returns npos and
            // the whole file is kept.
            e.sTagNames = tags.substr(0, tags.find('\0'));
            vVxDiagLog(DIAG_DISPLAY, "Allocated %d/%d for TagNames %d/%d", static_cast<int>(tags.size() + 1),
                       static_cast<int>(tags.size()), e.uChan, e.uRtu);
        }
        // The reference points into the per-channel cache, so a channel is asked once and its
        // other RTUs reuse the answer. A name that is still empty after a failure is asked for
        // again at the next RTU of that channel.
        std::string& sChan = _asChanNames[e.uChan];
        if (sChan.empty()) {
            char sName[16];
            std::snprintf(sName, sizeof sName, "Channel%02d", e.uChan);
            const int32_t q = io.iFindRoot(sName);
            if (q < 0) {
                vVxDiagLog(DIAG_STATUS, "ERROR: Could not find MSQID for %s", sName);
            } else {
                m = ModuleMessage{};
                saltrune::control::uCfgNameRequest(m, MT_CONTROL, _iMyMSQID);  // the module's own: no word
                const ssize_t n = lExchange(q, m, MSG_LEN_BASE, MT_CONTROL, sName);
                if (bEnded) return;
                // The signed test also catches a negative result, and it must precede the refusal
                // branch, which reads the error code out of the reply.
                if (n < 16) {
                    vVxDiagLog(DIAG_STATUS, "ERROR: Could not msgrcv from %s", sName);
                } else if (saltrune::bRefused(m)) {
                    saltrune::ByteReader re(m.abData, 4);
                    vVxDiagLog(DIAG_STATUS, "ERROR: Got Error %d from to %s", re.i32(), sName);
                } else {
                    saltrune::ByteReader rn(m.abData, ModuleMessage::uHave(static_cast<size_t>(n)));
                    std::string s(rn.sCString());
                    s = s.substr(0, CHAN_NAME_KEPT);
                    for (char& c : s)
                        if (c == ' ') c = '_';
                    sChan = s;
                    vVxDiagLog(DIAG_DISPLAY, "ChanName-%d = <%s>", e.uChan, sChan.c_str());
                }
            }
        }
        _axRtuList.push_back(e);
    }
    // A second pass is needed because a channel may answer only for a later RTU. If the request
    // fails at the first entry and succeeds at the third, the first still gets the name here.
    for (auto& e : _axRtuList) {
        if (e.uChan < CHANNELS) e.sChanName = _asChanNames[e.uChan];
        e.hist.sChanName = e.sChanName;
    }
}

// Fills the gateway and serial names into the topics of the kinds tested below, writes each text
// back into the table, and subscribes the entries that are not publish types. The per-RTU names
// stay as placeholders in the table, since one entry can stand for many RTUs.
void JsonPublisher::vPrepareTopics() {
    for (size_t i = 0; i < topics.size(); ++i) {
        std::string t = topics[i].sTopic();
        vTrimRight(t);
        const uint8_t type = topics[i].uKind;
        auto vGatewaySerial = [&] {
            jsondocs::vReplaceString(t, "${GATEWAY}", _sLongGateway);
            jsondocs::vReplaceString(t, "${SERIAL}", _sSerialNumber);
        };
        if (type == RBE_DATA_PUB) {
            vGatewaySerial();
            vVxDiagLog(DIAG_DISPLAY, "PUB_TOPIC=%s : %s", t.c_str(), _sLongGateway.c_str());
        } else if (type == GATE_DATA_PUB || type == GATE_STATE_PUB) {
            (type == GATE_DATA_PUB ? iGateDataPub : iGateStatePub) = static_cast<int>(i);
            vGatewaySerial();
        } else if (type == HISTORICAL_PUB || type == CMD_TRAP_PUB) {
            vGatewaySerial();
        } else if (type == DEVICE_MANAGE_SUB) {
            vGatewaySerial();
        }
        if (t.size() >= JsonTopicEntry::TEXT) {
            vVxDiagLog(DIAG_ERROR, "Topic <%s> too long after its names, cut", t.c_str());
            t.resize(JsonTopicEntry::TEXT - 1);
        }
        // Clearing the field first leaves nothing of a longer earlier text behind the new one; the
        // cut above has already limited t to TEXT - 1 characters.
        std::memset(topics[i].acTopic, 0, sizeof topics[i].acTopic);
        std::memcpy(topics[i].acTopic, t.data(), t.size());
        if (!bPublishType(type)) {
            if (type == HOST_STATE_SUB) _fNeedState = 1;
            vSubscribeEntry(i);
            if (bEnded) return;
        }
    }
}

// Sends one request per RTU when the topic holds ${CHAN}, ${RTU} or ${DEV}, and a single one
// otherwise. With three RTUs, "cmd/${RTU}" leads to three requests; with no RTUs it is logged and
// skipped. A failed subscription is logged and the loop goes on with the next RTU.
void JsonPublisher::vSubscribeEntry(size_t iEntry) {
    JsonTopicEntry& te = topics[iEntry];
    const bool bDevMan = te.uKind == DEVICE_MANAGE_SUB;
    if (bDevMan) io.iRunProgram({"mkdir", "-p", "-m", "0777", sPath("/tmp/q_file")});
    bool bFirst = true;
    for (size_t r = 0;; ++r) {
        std::string t = te.sTopic();
        jsondocs::vReplaceString(t, "${GATEWAY}", _sLongGateway);
        std::memset(te.acTopic, 0, sizeof te.acTopic);
        std::memcpy(te.acTopic, t.data(), std::min(t.size(), JsonTopicEntry::TEXT - 1));
        // Names are filled into this copy, so te keeps its placeholders for the next pass and for
        // vBuildSubscriptionList.
        std::string w = t.substr(0, TOPIC_MAX);
        jsondocs::vReplaceToPlus(w);
        const bool bPerRtu = w.find("${CHAN}") != std::string::npos || w.find("${RTU}") != std::string::npos ||
                             w.find("${DEV}") != std::string::npos;
        const JsonRtuEntry* e = r < _axRtuList.size() ? &_axRtuList[r] : nullptr;
        if (bPerRtu && !e) {
            vVxDiagLog(DIAG_STATUS, "No RTU for the names of %s: not subscribed", w.c_str());
            return;
        }
        if (e) {
            jsondocs::vReplaceString(w, "${CHAN}", e->sChanName);
            jsondocs::vReplaceString(w, "${RTU}", e->sRtuName);
            jsondocs::vReplaceString(w, "${DEV}", e->sRtuName);
        }
        // "A/${REG@5}/B" becomes "A/+/B". If the closing brace is missing, everything from the
        // placeholder to the end is replaced by the plus sign.
        for (int k = 0; k < REG_EXPANSIONS && w.find("${REG@") != std::string::npos; ++k) {
            // Register names are not read back at start-up: the level becomes a wildcard.
            const size_t at = w.find("${REG@");
            const size_t end = w.find('}', at);
            w.replace(at, end == std::string::npos ? std::string::npos : end - at + 1, "+");
        }
        // Tested after the names are filled in, because they can make a topic longer than its
        // template.
        if (w.size() > TOPIC_MAX) {
            vVxDiagLog(DIAG_STATUS, "Topic %s longer than %d: not subscribed", w.c_str(), static_cast<int>(TOPIC_MAX));
        } else {
            ModuleMessage& m = *_pMqMsg;
            m = ModuleMessage{};
            m.lType = MT_SUBSCRIBE;
            // The same condition selects the plain send further down, which waits for no reply.
            // Change the two together, or a request without a reply queue would reach lExchange.
            m.iReplyId = bDevMan && bFirst ? -1 : _iMyMSQID;
            saltrune::MqttSubscribeRequest q{w};
            const size_t uLen = q.uBuild(m);
            if (uLen == 0) {
                vVxDiagLog(DIAG_STATUS, "Could not send %s to %s : empty topic", te.acTopic, sClientName().c_str());
            } else if (bDevMan && bFirst) {
                io.iSend(_lProcessMSQID, m, uLen, true);
            } else {
                const ssize_t n = lExchange(_lProcessMSQID, m, uLen, MT_SUBSCRIBE, "SUBSCRIBE");
                if (bEnded) return;
                if (n < 0) {
                    vVxDiagLog(DIAG_STATUS, "Could not send %s to %s : no reply", te.acTopic, sClientName().c_str());
                } else if (n < 15) {
                    // The short reply is sorted out before the refusal test, since that branch
                    // reads a four-byte error code from the reply's data.
                    vVxDiagLog(DIAG_STATUS, "SUBSCRIBE msgrcv() too short %s from %s", w.c_str(), sClientName().c_str());
                } else if (saltrune::bRefused(m)) {
                    saltrune::ByteReader re(m.abData, 4);
                    vVxDiagLog(DIAG_STATUS, "ERROR-%d: Subscribe reply %s from %s", re.i32(), te.acTopic,
                               sClientName().c_str());
                } else {
                    vVxDiagLog(DIAG_DISPLAY, "Subsc-ACK to %s", w.c_str());
                }
            }
        }
        bFirst = false;
        // A topic without per-RTU names leaves after its first pass. The others leave after the
        // last RTU, so the missing-RTU branch above is reached only with an empty table.
        if (!bPerRtu || r + 1 >= _axRtuList.size()) return;
    }
}

// Moving entries invalidates stored indexes, so the two gateway indexes are searched again
// afterwards. With GATE_DATA_PUB at 0 and RTU_JSON_SUB at 1, the two swap places and iGateDataPub
// goes from 0 to 1.
void JsonPublisher::vReorderTopics() {
    // Stable partition: host-write entries first, in their order.
    std::vector<JsonTopicEntry> front, back;
    for (const auto& t : topics) (t.uKind == RTU_JSON_SUB || t.uKind == RTDB_JSON_SUB ? front : back).push_back(t);
    front.insert(front.end(), back.begin(), back.end());
    topics = std::move(front);
    // The gateway topics moved with the table; the last of each type wins.
    iGateDataPub = iGateStatePub = -1;
    for (size_t i = 0; i < topics.size(); ++i) {
        if (topics[i].uKind == GATE_DATA_PUB) iGateDataPub = static_cast<int>(i);
        if (topics[i].uKind == GATE_STATE_PUB) iGateStatePub = static_cast<int>(i);
    }
}

// Turns the subscribed topics into a flat list of topic, type and RTU index, where -1 means no
// RTU. The indexes refer to _axRtuList, so the list must be rebuilt if that table changes order.
// Publish types add nothing.
void JsonPublisher::vBuildSubscriptionList() {
    nodes.clear();
    for (const auto& te : topics) {
        const std::string t = te.sTopic();
        vVxDiagLog(DIAG_DISPLAY, "NumTopics=%d TopTyp=%d of %s", static_cast<int>(nodes.size()), te.uKind, t.c_str());
        const uint8_t type = te.uKind;
        const size_t before = nodes.size();
        if (type == GATE_CMD_SUB || type == HOST_STATE_SUB || type == DEVICE_MANAGE_SUB || type == EXTRA_SUB) {
            nodes.push_back({t.substr(0, NODE_TOPIC_MAX), type, -1});
        } else if (type == RTU_JSON_SUB || type == RTDB_JSON_SUB) {
            if (t.find("${RTU}") != std::string::npos || t.find("${DEV}") != std::string::npos) {
                for (size_t r = 0; r < _axRtuList.size(); ++r) {
                    const std::string n = jsondocs::sExpandRtuTopic(t, _axRtuList[r].sChanName, _axRtuList[r].sRtuName);
                    // An expanded topic that is too long is left out, whereas the topics without
                    // RTU names are cut to the limit.
                    if (n.size() > NODE_TOPIC_MAX) {
                        vVxDiagLog(DIAG_STATUS, "Topic %s too long for the list: left out", n.c_str());
                        continue;
                    }
                    nodes.push_back({n, type, static_cast<int>(r)});
                }
            } else {
                // A topic with a literal name is matched to an RTU by substring, the last match
                // winning, with index 0 as fallback. For RTUs P1 and P12, "site/P12/set" contains
                // both names and gets index 1. Empty names are skipped because find would report
                // them in any topic.
                int iRtu = _axRtuList.empty() ? -1 : 0;
                for (size_t r = 0; r < _axRtuList.size(); ++r)
                    if (!_axRtuList[r].sRtuName.empty() && t.find(_axRtuList[r].sRtuName) != std::string::npos)
                        iRtu = static_cast<int>(r);
                nodes.push_back({t.substr(0, NODE_TOPIC_MAX), type, iRtu});
            }
        }
        // Without RTUs a per-RTU entry adds no node.
        if (nodes.size() == before) continue;
        // Calling back() needs a non-empty list, which the test above ensures. For an entry with
        // several RTUs only the last node is logged.
        vVxDiagLog(DIAG_DISPLAY, "[%d] <%s>", nodes.back().uType, nodes.back().sTopic.c_str());
    }
}

// With nodes present the text is built afresh. With no topics or no nodes, the old listing is read
// first and a single line is added to it.
void JsonPublisher::vWriteSubscriptionListing() {
    const std::string sFile = sPath("/tmp/ALL_SUBSCRIBES.txt");
    std::string text;
    if (topics.empty()) {
        io.bReadText(sFile, text, 1u << 20);
        text += "NO TOPICS AT ALL!!!\n";
    } else if (nodes.empty()) {
        io.bReadText(sFile, text, 1u << 20);
        text += "SUBSCRIPTIONS\n";
    } else {
        char line[400];
        std::snprintf(line, sizeof line, "%d RTUs %d-SubTopics\n\r", static_cast<int>(_axRtuList.size()),
                      static_cast<int>(nodes.size()));
        text = line;
        for (const auto& n : nodes) {
            std::snprintf(line, sizeof line, "[%d/%d] <%s>\n", n.iRtu, n.uType, n.sTopic.c_str());
            text += line;
        }
    }
    io.iWriteFile(sFile, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 0644,
                  false);
}

// For example, "a_DEVMAN_~fw.bin" becomes "fw.bin". A file without '~' leaves t equal to f and is
// not touched, even if it holds "_=". One with an empty part after the '~' stays as well. Each run
// of the script handles one file.
void JsonPublisher::vWriteDevManScript() {
    // Renames the first "_DEVMAN_" file the client spooled to the name its
    // topic carries after the last '~' (or after the last "_=" pair).
    static const char kScript[] =
        "#!/bin/sh\n"
        "cd /tmp/saltrune || exit 0\n"
        "f=$(ls | grep _DEVMAN_ | head -n 1)\n"
        "[ -n \"$f\" ] || exit 0\n"
        "t=${f##*~}\n"
        "[ -n \"$t\" ] && [ \"$t\" != \"$f\" ] || exit 0\n"
        "case \"$f\" in *_=*) mv -- \"$f\" \"${f##*_=}\" ;; *) mv -- \"$f\" \"$t\" 2>/dev/null ;; esac\n";
    // The size less one keeps the string's closing zero byte out of the script, and mode 0755
    // makes it executable.
    io.iWriteFile(sPath("/tmp/saltrune/DevMan.sh"),
                  std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kScript), sizeof kScript - 1), 0755, false);
}

}  // namespace jsonpub
