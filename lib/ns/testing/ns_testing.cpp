#include "lib/ns/testing/ns_testing.h"

#include <atomic>
#include <map>
#include <mutex>
#include <utility>

#include "lib/ns/channel/ns_tavo_test_slots.h"

namespace {

std::mutex g_handlers_mutex;
std::map<uint32_t, KXAgent_TAVO_AbstractOp::maker_t> g_handlers;

// Gives null for a procedure without a test handler, which can also happen when the entry is
// erased after a caller has loaded the slot.
KXAgent_TAVO_AbstractOp::maker_t handler_of(uint32_t procedure) {
    std::lock_guard<std::mutex> hold(g_handlers_mutex);
    auto it = g_handlers.find(procedure);
    return it != g_handlers.end() ? it->second : nullptr;
}

// Changed only before the questions come, as the tests do.
ns_testing::stand_ins g_stand_ins;

// Installs the stand-ins while any is set.
template <class Fn>
Fn exchange_stand_in(Fn ns_testing::stand_ins::*which, Fn fn) {
    Fn previous = std::exchange(g_stand_ins.*which, std::move(fn));
    // Clearing one member keeps the struct published while another is still set; the pointer goes
    // null only when all six are empty.
    const bool any = g_stand_ins.metadata || g_stand_ins.lookup_obj || g_stand_ins.bindroot ||
                     g_stand_ins.readdir_obj || g_stand_ins.invalidated || g_stand_ins.forget_waits;
    ns_metadata_test_slots::installed.store(any ? &g_stand_ins : nullptr, std::memory_order_release);
    return previous;
}

}  // namespace

namespace ns_testing {

void set_handler_for_test(uint32_t procedure, KXAgent_TAVO_AbstractOp::maker_t maker) {
    std::lock_guard<std::mutex> hold(g_handlers_mutex);
    if (maker != nullptr)
        g_handlers[procedure] = maker;
    else
        g_handlers.erase(procedure);
    ns_tavo_test_slots::handler.store(g_handlers.empty() ? nullptr : handler_of, std::memory_order_release);
}

metadata_fn set_metadata_for_test(metadata_fn fn) { return exchange_stand_in(&stand_ins::metadata, std::move(fn)); }

lookup_obj_fn set_lookup_obj_for_test(lookup_obj_fn fn) {
    return exchange_stand_in(&stand_ins::lookup_obj, std::move(fn));
}

bindroot_fn set_bindroot_for_test(bindroot_fn fn) { return exchange_stand_in(&stand_ins::bindroot, std::move(fn)); }

readdir_obj_fn set_readdir_obj_for_test(readdir_obj_fn fn) {
    return exchange_stand_in(&stand_ins::readdir_obj, std::move(fn));
}

invalidated_fn set_invalidated_for_test(invalidated_fn fn) {
    return exchange_stand_in(&stand_ins::invalidated, std::move(fn));
}

forget_waits_fn set_forget_waits_for_test(forget_waits_fn fn) {
    return exchange_stand_in(&stand_ins::forget_waits, std::move(fn));
}

}  // namespace ns_testing
