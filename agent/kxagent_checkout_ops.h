// Checkout, checkin and uncheckout of an element: the client tool does them
// on the remote server and then tells the agent, so that the view follows.
// "Checkout" makes the checked-out version a writable view-private file (or
// records a directory checkout), "Checkin" adopts the checked-in contents as
// the new version's cleartext and drops the view-private copy, "Uncheckout"
// forgets the checkout and brings the selected version back.
//
// All three need the remote server: offline they answer KXA_ST_OFFLINE at once.
// The files they copy, stat or remove inside the view go through the driver
// (platform/viewfile.h), so none of them may run with ns_lock held.
#pragma once

#include <memory>
#include <string>

#include "agent/kxagent_abstract_op.h"
#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_uuid.h"

// "Checkout" (protocol version 1).
class KXAgent_Checkout : public KXAgent_AbstractOp {
public:
    KXAgent_Checkout(const std::string& request, std::unique_ptr<TvXmlDoc> doc);

    void process_request() override;
    std::string& get_response(std::string& out) override;

    // "path", "replica-uuid", a non-nil "co-ver-oid" and "co-flags";
    // KXA_ST_BAD_REQUEST with message 7 for any of them missing or malformed.
    void parse_request();
    // Copies the checked-out version's cleartext to m_obj_path (creating the
    // view-private file through the driver), then its times when asked:
    // m_status is the result.
    void copy_viewpvt_file();

    const tbs_uuid_t& get_replica_uuid() const { return m_replica_uuid; }
    const tbs_oid_t& get_co_ver_oid() const { return m_co_ver_oid; }
    bool get_preserve_time() const { return m_preserve_time; }
    bool get_preserve_hijack() const { return m_preserve_hijack; }
    bool get_whiteout() const { return m_whiteout; }

private:
    void checkout_vob_root();
    void checkout_path();

    tbs_uuid_t m_replica_uuid{};
    tbs_oid_t m_co_ver_oid{};
    bool m_preserve_time = false;
    bool m_preserve_hijack = false;
    bool m_whiteout = false;
};

// "Checkin" (protocol version 1).
class KXAgent_Checkin : public KXAgent_AbstractOp {
public:
    KXAgent_Checkin(const std::string& request, std::unique_ptr<TvXmlDoc> doc);

    void process_request() override;
    std::string& get_response(std::string& out) override;

    // "path", "replica-uuid" and "new-ver-oid" (nil allowed);
    // KXA_ST_BAD_REQUEST with message 7 otherwise.
    void parse_request();

    const tbs_uuid_t& get_replica_uuid() const { return m_replica_uuid; }
    const tbs_oid_t& get_new_ver_oid() const { return m_new_ver_oid; }

private:
    void checkin_vob_root();
    void checkin_path();
    // Takes the checked-in view-private file as the new version's cleartext.
    tbs_status_t adopt_cleartext();

    tbs_uuid_t m_replica_uuid{};
    tbs_oid_t m_new_ver_oid{};
};

// "Uncheckout" (protocol version 2).
class KXAgent_Uncheckout : public KXAgent_AbstractOp {
public:
    KXAgent_Uncheckout(const std::string& request, std::unique_ptr<TvXmlDoc> doc);

    void process_request() override;
    std::string& get_response(std::string& out) override;

    // "path", and an optional "namespace-modified" whose "path" must be the
    // request's; KXA_ST_BAD_REQUEST with message 7 otherwise.
    void parse_request();

private:
    void uncheckout_path();
};

// Fetches the cleartext of (replica, version) in the background; the
// outcome is not waited for.
void kxa_fetch_cleartext_in_background(KXAgent_View* view, const tbs_uuid_t& replica, const tbs_oid_t& version);

// The makers of the factory's table.
KXAgent_AbstractOp* kxa_make_checkout(const std::string& request, std::unique_ptr<TvXmlDoc> doc,
                                      const std::string& storage);
KXAgent_AbstractOp* kxa_make_checkin(const std::string& request, std::unique_ptr<TvXmlDoc> doc,
                                     const std::string& storage);
KXAgent_AbstractOp* kxa_make_uncheckout(const std::string& request, std::unique_ptr<TvXmlDoc> doc,
                                        const std::string& storage);
