/*
 * Builds fixed example payloads with the helper's own calls and turns them into bytes. Each
 * builder starts with get_next_payload, which empties the record, stamps it and takes the next
 * sequence number, and then adds its metrics; bBuild picks a builder by name and encoded
 * serialises the result. The caller owns the filled payload and releases it with free_payload.
 * Clock, sequence counter and logged time are state inside the helper, so repeatable bytes need a
 * fixed clock and reset_seq beforehand.
 */
#include "spb_samples.hpp"

#include <cstdio>
#include <cstring>

namespace spb_samples {

namespace {

// The boolean is handed over as one byte with size 1, so the value does not depend on how the
// compiler lays out bool.
void vAddBool(SpbPayload* p, const char* name, uint64_t alias, bool v) {
    uint8_t b = v ? 1 : 0;
    add_simple_metric(p, name, true, alias, SPB_BOOLEAN, false, false, false, &b, sizeof b);
}

// One point of a device birth: the type table of the bridge (point type to
// Sparkplug type) walked in order.
void vAddPoint(SpbPayload* p, int i) {
    // Thirteen entries with STRING twice, so point 0 is a Boolean, points 8 and 9 are texts, and
    // point 13 starts the next round.
    static constexpr uint32_t kTypes[] = {SPB_BOOLEAN, SPB_INT8,   SPB_UINT8,  SPB_INT16,  SPB_UINT16,
                                          SPB_INT32,   SPB_UINT32, SPB_FLOAT,  SPB_STRING, SPB_STRING,
                                          SPB_DOUBLE,  SPB_INT64,  SPB_UINT64};
    const uint32_t type = kTypes[i % (sizeof kTypes / sizeof kTypes[0])];
    char name[32];
    snprintf(name, sizeof name, "Area/Point%03d", i);
    SpbMetric m;
    uint32_t w = static_cast<uint32_t>(i * 7);
    // From point 1 on the value needs more than 32 bits: point 12 gives 0x0000000C00000005, so
    // losing either half would show.
    uint64_t ll = 0x100000000ull * static_cast<uint64_t>(i) + 5;
    float f = static_cast<float>(i) + 0.25f;
    double d = static_cast<double>(i) / 3.0;
    char text[257];
    const void* value = &w;
    size_t size = sizeof w;
    switch (type) {
    case SPB_BOOLEAN: w = i & 1; break;
    case SPB_INT8: w = static_cast<uint32_t>(-(i % 100)); break;
    case SPB_UINT32: w = 0xFFFFFFFFu - static_cast<uint32_t>(i); break;
    case SPB_FLOAT: value = &f; size = sizeof f; break;
    case SPB_DOUBLE: value = &d; size = sizeof d; break;
    // Negated first, then handed over through the same pointer and size as UInt64.
    case SPB_INT64: ll = static_cast<uint64_t>(-static_cast<int64_t>(ll)); [[fallthrough]];
    case SPB_UINT64: value = &ll; size = sizeof ll; break;
    case SPB_STRING:
        // STRING-32 and STRING-256 points alternate, each text cut to its
        // point's width as the database holds it.
        size = (i / 13) % 2 ? 257 : 33;
        // snprintf writes at most size - 1 characters and a NUL. Point 8 has 35 characters to
        // write and keeps 32, ending in "with a co"; the long texts fit whole.
        snprintf(text, size, "%s text of point %d, with a comma", (i / 13) % 2 ? "long" : "short", i);
        value = text;
        break;
    default: break;
    }
    init_metric(&m, name, true, 40001u + static_cast<uint64_t>(i), type, false, false, false, value, size);
    add_metric_to_payload(p, &m);
}

}  // namespace

// The first four metrics go through add_simple_metric and carry the clock time; the template goes
// through init_metric as a live metric and has no timestamp.
void vNodeBirth(SpbPayload* p) {
    get_next_payload(p);
    vAddBool(p, "Node Control/Next Server", 0, false);
    vAddBool(p, "Node Control/Rebirth", 1, false);
    vAddBool(p, "Node Control/Reboot", 2, false);
    uint64_t bdseq = 0;
    add_simple_metric(p, "bdSeq", true, 99, SPB_UINT64, false, false, false, &bdseq, sizeof bdseq);

    SpbTemplate t;
    // The member and the parameters are added before init_metric takes the template, so the metric
    // holds the complete definition.
    init_template(&t, nullptr, true, nullptr);
    SpbMetric member;
    uint32_t zero = 0;
    init_metric(&member, "My Real Metric", false, 0, SPB_INT32, false, false, false, &zero, sizeof zero);
    add_metric_to_template(&t, &member);
    add_parameter_to_template(&t, "MyPropKey1", SPB_STRING, "MyDefaultPropValue1");
    add_parameter_to_template(&t, "MyPropKey2", SPB_INT32, &zero);
    float fzero = 0;
    add_parameter_to_template(&t, "MyPropKey3", SPB_FLOAT, &fzero);
    SpbMetric tm;
    init_metric(&tm, "_types_/My Metric Definition", true, 3, SPB_TEMPLATE, false, false, false, &t, sizeof t);
    add_metric_to_payload(p, &tm);
}

void vDeviceBirth(SpbPayload* p, int points) {
    get_next_payload(p);
    for (int i = 0; i < points; ++i) vAddPoint(p, i);
}

void vHistoricalData(SpbPayload* p, uint64_t logged_time) {
    get_next_payload(p);
    // Has to come before init_metric, which stamps historical metrics with the logged time. The
    // value stays set in the helper after this function returns.
    set_logged_time(logged_time);
    uint32_t v = 77;
    // Far below the range of a float, so a detour through float would turn it into 0.
    double d = 2.5e-300;
    char text[] = "a,b";
    SpbMetric m;
    init_metric(&m, nullptr, true, 40001, SPB_UINT16, true, false, false, &v, sizeof v);
    add_metric_to_payload(p, &m);
    init_metric(&m, nullptr, true, 40003, SPB_DOUBLE, true, false, false, &d, sizeof d);
    add_metric_to_payload(p, &m);
    init_metric(&m, nullptr, true, 40101, SPB_STRING, true, false, false, text, sizeof text);
    add_metric_to_payload(p, &m);
}

void vCommandWithProperties(SpbPayload* p) {
    get_next_payload(p);
    SpbMetric m;
    int32_t v = 321;
    init_metric(&m, nullptr, true, 40010, SPB_INT32, false, false, false, &v, sizeof v);
    // add_property_to_set sees only the set, so the flag is raised here; without it nanopb leaves
    // the properties out of the encoding.
    m.has_properties = true;
    // The bit pattern of -10 as a 32-bit integer.
    uint32_t i32 = 0xFFFFFFF6u;
    uint64_t u64 = 0xFFFFFFFFFFFFFFFFull;
    float f = 1.5f;
    double d = -0.125;
    uint8_t b = 1;
    add_property_to_set(&m.properties, "engUnit", SPB_STRING, "bar");
    add_property_to_set(&m.properties, "offset", SPB_INT32, &i32);
    add_property_to_set(&m.properties, "counter", SPB_UINT64, &u64);
    add_property_to_set(&m.properties, "scale", SPB_FLOAT, &f);
    add_property_to_set(&m.properties, "bias", SPB_DOUBLE, &d);
    add_property_to_set(&m.properties, "readOnly", SPB_BOOLEAN, &b);
    // A null value pointer makes a property that is marked null and has no value.
    add_property_to_set(&m.properties, "missing", SPB_INT32, nullptr);
    add_metric_to_payload(p, &m);
}

void vDataSetPayload(SpbPayload* p) {
    get_next_payload(p);
    const char* columns[] = {"flow", "tag", "total"};
    const uint32_t types[] = {SPB_FLOAT, SPB_STRING, SPB_UINT64};
    SpbDataSet ds;
    init_dataset(&ds, 3, columns, types);
    for (int r = 0; r < 2; ++r) {
        SpbDataSetValue row[3];
        // Clears the parts of each cell that are not assigned below, as the array starts with
        // undefined content.
        memset(row, 0, sizeof row);
        row[0].which_value = org_eclipse_tahu_protobuf_Payload_DataSet_DataSetValue_float_value_tag;
        row[0].value.float_value = 10.5f + static_cast<float>(r);
        row[1].which_value = org_eclipse_tahu_protobuf_Payload_DataSet_DataSetValue_string_value_tag;
        row[1].value.string_value = const_cast<char*>(r ? "FT-102" : "FT-101");
        row[2].which_value = org_eclipse_tahu_protobuf_Payload_DataSet_DataSetValue_long_value_tag;
        // The first row holds 2^53 + 1, which a double cannot represent.
        row[2].value.long_value = 9007199254740993ull + static_cast<uint64_t>(r);
        add_row_to_dataset(&ds, row);
    }
    SpbMetric m;
    init_metric(&m, "Meters/Table", true, 7, SPB_DATASET, false, false, false, &ds, sizeof ds);
    add_metric_to_payload(p, &m);
}

// Measures first, so the buffer has exactly the needed size. An empty result stands for failure,
// which is unambiguous for these samples because they always carry a timestamp and a sequence
// number.
Bytes encoded(const SpbPayload& p) {
    long n = encoded_payload_size(&p);
    if (n < 0) return {};
    Bytes b(static_cast<size_t>(n));
    int k = encode_payload(b.data(), b.size(), &p);
    if (k < 0) return {};
    b.resize(static_cast<size_t>(k));
    return b;
}

// For an unknown name p is left untouched, possibly uninitialised, so the caller must not free it.
bool bBuild(const std::string& name, SpbPayload* p) {
    if (name == "nbirth") vNodeBirth(p);
    else if (name == "dbirth") vDeviceBirth(p, 26);
    else if (name == "dbirth600") vDeviceBirth(p, 600);
    else if (name == "history") vHistoricalData(p, 1700000000);
    else if (name == "properties") vCommandWithProperties(p);
    else if (name == "dataset") vDataSetPayload(p);
    else return false;
    return true;
}

// Has to list the same names that bBuild accepts.
std::vector<std::string> names() { return {"nbirth", "dbirth", "dbirth600", "history", "properties", "dataset"}; }

}  // namespace spb_samples
