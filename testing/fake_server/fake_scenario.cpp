// The fake remote server's model.
#include "testing/fake_server/fake_scenario.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

#include "lib/ks/cred/credutl.h"

namespace orvel_testing {

namespace {

// Times of the model: a fixed base, advanced by the counter.
constexpr int64_t k_base_time = 1700000000;

// Keeps an in-memory model of users, VOBs and objects under one mutex. Objects sit in a map
// ordered by tag and path, and a second map leads from a version oid to that key, so each change
// of a version oid must update both. The add functions go through put_locked, which needs the VOB
// to exist, makes absent parents and renews the metadata; the caller then sets size and contents.
// Functions ending in _locked expect the mutex to be held, and since it is not recursive, public
// methods that call one another do so before locking. Generated file data is computed from a seed
// and an offset instead of being stored.
std::string parent_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string leaf_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Cuts the text to size - 1 bytes and ends it with NUL: "abcdef" into 4 bytes gives "abc". The
// size must be at least 1, or the subtraction wraps.
void copy_text(char* to, size_t size, const std::string& text) {
    size_t n = std::min(text.size(), size - 1);
    memcpy(to, text.data(), n);
    to[n] = '\0';
}

tbs_uuid_t as_uuid(const tbs_oid_t& oid) {
    tbs_uuid_t uuid;
    memcpy(&uuid, &oid, sizeof(uuid));
    return uuid;
}

// Sets only the fields named here, so callers clear the record first. A kind that is neither
// directory nor link counts as a regular file.
void fill_fstat(tbs_fstat_db_t& fs, vob_mtype_t element_kind, int64_t size, uint32_t ino, int64_t when) {
    fs.type = element_kind == VOB_MTYPE_DIR_ELEM ? TBS_FTYPE_DIR
              : element_kind == VOB_MTYPE_SLINK  ? TBS_FTYPE_LNK
                                                 : TBS_FTYPE_REG;
    fs.mode = element_kind == VOB_MTYPE_DIR_ELEM ? 0755 : element_kind == VOB_MTYPE_SLINK ? 0777 : 0644;
    fs.nlink = element_kind == VOB_MTYPE_DIR_ELEM ? 2 : 1;
    fs.usid = CREDUTL_SID_NOBODY;
    fs.gsid = CREDUTL_SID_NOBODY;
    fs.size = size;
    fs.ino = ino;
    // All four times are equal. The cast to 32 bits holds while the counter stays below about 447
    // million, the room left above k_base_time.
    fs.xtime.tv_sec = fs.atime.tv_sec = fs.mtime.tv_sec = fs.ctime.tv_sec = static_cast<int32_t>(when);
}

}  // namespace

Fake_Scenario::Fake_Scenario() = default;

std::string Fake_Scenario::version_key(const tbs_oid_t& oid) {
    return std::string(reinterpret_cast<const char*>(&oid), sizeof(oid));
}

void Fake_Scenario::unindex_locked(const Fake_Object& object) {
    auto it = by_version_.find(version_key(object.version_oid));
    // The entry goes only if it still leads to this object. After an edit gives two objects the
    // same version oid, the entry belongs to the one indexed last and must survive.
    if (it != by_version_.end() && it->second == key(object.vob_tag, object.path)) by_version_.erase(it);
}

void Fake_Scenario::add_user(const std::string& domain, const std::string& user, const std::string& password) {
    std::lock_guard<std::mutex> hold(mutex_);
    // Adding a user again replaces the password. Without a domain the key has no backslash, so
    // credentials must then come without one too.
    users_[domain.empty() ? user : domain + "\\" + user] = password;
}

bool Fake_Scenario::check_credentials(const std::string& text) const {
    size_t colon = text.find(':');
    if (colon == std::string::npos) return false;
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = users_.find(text.substr(0, colon));
    return it != users_.end() && it->second == text.substr(colon + 1);
}

tbs_oid_t Fake_Scenario::next_oid() {
    std::lock_guard<std::mutex> hold(mutex_);
    return next_oid_locked();
}

tbs_oid_t Fake_Scenario::next_oid_locked() {
    tbs_oid_t oid{};
    // Only this field varies, so oids are distinct until the 32-bit counter wraps. The same
    // counter supplies file ids and times, which makes the order of calls part of what a scenario
    // produces.
    oid.time_low = ++counter_;
    oid.time_mid = 0x5eed;
    oid.time_hi_and_version = 0x4fa4;
    oid.clock_seq_hi_and_reserved = 0x80;
    oid.clock_seq_low = 0x01;
    const uint8_t node[6] = {0x0f, 0xa4, 0xe5, 0xe7, 0x0e, 0x01};
    memcpy(oid.node, node, sizeof(node));
    return oid;
}

Fake_Vob Fake_Scenario::add_vob(const std::string& tag, bool is_public, bool is_project) {
    std::lock_guard<std::mutex> hold(mutex_);
    Fake_Vob vob;
    vob.tag = tag;
    // In a new scenario the family takes counter value 1, the replica 2, the root's element 3 and
    // its version 4. Reordering these calls changes the identifiers.
    vob.family_oid = next_oid_locked();
    vob.replica_uuid = as_uuid(next_oid_locked());
    vob.storage = "/vobstore" + tag + ".vbs";
    vob.is_public = is_public;
    vob.is_project = is_project;
    // The VOB must be stored before its root is put, because put_locked throws for an unknown tag.
    vobs_[tag] = vob;
    put_locked(tag, "", VOB_MTYPE_DIR_ELEM);
    return vob;
}

// Makes or replaces an object and returns a reference into objects_, which callers may use only
// while they hold the mutex.
Fake_Object& Fake_Scenario::put_locked(const std::string& tag, const std::string& path, vob_mtype_t kind) {
    if (vobs_.find(tag) == vobs_.end()) throw std::invalid_argument("no VOB " + tag);
    Fake_Object* parent = nullptr;
    if (!path.empty()) {
        std::string parent_path = parent_of(path);
        auto it = objects_.find(key(tag, parent_path));
        // Recursion makes absent ancestors from the top down, so "a/b/c" first gets "a", then
        // "a/b". A parent that is not a directory is replaced by one; an existing directory keeps
        // its version oid.
        if (it == objects_.end() || !it->second.is_directory()) put_locked(tag, parent_path, VOB_MTYPE_DIR_ELEM);
        // Map nodes do not move on insertion, so this pointer stays valid when the object itself
        // is inserted below.
        parent = &objects_.at(key(tag, parent_path));
    }
    auto found = objects_.find(key(tag, path));
    bool existed = found != objects_.end();
    Fake_Object& object = objects_[key(tag, path)];
    int version_number = 1;
    if (existed) {
        // Must come before version_oid is overwritten, since the old oid is the key of the entry
        // to drop.
        unindex_locked(object);
        size_t slash = object.version_text.rfind('/');
        // The number after the last slash goes up by one, so "/main/4" leads to 5. Text with no
        // number there counts as 0 and leads to 1.
        version_number = std::atoi(object.version_text.c_str() + (slash == std::string::npos ? 0 : slash + 1)) + 1;
        // A directory put again as a directory keeps its entries.
        if (object.element_kind != kind) object.children.clear();
    } else {
        object.vob_tag = tag;
        object.path = path;
        object.element_oid = next_oid_locked();
        // Equals the number inside the element oid just made, and like that oid it stays the same
        // across versions.
        object.fileid = counter_;
        // Only a new object is listed in its parent, so a replacement keeps its place and is not
        // listed twice.
        if (parent != nullptr) parent->children.push_back(leaf_of(path));
    }
    object.element_kind = kind;
    object.version_oid = next_oid_locked();
    by_version_[version_key(object.version_oid)] = key(tag, path);
    object.parent_oid = parent != nullptr ? parent->version_oid : tbs_oid_t{};
    object.version_text = "/main/" + std::to_string(version_number);
    int64_t when = k_base_time + counter_;
    // Both records are built again from zero, so metadata changed through edit does not outlast a
    // replacement.
    object.element = kesto_vstat_t{};
    fill_fstat(object.element.vstat.fstat, kind, 0, object.fileid, when);
    object.element.vstat.mtype = kind;
    // An element's metadata names it as both its element and its object.
    object.element.vstat.elem_oid = object.element_oid;
    object.element.vstat.obj_oid = object.element_oid;
    object.version = kesto_vstat_t{};
    fill_fstat(object.version.vstat.fstat, kind, 0, object.fileid, when);
    // Directories and files have a separate type for their versions, while a link uses the same
    // type in both records.
    object.version.vstat.mtype = kind == VOB_MTYPE_DIR_ELEM    ? VOB_MTYPE_DIR_VERSION
                                 : kind == VOB_MTYPE_FILE_ELEM ? VOB_MTYPE_FILE_VERSION
                                                               : VOB_MTYPE_SLINK;
    object.version.vstat.elem_oid = object.element_oid;
    object.version.vstat.obj_oid = object.version_oid;
    object.version.vstat.event_time.tv_sec = static_cast<int32_t>(when);
    return object;
}

Fake_Object Fake_Scenario::add_dir(const std::string& tag, const std::string& path) {
    std::lock_guard<std::mutex> hold(mutex_);
    Fake_Object& object = put_locked(tag, path, VOB_MTYPE_DIR_ELEM);
    // Set after put_locked, which leaves the size at 0. Directories it makes on its own, such as
    // absent parents, keep that 0.
    object.version.vstat.fstat.size = 512;
    return object;
}

Fake_Object Fake_Scenario::add_file(const std::string& tag, const std::string& path, const std::string& contents) {
    std::lock_guard<std::mutex> hold(mutex_);
    Fake_Object& object = put_locked(tag, path, VOB_MTYPE_FILE_ELEM);
    object.contents = contents;
    // Clears what add_generated_file may have set for this path, so the object describes its data
    // in one way only.
    object.generated.reset();
    object.version.vstat.fstat.size = static_cast<int64_t>(contents.size());
    return object;
}

Fake_Object Fake_Scenario::add_generated_file(const std::string& tag, const std::string& path, uint64_t size,
                                              uint32_t seed) {
    // The metadata holds a signed size, and a larger value would turn negative there.
    if (size > static_cast<uint64_t>(INT64_MAX)) throw std::invalid_argument("size too large");
    std::lock_guard<std::mutex> hold(mutex_);
    Fake_Object& object = put_locked(tag, path, VOB_MTYPE_FILE_ELEM);
    object.contents.clear();
    // Only the size and seed are kept, so even a huge file takes almost no memory.
    object.generated = Fake_Object::Generated{size, seed};
    object.version.vstat.fstat.size = static_cast<int64_t>(size);
    return object;
}

Fake_Object Fake_Scenario::add_link(const std::string& tag, const std::string& path, const std::string& target) {
    std::lock_guard<std::mutex> hold(mutex_);
    Fake_Object& object = put_locked(tag, path, VOB_MTYPE_SLINK);
    copy_text(object.version.path, sizeof(object.version.path), target);
    object.version.vstat.fstat.size = static_cast<int64_t>(target.size());
    return object;
}

bool Fake_Scenario::edit(const std::string& tag, const std::string& path,
                         const std::function<void(Fake_Object&)>& change) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = objects_.find(key(tag, path));
    if (it == objects_.end()) return false;
    unindex_locked(it->second);
    // Runs with the mutex held, so change must not call back into the scenario. The index entry is
    // dropped before and written after because change may set another version oid.
    change(it->second);
    by_version_[version_key(it->second.version_oid)] = it->first;
    return true;
}

