// Domains and the mapping between SIDs and POSIX-style ids.
//
// The domain answers come from what the local security authority, the
// domain controllers and the trusts report. This machine has none of them:
// the lsa_* and trust helpers below answer as a machine outside any domain
// does (the account domain is the host, without a SID), and the algorithms
// above them stay those of a domain member.
#include "lib/nt/ntx.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "lib/nt/ntregy.h"
#include "lib/nt/ntutil.h"
#include "lib/nt/phash.h"

namespace {

// These two ids, the capacity, the key and value sizes and the callbacks are passed both by the
// cached openers below and by ntx_fill_domain_tables. Change them together, or the two sides no
// longer describe the same table.
constexpr GUID kSidToTpoUuid = {0x5941C680, 0xA295, 0x11CF, {0x86, 0xFA, 0x00, 0xA0, 0x24, 0x1A, 0x3E, 0x7D}};
constexpr GUID kTpoToSidUuid = {0x9566EEC0, 0xA297, 0x11CF, {0x86, 0xFA, 0x00, 0xA0, 0x24, 0x1A, 0x3E, 0x7D}};
constexpr uint32_t kDomainTableCapacity = 100;
constexpr const char* kSidToTpoName = "Sid->Tpo";
constexpr const char* kTpoToSidName = "Tpo->Sid";
constexpr const char* kMarkerName = "Invalid";
constexpr const char* kBuiltinName = "BUILTIN";

constexpr uint32_t kNtxAuthority = 5;
constexpr uint32_t kDomainAccountsRid = 21;
constexpr uint32_t kBuiltinRid = 32;
// The masks say how many low bits of an id hold the RID: 16 for BUILTIN and the account domain, 20
// for other domains, and 24 for those when the RID shift of 4 is in force.
constexpr uint32_t kBuiltinMask = 0xffff;
constexpr uint32_t kNarrowRidMask = 0xfffff;
constexpr uint32_t kWideRidMask = 0xffffff;
constexpr DWORD kNotInDomain = 2320;  // the machine is not a member of a domain
constexpr int kPingTimeoutMs = 1000;
constexpr size_t kPingData = 400;

uint8_t* bytes(PSID sid) { return static_cast<uint8_t*>(sid); }

uint64_t authority_of(PSID sid) {
    // The six authority bytes are big-endian: {0, 0, 0, 0, 0, 5} gives 5.
    uint64_t v = 0;
    for (uint8_t b : GetSidIdentifierAuthority(sid)->Value) v = (v << 8) | b;
    return v;
}

uint32_t sub_authority(PSID sid, unsigned i) {
    uint32_t v;
    // Sub-authorities start after 8 bytes (revision, count, six of authority), 4 bytes each in
    // host order. The caller must have checked that i is below the SID's count; nothing is checked
    // here.
    memcpy(&v, bytes(sid) + 8 + 4 * i, sizeof(v));
    return v;
}

// A null SID matches nothing, not even another null, so a domain reported without a SID is never
// taken for the one searched.
bool same_sid(PSID a, PSID b) { return a != nullptr && b != nullptr && EqualSid(a, b); }

// A table key: the SID followed by zeros up to 68 bytes.
struct sid_key {
    uint8_t bytes[NTX_SID_SIZE] = {};
    bool set(PSID sid) {
        // A shorter SID relies on the zeros of the initializer behind it, so that equal SIDs give
        // equal keys in all their bytes. Set a key once only: a second, shorter SID would leave
        // the tail of the first.
        if (!IsValidSid(sid) || GetLengthSid(sid) > sizeof(bytes)) return false;
        memcpy(bytes, sid, GetLengthSid(sid));
        return true;
    }
};

// RID shift: 4 when LargeRIDs is set, read once per process.
unsigned rid_shift() {
    static std::once_flag once;
    static unsigned shift = 0;
    // The shift must not change while the process runs, because ids already handed out were built
    // with it. A parameter that is missing, unreadable or zero leaves it at 0.
    std::call_once(once, [] {
        uint32_t value = 0;
        uint32_t size = sizeof(value);
        if (ntregy_get_param(NTREGY_PARAM_LARGE_RIDS, &size, &value, nullptr) == 0 && value != 0) shift = 4;
    });
    return shift;
}

// The mask grows with the shift: an offset 0x00500000 leaves 20 bits for the RID, and shifted by 4
// it becomes 0x05000000, which leaves 24.
uint32_t wide_mask() { return rid_shift() != 0 ? kWideRidMask : kNarrowRidMask; }

// ---------------------------------------------------------------------------
// What the local security authority and the trusts report. This machine is
// in no domain; its account domain is the host, which has no SID here.
// ---------------------------------------------------------------------------

const ntx_domain_info_t* lsa_primary_domain() { return nullptr; }

const ntx_domain_info_t* lsa_account_domain() {
    static ntx_domain_info_t info;
    static std::atomic<bool> ready{false};
    // The flag is tested again under the lock, so one thread fills info while others wait. It is
    // set last, so a caller that sees it true without locking also sees the finished name.
    if (!ready.load()) {
        nt_lock_guard guard;
        if (!ready.load()) {
            if (!sid_account_domain_name(info.name, sizeof(info.name))) return nullptr;  // tried again next time
            info.sid = nullptr;
            ready.store(true);
        }
    }
    return &info;
}

// Trusts are the domain controllers' to report; outside a domain, none.
const ntx_trusted_domains_t* trusted_domain_list() { return nullptr; }

// ---------------------------------------------------------------------------
// The domain tables.
// ---------------------------------------------------------------------------

// The process's handles on the two tables, opened once (null while the
// global area or the table cannot be had). A failure is not remembered: the
// area is never opened twice anyway, and a failure seen while the area was
// still being opened (the opening asks for the product group, whose name may
// need the account domain's) must not outlive that opening.
phash_table_t* domain_table(std::atomic<phash_table_t*>& table, const GUID* uuid, uint32_t key_size,
                            uint32_t value_size, phash_hash_fn_t hash, phash_keycmp_fn_t keycmp, const char* name) {
    // Once the table is open, callers get by without the lock. The second test below keeps threads
    // that arrive together from each opening a handle. The handle stays with the process, so
    // callers must not close it.
    if (phash_table_t* t = table.load()) return t;
    nt_lock_guard guard;
    if (table.load() == nullptr) {
        phash_table_t* t = nullptr;
        if (phash_create(uuid, kDomainTableCapacity, key_size, value_size, hash, keycmp, name, PHASH_FLAG_GLOBAL, &t))
            table.store(t);
    }
    return table.load();
}

phash_table_t* sid_to_tpo_table() {
    static std::atomic<phash_table_t*> table{nullptr};
    return domain_table(table, &kSidToTpoUuid, NTX_SID_SIZE, sizeof(ntx_tpo_entry_t), phash_sid_hash_fn,
                        phash_sid_keycmp_fn, kSidToTpoName);
}

phash_table_t* tpo_to_sid_table() {
    static std::atomic<phash_table_t*> table{nullptr};
    return domain_table(table, &kTpoToSidUuid, sizeof(uint32_t), sizeof(ntx_sid_entry_t), phash_int_hash_fn,
                        phash_int_keycmp_fn, kTpoToSidName);
}

PSID null_sid() {
    // S-1-0-0, laid out by hand as the 12 bytes of a SID with one sub-authority. It is the key of
    // the marker entry that shows the tables have been filled. The object is const, so the
    // returned pointer must not be written through or freed.
    static const struct {
        uint8_t revision = SID_REVISION;
        uint8_t count = 1;
        uint8_t authority[6] = {0, 0, 0, 0, 0, 0};
        uint32_t sub = 0;
    } sid;
    return const_cast<void*>(static_cast<const void*>(&sid));
}

bool lookup_tpo(phash_table_t* table, PSID sid, ntx_tpo_entry_t* out) {
    sid_key key;
    if (table == nullptr || !key.set(sid)) return false;
    // The length goes in as the room in *out. Any result other than 1 counts as a miss.
    uint32_t length = sizeof(*out);
    return phash_lookup(table, key.bytes, out, &length) == 1;
}

bool lookup_sid_entry(phash_table_t* table, uint32_t offset, ntx_sid_entry_t* out) {
    if (table == nullptr) return false;
    // The key is the offset before the RID shift. Callers holding a shifted one must shift it back
    // first, as ntx_tpo_to_domain_sid does.
    uint32_t length = sizeof(*out);
    return phash_lookup(table, &offset, out, &length) == 1;
}

void enter_domain(phash_table_t* sid_to_tpo, phash_table_t* tpo_to_sid, const char* name, PSID sid, uint32_t offset,
                  bool with_reverse) {
    sid_key key;
    // A domain without a name, with a name too long for the entry or with an unusable SID is left
    // out without notice. The entries below start zero-filled, so the copied names stay
    // NUL-padded.
    if (name == nullptr || strlen(name) > NTX_DOMAIN_NAME_MAX || !key.set(sid)) return;
    ntx_tpo_entry_t forward{};
    memcpy(forward.name, name, strlen(name));
    forward.offset = offset;
    phash_enter(sid_to_tpo, key.bytes, &forward, sizeof(forward));
    if (!with_reverse) return;
    ntx_sid_entry_t reverse{};
    memcpy(reverse.name, name, strlen(name));
    memcpy(reverse.sid, key.bytes, sizeof(reverse.sid));
    phash_enter(tpo_to_sid, &offset, &reverse, sizeof(reverse));
}

// The calling thread's result buffer for a slot, allocated on first use and overwritten by the
// next lookup that uses the slot. Callers must not free it and must copy what they keep. A slot
// belongs to one type, since the first call fixes its size. Null when memory runs out.
template <typename T>
T* thread_result(int slot) {
    nt_thread_rec* rec = nt_thread_record();
    if (rec == nullptr) return nullptr;
    if (rec->slot[slot] == nullptr) rec->slot[slot] = nt_thread_alloc(rec, sizeof(T));
    return static_cast<T*>(rec->slot[slot]);
}

// Step 2 of the SID-to-offset lookup: the domains this machine knows itself.
bool known_domain_entry(PSID domain_sid, ntx_tpo_entry_t* out, bool* builtin) {
    *builtin = false;
    *out = ntx_tpo_entry_t{};
    // BUILTIN alone sets *builtin, which tells the caller to leave its offset unshifted. The
    // offsets stored here are all in unshifted form.
    if (same_sid(domain_sid, ntx_builtin_domain_sid())) {
        snprintf(out->name, sizeof(out->name), "%s", kBuiltinName);
        out->offset = NTX_TPO_BUILTIN;
        *builtin = true;
        return true;
    }
    // The domains' names are NUL-padded arrays of the entry's size.
    static_assert(sizeof(out->name) == sizeof(ntx_domain_info_t::name));
    if (const ntx_domain_info_t* primary = lsa_primary_domain(); primary && same_sid(domain_sid, primary->sid)) {
        memcpy(out->name, primary->name, sizeof(out->name));
        out->offset = NTX_TPO_PRIMARY;
        return true;
    }
    if (const ntx_domain_info_t* account = lsa_account_domain(); account && same_sid(domain_sid, account->sid)) {
        memcpy(out->name, account->name, sizeof(out->name));
        out->offset = NTX_TPO_ACCOUNT;
        return true;
    }
    if (const ntx_trusted_domains_t* trusts = trusted_domain_list()) {
        // The first trust with the SID wins; a trust without a name still counts and gives an
        // empty one.
        for (size_t i = 0; i < trusts->count; ++i) {
            const ntx_trusted_domain_t& d = trusts->entries[i];
            if (!same_sid(domain_sid, d.sid)) continue;
            snprintf(out->name, sizeof(out->name), "%s", d.name ? d.name : "");
            out->offset = d.offset;
            return true;
        }
    }
    return false;
}

// Null outputs make this a pure test of whether the SID carries a POSIX id.
bool is_posix_sid(PSID sid) { return IsValidSid(sid) && posix_sid_to_id(sid, nullptr, nullptr); }

int32_t posix_id_of(PSID sid, int want_kind) {
    int kind = 0;
    uint32_t id = 0;
    // A want_kind of 0 takes users and groups alike; any other value refuses a SID of a different
    // kind.
    if (!IsValidSid(sid) || !posix_sid_to_id(sid, &kind, &id)) return -1;
    if (want_kind != 0 && kind != want_kind) return -1;
    // Ids from 0x80000000 up come back negative, 0x80000000 itself as -2147483648, so callers must
    // test for -1 and not for less than zero. The id 0xFFFFFFFF cannot be told from failure.
    return id == 0xFFFFFFFFu ? -1 : static_cast<int32_t>(id);
}

int posix_sid_of(int kind, uint32_t id, PSID* sid) {
    if (sid == nullptr || id == 0xFFFFFFFFu || id == 0xFFFFFFFEu) return -1;  // don't-care and nobody
    uint8_t buffer[POSIX_SID_SIZE];
    if (!posix_id_to_sid(kind, id, buffer, sizeof(buffer))) return -1;
    // The copy is exactly as long as the SID, comes from malloc and passes to the caller. *sid is
    // written only on success.
    PSID copy = malloc(GetLengthSid(buffer));
    if (copy == nullptr) return -1;
    memcpy(copy, buffer, GetLengthSid(buffer));
    *sid = copy;
    return 0;
}

// A cached copy of a domain SID: from "Tpo->Sid" at the offset, else from the
// local security authority.
PSID cached_domain_sid(uint32_t offset, const ntx_domain_info_t* (*lsa)(), uint8_t* storage, bool* have) {
    // The lock guards storage and *have, which are plain statics of the callers. The table opener
    // and lsa_account_domain take it again inside, which works because it is recursive. Once *have
    // is set the bytes no longer change, so the pointer may be used after the lock is released. A
    // miss is not remembered and is looked up afresh next time.
    nt_lock_guard guard;
    if (*have) return storage;
    ntx_sid_entry_t entry;
    if (lookup_sid_entry(tpo_to_sid_table(), offset, &entry) && IsValidSid(entry.sid)) {
        memcpy(storage, entry.sid, NTX_SID_SIZE);
        *have = true;
    } else if (const ntx_domain_info_t* info = lsa();
               info && IsValidSid(info->sid) && GetLengthSid(info->sid) <= NTX_SID_SIZE) {
        memcpy(storage, info->sid, GetLengthSid(info->sid));
        *have = true;
    }
    return *have ? storage : nullptr;
}

// A domain name into buffer: 1, or 0 when unknown or too long.
int domain_name(uint32_t offset, const ntx_domain_info_t* (*lsa)(), char* buffer, size_t size) {
    if (buffer == nullptr) return 0;
    // The spare byte stays zero, so a name that fills its whole array is still terminated for
    // strlen.
    char name[NTX_DOMAIN_NAME_SIZE + 1] = {};
    ntx_sid_entry_t entry;
    // A table entry decides the answer even if its name is empty; the second source is asked only
    // when there is no entry.
    if (lookup_sid_entry(tpo_to_sid_table(), offset, &entry)) {
        memcpy(name, entry.name, sizeof(entry.name));
    } else if (const ntx_domain_info_t* info = lsa()) {
        memcpy(name, info->name, sizeof(info->name));
    } else {
        return 0;
    }
    size_t length = strlen(name);
    // The terminator must fit as well: a size of 8 takes a name of at most 7 bytes. On refusal the
    // buffer is left as it was.
    if (length == 0 || length >= size) return 0;
    memcpy(buffer, name, length + 1);
    return 1;
}

// One ICMP echo to addr; true when its reply came back in time.
bool echo(const struct sockaddr* addr, socklen_t addr_len, bool v6) {
    const int family = v6 ? AF_INET6 : AF_INET;
    const int protocol = v6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP};
    bool raw = false;
    int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, protocol);  // unprivileged echo sockets
    if (fd < 0) {
        // Systems may deny datagram ICMP sockets to the process; a raw socket needs privilege but
        // does the same work. The raw flag matters later, because replies then arrive in another
        // form and unfiltered.
        fd = socket(family, SOCK_RAW | SOCK_CLOEXEC, protocol);
        raw = true;
    }
    if (fd < 0) return false;
    const uint16_t ident = static_cast<uint16_t>(getpid());
    const uint16_t sequence = 1;
    uint8_t packet[8 + kPingData] = {};
    packet[0] = v6 ? ICMP6_ECHO_REQUEST : ICMP_ECHO;
    uint16_t net_ident = htons(ident), net_seq = htons(sequence);
    // Echo header: type at byte 0, code at 1, checksum at 2, identifier at 4, sequence at 6, all
    // in network order, with the data from byte 8.
    memcpy(packet + 4, &net_ident, 2);
    memcpy(packet + 6, &net_seq, 2);
    // The filler runs from 'a' to 'w' and starts over: index 22 gives 'w', index 23 'a' again.
    for (size_t i = 0; i < kPingData; ++i) packet[8 + i] = static_cast<uint8_t>('a' + i % 23);
    if (!v6) {
        // IPv4 carries its own checksum (the kernel fills in ICMPv6's).
        uint32_t sum = 0;
        // Sums big-endian 16-bit words while the checksum field is still zero. The packet is 408
        // bytes, an even number, so i + 1 stays inside. Carries are then folded back: 0x12345
        // becomes 0x2346, whose complement 0xDCB9 is sent.
        for (size_t i = 0; i < sizeof(packet); i += 2) sum += static_cast<uint32_t>(packet[i] << 8 | packet[i + 1]);
        while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
        uint16_t checksum = htons(static_cast<uint16_t>(~sum));
        memcpy(packet + 2, &checksum, 2);
    }
    bool answered = false;
    if (sendto(fd, packet, sizeof(packet), 0, addr, addr_len) == static_cast<ssize_t>(sizeof(packet))) {
        // One deadline covers the whole wait, so a stream of unrelated packets cannot prolong it,
        // and the steady clock ignores changes to the system time.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPingTimeoutMs);
        uint8_t reply[1024 + sizeof(packet)];
        while (!answered) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // This must come before poll, which would take a negative timeout as waiting without
            // end.
            if (left.count() <= 0) break;
            struct pollfd p = {fd, POLLIN, 0};
            // A timeout and an error, including interruption by a signal, both end the wait as
            // unanswered.
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            ssize_t n = recv(fd, reply, sizeof(reply), 0);
            if (n <= 0) continue;
            size_t skip = 0;
            // The low four bits of the first byte give the IP header length in 32-bit words: 0x45
            // means 5 words, so 20 bytes are skipped. Datagram sockets and raw IPv6 deliver the
            // ICMP header first, so skip stays 0.
            if (raw && !v6) skip = static_cast<size_t>(reply[0] & 0x0f) * 4;  // raw IPv4 brings the IP header
            // The type, identifier and sequence are read from the 8 header bytes, so a shorter
            // packet is passed over.
            if (static_cast<size_t>(n) < skip + 8) continue;
            const uint8_t* icmp = reply + skip;
            uint16_t got_seq;
            memcpy(&got_seq, icmp + 6, 2);
            uint16_t got_ident;
            memcpy(&got_ident, icmp + 4, 2);
            const uint8_t want_type = v6 ? ICMP6_ECHO_REPLY : ICMP_ECHOREPLY;
            // Echo sockets rewrite the identifier and deliver only their own replies.
            answered = icmp[0] == want_type && ntohs(got_seq) == sequence && (!raw || ntohs(got_ident) == ident);
        }
    }
    close(fd);
    return answered;
}

}  // namespace

