// File security: descriptors kept in a user extended attribute, mirrored
// onto the file's owner, group and mode, and checked against the token.
#include "platform/filesec.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/filerename.h"
#include "platform/platform_test_slots.h"

// get16, get32 and put32 copy native integers straight from and to descriptor bytes, which gives
// the right values only on a little-endian machine.
static_assert(std::endian::native == std::endian::little, "descriptors are kept in the Windows (little-endian) layout");

// Null means that no call is made to fail.
constinit std::atomic<platform_test_slots::filesec_fault_hook_t> platform_test_slots::filesec_fault{nullptr};

namespace {

constexpr size_t kMaxStored = 65536;  // the largest extended attribute Linux keeps
constexpr DWORD kAceFixed = 8;        // ACE_HEADER and the mask
constexpr DWORD kAllRights = FILE_ALL_ACCESS;
constexpr DWORD kErrorUnknownRevision = 1305;      // ERROR_UNKNOWN_REVISION
constexpr DWORD kErrorBadDescriptorFormat = 1361;  // ERROR_BAD_DESCRIPTOR_FORMAT

// Returns 0 so that a caller can set the last error and report failure in one statement, as in
// "return fail(code)".
int fail(DWORD code) {
    SetLastError(code);
    return 0;
}

// A nonzero answer is the Windows error with which the named call has to fail; the callers ask
// before they touch the file.
DWORD injected_fault(const char* call, const char* path) {
    platform_test_slots::filesec_fault_hook_t hook = platform_test_slots::filesec_fault.load();
    return hook != nullptr && path != nullptr ? hook(call, path) : 0;
}

// Maps the cases that need an answer of their own here and leaves the rest to win_error_of_errno.
DWORD file_error_of_errno(int e) {
    switch (e) {
    case EROFS: return ERROR_WRITE_PROTECT;
    case EISDIR: return ERROR_ACCESS_DENIED;
    default: return win_error_of_errno(e, ERROR_INVALID_PARAMETER);
    }
}

// Takes the errno value as an argument, so a caller that must clean up first can save it before
// another call changes it.
int fail_errno(int e) { return fail(file_error_of_errno(e)); }

// Copies instead of casting, since p may have any alignment within a byte buffer.
uint16_t get16(const uint8_t* p) {
    uint16_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

uint32_t get32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

void put32(uint8_t* p, uint32_t v) { memcpy(p, &v, sizeof(v)); }

// ---------------------------------------------------------------------------
// Descriptors held as their parts' bytes.
// ---------------------------------------------------------------------------

struct Desc {
    // SE_SELF_RELATIVE is kept out of this word: parse_relative and desc_from_caller clear it and
    // serialize puts it back.
    uint16_t control = 0;                           // the defaulted bits and SE_DACL_PRESENT / SE_SACL_PRESENT
    std::vector<uint8_t> owner, group, sacl, dacl;  // empty: absent (a present empty DACL is null)
};

// The length of a well-formed SID at p with avail bytes, or 0.
size_t sid_length_at(const uint8_t* p, size_t avail) {
    // Eight bytes are the revision, the sub-authority count and the six-byte authority, so p[1]
    // can be read once avail reaches 8.
    if (avail < 8 || p[0] != SID_REVISION || p[1] > SID_MAX_SUB_AUTHORITIES) return 0;
    // Each sub-authority adds 4 bytes: a count of 2 gives 16.
    const size_t n = 8 + 4 * static_cast<size_t>(p[1]);
    return n <= avail ? n : 0;
}

// A list of exactly size bytes: header, revision, entries inside it, and the
// SID of every allowed or denied entry well-formed and inside its entry.
bool valid_acl_bytes(const uint8_t* a, size_t size) {
    // The list's own size field has 16 bits, hence the upper limit.
    if (size < sizeof(ACL) || size > 0xFFFF) return false;
    if (a[0] != ACL_REVISION && a[0] != ACL_REVISION_DS) return false;
    if (get16(a + 2) != size || size % 4 != 0) return false;
    const unsigned count = get16(a + 4);
    size_t off = sizeof(ACL);
    for (unsigned i = 0; i < count; ++i) {
        // off never passes size, because each entry is checked against size - off before it is
        // added; the subtraction therefore cannot wrap.
        if (size - off < sizeof(ACE_HEADER)) return false;
        const uint8_t type = a[off];
        const size_t ace = get16(a + off + 2);
        // The smallest entry is 16 bytes: the fixed 8 and a SID without sub-authorities. The
        // minimum also makes every round move forward.
        if (ace < kAceFixed + 8 || ace % 4 != 0 || ace > size - off) return false;
        // Entries of other types pass on their size alone, so code that walks a list must look at
        // the type before it reads the SID.
        if (type == ACCESS_ALLOWED_ACE_TYPE || type == ACCESS_DENIED_ACE_TYPE) {
            if (sid_length_at(a + off + kAceFixed, ace - kAceFixed) == 0) return false;
        }
        off += ace;
    }
    return true;
}

// Checks and copies a self-relative descriptor of len bytes. The parts gather in a local Desc that
// is moved to out at the end, so a failure leaves out as it was.
bool parse_relative(const uint8_t* p, size_t len, Desc& out) {
    if (p == nullptr || len < SECURITY_DESCRIPTOR_RELATIVE_LENGTH) return false;
    if (p[0] != SECURITY_DESCRIPTOR_REVISION) return false;
    const uint16_t control = get16(p + 2);
    if (!(control & SE_SELF_RELATIVE)) return false;
    Desc d;
    d.control = static_cast<uint16_t>(control & ~SE_SELF_RELATIVE);
    auto take_sid = [&](uint32_t off, std::vector<uint8_t>& to) {
        // Offset 0 means that the part is absent, which is valid.
        if (off == 0) return true;
        // off >= len is tested before len - off is computed, which would wrap otherwise.
        if (off < SECURITY_DESCRIPTOR_RELATIVE_LENGTH || off >= len || off % 4 != 0) return false;
        const size_t n = sid_length_at(p + off, len - off);
        if (n == 0) return false;
        to.assign(p + off, p + off + n);
        return true;
    };
    auto take_acl = [&](uint32_t off, std::vector<uint8_t>& to) {
        // With at least a list header left, the size field read next lies inside the buffer.
        if (off < SECURITY_DESCRIPTOR_RELATIVE_LENGTH || off >= len || off % 4 != 0 || len - off < sizeof(ACL))
            return false;
        const size_t n = get16(p + off + 2);
        if (n > len - off || !valid_acl_bytes(p + off, n)) return false;
        to.assign(p + off, p + off + n);
        return true;
    };
    if (!take_sid(get32(p + 4), d.owner) || !take_sid(get32(p + 8), d.group)) return false;
    // A list marked present with offset 0 is a null list: its vector stays empty while the control
    // bit remains, and for a DACL granted_rights reads that as full access. The offset of a list
    // not marked present is ignored.
    if ((control & SE_SACL_PRESENT) && get32(p + 12) != 0 && !take_acl(get32(p + 12), d.sacl)) return false;
    if ((control & SE_DACL_PRESENT) && get32(p + 16) != 0 && !take_acl(get32(p + 16), d.dacl)) return false;
    out = std::move(d);
    return true;
}

// Builds the self-relative form: a header whose offset fields start as 0, then owner, group, SACL
// and DACL. With a 16-byte owner and a 16-byte group, the owner lies at offset 20, the group at 36
// and the next part at 52.
std::vector<uint8_t> serialize(const Desc& d) {
    std::vector<uint8_t> out(SECURITY_DESCRIPTOR_RELATIVE_LENGTH, 0);
    out[0] = SECURITY_DESCRIPTOR_REVISION;
    const uint16_t control = static_cast<uint16_t>(d.control | SE_SELF_RELATIVE);
    memcpy(out.data() + 2, &control, sizeof(control));
    auto append = [&](const std::vector<uint8_t>& part, size_t field) {
        if (part.empty()) return;
        // The offset is recorded before the insertion, while out.size() is still the place where
        // the part will start.
        put32(out.data() + field, static_cast<uint32_t>(out.size()));
        out.insert(out.end(), part.begin(), part.end());
    };
    append(d.owner, 4);
    append(d.group, 8);
    if (d.control & SE_SACL_PRESENT) append(d.sacl, 12);
    if (d.control & SE_DACL_PRESENT) append(d.dacl, 16);
    return out;
}

// The bytes a valid self-relative descriptor spans (0 when it is not one).
size_t relative_extent(const uint8_t* p) {
    if (p == nullptr || p[0] != SECURITY_DESCRIPTOR_REVISION || !(get16(p + 2) & SE_SELF_RELATIVE)) return 0;
    // The parts may lie in any order, so the extent is the furthest end found among them and never
    // less than the header.
    size_t end = SECURITY_DESCRIPTOR_RELATIVE_LENGTH;
    for (size_t field : {4, 8}) {
        const uint32_t off = get32(p + field);
        // A SID ends 8 + 4 * count bytes after its start: one at offset 20 with two
        // sub-authorities ends at 36.
        if (off != 0) end = std::max<size_t>(end, off + 8 + 4 * static_cast<size_t>(p[off + 1]));
    }
    // A list counts only when the control word says it is present, as the
    // validation has it.
    const uint16_t control = get16(p + 2);
    for (auto [field, present] : {std::pair<size_t, uint16_t>{12, SE_SACL_PRESENT}, {16, SE_DACL_PRESENT}}) {
        const uint32_t off = get32(p + field);
        if (off != 0 && (control & present)) end = std::max<size_t>(end, off + get16(p + off + 2));
    }
    return end;
}

std::vector<uint8_t> sid_byte_vector(PSID sid) {
    // sid must be valid and not null, as its length is read from it.
    const auto* p = static_cast<const uint8_t*>(sid);
    return std::vector<uint8_t>(p, p + GetLengthSid(sid));
}

// Any descriptor the caller hands in, validated.
bool desc_from_caller(PSECURITY_DESCRIPTOR sd, Desc& out) {
    if (sd == nullptr) return false;
    const auto* p = static_cast<const uint8_t*>(sd);
    // Both forms keep the control word at byte 2, so it can be read before the form is known.
    if (get16(p + 2) & SE_SELF_RELATIVE) return parse_relative(p, relative_extent(p), out);
    // The absolute form holds pointers instead of offsets; it is validated before they are
    // followed and their targets copied.
    if (!IsValidSecurityDescriptor(sd)) return false;
    const auto* a = static_cast<const SECURITY_DESCRIPTOR*>(sd);
    Desc d;
    d.control = static_cast<uint16_t>(a->Control & ~SE_SELF_RELATIVE);
    if (a->Owner != nullptr) d.owner = sid_byte_vector(a->Owner);
    if (a->Group != nullptr) d.group = sid_byte_vector(a->Group);
    // A DACL that is present but null leaves d.dacl empty with its control bit set, the same shape
    // parse_relative gives it.
    if ((a->Control & SE_DACL_PRESENT) && a->Dacl != nullptr) {
        const auto* b = reinterpret_cast<const uint8_t*>(a->Dacl);
        d.dacl.assign(b, b + a->Dacl->AclSize);
    }
    if ((a->Control & SE_SACL_PRESENT) && a->Sacl != nullptr) {
        const auto* b = reinterpret_cast<const uint8_t*>(a->Sacl);
        d.sacl.assign(b, b + a->Sacl->AclSize);
    }
    out = std::move(d);
    return true;
}

// ---------------------------------------------------------------------------
// SIDs of the mirror.
// ---------------------------------------------------------------------------

std::vector<uint8_t> make_sid(uint8_t authority, std::initializer_list<DWORD> subs) {
    // Lays out a SID: revision, count, a six-byte big-endian authority and little-endian
    // sub-authorities. Only the authority's lowest byte, at index 7, is filled. For
    // administrators_sid, authority 5 with 32 and 544 takes 16 bytes.
    std::vector<uint8_t> s(8 + 4 * subs.size(), 0);
    s[0] = SID_REVISION;
    s[1] = static_cast<uint8_t>(subs.size());
    s[7] = authority;
    size_t at = 8;
    for (DWORD v : subs) {
        put32(s.data() + at, v);
        at += 4;
    }
    return s;
}

const std::vector<uint8_t>& everyone_sid() {
    // Built once on first use; C++ makes that initialization thread-safe. This is S-1-1-0, which
    // takes 12 bytes.
    static const std::vector<uint8_t> sid = make_sid(1, {0});
    return sid;
}

const std::vector<uint8_t>& administrators_sid() {
    static const std::vector<uint8_t> sid = make_sid(5, {32, 544});
    return sid;
}

// A user or group id becomes S-1-22-kind-id, which mirror_id turns back into the id.
std::vector<uint8_t> posix_sid(int kind, uint32_t id) { return make_sid(22, {static_cast<DWORD>(kind), id}); }

bool same_sid(const uint8_t* a, const std::vector<uint8_t>& b) {
    // The counts are compared first, so that memcmp over b.size() bytes stays inside a. An empty
    // b, an absent owner or group, matches nothing.
    return !b.empty() && a[1] == b[1] && memcmp(a, b.data(), b.size()) == 0;
}

// The POSIX id a SID stands for on the file, or -1.
int64_t mirror_id(const std::vector<uint8_t>& sid, int kind) {
    // The 64-bit result keeps -1 apart from each 32-bit id.
    if (sid.empty()) return -1;
    int k = 0;
    uint32_t id = 0;
    // The kind must match too, so a user's SID never yields a group id of the same number.
    if (posix_sid_to_id(const_cast<uint8_t*>(sid.data()), &k, &id) && k == kind) return id;
    // Administrators is the root group here, as root is the administrator.
    if (kind == POSIX_SID_GROUP && sid == administrators_sid()) return 0;
    return -1;
}

DWORD map_generic(DWORD m) {
    // Generic bits stand for sets of file rights. They are widened to those sets and then dropped,
    // since the checks look only at the specific rights.
    if (m & GENERIC_READ) m |= FILE_GENERIC_READ;
    if (m & GENERIC_WRITE) m |= FILE_GENERIC_WRITE;
    if (m & GENERIC_EXECUTE) m |= FILE_GENERIC_EXECUTE;
    if (m & GENERIC_ALL) m |= FILE_ALL_ACCESS;
    return m & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
}

// Calls fn(type, flags, mask, sid) for each entry of a valid list.
template <typename Fn>
void each_ace(const std::vector<uint8_t>& acl, Fn fn) {
    // An empty vector has no entries to visit. It may stand for a null DACL, so a caller that
    // treats that case specially tests for it first.
    if (acl.empty()) return;
    const uint8_t* a = acl.data();
    const unsigned count = get16(a + 4);
    size_t off = sizeof(ACL);
    for (unsigned i = 0; i < count; ++i) {
        // Entry sizes are taken as they stand, so the list must have passed validation or come
        // from add_ace_bytes.
        const uint8_t* e = a + off;
        // The sid pointer leads into acl and is good only during the call. The type is passed on
        // unfiltered, and fn must check it before reading sid.
        fn(e[0], e[1], map_generic(get32(e + 4)), e + kAceFixed);
        off += get16(e + 2);
    }
}

// ---------------------------------------------------------------------------
// The descriptor a file presents without a stored one.
// ---------------------------------------------------------------------------

DWORD class_rights(unsigned bits, bool owner, bool dir) {
    // Turns one class's three mode bits into file rights. For an owner with bits 6 that is generic
    // read and write and DELETE, with READ_CONTROL, WRITE_DAC and WRITE_OWNER added at the end.
    DWORD m = 0;
    if (bits & 4) m |= FILE_GENERIC_READ;
    // Write permission on a POSIX directory lets its entries be removed, hence FILE_DELETE_CHILD.
    if (bits & 2) m |= FILE_GENERIC_WRITE | (owner ? DWORD{DELETE} : 0u) | (dir ? DWORD{FILE_DELETE_CHILD} : 0u);
    if (bits & 1) m |= FILE_GENERIC_EXECUTE;
    // An owner gets these even with no mode bits at all, as a POSIX owner may change the mode
    // whatever it is.
    if (owner) m |= DWORD{READ_CONTROL} | WRITE_DAC | WRITE_OWNER;
    return m;
}

void add_ace_bytes(std::vector<uint8_t>& acl, uint8_t type, uint8_t flags, DWORD mask,
                   const std::vector<uint8_t>& sid) {
    // acl must already hold a list header; the new entry goes after the last one.
    const size_t at = acl.size();
    const uint16_t size = static_cast<uint16_t>(kAceFixed + sid.size());
    acl.resize(at + size);
    acl[at] = type;
    acl[at + 1] = flags;
    memcpy(acl.data() + at + 2, &size, sizeof(size));
    put32(acl.data() + at + 4, mask);
    memcpy(acl.data() + at + kAceFixed, sid.data(), sid.size());
    // Size and count in the header are brought up to date at each call, so the list is well-formed
    // after every entry.
    const uint16_t total = static_cast<uint16_t>(acl.size());
    memcpy(acl.data() + 2, &total, sizeof(total));
    const uint16_t count = static_cast<uint16_t>(get16(acl.data() + 4) + 1);
    memcpy(acl.data() + 4, &count, sizeof(count));
}

// Makes a descriptor from owner, group and mode, with one allow entry for each class. Both id SIDs
// take 16 bytes and Everyone's 12, so the entries are 24, 24 and 20 bytes and the DACL is 8 + 68 =
// 76.
Desc synthesize(const struct stat& st) {
    Desc d;
    d.control = SE_DACL_PRESENT;
    d.owner = posix_sid(POSIX_SID_USER, st.st_uid);
    d.group = posix_sid(POSIX_SID_GROUP, st.st_gid);
    d.dacl.assign(sizeof(ACL), 0);
    d.dacl[0] = ACL_REVISION;
    const uint16_t size = sizeof(ACL);
    memcpy(d.dacl.data() + 2, &size, sizeof(size));
    const bool dir = S_ISDIR(st.st_mode);
    // Mode 0640 splits into 6 for the owner, 4 for the group and 0 for Everyone, whose entry is
    // still added with an empty mask.
    add_ace_bytes(d.dacl, ACCESS_ALLOWED_ACE_TYPE, 0, class_rights((st.st_mode >> 6) & 7, true, dir), d.owner);
    add_ace_bytes(d.dacl, ACCESS_ALLOWED_ACE_TYPE, 0, class_rights((st.st_mode >> 3) & 7, false, dir), d.group);
    add_ace_bytes(d.dacl, ACCESS_ALLOWED_ACE_TYPE, 0, class_rights(st.st_mode & 7, false, dir), everyone_sid());
    return d;
}

// What reading the attribute gave: a good descriptor, no attribute, bytes that are no descriptor,
// a file system without such attributes, or another failure. effective only asks whether it is
// valid; GetFileSecurityA tells the others apart.
enum class Stored { kValid, kNone, kGarbage, kUnsupported, kError };

// The stored descriptor of a file; err holds errno for kError.
Stored load_stored(const char* path, Desc& d, int& err) {
    // A first try with 4096 bytes saves a separate call for the size in the usual case.
    std::vector<uint8_t> buf(4096);
    ssize_t n = getxattr(path, FILESEC_ATTRIBUTE, buf.data(), buf.size());
    if (n < 0 && errno == ERANGE) {
        // Larger than most: ask its size (it may change in between).
        const ssize_t size = getxattr(path, FILESEC_ATTRIBUTE, nullptr, 0);
        // When the size is out of these bounds n stays negative, and the errno of the last failed
        // call decides the result below.
        if (size > 0 && static_cast<size_t>(size) <= kMaxStored) {
            buf.resize(static_cast<size_t>(size));
            n = getxattr(path, FILESEC_ATTRIBUTE, buf.data(), buf.size());
        }
    }
    if (n < 0) {
        err = errno;
        if (err == ENODATA) return Stored::kNone;
        if (err == ENOTSUP) return Stored::kUnsupported;
        // The attribute is larger than kMaxStored, or it grew again between the size query and the
        // second read.
        if (err == ERANGE) return Stored::kGarbage;
        return Stored::kError;
    }
    return parse_relative(buf.data(), static_cast<size_t>(n), d) ? Stored::kValid : Stored::kGarbage;
}

// The descriptor access checks go by: the stored one, else the mode's.
Desc effective(const char* path, const struct stat& st) {
    Desc d;
    int err = 0;
    // Whatever else load_stored reports, the check goes by the mode, so err is not looked at.
    if (load_stored(path, d, err) == Stored::kValid) return d;
    return synthesize(st);
}

// ---------------------------------------------------------------------------
// The token in force and the access check.
// ---------------------------------------------------------------------------

struct Token {
    // The user's SID as bytes; groups holds each group's SID with its attributes, which in_token
    // needs to recognize deny-only groups.
    std::vector<uint8_t> user;
    std::vector<std::pair<std::vector<uint8_t>, DWORD>> groups;
    // Set by read_token only when the token holds the privilege and has it enabled; the same goes
    // for restore.
    bool take_ownership = false;
    bool restore = false;
};

bool token_info(HANDLE token, TOKEN_INFORMATION_CLASS cls, std::vector<uint8_t>& buf) {
    DWORD size = 0;
    // The call without a buffer is made for the size alone. Its failure is expected and sets the
    // last error, which read_token puts back afterwards.
    GetTokenInformation(token, cls, nullptr, 0, &size);
    if (size == 0) return false;
    buf.assign(size, 0);
    return GetTokenInformation(token, cls, buf.data(), size, &size) != 0;
}

bool read_token(Token& t) {
    // The queries below disturb the last error even when they succeed in the end, so it is
    // restored before the return.
    const DWORD saved = GetLastError();
    HANDLE token = nullptr;
    // A thread that impersonates someone has a token of its own, which goes before the process's.
    // The 1 has the opening checked against the process's identity instead of the impersonated
    // one.
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, 1, &token) &&
        !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return false;
    std::vector<uint8_t> buf;
    // Each query runs only when the one before succeeded, and the token is closed below whatever
    // ok says.
    bool ok = token_info(token, TokenUser, buf);
    // The SID lies inside buf, which the next query overwrites, so its bytes are copied out now.
    if (ok) t.user = sid_byte_vector(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid);
    if (ok && (ok = token_info(token, TokenGroups, buf))) {
        const auto* g = reinterpret_cast<TOKEN_GROUPS*>(buf.data());
        for (DWORD i = 0; i < g->GroupCount; ++i)
            t.groups.emplace_back(sid_byte_vector(g->Groups[i].Sid), g->Groups[i].Attributes);
    }
    if (ok && (ok = token_info(token, TokenPrivileges, buf))) {
        LUID take{}, restore{};
        LookupPrivilegeValueA(nullptr, SE_TAKE_OWNERSHIP_NAME, &take);
        LookupPrivilegeValueA(nullptr, SE_RESTORE_NAME, &restore);
        const auto* p = reinterpret_cast<TOKEN_PRIVILEGES*>(buf.data());
        for (DWORD i = 0; i < p->PrivilegeCount; ++i) {
            const LUID_AND_ATTRIBUTES& la = p->Privileges[i];
            // A privilege that is held but not enabled gives no rights.
            if (!(la.Attributes & SE_PRIVILEGE_ENABLED)) continue;
            if (la.Luid.LowPart == take.LowPart && la.Luid.HighPart == take.HighPart) t.take_ownership = true;
            if (la.Luid.LowPart == restore.LowPart && la.Luid.HighPart == restore.HighPart) t.restore = true;
        }
    }
    CloseHandle(token);
    SetLastError(saved);
    return ok;
}

// Whether an entry's SID applies to the token (deny entries also match
// deny-only groups).
bool in_token(const uint8_t* sid, const Token& t, bool deny) {
    // The user's own SID counts for allow and deny entries alike; the distinction matters only for
    // groups.
    if (same_sid(sid, t.user)) return true;
    for (const auto& [g, attributes] : t.groups)
        if (same_sid(sid, g) && (deny || !(attributes & SE_GROUP_USE_FOR_DENY_ONLY))) return true;
    return false;
}

// Everything the token may do to an object with this descriptor.
DWORD granted_rights(const Desc& d, const Token& t) {
    DWORD granted = 0;
    // No DACL, or a null one, grants everything. A present DACL without entries is different: its
    // vector still holds the 8-byte header, so it goes to the other branch, where no entry grants
    // anything.
    if (!(d.control & SE_DACL_PRESENT) || d.dacl.empty()) {
        granted = kAllRights;
    } else {
        DWORD denied = 0;
        // The owner may read the descriptor and change its DACL whatever the entries say. Since
        // these rights are granted before the walk, a deny entry cannot take them away.
        if (!d.owner.empty() && in_token(d.owner.data(), t, false)) granted |= DWORD{READ_CONTROL} | WRITE_DAC;
        each_ace(d.dacl, [&](uint8_t type, uint8_t flags, DWORD mask, const uint8_t* sid) {
            // Such an entry exists for children to inherit and does not apply to the object
            // itself.
            if (flags & INHERIT_ONLY_ACE) return;
            // The first entry that mentions a right decides it. Deny write followed by allow read
            // and write grants only read; in the other order both are granted, and the deny entry
            // changes nothing.
            if (type == ACCESS_ALLOWED_ACE_TYPE && in_token(sid, t, false)) granted |= mask & ~denied;
            if (type == ACCESS_DENIED_ACE_TYPE && in_token(sid, t, true)) denied |= mask & ~granted;
        });
    }
    // Privileges are added after the walk, so no deny entry can cancel them.
    if (t.take_ownership) granted |= WRITE_OWNER;
    if (t.restore) granted |= WRITE_OWNER | WRITE_DAC | DELETE;
    return granted;
}

// Works on the text alone: "a/b/" gives "a", "x" gives ".", and both "/x" and "/" give "/".
std::string parent_of(const char* path) {
    std::string p(path);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return p.substr(0, slash);
}

// DELETE on the object, or FILE_DELETE_CHILD on its directory.
bool may_delete(const char* path, const struct stat& st, const Token& t) {
    // Either right is enough, so the directory is looked at only when the object itself does not
    // grant DELETE.
    if (granted_rights(effective(path, st), t) & DELETE) return true;
    const std::string parent = parent_of(path);
    struct stat pst;
    if (stat(parent.c_str(), &pst) != 0) return false;
    return (granted_rights(effective(parent.c_str(), pst), t) & FILE_DELETE_CHILD) != 0;
}

// Runs op; when Linux refuses it for want of write permission on the
// directory that the process owns, retries with the directory writable for
// its owner, since the descriptor has already granted the removal.
template <typename Op>
int with_writable_parent(const char* path, Op op) {
    // op returns 0, or another value with errno set. The directory's mode is touched only after a
    // first refusal with EACCES.
    if (op() == 0) return 0;
    if (errno != EACCES) return -1;
    const std::string parent = parent_of(path);
    struct stat pst;
    // chmod needs ownership of the directory. When that is missing errno is set again, since stat
    // may have changed it and the caller should see op's refusal.
    if (stat(parent.c_str(), &pst) != 0 || pst.st_uid != geteuid()) {
        errno = EACCES;
        return -1;
    }
    // Removing an entry needs write and search permission, so 0555 becomes 0755 for the time of
    // the retry.
    if (chmod(parent.c_str(), (pst.st_mode & 07777) | 0300) != 0) return -1;
    const int rc = op();
    // The chmod that puts the old bits back may change errno, while the caller needs op's.
    const int saved = errno;
    chmod(parent.c_str(), pst.st_mode & 07777);
    errno = saved;
    return rc;
}

// ---------------------------------------------------------------------------
// Writing a descriptor onto a file.
// ---------------------------------------------------------------------------

unsigned class_bits(DWORD mask) {
    // One data right stands for each mode bit: a mask with FILE_READ_DATA and FILE_WRITE_DATA but
    // not FILE_EXECUTE gives 6.
    return ((mask & FILE_READ_DATA) ? 4u : 0u) | ((mask & FILE_WRITE_DATA) ? 2u : 0u) |
           ((mask & FILE_EXECUTE) ? 1u : 0u);
}

mode_t mirror_mode(const Desc& d, bool group_ok) {
    // Index 0 is the owner, 1 the group and 2 the others. Each class goes through the entries with
    // the first-entry-wins rule of granted_rights.
    DWORD allow[3] = {0, 0, 0};
    DWORD deny[3] = {0, 0, 0};
    each_ace(d.dacl, [&](uint8_t type, uint8_t flags, DWORD mask, const uint8_t* sid) {
        if (flags & INHERIT_ONLY_ACE) return;
        if (type != ACCESS_ALLOWED_ACE_TYPE && type != ACCESS_DENIED_ACE_TYPE) return;
        // An allow entry adds what its class has not been denied, and a deny entry what it has not
        // been allowed; the two pointers let the same lines below serve both.
        DWORD* to = type == ACCESS_ALLOWED_ACE_TYPE ? allow : deny;
        const DWORD* other = type == ACCESS_ALLOWED_ACE_TYPE ? deny : allow;
        // Everyone takes in the owner and the group, but the other bits do
        // not reach them: an owner that only Everyone's entry lets read
        // would otherwise be locked out of its own file.
        const bool everyone = same_sid(sid, everyone_sid());
        // Deny write for Everyone, then allow everything for the owner: write is denied to all
        // three classes first, so the owner keeps read and execute, and the mode is 0500.
        if (everyone || same_sid(sid, d.owner)) to[0] |= mask & ~other[0];
        if (everyone || same_sid(sid, d.group)) to[1] |= mask & ~other[1];
        if (everyone) to[2] |= mask & ~other[2];
    });
    // When the file's real group is not the one the descriptor names, these bits would go to the
    // wrong group.
    const unsigned group = group_ok ? class_bits(allow[1]) : 0;
    return static_cast<mode_t>(class_bits(allow[0]) << 6 | group << 3 | class_bits(allow[2]));
}

int store(const char* path, const std::vector<uint8_t>& bytes, const struct stat& st) {
    // Flags 0 creates the attribute or replaces an existing one.
    if (setxattr(path, FILESEC_ATTRIBUTE, bytes.data(), bytes.size(), 0) == 0) return 0;
    // User attributes need write permission: the owner of a read-only file
    // lends itself the owner-write bit for the write.
    if (errno != EACCES || st.st_uid != geteuid()) return -1;
    // A file with mode 0444 is 0644 while the attribute is written.
    if (chmod(path, (st.st_mode & 07777) | 0200) != 0) return -1;
    const int rc = setxattr(path, FILESEC_ATTRIBUTE, bytes.data(), bytes.size(), 0);
    // Kept because the chmod that restores the mode may overwrite the errno of setxattr.
    const int saved = errno;
    chmod(path, st.st_mode & 07777);
    errno = saved;
    return rc;
}

// Writes the whole descriptor d (the parts in `parts` are new) and mirrors it;
// own_dacl tells that d's DACL was stored before, not made from the mode.
int apply(const char* path, struct stat st, const Desc& d, SECURITY_INFORMATION parts, bool own_dacl) {
    if (parts & OWNER_SECURITY_INFORMATION) {
        // A SID that stands for no POSIX user gives -1: the file then keeps its owner, though the
        // stored descriptor still names the SID.
        const int64_t uid = mirror_id(d.owner, POSIX_SID_USER);
        // Without the privilege to give a file away the file keeps its owner.
        if (uid >= 0 && static_cast<uid_t>(uid) != st.st_uid && chown(path, static_cast<uid_t>(uid), -1) == 0)
            st.st_uid = static_cast<uid_t>(uid);
    }
    // Worked out even when the group is not being set, because a change of the DACL alone needs
    // group_ok for the group bits.
    const int64_t gid = mirror_id(d.group, POSIX_SID_GROUP);
    if ((parts & GROUP_SECURITY_INFORMATION) && gid >= 0 && static_cast<gid_t>(gid) != st.st_gid &&
        chown(path, -1, static_cast<gid_t>(gid)) == 0)
        st.st_gid = static_cast<gid_t>(gid);
    // st follows each chown that succeeded, so this compares with the group the file really has
    // now.
    const bool group_ok = gid >= 0 && static_cast<gid_t>(gid) == st.st_gid;

    // This comes before the mode changes: store may have to put st.st_mode back, which would undo
    // bits already mirrored. On a file system without user attributes (ENOTSUP) the owner, group
    // and mode alone carry the descriptor.
    if (store(path, serialize(d), st) != 0 && errno != ENOTSUP) return fail_errno(errno);

    // The bits follow the DACL when it is written, and when the owner or
    // group it names changes under a DACL of the file's own (a DACL made
    // from the mode would take the owner's bits away from a new owner).
    const bool remirror = (parts & DACL_SECURITY_INFORMATION) ||
                          (own_dacl && (parts & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION)));
    // A null DACL has no entries to turn into bits, so it does not go through mirror_mode.
    if (remirror && (d.control & SE_DACL_PRESENT) && !d.dacl.empty()) {
        // The set-user-ID, set-group-ID and sticky bits have no counterpart in the DACL and are
        // carried over.
        const mode_t mode = (st.st_mode & 07000) | mirror_mode(d, group_ok);
        if (chmod(path, mode) != 0) return fail_errno(errno);
    } else if (!group_ok && (parts & GROUP_SECURITY_INFORMATION)) {
        // A group the file cannot carry gets no bits.
        if (chmod(path, st.st_mode & 07707) != 0) return fail_errno(errno);
    }
    return 1;
}

