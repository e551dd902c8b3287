// The serial settings the configuration compiler logs for every port in
// UffCompiler.dbg, which the console reads back for its handshake-pin
// items. One line per port:
//   "\nport%03d baud=%d stop=%d word=%d parenb=%d pareven=%d parstick=%d "
//   " mode=%d w_up=%d w_down=%d"
// Header-only and free of the runtime library: the compiler uses it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace saltrune {

inline constexpr int PORT_LOG_FIELDS = 9;
// The values' keys in the order of the line.
inline constexpr const char* PORT_LOG_KEYS[PORT_LOG_FIELDS] = {"baud",     "stop", "word", "parenb", "pareven",
                                                               "parstick", "mode", "w_up", "w_down"};

// "port%03d": where the line of port n begins.
inline std::string sPortLogKey(int n) {
    char s[24];
    std::snprintf(s, sizeof s, "port%03d", n);
    return s;
}

// The line of port n, its leading line end included.
inline std::string sPortLogLine(int n, const int32_t (&v)[PORT_LOG_FIELDS]) {
    char s[256];
    std::snprintf(s, sizeof s, "\n%s baud=%d stop=%d word=%d parenb=%d pareven=%d parstick=%d  mode=%d w_up=%d w_down=%d",
                  sPortLogKey(n).c_str(), static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]),
                  static_cast<int>(v[3]), static_cast<int>(v[4]), static_cast<int>(v[5]), static_cast<int>(v[6]),
                  static_cast<int>(v[7]), static_cast<int>(v[8]));
    return s;
}

}  // namespace saltrune
