// The console's one request/reply routine: a request built in _pMsg, its
// answer of the same message type back in _pMsg within 6 s (12 s when
// _lWaitRtuCmd is set).
#pragma once

#include <cstdint>

#include "saltrune/clients/dbm_exchange.hpp"

inline constexpr int HANDLE_WAIT_MS = 6000;
inline constexpr int HANDLE_WAIT_RTU_MS = 12000;
inline constexpr long MT_CONSOLE_NAME = 2000;
inline constexpr long MT_CONSOLE_CFG = 3000;
inline constexpr long MT_CONSOLE_NODE = 4000;

inline constexpr int HANDLE_NO_QUEUE = -1;
inline constexpr int HANDLE_SEND_FAILED = -2;
inline constexpr int HANDLE_NO_REPLY = -3;

// The queues the routine talks over (the system's unless a test sets one).
void vSetConsolePort(saltrune::MsgPort* p);
saltrune::MsgPort& xConsolePort();
// The console's one exchange, over that port.
saltrune::Exchange& xConsoleExchange();

// The reply's size (after the type word), or a HANDLE_ code.
int16_t wHandleMsgQ(int32_t lQueue, uint32_t uCmd, int32_t lPayloadLen);

// True when the reply in _pMsg carries the error flag.
bool bReplyError();
int32_t lReplyWord(size_t uIndex);
