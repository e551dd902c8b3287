// The network writers' shared steps: the PPP, dial-up and proxy-ARP files
// that vWriteEthers writes between its banners and routes, and the
// hostname and hosts files that the SLIP writer writes too.
#pragma once

#include <cstdio>
#include <string>

#include "network/network_model.hpp"

namespace uff {

// The proxy-ARP lines of one second-Ethernet node (proxyarp.sh, appended).
void vWriteSethProxyArp(const SEthernetNode& n, const std::string& I);
// The proxy-ARP lines of the proxy lists, the PPP and dial-up files and rc.ppp-N.
void vWritePppFiles(const std::string& I, std::FILE* log);
// hostname, hosts.modsh and hosts (filtered in-process) with the unit's address
// (null: none, 192.1.1.1 and the 255.255.255.255 filter).
void vWriteHostFiles(const std::string& I, const Ip4* ip, std::FILE* log);
// The first route entry whose domain name equals domain; null when none.
const RouteEntry* pDomainRoute(const char* domain);
// The system name of the files: the long name when set, else the system record's.
std::string sSystemName();

}  // namespace uff
