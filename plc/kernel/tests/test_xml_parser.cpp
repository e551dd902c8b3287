// The XML reader: its events on tables of small documents, its limits, how
// a callback ends or nests a parse, and agreement with expat on files in
// the automation processor's export forms.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <fstream>
#include <string>
#include <vector>

#include "xml_parser.hpp"
#include "xml_samples.hpp"

using namespace saltrune::plc;
namespace fs = std::filesystem;

// The reader takes its record with the nothrow new: this binary's own lets
// a test make it fail.
namespace {
std::atomic<bool> g_bRefuseNothrowNew{false};
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    if (g_bRefuseNothrowNew) return nullptr;
    try {
        return ::operator new(n);
    } catch (...) {
        return nullptr;
    }
}

namespace {

// Bytes below 0x20, above 0x7E and the backslash as \xHH, as the expat dump
// writes them.
std::string sEsc(const char* s) {
    std::string out;
    for (; s && *s; ++s) {
        const unsigned char b = static_cast<unsigned char>(*s);
        if (b == '\\' || b < 0x20 || b >= 0x7F) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", b);
            out += hex;
        } else {
            out += char(b);
        }
    }
    return out;
}

struct Recorder {
    std::vector<std::string> events;
    // Event kind and its count (from 1) on which the callback returns 0.
    int iStopOn = 0, iStopAt = 0, iSeen = 0;
};

int Record(int iEvent, const char* sName, const char* sValue, void* pUser) {
    auto* r = static_cast<Recorder*>(pUser);
    switch (iEvent) {
        case XML_ELEMENT_OPEN:
            r->events.push_back("open " + sEsc(sName));
            EXPECT_EQ(sValue, nullptr);
            break;
        case XML_ELEMENT_CLOSE: r->events.push_back("close " + sEsc(sName) + " [" + sEsc(sValue) + "]"); break;
        case XML_ATTRIBUTE: r->events.push_back("attr " + sEsc(sName) + "=" + sEsc(sValue)); break;
        case XML_END_OF_DOCUMENT:
            EXPECT_EQ(sName, nullptr);
            EXPECT_EQ(sValue, nullptr);
            r->events.push_back("end");
            break;
        case XML_ERROR: r->events.push_back("error " + std::string(sName ? sName : "-") + ": " + sValue); break;
        default: r->events.push_back("unknown " + std::to_string(iEvent)); break;
    }
    if (iEvent == r->iStopOn && ++r->iSeen == r->iStopAt) return 0;
    return 1;
}

// A stream of exactly these bytes.
std::FILE* pStream(const std::string& s) {
    std::FILE* f = std::tmpfile();
    if (!f) return nullptr;
    if (!s.empty()) std::fwrite(s.data(), 1, s.size(), f);
    std::rewind(f);
    return f;
}

std::vector<std::string> vParse(const std::string& s, Recorder r = {}) {
    std::FILE* f = pStream(s);
    EXPECT_NE(f, nullptr);
    EXPECT_EQ(XmlParser(f, &Record, &r), 1);
    if (f) std::fclose(f);
    return r.events;
}

using Events = std::vector<std::string>;

}  // namespace

