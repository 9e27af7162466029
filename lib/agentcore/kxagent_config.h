// The agent's configuration: the settings of "$HOME/kesto.conf" over the
// built-in defaults, and the records of the VOBs the view has mounted, kept
// in memory by tag and by replica and in "<view storage>/.mounted_vobs" so
// that a restarted agent mounts them again.
//
// ".mounted_vobs": one line per mounted VOB in tag order,
// "tag=replica oid=family oid=is_public=is_project_vob=storage\n" (oids in
// the dotted form, flags "true" or "false"); rewritten whole through a
// temporary file, synced and renamed, at each change.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_uuid.h"

class VOB_mount_info {
public:
    // The empty record: empty tag and storage, nil oids, every flag false.
    VOB_mount_info();
    VOB_mount_info(std::string tag, const tbs_oid_t& replica_oid, const tbs_oid_t& family_oid, bool mounted,
                   bool is_public, bool is_project_vob, std::string storage);
    VOB_mount_info(const VOB_mount_info&) = default;
    VOB_mount_info& operator=(const VOB_mount_info&) = default;
    virtual ~VOB_mount_info();

    std::string get_vob_tag() const { return tag_; }
    tbs_oid_t get_family_oid() const { return family_oid_; }
    tbs_oid_t get_replica_oid() const { return replica_oid_; }
    bool get_mounted() const { return mounted_; }
    bool get_is_public() const { return is_public_; }
    bool get_is_project_vob() const { return is_project_vob_; }
    std::string get_storage() const { return storage_; }

private:
    std::string tag_;
    tbs_oid_t family_oid_;
    tbs_oid_t replica_oid_;
    bool mounted_;
    bool is_public_;
    bool is_project_vob_;
    std::string storage_;
};

// Orders replica oids as tbs_oid_cmp does.
struct kxa_oid_less {
    bool operator()(const tbs_oid_t& a, const tbs_oid_t& b) const { return tbs_oid_cmp(&a, &b) < 0; }
};

// What the configuration needs of the parts of the agent that come after
// it: the client requests' mount operation (mounts the VOB in the driver and
// records it with set_mount_state; "already mounted" is success), and the
// storage location of the view being served.
// The default of kestoClientRequests: how many requests of one client are
// outstanding at most.
inline constexpr int32_t KXA_CLIENT_REQUESTS_DEFAULT = 4;

using kxa_mount_proc_t = std::function<tbs_status_t(const VOB_mount_info& record)>;
using kxa_storage_proc_t = std::function<std::string()>;

class KXAgent_Config {
public:
    // The singleton, made on first use from the defaults and kesto.conf.
    static KXAgent_Config* getInstance();
    virtual ~KXAgent_Config();
    KXAgent_Config(const KXAgent_Config&) = delete;
    KXAgent_Config& operator=(const KXAgent_Config&) = delete;

    // The value of key; empty when absent.
    std::string find(const std::string& key) const;
    // The value as atoi reads it (absent, or beyond an int: 0).
    int find_int(const std::string& key) const;
    // The value's leading digits as a count (none: 0), saturating at INT_MAX.
    int find_count(const std::string& key) const;
    // True when the value is "true" in any case.
    bool find_bool(const std::string& key) const;
    // kestoTraceLevel as a number, kestoTraceSubsystem as text.
    int get_trace_level() const;
    std::string get_trace_subsystem() const;

    // One line of kesto.conf: true with key and value for a "key = value"
    // line; false for blank, comment and malformed lines.
    static bool parse_config_line(std::string_view line, std::string* key, std::string* value);

    // Replaces the VOB's records (kept only while mounted) and rewrites
    // ".mounted_vobs": 0; KXA_ST_INTERNAL when there is no view to name the
    // file; KXA_ST_MOUNT_FILE when it cannot be written (the records stay
    // changed), or when the record cannot be written in the file's form (a tag
    // with "=" or a line end, a storage path with a line end; nothing changes
    // then).
    tbs_status_t set_mount_state(VOB_mount_info record);
    // A copy of the record of the tag or replica; the empty record when unknown.
    VOB_mount_info get_mount_info(const std::string& tag);
    VOB_mount_info get_mount_info(const tbs_uuid_t& replica);
    // The record's mounted flag; false when the tag is unknown.
    bool get_mount_state(const std::string& tag);
    // A copy of the records by tag.
    std::map<std::string, VOB_mount_info> get_mount_map();
    // Mounts every VOB of ".mounted_vobs" again: 0; KXA_ST_IN_PROGRESS when
    // VOBs are already recorded; KXA_ST_INTERNAL without a view;
    // KXA_ST_MOUNT_FILE when the file cannot be read; the status of the last
    // failed mount when any failed; KXA_ST_MOUNT_DECODE when a line did not
    // decode, or named no place (a tag that is no VOB's place in the view, a
    // storage that is no path: the view log names it), the others mounted.
    tbs_status_t remount_vobs();
    // The mounted VOB whose tag holds path as whole components: 0 with path
    // made relative to the tag (no trailing "/") and record filled;
    // KXA_ST_NOT_MOUNTED when none does (both unchanged).
    tbs_status_t get_vob_info_and_path(std::string& path, VOB_mount_info& record);

    // Installs the mount operation and another view storage source (null
    // removes; the storage is then the installed view's).
    static void set_mount_proc(kxa_mount_proc_t proc);
    static void set_storage_proc(kxa_storage_proc_t proc);

private:
    KXAgent_Config();
    // Reads kesto.conf; KXA_ST_FAILURE for a read error.
    tbs_status_t load(const std::string& path);

    std::map<std::string, std::string> settings_;

    // Guards both indexes, including the file write.
    std::mutex mutex_;
    std::map<std::string, VOB_mount_info> by_tag_;
    std::map<tbs_oid_t, VOB_mount_info, kxa_oid_less> by_replica_;
};

// The view storage location + "/.mounted_vobs"; empty without a view.
std::string get_mounted_file();
// One line of ".mounted_vobs" as a mounted record, or null when it does not decode.
std::unique_ptr<VOB_mount_info> decode_mount_info(const std::string& line);
