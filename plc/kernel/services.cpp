#include "services.hpp"

#include "kernel.hpp"

namespace saltrune::plc {

size_t srv_dsp(Kernel&, std::span<const uint8_t> request, std::span<uint8_t> answer) {
    answer[0] = request.empty() ? 0 : request[0];
    answer[1] = 0;
    answer[2] = SRV_REFUSED;
    return 3;
}

}  // namespace saltrune::plc
