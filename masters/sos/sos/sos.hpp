// SosPoller: the Modbus request engine with a command table per RTU that
// makes polls conditional, patches requests from point values, steps
// counter points and writes status points; a byte-count check of read
// replies; and the OMNI flow-computer report upload (function 65) and
// template download (function 66).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "master.hpp"
#include "modbus.hpp"
#include "saltrune/files/rtu_config.hpp"

namespace master::sos {

namespace rc = saltrune::rtucfg;

// The engine description SosPoller runs the skeleton with, and its variant
// of the Modbus request engine.
extern const MasterEngine kSosEngine;
extern const ModbusVariant kSosVariant;
extern const LinkOps kSosSerialLink;
extern const LinkOps kSosTcpLink;

// The channel number, from the launch log name ("SOSQRY%02d").
extern int32_t _lChanNumb;

// What an SOS RTU keeps beside the Modbus state.
struct SosState : ModbusState {
    int8_t bLastResult = 2;      // what a skipped poll reports; 2 until a poll ran
    // The trigger point read during one poll (0xFFFF: none yet).
    uint16_t wTrigAddr = 0xFFFF;
    uint16_t wTrigValue = 0;
    // Count step of the poll in progress (down address 0: none).
    uint16_t wDownAddr = 0;
    int32_t lDownValue = 0;
    uint16_t wUpAddr = 0;
    int32_t lUpValue = 0;
    int32_t lFirstPatched = 0;   // first patch value read; kept across polls
    bool bSkipLenCheck = false;  // the poll has command records: no byte-count check
    uint16_t wExpectBytes = 8;   // byte count a read reply must carry
    // The report file of an upload in progress.
    std::FILE* pOmniFile = nullptr;
    std::string sOmniFileName;

    ~SosState() override;
    void vForgetTrigger() { wTrigAddr = 0xFFFF; }
    void vClearStep() { wDownAddr = 0, lDownValue = 0, wUpAddr = 0, lUpValue = 0; }
};
SosState& xSos(RtuNode* pRtu);

// Command records of an RTU (whole records only).
size_t uSosCount(const RtuNode* pRtu);
bool bSosAt(const RtuNode* pRtu, size_t i, rc::ModbusSosRecord& out);

// ------------------------------------------------------- point database
// The scalar values of the database (CMD_READ_TYPED of n points at lAddress,
// message type lType) as integers (REAL32 truncated); false on any failure.
bool bReadTyped(const RtuNode* pRtu, long lType, int32_t lAddress, int32_t n, std::vector<int64_t>& out);
// One raw value (CMD_READ_DATA); false on any failure.
bool bReadRaw(const RtuNode* pRtu, long lType, int32_t lAddress, int32_t& out);
// One point written, the answer awaited; false on any failure.
bool bWritePoint(const RtuNode* pRtu, int32_t lAddress, int32_t lValue);
// One point written without an answer (message type 2000); lWidth value bytes.
void vPostPoint(const RtuNode* pRtu, int32_t lAddress, const void* pValue, size_t uWidth);

// ---------------------------------------------------- command-table passes
// Before the poll: true when a record skips it.
bool bPrePollSkips(RtuNode* pRtu, uint16_t wPoll);
// The patch pass over the built request (its length unchanged).
void vPatchRequest(RtuNode* pRtu, int iIndex, uint8_t* pReq, int iLen);
// What the reply adds to the database write.
void vPollExtras(RtuNode* pRtu, int iIndex, uint8_t bFormat, int iReplyLen, PollExtras& out);
// A poll whose request could not be sent: its status points get 0.
void vClearStatusPoints(RtuNode* pRtu, uint16_t wPoll);
// The byte-count check of a read reply: 0, or the poll's result.
int iCheckByteCount(RtuNode* pRtu, int iIndex, const uint8_t* b, int iLen);

// ----------------------------------------------------------- polls etc.
bool bSosPollTarget(uint32_t uRegister, uint8_t bFormat, uint8_t& bFunction, uint16_t& uStart);
// The OMNI formats of a poll: the request of one report segment, or the
// whole upload; false for every other record.
bool bOwnRequest(RtuNode* pRtu, int iIndex, const rc::ModbusPollRecord& rec, int& iLen, int& iResult);
// One report segment's text as a STRING-256 value; -1 for other records.
int iOwnValues(RtuNode* pRtu, const rc::ModbusPollRecord& rec, const uint8_t* b, int iLen,
               std::vector<uint8_t>& abValues, uint32_t& uWidth);
int ModPoll(RtuNode* pRtu);
int ModCmd(RtuNode* pRtu);
int ModPass(RtuNode* pRtu);
// The serial pass-through receive: raw bytes into _pBfr until the line is quiet.
int iRecvPassCom(RtuNode* pRtu);
// SIGINT: the idle countdown of open TCP connections, closing the idle ones.
void CheckAlarm();

// ----------------------------------------------------------------- OMNI
inline constexpr int OMNI_DONE = -101;       // the transfer ran to its end
inline constexpr int OMNI_NO_FILE = -105;    // no report file, or no template file
inline constexpr int OMNI_FAILED = -2;       // a report upload that failed
inline constexpr int OMNI_TEMPLATE_FAILED = -102;  // a download that could not finish
inline constexpr size_t OMNI_SEGMENT = 128;
inline constexpr size_t OMNI_REPORT_REPLY = 136;
inline constexpr size_t OMNI_TEMPLATE_REPLY = 8;
inline constexpr size_t TEMPLATE_PATH_MAX = 255;

// Device address of a transfer from the record's Modicon number.
uint16_t uOmniAddress(uint32_t uRegister, bool bTemplate);
void vCreateOmniFile(RtuNode* pRtu, int32_t lTagAddress, uint16_t wFormatField);
int wReadReport(RtuNode* pRtu, const rc::ModbusPollRecord& rec);
int wWriteTemplate(RtuNode* pRtu, std::string_view sPath, const rc::ModbusPollRecord& rec);
// The file a template text names, inside the templates folder; empty when
// the text names none there.
std::string sTemplateFile(std::string_view sText);
// The report file's name for a tag name (empty: the tag names no file).
std::string sReportFile(std::string_view sTag, int32_t lChannel, int32_t lRtu);

// The POSIX cksum CRC of a byte stream.
class Cksum {
public:
    void vAdd(const uint8_t* p, size_t n);
    uint32_t uValue() const;

private:
    uint32_t uCrc_ = 0;
    uint64_t llLen_ = 0;
};
// Of a whole file; false when it cannot be read.
bool bCksumFile(const std::string& sPath, uint32_t& uOut);

}  // namespace master::sos
