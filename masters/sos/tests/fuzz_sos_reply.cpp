// libFuzzer target of SosPoller's outside input: the RTU file with its
// command table, and the device's replies to a poll (command-table passes,
// byte-count check, one report segment) and to a whole report upload and
// template download, on the serial and the MBAP link. The link is a fake
// that hands out the input's pieces; the point database is the master's
// own queue, so every database exchange ends at once.
//
// Input: byte 0 the mode (bit 0-1: 0 RTU file, 1 poll reply, 2 report
// upload, 3 template download; bit 2: MBAP framing), then for mode 0 the
// whole file; otherwise bytes 1-16 a poll record, 17-34 a command record,
// then pieces of one length byte and that many bytes each.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>
#include <vector>

#include "master.hpp"
#include "modbus.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"
#include "saltrune/files/rtu_config.hpp"
#include "skeleton.hpp"
#include "sos.hpp"

uint8_t _fReconfigure = 0;
const char* _sVersion = "$Revision: 1.1 $";

namespace {

using master::RtuNode;

std::vector<std::vector<uint8_t>> g_pieces;
size_t g_uNext = 0;

int iSend(RtuNode*, int) { return 0; }
int iRecv(RtuNode*) {
    if (g_uNext >= g_pieces.size()) return master::RECV_NO_REPLY;
    const std::vector<uint8_t>& v = g_pieces[g_uNext++];
    if (v.empty()) return master::RECV_NO_REPLY;
    const size_t n = v.size() < master::FRAME_SIZE ? v.size() : master::FRAME_SIZE;
    std::memcpy(master::_pBfr, v.data(), n);
    return static_cast<int>(n);
}
void vClose(RtuNode*) {}
const master::LinkOps kFake = {iSend, iRecv, iRecv, vClose};

ModuleMessage g_msg;
ModuleMessage g_trig;
uint8_t g_abFrame[master::FRAME_HEAD_ROOM + master::FRAME_SIZE];
int g_iOwn = -1;
std::string g_sRoot;

void vInit() {
    if (g_iOwn >= 0) return;
    g_iOwn = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    _iMyMSQID = g_iOwn;
    _pMsg = &g_msg;
    master::_pTrig = &g_trig;
    master::_pBfr = g_abFrame + master::FRAME_HEAD_ROOM;
    master::_lDbmAnswerMs = 1;
    _lDiagLevel = 2;
    _uVersion = 1;
    _uRevision = 1;
    char tmpl[] = "/tmp/fuzz-sos-XXXXXX";
    if (const char* d = mkdtemp(tmpl)) g_sRoot = d;
    setenv("SALTRUNE_ROOT", g_sRoot.c_str(), 1);
    for (const char* sub : {"/tmp", "/tmp/saltrune", "/usr", "/usr/saltrune", "/usr/saltrune/templates",
                            "/usr/saltrune/config", "/usr/saltrune/config/Channel01"})
        mkdir((g_sRoot + sub).c_str(), 0700);
    if (std::FILE* f = std::fopen((g_sRoot + "/usr/saltrune/config/Channel01/Tags00007.1.cfg").c_str(), "w")) {
        std::fputs("00123,Report,9\n", f);
        std::fclose(f);
    }
    if (std::FILE* f = std::fopen((g_sRoot + "/usr/saltrune/templates/t.txt").c_str(), "w")) {
        for (int i = 0; i < 300; ++i) std::fputc('a' + i % 26, f);
        std::fclose(f);
    }
    master::sos::_lChanNumb = 1;
    std::atexit([] {
        msgctl(g_iOwn, IPC_RMID, nullptr);
        if (!g_sRoot.empty()) std::filesystem::remove_all(g_sRoot);
    });
}

void vLoadFile(const uint8_t* p, size_t n) {
    const std::string sPath = g_sRoot + "/rtu.cfg";
    std::FILE* f = std::fopen(sPath.c_str(), "wb");
    if (!f) return;
    std::fwrite(p, 1, n, f);
    std::fclose(f);
    master::iConfigureRtu(master::sos::kSosEngine, sPath.c_str());
    master::vFreeRtuList();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* p, size_t n) {
    vInit();
    if (n < 1) return 0;
    const int iMode = p[0] & 3;
    if (iMode == 0) {
        vLoadFile(p + 1, n - 1);
        return 0;
    }
    if (n < 35) return 0;
    std::vector<uint8_t> poll(p + 1, p + 17), cmd(p + 17, p + 35);
    g_pieces.clear();
    g_uNext = 0;
    for (size_t i = 35; i < n;) {
        const size_t k = p[i++];
        const size_t take = k < n - i ? k : n - i;
        g_pieces.emplace_back(p + i, p + i + take);
        i += take;
    }
    master::RtuNode rtu;
    rtu.lAddress = 7;
    rtu.params.lTries = 2;
    rtu.params.uFlags = (p[0] & 4) ? saltrune::rtucfg::RTUF_MBAP : saltrune::rtucfg::RTUF_EXACT_LENGTH;
    rtu.lCircuitType = (p[0] & 4) ? master::CIRCUIT_TCP : master::CIRCUIT_SERIAL;
    rtu.pCircuit = &rtu.circuitStore;
    rtu.pEngine = &master::sos::kSosEngine;
    rtu.pLink = &kFake;
    rtu.pPolls = poll.data();
    rtu.params.lPollBytes = 16;
    rtu.pCmds = cmd.data();
    rtu.params.lCmdBytes = 18;
    rtu.pState = master::sos::kSosEngine.calls.pNewState(&rtu);
    // The point database is the own queue: every request comes back as its answer.
    master::_iDbmMSQID = g_iOwn;

    std::memset(&g_msg, 0, 64);
    g_msg.lType = 2000;
    const uint16_t wRtu = 7, wPoll = 1;
    if (iMode == 3) {
        g_msg.uCmd = CMD_WRITE_DATA;
        int32_t lA = 0, lN = 1;
        std::memcpy(&lA, poll.data() + 8, 4);
        std::memcpy(g_msg.abData + 4, &lA, 4);
        std::memcpy(g_msg.abData + 8, &lN, 4);
        std::memcpy(g_msg.abData + 12, "t.txt", 6);
        std::memcpy(g_msg.abData, &wRtu, 2);
        master::sos::kSosEngine.calls.iWrite(&rtu);
    } else {
        if (iMode == 2) poll[4] = 0x41;
        g_msg.uCmd = CMD_POLL;
        std::memcpy(g_msg.abData, &wRtu, 2);
        std::memcpy(g_msg.abData + 2, &wPoll, 2);
        std::memcpy(g_msg.abData + 4, &g_iOwn, 4);
        master::sos::kSosEngine.calls.iPoll(&rtu);
    }
    // Nothing may stay on the own queue for the next run.
    ModuleMessage m;
    while (msgrcv(g_iOwn, &m, MSG_TEXT_MAX, 0, MSG_NOERROR | IPC_NOWAIT) >= 0) {
    }
    master::sos::kSosEngine.calls.vFreeState(rtu.pState);
    rtu.pState = nullptr;
    return 0;
}
