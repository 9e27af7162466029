// Byte chains: the part of a text that does not fit inline in its record,
// kept in a DB_BYTES head (90 bytes) and DB_BYTES_MED (232) or
// DB_BYTES_SMALL (90) chunks linked by DB_BYTES_SET. Every chain record
// carries the address of the record that owns the text; the owner keeps the
// head's address and the text's length, so the chain itself has none.
//
// Run inside a transaction of the kind named (kxa_db.h); engine failures
// give TBS_ST_VIEW_UNKNOWN_ERR after their report.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/dbengine/dbengine.h"
#include "lib/tbs/tbs_status.h"

// Stores n > 0 bytes as a chain owned by owner; *head receives the head's
// address. The owner is the current record again afterwards. Writer.
tbs_status_t kxa_db_bytes_create(DB_ADDR owner, const void* bytes, size_t n, DB_ADDR* head);
// Reads the first n bytes of the chain at head into buffer; a head of another
// type or owner, a short chain or one with records beyond n bytes gives
// TBS_ST_VIEW_UNKNOWN_ERR (a chunk of another type 1055). The current record is
// left on the last chain record read. Reader.
tbs_status_t kxa_db_bytes_read(DB_ADDR head, DB_ADDR owner, void* buffer, size_t n);
// Compares n bytes with the chain at head, owned by the current record:
// *result -1, 0 or 1 as bytes (unsigned) sort before, equal or after the
// chain. On equality the owner is the current record again. Reader.
tbs_status_t kxa_db_bytes_cmp(DB_ADDR head, const void* bytes, size_t n, int* result);
// Deletes the chain at head (0: nothing); the currency is kept. Writer.
tbs_status_t kxa_db_bytes_delete(DB_ADDR head);

// The hash of names and scope paths: h = rotate-left(h, 5) + c over the
// bytes as signed characters.
uint32_t kxa_db_hash_name(const char* text);
