// Dump and reload of the view database.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/agentcore/kxagent_log_messages.h"
#include "lib/agentcore/kxagent_trace.h"
#include "lib/agentcore/kxagent_util.h"
#include "lib/dbengine/dbe_crash.h"
#include "lib/dbengine/dbe_io.h"
#include "lib/kxadb/kxa_db_cr.h"
#include "lib/kxadb/kxa_db_dirent.h"
#include "lib/kxadb/kxa_db_dump.h"
#include "lib/kxadb/kxa_db_inode.h"
#include "lib/kxadb/kxa_db_int.h"
#include "lib/kxadb/kxa_db_msg.h"
#include "lib/kxadb/kxa_db_named.h"
#include "lib/kxadb/kxa_db_rec.h"
#include "lib/kxadb/kxa_db_schema.h"
#include "lib/kxadb/kxa_db_scope.h"
#include "lib/kxadb/kxa_db_ver.h"
#include "lib/kxadb/kxa_db_vns_int.h"
#include "lib/kxadb/kxa_db_vob.h"
#include "lib/kxadb/kxa_dump_file.h"
#include "lib/kxadb/kxa_dump_lock.h"
#include "lib/kxadb/kxa_ns.h"
#include "lib/ks/cred/credutl.h"
#include "lib/ks/file/fileutl.h"
#include "lib/ks/file/fileutl_walk.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/sys/ks_product.h"
#include "lib/ks/sys/sysutl_proc.h"
#include "lib/tavo/tbs_product.h"
#include "lib/nt/ntfile.h"

namespace {

constexpr char kReloadClass[] = "kxa_db_reload";
constexpr char kDumpedSuffix[] = ".dumped";
constexpr int kRenameTries = 3;
constexpr unsigned kRenameWaitSeconds = 60;

// Engine messages of the loader.
enum {
    ENG_LOAD_CR = 27,
    ENG_DECODE = 33,
    ENG_LOAD_VOB = 34,
    ENG_BAD_MODE = 35,
    ENG_BAD_FTYPE = 38,
    ENG_BAD_MODE_2 = 39,
    ENG_BAD_MTYPE = 40,
    ENG_NO_VOB = 41,
    ENG_LOAD_INODE = 42,
    ENG_NO_DIR = 43,
    ENG_NO_OBJECT = 44,
    ENG_LOAD_NAME = 45,
    ENG_EXITED = 48,
    ENG_LOAD_SETWORK = 80,
    ENG_PART_MISMATCH = 87,
};

// What a record handler gives.
enum { LOADED = 0, SKIPPED = 1, FAILED = 2 };

constexpr uint32_t kNoMode = 0xFFFFFFFFu;

void reload_file_error(int index, const char* path, int err) {
    imsg_print(IMSG_KIND_ERROR, _tbs_cmsg_tbs_msg_table_adr(), index, path, kxa_db_errtext(err));
}

// An engine message of a handler: kind 6 when the record fails the load,
// kind 4 when it is skipped.
template <typename... A>
void say(int result, int index, A... args) {
    imsg_print(result == FAILED ? IMSG_KIND_ERROR : IMSG_KIND_WARNING, _kxagent_engine_db_kxadb_msg_table_adr(), index,
               args...);
}

bool is_null(const tbs_oid_t& oid) { return tbs_oid_eq(&oid, &TBS_OID_NULL) != 0; }

struct vob_entry {
    tbs_uuid_t uuid;
    uint32_t dbid;
};

struct dir_entry {
    tbs_oid_t oid;
    uint32_t dbid;
    const vob_entry* vob;
};

class loader {
public:
    explicit loader(FILE* part) : file_(part), in_(part) {}
    ~loader() { close_part(); }
    loader(const loader&) = delete;
    loader& operator=(const loader&) = delete;

    // Reads every part: true when the load ran to its end.
    bool run() {
        for (;;) {
            kxa_dump_kw kw{};
            std::string token;
            const int k = in_.keyword(&kw, &token);
            if (k == 0) {
                if (in_.failed()) {
                    reload_file_error(TBS_CMSG_READ_FILE, path_.c_str(), errno != 0 ? errno : EIO);
                    return false;
                }
                if (eof_) {
                    return true;
                }
                if (!next_part()) {
                    return false;
                }
                continue;
            }
            if (k < 0) {
                say(FAILED, ENG_DECODE, record_);
                return false;
            }
            const int r = handle(kw);
            if (r == FAILED) {
                return false;
            }
            if (r == SKIPPED) {
                ++skipped_;
            }
            ++record_;
            dbe_crash_point("reload.record");
        }
    }

    // Writes the view's records that run() read, in the write transaction
    // open: true unless one failed the load. kxa_db_holds_view takes a
    // database that holds one for whole, so they go in a transaction of
    // their own once everything else is on disk: without the engine's log a
    // commit cut short may leave any of its pages written and others not.
    bool write_views() {
        for (const view_line& v : views_) {
            const kxa_id_text id(v.uuid);
            struct vns_view rec {};
            int result = LOADED;
            if (kxa_db_create_vns_view(&v.uuid, v.gn) != 0 ||
                kxa_eng(d_recfrst(VNS_VIEW, &view_db_task, CURR_DB), "D_RECFRST", "LOAD_VNS_VIEW") != 0 ||
                kxa_eng(d_recread(&rec, &view_db_task, CURR_DB), "D_RECREAD", "LOAD_VNS_VIEW") != 0) {
                result = FAILED;
            } else {
                rec.vns_view_gn2 = v.gn2;
                if (kxa_eng(d_recwrite(&rec, &view_db_task, CURR_DB), "D_RECWRITE", "LOAD_VNS_VIEW") != 0) {
                    result = SKIPPED;
                }
            }
            if (result != LOADED) {
                say(result, ENG_LOAD_NAME, id.text, "vns-view");
            }
            if (result == FAILED) {
                return false;
            }
            skipped_ += result == SKIPPED ? 1 : 0;
        }
        return true;
    }
    bool has_views() const { return !views_.empty(); }

