// The sockets every client of a field device opens: a TCP connect bounded
// in time (optionally from a fixed local port), a UDP socket bound and
// aimed as its program needs, and the hardware address of an interface.
// Callers log in their own words; these only report how a step ended.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

namespace saltrune::net {

// An IPv4 address as the circuit tables hold it (four bytes, network order) and a port.
sockaddr_in xIpv4(const uint8_t abIp[4], uint16_t wPort);

// How one connect ended. iErrno: the reason of a failure (ETIMEDOUT when
// the time ran out); bInProgress: the connect did not complete at once.
// NoSocket and NotBound: iTcpConnect got no socket, or not its local port.
enum class ConnectEnd : uint8_t { Connected, TimedOut, WaitFailed, Failed, NoSocket, NotBound };
struct ConnectOutcome {
    ConnectEnd eEnd = ConnectEnd::Failed;
    int iErrno = 0;
    bool bInProgress = false;
    bool bOk() const { return eEnd == ConnectEnd::Connected; }
    bool bRefused() const { return eEnd == ConnectEnd::Failed && iErrno == ECONNREFUSED; }
};

// Called once the connect is under way, before the wait (a log line of the caller's).
struct ConnectHook {
    void (*vInProgress)(void* pCtx) = nullptr;
    void* pCtx = nullptr;
};

// Connects socket s to `to`, waiting at most iTimeoutMs (negative: 0) for
// a connect under way. The socket's file status flags are as they were
// on return, whatever the end.
ConnectOutcome xConnectWithin(int s, const sockaddr_in& to, int iTimeoutMs, const ConnectHook* pHook = nullptr);

// A new TCP socket, close-on-exec; -1 with errno.
int iTcpSocket();
// Binds s to wPort on every local address (bReuse: SO_REUSEADDR first);
// false with errno.
bool bBindLocalPort(int s, uint16_t wPort, bool bReuse = false);

struct TcpOptions {
    uint16_t wLocalPort = 0;  // 0: any
    bool bNoDelay = false;    // TCP_NODELAY once connected
};
// A new TCP socket connected within iTimeoutMs: the socket, or -1 with out.
int iTcpConnect(const sockaddr_in& to, int iTimeoutMs, ConnectOutcome& out, const TcpOptions& opt = {},
                const ConnectHook* pHook = nullptr);

// A UDP socket, close-on-exec, made in steps; which step failed, with errno.
enum class UdpStep : uint8_t { None, Socket, Bind, Connect };
struct UdpOptions {
    bool bBind = false;        // bind to wLocalPort (0: a port the system picks)
    uint16_t wLocalPort = 0;
    bool bReuseAddr = false;
    bool bBroadcast = false;
    const sockaddr_in* pPeer = nullptr;  // the one peer: connect() to it
};
int iUdpOpen(const UdpOptions& opt, UdpStep* pFailed = nullptr);

// The hardware address of interface sName (six bytes); false when it has none.
bool bInterfaceMac(const char* sName, uint8_t abMac[6]);

}  // namespace saltrune::net
