// One <Field> of a node: its Type and Width attributes and its value.
#include <cstring>

#include "importer.hpp"
#include "typed_values.hpp"

namespace xmlimporter {

namespace {

constexpr size_t MAX_ATTRIBUTE = 31;

}  // namespace

void Importer::vPullAttributeValue(std::string_view sTag, bool fType, std::string& sValue) {
    const char* sName = fType ? " Type=" : " Width=";
    const size_t at = sTag.find(sName);
    if (at == std::string_view::npos) {
        // Without a Type the field is still read, as a UINT16; without a Width
        // a text is a 129-byte field.
        sValue = fType ? "UINT16" : "129";
        std::fprintf(out_, fType ? "\nERROR: No Attribute '%s', Set Default=%s in %.*s\n"
                                 : "\nWARNING: No Attribute '%s', Default=%s in %.*s\n",
                     sName, sValue.c_str(), static_cast<int>(sTag.size()), sTag.data());
        return;
    }
    // Behind the '=' and the opening quote, up to the next quote.
    const size_t from = std::min(sTag.size(), at + std::strlen(sName) + 1);
    const std::string_view rest = sTag.substr(from);
    sValue = std::string(rest.substr(0, std::min(rest.find('"'), MAX_ATTRIBUTE)));
}

void Importer::vField(std::string_view sTag) {
    std::string sType, sWidth;
    vPullAttributeValue(sTag, true, sType);
    vPullAttributeValue(sTag, false, sWidth);
    if (sType == "TABLE") return vTable(TableKind::Counted32);
    if (sType == "UINT16LIST") return vTable(TableKind::Counted16);
    if (sType == "RAWTABLE") return vTable(TableKind::Raw);

    const std::string* t = pNext();
    if (!t) return;
    const size_t at = t->find("<Value>");
    if (at == std::string::npos) {
        // No value: the field writes nothing and the tag goes on to the node.
        scanner_.vUnread();
        return;
    }
    wSaveXmlTypedValues("<Value>", std::string_view(*t).substr(at + 7), sType, sWidth, aSink(), out_);
}

}  // namespace xmlimporter
