// Runs the converter on an export held in memory and keeps what it wrote:
// the object files, the messages and the UFF image.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "importer.hpp"
#include "object_store.hpp"
#include "scanner.hpp"

namespace xmlimporter_test {

// A FILE that collects what is printed into a string.
class Capture {
public:
    Capture() : f_(::open_memstream(&buf_, &len_)) {}
    ~Capture() {
        if (f_) std::fclose(f_);
        std::free(buf_);
    }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    std::FILE* f() { return f_; }
    std::string sText() {
        std::fflush(f_);
        return std::string(buf_, len_);
    }

private:
    char* buf_ = nullptr;
    size_t len_ = 0;
    std::FILE* f_;
};

struct Converted {
    xmlimporter::MemoryStore store;
    std::string sOut;
    long lObjects = 0;
    int iStatus = -1;

    const std::vector<uint8_t>& object(const std::string& name) const {
        static const std::vector<uint8_t> none;
        const auto it = store.files.find(name);
        return it == store.files.end() ? none : it->second;
    }
    bool has(const std::string& name) const { return store.files.count(name) > 0; }
};

inline const xmlimporter::SaveDate kStart{2026, 12, 16, 9, 5, 7};

// The whole run of the program past its start-up: the scan and the UFF build.
inline Converted xConvert(std::string_view xml, bool fDebug = false) {
    Converted c;
    Capture cap;
    xmlimporter::TextSource src(xml);
    xmlimporter::Importer imp(src, c.store, cap.f(), "export.xml", fDebug, kStart);
    imp.vScan();
    c.iStatus = imp.iBuildUff();
    c.lObjects = imp.lObjects();
    c.sOut = cap.sText();
    return c;
}

// A node of the usual shape: name, then the fields.
inline std::string sNode(const std::string& name, const std::string& fields, const std::string& attrs = "Enabled=\"Yes\"") {
    return "<Node " + attrs + "><DownFile>" + name + "</DownFile><Fields>" + fields + "</Fields></Node>\n";
}

inline std::string sField(const std::string& type, const std::string& width, const std::string& value) {
    return "<Field Type=\"" + type + "\" Width=\"" + width + "\"><Value>" + value + "</Value></Field>";
}

inline std::string sExport(const std::string& nodes) { return "<Export><UFFName>t.uff</UFFName>\n" + nodes + "</Export>\n"; }

}  // namespace xmlimporter_test
