// The Linux side for PLC programs: shell commands through the root, texts
// handed to the HTTP posting module and its status, one loaded text file
// searched by labels, a file search by an outside script, and the identity
// of the unit's UFF file.
//
// Shell text built from PLC strings is quoted: a program's argument or
// pattern stays one word, whatever it holds.
//
// Messages to "WebPoster" (type 103, reply from its queue):
//   CMD_FILE_READY: payload the text and its NUL; send = length + 13.
//   CMD_POST_CHECK: payload one NUL; send 16. The reply's payload starts
//     with a NUL-terminated text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "binding.hpp"

namespace saltrune::plc {

inline constexpr char WEB_POSTER_NAME[] = "WebPoster";
inline constexpr char FIND_SCRIPT[] = "KalFind_1st.sh";
inline constexpr char FIND_ANSWER_FILE[] = "/tmp/saltrune/ReturnFind_1st";
inline constexpr char UFF_CONFIG_DIR[] = "/usr/saltrune/config";
inline constexpr char UFF_COPY_FILE[] = "/tmp/saltrune/ORLO.UFF";
inline constexpr size_t LIB_TEXT_MAX = 255;
// Larger text files are refused: the whole file is held and its size must
// fit the program's DINT.
inline constexpr int64_t TEXT_FILE_MAX = 64 * 1024 * 1024;

int32_t RunShell(const char* sCommand, const char* sArguments);
int32_t PostString(int32_t lChannel, int32_t lRtu, int32_t lAddress, int32_t lCount);
std::string CheckPost();

// The loaded text (one for the module).
int32_t OpenText(const char* sPath);
std::string FindText(const char* sKey, int32_t lMax);
int32_t FlshText(const char* sPath);
// The loaded text as it stands (after the control characters were
// replaced) and the search position; for the module's diagnostics.
const std::string& sLoadedText();
int32_t lTextPosition();
// Replaces control characters 1 .. 31: a blank once both "<" and ">"
// stood before, "~" otherwise.
void vMaskControls(std::string& s);

std::string Find1st(const char* sPattern);
std::string FindNext();
std::string UffInfo();
// The identity text of a UFF header (the first bytes of the file, zero
// behind what is given).
std::string sUffIdentity(const uint8_t* p, size_t n);

void USP_runshell(ArgWord* pFrame);
void USP_postring(ArgWord* pFrame);
void USP_chkpost(ArgWord* pFrame);
void USP_opentext(ArgWord* pFrame);
void USP_findtext(ArgWord* pFrame);
void USP_flshtext(ArgWord* pFrame);
void USP_find_1st(ArgWord* pFrame);
void USP_findnext(ArgWord* pFrame);
void USP_uff_info(ArgWord* pFrame);
UspRoutine uspdef_runshell(char* pName);
UspRoutine uspdef_postring(char* pName);
UspRoutine uspdef_chkpost(char* pName);
UspRoutine uspdef_opentext(char* pName);
UspRoutine uspdef_findtext(char* pName);
UspRoutine uspdef_flshtext(char* pName);
UspRoutine uspdef_find_1st(char* pName);
UspRoutine uspdef_findnext(char* pName);
UspRoutine uspdef_uff_info(char* pName);

}  // namespace saltrune::plc
