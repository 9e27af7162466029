#include "platform/testing/platform_testing.h"

#include <memory>
#include <mutex>
#include <utility>

#include "platform/token_int.h"

void event_set_fault_hook_for_test(event_fault_hook_t hook) { platform_test_slots::event_fault.store(hook); }

void filesec_set_fault_hook_for_test(filesec_fault_hook_t hook) { platform_test_slots::filesec_fault.store(hook); }

void nss_set_first_buffer_for_test(size_t size) {
    platform_test_slots::nss_first_buffer.store(size, std::memory_order_relaxed);
}

void token_inject_for_test(const token_spec_t* spec) {
    using namespace token_int;
    TokenPtr token;
    if (spec != nullptr) {
        token = std::make_shared<TokenRecord>();
        token->user = sid_bytes(spec->user);
        token->primary_group = sid_bytes(spec->primary_group);
        for (DWORD i = 0; i < spec->group_count; ++i)
            token->groups.push_back({sid_bytes(spec->groups[i].Sid), spec->groups[i].Attributes});
        token->privileges.assign(spec->privileges, spec->privileges + spec->privilege_count);
        token->authentication_id = spec->authentication_id;
        token->token_id = new_luid();
        token->modified_id = token->token_id;
    }
    std::lock_guard<std::mutex> guard(g_process_mu);
    g_process_token = std::move(token);
}
