// MqttClientConfig: the configuration file of the system's own MQTT client
// ("MqttLegacyClient.1.cfg", "MqttLegacyClientX%d.1.cfg" and the customer
// client's "MQttc0.1.cfg"), as the configuration compiler writes it and the
// client reads it. Header-only and free of the runtime library.
//
//   offset  width   field
//   0       4       ModuleConfigHeader 1, 1
//   4       32      login: the MQTT client identifier, NUL-terminated
//   36      2000    will topic
//   2036    1000    will message
//   3036    int16   session type (0 persistent)
//   3038    int32   retry period, ms
//   3042    int32   keep-alive period, ms
//   3046    uint8   host count n
//   3047    n x 11  MqttHostRecord: uint8 adaptor type (1 LAN/WAN, 0 dial-up),
//                   int32 delay ms, 4 bytes IPv4 in dotted order, uint16 port
//   then    267     MqttLoginBlock: char[9] marker, char[129] account,
//                   char[129] password (only for markers that carry it)
//   then    int32   URL table length L, 0..3072 (only for URL markers)
//   then    L       URL table, char[128] per broker name or address
//
// The customer client's file always carries the login block and L, whatever
// its marker; its URL table follows only when 0 < L <= 3072.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "saltrune/files/config_header.hpp"
#include "saltrune/record.hpp"
#include "saltrune/wire.hpp"

// The layout markers of a login block, NUL-terminated in its first 9 bytes.
inline constexpr const char* MQTT_MARKER_PLAIN = "00000000";      // MQTT 3.0, no account or URLs
inline constexpr const char* MQTT_MARKER_LOGIN = "A1b3C5d7";      // MQTT 3.1, account and password
inline constexpr const char* MQTT_MARKER_LOGIN_URLS = "2A4b6C8d";  // MQTT 3.1, account, password, URLs
inline constexpr const char* MQTT_MARKER_V311_URLS = "A14bC58d";   // MQTT 3.1.1, account, password, URLs

inline constexpr size_t MQTT_URL_ENTRY = 128;
inline constexpr size_t MQTT_URL_TABLE_MAX = 3072;  // 24 brokers
inline constexpr size_t MQTT_MAX_HOSTS = 255;       // the host count is one byte

enum class MqttLayout : int {
    Plain,      // no login block
    Login,      // login block, no URL table
    LoginUrls,  // login block and URL table, MQTT 3.1
    V311Urls,   // login block and URL table, MQTT 3.1.1
};

// The layout a marker field names: the first known marker its text (up to
// the first NUL, at most 9 bytes) contains, tried in this order.
inline MqttLayout eMqttLayout(const char* marker, size_t width) {
    const std::string_view s(marker, strnlen(marker, width));
    if (s.find(MQTT_MARKER_LOGIN) != std::string_view::npos) return MqttLayout::Login;
    if (s.find(MQTT_MARKER_LOGIN_URLS) != std::string_view::npos) return MqttLayout::LoginUrls;
    if (s.find(MQTT_MARKER_V311_URLS) != std::string_view::npos) return MqttLayout::V311Urls;
    return MqttLayout::Plain;
}
inline bool bCarriesLogin(MqttLayout l) { return l != MqttLayout::Plain; }
inline bool bCarriesUrls(MqttLayout l) { return l == MqttLayout::LoginUrls || l == MqttLayout::V311Urls; }

// The 3043 bytes after the header.
struct MqttClientConfig {
    char acLogin[32] = {};
    char acWillTopic[2000] = {};
    char acWillMessage[1000] = {};
    int16_t wSessionType = 0;
    int32_t lRetryPeriod = 0;
    int32_t lKeepAlive = 0;
    uint8_t bHostCount = 0;

    static constexpr auto FIELDS = saltrune::fields(
        &MqttClientConfig::acLogin, &MqttClientConfig::acWillTopic, &MqttClientConfig::acWillMessage,
        &MqttClientConfig::wSessionType, &MqttClientConfig::lRetryPeriod, &MqttClientConfig::lKeepAlive,
        &MqttClientConfig::bHostCount);
    static constexpr size_t SIZE = saltrune::uFieldsSize(FIELDS);
    static_assert(SIZE == 3043);

    bool bRead(saltrune::ByteReader& r) { return saltrune::bReadFields(r, *this); }
    bool bWrite(saltrune::ByteWriter& w) const { return saltrune::bWriteFields(w, *this); }
};

struct MqttHostRecord {
    uint8_t bAdaptor = 0;  // 1 LAN/WAN, 0 dial-up
    int32_t lDelay = 0;
    std::array<uint8_t, 4> abAddress = {};
    uint16_t wPort = 0;

    static constexpr auto FIELDS = saltrune::fields(&MqttHostRecord::bAdaptor, &MqttHostRecord::lDelay,
                                                    &MqttHostRecord::abAddress, &MqttHostRecord::wPort);
    static constexpr size_t SIZE = saltrune::uFieldsSize(FIELDS);
    static_assert(SIZE == 11);

