// The request parser: reads a client's request document with the Xerces-C++
// SAX2 reader into a `TvXmlDoc` tree. The reader never fetches anything and
// never processes a document type: validation, namespaces, schemas and DTDs
// are off, a document type declaration is refused and external entities read
// as empty.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <xercesc/sax/DTDHandler.hpp>
#include <xercesc/sax/EntityResolver.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/sax2/DefaultHandler.hpp>

#include "lib/xml/tv_xml_doc.h"

XERCES_CPP_NAMESPACE_BEGIN
class MemoryManager;
class SAX2XMLReader;
XERCES_CPP_NAMESPACE_END

// Builds the tree of one document from the reader's events.
class TvSaxHandler : public xercesc::DefaultHandler {
public:
    TvSaxHandler();
    ~TvSaxHandler() override;

    void characters(const XMLCh* const chars, const XMLSize_t length) override;
    void endDocument() override;
    void endElement(const XMLCh* const uri, const XMLCh* const localname, const XMLCh* const qname) override;
    void processingInstruction(const XMLCh* const target, const XMLCh* const data) override;
    void setDocumentLocator(const xercesc::Locator* const locator) override;
    void startDocument() override;
    void startElement(const XMLCh* const uri, const XMLCh* const localname, const XMLCh* const qname,
                      const xercesc::Attributes& attrs) override;

    // Recoverable errors and warnings: the reader goes on.
    void warning(const xercesc::SAXParseException& exc) override;
    void error(const xercesc::SAXParseException& exc) override;
    // Throws a copy of exc, which ends the parse.
    void fatalError(const xercesc::SAXParseException& exc) override;

    // Hands the document over (null when none); the handler forgets it.
    std::unique_ptr<TvXmlDoc> release_document();
    // Deletes a half-built document.
    void discard_document();
    int32_t get_state() const { return state_; }

private:
    void flush_text();

    std::unique_ptr<TvXmlDoc> document_;
    int32_t state_ = 0;  // 0 new, 1 inside the document, 2 document finished
    const xercesc::Locator* locator_ = nullptr;
    // Character data not yet given to an element: the reader may cut a
    // surrogate pair between two chunks, so text is converted whole.
    std::u16string pending_;
};

// Every external entity reads as zero bytes: nothing outside the request is opened.
class TvXmlNoExternalEntities : public xercesc::EntityResolver {
public:
    xercesc::InputSource* resolveEntity(const XMLCh* const public_id, const XMLCh* const system_id) override;
};

// Refuses any document type: each operation throws "DTDs not supported".
class TvXmlNoDTDs : public xercesc::DTDHandler {
public:
    void notationDecl(const XMLCh* const name, const XMLCh* const public_id, const XMLCh* const system_id) override;
    void unparsedEntityDecl(const XMLCh* const name, const XMLCh* const public_id, const XMLCh* const system_id,
                            const XMLCh* const notation_name) override;
    void resetDocType() override;
};

// One parser per request; not shared between threads.
class TvXmlParser {
public:
    // memory: the reader's allocator (tests inject failures); null: the library's.
    explicit TvXmlParser(xercesc::MemoryManager* memory = nullptr);
    ~TvXmlParser();
    TvXmlParser(const TvXmlParser&) = delete;
    TvXmlParser& operator=(const TvXmlParser&) = delete;

    // Parses the document held in text (its length bounds it) and returns the
    // tree, which the caller owns. Every failure, whatever the library threw
    // (out of memory included), leaves as a SAXParseException.
    std::unique_ptr<TvXmlDoc> parse_string(const std::string& text);

private:
    std::unique_ptr<xercesc::SAX2XMLReader> reader_;
    std::unique_ptr<TvSaxHandler> handler_;
    xercesc::MemoryManager* memory_ = nullptr;  // the reader's, for its input too
};

// UTF-8 of a reader string; null or empty gives "". An unpaired surrogate
// becomes U+FFFD.
std::string tv_xml_transcode(const XMLCh* text);
