// The device images of the command block and of the command-specific records:
// little-endian, laid out byte for byte as the driver expects, with every
// pointer a 32-bit offset. An image is the 44-byte block (offset 0), the
// record (offset 44, info_len bytes) and a data area holding the texts and
// output buffers the pointers name; offsets count from the start of the
// image, and 0 is a null pointer. The reply image has the same layout.
//
// The agent side turns a tavo_mcb_t into an image and copies the driver's
// answer back; the driver side (tavod) reads and patches an image in place,
// checking every offset against the image first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/tavo/tavo_ioctl.h"
#include "lib/tavo/xdr_view.h"
#include "lib/tbs/tbs_uuid.h"

// Image sizes.
constexpr uint32_t TAVO_MCB_SIZE = 44;
constexpr uint32_t TAVO_PNAME_DESC_SIZE = 12;
constexpr uint32_t TAVO_MKVIEWTAG_SIZE = 108;
constexpr uint32_t TAVO_RMVIEWTAG_SIZE = 12;
constexpr uint32_t TAVO_MOUNT_SIZE = 248;
constexpr uint32_t TAVO_UNMOUNT_SIZE = 28;
constexpr uint32_t TAVO_IOINVAL_SIZE = 52;
constexpr uint32_t TAVO_XSTAT_SIZE = 88;
constexpr uint32_t TAVO_VIEWTAG_DIR_SIZE = 24;
constexpr uint32_t TAVO_VXSUFFIX_SIZE = 12;
constexpr uint32_t TAVO_VSTAT_SIZE = 208;  // a view_vstat as the driver lays it out

// Fixed words the driver expects; their meaning is the driver's.
constexpr uint32_t TAVO_MOUNT_WORD0 = 16252940;  // 248 << 16 | 12
constexpr uint32_t TAVO_MOUNT_WORD4 = 1;
constexpr uint32_t TAVO_MOUNT_WORD88 = 3000;
constexpr uint32_t TAVO_MOUNT_WORD92 = 1;
constexpr uint32_t TAVO_IOINVAL_WORD0 = 5;
constexpr uint32_t TAVO_MKVIEWTAG_WINDOWS_VIEW = 0x1;
// Invalidation kinds.
enum : uint32_t {
    TAVO_INVAL_NAME = 1,
    TAVO_INVAL_OBJ = 2,
    TAVO_INVAL_VIEW = 3,
    TAVO_INVAL_OBJ_5 = 5,
    TAVO_INVAL_OBJ_6 = 6,
    TAVO_INVAL_OBJ_7 = 7,
};
// The XSTAT argument bit: do not follow a last symbolic link.
constexpr uint32_t TAVO_XSTAT_NOFOLLOW = 1;
// Buffers of the two text queries.
constexpr uint32_t TAVO_VIEWTAG_DIR_BUF = 256;
constexpr uint32_t TAVO_VXSUFFIX_BUF = 1024;

// ---- Records as the agent holds them (pointer-sized pointers) ----

struct tavo_mkviewtag_t {            // 108 bytes on the device
    tavo_pname_desc_t view_tag;      // 0
    tavo_pname_desc_t host_path[2];  // 12: absolute path, absolute object path
    tavo_pname_desc_t host_name;     // 36
    tavo_pname_desc_t path;          // 48: storage location as the view holds it
    tbs_uuid_t view_uuid;            // 60
    uint8_t sockaddr[16];            // 76: IPv4 address of the channel, or zeros
    uint8_t reserved[12];            // 92
    uint32_t flags;                  // 104
};

struct tavo_rmviewtag_t {  // 12 bytes
    tavo_pname_desc_t view_tag;
};

struct tavo_mount_t {                 // 248 bytes
    uint32_t word0;                   // 0: TAVO_MOUNT_WORD0
    uint32_t word4;                   // 4: TAVO_MOUNT_WORD4
    tavo_pname_desc_t vob_tag;        // 8
    tavo_pname_desc_t host_name;      // 20
    uint32_t word32;                  // 32: 0
    tavo_pname_desc_t cltxt_path[2];  // 36: path pair of the cleartext cache
    tavo_pname_desc_t vob_stg;        // 60
    tbs_oid_t family_oid;             // 72
    uint32_t word88;                  // 88: TAVO_MOUNT_WORD88
    uint32_t word92;                  // 92: TAVO_MOUNT_WORD92
    uint8_t reserved96[28];           // 96
    tbs_uuid_t replica_uuid;          // 124
    uint8_t reserved140[108];         // 140
};

struct tavo_unmount_t {  // 28 bytes
    tavo_pname_desc_t vob_tag;
    tbs_uuid_t replica_uuid;
};

