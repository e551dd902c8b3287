// The compiler's front end: command line, option files, loading a UFF file,
// and the object walk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "front/uff_object.hpp"
#include "model/model.hpp"

namespace uff {

// Applies the command line (argv[1..]) and builds the file list. Returns 0,
// or the exit code 1 when the listing fails.
int SetupParam(int argc, char** argv);
// The file pattern of the prompted run's answer: the default's own pattern,
// the answer as typed when it ends in .uff (any case), else the answer with
// the extension in any case added.
std::string sPromptedPattern(const std::string& answer);
// Reads "watchdog" and "customer" from the working directory into S.
void vReadOptionFiles();
// One UFF file: option files, load, checks, walk, build. Returns 0 when it
// was compiled, UFF_NOT_READ when it could not be read (the run goes on with
// the next file), or the exit code (100 to 103) that ends the run.
constexpr int UFF_NOT_READ = -1;
int ReadUff(const UffListEntry& entry);
// The output root of the build for the current switches (may change _bNoBootLoad).
const char* sOutputRoot();
// The directory walk over a loaded image of imageSize bytes with N entries.
// Returns 0, or 102 / 103 for a bad count or a bad entry. Every object gets
// its own buffer of exactly its size (bOwnCopies), so a decoder that read
// past its object would read past an allocation, which the sanitizers see;
// false hands out the object's place in the image instead (tests only).
int ParseUff(uint8_t* image, size_t imageSize, uint32_t N, bool bOwnCopies = true);
// The row of the ordered name tests that takes a lower-cased name (1-based), 0 for none.
int iNameTestRow(const char* lowerName);
// The rows of every family that decodes objects.
std::vector<std::span<const ObjectRow>> objectFamilies();
// Joins the families' rows to the name table: bodies gets one entry per row
// of the table (0-based), null where no family gives one. Returns how many
// rows were refused (a keyword that is no entry of the table, a row without
// a body, a body for a row that takes the next row's, a second body for an
// entry), each described in faults when given.
int iJoinObjectRows(std::span<const std::span<const ObjectRow>> families, std::vector<ObjectBody>& bodies,
                    std::vector<std::string>* faults = nullptr);
// The exit code of a run that compiled no file: its pattern matched none, or
// none of the files it matched could be read.
constexpr int EXIT_NOTHING_COMPILED = 2;
// The whole program (main calls it). Exit codes: 0; 1 for a failed listing or
// an output file that could not be written; EXIT_NOTHING_COMPILED; 100 to 103
// from the load and the walk.
int iCompilerMain(int argc, char** argv);

}  // namespace uff
