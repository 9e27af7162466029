/*
 * Writes the view database as a text dump, one line for a record, split into numbered parts.
 * dump_db opens the first part and runs the passes in a fixed order, because the early ones fill
 * the lists in dump_run with which later ones turn record addresses into ids. The passes read
 * inside transactions, build their lines with put and end them through line_done, which reports a
 * failed write and starts a new part when the current one is full. They share the engine's
 * currency, so a pass that follows sets or looks up other records has to return to its scan
 * position before it goes on.
 */
#include "tools/dumper/kesto_dump.h"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <set>
#include <string>

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "lib/dbengine/dbe_crash.h"
#include "lib/kxadb/kxa_db.h"
#include "lib/kxadb/kxa_db_crs.h"
#include "lib/kxadb/kxa_db_dir_ver.h"
#include "lib/kxadb/kxa_db_msg.h"
#include "lib/kxadb/kxa_db_rec.h"
#include "lib/kxadb/kxa_db_schema.h"
#include "lib/kxadb/kxa_db_ver.h"
#include "lib/kxadb/kxa_db_vns_int.h"
#include "lib/kxadb/kxa_db_vob.h"
#include "lib/kxadb/kxa_dump_file.h"
#include "lib/kxadb/kxa_dump_lock.h"
#include "lib/ks/cred/credutl.h"
#include "lib/ks/msg/imsg.h"
#include "lib/tavo/tbs_product.h"
#include "lib/nt/ntfile.h"

namespace {

// Texts the loader takes: names below 256 bytes, other texts below 1024.
constexpr size_t kNameBound = 256;
constexpr size_t kTextBound = 1024;
// An identity of a file status is at most this long.
constexpr size_t kSidMax = sizeof(credutl_sid_t);

// Takes the error as a number, so that a caller can save errno before other calls change it.
void file_error(int index, const char* path, int err) {
    imsg_print(IMSG_KIND_ERROR, _tbs_cmsg_tbs_msg_table_adr(), index, path, imsg_strerror(err));
}

// A record left out of the dump, with why.
void left_out(const char* what, const char* id, const char* why) {
    // With -1 as the index the second argument is the format itself, where file_error passes a
    // message table.
    imsg_print(IMSG_KIND_ERROR, "%s %s left out of the dump: %s.\n", -1, what, id, why);
}

bool put(dump_context* ctx, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool put(dump_context* ctx, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = std::vfprintf(ctx->file, format, args);
    va_end(args);
    // The stream buffers, so a success here does not mean that the bytes are on disk: a full disk
    // may show only at a later write or in dump_file_close.
    return n >= 0;
}

bool put_fstat(dump_context* ctx, const kxa_dump_fstat11& f) {
    bool ok = true;
    for (uint32_t v : f.v) {
        // After a failed put no further one runs, so errno is still that failure's when line_done
        // reads it.
        ok = ok && put(ctx, " %" PRIx32, v);
    }
    return ok;
}

// The end of a record line: a failed write is reported (its errno status),
// else the part's size is examined.
tbs_status_t line_done(dump_context* ctx, bool written) {
    if (!written) {
        // A failed write that left errno at 0 is reported as EIO, so that the message and the
        // status still describe an error.
        const int err = errno != 0 ? errno : EIO;
        file_error(TBS_CMSG_WRITE_FILE, ctx->path, err);
        return tbs_errno2status(err);
    }
    // The size is looked at only between lines, so a record is not split over two parts.
    return dump_file_check_size(ctx);
}

// Callers take 0 as success. Several of them drop the result on purpose and go on with the next
// record.
tbs_status_t eng(int rc, const char* label, const char* object) { return kxa_eng(rc, label, object); }

// The next record of a scan after the one at addr: the passes move the
// currency between records, so the scan is set back on its record first.
int scan_next(int type, DB_ADDR addr) {
    // An addr of 0 means that the record's address is not known. The scan then goes on from where
    // it stands, which is right only if nothing has moved it since the last record was found.
    if (addr != 0) {
        if (int rc = d_crset(&addr, &view_db_task, CURR_DB); rc != DB_OKAY) {
            return rc;
        }
        if (int rc = d_recset(type, &view_db_task, CURR_DB); rc != DB_OKAY) {
            return rc;
        }
    }
    return d_recnext(&view_db_task, CURR_DB);
}

// Ends a walk of record type: the end of the file is success.
tbs_status_t scan_end(int rc, const char* object) { return rc == DB_NOT_FOUND ? 0 : eng(rc, "D_RECNEXT", object); }

// Gives null for a VOB that dump_vobs left out; the lines that need it then carry the null uuid.
// dump_build_inode_map keeps these pointers in run->dirs, so run->vobs must not change after that
// pass.
const dump_vob* find_vob(const dump_run* run, DB_ADDR addr) {
    for (const dump_vob& v : run->vobs) {
        if (v.addr == addr) {
            return &v;
        }
    }
    return nullptr;
}

// A read transaction around one pass: ended on success, abandoned with
// abandon on failure.
template <typename Body>
tbs_status_t in_read(bool abandon, Body body) {
    // When the transaction cannot be started, body does not run and there is nothing to end.
    if (tbs_status_t st = kxa_db_trans_start(0); st != 0) {
        return st;
    }
    const tbs_status_t st = body();
    // The result is the status of body in both cases; abandon decides only how the transaction of
    // a failed pass is closed.
    if (st != 0 && abandon) {
        kxa_db_trans_abort(0);
    } else {
        kxa_db_trans_end(0);
    }
    return st;
}

}  // namespace

// Writes a blank, the length in decimal, a colon and the raw bytes: "ab c" becomes " 4:ab c".
// Because the length comes first, the text may itself hold blanks, newlines or null bytes. A
// length of 0 gives " 0:" and bytes is not read.
bool dump_put_counted(size_t length, FILE* file, const void* bytes) {
    if (std::fprintf(file, " %zu:", length) < 0) {
        return false;
    }
    return length == 0 || std::fwrite(bytes, 1, length, file) == length;
}

// For null-terminated texts, such as the target of a symbolic link; a text that may hold null
// bytes needs dump_put_counted.
bool dump_put_string(FILE* file, const char* text) { return dump_put_counted(std::strlen(text), file, text); }

// Takes the tool's lock first and then settles who owns the dump. Either the parent holds the
// owner lock and this process works as its helper, or nobody holds it and this process takes it.
// Another owner is reported and gives an error. fd is left open on return, as closing it could
// drop the locks.
tbs_status_t dump_lock() {
    const int fd = kxa_dump_lock_open();
    if (fd < 0) {
        return TBS_ST_VIEW_UNKNOWN_ERR;
    }
    // Killed with the parent from here on: a helper whose parent has ended
    // dumps for no one. Set before the parent is looked at, so that it
    // cannot end unseen in between.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (const int err = kxa_dump_lock_byte(fd, KXA_DUMP_LOCK_TOOL, true); err != 0) {
        file_error(TBS_CMSG_ACCESS, KXA_DUMP_LOCK_FILE, err);
        return TBS_ST_VIEW_UNKNOWN_ERR;
    }
    const pid_t owner = kxa_dump_lock_holder(fd, KXA_DUMP_LOCK_OWNER);
    // If the parent ended before the prctl call, getppid gives the process that adopted this one.
    // That one does not match the owner, so the helper does not go on for a parent that is gone.
    if (owner > 0 && owner == ::getppid()) {
        return 0;
    }
    // On its own: the process that started it may end first.
    ::prctl(PR_SET_PDEATHSIG, 0);
    // An owner of 0 is taken as a free lock. If the lock then cannot be had, another process may
    // have taken it in between, so the message below asks for the holder again instead of printing
    // 0.
    if (owner != 0 || kxa_dump_lock_byte(fd, KXA_DUMP_LOCK_OWNER, false) != 0) {
        imsg_print(IMSG_KIND_ERROR, _kxagent_db_utls_kxadb_msg_table_adr(), KXA_UTL_DUMP_NOT_OURS, kxa_db_view_home(),
                   long(owner > 0 ? owner : kxa_dump_lock_holder(fd, KXA_DUMP_LOCK_OWNER)));
        return TBS_ST_VIEW_UNKNOWN_ERR;
    }
    return 0;
}

