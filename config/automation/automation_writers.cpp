// Writers of the automation family: ReportProc.1.cfg, MD_System.1.cfg,
// MeasurementPublisher.1.cfg and preportNNN from the records every reader
// shares, the meter files, and the text files css.NNN and bash.NNN.
#include "automation/automation_writers.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "automation/automation_labels.hpp"
#include "build/writers.hpp"
#include "build/writers_pending.hpp"
#include "front/report.hpp"
#include "model/model.hpp"
#include "saltrune/files/automation_config.hpp"
#include "saltrune/files/custom_report_file.hpp"
#include "saltrune/sys_path.hpp"
#include "saltrune/wire.hpp"

namespace fs = std::filesystem;

namespace uff {

namespace {

// A file record into bytes, then into the file in one go.
template <class File>
void vWriteRecordFile(const std::string& path, const File& f) {
    // The buffer takes the size the record announces, and bWrite fills it through the writer.
    // Nothing reaches the disk until the layout has succeeded, so a failed layout leaves the path
    // untouched.
    std::vector<uint8_t> b(f.uSize());
    saltrune::ByteWriter w(b.data(), b.size());
    if (!f.bWrite(w)) {
        vReportError("ERROR: %s could not be laid out, not written\n", path.c_str());
        return;
    }
    // Only the bytes really laid out are kept, in case the record needed fewer than uSize
    // announced.
    b.resize(w.uPos());
    bWriteBinaryFile(path, b);
}

// For records with a compile-time SIZE: the buffer starts zeroed and is handed over at exactly
// Rec::SIZE bytes, whatever the record leaves unset.
template <class Rec>
void vWriteFixedFile(const std::string& path, const Rec& rec) {
    std::vector<uint8_t> b(Rec::SIZE);
    saltrune::ByteWriter w(b.data(), b.size());
    rec.bWrite(w);
    bWriteBinaryFile(path, b);
}

// MD_System.1.cfg: an empty gateway name takes the system name, blanks as
// '_'; the model keeps the filled name, so a second write is the same.
void vWriteMdSystem(const std::string& dir) {
    // Both the measurement publisher and the row processing writers end here, so a unit with both
    // features writes this file twice.
    if (!M.aut.bHaveMdSystem) return;
    MdSystemSettings& s = M.aut.mdSystem.settings;
    if (s.acGateway[0] == '\0') {
        const char* name = M.sys.SaltruneSys.name;
        // The system name may fill its field without a terminator, so the length is bounded by the
        // field's size.
        const size_t n = strnlen(name, sizeof M.sys.SaltruneSys.name);
        std::memcpy(s.acGateway, name, n);
        for (size_t i = 0; i < n; ++i)
            if (s.acGateway[i] == ' ') s.acGateway[i] = '_';
    }
    vWriteRecordFile(dir + "/" + saltrune::MD_SYSTEM_FILE_NAME, M.aut.mdSystem);
}

// "~p" a bar and a blank, "~~" one tilde, "~x" a backslash and x.
std::string sUntilde(const std::string& line) {
    std::string out;
    out.reserve(line.size() + 8);
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '~') {
            out += line[i];
            continue;
        }
        // A tilde that ends the line has no partner and becomes a lone backslash, which the shell
        // reads as a line continuation.
        if (i + 1 >= line.size()) {
            out += '\\';
            break;
        }
        // Taking the next character here consumes the pair, so "~~p" gives "~p" and not a bar. As
        // a whole example, "ls ~pwc ~n" becomes "ls | wc \n", with the backslash and n as two
        // characters.
        const char next = line[++i];
        if (next == 'p')
            out += "| ";
        else if (next == '~')
            out += '~';
        else {
            out += '\\';
            out += next;
        }
    }
    return out;
}

// The name as a report line can show it: control characters as '?'.
std::string sPrintable(std::string s) {
    // The cast matters where char is signed: bytes from 0x80 up would compare as negative and turn
    // into '?' as well.
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return s;
}

