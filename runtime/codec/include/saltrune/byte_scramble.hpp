// Reversible in-place byte transforms that the framed UDP link chains over
// each frame body, and the search for the next frame start after a framing
// error. The chain hides plain text and long runs on the line; it is NOT
// security: anyone with the code undoes it.
#pragma once

#include <cstdint>

namespace saltrune {

// Position term of the scrambler: (i * M) mod N, the same on both ends.
inline constexpr int SCRAMBLE_M = 37;
inline constexpr int SCRAMBLE_N = 211;

// Complement with the bit order reversed; its own inverse.
uint8_t uChangeByte(uint8_t b);
uint8_t uUnchangeByte(uint8_t b);
void vReverseBuff(uint8_t* p, int16_t n);
void vIncrementBuff(uint8_t* p, int16_t n);
void vUnincrementBuff(uint8_t* p, int16_t n);
void vScrambleBuff(uint8_t* p, int16_t n);
void vUnScrambleBuff(uint8_t* p, int16_t n);

// The link's chain: change every byte, increment, reverse, scramble; and back.
void vScrambleChain(uint8_t* p, int16_t n);
void vUnscrambleChain(uint8_t* p, int16_t n);

// Frame end byte and the frame word: bits 15-14 method, bits 9-0 length.
inline constexpr uint8_t FRAME_END = 0x5A;
// Drops the first held byte and moves the next plausible frame start (a
// length of 11 or more that fits and ends on the end byte) to the buffer
// start: 1 found, 0 not (0 or 1 bytes left held).
int uSearchScramble(uint8_t* p, uint16_t* pHeld);

}  // namespace saltrune
