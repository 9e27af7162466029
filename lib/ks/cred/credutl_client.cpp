// Client credentials: callers of RPC requests, string credentials, names.
#include "lib/ks/cred/credutl_client.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/ks/cred/ntcreds.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/str/strutl.h"
#include "lib/ks/str/strutl_cvt.h"
#include "lib/ks/thread/ks_tls.h"
#include "lib/ks/thread/pfm.h"
#include "lib/nt/ntacct.h"
#include "lib/nt/ntlookup.h"

namespace {

constexpr const char* kUnknown = "<unknown>";
// This text has two uses: dup_text writes it for an identity without a name, and
// credutl_remove_well_known_groups compares looked-up group names with it. Changing it changes
// both.
constexpr const char* kNobody = "nobody";
constexpr const char* kMachnameTooLong = "<credutl authunix machname too long>";
constexpr size_t kDomainBufSize = 64;
enum { MSG_MACHNAME_TOO_LONG = 7 };

// Installed by a static initializer of a library above, which may run
// before this file's: constinit, so that no later construction clears it.
constinit std::atomic<const credutl_rpc_seam_t*> g_rpc_seam{nullptr};

// A size of 0 means the caller does not want this text, and out is then not touched.
void put_text(char* out, size_t size, const char* text) {
    if (size > 0) strutl_cpy_buf(out, text, size);
}

// The first len bytes of text into out, cut to size.
void put_prefix(char* out, size_t size, const char* text, size_t len) {
    if (size == 0) return;
    // One byte is kept for the terminator: with size 4 and len 5, len becomes 3 and out[3] is the
    // end of the text.
    if (len >= size) len = size - 1;
    memcpy(out, text, len);
    out[len] = '\0';
}

// Brings a group count into 0..32 before it is used as a loop bound, since a record's ngroups may
// hold any value: -3 gives 0 and 40 gives 32.
int bounded_count(int32_t n) { return n < 0 ? 0 : n > CREDUTL_MAX_GROUPS ? CREDUTL_MAX_GROUPS : n; }

void nobody_credentials(credutl_sid_credentials_t* out) {
    credutl_init_sid_credentials(&CREDUTL_SID_NOBODY, &CREDUTL_SID_NOBODY, 0, nullptr, out);
}

// This computer's host name into out (CREDUTL_NAME_BUF_SIZE bytes); false
// when it cannot be had.
bool this_host_name(char* out) {
    char buf[CREDUTL_NAME_BUF_SIZE + 1] = {};
    // POSIX does not promise a terminator when the name is cut to fit, so the last byte that
    // gethostname may have written is set to zero before the buffer is read as text.
    if (gethostname(buf, CREDUTL_NAME_BUF_SIZE) != 0) return false;
    buf[CREDUTL_NAME_BUF_SIZE - 1] = '\0';
    strutl_cpy_buf(out, buf, CREDUTL_NAME_BUF_SIZE);
    return true;
}

// A record from a Windows SID that came from the wire: a null or malformed
// SID is nobody (the conversion asserts validity), as is one of more than 6
// sub-authorities, which the record cannot hold.
void record_of_wire_sid(PSID sid, credutl_sid_t* out) {
    if (sid == nullptr || !IsValidSid(sid)) {
        *out = CREDUTL_SID_NOBODY;
        return;
    }
    credutl_nt_sid_to_sid(sid, out);
}

// A malloc'd copy of text ("nobody" for null), or null when memory runs out.
char* dup_text(const char* text) { return strdup(text != nullptr ? text : kNobody); }

// The names of a user and a primary group and of count groups, each given by
// a lookup that answers null for "nobody". Each name is copied before the
// next lookup, which may reuse the entry it came from.
template <typename UserName, typename GroupName>
int fill_string_credentials(credutl_string_credentials_t* out, int count, UserName user_name, GroupName group_name) {
    // The record is cleared first so that the cleanup below can free every slot at any point: a
    // slot not yet filled is null, which free ignores.
    memset(out, 0, sizeof(*out));
    out->user = dup_text(user_name());
    // Index -1 asks for the primary group; 0 and up ask for the further groups.
    out->group = dup_text(group_name(-1));
    bool ok = out->user != nullptr && out->group != nullptr;
    for (int i = 0; ok && i < count; ++i) {
        out->groups[i] = dup_text(group_name(i));
        // The count is raised before the copy is checked, so it covers each slot that holds a text
        // when the cleanup runs. A failed copy leaves a null in the last counted slot, which does
        // no harm.
        out->ngroups = i + 1;
        ok = out->groups[i] != nullptr;
    }
    if (ok) return 0;
    // On failure the caller gets an all-zero record and has nothing to free.
    credutl_free_string_credentials(out);
    return ENOMEM;
}

}  // namespace

