/*
 * Holds the installed view in one atomic pointer, so threads look it up without a lock; get_view
 * asserts that one is there.
 */
#include "agent/core/kxagent_view_handler.h"

#include <atomic>

#include "lib/ks/thread/pfm.h"

namespace {
std::atomic<KXAgent_View*> g_view{nullptr};
}  // namespace

void KXAgent_View_Handler::set_view(KXAgent_View* view) { g_view.store(view); }

KXAgent_View* KXAgent_View_Handler::get_view()
{
    KXAgent_View* view = g_view.load();
    PFM_ASSERT(view != nullptr);
    return view;
}

KXAgent_View* KXAgent_View_Handler::find_view() { return g_view.load(); }
