// Build steps of the MQTT client family, and the templates the client
// records are filled from.
#include "mqtt/mqtt_steps.hpp"

#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>

#include "build/build.hpp"
#include "build/writers_pending.hpp"
#include "model/model.hpp"
#include "mqtt/mqtt_writers.hpp"
#include "rbe/rbe_writers.hpp"

namespace uff {

namespace {

// ------------------------------------------------------------ templates

// Fills the keys of one text field of an MQTT record, one call per key.
void vFillField(MqRecord rec, size_t off, size_t width,
                std::initializer_list<std::pair<const char*, const std::string*>> keys) {
    size_t size = 0;
    uint8_t* p = pMqRecord(rec, &size);
    if (!p || off > size || width > size - off) return;
    char* field = reinterpret_cast<char*>(p + off);
    for (const auto& [key, value] : keys) vReplaceString(field, width, key, value->c_str());
}

// A fixed-width identifier of a publisher header, up to its first NUL.
std::string sRecordText(MqRecord rec, size_t off, size_t width) {
    size_t size = 0;
    const uint8_t* p = pMqRecord(rec, &size);
    if (!p || off > size || width > size - off) return {};
    const char* s = reinterpret_cast<const char*>(p + off);
    return std::string(s, strnlen(s, width));
}

constexpr size_t LOGIN_WIDTH = 32;
constexpr size_t WILL_WIDTH = 2000;
constexpr size_t ACCOUNT_WIDTH = 129;
constexpr size_t GROUP_WIDTH = 16;
constexpr size_t CLIENT_RECORD = 3314;

void vFillWillTopic(MqRecord rec, size_t off, const std::string& name, const std::string& serial) {
    vFillField(rec, off, WILL_WIDTH,
               {{"${SALTRUNE}", &name}, {"${MOLTRAZE}", &name}, {"${GATEWAY}", &name}, {"${SERIAL}", &serial}});
}

void vFillLogin(MqRecord rec, size_t off, size_t width, const std::string& name, const std::string& serial) {
    vFillField(rec, off, width, {{"${GATEWAY}", &name}, {"${SERIAL}", &serial}});
}

void vFillGarvockPub() {
    const std::string name = sLongSystemName(), serial = M.sSerialNumber;
    vFillWillTopic(MqRecord::GarvockPub, 32, name, serial);
    vFillLogin(MqRecord::GarvockPub, 0, LOGIN_WIDTH, name, serial);
    if (M.rbe.wNumMqttPublisher) {
        const std::string group = sRecordText(MqRecord::MqRbe, 40, GROUP_WIDTH);
        vFillField(MqRecord::GarvockPub, 32, WILL_WIDTH, {{"${GROUP}", &group}});
    }
}

void vFillTarselPub() {
    const std::string name = sLongSystemName(), serial = M.sSerialNumber;
    vFillWillTopic(MqRecord::TarselPub, 42, name, serial);
    vFillLogin(MqRecord::TarselPub, 10, LOGIN_WIDTH, name, serial);
    if (M.rbe.wNumMQttRbePr) {
        const std::string group = sRecordText(MqRecord::MQttRbe, 44, GROUP_WIDTH);
        vFillField(MqRecord::TarselPub, 42, WILL_WIDTH, {{"${GROUP}", &group}});
    }
}

void vFillGarvockXPub() {
    const std::string name = sLongSystemName(), serial = M.sSerialNumber;
    for (size_t k = 0; k < 2; ++k) {
        const size_t base = k * CLIENT_RECORD;
        vFillWillTopic(MqRecord::GarvockXPub, base + 32, name, serial);
        vFillLogin(MqRecord::GarvockXPub, base + 3056, ACCOUNT_WIDTH, name, serial);
    }
    vFillLogin(MqRecord::GarvockXPub, 0, LOGIN_WIDTH, name, serial);
    vFillLogin(MqRecord::GarvockXPub, CLIENT_RECORD, LOGIN_WIDTH, name, serial);
    if (M.rbe.wNumMqttPublisherX) {
        const std::string g0 = sRecordText(MqRecord::MqXRbe, 40, GROUP_WIDTH);
        const std::string g1 = sRecordText(MqRecord::MqXRbe, 104, GROUP_WIDTH);
        vFillField(MqRecord::GarvockXPub, 32, WILL_WIDTH, {{"${GROUP}", &g0}});
        vFillField(MqRecord::GarvockXPub, CLIENT_RECORD + 32, WILL_WIDTH, {{"${GROUP}", &g1}});
    }
}

}  // namespace

void vStepSolvaPublish(const BuildRun& b) {
    if (M.mq.wNumSolva) vWriteSolvaPublish(b.R, b.log);
}

void vStepMqttClients(const BuildRun& b) {
    if (M.mq.wNumMqPub) {
        vFillGarvockPub();
        vWriteMqPublish(b.R, b.log);
    }
    if (M.mq.wNumTarsPub) {
        vFillTarselPub();
        vWriteTarsPublish(b.R, b.log);
    }
    if (M.rbe.wNumMqttPublisher) vWriteMqttPublisher(b.R, b.log);
    if (M.mq.wNumMqXPub) {
        vFillGarvockXPub();
        vWriteMqExtraPublish(b.R, b.log);
    }
    if (M.rbe.wNumMqttPublisherX) vWriteMqExtraRbePr(b.R, b.log);
}

}  // namespace uff
