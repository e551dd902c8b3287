// The automation requests' test port: the shared one, every send recorded
// with its length, answers queued by the test (or made by onSend), waits
// that find nothing end at once with ETIMEDOUT and record their bound.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "saltrune/clients/dbm_exchange.hpp"
#include "saltrune/message.hpp"
#include "saltrune/wire.hpp"
#include "saltrune_test/fake_port.hpp"

namespace rtu_test {

using Bytes = std::vector<uint8_t>;

inline constexpr int kOwnQid = 77;

inline Bytes words(std::initializer_list<int32_t> a) {
    Bytes b;
    for (int32_t v : a) {
        const uint32_t u = static_cast<uint32_t>(v);
        for (int k = 0; k < 4; ++k) b.push_back(static_cast<uint8_t>(u >> (8 * k)));
    }
    return b;
}
inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The shared port on the automation module's own queue; answers queued as
// its servers send them.
class RtuTestPort : public saltrune_test::FakePort {
public:
    RtuTestPort() : FakePort(kOwnQid) {}
    RtuTestPort(const RtuTestPort&) = delete;
    RtuTestPort& operator=(const RtuTestPort&) = delete;

    std::deque<Msg>& queued = inbox;

    // An answer as a server sends it: uSendLen(payload) bytes, so the
    // receiver sees the payload and the four bytes behind it.
    void vAnswer(long lType, uint32_t uCmd, int32_t iServer, const Bytes& payload, int iQid = kOwnQid) {
        vRaw(lType, words({static_cast<int32_t>(uCmd), iServer}) + payload + Bytes(4, 0xEE), iQid);
    }
};

}  // namespace rtu_test
