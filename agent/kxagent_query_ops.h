// The operations that report on the view, or change one setting, without
// changing what the view holds: its aggregated state (hijacks, checkouts,
// view-private files), the name-space caches' statistics and total size,
// the metadata of one path, whether an update runs, and the children of one
// directory.
//
// Each is a KXAgent_AbstractOp of version "1" that requires "tx-id" and
// answers by its conventions; the name-space calls take ns_lock themselves.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/kxagent_abstract_op.h"
#include "lib/ns/cache/ns_obj.h"
#include "lib/tavo/kesto_xdr.h"
#include "lib/tbs/tbs_uuid.h"

class KXAgent_Metadata;

// "GetAggregatedState": whether the view holds hijacked files, checkouts or
// view-private files ("HIJACKS", "CHECKOUTS", "OTHERS"), or their paths.
// "OTHERS" always lists paths: of the VOB whose root "path" names, or of
// every VOB without one.
class KXAgent_GetAggregatedState : public KXAgent_AbstractOp {
public:
    KXAgent_GetAggregatedState(const std::string& request, std::unique_ptr<TvXmlDoc> doc);
    // Stops at the first failure: KXA_ST_BAD_REQUEST with messages 28, 91 or 7
    // appended.
    void parse_request();
    void process_request() override;
    std::string& get_response(std::string& out) override;

protected:
    unsigned char m_hijacks = 0;
    unsigned char m_checkouts = 0;
    unsigned char m_others = 0;
    int32_t m_get_paths = 0;
    int32_t m_has_state = 0;
    std::vector<std::string> m_paths;
};

// "GetCache": the name-space caches' statistics, in id order.
class KXAgent_GetCache : public KXAgent_AbstractOp {
public:
    KXAgent_GetCache(const std::string& request, std::unique_ptr<TvXmlDoc> doc);
    void process_request() override;
    std::string& get_response(std::string& out) override;

    // The name GetCache reports a statistic id under; "Unknown" (printed as
    // an error) for an id outside the table.
    static const char* stat_name(uint32_t id);

protected:
    std::vector<ns_cache_stat_t> m_stats;
};

// "SetCache": a new total size of the name-space caches, kept in ".kesto".
class KXAgent_SetCache : public KXAgent_AbstractOp {
public:
    KXAgent_SetCache(const std::string& request, std::unique_ptr<TvXmlDoc> doc);
    // The size from the "value" of "cache-size": a whole decimal number that
    // fits 32 bits, else KXA_ST_BAD_REQUEST with message 7.
    void parse_request();
    void process_request() override;
    std::string& get_response(std::string& out) override;

    uint32_t get_cache_size() const { return m_cache_size; }

protected:
    uint32_t m_cache_size = 0;
};

// "GetMetadata": the attributes of one path of the view, of a name the view
// database holds while the name space hides it, or of the view itself when
// the path is the view root.
class KXAgent_Getmetadata : public KXAgent_AbstractOp {
public:
    KXAgent_Getmetadata(const std::string& request, std::unique_ptr<TvXmlDoc> doc);
    // The required "path"; the root's "follow" attribute.
    void parse_request();
    // 0; KXA_ST_BAD_REQUEST; KXA_ST_NO_VIEW without a view; the walk's status
    // and text; KXA_ST_NOT_FOUND for a hidden name without element; the mapped
    // status with message 93 when the hidden name's entry cannot be read.
    void process_request() override;
    std::string& get_response(std::string& out) override;

protected:
    // The parts of a name hidden from the name space that the view database
    // still holds (lookup: the failed walk of the stripped path).
    void hidden_metadata(const KXAgent_Metadata& lookup, const std::string& stripped);

    unsigned char m_follow = 0;
    std::string m_vob_tag;
    kesto_vstat_t m_attrs{};
    unsigned char m_is_vob_root = 0;
    unsigned char m_is_hijacked = 0;
    unsigned char m_is_eclipsed = 0;
    unsigned char m_is_checked_out = 0;
    unsigned char m_is_version_controlled = 0;
    unsigned char m_is_view = 0;
    tbs_oid_t m_checked_out_oid{};
    std::string m_canonical_path;
};

// "IsUpdateInProgress": whether a whole-view update owns the view, read
// when the response is made. Its status is always 0.
class KXAgent_IsUpdateInProgress : public KXAgent_AbstractOp {
public:
    KXAgent_IsUpdateInProgress(const std::string& request, std::unique_ptr<TvXmlDoc> doc);
    void process_request() override;
    std::string& get_response(std::string& out) override;
};

// "GetChildren": the visible entries of one directory (file type and name),
// or the mounted VOBs' tags at the view root. Entries read before a failure
// stay in the answer.
class KXAgent_GetChildren : public KXAgent_AbstractOp {
public:
    KXAgent_GetChildren(const std::string& request, std::unique_ptr<TvXmlDoc> doc);
    void parse_request();
    // 0; KXA_ST_BAD_REQUEST; KXA_ST_NO_VIEW; the walk's status and text;
    // KXA_ST_FAILURE for a path that is no directory; the mapped status of a
    // failed read or entry look-up.
    void process_request() override;
    std::string& get_response(std::string& out) override;

    using child_t = std::pair<int32_t, std::string>;  // (file type, name)
    const std::vector<child_t>& get_children() const { return m_children; }

protected:
    // The entries of one buffer of ns_readdir_ext, dir the directory read.
    void add_entries(view_fhandle_t* dir, const char* buffer, uint32_t bytes);

    std::vector<child_t> m_children;
};

// The factory's makers of the six operations.
KXAgent_AbstractOp* kxa_make_getaggregatedstate(const std::string& request, std::unique_ptr<TvXmlDoc> doc,
                                                const std::string& storage);
KXAgent_AbstractOp* kxa_make_getcache(const std::string& request, std::unique_ptr<TvXmlDoc> doc,
                                      const std::string& storage);
KXAgent_AbstractOp* kxa_make_setcache(const std::string& request, std::unique_ptr<TvXmlDoc> doc,
                                      const std::string& storage);
KXAgent_AbstractOp* kxa_make_getmetadata(const std::string& request, std::unique_ptr<TvXmlDoc> doc,
                                         const std::string& storage);
KXAgent_AbstractOp* kxa_make_isupdateinprogress(const std::string& request, std::unique_ptr<TvXmlDoc> doc,
                                                const std::string& storage);
KXAgent_AbstractOp* kxa_make_getchildren(const std::string& request, std::unique_ptr<TvXmlDoc> doc,
                                         const std::string& storage);
