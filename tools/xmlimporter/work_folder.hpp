// The work folder /tmp/<DEST_FOLDER_NAME>: removed with everything in it and
// made anew, then used through its own descriptor, so no later rename of a
// path component can send a file elsewhere.
#pragma once

#include <cstdio>
#include <string>

#include "object_store.hpp"

namespace xmlimporter {

// Removes the entry sName of the folder iParentFd: a file or a symbolic link
// itself, a folder with everything in it. Symbolic links are never
// followed and no other file system is entered. 0, or -1 with errno set.
int iRemoveEntry(int iParentFd, const char* sName);

class WorkFolder : public ObjectStore {
public:
    WorkFolder() = default;
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;
    ~WorkFolder() override;

    // sParent/sName removed if it exists and created empty; sName must be
    // one checked entry name. Prints the failure and returns false.
    bool bPrepare(const std::string& sParent, const std::string& sName, std::FILE* out);

    bool bCreate(const std::string& sName) override;
    bool bSave(const std::string& sName, std::span<const uint8_t> data, bool bDurable) override;
    bool bRemove(const std::string& sName) override;
    std::vector<std::string> vList() override;
    bool bLoad(const std::string& sName, std::vector<uint8_t>& out) override;
    std::string sPath(const std::string& sName) const override { return sFolder_ + "/" + sName; }

private:
    int iDir_ = -1;
    std::string sFolder_;
};

}  // namespace xmlimporter