// ---------------------------------------------------------------------------
// Mapping.
// ---------------------------------------------------------------------------

int32_t ntx_sid_to_id(PSID sid) {
    if (!IsValidSid(sid)) return -1;
    // POSIX SIDs come first: they carry the id themselves and need no domain lookup.
    if (is_posix_sid(sid)) return posix_id_of(sid, 0);
    if (!ntx_is_nt_domain_sid(sid, 2)) return -1;
    const uint8_t count = *GetSidSubAuthorityCount(sid);
    uint8_t domain[NTX_SID_SIZE + 8];
    // Dropping the last sub-authority gives the domain's SID. S-1-5-32-544 has 16 bytes and count
    // 2; 12 bytes are copied and the count becomes 1, which is S-1-5-32, and 544 goes on as the
    // RID. The count must be lowered too, or the copy would claim a sub-authority it lacks.
    DWORD length = GetLengthSid(sid) - 4;
    if (length > sizeof(domain)) return -1;
    memcpy(domain, sid, length);
    domain[1] = static_cast<uint8_t>(count - 1);
    return ntx_rid_to_id(sub_authority(sid, count - 1u), domain);
}

int32_t ntx_rid_to_id(uint32_t rid, PSID domain_sid) {
    uint32_t offset = 0;
    const int kind = ntx_domain_sid_to_tpo(domain_sid, &offset);
    if (kind == NTX_KIND_NONE || kind == NTX_KIND_NO_OFFSET) return -1;
    const uint32_t mask = (kind == NTX_KIND_BUILTIN || kind == NTX_KIND_ACCOUNT) ? uint32_t{kBuiltinMask} : wide_mask();
    // A RID too wide for its range is refused and not cut, as its high bits would change the
    // domain part of the id. In BUILTIN, 0xFFFF is the last that passes and 0x10000 fails.
    if (rid > mask) return -1;
    return static_cast<int32_t>(offset | rid);
}

