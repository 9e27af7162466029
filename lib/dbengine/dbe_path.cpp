// Directory lists and the working directory. The separator is '/'; a drive
// prefix is plain text here, so ':' has no meaning of its own.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/dbengine/dbe_int.h"

// Elements count from 0 and a non-empty one always ends in '/': for "a;b/", n = 0 gives "a/", n =
// 1 gives "b/" and n = 2 gives an empty string. An empty element also comes back empty, so the
// result alone does not tell it from the end of the list.
std::string dbe_list_element(const std::string& list, int n) {
    size_t start = 0;
    for (int i = 0; i < n; ++i) {
        const size_t semi = list.find(';', start);
        if (semi == std::string::npos) {
            return {};
        }
        start = semi + 1;
    }
    const size_t end = list.find(';', start);
    std::string el = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!el.empty() && el.back() != '/') {
        el += '/';
    }
    return el;
}

// Joins the strings as they are, adding no separator, and changes *path even when the result is
// too long. A second call would prepend the directory again.
int dbe_apply_wdir(const db_task_ctx* ctx, std::string* path) {
    if (!ctx->dbwdir.empty()) {
        *path = ctx->dbwdir + *path;
    }
    return path->size() > size_t(DBE_PATH_LEN) ? DB_E_NAME_TOO_LONG : DB_OKAY;
}

int dbe_strip_wdir(const db_task_ctx* ctx, const std::string& path, std::string* out) {
    if (ctx->dbwdir.empty()) {
        if (path.size() > size_t(DBE_PATH_LEN) + 1) {
            return db_err(DB_E_NAME_TOO_LONG, 351);
        }
        *out = path;
        return DB_OKAY;
    }
    // A plain text prefix test: with "/w/", "/w/a.db" becomes "a.db". A path shorter than the
    // directory fails it too.
    if (path.compare(0, ctx->dbwdir.size(), ctx->dbwdir) != 0) {
        db_err(DB_E_SYSTEM, 351, "%s is outside the working directory %s", path.c_str(), ctx->dbwdir.c_str());
        // abort need not flush stdio buffers, so pending output is pushed out first.
        std::fflush(nullptr);
        std::abort();
    }
    *out = path.substr(ctx->dbwdir.size());
    return DB_OKAY;
}
