/*
 * Runs a launch file: each record names a program and a file pattern, and the matching files
 * decide which processes are started. A start is fork, exec, a wait for the child's registration
 * on the launcher's own queue, a look-up of its queue in the name table, then a configuration
 * request and its answer; starts run one after another. The launcher's queue and the MsqidTable
 * are shared by these steps, so the table must exist before the first record. An optional
 * LaunchLedger keeps what iRelaunch needs to repeat a start, while vEndChildren and RestartBudget
 * serve stopping and restart limits.
 */
#include "saltrune/launcher.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

#include "saltrune/clients/control_client.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/module.hpp"

using namespace saltrune;

namespace {

using Clock = std::chrono::steady_clock;

// No unit holds more names than this; a file name such as x.99999999.cfg
// must not make the launcher ask for gigabytes.
constexpr long long kTableSumMax = 65535;
// The last five characters of a stem are the RTU number; vStartOneForAll takes what stands before
// them as the service name.
constexpr size_t kRtuDigits = 5;

// ---- launch file ------------------------------------------------------

using Line = char[LAUNCH_LINE_MAX + 1];

// Cuts the newline (and a CR before it, from files edited elsewhere).
void vCutNewline(char* s) {
    size_t n = std::strlen(s);
    // A line without a newline, cut by fgets or last in the file, keeps a trailing CR.
    if (n == 0 || s[n - 1] != '\n') return;
    s[--n] = 0;
    if (n && s[n - 1] == '\r') s[n - 1] = 0;
}

// A line of spaces is not blank here: it would begin a record, with Maxinst read as 0.
bool bBlankOrComment(const char* s) {
    return s[0] == 0 || s[0] == '#' || s[0] == '\n' || (s[0] == '\r' && s[1] == '\n');
}

// Stops at the first character that is no digit, so "3 units" gives 3 and text without a number
// gives 0.
long lDecimal(const char* s) { return std::strtol(s, nullptr, 10); }

void vCopyField(char (&dst)[LAUNCH_TEXT_SIZE], const char* src) {
    const size_t n = strnlen(src, LAUNCH_TEXT_SIZE - 1);
    std::memcpy(dst, src, n);
    dst[n] = 0;
}

// ---- names --------------------------------------------------------------

const char* pBaseName(const char* s) {
    const char* b = std::strrchr(s, '/');
    return b ? b + 1 : s;
}

// The file's name up to its first ".".
std::string sStem(const char* sPath) {
    // "cfg/Abc00012.34.cfg" gives "Abc00012". A name that begins with "." gives an empty stem,
    // which callers must refuse.
    const char* base = pBaseName(sPath);
    return std::string(base, std::strcspn(base, "."));
}

// A null source counts as empty text. The size must be at least 1, or size - 1 would wrap.
void vCopyCut(char* dst, size_t size, const char* src) {
    const size_t n = src ? strnlen(src, size - 1) : 0;
    if (n) std::memcpy(dst, src, n);
    dst[n] = 0;
}

// ---- child processes ------------------------------------------------------

// SIGCHLD goes to EmptyHandler while a module starts; the caller's action is
// back on every way out. A child of the caller that ended meanwhile would
// otherwise go unnoticed by the caller's handler, so it hears of it again.
class SigchldSwap {
public:
    SigchldSwap() {
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        // A handler, unlike the default action, lets SIGCHLD cut a usleep short, so a child that
        // dies early is noticed sooner. After one delivery the action is SIG_DFL again and the
        // polling interval alone decides.
        sa.sa_handler = EmptyHandler;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESETHAND;  // taken once; no SA_RESTART
        // saved_ holds a valid action only if this succeeded; the destructor must not install it
        // otherwise.
        bSwapped_ = sigaction(SIGCHLD, &sa, &saved_) == 0;
    }
    ~SigchldSwap() {
        if (!bSwapped_) return;
        // A failed start leaves its reason in errno, which the calls below could overwrite.
        const int err = errno;
        sigaction(SIGCHLD, &saved_, nullptr);
        // Only a real handler needs the second signal; it would do nothing for the default or
        // ignored action.
        if (saved_.sa_handler != SIG_DFL && saved_.sa_handler != SIG_IGN && bSomeChildEnded()) raise(SIGCHLD);
        errno = err;
    }
    SigchldSwap(const SigchldSwap&) = delete;
    SigchldSwap& operator=(const SigchldSwap&) = delete;

private:
    static bool bSomeChildEnded() {
        siginfo_t si;
        std::memset(&si, 0, sizeof si);
        // waitid also returns 0 when no child has ended, so the zeroed si_pid tells the two cases
        // apart. WNOWAIT leaves the child for the caller's handler to reap.
        return waitid(P_ALL, 0, &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid != 0;
    }
    struct sigaction saved_;
    bool bSwapped_ = false;
};

[[noreturn]] void vExecChild(char* const* argv, FILE* fpLaunch, pid_t iLauncher) {
    // The descriptor only: closing the stream would move the file offset
    // that the launcher shares with this child, and records would repeat.
    if (fpLaunch) close(fileno(fpLaunch));
    vEndWithParent(iLauncher);
    // The signal mask survives exec, so signals blocked in the launcher would stay blocked in the
    // module. Handlers need no such care, as exec resets them.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execvp(argv[0], argv);
    vVxDiagLog(DIAG_ERROR, "New process failed to exec: %m");
    // The shell's status for a program that could not be run, not a stop.
    _exit(127);
}

// ECHILD counts as reaped, since the child was already collected elsewhere and polling for it
// would never end.
bool bReaped(pid_t pid) {
    int st;
    const pid_t w = waitpid(pid, &st, WNOHANG);
    return w == pid || (w < 0 && errno == ECHILD);
}

// Ends a child that will not start: SIGTERM, SIGKILL after a grace, reaped.
// A queue it left behind goes too; nobody can find or use it.
void vEndChild(pid_t pid) {
    // The grace is counted in sleeps, not read from a clock. After SIGKILL the wait may block,
    // because that signal cannot be caught or ignored.
    kill(pid, SIGTERM);
    bool gone = false;
    for (int waited = 0; !(gone = bReaped(pid)) && waited < LAUNCH_KILL_GRACE_MS; waited += LAUNCH_POLL_MS)
        usleep(LAUNCH_POLL_MS * 1000);
    if (!gone) {
        kill(pid, SIGKILL);
        int st;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
    }
    // Without IPC_CREAT this only finds an existing queue. It comes after the reaping, when the
    // child can no longer create one.
    const int q = msgget(static_cast<key_t>(pid), 0);
    if (q >= 0) iQueueRemove(q);
}

// The owner of a queue: every module's queue is keyed by its pid (a
// private queue gives 0). -1 when the queue cannot be asked.
pid_t iQueueOwner(int qid) {
    msqid_ds ds;
    if (msgctl(qid, IPC_STAT, &ds) != 0) return -1;
    return static_cast<pid_t>(ds.msg_perm.__key);
}

// True when the module behind a queue has ended: its queue is gone, or its
// process has ended (a zombie child is left for the caller to reap).
bool bModuleEnded(int qid, pid_t owner) {
    msqid_ds ds;
    // Errors that do not mean a missing queue, such as lack of permission, count as still running.
    if (msgctl(qid, IPC_STAT, &ds) != 0) return bQueueGone(errno);
    // With a private queue or an unknown owner there is no process to ask; only the queue's
    // disappearance tells.
    if (owner <= 0) return false;
    siginfo_t si;
    std::memset(&si, 0, sizeof si);
    if (waitid(P_PID, static_cast<id_t>(owner), &si, WEXITED | WNOHANG | WNOWAIT) == 0) return si.si_pid == owner;
    // ECHILD means the owner is not our child or was already reaped. Signal 0 only probes: ESRCH
    // says no such process, while EPERM would mean it exists.
    if (errno == ECHILD) return kill(owner, 0) != 0 && errno == ESRCH;
    return false;
}

// The payload need not contain a terminating zero, so the search stops at the bytes really
// received; what lies behind them is left over from before.
std::string sPayloadText(const ModuleMessage& m, ssize_t n) {
    const size_t room = n > 0 ? ModuleMessage::uHave(static_cast<size_t>(n)) : 0;
    return std::string(reinterpret_cast<const char*>(m.abData), strnlen(reinterpret_cast<const char*>(m.abData), room));
}

// The steady clock keeps deadlines right when the system time is changed.
bool bPastDeadline(Clock::time_point t) { return Clock::now() >= t; }

// ---- records ------------------------------------------------------------

const char* pSlot(const char* list, size_t k) { return list + k * FIND_SLOT_SIZE; }

pid_t iStartModule(const char* sProgram, const char* sService, int16_t iDiagLevel, const char* sLogName,
                   int32_t iOwnQid, MsqidTable* pTable, FILE* fpLaunch);

// Copies everything a later start needs. The caller adds the files and, for a shared process, sets
// bRtuNames.
LaunchedModule xLaunched(pid_t pid, const LaunchRecord& r, const std::string& sService, const char* sLog) {
    LaunchedModule m;
    m.iPid = pid;
    m.sProgram = r.Module;
    m.sService = sService;
    m.sLogName = sLog;
    m.iDiagLevel = static_cast<int16_t>(r.DiagLevel);
    m.uPriority = r.Priority;
    return m;
}

// Files served by one process are also entered under their own numbers: "Abc00012.34.cfg" has the
// stem "Abc00012", its last five characters give 12, and the name stored for queue q is
// "Rtu00012". A shorter stem is used whole.
void vStoreRtuName(MsqidTable* pTable, const char* path, int32_t q) {
    const std::string stem = sStem(path);
    const std::string digits = stem.size() >= kRtuDigits ? stem.substr(stem.size() - kRtuDigits) : stem;
    const uint16_t rtu = static_cast<uint16_t>(lDecimal(digits.c_str()));
    char name[MSQID_NAME_SIZE];
    std::snprintf(name, sizeof name, "Rtu%05d", rtu);
    if (MSQID_Store_Entry(pTable, name, q) != 0) vVxDiagLog(DIAG_ERROR, "No room in the name table for %s", name);
}

// One process per file, with the stem as its service name, until Maxinst files have been handled.
// FindFiles does not sort, so with more files than that the directory order decides which ones are
// served.
void vStartEach(const LaunchRecord& r, const char* list, int32_t iOwnQid, MsqidTable* pTable, FILE* fp,
                LaunchLedger* pLedger) {
    // Checked once here, so the message appears once per record and not once per file.
    if (std::strchr(r.LogName, '%') && !bLogNameTemplate(r.LogName))
        vVxDiagLog(DIAG_ERROR, "Log name %s is no template for one number, taken as it stands", r.LogName);
    int count = 0;
    for (size_t k = 0; *pSlot(list, k); ++k) {
        const char* path = pSlot(list, k);
        const std::string stem = sStem(path);
        char sLog[LAUNCH_LOGNAME_SIZE];
        vLaunchLogName(r.LogName, stem.c_str(), sLog);
        if (stem.empty()) {
            vVxDiagLog(DIAG_ERROR, "No service name in %s", path);
        } else if (const pid_t pid = iStartModule(r.Module, stem.c_str(), static_cast<int16_t>(r.DiagLevel), sLog,
                                                  iOwnQid, pTable, fp);
                   pid > 0) {
            const int32_t q = MSQID_Look_Up(pTable, stem.c_str());
            // A child that registered under another name than the stem is not found; it keeps
            // running without configuration and still enters the ledger.
            if (q >= 0) Config_Child(path, iOwnQid, q);
            if (pLedger) {
                LaunchedModule m = xLaunched(pid, r, stem, sLog);
                m.asFiles.push_back(path);
                pLedger->vAdd(std::move(m));
            }
        }
        // The count covers attempts, not successes: with Maxinst 3, a failed start or an empty
        // stem uses up one of the three places.
        if (++count == r.Maxinst) {
            if (r.Maxinst > 1) {
                std::printf("Reached Max Instances for <%s> @%d/%d\n", sLog, count, r.Maxinst);
                std::fflush(stdout);
            }
            return;
        }
    }
}

// One process serves all the files. The first path names it: "Abc00012.34.cfg" gives the service
// "Abc", and the log name is used as written, not as a template.
void vStartOneForAll(const LaunchRecord& r, const char* list, int32_t iOwnQid, MsqidTable* pTable, FILE* fp,
                     LaunchLedger* pLedger) {
    const std::string first = sStem(list);
    // With five characters or fewer nothing would be left for the service name.
    if (first.size() <= kRtuDigits) {
        vVxDiagLog(DIAG_ERROR, "No RTU number in %s", list);
        return;
    }
    const std::string service = first.substr(0, first.size() - kRtuDigits);
    const pid_t pid =
        iStartModule(r.Module, service.c_str(), static_cast<int16_t>(r.DiagLevel), r.LogName, iOwnQid, pTable, fp);
    if (pid <= 0) return;
    LaunchedModule m = xLaunched(pid, r, service, r.LogName);
    m.bRtuNames = true;
    const int32_t q = MSQID_Look_Up(pTable, service.c_str());
    if (q >= 0) {
        int count = 0;
        for (size_t k = 0; *pSlot(list, k); ++k) {
            const char* path = pSlot(list, k);
            Config_Child(path, iOwnQid, q);
            vStoreRtuName(pTable, path, q);
            m.asFiles.push_back(path);
            // Maxinst is negative here, so the count runs downwards to meet it: -3 gives -1, -2,
            // -3 and stops after the third file.
            if (--count == r.Maxinst) {
                std::printf("{?%s-%d/%d?}", service.c_str(), count, r.Maxinst);
                std::fflush(stdout);
                break;
            }
        }
    }
    // Added even when the look-up failed, so that the running process stays known; its file list
    // is then empty.
    if (pLedger) pLedger->vAdd(std::move(m));
}

// The sign of Maxinst picks the mode: positive starts one process per file up to that many,
// negative starts a single one for up to that many files, and zero starts nothing. A record
// without matches is reported and does not stop the following ones.
void vRunRecord(const LaunchRecord& r, const std::string& dir, int32_t iOwnQid, MsqidTable* pTable, FILE* fp,
                LaunchLedger* pLedger) {
    const std::string pattern = dir + "/" + r.CfgName;
    char* list = FindFiles(pattern.c_str());
    if (!list) {
        std::printf("\nCould not find <%s>\n", pattern.c_str());
        std::fflush(stdout);
        return;
    }
    if (r.Maxinst == 0) {
        std::printf("\n?? %s ??\n", r.LogName);
        std::fflush(stdout);
    } else if (r.Maxinst > 0) {
        vStartEach(r, list, iOwnQid, pTable, fp, pLedger);
    } else {
        vStartOneForAll(r, list, iOwnQid, pTable, fp, pLedger);
    }
    std::free(list);
}

}  // namespace

namespace {
// A comment runs to its newline however long it is; a long record line
// goes on as the next line.
void vSkipRestOfComment(const Line& line, FILE* fp) {
    if (line[0] != '#' || std::strchr(line, '\n')) return;
    int c;
    while ((c = std::fgetc(fp)) != EOF && c != '\n') {
    }
}
}  // namespace

// Reads six lines: Maxinst, file pattern, program, log name, priority, diagnostic level. Comments
// and blank lines are skipped only ahead of a record; inside one, an empty line is an empty field.
// Returns 0 at the end of the file, also in the middle of a record, and then leaves *pRec
// untouched.
int iReadLaunchRecord(FILE* fp, LaunchRecord* pRec) {
    if (!fp || !pRec) return 0;
    Line line;
    do {
        if (!std::fgets(line, sizeof line, fp)) return 0;
        vSkipRestOfComment(line, fp);
    } while (bBlankOrComment(line));

    LaunchRecord r;
    const long maxinst = lDecimal(line);
    // Where long has 64 bits, a plain cast could change the sign and with it the start mode;
    // 5000000000 becomes INT32_MAX.
    r.Maxinst = static_cast<int32_t>(maxinst < INT32_MIN ? INT32_MIN : maxinst > INT32_MAX ? INT32_MAX : maxinst);
    for (char (*field)[LAUNCH_TEXT_SIZE] : {&r.CfgName, &r.Module, &r.LogName}) {
        if (!std::fgets(line, sizeof line, fp)) return 0;
        vCutNewline(line);
        vCopyField(*field, line);
    }
    if (!std::fgets(line, sizeof line, fp)) return 0;
    r.Priority = static_cast<uint16_t>(lDecimal(line));
    if (!std::fgets(line, sizeof line, fp)) return 0;
    // -1 is held as 65535 and turns back into -1 when the start code casts it to int16_t.
    r.DiagLevel = static_cast<uint16_t>(lDecimal(line));
    *pRec = r;
    return 1;
}

// Not a shell pattern: '*' runs to the next '.' or the end of the name and never tries another
// length. So "*.*.cfg" matches "Abc.12.cfg", but "*.cfg" does not, because its 'c' meets the '1'.
// '?' takes any one character, a dot included.
bool bFindMatch(const char* sPattern, const char* sName) {
    if (!sPattern || !sName) return false;
    const char* p = sPattern;
    const char* n = sName;
    while (*p && *n) {
        if (*p == '*') {
            const char* dot = std::strchr(n, '.');
            n = dot ? dot : n + std::strlen(n);
            ++p;
        } else if (*p == '?' || *p == *n) {
            ++p;
            ++n;
        } else {
            return false;
        }
    }
    // Both must be used up; a '*' still waiting when the name ends is no match, so "abc*" refuses
    // "abc".
    return *p == 0 && *n == 0;
}

// Returns one zeroed block of FIND_SLOT_SIZE slots, each holding "folder/name", closed by an empty
// slot; the caller releases it with free. Null stands for no match as well as for a folder that
// cannot be opened or a lack of memory.
char* FindFiles(const char* sPattern) {
    if (!sPattern) return nullptr;
    const char* slash = std::strrchr(sPattern, '/');
    std::string dir = slash ? std::string(sPattern, static_cast<size_t>(slash - sPattern)) : std::string(".");
    const char* pattern = slash ? slash + 1 : sPattern;
    if (dir.size() >= FIND_SLOT_SIZE) return nullptr;
    // "/name" lies in the root folder; its entries are written "/name".
    DIR* d = opendir(dir.empty() ? "/" : dir.c_str());
    if (!d) return nullptr;

    size_t count = 0;
    while (const dirent* e = readdir(d))
        if (bFindMatch(pattern, e->d_name)) ++count;
    // The extra slot stays zero and marks the end of the list.
    char* block = count ? static_cast<char*>(std::calloc(count + 1, FIND_SLOT_SIZE)) : nullptr;
    if (!block) {
        closedir(d);
        return nullptr;
    }
    rewinddir(d);
    size_t k = 0;
    // Bounded by the first count, so files that appear between the passes cannot run past the
    // block.
    while (k < count) {
        const dirent* e = readdir(d);
        if (!e) break;
        if (!bFindMatch(pattern, e->d_name)) continue;
        char* slot = block + k * FIND_SLOT_SIZE;
        const int len = std::snprintf(slot, FIND_SLOT_SIZE, "%s/%s", dir.c_str(), e->d_name);
        if (len < 0 || static_cast<size_t>(len) >= FIND_SLOT_SIZE) {
            // A cut path would name another file; leave this one out.
            std::memset(slot, 0, FIND_SLOT_SIZE);
            vVxDiagLog(DIAG_ERROR, "Path %s/%s too long, left out", dir.c_str(), e->d_name);
            continue;
        }
        ++k;
    }
    closedir(d);
    if (k == 0) {  // the matches went away between the passes
        std::free(block);
        return nullptr;
    }
    return block;
}

void EmptyHandler(int) {}

int Launch_Module(const char* sProgram, const char* sService, int16_t iDiagLevel, const char* sLogName,
                  uint16_t, int32_t iOwnQid, MsqidTable* pTable, FILE* fpLaunch) {
    // Callers of this form get success or failure only; the pid is dropped.
    return iStartModule(sProgram, sService, iDiagLevel, sLogName, iOwnQid, pTable, fpLaunch) > 0 ? 0 : -1;
}

namespace {

// Launch_Module giving the started module's pid (-1 on failure).
pid_t iStartModule(const char* sProgram, const char* sService, int16_t iDiagLevel, const char* sLogName,
                   int32_t iOwnQid, MsqidTable* pTable, FILE* fpLaunch) {
    // Must stand before the fork and last until the registration is settled, so that an early end
    // of the child already meets the new handler.
    SigchldSwap swap;
    // The child only closes and executes: its texts are made here.
    char aProgram[LAUNCH_ARG_NAME_MAX + 1], aQid[LAUNCH_ARG_NAME_MAX + 1], aService[LAUNCH_ARG_NAME_MAX + 1];
    char aLevel[LAUNCH_ARG_SHORT_MAX + 1], aLog[LAUNCH_ARG_SHORT_MAX + 1];
    vCopyCut(aProgram, sizeof aProgram, sProgram);
    std::snprintf(aQid, sizeof aQid, "%d", iOwnQid);
    vCopyCut(aService, sizeof aService, sService);
    std::snprintf(aLevel, sizeof aLevel, "%d", iDiagLevel);
    vCopyCut(aLog, sizeof aLog, sLogName);
    // The order is what the module receives: program, launcher's queue id, service name,
    // diagnostic level, log name.
    char* argv[] = {aProgram, aQid, aService, aLevel, aLog, nullptr};

    // Unflushed output would be printed again by the child.
    std::fflush(stdout);
    std::fflush(stderr);
    // Read before the fork: in the child, getppid would name another process if the launcher had
    // already ended.
    const pid_t self = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        vVxDiagLog(DIAG_ERROR, "Parent failed to fork: %m");
        return -1;
    }
    if (pid == 0) vExecChild(argv, fpLaunch, self);
    // On failure iAwaitRegistration has already ended or reaped the child, so -1 leaves no process
    // behind.
    return iAwaitRegistration(pid, iOwnQid, pTable, LAUNCH_REGISTER_LIMIT_MS) == 0 ? pid : -1;
}

}  // namespace

