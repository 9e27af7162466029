// The remote client's statuses and its status record, its message table and
// version line, and two small helpers every layer of the client shares: the
// reader of a reply part's "Content-Length" and base64.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/ks/thread/imsg_table.h"
#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_uuid.h"

// Remote-transport statuses; they share the status space of lib/tbs.
enum : tbs_status_t {
    QCLIENT_ST_INCOMPLETE = 30001,  // reply incomplete or unparsable; an unexpected HTTP status
    QCLIENT_ST_AUTH = 30002,        // authorization refused (HTTP 401 or 403)
    QCLIENT_ST_LIBRARY = 30003,     // the HTTP library failed (set-up, headers, form, transfer)
    QCLIENT_ST_NOT_FOUND = 30004,   // HTTP 404
    QCLIENT_ST_BAD_STATUS = 30007,  // malformed "Status" part
    QCLIENT_ST_BAD_LENGTH = 30008,  // a part's "Content-Length" is not a number
    QCLIENT_ST_NIL_UUID = 30010,    // a required uuid argument is nil
    QCLIENT_ST_NO_MEMORY = 30011,   // no memory for a part body
};

// Indexes of the remote client's table (catalog "client_lib", module
// "qclient", set 112).
enum {
    QCLIENT_MSG_SETOPT = 0,        // "Error \"%d\" (%s) setting option %d.\n"
    QCLIENT_MSG_EXECUTE = 1,       // "Error executing request %d (%s).\n"
    QCLIENT_MSG_AUTH = 2,          // "Authorization failure, check username and password.\n"
    QCLIENT_MSG_NOT_FOUND = 3,     // "Not found.\n"
    QCLIENT_MSG_FORM = 4,          // "Error adding form fields to POST request.\n"
    QCLIENT_MSG_NO_FAMILY = 5,     // "VOB family oid not found for \"%s\".\n"
    QCLIENT_MSG_NO_REPLICA = 6,    // "VOB replica oid not found for \"%s\".\n"
    QCLIENT_MSG_BAD_OID = 7,       // "Invalid VOB OID %s.\n"
    QCLIENT_MSG_NO_STORAGE = 8,    // "VOB storage not found for \"%s\".\n"
    QCLIENT_MSG_RPC_FAILED = 9,    // "Unable to complete RPC to WAN server."
    QCLIENT_MSG_RPC_LOG = 10,      // "WAN RPC \"%s\" failed : WAN status code %d, status code %d, message \"%s\"."
    QCLIENT_MSG_RELOGIN = 11,      // "Unable to establish new WAN session using cached credentials.\n"
    QCLIENT_MSG_HTTP_STATUS = 12,  // "Status code from RPC = %d"
    QCLIENT_MSG_TLS = 13,          // "Error in SSL configuration = %d (%s).\n"
    QCLIENT_MSG_NO_STATUS = 14,    // "The reply ended before its status.\n"
    QCLIENT_MSG_BAD_PART = 15,     // "The reply holds a part that cannot be read.\n"
    QCLIENT_MSG_BAD_CODE = 16,     // "The status \"%s\" of the reply is not a number.\n"
    // "The reply's part \"%s\" of %lld bytes is larger than the %lld bytes the agent holds of it.\n"
    QCLIENT_MSG_PART_TOO_LARGE = 17,
    // "The reply's \"%s\" parts hold more than the %lld bytes the agent holds of them.\n"
    QCLIENT_MSG_PARTS_TOO_LARGE = 18,
    // "The reply holds more than the %lld \"%s\" parts the agent holds.\n"
    QCLIENT_MSG_TOO_MANY_PARTS = 19,
    // "A part's head in the reply runs past the %lld bytes the agent holds of it.\n"
    QCLIENT_MSG_HEAD_TOO_LARGE = 20,
};

const imsg_msg_table_t* _qclient_client_msg_table_adr();

// What a reply may make the agent hold (docs/remote-client.md). A part is
// held until its whole body has arrived: one whose "Content-Length" passes
// the bound of its kind fails the reply at its headers, before any of its
// body is held. The cleartext's data part goes to its file as it arrives
// and is bounded by the disk alone.
// The head of a part: the empty lines before it, its boundary line and its
// header lines.
constexpr int64_t QCLIENT_HEAD_MAX = 64 << 10;
// An encoded record (a scope, object or element metadata, a directory
// entry, an update's element): 3,248 bytes at most.
constexpr int64_t QCLIENT_RECORD_PART_MAX = 64 << 10;
// One kind of a config spec's rules (element, tesk element or load rules),
// in one part and in all such parts of a reply together.
constexpr int64_t QCLIENT_RULES_PART_MAX = 16 << 20;
// Any other part: a status and its message, a part read for its headers
// alone, a part the command does not read.
constexpr int64_t QCLIENT_PART_MAX = 1 << 20;
// The entries a command gathers from one reply into a list: frozen load
// scopes, the VOB tags of load rules (a view's load rules number in the
// hundreds).
constexpr size_t QCLIENT_LIST_MAX = 16384;
// What a reply may go on with after its end, or after a failure that ended
// it, read and dropped before the transfer is stopped.
constexpr int64_t QCLIENT_AFTER_END_MAX = 64 << 10;

// The outcome of a remote procedure as its reply's "Status" part gives it,
// or as a command sets it: the code (-1 until known, 0 success) and the
// message for the user.
class QClient_Status {
public:
    virtual ~QClient_Status() = default;
    std::string get_message() const { return message; }

    std::string message;
    int32_t code = -1;
};

// The library's version line ("libqclient"), message kind 0.
void remote_client_print_banner();

// The one reader of a part's "Content-Length": decimal digits only, the
// whole text, a value that fits 63 bits. False (out unchanged) otherwise: an
// empty text, a sign, blanks, other bases and overflow are all refused.
bool qclient_parse_content_length(std::string_view text, int64_t* out);

// RFC 4648 base64 with padding and without line breaks.
std::string qclient_base64_encode(std::string_view bytes);

// The dotted text form of an identifier, for arguments and traces.
std::string qclient_uuid_text(const tbs_uuid_t& uuid);
std::string qclient_oid_text(const tbs_oid_t& oid);
