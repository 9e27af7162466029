// The names and paths that reach the driver, the view database or the file
// system, checked once for every door they come in by: the remote server's
// (the update stream, directory listings, look-up replies, the config spec's
// frozen load scopes, VOB tags and storage paths), the clients' requests and
// the files the agent reads back at start. A name must name one entry of its
// directory, and a path places inside its root, as the driver and the view
// database hold them. A server that is buggy, old or not the one the user
// thinks, or a client that is, must never have a file named outside its place.
#pragma once

#include <cstddef>
#include <string_view>

#include "lib/tavo/xdr_view.h"
#include "lib/tbs/tbs_status.h"

// The longest name, in bytes, that the driver's requests carry and the view
// database stores.
inline constexpr size_t KESTO_NAME_MAX = VIEW_MAX_NAME;

// One name, its given length whole: 0; TBS_ST_EINVAL when it is empty, "." or
// "..", or holds a slash, a backslash or a NUL byte (a name cut at the NUL
// would be another one); TBS_ST_ENAMETOOLONG when it is longer than
// KESTO_NAME_MAX.
tbs_status_t kesto_check_name(std::string_view name);

// A path, its components separated by slashes or backslashes (the server's
// separator, which the view's store splits at too): 0; TBS_ST_EINVAL when it
// holds a NUL byte or a "." or ".." component; TBS_ST_ENAMETOOLONG when a
// component is longer than KESTO_NAME_MAX or the path does not fit
// TBS_MAX_PNAME with its terminator. Empty components (separators at its ends
// or repeated) are the caller's to judge.
tbs_status_t kesto_check_path(std::string_view path);

// A path from its root (a VOB tag, a directory of the host): kesto_check_path's
// statuses, and TBS_ST_EINVAL when it does not begin with a separator or names
// no entry (the root alone).
tbs_status_t kesto_check_absolute_path(std::string_view path);

// A place of the view in its one spelling, as a load-rule scope and a VOB tag
// name one (a second spelling would be a second scope or mount of the same
// place): kesto_check_absolute_path's statuses, and TBS_ST_EINVAL for a
// backslash (the roads that take one make it a slash first) and for an empty
// component (a separator doubled or at the end).
tbs_status_t kesto_check_place(std::string_view path);

// A text field of a record decoded into a zeroed one, with any NUL bytes the
// sender put inside it: up to its last byte that is not NUL, so that the
// checks above see the name the server sent and not the part before a NUL.
std::string_view kesto_whole_text(const char* field, size_t size);
