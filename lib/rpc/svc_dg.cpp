// The datagram transport with its duplicate-request cache.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/rpc/rpc_thread.h"
#include "lib/rpc/svc.h"
#include "lib/rpc/svc_internal.h"
#include "lib/rpc/xdr_rec.h"

namespace ks_rpc {

namespace {

// Shortest datagram that can hold a call header.
constexpr ssize_t kMinCall = 16;

// One reply already sent, reachable both through next in its xid chain and through one fifo slot.
// The node owns addr.buf and reply; reply was once the transport's I/O buffer, so it can serve as
// one again.
struct cache_node {
    uint32_t xid;
    uint32_t proc;
    uint32_t vers;
    uint32_t prog;
    ks_netbuf addr;
    char* reply;
    uint32_t replylen;
    cache_node* next;
};

// The fifo decides which node goes next, while the table only finds nodes by xid. With size 100
// there are 400 chains for at most 100 nodes. The last three fields carry a call from cache_get to
// cache_set.
struct dup_cache {
    uint32_t size;
    cache_node** table;  // size * 4 chains, by xid
    cache_node** fifo;   // size entries in insertion order
    uint32_t nextvictim;
    uint32_t prog;  // of the last call looked up
    uint32_t vers;
    uint32_t proc;
};

// State behind p2. The xid is kept from dg_recv to dg_reply, and verf_body is the storage that the
// transport's verf.body points to, so it goes when this record is freed.
struct dg_data {
    uint32_t iosz;
    uint32_t xid;
    xdr_stream xdrs;
    char verf_body[KS_MAX_AUTH_BYTES];
    dup_cache* cache;
};

// One lock for the caches of all datagram transports. It is held while a cached reply is sent, so
// that cache_set cannot hand that buffer out meanwhile.
rpc_mutex g_dg_cache_lock;

dg_data* dg(svc_xprt* xprt) { return static_cast<dg_data*>(xprt->p2); }
// cache_set replaces p1, so a pointer taken from here must not be kept across a reply.
char* iobuf(svc_xprt* xprt) { return static_cast<char*>(xprt->p1); }

void cache_warn(const char* what) { ks_rpc_warnx("cache_set: %s", what); }

// For size 100, xid 1234 falls in chain 1234 % 400 = 34. The size must not be 0, which
// svc_enablecache ensures.
uint32_t chain_of(const dup_cache* uc, uint32_t xid) { return xid % (uc->size * 4); }

// A cached reply to the same call from the same sender; the caller holds the
// cache lock. A miss records the call for the next store.
cache_node* cache_get(svc_xprt* xprt, const rpc_msg* msg) {
    dup_cache* uc = dg(xprt)->cache;
    for (cache_node* e = uc->table[chain_of(uc, msg->xid)]; e != nullptr; e = e->next) {
        // The xid alone is not enough: two clients may pick the same one. The raw address bytes
        // are compared too, so the same host calling from another port misses.
        if (e->xid == msg->xid && e->proc == msg->call.proc && e->vers == msg->call.vers && e->prog == msg->call.prog &&
            e->addr.len == xprt->rtaddr.len && std::memcmp(e->addr.buf, xprt->rtaddr.buf, e->addr.len) == 0) {
            return e;
        }
    }
    uc->prog = msg->call.prog;
    uc->vers = msg->call.vers;
    uc->proc = msg->call.proc;
    return nullptr;
}

// Keeps the reply just sent (the transport's buffer) and gives the transport
// another buffer: the oldest entry's, or a new one.
void cache_set(svc_xprt* xprt, uint32_t replylen) {
    dg_data* su = dg(xprt);
    dup_cache* uc = su->cache;
    rpc_mutex_guard guard(&g_dg_cache_lock);
    // A slot is null until the ring has gone round once: with size 3, replies one to three make
    // new nodes and the fourth reuses slot 0.
    cache_node* victim = uc->fifo[uc->nextvictim];
    char* newbuf;
    if (victim != nullptr) {
        // The chain follows from the victim's old xid, so the unlinking must come before the node
        // takes the new one. Walking the links themselves lets the head of the chain be removed
        // like any other node.
        cache_node** link = &uc->table[chain_of(uc, victim->xid)];
        while (*link != nullptr && *link != victim) link = &(*link)->next;
        if (*link == nullptr) {
            cache_warn("victim not found");
            return;
        }
        *link = victim->next;
        // Reply buffers all hold iosz bytes, so the evicted one fits as the next I/O buffer.
        newbuf = victim->reply;
    } else {
        victim = static_cast<cache_node*>(std::calloc(1, sizeof(cache_node)));
        if (victim == nullptr) {
            cache_warn("victim alloc failed");
            return;
        }
        newbuf = static_cast<char*>(std::malloc(su->iosz));
        if (newbuf == nullptr) {
            cache_warn("could not allocate new rpc buffer");
            std::free(victim);
            return;
        }
    }
    if (victim->addr.maxlen < xprt->rtaddr.len) {
        // A fresh node has a null buf and maxlen 0, for which realloc acts as malloc.
        void* grown = std::realloc(victim->addr.buf, xprt->rtaddr.len);
        if (grown == nullptr) {
            // Nothing is stored; the buffer stays with the entry that goes.
            uc->fifo[uc->nextvictim] = nullptr;
            // The victim is off its chain and out of its slot by now, so nothing points to it. The
            // transport keeps its own buffer, as p1 has not changed yet.
            std::free(victim->addr.buf);
            std::free(newbuf);
            std::free(victim);
            return;
        }
        victim->addr.buf = grown;
        victim->addr.maxlen = xprt->rtaddr.len;
    }
    std::memcpy(victim->addr.buf, xprt->rtaddr.buf, xprt->rtaddr.len);
    victim->addr.len = xprt->rtaddr.len;
    victim->xid = su->xid;
    victim->prog = uc->prog;
    victim->vers = uc->vers;
    victim->proc = uc->proc;
    // The reply is not copied: the node takes over the buffer it was encoded in, and p1 gets
    // newbuf below, so each buffer keeps a single owner.
    victim->reply = iobuf(xprt);
    victim->replylen = replylen;
    const uint32_t loc = chain_of(uc, victim->xid);
    victim->next = uc->table[loc];
    uc->table[loc] = victim;
    uc->fifo[uc->nextvictim] = victim;
    uc->nextvictim = (uc->nextvictim + 1) % uc->size;
    xprt->p1 = newbuf;
    // The stream still points into the buffer that now belongs to the cache, so it is moved to the
    // new one.
    xdrmem_create(&su->xdrs, newbuf, su->iosz, XDR_OP_ENCODE);
}

// Nodes are freed through the fifo, since a stored node has exactly one slot there; the chains
// hold the same nodes and are not walked. The transport's current buffer is not among them.
void cache_free(dup_cache* uc) {
    if (uc == nullptr) return;
    for (uint32_t i = 0; uc->fifo != nullptr && i < uc->size; ++i) {
        if (cache_node* e = uc->fifo[i]) {
            std::free(e->addr.buf);
            std::free(e->reply);
            std::free(e);
        }
    }
    std::free(uc->fifo);
    std::free(uc->table);
    std::free(uc);
}

// A partial send counts as a failure, and dg_reply then caches nothing.
bool send_to_caller(svc_xprt* xprt, const char* bytes, uint32_t len) {
    const ssize_t n =
        sendto(xprt->sock, bytes, len, 0, static_cast<const sockaddr*>(xprt->rtaddr.buf), xprt->rtaddr.len);
    return n == static_cast<ssize_t>(len);
}

// Returns 1 only for a newly decoded call that should be dispatched. A duplicate found in the
// cache is answered here and returns 0, so its procedure does not run again.
bool_t dg_recv(svc_xprt* xprt, rpc_msg* msg) {
    dg_data* su = dg(xprt);
    sockaddr_storage ss{};
    socklen_t alen;
    ssize_t n;
    do {
        // recvfrom overwrites alen with the sender's address length, so each retry has to restore
        // the full room.
        alen = sizeof ss;
        n = recvfrom(xprt->sock, iobuf(xprt), su->iosz, 0, reinterpret_cast<sockaddr*>(&ss), &alen);
    } while (n < 0 && errno == EINTR);
    // Also catches a failed receive, since -1 is below 16 in this signed comparison.
    if (n < kMinCall) return 0;
    if (xprt->rtaddr.maxlen < alen) {
        void* grown = std::realloc(xprt->rtaddr.buf, alen);
        if (grown == nullptr) return 0;
        xprt->rtaddr.buf = grown;
        xprt->rtaddr.maxlen = alen;
    }
    // The sender must be recorded before the cache lookup, which compares it, and before any send,
    // which goes to it.
    std::memcpy(xprt->rtaddr.buf, &ss, alen);
    xprt->rtaddr.len = alen;
    if (ss.ss_family == AF_INET) {
        std::memcpy(&xprt->raddr, &ss, sizeof xprt->raddr);
        xprt->addrlen = sizeof xprt->raddr;
    }
    // Decode from what arrived only, not from what an earlier datagram or
    // reply left in the rest of the buffer.
    xdrmem_create(&su->xdrs, iobuf(xprt), static_cast<uint32_t>(n), XDR_OP_DECODE);
    if (!xdr_ks_callmsg(&su->xdrs, msg)) return 0;
    // dg_reply puts this xid into the reply, and cache_set files the reply under it.
    su->xid = msg->xid;
    if (su->cache != nullptr) {
        rpc_mutex_guard guard(&g_dg_cache_lock);
        if (cache_node* hit = cache_get(xprt, msg)) {
            send_to_caller(xprt, hit->reply, hit->replylen);
            return 0;
        }
    }
    return 1;
}

// A datagram carries one call, which dg_recv has taken whole, so no further call waits in the
// buffer.
int32_t dg_stat(svc_xprt*) { return KS_XPRT_IDLE; }

// Goes on decoding where the call header ended. It must run before dg_reply, which encodes over
// the same buffer.
bool_t dg_getargs(svc_xprt* xprt, xdrproc_t proc, void* args) { return proc(&dg(xprt)->xdrs, args, XDR_NO_LIMIT); }

bool_t dg_freeargs(svc_xprt*, xdrproc_t proc, void* args) { return xdr_free(proc, args); }

// Encodes, sends, then caches, in that order: cache_set gives the buffer away, so the bytes must
// have gone out first.
bool_t dg_reply(svc_xprt* xprt, rpc_msg* msg) {
    dg_data* su = dg(xprt);
    xdrmem_create(&su->xdrs, iobuf(xprt), su->iosz, XDR_OP_ENCODE);
    msg->xid = su->xid;
    if (!xdr_ks_replymsg(&su->xdrs, msg)) return 0;
    const uint32_t slen = xdrs_getpos(&su->xdrs);
    if (!send_to_caller(xprt, iobuf(xprt), slen)) return 0;
    if (su->cache != nullptr) cache_set(xprt, slen);
    return 1;
}

// Streamed replies do not exist for datagrams; calling either entry below ends the process.
[[noreturn]] void dg_abort() { std::abort(); }
xdr_stream* dg_reply_stream(svc_xprt*) { dg_abort(); }
bool_t dg_reply_finish(svc_xprt*, rpc_msg*) { dg_abort(); }

// Also used on a transport whose creation failed late: fields not yet set are null from calloc,
// which free accepts. The stream lives inside su, so it is destroyed before su is freed.
void dg_destroy(svc_xprt* xprt) {
    detail::xprt_close(xprt);
    dg_data* su = dg(xprt);
    xdrs_destroy(&su->xdrs);
    cache_free(su->cache);
    std::free(su);
    std::free(xprt->p1);
    std::free(xprt->ltaddr.buf);
    std::free(xprt->rtaddr.buf);
    std::free(xprt->netid);
    std::free(xprt->tp);
    std::free(xprt);
}

// The address of this table also marks a transport as a datagram one, which svc_enablecache tests.
const svc_xprt_ops dg_ops = {dg_recv,         dg_stat,         dg_getargs,  dg_reply,
                             dg_reply_stream, dg_reply_finish, dg_freeargs, dg_destroy};

bool_t dg_control(svc_xprt*, uint32_t, void*) { return 0; }
const svc_xprt_ctl_ops dg_ctl = {dg_control};

}  // namespace

// On failure the result is null and sock stays open for the caller to close.
svc_xprt* ks_svc_dg_create(int sock, uint32_t sendsize, uint32_t recvsize) {
    ks_rpc_sockinfo si{};
    if (!ks_rpc_fd2sockinfo(sock, &si)) {
        ks_rpc_warnx("ks_svc_dg_create: %s", "could not get transport information");
        return nullptr;
    }
    sendsize = ks_rpc_get_t_size(si.si_af, si.si_proto, static_cast<int>(sendsize));
    recvsize = ks_rpc_get_t_size(si.si_af, si.si_proto, static_cast<int>(recvsize));
    if (sendsize == 0 || recvsize == 0) {
        ks_rpc_warnx("ks_svc_dg_create: %s", " transport does not support data transfer");
        return nullptr;
    }
    auto* xprt = static_cast<svc_xprt*>(std::calloc(1, sizeof(svc_xprt)));
    auto* su = static_cast<dg_data*>(std::calloc(1, sizeof(dg_data)));
    // One buffer serves both directions, so it takes the larger size, rounded up to XDR's 4-byte
    // unit: 8800 and 9001 give 9004.
    const uint32_t iosz = ((sendsize > recvsize ? sendsize : recvsize) + 3) & ~3u;
    char* buf = static_cast<char*>(std::malloc(iosz));
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    void* local = nullptr;
    if (xprt != nullptr && su != nullptr && buf != nullptr &&
        getsockname(sock, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
        local = std::malloc(len);
    }
    // Still null if an allocation or getsockname failed, so this one test covers them all.
    if (local == nullptr) {
        ks_rpc_warnx("ks_svc_dg_create: %s", "out of memory");
        std::free(xprt);
        std::free(su);
        std::free(buf);
        return nullptr;
    }
    std::memcpy(local, &ss, len);
    xprt->ltaddr = ks_netbuf{len, len, local};
    su->iosz = iosz;
    xdrmem_create(&su->xdrs, buf, iosz, XDR_OP_DECODE);
    xprt->sock = sock;
    xprt->ops = &dg_ops;
    xprt->ctl = &dg_ctl;
    xprt->p1 = buf;
    xprt->p2 = su;
    xprt->verf.body = su->verf_body;
    xprt->type = KS_NC_TPI_CLTS;
    const char* netid = nullptr;
    if (ks_rpc_sockinfo2netid(&si, &netid)) xprt->netid = strdup(netid);
    if (!ks_xprt_register(xprt)) {
        xprt->sock = -1;  // the caller's socket stays open
        dg_destroy(xprt);
        return nullptr;
    }
    return xprt;
}

bool_t svc_enablecache(svc_xprt* xprt, uint32_t size) {
    // Without this test, p2 of another kind of transport would be read as dg_data.
    if (xprt->ops != &dg_ops) return 0;
    dg_data* su = dg(xprt);
    rpc_mutex_guard guard(&g_dg_cache_lock);
    if (su->cache != nullptr) {
        ks_rpc_warnx("svc_enablecache: %s %s", "cache already enabled", " ");
        return 0;
    }
    // The chains are xid modulo size * 4: a size of 0 (or one whose chain
    // count overflows) has none.
    if (size == 0 || size > UINT32_MAX / 4) {
        ks_rpc_warnx("svc_enablecache: %s %s", "could not allocate cache ", " ");
        return 0;
    }
    auto* uc = static_cast<dup_cache*>(std::calloc(1, sizeof(dup_cache)));
    if (uc == nullptr) {
        ks_rpc_warnx("svc_enablecache: %s %s", "could not allocate cache ", " ");
        return 0;
    }
    uc->size = size;
    // The product is formed in size_t, and calloc leaves the chains empty.
    uc->table = static_cast<cache_node**>(std::calloc(size_t{size} * 4, sizeof(cache_node*)));
    if (uc->table == nullptr) {
        ks_rpc_warnx("svc_enablecache: %s %s", "could not allocate cache ", "data");
        std::free(uc);
        return 0;
    }
    uc->fifo = static_cast<cache_node**>(std::calloc(size, sizeof(cache_node*)));
    if (uc->fifo == nullptr) {
        ks_rpc_warnx("svc_enablecache: %s %s", "could not allocate cache ", "fifo");
        std::free(uc->table);
        std::free(uc);
        return 0;
    }
    // Attached only when complete, so a failure above leaves the transport working without a
    // cache.
    su->cache = uc;
    return 1;
}

}  // namespace ks_rpc