bool Fake_Scenario::remove(const std::string& tag, const std::string& path) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto found = objects_.find(key(tag, path));
    // The root cannot be removed on its own.
    if (path.empty() || found == objects_.end()) return false;
    unindex_locked(found->second);
    objects_.erase(found);
    // The final slash limits the removal to what lies inside: for "lib" it matches "lib/a.c" but
    // not "library". Keys with this prefix are adjacent in the ordered map, so the loop can stop
    // at the first other key.
    std::string below = key(tag, path) + "/";
    for (auto it = objects_.lower_bound(below);
         it != objects_.end() && it->first.compare(0, below.size(), below) == 0;) {
        unindex_locked(it->second);
        it = objects_.erase(it);
    }
    auto parent = objects_.find(key(tag, parent_of(path)));
    if (parent != objects_.end()) {
        auto& names = parent->second.children;
        // The parent loses the name but keeps its version oid, so a listing by that oid shows the
        // change at once.
        names.erase(std::remove(names.begin(), names.end(), leaf_of(path)), names.end());
    }
    return true;
}

void Fake_Scenario::add_tag_spelling(const std::string& spelling, const std::string& tag) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (vobs_.find(tag) == vobs_.end()) throw std::invalid_argument("no VOB " + tag);
    spellings_[spelling] = tag;
}