// The outcome is only logged; a module that refuses its file or stays silent is neither stopped
// nor reported to the caller.
void Config_Child(const char* sPath, int32_t iOwnQid, int32_t iChildQid) {
    iConfigChild(sPath, iOwnQid, iChildQid, LAUNCH_CONFIG_LIMIT_MS);
}

int Module_Launcher(MsqidTable** ppTable, char* sLaunchPath, int32_t iOwnQid) {
    return iModuleLauncher(ppTable, sLaunchPath, iOwnQid, nullptr);
}

// Changes the caller's text: sLaunchPath is cut to its folder and must be writable. A missing
// launch file or a failed table ends the whole process with status 1, after removing the
// launcher's queue.
int saltrune::iModuleLauncher(MsqidTable** ppTable, char* sLaunchPath, int32_t iOwnQid, LaunchLedger* pLedger) {
    FILE* fp = sLaunchPath && *sLaunchPath ? std::fopen(sLaunchPath, "r") : nullptr;
    if (!fp) {
        vVxDiagLog(DIAG_FATAL, "Launch file not found");
        iQueueRemove(iOwnQid);  // nobody would ever read it
        std::exit(1);
    }
    // Started modules have no business with the launch file.
    fcntl(fileno(fp), F_SETFD, FD_CLOEXEC);

    // From here the caller's text names the directory.
    if (char* slash = std::strrchr(sLaunchPath, '/'))
        *slash = 0;
    else
        std::strcpy(sLaunchPath, ".");
    // For "/x" this is empty, and the patterns built from it begin with "/", which FindFiles reads
    // as the root folder.
    const std::string dir = sLaunchPath;

    const int size = saltrune::iNameTableSize(dir.c_str());
    // Also returns 0, like a finished launch, but leaves *ppTable as it was.
    if (size == 0) {
        vVxDiagLog(DIAG_ERROR, "No configuration files found");
        std::fclose(fp);
        return 0;
    }
    MsqidTable* pTable = MSQID_Table_Init(size);
    if (!pTable) {
        vVxDiagLog(DIAG_FATAL, "Fail init'ing MSQID lookup tbl: %m");
        iQueueRemove(iOwnQid);
        std::fclose(fp);
        std::exit(1);
    }
    // Handed over before any module starts, so the caller's pointer is set while records run.
    if (ppTable) *ppTable = pTable;

    LaunchRecord rec;
    while (iReadLaunchRecord(fp, &rec)) vRunRecord(rec, dir, iOwnQid, pTable, fp, pLedger);
    std::fclose(fp);
    return 0;
}

