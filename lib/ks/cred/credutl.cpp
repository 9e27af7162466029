// Identity records, numeric ids, credential sets and the text forms.
#include "lib/ks/cred/credutl.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib/ks/msg/imsg.h"
#include "lib/ks/thread/pfm.h"
#include "lib/ks/thread/stg.h"
#include "lib/nt/ntacct.h"
#include "lib/nt/ntutil.h"

#define CREDUTL_IS_VALID_SID(sid) (IsValidSid(sid) != 0)

// The length byte counts itself and the type byte, so 2 means a record with no data. The same
// holds for CREDUTL_SID_DONTCARE; only the type byte tells the two apart.
const credutl_sid_t CREDUTL_SID_NOBODY = {2, CREDUTL_SID_TYPE_NOBODY, {}};
const credutl_sid_t CREDUTL_SID_DONTCARE = {2, CREDUTL_SID_TYPE_DONTCARE, {}};

namespace {

const char* const credutl_texts[] = {
    "setgroups failed: %s\n",
    "setgid %d failed: %s\n",
    "setuid %d failed: %s\n",
    "getgroups failed: %s\n",
    "UID: %d GID: %d ",
    "Groups: ",
    "%d ",
    "Combined domain name \"%s\" and host name \"%s\" exceed %d bytes.  Using bogus string \"%s\".\n",
    "UID: %s GID: %s ",
    "%s ",
};
const int16_t credutl_numbers[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

// Each value is the zero-based position of its text in credutl_texts: MSG_UID_GID = 4 is the fifth
// text, "UID: %d GID: %d ". A text inserted or moved there needs these values changed too, and
// credutl_numbers keeps one entry per text.
enum {
    MSG_UID_GID = 4,
    MSG_GROUPS = 5,
    MSG_GROUP_ID = 6,
    MSG_UID_GID_STR = 8,
    MSG_GROUP_STR = 9,
};

constexpr size_t kSidHeader = 8;         // revision, count, authority
constexpr int kMaxNtSubAuthorities = 6;  // (32 - 8) / 4
constexpr size_t kRawHexMax = 98;
// Counted from the start of the text, so the "SID:" prefix, the type and the dot use up part of
// it.
constexpr size_t kRawScanLimit = 101;
constexpr size_t kCredsStrLimit = 1024;

// The record's length byte, read as a signed byte and bounded by the record:
// records from the wire or from text may carry any value there.
int record_length(const credutl_sid_t* sid) {
    // A length byte of 200 reads as -56 and gives 0; one of 100 is cut to CREDUTL_SID_SIZE. The
    // result can therefore bound a memcmp or a loop over the record whatever the byte holds.
    int len = static_cast<int8_t>(sid->length);
    if (len < 0) return 0;
    return len > CREDUTL_SID_SIZE ? CREDUTL_SID_SIZE : len;
}

int data_length(const credutl_sid_t* sid) {
    // The two bytes taken off are the length and type bytes. A record length of 0 or 1 would go
    // negative here and is taken as no data.
    int len = record_length(sid) - 2;
    return len < 0 ? 0 : len;
}

// Bounds a stored group count to the fixed group arrays. The loops over such arrays take their
// limit from here, so a negative or oversized ngroups cannot lead them outside.
int group_count(int32_t n) {
    if (n < 0) return 0;
    return n > CREDUTL_MAX_GROUPS ? CREDUTL_MAX_GROUPS : n;
}

// Numbers lie in a record with the high byte first, whatever the host's order, so that records can
// be compared and hashed byte by byte. The id 1000 (0x3e8) is stored as 00 00 03 e8.
uint32_t load_be(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void store_be(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

void unix_to_sid(uint32_t id, uint8_t kind, credutl_sid_t* out) {
    memset(out, 0, sizeof(*out));
    // 7 is the two leading bytes, four bytes of id and one byte of kind. credutl_sid_to_unix_uid
    // and credutl_sid_to_unix_gid accept no other length.
    out->length = 7;
    out->type = CREDUTL_SID_TYPE_UNIX;
    store_be(out->data, id);
    out->data[4] = kind;
}

// The Windows SID held by an NT record, into sid (at least POSIX_SID_SIZE
// bytes). False when the data is not a well-formed SID of exactly the
// record's length (a record decoded from outside input may be anything).
bool nt_record_to_sid(const credutl_sid_t* rec, uint8_t* sid) {
    int len = data_length(rec);
    // Revision and count are read from the data next, so the data must at least hold the SID
    // header.
    if (len < static_cast<int>(kSidHeader)) return false;
    int count = rec->data[1];
    // The count is bounded before anything is copied, which keeps the result within 8 + 4 * 6 = 32
    // bytes. A SID of 5 sub-authorities needs exactly 28 data bytes, that is a length byte of 30.
    if (rec->data[0] != SID_REVISION || count > kMaxNtSubAuthorities || len != static_cast<int>(kSidHeader) + 4 * count)
        return false;
    memcpy(sid, rec->data, kSidHeader);
    for (int i = 0; i < count; ++i) {
        // A sub-authority is big-endian in the record but a native DWORD in a Windows SID. The
        // memcpy is there because sid is a plain byte buffer with no promise of alignment.
        DWORD v = load_be(rec->data + kSidHeader + 4 * i);
        memcpy(sid + kSidHeader + 4 * i, &v, sizeof(v));
    }
    return true;
}

// POSIX id of the account kind wanted, or the domain id of any other SID;
// -2 when there is none. A POSIX SID of the other kind has no id here: a
// uid and a gid of the same value name different accounts.
int32_t nt_record_to_id(const credutl_sid_t* rec, int wanted_kind) {
    uint8_t sid[POSIX_SID_SIZE];
    if (!nt_record_to_sid(rec, sid)) return CREDUTL_ID_NOBODY;
    int kind;
    if (posix_sid_to_id(sid, &kind, nullptr) && kind != wanted_kind) return CREDUTL_ID_NOBODY;
    int32_t id = nt_sid_to_id(sid);
    // The -1 of a failed lookup becomes CREDUTL_ID_NOBODY, the one value that
    // credutl_sid_credentials_to_credentials tests for when it leaves out groups without an id.
    return id == -1 ? CREDUTL_ID_NOBODY : id;
}

// The two special ids are caught before the cast to unsigned, since they stand for no account. Any
// other id goes through its POSIX SID, so the result is an NT record and does not compare equal to
// the UNIX record that credutl_unix_uid_to_sid or credutl_unix_gid_to_sid makes of the same
// number. An id without a SID ends as NOBODY.
credutl_sid_t* posix_id_to_record(credutl_sid_t* out, int32_t id, int kind) {
    if (id == CREDUTL_ID_NOBODY) {
        *out = CREDUTL_SID_NOBODY;
        return out;
    }
    if (id == CREDUTL_ID_DONTCARE) {
        *out = CREDUTL_SID_DONTCARE;
        return out;
    }
    uint8_t sid[POSIX_SID_SIZE];
    if (!posix_id_to_sid(kind, static_cast<uint32_t>(id), sid, sizeof(sid))) {
        *out = CREDUTL_SID_NOBODY;
        return out;
    }
    credutl_nt_sid_to_sid(sid, out);
    return out;
}

bool same_sid(const credutl_sid_t* a, const credutl_sid_t* b) { return a == b || credutl_sid_eq(a, b); }

// Decimal number as the text forms read it: leading blanks, a sign, digits
// up to the first non-digit; no digits give 0. Saturates far beyond 32 bits.
int64_t read_decimal(const char* p) {
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    int64_t v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        // Once v reaches 2^40 further digits are skipped but not added, so v cannot overflow:
        // fifteen nines end as thirteen. What remains is still far outside 32 bits, so the
        // callers' range checks refuse it.
        if (v < (int64_t{1} << 40)) v = v * 10 + (*p - '0');
    }
    return negative ? -v : v;
}

// The terminating zero also gives -1, and that is what ends the scan in parse_raw.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The raw form SID:<type>.<hex>; 0, or 1 when it is not one.
int parse_raw(const char* text, credutl_sid_t* out) {
    // The type is one byte, printed signed: -1 and 255 are the same type. A
    // number beyond it would be cut to another one.
    int64_t type = read_decimal(text + 4);
    // Accepts -128 to 255, so both "SID:-1." and "SID:255." store the byte 0xff.
    if (type < INT8_MIN || type > UINT8_MAX) return 1;
    const char* dot = strchr(text + 4, '.');
    if (dot == nullptr) return 1;
    uint8_t data[CREDUTL_SID_DATA_SIZE];
    int count = 0;
    for (const char* p = dot + 1; static_cast<size_t>(p - text) < kRawScanLimit; p += 2) {
        // p[1] is read only after p[0] proved to be a digit, and p moves on only after two digits,
        // so the scan does not step over the end of the text.
        int hi = hex_value(p[0]);
        if (hi < 0) break;
        int lo = hex_value(p[1]);
        // A single digit at the end counts as a byte of its own: the hex part "0a1" gives the
        // bytes 0x0a and 0x01.
        int byte = lo < 0 ? hi : hi * 16 + lo;
        // Data past the record's 32 bytes would be lost: refuse the text.
        if (count == CREDUTL_SID_DATA_SIZE) return 1;
        data[count++] = static_cast<uint8_t>(byte);
        if (lo < 0) break;
    }
    // out is written only once the whole text has been accepted, so a refused text leaves it as it
    // was. Data bytes past count keep their old contents; comparison and hashing stop at the
    // record's length.
    out->type = static_cast<uint8_t>(type);
    out->length = static_cast<uint8_t>(2 + count);
    memcpy(out->data, data, count);
    return 0;
}

}  // namespace

IMSG_DEFINE_TABLE(_credutl_ks_msg_table_adr, "ks_lib", "credutl", 18, credutl_texts, credutl_numbers)

// ---------------------------------------------------------------------------
// Identity records.
// ---------------------------------------------------------------------------

void credutl_unix_uid_to_sid(credutl_uid_t uid, credutl_sid_t* out) {
    // No id is special here, unlike in credutl_uid_to_sid: -2 is stored as ff ff ff fe, and
    // credutl_sid_to_unix_uid casts it back to -2.
    unix_to_sid(static_cast<uint32_t>(uid), CREDUTL_SID_UNIX_UID, out);
}

void credutl_unix_gid_to_sid(credutl_gid_t gid, credutl_sid_t* out) {
    unix_to_sid(static_cast<uint32_t>(gid), CREDUTL_SID_UNIX_GID, out);
}

// The caller must have checked the type, as credutl_sid_to_uid does by its switch; another type
// trips the assertion. A group record gives CREDUTL_ID_NOBODY instead of letting its gid pass for
// a uid.
credutl_uid_t credutl_sid_to_unix_uid(const credutl_sid_t* sid_p) {
    PFM_ASSERT(sid_p->type == CREDUTL_SID_TYPE_UNIX);
    if (sid_p->length != 7 || sid_p->data[4] != CREDUTL_SID_UNIX_UID) return CREDUTL_ID_NOBODY;
    return static_cast<credutl_uid_t>(load_be(sid_p->data));
}

credutl_gid_t credutl_sid_to_unix_gid(const credutl_sid_t* sid_p) {
    PFM_ASSERT(sid_p->type == CREDUTL_SID_TYPE_UNIX);
    if (sid_p->length != 7 || sid_p->data[4] != CREDUTL_SID_UNIX_GID) return CREDUTL_ID_NOBODY;
    return static_cast<credutl_gid_t>(load_be(sid_p->data));
}

// The inverse of nt_record_to_sid: the 8 header bytes are kept as they are and each sub-authority
// is turned from host order to big-endian. The SID must be valid, since its own count byte steers
// the copy.
void credutl_nt_sid_to_sid(PSID nt_sid, credutl_sid_t* out) {
    PFM_ASSERT(CREDUTL_IS_VALID_SID(nt_sid));
    const uint8_t* src = static_cast<const uint8_t*>(nt_sid);
    int count = src[1];
    if (count > kMaxNtSubAuthorities) {
        // The record holds 32 data bytes; a longer SID cannot be kept whole.
        *out = CREDUTL_SID_NOBODY;
        return;
    }
    memset(out, 0, sizeof(*out));
    size_t sidlen = GetLengthSid(nt_sid);
    size_t i = 0;
    memcpy(out->data, src, kSidHeader);
    i += kSidHeader;
    for (int k = 0; k < count; ++k, i += 4) {
        DWORD v;
        memcpy(&v, src + kSidHeader + 4 * k, sizeof(v));
        store_be(out->data + i, v);
    }
    // The length built up here must match the one Windows computes, 8 + 4 * count. With 5
    // sub-authorities i is 28 and the length byte becomes 30.
    PFM_ASSERT(i == sidlen);
    out->type = CREDUTL_SID_TYPE_NT;
    out->length = static_cast<uint8_t>(i + 2);
}

// Takes NT, NOBODY and DONTCARE records only; a UNIX record trips the assertion. NOBODY and
// DONTCARE both become the null SID, so the difference between them does not survive the
// conversion. The SID is built in a local buffer, and out is written only after its length has
// been checked against sid_size.
void credutl_sid_to_nt_sid(const credutl_sid_t* cred_sidp, size_t sid_size, PSID out) {
    uint8_t sid[POSIX_SID_SIZE] = {};
    if (cred_sidp->type == CREDUTL_SID_TYPE_NOBODY || cred_sidp->type == CREDUTL_SID_TYPE_DONTCARE) {
        PSID null_sid = nt_get_well_known_sid(NT_WKSID_NULL);
        memcpy(sid, null_sid, GetLengthSid(null_sid));
    } else {
        PFM_ASSERT(cred_sidp->type == CREDUTL_SID_TYPE_NT);
        if (!nt_record_to_sid(cred_sidp, sid)) {
            // Malformed data (a record from the wire or a dump file) stands
            // for no identity rather than ending the process.
            PSID null_sid = nt_get_well_known_sid(NT_WKSID_NULL);
            memcpy(sid, null_sid, GetLengthSid(null_sid));
        }
    }
    size_t sidlen = GetLengthSid(sid);
    PFM_ASSERT(sidlen <= sid_size);
    memcpy(out, sid, sidlen);
    PFM_ASSERT(CREDUTL_IS_VALID_SID(out));
}

int credutl_sid_eq(const credutl_sid_t* a, const credutl_sid_t* b) {
    if (a == b) return 1;
    if (a->length != b->length) return 0;
    // The comparison starts at the length byte and so covers the type as well. Bytes past the
    // record's length do not count, so leftovers there cannot make equal identities differ.
    return memcmp(a, b, record_length(a)) == 0;
}

// Must agree with credutl_sid_keycmp_fn: keys that it calls equal have to hash alike. This holds
// because NOBODY and DONTCARE use only the type in both functions, and the other two types use the
// type and the data within the length.
uint32_t credutl_sid_hash_fn(const void* key) {
    const credutl_sid_t* sid = static_cast<const credutl_sid_t*>(key);
    switch (sid->type) {
    case CREDUTL_SID_TYPE_NOBODY:
    case CREDUTL_SID_TYPE_DONTCARE: return sid->type;
    case CREDUTL_SID_TYPE_UNIX:
    case CREDUTL_SID_TYPE_NT: {
        uint32_t h = sid->type;
        int n = data_length(sid);
        for (int i = 0; i < n; ++i) {
            // The byte is sign-extended before the mixing, so 0x80 and above set all the upper
            // bits: 0xff enters as 0xffffffff. One step with h = 1 and a byte of 2 gives 1 + (2 ^
            // 128) = 131.
            uint32_t byte = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(sid->data[i])));
            h = h + (byte ^ (h << 7));
        }
        return h;
    }
    default: return 0;
    }
}