TEST(XmlReader, EventsOfSmallDocuments) {
    struct Case {
        const char* sWhat;
        std::string sDoc;
        Events want;
    };
    const std::string sNul("<a>x\0y</a>", 10);
    const Case cases[] = {
        {"empty file", "", {"end"}},
        {"white space only", " \t\r\n\v\f ", {"end"}},
        {"text with entities", "<a>x &lt;y&gt; &quot;&apos;</a>", {"open a", "close a [x <y> \"']", "end"}},
        {"escaped ampersand translated once", "<a>&amp;amp;|&amp;lt;</a>", {"open a", "close a [&amp;|&lt;]", "end"}},
        {"unknown and numeric references stay",
         "<a>&#65;&foo;& &amp</a>",
         {"open a", "close a [&#65;&foo;& &amp]", "end"}},
        {"quotes inside the other quotes",
         "<e k='say \"hi\"' j=\"it's\"/>",
         {"open e", "attr k=say \"hi\"", "attr j=it's", "close e []", "end"}},
        {"attribute entities and spaces around =",
         "<e  v = \"&quot;&lt;&amp;\"  w='' ></e>",
         {"open e", "attr v=\"<&", "attr w=", "close e []", "end"}},
        {"closing tag of another name", "<a>t</b>", {"open a", "close b [t]", "end"}},
        {"spaces inside a closing tag are dropped", "<a>t</ a b >", {"open a", "close ab [t]", "end"}},
        {"declaration skipped", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a/>", {"open a", "close a []", "end"}},
        {"declaration in any case", "<?XmL version='1.0'?><a/>", {"open a", "close a []", "end"}},
        {"declaration inside an element", "<a><?xml version=\"1.0\"?></a>", {"open a", "error -: Invalid XML Syntax"}},
        {"comment skipped", "<!-- c -- d --><a/>\n<!--\tx-->", {"open a", "close a []", "end"}},
        {"comment without a blank is an element",
         "<!--c--><a/>",
         {"open !--c--", "open a", "close a []", "error -: Unexpected end of file"}},
        {"comment in content drops the text before it", "<a>t<!-- c -->u</a>", {"open a", "close a [u]", "end"}},
        {"child between texts",
         "<p>one<c/>two</p>",
         {"open p", "open c", "close c []", "close p [two]", "end"}},
        {"white space of the text stays", "<a>\n  x \n</a>", {"open a", "close a [\\x0a  x \\x0a]", "end"}},
        {"namespace prefixes are part of the names",
         "<tns:r xmlns:tns=\"urn:x\"><tns:f/></tns:r>",
         {"open tns:r", "attr xmlns:tns=urn:x", "open tns:f", "close tns:f []", "close tns:r []", "end"}},
        {"bytes pass as they are",
         "<a n=\"\xc3\xa9\">\xff</a>",
         {"open a", "attr n=\\xc3\\xa9", "close a [\\xff]", "end"}},
        {"a NUL ends the text the callback sees", sNul, {"open a", "close a [x]", "end"}},
        // A closing tag past the outermost element leaves the depth at 0,
        // so the document still ends.
        {"more closing tags than opened",
         "<a></a></b></c>",
         {"open a", "close a []", "close b []", "close c []", "end"}},
        {"text before the first element", "x<a/>", {"error -: Invalid XML Syntax"}},
        {"end of file in content", "<a>text", {"open a", "error -: Unexpected end of file"}},
        {"end of file in a tag", "<a b=\"1", {"open a", "error -: Unexpected end of file"}},
        {"end of file in a comment", "<!-- never closed", {"error -: Unexpected end of file"}},
        {"attribute without a value", "<a b></a>", {"open a", "error -: Invalid XML Syntax"}},
        {"attribute name then other text", "<a b c=\"1\"/>", {"open a", "error -: Invalid XML Syntax"}},
        {"unquoted value", "<a b=1/>", {"open a", "error -: Invalid XML Syntax"}},
        {"less-than in a value", "<a b=\"<\"/>", {"open a", "error -: Invalid XML Syntax"}},
        {"empty closing name", "<a></>", {"open a", "error -: Invalid XML Syntax"}},
        {"CDATA is read as markup",
         "<a><![CDATA[x]]></a>",
         {"open a", "open ![CDATA[x]]", "close a []", "error -: Unexpected end of file"}},
    };
    for (const Case& c : cases) EXPECT_EQ(vParse(c.sDoc), c.want) << c.sWhat;
}

TEST(XmlReader, BuffersHold256CharactersAndRefuseThe257th) {
    const std::string s256(256, 'n'), s257(257, 'n');
    const std::string v256(256, 'v'), v257(257, 'v');
    struct Case {
        const char* sWhat;
        std::string sDoc;
        Events want;
    };
    const Case cases[] = {
        {"element name of 256", "<" + s256 + "/>", {"open " + s256, "close " + s256 + " []", "end"}},
        {"element name of 257", "<" + s257 + "/>", {"error " + s256 + ": Element name too long"}},
        {"closing name of 257", "<a></" + s257 + ">", {"open a", "error " + s256 + ": Element name too long"}},
        {"text of 256", "<a>" + v256 + "</a>", {"open a", "close a [" + v256 + "]", "end"}},
        {"text of 257", "<a>" + v257 + "</a>", {"open a", "error a: Element value too long"}},
        // Attribute names and values share the limit: an error, never a
        // write past the buffers.
        {"attribute name of 256", "<a " + s256 + "='1'/>", {"open a", "attr " + s256 + "=1", "close a []", "end"}},
        {"attribute name of 257", "<a " + s257 + "='1'/>", {"open a", "error a: Attribute name too long"}},
        {"attribute value of 256", "<a b='" + v256 + "'/>", {"open a", "attr b=" + v256, "close a []", "end"}},
        {"attribute value of 257", "<a b='" + v257 + "'/>", {"open a", "error a: Attribute value too long"}},
    };
    for (const Case& c : cases) EXPECT_EQ(vParse(c.sDoc), c.want) << c.sWhat;
    // 257 bytes of "&lt;" entities are too long even though they would
    // translate to far fewer.
    const std::string sEntities = "<a>" + std::string(256, 'x') + "&lt;</a>";
    EXPECT_EQ(vParse(sEntities), (Events{"open a", "error a: Element value too long"}));
}

TEST(XmlReader, ACallbackReturning0EndsTheParseAfterThatEvent) {
    const std::string sDoc = "<a x='1' y='2'><b/><c/></a>";
    struct Case {
        int iOn, iAt;
        Events want;
    };
    const Case cases[] = {
        {XML_ELEMENT_OPEN, 1, {"open a"}},
        {XML_ATTRIBUTE, 1, {"open a", "attr x=1"}},
        {XML_ELEMENT_OPEN, 2, {"open a", "attr x=1", "attr y=2", "open b"}},
        {XML_ELEMENT_CLOSE, 1, {"open a", "attr x=1", "attr y=2", "open b", "close b []"}},
        // The answer to the end of the document is not used.
        {XML_END_OF_DOCUMENT, 1,
         {"open a", "attr x=1", "attr y=2", "open b", "close b []", "open c", "close c []", "close a []", "end"}},
    };
    for (const Case& c : cases) {
        Recorder r;
        r.iStopOn = c.iOn;
        r.iStopAt = c.iAt;
        EXPECT_EQ(vParse(sDoc, r), c.want) << c.iOn << "/" << c.iAt;
    }
}

TEST(XmlReader, ACallbackMayParseAnotherFileInsideItsParse) {
    struct Nest {
        std::FILE* pInner = nullptr;
        Recorder outer, inner;
    };
    Nest n;
    n.pInner = pStream("<system><param name=\"ip\" val=\"10.0.0.1\"/></system>");
    ASSERT_NE(n.pInner, nullptr);
    auto outer = [](int iEvent, const char* sName, const char* sValue, void* pUser) -> int {
        auto* x = static_cast<Nest*>(pUser);
        Record(iEvent, sName, sValue, &x->outer);
        if (iEvent == XML_ATTRIBUTE && std::string(sName) == "topic") {
            std::rewind(x->pInner);
            EXPECT_EQ(XmlParser(x->pInner, &Record, &x->inner), 1);
        }
        return 1;
    };
    std::FILE* f = pStream("<report topic=\"${ip}\" name='r'>\n  <field name=\"f\"/>\n</report>\n");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(XmlParser(f, outer, &n), 1);
    std::fclose(f);
    std::fclose(n.pInner);
    EXPECT_EQ(n.outer.events, (Events{"open report", "attr topic=${ip}", "attr name=r", "open field", "attr name=f",
                                      "close field []", "close report [\\x0a]", "end"}));
    EXPECT_EQ(n.inner.events, (Events{"open system", "open param", "attr name=ip", "attr val=10.0.0.1",
                                      "close param []", "close system []", "end"}));
}

TEST(XmlReader, TranslatesEntitiesInPlaceInOnePass) {
    struct Case {
        const char* sIn;
        const char* sOut;
    };
    const Case cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"&apos;&quot;&amp;&gt;&lt;", "'\"&><"},
        {"&amp;lt;", "&lt;"},
        {"&amp;amp;", "&amp;"},
        {"a&b&&lt", "a&b&&lt"},
        {"&#60;&#x3c;", "&#60;&#x3c;"},
        {"&LT;&lt", "&LT;&lt"},
        {"x&lt;&lt;&lt;y", "x<<<y"},
    };
    for (const Case& c : cases) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%s", c.sIn);
        XmlTranslateEntityReference(buf);
        EXPECT_STREQ(buf, c.sOut) << c.sIn;
    }
    XmlTranslateEntityReference(nullptr);
}

