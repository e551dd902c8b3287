// Variable-name pods become address-form pods: every name of a row is
// looked up in the pod's alias table ("vnames" object of the same channel
// and pod number) and replaced by its register. Also the alias listings
// AliasNames.txt, AliasRegs.txt and AliasSort.txt, and the blocks'
// passwords in a file of their own that only the owner reads.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "build/tree_files.hpp"
#include "build/writers.hpp"
#include "front/report.hpp"
#include "model/model.hpp"
#include "pods/pods_passes.hpp"
#include "saltrune/clients/pod_console.hpp"
#include "saltrune/files/rtu_config_pods.hpp"
#include "saltrune/wire.hpp"

namespace uff {

namespace pc = saltrune::rtucfg::pods;

namespace {

// A name row of 63 bytes holds the Source text at 0 to 19, the function code at 20, the operand
// type at 21, the operand text at 22 to 41, the Result text at 42 to 61 and the result type at 62.
constexpr size_t NAME_TEXT = 20;
constexpr size_t VN_OPERAND_AT = 22;
constexpr size_t VN_RESULT_AT = 42;
constexpr size_t VN_LAST_AT = 62;
constexpr size_t OPERAND_TEXT_MAX = 11;
constexpr int32_t LOWEST_REGISTER = -40;  // stack slots run down to here
constexpr int32_t HIGHEST_REGISTER = 99999;
constexpr size_t LIST_MAX_ENTRIES = 1002;

// The text ends at the first zero byte. A field filled to its last byte has none, so width bounds
// it and the next field is not read.
std::string sText(const uint8_t* p, size_t width) {
    const void* z = std::memchr(p, 0, width);
    return std::string(reinterpret_cast<const char*>(p),
                       z ? static_cast<size_t>(static_cast<const uint8_t*>(z) - p) : width);
}

// The first character alone decides: "12AB" is a number and reads as 12, so a row's name starting
// with a digit or minus is not looked up. Empty text is not numeric.
bool bNumeric(const std::string& s) { return !s.empty() && (s[0] == '-' || (s[0] >= '0' && s[0] <= '9')); }

// Leading sign and digits, as atoi reads them; saturated to 32 bits.
int32_t lNumber(const std::string& s) {
    const long long v = std::strtoll(s.c_str(), nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

int32_t lPodNumber(uint32_t word) { return static_cast<int32_t>(word & VNPOD_NUMBER_MASK); }

// A register of the row: a number as it stands, else the alias's register.
int32_t lResolve(const VarNode& t, std::string text, int row, std::vector<uint8_t>& used, const VnPodNode& pod,
                 const char* what, std::FILE* log) {
    // text is a copy because the lookup raises its letters in place; the log line below shows the
    // raised form.
    if (bNumeric(text)) return lNumber(text);
    const int32_t reg = lMyGetVarNameReg(t, text, row, used);
    // An unresolved alias in row 3 comes back as -100003, far below -40, so a range test catches
    // it. The value still goes into the row, and a table register below -40 is reported the same
    // way.
    if (reg < LOWEST_REGISTER)
        vLogTo(log, "ERROR: CHAN=%d, POD-%d, Row %d %s Alias %s, using %d\n", static_cast<int>(pod.lChannel),
               static_cast<int>(lPodNumber(pod.uNumber)), row, what, text.c_str(), static_cast<int>(reg));
    return reg;
}

// Strictly greater, so entries with equal keys are not swapped; the closing insertion pass needs
// this to be stable.
bool bGreater(const VarAlias& a, const VarAlias& b, int mode) {
    return mode == 1 ? a.lRegister > b.lRegister : a.sAlias > b.sAlias;
}

void vWriteSortFile(const VarNode& t, size_t n, const std::string& dir) {
    // Each sort overwrites the file, so it ends up holding the last sorted table that had at least
    // two entries.
    std::FILE* fp = pOpenTreeFile(dir + "/AliasSort.txt", "w");
    if (!fp) return;
    for (size_t i = 0; i < n; ++i)
        std::fprintf(fp, "%5d : %9s : %d\n", static_cast<int>(t.aliases[i].lRegister), t.aliases[i].sAlias.c_str(),
                     static_cast<int>(t.aliases[i].uMode));
    std::fclose(fp);
}

VarNode* pAliasTable(const VnPodNode& pod) {
    // The number word is masked before comparing, so 0x4005 finds the table of pod 5. The first
    // match wins.
    for (VarNode& t : M.db.vars)
        if (t.lChannel == pod.lChannel && t.lPod == lPodNumber(pod.uNumber)) return &t;
    return nullptr;
}

// The address-form pod of one variable-name pod.
void vCompileNames(const VnPodNode& vn, VarNode& t, size_t i, std::FILE* log, const std::string& dir) {
    // Marks go by position in t.aliases, so the sort below must come before the first lookup; a
    // later one would tie marks to other aliases.
    std::vector<uint8_t> used(t.aliases.size(), 0);
    // Taken before the append, after which the list is no longer empty.
    const bool head = M.pods.pods.empty();
    PodNode* pod = M.pods.pods.append();
    if (head)
        vLogTo(log, "Create Head of PODs i=%d, wNumVNPods=%d pLastVNPod=%p\n", static_cast<int>(i),
               static_cast<int>(M.pods.vnPods.size()), static_cast<const void*>(M.pods.vnPods.last()));
    else
        vLogTo(log, "Appending %d POD i=%d, wNumVNPods=%d pLastVNPod=%p lVNPodBytes=%d\n",
               static_cast<int>(M.pods.pods.size()), static_cast<int>(i), static_cast<int>(M.pods.vnPods.size()),
               static_cast<const void*>(M.pods.vnPods.last()), static_cast<int>(vn.uBytes));
    pod->lChannel = vn.lChannel;
    pod->uNumber = vn.uNumber;

    saltrune::ByteReader r(vn.text.data(), vn.text.size());
    pc::PodHead head16;
    head16.bRead(r);  // the decoder kept at least the head
    vLogTo(log, "Prepare to Sort %d Alias Bytes\n", static_cast<int>(t.uTableBytes));
    vSortAliases(t, 0, dir);
    vLogTo(log, "Process %d POD Bytes\n", static_cast<int>(head16.uRowBytes));

    // Only whole rows that are both announced and held are converted: with 200 bytes announced and
    // 134 held, min(200, 126) / 63 gives 2 rows. The subtraction is unsigned and relies on the
    // text holding at least the head.
    const size_t rows = std::min<size_t>(head16.uRowBytes, vn.text.size() - POD_HEAD_SIZE) / VNPOD_ROW_SIZE;
    std::vector<uint8_t> body(POD_HEAD_SIZE + rows * POD_ROW_SIZE, 0);
    saltrune::ByteWriter w(body.data(), body.size());
    pc::PodHead out = head16;
    // The head must give the length of the new 23-byte rows, 46 for two rows, not that of the name
    // rows.
    out.uRowBytes = static_cast<uint32_t>(rows * POD_ROW_SIZE);
    out.bWrite(w);
    for (size_t k = 0; k < rows; ++k) {
        const uint8_t* p = vn.text.data() + POD_HEAD_SIZE + k * VNPOD_ROW_SIZE;
        const int row = static_cast<int>(k + 1);
        pc::PodRow pr;
        pr.bFunction = p[NAME_TEXT];
        pr.bOperType = p[NAME_TEXT + 1];
        pr.bResultType = p[VN_LAST_AT];
        pr.lSource = lResolve(t, sText(p, NAME_TEXT), row, used, vn, "Source", log);
        const std::string op = sText(p + VN_OPERAND_AT, NAME_TEXT);
        // Only a non-numeric operand of type OPER_RTDB is an alias. Other operands stay text, cut
        // to 11 characters, and so does a resolved register, whose longest form, -2147483648, just
        // fits.
        std::string opText = op.substr(0, OPERAND_TEXT_MAX);
        if (pr.bOperType == pc::OPER_RTDB && !bNumeric(op))
            opText = std::to_string(lResolve(t, op, row, used, vn, "Operand", log));
        std::memcpy(pr.abOperand, opText.data(), std::min(opText.size(), pc::OPERAND_SIZE - 1));
        pr.lResult = lResolve(t, sText(p + VN_RESULT_AT, NAME_TEXT), row, used, vn, "Result", log);
        pr.bWrite(w);
    }
    pod->body = std::move(body);
    // Read from pod->body, since the local body has been moved from.
    pod->uBytes = static_cast<uint32_t>(pod->body.size());

    // Aliases that no row of this pod named are only reported. Another pod sharing the table
    // starts with marks of its own.
    for (size_t k = 0; k < t.aliases.size(); ++k)
        if (!used[k])
            vLogTo(log, "WARN: CHAN=%d, POD-%d, %19s: %05d\n", static_cast<int>(vn.lChannel),
                   static_cast<int>(lPodNumber(vn.uNumber)), t.aliases[k].sAlias.c_str(),
                   static_cast<int>(t.aliases[k].lRegister));
    vLogTo(log, "== AliasBytes=%d ===\n", static_cast<int>(t.uTableBytes));
}

// One alias listing: every table in its current order, the password never shown.
void vListAliases(const std::string& path, bool byRegister, const std::string& dir) {
    std::FILE* fp = pOpenTreeFile(path, "w");
    if (!fp) return;
    for (VarNode& t : M.db.vars) {
        // This reorders the model's own table, not a copy, and rewrites AliasSort.txt each time.
        if (byRegister) vSortAliases(t, 1, dir);
        std::fprintf(fp, saltrune::podcon::ALIAS_BLOCK_HEAD, static_cast<int>(t.lChannel), static_cast<int>(t.lPod),
                     t.acPodName);
        std::fprintf(fp, saltrune::podcon::ALIAS_PASS_LINE, t.acPodName, saltrune::podcon::ALIAS_PASS_HIDDEN);
        for (size_t k = 0; k < t.aliases.size(); ++k) {
            const VarAlias& a = t.aliases[k];
            // Entries 0 to 1001 are listed; reaching a further one ends this table and the listing
            // goes on with the next.
            if (k >= LIST_MAX_ENTRIES) {
                std::printf("Over 1000 AliasNames w/%d bytes\n\r", static_cast<int>(t.uTableBytes));
                break;
            }
            // The first entry is listed whatever its register. From the second on, a register
            // outside -40 to 99999 ends the table's listing rather than skipping one line.
            if (k > 0 && (a.lRegister > HIGHEST_REGISTER || a.lRegister < LOWEST_REGISTER)) {
                std::printf("AliasName Register %d is out of range w/%d bytes j=%d\n\r", static_cast<int>(a.lRegister),
                            static_cast<int>(t.uTableBytes), static_cast<int>((k - 1) * VarAlias::SIZE));
                break;
            }
            const char mark = a.uMode == 2 ? '#' : a.uMode ? '*' : ' ';
            std::fprintf(fp, saltrune::podcon::ALIAS_LINE, static_cast<int>(a.lRegister), mark, a.sAlias.c_str());
        }
    }
    std::fflush(stdout);
    std::fclose(fp);
}

// The blocks' passwords, one record per alias table, for the console alone:
// created 0600 under a temporary name and renamed into place, so a reader
// never meets half a file and no other user ever reads one.
void vWritePasswords(const std::string& dir) {
    namespace pcon = saltrune::podcon;
    std::vector<uint8_t> bytes(M.db.vars.size() * pcon::PodPassword::SIZE);
    saltrune::ByteWriter w(bytes.data(), bytes.size());
    for (const VarNode& t : M.db.vars) {
        pcon::PodPassword p;
        p.lChannel = t.lChannel;
        p.lPod = t.lPod;
        // strnlen bounds the read, so a password without a closing zero does not run past the
        // maximum.
        p.sPassword.assign(t.acPodPasswd, strnlen(t.acPodPasswd, pcon::ALIAS_PASSWORD_MAX));
        p.bWrite(w);
    }
    const std::string path = dir + "/" + pcon::ALIAS_PASS_FILE;
    const std::string tmp = path + ".tmp";
    const bool ok = w.bOk() && bWriteSecretFile(tmp, bytes);
    if (ok && std::rename(tmp.c_str(), path.c_str()) == 0) return;
    if (ok) {
        std::fprintf(stderr, "ERROR: Could not create %s: %s\n", path.c_str(), std::strerror(errno));
        ++g_iWriteFailures;
    }
    // Reached on a failed write or rename, so no passwords stay behind under the temporary name.
    std::remove(tmp.c_str());
}

}  // namespace

int32_t lMyGetVarNameReg(const VarNode& table, std::string& name, int row, std::vector<uint8_t>& used) {
    std::string want;
    // name keeps its blanks and only want drops them: "Flow 1" turns into "FLOW 1" in name and is
    // searched as "FLOW1". The comparison is exact, so table names must already be in that form.
    for (char& c : name) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != ' ') want += c;
    }
    // A linear search, so it works in either sort order; among duplicate names the first in the
    // current order wins.
    for (size_t k = 0; k < table.aliases.size(); ++k) {
        if (table.aliases[k].sAlias != want) continue;
        if (k < used.size()) used[k] = 1;
        return table.aliases[k].lRegister;
    }
    return ALIAS_UNRESOLVED - row;
}

void vSortAliases(VarNode& t, int mode, const std::string& dir) {
    // Entries beyond the count that uTableBytes covers keep their places.
    const size_t n = std::min<size_t>(t.uTableBytes / VarAlias::SIZE, t.aliases.size());
    if (n < 2) return;
    std::vector<VarAlias>& e = t.aliases;
    size_t gap = (n + 1) / 2;
    for (;;) {
        // Even gaps from 4 up are made odd. For n = 12 the first gap of 6 becomes 7, and the
        // passes run with 7, 5, 3, 2 and 1.
        if (gap >= 3 && gap % 2 == 0) ++gap;
        for (size_t i = 0; i + gap < n; ++i) {
            if (!bGreater(e[i], e[i + gap], mode)) continue;
            std::swap(e[i], e[i + gap]);
            // After a swap the larger entry moves on toward the end in steps of gap, then the
            // smaller one toward the front.
            for (size_t j = i + gap; j + gap < n && bGreater(e[j], e[j + gap], mode); j += gap) std::swap(e[j], e[j + gap]);
            for (size_t j = i; j >= gap && bGreater(e[j - gap], e[j], mode); j -= gap) std::swap(e[j], e[j - gap]);
        }
        // Tested after the pass so that gap 1 still runs; halving 1 gives 1 again, so the loop
        // would not end without it.
        if (gap == 1) break;
        gap = (gap + 1) / 2;
    }
    // The passes above can leave a large table out of order (an entry moved
    // up leaves a smaller one behind it); a stable insertion pass finishes
    // the order and changes nothing where the passes already sorted.
    for (size_t i = 1; i < n; ++i)
        for (size_t j = i; j > 0 && bGreater(e[j - 1], e[j], mode); --j) std::swap(e[j], e[j - 1]);
    vWriteSortFile(t, n, dir);
}

void vMatchVNamesToPods(std::FILE* log, const std::string& dir) {
    vLogTo(log, "Found %d VarNames, %d VNPods\n", static_cast<int>(M.db.vars.size()),
           static_cast<int>(M.pods.vnPods.size()));
    if (!M.db.vars.empty() && !M.pods.vnPods.empty()) {
        const VarNode& t = *M.db.vars.head();
        const VnPodNode& p = *M.pods.vnPods.head();
        vLogTo(log, "Channel=%d/%d Instance=%d/%d\n", static_cast<int>(t.lChannel), static_cast<int>(p.lChannel),
               static_cast<int>(t.lPod), static_cast<int>(lPodNumber(p.uNumber)));
    }
    size_t i = 0;
    for (const VnPodNode& vn : M.pods.vnPods) {
        // A pod without an alias table gets no address form, but i still counts it, so the logged
        // i is the position in vnPods.
        if (VarNode* t = pAliasTable(vn)) vCompileNames(vn, *t, i, log, dir);
        ++i;
    }
}

void vWriteAliasFiles(const std::string& dir, std::FILE*) {
    // The name listing comes first because the register listing re-sorts the tables it reads.
    vListAliases(dir + "/AliasNames.txt", false, dir);
    vListAliases(dir + "/AliasRegs.txt", true, dir);
    vWritePasswords(dir);
}

}  // namespace uff