// Opens the part that ctx->part numbers and writes its first line: format, part number and start
// time. The start time stays the same for the whole run, so it ties the parts together. ctx->part
// and ctx->start_time must be set before the first call.
tbs_status_t dump_file_open(dump_context* ctx) {
    const std::string name = kxa_dump_part_name(ctx->part);
    std::snprintf(ctx->path, sizeof ctx->path, "%s", name.c_str());
    ctx->file = nt_fopen(ctx->path, "wb");
    if (ctx->file == nullptr) {
        file_error(TBS_CMSG_OPEN_FILE, ctx->path, errno);
        return TBS_ST_VIEW_UNKNOWN_ERR;
    }
    dbe_crash_point("dump.part_opened");
    if (!put(ctx, "Ver %d %d %" PRIx32 "\n", KXA_DUMP_FORMAT, ctx->part, ctx->start_time)) {
        const int err = errno;
        // The file stays open after a failed first line; dump_db looks at the stream's error flag
        // to see that the part is lost.
        file_error(TBS_CMSG_WRITE_FILE, ctx->path, err);
        return tbs_errno2status(err);
    }
    return 0;
}

// Flushes, syncs and closes, in that order, since fsync reaches only what has left the stream's
// buffer. The errno of the first failure is kept while fclose still runs. Without an open file it
// does nothing and succeeds.
tbs_status_t dump_file_close(dump_context* ctx) {
    if (ctx->file == nullptr) {
        return 0;
    }
    bool ok = std::fflush(ctx->file) == 0;
    int err = errno;
    if (ok && ::fsync(fileno(ctx->file)) != 0) {
        ok = false;
        err = errno;
    }
    if (std::fclose(ctx->file) != 0 && ok) {
        ok = false;
        err = errno;
    }
    // Cleared after a failure too, because a stream must not be used once fclose was called on it.
    // dump_db takes the null pointer as a sign that no more can be written.
    ctx->file = nullptr;
    if (!ok) {
        file_error(TBS_CMSG_CLOSE_FILE, ctx->path, err);
        return TBS_ST_VIEW_UNKNOWN_ERR;
    }
    dbe_crash_point("dump.part_closed");
    return 0;
}

tbs_status_t dump_file_check_size(dump_context* ctx) {
    // The stream's position is the part's size, what it still buffers
    // included.
    const off_t size = ftello(ctx->file);
    if (size < 0) {
        file_error(TBS_CMSG_ACCESS, ctx->path, errno);
        return TBS_ST_VIEW_UNKNOWN_ERR;
    }
    // The bound is a threshold and not a maximum. With a bound of 1000, a part of 990 bytes gets
    // another line; if that line has 50 bytes the part ends at 1040 and the next one is opened.
    if (size < ctx->part_bound) {
        return 0;
    }
    if (tbs_status_t st = dump_file_close(ctx); st != 0) {
        return st;
    }
    // Counted up only after the old part was closed without an error. dump_file_open uses the
    // number both for the file's name and in its first line.
    ++ctx->part;
    return dump_file_open(ctx);
}

// Writes the Vob lines and fills run->vobs, on which later passes rest. A VOB that is left out
// here appears with the null uuid in inode and name lines and gets no version tree. Engine errors
// on one record do not end the pass; a failed write does.
tbs_status_t dump_vobs(dump_run* run) {
    return in_read(false, [run]() -> tbs_status_t {
        dump_context* ctx = &run->ctx;
        int rc = d_recfrst(DB_VOB, &view_db_task, CURR_DB);
        while (rc == DB_OKAY) {
            db_vob rec{};
            DB_ADDR addr = 0;
            if (int r = d_recread(&rec, &view_db_task, CURR_DB); r != DB_OKAY) {
                eng(r, "D_RECREAD", "DB_VOB");
            } else if (int r2 = d_crget(&addr, &view_db_task, CURR_DB); r2 != DB_OKAY) {
                eng(r2, "D_CRGET", "DB_VOB");
                // Whatever the failed call left in addr must not be used as a position, so
                // scan_next gets 0.
                addr = 0;
            } else {
                const kxa_id_text uuid(rec.replica_uuid);
                std::string text(rec.vob_name_len, '\0');
                if (text.size() >= kTextBound) {
                    left_out("VOB", uuid.text, "its text is too long");
                } else if (kxa_text_read(addr, rec.vob_name, VOB_NAME_INLINE, rec.vob_bytes_dba, text.size(),
                                         text.data()) != 0) {
                    left_out("VOB", uuid.text, "its text cannot be read");
                } else {
                    // The line has two flag fields, and both get bit 0: flags of 5 give "1 1".
                    const unsigned flag = rec.vob_flags & 1u;
                    const bool ok = put(ctx, "Vob %s", uuid.text) &&
                                    dump_put_counted(text.size(), ctx->file, text.data()) &&
                                    put(ctx, " %x %x\n", flag, flag);
                    // Added at the front, so later walks over run->vobs meet the VOBs in the
                    // reverse of the order of their lines.
                    run->vobs.push_front({rec.replica_uuid, addr});
                    if (tbs_status_t st = line_done(ctx, ok); st != 0) {
                        return st;
                    }
                }
            }
            rc = scan_next(DB_VOB, addr);
        }
        return scan_end(rc, "DB_VOB");
    });
}

