// The configuration singleton and the mounted-VOB records.
#include "lib/agentcore/kxagent_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <utility>
#include <vector>

#include "lib/agentcore/kxagent_hook.h"
#include "lib/agentcore/kxagent_log.h"
#include "lib/agentcore/kxagent_log_messages.h"
#include "lib/agentcore/kxagent_status.h"
#include "lib/agentcore/kxagent_trace.h"
#include "lib/agentcore/kxagent_view.h"
#include "lib/agentcore/kxagent_view_handler.h"
#include "lib/agentcore/kxagent_util.h"
#include "lib/ks/file/fileutl.h"
#include "lib/ks/str/strutl_cvt.h"

namespace {

const char k_config_class[] = "KXAgent_Config";
const char k_mounted_file[] = ".mounted_vobs";

std::once_flag g_instance_once;
KXAgent_Config* g_instance = nullptr;

// The hooks to the later parts of the agent.
constinit kxa_hook<kxa_mount_proc_t> g_mount_proc;
// Constant initialisation means that a set_ call made from another file's static initialisers
// already finds a constructed hook, whatever order the files are initialised in.
constinit kxa_hook<kxa_storage_proc_t> g_storage_proc;

// Builds the line that decode_mount_info splits again, so the order of the six fields has to stay
// the same in both. Storage goes last because the reader cuts only at the first five "=": a
// storage path such as "/store/a=b" comes back whole, while a "=" in the tag would shift every
// later field. The mounted flag is not written, since only mounted records reach the file.
std::string mount_line(const VOB_mount_info& record) {
    std::string line = record.get_vob_tag();
    line += '=';
    line += tbs_oid_text(record.get_replica_oid());
    line += '=';
    line += tbs_oid_text(record.get_family_oid());
    line += '=';
    line += KXAgent_Util::bool_text(record.get_is_public());
    line += '=';
    line += KXAgent_Util::bool_text(record.get_is_project_vob());
    line += '=';
    line += record.get_storage();
    line += '\n';
    return line;
}

// Whether the record survives a write and a read of the file as it is: the
// reader refuses or changes every tag and storage that the check refuses.
bool fits_file_form(const VOB_mount_info& record) {
    return KXAgent_Util::check_named(record.get_vob_tag(), kxa_named_t::vob_tag) == 0 &&
           KXAgent_Util::check_named(record.get_storage(), kxa_named_t::vob_storage) == 0;
}

}  // namespace

// ---- VOB_mount_info --------------------------------------------------------------

VOB_mount_info::VOB_mount_info()
    : family_oid_(TBS_OID_NULL),
      replica_oid_(TBS_OID_NULL),
      mounted_(false),
      is_public_(false),
      is_project_vob_(false) {}

// The replica oid comes before the family oid here, the reverse of the member order. Both have the
// same type, so swapped arguments would compile without complaint.
VOB_mount_info::VOB_mount_info(std::string tag, const tbs_oid_t& replica_oid, const tbs_oid_t& family_oid, bool mounted,
                               bool is_public, bool is_project_vob, std::string storage)
    : tag_(std::move(tag)),
      family_oid_(family_oid),
      replica_oid_(replica_oid),
      mounted_(mounted),
      is_public_(is_public),
      is_project_vob_(is_project_vob),
      storage_(std::move(storage)) {}

VOB_mount_info::~VOB_mount_info() = default;

// ---- Settings --------------------------------------------------------------------------

KXAgent_Config::KXAgent_Config() {
    settings_["kestoNumCmapi"] = "7";
    settings_["kestoNumTavo"] = "5";
    settings_["kestoClientRequests"] = std::to_string(KXA_CLIENT_REQUESTS_DEFAULT);
    settings_["kestoClientStallSeconds"] = "60";
}

KXAgent_Config::~KXAgent_Config() = default;

