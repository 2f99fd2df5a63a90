/*
 * Turns XML text into a tree of XmlElement nodes by way of expat's callbacks, and offers lookups
 * on that tree. ParseXml registers the handlers and passes a Builder to them as user data; its
 * stack of open elements tells where the next child or piece of text belongs. A handler that meets
 * something forbidden calls Refuse, which records the reason and stops the parser, and ParseXml
 * then discards the partial tree. Parents own their children, while parent pointers merely refer
 * back, so a node is valid only as long as the root is kept.
 */
#include "onvif/xml_tree.h"

#include <expat.h>

#include <cstring>

namespace upflow::tools {

namespace {

// expat reports a qualified name as "URI|local" (the separator chosen below).
constexpr char kSeparator = '|';

void SplitName(const char* qualified, std::string& ns, std::string& local) {
    // The last bar is the separator, since a local name cannot contain one while a URI might.
    // Names without a bar have no namespace, as with unprefixed attributes.
    const char* bar = std::strrchr(qualified, kSeparator);
    if (bar == nullptr) {
        ns.clear();
        local = qualified;
    } else {
        ns.assign(qualified, static_cast<size_t>(bar - qualified));
        local = bar + 1;
    }
}

struct Builder {
    XML_Parser parser = nullptr;
    XmlLimits limits;
    std::unique_ptr<XmlElement> root;
    // The path from the root to the current element, without ownership. The pointers stay good
    // when a children vector grows, because it moves the unique_ptrs and not the elements.
    std::vector<XmlElement*> open;
    // expat reports namespace declarations before the start of the element that carries them, so
    // they wait here until OnStart takes them.
    std::vector<std::pair<std::string, std::string>> pendingDeclarations;
    size_t elements = 0;
    std::string refusal;

    void Refuse(std::string why) {
        // The first reason is kept, as it is the one that stopped the parse.
        if (refusal.empty()) {
            refusal = std::move(why);
        }
        XML_StopParser(parser, XML_FALSE);
    }
};

void OnStart(void* data, const XML_Char* name, const XML_Char** attributes) {
    auto* b = static_cast<Builder*>(data);
    // expat may still deliver some callbacks after XML_StopParser, so a refused parse must not add
    // more nodes.
    if (!b->refusal.empty()) {
        return;
    }
    // With the default limit of 4096, element 4097 is the first refused.
    if (++b->elements > b->limits.maxElements) {
        b->Refuse("more than " + std::to_string(b->limits.maxElements) + " elements");
        return;
    }
    // open holds the ancestors only, so with a limit of 32 an element on level 33 is refused. The
    // bound also limits the recursion when the tree is destroyed, since each element destroys its
    // children.
    if (b->open.size() >= b->limits.maxDepth) {
        b->Refuse("elements nested deeper than " + std::to_string(b->limits.maxDepth));
        return;
    }
    auto element = std::make_unique<XmlElement>();
    SplitName(name, element->ns, element->name);
    // expat passes names and values alternately and ends the array with a null name.
    for (const XML_Char** a = attributes; a[0] != nullptr; a += 2) {
        XmlAttribute attribute;
        SplitName(a[0], attribute.ns, attribute.name);
        attribute.value = a[1];
        element->attributes.push_back(std::move(attribute));
    }
    element->declarations = std::move(b->pendingDeclarations);
    // A moved-from vector has no guaranteed content, so it is cleared before the next element's
    // declarations arrive.
    b->pendingDeclarations.clear();
    XmlElement* raw = element.get();
    if (b->open.empty()) {
        b->root = std::move(element);
    } else {
        raw->parent = b->open.back();
        b->open.back()->children.push_back(std::move(element));
    }
    b->open.push_back(raw);
}

void OnEnd(void* data, const XML_Char*) {
    auto* b = static_cast<Builder*>(data);
    // A refused element was never pushed, yet its end may still be reported. The pop then removes
    // an ancestor, or finds nothing, which does no harm because the tree is thrown away.
    if (!b->open.empty()) {
        b->open.pop_back();
    }
}

void OnText(void* data, const XML_Char* text, int length) {
    auto* b = static_cast<Builder*>(data);
    if (!b->open.empty() && b->refusal.empty()) {
        // expat may deliver one run of text in several pieces, and children can interrupt it,
        // hence append.
        b->open.back()->text.append(text, static_cast<size_t>(length));
    }
}

void OnNamespace(void* data, const XML_Char* prefix, const XML_Char* uri) {
    auto* b = static_cast<Builder*>(data);
    // A null prefix stands for the default namespace, and a null URI for a declaration that
    // removes it (xmlns="").
    b->pendingDeclarations.emplace_back(prefix ? prefix : "", uri ? uri : "");
}

void OnDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    // expat calls this before it reads the internal subset, so the parse stops before any entity
    // is declared.
    static_cast<Builder*>(data)->Refuse("a document type declaration (DTD)");
}

void OnEntity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*, const XML_Char*,
              const XML_Char*) {
    static_cast<Builder*>(data)->Refuse("an entity declaration");
}

}  // namespace

