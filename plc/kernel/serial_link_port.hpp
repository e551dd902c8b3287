// A LinkPort on a serial line opened through the runtime's one serial open:
// the link port number N as /dev/obncomm<N>, or a /dev/ttyS path raw at the
// given settings. Bytes gather across polls until they make a frame: a
// workbench frame by its length byte, a Modbus request by its function;
// the frame's check finds the start again after noise.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "link.hpp"
#include "saltrune/serial/serial_settings.hpp"

namespace saltrune::plc {

class SerialLinkPort : public LinkPort {
public:
    SerialLinkPort() = default;
    ~SerialLinkPort() override { vClose(); }
    SerialLinkPort(const SerialLinkPort&) = delete;
    SerialLinkPort& operator=(const SerialLinkPort&) = delete;

    int iOpenCom(int iPort);
    int iOpenTty(const std::string& sDevice, const SerialSettings& settings);
    // Frames for another address are dropped whole, as on a shared line.
    void vSetAddress(uint8_t uAddr) { iAddr_ = uAddr; }
    bool bOpen() const { return fd_ >= 0; }
    int iFd() const { return fd_; }

    int iWaiting() override;
    int iReceive(std::span<uint8_t> buf) override;
    int iSend(std::span<const uint8_t> bytes) override;
    void vClose() override;

    // The length of the frame at the start of held, 0 while more must come,
    // -1 when the bytes start no frame this port knows.
    static int iFrameLength(std::span<const uint8_t> held);

private:
    void vPoll();

    int fd_ = -1;
    int iAddr_ = -1;
    bool bCom_ = false;
    std::array<uint8_t, 1530> held_{};
    size_t uHeld_ = 0;
};

}  // namespace saltrune::plc