namespace saltrune {

// Adds up the number after the first dot of each file name and doubles the sum: "Abc.10.cfg" and
// "Def.5.cfg" give 15, so 30 entries. A name without digits there adds 0, and the result is at
// most 131070.
int iNameTableSize(const char* sDir) {
    const std::string pattern = std::string(sDir ? sDir : ".") + "/*.*.cfg";
    char* list = FindFiles(pattern.c_str());
    if (!list) return 0;
    long long sum = 0;
    for (size_t k = 0; *pSlot(list, k) && sum < kTableSumMax; ++k) {
        const char* dot = std::strchr(pBaseName(pSlot(list, k)), '.');
        long long n = 0;
        for (const char* c = dot ? dot + 1 : ""; std::isdigit(static_cast<unsigned char>(*c)) && n < kTableSumMax; ++c)
            n = n * 10 + (*c - '0');
        sum += n;
    }
    std::free(list);
    if (sum > kTableSumMax) sum = kTableSumMax;
    return static_cast<int>(2 * sum);
}

// The digits at the end of the stem, with one closing 'd' passed over: "Abc12" and "Abc12d" give
// 12, "Abc" gives 0. Larger values stop at INT_MAX.
int iStemInstance(const char* sStem) {
    if (!sStem) return 0;
    size_t end = std::strlen(sStem);
    if (end && sStem[end - 1] == 'd') --end;
    size_t begin = end;
    while (begin && std::isdigit(static_cast<unsigned char>(sStem[begin - 1]))) --begin;
    long long v = 0;
    for (size_t k = begin; k < end; ++k) v = std::min<long long>(v * 10 + (sStem[k] - '0'), INT_MAX);
    return static_cast<int>(v);
}

// Decides whether a text from the launch file may serve as a printf format with a single int.
// "log%02d" passes; "%s", "%ld", "%*d" and "%d%d" do not, as they would read arguments of another
// type or number. "%%" is allowed but does not count as a conversion.
bool bLogNameTemplate(const char* sTemplate) {
    if (!sTemplate) return false;
    constexpr int kDigitsMax = 2;  // the name holds 15 characters anyway
    int conversions = 0;
    for (const char* p = sTemplate; *p; ++p) {
        if (*p != '%') continue;
        if (*++p == '%') continue;
        while (*p && std::strchr("-+ 0#", *p)) ++p;
        for (int w = 0; std::isdigit(static_cast<unsigned char>(*p)); ++p)
            if (++w > kDigitsMax) return false;
        if (*p == '.') {
            ++p;
            for (int w = 0; std::isdigit(static_cast<unsigned char>(*p)); ++p)
                if (++w > kDigitsMax) return false;
        }
        // The test for 0 is needed because strchr also finds the terminator. It also catches a '%'
        // at the end, before the loop could step past the text.
        if (*p == 0 || !std::strchr("diouxX", *p)) return false;
        if (++conversions > 1) return false;
    }
    return conversions == 1;
}

// "log%02d" with the stem "Abc7" gives "log07". Any other text is copied as it stands, percent
// signs included, and cut to fit.
void vLaunchLogName(const char* sTemplate, const char* sStem, char (&sOut)[LAUNCH_LOGNAME_SIZE]) {
    sOut[0] = 0;
    if (!sTemplate) return;
    if (std::strchr(sTemplate, '%') && bLogNameTemplate(sTemplate)) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        // Checked above: one int conversion and nothing else.
        std::snprintf(sOut, sizeof sOut, sTemplate, iStemInstance(sStem));
#pragma GCC diagnostic pop
        return;
    }
    vCopyCut(sOut, sizeof sOut, sTemplate);
}

