// Plc2Poller: the PLC-2 and PCCC master of one channel over DF1 lines, DH+
// and CSP on TCP, with unsolicited writes and the spy.
#include <cstdint>

#include "df1.hpp"
#include "master.hpp"
#include "plc2.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/module.hpp"

uint8_t _fReconfigure = 0;
// Version 1 reads the compiler's RtuConfigFile revision 1.
const char* _sVersion = "$Revision: 1.1 $";

namespace {

bool bRawOrSpy(master::RtuNode* p, size_t uIndex0) {
    df1p::PollRec r;
    return plc2::bSpyRtu(p) || (df1p::bPollRecAt(p, uIndex0, r) && r.bKind == plc2::dc::KIND_UNSOLICITED);
}

int iRecvOwn(master::RtuNode* p, size_t uIndex0) {
    if (plc2::bSpyRtu(p)) {
        const int n = plc2::iProtPollSpy(p, uIndex0);
        // A capture answered another master's request: its TNS is not ours.
        if (n >= 6 && (master::_pBfr[4] | (master::_pBfr[5] << 8)) != df1fam::_uTransactionNumber) {
            vVxDiagLog(df1fam::uDiag(p, DIAG_DISPLAY), "Transaction number mismatch in response");
            master::_pBfr[4] = static_cast<uint8_t>(df1fam::_uTransactionNumber);
            master::_pBfr[5] = static_cast<uint8_t>(df1fam::_uTransactionNumber >> 8);
        }
        return n;
    }
    df1p::PollRec r;
    if (p->lCircuitType == master::CIRCUIT_SERIAL && df1p::bPollRecAt(p, uIndex0, r) &&
        r.bKind == plc2::dc::KIND_UNSOLICITED)
        return plc2::iDF1RecvEnq(p);
    return df1p::NOT_OWN;
}

master::MasterEngine xPlc2Engine() {
    master::MasterEngine e = df1p::xEngineFor(df1p::Program::Plc2);
    e.file.bReadTail = plc2::bReadSpyTail;
    return e;
}

}  // namespace

namespace df1p {
const master::MasterEngine kPlc2Engine = xPlc2Engine();
}

int main(int argc, char** argv) {
    df1p::g_program = df1p::Program::Plc2;
    df1p::g_plc2Hooks.bSkipIdentify = bRawOrSpy;
    df1p::g_plc2Hooks.iSendOwnPoll = plc2::iSendRawPoll;
    df1p::g_plc2Hooks.iRecvOwn = iRecvOwn;
    df1p::g_plc2Hooks.iUnsolicited = plc2::iMapUnsolicited;
    df1p::g_plc2Hooks.bLineTake = plc2::bSpyLineTake;
    df1p::g_plc2Hooks.vLineGive = plc2::vSpyLineGive;
    master::vMasterMain(argc, argv, df1p::kPlc2Engine);
}
