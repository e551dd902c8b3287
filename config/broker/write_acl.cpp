// mqtt_passwd0 and mqtt_acl0: the broker's accounts and their topic rights.
// Passwords go into the password file hashed; the clear text reaches no file.
#include <cstdio>
#include <string>
#include <vector>

#include "broker/broker_text.hpp"
#include "broker/broker_writers.hpp"
#include "build/writers.hpp"
#include "front/report.hpp"
#include "model/model.hpp"

namespace uff {

namespace {

constexpr size_t TOPIC_CAP = 2 * MqttAclEntry::TEXT;  // the pattern and room for its expansions
constexpr uint16_t KIND_BLOCK_MAX = 10;               // kinds from here on never open a user block

void vPasswordFile(const std::string& path, std::vector<bool>& done, std::FILE* log) {
    const std::vector<MqttAclEntry>& acl = M.brk.acl;
    vLogTo(log, "Opening %s %d bytes\n", path.c_str(), static_cast<int>(M.brk.uAclBytes));
    // Password entries are done whether or not the file opens: they never
    // reach the access list, where their clear text would stand.
    for (size_t i = 0; i < acl.size(); ++i)
        if (acl[i].wKind == MqttAclEntry::PASSWORD) done[i] = true;
    std::FILE* fp = pOpenSecret(path, "w");
    if (!fp) return;
    for (size_t i = 0; i < acl.size(); ++i) {
        const MqttAclEntry& e = acl[i];
        if (e.wKind != MqttAclEntry::PASSWORD) continue;
        if (!bDirectiveSafe(e.sUser) || e.sUser.find(':') != std::string::npos) {
            vReportError("\nERROR: mqtt_passwd0 entry %zu left out: its user name holds a control character or ':'\n",
                         i + 1);
            continue;
        }
        const std::string hash = sNewPasswordHash(e.sText);
        if (hash.empty()) {
            vReportError("\nERROR: mqtt_passwd0 entry %zu left out: no random salt for its hash\n", i + 1);
            continue;
        }
        std::fprintf(fp, "%s:%s\n", e.sUser.c_str(), hash.c_str());
    }
    std::fclose(fp);
}

// The entry's line of the access list; false (and one "ERROR:" line) when a
// text of it would add a line of its own.
bool bAclLine(const MqttAclEntry& e, size_t index, const char* global, std::FILE* log, std::string& line) {
    char topic[TOPIC_CAP] = {};
    e.sText.copy(topic, sizeof topic - 1);
    vExpandTemplate(topic, sizeof topic, global, log, false);
    const bool bKnown = e.wKind >= MqttAclEntry::READ && e.wKind <= MqttAclEntry::READ_WRITE;
    if (!bDirectiveSafe(e.sUser) || !bDirectiveSafe(bKnown ? std::string(topic) : e.sText)) {
        vReportError("\nERROR: mqtt_acl0 entry %zu left out: its user name or topic holds a control character\n",
                     index + 1);
        return false;
    }
    char buf[TOPIC_CAP + 32];
    switch (e.wKind) {
        case MqttAclEntry::READ: std::snprintf(buf, sizeof buf, "topic read %s\n", topic); break;
        case MqttAclEntry::WRITE: std::snprintf(buf, sizeof buf, "topic write %s\n", topic); break;
        case MqttAclEntry::READ_WRITE: std::snprintf(buf, sizeof buf, "topic readwrite %s\n", topic); break;
        default: std::snprintf(buf, sizeof buf, "#topic unknown=%d %s\n", e.wKind, e.sText.c_str()); break;
    }
    line = buf;
    return true;
}

void vAclFile(const std::string& path, std::vector<bool>& done, const char* global, std::FILE* log) {
    const std::vector<MqttAclEntry>& acl = M.brk.acl;
    std::FILE* fp = pOpenOut(path, "w");
    if (!fp) return;
    // Lines are made first, so a refused entry never opens a block of its own.
    std::vector<std::string> lines(acl.size());
    for (size_t i = 0; i < acl.size(); ++i)
        if (!done[i] && !bAclLine(acl[i], i, global, log, lines[i])) done[i] = true;
    for (;;) {
        size_t first = acl.size();
        for (size_t i = 0; i < acl.size() && first == acl.size(); ++i)
            if (!done[i] && acl[i].wKind < KIND_BLOCK_MAX) first = i;
        if (first == acl.size()) break;
        const std::string& user = acl[first].sUser;
        std::fprintf(fp, "\nuser %s\n", user.c_str());
        for (size_t i = first; i < acl.size(); ++i) {
            if (done[i] || acl[i].sUser != user) continue;
            std::fputs(lines[i].c_str(), fp);
            done[i] = true;
        }
    }
    std::fclose(fp);
}

}  // namespace

void vWriteMQttACL(const std::string& dir, const std::string& root, std::FILE* log) {
    const GlobalText global = xReadGlobalText(root);
    if (M.brk.pxMos0) {
        M.brk.pxMos0->wPasswdFile = 2;
        M.brk.pxMos0->sAclFile = "/etc/mqtt_acl0";
    }
    std::vector<bool> done(M.brk.acl.size(), false);
    vPasswordFile(dir + "/mqtt_passwd0", done, log);
    vAclFile(dir + "/mqtt_acl0", done, global.sText.c_str(), log);
}

}  // namespace uff