    int skipped() const { return skipped_; }
    int last_part() const { return part_; }
    void close_part() {
        if (file_ != nullptr) {
            std::fclose(file_);
            file_ = nullptr;
        }
    }

private:
    // Whether text, a name or path of the record being read, names no place
    // (lib/tavo/kesto_names.h): the record is left out, as a record the
    // database cannot store is, and the view log names the dump and the text.
    bool names_no_place(std::string_view text, kxa_named_t what) const {
        return refused(KXAgent_Util::check_named(text, what), text, what);
    }
    // Whether text holds a NUL byte, where the database would cut it and
    // keep another text: the record is left out, as above.
    bool cut_by_nul(std::string_view text) const {
        return refused(text.find('\0') != std::string_view::npos ? TBS_ST_EINVAL : 0, text, kxa_named_t::path);
    }
    bool refused(tbs_status_t st, std::string_view text, kxa_named_t what) const {
        if (st == 0) {
            return false;
        }
        const int bad = what == kxa_named_t::name ? KXA_LIB_FILE_BAD_NAME : KXA_LIB_FILE_BAD_PATH;
        const std::string said = KXAgent_Util::refusal(st, text, bad, KXA_LIB_FILE_LONG_NAME, path_.c_str());
        imsg_print(IMSG_KIND_WARNING, "%s", -1, said.c_str());
        return true;
    }

    // Name-space records left out: the records that stand under one (the
    // names of a directory version not loaded, the versions of a load
    // scope) are left out with it; the load would otherwise fail at the
    // first of them.
    bool left_out(const tbs_oid_t& oid) const { return left_out_.count(oid) != 0; }
    int leave_out(const tbs_oid_t& oid, const char* id, const char* label) {
        left_out_.insert(oid);
        say(SKIPPED, ENG_LOAD_NAME, id, label);
        return SKIPPED;
    }

    bool next_part() {
        close_part();
        ++part_;
        path_ = kxa_dump_part_name(part_);
        file_ = nt_fopen(path_.c_str(), "rb");
        if (file_ == nullptr) {
            reload_file_error(TBS_CMSG_OPEN_FILE, path_.c_str(), errno);
            return false;
        }
        in_ = kxa_dump_reader(file_);
        record_ = 1;
        return true;
    }

    int decode_failed() {
        say(FAILED, ENG_DECODE, record_);
        return FAILED;
    }

    int handle(kxa_dump_kw kw) {
        kxa_dump_record rec;
        if (!kxa_dump_read_record(in_, kw, &rec)) {
            return decode_failed();
        }
        switch (kw) {
        case kxa_dump_kw::ver: return ver(rec);
        case kxa_dump_kw::vob: return vob(rec);
        case kxa_dump_kw::inode: return inode(rec);
        case kxa_dump_kw::name: return name(rec);
        case kxa_dump_kw::cr: return cr(rec);
        case kxa_dump_kw::setwork: return setwork(rec);
        case kxa_dump_kw::vns_view: return vns_view(rec);
        case kxa_dump_kw::lr_scope: return lr_scope(rec);
        case kxa_dump_kw::vns_element: return vns_element(rec);
        case kxa_dump_kw::vns_root_dir: return vns_root_dir(rec);
        case kxa_dump_kw::vns_version: return vns_version(rec);
        case kxa_dump_kw::vns_slink: return vns_slink(rec);
        case kxa_dump_kw::eof: eof_ = true; return LOADED;
        }
        return decode_failed();
    }

    // "Ver": format version (not compared), part number, start time.
    int ver(const kxa_dump_record& r) {
        const int part = r.d[1];
        const uint32_t time = r.x[0];
        if (part_ == 0 && !have_start_) {
            start_ = time;
            have_start_ = true;
        }
        if (part != part_ || time != start_) {
            say(FAILED, ENG_PART_MISMATCH, part_, start_, part, time);
            return decode_failed();
        }
        return LOADED;
    }

    const vob_entry* find_vob(const tbs_uuid_t& uuid) const {
        for (const vob_entry& v : vobs_) {
            if (tbs_uuid_eq(&v.uuid, &uuid)) {
                return &v;
            }
        }
        return nullptr;
    }

    // "Vob": uuid, host:path, set-work flag, hard-link flag.
    int vob(const kxa_dump_record& r) {
        const tbs_uuid_t& uuid = r.u[0];
        const std::string& text = r.t[0];
        const kxa_id_text id(uuid);
        auto done = [&](int result) {
            if (result != LOADED) {
                say(result, ENG_LOAD_VOB, id.text, text.c_str());
            }
            return result;
        };
        if (tbs_uuid_eq(&uuid, &TBS_UUID_NULL) || cut_by_nul(text)) {
            return done(SKIPPED);
        }
        uint32_t dbid = 0;
        if (tbs_status_t st = kxa_db_vob_create(&uuid, text.c_str(), &dbid); st != 0) {
            return done(st == TBS_ST_EEXIST ? SKIPPED : FAILED);
        }
        if ((r.x[0] != 0 && kxa_db_vob_set_setwork_flag(dbid, 1) != 0) ||
            (r.x[1] != 0 && kxa_db_vob_set_hlink_flag(dbid, 1) != 0)) {
            return done(FAILED);
        }
        vobs_.push_front({uuid, dbid});
        return LOADED;
    }

    static tbs_timeval_t timeval_of(uint32_t s, uint32_t us) {
        tbs_timeval_t v{};
        v.tv_sec = static_cast<int32_t>(s);
        v.tv_usec = static_cast<int32_t>(us);
        return v;
    }

