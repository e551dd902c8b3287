// The DNP3 master layer (link, transport and application layers, master
// side). It reaches the wire only through the dktarg_* hooks and stores
// points only through the mdkdata_* hooks; the program that links it
// defines both sets. Every entry point takes the channel lock, so the
// receive thread, the timer thread and the requester may call in at will.
#pragma once

#include <cstddef>
#include <cstdint>

// ------------------------------------------------------------ records
// Broken-down date and time as the layer hands it over.
struct DkDateTime {
    uint16_t mSecsAndSecs = 0;  // seconds x 1000 + milliseconds within the minute
    uint8_t minutes = 0;
    uint8_t hour = 0;
    uint8_t dayOfWeek = 0;      // 1 Monday .. 7 Sunday
    uint8_t dayOfMonth = 0;
    uint8_t month = 0;          // 1..12
    uint16_t year = 0;
    uint8_t dstInEffect = 0;
    uint8_t flags1 = 0, flags2 = 0;
};

// Milliseconds since 1970 of a broken-down record (no time zone applied).
int64_t llDkDateTimeToMs(const DkDateTime& t);
void vDkMsToDateTime(int64_t llMs, DkDateTime& out);

inline constexpr uint32_t DK_VALUE_SHORT = 0;   // signed 16 bits
inline constexpr uint32_t DK_VALUE_USHORT = 1;  // unsigned 16 bits
inline constexpr uint32_t DK_VALUE_LONG = 2;    // signed 32 bits
inline constexpr uint32_t DK_VALUE_SFLOAT = 6;  // 32-bit float
struct DkAnalogValue {
    uint32_t type = DK_VALUE_LONG;
    union {
        int32_t lval;
        float fval;
        uint32_t uval;
    } value{0};
};

// Point quality flags as every store hook gets them.
inline constexpr uint8_t DK_FLAG_ONLINE = 0x01;
inline constexpr uint8_t DK_FLAG_COMM_LOST = 0x04;
inline constexpr uint8_t DK_FLAG_STATE = 0x80;

// ------------------------------------------------------- configurations
struct DkChnlConfig {
    uint32_t ulChannelResponseTimeout = 60000;  // ms, bounds every request on the channel
    uint16_t wMaxRxFragSize = 2048;
    uint16_t wMaxTxFragSize = 2048;
};
struct DkTprtConfig {
    uint16_t wMaxRxSegments = 64;
};
struct DkLinkConfig {
    uint16_t wMaxTxFrameUser = 250;  // user bytes per frame (transport header included)
};
struct DkPhysConfig {
    uint32_t ulFirstCharTimeout = 0;
};
struct DkTargConfig {
    void* pChannelCallback = nullptr;
    void* pChannelCallbackParam = nullptr;
    void* pChannelReadyCallback = nullptr;
    void* pChannelReadyParam = nullptr;
    uint32_t ulSpare = 0;
};

// Auto-request mask of a session.
inline constexpr uint16_t MDK_AUTO_CLEAR_RESTART = 0x0001;
inline constexpr uint16_t MDK_AUTO_INTEGRITY_RESTART = 0x0002;
inline constexpr uint16_t MDK_AUTO_INTEGRITY_LOCAL = 0x0004;
inline constexpr uint16_t MDK_AUTO_INTEGRITY_OVERFLOW = 0x0010;
inline constexpr uint16_t MDK_AUTO_DELAY_MEASURE = 0x0020;
inline constexpr uint16_t MDK_AUTO_TIME_SYNC = 0x0040;
inline constexpr uint16_t MDK_AUTO_EVENT_POLL = 0x0080;
inline constexpr uint16_t MDK_AUTO_ENABLE_UNSOL = 0x0100;
inline constexpr uint16_t MDK_AUTO_DISABLE_UNSOL = 0x0200;

