// The object layer over the view database: the handle of one view's
// database (KXAgent_View_db), a VOB (KXAgent_View_db_vob), one class per
// kind of stored versioned object under a common base, the factory that
// builds the right one from a stored kind, and ptime_fstat, the file status
// a newly stored object gets.
//
// Objects are short-lived values: built on the stack or by the factory, used
// for one operation, deleted. They hold no transaction, lock or currency
// between calls; every method reaches the database through the kesto_db_
// operations, each in its own transaction. Failures are statuses with a trace
// line at level 2; generation checks give TBS_ST_OK_WITH_EXCEPTION with the
// item still returned.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/agentcore/kxagent_trace.h"
#include "lib/kxadb/kxa_db_dir_ver.h"
#include "lib/tavo/kesto_xdr.h"
#include "lib/tbs/tbs_fstat.h"
#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_types.h"
#include "lib/tbs/tbs_uuid.h"

// The view-database library's version line ("libkesto_agent_db"), printed on
// message kind 0, or written into buf.
void libkesto_agent_db_version();
void libkesto_agent_db_version(char* buf);

// A copy of a file status whose mtime is a fresh agent timestamp, unless the
// view keeps the modified times its VOBs give.
class ptime_fstat {
public:
    explicit ptime_fstat(const tbs_fstat_db_s& fstat);
    virtual ~ptime_fstat() = default;
    tbs_fstat_db_s fstat;
};

class KXAgent_View_db_object;

class KXAgent_View_db {
public:
    explicit KXAgent_View_db(std::string storage_location);
    virtual ~KXAgent_View_db() = default;

    // Enters the storage directory, prepares its containers, opens (or
    // recovers, or creates) the database, makes sure the default scope
    // exists and does the forgets an earlier run owed
    // (kesto_db_settle_forgets_owed): 0, or KXA_ST_FAILURE.
    tbs_status_t start_db();
    // Always 0; the database stays open when closing fails.
    tbs_status_t close_db();
    // Always KXA_ST_FAILURE.
    tbs_status_t reset_db();
    bool is_open() const { return open_; }

    tbs_status_t get_vns_view_gn(uint32_t* gn);

    // Scopes (statuses mapped): a new scope of the path name under a fresh
    // oid; the scope a list entry gives; deleting one.
    tbs_status_t add_lr_scope(const char* path);
    tbs_status_t add_lr_scope(const kesto_scope_t& scope);
    tbs_status_t delete_lr_scope(const tbs_oid_t* scope);
    // List type 0: every scope not flagged removed, the default scope first;
    // 1: the same without it; 2: the default scope alone; 3: the scopes
    // flagged removed; any other: KXA_ST_INTERNAL.
    tbs_status_t get_scopes(int type, std::vector<kesto_scope_t>* list);

    // Identifier mappings (true on success). The nil oid maps to dbid 0;
    // dbid 1 stands for the VOB's root directory. For the look-ups by oid,
    // *status (when given) tells why one failed: TBS_ST_NOT_FOUND when the
    // VOB or the object is not there, another for an engine error, else 0.
    static bool obj_oid_to_dbid_mtype(const tbs_oid_t* oid, const tbs_uuid_t* vob_uuid, uint32_t* dbid,
                                      vob_mtype_t* mtype, tbs_status_t* status = nullptr);
    static bool obj_oid_to_dbid(const tbs_oid_t* oid, const tbs_uuid_t* vob_uuid, uint32_t* dbid,
                                tbs_status_t* status = nullptr);
    // False also for an object that is no element (TBS_ST_NOT_FOUND).
    static bool elem_oid_to_dbid(const tbs_oid_t* oid, const tbs_uuid_t* vob_uuid, uint32_t* dbid,
                                 tbs_status_t* status = nullptr);
    static bool elem_dbid_to_oid(uint32_t dbid, const tbs_uuid_t* vob_uuid, tbs_oid_t* oid);
    static bool obj_dbid_to_oid(uint32_t dbid, const tbs_uuid_t* vob_uuid, tbs_oid_t* oid);

    // Stores one directory entry the server reported: a version (kinds 3, 6,
    // 8) or a symbolic link (7); other kinds give KXA_ST_FAILURE.
    static tbs_status_t add_db_entry(const tbs_uuid_t* vob_uuid, vob_mtype_t kind, const char* name, uint32_t parent,
                                     const tbs_oid_t* scope, uint32_t gn, int scope_op, kesto_vstat_t* obj_vstat,
                                     kesto_vstat_t* elem_vstat, uint32_t* dbid, uint32_t* elem_dbid,
                                     tbs_oid_t* other_scope);

private:
    std::string location_;
    bool open_ = false;
};

