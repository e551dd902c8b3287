/*
 * Turns the kernel's text tables of TCP sockets into entries, then filters or counts them by
 * owning process, peer or port. Both address families share one 16-byte form, with IPv4 stored as
 * ::ffff:a.b.c.d, so table rows, parsed literals and resolved names compare directly. Callers read
 * the tables first and pass the resulting vector on; vOwnedBy also needs the inodes that
 * bSocketInodesOf collects from a process's fd directory. Functions that fill a vector append to
 * it and never clear it.
 */
#include "saltrune/hex.hpp"
#include "saltrune/tcp_table.hpp"

#include "saltrune/file_record.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <cstdio>
#include <cstring>
#include <vector>

namespace saltrune {

namespace {

bool bHexWord(std::string_view s, uint32_t& v) {
    // Eight digits fill 32 bits exactly, so the shift below cannot push any digit out.
    if (s.empty() || s.size() > 8) return false;
    v = 0;
    for (char c : s) {
        const int d = saltrune::iHexValue(c);
        if (d < 0) return false;
        v = (v << 4) | static_cast<uint32_t>(d);
    }
    return true;
}

IpAddr xMapped(const uint8_t v4[4]) {
    IpAddr a;
    a.ab[10] = 0xFF;
    a.ab[11] = 0xFF;
    std::memcpy(a.ab + 12, v4, 4);
    return a;
}

// "ADDR:PORT" with the address words in host byte order, as the kernel prints them.
bool bEndpoint(std::string_view s, bool bV6, IpAddr& addr, uint16_t& port) {
    const size_t colon = s.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view hex = s.substr(0, colon);
    uint32_t p = 0;
    // The port is plain hex, so "1F90" is 8080. Up to eight digits would parse, hence the range
    // check before narrowing.
    if (!bHexWord(s.substr(colon + 1), p) || p > 0xFFFF) return false;
    port = static_cast<uint16_t>(p);
    if (!bV6) {
        uint32_t w = 0;
        if (hex.size() != 8 || !bHexWord(hex, w)) return false;
        uint8_t b[4];
        // The kernel prints network-order bytes as one native integer, so copying the native bytes
        // restores the order. On a little-endian machine "0100007F" becomes 7F 00 00 01, which is
        // 127.0.0.1.
        std::memcpy(b, &w, 4);
        addr = xMapped(b);
        return true;
    }
    if (hex.size() != 32) return false;
    for (int i = 0; i < 4; ++i) {
        uint32_t w = 0;
        if (!bHexWord(hex.substr(static_cast<size_t>(i) * 8, 8), w)) return false;
        // IPv6 is printed as four such words, so byte order is restored word by word, not across
        // all 16 bytes.
        std::memcpy(addr.ab + i * 4, &w, 4);
    }
    return true;
}

// Through stdio: the streams would bring the library's locale tables into
// the runtime, whose relocated pages every module pays for.
std::string sFile(const std::string& path, bool& ok) {
    std::vector<uint8_t> b;
    ok = bReadFileBytes(path, b);
    return std::string(b.begin(), b.end());
}

}  // namespace

// Returns true if this text gave at least one entry; a table with only its heading gives false.
bool bParseTcpTable(std::string_view text, bool bV6, std::vector<TcpEntry>& out) {
    bool any = false;
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // The last line may lack a newline. Without the npos case, nl + 1 would wrap to 0 and the
        // loop would never end.
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
        std::string_view tok[10];
        size_t n = 0, i = 0;
        while (n < 10 && i < line.size()) {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
            const size_t b = i;
            while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
            // Trailing blanks leave an empty run, which must not count as a column.
            if (i > b) tok[n++] = line.substr(b, i - b);
        }
        if (n < 4 || tok[0].empty() || tok[0].back() != ':') continue;  // the heading or a broken line
        TcpEntry e;
        uint32_t st = 0;
        if (!bEndpoint(tok[1], bV6, e.local, e.wLocalPort) || !bEndpoint(tok[2], bV6, e.remote, e.wRemotePort) ||
            !bHexWord(tok[3], st) || st > 0xFF)
            continue;
        e.iState = static_cast<int>(st);
        // The pairs tx:rx and tr:when are one token each, which puts the inode at index 9. A
        // shorter row is still kept, with the entry's initial inode.
        if (n == 10) {
            uint64_t v = 0;
            // Any 19-digit number fits in 64 bits; 20 digits might not.
            bool digits = !tok[9].empty() && tok[9].size() <= 19;
            for (char c : tok[9]) {
                if (c < '0' || c > '9') digits = false;
                else v = v * 10 + static_cast<uint64_t>(c - '0');
            }
            if (digits) e.ulInode = v;
        }
        out.push_back(e);
        any = true;
    }
    return any;
}