    // "Inode": VOB uuid, oid, kind, file type, mode, owner and group SIDs,
    // size, the eight time words, the container name.
    int inode(const kxa_dump_record& r) {
        const tbs_uuid_t& uuid = r.u[0];
        const tbs_oid_t& oid = r.o[0];
        const uint32_t kind = r.x[0];
        const uint32_t ftype = r.x[1];
        uint32_t mode = r.x[2];
        const std::string& text = r.t[0];
        const kxa_id_text id(oid);
        auto skip = [&]() {
            say(SKIPPED, ENG_LOAD_INODE, id.text);
            return SKIPPED;
        };
        auto bad_mode = [&](int index) {
            say(SKIPPED, index, long(mode));
            return skip();
        };
        auto bad_ftype = [&]() {
            say(SKIPPED, ENG_BAD_FTYPE, int(ftype));
            return skip();
        };
        if (is_null(oid) || cut_by_nul(text)) {
            return skip();
        }
        if (mode != kNoMode) {
            if ((mode & 0x7FFFF000u) != 0) {
                return bad_mode(ENG_BAD_MODE);
            }
            mode &= ~0xC00u;
        }
        tbs_fstat_db_s f{};
        f.type = ftype;
        f.mode = mode;
        f.usid = r.s[0];
        f.gsid = r.s[1];
        f.size = static_cast<int64_t>(r.q);
        f.atime = timeval_of(r.x[3], r.x[4]);
        f.mtime = timeval_of(r.x[5], r.x[6]);
        f.ctime = timeval_of(r.x[7], r.x[8]);
        f.xtime = timeval_of(r.x[9], r.x[10]);
        bool dir = false;
        switch (kind) {
        case VOB_MTYPE_DIR_ELEM:
        case VOB_MTYPE_DIR_OTHER:
            if (ftype != TBS_FTYPE_DIR) {
                return bad_ftype();
            }
            dir = true;
            f.size = 0;
            break;
        case VOB_MTYPE_FILE_ELEM:
            if (ftype != TBS_FTYPE_REG) {
                return bad_ftype();
            }
            break;
        case VOB_MTYPE_SLINK:
            if (ftype != TBS_FTYPE_LNK) {
                return bad_ftype();
            }
            break;
        case VOB_MTYPE_VIEW_PRIVATE:
        case VOB_MTYPE_BUILD_21:
        case VOB_MTYPE_ALTERNATIVE:
        case VOB_MTYPE_BUILD_23:
        case VOB_MTYPE_UNSHAREABLE:
            if (ftype < 1 || ftype > 6) {
                return bad_ftype();
            }
            if (mode == kNoMode) {
                return bad_mode(ENG_BAD_MODE_2);
            }
            if (ftype == TBS_FTYPE_DIR) {
                dir = true;
                f.nlink = 1;
                f.size = 89;
            }
            break;
        default: say(SKIPPED, ENG_BAD_MTYPE, long(kind)); return skip();
        }
        const vob_entry* vob = find_vob(uuid);
        if (vob == nullptr) {
            say(SKIPPED, ENG_NO_VOB, kxa_id_text(uuid).text);
            return skip();
        }
        uint32_t dbid = 0;
        if (tbs_status_t st = kxa_db_inode_create(vob->dbid, &oid, &f, kind, &dbid, nullptr); st != 0) {
            const int result = st == TBS_ST_EEXIST ? SKIPPED : FAILED;
            say(result, ENG_LOAD_INODE, id.text);
            return result;
        }
        if ((dir && kxa_db_dir_create(dbid) != 0) ||
            (!text.empty() && kxa_db_inode_write_text(dbid, text.c_str()) != 0)) {
            say(FAILED, ENG_LOAD_INODE, id.text);
            return FAILED;
        }
        if (dir) {
            dirs_.push_back({oid, dbid, vob});
        }
        return LOADED;
    }

    // "Name": VOB uuid, directory oid, name, object oid, three state flags,
    // hijacked version and element.
    int name(const kxa_dump_record& r) {
        const tbs_uuid_t& uuid = r.u[0];
        const tbs_oid_t& dir_oid = r.o[0];
        const tbs_oid_t& obj_oid = r.o[1];
        const tbs_oid_t& hijack_ver = r.o[2];
        const tbs_oid_t& hijack_elem = r.o[3];
        const std::string& leaf = r.t[0];
        const kxa_id_text dir_text(dir_oid);
        auto done = [&](int result) {
            if (result != LOADED) {
                say(result, ENG_LOAD_NAME, dir_text.text, leaf.c_str());
            }
            return result;
        };
        if (names_no_place(leaf, kxa_named_t::name)) {
            return done(SKIPPED);
        }
        const dir_entry* dir = nullptr;
        for (const dir_entry& d : dirs_) {
            if (tbs_oid_eq(&d.oid, &dir_oid) && tbs_uuid_eq(&d.vob->uuid, &uuid)) {
                dir = &d;
                break;
            }
        }
        if (dir == nullptr) {
            say(SKIPPED, ENG_NO_DIR, dir_text.text);
            return done(SKIPPED);
        }
        uint32_t obj = 0;
        if (!is_null(obj_oid)) {
            if (tbs_status_t st = kxa_db_inode_lookup(dir->vob->dbid, &obj_oid, &obj); st != 0) {
                const int result = st == TBS_ST_NOT_FOUND ? SKIPPED : FAILED;
                say(result, ENG_NO_OBJECT, kxa_id_text(obj_oid).text);
                return done(result);
            }
        }
        uint32_t state = 0;
        state |= r.x[0] != 0 ? KXA_NAME_STATE_800 : 0u;
        state |= r.x[1] != 0 ? KXA_NAME_STATE_20 : 0u;
        state |= r.x[2] != 0 ? KXA_NAME_STATE_HIJACK : 0u;
        if (tbs_status_t st = kxa_db_link(dir->dbid, leaf.c_str(), obj, state, nullptr, nullptr, 1, nullptr, nullptr);
            st != 0) {
            return done(st == TBS_ST_EEXIST || st == TBS_ST_EINVAL || st == TBS_ST_ENAMETOOLONG ? SKIPPED : FAILED);
        }
        if ((!is_null(hijack_ver) || !is_null(hijack_elem)) &&
            kxa_db_hijack(dir->dbid, leaf.c_str(), &hijack_ver, &hijack_elem) != 0) {
            return done(SKIPPED);
        }
        return LOADED;
    }

    // "Cr": format word and bytes of the compressed record, its derived
    // objects, the derived objects it used, the VOBs that refer to it.
    int cr(const kxa_dump_record& r) {
        const kxa_id_text first(r.dos.empty() ? TBS_OID_NULL : r.dos.front());
        std::string bytes = r.t[0];
        tbs_cr_compressed_t src{r.x[0], static_cast<uint32_t>(bytes.size()), bytes.data()};
        tbs_cr_compressed_t* ccr = nullptr;
        if (tbs_cr_vx_to_cr_compressed(&src, &ccr) != 0) {
            tbs_log_int_error("kxagent_engine_db", _kxagent_db_utls_kxadb_msg_table_adr(), KXA_UTL_MALLOC, __FILE__,
                              __LINE__, nullptr);
            say(FAILED, ENG_LOAD_CR, first.text);
            return FAILED;
        }
        int result = LOADED;
        const int n = int(r.dos.size());
        const tbs_status_t st =
            kxa_db_cr_create(r.dos.data(), r.do_vobs.data(), n, r.subs.data(), int(r.subs.size()), ccr, 0, 1);
        if (st == TBS_ST_EEXIST || st == TBS_ST_NOT_FOUND || st == TBS_ST_EINVAL) {
            result = SKIPPED;
        } else if (st != 0) {
            result = FAILED;
        } else {
            for (const tbs_uuid_t& u : r.refs) {
                const tbs_status_t s = kxa_db_cr_add_vob_ref(r.dos.data(), n, &u);
                if (s != 0 && s != TBS_ST_EEXIST) {
                    result = FAILED;
                    break;
                }
            }
        }
        tbs_cr_free_compressed_stg(ccr);
        if (result != LOADED) {
            say(result, ENG_LOAD_CR, first.text);
        }
        return result;
    }

