// UFF_CRC and UFF_RCR: the CRC a UFF file's header holds checked against
// the file, with or without the tag in the sum. They run before the tool
// has a queue and touch no module.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

namespace gwtool {

enum class UffCrcForm { TagInclusive, Sealed };

// The check of a file's bytes: the line printed and the exit status.
int iCheckUffImage(std::FILE* out, const std::string& sPath, std::span<const uint8_t> file, UffCrcForm form);

// The command (argv as given): reads the file read-only and checks it.
int iCmdUffCheck(std::FILE* out, int argc, char** argv);

}  // namespace gwtool
