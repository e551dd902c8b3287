// Modbus-slave request engine shared by the serial and TCP Modbus slaves:
// the attachment table, register bases, 32-bit register regions, the range
// check against the point database and the request dispatcher iPollResp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "saltrune/message.hpp"
#include "saltrune/files/slave_config.hpp"
#include "saltrune/wire.hpp"

// ------------------------------------------------------------ attachments

// One attached slave address. The first 8 bytes are the stored record; the
// four queue/boundary caches are -1 until first use.
struct SlaveAttach {
    int32_t lSlaveAddr = -1;
    uint16_t wChannel = 0;
    uint16_t wRtu = 0;
    int32_t iRtuMSQID = -1;
    int32_t iDbmMSQID = -1;
    int32_t lFirst32 = -1;
    int32_t lFirstReal = -1;

    // The stored part is the slaves' attachment record.
    static constexpr size_t STORED_SIZE = SlaveAttachRecord::SIZE;
    bool bRead(saltrune::ByteReader& r) {
        SlaveAttachRecord a;
        const bool ok = a.bRead(r);
        lSlaveAddr = a.lSlaveAddr;
        wChannel = a.wChannel;
        wRtu = a.wRtu;
        iRtuMSQID = iDbmMSQID = lFirst32 = lFirstReal = -1;
        return ok;
    }
    bool bWrite(saltrune::ByteWriter& w) const { return SlaveAttachRecord{lSlaveAddr, wChannel, wRtu}.bWrite(w); }
};

// No 32-bit point of the asked kind in the node.
inline constexpr int32_t SLAVE_NO_BOUNDARY = 0x100000;
inline constexpr uint16_t SLAVE_GLOBAL_CHANNEL = 0xFFFF;
inline constexpr size_t SLAVE_SCAN_CACHE = 32;
inline constexpr size_t SLAVE_BUF_SIZE = 256;
// Longest the engine waits for a point database, an RTU task, SCAN or modload.
inline constexpr int SLAVE_REPLY_WAIT_MS = 5000;
// A write or pass-through tells the RTU task to give up SLAVE_REPLY_WAIT_MS
// from now; the engine waits this much longer, so that an exchange the
// master began in time is answered with its true outcome.
inline constexpr int SLAVE_TASK_GRACE_MS = 1000;

// Mode bits of the slave's flag word that the engine reads.
inline constexpr int32_t SLAVE_MODE_32BIT_POINTS = 0x02;
inline constexpr int32_t SLAVE_MODE_RTU_CHECK = 0x08;
inline constexpr int32_t SLAVE_MODE_NO_REPLY = 0x40;
inline constexpr int32_t SLAVE_MODE_BIG_ENDIAN = 0x80;

// Register bases indexed by function code 0..16.
extern int32_t _alModOffset[17];
extern int32_t _alExtOffset[17];

extern uint8_t _fBigEndian;
extern int32_t _lHoldRegBase;
extern int32_t lErrIfRtuDead;
extern int32_t alScanMSQID[SLAVE_SCAN_CACHE];
extern int32_t _iModLoadMSQID;
extern uint8_t sCmd23Read[5];

// Reads "uint32 byte count, 8-byte records" into a table ended by an entry
// whose address is -1. False (table cleared) when the list is malformed.
bool bReadAttachList(saltrune::ByteReader& r, std::vector<SlaveAttach>& out);
// The same table from a slave configuration's records (any record with the
// three stored fields), as the slaves build it after loading their file.
template <class Rec>
std::vector<SlaveAttach> vAttachTable(const std::vector<Rec>& recs) {
    std::vector<SlaveAttach> t(recs.size() + 1);  // the last one stays the end entry
    for (size_t i = 0; i < recs.size(); ++i) {
        t[i].lSlaveAddr = recs[i].lSlaveAddr;
        t[i].wChannel = recs[i].wChannel;
        t[i].wRtu = recs[i].wRtu;
    }
    return t;
}

