// The top-level scan and the node conversion: which nodes become objects,
// where an object file begins and ends, and skipping what is not converted.
#include <cctype>

#include "importer.hpp"
#include "names.hpp"
#include "typed_values.hpp"

namespace xmlimporter {

namespace {

bool bHas(std::string_view s, std::string_view what) { return s.find(what) != std::string_view::npos; }

}  // namespace

// "<Version>12</Version>" gives "12". Without sOpen the result is empty. The view points into
// sTag, so text from a scanned tag must be copied if it is needed after the next read.
std::string_view sTextOf(std::string_view sTag, std::string_view sOpen, std::string_view sClose) {
    const size_t at = sTag.find(sOpen);
    if (at == std::string_view::npos) return {};
    const std::string_view rest = sTag.substr(at + sOpen.size());
    return rest.substr(0, rest.find(sClose));
}

// The scanner keeps a reference to the member _fDebug, not to the parameter. It is bound before
// the member has its value, which works because the TagScanner constructor only stores the
// reference.
Importer::Importer(XmlSource& src, ObjectStore& store, std::FILE* out, std::string sXmlName, bool fDebug,
                   const SaveDate& xNow)
    : scanner_(src, out, _fDebug), store_(store), out_(out), sXmlName_(std::move(sXmlName)), _fDebug(fDebug),
      xSaveDate_(xNow) {
    _xUffHeader.sDate = sSaveDateText(xNow);
}

void Importer::vScan() {
    while (const std::string* t = pNext()) {
        if (bHas(*t, "<Node ")) {
            if (bHas(*t, "Enabled=\"Yes\"")) {
                // Nested enabled nodes are handled by repeating the call instead of recursing, so
                // deep nesting uses no extra stack. Nothing about the parent node is stacked
                // either.
                while (wProcessFields() == NodeEnd::Nested) {
                }
            } else {
                wSkipDisabledNode();
            }
        } else if (bHas(*t, "<UFFName>")) {
            vSetUpHeader(*t);
        } else if (bHas(*t, "<TimeStampSaved>")) {
            vTakeSaveDate(*t);
        } else if (bHas(*t, "<Version>")) {
            _lVersionNumber = lReadNumber(sTextOf(*t, "<Version>", "</Version>"), INT32_MIN, INT32_MAX);
        }
    }
    // Input that ends inside <Fields> leaves an object open; its collected bytes are written here.
    vSaveObject();
}

// One node's tags up to its end, or up to an enabled nested node, whose tags
// the caller's next call goes on with.
Importer::NodeEnd Importer::wProcessFields() {
    // The external mark belongs to one node, so a mark left by an earlier node must not remove
    // this node's object.
    fExternal_ = false;
    while (const std::string* t = pNext()) {
        if (bHas(*t, "<Field ")) {
            vField(*t);
        } else if (bHas(*t, "<UFFExternal>")) {
            if (bHas(sTextOf(*t, "<UFFExternal>", "</UFFExternal>"), "Yes")) fExternal_ = true;
        } else if (bHas(*t, "<Fields>")) {
            vOpenObject();
        } else if (bHas(*t, "</Fields>")) {
            vEndObject();
        } else if (bHas(*t, "<Node ")) {
            // Only an Enabled="Yes" right before the '>' marks an enabled nested node.
            if (bHas(*t, "Enabled=\"Yes\">")) return NodeEnd::Nested;
            wSkipDisabledNode();
            return NodeEnd::Done;
        } else if (bHas(*t, "</Node>")) {
            return NodeEnd::Done;
        } else if (bHas(*t, "<DownFile>")) {
            // The name stays until the next <DownFile>. vOpenObject reads it at <Fields>, so
            // <DownFile> has to come first.
            _sDownFileName = std::string(sTextOf(*t, "<DownFile>", "</DownFile>"));
        }
    }
    return NodeEnd::Done;
}

// Starts behind the node's own opening tag. A nested <Node raises the depth to 1 and its </Node>
// brings it back to 0, so only the next </Node> ends the skip. Nested nodes are skipped even when
// they are enabled.
void Importer::wSkipDisabledNode() {
    long lDepth = 0;
    while (const std::string* t = pNext()) {
        if (bHas(*t, "<Node ")) {
            ++lDepth;
        } else if (bHas(*t, "</Node>")) {
            if (lDepth == 0) return;
            --lDepth;
        }
    }
}

// Creates the file at once, but the values gather in object_ until vSaveObject writes them. If the
// name is refused or the file cannot be created, object_ stays empty and aSink sends the values to
// the discard buffer.
void Importer::vOpenObject() {
    vSaveObject();  // a <Fields> before the last one's end closes that object
    for (char& c : _sDownFileName) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!bNameUsable(out_, "Object name", _sDownFileName, saltrune::UFF_NAME_SIZE, "; its fields are not converted"))
        return;
    if (!store_.bCreate(_sDownFileName)) {
        std::fprintf(out_, "ERROR: Could not create %s: %m\n", store_.sPath(_sDownFileName).c_str());
        return;
    }
    object_ = OpenObject{_sDownFileName, {}};
    ++_lObjectCount;
    if (_fDebug) std::fprintf(out_, "      Creating %s\n", store_.sPath(_sDownFileName).c_str());
}

void Importer::vEndObject() {
    if (!fExternal_ || !object_) {
        vSaveObject();
        return;
    }
    // Kept outside the UFF: no object file remains.
    fExternal_ = false;
    // The name is copied first because the reset destroys the object that holds it. vOpenObject
    // has already created and counted the file, so both steps are undone here.
    const std::string name = object_->sName;
    object_.reset();
    store_.bRemove(name);
    --_lObjectCount;
    if (_fDebug) std::fprintf(out_, "      Deleting %s\n", store_.sPath(name).c_str());
}

// Does nothing when no object is open, so callers need no check. The object is closed even when
// the write fails.
void Importer::vSaveObject() {
    if (!object_) return;
    if (!store_.bSave(object_->sName, object_->bytes, false))
        std::fprintf(out_, "ERROR: Could not write %s: %m\n", store_.sPath(object_->sName).c_str());
    object_.reset();
}

// The discard buffer is emptied on each request, so values without an object do not pile up. The
// reference to an object's bytes ends when that object is closed.
std::vector<uint8_t>& Importer::aSink() {
    if (object_) return object_->bytes;
    discard_.clear();
    return discard_;
}

}  // namespace xmlimporter
