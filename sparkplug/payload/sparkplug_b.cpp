// Payload sequence, time stamps, encoding and release.
#include "sparkplug_b.hpp"

#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

// Holds the number the next payload will carry, so it is read first and advanced afterwards.
uint64_t seq = 0;
uint64_t _llLoggedTime = 0;

namespace {
SpbClock g_clock = nullptr;

uint64_t llRealTimeMs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // For example, 2 s and 345678901 ns give 2000 + 345 = 2345; the part below a millisecond is
    // cut off, not rounded.
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}
}  // namespace

uint64_t get_current_timestamp() { return g_clock ? g_clock() : llRealTimeMs(); }

void set_timestamp_clock(SpbClock clock) { g_clock = clock; }

void get_next_payload(SpbPayload* payload) {
    if (payload == nullptr) return;
    // The old contents are overwritten without being released, so a record that still owns heap
    // memory must go through free_payload first.
    memset(payload, 0, sizeof *payload);
    // A counter set out of range by a caller restarts at 0 instead of
    // publishing sequence numbers a host must reject.
    if (seq > 255) seq = 0;
    payload->has_timestamp = true;
    payload->timestamp = get_current_timestamp();
    payload->has_seq = true;
    payload->seq = seq;
    seq = seq == 255 ? 0 : seq + 1;
}

void reset_seq() { seq = 0; }

int encode_payload(uint8_t* buffer, size_t buffer_length, const SpbPayload* payload) {
    if (buffer == nullptr || payload == nullptr) {
        fprintf(stderr, "Encoding failed: %s\n", "(none)");
        return -1;
    }
    pb_ostream_t stream = pb_ostream_from_buffer(buffer, buffer_length);
    if (!pb_encode(&stream, org_eclipse_tahu_protobuf_Payload_fields, payload)) {
        fprintf(stderr, "Encoding failed: %s\n", PB_GET_ERROR(&stream));
        return -1;
    }
    // The result is an int whose negative values mean failure, so a larger byte count could not be
    // returned correctly.
    if (stream.bytes_written > INT_MAX) {
        fprintf(stderr, "Encoding failed: %s\n", "payload too large");
        return -1;
    }
    return static_cast<int>(stream.bytes_written);
}

long encoded_payload_size(const SpbPayload* payload) {
    size_t n = 0;
    if (payload == nullptr || !pb_get_encoded_size(&n, org_eclipse_tahu_protobuf_Payload_fields, payload))
        return -1;
    return static_cast<long>(n);
}

void free_payload(SpbPayload* payload) {
    if (payload == nullptr) return;
    // nanopb walks every heap field (names, texts, arrays, template members,
    // data-set rows) and frees it with free().
    pb_release(org_eclipse_tahu_protobuf_Payload_fields, payload);
    // pb_release deals with the heap fields; this also drops the scalars and the has_ flags, so
    // the record reads as empty.
    memset(payload, 0, sizeof *payload);
}

void free_metric(SpbMetric* metric) {
    if (metric == nullptr) return;
    pb_release(org_eclipse_tahu_protobuf_Payload_Metric_fields, metric);
    memset(metric, 0, sizeof *metric);
}

// 1700000000 is taken as seconds and stored as 1700000000000, while 4294967295 already counts as
// milliseconds. The product is formed in 64 bits, so the largest seconds value does not overflow.
void set_logged_time(uint64_t t) { _llLoggedTime = t <= 4294967294ull ? t * 1000u : t; }