// A new object's descriptor: what the caller gave over what the file has.
int apply_new(const char* path, SECURITY_ATTRIBUTES* security) {
    // With no descriptor given the new object keeps the mode it was created with, and no attribute
    // is stored.
    if (security == nullptr || security->lpSecurityDescriptor == nullptr) return 1;
    struct stat st;
    if (stat(path, &st) != 0) return fail_errno(errno);
    Desc given;
    if (!desc_from_caller(security->lpSecurityDescriptor, given)) return fail(ERROR_INVALID_SECURITY_DESCR);
    // Starting from the mode's descriptor fills in the owner, group or DACL that the caller left
    // out.
    Desc d = synthesize(st);
    if (!given.owner.empty()) d.owner = given.owner;
    if (!given.group.empty()) d.group = given.group;
    // Without a DACL from the caller, the one made from the creation mode stays.
    if (given.control & SE_DACL_PRESENT) {
        d.control = static_cast<uint16_t>((d.control & ~SE_DACL_DEFAULTED) | (given.control & SE_DACL_DEFAULTED));
        d.dacl = given.dacl;
    }
    // All three parts count as new, so the mode is mirrored from a DACL that is not null.
    return apply(path, st, d, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                 true);
}

// Owns the descriptor and closes it when the object is destroyed, so code that has handed fd over
// must not close it.
struct file_object : platform_object {
    int fd;
    explicit file_object(int f) : fd(f) {}
    ~file_object() override {
        if (fd >= 0) close(fd);
    }
};

}  // namespace

