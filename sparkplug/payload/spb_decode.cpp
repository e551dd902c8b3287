// Decoding inbound payloads tag by tag: what the bridge acts on is stored,
// everything else is skipped by its wire type. Every length is checked
// against what is left of its (sub)stream before memory is taken for it.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sparkplug_b.hpp"
#include "spb_heap.hpp"

namespace {

// End means the stream stopped cleanly between two fields; Bad means the bytes cannot be followed
// any further.
enum class TagRead { Field, End, Bad };

// A tag holds the field number above three bits of wire type: 18 gives field 2 (18 >> 3) and wire
// type 2 (18 & 7). nanopb sets eof only when no byte was left to read, so a tag cut off in the
// middle is Bad, not End.
TagRead eReadTag(pb_istream_t* s, pb_wire_type_t* wt, uint32_t* field) {
    bool eof = false;
    if (!pb_decode_tag(s, wt, field, &eof)) {
        if (eof) return TagRead::End;
        fputs("\tFailed to decode the field tag\n", stderr);
        return TagRead::Bad;
    }
    if (*field == 0) {  // field number 0 does not exist in protobuf
        fputs("\tInvalid field number 0\n", stderr);
        return TagRead::Bad;
    }
    return TagRead::Field;
}

// Moves the stream past a value that is not stored. The wire type alone tells how long the value
// is, which keeps the next tag read at the right place.
bool bSkip(pb_istream_t* s, pb_wire_type_t wt, uint32_t field) {
    switch (wt) {
    case PB_WT_VARINT:
    case PB_WT_64BIT:
    case PB_WT_STRING:
    case PB_WT_32BIT:
        if (pb_skip_field(s, wt)) return true;
        fprintf(stderr, "\tFailed to skip field %u: %s\n", static_cast<unsigned>(field), PB_GET_ERROR(s));
        return false;
    default:
        // Groups and reserved wire types: their length is unknown.
        fputs("\tUnknown wiretype...\n", stderr);
        return false;
    }
}

// A length-delimited text into a fresh heap copy (replacing *out). size_fail
// and read_fail are the caller's messages.
bool bReadText(pb_istream_t* s, char** out, const char* size_fail, const char* read_fail) {
    uint64_t len = 0;
    if (!pb_decode_varint(s, &len)) {
        fputs(size_fail, stderr);
        return false;
    }
    // A length of 1000 with 10 bytes left fails here, before malloc is asked for anything. It also
    // bounds len by a size_t, so the casts below lose nothing.
    if (len > s->bytes_left) {
        fputs(read_fail, stderr);
        return false;
    }
    char* p = static_cast<char*>(malloc(static_cast<size_t>(len) + 1));
    if (p == nullptr) {
        fputs("Cannot allocate initial memory for data\n", stderr);
        return false;
    }
    if (!pb_read(s, reinterpret_cast<pb_byte_t*>(p), static_cast<size_t>(len))) {
        free(p);
        fputs(read_fail, stderr);
        return false;
    }
    p[len] = '\0';
    // The old text goes only after the new one is complete, so a field sent twice keeps its last
    // text and a failed read leaves *out as it was. *out must be nullptr or a heap pointer on
    // entry.
    free(*out);
    *out = p;
    return true;
}

// The value one-of takes a new member: a text it held goes first.
void vTakeValue(SpbMetric* m, pb_size_t which) {
    // The value members share storage, so writing another one would overwrite the only pointer to
    // the text. This must therefore run before the new member is written.
    if (m->which_value == SPB_VALUE_STRING) {
        free(m->value.string_value);
        m->value.string_value = nullptr;
    }
    m->which_value = which;
}

constexpr const char* kSizeFail = "\t\tFailed to get the string size while decoding\n";
constexpr const char* kReadFail = "\t\tFailed to read the string...\n";

bool bMetricVarint(pb_istream_t* s, SpbMetric* m, uint32_t field) {
    uint64_t v = 0;
    if (!pb_decode_varint(s, &v)) {
        fprintf(stderr, "\t\tVARINT - Failed to decode variant! (%d)\n", static_cast<int>(field));
        return false;
    }
    switch (field) {
    case 2: m->has_alias = true; m->alias = v; break;
    case 3: m->has_timestamp = true; m->timestamp = v; break;
    case 4: m->has_datatype = true; m->datatype = static_cast<uint32_t>(v); break;
    case 5: m->has_is_historical = true; m->is_historical = v != 0; break;
    case 6: m->has_is_transient = true; m->is_transient = v != 0; break;
    case 7: m->has_is_null = true; m->is_null = v != 0; break;
    // Only the low 32 bits are kept: a -1 sent as the 64-bit varint 18446744073709551615 is stored
    // as 4294967295.
    case 10: vTakeValue(m, SPB_VALUE_INT); m->value.int_value = static_cast<uint32_t>(v); break;
    case 11: vTakeValue(m, SPB_VALUE_LONG); m->value.long_value = v; break;
    case 14: vTakeValue(m, SPB_VALUE_BOOLEAN); m->value.boolean_value = v != 0; break;
    default: break;
    }
    return true;
}

// A field is stored only when its number arrives with the wire type expected for it. Any other
// combination breaks out of the switch to bSkip, so the stream stays in step instead of misreading
// the value.
bool bMetricField(pb_istream_t* s, SpbMetric* m, pb_wire_type_t wt, uint32_t field) {
    switch (field) {
    case 2: case 3: case 4: case 5: case 6: case 7: case 10: case 11: case 14:
        if (wt == PB_WT_VARINT) return bMetricVarint(s, m, field);
        break;
    case 12:
        if (wt == PB_WT_32BIT) {
            float f = 0;
            if (!pb_decode_fixed32(s, &f)) {
                fprintf(stderr, "\t\tFIXED32 - Failed to decode! (%d)\n", static_cast<int>(field));
                return false;
            }
            // The member is switched after the number was decoded, so a failed read leaves the
            // earlier value in place.
            vTakeValue(m, SPB_VALUE_FLOAT);
            m->value.float_value = f;
            return true;
        }
        break;
    case 13:
        if (wt == PB_WT_64BIT) {
            double d = 0;
            if (!pb_decode_fixed64(s, &d)) {
                fprintf(stderr, "\t\tFIXED64 - Failed to decode! (%d)\n", static_cast<int>(field));
                return false;
            }
            vTakeValue(m, SPB_VALUE_DOUBLE);
            m->value.double_value = d;
            return true;
        }
        break;
    case 1:
        if (wt == PB_WT_STRING) return bReadText(s, &m->name, kSizeFail, kReadFail);
        break;
    case 15:
        if (wt == PB_WT_STRING) {
            // The text is read into a local pointer because string_value shares storage with the
            // numbers: bReadText frees what its target holds, and that could be the bits of an
            // earlier double.
            char* text = nullptr;
            if (!bReadText(s, &text, kSizeFail, kReadFail)) return false;
            vTakeValue(m, SPB_VALUE_STRING);
            m->value.string_value = text;
            return true;
        }
        break;
    default:
        break;
    }
    // Metadata, properties, bytes, data sets, templates, extensions, fields
    // of a later schema and known fields of a wire type they never use.
    return bSkip(s, wt, field);
}

bool bDecodeMetric(pb_istream_t* s, SpbMetric* m) {
    // The substream ends where the metric's stated length ends, so a wrong length inside one
    // metric cannot reach into the next field of the payload.
    pb_istream_t sub;
    if (!pb_make_string_substream(s, &sub)) {
        fputs("Failed to create the substream for metric decoding\n", stderr);
        return false;
    }
    bool ok = true;
    for (;;) {
        pb_wire_type_t wt;
        uint32_t field = 0;
        TagRead r = eReadTag(&sub, &wt, &field);
        if (r == TagRead::End) break;
        // Whatever was stored before the failure stays in m; bPayloadField releases it.
        if (r == TagRead::Bad || !bMetricField(&sub, m, wt, field)) {
            ok = false;
            break;
        }
    }
    // Closing hands the rest of the metric's bytes back to the payload
    // stream, also after a failure.
    if (!pb_close_string_substream(s, &sub)) ok = false;
    return ok;
}

bool bPayloadField(pb_istream_t* s, SpbPayload* p, pb_wire_type_t wt, uint32_t field) {
    if ((field == 1 || field == 3) && wt == PB_WT_VARINT) {
        uint64_t v = 0;
        if (!pb_decode_varint(s, &v)) {
            fputs("\tVARINT - Failed to decode variant!\n", stderr);
            return false;
        }
        // A repeated timestamp or seq simply overwrites the earlier one, so the last value wins.
        if (field == 1) {
            p->has_timestamp = true;
            p->timestamp = v;
        } else {
            p->has_seq = true;
            p->seq = v;
        }
        return true;
    }
    if (field == 2 && wt == PB_WT_STRING) {
        SpbMetric m;
        // Zeroed pointers are required: bReadText frees the old name before replacing it, and
        // free_metric may meet a metric that is only partly filled.
        memset(&m, 0, sizeof m);
        if (!bDecodeMetric(s, &m)) {
            free_metric(&m);
            fputs("Decoding metric failed\n", stderr);
            return false;
        }
        // After success the payload owns the name and text, so m goes out of scope without being
        // freed. After a failure they still belong to m.
        if (add_metric_to_payload(p, &m) != 0) {
            free_metric(&m);
            return false;
        }
        return true;
    }
    if (field == 4 && wt == PB_WT_STRING)
        return bReadText(s, &p->uuid, "\t\tFailed to read the UUID\n", "\t\tFailed to read the UUID...\n");
    return bSkip(s, wt, field);
}

}  // namespace

bool decode_payload(SpbPayload* payload, const uint8_t* bytes, size_t length) {
    if (payload == nullptr) return false;
    // Earlier contents are not released, so a record that is used again needs free_payload before
    // this call.
    memset(payload, 0, sizeof *payload);
    // nullptr with a length of 0 passes and decodes as an empty payload, with true as the result.
    if (bytes == nullptr && length != 0) return false;
    pb_istream_t stream = pb_istream_from_buffer(bytes, length);
    for (;;) {
        pb_wire_type_t wt;
        uint32_t field = 0;
        TagRead r = eReadTag(&stream, &wt, &field);
        // Reached only at a field boundary, so input that stops inside a field ends in the failure
        // branch below.
        if (r == TagRead::End) return true;
        if (r == TagRead::Bad || !bPayloadField(&stream, payload, wt, field)) {
            // Nothing half-decoded stays behind for the caller to free.
            free_payload(payload);
            return false;
        }
    }
}