// bin/<name>.blnk to the installed script; never over a real file.
void vLinkScript(const ScriptNode& n, const std::string& name) {
    // The name becomes one component of a path under bin, so anything that is not a plain file
    // name is refused before the path is built. The message shows it through sPrintable, which
    // keeps control characters out of the report.
    if (!bSafeLinkName(name)) {
        vReportError("ERROR: script %03d is named \"%s\", which is no plain file name: no link made\n", n.lNumber,
                     sPrintable(name).c_str());
        return;
    }
    const fs::path bin = saltrune::sSysPath("/usr/saltrune/bin");
    // The link points at the installed config directory, not at the directory this run writes to,
    // so the target need not exist yet.
    const fs::path target =
        saltrune::sNumberedFile(saltrune::sSysPath("/usr/saltrune/config"), saltrune::SCRIPT_FILE_STEM, 3, n.lNumber);
    const fs::path link = bin / (name + ".blnk");
    std::error_code ec;
    // symlink_status looks at the link itself. A status that follows links would report a dangling
    // link as not found, and the creation below would then fail on the existing name.
    const fs::file_type t = fs::symlink_status(link, ec).type();
    if (t == fs::file_type::symlink)
        fs::remove(link, ec);
    else if (t != fs::file_type::not_found)
        return;
    // The error_code overloads do not throw, so a link that cannot be made does not stop the
    // build.
    fs::create_symlink(target, link, ec);
}

}  // namespace

std::string sTranslateScriptLine(const std::string& line) {
    return S.bOpt(OPT_BASH_USES_TILDE) ? line : sUntilde(line);
}

void vWriteReports(const std::string& dir, std::FILE* log) {
    vLogTo(log, "\nWriting %d Custom Reports", static_cast<int>(M.aut.customReports.size()));
    for (const CustomReportNode& n : M.aut.customReports) {
        // A report whose file cannot be opened is skipped and the remaining ones are still
        // written.
        std::FILE* fp = pOpenSecret(saltrune::sNumberedFile(dir, saltrune::CUSTOM_REPORT_FILE_STEM, 3, n.lNumber), "w");
        if (!fp) continue;
        // The blanks are replaced in place, so this works on copies cut to the field widths and
        // leaves the model's text alone.
        std::string title = n.sTitle.substr(0, 32), password = n.sPassword.substr(0, 16);
        vSpaceToUScore(title.data());
        vSpaceToUScore(password.data());
        std::fprintf(fp, "%s%s\n%s%s", saltrune::CSS_TITLE_KEY, title.c_str(), saltrune::CSS_PASSWORD_KEY,
                     password.c_str());
        int i = 0;
        for (const CssLine& l : n.lines) {
            // Each field starts with its own line break because the password line above ends
            // without one; the final fputs closes the last line. Keys count from 0 in the order of
            // the lines.
            std::fprintf(fp, "\n%s", saltrune::sCssFieldKey(i++).c_str());
            if (l.uWriteMode > saltrune::CSS_TO_RTU) std::fprintf(fp, "WM=%d?", l.uWriteMode);
            // The clean-up follows the label lookup because a tag name put in place of a '+' label
            // may itself hold blanks or reserved characters.
            std::string label = sCssLabel(l);
            vSpaceToUScore(label.data());
            vNoBadChars(label.data());
            std::fputs(saltrune::sCssFieldText(l.uWriteMode, label, l.sFormat, l.wChannel, l.wRtu,
                                               static_cast<int32_t>(l.uAddress), l.sLineEnd)
                           .c_str(),
                       fp);
        }
        std::fputs("\n", fp);
        std::fclose(fp);
    }
}

