// decode_payload fed arbitrary bytes; what decodes is encoded again and must
// decode to the same stored fields, and every heap part is released.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sparkplug_b.hpp"

namespace {

// Two null pointers match, but null against "" does not, so a text that was present and empty has
// to come back present and empty.
bool bSameText(const char* a, const char* b) {
    return (a == nullptr && b == nullptr) || (a && b && strcmp(a, b) == 0);
}

// Values are compared even where the has_ flag is false, so both decodes have to leave the same
// content in absent fields. The which_value test comes before the switch because it names the
// union member that may be read on both sides.
bool bSameMetric(const SpbMetric& a, const SpbMetric& b) {
    if (!bSameText(a.name, b.name) || a.has_alias != b.has_alias || a.alias != b.alias ||
        a.has_timestamp != b.has_timestamp || a.timestamp != b.timestamp || a.has_datatype != b.has_datatype ||
        a.datatype != b.datatype || a.has_is_historical != b.has_is_historical ||
        a.is_historical != b.is_historical || a.has_is_transient != b.has_is_transient ||
        a.is_transient != b.is_transient || a.has_is_null != b.has_is_null || a.is_null != b.is_null ||
        a.which_value != b.which_value)
        return false;
    switch (a.which_value) {
    case SPB_VALUE_INT: return a.value.int_value == b.value.int_value;
    case SPB_VALUE_LONG: return a.value.long_value == b.value.long_value;
    // The bits are compared, as a NaN is unequal to itself under == and -0.0 would pass for 0.0.
    case SPB_VALUE_FLOAT: return memcmp(&a.value.float_value, &b.value.float_value, sizeof(float)) == 0;
    case SPB_VALUE_DOUBLE: return memcmp(&a.value.double_value, &b.value.double_value, sizeof(double)) == 0;
    case SPB_VALUE_BOOLEAN: return a.value.boolean_value == b.value.boolean_value;
    case SPB_VALUE_STRING: return bSameText(a.value.string_value, b.value.string_value);
    default: return true;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SpbPayload p;
    if (!decode_payload(&p, data, size)) {
        // A failed decode leaves nothing behind.
        if (p.metrics != nullptr || p.metrics_count != 0 || p.uuid != nullptr) abort();
        return 0;
    }
    long n = encoded_payload_size(&p);
    if (n < 0) abort();
    // The spare byte keeps the vector non-empty when n is 0, so data() is a real address; k must
    // still equal n.
    std::vector<uint8_t> buf(static_cast<size_t>(n) + 1);
    int k = encode_payload(buf.data(), buf.size(), &p);
    if (k != n) abort();
    SpbPayload q;
    if (!decode_payload(&q, buf.data(), static_cast<size_t>(k))) abort();
    // The counts have to agree before the loop below, which indexes q.metrics up to
    // p.metrics_count.
    if (q.metrics_count != p.metrics_count || q.has_seq != p.has_seq || q.seq != p.seq ||
        q.has_timestamp != p.has_timestamp || q.timestamp != p.timestamp || !bSameText(p.uuid, q.uuid))
        abort();
    for (pb_size_t i = 0; i < p.metrics_count; ++i)
        if (!bSameMetric(p.metrics[i], q.metrics[i])) abort();
    // Both records own heap parts by now, and a leak checker would report whichever stayed
    // allocated.
    free_payload(&p);
    free_payload(&q);
    return 0;
}