struct MdkSesnConfig {
    uint16_t source = 3;        // the master's own address
    uint16_t destination = 4;   // the outstation
    uint32_t linkStatusPeriod = 0;  // ms of silence before a link-status request; 0 none
    bool active = true;
    uint16_t autoRequestMask = 0;
    uint32_t defaultResponseTimeout = 5000;  // ms
};

struct DkAppl;
struct DkChannel;
struct MdkSession;
struct MdkRequest;

// ------------------------------------------------------------- requests
inline constexpr int MDK_STATUS_SUCCESS = 0;
inline constexpr int MDK_STATUS_INTERMEDIATE = 1;
inline constexpr int MDK_STATUS_FAILURE = 2;
inline constexpr int MDK_STATUS_MISMATCH = 3;   // a response that does not fit the request
inline constexpr int MDK_STATUS_STATUS_CODE = 4;  // a control echo with a bad status
inline constexpr int MDK_STATUS_IIN = 5;
inline constexpr int MDK_STATUS_TIMEOUT = 6;
inline constexpr int MDK_STATUS_CANCELED = 7;

struct MdkRespDesc {
    int status = 0;
    uint16_t iin = 0;
    const MdkRequest* pRequest = nullptr;
};
using MdkReqCallback = void (*)(void* pParam, const MdkRespDesc* pResp);
using MdkUnsolCallback = void (*)(void* pParam, const MdkRespDesc* pResp);

struct MdkReqDesc {
    MdkSession* pSession = nullptr;
    uint32_t responseTimeout = 0;  // ms; 0: the session's default
    void* pUserCallbackParam = nullptr;
    MdkReqCallback pUserCallback = nullptr;
};

inline constexpr uint8_t MDK_FC_CONFIRM = 0x00;
inline constexpr uint8_t MDK_FC_READ = 0x01;
inline constexpr uint8_t MDK_FC_WRITE = 0x02;
inline constexpr uint8_t MDK_FC_DIRECT_OP = 0x05;
inline constexpr uint8_t MDK_FC_FRZ = 0x07;
inline constexpr uint8_t MDK_FC_FRZ_CLEAR = 0x09;
inline constexpr uint8_t MDK_FC_ENABLE_UNSOL = 0x14;
inline constexpr uint8_t MDK_FC_DISABLE_UNSOL = 0x15;
inline constexpr uint8_t MDK_FC_DELAY_MEASURE = 0x17;
inline constexpr uint8_t MDK_FC_RECORD_TIME = 0x18;
inline constexpr uint8_t MDK_FC_RESPONSE = 0x81;
inline constexpr uint8_t MDK_FC_UNSOLICITED = 0x82;

// One control relay output block.
struct MdkCrob {
    uint16_t pointNumber = 0;
    uint8_t control = 0;
    uint8_t count = 1;
    uint32_t onTime = 0;
    uint32_t offTime = 0;
};
struct MdkAnalogCmd {
    uint16_t pointNumber = 0;
    DkAnalogValue value;
};

inline constexpr int MDK_SYNC_WRITE = 0;        // write the time as it is
inline constexpr int MDK_SYNC_RECORD_TIME = 1;  // record-current-time, then the recorded time

// ------------------------------------------------------------- the calls
void dktimer_initialize();
DkAppl* dkappl_initApplication();
void dkchnl_initConfig(DkChnlConfig* pChnl, DkTprtConfig* pTprt, DkLinkConfig* pLink, DkPhysConfig* pPhys);
DkChannel* dkchnl_openChannel(DkAppl* pAppl, const DkChnlConfig* pChnl, const DkTprtConfig* pTprt,
                              const DkLinkConfig* pLink, const DkPhysConfig* pPhys, void* pUserConfig,
                              DkTargConfig* pTarg);
