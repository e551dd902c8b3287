// Topic levels, template wildcards and first-occurrence replacement.
#include "json_docs.hpp"
#include "saltrune/diag.hpp"

namespace jsondocs {

// Returns 0 with the levels filled, or -1 with them cleared. An empty topic gives 0 and no levels.
int wTopicTokens(std::string_view sTopic, std::vector<std::string>& levels) {
    levels.clear();
    if (sTopic.empty()) return 0;
    std::string_view t = sTopic;
    if (t.back() == '/') {
        vVxDiagLog(4, "WARN: Topic %.*s ends with a SLASH", static_cast<int>(sTopic.size()), sTopic.data());
        // One trailing slash is removed, so "a/b/" gives two levels. Other empty levels are kept:
        // "/a" gives "" and "a".
        t.remove_suffix(1);
    }
    size_t start = 0;
    while (true) {
        const size_t slash = t.find('/', start);
        const std::string_view lvl = t.substr(start, slash == std::string_view::npos ? t.npos : slash - start);
        // The level tables hold 16 levels of 255 characters; a deeper or longer topic is dropped whole.
        if (levels.size() == TOPIC_LEVELS_MAX || lvl.size() > TOPIC_LEVEL_CHARS) {
            vVxDiagLog(4, "ERROR: Topic dropped, more than %zu levels or a level over %zu characters",
                       TOPIC_LEVELS_MAX, TOPIC_LEVEL_CHARS);
            levels.clear();
            return -1;
        }
        levels.emplace_back(lvl);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return 0;
}

// An MQTT "+" must fill a whole level, so the level is replaced, not just the placeholder. Inner
// levels must begin with "${", while the last may hold it anywhere: "site/${CHAN}/x${DEV}" becomes
// "site/+/+".
void vReplaceToPlus(std::string& sTopic) {
    std::string out;
    size_t start = 0;
    while (true) {
        const size_t slash = sTopic.find('/', start);
        const std::string lvl = sTopic.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (slash != std::string::npos) {
            out += lvl.rfind("${", 0) == 0 ? "+" : lvl;
            out += '/';
            start = slash + 1;
        } else {
            out += lvl.find("${") != std::string::npos ? "+" : lvl;
            break;
        }
    }
    sTopic = out;
}

bool vReplaceString(std::string& s, std::string_view key, std::string_view repl) {
    // An empty key would match at position 0 and insert repl there.
    if (key.empty()) return false;
    const size_t at = s.find(key);
    if (at == std::string::npos) return false;
    s.replace(at, key.size(), repl);
    return true;
}

// Each placeholder is replaced once, at its first occurrence, and both ${RTU} and ${DEV} take the
// RTU name. The order matters if an inserted name itself holds a later placeholder.
std::string sExpandRtuTopic(std::string_view sTemplate, std::string_view sChanName, std::string_view sRtuName) {
    std::string t(sTemplate);
    vReplaceString(t, "${RTU}", sRtuName);
    vReplaceString(t, "${DEV}", sRtuName);
    vReplaceString(t, "${CHAN}", sChanName);
    return t;
}

}  // namespace jsondocs