// Returns 1 for equal keys, not 0 as memcmp does. A record of an unknown type matches nothing, not
// even itself.
int credutl_sid_keycmp_fn(const void* ka, const void* kb) {
    const credutl_sid_t* a = static_cast<const credutl_sid_t*>(ka);
    const credutl_sid_t* b = static_cast<const credutl_sid_t*>(kb);
    if (a->type != b->type) return 0;
    switch (a->type) {
    case CREDUTL_SID_TYPE_NOBODY:
    case CREDUTL_SID_TYPE_DONTCARE: return 1;
    case CREDUTL_SID_TYPE_UNIX:
    case CREDUTL_SID_TYPE_NT: return a->length == b->length && memcmp(a, b, record_length(a)) == 0;
    default: return 0;
    }
}

// ---------------------------------------------------------------------------
// Numeric ids.
// ---------------------------------------------------------------------------

credutl_sid_t* credutl_uid_to_sid(credutl_sid_t* out, credutl_uid_t uid) {
    return posix_id_to_record(out, uid, POSIX_SID_USER);
}

credutl_sid_t* credutl_gid_to_sid(credutl_sid_t* out, credutl_gid_t gid) {
    return posix_id_to_record(out, gid, POSIX_SID_GROUP);
}

// The switch picks the reader that fits the type, which also satisfies the assertion in
// credutl_sid_to_unix_uid. DONTCARE keeps its own id; NOBODY and unknown types share
// CREDUTL_ID_NOBODY.
credutl_uid_t credutl_sid_to_uid(const credutl_sid_t* sid) {
    switch (sid->type) {
    case CREDUTL_SID_TYPE_DONTCARE: return CREDUTL_ID_DONTCARE;
    case CREDUTL_SID_TYPE_UNIX: return credutl_sid_to_unix_uid(sid);
    case CREDUTL_SID_TYPE_NT: return nt_record_to_id(sid, POSIX_SID_USER);
    default: return CREDUTL_ID_NOBODY;
    }
}

