// Splitting of an RTU database's field records at the boundaries of its dead
// bands, data blocks and initial values. Each split comes as a pair: the
// count predicts the records, the update builds the new array and puts it in
// place of the RTDB's records.
#pragma once

#include <cstdint>
#include <cstdio>

#include "model/model.hpp"

namespace uff {

// Records the dead-band split will give; entries reaching past their field
// are cut here (and reported).
uint16_t wCountRtdbDbndEntries(RtdbNode& rtdb, DeadbandNode& dbnd, std::FILE* log);
void vUpdateNewRtdbEntries(RtdbNode& rtdb, DeadbandNode& dbnd, std::FILE* log, uint16_t wCount);

uint16_t wCountRtdbBlockEntries(RtdbNode& rtdb, BlockNode& blk, std::FILE* log);
void vUpdateNewRtdbBlocking(RtdbNode& rtdb, BlockNode& blk, std::FILE* log, uint16_t wCount);

uint16_t wCountRtdbInitEntries(RtdbNode& rtdb, InitValueNode& init, std::FILE* log);
void vUpdateNewRtdbInit(RtdbNode& rtdb, InitValueNode& init, std::FILE* log, uint16_t wCount);

// Published form of a tag name in the tag publication file (write_dbm.cpp):
// src at an underscore followed by a digit. Writes the underscore, or '/' when it opens an array
// index (digits, then an underscore that ends the name or precedes '.'),
// the digits and the closing character, and returns how many source
// characters were consumed.
int wFinishArray(const char* src, char* dst);

}  // namespace uff
