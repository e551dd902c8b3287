// RtuConfigFile bytes of a ModbusPoller RTU, laid out the way the
// configuration compiler's writer lays them out, from the shared headers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "rtu_file_head.hpp"
#include "saltrune/files/config_header.hpp"
#include "saltrune/files/rtu_circuit.hpp"
#include "saltrune/files/rtu_config.hpp"
#include "saltrune/wire.hpp"

namespace rtufile {

namespace rc = saltrune::rtucfg;

// Describes a test file in values that vBytes turns into bytes. uPaths and fields have to be
// changed together: vBytes writes both as given and does not compare them, so TCP fields need
// CIR_PATHS_TCP beside them.
struct Rtu {
    uint16_t uVersion = rc::RTU_FILE_VERSION;
    uint16_t uRevision = rc::RTU_FILE_REVISION;
    int32_t iAddress = 7;
    std::string sName = "PUMP7";
    uint32_t uTries = 3, uTimeout = 1000, uDelay = 20;
    uint32_t uFlags = rc::RTUF_COPY_SCAN;
    uint32_t uPaths = saltrune::CIR_PATHS_SERIAL;
    std::vector<uint8_t> fields;          // the circuit record after the path-count word
    std::vector<rc::ModbusPollRecord> polls;
    std::vector<uint8_t> ext;             // an extension block in front of L
};

// Writes into a scratch vector and cuts it to the writer's position, so the size is the record's
// own; the control thread test counts on 44 bytes.
inline std::vector<uint8_t> vSerialFields(int32_t port = 2, uint32_t baud = 19200) {
    saltrune::CirSerial s;
    s.key = 5;
    s.port = port;
    s.settings.baud = baud;
    s.settings.mode = 1;
    std::vector<uint8_t> b(64);
    saltrune::ByteWriter w(b.data(), b.size());
    s.bWrite(w);
    b.resize(w.uPos());
    return b;
}

// The record is key, idle time, the table's length in bytes, then 8 bytes per address: two
// addresses give a length of 16.
inline std::vector<uint8_t> vTcpFields(std::vector<saltrune::CirTcpAddress> addrs, uint32_t idle = 30) {
    saltrune::CirTcp t;
    t.key = 9;
    t.idle = idle;
    t.addresses = std::move(addrs);
    std::vector<uint8_t> b(256);
    saltrune::ByteWriter w(b.data(), b.size());
    t.bWrite(w);
    b.resize(w.uPos());
    return b;
}

// ip[0] is the first octet of the dotted form; port 1502 goes out as DE 05 00 00, low byte first.
inline saltrune::CirTcpAddress xAddr(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint32_t port) {
    saltrune::CirTcpAddress x;
    x.ip[0] = a, x.ip[1] = b, x.ip[2] = c, x.ip[3] = d;
    x.port = port;
    return x;
}

inline std::vector<uint8_t> vMbPlusFields() {
    saltrune::CirMbPlus m;
    m.key = 3;
    const uint8_t path[5] = {10, 2, 0, 0, 0};
    std::memcpy(m.path, path, sizeof path);
    m.card = 1;
    std::vector<uint8_t> b(32);
    saltrune::ByteWriter w(b.data(), b.size());
    m.bWrite(w);
    b.resize(w.uPos());
    return b;
}

// The last argument, called node, ends up in uRunTime; it is not an RTU address.
inline rc::ModbusPollRecord xPoll(uint32_t reg, uint8_t fmt, int16_t count, uint32_t db, uint8_t high = 0,
                                  uint32_t node = rc::POLL_RUNTIME_INIT) {
    rc::ModbusPollRecord p;
    p.uRegister = reg;
    p.bFormat = fmt;
    p.bFormatHigh = high;
    p.iCount = count;
    p.uDbAddress = db;
    p.uRunTime = node;
    return p;
}

// Header, frame, flags word, then the circuit section as the writer emits it
// for a ModbusPoller file: [ext], L, P, path count, fields; then the polls.
inline std::vector<uint8_t> vBytes(const Rtu& r) {
    // Scratch space for the whole file, which has to fit in it; the unused rest is cut off at the
    // end.
    std::vector<uint8_t> b(8192);
    saltrune::ByteWriter w(b.data(), b.size());
    rtu_test::bWriteHead(w, {r.uVersion, r.uRevision, r.iAddress, r.sName, r.uTries, r.uTimeout, r.uDelay});
    w.u32(r.uFlags);
    if (!r.ext.empty()) w.bBytes(r.ext.data(), r.ext.size());
    rc::CircuitHead ch;
    // The 4 is the path-count word, which is not part of fields: 44 bytes of serial fields give a
    // length of 48.
    ch.uLength = static_cast<uint32_t>(4 + r.fields.size());
    ch.uPollBytes = static_cast<uint32_t>(r.polls.size() * rc::ModbusPollRecord::SIZE);
    ch.uPaths = r.uPaths;
    ch.bWrite(w, false);
    // An empty vector may have a null data pointer, so nothing is passed on; the circuit is then
    // its path count alone.
    if (!r.fields.empty()) w.bBytes(r.fields.data(), r.fields.size());
    for (const auto& p : r.polls) p.bWrite(w);
    b.resize(w.uPos());
    return b;
}

// Returns the path so that the call can stand where a file name is wanted. It comes back after a
// failed open too, and the reader of the file then notices the failure.
inline std::string sWrite(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::FILE* fp = std::fopen(path.c_str(), "wb");
    if (fp) {
        std::fwrite(bytes.data(), 1, bytes.size(), fp);
        std::fclose(fp);
    }
    return path;
}

}  // namespace rtufile
