// Client credentials: who calls a server of this system. Turns the
// authentication of an incoming RPC request (family 2), or the caller
// description the system's own clients attach to their calls (family 1), into
// the caller's credentials, domain and host; builds that description for
// outgoing calls; converts credentials between identities and account names
// ("string credentials"); splits qualified names and compares account names.
//
// The texts of string credentials are malloc'd, as the XDR decoder makes them,
// so that a decoded record and a built one are freed alike
// (credutl_free_string_credentials).
//
// Whether a caller is on this host rests on the peer address of the request
// it came on (loopback or an address of this host), never on the host name
// the caller writes into its own credentials.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/ks/cred/credutl.h"
#include "platform/sid.h"

enum { CREDUTL_NAME_BUF_SIZE = 256 };  // domain and host texts

// ---------------------------------------------------------------------------
// The server-side request of the RPC runtime, as this module reads it. The
// RPC library lies above this one and installs the seam when the program
// starts; until then no request can be read (its caller is nobody, result 1
// of credutl_crack_rpc_auth) and no caller is local.
// ---------------------------------------------------------------------------

// A request's decoded credentials. Pointers stay owned by the request.
struct credutl_rpc_auth_t {
    int32_t flavour;       // 0 none, 1 UNIX-style, 127 Windows SIDs, others
    const char* machname;  // null when the credentials carry none
    // Flavour 1.
    int32_t uid;
    int32_t gid;
    uint32_t ngids;
    const int32_t* gids;
    // Flavour 127: any of the SIDs may be null.
    PSID user;
    PSID group;
    uint32_t nsids;
    const PSID* sids;
};

struct credutl_rpc_seam_t {
    // Fills out (zero-filled first) from the request; 0, or 1 when there is
    // no request to read.
    int (*auth)(const void* request, credutl_rpc_auth_t* out);
    // 1 when the request's peer is on this host; 0 otherwise, also when the
    // request records no peer address.
    int (*peer_is_local)(const void* request);
};

// Installs seam (it must stay valid for the life of the process; null
// uninstalls) and returns the one installed before.
const credutl_rpc_seam_t* credutl_set_rpc_seam(const credutl_rpc_seam_t* seam);

// ---------------------------------------------------------------------------
// Callers of RPC requests.
// ---------------------------------------------------------------------------

// Derives the caller: exactly one of *sid_valid (sid_credentials filled) and
// *string_valid (string_credentials filled; free them with
// credutl_free_string_credentials) ends at 1. A null client, an unknown
// family and unreadable ONC authentication give nobody credentials and
// "<unknown>" texts. A size of 0 leaves that text untouched. 0, or ENOMEM
// when the string credentials cannot be copied.
int credutl_crack_client(const credutl_client_t* client, int* sid_valid, int* string_valid,
                         credutl_sid_credentials_t* sid_credentials, credutl_string_credentials_t* string_credentials,
                         size_t domain_size, char* domain, size_t host_size, char* host);
// The family-2 part: the request's flavour-1 or flavour-127 credentials, the
// domain and host of its machine name. A caller that is not on this host
// loses the product group. 0; 1 for an unsupported flavour (or no request),
// 2 for flavour 0; both failures leave nobody credentials.
int credutl_crack_rpc_auth(const void* request, credutl_sid_credentials_t* sid_credentials, size_t domain_size,
                           char* domain, size_t host_size, char* host);
// 1 when the client's request came from this host: for family 2 the request
// itself, for family 1 the request the decoding server handed over in
// client->request (none: remote). 0 for anything else.
int credutl_client_is_local(const credutl_client_t* client);

// The caller description of this process: domain of the process user (or
// "<unknown>"), host name, kind, and for kind 1 the process credentials as
// string credentials. auth is zero-filled first; client gets family 1, auth
// and no request. 0; 1 when the host name cannot be had; the error of the
// credential conversion.
int credutl_mk_client_torvane(uint32_t kind, credutl_auth_torvane_t* auth, credutl_client_t* client);
// Family 1: empties the auth's texts and frees its string credentials (kind
// 1); then clears family, auth and request. The auth record is the caller's.
void credutl_free_client(credutl_client_t* client);
void credutl_free_auth_torvane(credutl_auth_torvane_t* auth);

// ---------------------------------------------------------------------------
// String credentials.
// ---------------------------------------------------------------------------

// Names of each identity ("nobody" when there is none); no group is dropped.
// 0, or ENOMEM (out then holds nothing).
int credutl_credentials_to_string_credentials(const credutl_credentials_t* credentials,
                                              credutl_string_credentials_t* out);
int credutl_sid_credentials_to_string_credentials(const credutl_sid_credentials_t* sid_credentials,
                                                  credutl_string_credentials_t* out);
// Identities of the names; a name that does not resolve becomes nobody and
// keeps its place. 0.
int credutl_string_credentials_to_sid_credentials(const credutl_string_credentials_t* string_credentials,
                                                  credutl_sid_credentials_t* out);
// Zero-fills to and duplicates from's texts. 0, or ENOMEM (to holds nothing).
int credutl_copy_string_credentials(const credutl_string_credentials_t* from, credutl_string_credentials_t* to);
// Frees the texts and clears the record.
void credutl_free_string_credentials(credutl_string_credentials_t* record);

// ---------------------------------------------------------------------------
// Names.
// ---------------------------------------------------------------------------

// Splits at the first "/" or "\": domain before it, account after it (empty
// when nothing follows). Without one: "<unknown>" and the whole name.
void credutl_crack_fq_name(const char* name, char* domain, size_t domain_size, char* account, size_t account_size);
// The process user's domain (the calling thread's 64-byte buffer), or
// "<unknown>".
const char* credutl_get_domain();
// "<domain>/<host>" into out (size bytes); when it does not fit, a warning
// and "<credutl authunix machname too long>". Returns out.
char* credutl_mk_authunix_machname(char* out, size_t size);
// Splits a machine name at its first "/": domain before, host after; without
// one the domain is empty. A null name empties both.
void credutl_crack_authunix_machname(const char* machname, char* domain, size_t domain_size, char* host,
                                     size_t host_size);
// 1 when a and b name the same account: the account parts (after the domain)
// compare exactly, as account names do here; the domains play no part. A
// null side stands for the process user's qualified name (0 when it cannot
// be had).
int credutl_string_eq(const char* a, const char* b);
// Drops the groups that stand for well-known groups rather than groups of
// accounts. 0.
int credutl_remove_well_known_groups(credutl_sid_credentials_t* sid_credentials);