// Concurrent first callers wait in call_once until the object is complete. After that, settings_
// is only read, which is why the find functions take no lock; a setter added later would need one.
KXAgent_Config* KXAgent_Config::getInstance() {
    std::call_once(g_instance_once, [] {
        KXAgent_Trace trace(KXA_TRACE_AGENT, k_config_class, "getInstance");
        auto* config = new KXAgent_Config();
        std::string home = KXAgent_Util::get_user_home();
        if (!home.empty()) {
            std::string path = home + "/kesto.conf";
            trace.print(5, " Opening %s", path.c_str());
            // A read error may come after some lines have been stored, so the half-filled object
            // is dropped for a fresh one that holds the defaults alone. A missing file simply
            // leaves the defaults in place.
            if (fileutl_exists(path.c_str()) && config->load(path) != 0) {
                delete config;
                config = new KXAgent_Config();
            }
        }
        g_instance = config;
    });
    return g_instance;
}

// Only the first "=" separates, so "a = b=c" gives the key "a" and the value "b=c". A "#" starts a
// comment only as the first character after trimming; later in the line it belongs to the key or
// value. On false, key and value are left as they were, and an empty value counts as malformed, so
// "key =" cannot blank out a default.
bool KXAgent_Config::parse_config_line(std::string_view line, std::string* key, std::string* value) {
    std::string trimmed = KXAgent_Util::trim(line);
    if (trimmed.empty() || trimmed[0] == '#') return false;
    size_t eq = trimmed.find('=');
    if (eq == std::string::npos) return false;
    std::string k = KXAgent_Util::trim(std::string_view(trimmed).substr(0, eq));
    std::string v = KXAgent_Util::trim(std::string_view(trimmed).substr(eq + 1));
    if (k.empty() || v.empty()) return false;
    *key = std::move(k);
    *value = std::move(v);
    return true;
}

tbs_status_t KXAgent_Config::load(const std::string& path) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_config_class, "load");
    std::ifstream in(path);
    if (!in.is_open()) return 0;
    std::string line;
    while (std::getline(in, line)) {
        trace.print(5, "Line read in %s", line.c_str());
        trace.print(5, "Trimmed line read in %s", KXAgent_Util::trim(line).c_str());
        std::string key, value;
        if (!parse_config_line(line, &key, &value)) continue;
        trace.print(5, "Found =");
        trace.print(5, "Adding key [%s] and value [%s]", key.c_str(), value.c_str());
        // When a key is repeated, its last line wins.
        settings_[key] = value;
    }
    // Reaching the end of the file sets eofbit and failbit but not badbit, so only a real read
    // error is reported here, and getInstance then discards what was loaded.
    return in.bad() ? KXA_ST_FAILURE : 0;
}

// Keys are compared exactly, case included. Neither the defaults nor parse_config_line lets an
// empty value into settings_, so an empty result always means that the key is absent.
std::string KXAgent_Config::find(const std::string& key) const {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_config_class, "find");
    trace.print(5, "Looking for %s", key.c_str());
    auto it = settings_.find(key);
    if (it == settings_.end()) return std::string();
    trace.print(5, "Found value %s", it->second.c_str());
    return it->second;
}

int KXAgent_Config::find_int(const std::string& key) const {
    return strutl_atoi_range(find(key).c_str(), INT_MIN, INT_MAX, 0);
}

// Reads digit by digit and stops at the first other character: "12abc" gives 12, while "-3" and an
// absent key give 0. Unlike find_int, a value too large for an int becomes INT_MAX, so a huge
// limit stays huge and does not turn into 0.
int KXAgent_Config::find_count(const std::string& key) const {
    long long value = 0;
    for (char c : find(key)) {
        if (c < '0' || c > '9') break;
        value = value * 10 + (c - '0');
        // Checked after each digit, so value is at most INT_MAX before the next multiplication and
        // the long long cannot overflow, however many digits the text has.
        if (value > INT_MAX) return INT_MAX;
    }
    return static_cast<int>(value);
}

bool KXAgent_Config::find_bool(const std::string& key) const {
    return KXAgent_Util::compare_nocase(find(key), "true") == 0;
}

