/*
 * Keeps replacement makers in a locked map and publishes maker_of through the overrides pointer
 * only while that map has entries.
 */
#include "agent/testing/agent_testing.h"

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "agent/kxagent_abstract_op_test_slots.h"

namespace {

std::mutex g_makers_mutex;
// The elements whose maker differs from the table's.
std::map<std::string, KXAgent_AbstractOp::maker_t, std::less<>> g_makers;

// True with a null *maker is still an override; false leaves *maker untouched.
bool maker_of(std::string_view name, KXAgent_AbstractOp::maker_t* maker) {
    std::lock_guard<std::mutex> hold(g_makers_mutex);
    auto it = g_makers.find(name);
    if (it == g_makers.end()) return false;
    *maker = it->second;
    return true;
}

}  // namespace

namespace agent_testing {

KXAgent_AbstractOp::maker_t set_maker_for_test(std::string_view name, KXAgent_AbstractOp::maker_t maker) {
    KXAgent_AbstractOp::maker_t table = nullptr;
    if (!kxagent_abstract_op_test_slots::table_maker(name, &table)) return nullptr;
    std::lock_guard<std::mutex> hold(g_makers_mutex);
    auto it = g_makers.find(name);
    const KXAgent_AbstractOp::maker_t previous = it != g_makers.end() ? it->second : table;
    // Setting the table's own maker drops the entry, so passing back the returned value undoes a
    // change.
    if (maker != table)
        g_makers.insert_or_assign(std::string(name), maker);
    else if (it != g_makers.end())
        g_makers.erase(it);
    // Stored while the mutex is held, so concurrent setters cannot leave the pointer out of step
    // with the map.
    kxagent_abstract_op_test_slots::overrides.store(g_makers.empty() ? nullptr : maker_of, std::memory_order_release);
    return previous;
}

}  // namespace agent_testing
