// The names the console looks up from launch files: the root's walk and the
// channels' walk, over the runtime's launch-record reader.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

// A launch record's configuration pattern as process names. "Name.x.cfg"
// is the one name "Name"; "Name??d.*.cfg" is "Name%02dd" for instances
// 0..iCount-1 ("?" one digit, "??" two; a 'd' right after is kept).
struct LaunchNames {
    std::vector<std::string> asNames;
    bool bNumbered = false;
};
LaunchNames xLaunchNames(const char* sPattern, int iCount);
// The stem of a one-process-for-all-RTUs pattern: the text before its
// first '?'; empty when it has none.
std::string sPerRtuStem(const char* sPattern);
// A TCP daemon's connection children: the name with its final 'd' replaced
// by 1..8; none when the name does not end in 'd'.
std::vector<std::string> asDaemonChildren(const std::string& sName);

// Looks a name up; the queue id or -1.
using NameLookup = std::function<int32_t(const std::string&)>;
// Stores one found queue id (the list's bound is the store's).
using IdStore = std::function<void(int32_t)>;

// The root's walk: every registered process of the records, with the
// daemons' children. Records of one process per RTU are left out.
void vWalkRootLaunch(FILE* fp, const NameLookup& find, const IdStore& store);
// A channel's walk: numbered names run over the channel numbers
// 0..iNumbers-1; a one-for-all record is its stem.
void vWalkChannelLaunch(FILE* fp, int iNumbers, const NameLookup& find, const IdStore& store);