int KXAgent_Config::get_trace_level() const { return find_int("kestoTraceLevel"); }

std::string KXAgent_Config::get_trace_subsystem() const { return find("kestoTraceSubsystem"); }

// ---- Hooks -------------------------------------------------------------------------------

void KXAgent_Config::set_mount_proc(kxa_mount_proc_t proc) { g_mount_proc.set(std::move(proc)); }

void KXAgent_Config::set_storage_proc(kxa_storage_proc_t proc) { g_storage_proc.set(std::move(proc)); }

// An installed storage source takes full precedence: when it returns empty text, the view is not
// asked and the result is empty. A storage location of "/views/v1" gives
// "/views/v1/.mounted_vobs".
std::string get_mounted_file() {
    const kxa_storage_proc_t proc = g_storage_proc.get();
    std::string storage;
    if (proc) {
        storage = proc();
    } else if (KXAgent_View* view = KXAgent_View_Handler::find_view()) {
        storage = view->get_storage_location();
    }
    if (storage.empty()) return std::string();
    return storage + "/" + k_mounted_file;
}

// ---- Mount records -----------------------------------------------------------------------

tbs_status_t KXAgent_Config::set_mount_state(VOB_mount_info record) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_config_class, "set_mount_state");
    if (!fits_file_form(record)) {
        trace.print(1, "VOB tag or storage cannot be recorded: %s", record.get_vob_tag().c_str());
        return KXA_ST_MOUNT_FILE;
    }
    // Held until the file has been replaced, so two concurrent changes cannot leave the older
    // contents on disk. The mutex is not recursive, and get_mounted_file runs the storage source
    // under it, so that source must not call back into the functions here that lock it.
    std::lock_guard<std::mutex> hold(mutex_);
    std::string tag = record.get_vob_tag();
    // The old entries go first in either case; a record that is not mounted is then simply not put
    // back, which is how an unmount removes a VOB from both indexes and from the file.
    by_tag_.erase(tag);
    by_replica_.erase(record.get_replica_oid());
    if (record.get_mounted()) {
        by_tag_.insert_or_assign(tag, record);
        by_replica_.insert_or_assign(record.get_replica_oid(), record);
    }
    std::string path = get_mounted_file();
    if (path.empty()) {
        trace.print(1, "get_mounted_file returned empty file name");
        return KXA_ST_INTERNAL;
    }
    std::string contents;
    // The file is rebuilt from the whole index, not edited in place, so one call also restores
    // lines that an earlier failed write left out.
    for (const auto& [vob_tag, info] : by_tag_) {
        if (!info.get_mounted()) continue;
        std::string line = mount_line(info);
        // The precision of size minus one keeps the line end out of the trace; mount_line always
        // ends with one, so the length is never negative.
        trace.print(5, "writing %.*s to file : %s", static_cast<int>(line.size() - 1), line.c_str(), path.c_str());
        contents += line;
    }
    if (!KXAgent_Util::replace_file(path, contents)) {
        trace.print(1, "Could not open file : %s", path.c_str());
        return KXA_ST_MOUNT_FILE;
    }
    trace.print(4, "Opened file : %s", path.c_str());
    return 0;
}

VOB_mount_info KXAgent_Config::get_mount_info(const std::string& tag) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_config_class, "get_mount_info");
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = by_tag_.find(tag);
    if (it == by_tag_.end()) {
        trace.print(4, "returned null mount info");
        return VOB_mount_info();
    }
    return it->second;
}

// The replica index is keyed by oid, so the uuid is converted first, before the lock is taken.
VOB_mount_info KXAgent_Config::get_mount_info(const tbs_uuid_t& replica) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_config_class, "get_mount_info(uuid)");
    tbs_oid_t oid;
    tbs_uuid_to_oid(&replica, &oid);
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = by_replica_.find(oid);
    if (it == by_replica_.end()) {
        trace.print(4, "returned null mount info");
        return VOB_mount_info();
    }
    return it->second;
}

