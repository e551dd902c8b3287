// Names of the things around a pod, shared with the report writer.
#pragma once

#include <cstdint>
#include <string>

namespace saltrune::pod {

// The name in the channel's configuration file (ChannelNN.1.cfg, cut at
// its first NUL); false when the file does not open.
bool bChannelName(int32_t iChannel, std::string& sName);

// The first line of a file, at most 127 characters, ended at its first
// control character; false when it does not open.
bool bFirstLine(const std::string& sPath, std::string& sLine);

// "hostname" through the shell into the file (mapped) and its first word,
// at most 255 characters; false when the file could not be read.
bool bHostName(const char* sFile, std::string& sName);

}  // namespace saltrune::pod