credutl_gid_t credutl_sid_to_gid(const credutl_sid_t* sid) {
    switch (sid->type) {
    case CREDUTL_SID_TYPE_DONTCARE: return CREDUTL_ID_DONTCARE;
    case CREDUTL_SID_TYPE_UNIX: return credutl_sid_to_unix_gid(sid);
    case CREDUTL_SID_TYPE_NT: return nt_record_to_id(sid, POSIX_SID_GROUP);
    default: return CREDUTL_ID_NOBODY;
    }
}

// ---------------------------------------------------------------------------
// Credential records.
// ---------------------------------------------------------------------------

credutl_sid_credentials_t* credutl_init_sid_credentials(const credutl_sid_t* user, const credutl_sid_t* primary_group,
                                                        int count, const credutl_sid_t* groups,
                                                        credutl_sid_credentials_t* out) {
    // Collect first: the arguments may lie inside out.
    credutl_sid_t kept_user = *user;
    credutl_sid_t kept_group = *primary_group;
    credutl_sid_t collected[CREDUTL_MAX_GROUPS];
    int n = 0;
    // Filters the list before out is touched: the primary group, NOBODY and DONTCARE are left out.
    // The limit applies to what is collected, before repeats are dropped, and a negative count
    // gives an empty list.
    for (int i = 0; i < count && n < CREDUTL_MAX_GROUPS; ++i) {
        const credutl_sid_t* g = &groups[i];
        if (same_sid(g, primary_group)) continue;
        if (g->type == CREDUTL_SID_TYPE_NOBODY || g->type == CREDUTL_SID_TYPE_DONTCARE) continue;
        collected[n++] = *g;
    }
    out->user = kept_user;
    out->group = kept_group;
    memset(out->groups, 0, sizeof(out->groups));
    int copied = 0;
    for (int i = 0; i < n; ++i) {
        // Drops only repeats that directly follow each other: A, A, B, A becomes A, B, A.
        if (i > 0 && credutl_sid_eq(&collected[i], &collected[i - 1])) continue;
        out->groups[copied++] = collected[i];
    }
    out->ngroups = copied;
    return out;
}