int iAttGetAdr(const SlaveAttach* pTable, uint8_t bAddr);
int GetAttachRtu(SlaveAttach* pAtt, int32_t lPoint);
int GetBases(SlaveAttach* pAtt);
// 0 inside one block of points, 1 outside (or not checkable), 2 when the
// database took the question and did not answer in time.
inline constexpr uint16_t SLAVE_RANGE_NO_REPLY = 2;
uint16_t wDbmRangeError(int32_t lStart, int32_t lCount, SlaveAttach* pAtt);
void vSetErrMode(int32_t lMode);
void vSetBasesMode(int32_t lMode);

// Channel's SCAN queue: the cache for channels 0..31, a fresh look-up else.
int32_t iScanQueue(uint16_t wChannel);
// Forgets the channel's scan scheduler queue: a restarted one has a new queue.
void vForgetScanQueue(uint16_t wChannel);

// ------------------------------------------------------------ the engine

// Answers the request in pBuf (slave address, function, data; iLen bytes
// of it valid, at most 256) in place. >0 answer length, 3 exception,
// 0 nothing to answer, -1 not served.
int iPollResp(uint8_t* pBuf, SlaveAttach* pTable, int32_t lMode, int iLen = static_cast<int>(SLAVE_BUF_SIZE));

namespace saltrune::slave {

// Where a holding-register request lands: the point address, the number of
// points and whether each point is a 32-bit value of two registers.
struct RegisterMap {
    int32_t lAddress = 0;
    int32_t lCount = 0;
    bool bWide = false;
};

// Maps start (register number, base added) and quantity of a holding-
// register request onto points. 0 when mapped; an exception code; -1 for a
// request that gets no answer (odd offset in the first 32-bit region).
int iMapHolding(int32_t lStart, int32_t lQuantity, int32_t lFirst32, int32_t lFirstReal, int32_t lMode,
                RegisterMap& out);

// Whether the typed read of iGot slots in r holds, for each register number
// of lStart..lStart+lCount-1, the scalar point of that very address, all
// below the first 32-bit boundary; else *pMissing is the first that is not.
bool bHeldRun(ByteReader r, int iGot, int32_t lStart, int32_t lCount, int32_t lFirst32, int32_t* pMissing);

// Exception code for an RTU task's error reply to a write.
int iWriteException(int32_t lErr, bool bFirstOfLongCoilWrite);

// Writes an exception answer (function | 0x80, code) into pBuf; returns 3.
int iException(uint8_t* pBuf, uint8_t bFunction, uint8_t bCode);

// Checks the shape of a request of iLen bytes before any message is sent:
// 0 when well formed, else the exception code to answer.
int iCheckRequest(const uint8_t* pBuf, int iLen);

// One request to a server and its reply on the own queue: drops the late
// answers a wait of the type that ran out may have left, sends m (uLen
// bytes), and takes the first reply with the same command within iWaitMs. The length; -2 when the send
// failed; -1 when no reply came (errno ETIMEDOUT on expiry).
ssize_t lExchange(int32_t qid, ModuleMessage* m, size_t uLen, bool bWaitRoom, size_t limit,
                  int iWaitMs = SLAVE_REPLY_WAIT_MS);
// Fills type, command, own queue and int32 payload words; the send length.
size_t uRequest(ModuleMessage* m, long type, uint32_t cmd, std::initializer_list<int32_t> words);

// A 32-bit value as two registers, high byte first each.
void vPutWide(uint8_t* p, uint32_t v, bool bBigEndian);
uint32_t uGetWide(const uint8_t* p, bool bBigEndian);

// Everything the engine asks of other processes: the name look-ups and one
// request with its reply. The default goes through the message queues;
// tests and the fuzz target put in their own, answering in-process.
class SlaveIo {
public:
    virtual ~SlaveIo() = default;
    virtual int32_t iFindChannel(uint16_t wChannel, const char* sName);
    virtual int32_t iFindRoot(const char* sName);
    // As lExchange below.
    virtual ssize_t lExchange(int32_t qid, ModuleMessage* m, size_t uLen, bool bWaitRoom, size_t limit,
                              int iWaitMs);
};
// The lower layer in use; nullptr puts the queues back.
SlaveIo& xIo();
void vSetIo(SlaveIo* pIo);

}  // namespace saltrune::slave
