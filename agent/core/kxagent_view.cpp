/*
 * Keeps the settings of one view, works out and strips its root path, and lets one update of its
 * name space run at a time. An updater calls update_start, publishes its generation with
 * set_current_gn and finishes with update_end. These calls share update_mutex_ and one condition
 * variable, on which both waiting updaters and wait_for_running_update sleep. The root path has a
 * mutex of its own, so the driver call that finds it does not hold up the generation.
 */
#include "agent/core/kxagent_view.h"

#include <new>

#include "agent/core/kxagent_tavo_cmd.h"
#include "agent/core/kxagent_trace.h"
#include "agent/core/kxagent_util.h"
#include "lib/tbs/tbs_fstat.h"

namespace {
const char k_class[] = "KXAgent_View";
}  // namespace

KXAgent_View* KXAgent_View::new_from_fields(const std::string& location, const std::string& cache_dir,
                                            const std::string& uuid, const std::string& server_tag,
                                            const std::string& text_mode, const std::string& view_type,
                                            bool preserve_vob_mtime)
{
    KXAgent_View* view = new (std::nothrow) KXAgent_View();
    if (view == nullptr) {
        return nullptr;
    }
    view->location_ = location;
    view->cache_dir_ = cache_dir;
    view->uuid_text_ = uuid;
    // A text that does not parse does not fail the construction: "not a uuid" stays readable
    // through get_view_uuid while get_view_uuid_s gives the nil uuid.
    if (tbs_str_to_uuid(uuid.c_str(), &view->uuid_) != 0) {
        view->uuid_ = TBS_UUID_NULL;
    }
    view->server_tag_ = server_tag;
    view->text_mode_ = text_mode;
    view->view_type_ = view_type;
    view->preserve_vob_mtime_ = preserve_vob_mtime;
    return view;
}

std::string KXAgent_View::get_view_textmode() const
{
    tbs_text_mode_t mode{};
    if (tbs_str_to_text_mode(text_mode_.c_str(), &mode) != 0) {
        return std::string();
    }
    return tbs_text_mode_to_str(mode);
}

uint32_t KXAgent_View::get_current_gn()
{
    std::lock_guard<std::mutex> lock(update_mutex_);
    return current_gn_;
}

void KXAgent_View::set_current_gn(uint32_t gn, bool set)
{
    std::lock_guard<std::mutex> lock(update_mutex_);
    current_gn_ = gn;
    gn_set_ = set;
    // Wakes all, because the waiters have different conditions: waking a single one could pick an
    // updater that must go on sleeping while a wait_for_running_update caller could proceed.
    update_cond_.notify_all();
}

bool KXAgent_View::update_start(const void* owner, uint32_t* gn, bool wait)
{
    std::unique_lock<std::mutex> lock(update_mutex_);
    if (update_owner_ != nullptr && !wait) {
        return false;
    }
    update_cond_.wait(lock, [this] { return update_owner_ == nullptr; });
    update_owner_ = owner;
    // Drops the flag the previous update left, else wait_for_running_update would return before
    // this update has published its generation.
    gn_set_ = false;
    *gn = current_gn_;
    return true;
}

void KXAgent_View::update_end(const void* owner)
{
    std::lock_guard<std::mutex> lock(update_mutex_);
    if (update_owner_ == owner) {
        update_owner_ = nullptr;
    }
    update_cond_.notify_all();
}

bool KXAgent_View::update_in_progress()
{
    std::lock_guard<std::mutex> lock(update_mutex_);
    return update_owner_ != nullptr;
}

void KXAgent_View::wait_for_running_update()
{
    std::unique_lock<std::mutex> lock(update_mutex_);
    // Returns as soon as the generation is published, which can be before update_end; a caller
    // that needs the update finished cannot rely on this.
    update_cond_.wait(lock, [this] { return update_owner_ == nullptr || gn_set_; });
}

std::string KXAgent_View::get_view_root()
{
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_class, "get_view_root");
    std::lock_guard<std::mutex> lock(root_mutex_);
    if (view_root_.empty()) {
        std::string dir;
        // Without a driver the directory stays empty: the root is then the
        // tag alone below the top, as the driver's status is not examined.
        (void)kxagent_tavo_get_viewtag_dir(1, dir);
        view_root_ = dir + "/" + server_tag_;
        trace.print(4, "Root is %s", view_root_.c_str());
    }
    return view_root_;
}

bool KXAgent_View::is_view_root(const std::string& path)
{
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_class, "is_view_root");
    return KXAgent_Util::paths_equal(path, get_view_root());
}

std::string KXAgent_View::strip_view_root(const std::string& path)
{
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_class, "strip_view_root");
    std::string root = get_view_root();
    trace.print(4, "root = %s, path = %s (%s) ", root.c_str(), path.c_str(), path.c_str());
    std::string global_root = root;
    std::string global_path = path;
    KXAgent_Util::to_forward_slashes(global_root);
    KXAgent_Util::to_forward_slashes(global_path);
    trace.print(4, "globalized root = %s, path = %s ", global_root.c_str(), global_path.c_str());
    // The offset is found in the slashed copies but cuts the original path, so the conversion must
    // keep the length. With root "/v/tag", "\v\tag\a" gives "\a".
    const size_t at = global_path.find(global_root);
    if (at == std::string::npos) {
        return path;
    }
    std::string stripped = path.substr(at + global_root.size());
    trace.print(4, "Found view_root, new path = %s", stripped.c_str());
    return stripped;
}
