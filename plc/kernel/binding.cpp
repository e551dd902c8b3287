#include "binding.hpp"

#include "kernel.hpp"

namespace saltrune::plc {

const UspRegistrar USPDEF[] = {nullptr};
const FblRegistrar FBLSTD[] = {nullptr};
const FblRegistrar FBLDEF[] = {nullptr};

void Binding::vSetRegistrars(const UspRegistrar* pUsp, const FblRegistrar* pStd, const FblRegistrar* pDef) {
    pUsp_ = pUsp;
    pStd_ = pStd;
    pDef_ = pDef;
}

uint16_t Binding::usf_init() { return 0; }
uint8_t Binding::fbl_init() { return 0; }
uint32_t Binding::fbl_size() { return 0; }
uint16_t Binding::fbl_valid(uint32_t) { return 0; }
ArgWord Binding::usf_mic(uint16_t, const uint16_t*, const uint8_t*) { return 0; }
void Binding::fbl_active(uint16_t, uint16_t, const uint16_t*, const uint8_t*) {}
void Binding::fbl_std(uint16_t, uint16_t, const uint16_t*) {}
ArgWord Binding::fbl_readpa(uint16_t, uint16_t, uint16_t) { return 0; }
void Binding::vStoreText(uint16_t, ArgWord) {}
uint8_t* Binding::pInstance(uint16_t, uint16_t) { return nullptr; }
int Binding::iFrame(ArgWord*, const uint16_t*, const uint8_t*) { return 0; }

}  // namespace saltrune::plc
