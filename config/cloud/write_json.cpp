// The JSON publisher files: JsonPublisher%d.1.cfg and the legacy JSON_Leg%d.1.cfg.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "build/build.hpp"
#include "build/build_steps.hpp"
#include "build/writers.hpp"
#include "cloud/cloud_writers.hpp"
#include "cloud/rtu_list.hpp"
#include "model/model.hpp"
#include "saltrune/files/json_publisher_config.hpp"
#include "saltrune/sys_path.hpp"

namespace uff {

namespace {

constexpr size_t SERIAL_TEXT = 15;

// The unit's serial number from .serial: one line of at most 15 characters,
// ended at its first blank or control character. Without one, the serial
// number the build fixed from its other sources.
std::string sSerialText() {
    std::string s;
    if (std::FILE* fp = std::fopen(saltrune::sSysPath("/usr/saltrune/bin/.serial").c_str(), "r")) {
        char line[SERIAL_TEXT + 1] = {};
        if (std::fgets(line, sizeof line, fp)) {
            size_t n = 0;
            while (n < SERIAL_TEXT && static_cast<unsigned char>(line[n]) >= 33) ++n;
            s.assign(line, n);
        }
        std::fclose(fp);
    }
    return s.empty() ? M.sSerialNumber : s;
}

// Expands the first key of the topic in place; a text that would outgrow
// its field keeps the key and is logged.
void vExpandKey(JsonTopicEntry& t, uint16_t instance, size_t index, const char* key, const std::string& value) {
    const std::string_view text(t.acTopic, strnlen(t.acTopic, JsonTopicEntry::TEXT));
    if (text.find(key) == std::string_view::npos) return;
    if (!vReplaceString(t.acTopic, JsonTopicEntry::TEXT, key, value.c_str())) {
        vDbg("ERROR: JsonPublisher-%d topic %zu: %s would outgrow its %zu characters; left unexpanded\n", instance,
             index, key, JsonTopicEntry::TEXT - 1);
        return;
    }
    // A shorter text leaves the old tail behind its NUL: the field stays NUL-padded.
    const size_t len = strnlen(t.acTopic, JsonTopicEntry::TEXT);
    std::memset(t.acTopic + len, 0, JsonTopicEntry::TEXT - len);
}

void vWriteJsonFiles(NodeList<JsonPublisherNode>& list, uint16_t count, bool bLegacy, const std::string& dir) {
    const std::string serial = sSerialText();
    const std::string gateway = sLongSystemName();
    size_t done = 0;
    for (JsonPublisherNode& n : list) {
        if (done++ == count) break;
        char name[48];
        if (bLegacy)
            std::snprintf(name, sizeof name, "JSON_Leg%d.1.cfg", n.wInstance);
        else
            std::snprintf(name, sizeof name, "JsonPublisher%d.1.cfg", n.wInstance);
        const std::string path = dir + "/" + name;
        std::FILE* fp = pOpenOut(path, "w+b");
        if (!fp) continue;

        JsonPublisherConfig cfg;
        std::memcpy(cfg.acSystemName, M.sys.SaltruneSys.name, sizeof cfg.acSystemName);
        cfg.opts = n.opts;
        cfg.rtus = vRtuList(n.wWhiteListSize, n.whiteList, {true, true});
        n.wWhiteListSize = static_cast<uint16_t>(cfg.rtus.size() * 2);
        for (size_t i = 0; i < n.topics.size(); ++i) {
            vExpandKey(n.topics[i], n.wInstance, i, "${GATEWAY}", gateway);
            vExpandKey(n.topics[i], n.wInstance, i, "${SERIAL}", serial);
        }
        cfg.topics = n.topics;

        const std::vector<uint8_t> bytes = cfg.vFile();
        const bool ok = !bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), fp) == bytes.size();
        if (std::fclose(fp) != 0 || !ok) {
            vDbg("ERROR: short write of %s\n", path.c_str());
            ++g_iWriteFailures;
        }
    }
}

}  // namespace

void vWriteJsonPublisher(const std::string& dir, std::FILE*) {
    vWriteJsonFiles(M.cloud.pHeadJSON, M.cloud.wNumJSON, false, dir);
}

void vWriteJsonLeg(const std::string& dir, std::FILE*) {
    vWriteJsonFiles(M.cloud.pHeadJSONLEG, M.cloud.wNumJSONLEG, true, dir);
}

}  // namespace uff