// Stores the pointer, not a copy, so the seam must stay alive while it is installed. The previous
// seam is returned, which lets a caller put it back later.
const credutl_rpc_seam_t* credutl_set_rpc_seam(const credutl_rpc_seam_t* seam) { return g_rpc_seam.exchange(seam); }

// ---------------------------------------------------------------------------
// Callers of RPC requests.
// ---------------------------------------------------------------------------

int credutl_crack_rpc_auth(const void* request, credutl_sid_credentials_t* sid_credentials, size_t domain_size,
                           char* domain, size_t host_size, char* host) {
    // Both texts are emptied before anything can fail, so each early return leaves empty texts
    // here. crack_onc later turns an empty text into "<unknown>".
    put_text(domain, domain_size, "");
    put_text(host, host_size, "");
    // The seam is loaded once and used for both the credentials and the peer test, so a concurrent
    // exchange cannot make one call use two different seams.
    const credutl_rpc_seam_t* seam = g_rpc_seam.load();
    credutl_rpc_auth_t auth{};
    if (request == nullptr || seam == nullptr || seam->auth(request, &auth) != 0) {
        nobody_credentials(sid_credentials);
        return 1;
    }
    // Flavour 0 carries no identity. It gives nobody like the other failures, but with result 2,
    // so a caller can tell it from an unreadable or unsupported request, which gives 1.
    if (auth.flavour == 0) {
        nobody_credentials(sid_credentials);
        return 2;
    }
    if (auth.flavour != 1 && auth.flavour != 127) {
        nobody_credentials(sid_credentials);
        return 1;
    }
    char caller_domain[CREDUTL_NAME_BUF_SIZE];
    char caller_host[CREDUTL_NAME_BUF_SIZE];
    // The parts are split into local buffers and reach the caller's buffers only at the end, cut
    // to the sizes given there. A null machine name gives two empty texts.
    credutl_crack_authunix_machname(auth.machname, caller_domain, sizeof(caller_domain), caller_host,
                                    sizeof(caller_host));

    credutl_sid_t user;
    credutl_sid_t group;
    credutl_sid_t groups[CREDUTL_MAX_GROUPS];
    int count = 0;
    // Flavour 1 carries numeric ids and flavour 127 carries Windows SIDs. Both branches end in the
    // same records, so the steps below need not know which one ran.
    if (auth.flavour == 1) {
        credutl_uid_to_sid(&user, auth.uid);
        credutl_gid_to_sid(&group, auth.gid);
        // Both group loops stop once 32 records are filled, because groups has no more room. Ids
        // after that are ignored, even if some of the first 32 are dropped later as nobody or as
        // repeats.
        for (uint32_t i = 0; i < auth.ngids && count < CREDUTL_MAX_GROUPS; ++i)
            credutl_gid_to_sid(&groups[count++], auth.gids[i]);
    } else {
        record_of_wire_sid(auth.user, &user);
        record_of_wire_sid(auth.group, &group);
        for (uint32_t i = 0; i < auth.nsids && count < CREDUTL_MAX_GROUPS; ++i)
            record_of_wire_sid(auth.sids[i], &groups[count++]);
    }

    // A caller on another host never holds the product group, whatever its
    // credentials say. Where it calls from is the request's peer address: the
    // host name in its machine name is its own word.
    PSID product = nt_get_product_group_sid();
    // This must run before credutl_init_sid_credentials, which leaves nobody groups out of the
    // list. For a remote caller with groups A, product, B the second becomes nobody here and the
    // final list is A, B. A primary group that matches stays in the result as nobody.
    if (product != nullptr && !seam->peer_is_local(request)) {
        credutl_sid_t product_record;
        credutl_nt_sid_to_sid(product, &product_record);
        if (credutl_sid_eq(&group, &product_record)) group = CREDUTL_SID_NOBODY;
        for (int i = 0; i < count; ++i)
            if (credutl_sid_eq(&groups[i], &product_record)) groups[i] = CREDUTL_SID_NOBODY;
    }

    put_text(domain, domain_size, caller_domain);
    put_text(host, host_size, caller_host);
    credutl_init_sid_credentials(&user, &group, count, groups, sid_credentials);
    return 0;
}

