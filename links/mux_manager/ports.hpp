// The multiplexer's serial ports: board ports through the runtime's serial
// layer, the shared port optionally as a raw tty, and the engine's MuxIo on
// top of them.
#pragma once

#include <cstdint>

#include "mux.hpp"
#include "saltrune/serial/serial_settings.hpp"

namespace mux {

class SerialIo final : public MuxIo {
public:
    bool bLinux3xx = false;  // the file's newer-driver flag: logged; the driver here always answers a count
    int iTtyFd = -1;         // the shared port in raw tty mode: plain reads

    int iWaiting(int fd) override;
    size_t uRead(int fd, uint8_t* p, size_t n) override;
    void vWrite(int fd, const uint8_t* p, size_t n) override;
    void vAllSent(int fd) override;
    void vSleepMs(int ms) override;
    int64_t lNowMs() override;
};

// Opens a board port with its settings; manual handshake raises RTS and
// DTR. The descriptor, or -1 (errno kept for the caller's line).
int lOpenSerial(int32_t lPort, const SerialSettings& s, const char* sName);
// Opens /dev/ttyS<n> raw with the shared settings: the descriptor or -1 (logged).
int lStartComm(int n, const SerialSettings& s);

void vSleepMs(int ms);

}  // namespace mux