struct tavo_ioinval_t {       // 52 bytes
    uint32_t word0;           // 0: TAVO_IOINVAL_WORD0
    tbs_uuid_t replica_uuid;  // 4
    uint32_t kind;            // 20
    tbs_oid_t oid;            // 24
    tavo_pname_desc_t name;   // 40
};

struct tavo_xstat_t {         // 88 bytes
    view_vstat_t* vstat;      // 0: filled by the driver (208-byte image); may be null
    tbs_oid_t obj_oid;        // 4
    tbs_oid_t elem_oid;       // 20
    uint32_t mtype;           // 36
    uint8_t unused40[8];      // 40
    tbs_uuid_t replica_uuid;  // 48
    uint8_t unused64[24];     // 64
};

struct tavo_viewtag_dir_t {  // 24 bytes: an output buffer and an unused descriptor
    tavo_pname_desc_t buf;
    tavo_pname_desc_t unused;
};

struct tavo_vxsuffix_t {  // 12 bytes: an output buffer
    tavo_pname_desc_t buf;
};

// ---- Agent side ----

// The request image of a block. The record is read as the op's record type
// (ops 2, 5, 7, 8, 11, 20, 36, 37; info_len must then be the op's image size)
// or, for any other op, as info_len plain bytes. 0, or EINVAL for a record of
// the wrong size, a null record with a length, or a descriptor whose text is
// null while its length or size is not 0.
int tavo_wire_encode(const tavo_mcb_t& block, std::vector<uint8_t>* image);
// Copies the driver's answer into the block: the status word, the record's
// output fields and the output buffers (texts cut to their buffers and
// terminated). Offsets are taken from the block, never from the reply. 0, or
// EIO when the reply is not the size of the request image.
int tavo_wire_decode_reply(const uint8_t* reply, size_t size, tavo_mcb_t* block);

// ---- Shared pieces ----

void tavo_wire_put_u32(uint8_t* p, uint32_t v);
uint32_t tavo_wire_get_u32(const uint8_t* p);
void tavo_wire_put_uuid(uint8_t* p, const tbs_uuid_t& u);
tbs_uuid_t tavo_wire_get_uuid(const uint8_t* p);
void tavo_wire_put_oid(uint8_t* p, const tbs_oid_t& o);
tbs_oid_t tavo_wire_get_oid(const uint8_t* p);
// The 208-byte driver image of a view_vstat and back.
void tavo_wire_put_vstat(uint8_t* p, const view_vstat_t& vs);
void tavo_wire_get_vstat(const uint8_t* p, view_vstat_t* vs);

// The record image size of a known op, or 0.
uint32_t tavo_wire_record_size(uint32_t op);

// ---- Driver side: a request image read and answered in place ----

class tavo_wire_request {
public:
    // 0, or EINVAL when the image cannot hold the block and its record.
    int attach(uint8_t* image, size_t size);

    uint32_t op() const { return tavo_wire_get_u32(image_); }
    uint32_t arg() const { return tavo_wire_get_u32(image_ + 4); }
    uint32_t info_len() const { return tavo_wire_get_u32(image_ + 32); }
    tbs_status_t status() const { return static_cast<tbs_status_t>(tavo_wire_get_u32(image_ + 40)); }
    void set_status(tbs_status_t status) { tavo_wire_put_u32(image_ + 40, static_cast<uint32_t>(status)); }
    const uint8_t* record() const { return image_ + TAVO_MCB_SIZE; }
    const uint8_t* image() const { return image_; }
    size_t size() const { return size_; }

    // The text of the block's first (which 0) or second (1) descriptor: true
    // with "" for no path; false when the descriptor points outside the image.
    bool block_text(int which, std::string* text) const;
    // The text of a descriptor inside the record at offset off.
    bool record_text(uint32_t off, std::string* text) const;
    // Writes text into the output buffer a record descriptor names, cut to
    // its size - 1 and terminated; false when it points outside the image.
    bool put_record_text(uint32_t off, std::string_view text);
    // The area of n bytes that the pointer at record offset off names, or
    // null when it is null or does not lie inside the image.
    uint8_t* record_area(uint32_t off, uint32_t n);
    // Fixed-width record fields; the record must be at least off + width long.
    uint32_t record_u32(uint32_t off) const;
    void put_record_u32(uint32_t off, uint32_t v);
    tbs_uuid_t record_uuid(uint32_t off) const;
    void put_record_uuid(uint32_t off, const tbs_uuid_t& u);
    tbs_oid_t record_oid(uint32_t off) const;
    void put_record_oid(uint32_t off, const tbs_oid_t& o);

private:
    bool text_at(const uint8_t* desc, std::string* text) const;

    uint8_t* image_ = nullptr;
    size_t size_ = 0;
};
