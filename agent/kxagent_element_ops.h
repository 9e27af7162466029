// Name-space changes that a client made on the remote server and tells the
// view about, so that it follows without a whole update: elements made from
// view-private objects ("Mkelem"), an element moved or renamed ("Move"), a
// name removed ("Rmname"), a directory merged or otherwise changed
// ("MergeDirectory").
//
// Each drops what the driver, the name-space caches and the view database hold
// of the names and directories concerned, reads the changed directories again
// from the server, and moves view-private contents to where they now belong.
// All need the server: offline they answer KXA_ST_OFFLINE with message 17. A
// failure stops the operation at its step; what was done before stays.
//
// Files inside the view are reached through the driver (platform/viewfile.h),
// never with ns_lock held: the driver's requests come back to this process.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "lib/agentcore/kxagent_trace.h"
#include "agent/kxagent_abstract_op.h"
#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_uuid.h"

// What the four share: the offline refusal, the refusal of a malformed
// request, and the common response with nothing of their own.
class KXAgent_ElementOp : public KXAgent_AbstractOp {
public:
    std::string& get_response(std::string& out) override;

protected:
    // class_name names the operation in traces; a literal.
    KXAgent_ElementOp(const std::string& request, std::unique_ptr<TvXmlDoc> doc, const char* class_name);
    // KXA_ST_BAD_REQUEST, why traced, message 7 in place of the status message.
    void bad_request(const KXAgent_Trace& trace, const char* why);
    // Offline: KXA_ST_OFFLINE and message 17, and true.
    bool refused_offline();

    const char* m_class_name;
};

// "Mkelem": path (required), "replica-uuid", "mkelem-flags" with "make-path"
// and "is-checked-out", "new-ver-oid" (nil allowed).
class KXAgent_Mkelem : public KXAgent_ElementOp {
public:
    KXAgent_Mkelem(const std::string& request, std::unique_ptr<TvXmlDoc> doc);

    void process_request() override;

    // KXA_ST_BAD_REQUEST with message 7 when an element is missing or
    // malformed.
    void parse_request();

    // Whether the view-relative path is an element's: checked out, hijacked,
    // or a version or symbolic link. A failed look-up counts as not, with
    // its status in m_status and its error text appended.
    bool is_version_controlled(const std::string& path);
    // m_obj_vstat of m_leaf in the directory m_parent_vstat names, from the
    // view database or the server; *dir_dbid that directory's dbid. 0,
    // KXA_ST_FAILURE (message 41) or the look-up's status (message 34).
    tbs_status_t get_obj_metadata_vob(uint32_t* dir_dbid);
    // Makes the view-private directory at the view-relative path the cover of
    // its new element (other objects are left alone), then has the caches and
    // the driver forget the name: 0, KXA_ST_INTERNAL for a VOB root, or the
    // status of a step. A failed forget after the store keeps 0 and is left
    // in m_adopt_forgot (the first), the operation's status once it has run.
    tbs_status_t adopt_path(const std::string& path);
    // m_obj_path without the view root, absolute, with forward slashes.
    std::string view_relative_path();

    // The paths flushed and adopted by the last process_request, in order.
    const std::vector<std::string>& get_flushed() const { return m_flushed; }
    const std::vector<std::string>& get_adopted() const { return m_adopted; }

    const tbs_uuid_t& get_replica_uuid() const { return m_replica_uuid; }
    const tbs_oid_t& get_new_ver_oid() const { return m_new_ver_oid; }
    bool get_make_path() const { return m_make_path; }
    bool get_is_checked_out() const { return m_is_checked_out; }

private:
    // Steps 1 to 10 of process_request.
    void make_element();
    // Step 9: the view-private file at view_path (view-relative: rel) made
    // the version's cleartext, or removed. *done when nothing follows.
    void take_view_private_file(const std::string& view_path, const std::string& rel, bool* done);

    tbs_uuid_t m_replica_uuid{};
    tbs_oid_t m_new_ver_oid{};
    bool m_make_path = false;
    bool m_is_checked_out = false;
    std::vector<std::string> m_flushed;
    std::vector<std::string> m_adopted;
    tbs_status_t m_adopt_forgot = 0;
};

// "Move": "src-path" and "dst-path" (absolute, view-relative directories),
// "old-name" and "new-name" (single names), optional "namespace-modified"
// without leaves. A path or name that names no place is refused
// (refuse_named) before anything is flushed or renamed.
class KXAgent_Move : public KXAgent_ElementOp {
public:
    KXAgent_Move(const std::string& request, std::unique_ptr<TvXmlDoc> doc);

    void process_request() override;
    void parse_request();

    const std::string& get_src_path() const { return m_src_path; }
    const std::string& get_dst_path() const { return m_dst_path; }
    const std::string& get_old_name() const { return m_old_name; }
    const std::string& get_new_name() const { return m_new_name; }

private:
    std::string m_src_path;
    std::string m_dst_path;
    std::string m_old_name;
    std::string m_new_name;
};

// "Rmname": "namespace-modified" naming the directory and exactly one
// removed leaf (no new leaf).
class KXAgent_Rmname : public KXAgent_ElementOp {
public:
    KXAgent_Rmname(const std::string& request, std::unique_ptr<TvXmlDoc> doc);

    void process_request() override;
    void parse_request();

    const std::vector<std::string>& get_removed_leaves() const { return m_removed_leaves; }
};

// "MergeDirectory": "namespace-modified" naming the directory.
class KXAgent_MergeDirectory : public KXAgent_ElementOp {
public:
    KXAgent_MergeDirectory(const std::string& request, std::unique_ptr<TvXmlDoc> doc);

    void process_request() override;
    void parse_request();
};

// The factory's makers.
KXAgent_AbstractOp* kxa_make_mkelem(const std::string& request, std::unique_ptr<TvXmlDoc> doc,
                                    const std::string& storage);
KXAgent_AbstractOp* kxa_make_move(const std::string& request, std::unique_ptr<TvXmlDoc> doc,
                                  const std::string& storage);
KXAgent_AbstractOp* kxa_make_rmname(const std::string& request, std::unique_ptr<TvXmlDoc> doc,
                                    const std::string& storage);
KXAgent_AbstractOp* kxa_make_mergedirectory(const std::string& request, std::unique_ptr<TvXmlDoc> doc,
                                            const std::string& storage);
