// Images a power cut could leave (dbe_power_cut.h), opened and judged against
// the models of a seeded workload (dbe_workload_util.h): shared by the
// power-loss tests.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/dbengine/test/dbe_workload_util.h"

namespace dbe_power {

// The seeded workload of the power-loss tests: six transactions, the second
// creating many entries, the fourth rewriting them all.
dbe_workload::config workload();

// What one image gave.
enum class verdict { sound, open_failed, damaged, lost_acknowledged, foreign_content };

const char* verdict_name(verdict v);

using files = std::map<std::string, std::vector<uint8_t>>;

// Opens each image with an option word in a fresh set of in-memory files
// (automatic recovery runs), checks and dumps it. The engine makes the same
// of the same files: an image met before is judged from what its first open
// found instead of being opened again.
class image_judge {
public:
    // The verdict for an image that must hold one of the models lo..hi of
    // dumps; *detail says why when it is not sound.
    verdict judge(const files& image, int option_word, const std::vector<std::string>& dumps, int lo, int hi,
                  std::string* detail);
    // Images judged, and those among them that were opened.
    long judged() const { return judged_; }
    long opened() const { return long(seen_.size()); }

private:
    struct found {
        int open_rc = 0;
        std::string problems, content;
    };

    std::unordered_map<uint64_t, found> seen_;
    long judged_ = 0;
};

}  // namespace dbe_power
