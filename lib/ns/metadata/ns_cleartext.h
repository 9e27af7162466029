// The cleartext cache: the contents of file versions, kept below the view's
// cleartext cache directory as
//   <root>/.c/<replica uuid>/<level 1>/<level 2>/<version oid>-<text mode>
// where the two levels come from a rotate-5 hash of the oid's text. A cached
// file is complete and read-only: it appears only by a rename from a
// temporary file in the same directory whose bytes were synced and whose
// owner-write, group and other bits were cleared. Files are never removed
// from the cache. The cache is the user's alone: a directory of it that is
// not the user's (or root's), is a link or that others may write is refused,
// and a cached file that is not the user's own is fetched again over it.
//
// KXAgent_Cleartext is the fetcher of one version. Fetches of one version are
// merged through the cleartext scoreboard.
#pragma once

#include <cstdint>
#include <string>

#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_uuid.h"

class KXAgent_BG_Cleartext_listener;

class KXAgent_Cleartext {
public:
    // A version known by its dbid (the driver's request); oid resolved later.
    KXAgent_Cleartext(const tbs_uuid_t& replica_uuid, uint32_t dbid, const std::string& cache_root);
    // A version known by its oid. With a listener (owned), getcleartext
    // queues a background fetch that tells the listener its outcome.
    KXAgent_Cleartext(const tbs_uuid_t& replica_uuid, const tbs_oid_t& version_oid, const std::string& cache_root,
                      KXAgent_BG_Cleartext_listener* listener);
    // Copies identifiers and texts and takes the listener over from other.
    KXAgent_Cleartext(KXAgent_Cleartext& other);
    KXAgent_Cleartext& operator=(const KXAgent_Cleartext&) = delete;
    virtual ~KXAgent_Cleartext();

    // Makes sure the cleartext is cached: fetched now (no listener) or queued
    // in the background (listener). *in_cache is 1 when it already was. 0;
    // KXA_ST_FAILURE file-system failure; KXA_ST_BAD_REQUEST the dbid has no
    // oid; KXA_ST_OFFLINE offline and not cached; the remote command's statuses
    // (KXA_ST_TRANSPORT, KXA_ST_SERVER_FAILURE).
    tbs_status_t getcleartext(int* in_cache);
    // Makes the view-private file at path the cached cleartext of the
    // version (copied; removed instead when the version is already cached).
    // 0, KXA_ST_FAILURE or KXA_ST_BAD_REQUEST.
    tbs_status_t adopt(const std::string& path);
    // The cache path below the cache root: ".c/<uuid>/<l1>/<l2>/<file>".
    std::string get_relative_path() const;
    std::string get_error_text() const { return error_text_; }

    // Fetches the version from the server into the cache (scoreboard
    // request): 0, KXA_ST_FAILURE, or the remote command's status.
    tbs_status_t wan_fetch_cleartext();

    // Steps.
    // Text mode, oid, cache paths; *in_cache set when the file exists.
    // KXA_ST_BAD_REQUEST unknown dbid; KXA_ST_OFFLINE not cached while offline.
    tbs_status_t check_cache(int* in_cache);
    void get_view_textmode();
    void gen_cache_pathname();
    bool cltxt_in_cache();
    // 0 or KXA_ST_FAILURE.
    tbs_status_t make_cltxt_parent();
    // 0 or KXA_ST_FAILURE; the temporary file exists, closed.
    tbs_status_t gen_tmp_path();
    std::string gen_cleartext_url() const;
    // Moves the temporary file into the cache: 0 or KXA_ST_FAILURE; the
    // temporary file is gone either way.
    tbs_status_t finalize_cltxt();

    // The level names of a hash of the oid text ("%lx" of h mod 67 and of
    // (h >> 6) mod 67).
    static std::string level1(uint32_t hash);
    static std::string level2(uint32_t hash);

    const std::string& get_cache_path() const { return cache_path_; }
    const std::string& get_cache_dir() const { return cache_dir_; }
    const std::string& get_tmp_path() const { return tmp_path_; }
    const tbs_oid_t& get_version_oid() const { return version_oid_; }
    KXAgent_BG_Cleartext_listener* get_listener() const { return listener_; }

private:
    // 0 or KXA_ST_BAD_REQUEST (the oid of the dbid is unknown).
    tbs_status_t resolve_oid();
    // Text mode, oid and cache paths; *in_cache set when the file exists.
    // 0 or KXA_ST_BAD_REQUEST.
    tbs_status_t locate(int* in_cache);
    void remove_tmp();
    // True when the cache root and every directory below it down to the
    // version's are the user's (or root's), not links, and nobody else may
    // write them; else false with *refused naming the first that is not and
    // *why saying what is wrong with it (either may be null).
    bool cache_dirs_trusted(std::string* refused, std::string* why) const;

    tbs_uuid_t replica_uuid_;
    uint32_t dbid_ = 0;
    tbs_oid_t version_oid_;
    std::string cache_root_;
    std::string cache_path_;
    std::string cache_dir_;
    std::string error_text_;
    std::string text_mode_;
    std::string tmp_path_;
    KXAgent_BG_Cleartext_listener* listener_ = nullptr;
};
