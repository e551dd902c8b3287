// Choosing the form on the way out and expanding on the way in.
#include <cstring>
#include <memory>
#include <vector>

#include "saltrune/diag.hpp"
#include "saltrune/payload_codec.hpp"

namespace saltrune {

namespace {
constexpr uint16_t PACK_TRY_BELOW = 250;
}

// Compresses pBuf in place and returns the method used, which the caller must keep because
// wVexilDecompress picks its decoder by it.
uint8_t uVexilCompress(uint8_t* pBuf, uint16_t* pLen) {
    const uint16_t L = *pLen;
    std::vector<uint8_t> scratch(uCodecScratch(L));
    auto cx = std::make_unique<CodecContext>();
    cx->input = pBuf;
    cx->uInLen = L;
    cx->output = scratch.data();
    cx->uCapacity = static_cast<uint16_t>(scratch.size() > 0xFFFF ? 0xFFFF : scratch.size());

    // From 250 bytes on this value stands: 300 bytes give 303, which fails est < L below, so
    // packing is not tried.
    uint16_t est = static_cast<uint16_t>(L + 3);
    if (L < PACK_TRY_BELOW) {
        uCountFrequency(*cx, pBuf, L);
        est = cx->uPackedEstimate;
    }
    Markov(*cx);
    // An overflowing arithmetic form is never the shorter one.
    const uint32_t A = cx->bOverflow ? 0x10000u : cx->uOutLen;
    // A form must be strictly shorter than the input; on a tie the plain bytes stay.
    uint8_t method = A < L ? CODEC_ARITH : CODEC_NONE;
    uint16_t kept = static_cast<uint16_t>(A < L ? A : L);
    if (est < A && est < L) {
        *cx = CodecContext{};
        // The reset cleared the context, so its fields are set again. Packing writes to the same
        // scratch buffer and overwrites the arithmetic form.
        cx->input = pBuf;
        cx->uInLen = L;
        cx->output = scratch.data();
        cx->uCapacity = static_cast<uint16_t>(scratch.size() > 0xFFFF ? 0xFFFF : scratch.size());
        vQuorlCompress(*cx);
        if (!cx->bOverflow && cx->uOutLen < L) {
            method = CODEC_PACKED;
            kept = cx->uOutLen;
        } else if (method == CODEC_ARITH) {
            // Cannot happen for one block; keep the arithmetic form sound anyway.
            Markov(*cx);
            kept = cx->uOutLen;
        }
    }
    if (method != CODEC_NONE) {
        // pBuf and *pLen change only when a form was chosen.
        std::memcpy(pBuf, scratch.data(), kept);
        *pLen = kept;
        vVxDiagLog(DIAG_DISPLAY, "Compress(%x) Saves %d bytes (Vexil=%d)", method, L - kept, est);
    }
    return method;
}

// Expands in place; pBuf must have room for uCapacity bytes. Other method bits return uLen with
// the bytes untouched, while a failed or empty expansion returns 0 with the compressed bytes put
// back.
int16_t wVexilDecompress(uint8_t* pBuf, uint16_t uLen, uint16_t uCapacity, uint8_t uMethod) {
    const uint8_t m = uMethod & CODEC_METHOD_MASK;
    if (m != CODEC_PACKED && m != CODEC_ARITH) return static_cast<int16_t>(uLen);
    // The decoder writes over pBuf, so it has to read its input from a copy.
    std::vector<uint8_t> copy(pBuf, pBuf + uLen);
    auto cx = std::make_unique<CodecContext>();
    cx->input = copy.data();
    cx->uInLen = uLen;
    cx->output = pBuf;
    // The length is returned as int16_t, so a result above 0x7FFF would turn negative.
    cx->uCapacity = uCapacity > 0x7FFF ? 0x7FFF : uCapacity;
    int result = 0;
    if (m == CODEC_PACKED) {
        result = uQuorlExpand(*cx);
    } else {
        result = expMarkov(*cx) ? cx->uOutLen : 0;
    }
    if (result <= 0) {
        if (uLen) std::memcpy(pBuf, copy.data(), uLen);
        result = 0;
    }
    vVxDiagLog(DIAG_DISPLAY, "Compress(%x) Saved %d bytes", m, uLen - result);
    return static_cast<int16_t>(result);
}

}  // namespace saltrune
