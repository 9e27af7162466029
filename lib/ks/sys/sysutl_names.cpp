// System utilities: SIDs by name, names by SID, the process user's names and
// home directories.
#include <cerrno>
#include <cstring>
#include <mutex>

#include "lib/ks/cred/credutl.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/thread/ks_tls.h"
#include "lib/ks/thread/pfm.h"
#include "lib/ks/thread/stg.h"
#include "lib/ks/str/strutl.h"
#include "lib/ks/sys/sysutl.h"
#include "lib/ks/sys/sysutl_int.h"

namespace {

// Translates between names and SIDs by combining SID text parsing, the account lookups and one
// shared name formatter. Towards a SID, a text form is tried first and the account database
// second; towards a name, the SID's text form stands in when no name can be produced. The process
// user's names build on these translations and are kept as heap copies in the thread's block, each
// beside the SID or login name it was made for, so a change of effective user or group causes a
// new lookup.
constexpr const char* kSubsys = "ks/sysutl";
// sysutl_format_name can copy this many bytes whatever the length of the name, so each buffer
// passed to it must be at least this large.
constexpr size_t kNameBuf = 256;

// Positions in the module's message table, not the message numbers paired with them there.
enum { kMsgUnknownUser = 6, kMsgUnknownGroup = 7 };

// The per-thread texts are freed by our own clean-up when the thread ends.
void register_cleanup() {
    // The registration is needed once per process, while the functions that store texts run it on
    // each call.
    static std::once_flag once;
    std::call_once(once, [] { ks_tls_set_cleanup(KS_TLS_CLEANUP_SYSUTL, sysutl_tls_cleanup); });
}

// A SID text form accepted by credutl_str_to_sid; out is written only then.
bool parse_sid_text(const char* name, credutl_sid_t* out) {
    // A null name is left to the account lookup, which rejects it, so name_to_sid ends with
    // ENOENT.
    if (name == nullptr) return false;
    credutl_sid_t sid{};
    if (credutl_str_to_sid(name, &sid) != 0) return false;
    *out = sid;
    return true;
}

const char* short_name(const char* name) {
    const char* slash = strchr(name, '\\');
    return slash != nullptr ? slash + 1 : name;
}

// Names a SID into buf (kNameBuf bytes), for users or groups. 1 when a name
// was produced, 0 when the SID's text form stands in.
int sid_to_name(const credutl_sid_t* sid, int format, bool user, char* buf) {
    char sid_text[CREDUTL_SID_STR_SIZE];
    // These two kinds have no account entry, so their own text form is used as the name and counts
    // as found.
    if (sid->type == CREDUTL_SID_TYPE_NOBODY || sid->type == CREDUTL_SID_TYPE_DONTCARE) {
        sysutl_format_name(credutl_sid_to_str(sid, sid_text), nullptr, SYSUTL_NAME_QUALIFIED, buf);
        // The second pass reads and writes the same buffer, which sysutl_format_name allows.
        // Formats 1, 3 and 4 keep the text from the first pass.
        if (format >= SYSUTL_NAME_SHORT_PLUS && format <= SYSUTL_NAME_QUALIFIED_PLUS2)
            sysutl_format_name(buf, nullptr, format, buf);
        return 1;
    }
    sysutl_account_t entry;
    bool found = user ? sysutl_account_by_sid(sid, &entry) != 0 : sysutl_group_by_sid(sid, &entry) != 0;
    if (found) {
        if (imsg_should_trace(kSubsys, 4))
            imsg_print(IMSG_KIND_TRACE,
                       user ? "Fully-Qualified User Name: %s -> %s\n" : "Fully-Qualified Group Name: %s -> %s\n", -1,
                       credutl_sid_to_str(sid, sid_text), entry.name);
        // An entry can exist and still give no name, as when the full name of a group is asked
        // for; the SID's text form is then used.
        if (sysutl_format_name(entry.name, user ? entry.gecos : nullptr, format, buf)) return 1;
    }
    strutl_cpy_buf(buf, credutl_sid_to_str(sid, sid_text), kNameBuf);
    if (imsg_should_trace(kSubsys, 4))
        imsg_print(IMSG_KIND_TRACE, _sysutl_ks_msg_table_adr(), user ? kMsgUnknownUser : kMsgUnknownGroup, buf);
    return 0;
}

// Replaces *slot by a heap copy of text; false (slot unchanged) when the copy fails.
bool keep_copy(char** slot, const char* text) {
    // The copy is made before the old text is freed, so a failed allocation leaves the slot's
    // earlier text usable.
    char* copy = stg_strdup(text);
    if (copy == nullptr) return false;
    stg_free(*slot);
    *slot = copy;
    return true;
}

}  // namespace