// Writes nothing. For each directory record it finds the inode that owns it and notes the inode's
// oid, address and VOB in run->dirs, where dump_names looks them up. It needs run->vobs, so
// dump_vobs must have run. A directory for which a step fails is not noted, and its names are
// later written with null ids.
tbs_status_t dump_build_inode_map(dump_run* run) {
    return in_read(false, [run]() -> tbs_status_t {
        int rc = d_recfrst(DB_DIR, &view_db_task, CURR_DB);
        while (rc == DB_OKAY) {
            DB_ADDR at = 0;
            db_inode inode{};
            DB_ADDR inode_addr = 0;
            // The directory's own address is taken before the set calls, which move the currency
            // to the inode; scan_next needs it to return to this record.
            tbs_status_t st = eng(d_crget(&at, &view_db_task, CURR_DB), "D_CRGET", "DB_DIR");
            if (st == 0) {
                // d_setmr makes the directory the current member of the set, and d_setro then
                // makes the set's owner the current record. That is why the read below gives an
                // inode although the scan runs over directories.
                st = eng(d_setmr(INODE_OID_SET, &view_db_task, CURR_DB), "D_SETMR", "INODE_OID_SET");
            }
            if (st == 0) {
                st = eng(d_setro(INODE_OID_SET, &view_db_task, CURR_DB), "D_SETRO", "INODE_OID_SET");
            }
            if (st == 0) {
                st = eng(d_recread(&inode, &view_db_task, CURR_DB), "D_RECREAD", "DB_INODE");
            }
            if (st == 0) {
                st = eng(d_crget(&inode_addr, &view_db_task, CURR_DB), "D_CRGET", "DB_INODE");
            }
            if (st == 0) {
                // The address stored is the inode's and not the directory record's, because
                // dir_ent_dir_dba is compared with it in dump_names.
                run->dirs.push_back({inode.inode_oid, inode_addr, find_vob(run, inode.inode_vob_dba)});
            }
            rc = scan_next(DB_DIR, at);
        }
        return scan_end(rc, "DB_DIR");
    });
}

// Writes an Inode line with the ids, the file status and the text. A text that is too long or
// cannot be read leaves out only its own record, while an identity that cannot be read ends the
// pass with its status.
tbs_status_t dump_inodes(dump_run* run) {
    return in_read(false, [run]() -> tbs_status_t {
        dump_context* ctx = &run->ctx;
        int rc = d_recfrst(DB_INODE, &view_db_task, CURR_DB);
        while (rc == DB_OKAY) {
            db_inode rec{};
            DB_ADDR addr = 0;
            if (tbs_status_t st = eng(d_recread(&rec, &view_db_task, CURR_DB), "D_RECREAD", "DB_INODE"); st != 0) {
                // No address is at hand, and nothing has moved the scan yet, so it can go on from
                // where it stands.
                rc = scan_next(DB_INODE, 0);
                continue;
            }
            if (tbs_status_t st = eng(d_crget(&addr, &view_db_task, CURR_DB), "D_CRGET", "DB_INODE"); st != 0) {
                rc = scan_next(DB_INODE, 0);
                continue;
            }
            const db_inode_fstat& f = rec.inode_fstat;
            const kxa_id_text oid(rec.inode_oid);
            // A damaged record may claim a longer identity than a file status
            // holds: it is left out instead of ending the dump of everything
            // else.
            if (f.usid_len > kSidMax || f.gsid_len > kSidMax) {
                left_out("Inode", oid.text, "an identity is longer than 34 bytes");
                rc = scan_next(DB_INODE, addr);
                continue;
            }
            // Cleared first, so that the bytes after a shorter identity are zero when the whole
            // struct is turned into text.
            credutl_sid_t usid{};
            credutl_sid_t gsid{};
            if (tbs_status_t st = kxa_text_read(addr, reinterpret_cast<const char*>(f.usid), INODE_SID_INLINE,
                                                f.usid_bytes_dba, f.usid_len, reinterpret_cast<char*>(&usid));
                st != 0) {
                return st;
            }
            if (tbs_status_t st = kxa_text_read(addr, reinterpret_cast<const char*>(f.gsid), INODE_SID_INLINE,
                                                f.gsid_bytes_dba, f.gsid_len, reinterpret_cast<char*>(&gsid));
                st != 0) {
                return st;
            }
            std::string text(rec.inode_text_len, '\0');
            // A text of 1023 bytes is still written, one of 1024 is not.
            if (text.size() >= kTextBound) {
                left_out("Inode", oid.text, "its text is too long");
            } else if (kxa_text_read(addr, rec.inode_text, INODE_TEXT_INLINE, rec.inode_text_bytes_dba, text.size(),
                                     text.data()) != 0) {
                left_out("Inode", oid.text, "its text cannot be read");
            } else {
                const dump_vob* vob = find_vob(run, rec.inode_vob_dba);
                const kxa_id_text uuid(vob != nullptr ? vob->uuid : TBS_UUID_NULL);
                char us[CREDUTL_SID_STR_SIZE];
                char gs[CREDUTL_SID_STR_SIZE];
                // The size is stored in two halves: a high half of 1 and a low half of 0x10 give
                // 0x100000010.
                const uint64_t size = uint64_t(f.size_hi) << 32 | f.size_lo;
                const bool ok =
                    put(ctx, "Inode %s %s %" PRIx32 " %" PRIx32 " %" PRIx32 " %s %s %" PRIx64, uuid.text, oid.text,
                        rec.inode_mtype, f.type, f.mode, credutl_sid_to_str_raw(&usid, us),
                        credutl_sid_to_str_raw(&gsid, gs), size) &&
                    put(ctx,
                        " %" PRIx32 " %" PRIx32 " %" PRIx32 " %" PRIx32 " %" PRIx32 " %" PRIx32 " %" PRIx32 " %" PRIx32,
                        f.atime_sec, f.atime_usec, f.mtime_sec, f.mtime_usec, f.ctime_sec, f.ctime_usec, f.xtime_sec,
                        f.xtime_usec) &&
                    dump_put_counted(text.size(), ctx->file, text.data()) && put(ctx, "\n");
                if (tbs_status_t st = line_done(ctx, ok); st != 0) {
                    return st;
                }
            }
            // Reading the identities and the text may have moved the currency, so the scan is
            // given its own record again.
            rc = scan_next(DB_INODE, addr);
        }
        return scan_end(rc, "DB_INODE");
    });
}

