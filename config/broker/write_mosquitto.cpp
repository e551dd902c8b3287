// mosquitto0.conf and S98mosquitto0: the broker's configuration with its
// bridge connections, and its start script. The configuration may hold a
// bridge's remote password, so it is created 0600.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "broker/broker_text.hpp"
#include "broker/broker_writers.hpp"
#include "build/build.hpp"
#include "build/writers.hpp"
#include "build/writers_pending.hpp"
#include "front/report.hpp"
#include "model/model.hpp"

namespace uff {

namespace {

constexpr size_t TOPIC_CAP = 2 * BridgeTopicRecord::PATTERN;  // the pattern and room for its expansions

const char* sTrueFalse(uint16_t w) { return w ? "true" : "false"; }

// Second and third addresses, user names: empty or starting with '.' = none.
bool bSet(const std::string& s) { return !s.empty() && s[0] != '.'; }

// A prefix starting with '.' stands for an empty one, which the broker takes as "".
std::string sPrefix(const std::string& s) { return bSet(s) ? s : "\"\""; }

// A fixed-part text cut at its first control character (one "ERROR:" line).
std::string sSafeField(const std::string& s, const char* what) {
    // Text that passes is returned unchanged and reports nothing. That is the usual path for both
    // callers, vHead and vAccess.
    if (bDirectiveSafe(s)) return s;
    vReportError("\nERROR: mosquitto0.conf %s cut at a control character\n", what);
    // Each character goes through bDirectiveSafe alone as a one-character view, so the cut falls
    // just before the first one it refuses. "stdout", a newline and "port 1" come back as
    // "stdout", and the rest never becomes a directive of its own.
    const auto bad = std::find_if(s.begin(), s.end(), [](char c) { return !bDirectiveSafe(std::string_view(&c, 1)); });
    return std::string(s.begin(), bad);
}

void vHead(std::FILE* fp, const BrokerRecord& b) {
    std::fprintf(fp,
                 "#sys_interval 10\npid_file /tmp/log/mosquitto0.pid\n#user mosquitto\n#max_inflight_messages 20\n"
                 "#max_queued_messages 100\n#queue_qos0_messages false\nmessage_size_limit %d\n"
                 "#allow_zero_length_clientid true\n#auto_id_prefix\npersistent_client_expiration 1h\n"
                 "#allow_duplicate_messages false\n#upgrade_outgoing_qos false\nbind_address %d.%d.%d.%d\nport %d\n"
                 "#max_connections -1\n#protocol mqtt\n#http_dir\n#use_username_as_clientid\n#listener\n"
                 "#max_connections -1\n#mount_point\n#protocol mqtt\n#http_dir\n#use_username_as_clientid\n"
                 "#autosave_interval 1800\n#autosave_on_changes false\n#persistence false\n"
                 "#persistence_file mosquitto.db\n#persistence_location\nlog_dest %s\n\n",
                 static_cast<int>(b.uSizeLimit), b.abBind[0], b.abBind[1], b.abBind[2], b.abBind[3], b.wPort,
                 sSafeField(b.sLogDest, "log destination").c_str());
}

// A facility of -1 means none: the line is still written, but as the comment "#log_facility -1".
void vLogging(std::FILE* fp, const BrokerRecord& b) {
    if (b.iLogFacility == -1) std::fputc('#', fp);
    std::fprintf(fp, "log_facility %d\n", b.iLogFacility);
    const std::string& t = b.sLogType;
    // The broker takes one log_type line per kind of message, so a level is spelled out as itself
    // and everything more severe: "notice" yields error, warning and notice. Any text not listed
    // here, an empty one included, falls to the last branch and logs errors only.
    if (t == "all")
        std::fputs("log_type error\nlog_type warning\nlog_type notice\nlog_type information\nlog_type subscribe\n"
                   "log_type unsubscribe\n",
                   fp);
    else if (t == "information")
        std::fputs("log_type error\nlog_type warning\nlog_type notice\nlog_type information\n", fp);
    else if (t == "notice")
        std::fputs("log_type error\nlog_type warning\nlog_type notice\n", fp);
    else if (t == "warning")
        std::fputs("log_type error\nlog_type warning\n", fp);
    else
        std::fputs("log_type error\n", fp);
    std::fprintf(fp, "#websockets_log_level 0\nconnection_messages %s\n#log_timestamp true\n#clientid_prefixes\n"
                     "#auth_plugin\n\n",
                 sTrueFalse(b.wLogConnect));
}

// wPasswdFile picks the account file: 1 the one under /home/mosquitto, 2 the one under /etc, any
// other value leaves both directives commented out. vWriteMQttACL sets 2 and the ACL file name in
// this same record, so the configuration names its files only if it has run before this point.
void vAccess(std::FILE* fp, const BrokerRecord& b) {
    if (b.wPasswdFile == 1 || b.wPasswdFile == 2)
        std::fprintf(fp, "allow_anonymous false\npassword_file %s\n#psk_file\n\n",
                     b.wPasswdFile == 1 ? "/home/mosquitto/mqtt_passwd0" : "/etc/mqtt_passwd0");
    else
        std::fprintf(fp, "#allow_anonymous true\n#password_file %s\n#psk_file\n\n", "none");
    const std::string acl = sSafeField(b.sAclFile, "ACL file name");
    // "none" anywhere in the name turns the directive into a comment, so "none" itself prints as
    // "#acl_file none".
    if (acl.find("none") != std::string::npos) std::fputc('#', fp);
    std::fprintf(fp,
                 "acl_file %s\n# auth_opt_db_host\n# auth_opt_db_port\n# auth_opt_db_username\n"
                 "# auth_opt_db_password\n",
                 acl.c_str());
}

// The connection's client identifier with ${GATEWAY}, ${LINK} and ${UUID}
// expanded inside its field (a replacement that does not fit is left out).
std::string sClientId(const BridgeConnectionRecord& c) {
    // The array is zero-filled and the copy stops one short of its end. std::string::copy adds no
    // terminator, so this is what ends the text; a longer identifier is cut to CLIENT_ID
    // characters.
    char id[BridgeConnectionRecord::CLIENT_ID + 1] = {};
    c.sClientId.copy(id, sizeof id - 1);
    const SystemRecord& sys = M.sys.SaltruneSys;
    // The system name is a fixed array that may be full without a NUL, hence strnlen.
    // vReplaceString handles the first occurrence only, so a second ${GATEWAY} in the identifier
    // stays as it is.
    vReplaceString(id, sizeof id, "${GATEWAY}", std::string(sys.name, strnlen(sys.name, sizeof sys.name)).c_str());
    vReplaceString(id, sizeof id, "${LINK}", c.sName.c_str());
    // The test comes first so that the UUID is fetched only for an identifier that really asks for
    // one.
    if (std::strstr(id, "${UUID}")) vReplaceString(id, sizeof id, "${UUID}", sUnitUuid(g_sUuidPath).c_str());
    return id;
}

// Covers the texts that vConnection prints for the connection itself, with the client identifier
// in its expanded form, since the system or link name may have brought in a character the record
// did not hold. Every server address is tested, even one that will not be printed. Topics are not
// covered here; vConnection judges them one by one.
bool bConnectionSafe(const BridgeConnectionRecord& c, const std::string& id) {
    bool ok = bDirectiveSafe(c.sName) && bDirectiveSafe(id) && bDirectiveSafe(c.sUser) && bDirectiveSafe(c.sPassword);
    for (const auto& s : c.servers) ok = ok && bDirectiveSafe(s.sAddress);
    return ok;
}

void vConnection(std::FILE* fp, const BrokerRecord& b, size_t index, const char* global, std::FILE* log) {
    // Taken from the model and not from the const b, because the expanded identifier is stored
    // below. Both refer to the same record.
    BridgeConnectionRecord& c = M.brk.pxMos0->bridges[index];
    const std::string id = c.sClientId.empty() ? std::string() : sClientId(c);
    if (!bConnectionSafe(c, id)) {
        vReportError("\nERROR: mosquitto0.conf bridge %zu left out: a text of it holds a control character\n",
                     index + 1);
        // Nothing of this bridge has been written yet, and that matters: the broker applies bridge
        // directives to the latest "connection" line, so a block without its own would change the
        // bridge before it.
        return;
    }
    if (!c.sClientId.empty()) c.sClientId = id;  // expanded in place, as the record keeps it
    // B opens each directive of the block with a line break, plus '#' when bridging is off. The
    // same code thus writes either a live block or the same block commented out: "connection
    // plant" or "#connection plant". Print new bridge directives through B too, or they stay
    // active with bridging off.
    const char* B = b.wBridging ? "\n" : "\n#";

    std::fprintf(fp, "%sconnection %s", B, c.sName.c_str());
    std::fprintf(fp, "%saddress %s:%d ", B, c.servers[0].sAddress.c_str(), c.servers[0].wPort);
    // All addresses share one "address" line, separated by spaces. The third is looked at only
    // when the second is set, so a third without a second is not written.
    if (bSet(c.servers[1].sAddress)) {
        std::fprintf(fp, "%s:%d ", c.servers[1].sAddress.c_str(), c.servers[1].wPort);
        if (bSet(c.servers[2].sAddress)) std::fprintf(fp, "%s:%d ", c.servers[2].sAddress.c_str(), c.servers[2].wPort);
    }
    std::fputs("\n## topic  direction QOS  local-prefix  remote-prefix", fp);

    for (size_t k = 0; k < b.topics.size(); ++k) {
        const BridgeTopicRecord& t = b.topics[k];
        // sLink is searched, not compared, so one topic can serve several bridges by holding all
        // their names, and "ALL" anywhere in it serves every bridge.
        if (t.sLink.find("ALL") == std::string::npos && t.sLink.find(c.sName) == std::string::npos) continue;
        char topic[TOPIC_CAP] = {};
        t.sPattern.copy(topic, sizeof topic - 1);
        vExpandTemplate(topic, sizeof topic, global, log, true);
        const std::string local = sPrefix(t.sLocalPrefix), remote = sPrefix(t.sRemotePrefix);
        // The topic is tested after its expansion, so that what the global text put into it is
        // covered as well.
        if (!bDirectiveSafe(topic) || !bDirectiveSafe(t.sDirection) || !bDirectiveSafe(local) ||
            !bDirectiveSafe(remote)) {
            vReportError("\nERROR: mosquitto0.conf topic %zu of bridge %zu left out: it holds a control character\n",
                         k + 1, index + 1);
            // Only this topic is dropped; the bridge and its other topics are still written.
            continue;
        }
        std::fprintf(fp, "%stopic %s %s %d %s %s", B, topic, t.sDirection.c_str(), t.wQos, local.c_str(),
                     remote.c_str());
    }

    // The line start is written even when there is no identifier. The block then has a blank line
    // here, or a lone '#' with bridging off. The user name and password below work the same way.
    std::fputs(B, fp);
    if (!id.empty()) std::fprintf(fp, "remote_clientid %s", id.c_str());
    // The user name decides for both lines: without one, a password in the record is not written
    // either.
    const bool bUser = bSet(c.sUser);
    std::fputs(B, fp);
    if (bUser) std::fprintf(fp, "remote_username %s", c.sUser.c_str());
    std::fputs(B, fp);
    if (bUser) std::fprintf(fp, "remote_password %s", c.sPassword.c_str());

    std::fprintf(fp, "%sbridge_protocol_version %s", B, c.wProtocol ? "mqttv311" : "mqttv31");
    std::fprintf(fp, "%sbridge_attempt_unsubscribe %s", B, sTrueFalse(c.wUnsubscribe));
    std::fprintf(fp, "%sround_robin %s", B, sTrueFalse(c.wRoundRobin));
    std::fprintf(fp, "%scleansession %s\n", B, sTrueFalse(c.wCleanSession));
    std::fputs("#notifications true\n#notification_topic\n#local_clientid\n", fp);
    std::fprintf(fp, "%skeepalive_interval %d", B, c.wKeepAlive);
    std::fprintf(fp, "%srestart_timeout %d\n#idle_timeout 60\n#threshold 10\n#try_private true\n", B, c.wRestart);
}

// The script is fixed text without any value from the model, so its paths must agree with where
// the files are installed. "Dummy=$?" has to follow the mosquitto command directly, because any
// command in between would replace the exit status that is tested next.
void vStartScript(const std::string& path) {
    std::FILE* fp = pOpenOut(path, "w");
    if (!fp) return;
    std::fputs("#!/bin/sh\n"
               "export LD_LIBRARY_PATH=$LD_LIBRARY_PATH:/usr/saltrune/bin/\n"
               "ERRFILE=/home/saltrune/MOSQUITTO_ERR.txt\n"
               "if [ \"$1\" = \"stop\" ]; then\n"
               "    killall mosquitto\n"
               "    exit 0\n"
               "fi\n"
               "if ! grep -q mosquit /etc/passwd; then\n"
               "    echo \"Adding user for mosquitto\"\n"
               "    adduser mosquitto 2>>$ERRFILE\n"
               "    echo \"Adding group for mosquitto\"\n"
               "    addgroup mosquitto 2>>$ERRFILE\n"
               "fi\n"
               "if ps | grep -v grep | grep -q mosquit; then\n"
               "    killall mosquitto >/dev/null\n"
               "    usleep 500000\n"
               "fi\n"
               "cd /usr/saltrune/bin\n"
               "mosquitto -c /home/mosquitto/mosquitto0.conf -d 2>/dev/null\n"
               "Dummy=$?\n"
               "if [ $Dummy -ne 0 ]; then\n"
               "    echo \"Error code $Dummy starting mosquitto \" >>$ERRFILE\n"
               "    echo \"Error code $Dummy starting mosquitto \"\n"
               "else\n"
               "    echo \"Started mosquitto0\"\n"
               "fi\n",
               fp);
    std::fclose(fp);
}

}  // namespace

void vWriteMosquitto(const std::string& dir, const std::string& root, std::FILE* log) {
    const GlobalText global = xReadGlobalText(root);
    if (global.bFile) vLogTo(log, "\nGlobalText=%s\n", global.sPath.c_str());
    // Without a broker record neither file is created; only the global text's path may have been
    // logged.
    if (!M.brk.pxMos0) return;
    const BrokerRecord& b = *M.brk.pxMos0;

    const std::string conf = dir + "/mosquitto0.conf";
    vLogTo(log, "Opening %s\n", conf.c_str());
    // When the configuration does not open, the start script below is still written.
    if (std::FILE* fp = pOpenSecret(conf, "w")) {
        vHead(fp, b);
        vLogging(fp, b);
        vAccess(fp, b);
        std::fprintf(fp, "\n### Bridging Connections %d, Topic %d byts ###\n", static_cast<int>(b.uBridgeBytes),
                     static_cast<int>(b.uTopicBytes));
        // The index is passed on, not the record, because vConnection needs it for its error lines
        // and to reach the record it may change.
        for (size_t i = 0; i < b.bridges.size(); ++i) vConnection(fp, b, i, global.sText.c_str(), log);
        std::fputs("#include_dir\n## rsmb options - unlikely to be supported\n#ffdc_output\n#max_log_entries\n"
                   "#trace_level\n#trace_output\n",
                   fp);
        std::fclose(fp);
    }
    vLogTo(log, "mosquitto_bridging %d\n", b.wBridging);
    vStartScript(dir + "/S98mosquitto0");
}

}  // namespace uff
