// Taking a loaded file over locally and giving it back. "Hijack" marks the
// name of a loaded, version-controlled plain file hijacked and writable,
// hides the VOB version and puts a copy of the version's cleartext at the
// path as a view-private file; "Unhijack" removes the mark again (or a
// hijack marker left after the copy was deleted).
//
// The copy and the times of the file go through the driver
// (platform/viewfile.h): neither operation may run with ns_lock held.
#pragma once

#include <memory>
#include <string>

#include "agent/kxagent_abstract_op.h"

// "Hijack" (protocol version 1).
class KXAgent_Hijack : public KXAgent_AbstractOp {
public:
    KXAgent_Hijack(const std::string& request, std::unique_ptr<TvXmlDoc> doc);

    void process_request() override;
    std::string& get_response(std::string& out) override;
    // "path" into m_path; KXA_ST_BAD_REQUEST with message 7 without it.
    void parse_request();
};

// "Unhijack" (protocol version 1).
class KXAgent_Unhijack : public KXAgent_AbstractOp {
public:
    KXAgent_Unhijack(const std::string& request, std::unique_ptr<TvXmlDoc> doc);

    void process_request() override;
    std::string& get_response(std::string& out) override;
    void parse_request();
};

KXAgent_AbstractOp* kxa_make_hijack(const std::string& request, std::unique_ptr<TvXmlDoc> doc,
                                    const std::string& storage);
KXAgent_AbstractOp* kxa_make_unhijack(const std::string& request, std::unique_ptr<TvXmlDoc> doc,
                                      const std::string& storage);