const XmlElement* XmlElement::Child(std::string_view uri, std::string_view local) const {
    for (const auto& child : children) {
        if (child->Is(uri, local)) {
            return child.get();
        }
    }
    return nullptr;
}

std::optional<std::string> XmlElement::Attribute(std::string_view uri, std::string_view local) const {
    for (const auto& a : attributes) {
        if (a.ns == uri && a.name == local) {
            return a.value;
        }
    }
    return std::nullopt;
}

std::optional<std::string> XmlElement::ResolvePrefix(std::string_view prefix) const {
    // Walks outwards so that the nearest declaration wins, as XML scoping requires.
    for (const XmlElement* e = this; e != nullptr; e = e->parent) {
        for (const auto& [p, uri] : e->declarations) {
            if (p == prefix) {
                return uri;
            }
        }
    }
    // The xml prefix is bound by definition and needs no declaration in the document.
    if (prefix == "xml") {
        return std::string("http://www.w3.org/XML/1998/namespace");
    }
    return std::nullopt;
}

std::string XmlElement::Trimmed() const {
    const char* space = " \t\r\n";
    const size_t first = text.find_first_not_of(space);
    if (first == std::string::npos) {
        return {};
    }
    // last - first + 1 is the length: in " ab " first is 1 and last is 2, which gives 2
    // characters.
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

std::unique_ptr<XmlElement> ParseXml(std::string_view text, std::string& error, XmlLimits limits) {
    Builder b;
    b.limits = limits;
    // The encoding given here overrides the one the document declares, so input is read as UTF-8
    // in any case.
    b.parser = XML_ParserCreateNS("UTF-8", kSeparator);
    if (b.parser == nullptr) {
        error = "out of memory";
        return nullptr;
    }
    // Frees the parser on each of the returns below.
    struct Freer {
        XML_Parser p;
        ~Freer() { XML_ParserFree(p); }
    } freer{b.parser};
    XML_SetUserData(b.parser, &b);
    XML_SetElementHandler(b.parser, OnStart, OnEnd);
    XML_SetCharacterDataHandler(b.parser, OnText);
    XML_SetStartNamespaceDeclHandler(b.parser, OnNamespace);
    XML_SetStartDoctypeDeclHandler(b.parser, OnDoctype);
    XML_SetEntityDeclHandler(b.parser, OnEntity);
    XML_SetParamEntityParsing(b.parser, XML_PARAM_ENTITY_PARSING_NEVER);
    const XML_Status status = XML_Parse(b.parser, text.data(), static_cast<int>(text.size()), XML_TRUE);
    // Tested before the status, because a stopped parse also fails and would be reported as merely
    // aborted instead of with the reason.
    if (!b.refusal.empty()) {
        error = "refused: " + b.refusal;
        return nullptr;
    }
    if (status != XML_STATUS_OK) {
        error = std::string("not well-formed XML: ") + XML_ErrorString(XML_GetErrorCode(b.parser)) + " at line " +
                std::to_string(XML_GetCurrentLineNumber(b.parser));
        return nullptr;
    }
    if (!b.root) {
        error = "no root element";
        return nullptr;
    }
    // b.root is a member and not a local variable, so it needs an explicit move.
    return std::move(b.root);
}

std::string XmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // One pass over the input, so the ampersands written here are not escaped again: "a<b" becomes
    // "a&lt;b". Bytes of multi-byte UTF-8 characters match no case and are copied as they are.
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace upflow::tools
