// Helpers shared by the ACL modules of the repository-type library; not part
// of its interface.
#pragma once

#include <cstdint>
#include <cstdio>

#include "lib/rpc/xdr.h"
#include "lib/tbs/tbs_acl.h"

namespace tbs_acl_int {

constexpr const char* kSubsys = "tbs_acl";
// Longest identity text or joined account name taken whole; a longer one is
// refused, never cut (a cut name could name another account).
constexpr size_t kMaxText = 1023;

// The one constant empty text put into qualifiers a kind does not use; never freed.
extern char kEmpty[];

// Frees a stored text unless it is the constant.
void free_text(char* text);
// A heap copy of text (null stays null, the constant becomes a heap ""); false
// after the allocation message when memory runs out.
bool dup_text(const char* text, char** out);
// Prints "Operation "tbs_acl" failed: <text of TBS_ST_ENOMEM>" and returns
// TBS_ST_ENOMEM.
tbs_status_t no_memory();
// Texts equal without regard to case; two nulls are equal, null never equals text.
bool text_eq(const char* a, const char* b);
bool non_empty(const char* text);

bool sid_id_match(const tbs_sid_acl_id_t* a, const tbs_sid_acl_id_t* b);
// Validates a private copy of id with the SID rules: 0, TBS_ST_ERR or
// TBS_ST_EINVAL.
tbs_status_t validate_sid_id(const tbs_sid_acl_id_t* id, tbs_sid_acl_id_t* copy);
// Deep copy of kind, SID and texts into *out (zeroed first): 0 or
// TBS_ST_ENOMEM.
tbs_status_t copy_sid_id(const tbs_sid_acl_id_t* from, tbs_sid_acl_id_t* out);

// A new SID list of the given capacity (at least 1), or null after the
// allocation message.
tbs_acl_cooked_info_t* new_cooked(uint32_t capacity);
void free_cooked(tbs_acl_cooked_info_t** cooked);
// Appends a deep copy of entry: 0 or TBS_ST_ENOMEM.
tbs_status_t append_cooked(tbs_acl_cooked_info_t* cooked, const tbs_acl_cooked_ent_t* entry);
// Grows a list array of elem-sized items to max(2 * capacity, count + 1).
bool grow(void** array, uint32_t* capacity, uint32_t count, size_t elem);

// The status of a file read line by line to its end: st, or when st is 0 and
// the stream failed, the read error's status after its message naming path.
tbs_status_t read_end_status(FILE* f, const char* path, tbs_status_t st);

// The name list on the wire: count, then a counted array of at most count
// entries. Free mode frees the entries and the array.
bool_t xdr_name_list(xdr_stream* xdrs, tbs_acl_t* acl);

}  // namespace tbs_acl_int
