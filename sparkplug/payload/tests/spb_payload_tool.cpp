// The payload helper from the command line, for the cross-checks against
// python protobuf and node's sparkplug-payload and for the load script:
//   spb_payload_tool sample NAME [--hex]   a sample payload's bytes (fixed
//                                          clock, seq 0) on standard output
//   spb_payload_tool decode [HEX]          decode_payload of the hex text (or
//                                          of standard input) as one JSON line
//   spb_payload_tool names                 the sample names
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "saltrune/json_text.hpp"
#include "sparkplug_b.hpp"
#include "spb_samples.hpp"

namespace {

// Milliseconds, with a last part of 123 so that a loss of the sub-second digits shows in the
// output.
constexpr uint64_t kFixedNow = 1700000000123ull;
uint64_t llFixedClock() { return kFixedNow; }

// A null text prints as "", so callers test the pointer first when absent and empty have to look
// different.
std::string sText(const char* s) {
    return "\"" + saltrune::sJsonEscaped(s ? s : "", saltrune::JsonBytes::Latin1) + "\"";
}

// 64-bit numbers are printed as strings because a JSON reader that keeps numbers as doubles is
// exact only up to 2^53: 9007199254740993 would turn into 9007199254740992.
std::string sU64(uint64_t v) { return "\"" + std::to_string(v) + "\""; }

// JSON has no literal for NaN or the infinities, so they become strings. The callers pass 9
// significant digits for a float and 17 for a double, enough to get the same binary value back.
std::string sReal(double d, int digits) {
    if (std::isnan(d)) return "\"NaN\"";
    if (std::isinf(d)) return d > 0 ? "\"Infinity\"" : "\"-Infinity\"";
    char b[40];
    snprintf(b, sizeof b, "%.*g", digits, d);
    return b;
}

std::string sMetric(const SpbMetric& m) {
    std::string o = "{";
    // Anything longer than the opening brace means a field is already there and a comma is due.
    auto field = [&](const char* k, const std::string& v) {
        if (o.size() > 1) o += ",";
        o += "\"" + std::string(k) + "\":" + v;
    };
    if (m.name) field("name", sText(m.name));
    if (m.has_alias) field("alias", sU64(m.alias));
    if (m.has_timestamp) field("timestamp", sU64(m.timestamp));
    if (m.has_datatype) field("datatype", std::to_string(m.datatype));
    if (m.has_is_historical) field("is_historical", m.is_historical ? "true" : "false");
    if (m.has_is_transient) field("is_transient", m.is_transient ? "true" : "false");
    if (m.has_is_null) field("is_null", m.is_null ? "true" : "false");
    // An integer prints as its stored unsigned word whatever the datatype says, so an Int32 of -1
    // appears as 4294967295. Data sets and templates print no value field.
    switch (m.which_value) {
    case SPB_VALUE_INT: field("int_value", std::to_string(m.value.int_value)); break;
    case SPB_VALUE_LONG: field("long_value", sU64(m.value.long_value)); break;
    case SPB_VALUE_FLOAT: field("float_value", sReal(m.value.float_value, 9)); break;
    case SPB_VALUE_DOUBLE: field("double_value", sReal(m.value.double_value, 17)); break;
    case SPB_VALUE_BOOLEAN: field("boolean_value", m.value.boolean_value ? "true" : "false"); break;
    case SPB_VALUE_STRING: field("string_value", sText(m.value.string_value)); break;
    default: break;
    }
    return o + "}";
}

// A failed decode still prints a JSON line, so a script can read the output or the exit status 1.
// Nothing is freed on that path, since a failed decode leaves no heap parts.
int iDecode(const std::vector<uint8_t>& bytes) {
    SpbPayload p;
    if (!decode_payload(&p, bytes.data(), bytes.size())) {
        puts("{\"ok\":false}");
        return 1;
    }
    std::string o = "{\"ok\":true";
    if (p.has_timestamp) o += ",\"timestamp\":" + sU64(p.timestamp);
    if (p.has_seq) o += ",\"seq\":" + sU64(p.seq);
    if (p.uuid) o += ",\"uuid\":" + sText(p.uuid);
    o += ",\"metrics\":[";
    for (pb_size_t i = 0; i < p.metrics_count; ++i) o += (i ? "," : "") + sMetric(p.metrics[i]);
    o += "]}";
    puts(o.c_str());
    free_payload(&p);
    return 0;
}

// Appends to out, which may hold the leading bytes when false is returned. An empty text is
// accepted and adds nothing.
bool bHex(const char* s, std::vector<uint8_t>* out) {
    size_t n = strlen(s);
    if (n % 2) return false;
    for (size_t i = 0; i < n; i += 2) {
        unsigned v;
        // sscanf skips blanks and takes a sign, so " 1" or "+1" would pass as a number; the digit
        // tests refuse them. s[i + 1] exists because n is even.
        if (sscanf(s + i, "%2x", &v) != 1 || !isxdigit(static_cast<unsigned char>(s[i])) ||
            !isxdigit(static_cast<unsigned char>(s[i + 1])))
            return false;
        out->push_back(static_cast<uint8_t>(v));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && strcmp(argv[1], "names") == 0) {
        for (const auto& n : spb_samples::names()) puts(n.c_str());
        return 0;
    }
    if (argc >= 3 && strcmp(argv[1], "sample") == 0) {
        // Clock and sequence number are fixed before bBuild, because get_next_payload reads both
        // while the sample is being built.
        set_timestamp_clock(llFixedClock);
        reset_seq();
        SpbPayload p;
        if (!spb_samples::bBuild(argv[2], &p)) {
            fprintf(stderr, "unknown sample %s\n", argv[2]);
            return 2;
        }
        // The bytes are a separate vector, so the payload can be released before they are written
        // out.
        spb_samples::Bytes b = spb_samples::encoded(p);
        free_payload(&p);
        if (b.empty()) return 1;
        if (argc >= 4 && strcmp(argv[3], "--hex") == 0) {
            for (uint8_t c : b) printf("%02x", c);
            putchar('\n');
        } else {
            fwrite(b.data(), 1, b.size(), stdout);
        }
        return 0;
    }
    if (argc >= 2 && strcmp(argv[1], "decode") == 0) {
        std::vector<uint8_t> bytes;
        // An empty HEX argument decodes zero bytes; standard input is read only when the argument
        // is left out.
        if (argc >= 3) {
            if (!bHex(argv[2], &bytes)) {
                fputs("not a hex text\n", stderr);
                return 2;
            }
        } else {
            // An int keeps EOF apart from the data byte 0xFF.
            int c;
            while ((c = getchar()) != EOF) bytes.push_back(static_cast<uint8_t>(c));
        }
        return iDecode(bytes);
    }
    fputs("usage: spb_payload_tool sample NAME [--hex] | decode [HEX] | names\n", stderr);
    return 2;
}
