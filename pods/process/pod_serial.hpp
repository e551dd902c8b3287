// The pod master's serial-port library: the configured ports, opened on
// first use and kept open, one handle per port shared by the board path
// (the board driver through the runtime's serial calls) and the terminal
// path (/dev/ttyS%d, /dev/ttyUSB%d), and the text escape coding of pods.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace saltrune::pod {

// Bit 7 of a port argument: the terminal path.
inline constexpr int16_t SER_TERMINAL = 0x80;

// A pod port (bit 7 ignored) as the configuration's system port number:
// 0 to 3 stay, from 4 up plus 12.
int32_t lSystemPort(int32_t lPodPort);
// The terminal device of a system port (after the fixed-path mapping):
// /dev/ttyS<p>, or /dev/ttyUSB<p - 24> for 24 to 28.
std::string sTerminalDevice(int32_t lSystemPort);

// 0 not available; otherwise the port's handle (-1: its set-up failed).
int16_t wVirOpenAsync(int16_t iPort);
// Closes the port's descriptor and forgets it; nothing for a closed port.
void wVirCloseAsync(int16_t iPort);
// Closes every open port (a new serial table, the stop).
void vCloseAllPodSerial();

struct PodSerialOut {
    int32_t lPort = 0;
    int32_t lLength = 0;  // in: characters as written; out: bytes decoded
    int32_t lUnused = 0;
    int32_t lResult = 0;  // bytes written, -1 write failed, -3 not available
};
void VIR_asyncout(PodSerialOut& c, char* sText, int32_t lDiscard);
void VIR_ttysout(PodSerialOut& c, char* sText, int32_t lDiscard);

// The five words of an input block, port first.
struct PodSerialIn {
    int32_t lPort = 0;
    int32_t lMax = 0;        // 2 to 255
    int32_t lTerm = 0;       // terminator text in the register's bytes
    int32_t lTimeoutMs = 0;  // longest wait for the next byte
    int32_t lFailEmpty = 0;  // board path: a failed read empties the text
};
inline constexpr size_t SER_TEXT = 256;
void VIR_asyncin(const PodSerialIn& c, char (&b)[SER_TEXT]);
void VIR_ttysin(const PodSerialIn& c, char (&b)[SER_TEXT]);

// The text an input block gathers from the bytes a port delivers, one at
// a time. Board path: a terminator ends the text after it, else every
// byte is escaped. Terminal path: a terminator starting with "~" takes
// plain text up to a NUL (control bytes as blanks), another ends the text
// after it, none escapes every byte that still fits whole.
class SerialInText {
public:
    SerialInText(const PodSerialIn& c, bool bTerminal, char (&b)[SER_TEXT]);
    // Whether another byte may be read.
    bool bRoom() const;
    // Takes a byte; false when the text is complete (the byte may not be in it).
    bool bTake(uint8_t byte);
    // A failed read on the board path with lFailEmpty: nothing was received.
    void vEmpty();
    // Closes the text with its NUL; its length.
    int32_t lEnd();
    bool bPlain() const { return bPlain_; }

private:
    char (&b_)[SER_TEXT];
    bool bTerminal_;
    int32_t lMax_;
    char t_[4] = {};
    size_t n_ = 0;
    bool bPlain_ = false;
    int32_t lCount_ = 0;
};

// The escape coding: a byte 1 to 29 or 128 to 255 as a backslash and three
// decimal digits, a backslash as two, any other byte as itself. Writes the
// byte's form at p (room for 4) and returns its length.
size_t uEscapeByte(uint8_t b, char* p);
inline bool bNeedsEscape(uint8_t b) { return (b >= 1 && b <= 29) || b >= 128; }
// Decodes the coding in place over *pwLen bytes; *pwLen becomes the
// decoded length.
void VirDecode2ASCII(char* s, uint16_t* pwLen);

}  // namespace saltrune::pod
