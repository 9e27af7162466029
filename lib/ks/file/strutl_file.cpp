// Whole text files read and written.
#include "lib/ks/file/strutl_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "lib/ks/file/fileutl.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/str/strutl.h"
#include "lib/ks/thread/imsg_table.h"
#include "lib/ks/thread/pfm.h"
#include "lib/nt/ntfile.h"

namespace {

// Indexes of the general table.
enum {
    // Each index fixes the arguments that must follow it in imsg_print: operation and error text
    // for 2; operation, path and error text for 3; path and error text for 4; the path alone for
    // 33.
    MSG_OPERATION = 2,
    MSG_OPERATION_ON = 3,
    MSG_UNABLE_TO_OPEN = 4,
    MSG_CHANGED_SIZE = 33,
};
// Index of the string module's table.
enum { MSG_NO_MEMORY = 2 };

// Both the first size of a growing buffer and the amount added each time it fills.
const size_t k_step = 8192;

// Only heap storage is given back one block at a time; a block from another area is left to that
// area.
void free_buffer(stg_area_t area, char* buf) {
    if (area == STG_AREA_HEAP) stg_free(buf);
}

}  // namespace

// Fills the buffer line by line with fgets, then looks at why the loop ended: a stream error, the
// end of the stream, or a full buffer. Only a full buffer leads to growth or, with a fixed size,
// to *grew.
char* strutl_read_fp(stg_area_t area, size_t size, FILE* stream, int quiet, int* grew) {
    bool growable = size == 0;
    if (growable) size = k_step;
    char* buf = static_cast<char*>(stg_alloc(area, size));
    if (buf == nullptr) {
        if (!quiet) imsg_print(IMSG_KIND_ERROR, _strutl_ks_msg_table_adr(), MSG_NO_MEMORY);
        return nullptr;
    }
    // At the end of an empty stream fgets leaves the buffer as it was, so this is what makes the
    // result an empty string.
    buf[0] = '\0';
    size_t len = 0;
    // A read needs room for one character and the terminator. With 8192 bytes the inner loop stops
    // at 8191 characters, and the end of the stream may not have been seen yet even if nothing
    // follows.
    for (;;) {
        while (size - len > 1 && fgets(buf + len, static_cast<int>(size - len), stream) != nullptr) len = strlen(buf);
        if (ferror(stream)) {
            if (!quiet)
                imsg_print(IMSG_KIND_ERROR, _ks_ks_msg_table_adr(), MSG_OPERATION, "read", imsg_strerror(errno));
            free_buffer(area, buf);
            return nullptr;
        }
        if (feof(stream)) return buf;
        if (!growable) {
            if (grew != nullptr) *grew = 1;
            return buf;
        }
        size_t bigger = size + k_step;
        if (area == STG_AREA_HEAP) {
            char* p = static_cast<char*>(stg_realloc(buf, bigger));
            // The old block is still held after a failed growth and has to be freed here.
            if (p == nullptr) {
                if (!quiet) imsg_print(IMSG_KIND_WARNING, _strutl_ks_msg_table_adr(), MSG_NO_MEMORY);
                stg_free(buf);
                return nullptr;
            }
            buf = p;
        } else {
            char* p = static_cast<char*>(stg_alloc(area, bigger));
            if (p == nullptr) {
                if (!quiet) imsg_print(IMSG_KIND_ERROR, _strutl_ks_msg_table_adr(), MSG_NO_MEMORY);
                return nullptr;
            }
            // Other areas get a new, larger block; len + 1 takes the terminator along, which the
            // next strlen depends on.
            memcpy(p, buf, len + 1);
            buf = p;
        }
        size = bigger;
    }
}

