// CMD_CONFIGURE: one RTU file becomes one RtuNode at the end of the list.
// The frame and the circuit record go through the shared record readers;
// the program's parameter block through its engine's reader.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "master.hpp"
#include "saltrune/files/config_header.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"
#include "saltrune/files/rtu_circuit.hpp"
#include "saltrune/files/rtu_config.hpp"
#include "saltrune/wire.hpp"
#include "skeleton.hpp"

namespace master {

namespace {

namespace rc = saltrune::rtucfg;

// The one code for whatever makes iConfigureRtu refuse a file; the log lines tell the cause apart.
constexpr int kConfigError = ERR_DEVICE;
// An RTU file is a few hundred bytes; a poll table of 65536 records is far
// beyond anything the compiler writes.
constexpr size_t kFileMax = 1u << 20;
// The frame's three words that open every parameter block.
constexpr size_t kFrameWords = rc::RtuFrame::SIZE - 4 - rc::RTU_NAME_SIZE;

// A short read means the end or an error, and ferror tells which. A file whose size is a multiple
// of 4096 takes one more read that returns 0. The limit is tested after the chunk is added, so a
// file of exactly kFileMax bytes still passes.
bool bReadWhole(std::FILE* fp, std::vector<uint8_t>& out) {
    uint8_t chunk[4096];
    for (;;) {
        const size_t n = std::fread(chunk, 1, sizeof chunk, fp);
        if (n) out.insert(out.end(), chunk, chunk + n);
        if (out.size() > kFileMax) return false;
        if (n < sizeof chunk) return !std::ferror(fp);
    }
}

const CircuitChoice* pChoice(const MasterEngine& e, int32_t lType) {
    for (const CircuitChoice& c : e.file.circuits)
        if (c.lType == lType) return &c;
    return nullptr;
}

// The circuit record of the kinds the skeleton knows, read into the node;
// other kinds stay raw for their engine. False when the record does not fit
// its kind.
bool bReadCircuit(RtuNode* p, const CircuitChoice& c, const uint8_t* pRec, size_t uBytes) {
    // The CIR_L_ lengths count 4 bytes that are not part of pRec, hence the "- 4" in the cases
    // below.
    saltrune::ByteReader r(pRec, uBytes);
    switch (c.lType) {
    case CIRCUIT_SERIAL:
        // With a tail the engine reads what lies behind the plain record.
        return (uBytes == saltrune::CIR_L_SERIAL - 4 || (c.bSerialTail && uBytes > saltrune::CIR_L_SERIAL - 4)) &&
               p->serial.bRead(r) && (c.bSerialTail || r.uLeft() == 0);
    case CIRCUIT_MBPLUS:
        return uBytes == saltrune::CIR_L_MBPLUS - 4 && p->mbplus.bRead(r) && r.uLeft() == 0;
    case CIRCUIT_TCP: {
        // Key, idle seconds, table bytes, then at least one whole address;
        // behind the table at most the slot tail, where the engine takes it.
        if (!p->tcp.bRead(r, uBytes) || p->tcp.addresses.empty()) return false;
        const size_t uTable = p->tcp.addresses.size() * saltrune::CIR_TCP_ADDRESS;
        // Head and whole addresses were read out of these uBytes, so the difference is what lies
        // behind the table.
        const size_t uBehind = uBytes - saltrune::CIR_TCP_HEAD - uTable;
        if (uBehind == 0) return true;
        return c.bTcpTail && uBehind == saltrune::CIR_EIP_TAIL;
    }
    default:
        return true;
    }
}

void vAppend(RtuNode* p) {
    ::RtuNode** pp = &::_pRtuList;
    // Positions count from 1, which keeps category 0 free for "none": the first RTU gets code 16,
    // the third 48. Position 4095 gives 65520, the last multiple of 16 that fits the 16-bit field.
    int32_t pos = 1;
    while (*pp) {
        pp = &(*pp)->pNext;
        ++pos;
    }
    // Categories above 4095 do not exist: such an RTU logs under the level alone.
    p->wDiagCategory = pos < static_cast<int32_t>(DIAG_CATEGORIES) ? static_cast<uint16_t>(pos * 16) : 0;
    if (p->wDiagCategory) vSetCategoryBit(p->wDiagCategory, true);
    *pp = p;  // last, so that the control thread only ever sees whole nodes
    ++_cRtu;
}

// The engine releases its state first, while the node and its block still exist. Parameters,
// circuit record, polls and commands all lie in pBlock and go with that one delete.
void vFreeNode(RtuNode* p) {
    if (p->pState && p->pEngine && p->pEngine->calls.vFreeState) p->pEngine->calls.vFreeState(p->pState);
    delete[] p->pBlock;
    delete p;
}

}  // namespace

// The RTU's diagnostic code (category * 16) names its bit; 0 is none.
void vSetCategoryBit(uint16_t wCategory, bool bOn) { vDiagCategorySet(wCategory / 16u, bOn); }

// Code 48 asks for bit 3; code 0 is answered false without a lookup.
bool bCategoryBit(uint16_t wCategory) { return wCategory != 0 && bDiagCategoryOn(wCategory / 16u); }

// Reads the whole file into memory, checks it from front to back, and builds a node with one block
// of memory behind it. The node joins the list as the last step, so a refused file leaves the RTUs
// already loaded as they were. Returns 0 or kConfigError.
int iConfigureRtu(const MasterEngine& e, const char* sPath) {
    std::FILE* fp = sPath ? std::fopen(sPath, "rb") : nullptr;
    if (!fp) {
        vVxDiagLog(DIAG_ERROR, "Failed to open %s config.", sPath ? sPath : "(none)");
        return kConfigError;
    }
    std::vector<uint8_t> file;
    const bool bRead = bReadWhole(fp, file);
    std::fclose(fp);
    if (!bRead) {
        vVxDiagLog(DIAG_ERROR, "Failed to open %s config.", sPath);
        vVxDiagLog(DIAG_ERROR, "Config file %s unreadable or above %zu bytes", sPath, kFileMax);
        return kConfigError;
    }
    saltrune::ByteReader r(file.data(), file.size());

    ModuleConfigHeader h;
    if (!h.bRead(r)) {
        vVxDiagLog(DIAG_ERROR, "Config file %s too short for its header (%zu bytes)", sPath, file.size());
        return kConfigError;
    }
    if (!h.bAccepts(_uVersion, _uRevision)) {
        // A file of another layout: this RTU is refused; the RTUs already
        // served keep their master.
        vVxDiagLog(DIAG_FATAL, "Config file %s wrong version/revision", sPath);
        if (h.uVersion != _uVersion)
            vVxDiagLog(DIAG_FATAL, "Version %d must be version %d", h.uVersion, _uVersion);
        else
            vVxDiagLog(DIAG_FATAL, "Revision %d must be equal or below %d", h.uRevision, _uRevision);
        return kConfigError;
    }

    // The frame, the program's middle part of the block, then L, P, [S] and
    // the circuit type.
    const size_t uBlockAt = r.uPos() + 4 + rc::RTU_NAME_SIZE;
    // L and P, with S where the engine has a command word. The circuit type behind them is not
    // part of the block, hence the extra 4 in the "too short" message.
    const size_t uHeadWords = e.file.bCmdWord ? 12 : 8;
    size_t uParamsSize = e.file.uParamsSize;
    // Some engines have a block whose size depends on the first word behind the frame's words. It
    // is read ahead through a reader of its own, so r stays where it is; a file too short for it
    // keeps the fixed size.
    if (e.file.uParamsSizeFor && file.size() >= uBlockAt + kFrameWords + 4) {
        saltrune::ByteReader fl(file.data() + uBlockAt + kFrameWords, 4);
        uParamsSize = e.file.uParamsSizeFor(fl.u32());
    }
    // The engine's share of the block: a block of 60 bytes with 12 of frame words and 8 of L and P
    // leaves 40. A block too small for its fixed words gives 0 here and fails the size comparison
    // below.
    const size_t uMiddle = uParamsSize >= kFrameWords + uHeadWords ? uParamsSize - kFrameWords - uHeadWords : 0;
    rc::RtuFrame fr;
    RtuCommon params;
    bool bOk = fr.bRead(r) && e.file.bReadParams && uParamsSize == kFrameWords + uMiddle + uHeadWords;
    if (bOk) {
        // The engine gets a reader limited to its own part and must use it up exactly; it can
        // neither run into L and P nor leave bytes unread. r does not follow that reader, so it is
        // moved on by hand.
        saltrune::ByteReader mid(file.data() + r.uPos(), r.uLeft() < uMiddle ? r.uLeft() : uMiddle);
        bOk = mid.uSize() == uMiddle && e.file.bReadParams(mid, params) && mid.bOk() && mid.uLeft() == 0;
        r.bSkip(uMiddle);
    }
    rc::CircuitHead ch;
    if (!bOk || !ch.bRead(r, e.file.bCmdWord)) {
        vVxDiagLog(DIAG_ERROR, "Config file %s too short: %zu bytes, %zu before the circuit record", sPath,
                   file.size(), uBlockAt + uParamsSize + 4);
        return kConfigError;
    }
    // Set after bReadParams, so the file's words replace whatever the engine's reader left in
    // these fields.
    params.lTries = static_cast<int32_t>(fr.uTries);
    params.lTimeout = static_cast<int32_t>(fr.uTimeout);
    params.lDelay = static_cast<int32_t>(fr.uInterpoll);
    params.lCircuitBytes = static_cast<int32_t>(ch.uLength);
    params.lPollBytes = static_cast<int32_t>(ch.uPollBytes);
    params.lCmdBytes = static_cast<int32_t>(ch.uCmdBytes);
    // The head's uPaths word is used as the circuit type.
    const int32_t lType = static_cast<int32_t>(ch.uPaths);

    const CircuitChoice* pChosen = pChoice(e, lType);
    if (!pChosen || !pChosen->pOps) {
        vVxDiagLog(DIAG_ERROR, "Unknown circuit type in config.");
        vVxDiagLog(DIAG_ERROR, "Config file %s: circuit type %d", sPath, static_cast<int>(lType));
        return kConfigError;
    }
    const size_t uLeft = r.uLeft();
    const size_t uRec = ch.uFieldBytes();
    const size_t P = ch.uPollBytes, S = ch.uCmdBytes;
    // Compared by subtraction, because a sum of three lengths from the file could wrap. With 100
    // bytes left, a record of 40 and polls of 50, the commands may take 10.
    if (uRec > uLeft || P > uLeft - uRec || S > uLeft - uRec - P) {
        vVxDiagLog(DIAG_ERROR,
                   "Config file %s inconsistent: circuit bytes %u, poll bytes %zu, command bytes %zu, %zu bytes left",
                   sPath, ch.uLength, P, S, uLeft);
        return kConfigError;
    }
    // Records of an older, shorter form are widened in memory.
    const size_t uFileRec = e.file.uFilePollRecordSize ? e.file.uFilePollRecordSize(params) : e.file.uPollRecordSize;
    const bool bWiden = uFileRec != e.file.uPollRecordSize;
    // The tests for zero stand before the remainder, which would otherwise divide by zero.
    if (e.file.uPollRecordSize == 0 || uFileRec == 0 || P % uFileRec != 0 || (bWiden && !e.file.vWidenPoll)) {
        vVxDiagLog(DIAG_ERROR, "Config file %s: poll bytes %zu are not whole %zu-byte records", sPath, P, uFileRec);
        return kConfigError;
    }
    // Three file records of 12 bytes, 36 in all, need 48 bytes in memory if a record there has 16.
    const size_t uMemP = P / uFileRec * e.file.uPollRecordSize;
    const size_t uTail = uLeft - uRec - P - S;
    if (uTail)
        vVxDiagLog(DIAG_STATUS, "Config file %s: %zu bytes behind the poll table ignored", sPath, uTail);

    RtuNode* p = new (std::nothrow) RtuNode;
    // One allocation in this order: parameter block, circuit record, polls in their memory form,
    // commands. The node's pointers are set by the same sums further down.
    const size_t uBlock = uParamsSize + uRec + uMemP + S;
    uint8_t* pBlock = p ? new (std::nothrow) uint8_t[uBlock ? uBlock : 1] : nullptr;
    if (!p || !pBlock) {
        errno = ENOMEM;
        vVxDiagLog(DIAG_ERROR, "Failed to allocate RTU structure: %m");
        // If the node could not be had, the block was not asked for, so p is the one thing that
        // may need freeing.
        delete p;
        return kConfigError;
    }
    const uint8_t* pRecord = file.data() + r.uPos();
    std::memcpy(pBlock, file.data() + uBlockAt, uParamsSize);
    std::memcpy(pBlock + uParamsSize, pRecord, uRec);
    if (bWiden) {
        // Bytes that vWidenPoll does not fill read as zero.
        std::memset(pBlock + uParamsSize + uRec, 0, uMemP);
        for (size_t i = 0; i < P / uFileRec; ++i)
            e.file.vWidenPoll(pRecord + uRec + i * uFileRec, pBlock + uParamsSize + uRec + i * e.file.uPollRecordSize);
    } else {
        std::memcpy(pBlock + uParamsSize + uRec, pRecord + uRec, P);
    }
    // The source offset goes by the file's poll bytes, the target by the widened ones.
    std::memcpy(pBlock + uParamsSize + uRec + uMemP, pRecord + uRec + P, S);
    // From here on the node counts polls in their memory form, as uPollCount expects; the words
    // copied into pBlock still have the file's value.
    params.lPollBytes = static_cast<int32_t>(uMemP);
    if (!bReadCircuit(p, *pChosen, pRecord, uRec)) {
        // Also what an extension block in front of L looks like.
        vVxDiagLog(DIAG_ERROR, "Config file %s: circuit bytes %u do not fit circuit type %d", sPath, ch.uLength,
                   static_cast<int>(lType));
        // p->pBlock is not set yet, so block and node are freed one by one; the exits further down
        // can use vFreeNode.
        delete[] pBlock;
        delete p;
        return kConfigError;
    }
    p->lAddress = fr.iAddress;
    std::memcpy(p->acName, fr.acName, rc::RTU_NAME_SIZE);
    p->acName[rc::RTU_NAME_SIZE] = 0;
    p->params = params;
    p->lCircuitType = lType;
    p->pBlock = pBlock;
    p->pParams = pBlock;
    // Points into the node itself, so a node must not be copied or moved.
    p->pCircuit = &p->circuitStore;
    p->circuitStore = CircuitState{};
    p->circuitStore.pRecord = pBlock + uParamsSize;
    p->pPolls = pBlock + uParamsSize + uRec;
    p->pCmds = p->pPolls + uMemP;
    p->pLink = pChosen->pOps;
    p->pEngine = &e;
    if (lType == CIRCUIT_TCP) {
        p->circuitStore.lSemOrCountdown = 0;
        p->lLastSend = static_cast<int32_t>(std::time(nullptr));
    } else if (lType == CIRCUIT_SERIAL) {
        p->circuitStore.lSemOrCountdown = -1;
    } else {
        p->circuitStore.lSemOrCountdown = 0;
    }
    p->lSpare = -1;
    // Below 0 means no open connection; lTriesExchangeMs then adds the time for connecting.
    p->iHandle = -1;
    // Called once the fields above are filled, so the engine can size its state by them, but
    // before the node is on the list.
    if (e.calls.pNewState) {
        p->pState = e.calls.pNewState(p);
        if (!p->pState) {
            errno = ENOMEM;
            vVxDiagLog(DIAG_ERROR, "Failed to allocate RTU structure: %m");
            vFreeNode(p);
            return kConfigError;
        }
    }
    if (e.file.bReadTail && !e.file.bReadTail(p, pRecord + uRec + P + S, uTail)) {
        vFreeNode(p);
        return kConfigError;
    }
    vAppend(p);
    return 0;
}

// Returns the first match in load order; a second RTU with the same address stays on the list but
// is not found here.
RtuNode* pFindRtu(uint16_t wAddress) {
    for (RtuNode* p = pFirstRtu(); p; p = p->next())
        if (p->lAddress == static_cast<int32_t>(wAddress)) return p;
    return nullptr;
}

// 0 also stands for a missing RTU, table or engine, so callers need no tests of their own. The
// division leaves no rest, because the loader stores whole records.
size_t uPollCount(const RtuNode* pRtu) {
    if (!pRtu || !pRtu->pPolls || pRtu->params.lPollBytes <= 0 || !pRtu->pEngine ||
        pRtu->pEngine->file.uPollRecordSize == 0)
        return 0;
    return static_cast<size_t>(pRtu->params.lPollBytes) / pRtu->pEngine->file.uPollRecordSize;
}

bool bPollAt(const RtuNode* pRtu, size_t uIndex, PollView& out) {
    // Indexes count from 1: with 16-byte records, index 3 starts at byte 32. A null RTU has a
    // count of 0 and is turned away before it is used.
    if (uIndex == 0 || uIndex > uPollCount(pRtu) || !pRtu->pEngine->file.bPollView) return false;
    out = PollView{};
    return pRtu->pEngine->file.bPollView(pRtu->pPolls + (uIndex - 1) * pRtu->pEngine->file.uPollRecordSize, out);
}

void vFreeRtuList() {
    // The list is emptied before its nodes are freed, so a walk begun from here on finds no node
    // that is about to go.
    RtuNode* p = pFirstRtu();
    ::_pRtuList = nullptr;
    _cRtu = 0;
    vForgetLogAreas();
    while (p) {
        RtuNode* n = p->next();
        vFreeNode(p);
        p = n;
    }
}

// The longest an exchange may take, for comparison with a requester's remaining time. Three tries
// of one 1000 ms wait with a 50 ms delay make 3 * 1000 + 2 * 50 + 100 = 3200 ms. Tries below 1
// count as one.
int32_t lTriesExchangeMs(const RtuNode* p, int iWaitsPerTry) {
    constexpr int64_t kMarginMs = 100;
    const int64_t llTries = p->params.lTries > 0 ? p->params.lTries : 1;
    const int64_t llTimeout = p->params.lTimeout > 0 ? p->params.lTimeout : 0;
    int64_t llTry = static_cast<int64_t>(iWaitsPerTry > 0 ? iWaitsPerTry : 1) * llTimeout;
    // An unconnected TCP circuit adds two time-outs per address to each try: with two addresses
    // and 1000 ms, a try takes 5000 ms.
    if (p->lCircuitType == CIRCUIT_TCP && p->iHandle < 0)
        llTry += 2 * llTimeout * static_cast<int64_t>(p->tcp.addresses.size());
    const int64_t llDelay = p->params.lDelay > 0 ? p->params.lDelay : 0;
    const int64_t llAll = llTries * llTry + (llTries - 1) * llDelay + kMarginMs;
    // The sum is made in 64 bits and cut to INT32_MAX, so large settings give a long time and not
    // a negative one.
    return llAll > INT32_MAX ? INT32_MAX : static_cast<int32_t>(llAll);
}

}  // namespace master
