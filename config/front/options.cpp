// The compiler's command line, its prompted run, the option files read
// before every UFF file, the choice of the output root, and the run itself.
#include <sys/utsname.h>

#include <cctype>
#include <cstdarg>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "front/console.hpp"
#include "front/findfiles.hpp"
#include "front/front.hpp"
#include "front/report.hpp"
#include "model/model.hpp"
#include "build/writers.hpp"

namespace uff {

extern const char* const _sVersion;
const char* const _sVersion = "$Revision: 1.0 $";

namespace {

// A line of printf that every print level shows; the console is told of it,
// so that a warning after it starts a line of its own.
void vShownLine(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void vShownLine(const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    std::fputs(buf, stdout);
    std::fflush(stdout);
    vConsoleSaw(buf);
}

constexpr const char* DEFAULT_PATTERN = "[oO][rR][lL][oO].[uU][fF][fF]";
constexpr size_t MAX_PATTERN = 63;
constexpr size_t MAX_CUSTOMER = 79;

constexpr const char* DEFAULT_ANSWER = "ORLO";
constexpr const char* UFF_EXTENSION = ".[uU][fF][fF]";

// One answer of the prompted run, edited in a 28-byte field from a default;
// an empty answer (Enter on a cleared field, Escape) keeps the default.
std::string sAsk(const char* def, const char* allowed) {
    unsigned char b[2 + 28] = {};
    b[0] = 28;
    std::strncpy(reinterpret_cast<char*>(b + 2), def, 27);
    my_cgets(b, allowed, multi_task);
    std::string answer(reinterpret_cast<char*>(b + 2), b[1]);
    return answer.empty() ? std::string(def) : answer;
}

bool bEndsWithUff(const std::string& s) {
    if (s.size() < 4) return false;
    std::string tail = s.substr(s.size() - 4);
    for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return tail == ".uff";
}

}  // namespace

std::string sPromptedPattern(const std::string& answer) {
    if (answer == DEFAULT_ANSWER) return DEFAULT_PATTERN;
    // The question asks for the name without its extension; a name typed
    // with it is taken as it is.
    return bEndsWithUff(answer) ? answer : answer + UFF_EXTENSION;
}

namespace {

// Builds the argument list from the four questions.
std::vector<std::string> vPromptedArgs() {
    cprintf("\n\nUseage\nUffCompiler                   -> Program will prompt you\n");
    cprintf("UffCompiler -f '*.UFF'        -> Read *.UFF files\n");
    cprintf("UffCompiler -f SAMPLE.UFF -a 1 -> Read SAMPLE.UFF, Abbreviated report\n");
    cprintf("UffCompiler -f '*.UFF' -p     -> Read *.UFF files, Pause after each object\n");
    cprintf("UffCompiler -f SAMPLE.UFF -N  -> No Bootloader files created\n");
    cprintf("UffCompiler -f SAMPLE.UFF -a 0 > text -> the whole report to a text file\n");
    cprintf("UffCompiler -c  plus any cmd  -> Create individual download files\n");
    cprintf("(SAMPLE.UFF is the sample unit in the demo folder; -f takes the name as it is)");

    std::vector<std::string> args{"UffCompiler"};
    cprintf("\n\nEnter UFF file name without UFF extension (wildcards ok) \n");
    const std::string file = sAsk(DEFAULT_ANSWER, nullptr);
    args.push_back("-f");
    args.push_back(sPromptedPattern(file));
    clrscr();
    cprintf("\nPause after each Object Entry? y/n \n");
    const std::string pause = sAsk("y", "ynYN");
    if (!pause.empty() && (pause[0] == 'y' || pause[0] == 'Y')) args.push_back("-p");
    clrscr();
    cprintf("\nCreate Individual Download Files? y/n \n");
    const std::string dnld = sAsk("N", "ynYN");
    if (!dnld.empty() && (dnld[0] == 'y' || dnld[0] == 'Y')) args.push_back("-c");
    clrscr();
    cprintf("\nAbbreviated Report? (Mostly Network Info) y/n \n");
    const std::string abbr = sAsk("N", "ynYN");
    if (abbr[0] != 'n' && abbr[0] != 'N') {
        args.push_back("-a");
        args.push_back("1");
    }
    return args;
}

// The report's line (hidden while the arguments are parsed) and one on
// standard error that every print level shows; the run ends with 1.
int iListingFailed() {
    const int e = errno;
    cprintf("\nFindFirst errno = %d\n", e);
    vErrorToStderr("Cannot list the files of %s: %s", S.FirstName.c_str(), std::strerror(e));
    return 1;
}

}  // namespace

int SetupParam(int argc, char** argv) {
    S.FirstName = DEFAULT_PATTERN;
    refresh();
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (a[0] != '-') {
            cprintf("No Leading minus sign!\n\r");
            continue;
        }
        switch (a[1]) {
        case 'f':
        case 'a':
            if (i + 1 >= argc) {
                cprintf("Missing value after %s\n", a);
                break;
            }
            ++i;
            if (a[1] == 'f') {
                S.FirstName = argv[i];
                if (S.FirstName.size() > MAX_PATTERN) {
                    cprintf("Pattern cut to %d characters\n", static_cast<int>(MAX_PATTERN));
                    S.FirstName.resize(MAX_PATTERN);
                }
            } else {
                S.AbbrOut = static_cast<int8_t>(std::strtol(argv[i], nullptr, 10) & 0xFF);
            }
            break;
        case 'p': S.bPauseEntry = 1; break;
        case 'c': S.bCreateDnld = 1; break;
        case 'N':
        case 'n': S._bNoBootLoad = 1; break;
        case 'd': S.DbgFlg = 1; break;
        default: cprintf("Unknown Parameter %s\n", a); break;
        }
    }

