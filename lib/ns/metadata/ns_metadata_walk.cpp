// The pathname walk of a client operation: the mounted VOB the path lies
// in, its root, then the path looked up through the name space, with
// symbolic links substituted and ".." climbed, leaving the object's handle,
// its directory's handle, its attributes and the canonical pathname.
#include <cstring>
#include <string>

#include "lib/agentcore/kxagent_config.h"
#include "lib/agentcore/kxagent_log.h"
#include "lib/agentcore/kxagent_log_messages.h"
#include "lib/agentcore/kxagent_status.h"
#include "lib/agentcore/kxagent_trace.h"
#include "lib/agentcore/kxagent_util.h"
#include "lib/ks/str/pathname.h"
#include "lib/ns/metadata/ns_metadata.h"
#include "lib/ns/ops/ns_rpc.h"

namespace {

constexpr const char k_metadata_walk_class[] = "KXAgent_Metadata";

// "Operation \"%s\" failed (\"%s\"): %s.\n" of the tbs status table.
constexpr int k_tbs_msg_operation_failed = 47;

// Symbolic links one walk substitutes at most.
constexpr int32_t k_max_links = 20;
// Link texts and split paths.
constexpr size_t k_text_size = 1024;

// Messages accumulate: the formatted text is added after whatever error_text already holds, so
// text from an earlier step is kept.
template <class... Args>
void append_message(std::string* error_text, const imsg_msg_table_t* table, int index, Args... args) {
    std::string text;
    error_text->append(KXAgent_Util::format(text, table, index, args...));
}

// The handles are compared byte for byte over the whole structure, so two handles count as equal
// only when every byte agrees, padding included.
bool same_handle(const view_fhandle_t& a, const view_fhandle_t& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

// Only the inputs are stored here; handles, attributes and the canonical pathname mean nothing
// until run() has been called. run() eats path_ as it goes, while client_pathname_ stays as given
// for the message about a path in no mounted VOB.
KXAgent_Metadata::KXAgent_Metadata(const std::string& path, const std::string& client_pathname, int follow_final_link)
    : path_(path), client_pathname_(client_pathname), follow_final_link_(follow_final_link) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_metadata_walk_class, "KXAgent_Metadata");
}

KXAgent_Metadata::~KXAgent_Metadata() = default;

// Gives the plain attributes only; the text of a final link that was not followed sits beside them
// in attrs_ and comes out through get_kesto_vstat.
tbs_status_t KXAgent_Metadata::get_vstat(view_vstat_t* vstat) const {
    if (vstat == nullptr) {
        return KXA_ST_FAILURE;
    }
    *vstat = attrs_.vstat;
    return 0;
}

tbs_status_t KXAgent_Metadata::get_kesto_vstat(kesto_vstat_t* kxstat) const {
    if (kxstat == nullptr) {
        return KXA_ST_FAILURE;
    }
    *kxstat = attrs_;
    return 0;
}

