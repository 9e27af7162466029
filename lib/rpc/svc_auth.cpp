// Authentication flavours: AUTH_NONE for clients, the server-side checks of
// flavours 1 and 127 and the registry of other flavours' handlers.
#include "lib/rpc/svc_auth.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "lib/rpc/rpc_thread.h"
#include "lib/rpc/xdr_internal.h"

namespace ks_rpc {

using detail::load_be32;
using detail::xdr_decode_room;
using detail::xdr_padded;

// ---- AUTH_NONE ----

namespace {

// State behind the AUTH_NONE handle. The credential and verifier are kept already encoded: two
// empty opaque_auths of 8 bytes each make mcnt 16, within the 20-byte buffer.
struct authnone_private {
    ks_auth auth;
    char marshalled[20];
    uint32_t mcnt;
};

authnone_private g_authnone;

void authnone_verf(ks_auth*) {}

// Sends the bytes ks_authnone_create encoded, so it needs that to have run. The handle argument is
// ignored because the state is shared by the whole process.
bool_t authnone_marshal(ks_auth*, xdr_stream* xdrs) {
    return xdrs->ops->put_bytes(xdrs, g_authnone.marshalled, g_authnone.mcnt);
}

bool_t authnone_validate(ks_auth*, opaque_auth*) { return 1; }
// Returns 0 because an empty credential has nothing to renew.
bool_t authnone_refresh(ks_auth*) { return 0; }
// Does nothing: the handle is static storage shared by its callers, so releasing it for one would
// break the others.
void authnone_destroy(ks_auth*) {}

const ks_auth_ops authnone_ops = {authnone_verf, authnone_marshal, authnone_validate, authnone_refresh,
                                  authnone_destroy};

}  // namespace

// Hands out the same static handle on each call. call_once makes concurrent first callers wait
// until the encoded bytes and mcnt are complete; afterwards they are only read.
ks_auth* ks_authnone_create() {
    static std::once_flag once;
    std::call_once(once, [] {
        ks_auth* a = &g_authnone.auth;
        a->cred = opaque_auth{KS_AUTH_NONE, nullptr, 0};
        a->verf = opaque_auth{KS_AUTH_NONE, nullptr, 0};
        a->ops = &authnone_ops;
        xdr_stream xdrs;
        xdrmem_create(&xdrs, g_authnone.marshalled, sizeof g_authnone.marshalled, XDR_OP_ENCODE);
        xdr_ks_opaque_auth(&xdrs, &a->cred);
        xdr_ks_opaque_auth(&xdrs, &a->verf);
        g_authnone.mcnt = xdrs_getpos(&xdrs);
        xdrs_destroy(&xdrs);
    });
    return &g_authnone.auth;
}

// ---- Flavour 1 ----

bool_t xdr_ks_authunix_parms(xdr_stream* xdrs, ks_authunix_parms* p) {
    // The field order and the limits of 255 name bytes and 16 groups are those check_unix applies
    // when it parses the same body by hand, so a change here must be made there too.
    return xdr_u_long(xdrs, &p->aup_time) && xdr_string(xdrs, &p->aup_machname, 255) && xdr_int(xdrs, &p->aup_uid) &&
           xdr_int(xdrs, &p->aup_gid) &&
           xdr_array(xdrs, reinterpret_cast<void**>(&p->aup_gids), &p->aup_len, 16, sizeof(int32_t), xdr_proc<xdr_int>);
}

namespace {

// The cracked flavour-1 credentials in the request's area.
struct unix_area {
    // check_unix points aup_machname and aup_gids at the two arrays below, so a copy of parms
    // alone still depends on this area staying alive.
    ks_authunix_parms parms;
    char machname[256];
    int32_t gids[16];
};
static_assert(sizeof(unix_area) <= KS_RQCRED_SIZE);

// Reads the body field by field, never past its length: the body came from
// the wire and its counts are the caller's word.
int32_t check_unix(rpc_request* rqst) {
    auto* area = static_cast<unix_area*>(rqst->clntcred);
    const unsigned char* body = reinterpret_cast<const unsigned char*>(rqst->cred.body);
    const uint32_t len = rqst->cred.length;
    uint32_t str_len = 0;
    uint32_t gid_len = 0;
    // Prints the counts read so far, so gid is still 0 when the body was too short to reach the
    // group count. Counts above the limits return the same status without printing.
    auto bad_len = [&] {
        std::printf("bad auth_len gid %ld str %ld auth %u\n", static_cast<long>(gid_len), static_cast<long>(str_len),
                    len);
        std::fflush(stdout);
        return KS_AUTH_BADCRED;
    };
    if (len < 8) return bad_len();
    area->parms.aup_time = load_be32(body);
    str_len = load_be32(body + 4);
    // Capping at 255 keeps the last byte of machname free for the terminator.
    if (str_len > 255) return KS_AUTH_BADCRED;
    const uint64_t padded = xdr_padded(str_len);
    // The padded name is followed by uid, gid and group count, 12 bytes. A 5-byte name pads to 8,
    // so the body needs at least 8 + 8 + 12 = 28 bytes before these can be read.
    if (len < 8 + padded + 12) return bad_len();
    std::memcpy(area->machname, body + 8, str_len);
    area->machname[str_len] = '\0';
    area->parms.aup_machname = area->machname;
    const unsigned char* p = body + 8 + padded;
    area->parms.aup_uid = static_cast<int32_t>(load_be32(p));
    area->parms.aup_gid = static_cast<int32_t>(load_be32(p + 4));
    gid_len = load_be32(p + 8);
    if (gid_len > 16) return KS_AUTH_BADCRED;
    // 20 covers the five fixed words: time, name length, uid, gid and group count. With a 5-byte
    // name and 2 groups the body needs 20 + 8 + 8 = 36 bytes; anything beyond that is ignored.
    if (len < 20 + padded + 4 * uint64_t{gid_len}) return bad_len();
    p += 12;
    for (uint32_t i = 0; i < gid_len; ++i, p += 4) area->gids[i] = static_cast<int32_t>(load_be32(p));
    area->parms.aup_len = gid_len;
    area->parms.aup_gids = area->gids;
    return KS_AUTH_OK;
}

}  // namespace

// ---- Flavour 127 ----

namespace {

uint8_t sid_count(PSID sid) { return *GetSidSubAuthorityCount(sid); }
DWORD sid_sub(PSID sid, uint32_t i) { return *GetSidSubAuthority(sid, i); }
uint8_t sid_revision(PSID sid) { return *static_cast<const uint8_t*>(sid); }

// A SID of authority and count (0..8) sub-authorities, or null.
PSID make_sid(const SID_IDENTIFIER_AUTHORITY* auth, uint8_t count, const DWORD* subs) {
    // AllocateAndInitializeSid takes exactly eight sub-authority arguments, so unused ones stay
    // zero. The loop bound keeps s from being overrun when count is above 8, which is refused just
    // after. The caller releases the result with FreeSid.
    DWORD s[8] = {};
    for (uint8_t i = 0; i < count && i < 8; ++i) s[i] = subs[i];
    PSID out = nullptr;
    if (count > 8 || !AllocateAndInitializeSid(auth, count, s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], &out))
        return nullptr;
    return out;
}

// A SID split in two: domain is an index into the accompanying domain table, and rid is the last
// sub-authority.
struct sid_entry {
    uint32_t domain;
    uint32_t rid;
};

// Domain SIDs on the wire: count (0..8), authority padded to 8, the
// sub-authorities.
bool_t xdr_domain_sid(xdr_stream* xdrs, PSID* sidp) {
    // A SID with 4 sub-authorities takes 4 + 8 + 16 = 28 bytes. Decoding allocates a new SID that
    // the caller must free; the free operation is refused, so domain SIDs are released through
    // free_sids instead.
    if (xdrs->op == XDR_OP_ENCODE) {
        PSID sid = *sidp;
        if (sid_revision(sid) != SID_REVISION) return 0;
        int32_t count = sid_count(sid);
        if (!xdr_int(xdrs, &count) || !xdr_opaque(xdrs, GetSidIdentifierAuthority(sid)->Value, 6)) return 0;
        for (int32_t i = 0; i < count; ++i) {
            uint32_t sub = sid_sub(sid, static_cast<uint32_t>(i));
            if (!xdr_u_int(xdrs, &sub)) return 0;
        }
        return 1;
    }
    if (xdrs->op != XDR_OP_DECODE) return 0;
    int32_t count = 0;
    SID_IDENTIFIER_AUTHORITY auth{};
    // count is checked before the loop below uses it to fill the eight-element array.
    if (!xdr_int(xdrs, &count) || count < 0 || count > 8 || !xdr_opaque(xdrs, auth.Value, 6)) return 0;
    DWORD subs[8] = {};
    for (int32_t i = 0; i < count; ++i) {
        if (!xdr_u_int(xdrs, &subs[i])) return 0;
    }
    *sidp = make_sid(&auth, static_cast<uint8_t>(count), subs);
    return *sidp != nullptr;
}

void free_sids(std::vector<PSID>& sids) {
    for (PSID s : sids) {
        if (s != nullptr) FreeSid(s);
    }
    sids.clear();
}

// The tables of an encoding.
struct sid_tables {
    std::vector<PSID> domains;
    std::vector<sid_entry> entries;
    ~sid_tables() { free_sids(domains); }

