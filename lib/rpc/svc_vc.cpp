// Stream transports: the listening transport that accepts connections and the
// connection transport that reads calls and writes replies as records.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "lib/ks/sys/sysutl_sock.h"
#include "lib/rpc/svc.h"
#include "lib/rpc/svc_internal.h"
#include "lib/rpc/xdr_rec.h"
#include "lib/nt/ntfile.h"

namespace ks_rpc {

namespace {

// Carries calls and replies over stream sockets as records. The receive operation of a listening
// transport accepts a connection, wraps it in its own transport and registers it. On a connection,
// vc_recv decodes a call and keeps its xid, vc_getargs reads the arguments and vc_reply answers
// under that xid, while read_vc and write_vc move the bytes. Registered connections also stand in
// a list ordered by last receive, from which ks_svc_clean_idle closes idle ones. The registry lock
// comes before that list's lock.
struct listen_data {
    uint32_t sendsize;
    uint32_t recvsize;
    std::atomic<uint32_t> maxrec;
};

// Kept in p1 of a connection; a listener keeps a listen_data there, so conn fits only transports
// known to be connections.
struct conn_data {
    // Becomes KS_XPRT_DIED after a failed read, write or decode; vc_stat reports it.
    int32_t strm_stat;
    uint32_t x_id;
    xdr_stream xdrs;
    char verf_body[KS_MAX_AUTH_BYTES];
    uint32_t sendsize;
    uint32_t recvsize;
    // Record limit of a non-blocking connection, 0 for a blocking one.
    uint32_t maxrec;
    bool nonblock;
    std::atomic<int64_t> last_recv;  // seconds; read by the idle clean-up
    // Place in the use order, under the use lock.
    bool listed;
    svc_xprt* older;
    svc_xprt* newer;
};

// A blocking read that gets no data for this long ends the connection.
constexpr int kReadWaitMs = 35 * 1000;
constexpr int64_t kWriteGiveUpMs = 2000;

int64_t now_seconds() {
    timeval tv{};
    nt_gettimeofday(&tv, nullptr);
    return tv.tv_sec;
}

conn_data* conn(svc_xprt* xprt) { return static_cast<conn_data*>(xprt->p1); }

// The registered connections in order of last receive, the one idle longest
// first: the clean-up finds the idlest without a walk of the registry.
// Taken alone or after the registry lock.
rpc_mutex g_use_lock;
svc_xprt* g_oldest;
svc_xprt* g_newest;

// Does nothing for a connection already out of the list, so the clean-up and vc_destroy may both
// call it. With A, B, C listed, taking out B joins A and C; taking out A makes B the oldest.
void unlist_locked(svc_xprt* xprt) {
    conn_data* cd = conn(xprt);
    if (!cd->listed) return;
    (cd->older != nullptr ? conn(cd->older)->newer : g_oldest) = cd->newer;
    (cd->newer != nullptr ? conn(cd->newer)->older : g_newest) = cd->older;
    cd->older = cd->newer = nullptr;
    cd->listed = false;
}

// The connection must not be listed already, as its links are overwritten.
void append_locked(svc_xprt* xprt) {
    conn_data* cd = conn(xprt);
    cd->older = g_newest;
    cd->newer = nullptr;
    (g_newest != nullptr ? conn(g_newest)->newer : g_oldest) = xprt;
    g_newest = xprt;
    cd->listed = true;
}

// A receive now: the connection becomes the newest of the order, when it is
// in it (registered and not being closed).
void note_receive(svc_xprt* xprt) {
    conn_data* cd = conn(xprt);
    rpc_mutex_guard guard(&g_use_lock);
    cd->last_recv.store(now_seconds(), std::memory_order_relaxed);
    if (!cd->listed || g_newest == xprt) return;
    unlist_locked(xprt);
    append_locked(xprt);
}

// Registers a new connection, as received from now on. In the order first:
// once registered, a worker may serve and destroy it at once.
bool register_conn(svc_xprt* xprt) {
    {
        rpc_mutex_guard guard(&g_use_lock);
        conn(xprt)->last_recv.store(now_seconds(), std::memory_order_relaxed);
        append_locked(xprt);
    }
    // Called without the use lock, because registering takes the registry lock, which comes first
    // in the order.
    if (ks_xprt_register(xprt)) return true;
    rpc_mutex_guard guard(&g_use_lock);
    unlist_locked(xprt);
    return false;
}

// Whether the peer has sent something not read yet, or closed.
bool input_waiting(int sock) {
    pollfd pfd{sock, POLLIN, 0};
    // The zero timeout makes this a look without waiting; poll also reports hang-ups and errors,
    // which count as input.
    return poll(&pfd, 1, 0) > 0;
}

// Sizes through the size rule, from what the socket is.
void transfer_sizes(int sock, uint32_t* sendsize, uint32_t* recvsize) {
    ks_rpc_sockinfo si{};
    // A socket that cannot be identified goes through the size rule with zeros.
    if (!ks_rpc_fd2sockinfo(sock, &si)) si = ks_rpc_sockinfo{0, 0, 0, 0};
    *sendsize = ks_rpc_get_t_size(si.si_af, si.si_proto, static_cast<int>(*sendsize));
    *recvsize = ks_rpc_get_t_size(si.si_af, si.si_proto, static_cast<int>(*recvsize));
}

// An address into a transport's buffer, allocated to fit.
bool store_addr(ks_netbuf* nb, const sockaddr_storage& ss, socklen_t len) {
    // The buffer starts out null with maxlen 0, so realloc allocates it. If that fails, the old
    // buffer still belongs to the transport.
    if (nb->maxlen < len) {
        void* grown = std::realloc(nb->buf, len);
        if (grown == nullptr) return false;
        nb->buf = grown;
        nb->maxlen = len;
    }
    std::memcpy(nb->buf, &ss, len);
    nb->len = len;
    return true;
}

void store_peer(svc_xprt* xprt, const sockaddr_storage& ss) {
    // raddr takes an IPv4 address only; for other families it stays zeroed and rtaddr alone has
    // the peer.
    if (ss.ss_family == AF_INET) {
        std::memcpy(&xprt->raddr, &ss, sizeof xprt->raddr);
        xprt->addrlen = sizeof xprt->raddr;
    }
}

// Leaves out p1, whose type depends on the kind of transport; callers delete it first. Fields not
// yet set are null, so a half-built transport can be freed too.
void free_xprt(svc_xprt* xprt) {
    std::free(xprt->ltaddr.buf);
    std::free(xprt->rtaddr.buf);
    std::free(xprt->netid);
    std::free(xprt->tp);
    std::free(xprt);
}

// ---- Connection I/O ----

int read_vc(void* handle, char* buf, int len) {
    auto* xprt = static_cast<svc_xprt*>(handle);
    conn_data* cd = conn(xprt);
    const int sock = xprt->sock;
    // A non-blocking connection takes what is there without waiting; an empty socket or a signal
    // gives 0 and does not mark the connection dead.
    if (cd->nonblock) {
        const ssize_t n = recv(sock, buf, static_cast<size_t>(len), 0);
        if (n > 0) {
            note_receive(xprt);
            return static_cast<int>(n);
        }
        if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
        cd->strm_stat = KS_XPRT_DIED;
        return -1;
    }
    for (;;) {
        pollfd pfd{sock, POLLIN, 0};
        // After a signal the wait starts again with the full 35 seconds. Running out of time ends
        // the connection just as an error does.
        const int r = poll(&pfd, 1, kReadWaitMs);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            cd->strm_stat = KS_XPRT_DIED;
            return -1;
        }
        break;
    }
    ssize_t n;
    do {
        n = recv(sock, buf, static_cast<size_t>(len), 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        cd->strm_stat = KS_XPRT_DIED;
        return -1;
    }
    note_receive(xprt);
    return static_cast<int>(n);
}

int write_vc(void* handle, char* buf, int len) {
    auto* xprt = static_cast<svc_xprt*>(handle);
    conn_data* cd = conn(xprt);
    const auto start = std::chrono::steady_clock::now();
    for (int left = len; left > 0;) {
        // MSG_NOSIGNAL makes a write to a closed connection return an error instead of raising
        // SIGPIPE, which by default ends the process.
        const ssize_t n = send(xprt->sock, buf, static_cast<size_t>(left), MSG_NOSIGNAL);
        if (n >= 0) {
            // A send may take only part: of 100 bytes, 60 sent leave 40 to go from the new buf.
            buf += n;
            left -= static_cast<int>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (cd->nonblock && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The peer does not read: give it two seconds, then the
            // connection is dead.
            const auto spent =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
            if (spent < kWriteGiveUpMs) {
                pollfd pfd{xprt->sock, POLLOUT, 0};
                // The two seconds count from the start of the whole write: with 500 ms spent, poll
                // waits at most 1500.
                poll(&pfd, 1, static_cast<int>(kWriteGiveUpMs - spent));
                continue;
            }
        }
        cd->strm_stat = KS_XPRT_DIED;
        return -1;
    }
    return len;
}

// ---- Connection operations ----

bool_t vc_recv(svc_xprt* xprt, rpc_msg* msg) {
    conn_data* cd = conn(xprt);
    xdr_stream* xdrs = &cd->xdrs;
    if (cd->nonblock) {
        // Without a whole record there is no call yet, and the connection may go on; what has
        // arrived stays in the stream for the next try.
        if (!ks_xdrrec_getrec(xdrs, &cd->strm_stat, 1)) return 0;
    }
    xdrs->op = XDR_OP_DECODE;
    // Passes over whatever the last call left unread, so decoding begins at a record start.
    if (!cd->nonblock) ks_xdrrec_skiprecord(xdrs);
    if (xdr_ks_callmsg(xdrs, msg)) {
        cd->x_id = msg->xid;
        return 1;
    }
    // After a failed decode the position in the stream cannot be relied on, so the connection is
    // given up.
    cd->strm_stat = KS_XPRT_DIED;
    return 0;
}

int32_t vc_stat(svc_xprt* xprt) {
    conn_data* cd = conn(xprt);
    if (cd->strm_stat == KS_XPRT_DIED) return KS_XPRT_DIED;
    // Input already buffered no longer shows in select, so the caller has to hear that there is
    // more to serve.
    if (!ks_xdrrec_eof(&cd->xdrs)) return KS_XPRT_MOREREQS;
    return KS_XPRT_IDLE;
}

bool_t vc_getargs(svc_xprt* xprt, xdrproc_t proc, void* args) {
    xdr_stream* xdrs = &conn(xprt)->xdrs;
    // Both directions share one stream, and a reply leaves it set to encode.
    xdrs->op = XDR_OP_DECODE;
    return proc(xdrs, args, XDR_NO_LIMIT);
}

bool_t vc_freeargs(svc_xprt*, xdrproc_t proc, void* args) { return xdr_free(proc, args); }

bool_t vc_reply(svc_xprt* xprt, rpc_msg* msg) {
    conn_data* cd = conn(xprt);
    xdr_stream* xdrs = &cd->xdrs;
    xdrs->op = XDR_OP_ENCODE;
    msg->xid = cd->x_id;
    bool_t ok = xdr_ks_replymsg(xdrs, msg);
    // The record is ended even when encoding failed, so the next reply starts a new one. While
    // streaming, vc_reply_finish ends it instead.
    if (xprt->streaming == 0) ok = ks_xdrrec_endofrecord(xdrs, 1) && ok;
    return ok;
}

xdr_stream* vc_reply_stream(svc_xprt* xprt) { return xprt->streaming != 0 ? &conn(xprt)->xdrs : nullptr; }

bool_t vc_reply_finish(svc_xprt* xprt, rpc_msg*) {
    if (xprt->streaming == 0) return 0;
    const bool_t ok = ks_xdrrec_endofrecord(&conn(xprt)->xdrs, 1);
    xprt->streaming = 0;
    return ok;
}

// Leaves the list first, so the clean-up cannot pick it, then the registry, and is freed last. The
// use lock is dropped before xprt_close because the registry lock may not be taken inside it.
void vc_destroy(svc_xprt* xprt) {
    {
        rpc_mutex_guard guard(&g_use_lock);
        unlist_locked(xprt);
    }
    detail::xprt_close(xprt);
    conn_data* cd = conn(xprt);
    xdrs_destroy(&cd->xdrs);
    delete cd;
    free_xprt(xprt);
}

const svc_xprt_ops vc_ops = {vc_recv,         vc_stat,         vc_getargs,  vc_reply,
                             vc_reply_stream, vc_reply_finish, vc_freeargs, vc_destroy};

bool_t vc_control(svc_xprt*, uint32_t, void*) { return 0; }
const svc_xprt_ctl_ops vc_ctl = {vc_control};

// Builds a connection without registering it. On failure it returns null and the socket stays
// open, still the caller's.
svc_xprt* makefd_xprt(int sock, uint32_t sendsize, uint32_t recvsize) {
    auto* xprt = static_cast<svc_xprt*>(std::calloc(1, sizeof(svc_xprt)));
    if (xprt == nullptr) {
        ks_rpc_warnx("svc_vc: ks_makefd_xprt: out of memory");
        return nullptr;
    }
    auto* cd = new (std::nothrow) conn_data{};
    if (cd == nullptr) {
        ks_rpc_warnx("svc_tcp: ks_makefd_xprt: out of memory");
        std::free(xprt);
        return nullptr;
    }
    cd->strm_stat = KS_XPRT_IDLE;
    cd->sendsize = sendsize;
    cd->recvsize = recvsize;
    ks_xdrrec_create(&cd->xdrs, sendsize, recvsize, xprt, read_vc, write_vc);
    // conn_data{} zeroes the stream, so a null ops here means that its creation failed.
    if (cd->xdrs.ops == nullptr) {
        delete cd;
        std::free(xprt);
        return nullptr;
    }
    xprt->sock = sock;
    xprt->port = 0;
    xprt->ops = &vc_ops;
    xprt->ctl = &vc_ctl;
    xprt->p1 = cd;
    xprt->verf.body = cd->verf_body;
    xprt->type = KS_NC_TPI_COTS_ORD;
    ks_rpc_sockinfo si{};
    const char* netid = nullptr;
    if (ks_rpc_fd2sockinfo(sock, &si) && ks_rpc_sockinfo2netid(&si, &netid)) xprt->netid = strdup(netid);
    return xprt;
}

// For a connection that was never registered: unlike vc_destroy, it does not close the socket.
void conn_free(svc_xprt* xprt) {
    conn_data* cd = conn(xprt);
    xdrs_destroy(&cd->xdrs);
    delete cd;
    free_xprt(xprt);
}

// ---- Listening operations ----

listen_data* listener(svc_xprt* xprt) { return static_cast<listen_data*>(xprt->p1); }

// Returns 0 on every path, since accepting a connection yields no call to dispatch.
bool_t rendezvous_request(svc_xprt* xprt, rpc_msg*) {
    listen_data* ld = listener(xprt);
    sockaddr_storage ss{};
    socklen_t len;
    int sock;
    for (;;) {
        len = sizeof ss;
        sock = sysutl_accept(xprt->sock, reinterpret_cast<sockaddr*>(&ss), &len);
        if (sock >= 0) break;
        if (errno != EINTR) return 0;
    }
    svc_xprt* nx = makefd_xprt(sock, ld->sendsize, ld->recvsize);
    if (nx == nullptr) {
        close(sock);
        ks_rpc_warnx("new accepted socket out of fd_set range");
        return 0;
    }
    if (!store_addr(&nx->rtaddr, ss, len)) {
        close(sock);
        conn_free(nx);
        return 0;
    }
    store_peer(nx, ss);
    if (ss.ss_family == AF_INET || ss.ss_family == AF_INET6) {
        const int on = 1;
        // Replies can be small records, which TCP might otherwise hold back until earlier data is
        // acknowledged.
        setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    conn_data* cd = conn(nx);
    cd->sendsize = ld->sendsize;
    cd->recvsize = ld->recvsize;
    cd->maxrec = ld->maxrec.load(std::memory_order_relaxed);
    if (cd->maxrec > 0) {
        sysutl_set_socket_nonblocking(sock, 1);
        // A recvsize of 9000 under a limit of 4096 becomes 4096.
        if (cd->recvsize > cd->maxrec) cd->recvsize = cd->maxrec;
        cd->nonblock = true;
        ks_xdrrec_setnonblock(&cd->xdrs, cd->maxrec);
    }
    if (register_conn(nx)) return 0;
    // A full registry would turn every new client away for as long as idle
    // connections hold it: the connection idle longest, blocking or not,
    // makes room. The set is read under the registry lock the clean-up
    // takes, so a connection a worker has taken since is not in it.
    if (!ks_svc_clean_idle(&ks_svc_fdset, 0, 1) || !register_conn(nx)) vc_destroy(nx);
    return 0;
}

// Ends the dispatch after one accept; select reports the listener again while clients still wait.
int32_t rendezvous_stat(svc_xprt*) { return KS_XPRT_IDLE; }

// rendezvous_request never yields a call, so a listener has no arguments to decode and no reply to
// write.
[[noreturn]] void listen_abort() { std::abort(); }
bool_t rendezvous_getargs(svc_xprt*, xdrproc_t, void*) { listen_abort(); }
bool_t rendezvous_reply(svc_xprt*, rpc_msg*) { listen_abort(); }
xdr_stream* rendezvous_reply_stream(svc_xprt*) { listen_abort(); }

void rendezvous_destroy(svc_xprt* xprt) {
    detail::xprt_close(xprt);
    delete listener(xprt);
    free_xprt(xprt);
}

const svc_xprt_ops rendezvous_ops = {rendezvous_request,      rendezvous_stat,  rendezvous_getargs, rendezvous_reply,
                                     rendezvous_reply_stream, rendezvous_reply, rendezvous_getargs, rendezvous_destroy};

// in points to an int. A new limit holds for connections accepted from then on; existing ones keep
// theirs.
bool_t rendezvous_control(svc_xprt* xprt, uint32_t rq, void* in) {
    listen_data* ld = listener(xprt);
    switch (rq) {
    case KS_SVCGET_CONNMAXREC:
        *static_cast<int*>(in) = static_cast<int>(ld->maxrec.load(std::memory_order_relaxed));
        return 1;
    case KS_SVCSET_CONNMAXREC:
        ld->maxrec.store(static_cast<uint32_t>(*static_cast<int*>(in)), std::memory_order_relaxed);
        return 1;
    default: return 0;
    }
}
const svc_xprt_ctl_ops rendezvous_ctl = {rendezvous_control};

}  // namespace

// Makes the listening transport for sock. On failure the socket is not closed here and stays with
// the caller.
svc_xprt* ks_svc_vc_create(int sock, uint32_t sendsize, uint32_t recvsize) {
    auto* ld = new (std::nothrow) listen_data{};
    auto* xprt = static_cast<svc_xprt*>(std::calloc(1, sizeof(svc_xprt)));
    if (ld == nullptr || xprt == nullptr) {
        ks_rpc_warnx("ks_svc_vc_create: out of memory");
        delete ld;
        std::free(xprt);
        return nullptr;
    }
    transfer_sizes(sock, &sendsize, &recvsize);
    ld->sendsize = sendsize;
    ld->recvsize = recvsize;
    int maxrec = 0;
    ks_rpc_control(KS_RPC_SVC_CONNMAXREC_GET, &maxrec);
    ld->maxrec = static_cast<uint32_t>(maxrec);
    xprt->sock = sock;
    xprt->port = 65535;
    xprt->ops = &rendezvous_ops;
    xprt->ctl = &rendezvous_ctl;
    xprt->p1 = ld;
    xprt->type = KS_NC_TPI_COTS_ORD;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(sock, reinterpret_cast<sockaddr*>(&ss), &len) < 0) {
        ks_rpc_warnx("ks_svc_vc_create: could not retrieve local addr");
        delete ld;
        std::free(xprt);
        return nullptr;
    }
    if (!store_addr(&xprt->ltaddr, ss, len)) {
        ks_rpc_warnx("ks_svc_vc_create: no mem for local addr");
        delete ld;
        std::free(xprt);
        return nullptr;
    }
    // Comes last, because the server loop may use the transport as soon as it is registered.
    if (!ks_xprt_register(xprt)) {
        delete ld;
        free_xprt(xprt);
        return nullptr;
    }
    return xprt;
}

// Wraps a socket that is already connected. nonblock stays false, so its reads block whatever the
// process-wide record limit is.
svc_xprt* ks_svc_fd_create(int sock, uint32_t sendsize, uint32_t recvsize) {
    transfer_sizes(sock, &sendsize, &recvsize);
    svc_xprt* xprt = makefd_xprt(sock, sendsize, recvsize);
    if (xprt == nullptr) return nullptr;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(sock, reinterpret_cast<sockaddr*>(&ss), &len) < 0) {
        ks_rpc_warnx("ks_svc_fd_create: could not retrieve local addr");
        conn_free(xprt);
        return nullptr;
    }
    if (!store_addr(&xprt->ltaddr, ss, len)) {
        ks_rpc_warnx("ks_svc_fd_create: no mem for local addr");
        conn_free(xprt);
        return nullptr;
    }
    // getsockname has changed len to the size of the local address.
    len = sizeof ss;
    if (getpeername(sock, reinterpret_cast<sockaddr*>(&ss), &len) < 0) {
        ks_rpc_warnx("ks_svc_fd_create: could not retrieve remote addr");
        conn_free(xprt);
        return nullptr;
    }
    if (!store_addr(&xprt->rtaddr, ss, len)) {
        ks_rpc_warnx("ks_svc_fd_create: no mem for local addr");
        conn_free(xprt);
        return nullptr;
    }
    store_peer(xprt, ss);
    if (!register_conn(xprt)) {
        ks_rpc_warnx("ks_svc_fd_create: can not register xprt");
        conn_free(xprt);
        return nullptr;
    }
    return xprt;
}

// The operations table tells the kind: a listener's p1 holds no xid.
uint32_t* detail::svc_vc_xid(svc_xprt* xprt) { return xprt->ops == &vc_ops ? &conn(xprt)->x_id : nullptr; }

// Closes idle connections whose sockets are in set, blocking ones only with cleanblock. A timeout
// above 0 takes those idle for longer, a timeout of 0 only the idlest that passes the tests.
// Returns whether one was closed.
bool_t ks_svc_clean_idle(const sock_fd_set* set, int timeout, bool_t cleanblock) {
    std::vector<svc_xprt*> victims;
    {
        rpc_write_guard guard(&detail::svc_registry_lock);
        {
            rpc_mutex_guard list(&g_use_lock);
            const int64_t now = now_seconds();
            // Starts at the longest idle, so the walk can stop at the first one within the
            // timeout: with 30, a connection idle for 30 seconds stays and one idle for 31 may go.
            for (svc_xprt *x = g_oldest, *next; x != nullptr; x = next) {
                conn_data* cd = conn(x);
                // Read now, as unlist_locked clears the links.
                next = cd->newer;
                // The rest received later still.
                if (timeout > 0 && now - cd->last_recv.load(std::memory_order_relaxed) <= timeout) break;
                if (!cleanblock && !cd->nonblock) continue;
                // A socket being served by a worker is out of the registry's set, so its
                // connection is left alone.
                if (!sock_fd_isset(x->sock, set)) continue;
                // A nested loop's caller still answers on it.
                if (detail::svc_is_set_aside_locked(x)) continue;
                // Its call has arrived: closed now, it would be cut.
                if (input_waiting(x->sock)) continue;
                // register_conn lists a connection before registering it, so one found here may
                // not be registered yet.
                if (!detail::svc_is_registered_locked(x)) continue;
                unlist_locked(x);
                // Only collected here, because vc_destroy takes the use lock, which this walk
                // holds.
                victims.push_back(x);
                if (timeout == 0) break;
            }
        }
        for (svc_xprt* x : victims) detail::xprt_unregister_closing_locked(x);
    }
    // Destroyed without the lock: their destroy unregisters (nothing left).
    for (svc_xprt* x : victims) x->ops->destroy(x);
    return victims.empty() ? 0 : 1;
}

}  // namespace ks_rpc
