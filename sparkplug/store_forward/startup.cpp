// Start-up: the configuration as the compiler writes it, the watched
// process, and per RTU its queues, name, tag names and channel name.
#include <cstdio>
#include <cstring>

#include "saltrune/clients/control_client.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/sys_path.hpp"
#include "store_forward.hpp"

namespace snf {

namespace {
// A field filled to its last byte has no terminator, so the length stops at n.
std::string sFixedText(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }
}  // namespace

// The initializers of port_ and utf_ use io and _iMyMSQID, and x_ takes the address of port_, so
// the declaration order in the class matters. _pMsg is one message buffer shared by the exchanges:
// a reply has to be used before the next request is built.
StoreAndForward::StoreAndForward(PublisherIo& io_, SnfExtraIo& extra_, int32_t iOwnQid)
    : io(io_), extra(extra_), _iMyMSQID(iOwnQid), _pMsg(std::make_unique<ModuleMessage>()) {}

std::string StoreAndForward::sPath(std::string_view sAbsolute) const { return saltrune::sSysPath(sAbsolute); }

uint32_t StoreAndForward::uNowSeconds() const { return static_cast<uint32_t>(io.tvNow().tv_sec); }

// The start-up steps test bEnded after an exchange and return early, so the work stops even when
// io.vEnd returns.
void StoreAndForward::vEndProcess(int iStatus) {
    if (bEnded) return;
    bEnded = true;
    io.vEnd(iStatus);
}

// Reads the record into cfg, then the RTU pairs behind it from the same reader, and rebuilds rtus,
// sMonitor, watch and bUseMs. vSetUp relies on these, so it has to come afterwards. Only an
// unreadable record is refused; a damaged RTU list is logged and used as far as it goes.
int StoreAndForward::iConfigure(std::span<const uint8_t> body) {
    saltrune::ByteReader r(body);
    std::vector<RbeRtuPair> pairs;
    if (!cfg.bRead(r)) {
        vVxDiagLog(DIAG_FATAL, "Error reading %d byte Configuration", static_cast<int>(StoreForwardRecord::SIZE + 2));
        return -1;
    }
    if (!saltrune::bReadRtuPairs(r, pairs)) {
        // The RTU list is cut or odd: the whole pairs that are there still count.
        vVxDiagLog(DIAG_ERROR, "ERROR: RTU list of %d bytes does not hold its count", static_cast<int>(r.uLeft()));
        // A fresh reader steps over the record again, because the first one has already moved into
        // the list.
        saltrune::ByteReader again(body);
        StoreForwardRecord skip;
        skip.bRead(again);
        const uint16_t words = again.u16();
        // The count is in words, two to a pair: a count of 7 gives 3 pairs, and fewer when the
        // body ends sooner.
        for (size_t k = 0; k < words / 2u && again.uLeft() >= RbeRtuPair::SIZE; ++k) {
            RbeRtuPair p;
            p.bRead(again);
            pairs.push_back(p);
        }
    }
    rtus.clear();
    for (const RbeRtuPair& p : pairs) {
        SnfRtu e;
        e.uChan = p.wChannel;
        e.uRtu = p.wRtu;
        rtus.push_back(std::move(e));
    }
    sMonitor = sMonitorName(sFixedText(cfg.acProcess, sizeof cfg.acProcess), sizeof cfg.acProcess);
    watch = xWatchRule(sMonitor);
    bUseMs = cfg.uPacingSec == 0;
    vVxDiagLog(DIAG_STATUS, "j=%d, Mode=%d Pace=%d URL,Topic", static_cast<int>(StoreForwardRecord::SIZE + 2),
               cfg.wOperationMode, static_cast<int>(cfg.uPacingSec));
    vVxDiagLog(DIAG_STATUS, "<%s> {%d} %d RTU in RBE List", sMonitor.c_str(), cfg.wRbeFlags,
               static_cast<int>(rtus.size()));
    return 0;
}

// For a Process watch the monitored name is tried first, and the fallback only when that has no
// queue. If neither is found, iWatchedQid is negative and sWatchedName still holds the monitored
// name for the log.
void StoreAndForward::vFindWatched() {
    iWatchedQid = -1;
    sWatchedName.clear();
    if (watch.eWatch != Watch::Process) return;
    iWatchedQid = io.iFindRoot(sMonitor.c_str());
    sWatchedName = sMonitor;
    if (iWatchedQid < 0 && !watch.sFallback.empty()) {
        iWatchedQid = io.iFindRoot(watch.sFallback.c_str());
        if (iWatchedQid >= 0) {
            sWatchedName = watch.sFallback;
            vVxDiagLog(DIAG_STATUS, "Found %s MSQID=%d", watch.sFallback.c_str(), iWatchedQid);
        }
    }
}

void StoreAndForward::vFetchChannelName(uint16_t uChan) {
    // A name already known is kept, so RTUs sharing a channel ask once. After a failure the slot
    // is still empty, and the next RTU of that channel asks again.
    if (uChan >= CHANNELS || !asChanNames[uChan].empty()) return;
    char sName[16];
    std::snprintf(sName, sizeof sName, "Channel%02u", uChan);
    const int32_t q = io.iFindRoot(sName);
    if (q < 0) {
        vVxDiagLog(DIAG_STATUS, "ERROR: Could not find MSQID for %s", sName);
        return;
    }
    ModuleMessage& m = *_pMsg;
    m = ModuleMessage{};
    saltrune::control::uCfgNameRequest(m, MT_CONTROL, -1);  // the module's own: no word
    bool bSendFailed = false;
    const ssize_t n = lExchange(q, m, MSG_LEN_BASE, MT_CONTROL, sName, &bSendFailed);
    if (bEnded) return;
    if (bSendFailed) {
        vVxDiagLog(DIAG_STATUS, "ERROR: Could not send to %s", sName);
    } else if (n < 16) {
        vVxDiagLog(DIAG_STATUS, "ERROR: Could not msgrcv from %s", sName);
    } else if (saltrune::bRefused(m)) {
        vVxDiagLog(DIAG_STATUS, "ERROR: Got Error %d from to %s", m.received(static_cast<size_t>(n)).i32(), sName);
    } else {
        saltrune::ByteReader rn = m.received(static_cast<size_t>(n));
        std::string s(rn.sCString());
        // Without a string end in the reply, all the received payload bytes are taken as the name.
        if (!rn.bOk()) s.assign(reinterpret_cast<const char*>(m.abData), ModuleMessage::uHave(static_cast<size_t>(n)));
        s = s.substr(0, CHAN_NAME_KEPT);
        // The name goes into the day file's path, so "Pump House 2" is kept as "Pump_House_2".
        for (char& c : s)
            if (c == ' ') c = '_';
        asChanNames[uChan] = s;
        vVxDiagLog(DIAG_STATUS, "ChanName-%d = <%s>", uChan, s.c_str());
    }
}

// Looks up the RTU's queues and asks its protocol task for the name. A missing queue, name or tag
// file does not stop the set-up; only an ended process makes it return early.
void StoreAndForward::vSetUpRtu(SnfRtu& e) {
    char sTask[24];
    std::snprintf(sTask, sizeof sTask, "Rtu%05u", e.uRtu);
    e.iProtQid = io.iFindChannel(e.uChan, sTask);
    if (e.iProtQid >= 0) {
        ModuleMessage& m = *_pMsg;
        m = ModuleMessage{};
        const size_t uSend = saltrune::control::uCfgNameRequest(m, MT_CONTROL, -1, e.uRtu);
        const ssize_t n = lExchange(e.iProtQid, m, uSend, MT_CONTROL, sTask);
        if (bEnded) return;
        if (n > static_cast<ssize_t>(MSG_LEN_BASE) && !saltrune::bRefused(m)) {
            const size_t have = ModuleMessage::uHave(static_cast<size_t>(n));
            const char* p = reinterpret_cast<const char*>(m.abData);
            e.sName.assign(p, strnlen(p, have < RTU_NAME_KEPT ? have : RTU_NAME_KEPT));
        }
    }
    e.iScanQid = io.iFindChannel(e.uChan, "SCAN");
    // The look-up is kept for later and captures this, so the module object must stay in place
    // while its RTUs are in use. It does not capture e, so it does not depend on where the entry
    // lies.
    e.dbm = saltrune::QueueRef(e.uChan, "DBM", [this](int iChannel, const char* sName) {
        return io.iFindChannel(iChannel, sName);
    });
    e.dbm.iQid();
    vVxDiagLog(DIAG_STATUS, "%s Prot=%d Scan=%d Dbm=%d [%s]", sTask, e.iProtQid, e.iScanQid, e.dbm.iKnown(),
               e.sName.c_str());
    std::string text;
    if (io.bReadText(saltrune::sTagFilePath(e.uChan, e.uRtu), text, TAG_FILE_MAX) && text.size() >= TAG_TEXT_MIN) {
        // Text behind a NUL byte is dropped; with none, find gives npos and substr keeps it all.
        e.tags.vSetText(text.substr(0, text.find('\0')));
        vVxDiagLog(DIAG_STATUS, "Allocated %d/%d for TagNames %d/%d", static_cast<int>(text.size() + 1),
                   static_cast<int>(text.size()), e.uChan, e.uRtu);
    }
    vFetchChannelName(e.uChan);
}

// Needs the results of iConfigure. Only a Process watch is looked up here; the other kinds are
// just logged.
void StoreAndForward::vSetUp(const StartArgs& args) {
    sService = args.sService;
    switch (watch.eWatch) {
    case Watch::Nothing: vVxDiagLog(DIAG_STATUS, "Not monitoring for any Process or Port"); break;
    case Watch::Port: vVxDiagLog(DIAG_STATUS, "Monitoring Port %d", cfg.wPort); break;
    case Watch::Process:
        vFindWatched();
        vVxDiagLog(DIAG_STATUS, "Monitoring <%s> @ %d", sWatchedName.c_str(), iWatchedQid);
        break;
    default: vVxDiagLog(DIAG_STATUS, "Monitoring <%s> @ %d", sMonitor.c_str(), -1); break;
    }
    for (SnfRtu& e : rtus) {
        vSetUpRtu(e);
        if (bEnded) return;
    }
}

}  // namespace snf