TEST(XmlReader, StateMachineStepsByCharacter) {
    XmlParserState s;
    Recorder r;
    s.pCallback = &Record;
    s.pUser = &r;
    struct Step {
        char c;
        uint16_t uState;
    };
    // One walk through most states: declaration, comment, tag, attribute
    // with spaces around "=", content, closing tag.
    const std::string sDoc = "<?xml v='1'?> <!-- c --><a b = 'v' >t</a>";
    const uint16_t want[] = {103, 100, 100, 100, 100, 500, 500, 500, 500, 500, 500, 500, 300, 300,
                             103, 100, 100, 100, 400, 400, 400, 400, 400, 300, 103, 100, 104, 200,
                             201, 202, 202, 203, 203, 104, 104, 102, 102, 103, 101, 101, 300};
    ASSERT_EQ(sDoc.size(), std::size(want));
    for (size_t i = 0; i < sDoc.size(); ++i) {
        XmlParseNextCharacter(static_cast<unsigned char>(sDoc[i]), &s);
        ASSERT_EQ(s.uState, want[i]) << "after character " << i << " '" << sDoc[i] << "'";
    }
    EXPECT_EQ(s.uDepth, 0);
    EXPECT_EQ(s.bDone, 0);
    EXPECT_EQ(r.events, (Events{"open a", "attr b=v", "close a [t]"}));
}

