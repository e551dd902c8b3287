// Queue files: small binary files dropped by outside parties into one
// directory, worked through by a PLC program one at a time in the order
// of their names. CHKQFILE tells whether one waits and decodes its name,
// GETQFILE loads its bytes onto a range of the point database, MOVQFILE
// renames it with a time stamp to mark it handled.
//
// Name tags, each optional and anywhere in the name:
//   "~~<n>_<m>"  the first and second tag numbers
//   "_file~..."  the suffix, kept through the rename
//
// The directory is listed by the root (the PLC may not read every folder),
// through a script under a fresh name in /tmp/saltrune with the directory
// as one quoted shell word: no text of the program changes what the root's
// shell runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <string_view>

#include "binding.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/message.hpp"

namespace saltrune::plc {

inline constexpr char QUEUE_DIR_DEFAULT[] = "/usr/saltrune/q_file/";
inline constexpr char QUEUE_SCRATCH_DIR[] = "/tmp/saltrune";
inline constexpr char MOVQFILE_ERRORS[] = "/tmp/saltrune/movqfile.txt";
// The words the listing appends, one per block: found first, no file waits.
inline constexpr char CHKQFILE_MARKER[] = "ZYXWVU321";
inline constexpr char GETQFILE_MARKER[] = "ZYXWVU333";
inline constexpr char MOVQFILE_MARKER[] = "ZYXWVU222";

inline constexpr size_t QUEUE_NAME_SIZE = 256;
inline constexpr size_t QUEUE_FILE_MAX = 2048;  // bytes of a file GETQFILE loads
inline constexpr long MT_GETQFILE = 1625;
inline constexpr size_t GETQFILE_READ_SEND = 32;
inline constexpr int32_t GETQFILE_NOTHING = -3;
inline constexpr int32_t GETQFILE_NO_DBM = -1;

struct QueueFileName {
    std::string sName;  // empty: no file waits
    int32_t lTag1 = 0;
    int32_t lTag2 = 0;
};

// The first word of a listing: empty when it holds sMarker (or nothing),
// else the name cut at its first character below 33 (at most 255) with
// its tag numbers.
QueueFileName xParseQueueListing(std::string_view sListing, std::string_view sMarker);
// The tag numbers of "~~%d_%d" in sName (0 for each one absent).
void vParseQueueTags(std::string_view sName, int32_t& lTag1, int32_t& lTag2);
// The name from "_file~" on (bWithUnderscore) or from "file~" on; empty
// when the name holds no "_file~".
std::string sQueueSuffix(std::string_view sName, bool bWithUnderscore);
// The name MOVQFILE gives a file at local time t and uMicros.
std::string sMovedQueueName(const std::tm& t, long lMicros, std::string_view sName);

// The directory a block works on: the default for an empty input; absolute
// ones under the system root.
std::string sQueueDirectory(const char* sInput);
// The listing script's text: the directory and the listing file each one
// quoted shell word.
std::string sQueueListingScript(std::string_view sDirectory, std::string_view sListing, std::string_view sMarker);

// Lists sDirectory through the root and gives the first file; false (and
// an empty name) when the script could not be written.
bool bFirstQueueFile(const std::string& sDirectory, const char* sMarker, QueueFileName& xOut);

// What GETQFILE wrote of a file.
struct QueueLoad {
    int32_t lVisited = 0;  // points walked, the refused one included
    size_t uSendLen = 0;   // of the write request; 0: nothing to send
    bool bRefused = false; // a point of a type that cannot be loaded
    bool bNoRoom = false;  // the request was full before the file's end
};
// Bytes one point of a type takes from the file; 0 for types that cannot be loaded.
size_t uQueuePointBytes(uint32_t uType);
// Composes into out (type 1625, no answer wanted) the CMD_WRITE_DATA that
// loads the file's bytes onto the points of the typed-read answer (uLen
// bytes after the type word) to q.
QueueLoad xComposeQueueWrite(const ModuleMessage& reply, size_t uLen, const dbm::DbmReadRequest& q,
                             std::span<const uint8_t> file, ModuleMessage& out);

// Blocks.
uint32_t FBINIT_chkqfile(uint16_t uIndex);
void FBACT_chkqfile(uint16_t uInstance, uint8_t* pData, const void* pArgs);
void FBREAD_chkqfile(uint16_t uInstance, uint8_t* pData, uint16_t uOutput, ArgWord* pResult);
FblAction fbldef_chkqfile(char* pName, FblInit* pInit, FblRead* pRead);
uint32_t FBINIT_getqfile(uint16_t uIndex);
void FBACT_getqfile(uint16_t uInstance, uint8_t* pData, const void* pArgs);
void FBREAD_getqfile(uint16_t uInstance, uint8_t* pData, uint16_t uOutput, ArgWord* pResult);
FblAction fbldef_getqfile(char* pName, FblInit* pInit, FblRead* pRead);
uint32_t FBINIT_movqfile(uint16_t uIndex);
void FBACT_movqfile(uint16_t uInstance, uint8_t* pData, const void* pArgs);
void FBREAD_movqfile(uint16_t uInstance, uint8_t* pData, uint16_t uOutput, ArgWord* pResult);
FblAction fbldef_movqfile(char* pName, FblInit* pInit, FblRead* pRead);

}  // namespace saltrune::plc
