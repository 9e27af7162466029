/*
 * Replays recorded file events into a model of cache and disk, then draws random disk images from
 * it. apply moves each file between cur (what the cache holds), dur (what is on disk) and pending
 * (what may or may not have got there); names are kept apart from contents and lead to files by
 * id. image starts from the durable state and adds a random part of the pending names and writes
 * in their recorded order. It changes nothing in the model, so many images can be drawn between
 * two events.
 */
#include "lib/dbengine/testing/dbe_power_cut.h"

#include <algorithm>
#include <utility>

namespace {

std::string directory_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

void put(std::vector<uint8_t>* b, int64_t offset, const uint8_t* bytes, size_t size) {
    if (b->size() < size_t(offset) + size) {
        b->resize(size_t(offset) + size, 0);
    }
    std::copy(bytes, bytes + size, b->begin() + offset);
}

}  // namespace

// A rename takes effect only if the old name still leads to the same file in this map. If the
// create of "a" was not kept but its rename to "b" was, neither name appears.
void dbe_power_cut::name_change::apply(std::map<std::string, int>* names) const {
    if (kind == event::create) {
        (*names)[path] = id;
    } else if (kind == event::remove) {
        names->erase(path);
    } else if (auto it = names->find(path); it != names->end() && it->second == id) {
        names->erase(it);
        (*names)[to] = id;
    }
}

dbe_power_cut::dbe_power_cut(const files& start, bool names_need_dir_sync, int64_t redirty_unit)
    : names_need_dir_sync_(names_need_dir_sync), redirty_unit_(redirty_unit) {
    for (const auto& [path, bytes] : start) {
        const int id = int(files_.size());
        files_.push_back({bytes, bytes, {}, dbe_write_back(redirty_unit)});
        paths_[path] = id;
    }
    durable_paths_ = paths_;
}

dbe_power_cut::file* dbe_power_cut::find(const std::string& path) {
    auto it = paths_.find(path);
    return it == paths_.end() ? nullptr : &files_[size_t(it->second)];
}

void dbe_power_cut::apply(const event& e) {
    switch (e.kind) {
    case event::create:
        paths_[e.path] = int(files_.size());
        pending_names_.push_back({e.kind, e.path, {}, int(files_.size())});
        files_.push_back({{}, {}, {}, dbe_write_back(redirty_unit_)});
        break;
    case event::write:
        if (file* f = find(e.path)) {
            put(&f->cur, e.offset, e.bytes.data(), e.bytes.size());
            f->pending.push_back(&e);
            std::vector<dbe_write_back::range> again;
            f->wb.written(e.offset, int64_t(e.bytes.size()), &again);
            // Lost ranges run to the end of a page, the file may not: with 5000 bytes, a range
            // 4096 to 8192 is clipped to 4096 to 5000.
            for (const auto& [first, last] : again) {
                const int64_t end = std::min(last, int64_t(f->cur.size()));
                if (first < end) {
                    // again_ is a deque because pending keeps pointers into it: push_back on a
                    // deque leaves references to its elements valid, where a vector could move
                    // them.
                    again_.push_back({event::write, e.path, first, {}, {}});
                    again_.back().bytes.assign(f->cur.begin() + first, f->cur.begin() + end);
                    f->pending.push_back(&again_.back());
                }
            }
        }
        break;
    case event::truncate:
        if (file* f = find(e.path)) {
            f->cur.resize(size_t(e.offset));
            f->wb.truncated(e.offset);
            f->pending.push_back(&e);
        }
        break;
    case event::sync:
        if (file* f = find(e.path)) {
            f->dur = f->wb.synced(f->cur, f->dur);
            f->pending.clear();
        }
        break;
    case event::sync_failed:
        if (file* f = find(e.path)) {
            // cur keeps the lost bytes, as the cache would, so a later write to the page can bring
            // them back from there.
            f->wb.sync_failed();
            f->pending.clear();
        }
        break;
    case event::remove:
        // Only the name goes. The entry in files_ stays, since ids are indexes into it and
        // durable_paths_ may still lead to this one.
        paths_.erase(e.path);
        pending_names_.push_back({e.kind, e.path, {}, -1});
        break;
    case event::rename:
        if (auto it = paths_.find(e.path); it != paths_.end()) {
            const int id = it->second;
            paths_.erase(it);
            paths_[e.to] = id;
            pending_names_.push_back({e.kind, e.path, e.to, id});
        }
        break;
    case event::dir_sync:
    case event::dir_sync_failed:
        std::erase_if(pending_names_, [&](const name_change& c) {
            // A rename between two directories is settled by a sync of either one.
            if (directory_of(c.path) != e.path && directory_of(c.to) != e.path) {
                return false;
            }
            if (e.kind == event::dir_sync) {
                c.apply(&durable_paths_);
            }
            return true;
        });
        break;
    }
}

size_t dbe_power_cut::pending() const {
    size_t n = 0;
    for (const auto& [path, id] : paths_) {
        n += files_[size_t(id)].pending.size();
    }
    return n;
}

dbe_power_cut::files dbe_power_cut::image(std::mt19937* rng, int keep_pct, int torn_pct, int* torn,
                                          int name_pct) const {
    std::map<std::string, int> names = paths_;
    if (names_need_dir_sync_) {
        names = durable_paths_;
        for (const name_change& c : pending_names_) {
            if (int(rng->operator()() % 100) < name_pct) {
                c.apply(&names);
            }
        }
    }
    files out;
    for (const auto& [path, id] : names) {
        const file& f = files_[size_t(id)];
        std::vector<uint8_t> b = f.dur;
        for (const event* e : f.pending) {
            // The draw is 0 to 99, so keep_pct 0 skips every event and 100 skips none.
            if (int(rng->operator()() % 100) >= keep_pct) {
                continue;
            }
            if (e->kind == event::truncate) {
                b.resize(size_t(e->offset));
                continue;
            }
            const int64_t end = e->offset + int64_t(e->bytes.size());
            // Compares the blocks of the first and last byte: 200 bytes at 4000 touch blocks 0 and
            // 1 and can be torn, 4096 bytes at 0 stay within block 0 and cannot.
            const bool spans = e->offset / kBlock != (end - 1) / kBlock;
            if (!spans || int(rng->operator()() % 100) >= torn_pct) {
                put(&b, e->offset, e->bytes.data(), e->bytes.size());
                continue;
            }
            ++*torn;
            for (int64_t at = e->offset; at < end;) {
                const int64_t stop = std::min(end, (at / kBlock + 1) * kBlock);
                // A coin per block: the write above splits into 4000 to 4096 and 4096 to 4200.
                // Both or neither may land, and it still counts as torn.
                if (rng->operator()() % 2 == 0) {
                    put(&b, at, e->bytes.data() + (at - e->offset), size_t(stop - at));
                }
                at = stop;
            }
        }
        out[path] = std::move(b);
    }
    return out;
}
