// Test machinery of the name space: handlers in place of the procedure
// table's and answers in place of the view database's. Linked by tests and
// fuzz targets only; no program can call these.
#pragma once

#include <cstdint>
#include <utility>

#include "lib/ns/channel/ns_tavo_abstract_op.h"
#include "lib/ns/metadata/ns_metadata_test_slots.h"

namespace ns_testing {

// Serves procedure with maker instead of the procedure table (null removes
// it); set before any request arrives.
void set_handler_for_test(uint32_t procedure, KXAgent_TAVO_AbstractOp::maker_t maker);

// Answers KXAgent_Metadata::metadata, lookup_obj, bindroot and readdir_obj in
// place of the view database (an empty function: the view database again);
// each returns the previous one.
using stand_ins = ns_metadata_test_slots::stand_ins;
using metadata_fn = decltype(stand_ins::metadata);
using lookup_obj_fn = decltype(stand_ins::lookup_obj);
using bindroot_fn = decltype(stand_ins::bindroot);
using readdir_obj_fn = decltype(stand_ins::readdir_obj);
metadata_fn set_metadata_for_test(metadata_fn fn);
lookup_obj_fn set_lookup_obj_for_test(lookup_obj_fn fn);
bindroot_fn set_bindroot_for_test(bindroot_fn fn);
readdir_obj_fn set_readdir_obj_for_test(readdir_obj_fn fn);
// Runs fn each time an update listener's invalidation of an object and its
// name, or the view's invalidation (three nulls), has gone out (empty:
// nothing); returns the previous one.
using invalidated_fn = decltype(stand_ins::invalidated);
invalidated_fn set_invalidated_for_test(invalidated_fn fn);
// Runs fn each time a forget of the view database is about to wait for the
// read of a directory it changes (empty: nothing); returns the previous one.
using forget_waits_fn = decltype(stand_ins::forget_waits);
forget_waits_fn set_forget_waits_for_test(forget_waits_fn fn);

// fn runs at each invalidation (as set_invalidated_for_test) while this lives.
class AtInvalidation {
public:
    explicit AtInvalidation(invalidated_fn fn) { set_invalidated_for_test(std::move(fn)); }
    ~AtInvalidation() { set_invalidated_for_test(nullptr); }
    AtInvalidation(const AtInvalidation&) = delete;
    AtInvalidation& operator=(const AtInvalidation&) = delete;
};

// fn runs each time a forget waits for a directory read (as
// set_forget_waits_for_test) while this lives.
class AtForgetWait {
public:
    explicit AtForgetWait(forget_waits_fn fn) { set_forget_waits_for_test(std::move(fn)); }
    ~AtForgetWait() { set_forget_waits_for_test(nullptr); }
    AtForgetWait(const AtForgetWait&) = delete;
    AtForgetWait& operator=(const AtForgetWait&) = delete;
};

}  // namespace ns_testing