int32_t ntx_domain_rid_to_id(PSID domain_sid, uint32_t rid) { return ntx_rid_to_id(rid, domain_sid); }

int ntx_domain_sid_to_tpo(PSID domain_sid, uint32_t* offset) {
    uint32_t dummy;
    if (offset == nullptr) offset = &dummy;
    *offset = 0;
    if (!IsValidSid(domain_sid)) return NTX_KIND_NONE;
    if (same_sid(domain_sid, ntx_builtin_domain_sid())) {
        *offset = NTX_TPO_BUILTIN;
        return NTX_KIND_BUILTIN;
    }
    if (same_sid(domain_sid, ntx_primary_domain_sid())) {
        *offset = NTX_TPO_PRIMARY << rid_shift();
        return NTX_KIND_PRIMARY;
    }
    if (same_sid(domain_sid, ntx_account_domain_sid())) {
        *offset = NTX_TPO_ACCOUNT;
        return NTX_KIND_ACCOUNT;
    }
    ntx_tpo_entry_t* entry = nullptr;
    uint32_t tpo = ntx_domain_sid_to_tpo_entry(domain_sid, &entry);
    if (tpo == 0 || entry == nullptr) return NTX_KIND_NONE;
    // The stored offset is compared, because tpo has already been shifted. *offset stays 0 for
    // such a domain, and ntx_rid_to_id makes no id from it.
    if (entry->offset == NTX_TPO_UNKNOWN) return NTX_KIND_NO_OFFSET;
    *offset = tpo;
    return NTX_KIND_TRUSTED;
}

