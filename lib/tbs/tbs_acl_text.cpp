// Text forms of ACLs: identity kinds, identities and permission sets in both
// directions, printing, and ACL files read line by line.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib/ks/msg/imsg.h"
#include "lib/ks/msg/imsg_list.h"
#include "lib/ks/str/strutl.h"
#include "lib/ks/str/strutl_cvt.h"
#include "lib/ks/sys/sysutl.h"
#include "lib/ks/thread/pfm.h"
#include "lib/ks/thread/stg.h"
#include "lib/tbs/tbs_acl.h"
#include "lib/tbs/tbs_acl_int.h"
#include "lib/tbs/tbs_int.h"

using namespace tbs_acl_int;

// Gives the status of a read loop that has ended. fgets returns null at the end of the file and on
// a read error alike, so the stream's error flag has to tell them apart, and the stream must still
// be open. A failure already in st wins and is passed on without a message.
tbs_status_t tbs_acl_int::read_end_status(FILE* f, const char* path, tbs_status_t st) {
    if (st != TBS_ST_OK || !std::ferror(f)) return st;
    // Saved before imsg_print, which may change errno. EIO fills in when errno is zero, so that
    // there is an error to report and to convert.
    const int err = errno != 0 ? errno : EIO;
    imsg_print(IMSG_KIND_ERROR, _tbs_cmsg_tbs_msg_table_adr(), TBS_CMSG_READ_FILE, path, std::strerror(err));
    return tbs_errno2status(err);
}

