// The pod screens: aliases and scratch pad, changes, runs and breakpoints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// False when a failed request leaves for the main menu.
bool bPodDiags();

// The value part of an alias line for a point of the type ("UINT-16) =
// 7"), empty for the types the screen does not show.
std::string sPodValueText(uint32_t uType, const uint8_t* pValue, size_t uBytes);
// The typed entry against the block's password, compared in full.
bool bPodPasswordMatches(const std::string& sBlock, const char* sTyped);
