// A fresh model per test with the report streams caught: the debug log,
// a pass's log stream and the console. Also the little-endian builder the
// object and record tests share.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "build/writers.hpp"
#include "front/console.hpp"
#include "front/front.hpp"
#include "model/model.hpp"
#include "test_support.hpp"
#include "front/uff_object.hpp"
#include "uff_builder.hpp"

// Settings compare word by word in the tests.
inline bool operator==(const SerialSettings& a, const SerialSettings& b) {
    return a.baud == b.baud && a.stop == b.stop && a.word == b.word && a.parenb == b.parenb &&
           a.pareven == b.pareven && a.parstick == b.parstick && a.mode == b.mode && a.w_up == b.w_up &&
           a.w_down == b.w_down;
}

namespace uff_test {

using Bytes = std::vector<uint8_t>;

// Little-endian builder for objects and expected records.
struct Le {
    Bytes b;
    Le& u8(uint8_t v) {
        b.push_back(v);
        return *this;
    }
    Le& u16(uint16_t v) { return u8(static_cast<uint8_t>(v)).u8(static_cast<uint8_t>(v >> 8)); }
    Le& u32(uint32_t v) { return u16(static_cast<uint16_t>(v)).u16(static_cast<uint16_t>(v >> 16)); }
    Le& raw(const Bytes& v) {
        b.insert(b.end(), v.begin(), v.end());
        return *this;
    }
    Le& text(const char* s, size_t width) {
        Bytes t(width, 0);
        std::memcpy(t.data(), s, std::strlen(s));
        return raw(t);
    }
    Le& settings(const SerialSettings& s) {
        return u32(s.baud)
            .u32(static_cast<uint32_t>(s.stop))
            .u32(static_cast<uint32_t>(s.word))
            .u32(static_cast<uint32_t>(s.parenb))
            .u32(static_cast<uint32_t>(s.pareven))
            .u32(static_cast<uint32_t>(s.parstick))
            .u32(static_cast<uint32_t>(s.mode))
            .u32(static_cast<uint32_t>(s.w_up))
            .u32(static_cast<uint32_t>(s.w_down));
    }
};

// Even parity, one stop bit, RTS driven with 10 and 20 ms delays.
inline SerialSettings xSettings(uint32_t baud, int32_t word) {
    SerialSettings s;
    s.baud = baud;
    s.stop = 1;
    s.word = word;
    s.parenb = 1;
    s.pareven = 1;
    s.mode = 2;
    s.w_up = 10;
    s.w_down = 20;
    return s;
}

class ModelFixture : public ::testing::Test {
protected:
    void SetUp() override {
        uff::vResetModel();
        uff::S = uff::Settings{};
        uff::S.DbgFlg = 1;
        uff::SetPrintLevel(0);
        dbg_ = std::tmpfile();
        log_ = std::tmpfile();
        con_ = std::tmpfile();
        uff::S.pDbg = dbg_;
        uff::vConsoleFds(0, ::fileno(con_));
    }
    void TearDown() override {
        uff::vConsoleFds(0, 1);
        uff::S = uff::Settings{};
        uff::vResetModel();
        std::fclose(dbg_);
        std::fclose(log_);
        std::fclose(con_);
    }

    std::string sConsole() { return sNoCr(sReadAll(con_)); }
    std::string sLog() { return sNoCr(sReadAll(log_)); }
    std::string sDbg() { return sNoCr(sReadAll(dbg_)); }
    // Empties the three streams.
    void vClearStreams() {
        for (std::FILE** f : {&dbg_, &log_, &con_}) {
            std::fclose(*f);
            *f = std::tmpfile();
        }
        uff::S.pDbg = dbg_;
        uff::vConsoleFds(0, ::fileno(con_));
    }

    // A serial port node as the port decoder leaves it, with the next resource key.
    uff::SerialPortNode* pPort(uint32_t number, SerialSettings settings) {
        uff::SerialPortNode* n = uff::M.chan.serials.append();
        n->port = number;
        n->settings = settings;
        n->rawWord = settings.baud;
        n->resourceKey = static_cast<uint32_t>(uff::lGetResourceKey());
        return n;
    }

    // An object as the walk hands it to a body; its bytes live as long as the test.
    uff::UffObject& xObject(const char* name, Bytes bytes) {
        bytes_.push_back(std::move(bytes));
        Bytes& b = bytes_.back();
        objects_.emplace_back();
        uff::UffObject& o = objects_.back();
        std::strncpy(o.name, name, 12);
        std::strncpy(o.shown, name, 12);
        o.uSize = static_cast<uint32_t>(b.size());
        o.uOffset = 128;
        o.pData = b.data();
        o.lRemaining = 1;
        return o;
    }

    std::FILE* dbg_ = nullptr;
    std::FILE* log_ = nullptr;
    std::FILE* con_ = nullptr;
    std::deque<Bytes> bytes_;
    std::deque<uff::UffObject> objects_;
};

// A model fixture with a scratch output directory for the writers, and the
// object walk over a built UFF image.
class TreeFixture : public ModelFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        char tmpl[] = "/tmp/uff_tree_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        uff::g_iWriteFailures = 0;
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        ModelFixture::TearDown();
    }

    // The objects through the walk (two fillers keep the count legal); the report.
    std::string sWalk(std::vector<Obj> objs) {
        objs.push_back({"zz8", {0}});
        objs.push_back({"zz9", {0}});
        image_ = vBuildUff(objs);
        EXPECT_EQ(uff::ParseUff(image_.data(), image_.size(), static_cast<uint32_t>(objs.size())), 0);
        return sConsole();
    }

    // A file of the scratch directory (or of in); empty when it is not there.
    Bytes vFile(const std::string& name, const std::filesystem::path& in = {}) {
        std::ifstream f((in.empty() ? dir_ : in) / name, std::ios::binary);
        if (!f) return {};
        return Bytes(std::istreambuf_iterator<char>(f), {});
    }
    bool bExists(const std::string& name) { return std::filesystem::exists(dir_ / name); }
    std::string R() const { return dir_.string(); }

    std::filesystem::path dir_;
    Bytes image_;
};

}  // namespace uff_test
