// Fuzzes what the server does with a call before dispatching it: the call
// message decoded from a datagram, then the check of its credentials (flavour
// 1, 127 or as the call says) into a request's credential area. The first
// byte picks the flavour the body is checked as; the rest is the call. A
// call that passes is cracked into its caller's credentials.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lib/ks/cred/credutl_client.h"
#include "lib/rpc/svc.h"
#include "lib/rpc/svc_auth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const int32_t kFlavours[] = {-1, KS_AUTH_UNIX, KS_AUTH_NTSID, KS_AUTH_NTSID};
    const int32_t forced = kFlavours[data[0] % 4];
    svc_xprt xprt{};
    char verf_body[KS_MAX_AUTH_BYTES];
    xprt.verf.body = verf_body;
    alignas(8) static char area[2 * KS_MAX_AUTH_BYTES + KS_RQCRED_SIZE];
    std::memset(area, 0, sizeof area);
    rpc_msg msg{};
    msg.call.cred.body = area;
    msg.call.verf.body = area + KS_MAX_AUTH_BYTES;
    xdr_stream x;
    xdrmem_create(&x, const_cast<uint8_t*>(data + 1), static_cast<uint32_t>(size - 1), XDR_OP_DECODE);
    if (!xdr_ks_callmsg(&x, &msg)) return 0;
    if (forced >= 0) msg.call.cred.flavor = forced;
    rpc_request r{};
    r.xprt = &xprt;
    r.clntcred = area + 2 * KS_MAX_AUTH_BYTES;
    if (_ks_authenticate(&r, &msg) == KS_AUTH_OK) {
        credutl_client_t client{CREDUTL_AUTH_FAMILY_ONC, &r};
        int sid_valid = 0, string_valid = 0;
        credutl_sid_credentials_t creds;
        credutl_string_credentials_t strings{};
        char domain[CREDUTL_NAME_BUF_SIZE], host[CREDUTL_NAME_BUF_SIZE];
        credutl_crack_client(&client, &sid_valid, &string_valid, &creds, &strings, sizeof domain, domain, sizeof host,
                             host);
    }
    // The same body through the flavour-127 routine on its own; free mode
    // releases what a decode, whole or failed, left behind.
    ks_authntsid_parms p{};
    xdrmem_create(&x, msg.call.cred.body, msg.call.cred.length, XDR_OP_DECODE);
    xdr_ks_authntsid_parms(&x, &p);
    xdr_free(xdr_proc<xdr_ks_authntsid_parms>, &p);
    return 0;
}
