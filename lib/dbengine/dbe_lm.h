// The lock-manager client: finds the lock manager through the shared-memory
// section it publishes its socket address in, connects, registers the task,
// and exchanges framed messages with it. One connection per process, used by
// one caller at a time (the engine is not reentrant).
//
// While the current task uses no lock manager (modes 'o', 'c', 'n', 't';
// ctx->use_lockmgr false) nothing reaches the network: every send is recorded
// locally and every receive answers at once with a grant.
//
// Statuses: 0, DB_E_NETWORK (communication error, the socket is then closed),
// DB_E_NO_LOCKMGR (no lock manager), DB_E_USER_ID_IN_USE / DB_E_LOCKMGR_BUSY
// (registration refused), DB_E_LOCKMGR_SYNC (an answer of the wrong kind or
// shape), DB_E_SYSTEM. The lock calls report them at their own locations;
// system-call failures are described by notes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Message: little-endian u32 words.
//   0 length of the rest (message size - 4)   4 not used
//   8 kind                                    12 user number (the process id
//                                                in the registration)
//   16 body
enum : int {
    LM_HEADER = 16,
    LM_REGISTER_SIZE = 108,  // kind 9: user identity at 16 (80 bytes), task
                             // identity at 96 (two words), its time at 104
    LM_USERID_SIZE = 80,
    LM_LOGNAME_SIZE = 1044,  // kind 5: a path of up to 1024 characters at 16
    LM_PATH_MAX = 1024,
    LM_TIMEOUT_SIZE = 20,  // kind 7: u32 seconds at 16
    LM_ADDR_SIZE = 28,     // the published socket address
    LM_REPLY_WAIT = 10,    // seconds the registration answer may take
    LM_CONNECT_TRIES = 10,
    LM_INPROGRESS_TRIES = 1024,
};

// Message kinds.
enum : uint32_t {
    LM_LOCK = 1,        // lock request packet; answered
    LM_FREE = 2,        // free packet
    LM_OPEN = 3,        // open request; answered
    LM_CLOSE = 4,       // the file identities the task leaves
    LM_LOG_IN_USE = 5,  // the log file of a commit in progress
    LM_LOG_DONE = 6,
    LM_SET_TIMEOUT = 7,
    LM_CHECKPOINT_DONE = 8,     // the checkpoint asked for by answer -7 ran
    LM_REGISTER = 9,            // answered
    LM_CHECKPOINT_FAILED = 11,  // ... and failed
    LM_CHECKPOINT = 13,         // ask for a journal checkpoint
};

// Packet bodies of kinds 1, 2 and 4, at 16: u32 count n, then n pairs
// {u16 file identity, u16 lock character} ('f' in a close; in a free packet
// the lock the file keeps: 'f' none, 'r' a read lock).
//
// Open request body (kind 3), at 16: u32 file count n; u32 mode character;
// then n paths without the working directory, each NUL-terminated in
// LM_OPEN_PATH bytes.
enum : int {
    LM_PAIR_SIZE = 4,
    LM_OPEN_PATH = 1026,
};

// Answers to kinds 1 and 3, after the length word:
//   0 u32 kind   4 i32 status   8 u32 word 1   12 u32 count   16 u32 word 3 (0)
//   20 entries
// Kind 1: word 1 is the grant flag; count entries {u32 file identity, u32
// known change counter, u32 new change counter} for the page cache.
// Kind 3: word 1 is 1 for the first opener (roll the journal forward and
// recover the activity file's logs); count u32 file identities, one per file
// of the request, in its order.
// Status -5: a log file that needs automatic recovery, NUL-terminated from 20.
// Statuses: 0 grant, -2 and -3 refusal, -4 busy, -5 recovery, -7 checkpoint.
enum : int {
    LM_ANSWER_HEADER = 20,
    LM_COUNTER_SIZE = 12,
    LM_ID_SIZE = 4,
    LM_LOGNAME_MAX = 1025,  // with its NUL
    LM_ANSWER_MAX = LM_ANSWER_HEADER + LM_LOGNAME_MAX + 3,
};
enum : int {
    LM_GRANT = 0,
    LM_REFUSED = -2,
    LM_REFUSED_DEADLOCK = -3,
    LM_BUSY = -4,
    LM_RECOVER = -5,
    LM_DO_CHECKPOINT = -7,
};

// A decoded answer to a request of kind 1 or 3.
struct lm_reply {
    uint32_t kind = 0;
    int32_t status = 0;
    uint32_t word1 = 0;
    std::vector<uint32_t> entries;  // count x entry_words words
    std::string log;                // status -5
};
// Decodes count bytes of an answer (after its length word), each entry of
// entry_words words. 0, or DB_E_LOCKMGR_SYNC when the answer is shorter than
// its header or its count says, or an answer -5 names no log as a
// NUL-terminated text of at most 1024 characters.
int lm_decode_reply(const uint8_t* answer, size_t count, size_t entry_words, lm_reply* out);

// Where the lock manager of that name publishes its address: the file that
// stands for the section "Global\lockmgr_<name>" (or "lockmgr_<name>"
// without global names): <host data>/cache/lockmgr_<name>. Empty for a name
// that is not a plain file name.
std::string lm_section_path(const std::string& name);

// Connects to the lock manager of that name and registers the current task
// under its user identity: *user gets the user number. 0 at once when the task
// uses no lock manager. DB_E_NO_LOCKMGR, DB_E_NETWORK, DB_E_USER_ID_IN_USE,
// DB_E_LOCKMGR_BUSY, DB_E_SYSTEM (reported, 388).
int lm_connect(const char* userid, const char* name, int* user);
// Closes the socket (when this was the last registered task) and restores
// the SIGPIPE handler saved at connection. 0.
int lm_disconnect();
// Fills in length, kind and user number of a message of size bytes (header
// included) and sends it. 0 or DB_E_NETWORK.
int lm_send(uint32_t kind, int user, size_t size, uint8_t* msg);
// Kind 1 or 3: sends and, when answer_size is not 0, reads the answer into
// answer (its length into *count) and checks its kind (DB_E_LOCKMGR_SYNC).
int lm_request(uint32_t kind, int user, size_t size, uint8_t* msg, uint8_t* answer, size_t answer_size, size_t* count);
// Reads one answer: a length word, then that many bytes into answer; a length
// beyond size is refused (DB_E_NETWORK). 0 or DB_E_NETWORK.
int lm_receive(size_t* count, uint8_t* answer, size_t size);
// Sends a message of kind 2, 4, 5, 6, 7, 8, 11 or 13 with its body (kinds 2 and
// 4: the packet; 5: the path's characters, at most 1024 (DB_E_NAME_TOO_LONG);
// 7: the seconds as a little-endian u32; the others none). Other kinds:
// DB_E_SYSTEM.
int lm_send_kind(uint32_t kind, int user, const void* body = nullptr, size_t body_size = 0);

// For tests and diagnosis: whether a socket is open, its address family
// (0 none), and the kind of the last message recorded while not connected.
bool lm_connected();
int lm_socket_family();
uint32_t lm_last_kind();
// The address families TORV_IP_VERSION asks to try, in order: "4" IPv4, "6"
// IPv6, anything else (or null) IPv6 then IPv4. The count (1 or 2).
int lm_socket_families(const char* ip_version, int families[2]);