class KXAgent_View_db_vob {
public:
    explicit KXAgent_View_db_vob(const tbs_uuid_t& uuid) : uuid_(uuid) {}
    // The VOB dbid: 0 or KXA_ST_FAILURE.
    tbs_status_t lookup_vob(uint32_t* dbid);
    // Stores the VOB record: 0 or KXA_ST_FAILURE.
    tbs_status_t create_vob(const char* host, const char* path, uint32_t* dbid);

private:
    tbs_uuid_t uuid_;
    bool found_ = false;
    uint32_t dbid_ = 0;
};

class KXAgent_View_db_object {
public:
    explicit KXAgent_View_db_object(const tbs_uuid_t& vob_uuid) : vob_uuid_(vob_uuid) {}
    KXAgent_View_db_object(const tbs_uuid_t& vob_uuid, uint32_t vob_dbid, uint32_t dbid)
        : vob_uuid_(vob_uuid), vob_dbid_(vob_dbid), dbid_(dbid) {}
    virtual ~KXAgent_View_db_object() = default;

    virtual tbs_status_t get_kxstat(kesto_vstat_t* kxstat) = 0;
    // KXA_ST_FAILURE while the dbid is unknown.
    virtual tbs_status_t get_dbid(uint32_t* dbid);
    // Clears the object's validated mark (mapped status).
    virtual tbs_status_t invalidate_obj();
    // Resolves the VOB dbid when it is 0.
    virtual tbs_status_t load_data();

    // The factory: the object of the stored kind (out in *mtype whenever it
    // was read), owned by the caller; none for an unknown VOB or object or a
    // kind no class stands for. *status (when given) tells which: the failed
    // look-up's status (TBS_ST_NOT_FOUND when the VOB or object is not there,
    // another for an engine error), else 0.
    static KXAgent_View_db_object* get_object(const tbs_uuid_t& vob_uuid, uint32_t dbid, vob_mtype_t* mtype,
                                              tbs_status_t* status = nullptr);
    static KXAgent_View_db_object* get_object_oid(const tbs_uuid_t& vob_uuid, const tbs_oid_t* oid, vob_mtype_t* mtype);

    uint32_t vob_dbid() const { return vob_dbid_; }
    uint32_t dbid() const { return dbid_; }

protected:
    // Both dbids known; else the trace line "Caller didn't load data.".
    bool loaded(const KXAgent_Trace& trace) const;

    tbs_uuid_t vob_uuid_;
    uint32_t vob_dbid_ = 0;
    uint32_t dbid_ = 0;
};

class KXAgent_View_db_abstract_ver : public KXAgent_View_db_object {
public:
    using KXAgent_View_db_object::KXAgent_View_db_object;
    tbs_status_t get_kxstat(kesto_vstat_t* kxstat) override;
    tbs_status_t load_data() override = 0;
    virtual tbs_status_t get_scope(tbs_oid_t* scope, uint32_t* gn);
    virtual tbs_status_t invalidate_name(const char* name);
};

class KXAgent_View_db_root_dir : public KXAgent_View_db_abstract_ver {
public:
    explicit KXAgent_View_db_root_dir(const tbs_uuid_t& vob_uuid) : KXAgent_View_db_abstract_ver(vob_uuid) {}
    // Creates the VOB record (empty host and path) when there is none.
    tbs_status_t load_data() override;
    tbs_status_t create(const tbs_oid_t* scope, uint32_t gn, int scope_op, kesto_vstat_t* root_vstat,
                        kesto_vstat_t* elem_vstat, uint32_t* dbid, uint32_t* elem_dbid);
    bool has_root_dir();
    // The root's dbid; a root of an older generation than the view's gives
    // it with TBS_ST_OK_WITH_EXCEPTION and is read again next time.
    tbs_status_t get_root_dir(uint32_t* dbid);
    tbs_status_t get_info_dbid(uint32_t dbid, uint32_t* elem_dbid, kesto_vstat_t* root_vstat,
                               kesto_vstat_t* elem_vstat);
    tbs_status_t get_info_oid(const tbs_oid_t* oid, uint32_t* elem_dbid, kesto_vstat_t* root_vstat,
                              kesto_vstat_t* elem_vstat);

private:
    uint32_t elem_dbid_ = 0;
};