void vWriteBashes(const std::string& dir, std::FILE* log) {
    vLogTo(log, "\nWriting %d BASH Scripts", static_cast<int>(M.aut.scripts.size()));
    // Old links go before the loop makes new ones, so a script that was renamed or dropped leaves
    // no link behind.
    vRemoveScriptLinks(log);
    for (const ScriptNode& n : M.aut.scripts) {
        const std::string path = saltrune::sNumberedFile(dir, saltrune::SCRIPT_FILE_STEM, 3, n.lNumber);
        // The mode is set on the file itself; the command is only logged.
        std::FILE* fp = pOpenOutWithMode(path, "w", 0755);
        if (!fp) continue;
        // The same cleaned name goes into the script's heading and into its link, so the two
        // agree.
        std::string name = n.sName.substr(0, 32);
        vSpaceToUScore(name.data());
        std::fprintf(fp, "#!/bin/sh\n# Script Name=%s\n", name.c_str());
        for (const std::string& line : n.lines) std::fprintf(fp, "%s\n", sTranslateScriptLine(line).c_str());
        std::fputs("\n", fp);
        std::fclose(fp);
        char cmd[4200];
        std::snprintf(cmd, sizeof cmd, "chmod 0755 %s/bash.%03d 2>/dev/null", dir.c_str(), n.lNumber);
        vLogTo(log, "\nBASH==> %s\n", cmd);
        // The link is made only for a script whose file could be opened, since the loop has
        // already moved on otherwise.
        vLinkScript(n, name);
    }
}

void vWriteMeasurementPublisher(const std::string& dir, std::FILE* log) {
    (void)log;
    vWriteRecordFile(dir + "/" + saltrune::MEASUREMENT_FILE_NAME, M.aut.measurement);
    vWriteMdSystem(dir);
}

void vWriteRP_Report(const std::string& dir, std::FILE* log) {
    (void)log;
    for (const ReportDefNode& n : M.aut.reports)
        vWriteRecordFile(saltrune::sNumberedFile(dir, saltrune::REPORT_FILE_STEM, 3, n.wNumber), n.def);
}

void vWriteRP_Processes(const std::string& dir, std::FILE* log) {
    (void)log;
    // Without the settings object the rows have no header to follow, so only this file is dropped;
    // the system file below is still written.
    if (!M.aut.bHaveProcesses) {
        vReportError("ERROR: %d processing row objects but no processes object: %s not written\n",
                     static_cast<int>(M.aut.rowBlocks.size()), saltrune::AUTOMATION_FILE_NAME);
    } else {
        AutomationConfig cfg;
        cfg.settings = M.aut.processes;
        // If either value is set, both are taken from the RTU settings: channel 0 with RTU 5
        // stores 0 and 5. The change goes into the local copy, so the decoded settings stay as
        // they were.
        if (M.rtu.uSystemChan || M.rtu.uSystemRtu) {
            cfg.settings.wSysChan = M.rtu.uSystemChan;
            cfg.settings.wSysRtu = M.rtu.uSystemRtu;
        }
        // Blocks are joined in list order; wIndex plays no part in where a block's rows land.
        for (const RowBlockNode& b : M.aut.rowBlocks) cfg.rows.insert(cfg.rows.end(), b.rows.begin(), b.rows.end());
        // The step sums the blocks; each block holds whole rows, so the sum is the rows' bytes.
        if (M.aut._lRP_ByteCount != cfg.rows.size() * AutomationRow::SIZE)
            vDbg("ERROR: row blocks hold %u bytes, %zu rows written\n", M.aut._lRP_ByteCount, cfg.rows.size());
        vWriteRecordFile(dir + "/" + saltrune::AUTOMATION_FILE_NAME, cfg);
    }
    vWriteMdSystem(dir);
}

void vWriteMtrGrp(const std::string& dir, std::FILE* log) {
    (void)log;
    vWriteFixedFile(dir + "/" + saltrune::METER_GROUP_FILE_NAME, M.aut.mtrGrp);
    size_t i = 0;
    // The position in the list names the file, not lNumber, so a gap in the object numbers leaves
    // no gap in the files.
    for (const MeterNode& n : M.aut.meters)
        vWriteFixedFile(saltrune::sMeterFile(dir, i++, M.aut.meters.size()), n.rec);
}

}  // namespace uff