// Writes a Name line for each directory entry it can read, with the directory from run->dirs and
// the object from the set the entry belongs to. An entry whose directory is not in run->dirs, or
// which belongs to no object, is written with null ids in those places.
tbs_status_t dump_names(dump_run* run) {
    return in_read(false, [run]() -> tbs_status_t {
        dump_context* ctx = &run->ctx;
        int rc = d_recfrst(DB_DIR_ENT, &view_db_task, CURR_DB);
        while (rc == DB_OKAY) {
            db_dir_ent rec{};
            DB_ADDR addr = 0;
            if (eng(d_recread(&rec, &view_db_task, CURR_DB), "D_RECREAD", "DB_DIR_ENT") != 0 ||
                eng(d_crget(&addr, &view_db_task, CURR_DB), "D_CRGET", "DB_DIR_ENT") != 0) {
                rc = scan_next(DB_DIR_ENT, 0);
                continue;
            }
            // The length may be larger than the record's own field, so no more than the inline
            // part is copied from it.
            const size_t inline_len = std::min<size_t>(rec.dir_ent_name_len, DIR_ENT_NAME_INLINE);
            std::string name(rec.dir_ent_name, inline_len);
            if (rec.dir_ent_name_len > DIR_ENT_NAME_INLINE) {
                std::string whole(rec.dir_ent_name_len, '\0');
                // Longer names are read whole. If that fails, the inline start stays as the name,
                // and the entry is made the current record again, since the set calls below work
                // on the current record.
                if (kxa_text_read(addr, rec.dir_ent_name, DIR_ENT_NAME_INLINE, rec.dir_ent_bytes_dba, whole.size(),
                                  whole.data()) == 0) {
                    name = whole;
                } else if (tbs_status_t st = eng(d_crset(&addr, &view_db_task, CURR_DB), "D_CRSET", "DB_DIR_ENT");
                           st != 0) {
                    return st;
                }
            }
            const dump_dir* dir = nullptr;
            for (const dump_dir& d : run->dirs) {
                if (d.addr == rec.dir_ent_dir_dba) {
                    dir = &d;
                    break;
                }
            }
            tbs_oid_t obj = TBS_OID_NULL;
            bool skip = false;
            // Outside the set the entry has no object: DB_END_OF_SET is a normal answer and leaves
            // obj null. Other codes are reported, and the line is still written. Only a failure
            // while following the set to its owner skips the entry.
            const int member = d_ismember(INODE_OID_SET, &view_db_task, CURR_DB);
            if (member == DB_OKAY) {
                skip = eng(d_setmr(INODE_OID_SET, &view_db_task, CURR_DB), "D_SETMR", "INODE_OID_SET") != 0 ||
                       eng(d_setro(INODE_OID_SET, &view_db_task, CURR_DB), "D_SETRO", "INODE_OID_SET") != 0 ||
                       eng(d_crread(INODE_OID, &obj, &view_db_task, CURR_DB), "D_CRREAD", "INODE_OID") != 0;
            } else if (member != DB_END_OF_SET) {
                eng(member, "D_ISMEMBER", "INODE_OID_SET");
            }
            // Names of up to 255 bytes pass. The message gives the directory's oid, as the name
            // itself is what cannot be written.
            if (name.size() >= kNameBound) {
                left_out("Name", kxa_id_text(dir != nullptr ? dir->oid : TBS_OID_NULL).text, "the name is too long");
                skip = true;
            }
            if (!skip) {
                const kxa_id_text uuid(dir != nullptr && dir->vob != nullptr ? dir->vob->uuid : TBS_UUID_NULL);
                const kxa_id_text dir_oid(dir != nullptr ? dir->oid : TBS_OID_NULL);
                // The three lowest bits become three fields, the lowest first: a state of 5 gives
                // "1 0 1".
                const unsigned s = rec.dir_ent_name_state;
                const bool ok =
                    put(ctx, "Name %s %s", uuid.text, dir_oid.text) &&
                    dump_put_counted(name.size(), ctx->file, name.data()) &&
                    put(ctx, " %s %x %x %x %s %s\n", kxa_id_text(obj).text, s & 1u, (s >> 1) & 1u, (s >> 2) & 1u,
                        kxa_id_text(rec.dir_ent_hijack_oid).text, kxa_id_text(rec.dir_ent_hijack_elem).text);
                if (tbs_status_t st = line_done(ctx, ok); st != 0) {
                    return st;
                }
            }
            rc = scan_next(DB_DIR_ENT, addr);
        }
        return scan_end(rc, "DB_DIR_ENT");
    });
}

// Works in two steps within one transaction: it files all DB_CR records it can identify in hash
// buckets, then writes them. The table has to be complete before the first line, because dump_cr
// looks up in it the records that must be written earlier.
tbs_status_t dump_crs(dump_run* run) {
    run->crs.assign(DUMP_CR_BUCKETS, {});
    tbs_status_t st = in_read(false, [run]() -> tbs_status_t {
        int rc = d_recfrst(DB_CR, &view_db_task, CURR_DB);
        while (rc == DB_OKAY) {
            DB_ADDR addr = 0;
            tbs_oid_t oid = TBS_OID_NULL;
            tbs_status_t s = eng(d_crget(&addr, &view_db_task, CURR_DB), "D_CRGET", "DB_CR");
            if (s == 0) {
                // d_setor makes the record the owner of its DO_OID_SET, and the first member gives
                // the oid under which it is filed. A record without a member fails at d_findfm, is
                // not filed and gets no line.
                s = eng(d_setor(DO_OID_SET, &view_db_task, CURR_DB), "D_SETOR", "DO_OID_SET");
            }
            if (s == 0) {
                s = eng(d_findfm(DO_OID_SET, &view_db_task, CURR_DB), "D_FINDFM", "DO_OID_SET");
            }
            if (s == 0) {
                s = eng(d_crread(DO_OID, &oid, &view_db_task, CURR_DB), "D_CRREAD", "DO_OID");
            }
            if (s == 0) {
                // dump_cr computes the bucket in the same way for its lookup, so the hash and the
                // modulus must stay the same in both places.
                run->crs[tbs_oid_to_hash32(&oid) % DUMP_CR_BUCKETS].push_front({addr, oid, false});
            }
            rc = scan_next(DB_CR, addr);
        }
        if (tbs_status_t end = scan_end(rc, "DB_CR"); end != 0) {
            return end;
        }
        for (auto& bucket : run->crs) {
            for (dump_cr_entry& e : bucket) {
                // An entry may have been written already, from inside dump_cr for a record that
                // was built from it; the flag keeps it to one line. Entries are not added or
                // removed during this loop, so references to them stay valid through the
                // recursion.
                if (!e.dumped) {
                    if (tbs_status_t s = dump_cr(run, &e); s != 0) {
                        return s;
                    }
                }
            }
        }
        return 0;
    });
    // The table serves this pass only and is emptied after a failure too.
    run->crs.clear();
    return st;
}