// ---------------------------------------------------------------------------
// Access-control lists.
// ---------------------------------------------------------------------------

namespace {

int add_ace_ex(int (*add)(ACL*, DWORD, ACCESS_MASK, PSID), ACL* acl, DWORD revision, DWORD flags, ACCESS_MASK mask,
               PSID sid) {
    // Only the five inheritance bits are accepted. Testing them before the entry is added leaves
    // the list unchanged on a bad flag.
    if (flags & ~0x1Fu) return fail(ERROR_INVALID_FLAGS);
    if (!add(acl, revision, mask, sid)) return 0;
    void* ace = nullptr;
    // add puts its entry at the end, so the last index is the new one, and its flags can be set in
    // place.
    if (!GetAce(acl, acl->AceCount - 1u, &ace)) return 0;
    static_cast<ACE_HEADER*>(ace)->AceFlags = static_cast<uint8_t>(flags);
    return 1;
}

}  // namespace

int AddAccessAllowedAceEx(ACL* acl, DWORD revision, DWORD flags, ACCESS_MASK mask, PSID sid) {
    return add_ace_ex(AddAccessAllowedAce, acl, revision, flags, mask, sid);
}

int AddAccessDeniedAceEx(ACL* acl, DWORD revision, DWORD flags, ACCESS_MASK mask, PSID sid) {
    return add_ace_ex(AddAccessDeniedAce, acl, revision, flags, mask, sid);
}