namespace {

// Indexed by tbs_acl_id_kind_t, so the order must follow the enum, with Role last. The first name
// is for display only: kind_from_name does not search it.
constexpr const char* kKindNames[] = {"<id-kind-none>", "User",       "Group",       "Domain",
                                      "Everyone",       "Owner-User", "Owner-Group", "Role"};

// The names every table ends with. SpecificOther, StandardOther, Reserved and GenericOther
// together cover all 32 bits without overlap, so a bit that has no name of its own still falls
// under one of them.
constexpr tbs_acl_perm_name_t kStandardNames[] = {
    {"SpecificOther", 0x0780FFFF}, {"Delete", 0x00010000},   {"AclRead", 0x00020000},      {"AclWrite", 0x00040000},
    {"StandardOther", 0x007F0000}, {"Reserved", 0x08000000}, {"Full", 0x10000000},         {"Execute", 0x20000000},
    {"Read", 0x80000000},          {"Change", 0x40000000},   {"GenericOther", 0xF0000000},
};
// Must hold TBS_ACL_MAX_CALLER_PERM_NAMES plus the 11 standard names; 64 leaves 53 places for the
// caller's.
constexpr int kMaxCombined = 64;

// The four generic bits. expand_generic replaces them by the map's values before a set is stored,
// and tbs_acl_utl_perm_set_to_str puts them back for display.
constexpr uint32_t kGenericRead = 0x80000000, kGenericChange = 0x40000000, kGenericExecute = 0x20000000,
                   kGenericFull = 0x10000000;

// The caller's names followed by the standard ones; count is cut to the
// table's room.
struct combined_table {
    // Each item borrows its name pointer, so the caller's names must outlive the table.
    strutl_flag_item_t items[kMaxCombined];
    int count = 0;
    combined_table(const tbs_acl_perm_name_t* names, int n) {
        // This cut is what keeps the fill within items; the loops below do not check the room
        // again.
        if (n > TBS_ACL_MAX_CALLER_PERM_NAMES) n = TBS_ACL_MAX_CALLER_PERM_NAMES;
        // The caller's names go in first. A lookup takes the first match, so a caller's name hides
        // a standard one of the same text.
        for (int i = 0; i < n && names != nullptr; ++i) items[count++] = {names[i].name, names[i].bits};
        for (const tbs_acl_perm_name_t& s : kStandardNames) items[count++] = {s.name, s.bits};
    }
};

// A newline does not count as blank, so chop_newline has to run before strip if blanks in front of
// the newline are to go as well.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Strips blanks and tabs at both ends in place; returns the start.
char* strip(char* s) {
    while (is_blank(*s)) ++s;
    // Measured from the new start: a text of nothing but blanks is already empty here, and the
    // loop does not run.
    size_t n = std::strlen(s);
    while (n > 0 && is_blank(s[n - 1])) s[--n] = '\0';
    return s;
}

// fgets keeps the newline, but the last line of a file may have none, so its absence is no error.
void chop_newline(char* s) {
    const size_t n = std::strlen(s);
    if (n > 0 && s[n - 1] == '\n') s[n - 1] = '\0';
}

// Formats into a 1024-byte buffer, then into the caller's: 0, or 1084 cut to fit.
tbs_status_t put_text(const char* kind_name, const char* qual, uint32_t size, char* buf) {
    char tmp[kMaxText + 1];
    // A null kind_name asks for the qualifier alone; otherwise the colon is written even before an
    // empty qualifier, as in "Everyone:", which split_id_text reads back as the same kind.
    if (kind_name != nullptr)
        std::snprintf(tmp, sizeof tmp, "%s:%s", kind_name, qual);
    else
        std::snprintf(tmp, sizeof tmp, "%s", qual);
    // The size test comes first, so a buffer of size zero is not written to.
    if (size == 0 || strutl_cpy_buf(buf, tmp, size)) {
        imsg_print(IMSG_KIND_ERROR, _tbs_cmsg_tbs_msg_table_adr(), TBS_CMSG_STRING_TOO_SMALL);
        return TBS_ST_ENAMETOOLONG;
    }
    return TBS_ST_OK;
}

// Lets identities with null strings be printed, since %s must not be given a null pointer.
const char* or_empty(const char* t) { return t != nullptr ? t : ""; }

// Writes the part after the colon for an identity in name form. A user with domain DOM and name
// joe gives "DOM\joe"; without a domain it gives "\joe", so the separator is there in either case.
tbs_status_t name_qual(const tbs_acl_id_t* id, char* qual, size_t size) {
    switch (id->kind) {
    case TBS_ACL_ID_KIND_USER:
    case TBS_ACL_ID_KIND_GROUP:
        std::snprintf(qual, size, "%s\\%s", or_empty(id->domain), or_empty(id->name));
        return TBS_ST_OK;
    case TBS_ACL_ID_KIND_DOMAIN: std::snprintf(qual, size, "%s", or_empty(id->domain)); return TBS_ST_OK;
    case TBS_ACL_ID_KIND_EVERYONE:
    case TBS_ACL_ID_KIND_OWNER_USER:
    case TBS_ACL_ID_KIND_OWNER_GROUP: qual[0] = '\0'; return TBS_ST_OK;
    case TBS_ACL_ID_KIND_ROLE: std::snprintf(qual, size, "%s", or_empty(id->name)); return TBS_ST_OK;
    // Refusing other kinds here also guards the callers, which index kKindNames with the kind once
    // this has succeeded.
    default:
        imsg_print(IMSG_KIND_ERROR, _tbs_acl_tbs_msg_table_adr(), TBS_ACL_MSG_UNRECOGNIZED_KIND,
                   static_cast<int>(id->kind));
        return TBS_ST_EINVAL;
    }
}

// The counterpart of name_qual for identities that hold a SID: the account name is looked up
// instead of being put together from domain and name. There is no Domain case, just as
// kind_from_name refuses that kind for the SID form.
tbs_status_t sid_qual(const tbs_sid_acl_id_t* id, char* qual, size_t size) {
    switch (id->kind) {
    case TBS_ACL_ID_KIND_USER:
    case TBS_ACL_ID_KIND_GROUP: {
        const char* name = id->kind == TBS_ACL_ID_KIND_USER ? sysutl_usid_to_user(&id->sid, 2, nullptr)
                                                            : sysutl_gsid_to_group(&id->sid, 2, nullptr);
        // A SID without an account name is an error. Printing an empty qualifier instead would
        // give a text that no longer identifies the entry.
        if (name == nullptr || name[0] == '\0') {
            imsg_print(IMSG_KIND_ERROR, _tbs_acl_tbs_msg_table_adr(), TBS_ACL_MSG_NO_ACCOUNT,
                       sysutl_usid_to_user(&id->sid, 1, nullptr));
            return TBS_ST_ERR;
        }
        std::snprintf(qual, size, "%s", name);
        return TBS_ST_OK;
    }
    case TBS_ACL_ID_KIND_EVERYONE:
    case TBS_ACL_ID_KIND_OWNER_USER:
    case TBS_ACL_ID_KIND_OWNER_GROUP: qual[0] = '\0'; return TBS_ST_OK;
    case TBS_ACL_ID_KIND_ROLE: std::snprintf(qual, size, "%s", or_empty(id->name)); return TBS_ST_OK;
    default:
        imsg_print(IMSG_KIND_ERROR, _tbs_acl_tbs_msg_table_adr(), TBS_ACL_MSG_UNRECOGNIZED_KIND,
                   static_cast<int>(id->kind));
        return TBS_ST_EINVAL;
    }
}

// The kind of a kind name; 1072 after message 1.
tbs_status_t kind_from_name(const char* text, bool name_form, tbs_acl_id_kind_t* kind) {
    // The none kind is left out, so its display name is not accepted as input.
    static const tbs_acl_id_kind_t order[] = {
        TBS_ACL_ID_KIND_USER,   TBS_ACL_ID_KIND_GROUP,    TBS_ACL_ID_KIND_OWNER_USER, TBS_ACL_ID_KIND_OWNER_GROUP,
        TBS_ACL_ID_KIND_DOMAIN, TBS_ACL_ID_KIND_EVERYONE, TBS_ACL_ID_KIND_ROLE};
    for (tbs_acl_id_kind_t k : order) {
        // Domain identities exist in the name form only; in the SID form the word is reported as
        // an unrecognized kind.
        if (k == TBS_ACL_ID_KIND_DOMAIN && !name_form) continue;
        if (strutl_stricoll(text, kKindNames[k]) == 0) {
            *kind = k;
            return TBS_ST_OK;
        }
    }
    imsg_print(IMSG_KIND_ERROR, _tbs_acl_tbs_msg_table_adr(), TBS_ACL_MSG_UNRECOGNIZED_KIND_STR, text);
    return TBS_ST_EINVAL;
}

// Splits "kind:qualifier" into tmp (kMaxText + 1 bytes): the kind text and the
// qualifier (empty without ':'). 1001 for a text too long to take whole.
tbs_status_t split_id_text(const char* text, char* tmp, char** qual) {
    // A null text is read as an empty one, which then fails in kind_from_name because it matches
    // no kind.
    if (text == nullptr) text = "";
    // This check makes the strcpy below fit: at most kMaxText characters and the terminator go
    // into tmp.
    if (std::strlen(text) > kMaxText) return TBS_ST_ERR;
    std::strcpy(tmp, text);
    // Only the first colon splits, so a qualifier may contain further ones. "User:DOM\joe" gives
    // "User" and "DOM\joe". The qualifier points into tmp and lives no longer than it.
    char* colon = std::strchr(tmp, ':');
    if (colon != nullptr) {
        *colon = '\0';
        *qual = colon + 1;
    } else {
        *qual = tmp + std::strlen(tmp);
    }
    return TBS_ST_OK;
}

// Splits qual at its first '/' or '\': the part before and the part after
// (null when there is no separator).
char* split_qual(char* qual) {
    // Both separators are accepted, so "DOM/joe" and "DOM\joe" mean the same. Without one, the
    // whole text stays in the first part.
    char* sep = std::strpbrk(qual, "/\\");
    if (sep == nullptr) return nullptr;
    *sep = '\0';
    return sep + 1;
}

// Replaces each generic bit in the set by the rights the map gives for it. With map->read
// 0x00020001, a set of 0x80000000 becomes 0x00020001. A right whose map value is zero simply loses
// its bit.
void expand_generic(tbs_acl_permission_set_t* set, const tbs_acl_generic_map_t* map) {
    const struct {
        uint32_t bit;
        uint32_t value;
    } rights[] = {{kGenericFull, map->full},
                  {kGenericChange, map->change},
                  {kGenericRead, map->read},
                  {kGenericExecute, map->execute}};
    for (const auto& r : rights) {
        // The generic bit is cleared before the value is merged in, and the next right is tested
        // on the result.
        if (*set & r.bit) *set = (*set & ~r.bit) | r.value;
    }
}

// Applies the comma-separated names of text to *set (add or remove).
tbs_status_t apply_perm_text(const char* text, const combined_table& table, const tbs_acl_generic_map_t* map, bool add,
                             tbs_acl_permission_set_t* set) {
    // An empty list is valid and leaves the set as it was, generic bits included.
    if (text == nullptr || text[0] == '\0') return TBS_ST_OK;
    char buf[kMaxText + 1];
    // The names are cut apart in a copy because the commas are overwritten with terminators.
    strutl_cpy_buf(buf, text, sizeof buf);
    // Both sides are compared as expanded bits. If the set still held a generic bit, removing one
    // of the rights it stands for would clear nothing.
    expand_generic(set, map);
    char* item = buf;
    while (item != nullptr) {
        char* comma = std::strchr(item, ',');
        if (comma != nullptr) *comma = '\0';
        // Empty items are skipped, so "Read,,Change" and a trailing comma are accepted. Blanks are
        // not stripped here and count as part of a name.
        if (item[0] != '\0') {
            int found = -1;
            for (int i = 0; i < table.count && found < 0; ++i) {
                if (strutl_stricoll(item, table.items[i].name) == 0) found = i;
            }
            // Names before the unknown one have already been applied to *set, so callers work on a
            // local set and hand it on only after success.
            if (found < 0) {
                imsg_print(IMSG_KIND_ERROR, _tbs_acl_tbs_msg_table_adr(), TBS_ACL_MSG_UNRECOGNIZED_PERM, item);
                return TBS_ST_EINVAL;
            }
            tbs_acl_permission_set_t bits = table.items[found].flag;
            // A name may cover several generic bits: GenericOther, 0xF0000000, expands to the
            // union of the map's full, change, read and execute values.
            expand_generic(&bits, map);
            if (add)
                *set |= bits;
            else
                *set &= ~bits;
        }
        item = comma != nullptr ? comma + 1 : nullptr;
    }
    return TBS_ST_OK;
}

// Frees the right's name and its list of names, then resets the child so that no stale pointer or
// count remains. The count is needed to free the list and must still match it here.
void free_child(tbs_acl_generic_child_t* child) {
    stg_free(child->name);
    strutl_free_str_array(child->names, static_cast<int>(child->count));
    *child = tbs_acl_generic_child_t{};
}

// Splits a stripped ACL line into identity and permission texts (in place);
// false for a syntax error.
bool split_line(char* line, char** id_text, char** perm_text) {
    // The last blank separates the two texts, so an identity may contain blanks: "Role:my team
    // Read,Change" splits into "Role:my team" and "Read,Change". For the same reason the
    // permission list itself must not contain any.
    char* last = nullptr;
    for (char* p = line; *p != '\0'; ++p) {
        if (is_blank(*p)) last = p;
    }
    // A line without a blank has only one of the two parts. The line must come in stripped, or a
    // trailing blank would be taken as the separator and leave the permissions empty.
    if (last == nullptr) return false;
    *last = '\0';
    *perm_text = last + 1;
    *id_text = strip(line);
    return (*id_text)[0] != '\0';
}

// Steps of one ACL file line after it was stripped (the name form).
tbs_status_t parse_name_line(char* line, int line_no, const combined_table& table, const tbs_acl_perm_name_t* names,
                             int count, const tbs_acl_generic_map_t* map, tbs_acl_h_t acl, tbs_acl_id_t* id) {
    char *id_text, *perm_text;
    // The texts point into line, which is changed by the split; the messages below therefore show
    // the separated parts and not the whole line.
    if (!split_line(line, &id_text, &perm_text)) {
        imsg_print(IMSG_KIND_ERROR, _tbs_acl_tbs_msg_table_adr(), TBS_ACL_MSG_SYNTAX, line_no);
        imsg_print(IMSG_KIND_ERROR, _tbs_acl_tbs_msg_table_adr(), TBS_ACL_MSG_ENTRY_FORM);
        return TBS_ST_ERR;
    }
    (void)table;
    // The strings read into id belong to the caller's structure. parse_file frees them after each
    // line, whatever the status, so nothing is released on the error paths here.
    tbs_status_t st = tbs_acl_utl_id_from_str(id_text, id);
    if (st != TBS_ST_OK) {
        imsg_print(IMSG_KIND_ERROR, _tbs_acl_tbs_msg_table_adr(), TBS_ACL_MSG_PARSE_ID, id_text, line_no);
        return st;
    }
    tbs_acl_permission_set_t perms = 0;
    st = tbs_acl_utl_perm_set_from_str(perm_text, names, count, map, &perms);
    if (st != TBS_ST_OK) {
        imsg_print(IMSG_KIND_ERROR, _tbs_acl_tbs_msg_table_adr(), TBS_ACL_MSG_PARSE_PERMS, perm_text, line_no,
                   tbs_strerror(st));
        return st;
    }
    // Reached only when both texts were understood, so a faulty line does not touch the ACL.
    st = tbs_acl_set_entry(acl, id, perms);
    if (st != TBS_ST_OK)
        imsg_print(IMSG_KIND_ERROR, _tbs_acl_tbs_msg_table_adr(), TBS_ACL_MSG_SET_ENTRY, line_no, tbs_strerror(st));
    return st;
}

// What a raise passing through a file parse must release.
struct parse_state {
    // The file and the ACL are set before the cleanup is armed, so the raise branch can rely on
    // both.
    FILE* file;
    tbs_acl_h_t acl;
    tbs_acl_id_t id;
};

// Reads the file's lines into acl; plain C data only between arming and
// release, as a raise unwinds with longjmp.
tbs_status_t parse_file(const char* path, const tbs_acl_perm_name_t* names, int count, const tbs_acl_generic_map_t* map,
                        bool sid_form, tbs_acl_h_t* out) {
    // Volatile because the values are read after a longjmp, when ordinary locals changed since the
    // setjmp would be indeterminate. Zeroed so that id is empty if a raise comes before the first
    // entry.
    volatile parse_state s{};
    tbs_acl_h_t made;
    // The ACL is made before the file is opened, so each failure from here on has to free it.
    tbs_status_t st = sid_form ? tbs_sid_acl_create(&made) : tbs_acl_create(&made);
    if (st != TBS_ST_OK) {
        imsg_print(IMSG_KIND_ERROR, _tbs_cmsg_tbs_msg_table_adr(), TBS_CMSG_OP_FAILED,
                   sid_form ? "tbs_sid_acl_create" : "tbs_acl_create", tbs_strerror(st));
        return st;
    }
    s.acl = made;
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) {
        // Saved at once, since printing the message and freeing the ACL may both change errno.
        const int err = errno;
        imsg_print(IMSG_KIND_ERROR, _tbs_cmsg_tbs_msg_table_adr(), TBS_CMSG_OPEN_FILE, path, std::strerror(err));
        tbs_acl_free(&made);
        return tbs_errno2status(err);
    }
    s.file = f;
    cl_rec rec{};
    // Zero when the cleanup is armed; control comes back here with the raised value if something
    // below raises. The branch releases what the parse holds and then raises the same value again,
    // so the caller still sees it.
    if (const int raised = PFM_CLEANUP_START(&rec, 0)) {
        std::fclose(s.file);
        tbs_acl_h_t partial = s.acl;
        tbs_acl_free(&partial);
        tbs_acl_free_id(const_cast<tbs_acl_id_t*>(&s.id));
        // The record lives in this stack frame, so it has to be released before the raise leaves
        // the function.
        pfm_cleanup_reset(&rec);
        pfm_cleanup_rls(&rec);
        pfm_raise(raised);
    }
    const combined_table table(names, count);
    char line[kMaxText + 1];
    int line_no = 0;
    // The status is tested before the next read, so the first faulty line ends the loop and
    // line_no stays at its number.
    while (st == TBS_ST_OK && std::fgets(line, sizeof line, f) != nullptr) {
        ++line_no;
        char* text = line;
        if (sid_form) {
            // Stripped only to find the comment sign, which may therefore be indented. The newline
            // is still there; tbs_sid_acl_utl_parse_str removes it and strips again, and it also
            // passes over empty lines.
            text = strip(line);
            if (text[0] == '#') continue;
            st = tbs_sid_acl_utl_parse_str(text, line_no, names, count, map, made);
            continue;
        }
        // Tested before stripping: in the name form a comment has its sign in the first column.
        if (text[0] == '#') continue;
        chop_newline(text);
        text = strip(text);
        if (text[0] == '\0') continue;
        // Kept in s so that a raise in the middle frees what was read.
        auto* id = const_cast<tbs_acl_id_t*>(&s.id);
        st = parse_name_line(text, line_no, table, names, count, map, made, id);
        // Freed after each line, also after a failed one, because the next line reuses the same
        // structure.
        tbs_acl_free_id(id);
    }
    // Called while the file is still open, as fclose would take the error flag with it.
    st = read_end_status(f, path, st);
    // Disarmed before fclose and before the ACL is freed or handed over. A raise after that point
    // would otherwise release them a second time.
    pfm_cleanup_rls(&rec);
    std::fclose(f);
    if (st != TBS_ST_OK) {
        tbs_acl_free(&made);
        return st;
    }
    *out = made;
    // *out is set only on this path; after a failure the caller has nothing to free.
    return TBS_ST_OK;
}

}  // namespace