bool KXAgent_Config::get_mount_state(const std::string& tag) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_config_class, "get_mount_state");
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = by_tag_.find(tag);
    return it != by_tag_.end() && it->second.get_mounted();
}

// The copy lets callers loop over the records without the mutex, and so call functions that lock
// it from inside the loop, as get_vob_info_and_path does.
std::map<std::string, VOB_mount_info> KXAgent_Config::get_mount_map() {
    std::lock_guard<std::mutex> hold(mutex_);
    return by_tag_;
}

std::unique_ptr<VOB_mount_info> decode_mount_info(const std::string& line) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_config_class, "decode_mount_info");
    std::string parts[6];
    size_t start = 0;
    // Five cuts make six fields, and whatever follows the fifth "=" is storage. A line
    // "/vobs/a=R=F=true=false=/store/a" puts the tag in parts[0], the oids in parts[1] and
    // parts[2], the flags in parts[3] and parts[4], and the path in parts[5]. Fewer than five "="
    // gives null.
    for (int i = 0; i < 5; ++i) {
        size_t eq = line.find('=', start);
        if (eq == std::string::npos) return nullptr;
        parts[i] = KXAgent_Util::trim(std::string_view(line).substr(start, eq - start));
        start = eq + 1;
    }
    parts[5] = KXAgent_Util::trim(std::string_view(line).substr(start));
    for (const std::string& part : parts)
        if (part.empty()) return nullptr;
    const std::string& tag = parts[0];
    const std::string& storage = parts[5];
    trace.print(4, "vob tag %s, repl oid %s, fam oid %s, storage %s, is_public %s, is_project_vob %s", tag.c_str(),
                parts[1].c_str(), parts[2].c_str(), storage.c_str(), parts[3].c_str(), parts[4].c_str());
    tbs_oid_t replica, family;
    if (tbs_str_to_oid(parts[1].c_str(), &replica) != 0) {
        trace.print(4, "Invalid replica OID %s", parts[1].c_str());
        return nullptr;
    }
    if (tbs_str_to_oid(parts[2].c_str(), &family) != 0) {
        trace.print(4, "Invalid family OID %s", parts[2].c_str());
        return nullptr;
    }
    // The mounted flag is set to true without being read, because a line exists only for a VOB
    // that was mounted when the file was written.
    return std::make_unique<VOB_mount_info>(tag, replica, family, true, KXAgent_Util::string_to_bool(parts[3]),
                                            KXAgent_Util::string_to_bool(parts[4]), storage);
}

namespace {

// Whether the record of the file at path names no place (a tag that is no
// VOB's place in the view, a storage path that is no path): the view log says
// which text was refused.
bool refuse_record(const std::string& path, const VOB_mount_info& record) {
    struct Field {
        std::string text;
        kxa_named_t what;
        int bad;
    } const fields[] = {
        {record.get_vob_tag(), kxa_named_t::vob_tag, KXA_LIB_FILE_BAD_TAG},
        {record.get_storage(), kxa_named_t::vob_storage, KXA_LIB_FILE_BAD_PATH},
    };
    // Stops at the first refused field, tag before storage, so a record with two bad fields gets
    // one log entry.
    for (const Field& field : fields) {
        const tbs_status_t status = KXAgent_Util::check_named(field.text, field.what);
        if (status == 0) continue;
        const std::string text =
            KXAgent_Util::refusal(status, field.text, field.bad, KXA_LIB_FILE_LONG_NAME, path.c_str());
        // The parent of the record file is the view's storage directory, so the message lands in
        // that view's log.
        KXAgent_Log::get_instance(KXAgent_Util::parent_path(path))->write_log(KXA_LOG_ERROR, "%s", text.c_str());
        return true;
    }
    return false;
}

}  // namespace

