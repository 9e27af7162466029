// The request parser: Xerces-C++ SAX2 events into a TvXmlElem tree.
#include <new>
#include <stdexcept>
#include <utility>

#include <xercesc/dom/DOMException.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/internal/MemoryManagerImpl.hpp>
#include <xercesc/sax/SAXException.hpp>
#include <xercesc/sax2/Attributes.hpp>
#include <xercesc/sax2/SAX2XMLReader.hpp>
#include <xercesc/sax2/XMLReaderFactory.hpp>
#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLException.hpp>
#include <xercesc/util/XMLUni.hpp>

#include "lib/xml/tv_xml_int.h"
#include "lib/xml/tv_xml_parser.h"

using xercesc::SAXParseException;
using xercesc::XMLUni;

namespace {

const char k_fake_id[] = "fakeId";
const XMLByte k_no_bytes[1] = {0};

// A parse failure that did not come from the reader's own error reporting.
// Its strings come from a plain heap manager of our own: the library's may
// not exist when the library could not start.
[[noreturn]] void fail(const XMLCh* message) {
    static xercesc::MemoryManagerImpl heap;
    throw SAXParseException(message != nullptr ? message : u"XML parse failed", u"empty-public-id", u"empty-system-id",
                            0, 0, &heap);
}

// The two handler objects hold no state; every parser shares them.
TvXmlNoExternalEntities& no_external_entities() {
    static TvXmlNoExternalEntities resolver;
    return resolver;
}

TvXmlNoDTDs& no_dtds() {
    static TvXmlNoDTDs handler;
    return handler;
}

}  // namespace

// ---- Handler ----------------------------------------------------------------

TvSaxHandler::TvSaxHandler() = default;

TvSaxHandler::~TvSaxHandler() = default;

void TvSaxHandler::flush_text() {
    if (pending_.empty()) return;
    TvXmlElem* elem = document_ != nullptr ? document_->get_current_elem() : nullptr;
    // Outside the root only white space can occur; it belongs to nothing.
    if (elem != nullptr) elem->append_text(tv_xml_utf16_to_utf8(pending_.data(), pending_.size()));
    pending_.clear();
}

void TvSaxHandler::characters(const XMLCh* const chars, const XMLSize_t length) { pending_.append(chars, length); }

void TvSaxHandler::endDocument() {
    flush_text();
    state_ = 2;
}

void TvSaxHandler::endElement(const XMLCh* const, const XMLCh* const, const XMLCh* const) {
    flush_text();
    if (document_ != nullptr) document_->to_parent_elem();
}

void TvSaxHandler::processingInstruction(const XMLCh* const, const XMLCh* const) {}

void TvSaxHandler::setDocumentLocator(const xercesc::Locator* const locator) { locator_ = locator; }

void TvSaxHandler::startDocument() {
    state_ = 1;
    pending_.clear();
    document_ = std::make_unique<TvXmlDoc>();
}

void TvSaxHandler::startElement(const XMLCh* const, const XMLCh* const, const XMLCh* const qname,
                                const xercesc::Attributes& attrs) {
    flush_text();
    if (document_ == nullptr) document_ = std::make_unique<TvXmlDoc>();
    TvXmlElem* elem = document_->new_child_elem(tv_xml_transcode(qname));
    if (elem == nullptr) fail(u"more than one root element");
    const XMLSize_t count = attrs.getLength();
    for (XMLSize_t i = 0; i < count; ++i)
        elem->add_attr(tv_xml_transcode(attrs.getQName(i)), tv_xml_transcode(attrs.getValue(i)));
}

void TvSaxHandler::warning(const SAXParseException&) {}

void TvSaxHandler::error(const SAXParseException&) {}

void TvSaxHandler::fatalError(const SAXParseException& exc) { throw SAXParseException(exc); }

std::unique_ptr<TvXmlDoc> TvSaxHandler::release_document() {
    pending_.clear();
    return std::move(document_);
}

void TvSaxHandler::discard_document() {
    pending_.clear();
    document_.reset();
}

// ---- Shared handlers --------------------------------------------------------

