// RbeRefresher: forces data refreshes on a timetable by re-marking the
// configured RTUs' points pending in the point databases. This file is its
// start-up and the pass loop.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include "refresher.hpp"
#include "refresher_module.hpp"
#include "saltrune/clients/dbm_exchange.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/module.hpp"
#include "saltrune/msqid.hpp"

uint8_t _fReconfigure = 0;
const char* _sVersion = "$Revision: 1.6 $";

using refresher::RtuInfo;

RtuInfo* _pRtuInfo = nullptr;
int32_t _cRtu = 0;
int32_t _iField = 0;          // the RBE class of the next pass
uint8_t _fAllFourRbe = 0;     // classes 0 to 3 in turn
uint32_t _lIntervalSec = 1;   // the pass period
// Bits 1 and 2 are the module's categories; the library reads the whole mask.
uint8_t _abDiagMask[DIAG_MASK_BYTES];

namespace {

constexpr uint8_t DIAG_MASK_START = 0x06;
constexpr long RECORD_PAUSE_MS = 5;
constexpr long IDLE_MS = 33;

class QueueIo final : public refresher::RefresherIo {
public:
    int32_t iFindChannel(int iChannel, const char* sName) override { return MSQID_Find_Channel(iChannel, sName); }
    int iSend(int32_t iQid, const ModuleMessage& m, size_t uLen) override {
        return saltrune::iMsgSend(iQid, &m, uLen);
    }
    ssize_t lRecvAnswer(ModuleMessage& m, int iWaitMs) override {
        return saltrune::xSystemPort().lRecvWithin(_iMyMSQID, &m, MSG_TEXT_MAX, refresher::MT_REFRESH, iWaitMs, false);
    }
    bool bClock(refresher::LocalClock& c) override {
        timeval tv{};
        if (gettimeofday(&tv, nullptr) != 0) return false;
        c.llSeconds = tv.tv_sec;
        c.lMicros = static_cast<int32_t>(tv.tv_usec);
        c.llGmtOff = refresher::llZoneOffset(tv.tv_sec);
        return true;
    }
};

void vSleep(time_t s, long ns) {
    timespec t{s, ns};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

bool bStopping() { return std::atomic_ref<uint8_t>(_fReconfigure).load(std::memory_order_relaxed) != 0; }

// A start-up that cannot go on: a failure, so the root starts it again.
[[noreturn]] void vQuit() {
    saltrune::iQueueRemove(_iMyMSQID);
    std::fflush(nullptr);
    _exit(1);
}

// The configuration after its header: the class word and the RTU table.
void vReadConfig(FILE* fp) {
    std::vector<uint8_t> raw(4 + saltrune::REFRESH_TABLE_BYTES);
    const size_t got = fp ? std::fread(raw.data(), 1, raw.size(), fp) : 0;
    if (fp) std::fclose(fp);
    saltrune::RefreshConfig cfg;
    saltrune::ByteReader r(raw.data(), got);
    if (!cfg.bReadBody(r)) {
        saltrune::ByteReader w(raw.data(), got);
        const uint32_t word = w.u32();
        vVxDiagLog(DIAG_FATAL, "Config file RTU table of %u bytes does not fit its %zu bytes",
                   word & saltrune::REFRESH_TABLE_BYTES, got);
        vQuit();
    }
    const saltrune::RefreshClasses cls = saltrune::xRefreshClasses(cfg.uSelect);
    _iField = cls.iFirst;
    _fAllFourRbe = cls.bAllFour ? 1 : 0;
    _cRtu = static_cast<int32_t>(cfg.records.size());
    vVxDiagLog(DIAG_DISPLAY, "cRtu=%d AllRbe=%d Flags=0x%x", _cRtu, _fAllFourRbe, _iField);
    if (_cRtu == 0) return;
    _pRtuInfo = new (std::nothrow) RtuInfo[static_cast<size_t>(_cRtu)];
    if (!_pRtuInfo) {
        vVxDiagLog(DIAG_FATAL, "Failed allocating RtuInfo table: %m");
        vQuit();
    }
    for (int32_t i = 0; i < _cRtu; ++i) {
        const saltrune::RefreshRecord& rec = cfg.records[static_cast<size_t>(i)];
        _pRtuInfo[i].rec = rec;
        _pRtuInfo[i].vNameQueues();
        vVxDiagLog(DIAG_DISPLAY, "Ch=%d Rtu=%d Secs=%d RbeNdx=%d TimFmr=0x%x TimAddr=%d", rec.wChannel, rec.wRtu,
                   rec.lPeriod, rec.wRbeIndex, rec.wTimeFormat, static_cast<int32_t>(rec.uTimeAddress));
        if (rec.lPeriod < 0)
            vVxDiagLog(DIAG_ERROR, "Rtu=%d interval %d read as %u seconds", rec.wRtu, rec.lPeriod,
                       static_cast<uint32_t>(rec.lPeriod));
        vSleep(0, RECORD_PAUSE_MS * 1000000L);
    }
    _lIntervalSec = refresher::uPassPeriod({_pRtuInfo, static_cast<size_t>(_cRtu)});
}

bool bAsksVersion(int argc, char** argv) {
    return argc >= 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "--help") == 0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5 && !bAsksVersion(argc, argv)) {
        std::printf("usage: RbeRefresher ParentMSQID RbeRefresher? DbgLvl RBEREFR?\n");
        return 0;
    }
    vSleep(0, 3 * 1000000L);
    _abDiagMask[0] = DIAG_MASK_START;
    _pDiagMask = _abDiagMask;
    tzset();

    // Handlers first: a signal that arrives while the parent is still
    // configuring the module is noted and handled as later ones are.
    vInstallRefresherSignals();
    Module_Starter_Use_Signal_Handler(HcpRbeServer_Signal_Handler);
    FILE* fp = nullptr;
    Module_Starter(argc, argv, &fp);
    _sDiagName = argv[4];
    vReadConfig(fp);

    if (saltrune::iStartThread(CheckMessagesLocal, CONTROL_THREAD_STACK) != 0) {
        vVxDiagLog(DIAG_FATAL, "Failed to start background thread.");
        vQuit();
    }

    // Every RTU is served in each pass; the intervals only set its period.
    QueueIo io;
    const std::span<RtuInfo> rtus(_pRtuInfo, static_cast<size_t>(_cRtu));
    while (!bStopping()) {
        vSleep(static_cast<time_t>(_lIntervalSec), 0);
        if (bStopping()) break;
        refresher::Set_Rbe_Flags(rtus, _iField, io, _pMsg, _iMyMSQID);
        _iField = refresher::iNextField(_iField, _fAllFourRbe != 0);
    }
    for (;;) vSleep(0, IDLE_MS * 1000000L);
}
