// libFuzzer target for the client's outside input. The first byte picks:
//   0  a configuration file: the rest written to a file and read
//   1  requests to one queue server, configured from a fixed file first:
//      the rest cut into messages of command word (4), length word (2;
//      bit 15 sends with reply id -1, the rest is the received size) and
//      the payload bytes that size brings
//   2  a global text: the rest as global.txt, a few templates expanded
// No thread is started. A file publish of an absolute path is sent for the
// same path under the scratch root, so seeds name the spool files the
// harness leaves there (/tmp/saltrune/1201~~tags~x, /home/saltrune/data.csv).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "client.hpp"
#include "requests.hpp"
#include "saltrune/module.hpp"
#include "saltrune/sys_path.hpp"

namespace {

using namespace mqtt;

constexpr int32_t OWN = 4242;
constexpr int32_t FROM = 77;

int32_t g_lNow = 0;
int32_t lClock() { return g_lNow += 7; }

std::string g_sRoot;
std::string g_sConfig;
std::string g_sFuzzFile;
std::string g_sGlobal;

void vWrite(const std::string& p, const void* d, size_t n) {
    FILE* f = std::fopen(p.c_str(), "wb");
    if (!f) std::abort();
    if (n) std::fwrite(d, 1, n, f);
    std::fclose(f);
}

void vWriteText(const std::string& p, const std::string& s) { vWrite(p, s.data(), s.size()); }

void vMkdirs(const std::string& rel) { std::filesystem::create_directories(g_sRoot + rel); }

const char* const GLOBAL_TEXT = "SERIAL=glob-serial\nGWID=gw-77\nXPW=no\nPW=pass-from-global\nUSER=user-g\n";

void vSetUp() {
    char tmpl[] = "/tmp/fuzzmqcXXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    g_sRoot = tmpl;
    std::atexit([] { std::filesystem::remove_all(g_sRoot); });
    setenv("SALTRUNE_ROOT", g_sRoot.c_str(), 1);
    for (const char* d : SPOOL_DIRS) vMkdirs(d);
    vMkdirs("/usr/saltrune/config");
    g_sGlobal = saltrune::sSysPath(GLOBAL_TEXT_FILE);
    vWriteText(g_sGlobal, GLOBAL_TEXT);
    vWriteText(g_sRoot + "/tmp/saltrune/1201~~tags~x", "v=1");
    vWriteText(g_sRoot + "/home/saltrune/data.csv", "1,2\n");
    vWriteText(g_sRoot + "/usr/saltrune/config/secret", "broker-password");

    MqttClientFile f;
    std::strcpy(f.rec.acLogin, "${SERIAL}_gw");
    std::strcpy(f.rec.acWillTopic, "site/will");
    f.rec.lRetryPeriod = 20000;
    f.rec.lKeepAlive = 60000;
    MqttHostRecord h;
    h.bAdaptor = 1;
    h.abAddress = {127, 0, 0, 1};
    h.wPort = 1883;
    f.hosts = {h, h};
    std::strcpy(f.login.acMarker, MQTT_MARKER_V311_URLS);
    std::strcpy(f.login.acAccount, "${USER}");
    std::strcpy(f.login.acPassword, "${PW}");
    f.lUrlLength = 256;
    f.url.assign(256, 0);
    std::memcpy(f.url.data(), "broker-a", 8);
    std::memcpy(f.url.data() + 128, "broker-b", 8);
    const std::vector<uint8_t> b = f.vFile(MqttClientFile::Form::ByMarker);
    if (b.empty()) std::abort();
    g_sConfig = g_sRoot + "/usr/saltrune/config/MqttLegacyClient.1.cfg";
    vWrite(g_sConfig, b.data(), b.size());
    g_sFuzzFile = g_sRoot + "/usr/saltrune/config/fuzz.cfg";

    saltrune::vParseVersion(_sVersion, &_uVersion, &_uRevision);
    vVxDiagInit("FUZZMQC");
}

void vCheckRecord(const MqttTca& t) {
    if (t.file.hosts.size() != t.file.rec.bHostCount || t.file.hosts.empty()) __builtin_trap();
    if (t.urls.size() > URL_NAMES_MAX || t.sLargeLogin.size() > LONG_TEXT) __builtin_trap();
    if (t.sAccount.size() > LONG_TEXT || t.sPassword.size() > LONG_TEXT) __builtin_trap();
    for (const std::string& u : t.urls)
        if (u.size() > MQTT_URL_ENTRY) __builtin_trap();
    if (t.sClientId().find('\0') != std::string::npos) __builtin_trap();
}

void vConfigFile(const uint8_t* d, size_t n) {
    vWrite(g_sFuzzFile, d, n);
    MqttTca t;
    if (iLoadClientConfig(g_sFuzzFile.c_str(), _uVersion, _uRevision, "SN-FUZZ", t) == CFG_OK) vCheckRecord(t);
}

void vGlobalText(const uint8_t* d, size_t n) {
    vWrite(g_sGlobal, d, n);
    for (const char* s : {"${GWID}", "${SERIAL}", "${A}", "${}", "x${A}", "${PW}"}) {
        std::string text = s;
        vReplaceGlobalString(text, g_sGlobal);
        if (text.size() > LONG_TEXT) __builtin_trap();
        for (char c : text)
            if (static_cast<unsigned char>(c) < 0x20) __builtin_trap();
    }
    vWriteText(g_sGlobal, GLOBAL_TEXT);
}

void vRequests(const uint8_t* d, size_t n) {
    ClientServer::Hooks h;
    h.startThread = [](MqttTca&) { return true; };
    h.stop = [] {};
    h.clock = lClock;
    ClientServer server(OWN, "SN-FUZZ", h);

    static ModuleMessage m;
    std::memset(&m, 0, sizeof m);
    m.uCmd = CMD_CONFIGURE;
    m.iReplyId = FROM;
    std::memcpy(m.abData, g_sConfig.c_str(), g_sConfig.size() + 1);
    if (server.uServe(&m, uSendLen(g_sConfig.size() + 1)) != uSendLen(4) || !server.pTca()) __builtin_trap();
    vCheckRecord(*server.pTca());

    size_t pos = 0;
    while (pos + 6 <= n) {
        uint32_t uCmd;
        std::memcpy(&uCmd, d + pos, 4);
        const uint16_t wLen = static_cast<uint16_t>(d[pos + 4] | (d[pos + 5] << 8));
        pos += 6;
        const int32_t iFrom = (wLen & 0x8000) ? -1 : FROM;
        size_t uLen = std::min<size_t>(wLen & 0x7FFF, MSG_TEXT_MAX);
        // The payload the sender counted; a cut input sends what it has.
        const size_t k = std::min(ModuleMessage::uSent(uLen), n - pos);
        if (uLen > MSG_LEN_BASE) uLen = MSG_LEN_BASE + k;
        std::vector<uint8_t> body(d + pos, d + pos + k);
        pos += k;
        // A requester names spool files under the scratch root, as the
        // system's own do (an absolute path taken through SALTRUNE_ROOT).
        if (uCmd == CMD_MQ_PUBLISH && k > saltrune::MQ_PUBLISH_HEAD && body[0] == 0xF1 && body[1] == 0xFE &&
            body[saltrune::MQ_PUBLISH_HEAD] == '/') {
            const auto nul = std::find(body.begin() + saltrune::MQ_PUBLISH_HEAD, body.end(), 0);
            if (nul != body.end() && uSendLen(body.size() + g_sRoot.size()) <= MSG_TEXT_MAX) {
                body.insert(body.begin() + saltrune::MQ_PUBLISH_HEAD, g_sRoot.begin(), g_sRoot.end());
                uLen += g_sRoot.size();
            }
        }
        m.lType = 1879;
        m.uCmd = uCmd;
        m.iReplyId = iFrom;
        // Older bytes in the buffer, as the queue loop leaves them.
        if (!body.empty()) std::memcpy(m.abData, body.data(), body.size());
        // What the main loop drops.
        if ((iFrom == -1 && uCmd != CMD_MQ_SUBSCRIBE && uCmd != CMD_MQ_UNSUBSCRIBE) || (uCmd & MSG_REPLY)) continue;
        m.vClearBehind(uLen);
        const size_t r = server.uServe(&m, uLen);
        if (r > MSG_TEXT_MAX || (r != 0 && r < MSG_LEN_BASE)) __builtin_trap();
        if (server.bEndProcess()) break;
        // The connection thread's part now and then: one entry sent.
        if ((uCmd & 0xFF) == 0x31 && server.pTca() && server.pTca()->queue) {
            Outgoing o;
            if (server.pTca()->queue->bGetNextMsg(1000, o)) {
                if (o.sTopic().empty() || o.sTopic().size() > saltrune::MQ_TOPIC_MAX || o.payload.size() > 0xFFFF)
                    __builtin_trap();
                if (o.wQos == 0) server.pTca()->queue->vDeleteByHandle(o.wHandle);
            }
        }
    }
    if (MqttTca* t = server.pTca()) {
        for (int16_t i = 0; i < SUB_SLOTS; ++i) {
            const SubscriptionSlot s = t->subs.xSlot(i);
            if (s.bState != SUB_FREE && (s.sFilter.empty() || s.sFilter.size() > SUB_FILTER_MAX)) __builtin_trap();
        }
        if (t->queue && (t->queue->wCheckQue() < 0 || t->queue->wCheckQue() > QUEUE_ENTRIES)) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool bReady = (vSetUp(), true);
    (void)bReady;
    if (size < 1) return 0;
    // Every line formatted, none written to a terminal.
    vVxDiagSet(DIAG_DUMP);
    _lDiagLevel = DIAG_DUMP;
    switch (data[0] % 3) {
        case 0: vConfigFile(data + 1, size - 1); break;
        case 1: vRequests(data + 1, size - 1); break;
        default: vGlobalText(data + 1, size - 1); break;
    }
    return 0;
}
