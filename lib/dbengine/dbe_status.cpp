// Status texts and the engine's error and note lines.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "lib/dbengine/dbe_int.h"

// Turns status codes into text and reports them. The reporting functions share one pattern: look
// up the text, hand it to the task's error hook if one is set, otherwise write a line, then store
// the status in db_status and return it, so a caller can report and return in one statement. Notes
// go out as lines only and leave db_status alone. errno is put back after each report, because
// callers may still need it.
int db_status = 0;

namespace {

constexpr const char* kPrefix = "TKNEV";

// Position is meaning: entry i is the text for status -(i + 1), so -1 is the first and -50 the
// last. Inserting or removing a line in the middle shifts each text after it.
const char* const kUserErrors[] = {
    "database not opened",
    "invalid set",
    "invalid record",
    "invalid database",
    "invalid field name",
    "invalid db_address",
    "no current record",
    "set has no current owner",
    "set has no current member",
    "key value required",
    "invalid lock value",
    "record is owner of non-empty set(s)",
    "record is member of set(s)",
    "member already owned",
    "field is a compound key",
    "record not connected to set",
    "field is not a valid key",
    "record not legal owner of set",
    "record not legal member of set",
    "error in d_setpages (database open or bad param)",
    "incompatible dictionary file",
    "illegal attempt to delete system record",
    "illegal attempt to lock locked set/record",
    "attempt to access unlocked set/record",
    "transaction id not supplied",
    "transaction already active",
    "transaction not active",
    "transaction cannot begin due to locked files",
    "cannot free locks within a transaction",
    "too many changed database pages",
    "cannot update database outside a transaction",
    "exclusive access required",
    "write locks not allowed on static files",
    "unspecified or duplicate user id",
    "database, path or file name too long",
    "invalid file number was passed to d_renfile",
    "field is not an optional key field",
    "field is not defined in current record type",
    "record/field has/in a compound key",
    "invalid record or set number",
    "record/set not timestamped",
    "bad DBUSERID (contains non-alphanumeric)",
    "NetBIOS has not been installed on machine",
    "wrong # of elements in DBDPATH",
    "wrong # of elements in DBFPATH",
    "no current record type",
    "invalid country table sort string",
    "database not closed",
    "invalid pointer",
    "invalid internal ID",
};

// Entry i is the text for status -(900 + i): -900 is the first, -914 the read error at index 14,
// and -926 the last.
const char* const kSystemErrors[] = {
    "no more space on file",
    "system error",
    "page fault",
    "no working file in dio",
    "unable to allocate sufficient memory",
    "error opening file",
    "unable to get access to database taf file",
    "database taf/log file error",
    "inconsistent database locks",
    "file record limit exceeded",
    "key file inconsistency",
    "maximum concurrent user limit exceeded",
    "error seeking in database file",
    "invalid file specified",
    "error reading from a database/overflow file",
    "lock manager synchronization error",
    "debug check interrupt",
    "network communications error",
    "auto-recovery in process",
    "error writing to a database/overflow file",
    "no lock manager is installed",
    "DBUSERID is already being used",
    "the lock manager is busy",
    "attempt to lock discarded memory",
    "recdb Semaphore error",
    "error in Transaction Journaling File",
    "problem in shared memory lock manager",
};

// Counted from the tables, so a text appended at the end widens the range that db_status_text
// accepts.
constexpr int kUserCount = int(sizeof kUserErrors / sizeof kUserErrors[0]);
constexpr int kSystemCount = int(sizeof kSystemErrors / sizeof kSystemErrors[0]);

std::string vformat(const char* fmt, va_list ap) {
    va_list copy;
    // The measuring pass consumes its argument list, so it gets a copy and ap stays usable for the
    // second pass.
    va_copy(copy, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    // Negative means a formatting error, zero an empty result; both give an empty string.
    if (n <= 0) {
        return {};
    }
    // vsnprintf also writes a terminating NUL, hence one byte more, which the resize below cuts
    // off again.
    std::string out(size_t(n) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), fmt, ap);
    out.resize(size_t(n));
    return out;
}

// One write per line, so that lines of two callers never interleave.
void emit(FILE* stream, const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}

}  // namespace