    // "Setwork": VOBs whose set-work flag is set, made when unknown.
    int setwork(const kxa_dump_record& r) {
        for (const tbs_uuid_t& uuid : r.u) {
            uint32_t dbid = 0;
            tbs_status_t st = kxa_db_vob_lookup(&uuid, &dbid);
            if (st == TBS_ST_NOT_FOUND) {
                st = kxa_db_vob_create(&uuid, "Unknown:created_by_reformat", &dbid);
            }
            if (st == 0) {
                st = kxa_db_vob_set_setwork_flag(dbid, 1);
            }
            if (st != 0) {
                say(FAILED, ENG_LOAD_SETWORK);
                return FAILED;
            }
        }
        return LOADED;
    }

    // "Vns-View": view uuid, generation number, second generation word.
    // Kept for write_views.
    int vns_view(const kxa_dump_record& r) {
        views_.push_back({r.u[0], r.x[0], r.x[1]});
        return LOADED;
    }

    // "Lr-Scope": oid, generation, finished generation, reserved word,
    // operation, path name.
    int lr_scope(const kxa_dump_record& r) {
        const tbs_oid_t& oid = r.o[0];
        const std::string& path = r.t[0];
        if (r.x[2] > 0xFFFF || r.x[3] > 0xFFFF) {
            return decode_failed();
        }
        const kxa_id_text id(oid);
        // A load-rule scope names a place in its one spelling, as at every
        // door that takes one: "Automatic" would stand beside the default
        // scope under its name.
        if (names_no_place(path, kxa_db_is_def_scope(&oid) ? kxa_named_t::path : kxa_named_t::scope)) {
            return leave_out(oid, id.text, path.c_str());
        }
        struct lr_scope rec {};
        int result = LOADED;
        if (kxa_db_create_lr_scope(&oid, r.x[0], path.c_str()) != 0 ||
            kxa_eng(d_keyfind(LR_SCOPE_OID, &oid, &view_db_task, CURR_DB), "D_KEYFIND", "LOAD_LR_SCOPE") != 0 ||
            kxa_eng(d_recread(&rec, &view_db_task, CURR_DB), "D_RECREAD", "LOAD_LR_SCOPE") != 0) {
            result = FAILED;
        } else {
            rec.lr_scope_finished_gn = r.x[1];
            rec.lr_scope_reserved = static_cast<uint16_t>(r.x[2]);
            rec.lr_scope_op = static_cast<uint16_t>(r.x[3]);
            if (kxa_eng(d_recwrite(&rec, &view_db_task, CURR_DB), "D_RECWRITE", "LOAD_LR_SCOPE") != 0) {
                result = SKIPPED;
            }
        }
        if (result != LOADED) {
            say(result, ENG_LOAD_NAME, id.text, path.c_str());
        }
        return result;
    }

    // "Vns-Element": VOB uuid, element oid, checked-out version oid, kind,
    // time, checked-out flag, file status.
    int vns_element(const kxa_dump_record& r) {
        const tbs_oid_t& oid = r.o[0];
        const tbs_oid_t& co_oid = r.o[1];
        tbs_fstat_db_s fstat{};
        r.f.to_fstat(&fstat);
        const tbs_timeval_t time = timeval_of(r.x[1], r.x[2]);
        const int co = int(r.x[3]);
        uint32_t vob = 0;
        uint32_t node = 0;
        if (kxa_db_vob_lookup(&r.u[0], &vob) != 0 ||
            kxa_db_create_vns_elem(vob, &oid, &time, &fstat, r.x[0], co, &node) != 0) {
            say(FAILED, ENG_LOAD_NAME, kxa_id_text(oid).text, "element");
            return FAILED;
        }
        if (!is_null(co_oid)) {
            kxa_db_elem_set_checkedout(vob, node, &co_oid, co);
        }
        return LOADED;
    }

    // The flags of a version's name, its directory version and its version
    // record, as the dump carries them.
    static tbs_status_t apply_flags(uint32_t vob_dbid, uint32_t node, uint32_t f1, uint32_t f2, uint32_t f3,
                                    uint32_t f4) {
        const kxa_vns::node_key key{kxa_addr_of(vob_dbid), node};
        if (f1 == 0) {
            dir_ver_ent ent{};
            if (kxa_eng(d_keyfind(DIR_VER_ENT_NODE_KEY, &key, &view_db_task, CURR_DB), "D_KEYFIND", "VER_FLAGS") != 0 ||
                kxa_eng(d_recread(&ent, &view_db_task, CURR_DB), "D_KEYFIND", "VER_FLAGS") != 0) {
                return TBS_ST_VIEW_UNKNOWN_ERR;
            }
            ent.dir_ver_ent_valid = 0;
            if (kxa_eng(d_recwrite(&ent, &view_db_task, CURR_DB), "D_RECWRITE", "VER-FLAGS") != 0) {
                return TBS_ST_VIEW_UNKNOWN_ERR;
            }
        }
        if (f2 != 0 || f4 != 0) {
            dir_ver dv{};
            if (kxa_eng(d_keyfind(DIR_VER_KEY, &key, &view_db_task, CURR_DB), "D_KEYFIND", "VER-FLAGS-2") != 0 ||
                kxa_eng(d_recread(&dv, &view_db_task, CURR_DB), "D_RECREAD", "VER-FLAGS-2") != 0) {
                return TBS_ST_VIEW_UNKNOWN_ERR;
            }
            dv.dir_ver_rddir_done = static_cast<uint16_t>(f2);
            dv.dir_ver_saved = static_cast<uint16_t>(f4);
            if (kxa_eng(d_recwrite(&dv, &view_db_task, CURR_DB), "D_RECWRITE", "VER-FLAGS-2") != 0) {
                return TBS_ST_VIEW_UNKNOWN_ERR;
            }
        }
        if (f3 != 0) {
            vns_db_ver ver{};
            if (kxa_eng(d_keyfind(VER_KEY, &key, &view_db_task, CURR_DB), "D_KEYFIND", "VER-FLAGS-3") != 0 ||
                kxa_eng(d_recread(&ver, &view_db_task, CURR_DB), "D_RECREAD", "VER-FLAGS-3") != 0) {
                return TBS_ST_VIEW_UNKNOWN_ERR;
            }
            ver.ver_stale = f3;
            if (kxa_eng(d_recwrite(&ver, &view_db_task, CURR_DB), "D_RECWRITE", "VER-FLAGS-3") != 0) {
                return TBS_ST_VIEW_UNKNOWN_ERR;
            }
        }
        return 0;
    }

