// Diagnostic Status: the request, the store of its answer and the decoding
// that names the PLC.
#include <cstring>

#include "df1.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/clients/dbm_requests.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/message.hpp"

namespace df1fam {

namespace {
// Asks an RTU for its diagnostic status and turns the answer into a PLC model entry. The request
// is built in the shared buffer master::_pBfr and goes out through iSendMsg. When the answer is
// parsed, its leading words are first sent to the database queue, provided a model address and a
// queue exist; the model is then identified and kept in the RTU's state either way.
constexpr long kModelInfoType = 2000;
constexpr size_t kLongAnswer = 144;  // above it, nine words are stored
}  // namespace

// data[k] is data byte k (data[0] is the reply's byte 6).
PlcModelEntry* pIdentifyPlc(std::span<const uint8_t> data, uint32_t uFlags) {
    // Bytes beyond the answer read as 0, so a short answer is still decoded: an empty one ends up
    // as FAMILY_PLC2 with code 0.
    auto at = [&](size_t k) -> uint8_t { return k < data.size() ? data[k] : 0; };
    const uint8_t t = at(1);
    // Has to be tested before the low nibble, since 0xEE would also match the 0x0E case of
    // FAMILY_PLC5.
    if (t == 0xEE) {
        uint8_t code = at(3);
        // With this flag the code is folded to 0 or 0x79: 0x77 followed by 0x24 gives 0, followed
        // by 0x02 it gives 0x79.
        if (uFlags & saltrune::rtucfg::df1::FLAG_BOOL_BY_16) {
            const uint8_t b4 = at(4);
            switch (code) {
            case 0x49:
            case 0x5B: code = 0; break;
            case 0x6F: code = b4 == 0x23 ? 0 : 0x79; break;
            case 0x77: code = (b4 == 0x01 || b4 == 0x24) ? 0 : 0x79; break;
            default: code = 0x79; break;
            }
        }
        return pGetPlcModelEntry(FAMILY_SLC, code);
    }
    // The code is normally the high nibble, so 0x4B gives 4; a high nibble of 0x0E, as in 0xEB,
    // takes the next byte instead.
    if ((t & 0x0F) == 0x0B || (t & 0x0F) == 0x0E)
        return pGetPlcModelEntry(FAMILY_PLC5, (t >> 4) == 0x0E ? at(2) : static_cast<uint8_t>(t >> 4));
    if ((t & 0x0F) <= 5) return pGetPlcModelEntry(FAMILY_PLC2, t & 0x0F);
    return &tGenericPlc2Model;
}

size_t uBuildModelInfoWrite(ModuleMessage* m, int32_t lRtu, int32_t lAddress, std::span<const uint8_t> data) {
    // Data bytes 1.. follow data[0]; the length counts them.
    const size_t uLen = data.empty() ? 0 : data.size() - 1;
    const int32_t lCount = uLen > kLongAnswer ? 9 : 5;
    // Nine bytes are too few for five words and give 0, ten are enough. The check also keeps empty
    // data away from subspan(1).
    if (uLen < static_cast<size_t>(2 * lCount)) return 0;
    saltrune::ByteReader r(data.subspan(1));
    saltrune::dbm::WriteRequest q(*m, kModelInfoType, -1, lRtu);
    q.bBlock(lAddress);
    for (int32_t i = 0; i < lCount; ++i) q.bValue(static_cast<uint32_t>(r.u16()));
    const size_t n = q.uFinish();
    return r.bOk() ? n : 0;
}

int iSendDiagStatCmd(RtuNode* pRtu) {
    const Df1State* s = pDf1(pRtu);
    if (!s) return -2;
    uint8_t* p = master::_pBfr;
    const uint16_t tns = uNextTransaction();
    p[PCCC_DST] = static_cast<uint8_t>(pRtu->lAddress);
    p[PCCC_SRC] = static_cast<uint8_t>(s->params.uOwnStation);
    p[PCCC_CMD] = CMD_DIAG;
    p[PCCC_STS] = 0;
    p[PCCC_TNS] = static_cast<uint8_t>(tns);
    p[PCCC_TNS + 1] = static_cast<uint8_t>(tns >> 8);
    p[PCCC_FNC] = FNC_DIAG_STATUS;
    const int r = iSendMsg(pRtu, static_cast<int>(DIAG_REQUEST_LEN));
    // A port failure keeps its own code; other send failures become -2.
    return r == 0 ? 0 : r == SEND_PORT_FAILED ? SEND_PORT_FAILED : -2;
}

// pData must have uLen + 1 readable bytes. The return value is 0 even without state or data, so
// the outcome shows only in s->pModel.
int iParseDiagStatReply(RtuNode* pRtu, const uint8_t* pData, size_t uLen) {
    Df1State* s = pDf1(pRtu);
    if (!s || !pData) return 0;
    // pData[0] is the reply's byte 6; data bytes 1..uLen follow it.
    const std::span<const uint8_t> data(pData, uLen + 1);
    if (s->lModelAddress != 0 && _lDbmMSQID >= 0) {
        vVxDiagLog(uDiag(pRtu, DIAG_STATUS), "DiagStat BuffLen=%d", static_cast<int>(uLen));
        vVxDiagHex(uDiag(pRtu, DIAG_STATUS), pData + 1, static_cast<uint16_t>(uLen));
        ModuleMessage m;
        const size_t uSize = uBuildModelInfoWrite(&m, pRtu->lAddress, s->lModelAddress, data);
        if (uSize) master::xDbm().iTell(m, _lDbmMSQID, uSize, true);
    }
    s->pModel = pIdentifyPlc(data, s->params.uFlags);
    return 0;
}

}  // namespace df1fam