TEST(XmlReader, NoRecordNoParse) {
    std::FILE* f = pStream("<a/>");
    ASSERT_NE(f, nullptr);
    Recorder r;
    g_bRefuseNothrowNew = true;
    const int iRan = XmlParser(f, &Record, &r);
    g_bRefuseNothrowNew = false;
    EXPECT_EQ(iRan, 0);
    EXPECT_EQ(r.events, (Events{"error -: Memory allocation error"}));
    EXPECT_EQ(std::ftell(f), 0);  // nothing read
    std::fclose(f);
}

TEST(XmlReader, AnUnreadableStreamIsAnErrorNotACrash) {
    Recorder r;
    EXPECT_EQ(XmlParser(nullptr, &Record, &r), 1);
    EXPECT_EQ(r.events, (Events{"error -: File read error"}));
    // A directory opens but every read fails: not an empty document.
    if (std::FILE* d = std::fopen("/tmp", "r")) {
        Recorder rd;
        EXPECT_EQ(XmlParser(d, &Record, &rd), 1);
        EXPECT_EQ(rd.events, (Events{"error -: File read error"}));
        std::fclose(d);
    }
    std::FILE* f = pStream("<a/>");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(XmlParser(f, nullptr, nullptr), 1);  // no callback: read to the end
    std::fclose(f);
}

// ---- agreement with expat ------------------------------------------------