// Sizes the buffer from the file's status, so that growth during the read can be noticed. A file
// that shrank meanwhile simply gives the shorter text.
char* strutl_read(stg_area_t area, const char* path, int binary, int quiet, int missing_ok) {
    fileutl_stat_t st;
    if (fileutl_stat(path, 1, &st) != 0) {
        if (missing_ok && errno == ENOENT) {
            char* empty = static_cast<char*>(stg_alloc(area, 1));
            if (empty != nullptr) empty[0] = '\0';
            return empty;
        }
        if (!quiet) imsg_print(IMSG_KIND_ERROR, _ks_ks_msg_table_adr(), MSG_UNABLE_TO_OPEN, path, imsg_strerror(errno));
        return nullptr;
    }
    if (fileutl_chk_large_file_overflow(st.st_size, quiet ? "" : path)) return nullptr;
    // The returns above come before this call; from here on each path has to reach pfm_enable.
    pfm_inhibit();
    char* result = nullptr;
    FILE* stream = nt_fopen(path, binary ? "rb" : "r");
    if (stream == nullptr) {
        if (!quiet) imsg_print(IMSG_KIND_ERROR, _ks_ks_msg_table_adr(), MSG_UNABLE_TO_OPEN, path, imsg_strerror(errno));
    } else {
        int grew = 0;
        // One extra byte is for the terminator, the other lets the end be seen. A 10-byte file
        // gets 12 bytes: after 10 characters there is room to read again and meet the end, while
        // an 11th character fills the buffer and sets grew.
        result = strutl_read_fp(area, static_cast<size_t>(st.st_size) + 2, stream, quiet, &grew);
        if (result != nullptr && grew) {
            free_buffer(area, result);
            result = nullptr;
            errno = EFBIG;
            if (!quiet) imsg_print(IMSG_KIND_ERROR, _ks_ks_msg_table_adr(), MSG_CHANGED_SIZE, path);
        }
        // Closing can change errno, which the caller reads when the result is null.
        int saved = errno;
        nt_fclose(stream);
        errno = saved;
    }
    pfm_enable();
    return result;
}

// Chooses between two ways of writing by the kind of object at path. binary is used only for the
// one that goes through a stream.
int strutl_write(const char* text, const char* path, int binary, int quiet) {
    if (text == nullptr) return 0;
    pfm_inhibit();
    // A file's contents are replaced whole and durably; a device or a pipe
    // has no contents to keep and is written through.
    struct stat st {};
    // A path that cannot be examined, such as a file not there yet, also goes to fileutl_replace,
    // as does a null path, which must not reach stat.
    if (path == nullptr || stat(path, &st) != 0 || S_ISREG(st.st_mode)) {
        // Tells the two failures apart for the message: false gives "unable to open", true a
        // failed write.
        bool opened = false;
        const int e = fileutl_replace(path, text, strlen(text), nullptr, &opened);
        if (e != 0 && !quiet) {
            if (opened)
                imsg_print(IMSG_KIND_ERROR, _ks_ks_msg_table_adr(), MSG_OPERATION_ON, "write", path, imsg_strerror(e));
            else
                imsg_print(IMSG_KIND_ERROR, _ks_ks_msg_table_adr(), MSG_UNABLE_TO_OPEN, path, imsg_strerror(e));
        }
        pfm_enable();
        return e != 0;
    }
    FILE* stream = nt_fopen(path, binary ? "wb" : "w");
    if (stream == nullptr) {
        if (!quiet) imsg_print(IMSG_KIND_ERROR, _ks_ks_msg_table_adr(), MSG_UNABLE_TO_OPEN, path, imsg_strerror(errno));
        pfm_enable();
        return 1;
    }
    int failed = fputs(text, stream) == EOF;
    // Taken before the close, which may set errno itself; the first failure is the one reported.
    int error = failed ? errno : 0;
    // What stayed buffered is written at the close: a full disk shows there.
    if (nt_fclose(stream) != 0 && !failed) {
        failed = 1;
        error = errno;
    }
    if (failed && !quiet)
        imsg_print(IMSG_KIND_ERROR, _ks_ks_msg_table_adr(), MSG_OPERATION_ON, "write", path, imsg_strerror(error));
    pfm_enable();
    return failed;
}
