/*
 * Reads a list of IPv4 addresses and tells whether one is on it. iLoad hands the file's text to
 * iParse, which marks the list as configured, and bAllows compares in network order.
 */
#include "peers.hpp"

#include <arpa/inet.h>
#include <fstream>
#include <sstream>

#include "saltrune/diag.hpp"

namespace udpgw {

int PeerList::iParse(const std::string& sText) {
    bConfigured_ = true;
    addrs_.clear();
    std::istringstream in(sText);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        ++n;
        const size_t hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        const size_t b = line.find_first_not_of(" \t\r");
        if (b == std::string::npos) continue;
        const size_t e = line.find_last_not_of(" \t\r");
        const std::string a = line.substr(b, e - b + 1);
        in_addr ia{};
        if (inet_pton(AF_INET, a.c_str(), &ia) != 1) {
            vVxDiagLog(DIAG_STATUS, "Peer list line %d: not an IPv4 address; answering nobody", n);
            // One bad line empties the list but leaves it configured, so it refuses everyone
            // instead of applying in part.
            addrs_.clear();
            return -1;
        }
        addrs_.push_back(ia.s_addr);
    }
    return static_cast<int>(addrs_.size());
}

int PeerList::iLoad(const char* sPath) {
    std::ifstream f(sPath);
    // A missing file and an empty one both give 0, but only the missing one leaves the list
    // unconfigured.
    if (!f) return 0;
    std::stringstream ss;
    ss << f.rdbuf();
    return iParse(ss.str());
}

bool PeerList::bAllows(uint32_t uAddrNet) const {
    for (uint32_t a : addrs_)
        if (a == uAddrNet) return true;
    return false;
}

}  // namespace udpgw