namespace {

// Gives string credentials that the caller must free on success. Domain and host are copied as the
// record states them. A record without credentials, which is any kind other than 1, yields the
// names of nobody instead of an error.
int crack_torvane(const credutl_client_t* client, credutl_string_credentials_t* string_credentials, size_t domain_size,
                  char* domain, size_t host_size, char* host) {
    PFM_ASSERT(client->auth_family == CREDUTL_AUTH_FAMILY_TORVANE);
    const auto* auth = static_cast<const credutl_auth_torvane_t*>(client->auth_data);
    put_text(domain, domain_size, auth->domain);
    put_text(host, host_size, auth->host);
    if (auth->kind == CREDUTL_AUTH_TORVANE_CREDS)
        return credutl_copy_string_credentials(&auth->credentials, string_credentials);
    credutl_sid_credentials_t nobody;
    nobody_credentials(&nobody);
    // With nobody as user and primary group and no further groups, no lookup is made: both names
    // become "nobody" and ngroups is 0. The only failure left is lack of memory.
    return credutl_sid_credentials_to_string_credentials(&nobody, string_credentials);
}

// Has no result because a failure is not reported: credutl_crack_rpc_auth has already filled in
// nobody, so only the two names remain to be set. Its codes 1 and 2 are therefore not told apart
// by callers of credutl_crack_client.
void crack_onc(const credutl_client_t* client, credutl_sid_credentials_t* sid_credentials, size_t domain_size,
               char* domain, size_t host_size, char* host) {
    PFM_ASSERT(client->auth_family == CREDUTL_AUTH_FAMILY_ONC);
    if (credutl_crack_rpc_auth(client->auth_data, sid_credentials, domain_size, domain, host_size, host) != 0) {
        put_text(domain, domain_size, kUnknown);
        put_text(host, host_size, kUnknown);
        return;
    }
    // A successful crack can still leave a part empty: the machine name "node1" has no slash, so
    // its domain is empty and becomes "<unknown>". The size test comes first because a buffer of
    // size 0 must not be read.
    if (domain_size > 0 && domain[0] == '\0') put_text(domain, domain_size, kUnknown);
    if (host_size > 0 && host[0] == '\0') put_text(host, host_size, kUnknown);
}

}  // namespace

// The client's family decides which record is filled. A family-1 client with its data gives string
// credentials, and anything else gives SID credentials. On success exactly one of the two flags is
// 1, and only that record may be read; string credentials must then be freed by the caller. If
// memory runs out, both flags stay 0 and the result is ENOMEM.
int credutl_crack_client(const credutl_client_t* client, int* sid_valid, int* string_valid,
                         credutl_sid_credentials_t* sid_credentials, credutl_string_credentials_t* string_credentials,
                         size_t domain_size, char* domain, size_t host_size, char* host) {
    *sid_valid = 0;
    *string_valid = 0;
    if (client != nullptr && client->auth_family == CREDUTL_AUTH_FAMILY_TORVANE && client->auth_data != nullptr) {
        int status = crack_torvane(client, string_credentials, domain_size, domain, host_size, host);
        if (status == 0) *string_valid = 1;
        return status;
    }
    if (client != nullptr && client->auth_family == CREDUTL_AUTH_FAMILY_ONC) {
        crack_onc(client, sid_credentials, domain_size, domain, host_size, host);
    } else {
        // No client, an unknown family, or a family-1 client without its
        // record: the caller is nobody.
        nobody_credentials(sid_credentials);
        put_text(domain, domain_size, kUnknown);
        put_text(host, host_size, kUnknown);
    }
    *sid_valid = 1;
    return 0;
}

// Answers 1 only when a request is known and the seam calls its peer local. A missing client, seam
// or request, or an unknown family, gives 0.
int credutl_client_is_local(const credutl_client_t* client) {
    const credutl_rpc_seam_t* seam = g_rpc_seam.load();
    if (client == nullptr || seam == nullptr) return 0;
    const void* request = nullptr;
    // For family 2 auth_data is itself the request record. For family 1 it is only a description
    // of the caller, so the request has to come from its own field.
    if (client->auth_family == CREDUTL_AUTH_FAMILY_ONC)
        request = client->auth_data;
    else if (client->auth_family == CREDUTL_AUTH_FAMILY_TORVANE)
        request = client->request;
    return request != nullptr && seam->peer_is_local(request) ? 1 : 0;
}