    // Splits sid into domain and last sub-authority, storing each domain once: S-1-5-21-1-2-3-500
    // gives domain S-1-5-21-1-2-3 and rid 500. A count of 1 to 9 leaves 0 to 8 for the domain, the
    // range make_sid accepts.
    bool add(PSID sid) {
        const uint8_t count = sid_count(sid);
        if (count == 0 || count >= 10) return false;
        DWORD subs[9];
        for (uint8_t i = 0; i + 1 < count; ++i) subs[i] = sid_sub(sid, i);
        PSID domain = make_sid(GetSidIdentifierAuthority(sid), static_cast<uint8_t>(count - 1), subs);
        if (domain == nullptr) return false;
        uint32_t index = 0;
        while (index < domains.size() && !EqualSid(domains[index], domain)) ++index;
        // A domain already in the table keeps its index and the new copy is freed; otherwise the
        // table takes ownership and its destructor frees it.
        if (index < domains.size()) {
            FreeSid(domain);
        } else {
            domains.push_back(domain);
        }
        entries.push_back({index, sid_sub(sid, count - 1u)});
        return true;
    }
};

// True for SIDs that begin S-1-5-21. The count is tested first because sub-authority 0 may not
// exist.
bool is_domain_account(PSID sid) {
    const SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    return std::memcmp(GetSidIdentifierAuthority(sid)->Value, nt.Value, 6) == 0 && sid_count(sid) >= 1 &&
           sid_sub(sid, 0) == 21;
}

// Writes the group index, the domain table, then the entries. The user is entry 0 and the primary
// group entry 1, hence the constant group_index; build_sid reverses the split on decoding.
bool_t encode_ntsid(xdr_stream* xdrs, ks_authntsid_parms* p) {
    if (p->ans_user == nullptr || p->ans_group == nullptr) return 0;
    sid_tables t;
    t.entries.reserve(p->ans_ngroups + 2);
    if (!t.add(p->ans_user) || !t.add(p->ans_group)) return 0;
    for (uint32_t i = 0; i < p->ans_ngroups; ++i) {
        // Stops at 35 entries: the user, the primary group and up to 33 further groups. Groups
        // past that are dropped without an error.
        if (t.entries.size() > 34) break;
        PSID g = p->ans_groups[i];
        // The result of add is ignored on purpose of the flow: a group that cannot be split is
        // left out, while the same failure for the user or primary group ends the encoding.
        if (g != nullptr && is_domain_account(g)) t.add(g);
    }
    uint32_t group_index = 1;
    uint32_t ndomains = static_cast<uint32_t>(t.domains.size());
    uint32_t nentries = static_cast<uint32_t>(t.entries.size());
    if (!xdr_u_int(xdrs, &group_index) || !xdr_u_int(xdrs, &ndomains)) return 0;
    for (PSID& d : t.domains) {
        if (!xdr_domain_sid(xdrs, &d)) return 0;
    }
    if (!xdr_u_int(xdrs, &nentries)) return 0;
    for (sid_entry& e : t.entries) {
        if (!xdr_u_long(xdrs, &e.domain) || !xdr_u_long(xdrs, &e.rid)) return 0;
    }
    return 1;
}

// The SID of an entry: its domain with the entry's value appended.
PSID build_sid(const std::vector<PSID>& domains, const sid_entry& e) {
    // The index comes from the wire, so it may point outside the table.
    if (e.domain >= domains.size()) return nullptr;
    PSID d = domains[e.domain];
    const uint8_t count = sid_count(d);
    // Appending the rid to 8 sub-authorities would exceed what make_sid can build.
    if (count >= 8) return nullptr;
    DWORD subs[8];
    for (uint8_t i = 0; i < count; ++i) subs[i] = sid_sub(d, i);
    subs[count] = e.rid;
    return make_sid(GetSidIdentifierAuthority(d), static_cast<uint8_t>(count + 1), subs);
}

// Frees the SIDs and clears each pointer and the count, so a second call finds nothing to free.
// free_array must be true only when ans_groups came from calloc, not when the caller supplied the
// array.
void release_ntsid(ks_authntsid_parms* p, bool free_array) {
    if (p->ans_user != nullptr) FreeSid(p->ans_user);
    if (p->ans_group != nullptr) FreeSid(p->ans_group);
    p->ans_user = p->ans_group = nullptr;
    if (p->ans_groups != nullptr) {
        for (uint32_t i = 0; i < p->ans_ngroups; ++i) {
            if (p->ans_groups[i] != nullptr) FreeSid(p->ans_groups[i]);
            p->ans_groups[i] = nullptr;
        }
        if (free_array) {
            std::free(p->ans_groups);
            p->ans_groups = nullptr;
        }
    }
    p->ans_ngroups = 0;
}

bool_t decode_ntsid(xdr_stream* xdrs, ks_authntsid_parms* p) {
    // On entry a non-null ans_groups is the caller's array and ans_ngroups its capacity; null asks
    // for an allocated one. Both facts are saved before the fields are cleared, and the clearing
    // must precede any fail(), which would otherwise free stale pointers.
    const uint32_t room = p->ans_groups != nullptr ? p->ans_ngroups : 0;
    const bool own_array = p->ans_groups == nullptr;
    p->ans_user = p->ans_group = nullptr;
    p->ans_ngroups = 0;
    uint32_t group_index = 0;
    uint32_t ndomains = 0;
    std::vector<PSID> domains;
    std::vector<sid_entry> entries;
    auto fail = [&] {
        free_sids(domains);
        release_ntsid(p, own_array);
        return bool_t{0};
    };
    // Each domain takes at least 12 bytes of the input, each entry 8.
    if (!xdr_u_int(xdrs, &group_index) || !xdr_u_int(xdrs, &ndomains) ||
        !xdr_decode_room(xdrs, uint64_t{ndomains} * 12))
        return fail();
    domains.reserve(ndomains);
    for (uint32_t i = 0; i < ndomains; ++i) {
        PSID d = nullptr;
        if (!xdr_domain_sid(xdrs, &d)) return fail();
        domains.push_back(d);
    }
    uint32_t nentries = 0;
    // The product is formed in 64 bits: in 32 bits, 0x20000000 entries times 8 would wrap to 0 and
    // pass the check ahead of the resize.
    if (!xdr_u_int(xdrs, &nentries) || !xdr_decode_room(xdrs, uint64_t{nentries} * 8)) return fail();
    entries.resize(nentries);
    for (sid_entry& e : entries) {
        if (!xdr_u_long(xdrs, &e.domain) || !xdr_u_long(xdrs, &e.rid)) return fail();
    }
    // Entry 0 is the user, so the group index must be at least 1 and below nentries. This also
    // guarantees two entries, which makes entries[0] valid below.
    if (group_index == 0 || group_index >= nentries) return fail();
    p->ans_user = build_sid(domains, entries[0]);
    p->ans_group = build_sid(domains, entries[group_index]);
    if (p->ans_user == nullptr || p->ans_group == nullptr) return fail();
    // Only entries after the primary group are further groups: 5 entries with group_index 1 give n
    // = 3, entries 2 to 4. A caller's array that is too small cuts the list instead of failing.
    uint32_t n = nentries - group_index - 1;
    if (!own_array && n > room) n = room;
    if (own_array && n > 0) {
        p->ans_groups = static_cast<PSID*>(std::calloc(n, sizeof(PSID)));
        if (p->ans_groups == nullptr) return fail();
    }
    for (uint32_t i = 0; i < n; ++i) {
        p->ans_groups[i] = build_sid(domains, entries[group_index + 1 + i]);
        // The count is raised before the null test so that fail() releases exactly the slots
        // written so far; later slots of a caller's array may hold garbage.
        p->ans_ngroups = i + 1;
        if (p->ans_groups[i] == nullptr) return fail();
    }
    p->ans_ngroups = n;
    // The built SIDs are separate allocations, so the domain table can go.
    free_sids(domains);
    return 1;
}

}  // namespace

