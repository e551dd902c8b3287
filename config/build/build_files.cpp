// The files no writer owns: root configuration, global text, option files,
// init-table copy, drivers script, user-script links, the PPP folders and
// the closing summary of the debug log. Everything is done
// with library calls; no shell sees any name or text from the UFF file.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "model/model.hpp"
#include "saltrune/files/core_config.hpp"
#include "saltrune/files/port_settings_log.hpp"
#include "saltrune/sys_path.hpp"
#include "saltrune/wire.hpp"
#include "build/writers.hpp"
#include "build/writers_pending.hpp"
#include "netsvc/netsvc_rows.hpp"

namespace fs = std::filesystem;

namespace uff {

// Whole file as bytes; false when it does not open.
bool bReadAll(const std::string& path, std::string& out) {
    // When the file does not open, out keeps its old content. An empty file is a success with an
    // empty text: the insertion below then sets only the failure bit of ss, which is not looked
    // at.
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return true;
}

// Creates path with text content through the common opener.
bool bWriteText(const std::string& path, const std::string& text) {
    // The result tells whether the file opened; it does not reflect the write itself.
    std::FILE* fp = pOpenOut(path, "w");
    if (!fp) return false;
    std::fwrite(text.data(), 1, text.size(), fp);
    std::fclose(fp);
    return true;
}

// Every line (without its end) that does not contain needle, each ended by LF.
std::string sDropLines(const std::string& text, const std::string& needle) {
    // With the needle "ttyS1" the text "a", "ttyS1 x", "b" becomes "a" and "b". The last line gets
    // its LF even if it had none, and an empty needle would drop every line, since it is found in
    // each.
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + pos, end - pos);
        if (line.find(needle) == std::string_view::npos) {
            out.append(line);
            out += '\n';
        }
        pos = end + 1;
    }
    return out;
}

namespace {

// Entries of a directory, sorted by name, without the hidden ones (as a glob).
std::vector<fs::path> vecEntries(const std::string& dir) {
    // The entries are collected before anyone acts on them, so callers may remove or move files
    // without disturbing a running directory iterator. A directory that does not open gives an
    // empty list, and an error on the way ends the list early.
    std::vector<fs::path> v;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.empty() && name[0] != '.') v.push_back(it->path());
    }
    std::sort(v.begin(), v.end());
    return v;
}

// symlink_status looks at the entry itself, so a link to a regular file answers false, as does a
// missing path. bIsDir treats links to directories the same way.
bool bIsRegular(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() == fs::file_type::regular;
}

bool bIsDir(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() == fs::file_type::directory;
}

// The length test has to come first: with a shorter s the unsigned subtraction would wrap around.
bool bEndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// An id of -1 tells lchown to leave that half unchanged, so an owner can be set without a group
// and the other way round.
struct Owner {
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    bool bAny() const { return uid != static_cast<uid_t>(-1) || gid != static_cast<gid_t>(-1); }
};

// A name that is empty or unknown to the system leaves its id at -1, and vOwn then does not touch
// it.
Owner xTreeOwner() {
    Owner o;
    if (S.DosFile.owner[0])
        if (const passwd* pw = getpwnam(S.DosFile.owner)) o.uid = pw->pw_uid;
    if (S.DosFile.group[0])
        if (const group* gr = getgrnam(S.DosFile.group)) o.gid = gr->gr_gid;
    return o;
}

// Owner changes fail without root; that is expected and left alone.
void vOwn(const fs::path& p, const Owner& o) {
    // lchown changes a link itself and not the file it points to.
    if (o.bAny()) (void)::lchown(p.c_str(), o.uid, o.gid);
}

// An explicit chmod is not subject to the umask, unlike the mode a directory is created with.
// vMakeDir therefore also corrects a directory that already existed.
void vDirMode(const fs::path& p) { (void)::chmod(p.c_str(), 0755); }

void vMakeDir(const fs::path& p) {
    std::error_code ec;
    fs::create_directory(p, ec);
    vDirMode(p);
}

// mv: rename, or copy and remove across file systems.
void vMove(const fs::path& from, const fs::path& to) {
    // Any rename error leads to the copy, not just a crossing of file systems. The source is
    // removed only after the copy succeeded, so a failed move leaves the file where it was.
    std::error_code ec;
    fs::rename(from, to, ec);
    if (!ec) return;
    if (fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec)) fs::remove(from, ec);
}

