// "/tmp/saltrune/Pellar.txt", EzBridgeConfig: the text configuration that
// SparkplugEz writes for the outside single-RTU Sparkplug client PellarLink,
// which is started with its path. Header-only and free of the runtime library.
//
// One line per key, "KEY=value\n", always in this order:
//   RTU_CHANNEL RTU_ADDRESS RBE_INDEX RBE_MS_PACE GROUP_NAME STATE_TOPIC
//   ONLY_TAGNAMES ACCOUNT PASSWORD CONNECT_DELAY CLIENT_ID MQTT_KEEP_ALIVE
//   MQTT_PORT MQTT_HOSTS BROKER_INDEX NODE_NAME MSQID_SCAN MSQID_DBM MSQID_RTU
//   RTU_NAME MSQID_PARENT
// Numbers in decimal, texts as they stand, except that a text never spans
// lines: control characters in it are written as blanks, so no value can
// add a key line of its own. The file holds the broker password: it is
// created anew, owner-only (EZ_BRIDGE_CONFIG_MODE), at each write.
//
// The reader takes each key from the first line that starts with "KEY=",
// the value up to the line's end; every key must be there and every number
// must be a whole decimal number.
#pragma once

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace saltrune {

inline constexpr const char* EZ_BRIDGE_CONFIG_PATH = "/tmp/saltrune/Pellar.txt";
inline constexpr mode_t EZ_BRIDGE_CONFIG_MODE = 0600;

struct EzBridgeConfig {
    int32_t iRtuChannel = 0;
    int32_t iRtuAddress = 0;
    int32_t iRbeIndex = 0;
    int32_t iRbeMsPace = 0;
    std::string sGroupName;
    std::string sStateTopic;
    int32_t iOnlyTagnames = 0;
    std::string sAccount;
    std::string sPassword;
    int32_t iConnectDelay = 0;
    std::string sClientId;
    int32_t iKeepAlive = 0;
    int32_t iPort = 0;
    std::string sHosts;
    int32_t iBrokerIndex = 0;
    std::string sNodeName;
    int32_t iScanQid = 0;
    int32_t iDbmQid = 0;
    int32_t iRtuQid = 0;
    std::string sRtuName;
    int32_t iParentQid = 0;

    // A key and the field it fills: a number or a text.
    struct Key {
        const char* sName;
        int32_t EzBridgeConfig::*pNumber;
        std::string EzBridgeConfig::*pText;
    };
    static constexpr size_t KEYS = 21;
    static constexpr std::array<Key, KEYS> KEY_ORDER{{
        {"RTU_CHANNEL", &EzBridgeConfig::iRtuChannel, nullptr},
        {"RTU_ADDRESS", &EzBridgeConfig::iRtuAddress, nullptr},
        {"RBE_INDEX", &EzBridgeConfig::iRbeIndex, nullptr},
        {"RBE_MS_PACE", &EzBridgeConfig::iRbeMsPace, nullptr},
        {"GROUP_NAME", nullptr, &EzBridgeConfig::sGroupName},
        {"STATE_TOPIC", nullptr, &EzBridgeConfig::sStateTopic},
        {"ONLY_TAGNAMES", &EzBridgeConfig::iOnlyTagnames, nullptr},
        {"ACCOUNT", nullptr, &EzBridgeConfig::sAccount},
        {"PASSWORD", nullptr, &EzBridgeConfig::sPassword},
        {"CONNECT_DELAY", &EzBridgeConfig::iConnectDelay, nullptr},
        {"CLIENT_ID", nullptr, &EzBridgeConfig::sClientId},
        {"MQTT_KEEP_ALIVE", &EzBridgeConfig::iKeepAlive, nullptr},
        {"MQTT_PORT", &EzBridgeConfig::iPort, nullptr},
        {"MQTT_HOSTS", nullptr, &EzBridgeConfig::sHosts},
        {"BROKER_INDEX", &EzBridgeConfig::iBrokerIndex, nullptr},
        {"NODE_NAME", nullptr, &EzBridgeConfig::sNodeName},
        {"MSQID_SCAN", &EzBridgeConfig::iScanQid, nullptr},
        {"MSQID_DBM", &EzBridgeConfig::iDbmQid, nullptr},
        {"MSQID_RTU", &EzBridgeConfig::iRtuQid, nullptr},
        {"RTU_NAME", nullptr, &EzBridgeConfig::sRtuName},
        {"MSQID_PARENT", &EzBridgeConfig::iParentQid, nullptr},
    }};

    // A text as one line: control characters become blanks.
    static std::string sOneLine(std::string_view s) {
        std::string out(s);
        for (char& c : out)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
        return out;
    }

    // The whole file, keys in their order.
    std::string sText() const {
        std::string out;
        for (const Key& k : KEY_ORDER) {
            out += k.sName;
            out += '=';
            out += k.pNumber ? std::to_string(this->*k.pNumber) : sOneLine(this->*k.pText);
            out += '\n';
        }
        return out;
    }

    // The value of "KEY=" at the start of a line, up to the line's end
    // (a CR before the line feed is not part of it); false when absent.
    static bool bFindValue(std::string_view text, std::string_view key, std::string_view& value) {
        for (size_t at = 0; at < text.size();) {
            const size_t eol = text.find('\n', at);
            std::string_view line = text.substr(at, eol == std::string_view::npos ? std::string_view::npos : eol - at);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=') {
                value = line.substr(key.size() + 1);
                return true;
            }
            if (eol == std::string_view::npos) break;
            at = eol + 1;
        }
        return false;
    }

    static bool bParseNumber(std::string_view v, int32_t& out) {
        if (v.empty() || v.size() > 11 || !(v[0] == '-' || (v[0] >= '0' && v[0] <= '9'))) return false;
        const std::string s(v);
        char* end = nullptr;
        errno = 0;
        const long long n = std::strtoll(s.c_str(), &end, 10);
        if (errno != 0 || end != s.c_str() + s.size() || n < INT32_MIN || n > INT32_MAX) return false;
        out = static_cast<int32_t>(n);
        return true;
    }

    // Reads every key; the name of the first key that is missing or not a
    // number goes to *psBad. False then, the fields read so far kept.
    bool bParse(std::string_view text, std::string* psBad = nullptr) {
        for (const Key& k : KEY_ORDER) {
            std::string_view v;
            const bool ok = bFindValue(text, k.sName, v) && (k.pNumber ? bParseNumber(v, this->*k.pNumber) : true);
            if (!ok) {
                if (psBad) *psBad = k.sName;
                return false;
            }
            if (k.pText) (this->*k.pText).assign(v);
        }
        return true;
    }
};

}  // namespace saltrune