tbs_status_t KXAgent_Config::remount_vobs() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_config_class, "remount_vobs");
    {
        // The lock covers only this check. It has to be free again before the mounts below,
        // because the mount operation records each VOB through set_mount_state, which takes the
        // same mutex.
        std::lock_guard<std::mutex> hold(mutex_);
        if (!by_tag_.empty()) return KXA_ST_IN_PROGRESS;
    }
    std::string path = get_mounted_file();
    if (path.empty()) {
        trace.print(1, "get_mounted_file returned empty file name");
        return KXA_ST_INTERNAL;
    }
    if (!fileutl_exists(path.c_str())) {
        trace.print(4, "File does not exist..nothing to remount");
        return 0;
    }
    std::ifstream in(path);
    if (!in.is_open()) {
        trace.print(1, "Could not open file : %s", path.c_str());
        return KXA_ST_MOUNT_FILE;
    }
    // All lines are decoded and the file is closed before the first mount, because every recorded
    // mount rewrites that same file from the index, which is still empty at this point.
    std::vector<std::unique_ptr<VOB_mount_info>> records;
    bool decode_error = false;
    std::string line;
    while (std::getline(in, line)) {
        trace.print(4, "line [%s]", line.c_str());
        // Only a truly empty line is passed over quietly; a line of blanks fails to decode and
        // counts as an error.
        if (line.empty()) continue;
        std::unique_ptr<VOB_mount_info> record = decode_mount_info(line);
        if (!record) {
            trace.print(1, "Error decoding [%s]", line.c_str());
            decode_error = true;
            continue;
        }
        if (refuse_record(path, *record)) {
            decode_error = true;
            continue;
        }
        records.push_back(std::move(record));
    }
    // A read error ends the call before anything is mounted, so a partly read list is not acted
    // on.
    if (in.bad()) return KXA_ST_MOUNT_FILE;
    in.close();

    const kxa_mount_proc_t mount = g_mount_proc.get();
    // The missing operation matters only when there is something to mount; a file with no usable
    // record goes on to the decode result below.
    if (!records.empty() && !mount) {
        trace.print(1, "no mount operation installed");
        return KXA_ST_INTERNAL;
    }
    // Every VOB is tried; a failure of any one of them is reported, not only
    // one of the last.
    tbs_status_t failed = 0;
    for (const auto& record : records) {
        tbs_status_t status = mount(*record);
        if (status != 0) {
            trace.print(1, "mount of %s failed: %d", record->get_vob_tag().c_str(), status);
            failed = status;
        }
    }
    // A failed mount outranks an undecodable line, so KXA_ST_MOUNT_DECODE tells the caller that
    // every decoded record did mount.
    if (failed != 0) return failed;
    return decode_error ? KXA_ST_MOUNT_DECODE : 0;
}

tbs_status_t KXAgent_Config::get_vob_info_and_path(std::string& path, VOB_mount_info& record) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_config_class, "get_vob_info_and_path");
    std::string global = path;
    KXAgent_Util::to_forward_slashes(global);
    trace.print(5, "Globalized path is %s", global.c_str());
    // Ending both path and tag with "/" makes the prefix test match whole components. For the tag
    // "/vobs/a", the path "/vobs/ab" does not match, "/vobs/a" matches with an empty rest, and
    // "/vobs/a/src" leaves "src/", from which the last slash is then stripped.
    if (global.empty() || global.back() != '/') global += '/';
    for (const auto& [tag, info] : get_mount_map()) {
        std::string prefix = tag;
        trace.print(5, "vobtag before modification is %s", prefix.c_str());
        if (prefix.empty() || prefix.back() != '/') prefix += '/';
        KXAgent_Util::to_forward_slashes(prefix);
        trace.print(5, "vobtag after modification is %s", prefix.c_str());
        if (global.compare(0, prefix.size(), prefix) != 0) continue;
        trace.print(4, "Matched %s", prefix.c_str());
        std::string rest = global.substr(prefix.size());
        KXAgent_Util::strip_trailing_slash(rest);
        trace.print(4, "New path %s", rest.c_str());
        path = rest;
        record = get_mount_info(tag);
        return 0;
    }
    return KXA_ST_NOT_MOUNTED;
}
