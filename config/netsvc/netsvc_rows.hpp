// The router family's rows of the object dispatch, and the key formats that
// its reports and the router settings files share.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "front/uff_object.hpp"

namespace uff {

void vBodySTunnel(UffObject& o);
void vBodyOpenConnect(UffObject& o);
void vBodyWget(UffObject& o);
void vBodyQuagga(UffObject& o);
void vBodyRipd(UffObject& o);
void vBodyFirewall(UffObject& o);
void vBodyDhcpd(UffObject& o);
void vBodyDhcpR(UffObject& o);
void vBodyDhcpF(UffObject& o);
void vBodyNtp(UffObject& o);
void vBodyNtpClient(UffObject& o);
void vBodyDns(UffObject& o);
void vBodySnmp(UffObject& o);
void vBodyVrouter(UffObject& o);
void vBodyVnetQos(UffObject& o);
void vBodyVnetFw(UffObject& o);
void vBodyVnetSec(UffObject& o);

// The family's rows: each names a keyword of the front's name table.
std::span<const ObjectRow> netsvcObjectRows();

// The QoS (38), firewall (23) and security (8) key formats, by index; an
// index out of range gives "".
const char* sQosFormat(size_t i);
const char* sFwlFormat(size_t i);
const char* sSecFormat(size_t i);

// The family's files that hold passwords, keys or communities (VPN
// passwords and configurations, setkey files, the web-fetch settings, the
// routing daemons' and the SNMP agent's configurations).
bool bNetSvcSecretFile(const std::string& name);

}  // namespace uff
