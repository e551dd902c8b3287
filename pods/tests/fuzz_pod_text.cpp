// The text functions and the value format over texts of any bytes: slot 0
// and slot 41 from the input, registers of every text and number type
// holding more of it, each function run once through the dispatch table.
//
// Input: byte 0 picks the function, byte 1 slot 0's type, byte 2 slot
// 41's integer; the rest up to the first NUL is slot 0's text, up to the
// next NUL slot 41's text, and what is left fills the registers.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "pod_test_port.hpp"
#include "saltrune/diag.hpp"

using namespace pod_test;
using namespace saltrune::pod;
namespace dbm = saltrune::dbm;

namespace {

constexpr uint8_t kCodes[] = {17, 27, 35, 63, 64, 67, 94, 95, 96, 97, 118, 134, 136, 137, 138, 150};
constexpr uint8_t kTypes[] = {dbm::PT_SINT32, dbm::PT_REAL32, dbm::PT_STRING256, dbm::PT_REAL64, dbm::PT_LONG64};

std::string sTake(const uint8_t*& p, const uint8_t* end) {
    const uint8_t* z = static_cast<const uint8_t*>(std::memchr(p, 0, static_cast<size_t>(end - p)));
    const uint8_t* stop = z ? z : end;
    std::string s(reinterpret_cast<const char*>(p), static_cast<size_t>(stop - p));
    p = z ? z + 1 : end;
    return s.substr(0, 255);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    _lDiagLevel = 0;
    PodTestPort port;
    vResetPodWorld(port);
    const uint8_t code = kCodes[data[0] % sizeof kCodes];
    const uint8_t type = kTypes[data[1] % sizeof kTypes];
    const uint8_t* p = data + 3;
    const uint8_t* end = data + size;
    const std::string s0 = sTake(p, end), s41 = sTake(p, end), rest(reinterpret_cast<const char*>(p),
                                                                     static_cast<size_t>(end - p));
    // Registers 10 to 25: texts and numbers, the pair tables and headers
    // pointing at one another.
    for (int32_t a = 10; a < 26; ++a) {
        const size_t at = static_cast<size_t>(a - 10) * 4;
        int32_t v = 0;
        if (at + 4 <= rest.size()) std::memcpy(&v, rest.data() + at, 4);
        switch (a % 4) {
        case 0: port.vSetText(a, dbm::PT_STRING32, rest.substr(std::min(at, rest.size()))); break;
        case 1: port.vSetText(a, dbm::PT_STRING256, rest); break;
        case 2: port.vSetInt(a, dbm::PT_SINT32, (v & 0x0F) + 8); break;
        default: port.vSetInt(a, static_cast<uint32_t>(1 + (v & 0x0F)), v); break;
        }
    }
    vPutText(SLOT_OPERAND, s41.c_str());
    _xStack.alStack[SLOT_OPERAND] = static_cast<int8_t>(data[2]) + 10;
    vPutText(0, s0.c_str());
    if (type == dbm::PT_SINT32) vPutInt(0, lTextToInt(s0.c_str()));
    else if (type != dbm::PT_STRING256) vConvertSlot(0, type);

    uint8_t row[23] = {};
    row[0] = 9;  // the source register: texts behind it
    row[4] = code;
    row[5] = 10;
    std::memcpy(row + 6, s41.data(), std::min<size_t>(s41.size(), 12));
    row[22] = data[2] % 18;
    PodRtu rtu;
    rtu.lAddress = kRtu;
    Pod pod;
    pod.wPace = data[1] >> 4;
    auto* pMsg = new ModuleMessage{};
    PodRun r;
    r.pRtu = &rtu;
    r.pMsg = pMsg;
    r.pPod = &pod;
    r.row.p = row;
    r.bFunctionCode = code;
    if (_apfnPod[code]) _apfnPod[code](r);
    if (strnlen(_xStack.aSStack[0], TEXT_SIZE) >= TEXT_SIZE) __builtin_trap();  // a text past its slot
    delete pMsg;
    vSetPodPort(nullptr);
    return 0;
}
