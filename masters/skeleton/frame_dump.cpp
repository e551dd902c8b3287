// Hex dumps of an RTU's frames: a frame its master marked as holding a
// secret is shown up to the secret, the secret masked, and nothing after.
#include <algorithm>
#include <cstring>
#include <vector>

#include "master.hpp"
#include "saltrune/diag.hpp"

namespace master {

void vMarkSecret(RtuNode* p, const uint8_t* pFrame, size_t uAt, size_t uLen) {
    SecretMark& m = p->secret;
    m = SecretMark{};
    if (uLen == 0) return;
    // The bytes nearest the secret, as many as the mark holds.
    m.uHead = std::min(uAt, SECRET_HEAD_MAX);
    std::memcpy(m.abHead, pFrame + uAt - m.uHead, m.uHead);
    m.uLen = uLen;
}

DumpView xDumpView(const SecretMark& m, const uint8_t* pData, size_t n) {
    if (m.uLen == 0) return {n, n};
    for (size_t k = 0; k + m.uHead <= n; ++k) {
        if (std::memcmp(pData + k, m.abHead, m.uHead) != 0) continue;
        const size_t at = k + m.uHead;
        return {std::min(n, at + m.uLen), at};
    }
    return {n, n};
}

void vDumpFrame(const RtuNode* p, uint16_t uCode, const uint8_t* pData, size_t n) {
    const DumpView v = p ? xDumpView(p->secret, pData, n) : DumpView{n, n};
    const auto uShow = static_cast<uint16_t>(std::min<size_t>(v.uShow, 0xFFFF));
    if (v.uMaskAt >= uShow) {
        vVxDiagHex(uCode, pData, uShow);
        return;
    }
    std::vector<uint8_t> ab(pData, pData + uShow);
    std::fill(ab.begin() + static_cast<std::ptrdiff_t>(v.uMaskAt), ab.end(), '*');
    vVxDiagHex(uCode, ab.data(), uShow);
}

}  // namespace master