// Returns 1 and changes nothing when the list is full. There is no check for duplicates, so a
// caller that wants none asks credutl_has_group_sid first.
int credutl_add_group_sid_to_group_list(credutl_sid_credentials_t* creds, const credutl_sid_t* sid) {
    int n = group_count(creds->ngroups);
    if (n + 1 > CREDUTL_MAX_GROUPS) return 1;
    creds->groups[n] = *sid;
    creds->ngroups = n + 1;
    return 0;
}

int credutl_remove_group_sid_from_group_list(credutl_sid_credentials_t* creds, const credutl_sid_t* sid) {
    int n = group_count(creds->ngroups);
    for (int i = 0; i < n; ++i) {
        if (!same_sid(&creds->groups[i], sid)) continue;
        // The last group fills the gap, so the order is not kept: removing A from A, B, C leaves
        // C, B. Only the first match goes. sid may point into this list, because it is not read
        // again after the move.
        creds->groups[i] = creds->groups[n - 1];
        creds->ngroups = n - 1;
        break;
    }
    return 0;
}

int credutl_has_group_sid(const credutl_sid_t* sid, const credutl_sid_credentials_t* creds) {
    if (same_sid(sid, &creds->group)) return 1;
    int n = group_count(creds->ngroups);
    for (int i = 0; i < n; ++i) {
        if (same_sid(sid, &creds->groups[i])) return 1;
    }
    return 0;
}

