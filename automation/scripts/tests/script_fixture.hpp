// A row of a script engine against a test port with the shared point
// database and RTU task on it,
// with a scratch SALTRUNE_ROOT for the script files.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "diag_capture.hpp"
#include "rtu_test_port.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/wire.hpp"
#include "saltrune_test/fake_dbm.hpp"
#include "saltrune_test/fake_rtu_task.hpp"
#include "scripts/rpn_exec.hpp"
#include "scripts/rpn_tokens.hpp"

namespace script_test {

using rtu_test::Bytes;
using rtu_test::words;
using rtu_test::operator+;
using namespace saltrune::automation;

// The first three are queue numbers of the played tasks. They differ, so a test can tell from iQid
// whether a message went to the database, the RTU task or the scan scheduler.
inline constexpr int kDbm = 5;
inline constexpr int kProt = 6;
inline constexpr int kScan = 31;
inline constexpr int kServer = 55;
inline constexpr int kRtu = 7;
inline constexpr int kChan = 3;

// Stack entries and payloads are int32 words, so a REAL32 is compared by its bit pattern: 1.5f is
// 0x3FC00000.
inline int32_t bits(float f) { return std::bit_cast<int32_t>(f); }

// A match on part of a line is enough, so a test can leave out what varies, such as addresses.
inline bool bHas(const std::vector<std::string>& lines, const std::string& s) {
    for (const std::string& l : lines)
        if (l.find(s) != std::string::npos) return true;
    return false;
}

// One point of the played database: its type and value bytes.
struct Point {
    uint32_t uType = saltrune::dbm::PT_SINT32;
    Bytes value;
};

inline Point intPoint(int32_t v, uint32_t t = saltrune::dbm::PT_SINT32) { return {t, words({v})}; }
inline Point realPoint(float f) { return {saltrune::dbm::PT_REAL32, words({bits(f)})}; }
inline Point textPoint(const std::string& s, uint32_t t = saltrune::dbm::PT_STRING32) {
    Bytes b(s.begin(), s.end());
    // The value fills the point's whole size: shorter text is padded with NULs, longer text is
    // cut, and a text of exactly that size has no NUL at all.
    b.resize(t == saltrune::dbm::PT_STRING32 ? 32 : 256, 0);
    return {t, b};
}

class ScriptRow : public ::testing::Test {
protected:
    void SetUp() override {
        vOpenCapturedDiagAll("ReportProc");
        root = std::filesystem::temp_directory_path() /
               ("rpn_" + std::to_string(::getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A directory left by an earlier process with the same id must not add its files to this
        // test.
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root / "usr/saltrune/config");
        std::filesystem::create_directories(root / "tmp/saltrune");
        setenv("SALTRUNE_ROOT", root.c_str(), 1);
        ctx.xExchange.vSetPort(&port);
        ctx.uRowNum = 3;
        // Row 3 times 16, which leaves the low four bits for the diagnostic level.
        ctx.uRowNdx = 48;
        row.lChannel = kChan;
        row.lRtu = kRtu;
        row.lType = 99;
        row.lComms = -1;
        entry.wChan = kChan;
        entry.wRtu = kRtu;
        entry.dbm.vKnow(kDbm);
        entry.prot.vKnow(kProt);
        eng.pStore = &store;
        eng.pCtx = &ctx;
        eng.pRow = &row;
        eng.pState = &st;
        eng.pEntry = &entry;
        // Time stands still until a test moves uNow.
        eng.fnNow = [this] { return uNow; };
        eng.fnShell = [this](const char* s) {
            shellRuns.push_back(s);
            return iShellStatus;
        };
        port.onSend = [this](const rtu_test::RtuTestPort::Sent& s) { vRecord(s); };
        db.vTypedAsDatabase();
        db.vStrictAddresses();
        db.vWriteRefusal(3);
        db.vServeOn(port, kDbm);
        task.vServeOn(port, kProt);
    }
    void TearDown() override {
        unsetenv("SALTRUNE_ROOT");
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }

    // The database and the RTU task answer as theirs do; every write is
    // recorded.
    void vRecord(const rtu_test::RtuTestPort::Sent& s) {
        // Recorded as it is sent, whatever the answer, so refused writes are in the list too.
        if (s.uCmd == CMD_WRITE_DATA && !bSilent) writes.push_back(s);
    }
    void vPoint(int32_t lAddress, const Point& p) { db.vSetPoint(lAddress, p.uType, p.value); }
    // Script reads refused (code 4), writes too (code 3); type queries
    // still answered.
    void vRefuse(bool b) {
        db.vReadsOfType(MT_SCRIPT, b ? ReadRule::Refuse : ReadRule::Answer, 4);
        db.vRefuseWrites(b);
        task.script.vFor(CMD_WRITE_DATA, b ? saltrune_test::Script::Refuse : saltrune_test::Script::Answer, 3);
    }
    // Nothing answered any more.
    void vSilent() {
        bSilent = true;
        port.vOpen(kDbm);
        port.vOpen(kProt);
    }

    // Scans and runs one line; the stack left.
    std::vector<int32_t> run(const std::string& sLine) {
        // The token list, module text and stack are the engine's own, and st is not reset here, so
        // variables, error code and text carry over from one line to the next.
        const int32_t n = lScriptTokens(sLine.c_str(), eng._alTokens, eng._sGlobalString, eng.xScanRow());
        // The preset value shows whether the executor set the flag.
        flag = 0xEE;
        bFloat = lExecuteTokens(eng, n, eng._alTokens, flag) != 0;
        // Only the entries below _lStackNdx count; the words above it may be left from an earlier
        // line.
        return std::vector<int32_t>(eng._alStack, eng._alStack + eng._lStackNdx);
    }
    // The same, with the log lines it wrote.
    std::vector<std::string> runLogged(const std::string& sLine) {
        // The log lines are the return value, so the stack goes into the member.
        return captureDiag("ReportProc", [&] { stack = run(sLine); });
    }

    void vWriteScript(int iNumber, const std::string& sBody) {
        char name[16];
        std::snprintf(name, sizeof name, "bash.%03d", iNumber);
        // Number 5 gives bash.005. Write the file before the first pass that asks for it: the
        // store keeps a loaded text and does not look at the file again.
        std::ofstream(root / "usr/saltrune/config" / name, std::ios::binary) << sBody;
    }

    std::filesystem::path root;
    rtu_test::RtuTestPort port;
    AutomationContext ctx;
    AutomationRow row;
    RowState st;
    RtuEntry entry;
    ScriptStore store;
    ScriptEngine eng;
    using ReadRule = saltrune_test::FakeDbmCore::ReadRule;
    saltrune_test::FakeDbmCore db;
    saltrune_test::FakeRtuTask task;
    std::vector<rtu_test::RtuTestPort::Sent> writes;
    std::vector<std::string> shellRuns;
    std::vector<int32_t> stack;
    int iShellStatus = 0;
    bool bSilent = false;
    uint32_t uNow = 1700000000;
    uint8_t flag = 0;
    bool bFloat = false;
};

}  // namespace script_test
