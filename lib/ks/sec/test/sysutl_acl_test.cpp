// POSIX-style access-control lists over Windows descriptors.
#include "lib/ks/sec/sysutl_acl.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "lib/ks/sec/server_id_nt.h"
#include "lib/ks/sec/test/server_id_nt_util.h"
#include "lib/nt/ntacct.h"
#include "platform/sid.h"
#include "testing/message_capture.h"

using namespace storage_testing;

namespace {

// Builds access-control lists in memory, writes some of them to files below a temporary storage
// directory, and checks what reading, comparing, printing and access checks make of them. Acl
// turns Entry values into library calls and owns the resulting list; entries_of walks a list back
// into Seen values for comparison. The ptr of an entry handle is a list node whose data is the
// nt_aclent_t itself, which the tests use to see raw masks and to plant values directly. Handles
// obtained for entries, permission sets and read-back lists are released with sysutl_acl_free.
struct Entry {
    uint32_t tag;
    credutl_sid_t sid;  // NOBODY for OTHER
    uint32_t perms;     // SYSUTL_ACL_READ | ...
};

// An ACL built from entries; freed with the object.
struct Acl {
    sysutl_acl_handle_t* h = nullptr;
    // EXPECT, because the ASSERT macros return from the function and cannot be used in a
    // constructor.
    Acl() { EXPECT_EQ(sysutl_acl_init(0, &h), 0); }
    explicit Acl(std::initializer_list<Entry> entries) : Acl() {
        for (const Entry& e : entries) add(e);
    }
    ~Acl() { sysutl_acl_free(&h); }
    Acl(const Acl&) = delete;
    Acl& operator=(const Acl&) = delete;
    // A failed ASSERT leaves only this function, so the test goes on with an incomplete list. The
    // tag decides whether a qualifier is set at all: OTHER and MASK take none, which is why the
    // tests pass {} for them.
    void add(const Entry& e) {
        sysutl_acl_handle_t* entry = nullptr;
        ASSERT_EQ(sysutl_acl_create_entry(&h, &entry), 0);
        ASSERT_EQ(sysutl_acl_set_tag_type(entry, e.tag), 0);
        if (e.tag != SYSUTL_ACL_OTHER && e.tag != SYSUTL_ACL_MASK) {
            ASSERT_EQ(sysutl_acl_set_qualifier(entry, &e.sid), 0);
        }
        sysutl_acl_handle_t* permset = nullptr;
        ASSERT_EQ(sysutl_acl_get_permset(entry, &permset), 0);
        ASSERT_EQ(sysutl_acl_clear_perms(permset), 0);
        ASSERT_EQ(sysutl_acl_add_perm(permset, e.perms), 0);
        sysutl_acl_free(&permset);
        sysutl_acl_free(&entry);
    }
};

// What the library holds for an entry: mask is a Windows access mask, not SYSUTL_ACL_ bits, so
// READ with EXECUTE shows up as 0x1200A9.
struct Seen {
    uint32_t tag;
    credutl_sid_t sid;
    uint32_t mask;
};

std::vector<Seen> entries_of(sysutl_acl_handle_t* acl) {
    std::vector<Seen> out;
    sysutl_acl_handle_t* e = nullptr;
    // The position is kept with the list, not in e: FIRST rewinds it and NEXT advances it. The end
    // is a return of 0 with a null entry, so an empty list gives an empty vector; a nonzero return
    // also stops the loop, without failing the test.
    for (int rc = sysutl_acl_get_entry(acl, SYSUTL_ACL_FIRST_ENTRY, &e); rc == 0 && e != nullptr;
         rc = sysutl_acl_get_entry(acl, SYSUTL_ACL_NEXT_ENTRY, &e)) {
        Seen s{};
        EXPECT_EQ(sysutl_acl_get_tag_type(e, &s.tag), 0);
        EXPECT_EQ(sysutl_acl_get_qualifier(e, &s.sid), 0);
        s.mask = static_cast<nt_aclent_t*>(static_cast<llist_d_node*>(e->ptr)->data)->permset;
        out.push_back(s);
        sysutl_acl_free(&e);
    }
    return out;
}

class SysutlAcl : public testing::Test {
protected:
    // env_ is constructed before this runs, with its default product group adm; a machine without
    // that group skips the test.
    void SetUp() override {
        if (gid_of("adm") < 0) GTEST_SKIP() << "no group adm";
        me_ = user_id(geteuid());
    }
    StorageEnv env_;
    credutl_sid_t me_{};
};

TEST_F(SysutlAcl, OtherSharesEveryoneUntilGivenAQualifier) {
    Acl acl;
    sysutl_acl_handle_t* entry = nullptr;
    ASSERT_EQ(sysutl_acl_create_entry(&acl.h, &entry), 0);
    auto* ent = static_cast<nt_aclent_t*>(static_cast<llist_d_node*>(entry->ptr)->data);
    PSID everyone = nt_get_well_known_sid(NT_WKSID_EVERYONE);
    ASSERT_EQ(sysutl_acl_set_tag_type(entry, SYSUTL_ACL_OTHER), 0);
    // Pointers are compared, not SID contents: the entry refers to the shared well-known SID
    // itself, so a later qualifier must get storage of its own.
    EXPECT_EQ(ent->qualifier, everyone);
    const credutl_sid_t sid = user_id(1000);
    ASSERT_EQ(sysutl_acl_set_qualifier(entry, &sid), 0);
    EXPECT_NE(ent->qualifier, everyone);
    EXPECT_TRUE(IsValidSid(everyone));  // the shared SID was not written over
    ASSERT_EQ(sysutl_acl_set_tag_type(entry, SYSUTL_ACL_OTHER), 0);
    EXPECT_EQ(ent->qualifier, everyone);
    credutl_sid_t got{};
    // Everyone is stored, yet the caller is told NOBODY for an OTHER entry.
    ASSERT_EQ(sysutl_acl_get_qualifier(entry, &got), 0);
    EXPECT_TRUE(credutl_sid_eq(&got, &CREDUTL_SID_NOBODY));
    // Foreign kinds and tags are refused.
    credutl_sid_t unix_id{};
    credutl_unix_uid_to_sid(5, &unix_id);
    EXPECT_EQ(sysutl_acl_set_qualifier(entry, &unix_id), 22);
    EXPECT_EQ(sysutl_acl_set_tag_type(entry, 3), 22);
    sysutl_acl_free(&entry);
}

TEST_F(SysutlAcl, EntryWalkAndDeletion) {
    Acl acl{{SYSUTL_ACL_USER_OBJ, me_, 6}, {SYSUTL_ACL_GROUP_OBJ, group_id(4), 4}, {SYSUTL_ACL_OTHER, {}, 4}};
    EXPECT_EQ(entries_of(acl.h).size(), 3u);
    sysutl_acl_handle_t* e = nullptr;
    ASSERT_EQ(sysutl_acl_get_entry(acl.h, SYSUTL_ACL_FIRST_ENTRY, &e), 0);
    sysutl_acl_free(&e);  // each call gives a new handle of the caller's
    ASSERT_EQ(sysutl_acl_get_entry(acl.h, SYSUTL_ACL_NEXT_ENTRY, &e), 0);
    sysutl_acl_handle_t* second = e;
    e = nullptr;
    // Removes the GROUP_OBJ entry, on which the walk stands, so the next step must reach OTHER.
    // The caller's handle outlives the entry and is still freed.
    ASSERT_EQ(sysutl_acl_delete_entry(acl.h, second), 0);
    sysutl_acl_free(&second);
    // The walk goes on after a deleted entry.
    ASSERT_EQ(sysutl_acl_get_entry(acl.h, SYSUTL_ACL_NEXT_ENTRY, &e), 0);
    ASSERT_NE(e, nullptr);
    uint32_t tag = 0;
    EXPECT_EQ(sysutl_acl_get_tag_type(e, &tag), 0);
    EXPECT_EQ(tag, SYSUTL_ACL_OTHER);
    sysutl_acl_free(&e);
    // Past the last entry: 0 and no entry.
    ASSERT_EQ(sysutl_acl_get_entry(acl.h, SYSUTL_ACL_NEXT_ENTRY, &e), 0);
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(sysutl_acl_get_entry(acl.h, 7, &e), 22);
    EXPECT_EQ(entries_of(acl.h).size(), 2u);
    Acl empty;
    ASSERT_EQ(sysutl_acl_get_entry(empty.h, SYSUTL_ACL_FIRST_ENTRY, &e), 0);
    EXPECT_EQ(e, nullptr);
}

TEST_F(SysutlAcl, Permissions) {
    Acl acl{{SYSUTL_ACL_USER_OBJ, me_, SYSUTL_ACL_READ | SYSUTL_ACL_EXECUTE}};
    sysutl_acl_handle_t* e = nullptr;
    ASSERT_EQ(sysutl_acl_get_entry(acl.h, SYSUTL_ACL_FIRST_ENTRY, &e), 0);
    sysutl_acl_handle_t* p = nullptr;
    ASSERT_EQ(sysutl_acl_get_permset(e, &p), 0);
    // READ alone is 0x120089, as the text output in WrittenAndReadBack shows; EXECUTE adds 0x20.
    EXPECT_EQ(*static_cast<uint32_t*>(p->ptr), 0x1200A9u);
    int present = -1;
    for (auto [perm, want] : {std::pair{SYSUTL_ACL_READ, 1}, {SYSUTL_ACL_WRITE, 0}, {SYSUTL_ACL_EXECUTE, 1}}) {
        ASSERT_EQ(sysutl_acl_check_perm(p, perm, &present), 0);
        EXPECT_EQ(present, want) << perm;
    }
    EXPECT_EQ(sysutl_acl_check_perm(p, 3, &present), 22);
    // The loop ended with present at 1, so a 0 here shows that a refused permission value still
    // resets the output.
    EXPECT_EQ(present, 0);
    EXPECT_EQ(sysutl_acl_delete_perm(p, SYSUTL_ACL_READ), 40);
    EXPECT_EQ(sysutl_acl_from_text("u::rw-", nullptr), 40);
    EXPECT_EQ(sysutl_acl_calc_mask(&acl.h), 0);
    sysutl_acl_free(&p);
    sysutl_acl_free(&e);
}

TEST_F(SysutlAcl, WrittenAndReadBack) {
    const credutl_sid_t pg_member = group_id(static_cast<gid_t>(gid_of("adm")));
    const credutl_sid_t other_user = user_id(1);
    Acl acl{{SYSUTL_ACL_USER_OBJ, me_, SYSUTL_ACL_READ | SYSUTL_ACL_WRITE},
            {SYSUTL_ACL_USER, other_user, SYSUTL_ACL_READ},
            {SYSUTL_ACL_MASK, {}, SYSUTL_ACL_READ},
            {SYSUTL_ACL_GROUP_OBJ, pg_member, SYSUTL_ACL_READ},
            {SYSUTL_ACL_OTHER, {}, SYSUTL_ACL_READ}};
    int valid = 0;
    ASSERT_EQ(sysutl_acl_valid(acl.h, &valid), 0);
    EXPECT_EQ(valid, 1);
    const std::string path = env_ / "acl";
    Ids ids{me_, pg_member};
    orvel_testing::MessageCapture capture;
    ASSERT_EQ(server_create_fsobj_acl(path.c_str(), ids.get(), 0, acl.h, 0), 0);
    EXPECT_EQ(server_create_fsobj_acl(path.c_str(), ids.get(), 0, acl.h, 0), EEXIST);
    EXPECT_EQ(capture.text(), "");

    sysutl_acl_handle_t* back = nullptr;
    ASSERT_EQ(sysutl_acl_get_file(path.c_str(), SYSUTL_ACL_TYPE_ACCESS, &back), 0);
    const std::vector<Seen> seen = entries_of(back);
    // Reverse order of the DACL: other, group, the second user, then the owner.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].tag, SYSUTL_ACL_OTHER);
    EXPECT_EQ(seen[1].tag, SYSUTL_ACL_GROUP_OBJ);
    EXPECT_TRUE(credutl_sid_eq(&seen[1].sid, &pg_member));
    EXPECT_EQ(seen[2].tag, SYSUTL_ACL_USER);
    EXPECT_TRUE(credutl_sid_eq(&seen[2].sid, &other_user));
    EXPECT_EQ(seen[3].tag, SYSUTL_ACL_USER_OBJ);
    EXPECT_TRUE(credutl_sid_eq(&seen[3].sid, &me_));
    // The owner entry was given DELETE, WRITE_DAC and WRITE_OWNER.
    EXPECT_EQ(seen[3].mask, 0x13019Fu | 0xD0000u);
    int equal = 0;
    ASSERT_EQ(sysutl_acl_eq(acl.h, back, &equal), 0);
    EXPECT_EQ(equal, 1);

    char* text = nullptr;
    size_t length = 0;
    ASSERT_EQ(sysutl_acl_to_text(back, &length, &text), 0);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(strlen(text), length);
    // Copied because the library's text is freed before the searches, by the same call that frees
    // handles; it also clears the pointer.
    const std::string t = text;
    sysutl_acl_free(&text);
    EXPECT_EQ(text, nullptr);
    EXPECT_NE(t.find("Everyone:(00120089)\tOTHER\r\n"), std::string::npos) << t;
    EXPECT_NE(t.find(":(001f019f)\tUSER_OBJ\r\n"), std::string::npos) << t;
    EXPECT_NE(t.find("DELETE\r\n"), std::string::npos) << t;
    sysutl_acl_free(&back);

    // Access through the entries.
    credutl_sid_credentials_t other{};
    other.user = other_user;
    other.group = group_id(4242);
    int granted = -1;
    // User 1 matches its own USER entry and OTHER, both READ only, so the request made with 0 is
    // turned down and the one made with 1 is granted.
    ASSERT_EQ(server_check_fsobj_access_acl(path.c_str(), &other, 0, &granted), 0);
    EXPECT_EQ(granted, 0);
    ASSERT_EQ(server_check_fsobj_access_acl(path.c_str(), &other, 1, &granted), 0);
    EXPECT_EQ(granted, 1);
    // Comparison against the ACL it was given, and against another one.
    int ok = 0;
    char* report = nullptr;
    ASSERT_EQ(server_check_fsobj_protections_acl(path.c_str(), ids.get(), -1, acl.h, &ok, &report), 0);
    EXPECT_EQ(ok, 1) << (report ? report : "");
    Acl different{{SYSUTL_ACL_USER_OBJ, me_, SYSUTL_ACL_READ}, {SYSUTL_ACL_OTHER, {}, 0}};
    ASSERT_EQ(server_check_fsobj_protections_acl(path.c_str(), ids.get(), -1, different.h, &ok, &report), 0);
    EXPECT_EQ(ok, 0);
    ASSERT_NE(report, nullptr);
    EXPECT_NE(std::string(report).find("Expected protections:\n"), std::string::npos);
    EXPECT_NE(std::string(report).find("Actual protections:\n"), std::string::npos);
    free(report);

    // The in-place edit of that layout: owner loses write, other gains nothing new.
    Ids keep{CREDUTL_SID_DONTCARE, CREDUTL_SID_DONTCARE};
    ASSERT_EQ(server_protect_fsobj_acl(path.c_str(), keep.get(), 0200, 0, 1, nullptr), 0);
    ASSERT_EQ(sysutl_acl_get_file(path.c_str(), SYSUTL_ACL_TYPE_ACCESS, &back), 0);
    // The owner is the last entry read back. Its mask was 0x1F019F, which contains all of 0x116;
    // after the edit none of those bits may remain.
    EXPECT_EQ(entries_of(back).back().mask & 0x116u, 0u);
    sysutl_acl_free(&back);
}

TEST_F(SysutlAcl, OtherLayoutsAreNotRead) {
    const std::string path = env_ / "plain";
    Ids ids{me_, group_id(4242)};
    ASSERT_EQ(server_create_fsobj(path.c_str(), ids.get(), 0644, 0), 0);
    sysutl_acl_handle_t* back = nullptr;
    // The protection layout does not begin with the Network deny and the
    // product group.
    EXPECT_EQ(sysutl_acl_get_file(path.c_str(), SYSUTL_ACL_TYPE_ACCESS, &back), 1336);
    EXPECT_EQ(back, nullptr);

    // Fewer than six entries.
    Acl small{{SYSUTL_ACL_USER_OBJ, me_, SYSUTL_ACL_READ}, {SYSUTL_ACL_OTHER, {}, SYSUTL_ACL_READ}};
    const std::string s = env_ / "small";
    // Two entries, with the Network deny and the product group in front, come to four.
    ASSERT_EQ(sysutl_acl_set_nt_sd(s.c_str(), 0, small.h), 0);
    EXPECT_EQ(sysutl_acl_get_file(s.c_str(), SYSUTL_ACL_TYPE_ACCESS, &back), 1336);

    // Everyone before the end.
    Acl early{{SYSUTL_ACL_USER_OBJ, me_, 4},
              {SYSUTL_ACL_OTHER, {}, 4},
              {SYSUTL_ACL_OTHER, {}, 4},
              {SYSUTL_ACL_GROUP_OBJ, group_id(4), 4}};
    const std::string e = env_ / "early";
    // Four entries and the two leading ones make six, so the count passes and the refusal comes
    // from the first OTHER.
    ASSERT_EQ(sysutl_acl_set_nt_sd(e.c_str(), 0, early.h), 0);
    // OTHER entries are written last; the first of the two is not the last entry.
    ASSERT_EQ(sysutl_acl_get_file(e.c_str(), SYSUTL_ACL_TYPE_ACCESS, &back), 1336);
    // A missing object.
    EXPECT_EQ(sysutl_acl_get_file((env_ / "none").c_str(), 0, &back), 2);
    EXPECT_EQ(sysutl_acl_set_file((env_ / "none").c_str(), 0, small.h), 2);
    // A wrong tag fails the conversion.
    Acl wrong{{SYSUTL_ACL_USER_OBJ, me_, 4}};
    sysutl_acl_handle_t* entry = nullptr;
    ASSERT_EQ(sysutl_acl_get_entry(wrong.h, SYSUTL_ACL_FIRST_ENTRY, &entry), 0);
    // Written straight into the entry, past the checks of sysutl_acl_set_tag_type, so that the
    // conversion itself meets the bad tag.
    static_cast<nt_aclent_t*>(static_cast<llist_d_node*>(entry->ptr)->data)->tag = 64;
    sysutl_acl_free(&entry);
    int valid = 1;
    EXPECT_NE(sysutl_acl_valid(wrong.h, &valid), 0);
    EXPECT_EQ(valid, 0);
}

TEST_F(SysutlAcl, EqualityIgnoresOrderAndExtraObjEntries) {
    const credutl_sid_t a = user_id(1001), b = user_id(1002);
    Acl x{{SYSUTL_ACL_USER_OBJ, me_, 6}, {SYSUTL_ACL_USER, a, 4}, {SYSUTL_ACL_USER, b, 4}, {SYSUTL_ACL_OTHER, {}, 4}};
    // Holds the same owner, USER and OTHER entries as x in another order, plus a second USER_OBJ
    // and a MASK, so a list of six equals one of four.
    Acl y{{SYSUTL_ACL_OTHER, {}, 4},     {SYSUTL_ACL_USER, b, 4},     {SYSUTL_ACL_USER, a, 4},
          {SYSUTL_ACL_USER_OBJ, me_, 6}, {SYSUTL_ACL_USER_OBJ, a, 1}, {SYSUTL_ACL_MASK, {}, 7}};
    int equal = 0;
    ASSERT_EQ(sysutl_acl_eq(x.h, y.h, &equal), 0);
    EXPECT_EQ(equal, 1);
    Acl z{{SYSUTL_ACL_USER_OBJ, me_, 6}, {SYSUTL_ACL_USER, a, 6}, {SYSUTL_ACL_USER, b, 4}, {SYSUTL_ACL_OTHER, {}, 4}};
    ASSERT_EQ(sysutl_acl_eq(x.h, z.h, &equal), 0);
    EXPECT_EQ(equal, 0);
    // The entry for b is missing here: unlike an extra USER_OBJ or MASK, an absent USER entry
    // makes the lists differ.
    Acl shorter{{SYSUTL_ACL_USER_OBJ, me_, 6}, {SYSUTL_ACL_USER, a, 4}, {SYSUTL_ACL_OTHER, {}, 4}};
    ASSERT_EQ(sysutl_acl_eq(x.h, shorter.h, &equal), 0);
    EXPECT_EQ(equal, 0);
    // Null lists are accepted: two are equal, one against a real list is not, and both calls
    // return 0.
    ASSERT_EQ(sysutl_acl_eq(nullptr, nullptr, &equal), 0);
    EXPECT_EQ(equal, 1);
    ASSERT_EQ(sysutl_acl_eq(x.h, nullptr, &equal), 0);
    EXPECT_EQ(equal, 0);
}

TEST_F(SysutlAcl, FullAccessPrintsOneLine) {
    Acl acl{{SYSUTL_ACL_USER_OBJ, me_, 0}};
    sysutl_acl_handle_t* e = nullptr;
    ASSERT_EQ(sysutl_acl_get_entry(acl.h, SYSUTL_ACL_FIRST_ENTRY, &e), 0);
    // The mask is set directly, as the list was built with permissions 0. This value prints as F
    // with no lines of single rights after it, whereas 0x1F019F in WrittenAndReadBack also lists
    // DELETE.
    static_cast<nt_aclent_t*>(static_cast<llist_d_node*>(e->ptr)->data)->permset = 0x1F01FF;
    sysutl_acl_free(&e);
    char* text = nullptr;
    ASSERT_EQ(sysutl_acl_to_text(acl.h, nullptr, &text), 0);
    char domain[256];
    ASSERT_TRUE(sid_account_domain_name(domain, sizeof(domain)));
    char name[256];
    uint8_t sid[68];
    credutl_sid_to_nt_sid(&me_, sizeof(sid), sid);
    DWORD name_size = sizeof(name), domain_size = sizeof(domain);
    SID_NAME_USE use;
    ASSERT_TRUE(LookupAccountSidA(nullptr, sid, name, &name_size, domain, &domain_size, &use));
    EXPECT_EQ(std::string(text), std::string(domain) + "\\" + name + ":(001f01ff)F\tUSER_OBJ\r\n");
    sysutl_acl_free(&text);
}

TEST_F(SysutlAcl, ModifyPermsGivesOwnerAndGroupRead) {
    Acl acl{{SYSUTL_ACL_USER_OBJ, me_, SYSUTL_ACL_WRITE},
            {SYSUTL_ACL_GROUP_OBJ, group_id(4), 0},
            {SYSUTL_ACL_OTHER, {}, SYSUTL_ACL_READ}};
    // 0002 would take write from other, which has only read, and 0440 adds read for owner and
    // group.
    ASSERT_EQ(sysutl_acl_modify_perms(&acl.h, 0002, 0440), 0);
    // This list was never written to a file, so it is in the order it was built, not the reversed
    // order of a read-back.
    const std::vector<Seen> seen = entries_of(acl.h);
    ASSERT_EQ(seen.size(), 3u);
    // All bits of 0x10116 must be set for write, while one bit of 0x89 is enough for the read
    // checks.
    EXPECT_EQ(seen[0].mask & 0x10116u, 0x10116u);  // the owner keeps write
    EXPECT_NE(seen[0].mask & 0x89u, 0u);           // and gains read
    EXPECT_NE(seen[1].mask & 0x89u, 0u);
    EXPECT_NE(seen[2].mask & 0x89u, 0u);  // other's read untouched
}

}  // namespace
