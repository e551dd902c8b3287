// The MMI login in copies of passwd, group and shadow in I. The machine's
// own account files are only read; every edit is made on the copies, in
// process, matching whole fields; the password is stored as a salted
// yescrypt (or SHA-512) hash from the system's random source.
#include <crypt.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "build/writers.hpp"
#include "build/writers_pending.hpp"
#include "front/report.hpp"
#include "model/model.hpp"
#include "netsvc/netsvc_login.hpp"
#include "netsvc/netsvc_text.hpp"
#include "build/shell_text.hpp"
#include "saltrune/sys_path.hpp"

namespace uff {

using namespace svc;
using namespace shell;

// Builds edited passwd, group and shadow texts from the system's files and writes them to a given
// directory. Both public writers lead to vLoginFiles with a different group name, but vWritePasswd
// first takes a shorter path when the MMI login is the managed one. Each text is split into lines,
// filtered, extended and joined again. The group must come first, because its gid also sets the
// ids in the passwd line. This settings object starts empty, so neither a managed nor an upload
// login applies until it is filled.
LoginSettings g_xLoginSettings;

namespace {

// Fixed day numbers for the last-change field of shadow, so that field does not vary with the day
// of the run.
constexpr unsigned SHADOW_LAST_CHANGE = 11639;
constexpr unsigned UPLOAD_LAST_CHANGE = 15987;

// A final newline adds no empty line: "a\nb\n" and "a\nb" both give two lines. Empty lines inside
// the text are kept.
std::vector<std::string> vSplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t e = text.find('\n', pos);
        if (e == std::string::npos) e = text.size();
        lines.push_back(text.substr(pos, e - pos));
        pos = e + 1;
    }
    return lines;
}

// Ends the last line with a newline too, even if the source file lacked one.
std::string sJoin(const std::vector<std::string>& lines) {
    std::string t;
    for (const std::string& l : lines) t += l + "\n";
    return t;
}

// Field k (0-based) of a colon-separated line.
std::string sField(const std::string& line, size_t k) {
    size_t b = 0;
    for (size_t i = 0; i < k; ++i) {
        b = line.find(':', b);
        // A line with too few fields gives an empty string, the same as an empty field.
        if (b == std::string::npos) return {};
        ++b;
    }
    const size_t e = line.find(':', b);
    return line.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

// Created with its mode (the umask aside), unless the tree gives its place one.
bool bWriteMode(const std::string& path, const std::string& text, mode_t mode) {
    if (mode == 0600) return bPutFile(path, text, true);
    // The path is recorded on this branch before the file is opened; mode 0600 goes through the
    // secret writer instead.
    M.net.startedFiles.insert(path);
    return bWriteAll(pOpenOutWithMode(path, "w", mode), path, text);
}

}  // namespace

std::string sHashPassword(const std::string& password) {
    // Null random bytes: libcrypt takes them from the kernel.
    for (const char* prefix : {"$y$", "$6$"}) {
        char setting[CRYPT_GENSALT_OUTPUT_SIZE];
        // Yescrypt is tried first; a null return means this libcrypt cannot make such a setting,
        // and the loop moves on to SHA-512. The count of 0 asks for the method's default cost.
        if (!crypt_gensalt_rn(prefix, 0, nullptr, 0, setting, sizeof setting)) continue;
        crypt_data data{};
        const char* h = crypt_r(password.c_str(), setting, &data);
        // On failure crypt_r may return null or a string beginning with '*', so the '$' test
        // accepts real hashes alone. The result points into the local data and is copied into the
        // returned string.
        if (h && h[0] == '$') return h;
    }
    return {};
}

std::string sGroupLine(const std::string& existing, const std::string& groupName, const std::string& login, int* gid) {
    std::string line = existing;
    if (line.empty()) {
        *gid = 500;
        line = groupName + ":x:500:";
    } else {
        *gid = std::atoi(sField(line, 2).c_str());
    }
    // Drops one trailing control character, such as the carriage return of a CRLF file, which
    // would otherwise become part of the last member's name.
    if (!line.empty() && static_cast<unsigned char>(line.back()) < 32) line.pop_back();
    // The member list keeps its other members and gets the login once.
    const size_t third = line.find(':', line.find(':', line.find(':') + 1) + 1);
    // A line with just three fields, such as "g:x:500", gets the missing colon so that the members
    // start in the fourth.
    std::string head = third == std::string::npos ? line + ":" : line.substr(0, third + 1);
    const std::string members = third == std::string::npos ? std::string() : line.substr(third + 1);
    std::vector<std::string> keep;
    size_t p = 0;
    while (p <= members.size() && !members.empty()) {
        size_t e = members.find(',', p);
        if (e == std::string::npos) e = members.size();
        const std::string m = members.substr(p, e - p);
        // Skipping empty names absorbs stray commas, and skipping the login prevents a duplicate.
        // With login bob, "ann,bob," keeps ann and the line ends in "ann,bob".
        if (!m.empty() && m != login) keep.push_back(m);
        p = e + 1;
    }
    for (const std::string& m : keep) head += m + ",";
    return head + login;
}

