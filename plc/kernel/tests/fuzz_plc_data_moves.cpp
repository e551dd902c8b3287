// The data moves' read answers from a point database on any bytes: a
// run's typed answers are read within their length and their count, a
// text within 255 characters, nothing past the message buffer, and no
// move writes more points than it asked; then the PLC-form repacking of any
// range that fits its bytes.
// Input: selector byte (entry: 0 DMOV, 1 MBWRITE, 2 TXTREADL; bit 2: the
// answer comes from another queue first; bits 3 and 4: the repacking's
// width; bit 5: the answer is given to each read, up to four, its address
// word made the read's), int32 count, int32 address, then the answer:
// command word, then its payload (the reply-queue word is the database's).
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "data_moves.hpp"
#include "messaging.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/clients/dbm_exchange.hpp"
#include "saltrune/msqid.hpp"
#include "saltrune_test/fake_port.hpp"
#include "shell.hpp"

using namespace saltrune::plc;

namespace {

constexpr int OWN = 1, DBM1 = 2, TASK5 = 3, DBM2 = 4, TASK9 = 5, OTHER = 6;

// The input's answer, from the database (from another queue first when
// asked), to the first read only, or with bFollow to each read of a run,
// four at most, its address word the read's: command word, the server's
// queue, then the rest of the input.
void vAnswerReads(saltrune_test::FakePort& port, const uint8_t* pAnswer, size_t uAnswer, bool bOtherFirst,
                  bool bFollow) {
    port.onSend = [&port, pAnswer, uAnswer, bOtherFirst, bFollow, iLeft = bFollow ? 4 : 1,
                   bFirst = true](const saltrune_test::FakePort::Sent& s) mutable {
        if (s.uLen > MSG_TEXT_MAX) std::abort();
        if (s.iQid == OWN || s.uCmd == CMD_WRITE_DATA || iLeft <= 0) return;
        --iLeft;
        const size_t n = uAnswer < MSG_TEXT_MAX - 4 ? uAnswer : MSG_TEXT_MAX - 4;
        for (const int32_t iFrom : {OTHER, DBM1}) {
            if (iFrom == OTHER && !(bOtherFirst && bFirst)) continue;
            std::vector<uint8_t> b(n > 4 ? n + 4 : 8, 0);
            if (n >= 4) std::memcpy(b.data(), pAnswer, 4);
            std::memcpy(b.data() + 4, &iFrom, 4);
            if (n > 4) std::memcpy(b.data() + 8, pAnswer + 4, n - 4);
            if (bFollow && n >= 12) {
                const int32_t lAsked = s.lWord(1);
                std::memcpy(b.data() + 12, &lAsked, 4);
            }
            b.resize(n + 4);  // a short answer ends inside the head
            port.vRaw(s.lType, std::move(b));
        }
        bFirst = false;
    };
}

size_t uSentOf(const saltrune_test::FakePort& port, bool bWrites) {
    size_t n = 0;
    for (const auto& s : port.sent)
        if (s.iQid != OWN && (s.uCmd == CMD_WRITE_DATA) == bWrites) ++n;
    return n;
}

int32_t i32(const uint8_t* p) {
    uint32_t u = 0;
    std::memcpy(&u, p, 4);
    return static_cast<int32_t>(u);
}

void vTables() {
    if (pRtdbQ) return;
    pRtdbQ = MSQID_Table_Init(4);
    pProtQ = MSQID_Table_Init(4);
    MSQID_Store_Entry(pRtdbQ, "DBM01", DBM1);
    MSQID_Store_Entry(pRtdbQ, "DBM02", DBM2);
    MSQID_Store_Entry(pProtQ, "Rtu0100005", TASK5);
    MSQID_Store_Entry(pProtQ, "Rtu0200009", TASK9);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 9) return 0;
    vTables();
    saltrune_test::FakePort port(OWN);
    vAnswerReads(port, data + 9, size - 9, data[0] & 4, data[0] & 0x20);
    xMsgSettings().pPort = &port;
    xMsgSettings().lWaitMs = 1;
    const int32_t lCount = i32(data + 1), lAddress = i32(data + 5);
    switch (data[0] & 3) {
        case 0:
        case 1: {
            ArgWord f[8] = {1, 5, static_cast<uint32_t>(lAddress), static_cast<uint32_t>(lCount), 2, 9, 300, 0};
            (data[0] & 3) == 0 ? USP_dmov(f) : USP_mbwrite(f);
            // One message a point at most, never more than asked, and
            // nothing written by a move that failed; a read a answer at most.
            const int32_t r = static_cast<int32_t>(static_cast<uint32_t>(f[7]));
            const size_t uMost = lCount > 0 ? static_cast<size_t>(lCount) : 1;
            const size_t uWrites = uSentOf(port, true);
            if (uWrites > uMost || (r != 0 && r != -3 && r != -4)) std::abort();
            if (r != 0 && uWrites != 0) std::abort();
            if (uSentOf(port, false) > 5) std::abort();
            break;
        }
        default: {
            char sText[256];
            std::memset(sText, 'Z', sizeof sText);
            ArgWord f[4] = {1, 5, static_cast<uint32_t>(lAddress), reinterpret_cast<ArgWord>(sText)};
            USP_txtreadl(f);
            if (strnlen(sText, sizeof sText) >= sizeof sText) std::abort();
            break;
        }
    }
    // The repacking of a range that its bytes hold, both ways, by width.
    static const uint8_t kWidths[4] = {1, 8, 16, 32};
    const uint8_t uWidth = kWidths[(data[0] >> 3) & 3];
    const size_t uHave = size - 9 < DM_WORK_BUFFER ? size - 9 : DM_WORK_BUFFER;
    const size_t uFit = uWidth == 1 ? uHave * 8 : uHave / (uWidth / 8);
    const int32_t n = static_cast<int32_t>(uFit < DM_MAX_POINTS ? uFit : DM_MAX_POINTS);
    static uint8_t aValues[4 * DM_MAX_POINTS], aBack[DM_WORK_BUFFER + 4 * DM_MAX_POINTS];
    if (n > 0) {
        const size_t uValues = uModbusToValues(data + 9, uWidth, n, aValues);
        const size_t uBack = uValuesToModbus(aValues, uWidth, n, aBack);
        if (uValues != 4 * static_cast<size_t>(n) || uBack > uHave + 1) std::abort();
    }
    xMsgSettings().pPort = nullptr;
    return 0;
}