std::optional<Fake_Vob> Fake_Scenario::find_vob(const std::string& tag) const {
    std::lock_guard<std::mutex> hold(mutex_);
    const auto spelled = spellings_.find(tag);
    // A spelling is resolved one step, straight to a tag; text that is no known spelling is tried
    // as a tag itself.
    auto it = vobs_.find(spelled != spellings_.end() ? spelled->second : tag);
    if (it == vobs_.end()) return std::nullopt;
    return it->second;
}

std::optional<Fake_Vob> Fake_Scenario::find_vob(const tbs_uuid_t& replica) const {
    std::lock_guard<std::mutex> hold(mutex_);
    for (const auto& [tag, vob] : vobs_)
        if (tbs_uuid_eq(&vob.replica_uuid, &replica)) return vob;
    return std::nullopt;
}

std::optional<Fake_Object> Fake_Scenario::find(const std::string& tag, const std::string& path) const {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = objects_.find(key(tag, path));
    if (it == objects_.end()) return std::nullopt;
    return it->second;
}

std::optional<Fake_Object> Fake_Scenario::find_version(const tbs_oid_t& version_oid) const {
    std::lock_guard<std::mutex> hold(mutex_);
    auto at = by_version_.find(version_key(version_oid));
    if (at == by_version_.end()) return std::nullopt;
    auto it = objects_.find(at->second);
    if (it == objects_.end()) return std::nullopt;
    return it->second;
}

