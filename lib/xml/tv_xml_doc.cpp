// The response builder: a DOM document of Xerces-C++ with a current element,
// serialised at the end by the library's LS serializer.
#include <cstdio>
#include <utility>

#include <xercesc/dom/DOM.hpp>
#include <xercesc/framework/MemBufFormatTarget.hpp>
#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/util/XMLException.hpp>
#include <xercesc/util/XMLUni.hpp>

#include "lib/tbs/tbs_status.h"
#include "lib/xml/tv_xml_doc.h"
#include "lib/xml/tv_xml_int.h"

using xercesc::DOMElement;
using xercesc::DOMNode;

namespace {

// Runs one library call; what it throws becomes a status.
template <typename F>
int dom_call(F&& f) {
    try {
        f();
        return TBS_ST_OK;
    } catch (const xercesc::DOMException&) {
        return TBS_ST_ERR;
    } catch (const xercesc::OutOfMemoryException&) {
        return TBS_ST_ENOMEM;
    } catch (const xercesc::XMLException&) {
        return TBS_ST_ERR;
    }
}

struct DomRelease {
    template <typename T>
    void operator()(T* p) const {
        p->release();
    }
};

}  // namespace

TvXmlDoc::TvXmlDoc() : dom_status_(TBS_ST_ERR) {}

TvXmlDoc::~TvXmlDoc() {
    if (serializer_ != nullptr) serializer_->release();
    if (dom_document_ != nullptr) dom_document_->release();
    delete root_elem_;
}

int TvXmlDoc::create_root_elem(const std::string& name) {
    if (dom_document_ != nullptr) return TBS_ST_ERR;  // the root exists already
    if (!tv_xml_initialize()) return dom_status_ = TBS_ST_ENOMEM;
    std::u16string name16;
    if (!tv_xml_utf8_to_utf16(name.c_str(), name16)) return dom_status_ = TBS_ST_ERR;

    xercesc::DOMImplementation* impl = nullptr;
    std::unique_ptr<xercesc::DOMDocument, DomRelease> doc;
    std::unique_ptr<xercesc::DOMLSSerializer, DomRelease> serializer;
    int status = dom_call([&] {
        impl = xercesc::DOMImplementationRegistry::getDOMImplementation(u"core");
        if (impl == nullptr) return;
        doc.reset(impl->createDocument(nullptr, name16.c_str(), nullptr));
        serializer.reset(impl->createLSSerializer());
        serializer->getDomConfig()->setParameter(xercesc::XMLUni::fgDOMWRTDiscardDefaultContent, true);
    });
    if (status == TBS_ST_OK && impl == nullptr) status = TBS_ST_ENOMEM;
    if (status != TBS_ST_OK) return dom_status_ = status;

    dom_impl_ = impl;
    dom_document_ = doc.release();
    serializer_ = serializer.release();
    dom_current_ = dom_document_->getDocumentElement();
    return TBS_ST_OK;
}

int TvXmlDoc::begin_elem(const std::string& name) {
    if (dom_current_ == nullptr) return dom_status_;
    std::u16string name16;
    if (!tv_xml_utf8_to_utf16(name.c_str(), name16)) return TBS_ST_ERR;
    DOMElement* elem = nullptr;
    // An element that failed to attach stays with the document, which frees it.
    const int status = dom_call([&] {
        elem = dom_document_->createElement(name16.c_str());
        dom_current_->appendChild(elem);
    });
    if (status == TBS_ST_OK) dom_current_ = elem;
    return status;
}

void TvXmlDoc::end_elem() {
    if (dom_current_ == nullptr) return;
    // The root's parent is the document node, not an element: an unmatched
    // end stays at the root rather than leaving a non-element current.
    DOMNode* parent = dom_current_->getParentNode();
    if (parent != nullptr && parent->getNodeType() == DOMNode::ELEMENT_NODE)
        dom_current_ = static_cast<DOMElement*>(parent);
}

int TvXmlDoc::set_attr(const std::string& name, const std::string& value) {
    if (dom_current_ == nullptr) return dom_status_;
    std::u16string name16, value16;
    if (!tv_xml_utf8_to_utf16(name.c_str(), name16) || !tv_xml_utf8_to_utf16(value.c_str(), value16)) return TBS_ST_ERR;
    return dom_call([&] { dom_current_->setAttribute(name16.c_str(), value16.c_str()); });
}

int TvXmlDoc::set_attr(const std::string& name, int value) {
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%d", value);
    return set_attr(name, std::string(buf));
}

int TvXmlDoc::add_text(const std::string& text) {
    if (dom_current_ == nullptr) return dom_status_;
    std::u16string text16;
    // A text XML cannot carry would make the whole response unserialisable.
    if (!tv_xml_utf8_to_utf16(text.c_str(), text16)) return TBS_ST_ERR;
    return dom_call([&] { dom_current_->appendChild(dom_document_->createTextNode(text16.c_str())); });
}

int TvXmlDoc::add_text_elem(const std::string& name, const std::string& text) {
    if (dom_current_ == nullptr) return dom_status_;
    std::u16string text16;
    // Checked first, so that a refused text leaves no empty element behind.
    if (!tv_xml_utf8_to_utf16(text.c_str(), text16)) return TBS_ST_ERR;
    DOMElement* outer = dom_current_;
    int status = begin_elem(name);
    if (status != TBS_ST_OK) return status;
    status = add_text(text);
    dom_current_ = outer;
    return status;
}

int TvXmlDoc::add_text_elem(const std::string& name, const char* text) {
    return add_text_elem(name, std::string(text != nullptr ? text : ""));
}

void TvXmlDoc::to_string(std::string& out) {
    out.clear();
    if (dom_document_ == nullptr || serializer_ == nullptr) return;
    std::string text;
    const int status = dom_call([&] {
        xercesc::MemBufFormatTarget target(1023);
        std::unique_ptr<xercesc::DOMLSOutput, DomRelease> output(dom_impl_->createLSOutput());
        output->setByteStream(&target);
        if (serializer_->write(dom_document_, output.get()))
            text = reinterpret_cast<const char*>(target.getRawBuffer());
    });
    // A partial document would be a malformed response: none at all instead.
    if (status == TBS_ST_OK) out = std::move(text);
}
