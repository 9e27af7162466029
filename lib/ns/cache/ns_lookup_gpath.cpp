// An object's path in the view and, for versions reached through
// history-mode names, its version-extended part: the parent walk of the
// name cache, falling back to the history-mode names where it ends.
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "lib/agentcore/kxagent_trace.h"
#include "lib/ks/thread/imsg_seam.h"
#include "lib/kxadb/kxa_db_lookup.h"
#include "lib/ns/cache/ns_lookup.h"
#include "lib/ns/cache/ns_msg.h"

namespace {

// History-mode steps of one walk at most: no path has more components.
constexpr int k_max_steps = 1024;

bool is_element(const obj_entry* obj) { return obj->mtype == VOB_MTYPE_DIR_ELEM || obj->mtype == VOB_MTYPE_FILE_ELEM; }

// The dbid that identifies a history-mode directory's element: the
// directory itself for elements, its element for versions.
uint32_t element_dbid(obj_entry* dir) { return is_element(dir) ? dir->dbid : obj_2elem(dir)->dbid; }

// The history-mode entry naming obj whose directory was not visited yet.
name_entry* hm_parent(obj_entry* obj, const std::vector<uint32_t>& visited) {
    for (name_entry* nep = obj->parent_list; nep != nullptr; nep = nep->ver_next) {
        if ((nep->state & (VIEW_NAME_STATE_HM | VIEW_NAME_STATE_FROM_VIEW)) !=
                (VIEW_NAME_STATE_HM | VIEW_NAME_STATE_FROM_VIEW) ||
            (nep->state & VIEW_NAME_STATE_HM_SKIP) != 0) {
            continue;
        }
        if (std::find(visited.begin(), visited.end(), element_dbid(nep->dir)) == visited.end()) {
            return nep;
        }
    }
    return nullptr;
}

// path = "/" + the parent path of obj; 0, 1013 or the walk's status.
tbs_status_t parent_path(obj_entry* obj, size_t len, char* path) {
    if (len < 2) {
        return TBS_ST_ENAMETOOLONG;
    }
    tbs_status_t st = 0;
    name_entry* nep = lookup_parent(obj, path + 1, len - 1, 1, &st);
    if (nep == nullptr && st == TBS_ST_DIR_NOT_SELECTED) {
        nep = lookup_parent(obj, path + 1, len - 1, 0, &st);
    }
    if (nep == nullptr) {
        return st != 0 ? st : TBS_ST_DIR_NOT_SELECTED;
    }
    lookup_nep_free(nep);
    path[0] = '/';
    return 0;
}

}  // namespace

tbs_status_t lookup_gpath(obj_entry* obj, int hm, size_t len, char* path, size_t ext_len, char* ext_path) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "ns_lookup", "lookup_gpath");
    if (len == 0 || ext_len == 0) {
        return 0;
    }
    if (hm != 0) {
        return TBS_ST_VIEW_UNKNOWN_ERR;
    }
    path[0] = '\0';
    ext_path[0] = '\0';
    tbs_status_t st = 0;
    switch (obj->mtype) {
    case VOB_MTYPE_DIR_ELEM:
    case VOB_MTYPE_DIR_VERSION:
    case VOB_MTYPE_FILE_ELEM:
    case VOB_MTYPE_FILE_VERSION:
    case VOB_MTYPE_SLINK:
    case VOB_MTYPE_FILE_VERSION_2:
    case VOB_MTYPE_ALTERNATIVE: {
        // The extended part grows leftwards from the end of ext_path.
        size_t ext_start = ext_len - 1;
        ext_path[ext_start] = '\0';
        std::vector<uint32_t> visited;
        std::vector<std::pair<obj_entry*, size_t>> backtrack;
        obj_entry* cur = obj;
        st = TBS_ST_DIR_NOT_SELECTED;
        for (int step = 0; step < k_max_steps; ++step) {
            st = parent_path(cur, len, path);
            if (st == 0) {
                // A version's path ends in its element's name and the
                // first component of its extended part.
                const char* ext = ext_path + ext_start;
                if (*ext != '\0') {
                    size_t n = 1 + std::strcspn(ext + 1, "/\\");
                    size_t used = std::strlen(path);
                    if (used + n + 1 > len) {
                        st = TBS_ST_ENAMETOOLONG;
                        break;
                    }
                    std::memcpy(path + used, ext, n);
                    path[used + n] = '\0';
                }
                break;
            }
            if (st != TBS_ST_DIR_NOT_SELECTED) {
                break;
            }
            name_entry* nep = hm_parent(cur, visited);
            if (nep != nullptr) {
                const size_t n = std::strlen(nep->name);
                if (n + 1 > ext_start) {
                    st = TBS_ST_ENAMETOOLONG;
                    break;
                }
                if (is_element(cur)) {
                    backtrack.emplace_back(cur, ext_start);
                }
                ext_start -= n + 1;
                ext_path[ext_start] = '/';
                std::memcpy(ext_path + ext_start + 1, nep->name, n);
                cur = nep->dir;
                continue;
            }
            if (is_element(cur)) {
                visited.push_back(cur->dbid);
            }
            if (backtrack.empty()) {
                break;
            }
            cur = backtrack.back().first;
            ext_start = backtrack.back().second;
            backtrack.pop_back();
        }
        if (st == 0) {
            std::memmove(ext_path, ext_path + ext_start, ext_len - ext_start);
        } else {
            path[0] = '\0';
            ext_path[0] = '\0';
        }
        break;
    }
    case VOB_MTYPE_VOB_KIND_9: st = TBS_ST_NOT_FOUND; break;
    default:
        if (!obj_mtype_view_private(obj->mtype)) {
            st = TBS_ST_NOT_FOUND;
            break;
        }
        st = parent_path(obj, len, path);
        if (st == TBS_ST_DIR_NOT_SELECTED) {
            st = TBS_ST_NOT_FOUND;
        }
        break;
    }
    if (st != 0 && st != TBS_ST_ENAMETOOLONG) {
        imsg_print(IMSG_KIND_ERROR, _ns_ns_msg_table_adr(), NS_MSG_GPATH, obj_2str(obj), tbs_strerror(st));
    }
    return st;
}