// Each turn looks up as much of path_ as one call can resolve, then either finishes or rewrites
// path_ and goes round again. A walk that stops on a leftover component returns a nonzero status
// while tbs_status_ is 0, because the look-up itself succeeded, so the returned status is the one
// to test.
tbs_status_t KXAgent_Metadata::run() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_metadata_walk_class, "run");
    status_ = 0;
    tbs_status_ = 0;
    if (tbs_status_t st = parse_vobroot(); st != 0) {
        return st;
    }
    // The root handle is kept apart because dir_handle_ is overwritten by the next look-up, while
    // ".." handling and the VOB root test still need to recognise the root.
    root_copy_ = dir_handle_;
    current_dir_ = dir_handle_;

    bool readlink_failed = false;
    bool walked_whole_path = false;
    // At the top of each turn path_ is relative to current_dir_, and canonical_pathname_ names
    // that same directory. Whoever changes one of the three must change the others to match. An
    // empty path_ means the object is already in hand, either from parse_vobroot or from a
    // trailing "..".
    while (!path_.empty()) {
        bool_t flag = 0;
        bool_t hijacked = 0;
        bool_t plain_cover = 0;
        bool_t stopped_at_dotdot = 0;
        view_name_state_t state = 0;
        tbs_timeval_t time{};
        tbs_status_ = ns_lookup_flags(&current_dir_, ".", 0, path_.c_str(), &obj_handle_, &dir_handle_, &attrs_.vstat,
                                      &position_, &flag, &state, &time, &attrs_.checked_out, &plain_cover, &hijacked,
                                      &version_oid_, &stopped_at_dotdot);
        if (tbs_status_ != 0) {
            return lookup_failure();
        }
        hijacked_ = hijacked != 0 ? 1 : 0;
        plain_cover_ = plain_cover != 0 ? 1 : 0;
        // position_ counts the characters of path_ this call consumed. With canonical "/" and
        // path_ "a/b" fully consumed, position_ is 3 and the result is "/a/b".
        canonical_pathname_.append(path_, 0, position_);
        trace.print(4, "interim canonical pathname: %s", canonical_pathname_.c_str());

        // This test comes before the type is looked at, since the object reached is only where the
        // ".." starts from. handle_dotdot sets current_dir_ itself, unlike substitute_symlink,
        // whose callers do it.
        if (stopped_at_dotdot != 0) {
            if (tbs_status_t st = handle_dotdot(); st != 0) {
                return st;
            }
            continue;
        }
        const tbs_ftype_t type = attrs_.vstat.fstat.type;
        if (position_ < path_.size()) {
            // The look-up stopped before the end of the path.
            const std::string rest = path_.substr(position_);
            // A link in the middle of the path is substituted whatever follow_final_link_ says;
            // that flag governs only a link that ends the path.
            if (type == TBS_FTYPE_LNK) {
                if (tbs_status_t st = substitute_symlink(); st != 0) {
                    return st;
                }
                // A relative link text is resolved from the directory that holds the link, not
                // from the link or the VOB root.
                current_dir_ = dir_handle_;
                continue;
            }
            // Stopping at a directory means the next name is not in it. A rest of "x" leaves
            // more_components_ 0, so only the last name is missing; a rest of "x/y" sets it to 1.
            if (type == TBS_FTYPE_DIR) {
                status_ = KXA_ST_NOT_FOUND;
                more_components_ = KXAgent_Util::has_separator(rest) ? 1 : 0;
            } else {
                status_ = KXA_ST_BAD_COMPONENT;
                more_components_ = 1;
            }
            append_message(&error_text_, _kxa_lib_lib_msg_table_adr(), KXA_LIB_LOOKUP_INCOMPLETE, path_.c_str(),
                           rest.c_str());
            trace.print(4, "lookup '%s' incomplete, fragment \"%s\", name state %x remains", path_.c_str(),
                        rest.c_str(), static_cast<unsigned>(state));
            return status_;
        }
        if (type != TBS_FTYPE_LNK) {
            walked_whole_path = true;
            break;
        }
        if (follow_final_link_ != 0) {
            if (tbs_status_t st = substitute_symlink(); st != 0) {
                return st;
            }
            current_dir_ = dir_handle_;
            continue;
        }
        // The link itself is the result here, so its text goes into attrs_.path and obj_handle_
        // keeps naming the link.
        uint32_t length = 0;
        tbs_status_ = ns_readlink(&obj_handle_, sizeof attrs_.path, &length, attrs_.path);
        readlink_failed = tbs_status_ != 0;
        break;
    }
    // Catches a path that is not empty yet resolves to the root; the empty path was already marked
    // in parse_vobroot.
    if (walked_whole_path) {
        is_vob_root_ = same_handle(obj_handle_, root_copy_) ? 1 : 0;
    }

    if (readlink_failed) {
        append_message(&error_text_, _kxa_lib_lib_msg_table_adr(), KXA_LIB_READLINK, path_.c_str(),
                       tbs_strerror(tbs_status_));
        trace.print(4, "readlink failed: %s", tbs_strerror(tbs_status_));
        return KXA_ST_FAILURE;
    }
    if (tbs_status_ == 0) {
        canonical_pathname_ = KXAgent_Util::sanitize_path(canonical_pathname_);
        // The VOB root itself stays "/": the sanitized form drops the
        // trailing separator, which is all the root's path is.
        if (canonical_pathname_.empty()) {
            canonical_pathname_ = "/";
        }
        trace.print(4, "final canonical pathname: vob %s path %s", vob_tag_.c_str(), canonical_pathname_.c_str());
        return status_;
    }
    trace.print(4, "get_info failed: %s", tbs_strerror(tbs_status_));
    return KXA_ST_FAILURE;
}

