// What the fake remote server knows: its users, the VOBs with their trees of
// elements (each with the version the view selects, its metadata and, for
// files, its contents), the view's config spec and generation. The server
// answers every call from it; a test builds it before or while the server
// runs. Every operation takes the model's lock and returns copies.
//
// Identifiers are made from a counter, so a scenario built twice the same
// way has the same oids. A VOB tag is a path ("/vobs/src"); objects are
// named by their path inside the VOB ("" is the root directory, "lib/a.c").
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/tavo/kesto_xdr.h"

namespace orvel_testing {

struct Fake_Vob {
    std::string tag;
    tbs_oid_t family_oid{};
    tbs_uuid_t replica_uuid{};
    std::string storage;
    bool is_public = false;
    bool is_project = false;
};

// An element with the version the view selects.
struct Fake_Object {
    std::string vob_tag;
    std::string path;                // inside the VOB; "" for the root
    vob_mtype_t element_kind = 0;    // 2 directory, 5 file, 7 symbolic link
    tbs_oid_t element_oid{};
    tbs_oid_t version_oid{};         // the version (or the link itself)
    tbs_oid_t parent_oid{};          // the parent directory's version; nil for a root
    std::string version_text;        // as update streams name it, e.g. "/main/1"
    kesto_vstat_t version{};         // the metadata records the server sends
    kesto_vstat_t element{};
    std::optional<kesto_scope_t> scope;  // sent as "Xdr_ObjScope"; unset: the default scope
    std::string contents;            // a file version's cleartext
    std::vector<std::string> children;   // a directory's entry names, in order
    uint32_t fileid = 0;

    bool is_directory() const { return element_kind == 2; }
    // The path in the view: the VOB tag, "/" and the path inside the VOB.
    std::string view_path() const { return path.empty() ? vob_tag : vob_tag + "/" + path; }
};

class Fake_Scenario {
public:
    Fake_Scenario();

    // Users: "domain\user" (or "user" without a domain) with a password.
    void add_user(const std::string& domain, const std::string& user, const std::string& password);
    // Whether the credentials text "[domain\]user:password" names a user.
    bool check_credentials(const std::string& text) const;

    // A VOB with its root directory; the storage defaults to
    // "/vobstore<tag>.vbs".
    Fake_Vob add_vob(const std::string& tag, bool is_public = true, bool is_project = false);
    // Objects under an existing directory (missing parent directories are
    // made); an existing path is replaced by a new version.
    Fake_Object add_dir(const std::string& tag, const std::string& path);
    Fake_Object add_file(const std::string& tag, const std::string& path, const std::string& contents);
    Fake_Object add_link(const std::string& tag, const std::string& path, const std::string& target);
    // Changes an object in place (metadata edits); false when there is none.
    bool edit(const std::string& tag, const std::string& path, const std::function<void(Fake_Object&)>& change);
    // Removes an object and what lies below it.
    bool remove(const std::string& tag, const std::string& path);

    std::optional<Fake_Vob> find_vob(const std::string& tag) const;
    std::optional<Fake_Vob> find_vob(const tbs_uuid_t& replica) const;
    std::optional<Fake_Object> find(const std::string& tag, const std::string& path) const;
    // By version oid, in any VOB.
    std::optional<Fake_Object> find_version(const tbs_oid_t& version_oid) const;
    std::optional<Fake_Object> root(const tbs_uuid_t& replica) const;
    // A directory version's entries in order; nothing when it is unknown.
    std::vector<Fake_Object> children(const tbs_oid_t& dir_version_oid) const;
    // The directory entry record of an object as directory replies carry it.
    static kesto_dirent_t dirent(const Fake_Object& object, uint32_t cookie);
    // The objects a load rule (a view path) covers: the object it names and
    // everything below it, parents first.
    std::vector<Fake_Object> objects_under(const std::string& view_path) const;
    // The VOB whose tag starts a view path ("" when none).
    std::string vob_of(const std::string& view_path) const;

    // The config spec as the server holds it.
    struct Config_Spec {
        std::string element_rules;
        std::string tesk_element_rules;
        std::string load_rules;
        std::vector<kesto_scope_t> frozen_scopes;
    };
    Config_Spec get_config_spec() const;
    void set_config_spec(const Config_Spec& spec);
    // The view's generation: every update and forced config-spec change
    // advances it.
    uint32_t get_generation() const;
    uint32_t advance_generation();

    // Identifiers of the counter.
    tbs_oid_t next_oid();

    // The view path whose objects an update stream of the scope named name
    // carries: name itself unless another was set. A scope that names no
    // path, such as the view's default one, can so cover a VOB.
    void set_scope_path(const std::string& name, const std::string& view_path);
    std::string scope_path(const std::string& name) const;

private:
    std::string key(const std::string& tag, const std::string& path) const { return tag + "\n" + path; }
    Fake_Object& put_locked(const std::string& tag, const std::string& path, vob_mtype_t kind);
    tbs_oid_t next_oid_locked();
    // The version index: an object's version oid as raw bytes.
    static std::string version_key(const tbs_oid_t& oid);
    void unindex_locked(const Fake_Object& object);

    mutable std::mutex mutex_;
    std::map<std::string, std::string> users_;  // "[domain\]user" -> password
    std::map<std::string, Fake_Vob> vobs_;      // by tag
    std::map<std::string, Fake_Object> objects_;  // by key(tag, path)
    // Version oid -> key(tag, path): an update stream looks up every
    // object's parent and a fetch its version, so a scan of the model per
    // look-up would make a large VOB's stream quadratic.
    std::map<std::string, std::string> by_version_;
    Config_Spec spec_;
    uint32_t generation_ = 1;
    uint32_t counter_ = 0;
    std::map<std::string, std::string> scope_paths_;  // scope name -> view path
};

}  // namespace orvel_testing
