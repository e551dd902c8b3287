// SS's view of a server or publisher module: which configuration file and
// queue name a name prefix and an instance stand for, and the lines the
// configuration and the CMD_MOD_STAT reply of each kind of module print.
// Pure: names and bytes in, text out.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gwtool {

// xSlaveInfo without its file bytes: the queue name and the configuration
// files to try, in order.
struct SlaveInfo {
    std::string sQueue;
    std::vector<std::string> paths;  // under /usr/saltrune/config/, not yet rooted
};

// lGetSlaveInfo: false for a prefix that could leave the configuration
// folder (it holds a '/').
bool bGetSlaveInfo(std::string_view sPrefix, int iInstance, SlaveInfo& out);

enum class SlaveKind { ModbusSlave, MbTcpSlave, DnpOutstation, MqttClient, Sparkplug, Bacnet, TtyServer, HcpRbe, Other };

// The kind by the queue name, first match.
SlaveKind eSlaveKind(std::string_view sQueue);

// The first three words of the file and the configuration lines of the kind.
// The file is as read (at most the first 512 bytes count); shorter files
// read as if zero-filled.
void vPrintSlaveConfig(std::FILE* out, std::string_view sQueue, std::span<const uint8_t> file);

// The label of the "could not MSG" line.
std::string sSendLabel(SlaveKind k, std::string_view sQueue);

// The statistics lines of a CMD_MOD_STAT reply's payload.
void vPrintSlaveStats(std::FILE* out, SlaveKind k, std::span<const uint8_t> payload);

// "%d/%d/%d %02d:%02d:%02d" of seconds since 1970 in local time.
std::string sStatTime(int32_t lSeconds);

}  // namespace gwtool