int iAwaitRegistration(pid_t pid, int32_t iOwnQid, MsqidTable* pTable, int iLimitMs) {
    ModuleMessage m;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(iLimitMs);
    bool bEnded = false;
    for (;;) {
        // Never blocks, since a child that dies before registering would send nothing to wake a
        // blocked receive.
        const ssize_t n = lMsgRecv(iOwnQid, &m, REGISTER_LEN, MT_REGISTER, true);
        if (n >= 0) {
            // The reply id is the sender's queue, and that queue's key shows which process sent
            // the message.
            const pid_t owner = iQueueOwner(m.iReplyId);
            if (owner == pid) {
                if (iTakeRegistration(&m, static_cast<size_t>(n), pTable) == 0) return 0;
                vEndChild(pid);
                vVxDiagLog(DIAG_ERROR, "Child was terminated while waiting for start.");
                return -1;
            }
            // Someone else registered meanwhile: keep the name, wait on.
            const std::string name = sPayloadText(m, n);
            if (owner < 0) {
                vVxDiagLog(DIAG_STATUS, "Registration of %s dropped: queue %d is gone", name.c_str(), m.iReplyId);
            } else {
                vVxDiagLog(DIAG_STATUS, "Registration of %s from process %d while starting process %d", name.c_str(),
                           static_cast<int>(owner), static_cast<int>(pid));
                iTakeRegistration(&m, static_cast<size_t>(n), pTable);
            }
            // Goes on without sleeping, so waiting messages are emptied first; the deadline is
            // looked at only once none is left.
            continue;
        }
        if (errno != ENOMSG && errno != EINTR) {
            vVxDiagLog(DIAG_ERROR, "Child failed to send MSQID: %m");
            vEndChild(pid);
            return -1;
        }
        if (bEnded) {
            // Ended, and nothing it sent is left on the queue.
            errno = EINTR;
            vVxDiagLog(DIAG_ERROR, "Child failed to send MSQID: %m");
            return -1;
        }
        if (bReaped(pid)) {
            bEnded = true;  // one more look: it may have registered first
            continue;
        }
        if (bPastDeadline(deadline)) {
            errno = ETIMEDOUT;
            vVxDiagLog(DIAG_ERROR, "Child failed to send MSQID: %m");
            vEndChild(pid);
            return -1;
        }
        usleep(LAUNCH_POLL_MS * 1000);
    }
}