    // The node id of a parent directory version. A stale one is found too
    // (1033 with its node id): its names were stale when dumped.
    static tbs_status_t parent_node(uint32_t vob, const tbs_oid_t& oid, uint32_t* node) {
        const tbs_status_t st = kxa_db_vns_ver_lookup(vob, &oid, node);
        return st == KXA_ST_STALE ? 0 : st;
    }

    // The flags are applied unless they say what a new name already is:
    // confirmed, not read, not stale, no saved read.
    static bool flags_given(const uint32_t* f) { return !(f[0] != 0 && f[1] == 0 && f[2] == 0 && f[3] == 0); }

    // The end of a name-space record: a store that failed fails the load;
    // flags (when given) that cannot be applied skip the record.
    static int stored(bool made, uint32_t vob, uint32_t node, const uint32_t* flags, const char* id,
                      const char* label) {
        if (!made) {
            say(FAILED, ENG_LOAD_NAME, id, label);
            return FAILED;
        }
        if (flags != nullptr && apply_flags(vob, node, flags[0], flags[1], flags[2], flags[3]) != 0) {
            say(SKIPPED, ENG_LOAD_NAME, id, label);
            return SKIPPED;
        }
        return LOADED;
    }

    // "Vns-Root-Dir": VOB uuid, element, version, scope, generation, time,
    // four flags, file status.
    int vns_root_dir(const kxa_dump_record& r) {
        const tbs_oid_t& elem = r.o[0];
        const tbs_oid_t& ver = r.o[1];
        const tbs_oid_t& scope = r.o[2];
        tbs_fstat_db_s fstat{};
        r.f.to_fstat(&fstat);
        const tbs_timeval_t time = timeval_of(r.x[1], r.x[2]);
        const uint32_t* fl = &r.x[3];
        const kxa_id_text id(ver);
        if (left_out(scope)) {
            return leave_out(ver, id.text, "root-dir");
        }
        uint32_t vob = 0;
        uint32_t node = 0;
        const bool made = kxa_db_vob_lookup(&r.u[0], &vob) == 0 &&
                          kxa_db_create_root_dir(vob, &ver, &elem, &time, &fstat, &scope, r.x[0], 0, &node) == 0;
        return stored(made, vob, node, flags_given(fl) ? fl : nullptr, id.text, "root-dir");
    }

    // "Vns-Version": VOB uuid, parent directory version, element, version,
    // scope, generation, kind, time, four flags, size, file status, name.
    int vns_version(const kxa_dump_record& r) {
        const tbs_oid_t& parent = r.o[0];
        const tbs_oid_t& elem = r.o[1];
        const tbs_oid_t& ver = r.o[2];
        const tbs_oid_t& scope = r.o[3];
        const std::string& leaf = r.t[0];
        tbs_fstat_db_s fstat{};
        r.f.to_fstat(&fstat);
        fstat.size = static_cast<int64_t>(r.q);
        const tbs_timeval_t time = timeval_of(r.x[2], r.x[3]);
        const uint32_t* fl = &r.x[4];
        const kxa_id_text id(ver);
        if (left_out(scope) || names_no_place(leaf, kxa_named_t::name)) {
            return leave_out(ver, id.text, leaf.c_str());
        }
        uint32_t vob = 0;
        uint32_t pnode = 0;
        uint32_t node = 0;
        const bool found = kxa_db_vob_lookup(&r.u[0], &vob) == 0 && parent_node(vob, parent, &pnode) == 0;
        if (!found && left_out(parent)) {
            return leave_out(ver, id.text, leaf.c_str());
        }
        const bool made = found && kxa_db_create_vns_ver(vob, pnode, &ver, &elem, r.x[1], &time, leaf.c_str(), &fstat,
                                                         &scope, r.x[0], 0, &node, nullptr) == 0;
        return stored(made, vob, node, flags_given(fl) ? fl : nullptr, id.text, leaf.c_str());
    }

    // "Vns-Slink": VOB uuid, parent directory version, link, scope,
    // generation, time, keep flag, file status, name, target.
    int vns_slink(const kxa_dump_record& r) {
        const tbs_oid_t& parent = r.o[0];
        const tbs_oid_t& oid = r.o[1];
        const tbs_oid_t& scope = r.o[2];
        const std::string& leaf = r.t[0];
        const std::string& target = r.t[1];
        tbs_fstat_db_s fstat{};
        r.f.to_fstat(&fstat);
        const tbs_timeval_t time = timeval_of(r.x[1], r.x[2]);
        const kxa_id_text id(oid);
        // The target is the link's text, which the reader's system resolves
        // and which may name any place; only a NUL byte, which the store
        // would cut the text at, makes it another link.
        if (left_out(scope) || names_no_place(leaf, kxa_named_t::name) || cut_by_nul(target)) {
            return leave_out(oid, id.text, leaf.c_str());
        }
        uint32_t vob = 0;
        uint32_t pnode = 0;
        uint32_t node = 0;
        const bool found = kxa_db_vob_lookup(&r.u[0], &vob) == 0 && parent_node(vob, parent, &pnode) == 0;
        if (!found && left_out(parent)) {
            return leave_out(oid, id.text, leaf.c_str());
        }
        const bool made = found && kxa_db_create_vns_slink(vob, pnode, &oid, &time, leaf.c_str(), target.c_str(),
                                                           &fstat, &scope, r.x[0], &node) == 0;
        // A link whose name was not kept confirmed comes back not validated.
        static constexpr uint32_t kNotValidated[4] = {0, 0, 0, 0};
        return stored(made, vob, node, r.x[3] == 0 ? kNotValidated : nullptr, id.text, leaf.c_str());
    }

