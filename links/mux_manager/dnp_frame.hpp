// DNP3 link frames as the multiplexer sees them: where the next frame on a
// byte run starts and ends, and what its link, transport and application
// headers say. Only the header CRC is tested; frames pass on unchanged.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mux {

inline constexpr uint8_t DNP_APP_CONTINUATION = 132;  // a fragment without FIR

struct DnpFrameInfo {
    uint8_t bPrm = 0;          // non-zero: primary frame
    uint8_t bLinkFunc = 0;     // control & 0x0F
    uint8_t bLinkConfirm = 0;  // 1: a link confirmation is expected
    uint16_t wDest = 0;
    uint16_t wSource = 0;
    uint8_t bCon = 0;  // application control & 0x20
    uint8_t bAppSeq = 0;
    uint32_t wSkipped = 0;      // bytes passed over before the frame
    uint32_t wFrameLength = 0;  // 0: no whole frame found
    uint8_t bFir = 0, bFin = 0, bTransSeq = 0;
    uint8_t bAppFunc = 0;
    bool bUserData = false;  // the frame carries transport and application bytes
};

// Finds the next whole frame in p[0..n): fills x and gives the number of
// bytes after it, or n when there is none (x.wFrameLength 0, x.wSkipped the
// bytes before where a frame may still be arriving).
size_t wProcessDNP(const uint8_t* p, size_t n, DnpFrameInfo& x);

// The first position at which a frame could start (05 64 with a good or not
// yet complete header, or a last 05),
// n when none: the bytes before it can hold no frame.
size_t uDnpJunkPrefix(const uint8_t* p, size_t n);

// A header-only request link status from an outstation with a good CRC.
bool bDnpLinkStatusRequest(const uint8_t* p);
// The link status answer to such a request: addresses swapped, CRC behind.
void vDnpLinkStatusAnswer(const uint8_t* pReq, uint8_t* pOut10);

}  // namespace mux