// Writes one Cr line, after the lines of the records it was built from, which it reaches by
// calling itself. Everything for the line is collected before the first put: a nested call writes
// a whole line of its own, which would otherwise land in the middle of this one.
tbs_status_t dump_cr(dump_run* run, dump_cr_entry* entry) {
    dump_context* ctx = &run->ctx;
    // Set before the recursion, so that it ends when records refer to each other: from A to B and
    // back to A, the second visit finds the flag and stops. A record that fails below is not tried
    // again either.
    entry->dumped = true;
    DB_ADDR* saved = nullptr;
    int saved_size = 0;
    // A nested call moves the current record and the sets that its caller is still looping over.
    // The currency is therefore saved here and written back before the return.
    if (int rc = d_rdcurr(&saved, &saved_size, &view_db_task); rc != DB_OKAY) {
        return eng(rc, "D_RDCURR", "DB_CR");
    }
    tbs_cr_compressed_t* ccr = nullptr;
    std::vector<tbs_oid_t> subs;
    std::vector<db_do> dos;
    std::vector<db_unelevated_ref> refs;
    // A database error leaves this record out; the pass goes on.
    auto body = [&]() -> tbs_status_t {
        DB_ADDR addr = entry->addr;
        if (eng(d_crset(&addr, &view_db_task, CURR_DB), "D_CRSET", "DB_CR") != 0) {
            return -1;
        }
        // Makes the record the owner of the three sets that are read below; d_members and d_findfm
        // work on a set's current owner.
        for (int set : {DO_OID_SET, SUB_DO_SET, UNELEVATED_CR_SET}) {
            if (eng(d_setor(set, &view_db_task, CURR_DB), "D_SETOR", "DB_CR") != 0) {
                return -1;
            }
        }
        if (kxa_db_cr_read(&ccr) != 0) {
            return -1;
        }
        long members = 0;
        if (eng(d_members(SUB_DO_SET, &members, &view_db_task, CURR_DB), "D_MEMBERS", "SUB_DO_SET") != 0) {
            return -1;
        }
        // The most oids that the counted members can hold. The same number limits subs in the
        // loop, should the set yield more than was counted.
        const size_t room = size_t(members) * SUB_DO_OID_SLOTS;
        subs.reserve(room);
        int rc = d_findfm(SUB_DO_SET, &view_db_task, CURR_DB);
        for (; rc == DB_OKAY; rc = d_findnm(SUB_DO_SET, &view_db_task, CURR_DB)) {
            db_sub_do sub{};
            if (eng(d_recread(&sub, &view_db_task, CURR_DB), "D_RECREAD", "DB_SUB_DO") != 0) {
                return -1;
            }
            for (const tbs_oid_t& oid : sub.sub_do_oids) {
                // A null oid is an unused slot.
                if (tbs_oid_eq(&oid, &TBS_OID_NULL) || subs.size() >= room) {
                    continue;
                }
                subs.push_back(oid);
                // What this record was built from is written before it.
                for (dump_cr_entry& e : run->crs[tbs_oid_to_hash32(&oid) % DUMP_CR_BUCKETS]) {
                    // Different oids can share a bucket, so the oid itself is compared too. An oid
                    // without an entry in the table is still listed in this record's line, only
                    // nothing is written before it.
                    if (!e.dumped && tbs_oid_eq(&e.oid, &oid)) {
                        // The nested call puts the currency back, so d_findnm goes on in this
                        // record's set. Its failure is a real status and ends the pass, unlike the
                        // -1 of the database errors here.
                        if (tbs_status_t st = dump_cr(run, &e); st != 0) {
                            return st;
                        }
                    }
                }
            }
        }
        if (rc != DB_END_OF_SET) {
            eng(rc, "D_FINDNM", "SUB_DO_SET");
            return -1;
        }
        rc = d_findfm(DO_OID_SET, &view_db_task, CURR_DB);
        for (; rc == DB_OKAY; rc = d_findnm(DO_OID_SET, &view_db_task, CURR_DB)) {
            db_do d{};
            if (eng(d_recread(&d, &view_db_task, CURR_DB), "D_RECREAD", "DB_DO") != 0) {
                return -1;
            }
            dos.push_back(d);
        }
        // The loop ends on any code but DB_OKAY; only the end of the set means that the list is
        // whole. A partial list is not written.
        if (rc != DB_END_OF_SET) {
            eng(rc, "D_FINDNM", "DO_OID_SET");
            return -1;
        }
        rc = d_findfm(UNELEVATED_CR_SET, &view_db_task, CURR_DB);
        for (; rc == DB_OKAY; rc = d_findnm(UNELEVATED_CR_SET, &view_db_task, CURR_DB)) {
            db_unelevated_ref r{};
            if (eng(d_recread(&r, &view_db_task, CURR_DB), "D_RECREAD", "DB_UNELEVATED_REF") != 0) {
                return -1;
            }
            refs.push_back(r);
        }
        if (rc != DB_END_OF_SET) {
            eng(rc, "D_FINDNM", "UNELEVATED_CR_SET");
            return -1;
        }
        // The line holds the format version, the counted bytes and three lists, each after its
        // length. The list lengths are hexadecimal, whereas the byte count from dump_put_counted
        // is decimal: a list of 16 objects starts with 10.
        bool ok = put(ctx, "Cr %" PRIx32, ccr->format_version) &&
                  dump_put_counted(ccr->length, ctx->file, ccr->bytes) && put(ctx, " %zx", dos.size());
        for (const db_do& d : dos) {
            ok = ok && put(ctx, " %s %s", kxa_id_text(d.do_vob_uuid).text, kxa_id_text(d.do_oid).text);
        }
        ok = ok && put(ctx, " %zx", subs.size());
        for (const tbs_oid_t& oid : subs) {
            ok = ok && put(ctx, " %s", kxa_id_text(oid).text);
        }
        ok = ok && put(ctx, " %zx", refs.size());
        for (const db_unelevated_ref& r : refs) {
            ok = ok && put(ctx, " %s", kxa_id_text(r.unelevated_vob_uuid).text);
        }
        ok = ok && put(ctx, "\n");
        return line_done(ctx, ok);
    };
    tbs_status_t st = body();
    // -1 is body's own mark for a record that is left out. It becomes success here, so that the
    // callers go on; what remains is a failed write or a status from a nested call.
    if (st == -1) {
        st = 0;
    }
    kxa_db_cr_free(ccr);
    // Done after a failure as well, since the caller's loop depends on it. An error of its own is
    // returned only when no earlier one is waiting.
    if (int rc = d_wrcurr(saved, &view_db_task); rc != DB_OKAY && st == 0) {
        st = eng(rc, "D_WRCURR", "DB_CR");
    }
    return st;
}

// Writes a line for the first VNS_VIEW record and does not scan for more. Finding none is an error
// here and not the end of a scan, so the result goes through eng and not through scan_end.
tbs_status_t dump_vns_view(dump_run* run) {
    return in_read(true, [run]() -> tbs_status_t {
        vns_view rec{};
        DB_ADDR addr = 0;
        int rc = d_recfrst(VNS_VIEW, &view_db_task, CURR_DB);
        if (rc != DB_OKAY) {
            return eng(rc, "D_RECFRST", "VNS_VIEW");
        }
        if (tbs_status_t st = eng(d_crget(&addr, &view_db_task, CURR_DB), "D_CRGET", "VNS_VIEW"); st != 0) {
            return st;
        }
        if (tbs_status_t st = eng(d_crset(&addr, &view_db_task, CURR_DB), "D_CRSET", "VNS_VIEW"); st != 0) {
            return st;
        }
        if (tbs_status_t st = eng(d_recread(&rec, &view_db_task, CURR_DB), "D_RECREAD", "VNS_VIEW"); st != 0) {
            return st;
        }
        const bool ok = put(&run->ctx, "Vns-View %s %" PRIx32 " %" PRIx32 "\n", kxa_id_text(rec.vns_view_uuid).text,
                            rec.vns_view_gn, rec.vns_view_gn2);
        return line_done(&run->ctx, ok);
    });
}

