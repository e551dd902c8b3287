// Gas-flow and product-density calculations of the pod functions "NX-19
// Fpv", "AGA3 Calc" and "Table-23b": the NX-19 supercompressibility factor
// (gravity method), the AGA Report No. 3 (1985) orifice flow rate with
// flange taps and the static pressure at the downstream tap, and the
// density at 60 °F of API MPMS 11.1 (1980) Table 23B.
//
// Values in and out are single precision, as the registers hold them; each
// formula step is evaluated in double precision and kept as a float.
//
//   NX-19 block (5 registers)          AGA-3 block (10 registers)
//   +0 flowing temperature °F          +0 pipe diameter D in (≤ 0: 8)
//   +1 flowing pressure psig           +1 orifice diameter d in (≤ 0: D/2)
//   +2 specific gravity G (air = 1)    +2 base temperature °F
//   +3 carbon dioxide mol %            +3 base pressure psia
//   +4 nitrogen mol %                  +4 specific gravity (outside 0.55..0.75: 0.6)
//                                      +5 ratio of specific heats k (< 1.0: 1.3)
//                                      +6 differential hw inH2O (≤ 0: rate 0)
//                                      +7 flowing temperature °F
//                                      +8 static pressure psig (≤ 7.35: 7.35)
//                                      +9 supercompressibility Fpv
#pragma once

#include <cstdint>

namespace saltrune::pod::gasflow {

inline constexpr int NX19_REGS = 5;
inline constexpr int AGA3_REGS = 10;

enum Nx19Reg : int { NX_TEMP, NX_PRESS, NX_GRAVITY, NX_CO2, NX_N2 };
enum Aga3Reg : int { AGA_PIPE, AGA_ORIFICE, AGA_TBASE, AGA_PBASE, AGA_GRAVITY, AGA_KRATIO, AGA_HW, AGA_TFLOW,
                     AGA_STATIC, AGA_FPV };

// The atmospheric pressure the gauge pressures are taken against, psia.
inline constexpr double ATMOSPHERE_PSIA = 14.7;

// NX-19: pressure and temperature adjustment factors for gravity, CO2 and N2.
float f_p(float G, float Mc, float Mn);
float f_t(float G, float Mc, float Mn);
// The E term of the adjusted pressure π and temperature τ over every
// region of the method, and its region terms.
float param_E(float pi, float tau);
float E_1(float pi, float tau);
float E3(float pi, float tau, float q);
float fY(float pi, float tau);
// Fpv of the block; also left in v[0].
float nx_19(float (&v)[NX19_REGS]);

// The flow rate in standard cubic feet per hour into v[0] (0 when hw ≤ 0);
// the gravity and specific-heat ratio used are written back into their
// elements. Each value replaced by its limit is logged (level 4 of the
// category given).
void aga_3(float (&v)[AGA3_REGS], uint16_t wCategory = 16);

// Table 23B: the residual ρobs − ρ60·e^(−αΔt(1+0.8αΔt)) of a guess ρ60,
// the product group taken from ρobs; and the density at 60 °F.
float rho_error(float fRhoObs, float fRho60, float fDeltaT);
float tabl_23b(float fRhoObs, float fTempF);

}  // namespace saltrune::pod::gasflow
