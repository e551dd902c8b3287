// CMD_CONFIGURE: one RtuConfigFile becomes one RtuNode at the end of the list.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "master.hpp"
#include "saltrune/config_header.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"
#include "saltrune/rtu_circuit.hpp"
#include "saltrune/rtu_config.hpp"
#include "saltrune/wire.hpp"
#include "skeleton.hpp"

namespace master {

namespace {

namespace rc = saltrune::rtucfg;

constexpr int kConfigError = ERR_DEVICE;
// An RTU file is a few hundred bytes; a poll table of 65536 records is far
// beyond anything the compiler writes.
constexpr size_t kFileMax = 1u << 20;
// Header, frame, flags word, L, P and the path-count word.
constexpr size_t kFixedPart = ModuleConfigHeader::SIZE + rc::RtuFrame::SIZE + 4 + 12;

bool bReadWhole(std::FILE* fp, std::vector<uint8_t>& out) {
    uint8_t chunk[4096];
    for (;;) {
        const size_t n = std::fread(chunk, 1, sizeof chunk, fp);
        if (n) out.insert(out.end(), chunk, chunk + n);
        if (out.size() > kFileMax) return false;
        if (n < sizeof chunk) return !std::ferror(fp);
    }
}

// Whether L fits the record of the path count as this master reads it.
bool bCircuitLengthFits(int32_t lType, uint32_t L, const uint8_t* pRecord) {
    switch (lType) {
    case CIRCUIT_SERIAL: return L == saltrune::CIR_L_SERIAL;
    case CIRCUIT_MBPLUS: return L == saltrune::CIR_L_MBPLUS;
    case CIRCUIT_TCP: {
        // Key, idle seconds, table bytes, then at least one whole address and
        // nothing behind the table (no EtherNet/IP tail on a Modbus circuit).
        if (L < 4 + TCP_TABLE + TCP_ADDR_SIZE || (L - 4 - TCP_TABLE) % TCP_ADDR_SIZE != 0) return false;
        saltrune::ByteReader r(pRecord + TCP_TABLE_BYTES, 4);
        return r.u32() == L - 4 - TCP_TABLE;
    }
    default: return false;
    }
}

void vAppend(RtuNode* p) {
    RtuNode** pp = &_pRtuList;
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

}  // namespace

void vSetCategoryBit(uint16_t wCategory, bool bOn) {
    const size_t byte = wCategory / 128u;
    const uint8_t bit = static_cast<uint8_t>(1u << ((wCategory / 16u) % 8u));
    if (byte >= sizeof _abDiagMask) return;
    if (bOn)
        _abDiagMask[byte] = static_cast<uint8_t>(_abDiagMask[byte] | bit);
    else
        _abDiagMask[byte] = static_cast<uint8_t>(_abDiagMask[byte] & ~bit);
}

bool bCategoryBit(uint16_t wCategory) {
    const size_t byte = wCategory / 128u;
    if (wCategory == 0 || byte >= sizeof _abDiagMask) return false;
    return (_abDiagMask[byte] >> ((wCategory / 16u) % 8u)) & 1u;
}

int iConfigureRtu(const char* sPath) {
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
    if (file.size() < kFixedPart) {
        vVxDiagLog(DIAG_ERROR, "Config file %s too short: %zu bytes, %zu before the circuit record", sPath,
                   file.size(), kFixedPart);
        return kConfigError;
    }

    // The frame as this master reads it: address, name, then the 24-byte
    // parameter block whose last two words are the circuit section's L and P.
    const int32_t lAddress = r.i32();
    char acName[16];
    r.bBytes(acName, sizeof acName);
    RtuParams params;
    params.lTries = r.i32();
    params.lTimeout = r.i32();
    params.lDelay = r.i32();
    params.uFlags = r.u32();
    const uint32_t L = r.u32();
    const uint32_t P = r.u32();
    const int32_t lType = r.i32();
    params.lCircuitBytes = static_cast<int32_t>(L);
    params.lPollBytes = static_cast<int32_t>(P);

    if (lType != CIRCUIT_SERIAL && lType != CIRCUIT_TCP && lType != CIRCUIT_MBPLUS) {
        vVxDiagLog(DIAG_ERROR, "Unknown circuit type in config.");
        vVxDiagLog(DIAG_ERROR, "Config file %s: circuit type %d (1 serial, 3 TCP, 4 Modbus Plus)", sPath,
                   static_cast<int>(lType));
        return kConfigError;
    }
    const size_t uLeft = r.uLeft();
    if (L < 4 || L - 4 > uLeft || P > uLeft - (L - 4)) {
        vVxDiagLog(DIAG_ERROR, "Config file %s inconsistent: circuit bytes %u and poll bytes %u, %zu bytes left",
                   sPath, L, P, uLeft);
        return kConfigError;
    }
    const uint8_t* pRecord = file.data() + r.uPos();
    if (!bCircuitLengthFits(lType, L, pRecord)) {
        // Also what an extension block in front of L looks like.
        vVxDiagLog(DIAG_ERROR, "Config file %s: circuit bytes %u do not fit circuit type %d", sPath, L,
                   static_cast<int>(lType));
        return kConfigError;
    }
    if (P % rc::ModbusPollRecord::SIZE != 0) {
        vVxDiagLog(DIAG_ERROR, "Config file %s: poll bytes %u are not whole %zu-byte records", sPath, P,
                   rc::ModbusPollRecord::SIZE);
        return kConfigError;
    }
    const size_t uTail = uLeft - (L - 4) - P;
    if (uTail)
        vVxDiagLog(DIAG_STATUS, "Config file %s: %zu bytes behind the poll table ignored", sPath, uTail);

    RtuNode* p = new (std::nothrow) RtuNode;
    const size_t uBlock = (L - 4) + P;
    uint8_t* pBlock = p ? new (std::nothrow) uint8_t[uBlock ? uBlock : 1] : nullptr;
    if (!p || !pBlock) {
        errno = ENOMEM;
        vVxDiagLog(DIAG_ERROR, "Failed to allocate RTU structure: %m");
        delete p;
        return kConfigError;
    }
    p->lAddress = lAddress;
    std::memcpy(p->acName, acName, sizeof p->acName);
    p->params = params;
    p->lCircuitType = lType;
    p->pBlock = pBlock;
    std::memcpy(pBlock, pRecord, uBlock);
    p->pCircuit = &p->circuitStore;
    p->circuitStore = CircuitState{};
    p->circuitStore.pRecord = pBlock;
    p->pPolls = pBlock + (L - 4);
    if (lType == CIRCUIT_TCP) {
        p->wTransaction = 0;
        p->circuitStore.lSemOrCountdown = 0;
        p->lLastSend = static_cast<int32_t>(std::time(nullptr));
    } else if (lType == CIRCUIT_SERIAL) {
        p->circuitStore.lSemOrCountdown = -1;
    } else {
        p->circuitStore.lSemOrCountdown = 0;
    }
    p->lSpare = -1;
    p->iHandle = -1;
    vAppend(p);
    return 0;
}

RtuNode* pFindRtu(uint16_t wAddress) {
    for (RtuNode* p = _pRtuList; p; p = p->pNext)
        if (p->lAddress == static_cast<int32_t>(wAddress)) return p;
    return nullptr;
}

void vFreeRtuList() {
    RtuNode* p = _pRtuList;
    _pRtuList = nullptr;
    _cRtu = 0;
    vForgetLogAreas();
    while (p) {
        RtuNode* n = p->pNext;
        delete[] p->pBlock;
        delete p;
        p = n;
    }
}

}  // namespace master
