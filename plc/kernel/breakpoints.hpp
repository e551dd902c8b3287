// Breakpoints on chart steps (entry or exit) and transitions: a set
// breakpoint replaces the step's action or the transition's condition
// address by the address of its record's code, so the interpreter meets
// instruction 240, 241 or 242 there and hands the record over; nothing
// costs while none is hit.
//
// The records' instruction words lie in step record 0 of the kernel space,
// which no step uses; the rest of each record (the address it replaced,
// the identifier, the type) is kept here.
#pragma once

#include <cstdint>

namespace saltrune::plc {

class Kernel;
class Charts;

inline constexpr int BKP_RECORDS = 8;
inline constexpr uint8_t BKP_FREE = 0, BKP_STEP_ENTRY = 1, BKP_STEP_EXIT = 2, BKP_TRANSITION = 3;
inline constexpr uint16_t BKP_OPCODE_BASE = 239;  // 240 entry, 241 exit, 242 transition

class Breakpoints {
public:
    Breakpoints(Kernel& k, Charts& c) : k_(k), c_(c) {}

    void bkp_init();
    // 0, or 255: already set on the identifier or on the same object and
    // place, table full, a type other than 1 to 3, a number without object.
    uint8_t bkp_set(uint16_t uId, uint8_t uType);
    // 0, or 255 when no set breakpoint carries the identifier; 0 clears all.
    uint8_t bkp_del(uint16_t uId);
    uint8_t bkp_get_typ(uint16_t uId) const;
    // The interpreter met the record's code at this address.
    void bkp_exec(uint32_t uAddress);

private:
    struct Record {
        uint32_t uSaved = 0;
        uint16_t uId = 0;
        uint8_t uType = BKP_FREE;
    };
    uint32_t uCode(int i) const;
    void _clear(Record& r);

    Kernel& k_;
    Charts& c_;
    Record a_[BKP_RECORDS];
};

}  // namespace saltrune::plc