int sysutl_format_name(const char* stored, const char* gecos, int format, char* buf) {
    const char* text = nullptr;
    switch (format) {
    case SYSUTL_NAME_SHORT:
    case SYSUTL_NAME_SHORT_PLUS: text = short_name(stored); break;
    case SYSUTL_NAME_QUALIFIED:
    case SYSUTL_NAME_QUALIFIED_PLUS:
    case SYSUTL_NAME_QUALIFIED_PLUS2: text = stored; break;
    case SYSUTL_NAME_CONTEXT: text = sysutl_name_type_context() == 2 ? short_name(stored) : stored; break;
    case SYSUTL_NAME_FULL: text = gecos; break;
    default: break;
    }
    // Reached by an unknown format, or by the full-name format when gecos is null.
    if (text == nullptr) return 0;
    // Working from a local copy lets buf and stored be the same memory, as in the second pass of
    // sid_to_name.
    char plain[kNameBuf];
    strutl_cpy_buf(plain, text, sizeof(plain));
    if (format == SYSUTL_NAME_SHORT_PLUS || format == SYSUTL_NAME_QUALIFIED_PLUS ||
        format == SYSUTL_NAME_QUALIFIED_PLUS2) {
        // Blanks become "+": one byte for one, so the result fits the buffer.
        static const char* const plus[] = {"+"};
        // The list holds one replacement for the one character searched for: "HOST\Ann Lee"
        // becomes "HOST\Ann+Lee".
        strutl_xlate_chars_to_strings(buf, plain, " ", plus);
    } else {
        memcpy(buf, plain, sizeof(plain));
    }
    return 1;
}

namespace {

// A SID text as it stands, else the named account's SID picked by `field`;
// an unknown name gives ENOENT and, unless quiet, message `msg`.
int name_to_sid(const char* name, int quiet, int (*lookup)(const char*, sysutl_account_t*), int msg,
                credutl_sid_t sysutl_account_t::*field, credutl_sid_t* out) {
    // The text form wins over an account whose name happens to look like a SID, and no lookup is
    // made for it.
    if (parse_sid_text(name, out)) return 0;
    sysutl_account_t entry;
    // The lookup and the field are chosen by the caller: user and primary group SIDs come from the
    // same account entry through different members.
    if (!lookup(name, &entry)) {
        if (quiet == 0) imsg_print(IMSG_KIND_ERROR, _sysutl_ks_msg_table_adr(), msg, name != nullptr ? name : "");
        return ENOENT;
    }
    *out = entry.*field;
    return 0;
}

}  // namespace

int sysutl_user_to_usid(const char* name, int quiet, credutl_sid_t* out) {
    return name_to_sid(name, quiet, sysutl_account_by_name, kMsgUnknownUser, &sysutl_account_t::sid, out);
}

int sysutl_user_to_gsid(const char* name, int quiet, credutl_sid_t* out) {
    return name_to_sid(name, quiet, sysutl_account_by_name, kMsgUnknownUser, &sysutl_account_t::group, out);
}

int sysutl_group_to_gsid(const char* name, int quiet, credutl_sid_t* out) {
    return name_to_sid(name, quiet, sysutl_group_by_name, kMsgUnknownGroup, &sysutl_account_t::sid, out);
}

credutl_sid_t* sysutl_myusid(credutl_sid_t* out) {
    sysutl_process_usid(out);
    return out;
}

credutl_sid_t* sysutl_mygsid(credutl_sid_t* out) {
    sysutl_process_gsid(out);
    return out;
}

const char* sysutl_usid_to_user(const credutl_sid_t* sid, int format, int* found) {
    // Users and groups have separate thread buffers, so a caller can hold one name of each at the
    // same time.
    char* buf = ks_tls_get()->sysutl_user_buf;
    int got = sid_to_name(sid, format, true, buf);
    if (found != nullptr) *found = got;
    return buf;
}

const char* sysutl_gsid_to_group(const credutl_sid_t* sid, int format, int* found) {
    char* buf = ks_tls_get()->sysutl_group_buf;
    int got = sid_to_name(sid, format, false, buf);
    if (found != nullptr) *found = got;
    return buf;
}