// Never null. Known kinds give constant texts; another value gives a message in a static buffer,
// which holds only until the next such call.
const char* tbs_acl_utl_id_kind_to_str(tbs_acl_id_kind_t kind) {
    if (kind >= 0 && kind <= TBS_ACL_ID_KIND_ROLE) return kKindNames[kind];
    static char other[72];
    tbs_format_msg(other, sizeof other, _tbs_acl_tbs_msg_table_adr(), TBS_ACL_MSG_UNRECOGNIZED_KIND,
                   static_cast<int>(kind));
    return other;
}

// Gives the qualifier without the kind, such as "DOM\joe". A text too long for buf yields
// TBS_ST_ENAMETOOLONG.
tbs_status_t tbs_acl_utl_id_qual_to_str(const tbs_acl_id_t* id, uint32_t size, char* buf) {
    char qual[kMaxText + 1];
    const tbs_status_t st = name_qual(id, qual, sizeof qual);
    return st != TBS_ST_OK ? st : put_text(nullptr, qual, size, buf);
}

tbs_status_t tbs_acl_utl_id_to_str(const tbs_acl_id_t* id, uint32_t size, char* buf) {
    char qual[kMaxText + 1];
    const tbs_status_t st = name_qual(id, qual, sizeof qual);
    // name_qual has refused kinds outside the table, so the index is in range.
    return st != TBS_ST_OK ? st : put_text(kKindNames[id->kind], qual, size, buf);
}

