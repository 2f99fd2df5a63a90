// The XML of a request, read with expat into a small tree whose names carry
// their namespaces. A camera's ONVIF port is reachable by anybody on its
// network, so the reader refuses what no SOAP message needs and what makes a
// parser expensive or leaky: a document type declaration (and with it every
// entity declaration and external entity), more than a bounded depth, more
// than a bounded number of elements.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace upflow::tools {

struct XmlAttribute {
    std::string ns, name, value;
};

struct XmlElement {
    std::string ns;    // the namespace URI; empty: none
    std::string name;  // the local name
    std::string text;  // character data directly inside, concatenated
    std::vector<XmlAttribute> attributes;
    std::vector<std::unique_ptr<XmlElement>> children;
    // The namespace declarations made on this element (prefix, URI; the
    // default namespace has an empty prefix): QName values ("tns1:Foo",
    // "dn:NetworkVideoTransmitter") are resolved against them.
    std::vector<std::pair<std::string, std::string>> declarations;
    const XmlElement* parent = nullptr;

    bool Is(std::string_view uri, std::string_view local) const { return ns == uri && name == local; }
    // The first child with that name, or null.
    const XmlElement* Child(std::string_view uri, std::string_view local) const;
    // The first child element of any name, or null.
    const XmlElement* FirstChild() const { return children.empty() ? nullptr : children.front().get(); }
    // The attribute's value; `uri` empty for an unqualified attribute.
    std::optional<std::string> Attribute(std::string_view uri, std::string_view local) const;
    // The namespace URI that `prefix` stands for here, nullopt when undeclared.
    std::optional<std::string> ResolvePrefix(std::string_view prefix) const;
    // The text with the white space around it removed.
    std::string Trimmed() const;
};

struct XmlLimits {
    size_t maxDepth = 32;
    size_t maxElements = 4096;
};

// The root element of `text`, or nullopt with `error` saying why the text was
// refused: not well-formed (with expat's message and the line), a DOCTYPE,
// an entity declaration, too deep, too many elements.
std::unique_ptr<XmlElement> ParseXml(std::string_view text, std::string& error, XmlLimits limits = {});

// `text` with &, <, >, " and ' written as references, for element text and
// attribute values alike.
std::string XmlEscape(std::string_view text);

}  // namespace upflow::tools