const char* sysutl_myloginname() {
    register_cleanup();
    ks_tls_block* block = ks_tls_get();
    credutl_sid_t usid;
    sysutl_process_usid(&usid);
    auto* made_for = reinterpret_cast<credutl_sid_t*>(block->sysutl_usid);
    // The cached name is used only while the effective user is the one it was made for; after a
    // change of user the name is looked up again.
    if (block->sysutl_login_name != nullptr && credutl_sid_eq(made_for, &usid)) return block->sysutl_login_name;
    const char* name = sysutl_usid_to_user(&usid, SYSUTL_NAME_SHORT, nullptr);
    if (!keep_copy(&block->sysutl_login_name, name)) return nullptr;
    // The SID is stored only after the new name is in place. If the copy fails, the old name and
    // its old SID still belong together.
    memcpy(block->sysutl_usid, &usid, sizeof(block->sysutl_usid));
    return block->sysutl_login_name;
}

const char* sysutl_mygroupname() {
    register_cleanup();
    ks_tls_block* block = ks_tls_get();
    credutl_sid_t gsid;
    sysutl_process_gsid(&gsid);
    auto* made_for = reinterpret_cast<credutl_sid_t*>(block->sysutl_gsid);
    if (block->sysutl_group_name != nullptr && credutl_sid_eq(made_for, &gsid)) return block->sysutl_group_name;
    const char* name = sysutl_gsid_to_group(&gsid, SYSUTL_NAME_SHORT, nullptr);
    // As for the login name, the stored SID changes only once the copy has succeeded.
    if (!keep_copy(&block->sysutl_group_name, name)) return nullptr;
    memcpy(block->sysutl_gsid, &gsid, sizeof(block->sysutl_gsid));
    return block->sysutl_group_name;
}

const char* sysutl_myfullname() {
    const char* login = sysutl_myloginname();
    if (login == nullptr) return nullptr;
    ks_tls_block* block = ks_tls_get();
    // The key is a private copy of the login name, because sysutl_myloginname may free its own
    // text when the user changes.
    if (block->sysutl_full_name != nullptr && block->sysutl_full_name_login != nullptr &&
        strcmp(block->sysutl_full_name_login, login) == 0)
        return block->sysutl_full_name;
    sysutl_account_t entry;
    bool found = sysutl_account_by_name(login, &entry) != 0;
    // An account without gecos text falls back to the login name, as does a login name that is
    // really a SID's text form and matches no account.
    const char* full = found && entry.gecos[0] != '\0' ? entry.gecos : login;
    char* full_copy = stg_strdup(full);
    char* login_copy = stg_strdup(login);
    // Both copies must exist before the block is touched; if either fails, the earlier pair stays
    // as it was.
    if (full_copy == nullptr || login_copy == nullptr) {
        stg_free(full_copy);
        stg_free(login_copy);
        return nullptr;
    }
    // Both texts change together: a raise must not find one of them freed.
    pfm_inhibit();
    stg_free(block->sysutl_full_name);
    stg_free(block->sysutl_full_name_login);
    block->sysutl_full_name = full_copy;
    block->sysutl_full_name_login = login_copy;
    pfm_enable();
    return full_copy;
}

const char* sysutl_user_to_fullname(const char* name) {
    // Per thread, until the thread's next call.
    static thread_local char gecos[sizeof(sysutl_account_t::gecos)];
    sysutl_account_t entry;
    if (!sysutl_account_by_name(name, &entry)) return nullptr;
    // The entry is a local variable, so the text moves to thread storage before it is returned. An
    // account with no gecos text gives an empty string, not null.
    memcpy(gecos, entry.gecos, sizeof(gecos));
    return gecos;
}

int sysutl_get_homedir(const char* name, size_t size, char* buf) {
    sysutl_account_t entry;
    if (!sysutl_account_by_name(name, &entry)) return 0;
    // The identity "nobody" counts as found but has an empty home directory, so a result of 1 does
    // not promise a usable path.
    strutl_cpy_buf(buf, entry.home, size);
    return 1;
}

void sysutl_tls_cleanup(ks_tls_block* block) {
    if (block == nullptr) return;
    stg_free(block->sysutl_full_name_login);
    stg_free(block->sysutl_full_name);
    stg_free(block->sysutl_group_name);
    stg_free(block->sysutl_login_name);
    // Cleared pointers make a second run on the same block harmless, and make a later name request
    // build its text anew.
    block->sysutl_full_name_login = nullptr;
    block->sysutl_full_name = nullptr;
    block->sysutl_group_name = nullptr;
    block->sysutl_login_name = nullptr;
}
