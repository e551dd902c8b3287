// The one table of command codes, error codes and guard constants shared by
// every program. A code means what its receiving queue makes of it; the
// comments name the main server only.
#pragma once

#include <cstdint>

// Flags of the command word.
inline constexpr uint32_t MSG_REPLY = 0x4000;
inline constexpr uint32_t MSG_ERROR = 0x80000000u;

// Guards that must accompany CMD_TERMINATE and CMD_RECONFIGURE; the same in
// every program of the system.
inline constexpr uint32_t TERMINATE_MAGIC = 0x5A1E7E4Du;
inline constexpr uint32_t RECONFIG_MAGIC = 0x5A1EC0F6u;

// Module control and start-up.
inline constexpr uint32_t CMD_TERMINATE = 0;
inline constexpr uint32_t CMD_MOD_STAT = 1;
inline constexpr uint32_t CMD_NODE_STAT = 2;
inline constexpr uint32_t CMD_SET_DIAG = 3;
inline constexpr uint32_t CMD_GET_DIAG = 4;
inline constexpr uint32_t CMD_FIND_NAME = 5;
inline constexpr uint32_t CMD_REGISTER = 6;
inline constexpr uint32_t CMD_CONFIGURE = 7;
inline constexpr uint32_t CMD_LIST_CHILD = 8;
inline constexpr uint32_t CMD_GET_DIAG_NAME = 10;
inline constexpr uint32_t CMD_GET_CFG_NAME = 11;
inline constexpr uint32_t CMD_PASS_THRU = 12;
inline constexpr uint32_t CMD_RECONFIGURE = 13;

// Sparkplug bridge queue.
inline constexpr uint32_t CMD_SPB_LOG = 597;
inline constexpr uint32_t CMD_SPB_HEXDUMP = 598;
inline constexpr uint32_t CMD_SPB_HELLO = 599;
inline constexpr uint32_t CMD_SPB_SHUTDOWN = 600;
inline constexpr uint32_t CMD_SPB_HISTORIC = 601;
inline constexpr uint32_t CMD_SPB_STATUS = 602;
inline constexpr uint32_t CMD_SPB_HISTORICAL = 603;

