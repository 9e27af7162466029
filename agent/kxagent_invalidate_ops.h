// Two small requests that change nothing but what they name: checkouts that
// ended elsewhere ("InvalidateCheckouts") and the validation of a load
// request ("Load").
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/kxagent_abstract_op.h"
#include "lib/tbs/tbs_uuid.h"

// "InvalidateCheckouts": the checked-out version of each element is cleared
// in the view database and the element is dropped from the name-space caches
// and the driver. Elements the view database does not hold are skipped.
class KXAgent_InvalidateCheckouts : public KXAgent_AbstractOp {
public:
    KXAgent_InvalidateCheckouts(const std::string& request, std::unique_ptr<TvXmlDoc> doc);

    void process_request() override;
    std::string& get_response(std::string& out) override;

    // The "invalid-checkouts" list into the elements, in request order;
    // KXA_ST_BAD_REQUEST with message 7 at the first item that is missing or
    // malformed.
    void parse_request();

    // The (VOB replica uuid, element oid) pairs of the request.
    const std::vector<std::pair<tbs_uuid_t, tbs_oid_t>>& get_elements() const { return m_elements; }

    // "<element oid>@<replica uuid>", split at the first "@": false when there
    // is none or either side does not convert.
    static bool parse_element(const std::string& text, tbs_uuid_t* uuid, tbs_oid_t* oid);

private:
    std::vector<std::pair<tbs_uuid_t, tbs_oid_t>> m_elements;
};

// "Load": validated and answered; nothing in the view changes.
class KXAgent_Load : public KXAgent_AbstractOp {
public:
    KXAgent_Load(const std::string& request, std::unique_ptr<TvXmlDoc> doc);

    void process_request() override;
    std::string& get_response(std::string& out) override;

    // "path" (required) and "load-flags" with its "hijack-treatment" (keep,
    // overwrite or rename) and "ptime" attributes; KXA_ST_BAD_REQUEST with
    // message 7.
    void parse_request();

    int get_hijack_treatment() const { return m_hijack_treatment; }
    bool get_preserve_time() const { return m_preserve_time; }

private:
    int m_hijack_treatment = 0;
    bool m_preserve_time = false;
};

// The factory's makers.
KXAgent_AbstractOp* kxa_make_invalidatecheckouts(const std::string& request, std::unique_ptr<TvXmlDoc> doc,
                                                 const std::string& storage);
KXAgent_AbstractOp* kxa_make_load(const std::string& request, std::unique_ptr<TvXmlDoc> doc,
                                  const std::string& storage);
