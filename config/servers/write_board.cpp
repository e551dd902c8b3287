// The board and console files: HartCmds.def, the serial console's settings
// and its getty line in the init-table copy, LYNUXSYS.txt and the shell
// settings of the Modbus Plus and DH+ cards.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "build/writers.hpp"
#include "front/report.hpp"
#include "model/model.hpp"
#include "saltrune/files/hart_cmds.hpp"
#include "servers/servers_writers.hpp"

namespace uff {

namespace {

// Renders model records as text for the unit: the HART definitions come as one byte image, the
// other files as strings put together with sFormat. The console writer does the most: it builds an
// edit script, then makes the same edit on the inittab copy itself, taking the appended lines from
// the script's own echo commands so that the two agree. It expects inittab to lie in dir already
// when it runs.
std::string sFormat(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string sFormat(const char* fmt, ...) {
    char b[512];
    va_list ap;
    va_start(ap, fmt);
    // At most 511 characters come back and longer text is cut, so a format that takes a directory
    // needs room for the whole path.
    std::vsnprintf(b, sizeof b, fmt, ap);
    va_end(ap);
    return b;
}

saltrune::HartCmdsFile xHartCmds() {
    saltrune::HartCmdsFile f;
    for (const HartCmdNode& n : M.aut.hartCmds) {
        saltrune::HartCmdDef d;
        d.uIndex = static_cast<uint32_t>(n.lIndex);
        d.uCommand = n.uCommand;
        for (const HartCmdEntry& e : n.entries) d.items.push_back({e.uDataType, e.uAction, e.wCount, e.wRtdbAddr});
        f.defs.push_back(std::move(d));
    }
    return f;
}

// The getty line of the console, as the customer options pick it.
std::string sGettyLine(int port, int baud, const std::string& dir) {
    // This option is tested first and wins when both are set. Port 1 at 9600 baud gives
    // T1:345:respawn:/sbin/getty -L ttyS1 9600 vt100.
    if (S.bOpt(OPT_DARK_BOOT))
        return sFormat("echo \"T%d:345:respawn:/sbin/getty -L ttyS%d %d vt100\" >> %s/inittabMMI-grep", port, port,
                       baud, dir.c_str());
    // Here the id is the device name and the runlevel field stays empty.
    if (S.bOpt(OPT_LINUX_3_XX))
        return sFormat("echo \"ttyS%d::respawn:/sbin/getty -L ttyS%d %d vt100\" >> %s/inittabMMI-grep", port, port,
                       baud, dir.c_str());
    return sFormat("echo \"T%d:2345:respawn:/sbin/getty -L ttyS%d %d vt100\" >> %s/inittabMMI-grep", port, port, baud,
                   dir.c_str());
}

// What an echo line of the edit script appends: the quoted text and a line
// end (the unit's sh leaves a backslash sequence as it stands).
std::string sEchoed(const std::string& line) {
    // The first and last quote bound the text: in echo "abc" >> f they stand at 5 and 9, so three
    // characters from 6 are taken. A line with no quote or just one yields an empty string, which
    // appends nothing.
    const size_t a = line.find('"');
    const size_t b = line.rfind('"');
    return (a == std::string::npos || b <= a) ? std::string() : line.substr(a + 1, b - a - 1) + "\n";
}

}  // namespace

// ------------------------------------------------------------------ HART

void vWriteHartCmds(std::FILE* fp, const std::string& dir, std::FILE* log) {
    // The image is built before any output is touched, so a set of definitions that gives no bytes
    // leaves both fp and the directory as they were.
    const std::vector<uint8_t> bytes = xHartCmds().vFile();
    if (bytes.empty()) {
        vLogBoth(log, "ERROR: %zu HART command definitions cannot be written\n", M.aut.hartCmds.size());
        return;
    }
    if (fp) {
        if (std::fwrite(bytes.data(), 1, bytes.size(), fp) != bytes.size())
            vLogBoth(log, "ERROR: HART command definitions not appended\n");
        // The caller's stream is left open; closing it stays with the caller.
        return;
    }
    const std::string path = dir + "/" + saltrune::HART_CMDS_FILE_NAME;
    std::FILE* out = pOpenOut(path, "w+b");
    if (!out) {
        vLogTo(log, "Could not open %s\n\r", path.c_str());
        return;
    }
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    // Buffered bytes may reach the disk only at the close, so its result counts as well as the
    // write's. fclose stands first in the condition so that the stream is closed even after a
    // short write.
    if (std::fclose(out) != 0 || !ok) vLogBoth(log, "ERROR: %s short write\n", path.c_str());
}

// ------------------------------------------------------------------ serial console

void vWriteMMI(const std::string& dir, std::FILE* log) {
    const int32_t* mmi = M.slv.SerialMMI;
    const int port = mmi[MMI_PORT];
    const int baud = mmi[MMI_BAUD];

    bWriteText(dir + "/SerialMMI.sh", sFormat("#!/bin/bash\n# Serial MMI Ver %d.%03d\nMMITIMEOUT=%d\nISSTDERROR=%d\n", 1,
                                              1, static_cast<int>(mmi[MMI_INACTIVE]), static_cast<int>(mmi[MMI_STDERR])));

    // The edit script is kept with the tree; its edit is made here, without a shell.
    const std::string comment = sFormat("echo \"# Put a getty on a line ttyS%d\\n\" >> %s/inittabMMI-grep", port,
                                        dir.c_str());
    const std::string getty = sGettyLine(port, baud, dir);
    std::string script = "#!/bin/bash\n# Script to modifiy inittab for Serial MMI\n";
    // The comment line and the getty line both contain the device name, so this grep also strips
    // the pair that an earlier run appended, and repeated runs do not pile them up.
    script += sFormat("grep -v ttyS%d %s/inittab > %s/inittabMMI-grep\n", port, dir.c_str(), dir.c_str());
    script += comment + "\n" + getty + "\n";
    bWriteText(dir + "/inittab-modmmi", script);

    std::string table;
    if (!bReadAll(dir + "/inittab", table))
        vLogBoth(log, "ERROR: %s/inittab not found; the console's getty line stands alone\n", dir.c_str());
    std::string edited = sDropLines(table, "ttyS" + std::to_string(port));
    edited += sEchoed(comment);
    edited += sEchoed(getty);
    // The intermediate copy is written first, and inittab is replaced only if that succeeded.
    if (bWriteText(dir + "/inittabMMI-grep", edited)) bWriteText(dir + "/inittab", edited);
    if (S.DbgFlg) vDbg("Produced %s/inittabMMI-grep for SerialMMI\n", dir.c_str());
}

// ------------------------------------------------------------------ system management, cards

void vWriteLinSys(const std::string& dir, std::FILE* log) {
    (void)log;
    std::string t = sFormat("# Linux System Management controls Ver %d.%02d\n", 1, 1);
    // One line per entry, in list order: index 3 with manager 1 gives PARAM3=1.
    for (const LinuxSysEntry& e : M.sys.linSys)
        t += sFormat("PARAM%d=%d\n", static_cast<int>(e.uIndex), static_cast<int>(e.uManager));
    bWriteText(dir + "/LYNUXSYS.txt", t);
    if (S.DbgFlg) vDbg("Produced %s/LYNUXSYS.txt LinuxSys.sh\n", dir.c_str());
}

void vWriteModbusPlus(const std::string& dir, std::FILE* log) {
    (void)log;
    // The segment is printed in decimal, so 0xD000 appears as 53248.
    bWriteText(dir + "/mbplus",
               sFormat("#!/bin/sh\nMBPLUSVER=%d\nMBPLUSREV=%d\nMBPLUSMEMSEG=%u\n", 1, 1, M.srv.xModbusPlus));
    if (S.DbgFlg) vDbg("Produced %s/mbplus for Modbus+ Board\n", dir.c_str());
}

void vWriteDataHWPlus(const std::string& dir, std::FILE* log) {
    (void)log;
    const DataHWPlusRecord& d = M.srv.xDataHWPlus;
    // Both addresses are decimal here too; the size flag becomes a word, 16k for any non-zero
    // value and 32k for zero.
    bWriteText(dir + "/sd5136", sFormat("#!/bin/sh\nDHPLUSVER=%d\nDHPLUSREV=%d\nDHPLUSIOADR=%u\nDHPLUSMEMSEG=%u\n"
                                        "DHPLUSMEMSIZE=%s\n",
                                        1, 1, d.wIoAddress, d.wMemAddress, d.uMemSize ? "16k" : "32k"));
    if (S.DbgFlg) vDbg("Produced %s/sd5136 for DataHiway+ Board\n", dir.c_str());
}

}  // namespace uff