// A text of white space alone gives an empty string. The CR is in the set so that lines from a
// file with CR LF ends come out without it.
std::string sTrim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    const size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

}  // namespace

bool bSafeLinkName(const std::string& s) {
    // A leading "." would make a hidden file (or "." itself) in the bin directory.
    if (s.empty() || s[0] == '.' || s.find("..") != std::string::npos) return false;
    // The cast keeps bytes from 0x80 up, such as those of UTF-8 letters: as a signed char they
    // would be negative and count as control characters. Spaces are allowed.
    return std::none_of(s.begin(), s.end(), [](char c) {
        return c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    });
}

// Decides by the bare file name alone; with a directory in front, the exact comparisons would not
// match. A writer that puts a password into a file with a new name needs an entry here, and a
// renamed file needs its entry changed, mqtt_passwd0 and mosquitto0.conf of the broker writers
// among them.
bool bIsSecretFile(const std::string& name) {
    if (bEndsWith(name, "secrets") || name == "shadow" || name == "passwd-") return true;
    // The cellular modem's settings and the wireless options carry its password and keys.
    if (name == "cellmodem.conf" || name == "wireless.opts") return true;
    // The wireless keys also stand in the card's stanza and the interfaces file.
    if (name == "vexil_pcmcia" || name == "interfaces") return true;
    // Terminal-server files carry the port password.
    if ((name.rfind("TtyServer", 0) == 0 || name.rfind("Tty1Server", 0) == 0) && bEndsWith(name, ".cfg")) return true;
    if (bNetSvcSecretFile(name)) return true;
    // Broker accounts, bridge and client passwords, report passwords.
    static const char* const kExact[] = {"mqtt_passwd0", "mosquitto0.conf", "MqttLegacyClient.1.cfg", "MQttc0.1.cfg",
                                         "SparkplugBEz.1.cfg", "SparkplugPublisher0.1.cfg"};
    for (const char* e : kExact)
        if (name == e) return true;
    // Covers the names with an X after the stem. "MqttLegacyClient.1.cfg" has none and so stands
    // in the exact list above.
    if (name.rfind("MqttLegacyClientX", 0) == 0 && bEndsWith(name, ".1.cfg")) return true;
    // ROC logins and Totalflow secure codes travel in these RTU files.
    for (const char* prefix : {"RocPoller", "TotalflowPoller"})
        if (name.rfind(prefix, 0) == 0 && bEndsWith(name, ".1.cfg")) return true;
    // Matches "css." and exactly three digits, such as "css.001". The length test comes first and
    // makes begin() + 4 a valid position.
    return name.size() == 7 && name.rfind("css.", 0) == 0 &&
           std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void vCopyInittab(const std::string& I, std::FILE* log) {
    (void)log;
    std::string text;
    // Without the unit's init table there is nothing to copy.
    if (!bReadAll(saltrune::sSysPath("/etc/inittab"), text)) return;
    const std::string dst = I + "/inittab";
    bWriteText(dst, text);
    for (const SerialPortNode& n : M.chan.serials) {
        // The text is carried from port to port, so the removals add up: with ports 1 and 2 in
        // that order, inittab.Port1 lacks the lines of ttyS1 and inittab.Port2 those of both.
        text = sDropLines(text, "ttyS" + std::to_string(n.port));
        bWriteText(I + "/inittab.Port" + std::to_string(n.port), text);
        // inittab is rewritten at every stage. After the last write below it equals
        // inittab-no-mgetty, without the listed ports and without mgetty.
        bWriteText(dst, text);
    }
    text = sDropLines(text, "mgetty");
    bWriteText(I + "/inittab-no-mgetty", text);
    bWriteText(dst, text);
}

void vWriteGlobalText(const std::string& R, std::FILE* log) {
    (void)log;
    const std::vector<GlobalTextEntry>& texts = M.sys.globalText;
    // With no entries nothing is written, and a global.txt already in a kept tree stays as it is.
    if (texts.empty()) return;
    const size_t total = texts.size() * GlobalTextEntry::SIZE;
    std::FILE* fp = pOpenOut(R + "/global.txt", "w");
    if (!fp) {
        // errno is saved at once because the logging call could change it before it is turned into
        // text.
        const int e = errno;
        if (S.DbgFlg) vDbg("ERROR: Could not open 'global.txt' file: %s\n", std::strerror(e));
        return;
    }
    // The line break leads each entry, so the file starts with a blank line: SITE with the value
    // North gives an empty line and then "SITE=North". The byte count logged below is the size of
    // the records, not of this file.
    for (const GlobalTextEntry& e : texts) std::fprintf(fp, "\n%s=%s", e.sName.c_str(), e.sValue.c_str());
    std::fputs("\n", fp);
    std::fclose(fp);
    if (S.DbgFlg) vDbg("Wrote %d Global-Text bytes to 'global.txt' file\n", static_cast<int>(total));
}

void vWriteOptionFiles(const std::string& R, std::FILE* log) {
    (void)log;
    // The millisecond option counts only together with the 32-bit time stamp; by itself it writes
    // no file. With both on, TS32.txt holds the MILLISECONDS line first.
    if (S.bOpt(OPT_TIME_STAMP_32BIT)) {
        std::string t;
        if (S.bOpt(OPT_MSEC_TIMESTAMP)) t += "MILLISECONDS=1\n";
        t += "TIME_STAMP_32BIT=1\n";
        bWriteText(R + "/TS32.txt", t);
    }
    if (S.bOpt(OPT_BAD_POLL_KILLS_RTU)) bWriteText(R + "/ONE_BAD_POLL.txt", "BAD_POLL_KILLS_RTU=1\n");
}

// Works on the unit's own bin directory, not on the tree being built. Removing a link leaves the
// script it points to in place. Hidden names are passed over by vecEntries, which loses nothing of
// what vLinkUserScripts makes, since bSafeLinkName refuses a leading dot.
void vRemoveScriptLinks(std::FILE* log) {
    (void)log;
    const std::string bin = saltrune::sSysPath("/usr/saltrune/bin");
    if (!bIsDir(bin)) return;
    for (const fs::path& p : vecEntries(bin)) {
        if (!bEndsWith(p.filename().string(), ".blnk") || bIsDir(p)) continue;
        std::error_code ec;
        fs::remove(p, ec);
    }
}

void vLinkUserScripts(std::FILE* log) {
    (void)log;
    const std::string bin = saltrune::sSysPath("/usr/saltrune/bin");
    const std::string cfg = saltrune::sSysPath("/usr/saltrune/config");
    if (!bIsDir(bin) || !bIsDir(cfg)) return;
    for (const fs::path& script : vecEntries(cfg)) {
        const std::string name = script.filename().string();
        // Takes "bash." followed by exactly three characters, for example "bash.001".
        if (name.size() != 8 || name.compare(0, 5, "bash.") != 0) continue;
        std::error_code ec;
        if (!fs::is_regular_file(script, ec)) continue;
        std::ifstream in(script);
        std::string line, linkName;
        while (std::getline(in, line)) {
            // The first marker line decides, even if its name is refused afterwards. The name is
            // what follows the last '=' of the line: "# Script Name= Daily Report" gives the link
            // "Daily Report.blnk". Without a marker linkName stays empty, which bSafeLinkName
            // refuses.
            if (line.find("# Script Name=") == std::string::npos) continue;
            linkName = sTrim(line.substr(line.rfind('=') + 1));
            break;
        }
        if (!bSafeLinkName(linkName)) continue;
        const fs::path link = fs::path(bin) / (linkName + ".blnk");
        // The state of the link itself is asked for, so one whose target has gone is still seen
        // and replaced. When two scripts carry the same name, the later one in sorted order ends
        // up with the link.
        const fs::file_type t = fs::symlink_status(link, ec).type();
        if (t == fs::file_type::symlink)
            fs::remove(link, ec);
        else if (t != fs::file_type::not_found)
            continue;  // never replace a real file
        // The target is made absolute because a relative one would be resolved from the bin
        // directory that holds the link.
        fs::create_symlink(fs::absolute(script, ec), link, ec);
    }
}

void vWriteDriversScript(const std::string& I, bool bootFiles, std::FILE* log) {
    (void)log;
    std::string more;
    const bool bMore = bReadAll(saltrune::sSysPath("/usr/saltrune/bin/moredrivers"), more);
    if (bMore) {
        vDbg("\nmoredrivers file is %d  bytes\n", static_cast<int>(more.size()));
        // The %s that prints this text stops at a NUL. Cutting here makes the search for
        // overridden drivers see the same text as the one written.
        more.resize(strnlen(more.c_str(), more.size()));  // a text, up to any NUL
    }
    // A driver counts as overridden when its word occurs anywhere in moredrivers, a comment
    // included; its standard load line is then left out. Without that file nothing is overridden.
    auto overridden = [&](const char* word) { return bMore && more.find(word) != std::string::npos; };
    const bool k26 = S.bOpt(OPT_NOT_2_4_KERNEL);

    std::FILE* fp = pOpenOut(I + "/vexildrivers.sh", "w");
    if (!fp) return;
    std::fputs("#!/bin/sh\n# Install Vexil Loadable modules\n", fp);
    if (bMore) std::fprintf(fp, "# Over riding drivers follows...\n%s\n#End of Overrides\n", more.c_str());

    std::error_code ec;
    const bool b16550 = fs::exists(saltrune::sSysPath("/usr/saltrune/bin/vexil16550.o"), ec);
    // One serial driver is chosen, not both: the 16550 one if its module file is on the unit or
    // the option asks for it, else obncomm. An override of the chosen one does not bring in the
    // other.
    if (!b16550 && !S.bOpt(OPT_ALL_16550_COMM)) {
        if (!overridden("obncomm"))
            std::fputs(k26 ? "modprobe --force-vermagic obncomm 2>/dev/null\n"
                           : "insmod /usr/saltrune/bin/obncomm.o 2>/dev/null\n",
                       fp);
    } else if (!overridden("16550")) {
        // This ends in a space and not a line break, because the parameters below complete the
        // same command. Their two lists run in step, the fourth entries being 0x2e8 and 10, so an
        // entry changed in one needs its partner changed in the other.
        std::fputs(k26 ? "modprobe --force-vermagic vexil16550 " : "insmod /usr/saltrune/bin/vexil16550.o ", fp);
        std::fputs("obn_16550_base=0x3f8,0x2f8,0x3e8,0x2e8,0,0,0,0,0,0,0,0,0,0,0,0,"
                   "0x280,0x288,0x290,0x298,0x2a0,0x2a8,0x2b0,0x2b8,0,0,0,0,0,0,0,0,0,0,0,0 "
                   "obn_16550_irq=4,3,11,10,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,5,5,5,5,5,5,5,5,"
                   "-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1 2>/dev/null\n",
                   fp);
    }
    if (M.wNumModPlus && !overridden("mbusplus"))
        std::fputs(k26 ? "modprobe --force-vermagic mbusplus 2>/dev/null\n"
                       : "insmod /usr/saltrune/bin/mbusplus.o 2>/dev/null\n",
                   fp);
    if (M.wNumDHPlus && !overridden("5136"))
        std::fputs(k26 ? "modprobe --force-vermagic 5136_sd.o 2>/dev/null\n"
                       : "insmod /usr/saltrune/bin/5136_sd.o 2>/dev/null\n",
                   fp);
    // insmod does not load what a module depends on, so the order counts: slhc before ppp_generic,
    // and that before ppp_async.
    if (bootFiles && M.wNumPPPs)
        std::fputs("insmod slhc.o 2>/dev/null\ninsmod ppp_generic.o 2>/dev/null\ninsmod ppp_async.o 2>/dev/null\n", fp);
    if (!overridden("softdog")) {
        vDbg("Writing softdog.o\n");
        std::fputs(k26 ? "modprobe --force-vermagic softdog.o  2> /dev/null\n"
                       : "insmod /usr/saltrune/bin/softdog.o soft_margin=30 try_ctrld=0 2> /dev/null\n",
                   fp);
    }
    std::fclose(fp);
}

void vWriteCoreConfig(const std::string& R, std::FILE* log) {
    (void)log;
    char* name = M.sys.SaltruneSys.name;
    const size_t len = strnlen(name, sizeof M.sys.SaltruneSys.name);
    // Clears whatever stands behind the end of the name, in the model itself. A name that fills
    // the array has nothing behind it, and the length is then zero.
    std::memset(name + len, 0, sizeof M.sys.SaltruneSys.name - len);

    CoreConfig cc;
    cc.header.uVersion = 1;
    cc.header.uRevision = 1;
    cc.sSystemName.assign(name, len);
    cc.uSystemNumber = M.sys.SaltruneSys.number;
    cc.uPortResources = static_cast<uint32_t>(M._lGlobalResource);
    uint8_t buf[CoreConfig::SIZE] = {};
    saltrune::ByteWriter w(buf, sizeof buf);
    cc.bWrite(w);

    const char* file = S.bOpt(OPT_MOLTRAZE_400) ? "/Moltraze.0.cfg" : "/Saltrune.0.cfg";
    std::FILE* fp = pOpenOut(R + file, "w+b");
    if (!fp) {
        const int e = errno;
        std::fprintf(stderr, "Failed to open Moltraze.0.cfg: %s\n", std::strerror(e));
        vDbg("Failed to open Moltraze.0.cfg: %s\n", std::strerror(e));
        return;
    }
    // Only the bytes the writer has produced go out, which may be fewer than the buffer holds.
    if (std::fwrite(buf, 1, w.uPos(), fp) != w.uPos()) vDbg("ERROR: short write of %s%s\n", R.c_str(), file);
    std::fclose(fp);
}

void vMovePppFiles(const std::string& R, const std::string& I, std::FILE* log) {
    (void)log;
    const Owner o = xTreeOwner();
    const fs::path ppp = fs::path(R) / "ppp";
    const fs::path fax = fs::path(R) / "mgetty+sendfax";
    vMakeDir(ppp);
    vOwn(ppp, o);
    vMakeDir(fax);
    vOwn(fax, o);

    if (bIsRegular(fs::path(I) / "options")) vMove(fs::path(I) / "options", ppp / "options");
    fs::path rcppp;
    for (const fs::path& p : vecEntries(I)) {
        if (!bIsRegular(p)) continue;
        const std::string name = p.filename().string();
        if (bEndsWith(name, "secrets") || name.compare(0, 4, "chat") == 0)
            vMove(p, ppp / name);
        else if (name.compare(0, 6, "rc.ppp") == 0 && rcppp.empty())
            rcppp = p;
    }
    if (!rcppp.empty()) {
        const fs::path start = fs::path(I) / "pppstart";
        vMove(rcppp, start);
        struct stat st {};
        // The mask drops the file type bits from st_mode, and 0111 adds execution for all: 0644
        // becomes 0755, 0600 becomes 0711.
        if (::stat(start.c_str(), &st) == 0) (void)::chmod(start.c_str(), (st.st_mode & 07777) | 0111);
    }
    if (bIsRegular(fs::path(I) / "login.config")) vMove(fs::path(I) / "login.config", fax / "login.config");
}

void vWriteClosingSummary() {
    vDbg("\n\nResults of File Handling Function\n");
    vDbg("File Mode in octal is %o\n", static_cast<unsigned>(S.DosFile.mode));
    vDbg("File Owner is %s\n", S.DosFile.owner);
    vDbg("File Group is %s\n", S.DosFile.group);

    for (const SerialPortNode& n : M.chan.serials) {
        const SerialSettings& s = n.settings;
        // The array is read by position, so the order must stay as it is here; the cellular
        // modem's line below fills the same nine places.
        const int32_t v[saltrune::PORT_LOG_FIELDS] = {static_cast<int32_t>(s.baud), s.stop, s.word, s.parenb,
                                                      s.pareven, s.parstick, s.mode, s.w_up, s.w_down};
        vDbg("%s", saltrune::sPortLogLine(static_cast<int>(n.port), v).c_str());
    }

    if (M.wNumCellModem) {
        size_t size = 0;
        const uint8_t* rec = pCellModemRecord(&size);
        if (rec) {
            // instance, port, baud, parity, data bits, stop bits
            saltrune::ByteReader r(rec, size);
            r.i32();
            // Declarators of one declaration are evaluated from left to right, so the reads follow
            // the order of the record. As arguments of a single call their order would not be
            // fixed.
            const int32_t port = r.i32(), baud = r.i32(), parity = r.i32(), word = r.i32(), stop = r.i32();
            if (r.bOk()) {
                // Parity becomes two flags, in use and even: 0 gives 0 and 0, 1 gives 1 and 0, 2
                // gives 1 and 1. The record has no values for the last four places, which are
                // zero.
                const int32_t v[saltrune::PORT_LOG_FIELDS] = {baud, stop, word, parity != 0 ? 1 : 0,
                                                              parity == 2 ? 1 : 0, 0, 0, 0, 0};
                vDbg("%s", saltrune::sPortLogLine(port, v).c_str());
            }
        }
    }

    vDbg("\n");
    // Lists the name of every option there is, whether or not it is set.
    for (int i = 0; i < NUM_OPTIONS; ++i) vDbg("\n%s", _apAvailOpts[i]);
    vDbg("\n");
    if (S.pDbg) std::fclose(S.pDbg);
    // Cleared so that later tests of S.pDbg, such as the one in vFlushDbg, see a closed log.
    // Copies of the pointer taken earlier are not reset by this.
    S.pDbg = nullptr;
}

}  // namespace uff
