/*
 * Compares two file-status records member by member, with the four times going through same_time,
 * and answers true only when all of them agree.
 */
#include "lib/tbs/test/fstat_util.h"

#include <cstring>

namespace {

bool same_time(const tbs_timeval_t& a, const tbs_timeval_t& b) {
    return a.tv_sec == b.tv_sec && a.tv_usec == b.tv_usec;
}

}  // namespace

bool fstat_db_same(const tbs_fstat_db_t& a, const tbs_fstat_db_t& b) {
    // The SIDs are compared as raw bytes, so equality needs their whole storage to match.
    return a.type == b.type && a.mode == b.mode && a.nlink == b.nlink && a.spare == b.spare &&
           std::memcmp(&a.usid, &b.usid, sizeof a.usid) == 0 && std::memcmp(&a.gsid, &b.gsid, sizeof a.gsid) == 0 &&
           a.size == b.size && a.ino == b.ino && same_time(a.xtime, b.xtime) && same_time(a.atime, b.atime) &&
           same_time(a.mtime, b.mtime) && same_time(a.ctime, b.ctime);
}