namespace {

class XmlAgainstExpat : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/xml_reader_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    std::string sWrite(const std::string& sName, const std::string& sBody) {
        const fs::path p = dir_ / sName;
        std::ofstream(p, std::ios::binary) << sBody;
        return p.string();
    }

    static std::string sRun(const std::string& sCommand) {
        std::string out;
        if (std::FILE* p = popen(sCommand.c_str(), "r")) {
            char buf[4096];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
            EXPECT_EQ(pclose(p), 0) << sCommand;
        }
        return out;
    }

    static std::string sOurs(const std::string& sPath) {
        Recorder r;
        std::FILE* f = std::fopen(sPath.c_str(), "rb");
        EXPECT_NE(f, nullptr) << sPath;
        if (!f) return {};
        XmlParser(f, &Record, &r);
        std::fclose(f);
        std::string s;
        for (const std::string& e : r.events) s += e + "\n";
        return s;
    }

    void vAgree(const std::string& sPath) {
        const std::string sExpat = sRun("/usr/bin/python3 " XML_EXPAT_DUMP " '" + sPath + "'");
        ASSERT_FALSE(sExpat.empty()) << sPath;
        EXPECT_EQ(sOurs(sPath), sExpat) << sPath;
        // The hand-written files must be well-formed for the comparison to
        // mean anything.
        if (std::system("command -v xmllint >/dev/null 2>&1") == 0) {
            EXPECT_EQ(std::system(("xmllint --noout '" + sPath + "' 2>/dev/null").c_str()), 0) << sPath;
        }
    }

    fs::path dir_;
};

}  // namespace

TEST_F(XmlAgainstExpat, ExportedFilesReadAlike) {
    using namespace saltrune::plc::test;
    std::vector<SampleDevice> many = xThreeDevices();
    for (int i = 0; i < 12; ++i)
        many.push_back({i % 4 + 1, 100 + i, "Unit " + std::to_string(i), i % 2,
                        {{"R" + std::to_string(i), "t" + std::to_string(i), i, "addr2", 40001 + i,
                          "DI &lt;3&gt;", "x"}}});
    vAgree(sWrite("master.xml", sMasterXml(xThreeDevices())));
    vAgree(sWrite("master_many.xml", sMasterXml(many)));
    vAgree(sWrite("daily.xml", sTemplateXml("Vornholt", "Daily", "${device}/daily",
                                            {{"EvtDate", "real", 100, "uint32", {}},
                                             {"Flow", "real", 102, "real", {{"mult", "0.5"}, {"add", "-3"}}},
                                             {"Tag", "char-16", 110, "char", {}}})));
    vAgree(sWrite("pyke.xml",
                  sTemplateXml("Pyke", "Quality", "quality", {{"Co2", "real64", 7, "sint32", {{"div", "100"}}}})));
    vAgree(sWrite("system.xml", sSystemXml("Gate &quot;7&quot;", 2)));
}

TEST_F(XmlAgainstExpat, HandWrittenFilesReadAlike) {
    const char* docs[] = {
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<report style='Vornholt' name=\"a&apos;b\">\n"
        "  <!-- a comment between fields -->\n  <field name=\"x\" addr=\"1\" src=\"real\" dst=\"real\">"
        "<add val=\"1\"/>mid<mult val='2'/>tail</field>\n</report>\n",
        "<tns:r xmlns:tns=\"urn:sample\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
        "<tns:Flow>12.5</tns:Flow><tns:Tag>A &amp;amp; B &lt;x&gt;</tns:Tag></tns:r>\n",
        "<master><device chan=\"1\" rtu=\"2\" name=\"\xc3\x89tang\" comstatus=\"0\"><device chan=\"9\"/>"
        "</device></master>",
        "<a>\n\t<b>one</b>\n\t<b>two</b>\n</a>\n",
    };
    int i = 0;
    for (const char* d : docs) vAgree(sWrite("hand" + std::to_string(i++) + ".xml", d));
}