// Stricter than the passes over VOBs and names: a record or a name that cannot be read ends the
// pass with its status and aborts the transaction. Only a name of 1024 bytes or more leaves out
// its record alone.
tbs_status_t dump_lr_scopes(dump_run* run) {
    return in_read(true, [run]() -> tbs_status_t {
        dump_context* ctx = &run->ctx;
        int rc = d_recfrst(LR_SCOPE, &view_db_task, CURR_DB);
        while (rc == DB_OKAY) {
            DB_ADDR addr = 0;
            lr_scope rec{};
            if (tbs_status_t st = eng(d_crget(&addr, &view_db_task, CURR_DB), "D_CRGET", "LR_SCOPE"); st != 0) {
                return st;
            }
            if (tbs_status_t st = eng(d_recread(&rec, &view_db_task, CURR_DB), "D_RECREAD", "LR_SCOPE"); st != 0) {
                return st;
            }
            const kxa_id_text oid(rec.lr_scope_oid);
            if (rec.lr_scope_name_len >= kTextBound) {
                left_out("Lr-Scope", oid.text, "its name is too long");
            } else {
                std::string name(rec.lr_scope_name_len, '\0');
                if (tbs_status_t st = kxa_text_read(addr, rec.lr_scope_name, LR_SCOPE_NAME_INLINE,
                                                    rec.lr_scope_bytes_dba, name.size(), name.data());
                    st != 0) {
                    return st;
                }
                const bool ok =
                    put(ctx, "Lr-Scope %s %" PRIx32 " %" PRIx32 " %x %x", oid.text, rec.lr_scope_gn,
                        rec.lr_scope_finished_gn, unsigned(rec.lr_scope_reserved), unsigned(rec.lr_scope_op)) &&
                    dump_put_counted(name.size(), ctx->file, name.data()) && put(ctx, "\n");
                if (tbs_status_t st = line_done(ctx, ok); st != 0) {
                    return st;
                }
            }
            rc = scan_next(LR_SCOPE, addr);
        }
        return scan_end(rc, "LR_SCOPE");
    });
}

// Adds to each record what has to be looked up elsewhere: the uuid from the VOB's address, the
// database id from the uuid, and the element's oid, kind, time and file status from that id and
// the node id. A failed lookup ends the pass; dump_db keeps the status and goes on with the next
// pass.
tbs_status_t dump_vns_elements(dump_run* run) {
    return in_read(false, [run]() -> tbs_status_t {
        dump_context* ctx = &run->ctx;
        int rc = d_recfrst(VNS_DB_ELEM, &view_db_task, CURR_DB);
        while (rc == DB_OKAY) {
            DB_ADDR addr = 0;
            vns_db_elem rec{};
            if (tbs_status_t st = eng(d_crget(&addr, &view_db_task, CURR_DB), "D_CRGET", "VNS_DB_ELEM"); st != 0) {
                return st;
            }
            if (tbs_status_t st = eng(d_recread(&rec, &view_db_task, CURR_DB), "D_RECREAD", "VNS_DB_ELEM"); st != 0) {
                return st;
            }
            tbs_uuid_t uuid{};
            uint32_t vob_dbid = 0;
            tbs_oid_t oid{};
            vob_mtype_t kind = 0;
            int checkedout = 0;
            tbs_timeval_t time{};
            tbs_fstat_db_s fstat{};
            tbs_status_t st = kxa_db_vob_dba_uuid(rec.elem_vob_dba, &uuid);
            // Each lookup takes the result of the one before, so none runs after a failure.
            if (st == 0) {
                st = kxa_db_vob_lookup(&uuid, &vob_dbid);
            }
            if (st == 0) {
                st = kxa_db_get_vns_elem_info(vob_dbid, rec.elem_node_id, &oid, &kind, &checkedout, &time, &fstat);
            }
            if (st != 0) {
                return st;
            }
            const bool ok = put(ctx, "Vns-Element %s %s %s %" PRIx32 " %" PRIx32 " %" PRIx32 " %x",
                                kxa_id_text(uuid).text, kxa_id_text(oid).text, kxa_id_text(rec.elem_checkout_oid).text,
                                uint32_t(kind), uint32_t(time.tv_sec), uint32_t(time.tv_usec), unsigned(checkedout)) &&
                            put_fstat(ctx, kxa_dump_fstat11::of(fstat)) && put(ctx, "\n");
            if (st = line_done(ctx, ok); st != 0) {
                return st;
            }
            // The lookups read other records, so the scan is set back on this element before it
            // goes on.
            rc = scan_next(VNS_DB_ELEM, addr);
        }
        return scan_end(rc, "VNS_DB_ELEM");
    });
}

namespace {

// One VOB's version tree, walked in its own read transaction. The tree only
// mirrors the server's, which the view fetches again: an entry that cannot
// be read is reported and left out (with what lies below it), and only a
// failed write of the dump fails the walk.
class tree_walk {
public:
    // Keeps a reference to the entry of run->vobs, which must outlive the walk, and derives the
    // database id once for all lookups.
    tree_walk(dump_run* run, const dump_vob& vob) : run_(run), vob_(vob), vob_dbid_(kxa_dbid_of(vob.addr)) {}

    tbs_status_t run(uint32_t root) {
        tbs_oid_t root_oid{};
        bool written = false;
        // Without the root's line nothing below it can be placed, so an unreadable root leaves out
        // the whole tree and still gives 0. When written is set, the reading went well and st is
        // the status of the write.
        if (tbs_status_t st = root_dir(root, &root_oid, &written); !written) {
            left_out("Version tree of VOB", kxa_id_text(vob_.uuid).text, tbs_strerror(st));
            return 0;
        } else if (st != 0) {
            return st;
        }
        // An entry below that leads back to the root then gets its line but does not start the
        // walk again.
        walked_.insert(root);
        return walk(root, root_oid);
    }

private:
    // A file version fills only stale; the two directory fields keep their 0 and are written as
    // such.
    struct ver_flags {
        uint32_t read_done = 0;
        uint32_t saved = 0;
        int stale = 0;
    };

