// The Prot family's link tables: each circuit reaches the transport its
// program described for it, and a circuit without one fails as it always
// has (no network sender: invalid; no own sender: data error).
#include <gtest/gtest.h>

#include <string>

#include "prot.hpp"
#include "test_support.hpp"

namespace {

// Swaps the global protocol description for a test table and records which hooks the send, receive
// and pass routines reach. The stubs append a word to this string, so one comparison covers which
// hooks ran, how often and in what order. One table has all five stubs, the other none. The rows
// share a control block but get a new RTU each.
std::string g_sCalled;

// The comma operator appends first and then yields the step result. The stubs return different
// codes, so a result can be traced to the hook or to the caller's own fallback.
int iNetSend(prot::ProtControlBlock&, master::RtuNode*, const uint8_t*, size_t) { return g_sCalled += "netsend ", 0; }
int iNetRecv(prot::ProtControlBlock&, master::RtuNode*) { return g_sCalled += "netrecv ", prot::STEP_TIMEOUT; }
int iSerialRecv(prot::ProtControlBlock&, master::RtuNode*) { return g_sCalled += "comrecv ", prot::STEP_TIMEOUT; }
int iOwnSend(prot::ProtControlBlock&, master::RtuNode*, const uint8_t*, size_t) { return g_sCalled += "ownsend ", 0; }
int iOwnPassEnd(prot::ProtControlBlock&, master::RtuNode*) { return g_sCalled += "ownpass ", prot::STEP_DATA; }

const prot::ProtProtocol kHooked = {.sStarted = "",
                                    .iNetSend = iNetSend,
                                    .iNetRecv = iNetRecv,
                                    .iSerialRecv = iSerialRecv,
                                    .iOwnSend = iOwnSend,
                                    .iOwnPassEnd = iOwnPassEnd};
// Names no transport hook, so the routines must fall back to their own error codes.
const prot::ProtProtocol kBare = {.sStarted = ""};

// The member initializer saves the old pointer before the constructor body replaces it, and the
// destructor puts it back even when an assertion leaves the test early. The pointer is kept, not a
// copy, so the table must outlive the scope.
struct ProtocolScope {
    const prot::ProtProtocol* pWas = prot::_pProtocol;
    explicit ProtocolScope(const prot::ProtProtocol& p) { prot::_pProtocol = &p; }
    ~ProtocolScope() { prot::_pProtocol = pWas; }
};

// Circuit 7 is neither network nor serial and so goes to the program's own hooks. There is no own
// receive hook: receiving on it gives STEP_INVALID and leaves no word, which is why that row
// expects "ownsend ownpass " alone.
TEST(ProtLinks, EachCircuitReachesItsProgramsTransport) {
    struct Case {
        const char* name;
        const prot::ProtProtocol* proto;
        int32_t circuit;
        bool bSend;  // the serial sender needs a port: not driven here
        int sendWant;
        int recvWant;
        bool bPass;
        int passWant;
        const char* called;
    } cases[] = {
        {"network", &kHooked, master::CIRCUIT_TCP, true, 0, prot::STEP_TIMEOUT, true, prot::STEP_INVALID,
         "netsend netrecv "},
        {"own circuit", &kHooked, 7, true, 0, prot::STEP_INVALID, true, prot::STEP_DATA, "ownsend ownpass "},
        {"serial", &kHooked, master::CIRCUIT_SERIAL, false, 0, prot::STEP_TIMEOUT, false, 0, "comrecv "},
        {"network, no sender", &kBare, master::CIRCUIT_TCP, true, prot::STEP_INVALID, prot::STEP_INVALID, true,
         prot::STEP_INVALID, ""},
        {"own circuit, no sender", &kBare, 7, true, prot::STEP_DATA, prot::STEP_INVALID, true, prot::STEP_INVALID, ""},
    };
    prot::ProtControlBlock* c = prot::pNewControl();
    ASSERT_NE(c, nullptr);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const ProtocolScope scope(*k.proto);
        fins_test::Rtu r(1);
        r.node.lCircuitType = k.circuit;
        // Without this the words of the previous row would still stand in front.
        g_sCalled.clear();
        const uint8_t frame[] = {0x01, 0x02};
        if (k.bSend) {
            EXPECT_EQ(prot::iSendMsgQuiet(*c, &r.node, frame, sizeof frame), k.sendWant);
        }
        // Runs in all rows, whereas the send and the pass depend on the row's flags.
        EXPECT_EQ(prot::iProtRecv(*c, &r.node, -1), k.recvWant);
        if (k.bPass) {
            EXPECT_EQ(prot::iRecvPass(*c, &r.node), k.passWant);
        }
        EXPECT_EQ(g_sCalled, k.called);
    }
    prot::vFreeControl(c);
}

}  // namespace