std::optional<Fake_Object> Fake_Scenario::root(const tbs_uuid_t& replica) const {
    // This call takes and releases the mutex by itself, as find does next, so no lock may be held
    // here.
    std::optional<Fake_Vob> vob = find_vob(replica);
    if (!vob) return std::nullopt;
    return find(vob->tag, "");
}

std::vector<Fake_Object> Fake_Scenario::children(const tbs_oid_t& dir_version_oid) const {
    std::optional<Fake_Object> dir = find_version(dir_version_oid);
    std::vector<Fake_Object> out;
    if (!dir || !dir->is_directory()) return out;
    // The directory is a copy taken before this lock, so an object may have been removed since.
    // The check in the loop leaves out such names.
    std::lock_guard<std::mutex> hold(mutex_);
    out.reserve(dir->children.size());
    for (const std::string& name : dir->children) {
        // The root's path is empty, so its entries are keyed by bare name, "a.c" and not "/a.c".
        auto it = objects_.find(key(dir->vob_tag, dir->path.empty() ? name : dir->path + "/" + name));
        if (it != objects_.end()) out.push_back(it->second);
    }
    return out;
}

Fake_Reply_Builder Fake_Scenario::listing(const std::vector<std::pair<Fake_Object, std::string>>& entries) {
    Fake_Reply_Builder reply;
    uint32_t cookie = 3;
    for (const auto& [object, name] : entries) {
        // The cookie grows by one per entry, giving 3, 4, 5 in list order. The name from the pair
        // then replaces the object's own leaf name.
        kesto_dirent_t entry = dirent(object, cookie++);
        entry.namlen = static_cast<uint16_t>(std::min<size_t>(name.size(), KESTO_DIRENT_NAME_SIZE));
        // Clears the leaf name dirent wrote: putting "a" over "long.txt" would otherwise leave
        // "ong.txt" behind it.
        memset(entry.name, 0, sizeof entry.name);
        memcpy(entry.name, name.data(), entry.namlen);
        reply.part("XdrDirectoryEntry", {}, fake_xdr(entry));
        reply.part("Xdr_ObjMetadata", {}, fake_xdr(object.version));
        reply.part("Xdr_ElemMetadata", {}, fake_xdr(object.element));
    }
    // Comes after the entries, and an empty listing still carries it.
    reply.status(0);
    return reply;
}

kesto_dirent_t Fake_Scenario::dirent(const Fake_Object& object, uint32_t cookie) {
    kesto_dirent_t entry{};
    entry.fileid = object.fileid;
    entry.cookie = cookie;
    entry.oid = object.element_oid;
    entry.mtype = object.element_kind;
    entry.ver_oid = object.version_oid;
    entry.ver_mtype = object.version.vstat.mtype;
    std::string name = leaf_of(object.path);
    // Longer names are cut to the field's limit, and namlen gives the length after the cut. A root
    // has an empty leaf name and so a length of 0.
    entry.namlen = static_cast<uint16_t>(std::min<size_t>(name.size(), KESTO_DIRENT_NAME_SIZE));
    memcpy(entry.name, name.data(), entry.namlen);
    return entry;
}