// Describes the running process as a caller. The client keeps a pointer to auth, so auth must
// outlive it, and the client is written only when all steps have succeeded.
int credutl_mk_client_torvane(uint32_t kind, credutl_auth_torvane_t* auth, credutl_client_t* client) {
    memset(auth, 0, sizeof(*auth));
    strutl_cpy_buf(auth->domain, credutl_get_domain(), sizeof(auth->domain));
    // At this point kind is still 0 from the clearing above, so passing auth to
    // credutl_free_auth_torvane after this failure frees no credentials.
    if (!this_host_name(auth->host)) return 1;
    auth->kind = kind;
    if (kind == CREDUTL_AUTH_TORVANE_CREDS) {
        credutl_sid_credentials_t creds;
        int status = credutl_get_sid_credentials(&creds);
        // If either step fails, the credentials are left all zero, so freeing auth after an error
        // is harmless although its kind is already set.
        if (status == 0) status = credutl_sid_credentials_to_string_credentials(&creds, &auth->credentials);
        if (status != 0) return status;
    }
    client->auth_family = CREDUTL_AUTH_FAMILY_TORVANE;
    client->auth_data = auth;
    client->request = nullptr;
    return 0;
}

// Frees the texts inside the record but not the record itself, which belongs to the caller. A
// second call does no harm, because freeing the credentials also clears their pointers.
void credutl_free_auth_torvane(credutl_auth_torvane_t* auth) {
    if (auth == nullptr) return;
    auth->domain[0] = '\0';
    auth->host[0] = '\0';
    if (auth->kind == CREDUTL_AUTH_TORVANE_CREDS) credutl_free_string_credentials(&auth->credentials);
}

void credutl_free_client(credutl_client_t* client) {
    if (client == nullptr) return;
    if (client->auth_family == CREDUTL_AUTH_FAMILY_TORVANE)
        credutl_free_auth_torvane(static_cast<credutl_auth_torvane_t*>(client->auth_data));
    // Family 0 matches no known family, so a freed client can be freed again, and
    // credutl_crack_client treats it as nobody. For family 2 the request record is only let go
    // here, not freed.
    client->auth_family = 0;
    client->auth_data = nullptr;
    client->request = nullptr;
}

// ---------------------------------------------------------------------------
// String credentials.
// ---------------------------------------------------------------------------

int credutl_credentials_to_string_credentials(const credutl_credentials_t* credentials,
                                              credutl_string_credentials_t* out) {
    // The returned name lies in the lookup's entry and holds only until the next lookup.
    // fill_string_credentials copies it at once.
    auto user_name = [&]() -> const char* {
        // Nobody is answered without a lookup. An id the lookup does not find ends the same way,
        // with a null that becomes the text "nobody".
        if (credentials->uid == CREDUTL_ID_NOBODY) return nullptr;
        credutl_passwd_sid_t* pw = credutl_getpwuid(credentials->uid);
        return pw != nullptr ? pw->user.name : nullptr;
    };
    auto group_name = [&](int i) -> const char* {
        credutl_gid_t gid = i < 0 ? credentials->gid : credentials->groups[i];
        if (gid == CREDUTL_ID_NOBODY) return nullptr;
        credutl_group_sid_t* gr = credutl_getgrgid(gid);
        return gr != nullptr ? gr->name : nullptr;
    };
    return fill_string_credentials(out, bounded_count(credentials->ngroups), user_name, group_name);
}

// Works as the numeric variant does, but looks up by SID. A don't-care identity is not singled out
// and goes to the lookup.
int credutl_sid_credentials_to_string_credentials(const credutl_sid_credentials_t* sid_credentials,
                                                  credutl_string_credentials_t* out) {
    auto user_name = [&]() -> const char* {
        if (sid_credentials->user.type == CREDUTL_SID_TYPE_NOBODY) return nullptr;
        credutl_passwd_sid_t* pw = credutl_getpwsid(&sid_credentials->user);
        return pw != nullptr ? pw->user.name : nullptr;
    };
    auto group_name = [&](int i) -> const char* {
        const credutl_sid_t* sid = i < 0 ? &sid_credentials->group : &sid_credentials->groups[i];
        if (sid->type == CREDUTL_SID_TYPE_NOBODY) return nullptr;
        credutl_group_sid_t* gr = credutl_getgrsid(sid);
        return gr != nullptr ? gr->name : nullptr;
    };
    return fill_string_credentials(out, bounded_count(sid_credentials->ngroups), user_name, group_name);
}

