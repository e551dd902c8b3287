// The MQTT client identifier of the unit, the same in every program that
// writes one for a broker connection (the Sparkplug supervisors): a broker
// throws out a client whose identifier another one takes, so it must be
// unique to the unit. Header-only and free of the runtime library.
//
// The first source that gives one wins:
//   1. the first word of "/usr/saltrune/bin/.serial", each tab, line feed,
//      carriage return, blank, "-", "." and ":" turned into "_";
//   2. the MAC address of eth0 as "x" followed by its six bytes with "_"
//      between them (x00_11_22_aa_bb_cc), read from the kernel's interface
//      table instead of ifconfig's HWaddr line;
//   3. the MAC address of eth1, the same without the leading "x";
//   4. the first word of the kernel's random uuid, mapped as the serial;
//   5. CLIENT_ID_FALLBACK.
// An empty serial word and an all-zero or unreadable address count as absent.
#pragma once

#include <cctype>
#include <cstddef>
#include <fstream>
#include <string>
#include <string_view>

#include "saltrune/hex.hpp"
#include "saltrune/sys_path.hpp"

namespace saltrune {

inline constexpr const char* CLIENT_ID_FALLBACK = "c5d6a1e7a8";
// A first word is read from at most this many bytes of its file.
inline constexpr size_t CLIENT_ID_READ_MAX = 256;

// Where the identifier comes from; tests point these into a scratch folder.
struct ClientIdSources {
    std::string sSerialFile = sSysPath("/usr/saltrune/bin/.serial");
    std::string sNetClassDir = "/sys/class/net";  // <iface>/address
    std::string sUuidFile = "/proc/sys/kernel/random/uuid";
};

namespace client_id_detail {

// The start of a file, or false when it cannot be opened.
inline bool bReadHead(const std::string& sPath, std::string& sOut) {
    std::ifstream in(sPath, std::ios::binary);
    if (!in) return false;
    sOut.assign(CLIENT_ID_READ_MAX, '\0');
    in.read(sOut.data(), static_cast<std::streamsize>(sOut.size()));
    sOut.resize(static_cast<size_t>(in.gcount()));
    return true;
}

inline bool bHexDigit(char c) { return iHexValue(static_cast<unsigned char>(c)) >= 0; }

}  // namespace client_id_detail

// The first word of a text (blanks, tabs, line ends and other control
// characters end it) mapped as the serial rule says; "" when there is none.
// Control characters inside cannot occur, as they end the word.
inline std::string sClientIdWord(std::string_view sText) {
    size_t k = 0;
    auto bGap = [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7F; };
    while (k < sText.size() && bGap(sText[k])) ++k;
    std::string out;
    for (; k < sText.size() && !bGap(sText[k]); ++k) {
        const char c = sText[k];
        out += (c == '-' || c == '.' || c == ':') ? '_' : c;
    }
    return out;
}

// "aa:bb:cc:dd:ee:ff" (the kernel's address file) as "aa_bb_cc_dd_ee_ff";
// "" for anything else and for the all-zero address.
inline std::string sClientIdMac(std::string_view sText) {
    std::string out;
    bool bNonZero = false;
    size_t k = 0;
    for (int i = 0; i < 6; ++i) {
        if (i > 0) {
            if (k >= sText.size() || sText[k] != ':') return {};
            ++k;
            out += '_';
        }
        if (k + 2 > sText.size() || !client_id_detail::bHexDigit(sText[k]) ||
            !client_id_detail::bHexDigit(sText[k + 1]))
            return {};
        bNonZero = bNonZero || sText[k] != '0' || sText[k + 1] != '0';
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(sText[k])));
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(sText[k + 1])));
        k += 2;
    }
    if (k < sText.size() && static_cast<unsigned char>(sText[k]) > ' ') return {};
    return bNonZero ? out : std::string();
}

// The unit's identifier from the sources, in the order above.
inline std::string sUnitClientId(const ClientIdSources& src = {}) {
    using client_id_detail::bReadHead;
    std::string text;
    if (bReadHead(src.sSerialFile, text)) {
        std::string w = sClientIdWord(text);
        if (!w.empty()) return w;
    }
    if (bReadHead(src.sNetClassDir + "/eth0/address", text)) {
        std::string mac = sClientIdMac(text);
        if (!mac.empty()) return "x" + mac;
    }
    if (bReadHead(src.sNetClassDir + "/eth1/address", text)) {
        std::string mac = sClientIdMac(text);
        if (!mac.empty()) return mac;
    }
    if (bReadHead(src.sUuidFile, text)) {
        std::string w = sClientIdWord(text);
        if (!w.empty()) return w;
    }
    return CLIENT_ID_FALLBACK;
}

}  // namespace saltrune
