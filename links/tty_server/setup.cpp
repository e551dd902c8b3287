/*
 * Turns the stored record into the settings a connection runs with. The head is read first, so the
 * port count can be judged before a port record is touched, and the limits and derived modes are
 * set after both reads succeeded.
 */
#include "server.hpp"

#include "saltrune/wire.hpp"

namespace tserv {

size_t uBufferLimit(uint32_t u) {
    if (u == 0) return 100;
    if (u > 1500) return 1460;
    return u;
}

int iReadSetup(const uint8_t* p, size_t n, ServerSetup& s, int* piCount) {
    saltrune::ByteReader r(p, n);
    uint32_t uCount = 0;
    if (!s.file.bReadHeadAfterPort(r, uCount)) return 1;
    // Stored before the range check, so a refused count still reaches the caller.
    if (piCount) *piCount = static_cast<int>(uCount);
    if (uCount == 0 || uCount > PORTS_MAX) return 2;
    if (!s.file.bReadPorts(r, uCount)) return 1;
    s.uBufSize = uBufferLimit(s.file.uBufferSize);
    s.eConv = eConversion(s.file.uFlags);
    s.uTcpDemark = s.file.uTcpDemark < 20 ? 20 : s.file.uTcpDemark;
    s.uDf1 = uDf1Mode(s.file.uTimeout);
    s.iPorts = static_cast<int>(uCount);
    // Kept NUL-terminated: a 16-character password fills the field.
    return 0;
}

}  // namespace tserv