int ntx_classify_id(uint32_t* mask, int32_t id) {
    uint32_t dummy;
    if (mask == nullptr) mask = &dummy;
    *mask = 0;
    if (id == -1) return NTX_KIND_NONE;
    // Ranges are compared unsigned, so a negative id other than -1 counts as a large number.
    const uint32_t u = static_cast<uint32_t>(id);
    const uint32_t rid_mask = wide_mask();
    // The trusted range has no upper end and is tested first; the tests below therefore see only
    // ids under its floor.
    if (u >= (NTX_TPO_TRUSTED_FLOOR << rid_shift())) {
        *mask = ~rid_mask;
        return NTX_KIND_TRUSTED;
    }
    // Comparing just the high bits accepts every RID of the domain. The mask handed back selects
    // the domain part: with 20 RID bits it is 0xFFF00000, and 0x00500220 splits into 0x00500000
    // and RID 0x220.
    if ((u & ~rid_mask) == (NTX_TPO_PRIMARY << rid_shift())) {
        *mask = ~rid_mask;
        return NTX_KIND_PRIMARY;
    }
    if (u >= NTX_TPO_ACCOUNT && u <= (NTX_TPO_ACCOUNT | kBuiltinMask)) {
        *mask = ~kBuiltinMask;
        return NTX_KIND_ACCOUNT;
    }
    if (u >= NTX_TPO_BUILTIN && u <= (NTX_TPO_BUILTIN | kBuiltinMask)) {
        *mask = ~kBuiltinMask;
        return NTX_KIND_BUILTIN;
    }
    return NTX_KIND_NONE;
}

