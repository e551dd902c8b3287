// XmlImporter XML_FILE_NAME DEST_FOLDER_NAME [debug]: converts an XML export
// of a unit's configuration into a UFF file in /tmp/<DEST_FOLDER_NAME>.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>

#include "importer.hpp"
#include "names.hpp"
#include "saltrune/sys_path.hpp"
#include "work_folder.hpp"

namespace xmlimporter {

namespace {

// An export whose name has blanks is converted under the name with
// underscores and gets its own name back at the end. Only the file's own
// name changes: folders on the way keep theirs.
class BlankRename {
public:
    BlankRename(const std::string& sName, std::FILE* out) : sOld_(sName), sUsed_(sName) {
        const size_t base = sName.rfind('/') == std::string::npos ? 0 : sName.rfind('/') + 1;
        if (sName.find(' ', base) == std::string::npos) return;
        fBlank_ = true;
        std::string renamed = sName;
        for (size_t i = base; i < renamed.size(); ++i)
            if (renamed[i] == ' ') renamed[i] = '_';
        // Never over a file that has the new name already.
        if (::renameat2(AT_FDCWD, sOld_.c_str(), AT_FDCWD, renamed.c_str(), RENAME_NOREPLACE) != 0) {
            std::fprintf(out, "ERROR: Could not rename %s to %s: %m; converted under its own name\n", sOld_.c_str(),
                         renamed.c_str());
            return;
        }
        std::fprintf(out, "Renamed %s to %s\n", sOld_.c_str(), renamed.c_str());
        sUsed_ = renamed;
        fRenamed_ = true;
    }
    ~BlankRename() {
        if (fRenamed_) ::renameat2(AT_FDCWD, sUsed_.c_str(), AT_FDCWD, sOld_.c_str(), RENAME_NOREPLACE);
    }
    BlankRename(const BlankRename&) = delete;
    BlankRename& operator=(const BlankRename&) = delete;

    const std::string& sUsed() const { return sUsed_; }
    bool fBlank() const { return fBlank_; }

private:
    std::string sOld_, sUsed_;
    bool fBlank_ = false;
    bool fRenamed_ = false;
};

SaveDate xLocalNow() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

int iRun(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::printf("usage : %s XML_FILE_NAME DEST_FOLDER_NAME [debug]\n\n", argv[0]);
        return 1;
    }
    bool fDebug = argc == 4;
    const std::string sDest = argv[2];
    if (!bNameUsable(stdout, "DEST_FOLDER_NAME", sDest, NAME_MAX)) return EXIT_NO_FOLDER;

    BlankRename xml(argv[1], stdout);
    if (xml.fBlank()) fDebug = true;
    std::FILE* f = std::fopen(xml.sUsed().c_str(), "rb");
    struct stat st;
    if (f && ::fstat(::fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::fclose(f);
        f = nullptr;
        errno = EISDIR;
    }
    if (!f) {
        std::printf("ERROR: Could not open %s for reading: %m", xml.sUsed().c_str());
        return 2;
    }

    WorkFolder folder;
    if (!folder.bPrepare(saltrune::sSysPath("/tmp"), sDest, stdout)) {
        std::fclose(f);
        return EXIT_NO_FOLDER;
    }
    FileSource src(f);
    Importer imp(src, folder, stdout, xml.sUsed(), fDebug, xLocalNow());
    imp.vPause = [] { std::this_thread::sleep_for(std::chrono::seconds(1)); };
    imp.vScan();
    std::fclose(f);
    return imp.iBuildUff();
}

}  // namespace

}  // namespace xmlimporter

int main(int argc, char** argv) {
    const int rc = xmlimporter::iRun(argc, argv);
    std::fflush(stdout);
    return rc;
}