    FILE* file_;
    kxa_dump_reader in_;
    std::string path_ = KXA_DUMP_FILE;
    int part_ = 0;
    int record_ = 1;
    uint32_t start_ = 0;
    bool have_start_ = false;
    bool eof_ = false;
    int skipped_ = 0;
    struct view_line {
        tbs_uuid_t uuid;
        uint32_t gn;
        uint32_t gn2;
    };
    std::vector<view_line> views_;
    std::list<vob_entry> vobs_;  // newest first; entries stay where they are
    std::vector<dir_entry> dirs_;
    // A set: a dump may leave out many records, and each later one asks.
    struct oid_less {
        bool operator()(const tbs_oid_t& a, const tbs_oid_t& b) const { return tbs_oid_cmp(&a, &b) < 0; }
    };
    std::set<tbs_oid_t, oid_less> left_out_;
};

// The dump tool of the database's schema in the product's server directory.
tbs_status_t tool_path(std::string* path) {
    int schema = 0;
    if (kxa_db_read_schema(&schema) != 0) {
        return TBS_ST_VIEW_UNKNOWN_ERR;
    }
    char dir[KS_PATH_BUF_SIZE];
    tbs_product_server_dir(dir, "kesto_dumper");
    *path = std::string(dir) + "_" + std::to_string(schema);
    if (path->size() >= KS_PATH_BUF_SIZE) {
        tbs_log_int_error("kxagent_db_utls", _tbs_cmsg_tbs_msg_table_adr(), TBS_CMSG_STRING_TOO_SMALL, __FILE__,
                          __LINE__, nullptr);
        return TBS_ST_VIEW_UNKNOWN_ERR;
    }
    return 0;
}

// Removes a file, or a directory with everything in it (tree); a failure
// is reported (a file already gone is none) and the removals go on.
void remove_or_warn(const std::string& name, bool tree = false) {
    if ((tree ? fileutl_rm(name.c_str(), FILEUTL_WALK_DESCEND) : nt_unlink(name.c_str())) != 0 &&
        (tree || errno != ENOENT)) {
        imsg_print(IMSG_KIND_WARNING, _tbs_cmsg_tbs_msg_table_adr(), TBS_CMSG_REMOVE, name.c_str(),
                   kxa_db_errtext(errno));
    }
}

// The names in the view storage formed of stem, "." and a number above
// above, and the stem itself when bare.
std::vector<std::string> numbered(const std::string& stem, bool bare, long above) {
    std::vector<std::string> names;
    fileutl_dir_t* dir = fileutl_opendir(".");
    if (dir == nullptr) {
        return names;
    }
    const std::string dotted = stem + ".";
    while (const fileutl_dirent_t* e = fileutl_readdir(dir, 0)) {
        const std::string name = e->d_name;
        if (bare && name == stem) {
            names.push_back(name);
            continue;
        }
        if (name.size() <= dotted.size() || name.compare(0, dotted.size(), dotted) != 0 ||
            name.find_first_not_of("0123456789", dotted.size()) != std::string::npos ||
            name.size() - dotted.size() > 9) {
            continue;
        }
        if (std::stol(name.substr(dotted.size())) > above) {
            names.push_back(name);
        }
    }
    fileutl_closedir(dir);
    return names;
}

// Runs body (true when it did its part) in a write transaction of the load,
// without the state check, then forces the database's files to disk: 0 when
// all of it is done, else the transaction start's status or
// TBS_ST_VIEW_UNKNOWN_ERR. Whatever fails leaves the letter 'd', and the next
// start loads again into a database made anew; what body did before a
// failure is committed.
template <typename Body>
tbs_status_t in_load_transaction(Body body) {
    if (tbs_status_t st = kxa_db_trans_start_int(1, 0); st != 0) {
        return st;
    }
    bool done = kxa_trans_guarded(1, body);
    if (kxa_db_trans_end(1) != 0) {
        // What body wrote is not in the database.
        done = false;
    }
    tvthread_lock_guard guard(&kxa_db_g.lock);
    dbe_crash_point("reload.sync");
    if (int rc = d_syncfiles(&view_db_task); rc != DB_OKAY) {
        kxa_engine_err("D_SYNCFILES", KXA_DB_NAME, rc);
        return TBS_ST_VIEW_UNKNOWN_ERR;
    }
    dbe_crash_point("reload.synced");
    if (kxa_db_g.db_cr_file_fd >= 0 && ::fsync(kxa_db_g.db_cr_file_fd) != 0) {
        reload_file_error(TBS_CMSG_WRITE_FILE, KXA_CR_FILE_NAME, errno);
        return TBS_ST_VIEW_UNKNOWN_ERR;
    }
    return done ? 0 : TBS_ST_VIEW_UNKNOWN_ERR;
}

// The end of a load whose database is whole and on disk: the dump's parts
// up to last go (unless keep: a load that skipped records keeps them), and
// those beyond it (an earlier, larger dump's) in any case, their removal
// synced, then 'i'. The dump goes before 'i' lets anything write to the
// database: a dump that came back beside it would be older than it, and
// kxa_db_storage_letter relies on none being so. Killed in between, the
// next start finds 'd' and no dump (kxa_db_rebuild_by_state).
tbs_status_t finish_load(bool keep, int last) {
    for (int part = 0; part <= last && !keep; ++part) {
        remove_or_warn(kxa_dump_part_name(part));
    }
    for (const std::string& name : numbered(KXA_DUMP_FILE, false, last)) {
        remove_or_warn(name);
    }
    dbe_crash_point("reload.removed");
    if (!kxa_db_sync_dir(".")) {
        return TBS_ST_VIEW_UNKNOWN_ERR;
    }
    return kxa_db_state_change(KXA_DB_STATE_CLEAN);
}

}  // namespace

bool kxa_db_sync_dir(const char* path) {
    if (dbe_sync_directory(path) == 0) {
        return true;
    }
    const int err = errno;
    const char* text = kxa_db_errtext(err != 0 ? err : EIO);
    imsg_print(IMSG_KIND_ERROR, _tbs_cmsg_tbs_msg_table_adr(), TBS_CMSG_OP_FAILED_ARG, "fsync", path, text);
    char record[2 * KS_PATH_BUF_SIZE];
    imsg_snprintf(record, sizeof record, _tbs_cmsg_tbs_msg_table_adr(), TBS_CMSG_OP_FAILED_ARG, "fsync", path, text);
    kxa_db_writes_lost(record);
    return false;
}