int ntx_id_to_sid(int32_t id, PSID* sid) {
    if (sid == nullptr) return -1;
    uint32_t mask = 0;
    PSID domain = nullptr;
    // Each domain pointer is borrowed, from a static or from the thread's result buffer, and must
    // not be freed here. Only the SID with the RID appended is a new heap block, and it passes to
    // the caller.
    switch (ntx_classify_id(&mask, id)) {
    case NTX_KIND_BUILTIN: domain = ntx_builtin_domain_sid(); break;
    case NTX_KIND_PRIMARY: domain = ntx_primary_domain_sid(); break;
    case NTX_KIND_ACCOUNT: domain = ntx_account_domain_sid(); break;
    // The id's domain part still contains the RID shift, which ntx_tpo_to_domain_sid takes out
    // again.
    case NTX_KIND_TRUSTED: domain = ntx_tpo_to_domain_sid(static_cast<uint32_t>(id) & mask, nullptr); break;
    default: return -1;
    }
    if (domain == nullptr) return -1;
    PSID result = nt_sid_append_rid(domain, static_cast<uint32_t>(id) & ~mask);
    if (result == nullptr) return -1;
    *sid = result;
    return 0;
}

uint32_t ntx_domain_sid_to_tpo_entry(PSID domain_sid, ntx_tpo_entry_t** entry) {
    if (entry != nullptr) *entry = nullptr;
    // *entry points into this buffer, so it holds good only until the thread's next lookup of this
    // kind. That includes lookups made inside ntx_sid_to_id and ntx_rid_to_id.
    auto* record = thread_result<ntx_tpo_entry_t>(NTX_THREAD_SLOT_TPO_ENTRY);
    if (record == nullptr || !IsValidSid(domain_sid)) return 0;
    bool found = false;
    bool builtin = false;
    if (phash_table_t* table = sid_to_tpo_table()) {
        found = lookup_tpo(table, domain_sid, record);
        ntx_tpo_entry_t marker;
        // The marker separates a table that was never filled from one that lacks this domain.
        // Without this test every unknown SID would cause another fill.
        if (!found && !lookup_tpo(table, null_sid(), &marker)) {
            // Never filled on this machine since it started.
            ntx_fill_domain_tables();
            found = lookup_tpo(table, domain_sid, record);
        }
    }
    // Reached on a miss and also when the table cannot be opened, so BUILTIN and the machine's own
    // domains resolve without shared memory. ntx_fill_domain_tables does not enter BUILTIN, which
    // is found here.
    if (!found) found = known_domain_entry(domain_sid, record, &builtin);
    if (!found) return 0;
    record->name[sizeof(record->name) - 1] = '\0';
    if (entry != nullptr) *entry = record;
    // The record keeps the unshifted offset while the return value carries the shift. Callers
    // building ids must use the return value; 0 means not found.
    return builtin ? record->offset : record->offset << rid_shift();
}

