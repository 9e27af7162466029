// The words of the update log (docs/update-log.md): the parts of its file
// name, the column of its keys, the keys of its header and trailer lines and
// the keywords of its change lines, each key with its colon as written. The
// agent writes the log with these, and the tests that read a log find its
// lines with them, so that a word changed here changes both.
#pragma once

// "<view storage>/log/update.<date token>.updt", the second and later logs of
// one second "update.<date token>_2.updt", "_3"...
inline constexpr char KXA_ULOG_FILE_PREFIX[] = "update.";
inline constexpr char KXA_ULOG_NUMBER_MARK[] = "_";
inline constexpr char KXA_ULOG_FILE_SUFFIX[] = ".updt";

// Width of the key column of key and change lines: the key, blanks up to the
// width, then one blank before each field.
constexpr int KXA_ULOG_KEY_WIDTH = 24;

// The value of FormatVersion:.
constexpr int KXA_ULOG_VERSION = 5;

// Header keys of an update and a restore.
inline constexpr char KXA_ULOG_FORMAT_VERSION[] = "FormatVersion:";
inline constexpr char KXA_ULOG_AUTOMATIC_VIEW[] = "AutomaticView:";
inline constexpr char KXA_ULOG_START_TIME[] = "StartTime:";
inline constexpr char KXA_ULOG_CLIENT_USER_ID[] = "ClientUserID:";
inline constexpr char KXA_ULOG_SERVER_USER_ID[] = "ServerUserID:";
inline constexpr char KXA_ULOG_SERVER[] = "Server:";
inline constexpr char KXA_ULOG_PROCESS_ID[] = "ProcessID:";
inline constexpr char KXA_ULOG_PRESERVE_VOB_TIMES[] = "PreserveVOBTimes:";
inline constexpr char KXA_ULOG_UPDATE_HIJACKED_FILES[] = "UpdateHijackedFiles:";
inline constexpr char KXA_ULOG_RENAME_HIJACKED_FILES[] = "RenameHijackedFiles:";
// An update's header only.
inline constexpr char KXA_ULOG_PREVIEW_ONLY[] = "PreviewOnly:";
inline constexpr char KXA_ULOG_FORCE_UPDATE_ALL_LOAD_RULES[] = "ForceUpdateAllLoadRules:";
inline constexpr char KXA_ULOG_RESUME[] = "Resume:";
inline constexpr char KXA_ULOG_UPDATE_ON_DEMAND_SCOPE[] = "UpdateOnDemandScope:";
// A restore's header only.
inline constexpr char KXA_ULOG_RESTORE_PATH[] = "RestorePath:";
inline constexpr char KXA_ULOG_RESTORE_MASTER[] = "RestoreMaster:";

// Trailer keys; Cancelled: ends an update's trailer only.
inline constexpr char KXA_ULOG_END_TIME[] = "EndTime:";
inline constexpr char KXA_ULOG_STATUS[] = "Status:";
inline constexpr char KXA_ULOG_ERROR_STATUS[] = "ErrorStatus:";
inline constexpr char KXA_ULOG_ERROR_MESSAGE[] = "ErrorMessage:";
inline constexpr char KXA_ULOG_CANCELLED[] = "Cancelled:";

// Values of the header and trailer.
inline constexpr char KXA_ULOG_SUCCEEDED[] = "Succeeded";
inline constexpr char KXA_ULOG_FAILED[] = "Failed";
inline constexpr char KXA_ULOG_TRUE[] = "TRUE";
inline constexpr char KXA_ULOG_FALSE[] = "FALSE";
// The values of RestoreMaster:.
inline constexpr char KXA_ULOG_MASTER_SERVER[] = "server";
inline constexpr char KXA_ULOG_MASTER_CLIENT[] = "client";

// Change-line keywords.
inline constexpr char KXA_ULOG_NEW[] = "New:";
inline constexpr char KXA_ULOG_UPDATED[] = "Updated:";
inline constexpr char KXA_ULOG_HIJACKED_PRESERVED[] = "HijackedPreserved:";
inline constexpr char KXA_ULOG_HIJACKED_DELETED[] = "HijackedDeleted:";
inline constexpr char KXA_ULOG_HIJACKED_RENAMED[] = "HijackedRenamed:";
inline constexpr char KXA_ULOG_UNLOAD_PRESERVED[] = "UnloadPreserved:";
inline constexpr char KXA_ULOG_UNLOAD_RENAMED[] = "UnloadRenamed:";
inline constexpr char KXA_ULOG_UNLOAD_DELETED[] = "UnloadDeleted:";
inline constexpr char KXA_ULOG_ERROR[] = "Error:";
// The last field of a change line of a symbolic link.
inline constexpr char KXA_ULOG_SYMLINK[] = "SYMLINK";
// The new name of a HijackedRenamed: line where only a white-out was there.
inline constexpr char KXA_ULOG_WHITEOUT_REMOVED[] = "(whiteout removed)";
// The hijack sweep's tag of a VOB no longer mounted: the text, the VOB's
// uuid, the end mark ("<unmounted VOB <uuid>>").
inline constexpr char KXA_ULOG_UNMOUNTED_VOB[] = "<unmounted VOB ";
inline constexpr char KXA_ULOG_UNMOUNTED_VOB_END[] = ">";

// The messages of the hijack sweep's Error: lines (printf formats): a
// treatment it does not take; the hijack list not read (status text); a
// hijacked file not removed or not renamed (directory oid, name, status text).
inline constexpr char KXA_ULOG_SWEEP_BAD_TREATMENT[] = "internal error, invalid parameter to ns_view_sweep_hijacks";
inline constexpr char KXA_ULOG_SWEEP_LIST_FAILED[] = "get hijack list failed: %s";
inline constexpr char KXA_ULOG_SWEEP_REMOVE_FAILED[] = "remove_hijack dir %s name %s failed: %s";
inline constexpr char KXA_ULOG_SWEEP_RENAME_FAILED[] = "rename_hijack dir %s name %s failed: %s";