int DeleteAce(ACL* acl, DWORD index) {
    // The walk below trusts the entry sizes, so the list has to be valid first.
    if (acl == nullptr || !IsValidAcl(acl)) return fail(ERROR_INVALID_ACL);
    if (index >= acl->AceCount) return fail(ERROR_INVALID_PARAMETER);
    auto* base = reinterpret_cast<uint8_t*>(acl);
    size_t off = sizeof(ACL);
    size_t end = sizeof(ACL);
    size_t at = 0, size = 0;
    // Goes on past index to the last entry, since end must be where the used bytes stop.
    for (DWORD i = 0; i < acl->AceCount; ++i) {
        const size_t n = get16(base + off + 2);
        if (i == index) {
            at = off;
            size = n;
        }
        off += n;
        end = off;
    }
    // With entries of 24, 24 and 20 bytes and index 1, at is 32, size 24 and end 76: the 20 bytes
    // from 56 move down to 32, and the 24 bytes from 52 are then cleared.
    memmove(base + at, base + at + size, end - at - size);
    memset(base + end - size, 0, size);
    // AclSize stays as it is, so the bytes gained become free room in the list, which
    // GetAclInformation reports.
    --acl->AceCount;
    return 1;
}

int GetAclInformation(ACL* acl, void* information, DWORD length, ACL_INFORMATION_CLASS cls) {
    if (acl == nullptr || information == nullptr || !IsValidAcl(acl)) return fail(ERROR_INVALID_PARAMETER);
    if (cls == AclRevisionInformation) {
        if (length < sizeof(ACL_REVISION_INFORMATION)) return fail(ERROR_INSUFFICIENT_BUFFER);
        static_cast<ACL_REVISION_INFORMATION*>(information)->AclRevision = acl->AclRevision;
        return 1;
    }
    if (cls != AclSizeInformation) return fail(ERROR_INVALID_PARAMETER);
    if (length < sizeof(ACL_SIZE_INFORMATION)) return fail(ERROR_INSUFFICIENT_BUFFER);
    const auto* base = reinterpret_cast<const uint8_t*>(acl);
    // Header and entries together are the used bytes, and the rest of AclSize is free: a list of
    // 100 bytes with 76 used reports 24.
    DWORD used = sizeof(ACL);
    for (DWORD i = 0; i < acl->AceCount; ++i) used += get16(base + used + 2);
    auto* out = static_cast<ACL_SIZE_INFORMATION*>(information);
    *out = {acl->AceCount, used, static_cast<DWORD>(acl->AclSize - used)};
    return 1;
}

