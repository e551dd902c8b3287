// DnpPoller: the DNP3 master of one channel on the field-master skeleton.
// All RTUs share the one DNP3 channel of the first RTU file; each RTU is a
// session of the DNP3 master layer (DnpKit). The main thread starts one
// layer request at a time and waits, bounded, for its completion, which the
// layer reports from the receive or timer thread.
#pragma once

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "dnpkit.hpp"
#include "master.hpp"
#include "saltrune/files/rtu_config_families.hpp"

namespace master::dnp {

namespace cfg = saltrune::rtucfg::dnp;

// Behind the first four words of the parameter block.
inline constexpr size_t EXTENSION_AT = 16;

// ------------------------------------------------------------ channel
inline constexpr size_t RING_SIZE = 4096;

struct DnpChannelContext;
// How the channel reaches its outstation: one table per circuit kind,
// chosen when the channel opens (pChannelLink); the target hooks call it
// without knowing the transport.
struct ChannelLink {
    void (*vReceiveRound)(DnpChannelContext* ctx);  // one round of the receive thread
    uint32_t (*uTransmitReady)(DnpChannelContext* ctx);
    int (*iTransmit)(DnpChannelContext* ctx, const uint8_t* p, uint16_t n);  // 1 sent, 0 not
    uint16_t (*wReceive)(DnpChannelContext* ctx, uint8_t* p, uint16_t wanted, bool* pInter);
    // Why the channel cannot reach the outstation, when its transport
    // knows (LinkFault::None: it does not); null: never the transport's.
    LinkFault (*eLinkFault)(int32_t& lDetail) = nullptr;
};
// The table of a circuit type; null for a type the poller has no link for.
const ChannelLink* pChannelLink(int32_t lCircuitType);

struct DnpChannelContext {
    DkRecvCallback recv = nullptr;
    void* pRecvParam = nullptr;
    DkCheckAddrCallback check = nullptr;
    void* pCheckParam = nullptr;
    void* pChannelCb = nullptr;
    void* pChannelParam = nullptr;
    void* pReadyCb = nullptr;
    void* pReadyParam = nullptr;
    int32_t lCircuitType = 0;  // CIRCUIT_SERIAL or CIRCUIT_TCP
    const ChannelLink* pLink = nullptr;  // pChannelLink(lCircuitType)
    int32_t iPort = 0;         // serial descriptor, 0 while not open
    saltrune::CirSerial serial;
    saltrune::CirTcp tcp;
    uint32_t auCounters[5] = {};
};
extern DnpChannelContext* _pDnpCfg;
extern DkChannel* _pChannel;

// ------------------------------------------------------------ per RTU
struct DnpRtuNode {
    RtuNode* pRtu = nullptr;
    cfg::Extension ext;
    MdkSession* pSession = nullptr;
    MdkSesnConfig sesn;
    uint8_t abSavedHeader[16] = {};
};
DnpRtuNode& xNode(RtuNode* pRtu);

extern const MasterEngine kDnpEngine;

// ------------------------------------------------------------ globals
extern std::atomic<int32_t> _iScanMSQID;
extern std::atomic<int32_t> _iDataMSQID;
extern std::atomic<int32_t> _lRtuTimeout;
extern std::atomic<bool> _fLinux3xx;
extern std::atomic<uint32_t> _lMSTime;
extern std::recursive_mutex _lockRecvs;

// Margin on top of a request's response time-out before the main thread
// gives the request up, ms.
inline constexpr int32_t COMPLETION_MARGIN_MS = 2000;

// SIGINT, SIGQUIT and SIGTERM end the process (queue removed, exit 0);
// SIGPIPE drops the TCP connection; SIGIO is ignored.
void DnpPoller_Signal_Handler(int iSig);
// Set with SIGPIPE until its line is logged.
extern volatile std::sig_atomic_t _bPipeToLog;

// ------------------------------------------------------------ target
// Starts the timer thread (the only one that takes SIGALRM) and the TCP
// client thread; once, at start-up.
void vStartThreads();
// Starts the receive thread for the channel.
bool bStartReceive(DnpChannelContext* pCtx);

// --------------------------------------------------------- TCP rings
// Send ring (the layer writes, the client thread drains) and receive ring
// (the client thread fills, the layer reads). A writer that would overrun
// unread bytes drops what does not fit, with a log line.
size_t uWrite_TC_Buff(const uint8_t* p, size_t n);
size_t uRead_TC_Buff(uint8_t* p, size_t wanted);
// The client thread's side of the receive ring: bytes stored, 0 when they
// would overrun unread bytes (dropped, with a log line).
size_t uPut_RC_Buff(const uint8_t* p, size_t n);
size_t uRecvRingFill();
// Sends what the send ring holds (in two pieces when it wraps); false when
// a send failed.
bool bDrainSendRing(int (*send)(const uint8_t*, size_t));
extern uint8_t XTABLE1[256];
extern uint8_t XTABLE2[256];
void uCrc_init();
void uGet_crc(const uint8_t* p, size_t n, uint8_t* pLo, uint8_t* pHi);
// Link-status requests of the outstation taken off a received chunk and
// answered; what is left goes to the receive ring. Returns bytes left in p.
size_t uAnswerLinkStatus(uint8_t* p, size_t n, int (*send)(const uint8_t*, size_t));
void vSetTcpTarget(const uint8_t ip[4], uint16_t wPort, int32_t lInactivity);
// Why the TCP channel has no connection, for the RTU whose request failed;
// LinkFault::None while connected (or before the first attempt).
LinkFault eTcpLinkFault(int32_t& lDetail);
void* Dnp_TtyClient(void*);

// -------------------------------------------------------- database
int BuildData(DnpRtuNode& node, int kind, uint32_t index, int32_t value, const DkDateTime* pTime, bool bTime);
int SendData(DnpRtuNode& node);
time_t TimeToUnix(const DkDateTime& t);
void vDataReset();
// Bytes in use of the data block (16 when empty).
size_t uDataCount();
const uint8_t* pDataBlock();
// Record cap of one event block.
inline constexpr uint32_t EVENTS_PER_BLOCK = 255;

// -------------------------------------------------------- requests
int DnpPoll(RtuNode* pRtu);
int DnpWrite(RtuNode* pRtu);
int DnpFreeze(RtuNode* pRtu);
int DnpPulse(RtuNode* pRtu);
void ReqCbk(void* pParam, const MdkRespDesc* pResp);
void UnsolCbk(void* pParam, const MdkRespDesc* pResp);

}  // namespace master::dnp