bool_t xdr_ks_authntsid_parms(xdr_stream* xdrs, ks_authntsid_parms* p) {
    // Freeing hands ans_groups to std::free, so it suits only records whose array was allocated by
    // decoding, not one whose array lies in a ntsid_area.
    if (xdrs->op == XDR_OP_FREE) {
        release_ntsid(p, true);
        return xdr_string(xdrs, &p->ans_machname, 255);
    }
    if (!xdr_u_long(xdrs, &p->ans_time) || !xdr_string(xdrs, &p->ans_machname, 255)) return 0;
    if (xdrs->op == XDR_OP_ENCODE) return encode_ntsid(xdrs, p);
    if (xdrs->op == XDR_OP_DECODE) return decode_ntsid(xdrs, p);
    return 0;
}

namespace {

// The cracked flavour-127 credentials: the record, its machine name, the
// group pointers, then the SIDs themselves.
struct ntsid_area {
    ks_authntsid_parms parms;
    char machname[256];
    PSID groups[KS_NTSID_MAX_GROUPS];
    alignas(4) unsigned char sids[KS_NTSID_SID_ROOM];
};
static_assert(sizeof(ntsid_area) <= KS_RQCRED_SIZE);

int32_t check_ntsid(rpc_request* rqst) {
    auto* area = static_cast<ntsid_area*>(rqst->clntcred);
    ks_authntsid_parms* p = &area->parms;
    // Presetting the pointers and the capacity makes the decoder write the name and group pointers
    // into the area rather than allocate them.
    p->ans_machname = area->machname;
    p->ans_groups = area->groups;
    p->ans_ngroups = KS_NTSID_MAX_GROUPS;
    xdr_stream xdrs;
    xdrmem_create(&xdrs, rqst->cred.body, rqst->cred.length, XDR_OP_DECODE);
    // A failed decode has released what it built already.
    const bool_t ok = xdr_ks_authntsid_parms(&xdrs, p);
    xdrs_destroy(&xdrs);
    if (!ok) return KS_AUTH_BADCRED;
    // Each SID moves behind the pointers, 4-aligned, and its system copy goes.
    size_t used = 0;
    // On success the pointer refers to the area and must no longer go to FreeSid; on failure the
    // system copy is untouched and the caller still has to free it. A first SID of 28 bytes fills
    // offsets 0 to 27 and the next starts at 28.
    auto place = [&](PSID* sidp) {
        const DWORD len = GetLengthSid(*sidp);
        const size_t at = (used + 3) & ~size_t{3};
        if (at + len > sizeof area->sids) return false;
        std::memcpy(area->sids + at, *sidp, len);
        FreeSid(*sidp);
        *sidp = area->sids + at;
        used = at + len;
        return true;
    };
    auto release_from = [&](uint32_t first) {
        for (uint32_t i = first; i < p->ans_ngroups; ++i) FreeSid(p->ans_groups[i]);
    };
    if (!place(&p->ans_user)) {
        FreeSid(p->ans_user);
        FreeSid(p->ans_group);
        release_from(0);
        return KS_AUTH_BADCRED;
    }
    // The user already lives in the area here, so only the group and the further groups are freed.
    if (!place(&p->ans_group)) {
        FreeSid(p->ans_group);
        release_from(0);
        return KS_AUTH_BADCRED;
    }
    for (uint32_t i = 0; i < p->ans_ngroups; ++i) {
        if (!place(&p->ans_groups[i])) {
            // Running out of room for further groups is not an error: the credentials are accepted
            // with the first i groups. The release must come before the count is lowered, since it
            // uses the count as its upper bound.
            release_from(i);
            p->ans_ngroups = i;
            break;
        }
    }
    return KS_AUTH_OK;
}

struct auth_handler {
    auth_handler* next;
    int32_t flavour;
    ks_svc_auth_handler handler;
};

// Guards the g_handlers list, both for lookups and for registration.
rpc_mutex g_handlers_lock;
auth_handler* g_handlers;

}  // namespace