const char* db_status_text(int status) {
    // The bounds come first, so zero, positive and out-of-range codes never index a table.
    if (status <= -1 && status >= -kUserCount) {
        return kUserErrors[-status - 1];
    }
    if (status <= -900 && status > -900 - kSystemCount) {
        return kSystemErrors[-status - 900];
    }
    if (status == DB_E_READ_ONLY) {
        return "database is read-only";
    }
    return "unknown error";
}

int db_err(int status, int location, const char* fmt, ...) {
    const int saved_errno = errno;
    if (status < 0) {
        const char* text = db_status_text(status);
        db_task_ctx* ctx = dbe_task();
        // A hook replaces the line altogether: it gets the status and its text, but neither
        // location nor the formatted message.
        if (ctx->errhook != nullptr) {
            ctx->errhook(status, text);
        } else {
            char head[64];
            // Location 336 gives "TKNEV0336E "; the recovery notice at 498 gives "TKNEV0498I ".
            std::snprintf(head, sizeof head, "%s%04d%c ", kPrefix, location, status == DB_E_RECOVERY ? 'I' : 'E');
            std::string line = head;
            line += "*** recdb database error " + std::to_string(status) + " - " + text;
            if (fmt != nullptr && *fmt != '\0') {
                va_list ap;
                va_start(ap, fmt);
                const std::string message = vformat(fmt, ap);
                va_end(ap);
                if (!message.empty()) {
                    line += ": " + message;
                }
            }
            // Some callers end their message with a newline of their own.
            if (line.back() != '\n') {
                line += '\n';
            }
            emit(stderr, line);
        }
    }
    // A debug check is reported like an error but stored and returned as DB_OKAY, so the caller
    // carries on. Storing after the hook has run keeps the hook from changing the result.
    db_status = status == DB_E_DEBUG_CHECK ? DB_OKAY : status;
    errno = saved_errno;
    return db_status;
}

void db_note(int location, int kind, const char* fmt, ...) {
    const int saved_errno = errno;
    char head[64];
    // Kind 1 is marked W, 2 is I, and other values, such as the 0 from auto_recovery_or_exit, E.
    std::snprintf(head, sizeof head, "%s%04d%c ", kPrefix, location, kind == 1 ? 'W' : kind == 2 ? 'I' : 'E');
    std::string line = head;
    va_list ap;
    va_start(ap, fmt);
    line += vformat(fmt, ap);
    va_end(ap);
    // Several notes carry their own newline; one is enough.
    if (line.back() != '\n') {
        line += '\n';
    }
    emit(stdout, line);
    errno = saved_errno;
}

// Same hook and status handling as db_err, but the built-in line goes to stdout, after a line
// break and without prefix or location.
int db_err_plain(int status) {
    const int saved_errno = errno;
    if (status < 0) {
        db_task_ctx* ctx = dbe_task();
        if (ctx->errhook != nullptr) {
            ctx->errhook(status, db_status_text(status));
        } else {
            emit(stdout,
                 "\n*** recdb database error " + std::to_string(status) + " - " + db_status_text(status) + "\n");
        }
    }
    db_status = status == DB_E_DEBUG_CHECK ? DB_OKAY : status;
    errno = saved_errno;
    return db_status;
}

int d_errhook(DB_ERRHOOK hook, DB_TASK_S* task) {
    // When the check fails, its code is returned and the hook in place stays.
    if (int rc = db_check(DBE_NO_DB, task); rc != DB_OKAY) {
        return rc;
    }
    // A null hook brings the built-in lines back.
    dbe_task()->errhook = hook;
    return db_status = DB_OKAY;
}
