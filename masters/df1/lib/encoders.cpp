// Data-table address encoders: PLC-2 word addresses, PLC-5 logical binary,
// the SLC three-field form and logical ASCII.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "df1.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"

namespace df1fam {

namespace {

using saltrune::ByteWriter;

// Up to four dot-separated decimal numbers; missing ones read 0. False
// for a text that does not start with a number or a number too long to be
// an address.
bool bReadLevels(const char* s, uint32_t (&au)[4]) {
    for (auto& u : au) u = 0;
    if (!s || !std::isdigit(static_cast<unsigned char>(*s))) return false;
    for (int i = 0; i < 4; ++i) {
        int nDigits = 0;
        while (std::isdigit(static_cast<unsigned char>(*s))) {
            if (++nDigits > 9) return false;
            au[i] = au[i] * 10 + static_cast<uint32_t>(*s - '0');
            ++s;
        }
        if (*s != '.') break;
        ++s;
    }
    return true;
}

// One byte below 255, else 0xFF and the value as u16.
void vLevel(ByteWriter& w, uint32_t u) {
    if (u < 255) {
        w.u8(static_cast<uint8_t>(u));
    } else {
        w.u8(0xFF);
        w.u16(static_cast<uint16_t>(u));
    }
}

bool bFileElement(const char* s, int iOffset, uint32_t& uFile, uint32_t& uElem) {
    uint32_t au[4];
    if (!bReadLevels(s, au)) return false;
    uFile = au[1];
    uElem = au[2] + static_cast<uint32_t>(iOffset);
    return au[0] == 0 && uFile < 1000 && uElem < 1000;
}

}  // namespace

int iPlc2AddrEncode(const char* sAddress, uint8_t bForm) {
    if (!sAddress) return -1;
    if (bForm == saltrune::rtucfg::df1::ENC_PLC2_NUMERIC) {
        const long l = std::strtol(sAddress, nullptr, 0);
        return static_cast<uint16_t>(static_cast<uint16_t>(l) * 2u);
    }
    if (bForm != saltrune::rtucfg::df1::ENC_PLC2_OCTAL) return -1;
    // Octal word address w; the PLC-2 byte address is 2w.
    uint16_t w = 0;
    for (const char* p = sAddress; *p; ++p) {
        const unsigned d = std::isdigit(static_cast<unsigned char>(*p)) ? static_cast<unsigned>(*p - '0') : 0;
        w = static_cast<uint16_t>(w * 8u + d);
    }
    return static_cast<uint16_t>(w * 2u);
}

int iPlc2AddrEncode(const saltrune::rtucfg::df1::PollRecordNew& rec) {
    char s[saltrune::rtucfg::df1::POLL_ADDRESS_SIZE + 1] = {};
    std::memcpy(s, rec.acAddress, sizeof rec.acAddress);
    return iPlc2AddrEncode(s, rec.bEncoding);
}

int iPlc5LogicBinEncode(const char* sAddress, std::span<uint8_t> out, int iOffset) {
    uint32_t uFile = 0, uElem = 0;
    if (!bFileElement(sAddress, iOffset, uFile, uElem)) return -1;
    ByteWriter w(out);
    w.u8(0x07);
    w.u8(0x00);
    vLevel(w, uFile);
    vLevel(w, uElem);
    return w.bOk() ? static_cast<int>(w.uPos()) : -1;
}

int iCpLxLogicBinEncode(const char* sAddress, std::span<uint8_t> out, int iOffset) {
    uint32_t uFile = 0, uElem = 0;
    if (!bFileElement(sAddress, iOffset, uFile, uElem)) return -1;
    ByteWriter w(out);
    w.u8(0x02);
    vLevel(w, uFile);
    w.u8(0x89);
    vLevel(w, uElem);
    w.u8(0x00);
    return w.bOk() ? static_cast<int>(w.uPos()) : -1;
}

int iPlc5LogicAsciiEncode(const char* sAddress, std::span<uint8_t> out, int iOffset) {
    ByteWriter w(out);
    w.u8(0x00);
    const char* p = sAddress ? sAddress : "";
    for (; *p && *p != ' '; ++p) {
        w.u8(static_cast<uint8_t>(*p));
        if (*p != ':') continue;
        // The element with the offset; a sub-element or bit behind it is dropped.
        uint16_t wElem = 0;
        for (const char* q = p + 1; std::isdigit(static_cast<unsigned char>(*q)); ++q)
            wElem = static_cast<uint16_t>(wElem * 10u + static_cast<unsigned>(*q - '0'));
        wElem = static_cast<uint16_t>(wElem + iOffset);
        char ac[8];
        std::snprintf(ac, sizeof ac, "%u", static_cast<unsigned>(wElem));
        w.sCString(ac);
        break;
    }
    if (!w.bOk()) return -1;
    if (w.uPos() < 3) {
        saltrune::vDiagLogEach(DIAG_ERROR, "Invalid ASCII address");
        return -1;
    }
    return static_cast<int>(w.uPos());
}

}  // namespace df1fam