PSID ntx_tpo_to_domain_sid(uint32_t offset, ntx_sid_entry_t** entry) {
    if (entry != nullptr) *entry = nullptr;
    auto* record = thread_result<ntx_sid_entry_t>(NTX_THREAD_SLOT_SID_ENTRY);
    if (record == nullptr) return nullptr;
    // The tables are keyed by unshifted offsets: with a shift of 4, 0x05000000 is looked up as
    // 0x00500000.
    const uint32_t tpo = offset >> rid_shift();
    bool found = false;
    if (phash_table_t* table = tpo_to_sid_table()) {
        if (tpo == NTX_TPO_UNKNOWN) return nullptr;  // the marker stands for no domain
        found = lookup_sid_entry(table, tpo, record);
        ntx_sid_entry_t marker;
        if (!found && !lookup_sid_entry(table, NTX_TPO_UNKNOWN, &marker)) {
            ntx_fill_domain_tables();
            found = lookup_sid_entry(table, tpo, record);
        }
    } else if (const ntx_trusted_domains_t* trusts = trusted_domain_list()) {
        // The trusts are searched directly only when the table cannot be opened. An entry whose
        // SID is invalid or too long is passed over and the search goes on.
        for (size_t i = 0; i < trusts->count && !found; ++i) {
            const ntx_trusted_domain_t& d = trusts->entries[i];
            if (d.offset != tpo || !IsValidSid(d.sid) || GetLengthSid(d.sid) > NTX_SID_SIZE) continue;
            *record = ntx_sid_entry_t{};
            snprintf(record->name, sizeof(record->name), "%s", d.name ? d.name : "");
            memcpy(record->sid, d.sid, GetLengthSid(d.sid));
            found = true;
        }
    }
    // The SID is checked before its pointer is handed out, since a table entry's bytes come from
    // shared memory. The pointer leads into the thread's buffer: do not free it, and copy it
    // before the next such lookup.
    if (!found || !IsValidSid(record->sid) || GetLengthSid(record->sid) > NTX_SID_SIZE) return nullptr;
    record->name[sizeof(record->name) - 1] = '\0';
    if (entry != nullptr) *entry = record;
    return record->sid;
}

ntx_tpo_entry_t* ntx_domain_entry_of_sid(PSID account_sid) {
    PSID domain = nullptr;
    if (ntx_domain_part_of_sid(account_sid, &domain) != 0) return nullptr;
    ntx_tpo_entry_t* entry = nullptr;
    ntx_domain_sid_to_tpo_entry(domain, &entry);
    // The domain SID is a heap copy needed only for the lookup. The entry lives in the thread's
    // buffer and stays usable after this release.
    FreeSid(domain);
    return entry;
}

int ntx_uid_to_sid(uint32_t uid, PSID* sid) { return posix_sid_of(POSIX_SID_USER, uid, sid); }

int ntx_gid_to_sid(uint32_t gid, PSID* sid) { return posix_sid_of(POSIX_SID_GROUP, gid, sid); }

int32_t ntx_sid_to_uid(PSID sid) { return posix_id_of(sid, POSIX_SID_USER); }

int32_t ntx_sid_to_gid(PSID sid) { return posix_id_of(sid, POSIX_SID_GROUP); }

// ---------------------------------------------------------------------------
// Domains.
// ---------------------------------------------------------------------------

const ntx_domain_info_t* ntx_primary_domain_info() { return lsa_primary_domain(); }

const ntx_domain_info_t* ntx_account_domain_info() { return lsa_account_domain(); }

int ntx_in_domain() {
    const ntx_domain_info_t* primary = lsa_primary_domain();
    // A domain reported without a SID does not count as membership.
    return primary != nullptr && primary->sid != nullptr ? 1 : 0;
}

PSID ntx_primary_domain_sid() {
    // Storage and flag belong to this one domain; cached_domain_sid fills them under the library
    // lock. The result lasts as long as the process and must not be freed; it is null while no SID
    // is known.
    static uint8_t storage[NTX_SID_SIZE];
    static bool have = false;
    return cached_domain_sid(NTX_TPO_PRIMARY, lsa_primary_domain, storage, &have);
}

PSID ntx_account_domain_sid() {
    static uint8_t storage[NTX_SID_SIZE];
    static bool have = false;
    return cached_domain_sid(NTX_TPO_ACCOUNT, lsa_account_domain, storage, &have);
}