// Runs at the start of the walk and again when ".." climbs out of a VOB, so it replaces the tag,
// the uuid, the canonical pathname and the root handle together. The link count is left alone,
// which makes the limit hold across VOBs. Callers copy dir_handle_ to root_copy_ and current_dir_
// afterwards.
tbs_status_t KXAgent_Metadata::parse_vobroot() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_metadata_walk_class, "parse_vobroot");
    VOB_mount_info record;
    if (tbs_status_t st = KXAgent_Config::getInstance()->get_vob_info_and_path(path_, record); st != 0) {
        append_message(&error_text_, _kxa_lib_lib_msg_table_adr(), KXA_LIB_NO_MOUNTED_VOB, path_.c_str(),
                       client_pathname_.c_str());
        status_ = st;
        return st;
    }
    canonical_pathname_ = "/";
    trace.print(4, "canonical path reset");
    // canonical_pathname_ already ends in "/", so a separator left at the front of path_ would be
    // doubled when the look-up's part is appended.
    KXAgent_Util::strip_leading_separators(path_);
    vob_tag_ = record.get_vob_tag();
    const tbs_oid_t family = record.get_family_oid();
    const tbs_oid_t replica = record.get_replica_oid();
    tbs_oid_to_uuid(&replica, &vob_uuid_);

    bool_t flag = 0;
    view_name_state_t state = 0;
    tbs_timeval_t time{};
    tbs_status_ = ns_root(&family, &vob_uuid_, "", 0, &dir_handle_, &attrs_.vstat, &state, &flag, &time,
                          &attrs_.checked_out, &version_oid_);
    // Values from a look-up in the VOB just left must not carry over to the new root.
    hijacked_ = 0;
    plain_cover_ = 0;
    if (tbs_status_ != 0) {
        append_message(&error_text_, _kxa_lib_lib_msg_table_adr(), KXA_LIB_NO_VOB_ROOT, vob_tag_.c_str(), path_.c_str(),
                       tbs_strerror(tbs_status_));
        trace.print(4, "replica root failed: %s", tbs_strerror(tbs_status_));
        status_ = KXAgent_Util::map_status(tbs_status_);
        return status_;
    }
    // Nothing is left to look up, so the root serves as both the object and its directory.
    if (path_.empty()) {
        is_vob_root_ = 1;
        obj_handle_ = dir_handle_;
    }
    return 0;
}

// On entry position_ is just past the ".." and obj_handle_ is the directory it climbs from. On
// success path_ holds only what follows, with position_ back at 0.
tbs_status_t KXAgent_Metadata::handle_dotdot() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_metadata_walk_class, "handle_dotdot");
    if (same_handle(obj_handle_, root_copy_)) {
        // ".." leaves the VOB: the next component names another VOB's tag.
        path_ = "/" + path_.substr(position_);
        position_ = 0;
        if (tbs_status_t st = parse_vobroot(); st != 0) {
            return st;
        }
        // Without the new root here, a later ".." would be compared with the root of the VOB
        // already left.
        root_copy_ = dir_handle_;
        current_dir_ = dir_handle_;
        return 0;
    }
    bool_t flag = 0;
    view_name_state_t state = 0;
    tbs_timeval_t time{};
    uint32_t used = 0;
    view_fhandle_t parent{};
    view_fhandle_t scratch{};
    tbs_status_ = ns_lookup_flags(&obj_handle_, "..", 0, "", &parent, &scratch, &attrs_.vstat, &used, &flag, &state,
                                  &time, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (tbs_status_ != 0) {
        return lookup_failure();
    }
    current_dir_ = parent;
    // Two trims are needed because the look-up's part, the ".." included, was already appended:
    // "/a/b/.." first loses "..", then "b", leaving "/a/".
    if (tbs_status_t st = trim_canonical_tail(); st != 0) {
        return st;
    }
    if (tbs_status_t st = trim_canonical_tail(); st != 0) {
        return st;
    }
    path_ = path_.substr(position_);
    position_ = 0;
    obj_handle_ = parent;
    // No further look-up will run, so the parent becomes the result and the directory that holds
    // it has to be found here.
    if (path_.empty()) {
        // The root is its own directory, as in parse_vobroot; asking for its ".." would lead out
        // of the VOB.
        if (same_handle(parent, root_copy_)) {
            dir_handle_ = parent;
        } else {
            // A separate vstat keeps attrs_ on the parent, which is the object reached, and not on
            // the directory above it.
            view_vstat_t vstat{};
            tbs_status_ = ns_lookup_flags(&parent, "..", 0, "", &dir_handle_, &scratch, &vstat, &used, &flag, &state,
                                          &time, nullptr, nullptr, nullptr, nullptr, nullptr);
            if (tbs_status_ != 0) {
                return lookup_failure();
            }
        }
    }
    return 0;
}