namespace {

void vLoginFiles(const std::string& I, std::FILE* log, const char* groupName) {
    const std::string& login = M.sys._sLogin;
    // The name is put into colon-separated lines below, so it is checked before anything is
    // written.
    if (!bLoginName(login)) {
        vRefuse(log, "the MMI login name is no login name; account files not written");
        return;
    }
    std::string passwdText, groupText, shadowText;
    bReadAll(saltrune::sSysPath("/etc/passwd"), passwdText);
    const bool haveGroup = bReadAll(saltrune::sSysPath("/etc/group"), groupText);
    const bool haveShadow = bReadAll(saltrune::sSysPath("/etc/shadow"), shadowText);

    // Group.
    std::vector<std::string> groups = vSplitLines(groupText), otherGroups;
    std::string mmiGroup;
    for (const std::string& l : groups) {
        // The first matching line is taken out for editing and goes back at the end of the file; a
        // second line with the same name stays as it is.
        if (mmiGroup.empty() && sField(l, 0) == groupName)
            mmiGroup = l;
        else
            otherGroups.push_back(l);
    }
    if (S.DbgFlg && !mmiGroup.empty()) vLogTo(log, "Group File has %s\n", mmiGroup.c_str());
    int G = 500;
    // Sets G, which the passwd line below needs: with the default group 500, the login gets uid
    // 501 and gid 500.
    otherGroups.push_back(sGroupLine(mmiGroup, groupName, login, &G));
    (void)haveGroup;
    bWriteMode(I + "/group", sJoin(otherGroups), 0644);

    // Passwd: the login's own line and any earlier MMI account go.
    std::vector<std::string> users;
    for (const std::string& l : vSplitLines(passwdText))
        if (sField(l, 0) != login && sField(l, 4).find("Saltrune MMI") == std::string::npos) users.push_back(l);
    char line[256];
    if (!S._sCustomer.empty())
        std::snprintf(line, sizeof line, "%s:x:%d:%d:Saltrune MMI,,,:/home/saltrune:/usr/saltrune/bin/.profile",
                      login.c_str(), G + 1, G);
    else
        std::snprintf(line, sizeof line, "%s:x:%d:%d:Saltrune MMI,,,:/home/saltrune/saltrune:/var/saltrune/profile",
                      login.c_str(), G + 1, G);
    users.push_back(line);
    bWriteMode(I + "/passwd", sJoin(users), 0644);

    // Shadow: a locked account when no password is configured.
    std::string hash = "!";
    if (!M.sys.bAccountLocked && !M.sys._sPasswd.empty()) {
        hash = sHashPassword(M.sys._sPasswd);
        if (hash.empty()) {
            vRefuse(log, "the MMI password could not be hashed; the account stays locked");
            hash = "!";
        }
    }
    const std::string& upload = g_xLoginSettings.sUploadLogin;
    // The upload login gets a shadow line with the same hash as the MMI login, but no passwd line
    // is added for it here.
    const bool bUpload = S.bOpt(OPT_SALTUPLD_PASSWD) && !upload.empty() && bLoginName(upload);
    if (S.bOpt(OPT_SALTUPLD_PASSWD) && !bUpload) vLogTo(log, "\nNo upload login configured: only the MMI login set\n");
    std::vector<std::string> shadow;
    if (haveShadow)
        for (const std::string& l : vSplitLines(shadowText))
            if (sField(l, 0) != login && !(bUpload && sField(l, 0) == upload)) shadow.push_back(l);
    std::snprintf(line, sizeof line, "%s:%s:%u:%d:%u:%d:::", login.c_str(), hash.c_str(), SHADOW_LAST_CHANGE, 0, 99999u,
                  7);
    shadow.push_back(line);
    if (bUpload) {
        std::snprintf(line, sizeof line, "%s:%s:%u:%d:%u:%d:::", upload.c_str(), hash.c_str(), UPLOAD_LAST_CHANGE, 0,
                      99999u, 7);
        shadow.push_back(line);
    }
    bWriteMode(I + "/shadow", sJoin(shadow), 0600);
}

}  // namespace

void vWritePasswd(const std::string& dir, std::FILE* log) {
    const LoginSettings& ls = g_xLoginSettings;
    // The empty test matters because an unset managed login would otherwise equal an empty MMI
    // login.
    if (!ls.sManagedLogin.empty() && ls.sManagedLogin == M.sys._sLogin) {
        // The customer's hardening script owns this login's password: only
        // its account line is made sure of, in the copy.
        std::string passwdText, shadowText;
        bReadAll(saltrune::sSysPath("/etc/passwd"), passwdText);
        std::vector<std::string> users;
        for (const std::string& l : vSplitLines(passwdText))
            if (sField(l, 0) != ls.sManagedLogin && l.find("MMI") == std::string::npos) users.push_back(l);
        if (bNoControl(ls.sManagedAccountLine) && !ls.sManagedAccountLine.empty()) users.push_back(ls.sManagedAccountLine);
        bWriteMode(dir + "/passwd", sJoin(users), 0644);
        // Shadow is copied unchanged, and just when it can be read; group is not written on this
        // path.
        if (bReadAll(saltrune::sSysPath("/etc/shadow"), shadowText)) bWriteMode(dir + "/shadow", shadowText, 0600);
        vLogTo(log, "\nLogin %s: password not updated, the customer's hardening script controls it\n",
               ls.sManagedLogin.c_str());
        return;
    }
    vLoginFiles(dir, log, "saltrune");
}

void vWrite_MZ_Passwd(const std::string& dir, std::FILE* log) {
    bPutFile(dir + "/MOLTRAZE_400", "MOLTRAZE_400 platform\n");
    vLoginFiles(dir, log, "moltraze");
}

}  // namespace uff
