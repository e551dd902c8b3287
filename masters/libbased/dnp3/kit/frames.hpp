// The layer's wire pieces, free of any channel state: link frames (FT3, a
// CRC after the header and after every 16 user bytes), transport segments
// and application fragments with their objects. The session code and the
// fuzz target both drive these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dnpkit.hpp"

namespace dnpkit {

// ------------------------------------------------------------- link
inline constexpr uint8_t LINK_START1 = 0x05;
inline constexpr uint8_t LINK_START2 = 0x64;
inline constexpr size_t LINK_MAX_USER = 250;
inline constexpr size_t LINK_MAX_FRAME = 292;
inline constexpr uint8_t LINK_DIR = 0x80;
inline constexpr uint8_t LINK_PRM = 0x40;
inline constexpr uint8_t LINK_FCB = 0x20;
inline constexpr uint8_t LINK_FCV = 0x10;
// Primary functions.
inline constexpr uint8_t LPRI_RESET_LINK = 0;
inline constexpr uint8_t LPRI_TEST_LINK = 2;
inline constexpr uint8_t LPRI_CONFIRMED_DATA = 3;
inline constexpr uint8_t LPRI_UNCONFIRMED_DATA = 4;
inline constexpr uint8_t LPRI_LINK_STATUS = 9;
// Secondary functions.
inline constexpr uint8_t LSEC_ACK = 0;
inline constexpr uint8_t LSEC_NACK = 1;
inline constexpr uint8_t LSEC_LINK_STATUS = 11;
inline constexpr uint8_t LSEC_NOT_SUPPORTED = 15;

struct LinkFrame {
    uint8_t ctrl = 0;
    uint16_t dest = 0;
    uint16_t src = 0;
    uint8_t user[LINK_MAX_USER] = {};
    size_t nUser = 0;
};

// A whole frame into out (at least LINK_MAX_FRAME bytes); its size. nUser <= 250.
size_t uBuildFrame(uint8_t ctrl, uint16_t dest, uint16_t src, const uint8_t* pUser, size_t nUser, uint8_t* out);

// Collects bytes into frames: uWant() says how many bytes the next stage
// needs, so a reader can ask the line for exactly that many.
class LinkRx {
public:
    size_t uWant() const;
    // Takes at most uWant() bytes of p; true when a frame is complete
    // (into out). *pUsed: bytes taken.
    bool bPush(const uint8_t* p, size_t n, size_t* pUsed, LinkFrame& out);
    void vReset() { have_ = 0; }
    uint32_t uBadFrames() const { return bad_; }

private:
    void vResync();
    uint8_t buf_[LINK_MAX_FRAME] = {};
    size_t have_ = 0;
    uint32_t bad_ = 0;
};

// ------------------------------------------------------------ transport
inline constexpr uint8_t TP_FIN = 0x80;
inline constexpr uint8_t TP_FIR = 0x40;
inline constexpr uint8_t TP_SEQ = 0x3F;

class TransportRx {
public:
    explicit TransportRx(size_t uMax = 2048) : max_(uMax) {}
    // One segment (header byte first); true when it completes a fragment.
    bool bPush(const uint8_t* p, size_t n, std::vector<uint8_t>& frag);

private:
    std::vector<uint8_t> buf_;
    size_t max_;
    uint8_t seq_ = 0;
    bool busy_ = false;
};

// ---------------------------------------------------------- application
inline constexpr uint8_t AC_FIR = 0x80;
inline constexpr uint8_t AC_FIN = 0x40;
inline constexpr uint8_t AC_CON = 0x20;
inline constexpr uint8_t AC_UNS = 0x10;
inline constexpr uint8_t AC_SEQ = 0x0F;

// IIN as one 16-bit word: IIN1 in the low byte, IIN2 in the high byte.
inline constexpr uint16_t IIN_ALL_STATIONS = 0x0001;
inline constexpr uint16_t IIN_CLASS1 = 0x0002;
inline constexpr uint16_t IIN_CLASS2 = 0x0004;
inline constexpr uint16_t IIN_CLASS3 = 0x0008;
inline constexpr uint16_t IIN_NEED_TIME = 0x0010;
inline constexpr uint16_t IIN_LOCAL = 0x0020;
inline constexpr uint16_t IIN_TROUBLE = 0x0040;
inline constexpr uint16_t IIN_RESTART = 0x0080;
inline constexpr uint16_t IIN_FUNC_UNKNOWN = 0x0100;
inline constexpr uint16_t IIN_OBJECT_UNKNOWN = 0x0200;
inline constexpr uint16_t IIN_PARAM_ERROR = 0x0400;
inline constexpr uint16_t IIN_OVERFLOW = 0x0800;
inline constexpr uint16_t IIN_REQUEST_ERRORS = IIN_FUNC_UNKNOWN | IIN_OBJECT_UNKNOWN | IIN_PARAM_ERROR;

// What the object parser finds in a response.
class PointSink {
public:
    virtual ~PointSink() = default;
    virtual void vBinaryInput(uint16_t, uint8_t, bool, const DkDateTime*) {}
    virtual void vBinaryOutput(uint16_t, uint8_t) {}
    virtual void vCounter(uint16_t, uint32_t, uint8_t, bool, const DkDateTime*) {}
    virtual void vFrozenCounter(uint16_t, uint32_t, uint8_t, bool, const DkDateTime*) {}
    virtual void vAnalogInput(uint16_t, const DkAnalogValue&, uint8_t, bool, const DkDateTime*) {}
    virtual void vAnalogOutput(uint16_t, const DkAnalogValue&, uint8_t) {}
    virtual void vCrobEcho(uint16_t, const MdkCrob&, uint8_t) {}
    virtual void vAnalogEcho(uint16_t, uint8_t, const DkAnalogValue&, uint8_t) {}
    virtual void vTime(int64_t) {}
    virtual void vDelay(uint32_t) {}  // g52, ms
};

// Parses the objects of a response behind its four header bytes. 0, or
// -1 at the first object that cannot be read (points before it are given).
int iParseObjects(const uint8_t* p, size_t n, PointSink& sink);

// An analog value as the layer hands it over from a float of the wire.
DkAnalogValue xFloatValue(double d);

}  // namespace dnpkit
