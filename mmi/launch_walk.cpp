/*
 * Turns the configuration patterns of launch records into process names and hands the queue ids
 * found for them to a store callback. Both walks read until the record reader stops returning 1,
 * and both split on a negative Maxinst: the root's walk skips such a record, the channel's walk
 * looks up its stem. Other patterns are expanded over the record's own count for the root and over
 * the caller's count for a channel. A name whose lookup gives -1 is dropped.
 */
#include "launch_walk.hpp"

#include <cstring>

#include "saltrune/launcher.hpp"

namespace {
constexpr int NUMBER_WIDTH_MAX = 5;  // more '?' than that is no instance number
}

LaunchNames xLaunchNames(const char* sPattern, int iCount) {
    LaunchNames out;
    if (!sPattern) return out;
    std::string sHead;
    for (const char* p = sPattern; *p; ++p) {
        // Reached only when no '?' came before the dot, so the name is a single one and bNumbered
        // stays false.
        if (*p == '.') {
            if (!sHead.empty()) out.asNames.push_back(sHead);
            return out;
        }
        if (*p != '?') {
            sHead += *p;
            continue;
        }
        int iWidth = 0;
        while (p[iWidth] == '?') ++iWidth;
        if (iWidth > NUMBER_WIDTH_MAX) return out;
        const bool bDaemon = p[iWidth] == 'd';
        out.bNumbered = true;
        // A field of w digits names at most 10^w instances; a larger count
        // in the file would only repeat names (and cost a look-up each).
        int iNames = 1;
        for (int k = 0; k < iWidth; ++k) iNames *= 10;
        if (iCount < iNames) iNames = iCount;
        for (int k = 0; k < iNames; ++k) {
            char num[16];
            std::snprintf(num, sizeof num, "%0*d", iWidth, k);
            out.asNames.push_back(sHead + num + (bDaemon ? "d" : ""));
        }
        return out;
    }
    return out;  // no '.': not a configuration pattern
}

std::string sPerRtuStem(const char* sPattern) {
    if (!sPattern) return {};
    const char* q = std::strchr(sPattern, '?');
    return q ? std::string(sPattern, q) : std::string();
}

std::vector<std::string> asDaemonChildren(const std::string& sName) {
    std::vector<std::string> out;
    // A lone "d" has no name in front of it. "Srv00d" gives Srv001 to Srv008.
    if (sName.size() < 2 || sName.back() != 'd') return out;
    for (char c = '1'; c <= '8'; ++c) out.push_back(sName.substr(0, sName.size() - 1) + c);
    return out;
}

void vWalkRootLaunch(FILE* fp, const NameLookup& find, const IdStore& store) {
    LaunchRecord rec;
    while (fp && iReadLaunchRecord(fp, &rec) == 1) {
        if (rec.Maxinst < 0) continue;
        const LaunchNames names = xLaunchNames(rec.CfgName, rec.Maxinst);
        for (const std::string& s : names.asNames) {
            const int32_t id = find(s);
            if (id == -1) continue;
            store(id);
            // Children are looked up only below a numbered name that was itself found.
            if (!names.bNumbered) continue;
            for (const std::string& c : asDaemonChildren(s)) {
                const int32_t cid = find(c);
                if (cid != -1) store(cid);
            }
        }
    }
}

void vWalkChannelLaunch(FILE* fp, int iNumbers, const NameLookup& find, const IdStore& store) {
    LaunchRecord rec;
    while (fp && iReadLaunchRecord(fp, &rec) == 1) {
        if (rec.Maxinst < 0) {
            const std::string s = sPerRtuStem(rec.CfgName);
            if (s.empty()) continue;
            const int32_t id = find(s);
            if (id != -1) store(id);
            continue;
        }
        for (const std::string& s : xLaunchNames(rec.CfgName, iNumbers).asNames) {
            const int32_t id = find(s);
            if (id != -1) store(id);
        }
    }
}