int ntx_primary_domain_name_w(char16_t* buffer, size_t size) {
    char name[NTX_DOMAIN_NAME_SIZE];
    if (buffer == nullptr || !ntx_primary_domain_name(name, sizeof(name))) return 0;
    size_t length = strlen(name);
    if (length >= size) return 0;
    // Each byte is widened alone, without decoding, and the loop includes the terminator. The cast
    // prevents sign extension: 0xE9 becomes 0x00E9 and not 0xFFE9. The size counts char16_t units.
    for (size_t i = 0; i <= length; ++i) buffer[i] = static_cast<unsigned char>(name[i]);
    return 1;
}

int ntx_primary_domain_name(char* buffer, size_t size) {
    return domain_name(NTX_TPO_PRIMARY, lsa_primary_domain, buffer, size);
}

int ntx_account_domain_name(char* buffer, size_t size) {
    return domain_name(NTX_TPO_ACCOUNT, lsa_account_domain, buffer, size);
}

int ntx_is_account_domain_sid(PSID sid) { return same_sid(sid, ntx_account_domain_sid()) ? 1 : 0; }

PSID ntx_builtin_domain_sid() {
    // S-1-5-32 in the byte layout of a SID. The object is static and const, so callers must
    // neither write to it nor free it.
    static const struct {
        uint8_t revision = SID_REVISION;
        uint8_t count = 1;
        uint8_t authority[6] = {0, 0, 0, 0, 0, kNtxAuthority};
        uint32_t sub = kBuiltinRid;
    } sid;
    return const_cast<void*>(static_cast<const void*>(&sid));
}

int ntx_is_nt_domain_sid(PSID sid, int n) {
    if (!IsValidSid(sid) || authority_of(sid) != kNtxAuthority) return 0;
    const uint8_t count = *GetSidSubAuthorityCount(sid);
    // n is the least number of sub-authorities wanted. With 2, S-1-5-32-544 passes and S-1-5-32
    // alone does not. The test for zero stands apart because the next read needs one sub-authority
    // even if n is 0.
    if (count == 0 || count < n) return 0;
    const uint32_t first = sub_authority(sid, 0);
    return first == kDomainAccountsRid || first == kBuiltinRid ? 1 : 0;
}

int ntx_domain_part_of_sid(PSID sid, PSID* domain_sid) {
    if (domain_sid == nullptr || !ntx_is_nt_domain_sid(sid, 2)) return -1;
    const DWORD length = GetLengthSid(sid) - 4;
    PSID copy = malloc(length);
    if (copy == nullptr) return -1;
    memcpy(copy, sid, length);
    // The copy is one sub-authority shorter, so its count must drop by one to match. The block
    // belongs to the caller, and *domain_sid is left alone on failure.
    bytes(copy)[1] = static_cast<uint8_t>(bytes(sid)[1] - 1);
    *domain_sid = copy;
    return 0;
}

const ntx_trusted_domains_t* ntx_trusted_domains() { return trusted_domain_list(); }

int ntx_get_dc_name(char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return 0;
    // Outside a domain there is no controller to name.
    buffer[0] = '\0';
    // Success with an empty name: callers must look at the text as well as at the result.
    return 1;
}

DWORD ntx_get_any_dc_w(const char16_t*, char16_t** name) {
    if (name != nullptr) *name = nullptr;
    return kNotInDomain;
}

int ntx_same_primary_domain(const char*, int* asked) {
    // No server's local security authority can be asked here.
    if (asked != nullptr) *asked = 0;
    return 0;
}

int ntx_domain_is_directory() { return 0; }

void ntx_fill_domain_tables() {
    phash_table_t* sid_to_tpo = nullptr;
    phash_table_t* tpo_to_sid = nullptr;
    // The handles opened here are separate from the cached ones and are closed on each way out,
    // including when only the first table could be opened.
    if (!phash_create(&kSidToTpoUuid, kDomainTableCapacity, NTX_SID_SIZE, sizeof(ntx_tpo_entry_t), phash_sid_hash_fn,
                      phash_sid_keycmp_fn, kSidToTpoName, PHASH_FLAG_GLOBAL, &sid_to_tpo))
        return;
    if (!phash_create(&kTpoToSidUuid, kDomainTableCapacity, sizeof(uint32_t), sizeof(ntx_sid_entry_t),
                      phash_int_hash_fn, phash_int_keycmp_fn, kTpoToSidName, PHASH_FLAG_GLOBAL, &tpo_to_sid)) {
        phash_close(sid_to_tpo);
        return;
    }
    // Asked before the area mutex is taken: these answers are cached under
    // the library lock, which is always taken first.
    const ntx_domain_info_t* primary = lsa_primary_domain();
    const ntx_domain_info_t* account = lsa_account_domain();
    const ntx_trusted_domains_t* trusts = trusted_domain_list();
    // The one lock covers the entries made in both tables. If it cannot be had, nothing is
    // entered, the marker included, so a later miss tries the fill again.
    if (phash_lock(sid_to_tpo)) {
        // The marker is entered even when there is no domain to record, so a machine without
        // domains also counts as filled.
        enter_domain(sid_to_tpo, tpo_to_sid, kMarkerName, null_sid(), NTX_TPO_UNKNOWN, true);
        if (primary && primary->sid)
            enter_domain(sid_to_tpo, tpo_to_sid, primary->name, primary->sid, NTX_TPO_PRIMARY, true);
        if (account && account->sid)
            enter_domain(sid_to_tpo, tpo_to_sid, account->name, account->sid, NTX_TPO_ACCOUNT, true);
        if (trusts) {
            for (size_t i = 0; i < trusts->count; ++i) {
                const ntx_trusted_domain_t& d = trusts->entries[i];
                // A trust of unknown offset gets no reverse entry: that offset is the marker's key
                // in the second table, and several such trusts would share it.
                enter_domain(sid_to_tpo, tpo_to_sid, d.name, d.sid, d.offset, d.offset != NTX_TPO_UNKNOWN);
            }
        }
        phash_unlock(sid_to_tpo);
    }
    phash_close(tpo_to_sid);
    phash_close(sid_to_tpo);
}