int credutl_has_user_sid(const credutl_sid_t* sid, const credutl_sid_credentials_t* creds) {
    // These two stand for no particular account, so they match nobody, even when the user in creds
    // is the same record.
    if (sid->type == CREDUTL_SID_TYPE_NOBODY || sid->type == CREDUTL_SID_TYPE_DONTCARE) return 0;
    if (same_sid(sid, &creds->user)) return 1;
    // The NT type does not say whether a user or a group is meant, so the groups are searched as
    // well. A UNIX record carries its kind in the data, and the comparison with the user settles
    // it.
    if (sid->type == CREDUTL_SID_TYPE_NT) return credutl_has_group_sid(sid, creds);
    return 0;
}

void credutl_free_whole_credentials(credutl_whole_credentials_t* creds) {
    // Only the group array is released; the structure itself stays with the caller. With the
    // pointer and count reset, credutl_has_group_whole finds an empty list afterwards.
    stg_free(creds->groups);
    creds->groups = nullptr;
    creds->ngroups = 0;
}

int credutl_has_group_whole(const credutl_sid_t* sid, const credutl_whole_credentials_t* whole) {
    if (same_sid(sid, &whole->group)) return 1;
    // The count is not cut to CREDUTL_MAX_GROUPS here, because groups is a separate array; it must
    // really hold ngroups entries.
    for (uint32_t i = 0; i < whole->ngroups && whole->groups != nullptr; ++i) {
        if (same_sid(sid, &whole->groups[i])) return 1;
    }
    return 0;
}