tbs_status_t kxa_db_set_aside_db(char* buf, size_t size) {
    if (fileutl_rename_unique(KXA_DB_DIR, kDumpedSuffix, size, buf) == 0) {
        return 0;
    }
    const int err = errno;
    buf[0] = '\0';
    if (err == ENOENT) {
        return 0;
    }
    const std::string to = std::string(KXA_DB_DIR) + kDumpedSuffix;
    imsg_print(IMSG_KIND_ERROR, _tbs_cmsg_tbs_msg_table_adr(), TBS_CMSG_RENAME, KXA_DB_DIR, to.c_str(),
               kxa_db_errtext(err));
    return TBS_ST_VIEW_UNKNOWN_ERR;
}

int kxa_db_storage_letter(std::string* aside) {
    // One engine file in db is a database: a creation that ended before
    // making them left nothing of the user's there.
    bool engine_files = false;
    for (const dbd_file_def& file : kxa_db_schema().files) {
        engine_files = engine_files || fileutl_exists((std::string(KXA_DB_DIR) + "/" + file.name).c_str());
    }
    const bool dump = fileutl_exists(KXA_DUMP_FILE) != 0;
    if (engine_files && (!dump || kxa_db_holds_view())) {
        return KXA_DB_STATE_RECOVER;
    }
    if (dump) {
        // The dump of a load cut short, beside the database it was making:
        // dumping that database would put nothing in place of the records.
        if (engine_files) {
            imsg_print(IMSG_KIND_WARNING, _kxagent_db_utls_kxadb_msg_table_adr(), KXA_UTL_DUMP_OVER_PART_DB,
                       kxa_db_view_home());
        }
        return KXA_DB_STATE_DUMPED;
    }
    const std::vector<std::string> set_aside = numbered(std::string(KXA_DB_DIR) + kDumpedSuffix, true, 0);
    if (!set_aside.empty()) {
        *aside = set_aside.front();
        return KXA_DB_STATE_NONE;
    }
    return KXA_DB_STATE_NEW;
}

void kxa_db_sweep_set_aside() {
    for (const std::string& name : numbered(std::string(KXA_DB_DIR) + kDumpedSuffix, true, 0)) {
        remove_or_warn(name, true);
        dbe_crash_point("reload.aside_swept");
    }
}

tbs_status_t kxa_db_dump_db(char* buf, size_t size) {
    KXAgent_Trace trace(KXA_TRACE_DB, kReloadClass, "kxa_db_dump_db");
    std::string tool;
    if (tbs_status_t st = tool_path(&tool); st != 0) {
        return st;
    }
    const kxa_dump_claim claim;
    if (claim.status() != 0) {
        return claim.status();
    }
    // Parts an earlier try left go first, so that the tool makes every name
    // anew: a try whose storage sync failed may have lost their names, and a
    // later sync returns 0 without them, so writing into them again would
    // let 'd' below rely on names that may not be on disk.
    for (const std::string& name : numbered(KXA_DUMP_FILE, true, 0)) {
        if (nt_unlink(name.c_str()) != 0 && errno != ENOENT) {
            imsg_print(IMSG_KIND_ERROR, _tbs_cmsg_tbs_msg_table_adr(), TBS_CMSG_REMOVE, name.c_str(),
                       kxa_db_errtext(errno));
            return TBS_ST_VIEW_UNKNOWN_ERR;
        }
    }
    dbe_crash_point("reload.cleared");
    imsg_print(IMSG_KIND_WARNING, _kxagent_db_utls_kxadb_msg_table_adr(), KXA_UTL_DUMPING, kxa_db_view_home());
    char arg0[] = "kesto_dumper";
    std::string home = kxa_db_view_home();
    char* argv[] = {arg0, home.data(), nullptr};
    int error = 0;
    const int status = sysutl_invoke_general_redirect(1, tool.c_str(), argv, &error);
    if (status != 0) {
        imsg_print(IMSG_KIND_ERROR, _kxagent_engine_db_kxadb_msg_table_adr(), ENG_EXITED, tool.c_str(), status);
        return TBS_ST_VIEW_UNKNOWN_ERR;
    }
    dbe_crash_point("reload.dumped");
    // The tool synced each part; their names are on disk only once the
    // storage directory is, and 'd' below relies on them.
    if (!kxa_db_sync_dir(".")) {
        return TBS_ST_VIEW_UNKNOWN_ERR;
    }
    kxa_db_close_db();
    if (tbs_status_t st = kxa_db_state_file_open(); st != 0) {
        return st;
    }
    // The dump is complete and on disk: 'd' is written before the old
    // directory goes aside, so that a process ended between the two loads
    // the dump at the next start instead of dumping a directory that is no
    // longer there.
    if (tbs_status_t st = kxa_db_state_change(KXA_DB_STATE_DUMPED); st != 0) {
        return st;
    }
    // Nothing left to set aside is no failure: the dump is what counts.
    for (int attempt = 1; kxa_db_set_aside_db(buf, size) != 0; ++attempt) {
        if (attempt == kRenameTries) {
            return TBS_ST_VIEW_UNKNOWN_ERR;
        }
        ::sleep(kRenameWaitSeconds);
    }
    // Not synced: a rename lost to a power cut is a process ended before it.
    dbe_crash_point("reload.renamed");
    return 0;
}