tbs_status_t tbs_sid_acl_utl_id_qual_to_str(const tbs_sid_acl_id_t* id, uint32_t size, char* buf) {
    char qual[kMaxText + 1];
    const tbs_status_t st = sid_qual(id, qual, sizeof qual);
    return st != TBS_ST_OK ? st : put_text(nullptr, qual, size, buf);
}

tbs_status_t tbs_sid_acl_utl_id_to_str(const tbs_sid_acl_id_t* id, uint32_t size, char* buf) {
    char qual[kMaxText + 1];
    const tbs_status_t st = sid_qual(id, qual, sizeof qual);
    // As in the name form, the kind is used as an index only after sid_qual has accepted it.
    return st != TBS_ST_OK ? st : put_text(kKindNames[id->kind], qual, size, buf);
}

// The reverse of tbs_acl_utl_id_to_str. The result is cleared first, so after a failure it is
// empty and can be handed to tbs_acl_free_id. On success both strings are set, if only to empty
// texts.
tbs_status_t tbs_acl_utl_id_from_str(const char* text, tbs_acl_id_t* id) {
    *id = tbs_acl_id_t{};
    char tmp[kMaxText + 1];
    char* qual;
    tbs_status_t st = split_id_text(text, tmp, &qual);
    if (st != TBS_ST_OK) return st;
    tbs_acl_id_kind_t kind;
    if ((st = kind_from_name(tmp, true, &kind)) != TBS_ST_OK) return st;
    // "User:DOM\joe" gives domain DOM and name joe. Without a separator, as in "User:joe", the
    // text counts as the domain and the name is empty.
    char* after = split_qual(qual);
    const char* domain = qual;
    const char* name = after != nullptr ? after : "";
    // A role has no domain, so its qualifier moves to the name, where name_qual looks for it.
    if (kind == TBS_ACL_ID_KIND_ROLE) {
        domain = "";
        name = qual;
    }
    // Built apart and assigned at the end, so that running out of memory halfway does not leave
    // the caller a half-filled identity.
    tbs_acl_id_t made{kind, nullptr, nullptr};
    if (!dup_text(domain, &made.domain) || !dup_text(name, &made.name)) {
        tbs_acl_free_id(&made);
        return TBS_ST_ENOMEM;
    }
    *id = made;
    return TBS_ST_OK;
}

