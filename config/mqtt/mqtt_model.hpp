// The MQTT client family: the system's own client's records (main, extra and
// customer clients), the older publish objects and the outside publisher's record.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "saltrune/files/mqtt_client_config.hpp"
#include "saltrune/files/solvane_config.hpp"

namespace uff {

// One client record: the file's 3043-byte part (its host count follows the
// host list when written), the broker list and the login block.
struct MqttClientRecord {
    MqttClientConfig rec;
    std::vector<MqttHostRecord> hosts;
    MqttLoginBlock login;
};

using MqttUrlTable = std::array<uint8_t, MQTT_URL_TABLE_MAX>;

// The customer client, decoded from its object (the object's own layout:
// periods first, then login and will, fail-over, port, connect table).
struct MqttTarselClient {
    MqttClientConfig rec;        // the host count is not used: the file gets one local host
    int32_t lFailover = 0;       // ms
    uint16_t wPort = 0;
    uint32_t uConnectBytes = 0;  // the connect table's length word (the table is not written)
    MqttLoginBlock login;
    int32_t lUrlLength = 0;      // as configured; a table follows only for 1..3072
    std::vector<uint8_t> url;    // lUrlLength bytes when a table follows
};

struct MqttModel {
    // The main client: host table length in bytes (non-zero when configured),
    // its record, URL length and table.
    uint16_t wNumMqPub = 0;
    MqttClientRecord xGarvockPub;
    int32_t lMQttV3_1_1 = 0;
    MqttUrlTable asURL_Table = {};

    // The customer client (1 when held).
    uint16_t wNumTarsPub = 0;
    MqttTarselClient xTarselPub;

    // The two extra clients: records filled, per record its host table
    // length, the instance digit of its name, URL length and table.
    uint16_t wNumMqXPub = 0;
    std::array<MqttClientRecord, 2> xGarvockXPub;
    std::array<int16_t, 2> wNumMqXPubSize = {};
    std::array<int16_t, 2> _awMqXInstance = {};
    std::array<int32_t, 2> lMQttXV3_1_1 = {};
    MqttUrlTable asURL_Table0 = {};
    MqttUrlTable asURL_Table1 = {};

    // The outside publisher Solvane (1 when filled).
    uint16_t wNumSolva = 0;
    SolvanePublish xSolvaPub;
};

}  // namespace uff
