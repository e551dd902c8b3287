// The generated UFF of the compiler's benchmarks and its load run: mostly
// small unknown objects with the identity, system-text, port and channel
// master objects among them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/uff_builder.hpp"

namespace uff_bench {

using Bytes = std::vector<uint8_t>;

// Copies the characters alone, with no terminator and no bounds check, so off + s.size() must stay
// within b. Text fields end in zeros because the callers start from a zero-filled buffer.
inline void vPut(Bytes& b, size_t off, const std::string& s) { std::memcpy(&b[off], s.data(), s.size()); }
inline void vPut16(Bytes& b, size_t off, uint16_t v) {
    b[off] = static_cast<uint8_t>(v);
    b[off + 1] = static_cast<uint8_t>(v >> 8);
}
// Low octet first, as in vPut16: 9600 is 0x2580 and goes out as 80 25 00 00.
inline void vPut32(Bytes& b, size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

inline Bytes vSystem() {
    Bytes b(40 + 4 + 12, 0);
    vPut16(b, 0, 17);
    vPut(b, 2, "Bench Unit");
    vPut(b, 16, "tech");
    vPut(b, 30, "secret");
    b[39] = 3;
    vPut32(b, 40, 12);
    // The explicit count of 12 keeps the embedded NULs, where a plain literal would stop at the
    // first. It must match the size at offset 40 and the room given in the constructor.
    vPut(b, 44, std::string("Welcome\0Hi\0\0", 12));
    return b;
}

inline Bytes vLxSystem() {
    Bytes b(159 + 8, 0);
    vPut16(b, 0, 17);
    vPut(b, 2, "Bench Unit With A Long Name");
    vPut(b, 131, "tech");
    vPut(b, 145, "secret");
    vPut32(b, 155, 8);
    // Four octets, a NUL and three more make eight, so this text ends without a terminator.
    vPut(b, 159, std::string("Line\0Two", 8));
    return b;
}

inline Bytes vLinuxSys() {
    Bytes b(4 + 8 * 16, 0);
    vPut32(b, 0, 8 * 16);
    for (uint32_t i = 0; i < 16; ++i) {
        vPut32(b, 4 + 8 * i, i);
        // A record is two 32-bit values, the index and its lowest bit: record 3 starts at 28 and
        // holds 3 and 1.
        vPut32(b, 8 + 8 * i, i & 1);
    }
    return b;
}

inline Bytes vGlobal() {
    Bytes b(4 + 554 * 3, 0);
    vPut32(b, 0, 554 * 3);
    for (int i = 0; i < 3; ++i) {
        vPut(b, 4 + 554 * static_cast<size_t>(i), "SITE" + std::to_string(i));
        // The second text sits 41 octets into the 554-octet record: record 1 starts at 558, its
        // value at 599.
        vPut(b, 4 + 554 * static_cast<size_t>(i) + 41, "value" + std::to_string(i));
    }
    return b;
}

inline Bytes vSysLog() {
    Bytes b(6 + 162 * 2, 0);
    b[0] = 1;
    vPut32(b, 2, 162 * 2);
    vPut(b, 6, "kern");
    b[6 + 16] = 'e';
    vPut(b, 6 + 18, "info");
    vPut(b, 6 + 34, "/var/log/kern");
    // The second record starts at 168, the 6-octet head plus one record of 162.
    vPut(b, 168, "local1");
    b[168 + 16] = 'n';
    vPut(b, 168 + 18, "debug");
    vPut(b, 168 + 34, "/tmp/syslog.fifo");
    return b;
}

inline Bytes vPort() {
    Bytes b(18, 0);
    vPut32(b, 0, 9600);
    vPut16(b, 4, 0);
    vPut16(b, 6, 8);
    vPut16(b, 8, 1);
    vPut16(b, 10, 1024);
    vPut16(b, 12, 1024);
    vPut16(b, 14, 0xFFFF);
    vPut16(b, 16, 0xFFFF);
    return b;
}

inline Bytes vMastChan(int rtus) {
    // A 35-octet head, then four octets per entry: eight entries give 67 octets, with 32 in the
    // size field at 31.
    Bytes b(35 + 4 * static_cast<size_t>(rtus), 0);
    vPut(b, 0, "Modbus");
    vPut16(b, 16, 1);
    b[18] = 1;
    vPut16(b, 19, 1000);
    vPut16(b, 21, 50);
    vPut16(b, 23, 10);
    vPut32(b, 25, 5);
    vPut16(b, 29, 30);
    vPut32(b, 31, 4 * static_cast<uint32_t>(rtus));
    for (int i = 0; i < rtus; ++i) {
        vPut16(b, 35 + 4 * static_cast<size_t>(i), static_cast<uint16_t>(i + 1));
        vPut16(b, 37 + 4 * static_cast<size_t>(i), 1);
    }
    return b;
}

// The whole UFF image of kObjects objects.
inline Bytes vBuildImage(int kObjects) {
    std::vector<uff_test::Obj> objs = {{"system", vSystem()},
                                       {"lxsystem", vLxSystem()},
                                       {"linuxsys", vLinuxSys()},
                                       {"global.txt", vGlobal()},
                                       {"syslog.conf", vSysLog()}};
    for (int p = 1; p <= 8; ++p) {
        char name[16];
        std::snprintf(name, sizeof name, "port%03d", p);
        objs.push_back({name, vPort()});
    }
    for (int c = 1; c <= 4; ++c) objs.push_back({"mastchan" + std::to_string(c), vMastChan(8)});
    // Five, eight and four objects stand before this loop, so a kObjects below 17 still yields 17.
    for (int i = static_cast<int>(objs.size()); i < kObjects; ++i) {
        Bytes b(16);
        for (size_t k = 0; k < b.size(); ++k) b[k] = static_cast<uint8_t>(i + k);
        char name[16];
        std::snprintf(name, sizeof name, "zz%05d", i % 100000);
        objs.push_back({name, b});
    }
    return uff_test::vBuildUff(objs);
}

}  // namespace uff_bench