int credutl_has_user(const credutl_sid_t* sid, const credutl_whole_credentials_t* whole) {
    if (sid->type == CREDUTL_SID_TYPE_NOBODY || sid->type == CREDUTL_SID_TYPE_DONTCARE) return 0;
    if (same_sid(sid, &whole->user)) return 1;
    if (sid->type == CREDUTL_SID_TYPE_NT) return credutl_has_group_whole(sid, whole);
    return 0;
}

int credutl_credentials_to_sid_credentials(const credutl_credentials_t* creds, credutl_sid_credentials_t* out) {
    // out is cleared before creds is read, so the two must not overlap. Groups keep their
    // positions: one without a SID becomes a NOBODY entry and still counts, whereas the opposite
    // conversion leaves such groups out.
    memset(out, 0, sizeof(*out));
    credutl_uid_to_sid(&out->user, creds->uid);
    credutl_gid_to_sid(&out->group, creds->gid);
    int n = group_count(creds->ngroups);
    for (int i = 0; i < n; ++i) credutl_gid_to_sid(&out->groups[i], creds->groups[i]);
    out->ngroups = n;
    return 0;
}

int credutl_sid_credentials_to_credentials(const credutl_sid_credentials_t* sidcreds, credutl_credentials_t* out) {
    memset(out, 0, sizeof(*out));
    out->uid = credutl_sid_to_uid(&sidcreds->user);
    out->gid = credutl_sid_to_gid(&sidcreds->group);
    int n = group_count(sidcreds->ngroups);
    int kept = 0;
    for (int i = 0; i < n; ++i) {
        credutl_gid_t gid = credutl_sid_to_gid(&sidcreds->groups[i]);
        // Closes the gaps: gids 100, none, 200 become 100, 200 with ngroups 2. The user and
        // primary group are not dropped this way; they stay as CREDUTL_ID_NOBODY.
        if (gid != CREDUTL_ID_NOBODY) out->groups[kept++] = gid;
    }
    out->ngroups = kept;
    return 0;
}

namespace {

void init_credentials(credutl_uid_t uid, credutl_gid_t gid, int ngroup, const credutl_gid_t* gids,
                      credutl_credentials_t* out, bool bounded) {
    if (ngroup < 0) ngroup = 0;
    const int maxgroups = CREDUTL_MAX_GROUPS;
    // With bounded set, too many groups is a caller's error; without it the loop below simply
    // stops at the limit.
    if (bounded) PFM_ASSERT(ngroup <= maxgroups);
    // A scratch copy: gids may be out's own group array.
    auto* scratch = static_cast<credutl_gid_t*>(stg_malloc((ngroup > 0 ? ngroup : 1) * sizeof(credutl_gid_t)));
    if (scratch == nullptr) {
        // out has not been touched at this point, and with no return value errno is the only sign
        // of the failure.
        errno = ENOMEM;
        return;
    }
    if (ngroup > 0) memcpy(scratch, gids, ngroup * sizeof(credutl_gid_t));
    out->uid = uid;
    out->gid = gid;
    memset(out->groups, 0, sizeof(out->groups));
    int n = 0;
    for (int i = 0; i < ngroup && n < maxgroups; ++i) {
        // The primary gid is skipped without using up a place, so the limit counts only the groups
        // kept. Other repeated gids stay.
        if (scratch[i] != gid) out->groups[n++] = scratch[i];
    }
    out->ngroups = n;
    stg_free(scratch);
}

}  // namespace

