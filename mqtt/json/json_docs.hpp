// The JSON publisher's documents, free of queues so the module, the tests
// and the fuzz target share one copy: the RBE documents built from typed RBE
// items, the history documents replayed from the store-and-forward CSV
// files, the host's JSON writes turned into CMD_WRITE_DATA bodies, and the
// topic routines of the subscriptions. Time and file roots are injected.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rbe_codec.hpp"
#include "saltrune/message.hpp"
#include "saltrune/files/snf_csv.hpp"

namespace jsondocs {

// ------------------------------------------------------------ RBE documents

// A document handed to the client: its bytes and the points it counts.
struct RbeDocument {
    std::string sText;
    int32_t lCount = 0;
};

// How an RBE document ends.
enum class RbeClosing {
    Alive,     // "devIsAlive": true, newline at the end
    Birthing,  // no "devIsAlive" while a birth is pending
    Split,     // closed early by size, no newline at the end
};

inline constexpr size_t RBE_SPLIT_BYTES = 3500;  // a document is closed once it passes this

// The documents of one lSendRbe call. The head is written at construction;
// vAddItems takes one typed RBE reply at a time (the tag search restarts per
// reply) and hands each document closed early by size to `out`, drawing its
// sequence number from uSeq.
class RbeDocWriter {
public:
    RbeDocWriter(std::string_view sGateway, std::string_view sRtuName);
    void vAddItems(std::span<const rbe::RbeItem> items, std::string_view sTagNames, bool bOnlyTagNames,
                   uint32_t& uSeq, std::vector<RbeDocument>& out);
    // Closes the open document with uSeq (then incremented).
    RbeDocument xClose(RbeClosing eKind, uint32_t& uSeq);
    int32_t lCount() const { return lCount_; }
    void vCountBirth() { ++lCount_; }
    size_t uSize() const { return text_.size(); }

private:
    void vHead();
    std::string sGateway_, sRtu_, text_;
    int32_t lCount_ = 0;
};

// The dead document: head, "devIsAlive": false, no newline at the end.
std::string sRbeDeadDocument(std::string_view sGateway, std::string_view sRtuName, uint32_t uSeq);

// One point line ("\t\"name\": value,\n"), empty for types without one.
std::string sRbePointLine(std::string_view sName, const rbe::RbeItem& item);

// The tag name of an address in a tag list ("%05d,name,type" lines),
// searched from `pos` forward; pos moves behind the match. Empty when none.
std::string sTagFor(std::string_view sTagNames, uint32_t uAddress, size_t& pos);

// Type names of `wGetRtdbType` by the low 5 bits of a descriptor.
const char* pcRtdbTypeName(uint32_t uType);

// wOpCode 307: every byte below 0x20 (NUL excepted) or at 0x80 and above becomes a blank.
void vBlankControlBytes(std::string& s);

// ---------------------------------------------------------- history replay

// The store-and-forward files (their layout is the runtime's).
using saltrune::snf::CsvRecord;
using saltrune::snf::bParseCsvLine;
using saltrune::snf::bReadCsvTime;
// The daily file of an RTU for the UTC date of tTime (through sSysPath).
inline std::string sSnfCsvPath(uint16_t uChan, uint16_t uRtu, std::string_view sChanName, std::string_view sRtuName,
                               int64_t tTime) {
    return saltrune::snf::sCsvPath(uChan, uRtu, sChanName, sRtuName, tTime);
}
// The RTU's progress marker (through sSysPath).
inline std::string sRtuCsvTimePath(uint16_t uChan, uint16_t uRtu) { return saltrune::snf::sCsvTimePath(uChan, uRtu); }
// The marker written whole or not at all; logged when it fails.
bool bWriteCsvTime(const std::string& sPath, uint32_t uTime, bool bNewline);

// The replay state of one RTU, the module's JsonRtuEntry fields.
struct HistoryState {
    uint16_t uChan = 0, uRtu = 0;
    std::string sChanName, sRtuName;
    std::FILE* pCsvFile = nullptr;  // opened read-only; never written
    std::string sCsvFile;
    uint32_t ulLastCsvTime = 0;
    uint16_t wHistSeqNumb = 0;
    bool fUseMSec = false;
    bool fEpochMS = false;
    // The last document stopped before a second whose records did not all
    // fit: that second is still due, so its delivery does not step past it.
    bool bSecondDue = false;
};

// `wLookForCSVs`: finds the first daily file with records due and leaves it
// open in st.pCsvFile (none with result 0). Results 0, 1, 2 or 10; sets
// fUseMSec from the result. tNow is the current time.
int16_t wLookForCSVs(HistoryState& st, int16_t maxDays, int64_t tNow);

// A replay of a named CSV file from its start (header line included), read
// only; the sequence and the time unit start afresh. False when it cannot be
// opened.
bool bOpenHistoryFile(HistoryState& st, const std::string& sPath);

inline constexpr int HISTORY_RECORDS_MAX = 100;

// One history document of `publish_arch_message`: reads up to 100 records
// from st.pCsvFile, moves on to the next file (wLookForCSVs with 0 days)
// at end of file. lCount = records taken; the text is empty when none.
struct HistoryDocument {
    std::string sText;
    int lCount = 0;
};
HistoryDocument xHistoryDocument(HistoryState& st, std::string_view sGateway, int64_t tNow);

// After a published document: ulLastCsvTime + 1 into the RTU's marker
// (ulLastCsvTime itself when the document kept a second for the next one).
bool bHistoryDelivered(HistoryState& st);

// The history work file under /tmp/saltrune for the topic (or the fallback
// name), through sSysPath.
std::string sHistoryWorkPath(std::string_view sHistTopic, int iInstance, std::string_view sGateway,
                             std::string_view sChanName, std::string_view sRtuName);

// ---------------------------------------------------------- command writes

// Where the host's keys go.
enum class WriteRoute { RtuTask, Rtdb };  // RTU_JSON_SUB (vProcessJson), RTDB_JSON_SUB (vProcessRtdbJson)

// One key with its value as the target expects it (little-endian words or text field).
struct JsonWrite {
    uint32_t uAddress = 0;
    uint32_t uType = 0;
    std::vector<uint8_t> value;
};

// The point type of a register (`wGetRtdbType`: 4 on any failure).
using TypeQuery = std::function<uint16_t(int32_t lAddress)>;

struct WriteInput {
    std::string_view sText;        // the payload, bounded: nothing past it is read
    WriteRoute eRoute = WriteRoute::RtuTask;
    bool bWonderware = false;      // wOpCode 307: the payload is a bare value
    std::string_view sTopicLevel;  // Wonderware: the received topic level that names the point
    std::string_view sTagNames;    // the RTU's tag list, empty when none
    std::string_view sRtuName;     // for the log lines
    TypeQuery fnType;
};

// Parses a host document into writes. False when the document is abandoned
// whole (no braces, or a tag-named key for an RTU without tag names): then
// nothing is written.
bool bParseJsonWrites(const WriteInput& in, std::vector<JsonWrite>& out);

// RTU-task route: the CMD_WRITE_DATA payload (from offset 12) of one write:
// {RTU, address, 1, value, 0, 0} or {RTU, address, 1, text}.
std::vector<uint8_t> vRtuTaskWriteBody(uint16_t uRtu, const JsonWrite& w);
// The same request composed into m (type lType, no reply queue); its send
// length, 0 when it does not fit one message.
size_t uRtuTaskWrite(ModuleMessage& m, long lType, uint16_t uRtu, const JsonWrite& w);

// Point-database route: the payloads of the batched requests, each {RTU,
// blocks {address, 1, value}..., 0, 0}; a batch closes once it passes 900 words.
std::vector<std::vector<uint8_t>> vRtdbWriteBodies(uint16_t uRtu, std::span<const JsonWrite> writes);
// The next batch from writes[uNext] composed into m (type lType, no reply
// queue), uNext moved past it; its send length, 0 when none is left.
size_t uRtdbWrites(ModuleMessage& m, long lType, uint16_t uRtu, std::span<const JsonWrite> writes, size_t& uNext);

// ------------------------------------------------------------------ topics

inline constexpr size_t TOPIC_LEVELS_MAX = 16;
inline constexpr size_t TOPIC_LEVEL_CHARS = 255;

// `wTopicTokens`: the levels of a topic. -1 (and no levels) for a topic of
// more than 16 levels or a level of more than 255 characters.
int wTopicTokens(std::string_view sTopic, std::vector<std::string>& levels);

// `vReplaceToPlus`: template levels ("${...") become "+".
void vReplaceToPlus(std::string& sTopic);

// `vReplaceString`: the first occurrence of key replaced by repl.
bool vReplaceString(std::string& s, std::string_view key, std::string_view repl);

// The RBE topic of an RTU: the first ${RTU}, ${DEV} and ${CHAN} replaced.
std::string sExpandRtuTopic(std::string_view sTemplate, std::string_view sChanName, std::string_view sRtuName);

}  // namespace jsondocs