class KXAgent_View_db_version : public KXAgent_View_db_abstract_ver {
public:
    explicit KXAgent_View_db_version(const tbs_uuid_t& vob_uuid) : KXAgent_View_db_abstract_ver(vob_uuid) {}
    KXAgent_View_db_version(const tbs_uuid_t& vob_uuid, uint32_t vob_dbid, uint32_t dbid)
        : KXAgent_View_db_abstract_ver(vob_uuid, vob_dbid, dbid) {}
    // Resolves the VOB dbid at once.
    KXAgent_View_db_version(const tbs_uuid_t& vob_uuid, uint32_t dbid);
    tbs_status_t load_data() override { return KXAgent_View_db_object::load_data(); }

    tbs_status_t create(uint32_t parent, const tbs_oid_t* scope, uint32_t gn, int scope_op, kesto_vstat_t* ver_vstat,
                        kesto_vstat_t* elem_vstat, const char* name, uint32_t* dbid, uint32_t* elem_dbid,
                        tbs_oid_t* other_scope);
    tbs_status_t get_info_dbid(uint32_t dbid, size_t name_size, uint32_t* elem_dbid, char* name,
                               kesto_vstat_t* ver_vstat, kesto_vstat_t* elem_vstat);
    tbs_status_t get_info_oid(const tbs_oid_t* oid, size_t name_size, uint32_t* elem_dbid, char* name,
                              kesto_vstat_t* ver_vstat, kesto_vstat_t* elem_vstat);
    tbs_status_t lookup(const char* name, uint32_t* dbid, vob_mtype_t* mtype);
    tbs_status_t readdir(std::vector<kxa_sub_ver_entry>* list);
    bool is_readdir_done();
    // Marks the directory read (done) and, when that removed names,
    // invalidates the name-space and driver caches of the whole view.
    tbs_status_t set_readdir_done(int done);
    tbs_status_t set_load_done(int validate_all);
    bool is_stale();
    tbs_status_t set_stale(int stale);

private:
    bool data_loaded(const KXAgent_Trace& trace);
    uint32_t elem_dbid_ = 0;
};

class KXAgent_View_db_element : public KXAgent_View_db_object {
public:
    explicit KXAgent_View_db_element(const tbs_uuid_t& vob_uuid) : KXAgent_View_db_object(vob_uuid) {}
    KXAgent_View_db_element(const tbs_uuid_t& vob_uuid, uint32_t vob_dbid, uint32_t dbid)
        : KXAgent_View_db_object(vob_uuid, vob_dbid, dbid) {}
    // Resolves the VOB dbid at once.
    KXAgent_View_db_element(const tbs_uuid_t& vob_uuid, uint32_t dbid);

    tbs_status_t get_kxstat(kesto_vstat_t* kxstat) override;
    // The element of oid: 0 or KXA_ST_FAILURE; *status (when given) tells
    // why, as the look-ups by oid of KXAgent_View_db do.
    tbs_status_t get_info_oid(const tbs_oid_t* oid, uint32_t* dbid, kesto_vstat_t* kxstat,
                              tbs_status_t* status = nullptr);
    tbs_status_t get_co_ver_oid(tbs_oid_t* ver_oid);
    tbs_status_t set_co_ver_oid(const tbs_oid_t* ver_oid);
    // Records the checkout version of the element; the message of a failure
    // is appended to msg.
    static tbs_status_t set_elem_co_ver_oid(const tbs_uuid_t& vob_uuid, const tbs_oid_t* elem_oid,
                                            const tbs_oid_t* ver_oid, std::string* msg);
    tbs_status_t get_any_version(uint32_t* dbid, kesto_vstat_t* kxstat);
};

class KXAgent_View_db_symlink : public KXAgent_View_db_object {
public:
    explicit KXAgent_View_db_symlink(const tbs_uuid_t& vob_uuid) : KXAgent_View_db_object(vob_uuid) {}
    KXAgent_View_db_symlink(const tbs_uuid_t& vob_uuid, uint32_t vob_dbid, uint32_t dbid)
        : KXAgent_View_db_object(vob_uuid, vob_dbid, dbid) {}
    tbs_status_t get_kxstat(kesto_vstat_t* kxstat) override;
    tbs_status_t create(uint32_t parent, const tbs_oid_t* scope, uint32_t gn, kesto_vstat_t* link_vstat,
                        const char* name, uint32_t* dbid);
};
