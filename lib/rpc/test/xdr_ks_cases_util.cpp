/*
 * Builds the list of decoder cases for the base-library and credential types, pairing each decoder
 * with a function that produces a valid encoding of a filled record. The samples come from the
 * matching encoder, so the wire layout is not repeated here. Small helpers supply shared field
 * values and give routines with an extra size argument the two-argument form used as a template
 * argument. The list is built once, and callers address its cases by index.
 */
#include "lib/rpc/test/xdr_ks_cases_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/rpc/test/xdr_case_build.h"
#include "lib/rpc/xdr.h"
#include "lib/rpc/xdr_ks.h"
#include "lib/rpc/xdrstg.h"

namespace xdr_ks_cases {
namespace {

using xdr_cases::decoder_case;
using xdr_cases::encode;
using xdr_cases::make;

// The records hold plain char pointers. The text is a literal, so it may only be read through the
// result.
char* s(const char* text) { return const_cast<char*>(text); }

// A caller's path buffer.
struct pname_buf {
    char path[64];
};
// Passes the array's real size, 64, which must hold the name and its terminator.
bool_t xdr_pname_buf(xdr_stream* x, pname_buf* p) { return xdr_ks_canon_pname_t(x, p->path, sizeof(p->path)); }

// Fixes the length limit at 64, since the routine is passed as a template argument and has no
// place for a third parameter.
bool_t xdr_string_pointer_64(xdr_stream* x, char** sp) { return xdr_string_pointer(x, sp, 64); }

credutl_sid_t nt_sid_544() {
    // The length counts the 16 data bytes plus 2, hence 18.
    return credutl_sid_t{18, CREDUTL_SID_TYPE_NT, {1, 2, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0x20, 0, 0, 2, 0x20}};
}

// Five data bytes plus 2 give the length 7, a size that also needs padding on the wire.
credutl_sid_t unix_gid_12() { return credutl_sid_t{7, CREDUTL_SID_TYPE_UNIX, {0, 0, 0, 12, 2}}; }

credutl_string_credentials_t string_creds() {
    credutl_string_credentials_t c{};
    c.user = s("HOST\\alice");
    c.group = s("HOST\\staff");
    c.ngroups = 2;
    c.groups[0] = s("HOST\\dev");
    // An empty name, so that the sample holds a string without data bytes.
    c.groups[1] = s("");
    return c;
}

credutl_auth_torvane_t* auth_sample() {
    // Static because the client and pointer cases keep only its address, which must stay valid
    // while they are encoded. Each call fills in the same values again.
    static credutl_auth_torvane_t auth{};
    auth.kind = CREDUTL_AUTH_TORVANE_CREDS;
    std::strcpy(auth.domain, "HOST");
    std::strcpy(auth.host, "host1");
    auth.credentials = string_creds();
    return &auth;
}

std::vector<decoder_case> build() {
    std::vector<decoder_case> v;
    v.push_back(
        make<credutl_sid_t, xdr_credutl_sid_t>("sid_nt", SAMPLE(credutl_sid_t, xdr_credutl_sid_t, nt_sid_544())));
    v.push_back(
        make<credutl_sid_t, xdr_credutl_sid_t>("sid_unix", SAMPLE(credutl_sid_t, xdr_credutl_sid_t, unix_gid_12())));
    v.push_back(make<credutl_sid_credentials_t, xdr_credutl_sid_credentials_t>(
        "sid_credentials", +[]() {
            credutl_sid_credentials_t c{};
            c.user = nt_sid_544();
            c.group = unix_gid_12();
            c.ngroups = 2;
            // A length of 2 means no data bytes, so the group list mixes a bare sid with a full
            // one.
            c.groups[0] = credutl_sid_t{2, CREDUTL_SID_TYPE_DONTCARE, {}};
            c.groups[1] = nt_sid_544();
            return encode<credutl_sid_credentials_t, xdr_credutl_sid_credentials_t>(c);
        }));
    v.push_back(make<credutl_credentials_t, xdr_credutl_credentials_t>(
        "credentials", +[]() {
            credutl_credentials_t c{};
            c.uid = 1000;
            c.gid = 100;
            c.ngroups = 1;
            // The encoder sends all 32 group slots whatever the count, so this sample is 35 units,
            // or 140 bytes.
            c.groups[0] = 27;
            return encode<credutl_credentials_t, xdr_credutl_credentials_t>(c);
        }));
    v.push_back(make<credutl_string_credentials_t, xdr_credutl_string_credentials_t>(
        "string_credentials", SAMPLE(credutl_string_credentials_t, xdr_credutl_string_credentials_t, string_creds())));
    v.push_back(make<credutl_passwd_sid_t, xdr_credutl_passwd_sid_t>(
        "passwd_sid", +[]() {
            credutl_passwd_sid_t pw{};
            pw.user = credutl_user_sid_t{s("HOST\\alice"), 1000, nt_sid_544()};
            pw.group = credutl_group_sid_t{s("HOST\\staff"), 50, unix_gid_12()};
            pw.gecos = s("Alice");
            pw.home = s("/home/alice");
            return encode<credutl_passwd_sid_t, xdr_credutl_passwd_sid_t>(pw);
        }));
    v.push_back(make<credutl_auth_torvane_t, xdr_credutl_auth_torvane_t>(
        "auth_torvane", SAMPLE(credutl_auth_torvane_t, xdr_credutl_auth_torvane_t, *auth_sample())));
    v.push_back(make<credutl_client_t, xdr_credutl_client_t>(
        "client", SAMPLE(credutl_client_t, xdr_credutl_client_t, credutl_client_t{1, auth_sample()})));
    // The object is the pointer itself, so the encoding starts with a unit telling that a record
    // follows.
    v.push_back(make<credutl_auth_torvane_t*, xdr_credutl_auth_torvane_p_t>(
        "auth_torvane_p", SAMPLE(credutl_auth_torvane_t*, xdr_credutl_auth_torvane_p_t, auth_sample())));
    v.push_back(
        make<char*, xdr_ks_canon_pname_p_t>("canon_pname_p", SAMPLE(char*, xdr_ks_canon_pname_p_t, s("a\\b/c"))));
    v.push_back(
        make<pname_buf, xdr_pname_buf>("canon_pname_buf", SAMPLE(pname_buf, xdr_pname_buf, pname_buf{"dir/file"})));
    // The value does not fit 32 bits, so both units matter: 0xFFFFFFFE, then 0xD5FA0E00.
    v.push_back(make<int64_t, xdr_ks_int64_t>("ks_int64", SAMPLE(int64_t, xdr_ks_int64_t, int64_t{-5000000000})));
    v.push_back(make<char, xdr_ks_char_t>("ks_char", SAMPLE(char, xdr_ks_char_t, '\xE9')));
    v.push_back(
        make<char*, xdr_string_pointer_64>("string_pointer", SAMPLE(char*, xdr_string_pointer_64, s("present"))));
    v.push_back(make<strutl_flag_item_t, xdr_strutl_flag_item_t>(
        "flag_item", SAMPLE(strutl_flag_item_t, xdr_strutl_flag_item_t, strutl_flag_item_t{"FLAG", 0x40})));
    v.push_back(make<ks_sockaddr_storage_t, xdr_ks_sockaddr_storage_t>(
        "sockaddr_in", +[]() {
            ks_sockaddr_storage_t a{};
            a.ks_ss_sin.sin_family = AF_INET;
            a.ks_ss_sin.sin_port = htons(2049);
            // Address and port are kept in network order in the structure, hence the conversions.
            a.ks_ss_sin.sin_addr.s_addr = htonl(0x7F000001);
            return encode<ks_sockaddr_storage_t, xdr_ks_sockaddr_storage_t>(a);
        }));
    v.push_back(make<ks_sockaddr_storage_t, xdr_ks_sockaddr_storage_t>(
        "sockaddr_in6", +[]() {
            ks_sockaddr_storage_t a{};
            a.ks_ss_sin6.sin6_family = AF_INET6;
            a.ks_ss_sin6.sin6_port = htons(443);
            a.ks_ss_sin6.sin6_addr.s6_addr[15] = 1;
            return encode<ks_sockaddr_storage_t, xdr_ks_sockaddr_storage_t>(a);
        }));
    return v;
}

}  // namespace

const std::vector<decoder_case>& all() {
    // A function-local static is built on first use, so callers do not depend on the
    // initialization order of other files. The hostile tests derive random seeds from the index,
    // so a case inserted in the middle changes the seeds of those after it.
    static const std::vector<decoder_case> cases = build();
    return cases;
}

}  // namespace xdr_ks_cases
