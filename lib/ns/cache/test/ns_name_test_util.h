// Test set-up of the name cache and the directory-read cache against a view
// database: the VOB root, a directory "d" holding the file "f.c", the name
// space installed, and the metadata layer's VOB look-ups, directory reads and
// root binding answered from the stored versions while counting the calls.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "lib/agentcore/kxagent_view.h"
#include "lib/kxadb/test/kxa_vns_test_util.h"
#include "lib/ns/metadata/ns_metadata.h"
#include "lib/ns/cache/ns_obj.h"
#include "lib/ns/cache/ns_vob.h"
#include "lib/ns/testing/ns_testing.h"
#include "lib/tavo/xdr_view.h"

namespace ns_testing {

class NameDb : public kxa_vns_testing::VnsDb {
protected:
    void SetUp() override;
    void TearDown() override;

    // The object of dbid with one reference (fails the test otherwise).
    obj_entry* located(uint32_t dbid);
    // The element node of the version node.
    uint32_t elem_of(uint32_t ver);
    // A view-private file named name in dir; its dbid.
    uint32_t create_file(obj_entry* dir, const char* name, uint32_t oid_number);
    // An object of the alternative kind named name in dir, standing for the
    // version numbered version; its dbid.
    uint32_t create_alternative(obj_entry* dir, const char* name, uint32_t version);

    // One record of a directory read.
    struct Dirent {
        uint32_t fileid;
        uint32_t cookie;
        uint32_t flags;  // ns_readdir_ext: flags with the state bits
        uint32_t rule;
        std::string name;
    };
    static std::vector<Dirent> parse(const char* buffer, uint32_t bytes);
    static std::vector<Dirent> parse_ext(const char* buffer, uint32_t bytes);
    static std::vector<std::string> names(const std::vector<Dirent>& list);

    tvthread_lock_guard* hold_ = nullptr;
    view_vob* vob = nullptr;
    uint32_t root = 0, dir = 0, file = 0;
    int lookup_calls = 0;
    int readdir_calls = 0;
    int bindroot_calls = 0;
    // Names the look-up reports checked out.
    std::set<std::string> checked_out;

private:
    std::unique_ptr<KXAgent_View> view_;  // gives the view's generation
    ns_testing::lookup_obj_fn prev_lookup_;
    ns_testing::readdir_obj_fn prev_readdir_;
    ns_testing::bindroot_fn prev_bindroot_;
};

}  // namespace ns_testing