tbs_status_t tbs_sid_acl_utl_id_from_str(const char* text, tbs_sid_acl_id_t* id) {
    *id = tbs_sid_acl_id_t{};
    char tmp[kMaxText + 1];
    char* qual;
    tbs_status_t st = split_id_text(text, tmp, &qual);
    if (st != TBS_ST_OK) return st;
    if ((st = kind_from_name(tmp, false, &id->kind)) != TBS_ST_OK) return st;
    char* after = split_qual(qual);
    // A role is known by its name alone: no SID is looked up, and sid and domain stay as cleared.
    if (id->kind == TBS_ACL_ID_KIND_ROLE) {
        if (!dup_text(qual, &id->name)) return TBS_ST_ENOMEM;
        return TBS_ST_OK;
    }
    // The value for kinds without an account of their own, such as Everyone and the owners; users
    // and groups get theirs from the lookup below.
    id->sid = CREDUTL_SID_NOBODY;
    if (!dup_text("", &id->domain) || !dup_text("", &id->name)) {
        tbs_sid_acl_free_id(id);
        return TBS_ST_ENOMEM;
    }
    if (id->kind == TBS_ACL_ID_KIND_USER || id->kind == TBS_ACL_ID_KIND_GROUP) {
        const char* name = after != nullptr ? after : "";
        st = id->kind == TBS_ACL_ID_KIND_USER ? tbs_acl_user_to_usid(qual, name, &id->sid)
                                              : tbs_acl_group_to_gsid(qual, name, &id->sid);
        // The identity keeps its strings after a failed lookup, so the caller has to free it on
        // this error too, as tbs_sid_acl_utl_parse_str does.
        if (st != TBS_ST_OK) {
            imsg_print(IMSG_KIND_ERROR, _tbs_acl_tbs_msg_table_adr(), TBS_ACL_MSG_UNKNOWN_ID, qual, "\\", name);
            return st;
        }
    }
    return TBS_ST_OK;
}

