// A test's own working folder, also its SALTRUNE_ROOT (so the tool's fixed
// files land in it); removed at the end.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "fake_line.hpp"

namespace xfer_test {

class ScratchDir {
public:
    ScratchDir() {
        std::string t = (std::filesystem::temp_directory_path() / "xfertool-test-XXXXXX").string();
        dir_ = ::mkdtemp(t.data());
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
        std::filesystem::create_directories(dir_ / "tmp");
        ::setenv("SALTRUNE_ROOT", dir_.c_str(), 1);
    }
    ~ScratchDir() {
        std::filesystem::current_path(old_);
        ::unsetenv("SALTRUNE_ROOT");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    const std::filesystem::path& path() const { return dir_; }

    void write(const std::string& sName, const Bytes& b) const {
        std::ofstream(dir_ / sName, std::ios::binary).write(reinterpret_cast<const char*>(b.data()),
                                                            static_cast<std::streamsize>(b.size()));
    }
    Bytes read(const std::string& sName) const {
        std::ifstream f(dir_ / sName, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(f), {});
    }
    // Names in the folder, the tool's fixed-file folder "tmp" left out.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(dir_))
            if (e.path().filename() != "tmp") out.push_back(e.path().filename().string());
        return out;
    }

private:
    std::filesystem::path dir_;
    std::filesystem::path old_;
};

}  // namespace xfer_test