void dkchnl_closeChannel(DkChannel* pChannel);
void mdksesn_initConfig(MdkSesnConfig* pConfig);
MdkSession* mdksesn_openSession(DkChannel* pChannel, const MdkSesnConfig* pConfig, void* pUserHandle);
void mdksesn_setUnsolUserCallback(MdkSession* pSession, MdkUnsolCallback cb, void* pParam);
void mdkreq_initReqDesc(MdkReqDesc* pDesc, MdkSession* pSession);
// Qualifier 0x00/0x01: start and stop; 0x07/0x08: quantity in start; 0x06: neither.
MdkRequest* mdkreq_readGroup(MdkReqDesc* pDesc, uint8_t group, uint8_t variation, uint8_t qualifier,
                             uint16_t start, uint16_t stop);
// bClear: freeze-and-clear. Always with a response, never with feedback.
MdkRequest* mdkreq_freezeCounters(MdkReqDesc* pDesc, bool bClear, uint8_t group, uint8_t variation,
                                  uint8_t qualifier, uint16_t start, uint16_t stop);
MdkRequest* mdkreq_timeSync(MdkReqDesc* pDesc, int mode);
// Direct operate of g12v1; qualifier 0x17 or 0x28.
MdkRequest* mdkreq_binaryCommand(MdkReqDesc* pDesc, uint8_t function, uint8_t qualifier, const MdkCrob* pRecords,
                                 size_t n);
// Direct operate of g41 variation 1, 2 or 3.
MdkRequest* mdkreq_analogCommand(MdkReqDesc* pDesc, uint8_t function, uint8_t qualifier, uint8_t variation,
                                 const MdkAnalogCmd* pRecords, size_t n);

// ---------------------------------------------------- the target hooks
struct DkLock {
    uint8_t id = 10;  // 10: no lock behind it
    void* p = nullptr;
};
using DkRecvCallback = void (*)(void* pParam);
using DkCheckAddrCallback = bool (*)(void* pParam, uint16_t wAddress);
using DkTimerCallback = void (*)(void* pParam);

void* dktarg_initChannel(const DkTargConfig* pTarg, void* pUserConfig);
int dktarg_openChannel(void* pContext, DkRecvCallback recv, DkCheckAddrCallback check, void* pParam);
void dktarg_closeChannel(void* pContext);
uint32_t dktarg_getTransmitReady(void* pContext);
int dktarg_transmit(void* pContext, const uint8_t* p, uint16_t n);
uint16_t dktarg_receive(void* pContext, uint8_t* p, uint16_t wWanted, uint32_t ulFirstCharTimeout,
                        bool* pInterCharTimeout);
uint32_t dktarg_getMSTime();
void dktarg_getDateTime(DkDateTime* pOut);
bool dktarg_setDateTime(const DkDateTime* pIn);
void dktarg_startTimer(uint32_t ulMs, DkTimerCallback cb, void* pParam);
void dktarg_cancelTimer();
void dktarg__lockInit(DkLock* pLock);
void dktarg__lockSection(DkLock* pLock);
void dktarg__unlockSection(DkLock* pLock);
void dktarg__lockDelete(DkLock* pLock);

// --------------------------------------------------- the database hooks
void* mdkdata_init(MdkSession* pSession, void* pUserHandle);
void mdkdata_close(void* pHandle);
void mdkdata_processIIN(MdkSession* pSession, uint16_t* pIin);
bool mdkdata_storeBinaryInput(void* pHandle, uint16_t index, uint8_t flags, bool bEvent, const DkDateTime* pTime);
bool mdkdata_storeBinaryOutput(void* pHandle, uint16_t index, uint8_t flags);
bool mdkdata_storeBinaryCounter(void* pHandle, uint16_t index, uint32_t value, uint8_t flags, bool bEvent,
                                const DkDateTime* pTime);
bool mdkdata_storeFrozenCounter(void* pHandle, uint16_t index, uint32_t value, uint8_t flags, bool bEvent,
                                const DkDateTime* pTime);
bool mdkdata_storeAnalogInput(void* pHandle, uint16_t index, const DkAnalogValue* pValue, uint8_t flags, bool bEvent,
                              const DkDateTime* pTime);
bool mdkdata_storeAnalogOutput(void* pHandle, uint16_t index, const DkAnalogValue* pValue, uint8_t flags);