bool bReadTcpTables(std::vector<TcpEntry>& out, const std::string& sV4Path, const std::string& sV6Path) {
    bool ok4 = false, ok6 = false;
    const std::string t4 = sFile(sV4Path, ok4);
    const std::string t6 = sFile(sV6Path, ok6);
    if (ok4) bParseTcpTable(t4, false, out);
    if (ok6) bParseTcpTable(t6, true, out);
    // One readable table is enough, even without entries, so a system lacking IPv6 still succeeds.
    return ok4 || ok6;
}

bool bParseIpAddr(const std::string& sText, IpAddr& out) {
    uint8_t b[16];
    if (inet_pton(AF_INET, sText.c_str(), b) == 1) {
        out = xMapped(b);
        return true;
    }
    if (inet_pton(AF_INET6, sText.c_str(), b) == 1) {
        std::memcpy(out.ab, b, 16);
        return true;
    }
    return false;
}

bool bResolveHost(const std::string& sName, std::vector<IpAddr>& out) {
    IpAddr a;
    // A literal address never reaches the resolver.
    if (bParseIpAddr(sName, a)) {
        out.push_back(a);
        return true;
    }
    if (sName.empty()) return false;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo would list the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(sName.c_str(), nullptr, &hints, &res) != 0) return false;
    bool any = false;
    for (addrinfo* p = res; p; p = p->ai_next) {
        if (p->ai_family == AF_INET) {
            const auto* s4 = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
            out.push_back(xMapped(reinterpret_cast<const uint8_t*>(&s4->sin_addr)));
            any = true;
        } else if (p->ai_family == AF_INET6) {
            const auto* s6 = reinterpret_cast<const sockaddr_in6*>(p->ai_addr);
            IpAddr x;
            std::memcpy(x.ab, &s6->sin6_addr, 16);
            out.push_back(x);
            any = true;
        }
    }
    freeaddrinfo(res);
    return any;
}

bool bSocketInodesOf(pid_t pid, std::vector<uint64_t>& out, const std::string& sProc) {
    const std::string dir = sProc + "/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (!d) return false;
    while (const dirent* de = readdir(d)) {
        if (de->d_name[0] == '.') continue;
        char link[64];
        // The name is resolved relative to the open directory. readlinkat adds no terminator, so a
        // byte is reserved for it. A descriptor closed since the listing fails here and is
        // skipped.
        const ssize_t n = readlinkat(dirfd(d), de->d_name, link, sizeof link - 1);
        if (n <= 0) continue;
        link[n] = 0;
        unsigned long long v = 0;
        // Links to files or pipes do not match the pattern and add nothing.
        if (std::sscanf(link, "socket:[%llu]", &v) == 1) out.push_back(v);
    }
    closedir(d);
    return true;
}

// Keeps the table's order. Inode 0 marks sockets no process holds, such as those in TIME_WAIT, so
// it never matches.
std::vector<TcpEntry> vOwnedBy(const std::vector<TcpEntry>& entries, const std::vector<uint64_t>& inodes) {
    std::vector<TcpEntry> out;
    for (const TcpEntry& e : entries)
        if (e.ulInode != 0 && std::find(inodes.begin(), inodes.end(), e.ulInode) != inodes.end()) out.push_back(e);
    return out;
}

int iCountEstablishedTo(const std::vector<TcpEntry>& entries, const IpAddr& addr, uint16_t wPort) {
    int n = 0;
    for (const TcpEntry& e : entries)
        if (e.iState == TCP_STATE_ESTABLISHED && e.wRemotePort == wPort && e.remote == addr) ++n;
    return n;
}

// An entry counts once even if both its ports match. A loopback connection listed from both ends
// counts twice.
int iCountOnPort(const std::vector<TcpEntry>& entries, uint16_t wPort) {
    int n = 0;
    for (const TcpEntry& e : entries)
        if (e.iState != TCP_STATE_LISTEN && (e.wLocalPort == wPort || e.wRemotePort == wPort)) ++n;
    return n;
}

}  // namespace saltrune
