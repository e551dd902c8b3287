// The serial input of pods and the port's lines file from any bytes.
// Byte 0 picks the form: bit 1 the lines file (the rest its text, the
// last byte the lines then set or cleared), bit 2 the decoding of an
// output text; else bit 0 the terminal path, byte 1 the length asked
// for, bytes 2 to 5 the terminator register, the rest the bytes the port
// delivers. An escaped text decodes to the bytes taken, a plain one
// holds no control byte, and no text runs past its length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

#include "pod_serial.hpp"
#include "saltrune/serial/tty_lines.hpp"

using saltrune::pod::PodSerialIn;
using saltrune::pod::SER_TEXT;
using saltrune::pod::SerialInText;

namespace {

constexpr int kAllLines = TIOCM_RTS | TIOCM_DTR | TIOCM_CTS | TIOCM_CAR | TIOCM_DSR | TIOCM_RNG;
std::string g_sLines;

void vLinesFile(const uint8_t* p, size_t n) {
    if (n == 0) return;
    const std::string sText(reinterpret_cast<const char*>(p), n - 1);
    if (FILE* f = std::fopen(g_sLines.c_str(), "wb")) {
        std::fwrite(sText.data(), 1, sText.size(), f);
        std::fclose(f);
    }
    int iLines = -1;
    if (saltrune::iReadLinesFile(g_sLines, &iLines) != 0 || (iLines & ~kAllLines) != 0) std::abort();
    constexpr int kBits[] = {TIOCM_RTS, TIOCM_DTR, TIOCM_CTS, TIOCM_CAR, TIOCM_DSR, TIOCM_RNG};
    const uint8_t b = p[n - 1];
    int iMask = 0;
    for (int k = 0; k < 6; ++k)
        if (b & (1u << k)) iMask |= kBits[k];
    const bool bOn = (b & 0x80) != 0;
    if (saltrune::iSetLinesFile(g_sLines, iMask, bOn) != 0) std::abort();
    int iAfter = -1;
    if (saltrune::iReadLinesFile(g_sLines, &iAfter) != 0) std::abort();
    if (iAfter != (bOn ? (iLines | iMask) : (iLines & ~iMask))) std::abort();
}

void vDecode(const uint8_t* p, size_t n) {
    char s[SER_TEXT] = {};
    const uint16_t wIn = static_cast<uint16_t>(n < SER_TEXT ? n : SER_TEXT - 1);
    std::memcpy(s, p, wIn);
    uint16_t wLen = wIn;
    saltrune::pod::VirDecode2ASCII(s, &wLen);
    if (wLen > wIn) std::abort();
}

void vReceive(bool bTerminal, const uint8_t* p, size_t n) {
    if (n < 5) return;
    PodSerialIn c;
    c.lMax = p[0];
    uint32_t uTerm = 0;
    for (int k = 0; k < 4; ++k) uTerm |= static_cast<uint32_t>(p[1 + k]) << (8 * k);
    c.lTerm = static_cast<int32_t>(uTerm);
    p += 5;
    n -= 5;
    char b[SER_TEXT];
    SerialInText x(c, bTerminal, b);
    const int32_t lMax = c.lMax < 2 ? 2 : c.lMax > 255 ? 255 : c.lMax;
    std::string sTaken;
    bool bEnded = false;
    size_t k = 0;
    for (; k < n && x.bRoom(); ++k) {
        if (!x.bTake(p[k])) {
            bEnded = true;
            break;
        }
        sTaken.push_back(static_cast<char>(p[k]));
    }
    const int32_t lLen = x.lEnd();
    if (lLen < 0 || lLen > lMax || b[lLen] != 0) std::abort();
    char t[4] = {};
    std::memcpy(t, &uTerm, 3);
    const size_t uTermLen = std::strlen(t);
    if (x.bPlain()) {
        if (static_cast<size_t>(lLen) != sTaken.size()) std::abort();
        for (int32_t i = 0; i < lLen; ++i)
            if (static_cast<uint8_t>(b[i]) < 32) std::abort();
    } else if (uTermLen > 0) {
        // The terminator ends the text, and only at its end.
        if (bEnded && (lLen < static_cast<int32_t>(uTermLen) || std::memcmp(b + lLen - uTermLen, t, uTermLen) != 0))
            std::abort();
        if (std::memcmp(b, sTaken.data(), sTaken.size()) != 0) std::abort();
    } else {
        uint16_t wLen = static_cast<uint16_t>(lLen);
        saltrune::pod::VirDecode2ASCII(b, &wLen);
        if (std::string(b, wLen) != sTaken) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char tmpl[] = "/tmp/fuzz_pod_serialXXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd >= 0) close(fd);
    g_sLines = tmpl;
    std::atexit([] { unlink(g_sLines.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* p, size_t n) {
    if (n == 0) return 0;
    if (p[0] & 2)
        vLinesFile(p + 1, n - 1);
    else if (p[0] & 4)
        vDecode(p + 1, n - 1);
    else
        vReceive(p[0] & 1, p + 1, n - 1);
    return 0;
}
