// The commands of gwtool, each run inside the frame after start-up; each
// returns the program's exit status.
#pragma once

#include <span>

#include "frame.hpp"

namespace gwtool {

// Reads of the point database (reads.cpp).
int iCmdRcAll(Frame& f);
int iCmdRcNz(Frame& f);
int iCmdRcSum(Frame& f);
int iCmdRcList(Frame& f);
int iCmdRcBlock(Frame& f);
int iCmdRjAll(Frame& f);
int iCmdRjNz(Frame& f);
int iCmdRjList(Frame& f);
int iCmdRjBlock(Frame& f);

// Writes (writes.cpp).
int iCmdWvDbm(Frame& f);
int iCmdWvDevice(Frame& f);
int iCmdWmDbm(Frame& f);
int iCmdWmDevice(Frame& f);

// Scans and device status (scan_cmds.cpp).
int iCmdScanPoll(Frame& f);
int iCmdDeviceStatus(Frame& f);
// DS -1 -1: every master's RTU files, before the frame opens (no queue).
int iCmdAllDevices(std::FILE* out);

// Module statistics (slave_stats.cpp).
int iCmdSlaveStats(Frame& f);

// MQTT client commands (mqtt_cmds.cpp).
int iCmdPublishRecords(Frame& f);
int iCmdPublishFile(Frame& f);
int iCmdSubscribe(Frame& f);
int iCmdUnsubscribe(Frame& f);
int iCmdWalkTable(Frame& f);

// The typed read shared by the reads and PR: count points from the
// address on (message type mtype); a UTF-STRING point first is read into
// the tool's own segment, never with a count the point database would take
// for another process's segment. The received size or XCHG_*; the reply in
// the frame's buffer (for a UTF-STRING point, one slot built from the
// segment).
// iKnownType: the point's type when the caller knows it (-1: asked first).
ssize_t lReadTyped(Frame& f, long lType, int32_t iAddr, int32_t iCount, int32_t iKnownType = -1);
// A raw read (one word a point) of count points from the address on.
ssize_t lReadRaw(Frame& f, long lType, int32_t iAddr, int32_t iCount);
// What a read reply of received size n carries after its three words, and
// the count it answers for.
std::span<const uint8_t> aReplyData(const ModuleMessage* m, ssize_t n);
int32_t iReplyCount(const ModuleMessage* m);

// The RTU's configured name from its protocol task (empty when none
// answered) and, for the JSON forms, the listing's head.
bool bAskRtuName(Frame& f, std::string& sName);
void vJsonHead(Frame& f, const std::string* pRtuName, bool bBlankBeforeColon);

}  // namespace gwtool
