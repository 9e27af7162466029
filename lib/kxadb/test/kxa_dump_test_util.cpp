/*
 * Fills a view database with a fixed set of records, reads it back in forms a test can compare,
 * and spoils single records on purpose. One builder creates the scopes, view and vobs, then hands
 * the new vob's id to three helpers that add private files, config records and a version tree.
 * Database work is passed as a callback to in_write or in_read, and the callback's status decides
 * whether the step counts as passed. The direct record calls all go through the shared
 * view_db_task, whose current record, owner and member are changed by each navigation call, so
 * their order matters. Objects are named by small numbers turned into oids, which lets separate
 * helpers refer to the same object.
 */
#include "lib/kxadb/test/kxa_dump_test_util.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <deque>
#include <filesystem>

#include "lib/dbengine/dbengine.h"
#include "lib/kxadb/kxa_db.h"
#include "lib/kxadb/kxa_db_cr.h"
#include "lib/kxadb/kxa_db_dir_ver.h"
#include "lib/kxadb/kxa_db_dirent.h"
#include "lib/kxadb/kxa_db_inode.h"
#include "lib/kxadb/kxa_db_named.h"
#include "lib/kxadb/kxa_db_schema.h"
#include "lib/kxadb/kxa_db_scope.h"
#include "lib/kxadb/kxa_db_ver.h"
#include "lib/kxadb/kxa_db_vob.h"
#include "lib/kxadb/kxa_dump_file.h"
#include "lib/kxadb/test/kxa_vns_test_util.h"
#include "lib/kxadb/test/kxadb_test_util.h"
#include "lib/ks/cred/credutl.h"
#include "lib/tbs/tbs_cr.h"