tbs_status_t kxa_db_load_db() {
    KXAgent_Trace trace(KXA_TRACE_DB, kReloadClass, "kxa_db_load_db");
    const kxa_dump_claim claim;
    if (claim.status() != 0) {
        return claim.status();
    }
    credutl_sid_credentials_t creds{};
    if (credutl_get_sid_credentials(&creds) != 0) {
        imsg_print(IMSG_KIND_ERROR, _tbs_cmsg_tbs_msg_table_adr(), TBS_CMSG_OP_FAILED, "credutl_get_sid_credentials",
                   kxa_db_errtext(errno));
        return TBS_ST_VIEW_UNKNOWN_ERR;
    }
    FILE* first = nt_fopen(KXA_DUMP_FILE, "rb");
    if (first == nullptr) {
        const int err = errno;
        reload_file_error(TBS_CMSG_OPEN_FILE, KXA_DUMP_FILE, err);
        return err == ENOENT ? TBS_ST_ENOENT : TBS_ST_VIEW_UNKNOWN_ERR;
    }
    loader load(first);
    tbs_status_t st = kxa_db_close_db();
    st = kxa_db_state_file_open();
    // A "db" here is an earlier load's, whose directory sync may have failed
    // (a sync again would not write the names it made then), or the old
    // database that a dump left in place: the database is made in a directory
    // made for it, and what goes aside is swept after a committed load.
    char aside[KS_PATH_BUF_SIZE];
    if (st == 0) {
        st = kxa_db_set_aside_db(aside, sizeof aside);
    }
    if (st == 0) {
        st = kxa_db_make_db(1);
    }
    if (st != 0) {
        return st;
    }
    dbe_crash_point("reload.made");
    imsg_print(IMSG_KIND_INFO, _kxagent_db_utls_kxadb_msg_table_adr(), KXA_UTL_LOADING, kxa_db_view_home());
    // The letter stays 'd' for the whole load: the load writes without the
    // state check, and only a committed load on disk replaces the dump.
    if (st = in_load_transaction([&load] { return load.run(); }); st != 0) {
        return st;
    }
    load.close_part();
    // 'i' relies on the names of the new database's files and on the
    // storage's (the new database made, the old one renamed and removed):
    // without them on disk, a power cut could leave the letter pointing at
    // files it does not find. The view's record, which tells a whole
    // database, relies on them too.
    if (!kxa_db_sync_dir(KXA_DB_DIR) || !kxa_db_sync_dir(".")) {
        return TBS_ST_VIEW_UNKNOWN_ERR;
    }
    if (load.has_views()) {
        if (st = in_load_transaction([&load] { return load.write_views(); }); st != 0) {
            return st;
        }
        if (!kxa_db_sync_dir(KXA_DB_DIR)) {
            return TBS_ST_VIEW_UNKNOWN_ERR;
        }
    }
    dbe_crash_point("reload.loaded");
    return finish_load(load.skipped() != 0, load.last_part());
}

tbs_status_t kxa_db_rebuild_by_state(int reformat) {
    KXAgent_Trace trace(KXA_TRACE_DB, kReloadClass, "kesto_db_rebuild");
    int letter = kxa_db_state();
    if (letter == KXA_DB_STATE_MODIFIED) {
        if (tbs_status_t st = kxa_db_state_purify(); st != 0) {
            return st;
        }
        letter = KXA_DB_STATE_CLEAN;
    }
    if (letter == KXA_DB_STATE_CLEAN || letter == KXA_DB_STATE_NEW) {
        if (reformat == 0) {
            return TBS_ST_DIR_NOT_SELECTED;
        }
        letter = KXA_DB_STATE_RECOVER;
    }
    // The dump is this process's from before its parts are first touched
    // until the load has ended.
    const kxa_dump_claim claim;
    if (claim.status() != 0) {
        return claim.status();
    }
    if (letter == KXA_DB_STATE_NONE || letter == KXA_DB_STATE_RECOVER) {
        char dumped[KS_PATH_BUF_SIZE] = {};
        if (tbs_status_t st = kxa_db_dump_db(dumped, sizeof dumped); st != 0) {
            return st;
        }
        // The dump files are complete and on disk; the letter stays 'd'
        // until the load has committed, so a failed load is done again from
        // them and never from a partly loaded database.
        if (dumped[0] != '\0') {
            fileutl_rm(dumped, FILEUTL_WALK_DESCEND);
            dbe_crash_point("reload.aside_removed");
        }
        letter = KXA_DB_STATE_DUMPED;
    }
    if (letter == KXA_DB_STATE_DUMPED) {
        // A load removes its dump only once its database is whole and on
        // disk: killed before 'i', it leaves that database, which is kept.
        const bool loaded = !fileutl_exists(KXA_DUMP_FILE) && kxa_db_holds_view();
        if (loaded) {
            imsg_print(IMSG_KIND_WARNING, _kxagent_db_utls_kxadb_msg_table_adr(), KXA_UTL_LOAD_HAD_ENDED,
                       kxa_db_view_home());
        }
        const tbs_status_t st = loaded ? finish_load(false, 0) : kxa_db_load_db();
        if (st != 0) {
            // Nothing of a failed load may be served: the database stays
            // closed until a start loads the dump again.
            kxa_db_close_db();
        } else if (kxa_db_state() == KXA_DB_STATE_CLEAN) {
            // The load has committed: what a repair ended inside the removal
            // of the renamed database left (this one's, or an earlier one's)
            // goes now.
            kxa_db_sweep_set_aside();
        }
        return st;
    }
    tbs_log_int_error("kxagent_db_utls", _kxagent_db_utls_kxadb_msg_table_adr(), KXA_UTL_BAD_STATE, __FILE__, __LINE__,
                      nullptr, letter);
    return TBS_ST_VIEW_UNKNOWN_ERR;
}

tbs_status_t kesto_db_dump(int force) {
    kxa_db_state_file_open();
    if (kxa_db_state() == KXA_DB_STATE_DUMPED) {
        return TBS_ST_EEXIST;
    }
    if (!force) {
        int schema = 0;
        if (kxa_db_read_schema(&schema) != 0) {
            return TBS_ST_VIEW_UNKNOWN_ERR;
        }
        if (schema == KXA_DB_SCHEMA_VERSION) {
            return TBS_ST_DIR_NOT_SELECTED;
        }
    }
    char dumped[KS_PATH_BUF_SIZE] = {};
    const tbs_status_t st = kxa_db_dump_db(dumped, sizeof dumped);
    if (st == 0) {
        imsg_print(IMSG_KIND_WARNING, _kxagent_db_utls_kxadb_msg_table_adr(), KXA_UTL_DUMP_DONE, kxa_db_view_home(),
                   dumped);
    }
    return st;
}

tbs_status_t kesto_db_load(int force) {
    kxa_ns().cache_flush();
    kxa_db_state_file_open();
    if (!force && kxa_db_state() != KXA_DB_STATE_DUMPED) {
        return TBS_ST_ENOENT;
    }
    const tbs_status_t st = kxa_db_load_db();
    if (st == 0) {
        imsg_print(IMSG_KIND_WARNING, _kxagent_db_utls_kxadb_msg_table_adr(), KXA_UTL_LOAD_DONE, kxa_db_view_home());
    }
    return st;
}

tbs_status_t kesto_db_reformat(int reformat) {
    kxa_ns().cache_flush();
    kxa_db_state_file_open();
    return kesto_db_rebuild(reformat);
}
