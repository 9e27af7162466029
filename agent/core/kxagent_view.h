// The view object: the settings of one view (storage location, cache
// directory, uuid, view tag, text mode, view type, whether VOB modified times
// are kept) and the generation of its name space with the one update that may
// run at a time. The agent owns one, installed with the view handler.
//
// The settings are fixed once the object is made and read without a lock;
// the generation and the update owner are guarded by the update mutex.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "lib/tbs/tbs_uuid.h"

class KXAgent_View {
public:
    // A view object of the settings given; nothing on disk changes. uuid is
    // the view uuid's text (one that does not parse gives the nil uuid).
    // Null when no memory is left.
    static KXAgent_View* new_from_fields(const std::string& location, const std::string& cache_dir,
                                         const std::string& uuid, const std::string& server_tag,
                                         const std::string& text_mode, const std::string& view_type,
                                         bool preserve_vob_mtime);
    virtual ~KXAgent_View() = default;
    KXAgent_View(const KXAgent_View&) = delete;
    KXAgent_View& operator=(const KXAgent_View&) = delete;

    // --- Settings ------------------------------------------------------------------
    const std::string& get_storage_location() const { return location_; }
    const std::string& get_cltxt_cache_dir() const { return cache_dir_; }
    // The view uuid as text, and as a uuid.
    const std::string& get_view_uuid() const { return uuid_text_; }
    const tbs_uuid_t& get_view_uuid_s() const { return uuid_; }
    const std::string& get_server_tag() const { return server_tag_; }
    const std::string& get_view_type() const { return view_type_; }
    // The text mode by its canonical name, or empty when the setting is no
    // known name.
    std::string get_view_textmode() const;
    // Whether stored objects keep the modified times the VOB gave them.
    bool get_preserve_vob_mtime() const { return preserve_vob_mtime_; }
    // Empty unless starting or creating the view put a failure text there.
    const std::string& get_error_text() const { return error_text_; }

    // --- View root ------------------------------------------------------------------
    // The view-root directory: the driver's view-tag directory (root type 1)
    // and the server tag, asked once and kept.
    std::string get_view_root();
    // Whether path names the view root (backslashes count as slashes).
    bool is_view_root(const std::string& path);
    // path from the end of the first occurrence of the view root on (the
    // separator after it stays); path unchanged when the root is not in it.
    std::string strip_view_root(const std::string& path);

    // --- Generation and updates -----------------------------------------------------
    // The generation of the view's name space.
    uint32_t get_current_gn();
    // Stores the generation and whether it is set, and wakes the waiters.
    void set_current_gn(uint32_t gn, bool set);
    // Makes owner the one running update: with another registered, waits
    // until none is (wait) or gives false. Clears the generation-set flag and
    // gives the current generation.
    bool update_start(const void* owner, uint32_t* gn, bool wait);
    // Ends owner's update (another owner is left alone); wakes the waiters.
    void update_end(const void* owner);
    bool update_in_progress();
    // Waits while an update runs that has not set its generation.
    void wait_for_running_update();

protected:
    KXAgent_View() = default;

private:
    std::string location_;
    std::string cache_dir_;
    std::string uuid_text_;
    tbs_uuid_t uuid_{};
    std::string server_tag_;
    std::string text_mode_;
    std::string view_type_;
    bool preserve_vob_mtime_ = false;
    std::string error_text_;

    std::mutex root_mutex_;
    std::string view_root_;  // empty until first asked

    std::mutex update_mutex_;
    std::condition_variable update_cond_;
    const void* update_owner_ = nullptr;
    uint32_t current_gn_ = 0;
    bool gn_set_ = false;
};
