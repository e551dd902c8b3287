#include "serial_link_port.hpp"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "saltrune/modbus_pdu.hpp"
#include "saltrune/serial/serial.hpp"

using saltrune::modbus::bRtuCrcGood;
using saltrune::modbus::FrameLen;
using saltrune::modbus::LenState;
using saltrune::modbus::xRequestLength;

namespace saltrune::plc {

int SerialLinkPort::iOpenCom(int iPort) {
    vClose();
    fd_ = iVxOpenCom(iPort);
    bCom_ = fd_ >= 0;
    return fd_ >= 0 ? 0 : -1;
}

int SerialLinkPort::iOpenTty(const std::string& sDevice, const SerialSettings& settings) {
    vClose();
    TtyOptions o;
    o.bNonBlocking = true;
    fd_ = iOpenTtyPort(sDevice, settings, o);
    bCom_ = false;
    return fd_ >= 0 ? 0 : -1;
}

void SerialLinkPort::vClose() {
    if (fd_ < 0) return;
    if (bCom_)
        iVxCloseCom(fd_);
    else
        ::close(fd_);
    fd_ = -1;
    uHeld_ = 0;
}

int SerialLinkPort::iFrameLength(std::span<const uint8_t> held) {
    if (held.size() < 2) return 0;
    if (held[1] > LINK_MODBUS_LAST) {
        if (held[1] < LT_CONTROL || held[1] > LT_FETCH_H) return -1;
        if (held.size() < LINK_HEADER) return 0;
        return static_cast<int>(held[4] + LINK_OVERHEAD);
    }
    const FrameLen len = xRequestLength(held, 0);
    if (len.eState == LenState::Foreign) return -1;
    if (len.eState == LenState::More) return 0;
    return static_cast<int>(len.uBytes + 2);
}

void SerialLinkPort::vPoll() {
    if (fd_ < 0) return;
    while (uHeld_ < held_.size()) {
        const ssize_t n = bCom_ ? lVxRead(fd_, held_.data() + uHeld_, held_.size() - uHeld_)
                                : ::read(fd_, held_.data() + uHeld_, held_.size() - uHeld_);
        if (n <= 0) break;
        uHeld_ += static_cast<size_t>(n);
    }
    // Bytes that start no frame (noise, a lost start) are dropped one at a
    // time until a frame starts; a frame that is whole but fails its check
    // was no frame either, so the search goes on behind its first byte.
    while (uHeld_ > 0) {
        const int k = iFrameLength({held_.data(), uHeld_});
        if (k == 0) break;
        if (k > 0 && static_cast<size_t>(k) <= LINK_FRAME_MAX) {
            if (static_cast<size_t>(k) > uHeld_) break;
            if (bRtuCrcGood({held_.data(), static_cast<size_t>(k)})) break;
        }
        std::memmove(held_.data(), held_.data() + 1, --uHeld_);
    }
}

int SerialLinkPort::iWaiting() {
    for (;;) {
        vPoll();
        const int k = iFrameLength({held_.data(), uHeld_});
        if (k <= 0 || static_cast<size_t>(k) > uHeld_) return 0;
        if (iAddr_ < 0 || held_[0] == iAddr_) return k;
        uHeld_ -= static_cast<size_t>(k);
        std::memmove(held_.data(), held_.data() + k, uHeld_);
    }
}

int SerialLinkPort::iReceive(std::span<uint8_t> buf) {
    const int k = iWaiting();
    if (k <= 0 || static_cast<size_t>(k) > buf.size()) return -1;
    std::memcpy(buf.data(), held_.data(), static_cast<size_t>(k));
    uHeld_ -= static_cast<size_t>(k);
    std::memmove(held_.data(), held_.data() + k, uHeld_);
    return k;
}

int SerialLinkPort::iSend(std::span<const uint8_t> bytes) {
    if (fd_ < 0) return -1;
    size_t uDone = 0;
    int iIdle = 0;
    while (uDone < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + uDone, bytes.size() - uDone);
        if (n > 0) {
            uDone += static_cast<size_t>(n);
            iIdle = 0;
        } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
            return -1;
        } else if (++iIdle > 200) {  // about 2 s of a full line
            return -1;
        } else {
            ::usleep(10000);
        }
    }
    return 0;
}

}  // namespace saltrune::plc
