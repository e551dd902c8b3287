#include "interpreter.hpp"

#include "kernel.hpp"
#include "kernel_errors.hpp"

namespace saltrune::plc {

int32_t Interpreter::tic_dec(uint32_t) { return 0; }
void Interpreter::tic_cnv(uint16_t, uint16_t, uint8_t, uint8_t) {}
int32_t Interpreter::_errmic(uint32_t, uint16_t uOpcode) {
    k_.SYST->uRunMode = RUN_HALTED;
    sys_err(KER_INSTRUCTION, uOpcode);
    return 0;
}

}  // namespace saltrune::plc
