// The MQTT broker family: the broker object with its bridges and shared
// topics, and the broker's password and access list. The model holds typed
// copies of the first object of each kind; the writers use those and may
// change them (the ACL writer points the broker at the installed files).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "saltrune/wire.hpp"

namespace uff {

// One bridge connection of the broker object (670 bytes).
struct BridgeConnectionRecord {
    static constexpr size_t NAME = 12;
    static constexpr size_t ADDRESS = 96;
    static constexpr size_t CLIENT_ID = 96;
    static constexpr size_t USER = 128;
    static constexpr size_t PASSWORD = 128;
    static constexpr size_t SERVERS = 3;
    static constexpr size_t SIZE = NAME + SERVERS * (ADDRESS + 2) + CLIENT_ID + USER + PASSWORD + 6 * 2;

    struct Server {
        std::string sAddress;  // empty or starting with '.': none (second and third)
        uint16_t wPort = 0;
    };
    std::string sName;
    Server servers[SERVERS];
    std::string sClientId;  // empty: none; may hold ${GATEWAY}, ${LINK}, ${UUID}
    std::string sUser;      // empty or starting with '.': none
    std::string sPassword;
    uint16_t wProtocol = 0;  // non-zero: MQTT 3.1.1
    uint16_t wUnsubscribe = 0;
    uint16_t wRoundRobin = 0;
    uint16_t wCleanSession = 0;
    uint16_t wKeepAlive = 0;
    uint16_t wRestart = 0;

    bool bRead(saltrune::ByteReader& r) {
        sName = r.sFixed(NAME);
        for (Server& s : servers) {
            s.sAddress = r.sFixed(ADDRESS);
            s.wPort = r.u16();
        }
        sClientId = r.sFixed(CLIENT_ID);
        sUser = r.sFixed(USER);
        sPassword = r.sFixed(PASSWORD);
        wProtocol = r.u16();
        wUnsubscribe = r.u16();
        wRoundRobin = r.u16();
        wCleanSession = r.u16();
        wKeepAlive = r.u16();
        wRestart = r.u16();
        return r.bOk();
    }
};
static_assert(BridgeConnectionRecord::SIZE == 670);

// One shared topic of the broker object (406 bytes). It belongs to every
// connection whose name its link text contains, and to all with "ALL".
struct BridgeTopicRecord {
    static constexpr size_t LINK = 12;
    static constexpr size_t PATTERN = 128;
    static constexpr size_t DIRECTION = 8;
    static constexpr size_t PREFIX = 128;
    static constexpr size_t SIZE = LINK + PATTERN + DIRECTION + 2 + 2 * PREFIX;

    std::string sLink;
    std::string sPattern;
    std::string sDirection;
    uint16_t wQos = 0;
    std::string sLocalPrefix;   // starting with '.': empty
    std::string sRemotePrefix;  // starting with '.': empty

    bool bRead(saltrune::ByteReader& r) {
        sLink = r.sFixed(LINK);
        sPattern = r.sFixed(PATTERN);
        sDirection = r.sFixed(DIRECTION);
        wQos = r.u16();
        sLocalPrefix = r.sFixed(PREFIX);
        sRemotePrefix = r.sFixed(PREFIX);
        return r.bOk();
    }
};
static_assert(BridgeTopicRecord::SIZE == 406);

// The broker object's fixed part and its two tables.
struct BrokerRecord {
    static constexpr size_t LOG_DEST = 8;
    static constexpr size_t LOG_TYPE = 12;
    static constexpr size_t ACL_FILE = 32;
    static constexpr size_t BRIDGE_COUNT_AT = 70;
    static constexpr size_t BRIDGES_AT = 74;

    uint16_t wBridging = 0;    // non-zero: the bridges are active
    uint16_t wPasswdFile = 0;  // 0 none, 1 /home/mosquitto/mqtt_passwd0, 2 /etc/mqtt_passwd0
    uint32_t uSizeLimit = 0;
    uint8_t abBind[4] = {};
    uint16_t wPort = 0;
    std::string sLogDest;
    int16_t iLogFacility = 0;  // -1: none
    std::string sLogType;
    uint16_t wLogConnect = 0;
    std::string sAclFile;      // holding "none": no ACL file
    uint32_t uBridgeBytes = 0;  // as announced, or what was used when the table was cut
    std::vector<BridgeConnectionRecord> bridges;
    uint32_t uTopicBytes = 0;
    std::vector<BridgeTopicRecord> topics;

    // The fixed part up to the bridge table's byte count.
    bool bReadFixed(saltrune::ByteReader& r) {
        wBridging = r.u16();
        wPasswdFile = r.u16();
        uSizeLimit = r.u32();
        r.bBytes(abBind, sizeof abBind);
        wPort = r.u16();
        sLogDest = r.sFixed(LOG_DEST);
        iLogFacility = r.i16();
        sLogType = r.sFixed(LOG_TYPE);
        wLogConnect = r.u16();
        sAclFile = r.sFixed(ACL_FILE);
        return r.bOk();
    }
};

// One entry of the access list (146 bytes).
struct MqttAclEntry {
    static constexpr size_t USER = 16;
    static constexpr size_t TEXT = 128;
    static constexpr size_t SIZE = USER + 2 + TEXT;
    enum Kind : uint16_t { PASSWORD = 0, READ = 1, WRITE = 2, READ_WRITE = 3 };

    std::string sUser;
    uint16_t wKind = 0;
    std::string sText;  // the password (kind 0) or the topic pattern

    bool bRead(saltrune::ByteReader& r) {
        sUser = r.sFixed(USER);
        wKind = r.u16();
        sText = r.sFixed(TEXT);
        return r.bOk();
    }
};
static_assert(MqttAclEntry::SIZE == 146);

struct BrokerModel {
    uint16_t wNumACLlist = 0;
    uint16_t wNumMosquitto = 0;
    // The first broker object (the one the writers use).
    std::optional<BrokerRecord> pxMos0;
    // The first access list: its byte count as used, and its entries.
    uint32_t uAclBytes = 0;
    std::vector<MqttAclEntry> acl;
};

}  // namespace uff
