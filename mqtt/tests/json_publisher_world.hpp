// The RBE publishers' scripted world (publisher_world.hpp) with what the
// JSON publisher adds: programs with output files, folder listings, the
// file form of a publish, and its configuration bodies.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "json_publisher.hpp"
#include "publisher_world.hpp"

namespace jsontest {

using namespace rbetest;

class JWorld : public World, public jsonpub::JsonExtraIo {
public:
    std::vector<std::vector<std::string>> runs;
    std::map<std::string, std::vector<std::string>> dirs;
    std::map<std::string, std::string> outputs;  // program name -> its output

    int iRunToFile(const std::vector<std::string>& argv, const std::string& sOut) override {
        runs.push_back(argv);
        auto it = outputs.find(argv[0]);
        const std::string o = it == outputs.end() ? std::string() : it->second;
        files[sOut].assign(o.begin(), o.end());
        return 0;
    }
    std::vector<std::string> vListDir(const std::string& sDir) override {
        auto it = dirs.find(sDir);
        return it == dirs.end() ? std::vector<std::string>{} : it->second;
    }
    // The file form: the client reads the spool file and takes the topic after "~~".
    void vPublished(const saltrune_test::FakeMqttClient::Publish& p) override {
        if (p.sFile.empty()) return World::vPublished(p);
        std::string t = p.sFile.substr(p.sFile.find("~~") + 2);
        for (char& c : t)
            if (c == '~') c = '/';
        filePublishes.push_back(p.sFile);
        published.push_back({t, files[p.sFile], p.bRetain});
    }
    std::vector<std::string> filePublishes;
};

struct Topic {
    uint8_t uType;
    std::string sText;
};

// A configuration body (after the module header).
inline std::vector<uint8_t> vJsonBody(const std::vector<Topic>& topics, std::vector<RbeRtuPair> rtus = {{1, 5}},
                                      uint16_t wOp = JSON_OP_KESTROW, uint32_t uPacing = 1000) {
    JsonPublisherConfig c;
    std::memcpy(c.acSystemName, "GW", 2);
    c.opts.wOpCode = wOp;
    c.opts.uPacingMs = uPacing;
    c.rtus = std::move(rtus);
    for (const Topic& t : topics) {
        JsonTopicEntry e;
        e.uKind = t.uType;
        std::memcpy(e.acTopic, t.sText.data(), std::min(t.sText.size(), sizeof e.acTopic - 1));
        c.topics.push_back(e);
    }
    const std::vector<uint8_t> f = c.vFile();
    return std::vector<uint8_t>(f.begin() + 4, f.end());
}

// A scratch root for the paths the documents library opens itself.
inline void vScratchRoot() {
    static char root[] = "/tmp/jsonpub_tests_XXXXXX";
    static const bool made = [] {
        const bool own = mkdtemp(root) != nullptr;
        const std::string s = own ? root : "/tmp";
        for (const char* sub : {"/usr/saltrune/bin/zoneinfo", "/tmp/saltrune", "/tmp/sdcard1", "/usr/saltrune/config"})
            std::filesystem::create_directories(s + sub);
        setenv("SALTRUNE_ROOT", s.c_str(), 1);
        // Every test process makes a root of its own: it goes with the process.
        if (own)
            std::atexit([] {
                std::error_code e;
                std::filesystem::remove_all(root, e);
            });
        return own;
    }();
    (void)made;
}

}  // namespace jsontest
