// The router family's part of the compiler model: TLS tunnels, VPN clients,
// the web-fetch settings, the routing daemons, the iptables firewall, the
// DHCP server, relay and forwarder, NTP, DNS, SNMP and the router's
// key=value settings. Each record is the model's own copy of what its
// object held; a later object of a one-of-a-kind kind replaces the earlier.
// The counters the build driver tests stay in the model itself.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace uff {

using Ip4 = std::array<uint8_t, 4>;

// "stunnel0".
struct STunnelRecord {
    struct Conn {
        std::string sName, sAccept, sConnect;
    };
    int32_t lScriptBytes = 0;
    std::vector<std::string> script;
    std::string sClientMode;
    int32_t lConnBytes = 0;
    std::vector<Conn> conns;
};

// "openconnect<K>".
struct VpnClientRecord {
    uint8_t bInstance = 0;
    uint16_t wType = 0;          // 0 automatic, other on demand
    std::string sServer;
    int16_t iDelay = 0;          // s
    int16_t iDpdIdle = 0;        // s
    uint16_t wAuth = 0;          // 0 certificate, 1 SSL key, 2 user and password
    std::string sKeyFile, sUser, sPassword, sCaFile;
    uint16_t wPfs = 0;
    int16_t iCompression = 0;
    uint16_t wPort = 0;
    std::vector<std::string> ciphers;
    std::vector<std::string> lines;
};

// "wget_authen".
struct WgetRecord {
    uint32_t uInterval = 0;
    std::string sPassword, sLogFile;
    uint32_t uNotify = 0;
    std::array<Ip4, 6> firewalls{};
    std::array<std::string, 4> texts;
};

// "quagga" (zebra).
struct QuaggaRecord {
    struct Route {
        Ip4 net{};
        uint32_t uPrefix = 0;
        std::string sGateway;
        uint32_t uDistance = 0;
    };
    std::string sHost, sPassword, sEnable;
    std::vector<Route> routes;
    std::vector<std::string> lines;
};

// "ripd".
struct RipdRecord {
    std::string sHost, sPassword, sEnable;
    uint32_t uUpdate = 0, uTimeout = 0, uGarbage = 0;
    std::string sNetwork;
    std::vector<std::string> lines;
};

// "firewall": the sections in object order.
struct FirewallRecord {
    struct PortRule {
        std::string sChain, sProto, sIface, sPort, sTarget;
    };
    struct Masq {
        std::string sIface, sSource;
    };
    struct Forward {
        std::string sOut, sIn;
    };
    struct Dnat {
        std::string sIface, sProto, sPort, sDest;
    };
    struct Snat {
        std::string sIface, sProto, sSource, sPort, sNewSource;
    };
    std::string sInput, sOutput, sForward;
    std::vector<std::string> acceptIn, acceptOut;
    int32_t lPortBytes = 0;
    std::vector<PortRule> ports;
    std::vector<Masq> masq;
    std::vector<Forward> forwards;
    std::vector<Dnat> dnat;
    std::vector<Snat> snat;
    std::vector<std::string> dropIn, dropOut;
    std::vector<std::string> raw;
};

// "vrouter_dhcp".
struct DhcpdRecord {
    std::string sIface;
    Ip4 subnet{}, mask{}, first{}, last{}, gateway{};
    std::string sDomain;
    Ip4 dns1{}, dns2{}, broadcast{};
    uint16_t wDefaultLease = 0, wMaxLease = 0, wAuthoritative = 0;
};

// "vrouter_dhcr" (relay: the text is command-line arguments) and
// "vrouter_dhcf" (forwarder: the text is the server-side interface).
struct DhcpRelayRecord {
    std::string sText;
    std::array<Ip4, 6> servers{};
};

// "vrouter_ntp" and the "ntpclient" table.
struct NtpRecord {
    std::array<Ip4, 6> servers{};
};
struct NtpClient {
    Ip4 addr{}, mask{};
};

// "vrouter_dns".
struct DnsRecord {
    std::array<Ip4, 6> servers{};
};

// "vrouter_snmp".
struct SnmpRecord {
    std::string sCommunity, sDescr, sLocation, sContact, sExtra, sPort;
};

// "vrouter.cfg": two adaptor names and 31 unsigned words.
struct RouterSettingsRecord {
    uint16_t wQos = 0, wFirewall = 0;
    std::string sLan, sWan;
    std::array<uint16_t, 29> awValues{};  // offsets 36 to 92
};

// "vnet_qos.cfg", "vnet_fw.cfg", "vnet_sec.cfg".
struct VnetQosRecord {
    int16_t iEnable = 0;
    std::string sLan, sWan;
    std::array<int16_t, 22> aiValues{};
    std::array<std::string, 16> texts;
};
struct VnetFwlRecord {
    int16_t iEnable = 0;
    std::array<int16_t, 5> aiValues{};
    std::array<std::string, 18> texts;
};
struct VnetSecRecord {
    int16_t iEnable = 0;
    std::array<int16_t, 8> aiValues{};
};

struct NetSvcModel {
    STunnelRecord pHeadZukSTunnel;
    std::vector<VpnClientRecord> pHeadCisco;  // abCiscoInstance is each record's bInstance
    WgetRecord pHeadZukWget;
    QuaggaRecord pHeadZukQuagga;
    RipdRecord pHeadZukRipd;
    FirewallRecord pHeadZukFirewall;
    DhcpdRecord pDhcpd;
    DhcpRelayRecord pDhcpR, pDhcpF;
    NtpRecord pNtp;
    std::vector<NtpClient> _pxNtpClient;
    uint16_t wNumNtpClient = 0;
    DnsRecord pDns;
    std::string _psDnsSearch;
    bool bDnsSearch = false;  // the object carried a search text
    SnmpRecord pSnmp;
    RouterSettingsRecord pxFirewall;
    VnetQosRecord pVnetQOS;
    VnetFwlRecord pVnetFwl;
    VnetSecRecord pVnetSec;
};

}  // namespace uff
