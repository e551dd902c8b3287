// A pod run world over a scratch SALTRUNE_ROOT for the function tests of
// text files, names and reports: the test port as the point database, one
// RTU, rows run as one-row pods, the file state of those families reset.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "diag_capture.hpp"
#include "fn_textfile.hpp"
#include "pod_test_port.hpp"

namespace pod_test {

using namespace saltrune::pod;
using namespace saltrune::dbm;

inline uint8_t g_abFnMask[512];

class PodFnWorld : public ::testing::Test {
protected:
    PodTestPort port;
    PodRtu* pRtu = nullptr;
    ModuleMessage* pMsg = new ModuleMessage{};
    std::string sRoot;
    uint32_t uNext = 1;

    void SetUp() override {
        vOpenCapturedDiag("PODT");
        _lDiagLevel = DIAG_DUMP;
        std::memset(g_abFnMask, 0xFF, sizeof g_abFnMask);
        _pDiagMask = g_abFnMask;
        vResetPodWorld(port);
        vFlushTextFile();
        vForgetGlobalText();
        pRtu = new PodRtu;
        pRtu->lAddress = kRtu;
        pRtu->wCategory = 16;
        _pRtuList = pRtu;
        char tmpl[] = "/tmp/podfnXXXXXX";
        sRoot = mkdtemp(tmpl);
        setenv("SALTRUNE_ROOT", sRoot.c_str(), 1);
        for (const char* d : {"/usr", "/usr/saltrune", "/usr/saltrune/config", "/usr/saltrune/bin", "/tmp", "/tmp/saltrune"})
            mkdir((sRoot + d).c_str(), 0755);
    }
    void TearDown() override {
        vFlushTextFile();
        vForgetGlobalText();
        vClearPods();
        _pRtuList = nullptr;
        delete pRtu;
        delete pMsg;
        vSetPodPort(nullptr);
        unsetenv("SALTRUNE_ROOT");
        std::error_code e;
        std::filesystem::remove_all(sRoot, e);
    }
    void vWrite(const std::string& sPath, const std::string& sBody) {
        std::ofstream(sRoot + sPath, std::ios::binary) << sBody;
    }
    // Runs one pod of these rows.
    void run(const std::vector<Row>& rows) {
        const uint32_t u = uNext++;
        addPod(u, rows);
        vProcessPod(pRtu, u, pMsg);
    }
    // One row whose source is slot 1 holding a text, result to slot 2.
    void runText(uint8_t fn, const std::string& sSource, int32_t lParam) {
        vPutText(0, "");
        _xStack.fLastType = PT_SINT32;
        std::snprintf(_xStack.aSStack[1], TEXT_SIZE, "%s", sSource.c_str());
        _xStack.abLastType[1] = PT_STRING256;
        run({row(-1, fn, lParam, -2, PT_STRING256)});
    }
    void runInt(uint8_t fn, int32_t lSource, int32_t lParam, int32_t lDst = -2, uint8_t cast = PT_STRING256) {
        _xStack.alStack[1] = lSource;
        _xStack.abLastType[1] = PT_SINT32;
        run({row(-1, fn, lParam, lDst, cast)});
    }
    std::string sSlot(int i) const { return _xStack.aSStack[i]; }
    int32_t lSlot(int i) const { return _xStack.alStack[i]; }
    std::string sFile(const std::string& sPath) const {
        std::ifstream f(sRoot + sPath, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    static bool bHas(const std::vector<std::string>& lines, const std::string& s) {
        for (const std::string& l : lines)
            if (l.find(s) != std::string::npos) return true;
        return false;
    }
};

}  // namespace pod_test
