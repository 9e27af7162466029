// Statuses of the agent, from 20001; they share the status space of
// lib/tbs/tbs_status.h (0 is success).
#pragma once

#include "lib/tbs/tbs_status.h"

enum : tbs_status_t {
    KXA_ST_FAILURE = 20001,              // general or internal failure
    KXA_ST_NOT_FOUND = 20002,            // object not found
    KXA_ST_NO_OBJECT = 20003,            // an object could not be made
    KXA_ST_CREATE_DIR = 20005,           // the view storage or the cache directory cannot be made
    KXA_ST_METADATA_FORMAT = 20006,      // a metadata line without "=", or a bad "cache-size"
    KXA_ST_NS_CACHE_INIT = 20007,        // the name-space caches cannot be set up
    KXA_ST_WRITE_FILE = 20008,           // a file cannot be written
    KXA_ST_BAD_VIEW = 20009,             // a bad view uuid, or the view's settings are incomplete
    KXA_ST_PIPE_CREATE = 20010,          // a pipe (the wake-up pipe, a client pipe) was not made
    KXA_ST_PIPE_CONNECT = 20012,         // connecting a client pipe failed
    KXA_ST_ID_READ = 20013,              // the client's identification message could not be read
    KXA_ST_ID_EMPTY = 20014,             // the client's identification message was empty
    KXA_ST_REQUEST_READ = 20015,         // a read of the request pipe failed
    KXA_ST_RESPONSE_WRITE = 20016,       // a write to the response pipe failed
    KXA_ST_REQUEST_PIPE_CLOSED = 20017,  // the client closed its request pipe
    KXA_ST_VIEW_EXISTS = 20018,          // view storage exists
    KXA_ST_NO_VIEW = 20019,              // no view object, or its metadata file cannot be opened
    KXA_ST_UNKNOWN_REQUEST = 20020,      // unrecognised request
    KXA_ST_BAD_REQUEST = 20021,          // malformed request
    KXA_ST_BAD_SERVER_INFO = 20022,      // server settings missing or invalid
    KXA_ST_NO_VIEW_STORAGE = 20023,      // view storage missing
    KXA_ST_VERSION = 20024,              // version not supported
    KXA_ST_SHUTTING_DOWN = 20026,        // the agent is shutting down
    KXA_ST_BAD_DRIVER_REQUEST = 20027,   // a driver request record cannot be decoded
    KXA_ST_INTERNAL = 20031,             // internal error (a handler, record or path missing)
    KXA_ST_SAME_STATE = 20032,           // VOB already in the requested state
    KXA_ST_OFFLINE = 20033,              // the agent may not contact the server
    KXA_ST_LOGIN_FAILED = 20034,
    KXA_ST_NO_VOB_INFO = 20035,
    KXA_ST_VOB_NOT_RECORDED = 20036,
    KXA_ST_MOUNTS_NOT_WRITTEN = 20037,
    KXA_ST_EXIT_REQUESTED = 20038,
    KXA_ST_TIMED_OUT = 20039,
    KXA_ST_WAIT_FAILED = 20040,
    KXA_ST_THREAD_START = 20041,
    KXA_ST_RESTORE_MASTER = 20042,
    KXA_ST_MOUNT_FILE = 20043,    // ".mounted_vobs" cannot be opened or read
    KXA_ST_IN_PROGRESS = 20044,   // VOBs already recorded; update in progress
    KXA_ST_MOUNT_DECODE = 20045,  // a line of ".mounted_vobs" did not decode
    KXA_ST_ALREADY_MOUNTED = 20046,
    KXA_ST_NOT_MOUNTED = 20047,  // no mounted VOB holds the path
    KXA_ST_TRANSPORT = 20048,
    KXA_ST_SERVER_FAILURE = 20049,
    KXA_ST_DIR_OPEN = 20050,  // a directory cannot be opened
    KXA_ST_DIR_NOT_EMPTY = 20051,
    KXA_ST_DIR_NESTED = 20052,
    KXA_ST_UPDATE_LOG = 20053,
    KXA_ST_LOAD_RULE_COMMENT = 20054,
    KXA_ST_BAD_LOAD_RULE = 20055,
    KXA_ST_BAD_COMPONENT = 20056,
};

// Statuses of making and starting a view that lie in the error-number range
// (below 1000); a start-up request told 3 leaves the other agent's view alone.
enum : tbs_status_t {
    KXA_ST_METADATA_REWRITE = 1,  // the metadata file read at start cannot be written again
    KXA_ST_VIEW_LOCKED = 3,       // the view storage's lock is held elsewhere, or cannot be taken
};
