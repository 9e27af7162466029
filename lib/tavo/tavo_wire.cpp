// Device images of the command block and records.
#include "lib/tavo/tavo_wire.h"

#include <cerrno>
#include <cstring>
#include <utility>

namespace {

// What a pointer of the block or record names in the data area.
enum region_kind { TEXT_IN, BUFFER_OUT, VSTAT_OUT };

// One pointer of the block or its record, with the place its target takes in the image. desc and
// vstat point into the caller's data, so a region is usable only while the block and its record
// live.
struct region {
    uint32_t at;  // image offset of the descriptor (or plain pointer)
    region_kind kind;
    const tavo_pname_desc_t* desc;  // TEXT_IN and BUFFER_OUT
    view_vstat_t* vstat;            // VSTAT_OUT
    uint32_t data;                  // image offset of the area; 0 for a null pointer
    uint32_t bytes;                 // bytes the area takes
};

// Regions are laid out in the order they were added, after the block and the record. Encoding and
// decoding each build the plan anew and must arrive at the same one.
struct plan {
    std::vector<region> regions;
    uint32_t size = 0;  // the whole image
};

// Checks one descriptor and works out how many bytes its target needs; the offset is filled in
// later by make_plan.
bool add_desc(plan& p, uint32_t at, region_kind kind, const tavo_pname_desc_t& d) {
    region r{at, kind, &d, nullptr, 0, 0};
    if (d.pname == nullptr) {
        // A null pointer is accepted only with zero length and size. It still gets a region, with
        // no bytes, so that its three words are written as zeros.
        if (d.len != 0 || d.size != 0) return false;
    } else if (kind == BUFFER_OUT) {
        // An output buffer needs room for at least the terminator; decoding relies on this when it
        // computes size - 1.
        if (d.size == 0) return false;
        r.bytes = d.size;
    } else {
        // A text passed in takes its buffer size, and at least its length and terminator.
        r.bytes = d.size > d.len ? d.size : d.len + 1;
    }
    // For a text of length 5, a size of 6 takes 6 bytes, a size of 0 also takes 6, and a size of
    // 20 takes 20.
    p.regions.push_back(r);
    return true;
}

// Lays out the image of a block: where each area goes. false for a block
// that cannot be sent.
bool make_plan(const tavo_mcb_t& b, plan* out) {
    // Built locally and moved to *out at the end, so a refused block leaves *out untouched.
    plan p;
    if (b.info == nullptr && b.info_len != 0) return false;
    uint32_t expected = tavo_wire_record_size(b.op);
    // For commands with a known layout the length must match exactly, since the encoder writes at
    // fixed offsets in the record. An expected size of 0 means no known layout, and the length is
    // taken as given.
    if (b.info != nullptr && expected != 0 && b.info_len != expected) return false;
    // The two path descriptors sit at 8 and 20, after op and arg, and take 12 bytes each, which
    // brings info_len to 32.
    if (!add_desc(p, 8, TEXT_IN, b.pn1) || !add_desc(p, 20, TEXT_IN, b.pn2)) return false;
    const uint32_t rec = TAVO_MCB_SIZE;
    if (b.info != nullptr) {
        bool ok = true;
        // The offsets here and the field offsets in tavo_wire_encode describe the same records and
        // must change together.
        switch (b.op) {
        // Five descriptors of 12 bytes fill 0 to 59; the view UUID follows at 60.
        case TAVO_CMD_MKVIEWTAG: {
            auto* r = static_cast<const tavo_mkviewtag_t*>(b.info);
            ok = add_desc(p, rec + 0, TEXT_IN, r->view_tag) && add_desc(p, rec + 12, TEXT_IN, r->host_path[0]) &&
                 add_desc(p, rec + 24, TEXT_IN, r->host_path[1]) && add_desc(p, rec + 36, TEXT_IN, r->host_name) &&
                 add_desc(p, rec + 48, TEXT_IN, r->path);
            break;
        }
        case TAVO_CMD_RMVIEWTAG:
            ok = add_desc(p, rec, TEXT_IN, static_cast<const tavo_rmviewtag_t*>(b.info)->view_tag);
            break;
        // The descriptors come in two runs, 8 to 31 and 36 to 71, with word32 between them.
        case TAVO_CMD_MOUNT: {
            auto* r = static_cast<const tavo_mount_t*>(b.info);
            ok = add_desc(p, rec + 8, TEXT_IN, r->vob_tag) && add_desc(p, rec + 20, TEXT_IN, r->host_name) &&
                 add_desc(p, rec + 36, TEXT_IN, r->cltxt_path[0]) && add_desc(p, rec + 48, TEXT_IN, r->cltxt_path[1]) &&
                 add_desc(p, rec + 60, TEXT_IN, r->vob_stg);
            break;
        }
        case TAVO_CMD_UNMOUNT:
            ok = add_desc(p, rec, TEXT_IN, static_cast<const tavo_unmount_t*>(b.info)->vob_tag);
            break;
        case TAVO_CMD_IOINVAL:
            ok = add_desc(p, rec + 40, TEXT_IN, static_cast<const tavo_ioinval_t*>(b.info)->name);
            break;
        case TAVO_CMD_XSTAT: {
            auto* r = static_cast<const tavo_xstat_t*>(b.info);
            // The record's first word is a plain pointer, not a descriptor. With a null vstat the
            // area takes no bytes and the word becomes 0.
            p.regions.push_back({rec, VSTAT_OUT, nullptr, r->vstat, 0, r->vstat ? TAVO_VSTAT_SIZE : 0});
            break;
        }
        case TAVO_CMD_GET_VIEWTAG_DIR: {
            auto* r = static_cast<const tavo_viewtag_dir_t*>(b.info);
            ok = add_desc(p, rec, BUFFER_OUT, r->buf) && add_desc(p, rec + 12, TEXT_IN, r->unused);
            break;
        }
        case TAVO_CMD_GET_VXSUFFIX:
            ok = add_desc(p, rec, BUFFER_OUT, static_cast<const tavo_vxsuffix_t*>(b.info)->buf);
            break;
        // No pointers are known for other commands, so their records travel as raw bytes.
        default: break;
        }
        if (!ok) return false;
    }
    // Summed in 64 bits so that large sizes cannot wrap before the limit check. With no record and
    // pn1 "abc" (length 3, size 4), the text lands at 44 and the image is 48 bytes.
    uint64_t next = uint64_t{TAVO_MCB_SIZE} + b.info_len;
    for (region& r : p.regions) {
        // An area without bytes keeps offset 0, which stands for a null pointer in the image.
        if (r.bytes == 0) continue;
        r.data = static_cast<uint32_t>(next);
        next += r.bytes;
        // Offsets are 32-bit words in the image, so a larger one could not be expressed.
        if (next > UINT32_MAX) return false;
    }
    p.size = static_cast<uint32_t>(next);
    *out = std::move(p);
    return true;
}

void put_bytes(uint8_t* p, const void* src, size_t n) {
    // memcpy must not be given a null pointer even for zero bytes.
    if (n != 0) memcpy(p, src, n);
}

}  // namespace