// A null, empty or unknown name is no error: it becomes nobody, and the result is 0 in every case.
// Nobody groups stay in the list, so each record keeps the index of its name: two names of which
// the second is unknown give ngroups 2 with nobody in slot 1.
int credutl_string_credentials_to_sid_credentials(const credutl_string_credentials_t* string_credentials,
                                                  credutl_sid_credentials_t* out) {
    memset(out, 0, sizeof(*out));
    auto group_sid = [](const char* name, credutl_sid_t* sid) {
        credutl_group_sid_t* gr = name != nullptr && name[0] != '\0' ? credutl_getgrnam(name) : nullptr;
        *sid = gr != nullptr ? gr->sid : CREDUTL_SID_NOBODY;
    };
    const char* user = string_credentials->user;
    credutl_passwd_sid_t* pw = user != nullptr && user[0] != '\0' ? credutl_getpwnam(user) : nullptr;
    // The SID is copied by value before the group lookups start, since the entry pw points to may
    // be reused by them.
    out->user = pw != nullptr ? pw->user.sid : CREDUTL_SID_NOBODY;
    group_sid(string_credentials->group, &out->group);
    const int count = bounded_count(string_credentials->ngroups);
    for (int i = 0; i < count; ++i) group_sid(string_credentials->groups[i], &out->groups[i]);
    out->ngroups = count;
    return 0;
}

// The target is cleared before the source is read, so from and to must be different records. Old
// texts in the target are not freed; the caller has to do that first.
int credutl_copy_string_credentials(const credutl_string_credentials_t* from, credutl_string_credentials_t* to) {
    memset(to, 0, sizeof(*to));
    // A null text stays null: the copy says what the record said.
    bool ok = true;
    auto copy = [&ok](const char* text) -> char* {
        if (text == nullptr) return nullptr;
        char* c = strdup(text);
        // A failed copy only sets the flag and the remaining copies still run. ngroups is
        // therefore set before the single check at the end, and the cleanup reaches every slot.
        if (c == nullptr) ok = false;
        return c;
    };
    to->user = copy(from->user);
    to->group = copy(from->group);
    const int count = bounded_count(from->ngroups);
    for (int i = 0; i < count; ++i) to->groups[i] = copy(from->groups[i]);
    to->ngroups = count;
    if (ok) return 0;
    credutl_free_string_credentials(to);
    return ENOMEM;
}

void credutl_free_string_credentials(credutl_string_credentials_t* record) {
    if (record == nullptr) return;
    free(record->user);
    free(record->group);
    // The bound keeps the loop inside the array whatever ngroups holds, and it matches the one
    // used when the records are built.
    const int count = bounded_count(record->ngroups);
    for (int i = 0; i < count; ++i) free(record->groups[i]);
    // Clearing the pointers makes a second call harmless. The record itself stays with the caller.
    memset(record, 0, sizeof(*record));
}

// ---------------------------------------------------------------------------
// Names.
// ---------------------------------------------------------------------------

void credutl_crack_fq_name(const char* name, char* domain, size_t domain_size, char* account, size_t account_size) {
    // Character by character: in some code pages a second byte may equal "\".
    const char* p = name;
    // Splits at the first separator, so "CORP\ann" gives "CORP" and "ann", while "a/b/c" gives "a"
    // and "b/c".
    while (*p != '\0' && *p != '/' && *p != '\\') {
        int n = strutl_mblen(p, strlen(p));
        // An invalid or incomplete character still moves the pointer by one byte; without that the
        // loop would not end.
        p += n > 0 ? n : 1;
    }
    if (*p == '\0') {
        put_text(domain, domain_size, kUnknown);
        put_text(account, account_size, name);
        return;
    }
    put_prefix(domain, domain_size, name, static_cast<size_t>(p - name));
    put_text(account, account_size, p + 1);
}

// The result is either a constant or a thread-local buffer, so it must not be freed, and a later
// call may overwrite it. Callers that need it longer copy it, as credutl_mk_authunix_machname
// does.
const char* credutl_get_domain() {
    char* buf = ks_tls_buffer(&ks_tls_block::credutl_domain, kDomainBufSize);
    if (buf == nullptr || nt_get_process_user_domain(buf, kDomainBufSize) != 0) return kUnknown;
    return buf;
}