std::string Fake_Scenario::vob_of(const std::string& view_path) const {
    std::lock_guard<std::mutex> hold(mutex_);
    std::string best;
    for (const auto& [tag, vob] : vobs_) {
        // A tag must match whole path components: "/vobs/src" covers "/vobs/src/a.c" but not
        // "/vobs/src2".
        bool covers = view_path == tag || (view_path.size() > tag.size() &&
                                           view_path.compare(0, tag.size(), tag) == 0 && view_path[tag.size()] == '/');
        // The longest tag wins, so with "/vobs/src" and "/vobs/src/lib" the path
        // "/vobs/src/lib/a.c" belongs to the second.
        if (covers && tag.size() > best.size()) best = tag;
    }
    return best;
}

std::vector<Fake_Object> Fake_Scenario::objects_under(const std::string& view_path) const {
    return objects_under(view_path, std::nullopt, SIZE_MAX);
}

std::vector<Fake_Object> Fake_Scenario::objects_under(const std::string& view_path,
                                                      const std::optional<std::string>& after, size_t limit) const {
    std::string tag = vob_of(view_path);
    std::vector<Fake_Object> out;
    if (tag.empty()) return out;
    // Skips the tag and its slash: "/vobs/src/lib" under "/vobs/src" gives "lib", and the tag
    // alone gives the root.
    std::string inside = view_path.size() > tag.size() ? view_path.substr(tag.size() + 1) : std::string();
    std::lock_guard<std::mutex> hold(mutex_);
    std::string start = key(tag, inside);
    std::string below = inside.empty() ? key(tag, "") : start + "/";
    // With after set, the walk starts strictly past that path, even if its object is gone by now.
    // A caller can thus fetch the next batch by passing the last path it received.
    auto it = after ? objects_.upper_bound(key(tag, *after)) : objects_.lower_bound(start);
    for (; it != objects_.end() && out.size() < limit; ++it) {
        bool under = it->first == start || it->first.compare(0, below.size(), below) == 0;
        if (!under) break;
        out.push_back(it->second);
    }
    return out;
}

Fake_Scenario::Config_Spec Fake_Scenario::get_config_spec() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return spec_;
}

void Fake_Scenario::set_config_spec(const Config_Spec& spec) {
    std::lock_guard<std::mutex> hold(mutex_);
    spec_ = spec;
}

uint32_t Fake_Scenario::get_generation() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return generation_;
}

uint32_t Fake_Scenario::advance_generation() {
    std::lock_guard<std::mutex> hold(mutex_);
    // The new value is read under the same lock, so two callers advancing at once get different
    // numbers.
    return ++generation_;
}

void Fake_Scenario::set_scope_path(const std::string& name, const std::string& view_path) {
    std::lock_guard<std::mutex> hold(mutex_);
    scope_paths_[name] = view_path;
}

std::string Fake_Scenario::scope_path(const std::string& name) const {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = scope_paths_.find(name);
    return it == scope_paths_.end() ? name : it->second;
}

namespace {

// splitmix64's finaliser: every input bit reaches every output bit.
uint64_t mix(uint64_t x) {
    // Each step can be undone, so different inputs give different words.
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

}  // namespace

// Computes each byte from the seed and its absolute offset alone, so a range read in pieces
// matches the same range read whole.
void fake_contents_at(uint32_t seed, uint64_t offset, char* out, size_t length) {
    // The widening comes before the addition, so the largest seed does not wrap to zero, and seed
    // 0 still gives a non-zero key.
    const uint64_t key = (static_cast<uint64_t>(seed) + 1) * 0x9e3779b97f4a7c15ull;
    size_t done = 0;
    while (done < length) {
        const uint64_t at = offset + done;
        const uint64_t word = mix(key + at / 8);
        const unsigned skip = static_cast<unsigned>(at % 8);
        // Stops at the word's end or the range's end. Offset 6 with length 10 takes 2 bytes of
        // word 0, then all 8 of word 1.
        const size_t n = std::min<size_t>(8 - skip, length - done);
        // Little-endian byte order, whatever the machine's.
        if (std::endian::native == std::endian::little && n == 8) {
            // A count of 8 implies skip is 0, so the whole word can be copied.
            memcpy(out + done, &word, 8);
        } else {
            for (size_t i = 0; i < n; ++i) out[done + i] = static_cast<char>(word >> (8 * (skip + i)));
        }
        done += n;
    }
}

std::string fake_contents(size_t size, uint32_t seed) {
    std::string out(size, '\0');
    // Starts at offset 0, so the result can be compared with ranges made by fake_contents_at for
    // the same seed.
    fake_contents_at(seed, 0, out.data(), size);
    return out;
}

}  // namespace orvel_testing
