/*
 * Loads the compressed bytes of the engine's current configuration record and hands them out once
 * their checksum agrees with the one in the record. The DB_CR record supplies offset, length,
 * format and checksum; one helper does the file work through the shared descriptor, and the public
 * reader verifies the bytes and reports the failure. The caller makes the wanted record current
 * first, inside a transaction, and owns what it gets back.
 */
#include "lib/kxadb/kxa_db_crs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/kxadb/kxa_db_int.h"
#include "lib/kxadb/kxa_db_msg.h"
#include "lib/kxadb/kxa_db_schema.h"
#include "lib/ks/file/fileutl_crc.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/thread/stg.h"

namespace {

const imsg_msg_table_t* crs_engine_table() { return _kxagent_engine_db_kxadb_msg_table_adr(); }

// Reads exactly len bytes at offset; a record naming bytes beyond the end of
// the file is refused before anything is allocated for it.
tbs_status_t read_bytes(const db_cr& rec, tbs_cr_compressed_t** out) {
    const int fd = kxa_db_g.db_cr_file_fd;
    struct stat st {};
    int err = 0;
    if (fd < 0 || fstat(fd, &st) != 0) {
        err = fd < 0 ? EBADF : errno;
    } else if (uint64_t(rec.cr_offset) + rec.cr_len > uint64_t(st.st_size)) {
        // The sum is taken in 64 bits and so does not wrap at 32. In a file of 1000 bytes, offset
        // 900 with length 100 passes and length 101 ends here.
        err = EIO;  // the file ends before the record's bytes
    }
    char* bytes = nullptr;
    if (err == 0) {
        bytes = static_cast<char*>(stg_malloc(rec.cr_len));
        if (bytes == nullptr) {
            return TBS_ST_ENOMEM;
        }
        size_t done = 0;
        while (done < rec.cr_len) {
            // pread may return fewer bytes than asked, so the loop goes on from done. A return of
            // 0 means the file ended after the size test, and counts as EIO.
            const ssize_t n = pread(fd, bytes + done, rec.cr_len - done, off_t(rec.cr_offset) + off_t(done));
            if (n <= 0) {
                err = n < 0 ? errno : EIO;
                break;
            }
            done += size_t(n);
        }
    }
    if (err != 0) {
        stg_free(bytes);
        imsg_print(IMSG_KIND_ERROR, crs_engine_table(), KXA_ENG_CR_READ_IO, KXA_CR_FILE_NAME,
                   static_cast<unsigned long>(rec.cr_offset), static_cast<long>(rec.cr_len), kxa_db_errtext(err));
        return TBS_ST_VIEW_UNKNOWN_ERR;
    }
    auto* ccr = static_cast<tbs_cr_compressed_t*>(stg_malloc(sizeof(tbs_cr_compressed_t)));
    if (ccr == nullptr) {
        stg_free(bytes);
        return TBS_ST_ENOMEM;
    }
    ccr->format_version = rec.cr_format;
    ccr->length = rec.cr_len;
    ccr->bytes = bytes;
    *out = ccr;
    return 0;
}

}  // namespace

tbs_status_t kxa_db_cr_read(tbs_cr_compressed_t** out) {
    *out = nullptr;
    kxa_db_trans_read_check();
    DB_ADDR addr = 0;
    db_cr rec{};
    tbs_status_t st = 0;
    if (int rc = d_crget(&addr, &view_db_task, CURR_DB); rc != DB_OKAY) {
        st = kxa_engine_err("D_CRGET", "DB_CR", rc);
    } else if (int r = d_recread(&rec, &view_db_task, CURR_DB); r != DB_OKAY) {
        st = kxa_engine_err("D_RECREAD", "DB_CR", r);
    } else {
        st = read_bytes(rec, out);
    }
    if (st == 0) {
        // The checksum is taken over the compressed bytes as stored, so damage is found before
        // anything unpacks them; on a mismatch *out goes back to null.
        uint32_t crc = 0;
        fileutl_crc_buffer((*out)->bytes, (*out)->length, &crc);
        if (crc != rec.cr_crc) {
            imsg_print(IMSG_KIND_ERROR, crs_engine_table(), KXA_ENG_CR_CRC, static_cast<unsigned long>(addr),
                       static_cast<unsigned long>(rec.cr_crc), static_cast<unsigned long>(crc));
            kxa_db_cr_free(*out);
            *out = nullptr;
            st = TBS_ST_VIEW_UNKNOWN_ERR;
        }
    }
    if (st != 0) {
        imsg_print(IMSG_KIND_ERROR, crs_engine_table(), KXA_ENG_CR_READ, static_cast<unsigned long>(addr),
                   tbs_strerror(st));
    }
    return st;
}

void kxa_db_cr_free(tbs_cr_compressed_t* ccr) { tbs_cr_free_compressed_stg(ccr); }