// Shortens the set to generic names where it can, the reverse of expand_generic, and then lists
// the names separated by commas. The callers here use the returned text at once and do not free
// it.
const char* tbs_acl_utl_perm_set_to_str(tbs_acl_permission_set_t perms, const tbs_acl_perm_name_t* names, int count,
                                        const tbs_acl_generic_map_t* map) {
    const struct {
        uint32_t value;
        uint32_t bit;
    } rights[] = {{map->full, kGenericFull},
                  {map->change, kGenericChange},
                  {map->read, kGenericRead},
                  {map->execute, kGenericExecute}};
    // Full is tried first because a match takes its bits out of the set. With full 0x7, change 0x3
    // and read 0x1, a set of 0x7 becomes the Full bit alone, and 0x5 becomes the Read bit with 0x4
    // left over.
    for (const auto& r : rights) {
        // A zero value would match any set and add a right that nobody has, so it is skipped.
        if (r.value != 0 && (perms & r.value) == r.value) perms = (perms & ~r.value) | r.bit;
    }
    const combined_table table(names, count);
    return strutl_flags_to_str(perms, ",", table.items, table.count);
}

// *perms is written only on success. A null or empty text succeeds with an empty set.
tbs_status_t tbs_acl_utl_perm_set_from_str(const char* text, const tbs_acl_perm_name_t* names, int count,
                                           const tbs_acl_generic_map_t* map, tbs_acl_permission_set_t* perms) {
    const combined_table table(names, count);
    tbs_acl_permission_set_t set = 0;
    const tbs_status_t st = apply_perm_text(text, table, map, true, &set);
    if (st == TBS_ST_OK) *perms = set;
    return st;
}

tbs_status_t tbs_acl_utl_perm_set_from_combined_strings(const char* added, const char* removed,
                                                        const tbs_acl_perm_name_t* names, int count,
                                                        const tbs_acl_generic_map_t* map,
                                                        tbs_acl_permission_set_t* perms) {
    *perms = 0;
    const combined_table table(names, count);
    tbs_acl_permission_set_t set = 0;
    tbs_status_t st = apply_perm_text(added, table, map, true, &set);
    // Removal comes second, so a right named in both texts ends up removed. With change 0x3 and
    // read 0x1, adding "Change" and removing "Read" leaves 0x2.
    if (st == TBS_ST_OK) st = apply_perm_text(removed, table, map, false, &set);
    if (st == TBS_ST_OK) *perms = set;
    return st;
}

// Lists, for each generic right in the map, the names of the permissions it consists of. The
// result is released with tbs_acl_free_generic_child_map.
tbs_status_t tbs_acl_utl_get_generic_child_map(const tbs_acl_perm_name_t* names, int count,
                                               const tbs_acl_generic_map_t* map, tbs_acl_generic_child_map_t* out) {
    *out = tbs_acl_generic_child_map_t{};
    const combined_table table(names, count);
    const struct {
        tbs_acl_generic_child_t* child;
        const char* name;
        uint32_t value;
    } rights[] = {{&out->full, "Full", map->full},
                  {&out->change, "Change", map->change},
                  {&out->read, "Read", map->read},
                  {&out->execute, "Execute", map->execute}};
    for (const auto& r : rights) {
        // A right the map does not define stays an empty child with a null name, which callers
        // have to expect.
        if (r.value == 0) continue;
        r.child->name = stg_strdup(r.name);
        // Lack of memory is reported and leaves this right empty, while the others are still
        // filled. The status stays TBS_ST_OK, so a missing right shows only in the child itself.
        if (r.child->name == nullptr) {
            no_memory();
            continue;
        }
        char** list = nullptr;
        int n = 0;
        if (strutl_flags_to_str_list(r.value, table.items, table.count, &list, &n) != 0) {
            no_memory();
            // The name was already allocated; freeing the child takes it back, so a child is
            // either complete or empty.
            free_child(r.child);
            continue;
        }
        r.child->names = list;
        r.child->count = static_cast<uint32_t>(n);
    }
    return TBS_ST_OK;
}