// ---------------------------------------------------------------------------
// Descriptors in either form.
// ---------------------------------------------------------------------------

int GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR sd, uint16_t* control, DWORD* revision) {
    if (sd == nullptr || control == nullptr || revision == nullptr) return fail(ERROR_INVALID_PARAMETER);
    const auto* p = static_cast<const uint8_t*>(sd);
    *revision = p[0];
    *control = get16(p + 2);
    // Both outputs are already filled at this point, so a caller can see which revision was
    // refused.
    if (p[0] != SECURITY_DESCRIPTOR_REVISION) return fail(kErrorUnknownRevision);
    return 1;
}

DWORD GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR sd) {
    if (sd == nullptr) return 0;
    const auto* p = static_cast<const uint8_t*>(sd);
    // A self-relative descriptor is measured as it lies in memory, gaps between its parts
    // included. An absolute one gets the length serialize would give it, which is the size
    // MakeSelfRelativeSD asks for.
    if (get16(p + 2) & SE_SELF_RELATIVE) return static_cast<DWORD>(relative_extent(p));
    Desc d;
    if (!desc_from_caller(sd, d)) return 0;
    return static_cast<DWORD>(serialize(d).size());
}

int MakeSelfRelativeSD(PSECURITY_DESCRIPTOR absolute, PSECURITY_DESCRIPTOR relative, DWORD* length) {
    if (absolute == nullptr || length == nullptr) return fail(ERROR_INVALID_PARAMETER);
    // Only the absolute form is converted; a self-relative one is refused instead of copied.
    if (get16(static_cast<const uint8_t*>(absolute) + 2) & SE_SELF_RELATIVE) return fail(kErrorBadDescriptorFormat);
    Desc d;
    if (!desc_from_caller(absolute, d)) return fail(ERROR_INVALID_SECURITY_DESCR);
    const std::vector<uint8_t> bytes = serialize(d);
    // A caller can pass a null buffer first to learn the size, then call again with enough room.
    if (relative == nullptr || *length < bytes.size()) {
        *length = static_cast<DWORD>(bytes.size());
        return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    memcpy(relative, bytes.data(), bytes.size());
    *length = static_cast<DWORD>(bytes.size());
    return 1;
}

int MakeAbsoluteSD(PSECURITY_DESCRIPTOR relative, PSECURITY_DESCRIPTOR absolute, DWORD* absolute_size, ACL* dacl,
                   DWORD* dacl_size, ACL* sacl, DWORD* sacl_size, PSID owner, DWORD* owner_size, PSID primary_group,
                   DWORD* group_size) {
    // The five size pointers are needed even for parts that are absent, because the sizes are
    // reported together. The buffers may be null for absent parts.
    if (relative == nullptr || absolute_size == nullptr || dacl_size == nullptr || sacl_size == nullptr ||
        owner_size == nullptr || group_size == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    const auto* p = static_cast<const uint8_t*>(relative);
    if (!(get16(p + 2) & SE_SELF_RELATIVE)) return fail(kErrorBadDescriptorFormat);
    Desc d;
    // An extent of 0, for something that is no descriptor, fails here as shorter than the header.
    if (!parse_relative(p, relative_extent(p), d)) return fail(ERROR_INVALID_SECURITY_DESCR);
    const DWORD need_abs = sizeof(SECURITY_DESCRIPTOR);
    const auto need_dacl = static_cast<DWORD>(d.dacl.size());
    const auto need_sacl = static_cast<DWORD>(d.sacl.size());
    const auto need_owner = static_cast<DWORD>(d.owner.size());
    const auto need_group = static_cast<DWORD>(d.group.size());
    // Only a part that the descriptor really has asks for a buffer.
    const bool small = (absolute == nullptr || *absolute_size < need_abs) ||
                       (need_dacl && (dacl == nullptr || *dacl_size < need_dacl)) ||
                       (need_sacl && (sacl == nullptr || *sacl_size < need_sacl)) ||
                       (need_owner && (owner == nullptr || *owner_size < need_owner)) ||
                       (need_group && (primary_group == nullptr || *group_size < need_group));
    // Nothing has been written to the buffers yet, and one failed call tells all five sizes.
    if (small) {
        *absolute_size = need_abs;
        *dacl_size = need_dacl;
        *sacl_size = need_sacl;
        *owner_size = need_owner;
        *group_size = need_group;
        return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    auto* a = static_cast<SECURITY_DESCRIPTOR*>(absolute);
    *a = SECURITY_DESCRIPTOR{};
    a->Revision = SECURITY_DESCRIPTOR_REVISION;
    // The present bits are copied even when a list is null, so a null DACL stays different from an
    // absent one.
    a->Control = d.control;
    if (need_owner) {
        memcpy(owner, d.owner.data(), need_owner);
        // The absolute descriptor points into the caller's buffers, which must live as long as it
        // does.
        a->Owner = owner;
    }
    if (need_group) {
        memcpy(primary_group, d.group.data(), need_group);
        a->Group = primary_group;
    }
    if (need_dacl) {
        memcpy(dacl, d.dacl.data(), need_dacl);
        a->Dacl = dacl;
    }
    if (need_sacl) {
        memcpy(sacl, d.sacl.data(), need_sacl);
        a->Sacl = sacl;
    }
    return 1;
}

int IsValidRelativeSecurityDescriptor(const void* sd, DWORD length, SECURITY_INFORMATION required) {
    Desc d;
    // Here the caller gives the length, and no offset or size in the bytes may reach past it.
    if (!parse_relative(static_cast<const uint8_t*>(sd), length, d)) return fail(ERROR_INVALID_SECURITY_DESCR);
    // Owner and group must really be there, while a list only has to be marked present, so a null
    // DACL meets the requirement.
    if (((required & OWNER_SECURITY_INFORMATION) && d.owner.empty()) ||
        ((required & GROUP_SECURITY_INFORMATION) && d.group.empty()) ||
        ((required & DACL_SECURITY_INFORMATION) && !(d.control & SE_DACL_PRESENT)) ||
        ((required & SACL_SECURITY_INFORMATION) && !(d.control & SE_SACL_PRESENT)))
        return fail(ERROR_INVALID_SECURITY_DESCR);
    return 1;
}

// ---------------------------------------------------------------------------
// File security.
// ---------------------------------------------------------------------------

int GetFileSecurityA(const char* path, SECURITY_INFORMATION information, PSECURITY_DESCRIPTOR sd, DWORD length,
                     DWORD* needed) {
    if (path == nullptr || needed == nullptr) return fail(ERROR_INVALID_PARAMETER);
    struct stat st;
    // stat and getxattr both follow symbolic links, so mode and stored descriptor come from the
    // same target.
    if (stat(path, &st) != 0) return fail_errno(errno);
    Desc d;
    int err = 0;
    switch (load_stored(path, d, err)) {
    case Stored::kValid: break;
    // Damaged bytes are reported, not hidden behind a descriptor made from the mode.
    case Stored::kGarbage: return fail(ERROR_INVALID_DATA);
    case Stored::kError: return fail_errno(err);
    case Stored::kNone:
    case Stored::kUnsupported: d = synthesize(st); break;
    }
    // Only the parts asked for are copied, each with its own control bits, so a part not asked for
    // looks absent to the caller.
    Desc out;
    if (information & OWNER_SECURITY_INFORMATION) {
        out.owner = d.owner;
        out.control |= d.control & SE_OWNER_DEFAULTED;
    }
    if (information & GROUP_SECURITY_INFORMATION) {
        out.group = d.group;
        out.control |= d.control & SE_GROUP_DEFAULTED;
    }
    if (information & DACL_SECURITY_INFORMATION) {
        out.dacl = d.dacl;
        out.control |= d.control & (SE_DACL_PRESENT | SE_DACL_DEFAULTED);
    }
    if (information & SACL_SECURITY_INFORMATION) {
        out.sacl = d.sacl;
        out.control |= d.control & (SE_SACL_PRESENT | SE_SACL_DEFAULTED);
    }
    const std::vector<uint8_t> bytes = serialize(out);
    *needed = static_cast<DWORD>(bytes.size());
    // *needed is set by now on success and failure alike, so a first call with a null buffer
    // serves to learn the size.
    if (sd == nullptr || length < bytes.size()) return fail(ERROR_INSUFFICIENT_BUFFER);
    memcpy(sd, bytes.data(), bytes.size());
    return 1;
}

int SetFileSecurityA(const char* path, SECURITY_INFORMATION information, PSECURITY_DESCRIPTOR sd) {
    if (path == nullptr || sd == nullptr) return fail(ERROR_INVALID_PARAMETER);
    if (DWORD e = injected_fault("SetFileSecurity", path)) return fail(e);
    struct stat st;
    if (stat(path, &st) != 0) return fail_errno(errno);
    Desc given;
    if (!desc_from_caller(sd, given)) return fail(ERROR_INVALID_SECURITY_DESCR);
    // A part named in information must be there. The owner test further down also relies on this,
    // as it reads given.owner's bytes.
    if ((information & OWNER_SECURITY_INFORMATION) && given.owner.empty()) return fail(ERROR_INVALID_OWNER);
    if ((information & GROUP_SECURITY_INFORMATION) && given.group.empty()) return fail(ERROR_INVALID_PRIMARY_GROUP);

    Desc d;
    int err = 0;
    // apply needs to know this: a change of owner or group recomputes the mode only under a DACL
    // that was stored.
    const bool own_dacl = load_stored(path, d, err) == Stored::kValid;
    if (!own_dacl) d = synthesize(st);
    Token t;
    if (!read_token(t)) return fail(ERROR_ACCESS_DENIED);
    // The rights come from the descriptor in force before the change, so a caller cannot grant
    // itself access with the one it brings.
    const DWORD granted = granted_rights(d, t);
    DWORD want = 0;
    if (information & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION)) want |= WRITE_OWNER;
    if (information & DACL_SECURITY_INFORMATION) want |= WRITE_DAC;
    if (want & ~granted) return fail(ERROR_ACCESS_DENIED);
    // Without the restore privilege a caller can name as owner only its own user or one of its
    // groups that is not deny-only.
    if ((information & OWNER_SECURITY_INFORMATION) && !t.restore && !in_token(given.owner.data(), t, false))
        return fail(ERROR_INVALID_OWNER);

    if (information & OWNER_SECURITY_INFORMATION) {
        d.owner = given.owner;
        // Takes only the defaulted bit from the given descriptor; the other control bits stay as
        // they were.
        d.control = static_cast<uint16_t>((d.control & ~SE_OWNER_DEFAULTED) | (given.control & SE_OWNER_DEFAULTED));
    }
    if (information & GROUP_SECURITY_INFORMATION) {
        d.group = given.group;
        d.control = static_cast<uint16_t>((d.control & ~SE_GROUP_DEFAULTED) | (given.control & SE_GROUP_DEFAULTED));
    }
    if (information & DACL_SECURITY_INFORMATION) {
        // A descriptor without a DACL stands for the null DACL: access for all.
        d.dacl = given.dacl;
        d.control = static_cast<uint16_t>((d.control & ~SE_DACL_DEFAULTED) | SE_DACL_PRESENT |
                                          (given.control & SE_DACL_DEFAULTED));
    }
    if (information & SACL_SECURITY_INFORMATION) {
        d.sacl = given.sacl;
        // The present bit is copied too, so a given descriptor without a SACL removes the stored
        // one.
        d.control = static_cast<uint16_t>((d.control & ~(SE_SACL_PRESENT | SE_SACL_DEFAULTED)) |
                                          (given.control & (SE_SACL_PRESENT | SE_SACL_DEFAULTED)));
    }
    return apply(path, st, d, information, own_dacl);
}

// ---------------------------------------------------------------------------
// Files.
// ---------------------------------------------------------------------------

DWORD GetFileAttributesA(const char* path) {
    struct stat st;
    if (path == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_FILE_ATTRIBUTES;
    }
    if (stat(path, &st) != 0) {
        SetLastError(file_error_of_errno(errno));
        return INVALID_FILE_ATTRIBUTES;
    }
    if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
    // The owner's write bit alone decides: 0644 is normal, 0444 read-only.
    return (st.st_mode & S_IWUSR) ? DWORD{FILE_ATTRIBUTE_NORMAL} : DWORD{FILE_ATTRIBUTE_READONLY};
}

int SetFileAttributesA(const char* path, DWORD attributes) {
    struct stat st;
    if (path == nullptr) return fail(ERROR_INVALID_PARAMETER);
    if (stat(path, &st) != 0) return fail_errno(errno);
    // For a directory the call succeeds and changes nothing; GetFileAttributesA never reports one
    // as read-only either.
    if (S_ISDIR(st.st_mode)) return 1;
    // Only the owner's write bit moves, the one GetFileAttributesA and DeleteFileA look at: 0664
    // made read-only is 0464.
    const mode_t mode =
        (attributes & FILE_ATTRIBUTE_READONLY) ? (st.st_mode & 07577) : ((st.st_mode & 07777) | S_IWUSR);
    // Skipping a chmod that would change nothing lets the call succeed for a process that may not
    // change the mode.
    if (mode != (st.st_mode & 07777) && chmod(path, mode) != 0) return fail_errno(errno);
    return 1;
}

HANDLE CreateFileA(const char* path, DWORD access, DWORD /*share*/, SECURITY_ATTRIBUTES* security, DWORD disposition,
                   DWORD flags, HANDLE /*template_file*/) {
    if (path == nullptr) {
        fail(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (DWORD e = injected_fault("CreateFile", path)) {
        fail(e);
        return INVALID_HANDLE_VALUE;
    }
    const int rw = (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA)) ? O_RDWR : O_RDONLY;
    int fd = -1;
    if (disposition == CREATE_NEW) {
        const bool with_sd = security != nullptr && security->lpSecurityDescriptor != nullptr;
        // With a descriptor to come the file starts as 0600, so the group and others cannot open
        // it before apply_new has set its mode. O_EXCL makes sure that the file is this call's
        // own.
        fd = open(path, O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, with_sd ? 0600 : 0666);
        if (fd < 0) {
            fail_errno(errno);
            return INVALID_HANDLE_VALUE;
        }
        if (!apply_new(path, security) ||
            ((flags & FILE_ATTRIBUTE_READONLY) && !SetFileAttributesA(path, FILE_ATTRIBUTE_READONLY))) {
            // The half-made file is removed, which is right only because this call created it. The
            // error is kept over the cleanup and set again after it.
            const DWORD e = GetLastError();
            close(fd);
            unlink(path);
            fail(e);
            return INVALID_HANDLE_VALUE;
        }
    } else if (disposition == OPEN_EXISTING) {
        struct stat st;
        if (stat(path, &st) != 0) {
            fail_errno(errno);
            return INVALID_HANDLE_VALUE;
        }
        // As on Windows, a directory can be opened only with FILE_FLAG_BACKUP_SEMANTICS.
        if (S_ISDIR(st.st_mode) && !(flags & FILE_FLAG_BACKUP_SEMANTICS)) {
            fail(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
        if (flags & FILE_FLAG_DELETE_ON_CLOSE) {
            Token t;
            // The same conditions as in DeleteFileA: a read-only file is refused before the token
            // is read.
            if (!(st.st_mode & S_IWUSR) || !read_token(t) || !may_delete(path, st, t)) {
                fail(ERROR_ACCESS_DENIED);
                return INVALID_HANDLE_VALUE;
            }
            // The name goes at once rather than at the close, so that a
            // failure is reported to the caller; the handle keeps the file.
            fd = open(path, O_PATH | O_CLOEXEC);
            // O_PATH asks for no permission on the file itself, so a file that may be deleted but
            // not read can still be opened. The errno is saved below before close can change it.
            if (fd < 0 || with_writable_parent(path, [&] { return unlink(path); }) != 0) {
                const int e = errno;
                if (fd >= 0) close(fd);
                fail_errno(e);
                return INVALID_HANDLE_VALUE;
            }
        } else {
            fd = open(path, rw | O_CLOEXEC);
            if (fd < 0) {
                fail_errno(errno);
                return INVALID_HANDLE_VALUE;
            }
        }
    } else {
        // Only CREATE_NEW and OPEN_EXISTING are handled.
        fail(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE h = platform_handle_open(new file_object(fd));
    if (h == nullptr) fail(ERROR_NOT_ENOUGH_MEMORY);
    // Callers of this function test for INVALID_HANDLE_VALUE, so a null handle is turned into it.
    return h == nullptr ? INVALID_HANDLE_VALUE : h;
}

int CreateDirectoryA(const char* path, SECURITY_ATTRIBUTES* security) {
    if (path == nullptr) return fail(ERROR_INVALID_PARAMETER);
    // As with a new file, a directory that is to get a descriptor starts closed to everyone but
    // its owner.
    const bool with_sd = security != nullptr && security->lpSecurityDescriptor != nullptr;
    if (mkdir(path, with_sd ? 0700 : 0777) != 0)
        return fail(errno == EEXIST ? ERROR_ALREADY_EXISTS : file_error_of_errno(errno));
    if (!apply_new(path, security)) {
        // Saved before the new directory is removed again, as rmdir stands between the failure and
        // the report.
        const DWORD e = GetLastError();
        rmdir(path);
        return fail(e);
    }
    return 1;
}

int RemoveDirectoryA(const char* path) {
    if (path == nullptr) return fail(ERROR_INVALID_PARAMETER);
    if (DWORD e = injected_fault("RemoveDirectory", path)) return fail(e);
    struct stat st;
    if (stat(path, &st) != 0) return fail_errno(errno);
    // Tested before the rights, so a plain file gets this answer whoever asks.
    if (!S_ISDIR(st.st_mode)) return fail(ERROR_DIRECTORY);
    Token t;
    if (!read_token(t) || !may_delete(path, st, t)) return fail(ERROR_ACCESS_DENIED);
    // POSIX lets rmdir report a directory that is not empty as EEXIST, which would be misleading
    // as "already exists", so it gets its own code here.
    if (with_writable_parent(path, [&] { return rmdir(path); }) != 0) {
        return fail(errno == EEXIST ? ERROR_DIR_NOT_EMPTY : file_error_of_errno(errno));
    }
    return 1;
}

int DeleteFileA(const char* path) {
    if (path == nullptr) return fail(ERROR_INVALID_PARAMETER);
    if (DWORD e = injected_fault("DeleteFile", path)) return fail(e);
    struct stat st;
    if (stat(path, &st) != 0) return fail_errno(errno);
    // A file without the owner's write bit counts as read-only and is kept, even when its
    // descriptor or its directory would allow the removal.
    if (S_ISDIR(st.st_mode) || !(st.st_mode & S_IWUSR)) return fail(ERROR_ACCESS_DENIED);
    Token t;
    if (!read_token(t) || !may_delete(path, st, t)) return fail(ERROR_ACCESS_DENIED);
    // The descriptor has allowed the deletion by now; the helper deals with a directory whose mode
    // bits still stand in the way.
    if (with_writable_parent(path, [&] { return unlink(path); }) != 0) return fail_errno(errno);
    return 1;
}

int MoveFileA(const char* from, const char* to) {
    if (from == nullptr || to == nullptr) return fail(ERROR_INVALID_PARAMETER);
    if (DWORD e = injected_fault("MoveFile", from)) return fail(e);
    // A name that is taken comes back as EEXIST and the file stays under its old name. A stored
    // descriptor needs no copying, since an extended attribute belongs to the file and not to its
    // name.
    if (file_rename_noreplace(from, to) != 0)
        return fail(errno == EEXIST ? ERROR_ALREADY_EXISTS : file_error_of_errno(errno));
    return 1;
}
