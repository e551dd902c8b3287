// The compiler's front end: command line, option files, loading a UFF file,
// and the object walk.
#pragma once

#include <cstddef>
#include <cstdint>

#include "model/model.hpp"

namespace uff {

// Applies the command line (argv[1..]) and builds the file list. Returns 0,
// or the exit code 1 when the listing fails.
int SetupParam(int argc, char** argv);
// Reads "watchdog" and "customer" from the working directory into S.
void vReadOptionFiles();
// One UFF file: option files, load, checks, walk, build. Returns 0 to go on
// with the next file, or the exit code (100 to 103) that ends the run.
int ReadUff(const UffListEntry& entry);
// The output root of the build for the current switches (may change _bNoBootLoad).
const char* sOutputRoot();
// The directory walk over a loaded image of imageSize bytes with N entries.
// Returns 0, or 102 / 103 for a bad count or a bad entry. bOwnCopies hands
// every object its own buffer of exactly its size instead of its place in the
// image (the fuzz target's way of seeing a decoder read past its object).
int ParseUff(uint8_t* image, size_t imageSize, uint32_t N, bool bOwnCopies = false);
// The row of the ordered name tests that takes a lower-cased name (1-based), 0 for none.
int iNameTestRow(const char* lowerName);
// The whole program (main calls it).
int iCompilerMain(int argc, char** argv);

}  // namespace uff
