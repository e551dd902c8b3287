// Where the converter's files go: one file per object and the UFF file, all
// in one folder. The work folder keeps them on disk; tests and the fuzz
// target keep them in memory.
#pragma once

#include <cerrno>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace xmlimporter {

class ObjectStore {
public:
    virtual ~ObjectStore() = default;
    // Creates the file empty (or empties it).
    virtual bool bCreate(const std::string& sName) = 0;
    // Replaces the file's content whole; bDurable: flushed to the disk first.
    virtual bool bSave(const std::string& sName, std::span<const uint8_t> data, bool bDurable) = 0;
    virtual bool bRemove(const std::string& sName) = 0;
    // The regular files, in ascending byte order of their names; names that
    // begin with '.' are left out.
    virtual std::vector<std::string> vList() = 0;
    // False with errno set when the file cannot be read.
    virtual bool bLoad(const std::string& sName, std::vector<uint8_t>& out) = 0;
    // The file's path as messages show it.
    virtual std::string sPath(const std::string& sName) const = 0;
};

class MemoryStore : public ObjectStore {
public:
    bool bCreate(const std::string& sName) override {
        files[sName].clear();
        return true;
    }
    bool bSave(const std::string& sName, std::span<const uint8_t> data, bool) override {
        files[sName].assign(data.begin(), data.end());
        return true;
    }
    bool bRemove(const std::string& sName) override { return files.erase(sName) > 0; }
    std::vector<std::string> vList() override {
        std::vector<std::string> v;
        for (const auto& [name, bytes] : files)
            if (!name.empty() && name[0] != '.') v.push_back(name);
        return v;  // the map keeps byte order
    }
    bool bLoad(const std::string& sName, std::vector<uint8_t>& out) override {
        const auto it = files.find(sName);
        if (it == files.end()) {
            errno = ENOENT;
            return false;
        }
        out = it->second;
        return true;
    }
    std::string sPath(const std::string& sName) const override { return "mem/" + sName; }

    std::map<std::string, std::vector<uint8_t>> files;
};

}  // namespace xmlimporter
