// The router's key=value settings files: vrouter.conf in I, vnet_qos.conf,
// vnet_sec.conf and vnet_fw.conf in R. Their readers are shell scripts: an
// interface name must be one, a text with a character the shell acts on is
// written as one quoted word, and control characters are refused.
#include <cstdio>
#include <string>

#include "build/writers_pending.hpp"
#include "model/model.hpp"
#include "netsvc/netsvc_rows.hpp"
#include "netsvc/netsvc_text.hpp"
#include "build/shell_text.hpp"

namespace uff {

using namespace svc;
using namespace shell;

namespace {

// Writes the router's settings files from the records in M.nsv, one function for each file. Where
// a record holds names or texts, these are checked before anything is built, and a bad one ends
// the function through vRefuse with no file written. The text is then gathered in one string and
// handed to bPutFile at the end. The three vnet files share sHead for their heading and take their
// lines from format tables indexed by a running number, so the order of the values in the record
// must match the order of the formats. An empty interface name is accepted and leaves the key with
// nothing after the equals sign.
bool bIfaceOrEmpty(const std::string& s) { return s.empty() || bIfaceName(s); }

// A settings text as its key's value: NULL when empty, a quoted word when
// it holds more than words and blanks.
std::string sValue(const std::string& s) {
    // An empty text still gives its key a value, the word NULL, whereas an empty interface name is
    // written as nothing.
    if (s.empty()) return "NULL";
    return bArgText(s) ? s : sShellWord(s);
}

// The version text must hold two %d, both filled with 1. It ends without a newline because the
// file path continues the same line.
std::string sHead(const char* version, const std::string& path) {
    std::string t = "#\n";
    vAddV(t, version, 1, 1);
    vAdd(t, " file=%s\n", path.c_str());
    return t;
}

}  // namespace

void vWriteFirewall(const std::string& dir, std::FILE* log) {
    const RouterSettingsRecord& r = M.nsv.pxFirewall;
    if (!bIfaceOrEmpty(r.sLan) || !bIfaceOrEmpty(r.sWan)) {
        vRefuse(log, "router settings: an adaptor name is no interface name; no vrouter.conf");
        return;
    }
    // The indexes below follow the record, not the file: 9 to 12 are written before 7 and 8, so
    // moving a line must not change its index.
    const auto& v = r.awValues;
    const std::string path = dir + "/vrouter.conf";
    std::string t = "#\n";
    vAdd(t, "# FIREWALL_VER=%d FIREWALL_REV=%d", 1, 1);
    vAdd(t, " file=%s\n###################", path.c_str());
    vAdd(t, "\nNCFG_ENABLE_QOS=%u", r.wQos);
    vAdd(t, "\nNCFG_ENABLE_FIREWALL=%u", r.wFirewall);
    t += "\n\n############################";
    vAdd(t, "\nNCFG_IFLAN=%s", r.sLan.c_str());
    vAdd(t, "\nNCFG_IFWAN=%s", r.sWan.c_str());
    t += "\n\n##########################";
    vAdd(t, "\nNCFG_CONN_NTP_PORT=%u", v[0]);
    vAdd(t, "\nNCFG_CONN_NTP_DSCP=%u", v[1]);
    vAdd(t, "\n\nNCFG_CONN_SERVERS_SSH_PORT=%u", v[2]);
    vAdd(t, "\nNCFG_CONN_SERVERS_SSH_DSCP=%u", v[3]);
    vAdd(t, "\n\nNCFG_CONN_CLIENTS_SSH_PORT=%u", v[4]);
    vAdd(t, "\nNCFG_CONN_CLIENTS_SSH_DSCP=%u", v[5]);
    const char* sep = "\n\n###############################";
    t += sep;
    vAdd(t, "\nNCFG_IFWAN_MTUSIZE=%u", v[6]);
    vAdd(t, "\nNCFG_MFF_ENABLED=%u", v[9]);
    t += sep;
    vAdd(t, "\nNCFG_LAN_POLICE_EF_ENABLED=%u", v[10]);
    vAdd(t, "\nNCFG_LAN_POLICE_EF_RATE=%u", v[11]);
    vAdd(t, "\nNCFG_LAN_POLICE_EF_BURST=%u", v[12]);
    t += sep;
    vAdd(t, "\nNCFG_WAN_RATE_ENFORCEMAX=%u", v[7]);
    vAdd(t, "\nNCFG_WAN_RATE_LINK=%u", v[8]);
    static const char* const kGroups[] = {"RATE", "RATEMAX", "RATEPRIO", "RATEBUFFER"};
    static const char* const kClasses[] = {"EF", "BH", "BL", "BE"};
    // The last sixteen values start at 13, four classes to a group. For g=1 and c=2 the index is
    // 13+4+2=19, written as NCFG_WAN_RATEMAX_VEXILBL; the highest is 28. A blank line opens each
    // group, at c=0.
    for (size_t g = 0; g < 4; ++g)
        for (size_t c = 0; c < 4; ++c)
            vAdd(t, "%sNCFG_WAN_%s_VEXIL%s=%u", c == 0 ? "\n\n" : "\n", kGroups[g], kClasses[c], v[13 + 4 * g + c]);
    bPutFile(path, t);
}

void vWriteQOS(const std::string& dir, std::FILE* log) {
    const VnetQosRecord& q = M.nsv.pVnetQOS;
    bool ok = bIfaceOrEmpty(q.sLan) && bIfaceOrEmpty(q.sWan);
    // A line break inside a text would end its line and start another setting, so one bad text
    // refuses the whole file.
    for (const std::string& s : q.texts) ok = ok && bNoControl(s);
    if (!ok) {
        vRefuse(log, "QoS settings: an interface name or a classification text is refused; no vnet_qos.conf");
        return;
    }
    const std::string path = dir + "/vnet_qos.conf";
    std::string t = sHead("# VNETQOS_VER=%d VNETQOS_REV=%d", path);
    vAdd(t, "\nNCFG_ENABLE_QOS=%d\n#########", q.iEnable);
    vAdd(t, "\nNCFG_IFLAN=%s", q.sLan.c_str());
    vAdd(t, "\nNCFG_IFWAN=%s\n", q.sWan.c_str());
    // k runs on through both loops: the numbers take the first formats and the texts the following
    // ones. One more value in aiValues would shift the texts onto other formats.
    size_t k = 0;
    for (int16_t v : q.aiValues) vAddV(t, sQosFormat(k++), static_cast<int>(v));
    for (const std::string& s : q.texts) vAddV(t, sQosFormat(k++), sValue(s).c_str());
    t += "\n";
    bPutFile(path, t);
}

void vWriteSec(const std::string& dir, std::FILE* log) {
    (void)log;
    const VnetSecRecord& s = M.nsv.pVnetSec;
    const std::string path = dir + "/vnet_sec.conf";
    std::string t = sHead("# VNETSEC_VER=%d VNETSEC_REV=%d", path);
    vAdd(t, "\n\nNCFG_ENABLE_SECURITY=%d\n#########", s.iEnable);
    size_t k = 0;
    // This record yields only numbers, so there is no text to check and no refusal.
    for (int16_t v : s.aiValues) vAddV(t, sSecFormat(k++), static_cast<int>(v));
    t += "\n";
    bPutFile(path, t);
}

void vWriteFwl(const std::string& dir, std::FILE* log) {
    const VnetFwlRecord& f = M.nsv.pVnetFwl;
    for (const std::string& s : f.texts) {
        if (!bNoControl(s)) {
            vRefuse(log, "firewall settings: a text holds control characters; no vnet_fw.conf");
            return;
        }
    }
    const std::string path = dir + "/vnet_fw.conf";
    std::string t = sHead("# VNETFWL_VER=%d VNETFWL_REV=%d", path);
    vAdd(t, "\nNCFG_ENABLE_FIREWALL=%d\n#########\n\n", f.iEnable);
    size_t k = 0;
    for (int16_t v : f.aiValues) vAddV(t, sFwlFormat(k++), static_cast<int>(v));
    // k continues from the numbers, as in vWriteQOS, so the text formats must follow the number
    // formats in the table.
    for (const std::string& s : f.texts) vAddV(t, sFwlFormat(k++), sValue(s).c_str());
    t += "\n";
    bPutFile(path, t);
}

}  // namespace uff