xercesc::InputSource* TvXmlNoExternalEntities::resolveEntity(const XMLCh* const, const XMLCh* const) {
    return new xercesc::MemBufInputSource(k_no_bytes, 0, k_fake_id, false);
}

void TvXmlNoDTDs::notationDecl(const XMLCh* const, const XMLCh* const, const XMLCh* const) {
    fail(u"DTDs not supported");
}

void TvXmlNoDTDs::unparsedEntityDecl(const XMLCh* const, const XMLCh* const, const XMLCh* const, const XMLCh* const) {
    fail(u"DTDs not supported");
}

// The reader calls this when it meets a document type declaration, before it
// reads the internal subset or fetches anything.
void TvXmlNoDTDs::resetDocType() { fail(u"DTDs not supported"); }

// ---- Parser -----------------------------------------------------------------

TvXmlParser::TvXmlParser(xercesc::MemoryManager* memory) : handler_(std::make_unique<TvSaxHandler>()) {
    if (!tv_xml_initialize()) return;
    if (memory == nullptr) memory = xercesc::XMLPlatformUtils::fgMemoryManager;
    memory_ = memory;
    // A reader that cannot be made leaves reader_ empty; parse_string then
    // refuses every document.
    try {
        std::unique_ptr<xercesc::SAX2XMLReader> reader(xercesc::XMLReaderFactory::createXMLReader(memory));
        reader->setFeature(XMLUni::fgSAX2CoreValidation, false);
        reader->setFeature(XMLUni::fgSAX2CoreNameSpaces, false);
        reader->setFeature(XMLUni::fgXercesSchema, false);
        reader->setFeature(XMLUni::fgXercesSchemaFullChecking, false);
        reader->setFeature(XMLUni::fgSAX2CoreNameSpacePrefixes, false);
        // Should a declaration get past the DTD handler, the reader still
        // opens nothing by itself.
        reader->setFeature(XMLUni::fgXercesLoadExternalDTD, false);
        reader->setFeature(XMLUni::fgXercesDisableDefaultEntityResolution, true);
        reader->setEntityResolver(&no_external_entities());
        reader->setDTDHandler(&no_dtds());
        reader->setContentHandler(handler_.get());
        reader->setErrorHandler(handler_.get());
        reader_ = std::move(reader);
    } catch (const xercesc::XMLException&) {
    } catch (const xercesc::SAXException&) {
    } catch (const xercesc::OutOfMemoryException&) {
    } catch (const std::bad_alloc&) {}
}

TvXmlParser::~TvXmlParser() {
    // The handler (with a document not handed over) goes first, then the reader.
    handler_.reset();
    reader_.reset();
}

std::unique_ptr<TvXmlDoc> TvXmlParser::parse_string(const std::string& text) {
    if (!reader_) fail(u"XML reader not available");
    // Anything the library throws on a client's document is a malformed
    // request, never the end of the process: every failure leaves as the one
    // exception type that callers catch.
    try {
        xercesc::MemBufInputSource source(reinterpret_cast<const XMLByte*>(text.data()), text.size(), k_fake_id, false,
                                          memory_);
        reader_->parse(source);
    } catch (const SAXParseException&) {
        handler_->discard_document();
        throw;
    } catch (const xercesc::SAXException& e) {
        handler_->discard_document();
        fail(e.getMessage());
    } catch (const xercesc::XMLException& e) {
        handler_->discard_document();
        fail(e.getMessage());
    } catch (const xercesc::OutOfMemoryException&) {
        // The library leaves a reader undefined after running out of memory.
        handler_->discard_document();
        reader_.reset();
        fail(u"out of memory");
    } catch (const xercesc::DOMException& e) {
        handler_->discard_document();
        fail(e.getMessage());
    } catch (const std::bad_alloc&) {
        handler_->discard_document();
        fail(u"out of memory");
    } catch (const std::length_error&) {
        handler_->discard_document();
        fail(u"document too large");
    }
    std::unique_ptr<TvXmlDoc> doc = handler_->release_document();
    if (doc == nullptr || doc->get_root_elem() == nullptr) fail(u"no root element");
    return doc;
}