tbs_status_t KXAgent_Metadata::substitute_symlink() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_metadata_walk_class, "substitute_symlink");
    // The count rises before the test, so 20 links pass and the 21st fails with TBS_ST_ELOOP. This
    // is what ends a walk through links that point at each other.
    if (++link_count_ > k_max_links) {
        tbs_status_ = TBS_ST_ELOOP;
        return lookup_failure();
    }
    // The path up to the link, for messages.
    std::string link_path = path_.substr(0, position_);
    KXAgent_Util::strip_trailing_slash(link_path);
    char target[k_text_size];
    uint32_t length = 0;
    tbs_status_ = ns_readlink(&obj_handle_, sizeof target, &length, target);
    if (tbs_status_ != 0) {
        append_message(&error_text_, _tbs_cmsg_tbs_msg_table_adr(), k_tbs_msg_operation_failed, "ns_readlink",
                       link_path.c_str(), tbs_strerror(tbs_status_));
        trace.print(4, "readlink %s failed: %s", link_path.c_str(), tbs_strerror(tbs_status_));
        status_ = KXAgent_Util::map_status(tbs_status_);
        return status_;
    }
    // The last byte is given up for a terminator, so the string reads below cannot run past the
    // buffer.
    target[sizeof target - 1] = '\0';
    if (target[0] == '/' || target[0] == '\\') {
        std::string text;
        KXAgent_Util::format(text, "Absolute symlinks unsupported: %s -> %s", link_path.c_str(), target);
        error_text_ += text + "\n";
        trace.print(4, "symlink target absolute: %s -> %s", link_path.c_str(), target);
        status_ = KXAgent_Util::map_status(TBS_ST_EINVAL);
        return status_;
    }
    // The link's own name was appended to the canonical pathname and must go before its target is
    // walked: "/a/lnk" becomes "/a/".
    if (tbs_status_t st = trim_canonical_tail(); st != 0) {
        return st;
    }
    // The rest of the path follows the target, so a link "lnk" to "d/e" in "lnk/f" continues with
    // "d/e", a separator and "f". The added "/" also keeps path_ from being empty.
    path_ = std::string(target) + "/" + path_.substr(position_);
    position_ = 0;
    trace.print(4, "restarting lookup with remaining path %s", path_.c_str());
    return 0;
}

// Drops the last component of the canonical pathname and leaves a trailing "/", so the next
// look-up's part can be appended directly. The leaf is split off only to be discarded.
tbs_status_t KXAgent_Metadata::trim_canonical_tail() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_metadata_walk_class, "trim_canonical_tail");
    trace.print(4, "before trim, canonical pathname: %s", canonical_pathname_.c_str());
    char dir[k_text_size];
    char leaf[k_text_size];
    if (fileutl_strip_leaf(canonical_pathname_.c_str(), sizeof dir, dir, sizeof leaf, leaf) != 0) {
        append_message(&error_text_, _kxa_lib_lib_msg_table_adr(), KXA_LIB_SPLIT_PATH, canonical_pathname_.c_str());
        status_ = KXA_ST_FAILURE;
        return status_;
    }
    canonical_pathname_ = std::string(dir) + "/";
    trace.print(4, "after trim, canonical pathname: %s", canonical_pathname_.c_str());
    return 0;
}

// The caller must have put the failure in tbs_status_ first: both the message and the mapped
// status returned come from it. The path in the message is what remained to be walked, not the
// client's full text.
tbs_status_t KXAgent_Metadata::lookup_failure() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_metadata_walk_class, "lookup_failure");
    append_message(&error_text_, _kxa_lib_lib_msg_table_adr(), KXA_LIB_OBJECT_LOOKUP, path_.c_str(), vob_tag_.c_str(),
                   tbs_strerror(tbs_status_));
    trace.print(4, "lookup failed: %s", tbs_strerror(tbs_status_));
    status_ = KXAgent_Util::map_status(tbs_status_);
    return status_;
}
