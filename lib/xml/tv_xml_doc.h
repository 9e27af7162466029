// Client request documents as element trees, and response documents built
// element by element. One `TvXmlDoc` is either the tree of a parsed request
// (see tv_xml_parser.h) or a response under construction; the two sides share
// nothing but the object.
//
// Texts are UTF-8 in both directions, whatever the process locale.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <xercesc/util/XercesDefs.hpp>

XERCES_CPP_NAMESPACE_BEGIN
class DOMDocument;
class DOMElement;
class DOMImplementation;
class DOMLSSerializer;
XERCES_CPP_NAMESPACE_END

class TvXmlDoc;

// One attribute of a request element.
struct TvXmlAttr {
    std::string name;
    std::string value;
};

// One element of a request tree. Elements belong to their parent (the root to
// its document); deleting an element deletes its whole subtree.
class TvXmlElem {
public:
    // Copies name and text; with a parent, appends itself to the parent's children.
    TvXmlElem(TvXmlDoc* owner, TvXmlElem* parent, std::string_view name, std::string_view text);
    TvXmlElem(const TvXmlElem&) = delete;
    TvXmlElem& operator=(const TvXmlElem&) = delete;

    // Appends an attribute (document order is kept; names may repeat).
    virtual void add_attr(std::string_view name, std::string_view value);
    // Leaves the parent's lists, then deletes attributes, children and taken
    // children. Depth is not limited by the stack.
    virtual ~TvXmlElem();

    // The qualified name as written: a prefix stays part of it.
    std::string get_name() const;
    // All character data directly inside, concatenated in document order.
    std::string get_text() const;
    // Children not yet taken, in document order.
    const std::vector<TvXmlElem*>& get_children() const;
    // Value of the first attribute of that name; empty when there is none.
    std::string get_attr(std::string_view name) const;
    // The first child of that name, moved to the taken list (still owned
    // here); null when there is none. Again with the same name: the next one.
    TvXmlElem* take_child(std::string_view name);
    void append_text(std::string_view text);

private:
    friend class TvXmlDoc;

    std::string name_;
    std::string text_;
    [[maybe_unused]] TvXmlDoc* owner_;
    TvXmlElem* parent_;
    std::vector<TvXmlElem*> children_;  // owned
    std::vector<TvXmlElem*> taken_;     // owned
    std::vector<std::unique_ptr<TvXmlAttr>> attributes_;
};

class TvXmlDoc {
public:
    TvXmlDoc();
    TvXmlDoc(const TvXmlDoc&) = delete;
    TvXmlDoc& operator=(const TvXmlDoc&) = delete;
    // Releases the response (serializer, DOM document) and deletes the request tree.
    virtual ~TvXmlDoc();

    // ---- Request tree (filled by the parser) ------------------------------
    // A new element under the current one (the first becomes the root) that
    // becomes current. Null when there is a root and no current element.
    virtual TvXmlElem* new_child_elem(std::string_view name);
    // The current element's parent becomes current (none after the root).
    virtual void to_parent_elem();
    // An element with empty text registered under parent (may be null).
    virtual TvXmlElem* create_elem(std::string_view name, TvXmlElem* parent);

    // Root element or null; owned by the document.
    TvXmlElem* get_root_elem() const;
    TvXmlElem* get_current_elem() const;

    // ---- Response builder -------------------------------------------------
    // Statuses: 0; TBS_ST_ENOMEM no DOM implementation (or no memory);
    // TBS_ST_ERR the library refused (not a valid name, a prefixed root name, a
    // value XML cannot carry: invalid UTF-8 or a control character). A refused
    // call leaves the document as it was. Before a successful create_root_elem
    // every call returns that failure and touches nothing, and to_string gives
    // "". Names, values and texts are UTF-8 and end at a NUL byte.

    // Creates the document with this root, and its serializer; call once.
    int create_root_elem(const std::string& name);
    // Appends a child to the current element and makes it current.
    int begin_elem(const std::string& name);
    // The parent of the current element becomes current; at the root, nothing.
    void end_elem();
    // Sets an attribute of the current element; the last value set wins.
    int set_attr(const std::string& name, const std::string& value);
    // The value written in decimal.
    int set_attr(const std::string& name, int value);
    // Appends a text node to the current element.
    int add_text(const std::string& text);
    // A child holding the text; the current element stays the same. A null
    // text is an empty one.
    int add_text_elem(const std::string& name, const std::string& text);
    int add_text_elem(const std::string& name, const char* text);
    // The serialised document (XML declaration first, UTF-8); "" when there is
    // no document or the serializer fails.
    void to_string(std::string& out);

private:
    TvXmlElem* root_elem_ = nullptr;  // owned
    TvXmlElem* current_elem_ = nullptr;
    xercesc::DOMDocument* dom_document_ = nullptr;  // owned
    xercesc::DOMImplementation* dom_impl_ = nullptr;
    xercesc::DOMElement* dom_current_ = nullptr;
    xercesc::DOMLSSerializer* serializer_ = nullptr;  // owned
    int dom_status_;                                  // what the builder calls return while there is no current element
};

// Text of the first child of that name, which is taken; empty when elem is
// null or has no such child.
std::string tv_xml_get_child_text(TvXmlElem* elem, std::string_view name);
