// The system message table stand-in.
#include "platform/errtext.h"

#include <cstring>

namespace {

// Turns a numeric system error code into a line of English text in the caller's buffer. A constant
// table pairs codes with fixed sentences; FormatMessageA searches it from the top, checks the
// room, then copies the sentence with a line ending and a terminator. Nothing is allocated, and
// the last error is set on failure and left alone on success. The table is never written, so
// lookups need no lock and no earlier call.
struct code_text {
    // Search key, compared for exact equality with message_id; no bits are masked off first.
    DWORD code;
    // Points at a string literal, which lives as long as the program, so an entry owns nothing and
    // nothing is freed. The sentence is stored without a line ending because FormatMessageA adds
    // one; a text that ended in one here would come out with two.
    const char* text;
};

// Entries may stand in any order, since the lookup is a linear scan; if a code were listed twice,
// the first entry would win. Being constexpr, the table is ready before the constructors of static
// objects run. Long sentences are written as adjacent literals that the language joins, so the
// space between two pieces must be inside the quotes, as after "currently impersonating a ".
constexpr code_text kTexts[] = {
    {ERROR_SUCCESS, "The operation completed successfully."},
    {ERROR_INVALID_FUNCTION, "Incorrect function."},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
    {ERROR_TOO_MANY_OPEN_FILES, "The system cannot open the file: too many files are open."},
    {ERROR_ACCESS_DENIED, "Access is denied."},
    {ERROR_INVALID_HANDLE, "The handle is invalid."},
    {ERROR_ARENA_TRASHED, "The storage control blocks were destroyed."},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough storage is available to process this command."},
    {ERROR_INVALID_BLOCK, "The storage control block address is invalid."},
    {ERROR_BAD_ENVIRONMENT, "The environment is incorrect."},
    {ERROR_BAD_FORMAT, "A program with an incorrect format was loaded."},
    {ERROR_INVALID_ACCESS, "The access code is invalid."},
    {ERROR_INVALID_DATA, "The data is invalid."},
    {ERROR_OUTOFMEMORY, "Not enough storage is available to complete this operation."},
    {ERROR_INVALID_DRIVE, "The system cannot find the drive specified."},
    {ERROR_CURRENT_DIRECTORY, "The directory cannot be removed."},
    {ERROR_NOT_SAME_DEVICE, "The system cannot move the file to a different disk drive."},
    {ERROR_NO_MORE_FILES, "There are no more files."},
    {ERROR_WRITE_PROTECT, "The media is write protected."},
    {ERROR_BAD_UNIT, "The system cannot find the device specified."},
    {ERROR_NOT_READY, "The device is not ready."},
    {ERROR_BAD_COMMAND, "The device does not recognize the command."},
    {ERROR_CRC, "Data error (cyclic redundancy check)."},
    {ERROR_BAD_LENGTH, "The program issued a command but the command length is incorrect."},
    {ERROR_SEEK, "The drive cannot locate a specific area or track on the disk."},
    {ERROR_NOT_DOS_DISK, "The specified disk or diskette cannot be accessed."},
    {ERROR_SECTOR_NOT_FOUND, "The drive cannot find the sector requested."},
    {ERROR_OUT_OF_PAPER, "The printer is out of paper."},
    {ERROR_WRITE_FAULT, "The system cannot write to the specified device."},
    {ERROR_READ_FAULT, "The system cannot read from the specified device."},
    {ERROR_GEN_FAILURE, "A device attached to the system is not functioning."},
    {ERROR_SHARING_VIOLATION, "The process cannot access the file because it is being used by another process."},
    {ERROR_LOCK_VIOLATION, "The process cannot access the file because another process has locked a portion of it."},
    {ERROR_WRONG_DISK, "The wrong diskette is in the drive."},
    {ERROR_SHARING_BUFFER_EXCEEDED, "Too many files opened for sharing."},
    {ERROR_HANDLE_EOF, "Reached the end of the file."},
    {ERROR_HANDLE_DISK_FULL, "The disk is full."},
    {ERROR_NOT_SUPPORTED, "The request is not supported."},
    {ERROR_BAD_NETPATH, "The network path was not found."},
    {ERROR_NETWORK_ACCESS_DENIED, "Network access is denied."},
    {ERROR_BAD_NET_NAME, "The network name cannot be found."},
    {ERROR_FILE_EXISTS, "The file exists."},
    {ERROR_CANNOT_MAKE, "The directory or file cannot be created."},
    {ERROR_FAIL_I24, "Fail on INT 24."},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {ERROR_NO_PROC_SLOTS, "The system cannot start another process at this time."},
    {ERROR_DRIVE_LOCKED, "The disk is in use or locked by another process."},
    {ERROR_BROKEN_PIPE, "The pipe has been ended."},
    {ERROR_OPEN_FAILED, "The system cannot open the device or file specified."},
    {ERROR_BUFFER_OVERFLOW, "The file name is too long."},
    {ERROR_DISK_FULL, "There is not enough space on the disk."},
    {ERROR_INVALID_TARGET_HANDLE, "The target internal file identifier is incorrect."},
    {ERROR_CALL_NOT_IMPLEMENTED, "This function is not supported on this system."},
    {ERROR_SEM_TIMEOUT, "The semaphore timeout period has expired."},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
    {ERROR_INVALID_NAME, "The file name, directory name, or volume label syntax is incorrect."},
    {ERROR_INVALID_LEVEL, "The system call level is not correct."},
    {ERROR_MOD_NOT_FOUND, "The specified module could not be found."},
    {ERROR_PROC_NOT_FOUND, "The specified procedure could not be found."},
    {ERROR_WAIT_NO_CHILDREN, "There are no child processes to wait for."},
    {ERROR_CHILD_NOT_COMPLETE, "The application cannot be run in this mode."},
    {ERROR_DIRECT_ACCESS_HANDLE, "A file handle was used where only a device handle may be used."},
    {ERROR_NEGATIVE_SEEK, "An attempt was made to move the file pointer before the beginning of the file."},
    {ERROR_SEEK_ON_DEVICE, "The file pointer cannot be set on the specified device or file."},
    {ERROR_DIR_NOT_EMPTY, "The directory is not empty."},
    {ERROR_NOT_LOCKED, "The segment is already unlocked."},
    {ERROR_BAD_ARGUMENTS, "One or more arguments are not correct."},
    {ERROR_BAD_PATHNAME, "The specified path is invalid."},
    {ERROR_MAX_THRDS_REACHED, "No more threads can be created in the system."},
    {ERROR_LOCK_FAILED, "Unable to lock a region of a file."},
    {ERROR_BUSY, "The requested resource is in use."},
    {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
    {ERROR_BAD_EXE_FORMAT, "The program is not a valid application."},
    {ERROR_ENVVAR_NOT_FOUND, "The system could not find the environment option that was entered."},
    {ERROR_FILENAME_EXCED_RANGE, "The file name or extension is too long."},
    {ERROR_NESTING_NOT_ALLOWED, "Cannot nest calls to this function."},
    {ERROR_BAD_PIPE, "The pipe state is invalid."},
    {ERROR_PIPE_BUSY, "All pipe instances are busy."},
    {ERROR_NO_DATA, "The pipe is being closed."},
    {ERROR_PIPE_NOT_CONNECTED, "No process is on the other end of the pipe."},
    {ERROR_MORE_DATA, "More data is available."},
    {ERROR_NO_MORE_ITEMS, "No more data is available."},
    {ERROR_DIRECTORY, "The directory name is invalid."},
    {ERROR_NOT_OWNER, "Attempt to release a mutex not owned by the caller."},
    {ERROR_PARTIAL_COPY, "Only part of a memory read or write request was completed."},
    {ERROR_INVALID_ADDRESS, "Attempt to access an invalid address."},
    {ERROR_PIPE_CONNECTED, "There is a process on the other end of the pipe."},
    {ERROR_PIPE_LISTENING, "Waiting for a process to open the other end of the pipe."},
    {ERROR_OPERATION_ABORTED, "The I/O operation has been aborted."},
    {ERROR_IO_INCOMPLETE, "Overlapped I/O event is not in a signaled state."},
    {ERROR_IO_PENDING, "Overlapped I/O operation is in progress."},
    {ERROR_NOACCESS, "Invalid access to memory location."},
    {ERROR_INVALID_FLAGS, "Invalid flags."},
    {ERROR_FILE_INVALID,
     "The volume for a file has been externally altered so that the opened file is no longer valid."},
    {ERROR_NO_TOKEN, "An attempt was made to reference a token that does not exist."},
    {ERROR_CANTOPEN, "The configuration registry key could not be opened."},
    {ERROR_CANTREAD, "The configuration registry key could not be read."},
    {ERROR_CANTWRITE, "The configuration registry key could not be written."},
    {ERROR_KEY_DELETED, "Illegal operation attempted on a registry key that has been marked for deletion."},
    {ERROR_SERVICE_DOES_NOT_EXIST, "The specified service does not exist as an installed service."},
    {ERROR_NO_UNICODE_TRANSLATION, "No mapping for the Unicode character exists in the target multi-byte code page."},
    {ERROR_DLL_INIT_FAILED, "A dynamic link library initialization routine failed."},
    {ERROR_NOT_FOUND, "Element not found."},
    {ERROR_NOT_ALL_ASSIGNED, "Not all privileges or groups referenced are assigned to the caller."},
    {ERROR_SOME_NOT_MAPPED, "Some mapping between account names and security IDs was not done."},
    {ERROR_INVALID_OWNER, "This security ID may not be assigned as the owner of this object."},
    {ERROR_INVALID_PRIMARY_GROUP, "This security ID may not be assigned as the primary group of an object."},
    {ERROR_NO_IMPERSONATION_TOKEN,
     "An attempt has been made to operate on an impersonation token by a thread that is not currently impersonating a "
     "client."},
    {ERROR_NO_LOGON_SERVERS, "There are currently no logon servers available to service the logon request."},
    {ERROR_NO_SUCH_PRIVILEGE, "A specified privilege does not exist."},
    {ERROR_PRIVILEGE_NOT_HELD, "A required privilege is not held by the client."},
    {ERROR_NO_SUCH_USER, "The specified account does not exist."},
    {ERROR_NO_SUCH_GROUP, "The specified group does not exist."},
    {ERROR_NONE_MAPPED, "No mapping between account names and security IDs was done."},
    {ERROR_INVALID_ACL, "The access control list (ACL) structure is invalid."},
    {ERROR_INVALID_SID, "The security ID structure is invalid."},
    {ERROR_INVALID_SECURITY_DESCR, "The security descriptor structure is invalid."},
    {ERROR_BAD_INHERITANCE_ACL,
     "The inherited access control list (ACL) or access control entry (ACE) could not be built."},
    {ERROR_NO_SUCH_DOMAIN, "The specified domain either does not exist or could not be contacted."},
    {ERROR_INVALID_WINDOW_HANDLE, "Invalid window handle."},
    {ERROR_TIMEOUT, "This operation returned because the timeout period expired."},
    {ERROR_NO_TRUST_LSA_SECRET, "The workstation does not have a trust secret."},
    {ERROR_NO_TRUST_SAM_ACCOUNT,
     "The security database on the server does not have a computer account for this workstation trust relationship."},
    {ERROR_TRUSTED_DOMAIN_FAILURE, "The trust relationship between the primary domain and the trusted domain failed."},
    {ERROR_INVALID_DATATYPE, "The specified datatype is invalid."},
    {ERROR_NOT_ENOUGH_QUOTA, "Not enough quota is available to process this command."},
    {ERROR_CANT_ACCESS_FILE, "The file cannot be accessed by the system."},
    {ERROR_CANT_RESOLVE_FILENAME, "The name of the file cannot be resolved by the system."},
};

}  // namespace

// The checks run in a fixed order: flags and buffer, then the code, then the room. An unknown code
// therefore gives ERROR_MR_MID_NOT_FOUND even with size 0. Each failure returns before the first
// copy, so the buffer keeps its old contents and must not be read as a result after a 0.
DWORD FormatMessageA(DWORD flags, const void* /*source*/, DWORD message_id, DWORD /*language*/, char* buffer,
                     DWORD size, va_list* /*args*/) {
    // Tests one bit, not the whole value: FORMAT_MESSAGE_FROM_SYSTEM with
    // FORMAT_MESSAGE_IGNORE_INSERTS (0x1200) passes, the latter alone (0x200) is refused. Adding
    // it changes nothing in the result, as the texts are copied without looking for inserts.
    if ((flags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || buffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // A matching row returns on both of its paths, too small or copied, so running off the end of
    // the loop means that the code has no row.
    for (const code_text& entry : kTexts) {
        if (entry.code != message_id) continue;
        size_t len = strlen(entry.text);
        // The 3 extra bytes are the carriage return, the line feed and the terminator. "Access is
        // denied." needs 17 + 3 = 20 bytes: size 20 passes, size 19 fails. The addition must stay
        // on this side: written as size - 3, a size of 0, 1 or 2 would wrap to a huge unsigned
        // value and let the copy run past the buffer.
        if (len + 3 > size) {
            // A text that does not fit is refused whole, never cut short, and the size it needs is
            // not reported.
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        memcpy(buffer, entry.text, len);
        // Copies three bytes of a two-character literal: the third is its implicit zero, which
        // terminates the result. For a text of 17 they land at offsets 17, 18 and 19.
        memcpy(buffer + len, "\r\n", 3);
        // Leaves the terminator out, as strlen of the buffer would: 17 + 2 = 19 for the same text.
        // A success is thus at least 2 and cannot be mistaken for the 0 of a failure. The cast
        // loses nothing, because len + 3 was found to be no more than size, itself a DWORD.
        return static_cast<DWORD>(len + 2);
    }
    // The table has no row for this code itself, so asking for the text of 317 ends here too.
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return 0;
}
