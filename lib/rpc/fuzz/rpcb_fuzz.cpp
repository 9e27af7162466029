// Fuzzes what a client decodes from rpcbind and from servers: the registration
// list, the address list, a network buffer, an indirect call's result, a reply
// mapped to a client status, and a universal address. The first byte picks
// the decoder; the rest is its input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/rpc/clnt.h"
#include "lib/rpc/rpcb_clnt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t which = data[0] % 6;
    // A buffer of its own, aligned as a receive buffer is.
    std::vector<uint32_t> room((size - 1 + 3) / 4 + 1);
    std::memcpy(room.data(), data + 1, size - 1);
    const uint32_t len = static_cast<uint32_t>(size - 1);
    xdr_stream x;
    xdrmem_create(&x, room.data(), len, XDR_OP_DECODE);
    switch (which) {
    case 0: {
        ks_rpcblist* list = nullptr;
        xdr_ks_rpcblist_ptr(&x, &list);
        xdr_free(xdr_proc<xdr_ks_rpcblist_ptr>, &list);
        break;
    }
    case 1: {
        ks_rpcb_entry_list* list = nullptr;
        xdr_ks_rpcb_entry_list_ptr(&x, &list);
        xdr_free(xdr_proc<xdr_ks_rpcb_entry_list_ptr>, &list);
        break;
    }
    case 2: {
        // Into a caller's buffer, then into one the decode allocates.
        char small[16];
        ks_netbuf nb{sizeof small, 0, small};
        xdr_ks_netbuf(&x, &nb);
        xdrmem_create(&x, room.data(), len, XDR_OP_DECODE);
        ks_netbuf grown{};
        if (xdr_ks_netbuf(&x, &grown) && grown.len > grown.maxlen) std::abort();
        std::free(grown.buf);
        break;
    }
    case 3: {
        char* result = nullptr;
        ks_rpcb_rmtcallres res{nullptr, 0, &result, xdr_proc<xdr_wrapstring>};
        xdr_ks_rpcb_rmtcallres(&x, &res);
        xdr_free(xdr_proc<xdr_ks_rpcb_rmtcallres>, &res);
        break;
    }
    case 4: {
        char* result = nullptr;
        char verf[KS_MAX_AUTH_BYTES];
        rpc_msg msg{};
        msg.reply.accepted.verf.body = verf;
        msg.reply.accepted.results.where = &result;
        msg.reply.accepted.results.proc = xdr_proc<xdr_wrapstring>;
        if (xdr_ks_replymsg(&x, &msg)) {
            ks_rpc_err err{};
            ks_seterr_reply(&msg, &err);
        }
        xdr_free(xdr_proc<xdr_wrapstring>, &result);
        break;
    }
    default: {
        const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
        for (const char* netid : {"tcp", "udp6"}) {
            ks_netbuf_free(ks_uaddr2taddr(ks_getnetconfigent(netid), text.c_str()));
        }
        break;
    }
    }
    return 0;
}