    S.AllNames.clear();
    if (findfirst(S.FirstName.c_str(), &S.DosFile, 0) != 0) {
        return iListingFailed();
    }
    size_t num = 0;
    if (S.DosFile.name[0]) {
        num = 1;
        while (findnext(&S.DosFile) == 0)
            if (S.DosFile.name[0]) ++num;
    }
    if (num == 0) return 0;

    S.AllNames.reserve(num);
    if (findfirst(S.FirstName.c_str(), &S.DosFile, 0) != 0) {
        return iListingFailed();
    }
    // The listing is read to its end even when it has grown meanwhile, so
    // that the next listing starts with a fresh line count.
    for (bool more = S.DosFile.name[0] != '\0'; more; more = findnext(&S.DosFile) == 0) {
        if (!S.DosFile.name[0] || S.AllNames.size() >= num) continue;
        UffListEntry e;
        std::memcpy(e.name, S.DosFile.name, sizeof e.name);
        e.name[sizeof e.name - 1] = '\0';
        e.size = static_cast<uint32_t>(S.DosFile.size);
        S.AllNames.push_back(e);
    }
    return 0;
}

void vReadOptionFiles() {
    if (std::FILE* f = std::fopen("watchdog", "r")) {
        // A word that does not read keeps its value.
        int got = std::fscanf(f, "%d", &S.xWDog[0]);
        vShownLine("\n\rWatchdog Timer set to %d seconds\n\r", S.xWDog[0]);
        got = std::fscanf(f, "%i", &S.xWDog[1]);
        (void)got;
        std::fclose(f);
    }

    std::FILE* f = std::fopen("customer", "r");
    if (!f) return;
    char word[MAX_CUSTOMER + 1] = {};
    if (std::fscanf(f, "%79s", word) == 1) S._sCustomer = word;
    vShownLine("\n\rCustomer: %s\n\r", S._sCustomer.c_str());
    std::string text;
    if (std::fseek(f, 0, SEEK_END) == 0) {
        const long len = std::ftell(f);
        std::rewind(f);
        if (len > 0) {
            text.resize(static_cast<size_t>(len) + 5);
            const size_t got = std::fread(text.data(), 1, static_cast<size_t>(len), f);
            text.resize(got);
        }
    }
    std::fclose(f);
    // The text ends at its first NUL, as the key search sees it.
    text.resize(std::strlen(text.c_str()));
    S._pCustStrs = text;
    for (int i = 0; i < NUM_OPTIONS; ++i) {
        if (std::strstr(S._pCustStrs.c_str(), _apAvailOpts[i])) {
            vShownLine("\n\r%s", _apAvailOpts[i]);
            S._alCustFlags[i] = 1;
        }
    }
    struct utsname u;
    if (::uname(&u) == 0 && !std::strstr(u.release, "2.4.")) S._alCustFlags[OPT_NOT_2_4_KERNEL] = 1;
}

const char* sOutputRoot() {
    if (S._bNoBootLoad == 4) {
        S._bNoBootLoad = 0;
        return "./Saltrune";
    }
    if (S._bNoBootLoad == 1) return ".";
    return S._sCustomer.empty() ? "./Saltrune" : ".";
}

int iCompilerMain(int argc, char** argv) {
    start_screen();
    clrscr();
    refresh();
    gotoxy(1, 5);
    cprintf("\n\n\rUffCompiler\n\r");
    cprintf("Revision    %s\n\r", _sVersion);
    where_x = 1;
    where_y = 1;

    vResetErrorLines();
    vConsoleTap(vCountErrorLines);
    int rc;
    if (argc > 1) {
        S.AbbrOut = 15;
        SetPrintLevel(15);
        rc = SetupParam(argc, argv);
        if (rc == 0) SetPrintLevel(S.AbbrOut);
    } else {
        S._bNoBootLoad = 4;
        std::vector<std::string> args = vPromptedArgs();
        std::vector<char*> av;
        for (auto& s : args) av.push_back(s.data());
        av.push_back(nullptr);
        rc = SetupParam(static_cast<int>(args.size()), av.data());
    }
    if (rc != 0) {
        endwin();
        return rc;
    }
    // Nothing to compile is no success, whatever the print level hides.
    if (S.AllNames.empty()) vErrorToStderr("No UFF file matches %s", S.FirstName.c_str());
    size_t compiled = 0;

    S.DbgFlg = 1;
    S.pDbg = std::fopen("UffCompiler.dbg", "w");
    if (!S.pDbg) cprintf("\nCannot create UffCompiler.dbg (errno %d)\n", errno);

    for (const UffListEntry& e : S.AllNames) {
        // The build closes the log after each file; later files append to it.
        if (!S.pDbg && &e != &S.AllNames.front()) S.pDbg = std::fopen("UffCompiler.dbg", "a");
        rc = ReadUff(e);
        if (rc == UFF_NOT_READ) continue;
        if (rc != 0) {
            endwin();
            return rc;
        }
        ++compiled;
    }

    if (iWarningLines() == 0)
        cprintf("\n\n\r%cFinished. Press any key.... [%d errors]", 7, iErrorLines());
    else
        cprintf("\n\n\r%cFinished. Press any key.... [%d errors, %d warnings]", 7, iErrorLines(), iWarningLines());
    if (S.AbbrOut != 15) wait_key();
    clrscr();
    endwin();
    if (g_iWriteFailures != 0) return 1;
    return compiled == 0 ? EXIT_NOTHING_COMPILED : 0;
}

}  // namespace uff
