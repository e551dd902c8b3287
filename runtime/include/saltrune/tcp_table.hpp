// The kernel's TCP socket tables (/proc/net/tcp and /proc/net/tcp6), read
// in-process where the modules would otherwise run netstat and grep: the
// supervisors ask whether a socket to their broker is established and how
// many sockets use a port.
//
// A table line: "sl local rem st ...", addresses as hex words in the
// kernel's byte order and the port in hex: "0100007F:075B" is 127.0.0.1:1883;
// tcp6 holds four such words per address.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace saltrune {

inline constexpr int TCP_STATE_ESTABLISHED = 0x01;
inline constexpr int TCP_STATE_LISTEN = 0x0A;

// An IPv4 address is kept as its IPv4-mapped IPv6 form, so one comparison
// serves both tables.
struct IpAddr {
    uint8_t ab[16] = {};
    bool operator==(const IpAddr&) const = default;
};

struct TcpEntry {
    IpAddr local;
    uint16_t wLocalPort = 0;
    IpAddr remote;
    uint16_t wRemotePort = 0;
    int iState = 0;
    uint64_t ulInode = 0;  // the socket's inode, 0 when the line has none
};

// Parses one table's text (bV6: the tcp6 layout); lines that do not parse
// are skipped. Returns false only when no line at all could be read.
bool bParseTcpTable(std::string_view text, bool bV6, std::vector<TcpEntry>& out);

// Both tables appended to out; true when at least one could be read.
bool bReadTcpTables(std::vector<TcpEntry>& out, const std::string& sV4Path = "/proc/net/tcp",
                    const std::string& sV6Path = "/proc/net/tcp6");

// Host name or numeric address through the resolver; false when it gives none.
bool bResolveHost(const std::string& sName, std::vector<IpAddr>& out);

// Numeric IPv4 or IPv6 text only (no resolver).
bool bParseIpAddr(const std::string& sText, IpAddr& out);

// The socket inodes among a process's open files (/proc/<pid>/fd links
// "socket:[N]"); false when its folder cannot be read.
bool bSocketInodesOf(pid_t pid, std::vector<uint64_t>& out, const std::string& sProc = "/proc");

// Only the entries of those sockets: another client of the same broker on
// this machine must not pass for the supervised one.
std::vector<TcpEntry> vOwnedBy(const std::vector<TcpEntry>& entries, const std::vector<uint64_t>& inodes);

// Established sockets whose remote end is addr:port.
int iCountEstablishedTo(const std::vector<TcpEntry>& entries, const IpAddr& addr, uint16_t wPort);

// Sockets that are not listening and have port at either end, as
// "netstat -n | grep :port" would count them.
int iCountOnPort(const std::vector<TcpEntry>& entries, uint16_t wPort);

}  // namespace saltrune