    bool bRead(saltrune::ByteReader& r) { return saltrune::bReadFields(r, *this); }
    bool bWrite(saltrune::ByteWriter& w) const { return saltrune::bWriteFields(w, *this); }
    bool operator==(const MqttHostRecord&) const = default;
};

struct MqttLoginBlock {
    char acMarker[9] = {};
    char acAccount[129] = {};
    char acPassword[129] = {};

    static constexpr auto FIELDS =
        saltrune::fields(&MqttLoginBlock::acMarker, &MqttLoginBlock::acAccount, &MqttLoginBlock::acPassword);
    static constexpr size_t SIZE = saltrune::uFieldsSize(FIELDS);
    static_assert(SIZE == 267);

    bool bRead(saltrune::ByteReader& r) { return saltrune::bReadFields(r, *this); }
    bool bWrite(saltrune::ByteWriter& w) const { return saltrune::bWriteFields(w, *this); }
    MqttLayout eLayout() const { return eMqttLayout(acMarker, sizeof acMarker); }
};

// A whole client file.
struct MqttClientFile {
    enum class Form : int {
        ByMarker,  // MqttLegacyClient*.1.cfg: login block and URL table as the marker says
        Always,    // MQttc0.1.cfg: login block and URL length always, table when 0 < L <= 3072
    };

    ModuleConfigHeader header{1, 1};
    MqttClientConfig rec;
    std::vector<MqttHostRecord> hosts;  // rec.bHostCount follows its size on writing
    MqttLoginBlock login;              // all zero when the file has none
    int32_t lUrlLength = 0;            // as written; 0 when the file has none
    std::vector<uint8_t> url;          // the URL table's bytes

    bool bHasLogin(Form f) const { return f == Form::Always || bCarriesLogin(login.eLayout()); }
    bool bHasUrlLength(Form f) const { return f == Form::Always || bCarriesUrls(login.eLayout()); }
    static bool bTableFollows(int32_t len) { return len > 0 && static_cast<size_t>(len) <= MQTT_URL_TABLE_MAX; }

    // The URL entry n, up to its NUL (empty past the table).
    std::string_view sUrl(size_t n) const {
        if (n * MQTT_URL_ENTRY >= url.size()) return {};
        const char* p = reinterpret_cast<const char*>(url.data()) + n * MQTT_URL_ENTRY;
        return {p, strnlen(p, std::min(MQTT_URL_ENTRY, url.size() - n * MQTT_URL_ENTRY))};
    }

    // False for a short file, a host count past the bytes, a URL length
    // outside 0..3072 (ByMarker) or bytes left after the last part.
    bool bRead(saltrune::ByteReader& r, Form f) {
        hosts.clear();
        url.clear();
        login = MqttLoginBlock{};
        lUrlLength = 0;
        if (!header.bRead(r) || !rec.bRead(r)) return false;
        hosts.resize(rec.bHostCount);
        for (auto& h : hosts)
            if (!h.bRead(r)) return false;
        if (r.uLeft() == 0 && f == Form::ByMarker) return true;  // a plain file ends after its hosts
        if (!login.bRead(r)) return false;
        if (bHasUrlLength(f)) {
            lUrlLength = static_cast<int32_t>(r.u32());
            if (!r.bOk()) return false;
            if (bTableFollows(lUrlLength)) {
                if (static_cast<size_t>(lUrlLength) > r.uLeft()) return false;
                url.resize(static_cast<size_t>(lUrlLength));
                r.bBytes(url.data(), url.size());
            } else if (lUrlLength != 0 && f == Form::ByMarker) {
                return false;
            }
        }
        if (f == Form::ByMarker && !bHasLogin(f)) return false;  // a login block the marker does not name
        return r.bOk() && r.uLeft() == 0;
    }

    size_t uSize(Form f) const {
        size_t n = ModuleConfigHeader::SIZE + MqttClientConfig::SIZE + hosts.size() * MqttHostRecord::SIZE;
        if (bHasLogin(f)) n += MqttLoginBlock::SIZE;
        if (bHasUrlLength(f)) n += 4 + (bTableFollows(lUrlLength) ? static_cast<size_t>(lUrlLength) : 0);
        return n;
    }

    // The whole file; empty when the parts disagree (more than 255 hosts, a
    // URL table shorter than its length).
    std::vector<uint8_t> vFile(Form f) const {
        if (hosts.size() > MQTT_MAX_HOSTS) return {};
        if (bHasUrlLength(f) && bTableFollows(lUrlLength) && url.size() < static_cast<size_t>(lUrlLength)) return {};
        std::vector<uint8_t> out(uSize(f));
        saltrune::ByteWriter w(out.data(), out.size());
        MqttClientConfig c = rec;
        c.bHostCount = static_cast<uint8_t>(hosts.size());
        header.bWrite(w);
        c.bWrite(w);
        for (const auto& h : hosts) h.bWrite(w);
        if (bHasLogin(f)) login.bWrite(w);
        if (bHasUrlLength(f)) {
            w.i32(lUrlLength);
            if (bTableFollows(lUrlLength)) w.bBytes(url.data(), static_cast<size_t>(lUrlLength));
        }
        if (!w.bOk() || w.uPos() != out.size()) return {};
        return out;
    }
};