// Succeeds only on a configure reply from this very queue. Unlike a failed registration, a failure
// here leaves the module running.
int iConfigChild(const char* sPath, int32_t iOwnQid, int32_t iChildQid, int iLimitMs) {
    ModuleMessage m;
    std::memset(&m, 0, sizeof m);
    // The path and ten zero bytes, as modules have always been sent it.
    const size_t sendLen = control::uConfigureRequest(m, MT_CONFIGURE, iOwnQid, sPath ? sPath : "", 10);
    if (sendLen == 0) {
        errno = ENAMETOOLONG;
        vVxDiagLog(DIAG_ERROR, "Child config send error: %m");
        return -1;
    }
    vVxDiagLog(DIAG_DISPLAY, "Config child with file: %s", sPath ? sPath : "");
    if (iMsgSend(iChildQid, &m, sendLen) != 0) {
        vVxDiagLog(DIAG_ERROR, "Child config send error: %m");
        return -1;
    }

    // Asked before the wait, because a queue that has gone can no longer name its owner.
    const pid_t owner = iQueueOwner(iChildQid);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(iLimitMs);
    bool bEnded = false;
    for (;;) {
        const ssize_t n = lMsgRecv(iOwnQid, &m, CONFIG_REPLY_LEN, MT_CONFIGURE, true);
        if (n >= 0) {
            if (m.iReplyId != iChildQid) {
                // A late answer to an earlier request: not this module's.
                vVxDiagLog(DIAG_STATUS, "Configuration answer from queue %d dropped", m.iReplyId);
                // Other senders' answers are dropped here, so only the awaited module can settle
                // the wait.
                continue;
            }
            if (m.uCmd != (CMD_CONFIGURE | MSG_REPLY)) {
                vVxDiagLog(DIAG_ERROR, "Child config, improper response.");
                return -1;
            }
            return 0;
        }
        if (errno != ENOMSG && errno != EINTR) {
            vVxDiagLog(DIAG_ERROR, "Child config response error: %m");
            return -1;
        }
        if (bEnded) {
            errno = EINTR;
            vVxDiagLog(DIAG_ERROR, "Child config response error: %m");
            return -1;
        }
        if (bModuleEnded(iChildQid, owner)) {
            bEnded = true;  // one more look: it may have answered first
            continue;
        }
        if (bPastDeadline(deadline)) {
            errno = ETIMEDOUT;
            vVxDiagLog(DIAG_ERROR, "Child config response error: %m");
            return -1;
        }
        usleep(LAUNCH_POLL_MS * 1000);
    }
}