char* credutl_mk_authunix_machname(char* out, size_t size) {
    const std::string domain = credutl_get_domain();
    char host[CREDUTL_NAME_BUF_SIZE];
    if (!this_host_name(host)) strutl_cpy_buf(host, "", sizeof(host));
    // The strict comparison leaves room for the terminator: "CORP" and "node1" need 4 + 1 + 5 = 10
    // characters, so size must be at least 11.
    if (size > 0 && domain.size() + 1 + strlen(host) < size) {
        strutl_concat(out, size, 3, domain.c_str(), "/", host);
        return out;
    }
    imsg_print(IMSG_KIND_WARNING, _credutl_ks_msg_table_adr(), MSG_MACHNAME_TOO_LONG, domain.c_str(), host,
               static_cast<int>(size), kMachnameTooLong);
    // The replacement text has no slash, so credutl_crack_authunix_machname on the other end reads
    // it as a host name with an empty domain.
    put_text(out, size, kMachnameTooLong);
    return out;
}

// The reverse of credutl_mk_authunix_machname: "CORP/node1" gives "CORP" and "node1". Unlike
// credutl_crack_fq_name it leaves a missing part empty and does not write "<unknown>"; crack_onc
// does that.
void credutl_crack_authunix_machname(const char* machname, char* domain, size_t domain_size, char* host,
                                     size_t host_size) {
    if (machname == nullptr) {
        put_text(domain, domain_size, "");
        put_text(host, host_size, "");
        return;
    }
    const char* slash = strchr(machname, '/');
    if (slash == nullptr) {
        put_text(domain, domain_size, "");
        put_text(host, host_size, machname);
        return;
    }
    put_prefix(domain, domain_size, machname, static_cast<size_t>(slash - machname));
    put_text(host, host_size, slash + 1);
}

int credutl_string_eq(const char* a, const char* b) {
    if (a == b) return 1;
    // Null stands for the user of the running process. Two nulls are already equal by the test
    // above, and when the process user's name cannot be had the answer is 0.
    if (a == nullptr && (a = nt_get_process_user_name()) == nullptr) return 0;
    if (b == nullptr && (b = nt_get_process_user_name()) == nullptr) return 0;
    // Account names compare exactly, as they do on this system; the domain
    // parts are not compared, so equal texts need no test of their own.
    char domain[CREDUTL_NAME_BUF_SIZE];
    char account_a[CREDUTL_NAME_BUF_SIZE];
    char account_b[CREDUTL_NAME_BUF_SIZE];
    // The domain buffer is only scratch space, since credutl_crack_fq_name has to put that part
    // somewhere. "CORP\ann" and plain "ann" therefore count as equal.
    credutl_crack_fq_name(a, domain, sizeof(domain), account_a, sizeof(account_a));
    credutl_crack_fq_name(b, domain, sizeof(domain), account_b, sizeof(account_b));
    return strcmp(account_a, account_b) == 0 ? 1 : 0;
}

// Looks each group up both as a group and as a user, because a SID in the list may name either. A
// group whose SID resolves to no name at all is dropped too.
int credutl_remove_well_known_groups(credutl_sid_credentials_t* sid_credentials) {
    const int count = bounded_count(sid_credentials->ngroups);
    int kept = 0;
    for (int i = 0; i < count; ++i) {
        const credutl_sid_t* sid = &sid_credentials->groups[i];
        credutl_group_sid_t* gr = credutl_getgrsid(sid);
        const bool has_group = gr != nullptr && gr->name != nullptr;
        // The name is copied because the user lookup that follows may reuse the entry it lies in.
        const std::string group_name = has_group ? gr->name : std::string();
        credutl_passwd_sid_t* pw = credutl_getpwsid(sid);
        const bool has_user = pw != nullptr && pw->user.name != nullptr;
        const std::string user_name = has_user ? pw->user.name : std::string();
        bool drop;
        // A group called "nobody" whose SID also has a user name is taken as no real group match,
        // so the user name decides. Otherwise a group name that is not well known keeps the entry.
        // If the group name is well known or absent, the entry stays only when a user name exists
        // and is not well known.
        if (has_group && group_name == kNobody && has_user)
            drop = nt_is_well_known_group_name(user_name.c_str()) != 0;
        else if (has_group && !nt_is_well_known_group_name(group_name.c_str()))
            drop = false;
        else
            drop = !has_user || nt_is_well_known_group_name(user_name.c_str()) != 0;
        // Kept entries move down in place. kept never exceeds i, so no entry is overwritten before
        // it has been examined.
        if (!drop) sid_credentials->groups[kept++] = *sid;
    }
    // Clears the slots left over by the move: if the second of three groups is dropped, kept is 2
    // and slot 2, which still holds the old third group, is zeroed.
    for (int i = kept; i < count; ++i) memset(&sid_credentials->groups[i], 0, sizeof(credutl_sid_t));
    sid_credentials->ngroups = kept;
    return 0;
}