    // The stale flag of a version and, for a directory version, its
    // read-done and saved-read flags.
    tbs_status_t flags(uint32_t node, vob_mtype_t kind, ver_flags* f) {
        if (tbs_status_t st = kxa_db_ver_get_stale(vob_dbid_, node, &f->stale); st != 0) {
            return st;
        }
        if (kind != VOB_MTYPE_DIR_VERSION) {
            return 0;
        }
        int found = 0;
        DB_ADDR addr = 0;
        if (tbs_status_t st = kxa_db_dir_ver_lookup(vob_.addr, node, &found, &addr); st != 0) {
            return st;
        }
        // The lookup succeeds even when there is no record and tells so only through found. It is
        // made an error here, so that the caller leaves the version out instead of writing flags
        // it does not have.
        if (!found) {
            return kxa_engine_err("D_KEYFIND", "DIR_VER", DB_NOT_FOUND);
        }
        dir_ver rec{};
        if (tbs_status_t st = kxa_vns::read_at(addr, &rec, "DIR_VER"); st != 0) {
            return st;
        }
        f->read_done = rec.dir_ver_rddir_done;
        f->saved = rec.dir_ver_saved;
        return 0;
    }

    // The root's line. *written tells a status of the write (the line was
    // read whole) from one of the reading.
    tbs_status_t root_dir(uint32_t root, tbs_oid_t* root_oid, bool* written) {
        vob_mtype_t kind = 0;
        tbs_timeval_t time{};
        tbs_fstat_db_s fstat{};
        tbs_oid_t elem{};
        if (tbs_status_t st = kxa_db_get_ver_vstat(vob_dbid_, root, root_oid, &kind, &time, &fstat, nullptr, &elem);
            st != 0) {
            return st;
        }
        // The root is not reached through a directory's names, so its DIR_VER_ENT, which holds the
        // scope, gn and valid fields, is looked up by node id. Without it the root counts as
        // unreadable.
        int found = 0;
        DB_ADDR name_addr = 0;
        if (tbs_status_t st = kxa_db_dir_ver_ent_lookup(vob_.addr, root, &found, &name_addr); st != 0) {
            return st;
        }
        if (!found) {
            return kxa_engine_err("D_KEYFIND", "DIR_VER_ENT", DB_NOT_FOUND);
        }
        dir_ver_ent ent{};
        if (tbs_status_t st = kxa_vns::read_at(name_addr, &ent, "DIR_VER_ENT"); st != 0) {
            return st;
        }
        ver_flags f;
        if (tbs_status_t st = flags(root, VOB_MTYPE_DIR_VERSION, &f); st != 0) {
            return st;
        }
        *written = true;
        dump_context* ctx = &run_->ctx;
        const bool ok = put(ctx, "Vns-Root-Dir %s %s %s %s %" PRIx32 " %" PRIx32 " %" PRIx32 " %x %x %x %x",
                            kxa_id_text(vob_.uuid).text, kxa_id_text(elem).text, kxa_id_text(*root_oid).text,
                            kxa_id_text(ent.dir_ver_ent_scope).text, ent.dir_ver_ent_gn, uint32_t(time.tv_sec),
                            uint32_t(time.tv_usec), unsigned(ent.dir_ver_ent_valid), unsigned(f.read_done),
                            unsigned(f.stale), unsigned(f.saved)) &&
                        put_fstat(ctx, kxa_dump_fstat11::of(fstat)) && put(ctx, "\n");
        return line_done(ctx, ok);
    }

    // Every name of directory version node (oid dir_oid), depth first in set
    // order. A directory version met again (a second name, or a directory
    // that holds itself) gets its line but is not walked twice. 0, or the
    // status of a failed write.
    tbs_status_t walk(uint32_t node, const tbs_oid_t& dir_oid) {
        // The addresses are collected before the first entry is handled, so the recursion and the
        // lookups may move the currency without disturbing this loop.
        std::vector<DB_ADDR> names;
        if (tbs_status_t st = kxa_vns::dir_names(vob_.addr, node, &names, "DIR_VER_ENT_SET"); st != 0) {
            left_out("Names of directory version", kxa_id_text(dir_oid).text, tbs_strerror(st));
            return 0;
        }
        for (DB_ADDR at : names) {
            dir_ver_ent ent{};
            if (tbs_status_t st = kxa_vns::read_at(at, &ent, "DIR_VER_ENT"); st != 0) {
                left_out("Names of directory version", kxa_id_text(dir_oid).text, tbs_strerror(st));
                // Gives up the rest of this directory only: with 0 the caller goes on with the
                // next name in the directory above.
                return 0;
            }
            tbs_status_t st = 0;
            tbs_oid_t oid{};
            switch (ent.dir_ver_ent_mtype) {
            case VOB_MTYPE_DIR_VERSION:
                st = version(dir_oid, ent, at, &oid);
                // The order of the tests matters: insert runs only for a directory that got its
                // line, and second is false when the node was there before. If node 7 is named
                // both a and b, two lines are written, but the names below it appear once, after
                // the first.
                if (st == 0 && !tbs_oid_eq(&oid, &TBS_OID_NULL) && walked_.insert(ent.dir_ver_ent_node_id).second) {
                    st = walk(ent.dir_ver_ent_node_id, oid);
                }
                break;
            case VOB_MTYPE_FILE_VERSION:
            case VOB_MTYPE_FILE_VERSION_2: st = version(dir_oid, ent, at, &oid); break;
            case VOB_MTYPE_SLINK: st = slink(dir_oid, ent, at); break;
            // Entries of other kinds get no line and no message.
            default: break;
            }
            if (st != 0) {
                return st;
            }
        }
        return 0;
    }

    // Sets *name only on success. version and slink leave an entry out when its name cannot be
    // read, since their lines need it; skip can fall back on the node id.
    tbs_status_t entry_name(const dir_ver_ent& ent, DB_ADDR at, std::string* name) {
        char buf[kNameBound];
        const tbs_status_t st = kxa_db_get_dir_ver_ent_pname(&ent, at, sizeof buf, buf);
        if (st == 0) {
            *name = buf;
        }
        return st;
    }

    // An entry whose object cannot be read: reported by its directory and
    // its name (or its node id when the name cannot be read either).
    void skip(const tbs_oid_t& parent, const dir_ver_ent& ent, DB_ADDR at, tbs_status_t st) {
        std::string id = kxa_id_text(parent).text;
        std::string name;
        char node[16];
        // A node id has at most 8 hex digits, so with the # and the terminator 10 bytes are
        // needed. Node 31 gives #1f.
        std::snprintf(node, sizeof node, "#%" PRIx32, ent.dir_ver_ent_node_id);
        id += "/" + (entry_name(ent, at, &name) == 0 ? name : std::string(node));
        left_out("Entry", id.c_str(), tbs_strerror(st));
    }