// Polls, scans, database, root, watchdog and device requests.
inline constexpr uint32_t CMD_POLL = 0x2000;
inline constexpr uint32_t CMD_SCAN_ENTRY = 0x2001;
inline constexpr uint32_t CMD_SCAN_RTU = 0x2002;
inline constexpr uint32_t CMD_SCAN_ALL = 0x2003;
inline constexpr uint32_t CMD_RESTART_STOPPED = 0x2004;
inline constexpr uint32_t CMD_RESTART_RTU = 0x2005;
inline constexpr uint32_t CMD_RESTART_ALL = 0x2006;
inline constexpr uint32_t CMD_STOP_RTU = 0x2007;
inline constexpr uint32_t CMD_STOP_ALL = 0x2008;
inline constexpr uint32_t CMD_CLEAR_STATS = 0x2009;
// Bit 31 is part of this code; the scan scheduler tells it from 0x2009 by it.
inline constexpr uint32_t CMD_SET_RTU_STATE = 0x80002009u;
inline constexpr uint32_t CMD_CLEAR_ALL = 0x200A;
inline constexpr uint32_t CMD_SCAN_WAKEUP = 0x200F;
inline constexpr uint32_t CMD_LOCK_DB = 0x2010;
inline constexpr uint32_t CMD_UNLOCK_DB = 0x2011;
inline constexpr uint32_t CMD_XREF = 0x2012;
inline constexpr uint32_t CMD_CHECK_RBE = 0x2013;
inline constexpr uint32_t CMD_CTRL_RBE = 0x2015;
inline constexpr uint32_t CMD_GET_INFO = 0x2016;
inline constexpr uint32_t CMD_GET_NEXT = 0x2017;
inline constexpr uint32_t CMD_READ_TYPED = 0x2018;
inline constexpr uint32_t CMD_READ_RBE = 0x2019;
inline constexpr uint32_t CMD_READ_RBE_TYPED = 0x201A;
inline constexpr uint32_t CMD_SET_QUALITY = 0x201B;
inline constexpr uint32_t CMD_GET_SYS_NUMBER = 0x2020;
inline constexpr uint32_t CMD_SET_CLOCK = 0x2021;
inline constexpr uint32_t CMD_SYS_CMD = 0x2022;
inline constexpr uint32_t CMD_MQ_PUBLISH = 0x2031;
inline constexpr uint32_t CMD_MQ_PUB_STATUS = 0x2032;
inline constexpr uint32_t CMD_MQ_CONN_INFO = 0x2033;
inline constexpr uint32_t CMD_MQ_QUE_STAT = 0x2034;
inline constexpr uint32_t CMD_MQ_FLUSH = 0x2035;
inline constexpr uint32_t CMD_MQ_SUBSCRIBE = 0x2036;
inline constexpr uint32_t CMD_MQ_UNSUBSCRIBE = 0x2037;
inline constexpr uint32_t CMD_MQ_UNSUB_ALL = 0x2038;
inline constexpr uint32_t CMD_MQ_SUBDATA = 0x2039;
inline constexpr uint32_t CMD_RBE_UPDATE = 0x203A;
inline constexpr uint32_t CMD_MQ_NEXT_HOST = 0x203B;
inline constexpr uint32_t CMD_STATUS_OUTPUT = 0x2040;
inline constexpr uint32_t CMD_FREEZE = 0x2050;
inline constexpr uint32_t CMD_PULSE = 0x2051;
inline constexpr uint32_t CMD_RETRY_TICK = 0x2052;
inline constexpr uint32_t CMD_REFRESH_RTU = 0x2053;
inline constexpr uint32_t CMD_PROT_CONVERT = 0x2054;

// Data transfer.
inline constexpr uint32_t CMD_WRITE_DATA = 0x8001;
inline constexpr uint32_t CMD_READ_DATA = 0x8002;
inline constexpr uint32_t CMD_FILE_READY = 0x8003;
inline constexpr uint32_t CMD_POST_CHECK = 0x8004;
inline constexpr uint32_t CMD_PASS_THRU_DATA = 0x8005;

// Error codes: the first int32 of a reply that carries MSG_ERROR.
inline constexpr int32_t ERR_NOT_SUPPORTED = 1;
inline constexpr int32_t ERR_NOT_FOUND = 2;
inline constexpr int32_t ERR_BUSY = 4;
inline constexpr int32_t ERR_INVALID = 5;
inline constexpr int32_t ERR_DEVICE = 7;
inline constexpr int32_t ERR_TRUNCATED = 9;
inline constexpr int32_t ERR_DATA = 10;
inline constexpr int32_t ERR_FRAMING = 11;
inline constexpr int32_t ERR_BAD_MAGIC = -99;

// Message types that separate the traffic on a queue.
inline constexpr long MT_REGISTER = 1;
inline constexpr long MT_DBM_WRITE = 2;
inline constexpr long MT_CONFIGURE = 1000;
inline constexpr long MT_MQ_PUBLISH = 1879;
inline constexpr long MT_SLAVE_RANGE = 1978;
inline constexpr long MT_SPB_REQUEST = 1983;
inline constexpr long MT_REQUEST = 2000;
inline constexpr long MT_SCAN_WAKEUP = 2015;
inline constexpr long MT_FIND_NAME = 2123;
inline constexpr long MT_SPB_PARENT = 2222;
inline constexpr long MT_WATCHDOG = 3000;
inline constexpr long MT_CONTROL = 4000;
// Receive selector of main loops: lowest type up to 3000 first.
inline constexpr long MT_MAIN_LOOP = -3000;

// The system's name of a command code, for logs; null when unknown.
const char* pCmdName(uint32_t uCode);