// Keeps at most one entry per pid, which pFind and bTake rely on when they stop at the first hit.
void LaunchLedger::vAdd(LaunchedModule m) {
    for (LaunchedModule& e : a_) {
        if (e.iPid == m.iPid) {  // a pid used again after its first owner was taken
            e = std::move(m);
            return;
        }
    }
    a_.push_back(std::move(m));
}

// The pointer leads into the vector; the next vAdd or bTake may make it invalid.
const LaunchedModule* LaunchLedger::pFind(pid_t iPid) const {
    for (const LaunchedModule& e : a_)
        if (e.iPid == iPid) return &e;
    return nullptr;
}

bool LaunchLedger::bTake(pid_t iPid, LaunchedModule* pOut) {
    for (auto it = a_.begin(); it != a_.end(); ++it) {
        if (it->iPid != iPid) continue;
        // Moved out before the erase, which destroys the entry. When the pid is unknown, *pOut is
        // not touched.
        if (pOut) *pOut = std::move(*it);
        a_.erase(it);
        return true;
    }
    return false;
}

std::vector<pid_t> LaunchLedger::aPids() const {
    std::vector<pid_t> v;
    for (const LaunchedModule& e : a_) v.push_back(e.iPid);
    return v;
}

// The entry keeps its old pid; the new one is only returned. The log name was expanded at the
// first start and is used as it is.
pid_t iRelaunch(const LaunchedModule& m, int32_t iOwnQid, MsqidTable* pTable) {
    const pid_t pid = iStartModule(m.sProgram.c_str(), m.sService.c_str(), m.iDiagLevel, m.sLogName.c_str(), iOwnQid,
                                   pTable, nullptr);
    if (pid <= 0) {
        vVxDiagLog(DIAG_ERROR, "%s could not be started again", m.sService.c_str());
        return -1;
    }
    const int32_t q = MSQID_Look_Up(pTable, m.sService.c_str());
    if (q < 0) return pid;
    for (const std::string& f : m.asFiles) {
        Config_Child(f.c_str(), iOwnQid, q);
        // The new process has a queue of its own, so the RTU names must be stored with that id.
        if (m.bRtuNames) vStoreRtuName(pTable, f.c_str(), q);
    }
    return pid;
}

