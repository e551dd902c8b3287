// libFuzzer target: the Modbus master's reply path for every circuit kind.
// A fake lower layer hands the receiver the input's bytes in pieces (no
// socket, no device, no time passes); the frame the receiver gives is taken
// as the reply to the poll record and converted into point values. The
// point database is the master's own queue: each message it sends comes
// straight back, so every database exchange ends at once.
//
// Input: byte 0 the circuit kind (serial RTU, serial ASCII, TCP RTU frames,
// TCP MBAP, Modbus Plus), bytes 1-16 the poll record, then pieces of one
// length byte and that many bytes each (length 0: a wait that brings
// nothing).
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>
#include <vector>

#include "master.hpp"
#include "modbus.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"
#include "saltrune/msqid.hpp"
#include "saltrune/files/rtu_config.hpp"
#include "skeleton.hpp"

uint8_t _fReconfigure = 0;

namespace master::poll {
bool bPollTarget(uint32_t uRegister, uint8_t bFormat, uint8_t& bFunction, uint16_t& uStart);
int iTakeReply(RtuNode* pRtu, int iIndex, int iLen);
extern int32_t lDbmAnswerMs;
}  // namespace master::poll

namespace {

using master::RtuNode;

// The pieces of the input, handed out one wait at a time.
struct Line {
    std::vector<std::vector<uint8_t>> pieces;
    size_t uPiece = 0;   // the piece that is visible
    size_t uOff = 0;     // read so far of it
    bool bStarted = false;
} g_line;

int iWait(int, int) {
    Line& l = g_line;
    if (l.bStarted && l.uPiece < l.pieces.size() && l.uOff < l.pieces[l.uPiece].size()) return 1;
    if (l.bStarted) ++l.uPiece;
    l.bStarted = true;
    l.uOff = 0;
    if (l.uPiece >= l.pieces.size()) return 0;
    return l.pieces[l.uPiece].empty() ? 0 : 1;
}
ssize_t lRead(int, uint8_t* p, size_t n) {
    Line& l = g_line;
    if (!l.bStarted || l.uPiece >= l.pieces.size() || l.uOff >= l.pieces[l.uPiece].size()) {
        errno = EAGAIN;
        return -1;
    }
    const std::vector<uint8_t>& v = l.pieces[l.uPiece];
    const size_t k = std::min(n, v.size() - l.uOff);
    std::memcpy(p, v.data() + l.uOff, k);
    l.uOff += k;
    return static_cast<ssize_t>(k);
}
void vPause(int) {}
const master::LineIo kFakeIo = {iWait, lRead, vPause};

ModuleMessage g_msg;
ModuleMessage g_trig;
uint8_t g_abFrame[master::FRAME_HEAD_ROOM + master::FRAME_SIZE];
int g_iOwn = -1;

void vRemoveQueue() {
    if (g_iOwn >= 0) msgctl(g_iOwn, IPC_RMID, nullptr);
}

// Whatever the database messages left on the own queue.
void vDrain() {
    ModuleMessage m;
    while (msgrcv(g_iOwn, &m, MSG_TEXT_MAX, 0, IPC_NOWAIT | MSG_NOERROR) >= 0) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    _lDiagLevel = 2;
    vVxDiagSet(2);
    _pDiagMask = master::_abDiagMask;
    g_iOwn = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    if (g_iOwn < 0) std::abort();
    std::atexit(vRemoveQueue);
    _iMyMSQID = g_iOwn;
    _pMsg = &g_msg;
    master::_pTrig = &g_trig;
    master::_pBfr = g_abFrame + master::FRAME_HEAD_ROOM;
    master::poll::lDbmAnswerMs = 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 + 16) return 0;
    const uint8_t bKind = data[0] % 5;
    uint8_t abRecord[16];
    std::memcpy(abRecord, data + 1, sizeof abRecord);

    g_line = Line{};
    for (size_t i = 17; i < size;) {
        const size_t n = std::min<size_t>(data[i], size - i - 1);
        g_line.pieces.emplace_back(data + i + 1, data + i + 1 + n);
        i += 1 + n;
    }

    master::RtuNode node;
    master::ModbusState st;
    st.wTransaction = 1;
    node.lAddress = 7;
    node.params.lTries = 1;
    node.params.lTimeout = 300;
    node.pCircuit = &node.circuitStore;
    node.pState = &st;
    node.pIo = &kFakeIo;
    node.pEngine = &master::kModbusEngine;
    node.pPolls = abRecord;
    node.params.lPollBytes = sizeof abRecord;
    node.iHandle = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // closed by a link that drops it
    switch (bKind) {
    case 0:
    case 1:
        node.lCircuitType = master::CIRCUIT_SERIAL;
        node.pLink = &master::kSerialLink;
        node.params.uFlags = bKind == 1 ? master::RTUF_ASCII : 0;
        break;
    case 2:
    case 3:
        node.lCircuitType = master::CIRCUIT_TCP;
        node.pLink = &master::kTcpLink;
        node.params.uFlags = bKind == 3 ? master::RTUF_MBAP : 0;
        break;
    default:
        node.lCircuitType = master::CIRCUIT_MBPLUS;
        node.pLink = &master::kMbPlusLink;
        break;
    }
    saltrune::ByteReader r(abRecord, sizeof abRecord);
    saltrune::rtucfg::ModbusPollRecord rec;
    rec.bRead(r);
    uint8_t bFunction = 3;
    uint16_t uStart = 0;
    master::poll::bPollTarget(rec.uRegister, rec.bFormat, bFunction, uStart);
    node.bLastFunction = rec.iCount < 0 ? (rec.uRegister > 40000 ? 16 : 15) : bFunction;

    // The poll request of index 1 as the request loop leaves it; the
    // database is the own queue.
    std::memset(&g_msg, 0, 64);
    g_msg.lType = MT_REQUEST;
    g_msg.uCmd = CMD_POLL | MSG_REPLY;
    g_msg.iReplyId = g_iOwn;
    saltrune::ByteWriter w(g_msg.abData, 8);
    w.u16(7);
    w.u16(1);
    w.i32(g_iOwn);
    master::_iDbmMSQID = g_iOwn;
    master::_iGdbmMSQID = g_iOwn;
    master::_f64BitData = 0;
    master::vForgetRtdbTypes();

    const int iLen = master::iRecvMsg(&node);
    (void)master::poll::iTakeReply(&node, 0, iLen);
    vDrain();
    if (node.iHandle >= 0) ::close(node.iHandle);
    return 0;
}
