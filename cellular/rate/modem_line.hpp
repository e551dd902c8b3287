// The modem line of ModemRate: the line buffer, one exchange (wGetReply)
// and the opens at the tool's rates.
#pragma once

#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace modem_rate {

// The rates the tool sets (bit 0 cleared); bit 0 of a rate asks for the
// handshake settings. Any other rate is refused: the line could not
// follow the modem to it.
bool bModemRate(int iRate);
speed_t xRateSpeed(int iRate);

// A pause that an interrupting signal does not cut short.
void vSleepMs(long ms);

class ModemLine {
public:
    static constexpr size_t BUFFER = 4800;
    static constexpr size_t REPLY_MAX = 4795;

    // Opens the device at iRate (bit 0: handshake); false when it cannot
    // be opened or set up (errno kept).
    bool bOpen(const std::string& sDevice, int iRate);
    // Puts back the settings the last open found and closes the line.
    void vClose();

    // The next command, sent by the next wGetReply. Only a command put
    // here is sent: a reply left in the buffer never goes back to the
    // modem, which would answer it with ERROR.
    void vPut(const char* sText);
    // Raw bytes straight to the line (a package chunk).
    bool bWriteRaw(const uint8_t* p, size_t n);
    // Sends what the buffer holds (if anything), then collects the reply:
    // each window with input is followed by another, the first quiet one
    // ends it. The count of reply octets.
    int16_t wGetReply(int iWindowMs);
    const char* sReply() const { return buf_; }
    void vClear();

private:
    int fd_ = -1;
    bool bCommand_ = false;
    termios old_{};
    char buf_[BUFFER] = {};
};

}  // namespace modem_rate
