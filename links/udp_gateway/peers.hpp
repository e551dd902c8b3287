// The optional list of peers a responder answers: one IPv4 address a line,
// '#' starts a comment. No file: anyone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace udpgw {

class PeerList {
public:
    // The number of addresses read, 0 without a file, -1 for a bad line (logged; the list then refuses all).
    int iLoad(const char* sPath);
    int iParse(const std::string& sText);
    bool bConfigured() const { return bConfigured_; }
    bool bAllows(uint32_t uAddrNet) const;
    size_t uCount() const { return addrs_.size(); }

private:
    bool bConfigured_ = false;
    std::vector<uint32_t> addrs_;
};

}  // namespace udpgw
