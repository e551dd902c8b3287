// Build steps of the MQTT client family, and the templates the client
// records are filled from.
#include "mqtt/mqtt_steps.hpp"

#include <initializer_list>
#include <string>
#include <utility>

#include "build/build.hpp"
#include "model/model.hpp"
#include "mqtt/mqtt_writers.hpp"
#include "rbe/rbe_model.hpp"
#include "rbe/rbe_writers.hpp"

namespace uff {

namespace {

// ------------------------------------------------------------ templates

// Fills the keys of one text field, one replacement per key, each bounded
// by the field (a result that would not fit leaves the field as it was).
template <size_t N>
void vFillField(char (&field)[N], std::initializer_list<std::pair<const char*, const std::string*>> keys) {
    // The keys run in list order over the same buffer, so text put in by one key is seen by the
    // keys after it.
    for (const auto& [key, value] : keys) vReplaceString(field, N, key, value->c_str());
}

// Read afresh from the model at each construction. The key lists hold pointers into it, so it must
// outlive the vFillField call.
struct Names {
    std::string name = sLongSystemName();
    std::string serial = M.sSerialNumber;
};

// ${GROUP} is left in the topic here; vFillGroup replaces it afterwards, and only when the
// matching publisher is configured.
void vFillWillTopic(char (&topic)[2000], const Names& n) {
    vFillField(topic, {{"${SALTRUNE}", &n.name}, {"${MOLTRAZE}", &n.name}, {"${GATEWAY}", &n.name},
                       {"${SERIAL}", &n.serial}});
}

template <size_t N>
void vFillLogin(char (&field)[N], const Names& n) {
    vFillField(field, {{"${GATEWAY}", &n.name}, {"${SERIAL}", &n.serial}});
}

void vFillGroup(char (&topic)[2000], RbeHeaderOf h) {
    const std::string group = sRbeGroup(h);
    vFillField(topic, {{"${GROUP}", &group}});
}

void vFillGarvockPub() {
    const Names n;
    MqttClientConfig& r = M.mq.xGarvockPub.rec;
    vFillWillTopic(r.acWillTopic, n);
    vFillLogin(r.acLogin, n);
    if (M.rbe.wNumMqttPublisher) vFillGroup(r.acWillTopic, RbeHeaderOf::Publisher);
}

void vFillTarselPub() {
    const Names n;
    MqttClientConfig& r = M.mq.xTarselPub.rec;
    vFillWillTopic(r.acWillTopic, n);
    vFillLogin(r.acLogin, n);
    if (M.rbe.wNumMQttRbePr) vFillGroup(r.acWillTopic, RbeHeaderOf::Numbered0);
}

void vFillGarvockXPub() {
    const Names n;
    auto& x = M.mq.xGarvockXPub;
    // Both slots are filled whatever wNumMqXPub says, since the writer picks the records to write.
    // This loop fills the account in the login block, the next one the login in the record itself.
    for (MqttClientRecord& r : x) {
        vFillWillTopic(r.rec.acWillTopic, n);
        vFillLogin(r.login.acAccount, n);
    }
    for (MqttClientRecord& r : x) vFillLogin(r.rec.acLogin, n);
    // The group goes by position in the array, not by the instance digit of the client's name.
    if (M.rbe.wNumMqttPublisherX) {
        vFillGroup(x[0].rec.acWillTopic, RbeHeaderOf::Extra0);
        vFillGroup(x[1].rec.acWillTopic, RbeHeaderOf::Extra1);
    }
}

}  // namespace

void vStepSolvaPublish(const BuildRun& b) {
    if (M.mq.wNumSolva) vWriteSolvaPublish(b.R, b.log);
}

// Filling comes before writing because the writers take M.mq as it stands and give a login that is
// still empty its default. The publishers depend on counts of their own, so their writers run even
// when no client is held.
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