void tbs_acl_free_generic_child_map(tbs_acl_generic_child_map_t* map) {
    free_child(&map->read);
    free_child(&map->change);
    free_child(&map->execute);
    free_child(&map->full);
}

tbs_status_t tbs_acl_utl_print(tbs_acl_h_t acl, const tbs_acl_perm_name_t* names, int count,
                               const tbs_acl_generic_map_t* map) {
    // An empty ACL gets a message of its own, so that the output differs from no output at all.
    if (acl->count == 0) {
        imsg_print(IMSG_KIND_INFO, _tbs_acl_tbs_msg_table_adr(), TBS_ACL_MSG_EMPTY_ACL);
        return TBS_ST_OK;
    }
    char text[kMaxText + 1];
    for (uint32_t i = 0; i < acl->count; ++i) {
        // An identity that cannot be written ends the printing; the entries before it have already
        // been shown.
        const tbs_status_t st = tbs_acl_utl_id_to_str(&acl->entries[i].id, sizeof text, text);
        if (st != TBS_ST_OK) return st;
        imsg_print(IMSG_KIND_INFO, _tbs_acl_tbs_msg_table_adr(), TBS_ACL_MSG_ENTRY_LINE, text,
                   tbs_acl_utl_perm_set_to_str(acl->entries[i].perms, names, count, map));
    }
    return TBS_ST_OK;
}

// The same lines as tbs_acl_utl_print, collected in a list. An empty ACL adds nothing here, and
// after an error the lines added so far stay in the list.
tbs_status_t tbs_acl_to_imsg_list(tbs_acl_h_t acl, const tbs_acl_perm_name_t* names, int count,
                                  const tbs_acl_generic_map_t* map, imsg_list_t* list) {
    char text[kMaxText + 1];
    for (uint32_t i = 0; i < acl->count; ++i) {
        const tbs_status_t st = tbs_acl_utl_id_to_str(&acl->entries[i].id, sizeof text, text);
        if (st != TBS_ST_OK) return st;
        imsg_list_add_msg(list, _tbs_acl_tbs_msg_table_adr(), TBS_ACL_MSG_ENTRY_LINE, text,
                          tbs_acl_utl_perm_set_to_str(acl->entries[i].perms, names, count, map));
    }
    return TBS_ST_OK;
}

tbs_status_t tbs_sid_acl_utl_print_genl(tbs_sid_acl_h_t acl, const tbs_acl_perm_name_t* names, int count,
                                        const tbs_acl_generic_map_t* map, int indent) {
    // The entries are read from the cooked form only; an ACL without it is an error and not an
    // empty ACL.
    if (acl->cooked == nullptr) return TBS_ST_ERR;
    if (acl->cooked->count == 0) {
        imsg_print(IMSG_KIND_INFO, _tbs_acl_tbs_msg_table_adr(), TBS_ACL_MSG_EMPTY_SID_ACL);
        return TBS_ST_OK;
    }
    char text[kMaxText + 1];
    for (uint32_t i = 0; i < acl->cooked->count; ++i) {
        const tbs_acl_cooked_ent_t& e = acl->cooked->entries[i];
        const tbs_status_t st = tbs_sid_acl_utl_id_to_str(&e.id, sizeof text, text);
        if (st != TBS_ST_OK) return st;
        // The indent is a message of its own, sent before each entry; the message for an empty ACL
        // gets none.
        imsg_print(IMSG_KIND_INFO, _tbs_acl_tbs_msg_table_adr(), TBS_ACL_MSG_INDENT, indent, "");
        imsg_print(IMSG_KIND_INFO, _tbs_acl_tbs_msg_table_adr(), TBS_ACL_MSG_SID_ENTRY_LINE, text,
                   tbs_acl_utl_perm_set_to_str(e.perms, names, count, map));
    }
    return TBS_ST_OK;
}

tbs_status_t tbs_sid_acl_utl_print(tbs_sid_acl_h_t acl, const tbs_acl_perm_name_t* names, int count,
                                   const tbs_acl_generic_map_t* map) {
    // Four is the indent when the caller does not choose one.
    return tbs_sid_acl_utl_print_genl(acl, names, count, map, 4);
}

tbs_status_t tbs_sid_acl_utl_print_indent(tbs_sid_acl_h_t acl, const tbs_acl_perm_name_t* names, int count,
                                          const tbs_acl_generic_map_t* map, int indent) {
    return tbs_sid_acl_utl_print_genl(acl, names, count, map, indent);
}