void credutl_init_credentials(credutl_uid_t uid, credutl_gid_t gid, int ngroups, const credutl_gid_t* gids,
                              credutl_credentials_t* out) {
    init_credentials(uid, gid, ngroups, gids, out, true);
}

// For callers whose list may exceed CREDUTL_MAX_GROUPS: the surplus is cut off, where
// credutl_init_credentials asserts.
void credutl_init_credentials_plov(credutl_uid_t uid, credutl_gid_t gid, int ngroups, const credutl_gid_t* gids,
                                   credutl_credentials_t* out) {
    init_credentials(uid, gid, ngroups, gids, out, false);
}

int credutl_has_group(credutl_gid_t gid, const credutl_credentials_t* creds) {
    if (gid == creds->gid) return 1;
    int n = group_count(creds->ngroups);
    for (int i = 0; i < n; ++i) {
        if (creds->groups[i] == gid) return 1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Text forms.
// ---------------------------------------------------------------------------

char* credutl_sid_to_str_raw(const credutl_sid_t* sid, char* buf) {
    char hex[2 * CREDUTL_SID_DATA_SIZE + 1] = {};
    size_t pos = 0;
    int n = data_length(sid);
    // Each call writes two digits and a terminator, which the next pair overwrites. The buffer
    // starts zeroed, so a record without data prints nothing after the dot.
    for (int i = 0; i < n && pos < kRawHexMax; ++i, pos += 2) snprintf(hex + pos, 3, "%02x", sid->data[i]);
    snprintf(buf, CREDUTL_SID_STR_SIZE, "%s%d.%s", "SID:", static_cast<int>(static_cast<int8_t>(sid->type)), hex);
    return buf;
}

// A record that has no readable form leaves the switch by break and is printed raw, so every
// record gets some text. buf must hold CREDUTL_SID_STR_SIZE bytes.
char* credutl_sid_to_str(const credutl_sid_t* sid, char* buf) {
    switch (sid->type) {
    case CREDUTL_SID_TYPE_NOBODY: snprintf(buf, CREDUTL_SID_STR_SIZE, "NOBODY"); return buf;
    case CREDUTL_SID_TYPE_DONTCARE: snprintf(buf, CREDUTL_SID_STR_SIZE, "DONTCARE"); return buf;
    case CREDUTL_SID_TYPE_UNIX: {
        // Only user and group ids have a readable form; any other id kind
        // (possible from the raw form of a dump file) stays raw.
        uint8_t type = sid->data[4];
        if (sid->length != 7 || (type != CREDUTL_SID_UNIX_UID && type != CREDUTL_SID_UNIX_GID)) break;
        snprintf(buf, CREDUTL_SID_STR_SIZE, "%s%s-%d", "UNIX:", type == CREDUTL_SID_UNIX_UID ? "UID" : "GID",
                 static_cast<int32_t>(load_be(sid->data)));
        return buf;
    }
    case CREDUTL_SID_TYPE_NT: {
        uint8_t nt_sid[POSIX_SID_SIZE];
        // Three bytes less than buf, which leaves room for the "NT:" prefix put in front.
        char text[CREDUTL_SID_STR_SIZE - 3];
        if (!nt_record_to_sid(sid, nt_sid) || !sid_to_string(nt_sid, text, sizeof(text))) break;
        snprintf(buf, CREDUTL_SID_STR_SIZE, "%s%s", "NT:", text);
        return buf;
    }
    default: break;
    }
    return credutl_sid_to_str_raw(sid, buf);
}

// Returns 0 when text was accepted and 1 when it was not, and the keywords must match exactly,
// including case. On a refusal out is left unchanged.
int credutl_str_to_sid(const char* text, credutl_sid_t* out) {
    if (text == nullptr) return 1;
    if (strcmp(text, "NOBODY") == 0) {
        *out = CREDUTL_SID_NOBODY;
        return 0;
    }
    if (strcmp(text, "DONTCARE") == 0) {
        *out = CREDUTL_SID_DONTCARE;
        return 0;
    }
    if (strncmp(text, "UNIX:", 5) == 0) {
        bool uid = strncmp(text + 5, "UID-", 4) == 0;
        if (!uid && strncmp(text + 5, "GID-", 4) != 0) return 1;
        // An id is 32 bits, printed signed. Cut to 32 bits, a longer number
        // would name another account: UID-4294967296 would be root.
        int64_t id = read_decimal(text + 9);
        // The range spans both the signed and the unsigned reading of 32 bits: "UNIX:UID--2" and
        // "UNIX:UID-4294967294" give the same record.
        if (id < INT32_MIN || id > UINT32_MAX) return 1;
        unix_to_sid(static_cast<uint32_t>(id), uid ? CREDUTL_SID_UNIX_UID : CREDUTL_SID_UNIX_GID, out);
        return 0;
    }
    if (strncmp(text, "NT:", 3) == 0) {
        PSID sid = nullptr;
        if (nt_str_to_sid(text + 3, &sid) != 0) return 1;
        // A SID of more than 6 sub-authorities has no record form.
        bool fits = *GetSidSubAuthorityCount(sid) <= kMaxNtSubAuthorities;
        // The count is checked first because credutl_nt_sid_to_sid would turn a longer SID into
        // NOBODY, and the text would seem to have been accepted.
        if (fits) credutl_nt_sid_to_sid(sid, out);
        // nt_str_to_sid handed over the SID, so it is freed whether it fitted or not.
        FreeSid(sid);
        return fits ? 0 : 1;
    }
    if (strncmp(text, "SID:", 4) == 0) return parse_raw(text, out);
    return 1;
}

char* credutl_credentials_to_str(const credutl_credentials_t* creds, char* buf) {
    const imsg_msg_table_t* table = _credutl_ks_msg_table_adr();
    // No size is passed in this function, so buf must have room for the heading and
    // CREDUTL_MAX_GROUPS numbers of up to 11 characters, each followed by a blank.
    imsg_sprintf(buf, table, MSG_UID_GID, creds->uid, creds->gid);
    int n = group_count(creds->ngroups);
    if (n > 0) {
        imsg_sprintf(buf + strlen(buf), table, MSG_GROUPS);
        for (int i = 0; i < n; ++i) imsg_sprintf(buf + strlen(buf), table, MSG_GROUP_ID, creds->groups[i]);
    }
    return buf;
}

char* credutl_sid_credentials_to_str(const credutl_sid_credentials_t* sidcreds, char* buf) {
    const imsg_msg_table_t* table = _credutl_ks_msg_table_adr();
    char user[CREDUTL_SID_STR_SIZE];
    char group[CREDUTL_SID_STR_SIZE];
    // Keeps the strlen below valid even if the message call writes nothing.
    buf[0] = '\0';
    imsg_snprintf(buf, CREDUTL_CREDS_STR_SIZE, table, MSG_UID_GID_STR, credutl_sid_to_str(&sidcreds->user, user),
                  credutl_sid_to_str(&sidcreds->group, group));
    int n = group_count(sidcreds->ngroups);
    if (n <= 0) return buf;
    size_t len = strlen(buf);
    imsg_snprintf(buf + len, CREDUTL_CREDS_STR_SIZE - len, table, MSG_GROUPS);
    for (int i = 0; i < n; ++i) {
        char text[CREDUTL_SID_STR_SIZE];
        credutl_sid_to_str(&sidcreds->groups[i], text);
        len = strlen(buf);
        // The blank after each text is not counted in this test. With len 1000, a text of 22
        // characters passes (1022) and brings len to 1023. The next group then fails the test, and
        // with no room left for "+" the trailing blank is overwritten with it.
        if (len + strlen(text) >= kCredsStrLimit) {
            // The list ends with a "+" that says more groups were left out.
            if (len + 1 < kCredsStrLimit)
                imsg_snprintf(buf + len, CREDUTL_CREDS_STR_SIZE - len, table, MSG_GROUP_STR, "+");
            else if (len > 0)
                buf[len - 1] = '+';
            break;
        }
        imsg_snprintf(buf + len, CREDUTL_CREDS_STR_SIZE - len, table, MSG_GROUP_STR, text);
    }
    return buf;
}

// The file's own macros end with it: the build may compile it with others.
#undef CREDUTL_IS_VALID_SID
