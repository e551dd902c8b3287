// The NCFG_ key formats of the QoS, firewall and security settings: one
// table each, walked with one counter over values and then texts.
#include <array>
#include <cstddef>
#include <string>

#include "netsvc/netsvc_rows.hpp"

namespace uff {

namespace {

// Supplies printf formats by index, so that a writer can turn a settings record into NCFG_ lines,
// and tells by name which output files hold secrets. The three lookups share one bounds-checked
// helper, while the name test stands apart and uses none of the tables. Position is what ties a
// value to its key, so moving an entry pairs a value with the wrong key. In this table entries 0
// to 21 take an int and 22 to 37 a string, so index 22 is NCFG_WAN_CLASSIFY_01.
constexpr const char* kQos[38] = {
    "NCFG_LAN_POLICE_EF_ENABLED=%d\n",
    "NCFG_LAN_POLICE_EF_RATE=%d\n",
    "NCFG_LAN_POLICE_EF_BURST=%d\n\n",
    "###############################\nNCFG_WAN_RATE_ENFORCEMAX=%d\n",
    "NCFG_WAN_RATE_LINK=%d\n",
    "NCFG_MFF_ENABLED=%d\n\n",
    "###############################\nNCFG_WAN_RATE_VEXILEF=%d\n",
    "NCFG_WAN_RATE_VEXILBH=%d\n",
    "NCFG_WAN_RATE_VEXILBL=%d\n",
    "NCFG_WAN_RATE_VEXILBE=%d\n\n",
    "NCFG_WAN_RATEMAX_VEXILEF=%d\n",
    "NCFG_WAN_RATEMAX_VEXILBH=%d\n",
    "NCFG_WAN_RATEMAX_VEXILBL=%d\n",
    "NCFG_WAN_RATEMAX_VEXILBE=%d\n\n",
    "NCFG_WAN_RATEPRIO_VEXILEF=%d\n",
    "NCFG_WAN_RATEPRIO_VEXILBH=%d\n",
    "NCFG_WAN_RATEPRIO_VEXILBL=%d\n",
    "NCFG_WAN_RATEPRIO_VEXILBE=%d\n\n",
    "NCFG_WAN_RATEBUFFER_VEXILEF=%d\n",
    "NCFG_WAN_RATEBUFFER_VEXILBH=%d\n",
    "NCFG_WAN_RATEBUFFER_VEXILBL=%d\n",
    "NCFG_WAN_RATEBUFFER_VEXILBE=%d\n\n",
    "###############################\nNCFG_WAN_CLASSIFY_01=%s\n",
    "NCFG_WAN_CLASSIFY_02=%s\n",
    "NCFG_WAN_CLASSIFY_03=%s\n",
    "NCFG_WAN_CLASSIFY_04=%s\n",
    "NCFG_WAN_CLASSIFY_05=%s\n",
    "NCFG_WAN_CLASSIFY_06=%s\n",
    "NCFG_WAN_CLASSIFY_07=%s\n",
    "NCFG_WAN_CLASSIFY_08=%s\n",
    "NCFG_WAN_CLASSIFY_09=%s\n",
    "NCFG_WAN_CLASSIFY_10=%s\n",
    "NCFG_WAN_CLASSIFY_11=%s\n",
    "NCFG_WAN_CLASSIFY_12=%s\n",
    "NCFG_WAN_CLASSIFY_13=%s\n",
    "NCFG_WAN_CLASSIFY_14=%s\n",
    "NCFG_WAN_CLASSIFY_15=%s\n",
    "NCFG_WAN_CLASSIFY_16=%s\n",
};

// Entries 0 to 4 take an int, 5 to 22 a string. An argument of the wrong kind is undefined
// behaviour in printf.
constexpr const char* kFwl[23] = {
    "NCFG_ALLOW_ALL_OUTBOUND=%d\n",
    "NCFG_ALLOW_ESTABLISHED_RELATED=%d\n",
    "NCFG_ALLOW_LOOPBACK_FULL=%d\n",
    "NCFG_ENABLE_FORWARDING=%d\n",
    "NCFG_ALLOW_ICMP_PINGS=%d\n",
    "NCFG_TCP_SERVERS_ALLOWED=%s\n",
    "NCFG_UDP_SERVERS_ALLOWED=%s\n\n",
    "NCFG_IPTABLES_01=%s\n",
    "NCFG_IPTABLES_02=%s\n",
    "NCFG_IPTABLES_03=%s\n",
    "NCFG_IPTABLES_04=%s\n",
    "NCFG_IPTABLES_05=%s\n",
    "NCFG_IPTABLES_06=%s\n",
    "NCFG_IPTABLES_07=%s\n",
    "NCFG_IPTABLES_08=%s\n",
    "NCFG_IPTABLES_09=%s\n",
    "NCFG_IPTABLES_10=%s\n",
    "NCFG_IPTABLES_11=%s\n",
    "NCFG_IPTABLES_12=%s\n",
    "NCFG_IPTABLES_13=%s\n",
    "NCFG_IPTABLES_14=%s\n",
    "NCFG_IPTABLES_15=%s\n",
    "NCFG_IPTABLES_16=%s\n",
};

// All eight entries take an int; no texts follow.
constexpr const char* kSec[8] = {
    "#################################\nNCFG_ICMP_IGNORE_BROADCASTS=%d\n",
    "NCFG_TCP_SYNCOOKIES=%d\n",
    "NCFG_TCP_MAXSYNBACKLOG=%d\n",
    "NCFG_ACCEPT_REDIRECTS=%d\n",
    "NCFG_ICMP_IGNORE_BOGUS_ERRS=%d\n",
    "NCFG_ACCEPT_SOURCE_ROUTES=%d\n",
    "NCFG_LOG_MARTIANS=%d\n",
    "NCFG_ENABLE_IP_SPOOF_PROTECTION=%d\n",
};

template <size_t N>
const char* sAt(const char* const (&t)[N], size_t i) {
    // N is deduced from the table, so the bound follows a change of its size.
    return i < N ? t[i] : "";
}

}  // namespace

const char* sQosFormat(size_t i) { return sAt(kQos, i); }
const char* sFwlFormat(size_t i) { return sAt(kFwl, i); }
const char* sSecFormat(size_t i) { return sAt(kSec, i); }

namespace {

// prefix, decimal digits, suffix.
bool bNumbered(const std::string& n, const char* prefix, const char* suffix) {
    const std::string p = prefix, s = suffix;
    // The length test demands at least one character between prefix and suffix and keeps the
    // loop's subtraction from wrapping. For "oc" and "_passwd", oc_passwd has 9 characters, equal
    // to 2 + 7, and is refused; oc12_passwd leaves "12" for the digit check.
    if (n.size() <= p.size() + s.size() || n.rfind(p, 0) != 0 || !n.ends_with(s)) return false;
    for (size_t i = p.size(); i < n.size() - s.size(); ++i)
        if (n[i] < '0' || n[i] > '9') return false;
    return true;
}

}  // namespace

// Compares the bare file name, case included; with a directory in front, zebra.conf no longer
// matches.
bool bNetSvcSecretFile(const std::string& name) {
    static const char* const kExact[] = {"vantrel-wget.conf", "zebra.conf", "ripd.conf", "snmpd.conf"};
    for (const char* e : kExact)
        if (name == e) return true;
    return bNumbered(name, "oc", "_passwd") || bNumbered(name, "openconnect", ".conf") ||
           bNumbered(name, "openconnect", ".sh") || bNumbered(name, "setkey", ".conf");
}

}  // namespace uff
