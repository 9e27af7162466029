// Mounting and unmounting VOBs in the view, and the questions about mounted
// VOBs that clients ask.
//
// A VOB is visible in the view once the driver has mounted it; the agent
// records every VOB it mounted in the configuration's mount records and in
// ".mounted_vobs" (KXAgent_Config), so that a restarted view mounts them
// again through do_mount. The queries answer from those records alone and
// never ask the driver or the remote server.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "agent/kxagent_abstract_op.h"
#include "lib/tbs/tbs_status.h"

class VOB_mount_info;

// "MountVob": mounts (mount-state "true") or unmounts one VOB by its tag.
class KXAgent_Mountvob : public KXAgent_AbstractOp {
public:
    KXAgent_Mountvob(const std::string& request, std::unique_ptr<TvXmlDoc> doc);
    // Without a request document, for operations that mount VOBs themselves.
    KXAgent_Mountvob(std::string vob_tag, int32_t mount_state);
    ~KXAgent_Mountvob() override;

    void process_request() override;
    std::string& get_response(std::string& out) override;

    // The tag (backslashes made slashes) and the requested state;
    // KXA_ST_BAD_REQUEST with message 7 when the tag is missing or empty;
    // TBS_ST_EINVAL or TBS_ST_ENAMETOOLONG with the refusal when it names no
    // VOB's place in the view or cannot be recorded (refuse_named).
    void parse_request();
    // KXA_ST_SAME_STATE with message 12 or 13 when the VOB is already in the
    // requested state; otherwise mount_vob or unmount_vob.
    tbs_status_t process_vob();
    // fetch_vob, then do_mount of its record: 0, fetch_vob's refusal
    // (nothing mounted), or do_mount's status.
    tbs_status_t mount_vob();
    // The VOB's identity from the remote server, as the record to mount it
    // with (nothing mounted or stored yet): 0; KXA_ST_NO_VOB_INFO when the
    // server could not tell; TBS_ST_EINVAL or TBS_ST_ENAMETOOLONG with the
    // refusal when its storage path names no place or cannot be recorded.
    tbs_status_t fetch_vob(VOB_mount_info* record);
    // Unmounts the VOB in the driver and drops its record: 0,
    // KXA_ST_VOB_NOT_RECORDED when it has no record with a replica oid, the
    // driver's refusal (message 76), KXA_ST_MOUNTS_NOT_WRITTEN when the records
    // cannot be written.
    tbs_status_t unmount_vob();

    // Mounts the VOB of the record in the driver of the installed view and
    // records it: 0 (also when the driver had it mounted already);
    // KXA_ST_NO_VIEW without a view; the driver's refusal;
    // KXA_ST_MOUNTS_NOT_WRITTEN when the records cannot be written (the VOB
    // stays mounted in the driver).
    static tbs_status_t do_mount(const VOB_mount_info& record);

    const std::string& get_vob_tag() const { return m_vob_tag; }
    int32_t get_mount_state() const { return m_mount_state; }

private:
    std::string m_vob_tag;
    int32_t m_mount_state = 0;
};

// "GetMountedVobList": the tags of the recorded VOBs, in tag order.
class KXAgent_Getmountedvoblist : public KXAgent_AbstractOp {
public:
    KXAgent_Getmountedvoblist(const std::string& request, std::unique_ptr<TvXmlDoc> doc);
    void process_request() override;
    std::string& get_response(std::string& out) override;
};

// The three yes-or-no questions about a recorded VOB. Each answers "true"
// or "false" in its own element; a tag without a record answers "false".
class KXAgent_VobQuery : public KXAgent_AbstractOp {
public:
    void process_request() override;
    std::string& get_response(std::string& out) override;
    // The tag as given; KXA_ST_BAD_REQUEST with message 7 when it is missing or
    // empty; TBS_ST_EINVAL or TBS_ST_ENAMETOOLONG with the refusal when it is
    // no path from the root (refuse_named). One that no record holds, as
    // another spelling of a tag, is answered false.
    void parse_request();

    const std::string& get_vob_tag() const { return m_vob_tag; }
    int32_t get_result() const { return m_result; }

protected:
    KXAgent_VobQuery(const std::string& request, std::unique_ptr<TvXmlDoc> doc, const char* answer_elem);
    // The answer for m_vob_tag, from the mount records.
    virtual int32_t answer() = 0;

    std::string m_vob_tag;
    int32_t m_result = 0;

private:
    const char* answer_elem_;
};

// "IsVobMounted": whether the tag is recorded as mounted.
class KXAgent_Isvobmounted : public KXAgent_VobQuery {
public:
    KXAgent_Isvobmounted(const std::string& request, std::unique_ptr<TvXmlDoc> doc);

protected:
    int32_t answer() override;
};

// "IsVobPublic": the record's public flag while it is mounted.
class KXAgent_IsVobPublic : public KXAgent_VobQuery {
public:
    KXAgent_IsVobPublic(const std::string& request, std::unique_ptr<TvXmlDoc> doc);

protected:
    int32_t answer() override;
};

// "IsProjectVob": the record's project-VOB flag while it is mounted.
class KXAgent_IsProjectVob : public KXAgent_VobQuery {
public:
    KXAgent_IsProjectVob(const std::string& request, std::unique_ptr<TvXmlDoc> doc);

protected:
    int32_t answer() override;
};

// The factory's makers of the five operations.
KXAgent_AbstractOp* kxa_make_mountvob(const std::string& request, std::unique_ptr<TvXmlDoc> doc,
                                      const std::string& storage);
KXAgent_AbstractOp* kxa_make_getmountedvoblist(const std::string& request, std::unique_ptr<TvXmlDoc> doc,
                                               const std::string& storage);
KXAgent_AbstractOp* kxa_make_isvobmounted(const std::string& request, std::unique_ptr<TvXmlDoc> doc,
                                          const std::string& storage);
KXAgent_AbstractOp* kxa_make_isvobpublic(const std::string& request, std::unique_ptr<TvXmlDoc> doc,
                                         const std::string& storage);
KXAgent_AbstractOp* kxa_make_isprojectvob(const std::string& request, std::unique_ptr<TvXmlDoc> doc,
                                          const std::string& storage);