// Writes the low byte first whatever the host's byte order, and needs no alignment: 0x12345678
// becomes 78 56 34 12.
void tavo_wire_put_u32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t tavo_wire_get_u32(const uint8_t* p) {
    // Each byte is widened to unsigned before the shift; as a plain int, a top byte of 0x80 or
    // more would run into the sign bit.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

static void put_u16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

static uint16_t get_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Takes 16 bytes: the three integer fields go low byte first, and the remaining bytes keep their
// order.
void tavo_wire_put_uuid(uint8_t* p, const tbs_uuid_t& u) {
    tavo_wire_put_u32(p, u.time_low);
    put_u16(p + 4, u.time_mid);
    put_u16(p + 6, u.time_hi_and_version);
    p[8] = u.clock_seq_hi_and_reserved;
    p[9] = u.clock_seq_low;
    memcpy(p + 10, u.node, 6);
}

tbs_uuid_t tavo_wire_get_uuid(const uint8_t* p) {
    tbs_uuid_t u;
    u.time_low = tavo_wire_get_u32(p);
    u.time_mid = get_u16(p + 4);
    u.time_hi_and_version = get_u16(p + 6);
    u.clock_seq_hi_and_reserved = p[8];
    u.clock_seq_low = p[9];
    memcpy(u.node, p + 10, 6);
    return u;
}

// An OID has the same wire form as a UUID. It is copied through a UUID with memcpy, which avoids
// reading one type through a pointer to the other.
void tavo_wire_put_oid(uint8_t* p, const tbs_oid_t& o) {
    tbs_uuid_t u;
    static_assert(sizeof(u) == sizeof(o));
    memcpy(&u, &o, sizeof(u));
    tavo_wire_put_uuid(p, u);
}

tbs_oid_t tavo_wire_get_oid(const uint8_t* p) {
    tbs_uuid_t u = tavo_wire_get_uuid(p);
    tbs_oid_t o;
    memcpy(&o, &u, sizeof(o));
    return o;
}

// The driver lays a view_vstat out with the 32-bit platform's alignment:
// fstat at 0 (size at 88 after four bytes of padding, 136 bytes in all),
// mtype 136, elem oid 140, obj oid 156, event time 172, role map 180,
// spare time 196, padding to 208.
namespace {
// Copied as it lies in memory, which is right only while the struct has exactly the device's 34
// bytes.
void put_sid(uint8_t* p, const credutl_sid_t& s) { memcpy(p, &s, sizeof(s)); }
void get_sid(const uint8_t* p, credutl_sid_t* s) { memcpy(s, p, sizeof(*s)); }
void put_tv(uint8_t* p, const tbs_timeval_t& t) {
    tavo_wire_put_u32(p, static_cast<uint32_t>(t.tv_sec));
    tavo_wire_put_u32(p + 4, static_cast<uint32_t>(t.tv_usec));
}
tbs_timeval_t get_tv(const uint8_t* p) {
    // Read back as signed, so a stored FF FF FF FF returns as -1.
    return {static_cast<int32_t>(tavo_wire_get_u32(p)), static_cast<int32_t>(tavo_wire_get_u32(p + 4))};
}
static_assert(sizeof(credutl_sid_t) == 34, "a SID record is 34 bytes on the device");
}  // namespace

void tavo_wire_put_vstat(uint8_t* p, const view_vstat_t& vs) {
    // Clears the gaps that no field below covers, at 84, 132 and 204, four bytes each, so no stale
    // memory reaches the device.
    memset(p, 0, TAVO_VSTAT_SIZE);
    const tbs_fstat_db_t& f = vs.fstat;
    tavo_wire_put_u32(p + 0, f.type);
    tavo_wire_put_u32(p + 4, f.mode);
    tavo_wire_put_u32(p + 8, f.nlink);
    tavo_wire_put_u32(p + 12, f.spare);
    put_sid(p + 16, f.usid);
    put_sid(p + 50, f.gsid);
    // The low half goes first: a size of 0x100000002 gives 2 at offset 88 and 1 at 92. The cast to
    // unsigned keeps the shift well defined for negative sizes.
    tavo_wire_put_u32(p + 88, static_cast<uint32_t>(static_cast<uint64_t>(f.size)));
    tavo_wire_put_u32(p + 92, static_cast<uint32_t>(static_cast<uint64_t>(f.size) >> 32));
    tavo_wire_put_u32(p + 96, f.ino);
    put_tv(p + 100, f.xtime);
    put_tv(p + 108, f.atime);
    put_tv(p + 116, f.mtime);
    put_tv(p + 124, f.ctime);
    tavo_wire_put_u32(p + 136, static_cast<uint32_t>(vs.mtype));
    tavo_wire_put_oid(p + 140, vs.elem_oid);
    tavo_wire_put_oid(p + 156, vs.obj_oid);
    put_tv(p + 172, vs.event_time);
    tavo_wire_put_oid(p + 180, vs.rmap_oid);
    put_tv(p + 196, vs.spare_time);
}

// Mirrors tavo_wire_put_vstat offset by offset; a change to one needs the same change in the
// other.
void tavo_wire_get_vstat(const uint8_t* p, view_vstat_t* vs) {
    tbs_fstat_db_t& f = vs->fstat;
    f.type = tavo_wire_get_u32(p + 0);
    f.mode = tavo_wire_get_u32(p + 4);
    f.nlink = tavo_wire_get_u32(p + 8);
    f.spare = tavo_wire_get_u32(p + 12);
    get_sid(p + 16, &f.usid);
    get_sid(p + 50, &f.gsid);
    // Each half is widened before shifting, since shifting a 32-bit value by 32 is undefined.
    f.size = static_cast<int64_t>(uint64_t{tavo_wire_get_u32(p + 88)} | uint64_t{tavo_wire_get_u32(p + 92)} << 32);
    f.ino = tavo_wire_get_u32(p + 96);
    f.xtime = get_tv(p + 100);
    f.atime = get_tv(p + 108);
    f.mtime = get_tv(p + 116);
    f.ctime = get_tv(p + 124);
    vs->mtype = static_cast<vob_mtype_t>(tavo_wire_get_u32(p + 136));
    vs->elem_oid = tavo_wire_get_oid(p + 140);
    vs->obj_oid = tavo_wire_get_oid(p + 156);
    vs->event_time = get_tv(p + 172);
    vs->rmap_oid = tavo_wire_get_oid(p + 180);
    vs->spare_time = get_tv(p + 196);
}

// Gives the length of the record's device image, not the sizeof of its struct, whose pointers may
// be wider. A command added here also needs its cases in make_plan and tavo_wire_encode, or its
// native pointers would be copied as raw bytes.
uint32_t tavo_wire_record_size(uint32_t op) {
    switch (op) {
    case TAVO_CMD_XSTAT: return TAVO_XSTAT_SIZE;
    case TAVO_CMD_IOINVAL: return TAVO_IOINVAL_SIZE;
    case TAVO_CMD_MKVIEWTAG: return TAVO_MKVIEWTAG_SIZE;
    case TAVO_CMD_RMVIEWTAG: return TAVO_RMVIEWTAG_SIZE;
    case TAVO_CMD_GET_VIEWTAG_DIR: return TAVO_VIEWTAG_DIR_SIZE;
    case TAVO_CMD_GET_VXSUFFIX: return TAVO_VXSUFFIX_SIZE;
    case TAVO_CMD_MOUNT: return TAVO_MOUNT_SIZE;
    case TAVO_CMD_UNMOUNT: return TAVO_UNMOUNT_SIZE;
    default: return 0;
    }
}

int tavo_wire_encode(const tavo_mcb_t& b, std::vector<uint8_t>* image) {
    plan p;
    if (!make_plan(b, &p)) return EINVAL;
    // Starting from zeros supplies the terminators after texts and the value of any byte not
    // written below.
    std::vector<uint8_t> out(p.size, 0);
    uint8_t* img = out.data();
    tavo_wire_put_u32(img + 0, b.op);
    tavo_wire_put_u32(img + 4, b.arg);
    tavo_wire_put_u32(img + 32, b.info_len);
    // The record's pointer travels as its offset, which is the block size because the record
    // follows directly; 0 means no record.
    tavo_wire_put_u32(img + 36, b.info != nullptr && b.info_len != 0 ? TAVO_MCB_SIZE : 0);
    tavo_wire_put_u32(img + 40, static_cast<uint32_t>(b.status));
    uint8_t* rec = img + TAVO_MCB_SIZE;
    if (b.info != nullptr) {
        // Writes the plain fields only; the places of pointers and descriptors are filled by the
        // loop over the regions. make_plan has already matched the record length to the command,
        // so the fixed offsets stay inside the record.
        switch (b.op) {
        case TAVO_CMD_MKVIEWTAG: {
            auto* r = static_cast<const tavo_mkviewtag_t*>(b.info);
            tavo_wire_put_uuid(rec + 60, r->view_uuid);
            put_bytes(rec + 76, r->sockaddr, sizeof(r->sockaddr));
            put_bytes(rec + 92, r->reserved, sizeof(r->reserved));
            tavo_wire_put_u32(rec + 104, r->flags);
            break;
        }
        // The record is a single descriptor, so nothing is left to write here.
        case TAVO_CMD_RMVIEWTAG: break;
        case TAVO_CMD_MOUNT: {
            auto* r = static_cast<const tavo_mount_t*>(b.info);
            tavo_wire_put_u32(rec + 0, r->word0);
            tavo_wire_put_u32(rec + 4, r->word4);
            tavo_wire_put_u32(rec + 32, r->word32);
            tavo_wire_put_oid(rec + 72, r->family_oid);
            tavo_wire_put_u32(rec + 88, r->word88);
            tavo_wire_put_u32(rec + 92, r->word92);
            put_bytes(rec + 96, r->reserved96, sizeof(r->reserved96));
            tavo_wire_put_uuid(rec + 124, r->replica_uuid);
            put_bytes(rec + 140, r->reserved140, sizeof(r->reserved140));
            break;
        }
        case TAVO_CMD_UNMOUNT:
            // Follows the 12-byte descriptor of the VOB tag.
            tavo_wire_put_uuid(rec + 12, static_cast<const tavo_unmount_t*>(b.info)->replica_uuid);
            break;
        case TAVO_CMD_IOINVAL: {
            auto* r = static_cast<const tavo_ioinval_t*>(b.info);
            tavo_wire_put_u32(rec + 0, r->word0);
            tavo_wire_put_uuid(rec + 4, r->replica_uuid);
            tavo_wire_put_u32(rec + 20, r->kind);
            tavo_wire_put_oid(rec + 24, r->oid);
            break;
        }
        case TAVO_CMD_XSTAT: {
            auto* r = static_cast<const tavo_xstat_t*>(b.info);
            tavo_wire_put_oid(rec + 4, r->obj_oid);
            tavo_wire_put_oid(rec + 20, r->elem_oid);
            tavo_wire_put_u32(rec + 36, r->mtype);
            put_bytes(rec + 40, r->unused40, sizeof(r->unused40));
            tavo_wire_put_uuid(rec + 48, r->replica_uuid);
            put_bytes(rec + 64, r->unused64, sizeof(r->unused64));
            break;
        }
        case TAVO_CMD_GET_VIEWTAG_DIR:
        case TAVO_CMD_GET_VXSUFFIX: break;
        default: put_bytes(rec, b.info, b.info_len); break;
        }
    }
    // Turns each pointer into an image offset and copies what it points to into its area.
    for (const region& r : p.regions) {
        uint8_t* at = img + r.at;
        if (r.kind == VSTAT_OUT) {
            tavo_wire_put_u32(at, r.data);
            if (r.vstat != nullptr) tavo_wire_put_vstat(img + r.data, *r.vstat);
            continue;
        }
        tavo_wire_put_u32(at, r.data);
        tavo_wire_put_u32(at + 4, r.desc->len);
        tavo_wire_put_u32(at + 8, r.desc->size);
        // A null descriptor has offset 0, so copying through it would land on the block itself.
        if (r.desc->pname == nullptr) continue;
        // An output buffer is sent whole, so all of its size must be readable memory. A text sends
        // just its length, and the zeros already in the image end it.
        if (r.kind == BUFFER_OUT)
            put_bytes(img + r.data, r.desc->pname, r.desc->size);
        else
            put_bytes(img + r.data, r.desc->pname, r.desc->len);
    }
    *image = std::move(out);
    return 0;
}

int tavo_wire_decode_reply(const uint8_t* reply, size_t size, tavo_mcb_t* b) {
    plan p;
    // The plan is rebuilt from the caller's block, so its pointers, lengths and sizes must not
    // change between sending and decoding. A mismatch in size is refused before anything is
    // written.
    if (!make_plan(*b, &p) || size != p.size) return EIO;
    b->status = static_cast<tbs_status_t>(tavo_wire_get_u32(reply + 40));
    const uint8_t* rec = reply + TAVO_MCB_SIZE;
    // XSTAT is the one command whose plain record fields are copied back. The vstat pointer is
    // left alone, since the reply holds an offset in its place.
    if (b->info != nullptr && b->op == TAVO_CMD_XSTAT) {
        auto* r = static_cast<tavo_xstat_t*>(b->info);
        r->obj_oid = tavo_wire_get_oid(rec + 4);
        r->elem_oid = tavo_wire_get_oid(rec + 20);
        r->mtype = tavo_wire_get_u32(rec + 36);
        memcpy(r->unused40, rec + 40, sizeof(r->unused40));
        r->replica_uuid = tavo_wire_get_uuid(rec + 48);
        memcpy(r->unused64, rec + 64, sizeof(r->unused64));
    }
    for (const region& r : p.regions) {
        // Skips null pointers. Areas of input texts match neither branch below, so the caller's
        // texts stay as they were.
        if (r.data == 0) continue;
        const uint8_t* area = reply + r.data;
        if (r.kind == VSTAT_OUT) {
            tavo_wire_get_vstat(area, r.vstat);
        } else if (r.kind == BUFFER_OUT) {
            // Areas are found by the plan's offsets, not by those in the reply. A buffer of 8
            // receives at most 7 characters and a zero; the descriptor's len is not updated, so
            // the caller must measure the text.
            size_t n = strnlen(reinterpret_cast<const char*>(area), r.desc->size - 1);
            memcpy(r.desc->pname, area, n);
            r.desc->pname[n] = '\0';
        }
    }
    return 0;
}

// ---- Driver side ----

int tavo_wire_request::attach(uint8_t* image, size_t size) {
    if (image == nullptr || size < TAVO_MCB_SIZE) return EINVAL;
    // The image is borrowed and must outlive its use here. It is set before the check because
    // info_len() needs an attached image, and is detached again if the record does not fit.
    image_ = image;
    size_ = size;
    if (uint64_t{TAVO_MCB_SIZE} + info_len() > size) {
        image_ = nullptr;
        size_ = 0;
        return EINVAL;
    }
    return 0;
}

bool tavo_wire_request::text_at(const uint8_t* desc, std::string* text) const {
    uint32_t off = tavo_wire_get_u32(desc);
    uint32_t len = tavo_wire_get_u32(desc + 4);
    text->clear();
    // Offset 0 is a null pointer: valid as an empty text, but not with a length.
    if (off == 0) return len == 0;
    uint64_t data_start = uint64_t{TAVO_MCB_SIZE} + info_len();
    // The text must lie wholly after the record, so it cannot overlap the block or the record.
    // With info_len 0 in a 48-byte image, offset 44 and length 3 pass, but length 5 does not.
    if (off < data_start || uint64_t{off} + len > size_) return false;
    const char* p = reinterpret_cast<const char*>(image_ + off);
    // Stops at the first zero, so the result may be shorter than the stated length.
    text->assign(p, strnlen(p, len));
    return true;
}

bool tavo_wire_request::block_text(int which, std::string* text) const {
    return text_at(image_ + (which == 0 ? 8 : 20), text);
}

bool tavo_wire_request::record_text(uint32_t off, std::string* text) const {
    // The whole descriptor must lie inside the record. The text is cleared on this path as well,
    // so false leaves it empty here just as in text_at.
    if (uint64_t{off} + TAVO_PNAME_DESC_SIZE > info_len()) {
        text->clear();
        return false;
    }
    return text_at(record() + off, text);
}

bool tavo_wire_request::put_record_text(uint32_t off, std::string_view text) {
    if (uint64_t{off} + TAVO_PNAME_DESC_SIZE > info_len()) return false;
    const uint8_t* desc = record() + off;
    // The capacity is the one the sender put in the descriptor; record_area then confirms that so
    // many bytes lie in the image.
    uint32_t size = tavo_wire_get_u32(desc + 8);
    uint8_t* area = record_area(off, size);
    if (area == nullptr || size == 0) return false;
    // With a size of 8, a text of 7 fits whole and one of 8 is cut to 7. A cut text still returns
    // true.
    size_t n = text.size() < size ? text.size() : size - 1;
    memcpy(area, text.data(), n);
    // Writes the terminator and wipes whatever the sender's buffer held after it.
    memset(area + n, 0, size - n);
    return true;
}

// Follows the pointer word at off to its n bytes, or gives null when the word is 0 or the bytes do
// not lie wholly between the end of the record and the end of the image.
uint8_t* tavo_wire_request::record_area(uint32_t off, uint32_t n) {
    if (uint64_t{off} + 4 > info_len()) return nullptr;
    uint32_t at = tavo_wire_get_u32(record() + off);
    uint64_t data_start = uint64_t{TAVO_MCB_SIZE} + info_len();
    if (at == 0 || at < data_start || uint64_t{at} + n > size_) return nullptr;
    return image_ + at;
}

uint32_t tavo_wire_request::record_u32(uint32_t off) const {
    // A field outside the record reads as 0, the same as a stored 0; a caller that must tell them
    // apart has to compare with info_len().
    return uint64_t{off} + 4 <= info_len() ? tavo_wire_get_u32(record() + off) : 0;
}

void tavo_wire_request::put_record_u32(uint32_t off, uint32_t v) {
    // A write beyond the record is dropped without notice, so a short record cannot have its
    // neighbouring data overwritten.
    if (uint64_t{off} + 4 <= info_len()) tavo_wire_put_u32(image_ + TAVO_MCB_SIZE + off, v);
}

tbs_uuid_t tavo_wire_request::record_uuid(uint32_t off) const {
    // All 16 bytes must fit: in a 24-byte record, offset 8 is the last that reads a value, and 9
    // gives the null UUID.
    return uint64_t{off} + 16 <= info_len() ? tavo_wire_get_uuid(record() + off) : TBS_UUID_NULL;
}

void tavo_wire_request::put_record_uuid(uint32_t off, const tbs_uuid_t& u) {
    if (uint64_t{off} + 16 <= info_len()) tavo_wire_put_uuid(image_ + TAVO_MCB_SIZE + off, u);
}

tbs_oid_t tavo_wire_request::record_oid(uint32_t off) const {
    return uint64_t{off} + 16 <= info_len() ? tavo_wire_get_oid(record() + off) : TBS_OID_NULL;
}

void tavo_wire_request::put_record_oid(uint32_t off, const tbs_oid_t& o) {
    // Follows the same rule as the other setters: an OID that would cross the end of the record is
    // not written, not even in part.
    if (uint64_t{off} + 16 <= info_len()) tavo_wire_put_oid(image_ + TAVO_MCB_SIZE + off, o);
}