// Sets up rqst->cred and returns KS_AUTH_OK or the reason for refusal. For flavours 1 and 127
// clntcred must already point to an area of KS_RQCRED_SIZE bytes, which the checks fill in.
int32_t _ks_authenticate(rpc_request* rqst, rpc_msg* msg) {
    rqst->cred = msg->call.cred;
    svc_xprt* xprt = rqst->xprt;
    // Resets the reply verifier to empty, so one left by an earlier call on this transport is not
    // sent again; a registered handler runs later and can replace it.
    xprt->verf.flavor = KS_AUTH_NONE;
    xprt->verf.length = 0;
    switch (rqst->cred.flavor) {
    case KS_AUTH_NONE: return KS_AUTH_OK;
    case KS_AUTH_UNIX: return check_unix(rqst);
    case KS_AUTH_SHORT: return KS_AUTH_REJECTEDCRED;
    case KS_AUTH_NTSID: return check_ntsid(rqst);
    default: break;
    }
    rpc_mutex_guard guard(&g_handlers_lock);
    for (auth_handler* h = g_handlers; h != nullptr; h = h->next) {
        // The handler runs with the lock held, so calls into registered handlers from different
        // threads take turns.
        if (h->flavour == rqst->cred.flavor) return h->handler(rqst, msg);
    }
    return KS_AUTH_REJECTEDCRED;
}

// Returns 0 when added, 1 when the flavour is reserved or already has a handler, and -1 when
// memory runs out.
int32_t ks_svc_auth_reg(int32_t flavour, ks_svc_auth_handler handler) {
    if (flavour == KS_AUTH_NONE || flavour == KS_AUTH_UNIX || flavour == KS_AUTH_SHORT) return 1;
    // The lock spans both the duplicate search and the insertion, so two threads cannot add the
    // same flavour.
    rpc_mutex_guard guard(&g_handlers_lock);
    for (auth_handler* h = g_handlers; h != nullptr; h = h->next) {
        if (h->flavour == flavour) return 1;
    }
    auto* h = static_cast<auth_handler*>(std::calloc(1, sizeof(auth_handler)));
    if (h == nullptr) return -1;
    h->flavour = flavour;
    h->handler = handler;
    h->next = g_handlers;
    g_handlers = h;
    return 0;
}

}  // namespace ks_rpc