namespace kxa_dump_testing {

using kxa_vns_testing::fstat_of;
using kxa_vns_testing::in_read;
using kxa_vns_testing::in_write;
using kxa_vns_testing::oid;

namespace {

// The oid numbered n, at an address that stays valid.
const tbs_oid_t* at(uint32_t n) {
    // A deque does not move its elements on push_back, as a vector may, so pointers handed out
    // earlier survive later calls. The hijack step relies on this, since it holds two results at
    // once. Entries stay until the program ends.
    static std::deque<tbs_oid_t> kept;
    kept.push_back(oid(n));
    return &kept.back();
}

tbs_uuid_t uuid_of(uint32_t n) {
    const tbs_oid_t o = oid(n);
    tbs_uuid_t u{};
    tbs_oid_to_uuid(&o, &u);
    return u;
}

// A failed conversion is reported but does not stop the caller, which still gets the sid back.
credutl_sid_t sid_of(const char* text) {
    credutl_sid_t sid{};
    EXPECT_EQ(credutl_str_to_sid(text, &sid), 0) << text;
    return sid;
}

// Fails the transaction with the status of the first step that fails.
#define STEP(call)                                    \
    do {                                              \
        if (tbs_status_t s_ = (call); s_ != 0) {      \
            ADD_FAILURE() << #call << " gave " << s_; \
            return s_;                                \
        }                                             \
    } while (0)

// Builds a small directory tree of private objects. Each directory below the top one takes three
// steps in this order: inode, directory record, name in the parent. The id written by the first
// step feeds the other two.
tbs_status_t make_private(uint32_t vob) {
    auto inode = [vob](uint32_t n, vob_mtype_t kind, tbs_fstat_db_s f, uint32_t* dbid) {
        return kxa_db_inode_create(vob, at(n), &f, kind, dbid, nullptr);
    };
    auto link = [](uint32_t dir, const char* name, uint32_t obj, uint32_t state) {
        return kxa_db_link(dir, name, obj, state, nullptr, nullptr, 1, nullptr, nullptr);
    };
    uint32_t top = 0, priv = 0, nested = 0, big = 0, hijacked = 0, vlink = 0, setuid = 0;
    tbs_fstat_db_s cover = fstat_of(TBS_FTYPE_DIR, 0);
    STEP(inode(101, 2, cover, &top));
    STEP(kxa_db_dir_create(top));
    tbs_fstat_db_s pdir = fstat_of(TBS_FTYPE_DIR, 89);
    STEP(inode(102, 19, pdir, &priv));
    STEP(kxa_db_dir_create(priv));
    STEP(link(top, "private_dir", priv, 0));
    STEP(inode(103, 19, pdir, &nested));
    STEP(kxa_db_dir_create(nested));
    STEP(link(priv, "nested", nested, 0));
    // The size is 4294967301, which needs more than 32 bits; cut to 32 bits it would read as 5.
    tbs_fstat_db_s file = fstat_of(TBS_FTYPE_REG, 0x100000005LL);
    file.usid = sid_of("NT:S-1-5-21-1001-1002-1003-1004-1005");
    file.gsid = sid_of("NT:S-1-5-21-2001-2002-2003-2004-2005");
    STEP(inode(104, 21, file, &big));
    // The text is 110 characters: the 10 of the prefix, then 100 times c.
    STEP(kxa_db_inode_write_text(big, std::string(100, 'c').insert(0, "container_").c_str()));
    STEP(link(nested, "a_rather_long_file_name_beyond_25_bytes.txt", big, 0));
    tbs_fstat_db_s hij = fstat_of(TBS_FTYPE_REG, 12);
    STEP(inode(105, 21, hij, &hijacked));
    STEP(link(top, "hijacked.c", hijacked, 0x800 | 0x200000));
    // The entry is found by directory and name, so the link above has to come first.
    STEP(kxa_db_hijack(top, "hijacked.c", at(501), at(502)));
    // Object id 0 gives a name with no inode behind it.
    STEP(link(top, "gone.c", 0, 0x800));
    tbs_fstat_db_s lnk = fstat_of(TBS_FTYPE_LNK, 9);
    // Every bit of the mode is set, the largest value a 32-bit field can hold.
    lnk.mode = 0xFFFFFFFFu;
    // The size of 9 set above equals the length of the text "../target" written below.
    STEP(inode(106, 7, lnk, &vlink));
    STEP(kxa_db_inode_write_text(vlink, "../target"));
    STEP(link(top, "vlink", vlink, 0x20));
    tbs_fstat_db_s tool = fstat_of(TBS_FTYPE_REG, 7);
    // The setuid bit on top of 0755.
    tool.mode = 04755;
    STEP(inode(107, 21, tool, &setuid));
    STEP(link(priv, "setuid_tool", setuid, 0));
    return 0;
}

tbs_status_t make_crs(const tbs_uuid_t& vob_a, const tbs_uuid_t& vob_b) {
    // The length is passed explicitly because the text contains a zero byte, where construction
    // from a plain C string would stop.
    const std::string bytes("config record bytes\nwith a line feed, blanks  and\0binary\xff", 56);
    // Only points into bytes, so that string must outlive every cr call below.
    tbs_cr_compressed_t ccr{TBS_CR_COMPRESSED_CURR_FORMAT, static_cast<uint32_t>(bytes.size()),
                            const_cast<char*>(bytes.data())};
    // Makes one config record for the derived objects in dos, built from those in subs. The uuid
    // list runs parallel to the dos list, with vob_a repeated once per object; subs carry no uuid.
    auto cr = [&](std::vector<uint32_t> dos, std::vector<uint32_t> subs) {
        std::vector<tbs_oid_t> d, s;
        std::vector<tbs_uuid_t> u;
        for (uint32_t n : dos) {
            d.push_back(oid(n));
            u.push_back(vob_a);
        }
        for (uint32_t n : subs) {
            s.push_back(oid(n));
        }
        return kxa_db_cr_create(d.data(), u.data(), int(d.size()), s.data(), int(s.size()), &ccr, 0, 1);
    };
    // A chain: 303 was built from 302, which was built from 301.
    STEP(cr({301}, {}));
    // Subs name objects that earlier calls have already made, so the chain is built from 301
    // upward.
    STEP(cr({302}, {301}));
    STEP(cr({303, 304}, {302, 301}));
    const tbs_oid_t first = oid(301);
    STEP(kxa_db_cr_add_vob_ref(&first, 1, &vob_b));
    // More derived objects used than one list record holds.
    std::vector<uint32_t> many;
    // Makes 16 objects, 330 to 345, each with its own record, and then lists all of them under
    // 350.
    for (uint32_t n = 330; n < 346; ++n) {
        STEP(cr({n}, {}));
        many.push_back(n);
    }
    STEP(cr({350}, many));
    // Two records that name each other: the second names the first when it is
    // made; the first is given the second afterwards.
    STEP(cr({311}, {}));
    STEP(cr({312}, {311}));
    const tbs_oid_t x = oid(311);
    // The key lookup makes the derived object 311 the current record, which is where the
    // navigation below starts.
    if (int rc = d_keyfind(DO_OID, &x, &view_db_task, CURR_DB); rc != DB_OKAY) {
        return 1008;
    }
    db_sub_do sub{};
    sub.sub_do_oids[0] = oid(312);
    // The order is essential. The current object becomes the member of DO_OID_SET, that set's
    // owner becomes the current record, and this owner is then made the owner of SUB_DO_SET. The
    // new record is filled next, becoming current, and d_connect joins it to that set. The chain
    // stops at the first call that fails.
    if (d_setmr(DO_OID_SET, &view_db_task, CURR_DB) != DB_OKAY ||
        d_setro(DO_OID_SET, &view_db_task, CURR_DB) != DB_OKAY ||
        d_setor(SUB_DO_SET, &view_db_task, CURR_DB) != DB_OKAY ||
        d_fillnew(DB_SUB_DO, &sub, &view_db_task, CURR_DB) != DB_OKAY ||
        d_connect(SUB_DO_SET, &view_db_task, CURR_DB) != DB_OKAY) {
        return 1008;
    }
    return 0;
}

// Builds a versioned tree from the root down. An element is created before the version that names
// its oid, and a directory version before its children, because each child needs the parent's node
// id.
tbs_status_t make_tree(uint32_t vob) {
    const tbs_timeval_t time{5000, 5};
    // The same oid under which make_every_record creates its scope; the two numbers must stay
    // equal.
    const tbs_oid_t scope = oid(401);
    auto elem = [&](uint32_t n, vob_mtype_t kind, uint32_t* node) {
        const tbs_fstat_db_s f = fstat_of(kind == 2 ? TBS_FTYPE_DIR : TBS_FTYPE_REG);
        return kxa_db_create_vns_elem(vob, at(n), &time, &f, kind, 0, node);
    };
    // Kind 3 makes a directory and any other kind a regular file. The node id goes to the last
    // argument, for use as a parent or in the flag changes at the end.
    auto ver = [&](uint32_t parent, const char* name, uint32_t e, uint32_t v, vob_mtype_t kind, int64_t size,
                   const tbs_oid_t* sc, uint32_t* node) {
        const tbs_fstat_db_s f = fstat_of(kind == 3 ? TBS_FTYPE_DIR : TBS_FTYPE_REG, size);
        const tbs_oid_t eo = oid(e), vo = oid(v);
        return kxa_db_create_vns_ver(vob, parent, &vo, &eo, kind, &time, name, &f, sc, 5, 0, node, nullptr);
    };
    uint32_t n = 0, root = 0, src = 0, deep = 0, f6 = 0, f8 = 0, e6 = 0, lnk = 0, longname = 0;
    STEP(elem(601, 2, &n));
    const tbs_fstat_db_s rf = fstat_of(TBS_FTYPE_DIR);
    const tbs_oid_t re = oid(601), rv = oid(602);
    STEP(kxa_db_create_root_dir(vob, &rv, &re, &time, &rf, nullptr, 1, 0, &root));
    STEP(elem(611, 2, &n));
    STEP(ver(root, "src", 611, 612, 3, 0, &scope, &src));
    STEP(elem(621, 2, &n));
    STEP(ver(src, "deep", 621, 622, 3, 0, &scope, &deep));
    STEP(elem(631, 5, &e6));
    // The size is 4886718345, again beyond 32 bits.
    STEP(ver(deep, "file6.c", 631, 632, 6, 0x123456789LL, &scope, &f6));
    STEP(elem(641, 5, &n));
    // The one version made through ver without a scope.
    STEP(ver(src, "file8.bin", 641, 642, 8, 77, nullptr, &f8));
    STEP(elem(661, 5, &n));
    STEP(ver(deep, std::string(150, 'n').c_str(), 661, 662, 6, 3, &scope, &longname));
    // 13 is the length of the link text "src/file8.bin".
    const tbs_fstat_db_s lf = fstat_of(TBS_FTYPE_LNK, 13);
    const tbs_oid_t lo = oid(651);
    STEP(kxa_db_create_vns_slink(vob, root, &lo, &time, "link", "src/file8.bin", &lf, nullptr, 1, &lnk));
    const tbs_oid_t co = oid(633);
    // Takes the element's node, not the version's, which is why e6 is kept while the other element
    // ids land in n and are overwritten.
    STEP(kxa_db_elem_set_checkedout(vob, e6, &co, 1));
    STEP(kxa_db_ver_set_stale(vob, f8, 1));
    // A stale directory version that still holds names.
    STEP(kxa_db_ver_set_stale(vob, deep, 1));
    STEP(kxa_db_ver_set_readdir_done_only(src, kxa_addr_of(vob), 1));
    STEP(kxa_db_ver_set_validated(vob, deep, "file6.c", 0));
    return 0;
}

}  // namespace

// Runs everything in one in_write call, so the first failing step ends the whole build. ASSERT_EQ
// returns only from this function; a caller that must not go on has to check for a fatal failure
// itself.
void make_every_record() {
    const tbs_uuid_t vob_a = uuid_of(900), vob_b = uuid_of(901), view = uuid_of(902);
    const tbs_status_t st = in_write([&]() -> tbs_status_t {
        uint32_t a = 0, b = 0;
        STEP(kxa_db_create_def_scope());
        STEP(kxa_db_create_vns_view(&view, 7));
        // The path is 84 characters long; the second vob's name below comes to 262.
        STEP(kxa_db_create_lr_scope(at(401), 5, ("/vobs/a/" + std::string(70, 's') + "/scope").c_str()));
        STEP(kxa_db_vob_create(&vob_a, "host:/vobs/a", &a));
        STEP(kxa_db_vob_create(&vob_b, ("hostb:/vobs/" + std::string(250, 'b')).c_str(), &b));
        STEP(kxa_db_vob_set_setwork_flag(b, 1));
        STEP(make_private(a));
        STEP(make_crs(vob_a, vob_b));
        return make_tree(a);
    });
    ASSERT_EQ(st, 0);
}

// Describes the contents by identity rather than by record address or node id. Six record types
// list their oids or uuids, and the rest give just a count. A multiset keeps duplicates, so an
// object stored twice still shows up.
std::map<int, std::multiset<std::string>> census_by_oid() {
    std::map<int, std::multiset<std::string>> out;
    // Takes an untyped pointer so that oids and uuids share one formatter; the bytes of an oid are
    // read as a uuid. The result is copied into a string before buf goes away.
    auto text = [](const void* id) {
        char buf[TBS_UUID_STR_SIZE];
        return std::string(tbs_uuid_to_str(static_cast<const tbs_uuid_t*>(id), buf));
    };
    EXPECT_EQ(in_read([&]() -> tbs_status_t {
                  // Relies on the record types being numbered without gaps from DB_VOB.
                  for (int type = DB_VOB; type < DB_VOB + KXA_DB_RECORD_TYPES; ++type) {
                      long count = 0;
                      for (int rc = d_recfrst(type, &view_db_task, CURR_DB); rc == DB_OKAY;
                           rc = d_recnext(&view_db_task, CURR_DB)) {
                          // d_recread is given no buffer size, so each record type must fit in 512
                          // bytes. The alignment allows the casts to record structs below.
                          alignas(8) char rec[512] = {};
                          EXPECT_EQ(d_recread(rec, &view_db_task, CURR_DB), DB_OKAY);
                          switch (type) {
                          case DB_VOB: out[type].insert(text(&reinterpret_cast<db_vob*>(rec)->replica_uuid)); break;
                          case DB_INODE: out[type].insert(text(&reinterpret_cast<db_inode*>(rec)->inode_oid)); break;
                          case DB_DO: out[type].insert(text(&reinterpret_cast<db_do*>(rec)->do_oid)); break;
                          case VNS_DB_OBJ:
                              out[type].insert(text(&reinterpret_cast<vns_db_obj*>(rec)->vns_obj_oid));
                              break;
                          case LR_SCOPE: out[type].insert(text(&reinterpret_cast<lr_scope*>(rec)->lr_scope_oid)); break;
                          case VNS_VIEW:
                              out[type].insert(text(&reinterpret_cast<vns_view*>(rec)->vns_view_uuid));
                              break;
                          default: ++count; break;
                          }
                      }
                      // Three records of a counted type give the single entry "#3"; a type with no
                      // records gets no entry at all.
                      if (count != 0) {
                          out[type].insert("#" + std::to_string(count));
                      }
                  }
                  return 0;
              }),
              0);
    return out;
}

// Rewrites the first record of the type, in scan order, that change accepts. The callback edits a
// copy and returns true to have it written back; edits made before returning false are dropped. If
// no record is accepted, the 1002 makes the assertion fail, so a test cannot go on unaware that
// nothing was damaged.
void damage(int type, const std::function<bool(void*)>& change) {
    ASSERT_EQ(in_write([&]() -> tbs_status_t {
                  for (int rc = d_recfrst(type, &view_db_task, CURR_DB); rc == DB_OKAY;
                       rc = d_recnext(&view_db_task, CURR_DB)) {
                      alignas(8) char rec[512] = {};
                      EXPECT_EQ(d_recread(rec, &view_db_task, CURR_DB), DB_OKAY);
                      if (change(rec)) {
                          return d_recwrite(rec, &view_db_task, CURR_DB) == DB_OKAY ? 0 : 1008;
                      }
                  }
                  return 1002;
              }),
              0);
}

// Points the named entry at another node id and leaves its other fields alone. If several
// directories hold the same name, only the first entry found changes.
void damage_version_entry(const std::string& name, uint32_t node) {
    damage(DIR_VER_ENT, [&](void* rec) {
        auto* ent = static_cast<dir_ver_ent*>(rec);
        // The stored length sets the end of the name, so no terminating zero is needed.
        if (std::string(ent->dir_ver_ent_name, ent->dir_ver_ent_name_len) != name) {
            return false;
        }
        ent->dir_ver_ent_node_id = node;
        return true;
    });
}

// Reads parts from number 0 until one does not exist, so a gap in the numbering ends the result
// there. Line feeds inside counted fields do not split a line: in " 5:a\nb c" the count covers the
// line feed, and all 8 bytes are copied in one go.
std::vector<std::string> dump_lines(const std::string& dir) {
    std::vector<std::string> lines;
    for (int part = 0;; ++part) {
        const std::string path = dir + "/" + kxa_dump_part_name(part);
        if (!std::filesystem::exists(path)) {
            break;
        }
        const std::string bytes = kxadb_testing::read_file(path);
        std::string line;
        for (size_t i = 0; i < bytes.size();) {
            // A counted field: a blank, digits, ":" and that many bytes.
            if (bytes[i] == ' ' && i + 1 < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[i + 1]))) {
                size_t j = i + 1;
                size_t n = 0;
                while (j < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[j]))) {
                    n = n * 10 + size_t(bytes[j] - '0');
                    ++j;
                }
                // Without the colon, as in " 42 ", nothing has been consumed yet, and the blank
                // and digits are copied one by one as ordinary text.
                if (j < bytes.size() && bytes[j] == ':') {
                    // A count that runs past the end of the part is cut to what is there.
                    const size_t end = std::min(bytes.size(), j + 1 + n);
                    line.append(bytes, i, end - i);
                    i = end;
                    continue;
                }
            }
            if (bytes[i] == '\n') {
                lines.push_back(line);
                line.clear();
            } else {
                line.push_back(bytes[i]);
            }
            ++i;
        }
        // Keeps a last line that has no line feed. Since line is local to the part, text never
        // carries over into the next one.
        if (!line.empty()) {
            lines.push_back(line);
        }
    }
    return lines;
}

namespace {

// The build tree: the parent of the test programs' directory.
std::string build_dir() {
    char exe[4096];
    // readlink adds no terminating zero, so one byte is held back for it.
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) {
        return "";
    }
    exe[n] = '\0';
    // Strips the program name and then its directory: /b/tests/prog gives /b.
    return std::filesystem::path(exe).parent_path().parent_path().string();
}

}  // namespace

// Lowers the DB_SUB_DO count by one, so "#12" becomes "#11", and leaves the other types as they
// were. The census is taken by value, so the caller's copy is unchanged. It must hold a DB_SUB_DO
// entry, because the first element is read without a check.
std::map<int, std::multiset<std::string>> after_reload(std::map<int, std::multiset<std::string>> census) {
    auto& subs = census[DB_SUB_DO];
    const long n = std::stol(subs.begin()->substr(1));
    subs = {"#" + std::to_string(n - 1)};
    return census;
}

std::string build_bin_dir() { return build_dir() + "/bin"; }

std::string test_dumper_home() { return build_dir() + "/tests/dumper_home"; }

}  // namespace kxa_dump_testing