    // The line of a version; *oid stays null when the entry is left out.
    tbs_status_t version(const tbs_oid_t& parent, const dir_ver_ent& ent, DB_ADDR at, tbs_oid_t* oid) {
        const uint32_t node = ent.dir_ver_ent_node_id;
        vob_mtype_t kind = 0;
        tbs_timeval_t time{};
        tbs_fstat_db_s fstat{};
        tbs_oid_t elem{};
        std::string name;
        ver_flags f;
        // Object, flags and name are read one after the other, each only if the one before
        // succeeded, so st is the first failure. No byte is written until all three are there.
        tbs_status_t st = kxa_db_get_ver_vstat(vob_dbid_, node, oid, &kind, &time, &fstat, nullptr, &elem);
        if (st == 0) {
            st = flags(node, kind, &f);
        }
        if (st == 0) {
            st = entry_name(ent, at, &name);
        }
        if (st != 0) {
            // The oid may already be filled when a later step fails. It is set back to null, so
            // that walk does not enter a directory that has no line, and the 0 lets walk go on
            // with the next entry.
            skip(parent, ent, at, st);
            *oid = TBS_OID_NULL;
            return 0;
        }
        dump_context* ctx = &run_->ctx;
        // Ids are written in the order VOB, parent directory, element, version and scope. The name
        // comes last with two blanks before its length, one from put and one from
        // dump_put_counted.
        const bool ok =
            put(ctx, "Vns-Version %s %s %s %s %s %" PRIx32 " %" PRIx32 " %" PRIx32 " %" PRIx32 " %x %x %x %x",
                kxa_id_text(vob_.uuid).text, kxa_id_text(parent).text, kxa_id_text(elem).text, kxa_id_text(*oid).text,
                kxa_id_text(ent.dir_ver_ent_scope).text, ent.dir_ver_ent_gn, uint32_t(kind), uint32_t(time.tv_sec),
                uint32_t(time.tv_usec), unsigned(ent.dir_ver_ent_valid), unsigned(f.read_done), unsigned(f.stale),
                unsigned(f.saved)) &&
            put(ctx, " %" PRIx64, uint64_t(fstat.size)) && put_fstat(ctx, kxa_dump_fstat11::of(fstat)) &&
            put(ctx, " ") && dump_put_counted(name.size(), ctx->file, name.data()) && put(ctx, "\n");
        return line_done(ctx, ok);
    }

    // Writes a link's line, which ends in two counted texts, the name and the target. A link that
    // cannot be read is reported through skip and gives 0, as in version.
    tbs_status_t slink(const tbs_oid_t& parent, const dir_ver_ent& ent, DB_ADDR at) {
        tbs_oid_t oid{};
        tbs_timeval_t time{};
        tbs_fstat_db_s fstat{};
        char first[kTextBound];
        char target[kTextBound];
        std::string name;
        tbs_status_t st = kxa_db_get_slink_info(vob_dbid_, ent.dir_ver_ent_node_id, sizeof target, &oid, &time, first,
                                                target, &fstat);
        if (st == 0) {
            st = entry_name(ent, at, &name);
        }
        if (st != 0) {
            skip(parent, ent, at, st);
            return 0;
        }
        dump_context* ctx = &run_->ctx;
        // The loader restores every link entry as not validated: the field
        // in the validated flag's place is 0.
        const bool ok =
            put(ctx, "Vns-Slink %s %s %s %s %" PRIx32 " %" PRIx32 " %" PRIx32 " %x", kxa_id_text(vob_.uuid).text,
                kxa_id_text(parent).text, kxa_id_text(oid).text, kxa_id_text(ent.dir_ver_ent_scope).text,
                ent.dir_ver_ent_gn, uint32_t(time.tv_sec), uint32_t(time.tv_usec), 0u) &&
            put_fstat(ctx, kxa_dump_fstat11::of(fstat)) && put(ctx, " ") &&
            dump_put_counted(name.size(), ctx->file, name.data()) && dump_put_string(ctx->file, target) &&
            put(ctx, "\n");
        return line_done(ctx, ok);
    }

    dump_run* run_;
    const dump_vob& vob_;
    uint32_t vob_dbid_;
    // Node ids of the directory versions entered so far. They are kept for one VOB only, as each
    // walk has its own tree_walk.
    std::set<uint32_t> walked_;
};

}  // namespace

// Uses two transactions for a VOB: a short one that reads the root's node id and one around the
// whole walk. A VOB whose root is 0 has no tree and gets no line.
tbs_status_t dump_version_trees(dump_run* run) {
    tbs_status_t result = 0;
    for (const dump_vob& vob : run->vobs) {
        uint32_t root = 0;
        tbs_status_t st = in_read(false, [&]() -> tbs_status_t {
            db_vob rec{};
            if (tbs_status_t s = kxa_vns::read_at(vob.addr, &rec, "DB_VOB"); s != 0) {
                return s;
            }
            root = rec.vob_root_dir;
            return 0;
        });
        if (st != 0) {
            // A VOB record that cannot be read fails the pass; the other
            // trees are still written.
            result = st;
            continue;
        }
        // Only a failed write comes back from a walk, and ends the pass: the
        // agent deletes the old database once the dump is reported complete.
        if (root != 0) {
            if (st = in_read(false, [&]() { return tree_walk(run, vob).run(root); }); st != 0) {
                return st;
            }
        }
    }
    // 0 when every VOB record could be read, else the status of the last one that could not.
    return result;
}

// The last line: no part follows it, whatever the size.
tbs_status_t dump_eof(dump_run* run) {
    // The line may still be in the stream's buffer after this; whether it reached the disk is
    // known only when dump_file_close has returned 0.
    if (put(&run->ctx, "Eof\n")) {
        return 0;
    }
    const int err = errno != 0 ? errno : EIO;
    file_error(TBS_CMSG_WRITE_FILE, run->ctx.path, err);
    return tbs_errno2status(err);
}

// Runs the passes in two groups. A failure in the first ends the dump at once, without an Eof
// line. A failure in the second is remembered while the other passes still run, so a dump can end
// in Eof and yet return an error: callers must go by the status and not by the last line.
tbs_status_t dump_db(dump_run* run) {
    if (tbs_status_t st = dump_file_open(&run->ctx); st != 0) {
        return st;
    }
    // The order is fixed: dump_build_inode_map needs the VOBs, dump_inodes writes their uuids, and
    // dump_names needs the directories as well.
    for (auto pass : {dump_vobs, dump_build_inode_map, dump_inodes, dump_names, dump_crs}) {
        if (tbs_status_t st = pass(run); st != 0) {
            return st;
        }
    }
    tbs_status_t pass_status = 0;
    for (auto pass : {dump_vns_view, dump_lr_scopes, dump_vns_elements, dump_version_trees}) {
        if (tbs_status_t st = pass(run); st != 0) {
            // A later failure replaces an earlier one, so the last is returned.
            pass_status = st;
            // A part that could not be written, or opened, ends the run:
            // nothing more can go into it.
            if (run->ctx.file == nullptr || std::ferror(run->ctx.file) != 0) {
                return st;
            }
        }
    }
    if (tbs_status_t st = dump_eof(run); st != 0) {
        return st;
    }
    // No record is read after this point; what is left is to bring the last part to disk.
    kxa_db_close_db();
    const tbs_status_t close = dump_file_close(&run->ctx);
    // A failed pass is returned before a failed close, and 0 means that both went well.
    return pass_status != 0 ? pass_status : close;
}
