// Frames off the modem line: ended by silence, by an end mark of one or two
// bytes, or by a complete routed packet. A routed packet opens with the
// header text (optionally CR/LF and a 16-bit length, optionally a CRC) and
// goes to the routed port instead of the channels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace dialfb {

inline constexpr size_t ROUTE_MAX = 1512;

struct ModemFrameSetup {
    size_t uMaxMsg = 256;
    int32_t lEnd1 = -1, lEnd2 = -1;
    bool bRoute = false;
    std::string sHeader;
    bool bCrLf = false, bSize = false, bCrc = false;
};

class ModemFrame {
public:
    explicit ModemFrame(const ModemFrameSetup& s);
    // One byte from the line: true when it ended the frame (end mark or
    // routed packet); the frame is then frame() (possibly empty).
    bool bByte(uint8_t b);
    // The line went quiet: the route state starts afresh.
    void vSilence() { vRouteReset(); }
    const std::vector<uint8_t>& frame() const { return buf_; }
    void vClear() { buf_.clear(); }
    // A finished routed packet (without CRC) goes here.
    std::function<void(const uint8_t*, size_t)> route;

private:
    void vRouteReset();
    ModemFrameSetup s_;
    int iEndBytes_ = 0;
    std::vector<uint8_t> buf_;
    std::vector<uint8_t> routeBuf_;
    size_t uExpect_ = ROUTE_MAX;
    bool bFound_ = false;
    size_t uSearch_ = 0;
    int iCrLf_ = 0, iSize_ = 0;
};

// A frame that is passed on: at least lMin bytes and not exactly "+++".
bool bPassable(const std::vector<uint8_t>& f, int32_t lMin);

}  // namespace dialfb
