// MuxManager: several host-side serial masters share one field line. Host
// frames go to the shared port unchanged; what comes back on the shared port
// is recognised by its framing and by key bytes of each host's last request
// and goes to that host alone. Gluttons and the spy get copies.
//
// The engine reaches its ports only through MuxIo, so tests and the fuzz
// target drive it with their own lines and clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dnp_frame.hpp"
#include "saltrune/files/mux_manager_config.hpp"

namespace mux {

enum HostType : int32_t {
    HOST_NONE = 0,
    HOST_DLE_SUM = 1,
    HOST_MODBUS_RTU = 2,
    HOST_55 = 3,
    HOST_50 = 4,
    HOST_KEY_WINDOW = 5,
    HOST_MODBUS_ASCII = 6,
    HOST_DLE_CRC = 7,
    HOST_DNP3 = 8,
    HOST_GLUTTON = 11,
    HOST_SPY = 12,
};

inline constexpr int16_t KEY_NONE = -1;
inline constexpr int NO_HOST = -1;
inline constexpr int32_t E_NONE = 32000;
inline constexpr int CURRENT_START = 32760;
// A reply that has not come by then never will: the key is given up, so a
// late or foreign frame is not handed to the host.
inline constexpr int64_t REPLY_KEY_LIFE_MS = 10000;
inline constexpr size_t SHARED_MAX = 32000;  // the fill count is a 16-bit word
inline constexpr size_t HOST_BUFFER_MAX = 16000;

// What the DNP3 host waits for from its outstation, and the other way round.
enum : uint16_t { WANT_LINK_CONFIRM = 1, WANT_APP_CONFIRM = 2, WANT_RESPONSE = 4, WANT_LINK_STATUS = 8 };
enum : uint16_t { SLAV_LINK_CONFIRM = 1, SLAV_APP_CONFIRM = 2, SLAV_REQUEST_REST = 4, SLAV_RESET_CONFIRM = 8 };

struct DnpLinkState {
    uint16_t wDest = 0;    // the host's outstation
    uint16_t wSource = 0;  // the host itself
    bool bKnown = false;   // the host has sent a frame: its addresses are known
    uint16_t wMastWants = 0;
    uint16_t wSlavWants = 0;
};

class MuxIo {
public:
    virtual ~MuxIo() = default;
    // Bytes waiting on the port (the driver's answer already turned into a count).
    virtual int iWaiting(int fd) = 0;
    // Up to n bytes that have arrived, without waiting; 0 when none.
    virtual size_t uRead(int fd, uint8_t* p, size_t n) = 0;
    virtual void vWrite(int fd, const uint8_t* p, size_t n) = 0;
    // Waits until the port has sent what it was given.
    virtual void vAllSent(int fd) = 0;
    virtual void vSleepMs(int ms) = 0;
    virtual int64_t lNowMs() = 0;
};

struct Host {
    saltrune::MuxHostRecord cfg;
    int fd = -1;
    std::vector<uint8_t> buf;  // the host's last request
    size_t uLen = 0;
    int16_t wKey = KEY_NONE;
    int64_t lKeyAt = 0;
    DnpLinkState dnp;
    bool bGotFrame = false;  // a DNP3 frame was delivered in this shared pass
};

class Mux {
public:
    Mux(MuxIo& io, const saltrune::MuxManagerConfig& cfg);

    // Run-time tables from the configuration (the ports are the caller's).
    void vInitMuxTbls();

    int wHostRecv(int i);
    int wHandleTblRecv();
    int wRecvShare();
    int wStripAndXmit(int32_t lType, size_t uStart, size_t uLen, int iHost);

    // The routing and clean-up of what is in the shared buffer (the second
    // half of a shared pass), for tests and the fuzz target.
    void vRouteShared();
    // Appends bytes as one reception burst.
    void vAppendShared(const uint8_t* p, size_t n);

    std::vector<Host> hosts;
    int iSharedFd = -1;
    int iSpyFd = -1;
    bool bTty = false;
    int iCurrent = CURRENT_START;
    unsigned uNumGluttons = 0, uNumSpies = 0;
    std::vector<uint8_t> shared;  // capacity-sized; fill counts what is in use
    size_t uFill = 0;
    std::vector<size_t> burstStarts;  // where each reception burst began

private:
    void vSetKey(Host& h, int16_t wKey);
    bool bKeyLive(Host& h);
    void vForward(int i, size_t n);
    void vSetReplyKey(int i, size_t n);
    int32_t lE = E_NONE;

    // Routing per host type; each may move lE and deliver.
    void vScanDle(int i, bool bCrc);
    void vScanModbus(int i);
    void vScan5x(int i);
    void vScanKeyWindow(int i);
    void vScanDnp();
    size_t uBurstEnd(size_t uFrom) const;
    void vRemove(size_t uStart, size_t uLen);
    void vCopies(const uint8_t* p, size_t n);

    // DNP3 link arbitration.
    int iDnpHostSide(int i, size_t n);
    void vDnpAgeSlave(Host& h);
    void vDnpLocalLinkStatus();
    void vDnpRoute();
    int iDnpTarget(uint16_t wDest) const;
    void vDnpShared(int i, const DnpFrameInfo& x);
    void vDnpWaitHost(int i);

    MuxIo& io_;
    saltrune::MuxManagerConfig cfg_;
};

// The shown COM number of the logs: above 12 minus 12.
int iShownCom(int iCom);

}  // namespace mux
