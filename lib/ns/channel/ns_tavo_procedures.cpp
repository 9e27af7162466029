// The procedure table: which handler serves which procedure of the view
// protocol.
#include <atomic>
#include <new>

#include "lib/agentcore/kxagent_trace.h"
#include "lib/ns/channel/ns_tavo_abstract_op.h"
#include "lib/ns/channel/ns_tavo_test_slots.h"
#include "lib/ns/ops/ns_tavo_change_ops.h"
#include "lib/ns/ops/ns_tavo_dir_ops.h"
#include "lib/ns/ops/ns_tavo_lookup_ops.h"

namespace {

// Each instantiation is a plain function whose address fits maker_t, so the table can hold
// constructors as constants. The nothrow form turns a failed allocation into null, which
// handle_tavo_ipc answers with VIEW_RPC_SYSTEM_ERR.
template <class Handler>
KXAgent_TAVO_AbstractOp* make(uint32_t procedure, xdr_stream* decode, xdr_stream* encode) {
    return new (std::nothrow) Handler(procedure, decode, encode);
}

struct procedure_entry {
    uint32_t procedure;
    KXAgent_TAVO_AbstractOp::maker_t maker;
};

// The procedures served (lib/tavo/view_proc.h); any other number is an
// unknown procedure.
constexpr procedure_entry k_procedures[] = {
    {VIEW_PROC_NULL, make<KXAgent_TAVO_NULL>},
    // Look-up, attributes and roots.
    {VIEW_PROC_ROOT, make<KXAgent_TAVO_Root>},
    {VIEW_PROC_REVALIDATE, make<KXAgent_TAVO_Revalidate>},
    {VIEW_PROC_LOOKUP, make<KXAgent_TAVO_Lookup>},
    {VIEW_PROC_GETATTR, make<KXAgent_TAVO_Getattr>},
    {VIEW_PROC_SETATTR, make<KXAgent_TAVO_Setattr>},
    // Directories, links, paths, cleartext, invalidations.
    {VIEW_PROC_READDIR, make<KXAgent_TAVO_Readdir>},
    {VIEW_PROC_GETCLEARTEXT, make<KXAgent_TAVO_Getcleartext>},
    {VIEW_PROC_READDIR_EXT, make<KXAgent_TAVO_Readdir_Ext>},
    {VIEW_PROC_GPATH, make<KXAgent_TAVO_Gpath>},
    {VIEW_PROC_INVALIDATE, make<KXAgent_TAVO_Invalidate>},
    {VIEW_PROC_READLINK, make<KXAgent_TAVO_Readlink>},
    // Changes to view-private objects.
    {VIEW_PROC_CREATE, make<KXAgent_TAVO_Create>},
    {VIEW_PROC_REMOVE, make<KXAgent_TAVO_Remove>},
    {VIEW_PROC_MKDIR, make<KXAgent_TAVO_Mkdir>},
    {VIEW_PROC_RMDIR, make<KXAgent_TAVO_Rmdir>},
    {VIEW_PROC_RENAME, make<KXAgent_TAVO_Rename>},
    {VIEW_PROC_LINK, make<KXAgent_TAVO_Link>},
    {VIEW_PROC_SYMLINK, make<KXAgent_TAVO_Symlink>},
    {VIEW_PROC_CHANGE_MTYPE, make<KXAgent_TAVO_Change_Mtype>},
    {VIEW_PROC_CHANGE_OID, make<KXAgent_TAVO_Change_oid>},
};

// Asks the test slot first, then searches the table from the top. Null means that neither serves
// the number; the choice of a substitute is left to create_tavo_request_handler.
KXAgent_TAVO_AbstractOp::maker_t find_maker(uint32_t procedure) {
    // The slot is loaded once into a local, so the pointer tested is the pointer called even if
    // another thread changes the slot meanwhile. A null maker from it falls through to the table,
    // so a test can replace one procedure and leave the others alone.
    if (const ns_tavo_test_slots::handler_fn test = ns_tavo_test_slots::handler.load(std::memory_order_acquire)) {
        if (KXAgent_TAVO_AbstractOp::maker_t maker = test(procedure)) return maker;
    }
    for (const procedure_entry& entry : k_procedures)
        if (entry.procedure == procedure) return entry.maker;
    return nullptr;
}

}  // namespace

// Constant initialization gives the slot its null before any dynamic initializer runs, so no
// start-up order can expose an unset pointer.
constinit std::atomic<ns_tavo_test_slots::handler_fn> ns_tavo_test_slots::handler{nullptr};

KXAgent_TAVO_AbstractOp* KXAgent_TAVO_AbstractOp::create_tavo_request_handler(uint32_t procedure, xdr_stream* decode,
                                                                              xdr_stream* encode) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_TAVO_AbstractOp", "create_tavo_request_handler");
    trace.print(4, "Rpc  = %d", static_cast<int>(procedure));
    maker_t maker = find_maker(procedure);
    if (maker == nullptr) {
        trace.print(4, "Unknown or NYI request %d", static_cast<int>(procedure));
        // With this substitute maker is never null below, so a null handler can only mean a failed
        // allocation, and an unknown number still gets its RPC status 3.
        maker = make<KXAgent_TAVO_Unsupported>;
    }
    // The handler keeps both stream pointers, so the streams must outlive it; the caller deletes
    // it.
    KXAgent_TAVO_AbstractOp* handler = maker(procedure, decode, encode);
    if (handler == nullptr) trace.print(4, "Request handler could not be created");
    return handler;
}
