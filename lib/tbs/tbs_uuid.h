// Identifiers: the 16-byte UUIDs (VOBs, views, replicas, scopes) and OIDs
// (elements, versions, directories, view-private objects), their two text
// forms and parser, hash, equality and ordering, the nil values, generation,
// the time of a time-based UUID, reading an identifier's text from a stream,
// and the text of a derived-object identifier.
//
// Every function is reentrant and touches only its arguments; buffers are the
// caller's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include "lib/tbs/tbs_status.h"

// Fields as in RFC 4122, integers in the machine's order. Byte k means the
// k-th byte as stored: 0-3 time_low, 4-5 time_mid, 6-7 time_hi_and_version,
// 8 clock_seq_hi_and_reserved, 9 clock_seq_low, 10-15 node.
struct tbs_uuid_s {
    uint32_t time_low;
    uint16_t time_mid;
    uint16_t time_hi_and_version;
    uint8_t clock_seq_hi_and_reserved;
    uint8_t clock_seq_low;
    uint8_t node[6];
};
typedef tbs_uuid_s tbs_uuid_t;

// An object identifier: a UUID used as an object name.
struct tbs_oid_s {
    uint32_t time_low;
    uint16_t time_mid;
    uint16_t time_hi_and_version;
    uint8_t clock_seq_hi_and_reserved;
    uint8_t clock_seq_low;
    uint8_t node[6];
};
typedef tbs_oid_s tbs_oid_t;

static_assert(sizeof(tbs_uuid_t) == 16 && sizeof(tbs_oid_t) == 16, "identifiers are 16 bytes");

// The nil identifiers (all zero): "none".
extern const tbs_uuid_t TBS_UUID_NULL;
extern const tbs_oid_t TBS_OID_NULL;

// Buffer sizes of the text forms (terminator included).
constexpr size_t TBS_UUID_STR_SIZE = 41;   // dotted form, 40 characters
constexpr size_t TBS_UUID_DSTR_SIZE = 33;  // compact form, 32 characters
// Buffer size of tbs_fscanf_uuid: a token of at most 50 characters.
constexpr size_t TBS_UUID_SCAN_SIZE = 51;

// Dotted form "%08x.%04hx%04hx.%02x%02x.%02x:%02x:%02x:%02x:%02x:%02x" into buf
// (at least 41 bytes); "(NULL)" for a null identifier. Returns buf.
char* tbs_uuid_to_str(const tbs_uuid_t* uuid, char* buf);
char* tbs_oid_to_str(const tbs_oid_t* oid, char* buf);
// The dotted form as a string, for messages and traces.
std::string tbs_uuid_text(const tbs_uuid_t& uuid);
std::string tbs_oid_text(const tbs_oid_t& oid);
// Compact form, 32 lowercase hexadecimal digits, into buf (at least 33 bytes);
// "(NULL)" for a null identifier. Returns buf.
char* tbs_uuid_to_dstr(const tbs_uuid_t* uuid, char* buf);
char* tbs_oid_to_dstr(const tbs_oid_t* oid, char* buf);

// Parses either form (hexadecimal of either case; text after the last field is
// ignored): 0, or TBS_ST_ERR when the text is in neither form (the time fields
// of out may have been written).
tbs_status_t tbs_str_to_uuid(const char* text, tbs_uuid_t* out);
tbs_status_t tbs_str_to_oid(const char* text, tbs_oid_t* out);
// Parses text that is one identifier whole: either form, every field at its
// full width (hexadecimal of either case), nothing before or after it. 0, or
// TBS_ST_ERR (out unchanged). For a text from outside that also names a place,
// as a view's uuid names its pipe directory and is written to its metadata.
tbs_status_t tbs_str_to_uuid_whole(std::string_view text, tbs_uuid_t* out);
tbs_status_t tbs_dstr_to_uuid(const char* text, tbs_uuid_t* out);
tbs_status_t tbs_dstr_to_oid(const char* text, tbs_oid_t* out);

// 1 when all 16 bytes are equal, else 0.
int tbs_uuid_eq(const tbs_uuid_t* a, const tbs_uuid_t* b);
int tbs_oid_eq(const tbs_oid_t* a, const tbs_oid_t* b);
// -1, 0 or 1: by the timestamp bits of time_hi_and_version (version bits
// ignored), time_mid, time_low, then the 16 bytes as stored.
int tbs_uuid_cmp(const tbs_uuid_t* a, const tbs_uuid_t* b);
int tbs_oid_cmp(const tbs_oid_t* a, const tbs_oid_t* b);
// The 32-bit hash of caches and tables; the nil identifier hashes to 0.
uint32_t tbs_uuid_to_hash32(const tbs_uuid_t* uuid);
uint32_t tbs_oid_to_hash32(const tbs_oid_t* oid);

// Copy the 16 bytes unchanged.
void tbs_uuid_to_oid(const tbs_uuid_t* src, tbs_oid_t* dst);
void tbs_oid_to_uuid(const tbs_oid_t* src, tbs_uuid_t* dst);

// A new random (version 4) identifier from the system's random source: 0, or
// TBS_ST_ERR after an error message.
tbs_status_t tbs_uuid_gen(tbs_uuid_t* out);
// The creation time of a time-based (version 1) UUID in seconds since 1970 (low
// 32 bits of the value): 0, or TBS_ST_NOT_FOUND for any other kind of
// identifier.
tbs_status_t tbs_uuid_to_time(const tbs_uuid_t* uuid, time_t* out);

// Reads one white-space-delimited token of at most 50 characters into buf
// (size bytes; more than 50 needed, else 0 is returned without reading);
// with skip_white set also the white space after it. The stream reader's
// result: 1, EOF, or 0. The token is not parsed.
int tbs_fscanf_uuid(FILE* stream, size_t size, int skip_white, char* buf);
int tbs_fscanf_oid(FILE* stream, size_t size, int skip_white, char* buf);

// A derived-object identifier: when and in which order it was made.
struct tbs_do_id_t {
    int32_t create_time;  // seconds since 1970-01-01 UTC
    uint32_t serial;
};

constexpr size_t TBS_DO_IDSTR_SIZE = 128;

// "<short date-time token>.<serial>" into buf (at least TBS_DO_IDSTR_SIZE
// bytes): 0, or TBS_ST_ERR when the time cannot be formatted or the text does
// not fit.
tbs_status_t tbs_format_do_idstr(char* buf, tbs_do_id_t id);