// Signals everyone first and then waits for all together, so the time depends on the grace and not
// on the number of modules. Only positive pids are used, since kill takes 0 and negative values as
// process groups.
void vEndChildren(const std::vector<pid_t>& aPids, int iGraceMs) {
    std::vector<pid_t> left;
    for (pid_t p : aPids)
        if (p > 0 && kill(p, SIGTERM) == 0) left.push_back(p);
    // The first pass waits for SIGTERM to work and kills the rest; the second gives the killed
    // ones time to be reaped.
    for (int pass = 0; pass < 2 && !left.empty(); ++pass) {
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(iGraceMs);
        while (!left.empty() && !bPastDeadline(deadline)) {
            std::erase_if(left, [](pid_t p) { return bReaped(p); });
            if (!left.empty()) usleep(LAUNCH_POLL_MS * 1000);
        }
        for (pid_t p : left) kill(p, SIGKILL);
    }
    // A queue a killed module left behind goes too.
    for (pid_t p : aPids) {
        const int q = p > 0 ? msgget(static_cast<key_t>(p), 0) : -1;
        if (q >= 0) iQueueRemove(q);
    }
}

// A sliding limit per key: with iPerMinute_ at 3, a fourth take is refused until the oldest is
// WINDOW old. Refused tries are not recorded and so do not prolong the wait.
bool RestartBudget::bTake(const std::string& sKey, Clock::time_point tNow) {
    if (iUsed(sKey, tNow) >= iPerMinute_) return false;
    m_[sKey].push_back(tNow);
    return true;
}

int RestartBudget::iUsed(const std::string& sKey, Clock::time_point tNow) {
    auto it = m_.find(sKey);
    if (it == m_.end()) return 0;
    // Forgets expired entries while counting, which keeps each list short; one exactly WINDOW old
    // no longer counts.
    std::erase_if(it->second, [&](Clock::time_point t) { return tNow - t >= WINDOW; });
    return static_cast<int>(it->second.size());
}

}  // namespace saltrune