void ntx_print_domain_tables() {
    char text[NTX_SID_SIZE * 4];
    printf("%s\n", kSidToTpoName);
    phash_table_t* forward = sid_to_tpo_table();
    bool any = false;
    // The lock is held from the first entry to the last, so the cursor walks a table that does not
    // change under it. The offsets are printed as stored, before any RID shift.
    if (forward != nullptr && phash_lock(forward)) {
        phash_cursor_t* cursor = nullptr;
        uint8_t key[NTX_SID_SIZE];
        ntx_tpo_entry_t value;
        while (phash_next(forward, &cursor, key, sizeof(key), &value, sizeof(value))) {
            value.name[sizeof(value.name) - 1] = '\0';
            printf("    %s -> %s: 0x%08x\n", ntx_sid_to_string(key, text, sizeof(text)) ? text : "?", value.name,
                   value.offset);
            any = true;
        }
        phash_unlock(forward);
    }
    if (!any) printf("    Empty\n");
    printf("\n%s\n", kTpoToSidName);
    phash_table_t* reverse = tpo_to_sid_table();
    any = false;
    if (reverse != nullptr && phash_lock(reverse)) {
        phash_cursor_t* cursor = nullptr;
        uint32_t key;
        ntx_sid_entry_t value;
        while (phash_next(reverse, &cursor, &key, sizeof(key), &value, sizeof(value))) {
            value.name[sizeof(value.name) - 1] = '\0';
            printf("    0x%08x -> %s: %s\n", key, value.name,
                   ntx_sid_to_string(value.sid, text, sizeof(text)) ? text : "?");
            any = true;
        }
        phash_unlock(reverse);
    }
    if (!any) printf("    Empty\n");
    printf("\n");
}

// ---------------------------------------------------------------------------
// Other.
// ---------------------------------------------------------------------------

char* ntx_sid_to_string(PSID sid, char* buffer, size_t size) {
    // On this path the buffer is not touched, so callers must test the result before using the
    // text, as the table printer does with its "?".
    if (buffer == nullptr || size == 0 || !IsValidSid(sid)) {
        ntx_debug_trace("NTX_TRACE: Call to %s() at %s\\%d failed with status=0x%x\n", "ConvertSidToStringSid", "ntx",
                        __LINE__, static_cast<unsigned>(ERROR_INVALID_SID));
        return nullptr;
    }
    // A text longer than the buffer is cut, as a bounded copy of the
    // converted string would be.
    char full[256];
    // A conversion that fails after the SID passed the check above gives an empty string and still
    // returns the buffer.
    if (!sid_to_string(sid, full, sizeof(full))) full[0] = '\0';
    snprintf(buffer, size, "%s", full);
    return buffer;
}

char* nt_sid_to_string(PSID sid, char* buffer, size_t size) { return ntx_sid_to_string(sid, buffer, size); }

int ntx_terminal_server_mode(int* admin) {
    static std::once_flag once;
    static int server = 0;
    static int admin_mode = 0;
    // The variable is read once, so changing it later has no effect in this process. "Admin" gives
    // server 1 and admin 1, "User" gives server 1 and admin 0, in any case of letters; anything
    // else leaves both 0.
    std::call_once(once, [] {
        char forced[64];
        if (nt_getenv("ORVEL_FORCE_WTS", forced, sizeof(forced), nullptr) != nullptr && forced[0] != '\0') {
            if (nt_strcasecmp(forced, "Admin") == 0) {
                server = 1;
                admin_mode = 1;
            } else if (nt_strcasecmp(forced, "User") == 0) {
                server = 1;
            }
        }
        // Otherwise: this platform has no terminal-server suite.
    });
    if (admin != nullptr) *admin = admin_mode;
    return server;
}

int ntx_ping_host(const char* host) {
    if (host == nullptr || host[0] == '\0') return 0;
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps the resolver from listing the same address once for each type.
    hints.ai_socktype = SOCK_RAW;
    struct addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) return 0;
    bool answered = false;
    // Only the first address found is tried, so the wait for a reply is about one second at most,
    // besides the name lookup. The address belongs to the list, which must outlive the echo.
    if (found->ai_family == AF_INET || found->ai_family == AF_INET6)
        answered = echo(found->ai_addr, found->ai_addrlen, found->ai_family == AF_INET6);
    freeaddrinfo(found);
    return answered ? 1 : 0;
}

DWORD ntx_grant_service_logon_right(const char*, const char*) {
    // Account rights live in a local security authority, which this platform
    // does not have.
    return ERROR_NOT_SUPPORTED;
}