tbs_status_t tbs_sid_acl_to_imsg_list(tbs_sid_acl_h_t acl, const tbs_acl_perm_name_t* names, int count,
                                      const tbs_acl_generic_map_t* map, imsg_list_t* list) {
    // Only a missing cooked form is refused; one without entries adds nothing and succeeds.
    if (acl->cooked == nullptr) return TBS_ST_ERR;
    char text[kMaxText + 1];
    for (uint32_t i = 0; i < acl->cooked->count; ++i) {
        const tbs_acl_cooked_ent_t& e = acl->cooked->entries[i];
        const tbs_status_t st = tbs_sid_acl_utl_id_to_str(&e.id, sizeof text, text);
        if (st != TBS_ST_OK) return st;
        imsg_list_add_msg(list, _tbs_acl_tbs_msg_table_adr(), TBS_ACL_MSG_ENTRY_LINE, text,
                          tbs_acl_utl_perm_set_to_str(e.perms, names, count, map));
    }
    return TBS_ST_OK;
}

tbs_status_t tbs_sid_acl_utl_output(FILE* stream, tbs_sid_acl_h_t acl, const tbs_acl_perm_name_t* names, int count,
                                    const tbs_acl_generic_map_t* map) {
    if (acl->cooked == nullptr) return TBS_ST_ERR;
    char text[kMaxText + 1];
    for (uint32_t i = 0; i < acl->cooked->count; ++i) {
        const tbs_acl_cooked_ent_t& e = acl->cooked->entries[i];
        const tbs_status_t st = tbs_sid_acl_utl_id_to_str(&e.id, sizeof text, text);
        if (st != TBS_ST_OK) return st;
        // Identity, one blank, then the permissions separated by commas: the shape that split_line
        // takes apart at the last blank.
        std::fprintf(stream, "%s %s\n", text, tbs_acl_utl_perm_set_to_str(e.perms, names, count, map));
    }
    return TBS_ST_OK;
}

tbs_status_t tbs_acl_utl_parse(const char* path, const tbs_acl_perm_name_t* names, int count,
                               const tbs_acl_generic_map_t* map, tbs_acl_h_t* acl) {
    // The flag selects the name form: identities stay as domain and name, and no account is looked
    // up while reading.
    return parse_file(path, names, count, map, false, acl);
}

tbs_status_t tbs_sid_acl_utl_parse(const char* path, const tbs_acl_perm_name_t* names, int count,
                                   const tbs_acl_generic_map_t* map, tbs_sid_acl_h_t* acl) {
    // Each identity is turned into a SID while reading, so an account unknown to this system makes
    // the whole file fail.
    return parse_file(path, names, count, map, true, acl);
}

// Adds the entry of one line to acl. The line number serves only the messages. Comment lines are
// not recognized here; parse_file drops them before the call.
tbs_status_t tbs_sid_acl_utl_parse_str(const char* line, int line_number, const tbs_acl_perm_name_t* names, int count,
                                       const tbs_acl_generic_map_t* map, tbs_sid_acl_h_t acl) {
    char buf[kMaxText + 1];
    // A copy is needed because chopping, stripping and splitting all write into the text, while
    // line is const.
    strutl_cpy_buf(buf, line != nullptr ? line : "", sizeof buf);
    chop_newline(buf);
    char* text = strip(buf);
    if (text[0] == '\0') return TBS_ST_OK;
    char *id_text, *perm_text;
    if (!split_line(text, &id_text, &perm_text)) {
        imsg_print(IMSG_KIND_ERROR, _tbs_acl_tbs_msg_table_adr(), TBS_ACL_MSG_SYNTAX, line_number);
        imsg_print(IMSG_KIND_ERROR, _tbs_acl_tbs_msg_table_adr(), TBS_ACL_MSG_ENTRY_FORM);
        return TBS_ST_ERR;
    }
    tbs_sid_acl_id_t id{};
    tbs_status_t st = tbs_sid_acl_utl_id_from_str(id_text, &id);
    if (st != TBS_ST_OK) {
        imsg_print(IMSG_KIND_ERROR, _tbs_acl_tbs_msg_table_adr(), TBS_ACL_MSG_PARSE_ID, id_text, line_number);
        // Needed although the conversion failed: a user or group whose lookup fails still holds
        // its allocated strings.
        tbs_sid_acl_free_id(&id);
        return st;
    }
    tbs_acl_permission_set_t perms = 0;
    st = tbs_acl_utl_perm_set_from_str(perm_text, names, count, map, &perms);
    if (st != TBS_ST_OK) {
        imsg_print(IMSG_KIND_ERROR, _tbs_acl_tbs_msg_table_adr(), TBS_ACL_MSG_PARSE_PERMS, perm_text, line_number,
                   tbs_strerror(st));
    } else {
        // A failure here does not return at once, so that the identity is freed below on each
        // path.
        st = tbs_sid_acl_set_entry(acl, &id, perms);
        if (st != TBS_ST_OK)
            imsg_print(IMSG_KIND_ERROR, _tbs_acl_tbs_msg_table_adr(), TBS_ACL_MSG_SET_ENTRY, line_number,
                       tbs_strerror(st));
    }
    tbs_sid_acl_free_id(&id);
    return st;
}
