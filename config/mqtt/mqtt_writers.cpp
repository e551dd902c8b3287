// The MQTT client files (MqttLegacyClient.1.cfg, MqttLegacyClientX%d.1.cfg,
// MQttc0.1.cfg) and the outside publisher's Solvane.1.cfg. The client files
// hold the broker account and password: they are created 0600, and no
// report line carries either.
#include "mqtt/mqtt_writers.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "build/writers.hpp"
#include "build/writers_pending.hpp"
#include "front/report.hpp"
#include "model/model.hpp"
#include "saltrune/files/mqtt_client_config.hpp"
#include "saltrune/files/solvane_config.hpp"
#include "saltrune/wire.hpp"

namespace uff {

namespace {

constexpr size_t UUID_WORD = 255;  // the word is read into 256 bytes
// The longest text that fits the 32-byte login with its terminator; a 36-character uuid loses its
// last five characters.
constexpr size_t UUID_LOGIN = 31;
constexpr size_t SYSNAME_LOGIN = 22;

// The unit's uuid, or false when it cannot be read.
bool bReadUuid(std::string& word) {
    if (!bFirstWord(g_sUuidPath, word)) return false;
    word.resize(std::min(word.size(), UUID_WORD));
    return true;
}

}  // namespace

// Works in place on the caller's field, so the model record itself keeps the generated identifier
// and a second call changes nothing. When the option is on but the uuid cannot be read, the system
// name is used instead.
void vDefaultClientId(char (&login)[32]) {
    if (login[0]) return;
    std::string id;
    std::string word;
    if (S.bOpt(OPT_LINUX_3_XX) && bReadUuid(word)) {
        id = word.substr(0, UUID_LOGIN);
    } else {
        const SystemRecord& sys = M.sys.SaltruneSys;
        char buf[64];
        // The name may fill its field without a terminator, so strnlen bounds the copy.
        std::snprintf(buf, sizeof buf, "%s_%u", std::string(sys.name, strnlen(sys.name, sizeof sys.name)).c_str(),
                      static_cast<unsigned>(sys.number));
        // With a 20-character name and the number 1234 the text is 25 characters long; the cut
        // keeps the name, the underscore and the digit 1.
        id = std::string(buf).substr(0, SYSNAME_LOGIN);
    }
    // Clearing the whole field first leaves only zeros after the identifier, and copying at most
    // 31 bytes keeps the last one as terminator.
    std::memset(login, 0, sizeof login);
    std::memcpy(login, id.data(), std::min(id.size(), sizeof login - 1));
}

namespace {

// Builds the file from copies, so the model record stays as it is. The URL length and table are
// taken over only when the login block's layout carries them.
MqttClientFile xClientFile(const MqttClientRecord& r, int32_t urlLen, const MqttUrlTable& table) {
    MqttClientFile f;
    f.rec = r.rec;
    f.hosts = r.hosts;
    f.login = r.login;
    if (bCarriesUrls(r.login.eLayout())) {
        // A negative length becomes 0 and one beyond the table becomes the table's size, so the
        // range copied below stays inside the array.
        f.lUrlLength = std::clamp<int32_t>(urlLen, 0, static_cast<int32_t>(MQTT_URL_TABLE_MAX));
        f.url.assign(table.begin(), table.begin() + f.lUrlLength);
    }
    return f;
}

void vWriteClient(const std::string& path, const MqttClientFile& f, MqttClientFile::Form form, std::FILE* log) {
    const std::vector<uint8_t> bytes = f.vFile(form);
    // An empty result stands for parts that do not agree; no file is written then, and the log
    // line names only the path.
    if (bytes.empty()) {
        vLogBoth(log, "ERROR: %s not written: its parts do not agree\n", path.c_str());
        return;
    }
    bWriteSecretFile(path, bytes);
}

}  // namespace

void vWriteMqPublish(const std::string& dir, std::FILE* log) {
    MqttClientRecord& r = M.mq.xGarvockPub;
    // An empty host list is reported as port 0, because front() may not be called on an empty
    // vector.
    vLogTo(log, "\nMQttClientPort=%d\n", r.hosts.empty() ? 0 : static_cast<int>(r.hosts.front().wPort));
    vDefaultClientId(r.rec.acLogin);
    vWriteClient(dir + "/MqttLegacyClient.1.cfg", xClientFile(r, M.mq.lMQttV3_1_1, M.mq.asURL_Table),
                 MqttClientFile::Form::ByMarker, log);
}

void vWriteTarsPublish(const std::string& dir, std::FILE* log) {
    MqttTarselClient& t = M.mq.xTarselPub;
    vDefaultClientId(t.rec.acLogin);
    MqttClientFile f;
    f.rec = t.rec;
    // The customer client always connects to the broker on the unit itself.
    MqttHostRecord h;
    h.bAdaptor = 1;
    h.lDelay = t.lFailover;
    h.abAddress = {127, 0, 0, 1};
    h.wPort = t.wPort;
    f.hosts = {h};
    f.login = t.login;
    // The length and the table go over as decoded, without the clamp that xClientFile applies to
    // the other clients.
    f.lUrlLength = t.lUrlLength;
    f.url = t.url;
    vLogTo(log, "\nMQttc0_ClientPort=%d\n", static_cast<int>(t.wPort));
    vWriteClient(dir + "/MQttc0.1.cfg", f, MqttClientFile::Form::Always, log);
}

void vWriteMqExtraPublish(const std::string& dir, std::FILE* log) {
    MqttModel& mq = M.mq;
    // The count is held to the array's size because k indexes the fixed two-slot arrays below.
    const size_t n = std::min<size_t>(mq.wNumMqXPub, mq.xGarvockXPub.size());
    for (size_t k = 0; k < n; ++k) {
        MqttClientRecord& r = mq.xGarvockXPub[k];
        vDefaultClientId(r.rec.acLogin);
        char name[48];
        // The number in the file name is the instance, not the slot: slot 0 with instance 3 gives
        // MqttLegacyClientX3.1.cfg.
        std::snprintf(name, sizeof name, "/MqttLegacyClientX%d.1.cfg", static_cast<int>(mq._awMqXInstance[k]));
        vWriteClient(dir + name, xClientFile(r, mq.lMQttXV3_1_1[k], k == 0 ? mq.asURL_Table0 : mq.asURL_Table1),
                     MqttClientFile::Form::ByMarker, log);
    }
}

void vWriteSolvaPublish(const std::string& dir, std::FILE*) {
    SolvanePublisherConfig cfg;
    std::memcpy(cfg.acSystemName, M.sys.SaltruneSys.name, sizeof cfg.acSystemName);
    cfg.uSystemChan = M.rtu.uSystemChan;
    cfg.wSegmentRtuAddr = M.rtu.wSegmentRtuAddr;
    cfg.pub = M.mq.xSolvaPub;
    std::vector<uint8_t> bytes(SolvanePublisherConfig::SIZE);
    saltrune::ByteWriter w(bytes.data(), bytes.size());
    // The buffer has exactly SIZE bytes; when bWrite returns false, nothing is put on disk.
    if (!cfg.bWrite(w)) return;
    bWriteBinaryFile(dir + "/Solvane.1.cfg", bytes);
}

}  // namespace uff
