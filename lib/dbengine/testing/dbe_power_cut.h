// The files as a power cut at one moment finds them, built from the record of
// dbe_mem_io (tests only): per file what the syncs made durable and the writes
// and truncations since its last sync, any subset of which may have reached
// the disk, some of them torn at 4 KiB boundaries.
//
// A sync that failed (sync_failed) lets go of the file's writes since its
// last good sync: they never reach the disk unless written again, and a
// later sync makes durable only what was written after it (dbe_write_back:
// a write makes dirty again the whole 4 KiB page it falls in, or only its own
// bytes). With names_need_dir_sync, a create, rename or removal counts only
// once its directory is synced, and one a failed directory sync let go of
// never does.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "lib/dbengine/testing/dbe_test_io.h"

class dbe_power_cut {
public:
    using event = dbe_mem_io::event;
    using files = std::map<std::string, std::vector<uint8_t>>;

    static constexpr int64_t kBlock = 4096;

    // start: the files, all of them durable.
    explicit dbe_power_cut(const files& start, bool names_need_dir_sync = false,
                           int64_t redirty_unit = dbe_write_back::kPage);
    dbe_power_cut(const dbe_power_cut&) = delete;
    dbe_power_cut& operator=(const dbe_power_cut&) = delete;

    // The next event of the record; e must outlive this object.
    void apply(const event& e);

    // Writes and truncations not yet synced, and name changes not yet durable.
    size_t pending() const;
    size_t pending_names() const { return names_need_dir_sync_ ? pending_names_.size() : 0; }

    // An image: each pending write or truncation is kept with probability
    // keep_pct (0: only what is durable, 100: everything); a kept write that
    // spans 4 KiB blocks is torn (only some of its blocks reach the disk)
    // with probability torn_pct (*torn counts them). Each name change not yet
    // durable is kept with probability name_pct.
    files image(std::mt19937* rng, int keep_pct, int torn_pct, int* torn, int name_pct = 100) const;

private:
    struct file {
        std::vector<uint8_t> dur, cur;
        std::vector<const event*> pending;
        dbe_write_back wb;
    };
    // A create, remove or rename of a file (id) not yet durable.
    struct name_change {
        event::kind_t kind;
        std::string path, to;
        int id;

        void apply(std::map<std::string, int>* names) const;
    };

    file* find(const std::string& path);

    const bool names_need_dir_sync_;
    const int64_t redirty_unit_;
    std::vector<file> files_;
    std::map<std::string, int> paths_, durable_paths_;
    std::vector<name_change> pending_names_;
    // Pages a write made dirty again after a failed sync, as writes of what
    // the cache then held.
    std::deque<event> again_;
};
