// The lock-manager client: the connection, the registration and the message
// framing. Everything here runs on the engine's caller, one call at a time.
#include "lib/dbengine/dbe_lm.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/dbengine/dbe_bytes.h"
#include "lib/dbengine/dbe_int.h"
#include "lib/ks/sys/ks_product.h"
#include "lib/nt/ntfile.h"
#include "lib/nt/ntsysutl.h"
#include "platform/filemap.h"

namespace {

// Process-wide client state: one socket for the process.
struct lm_client {
    int fd = -1;
    int tasks = 0;           // tasks registered over the socket
    uint32_t last_kind = 0;  // kind of the last message recorded while not connected
    bool handler_saved = false;
    struct sigaction saved_pipe {};
};

lm_client g_lm;

bool lockmgr_used() { return dbe_task()->use_lockmgr; }

void put_header(uint8_t* msg, size_t size, uint32_t kind, uint32_t user) {
    dbe_put_u32(msg, uint32_t(size - 4));
    dbe_put_u32(msg + 4, 0);
    dbe_put_u32(msg + 8, kind);
    dbe_put_u32(msg + 12, user);
}

void close_socket() {
    if (g_lm.fd >= 0) {
        ::close(g_lm.fd);
        g_lm.fd = -1;
    }
}

// Socket sends raise SIGPIPE when the lock manager has gone; the process must
// not die of it. Sends carry MSG_NOSIGNAL as well, so this matters only to
// code that writes to the socket some other way.
void ignore_sigpipe() {
    if (g_lm.handler_saved || dbe_tasks().size() > 1) {
        return;
    }
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    if (sigaction(SIGPIPE, &ign, &g_lm.saved_pipe) == 0) {
        g_lm.handler_saved = true;
    }
}

void restore_sigpipe() {
    if (g_lm.handler_saved) {
        sigaction(SIGPIPE, &g_lm.saved_pipe, nullptr);
        g_lm.handler_saved = false;
    }
}

// The stream is out of step or gone: every task registered over it is lost.
void broken() {
    close_socket();
    restore_sigpipe();
    g_lm.tasks = 0;
}

// Sends all bytes; a short send is noted and the rest sent. 0 or -917.
int send_all(const uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t k = ::send(g_lm.fd, p, n, MSG_NOSIGNAL);
        if (k < 0) {
            if (errno == EINTR) {
                continue;
            }
            return DB_E_NETWORK;
        }
        if (size_t(k) < n) {
            db_note(544, 0, "*** recdb error %d from send()", errno);
        }
        p += k;
        n -= size_t(k);
    }
    return DB_OKAY;
}

// Reads exactly n bytes; a read of 0 bytes or an error ends it. 0 or -917.
int recv_all(uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t k = ::recv(g_lm.fd, p, n, 0);
        if (k < 0 && errno == EINTR) {
            continue;
        }
        if (k <= 0) {
            db_note(547, 0, "*** recdb error %d from recv()", k == 0 ? 0 : errno);
            return DB_E_NETWORK;
        }
        p += k;
        n -= size_t(k);
    }
    return DB_OKAY;
}

// Reads one answer, waiting at most wait seconds for it to begin (0: no
// limit). 0; -1 a failed wait; -2 the wait ran out; -917.
int read_answer(int wait, size_t* count, uint8_t* answer, size_t size) {
    if (wait > 0) {
        struct pollfd p = {g_lm.fd, POLLIN, 0};
        for (;;) {
            const int rc = ::poll(&p, 1, wait * 1000);
            if (rc < 0 && errno == EINTR) {
                continue;
            }
            if (rc < 0) {
                db_note(545, 0, "select error: %d %d", rc, errno);
                return -1;
            }
            if (rc == 0) {
                db_note(546, 1, "warning: lmsgrcv select timed out.");
                return -2;
            }
            break;
        }
    }
    uint8_t len[4];
    if (int rc = recv_all(len, sizeof len); rc != DB_OKAY) {
        return rc;
    }
    const uint32_t n = dbe_get_u32(len);
    if (n > size) {
        // The stream cannot be followed past an answer we cannot hold.
        db_note(547, 0, "*** recdb error %d from recv()", EMSGSIZE);
        return DB_E_NETWORK;
    }
    if (int rc = recv_all(answer, n); rc != DB_OKAY) {
        return rc;
    }
    *count = n;
    return DB_OKAY;
}

// The published address, read from the lock manager's section. 0 or -920.
int read_address(const std::string& name, uint8_t addr[LM_ADDR_SIZE]) {
    const std::string path = lm_section_path(name);
    if (path.empty()) {
        db_note(540, 0, "*** recdb error %d from OpenFileMapping() of %s", int(ERROR_INVALID_NAME), name.c_str());
        return DB_E_NO_LOCKMGR;
    }
    HANDLE h = OpenFileMappingA(FILE_MAP_READ, 0, path.c_str());
    if (h == nullptr) {
        db_note(540, 0, "*** recdb error %d from OpenFileMapping() of %s", int(GetLastError()), path.c_str());
        return DB_E_NO_LOCKMGR;
    }
    void* view = MapViewOfFile(h, FILE_MAP_READ, 0, 0, LM_ADDR_SIZE);
    if (view == nullptr) {
        db_note(541, 0, "*** recdb error %d from MapViewOfFile() of %s", int(GetLastError()), path.c_str());
        CloseHandle(h);
        return DB_E_NO_LOCKMGR;
    }
    std::memcpy(addr, view, LM_ADDR_SIZE);
    UnmapViewOfFile(view);
    CloseHandle(h);
    return DB_OKAY;
}

// The published address as the socket's family must give it: an IPv4 address
// over an IPv6 socket becomes its v4-mapped form (and back). false when the
// family cannot reach it.
bool address_for(const uint8_t raw[LM_ADDR_SIZE], int family, sockaddr_storage* out, socklen_t* len) {
    sockaddr_storage pub{};
    std::memcpy(&pub, raw, LM_ADDR_SIZE);
    std::memset(out, 0, sizeof *out);
    if (pub.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&pub);
        if (family == AF_INET) {
            std::memcpy(out, v4, sizeof *v4);
            *len = sizeof(sockaddr_in);
            return true;
        }
        auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = v4->sin_port;
        v6->sin6_addr.s6_addr[10] = 0xFF;
        v6->sin6_addr.s6_addr[11] = 0xFF;
        std::memcpy(&v6->sin6_addr.s6_addr[12], &v4->sin_addr, 4);
        *len = sizeof(sockaddr_in6);
        return true;
    }
    if (pub.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&pub);
        if (family == AF_INET6) {
            std::memcpy(out, v6, sizeof *v6);
            *len = sizeof(sockaddr_in6);
            return true;
        }
        if (!IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
            return false;
        }
        auto* v4 = reinterpret_cast<sockaddr_in*>(out);
        v4->sin_family = AF_INET;
        v4->sin_port = v6->sin6_port;
        std::memcpy(&v4->sin_addr, &v6->sin6_addr.s6_addr[12], 4);
        *len = sizeof(sockaddr_in);
        return true;
    }
    return false;
}

// A new stream socket of the first family TORV_IP_VERSION allows. -1 when
// none can be made.
int open_socket(int* family) {
    int families[2];
    const int n = lm_socket_families(std::getenv("TORV_IP_VERSION"), families);
    for (int i = 0; i < n; ++i) {
        const int fd = ::socket(families[i], SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0) {
            if (families[i] == AF_INET6) {
                // The lock manager may publish an IPv4 address (v4-mapped).
                int off = 0;
                setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
            }
            *family = families[i];
            return fd;
        }
    }
    return -1;
}

// Connects a new socket to the published address, in at most 10 attempts a
// second apart. 0 with g_lm.fd set, or -920.
int connect_lockmgr(const uint8_t raw[LM_ADDR_SIZE]) {
    for (int attempt = 0; attempt < LM_CONNECT_TRIES; ++attempt) {
        int family = 0;
        const int fd = open_socket(&family);
        if (fd < 0) {
            db_note(670, 0, "Unable to open socket on any interface\n");
            return DB_E_NO_LOCKMGR;
        }
        if (family != AF_INET && family != AF_INET6) {
            db_note(671, 0, "Error determining socket family\n");
            ::close(fd);
            return DB_E_NO_LOCKMGR;
        }
        sockaddr_storage sa;
        socklen_t len = 0;
        if (!address_for(raw, family, &sa, &len)) {
            // No later attempt could reach it either.
            db_note(543, 0, "*** recdb error %d from connect()", EAFNOSUPPORT);
            ::close(fd);
            return DB_E_NO_LOCKMGR;
        }
        // A connect that is interrupted goes on in the background: asking
        // again reports it in progress until it is made.
        int rc = -1;
        for (int k = 0; k < LM_INPROGRESS_TRIES; ++k) {
            rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), len);
            if (rc == 0 || (k > 0 && errno == EISCONN)) {
                rc = 0;
                break;
            }
            if (errno != EINTR && errno != EINPROGRESS && errno != EALREADY) {
                break;
            }
            struct pollfd p = {fd, POLLOUT, 0};
            ::poll(&p, 1, 10);
        }
        if (rc == 0) {
            g_lm.fd = fd;
            return DB_OKAY;
        }
        db_note(543, 0, "*** recdb error %d from connect()", errno);
        ::close(fd);
        if (attempt + 1 < LM_CONNECT_TRIES) {
            nt_sleep(1);
        }
    }
    return DB_E_NO_LOCKMGR;
}

}  // namespace

int lm_decode_reply(const uint8_t* answer, size_t count, size_t entry_words, lm_reply* out) {
    *out = lm_reply{};
    if (answer == nullptr || count < size_t(LM_ANSWER_HEADER) || entry_words == 0) {
        return DB_E_LOCKMGR_SYNC;
    }
    out->kind = dbe_get_u32(answer);
    out->status = dbe_get_i32(answer + 4);
    out->word1 = dbe_get_u32(answer + 8);
    const size_t rest = count - LM_ANSWER_HEADER;
    const uint8_t* body = answer + LM_ANSWER_HEADER;
    if (out->status == LM_RECOVER) {
        const auto* s = reinterpret_cast<const char*>(body);
        const size_t n = strnlen(s, std::min(rest, size_t(LM_LOGNAME_MAX)));
        if (n == 0 || n >= rest || n > size_t(LM_PATH_MAX)) {
            return DB_E_LOCKMGR_SYNC;
        }
        out->log.assign(s, n);
        return DB_OKAY;
    }
    const uint32_t n = dbe_get_u32(answer + 12);
    if (n > rest / (4 * entry_words)) {
        return DB_E_LOCKMGR_SYNC;
    }
    out->entries.resize(size_t(n) * entry_words);
    for (size_t i = 0; i < out->entries.size(); ++i) {
        out->entries[i] = dbe_get_u32(body + 4 * i);
    }
    return DB_OKAY;
}

std::string lm_section_path(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos || name.size() > 200) {
        return {};
    }
    // Global names are supported here (nt_is_terminal_services); both forms of
    // the section's name stand for the one file below the host-data
    // directory, where the machine-wide shared memory lives.
    const std::string leaf = "lockmgr_" + name;
    char buf[KS_PATH_BUF_SIZE];
    return ks_hostdata_dir(buf, "cache", leaf.c_str());
}

int lm_socket_families(const char* ip_version, int families[2]) {
    const std::string v = ip_version != nullptr ? ip_version : "";
    if (v == "4") {
        families[0] = AF_INET;
        return 1;
    }
    if (v == "6") {
        families[0] = AF_INET6;
        return 1;
    }
    families[0] = AF_INET6;
    families[1] = AF_INET;
    return 2;
}

int lm_connect(const char* userid, const char* name, int* user) {
    *user = 0;
    if (!lockmgr_used()) {
        return DB_OKAY;
    }
    // The socket library needs no start-up here.
    uint8_t raw[LM_ADDR_SIZE];
    if (int rc = read_address(name != nullptr ? name : "", raw); rc != DB_OKAY) {
        return rc;
    }
    const db_task_ctx* ctx = dbe_task();
    uint8_t msg[LM_REGISTER_SIZE] = {};
    const size_t idlen = userid != nullptr ? std::min(std::strlen(userid), size_t(LM_USERID_SIZE - 1)) : 0;
    if (idlen > 0) {
        std::memcpy(msg + LM_HEADER, userid, idlen);
    }
    dbe_put_u32(msg + 96, ctx->taf.id[0]);
    dbe_put_u32(msg + 100, ctx->taf.id[1]);
    dbe_put_u32(msg + 104, ctx->taf.time);
    put_header(msg, sizeof msg, LM_REGISTER, uint32_t(::getpid()));

    // One connection serves every task of the process.
    for (int round = 0; round < LM_CONNECT_TRIES; ++round) {
        if (g_lm.fd < 0) {
            if (int rc = connect_lockmgr(raw); rc != DB_OKAY) {
                return rc;
            }
            int on = 1;
            setsockopt(g_lm.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            ignore_sigpipe();
        }
        if (send_all(msg, sizeof msg) != DB_OKAY) {
            broken();
            return DB_E_NETWORK;
        }
        uint8_t answer[8];
        size_t count = 0;
        const int rc = read_answer(LM_REPLY_WAIT, &count, answer, sizeof answer);
        if (rc == -2 && g_lm.tasks == 0) {
            // The lock manager did not answer in time: start again.
            close_socket();
            continue;
        }
        if (rc != DB_OKAY || count != 8 || dbe_get_u32(answer) != LM_REGISTER) {
            broken();
            return DB_E_NETWORK;
        }
        const int16_t status = dbe_get_i16(answer + 4);
        if (status == 0) {
            *user = dbe_get_i16(answer + 6);
            ++g_lm.tasks;
            return DB_OKAY;
        }
        if (g_lm.tasks == 0) {
            close_socket();
            restore_sigpipe();
        }
        if (status == -8) {
            return DB_E_USER_ID_IN_USE;
        }
        if (status == -2) {
            return DB_E_LOCKMGR_BUSY;
        }
        return db_err(DB_E_SYSTEM, 388, "registration status %d", status);
    }
    broken();
    return DB_E_NETWORK;
}

int lm_disconnect() {
    if (g_lm.tasks > 0) {
        --g_lm.tasks;
    }
    if (g_lm.tasks == 0) {
        close_socket();
        restore_sigpipe();
    }
    return DB_OKAY;
}

int lm_send(uint32_t kind, int user, size_t size, uint8_t* msg) {
    if (!lockmgr_used()) {
        g_lm.last_kind = kind;
        return DB_OKAY;
    }
    if (g_lm.fd < 0 || size < size_t(LM_HEADER)) {
        return DB_E_NETWORK;
    }
    put_header(msg, size, kind, uint32_t(user));
    if (send_all(msg, size) != DB_OKAY) {
        broken();
        return DB_E_NETWORK;
    }
    return DB_OKAY;
}

int lm_receive(size_t* count, uint8_t* answer, size_t size) {
    *count = 0;
    if (!lockmgr_used()) {
        // Every request is granted at once.
        if (size < size_t(LM_ANSWER_HEADER)) {
            return DB_E_NETWORK;
        }
        std::memset(answer, 0, LM_ANSWER_HEADER);
        if (g_lm.last_kind == LM_OPEN) {
            dbe_put_u32(answer, LM_OPEN);
        } else {
            dbe_put_u32(answer, LM_LOCK);
            dbe_put_u32(answer + 8, 1);
        }
        *count = LM_ANSWER_HEADER;
        return DB_OKAY;
    }
    if (g_lm.fd < 0) {
        return DB_E_NETWORK;
    }
    if (read_answer(0, count, answer, size) != DB_OKAY) {
        broken();
        return DB_E_NETWORK;
    }
    return DB_OKAY;
}

int lm_request(uint32_t kind, int user, size_t size, uint8_t* msg, uint8_t* answer, size_t answer_size, size_t* count) {
    *count = 0;
    if (kind != LM_LOCK && kind != LM_OPEN) {
        return DB_E_SYSTEM;
    }
    if (int rc = lm_send(kind, user, size, msg); rc != DB_OKAY) {
        return rc;
    }
    if (answer_size == 0) {
        return DB_OKAY;
    }
    if (int rc = lm_receive(count, answer, answer_size); rc != DB_OKAY) {
        return rc;
    }
    if (*count < size_t(LM_ANSWER_HEADER) || dbe_get_u32(answer) != kind) {
        return DB_E_LOCKMGR_SYNC;
    }
    return DB_OKAY;
}

int lm_send_kind(uint32_t kind, int user, const void* body, size_t body_size) {
    size_t size = LM_HEADER;
    bool with_body = true;
    switch (kind) {
    case LM_FREE:
    case LM_CLOSE: size = LM_HEADER + body_size; break;
    case LM_LOG_IN_USE:
        // The path, NUL-terminated, in the 1028 bytes of the body.
        if (body_size > size_t(LM_PATH_MAX)) {
            return DB_E_NAME_TOO_LONG;
        }
        size = LM_LOGNAME_SIZE;
        break;
    case LM_SET_TIMEOUT:
        if (body_size != 4) {
            return DB_E_SYSTEM;
        }
        size = LM_TIMEOUT_SIZE;
        break;
    case LM_LOG_DONE:
    case LM_CHECKPOINT_DONE:
    case LM_CHECKPOINT_FAILED:
    case LM_CHECKPOINT: with_body = false; break;
    default: return DB_E_SYSTEM;
    }
    if (!lockmgr_used()) {
        // Nobody receives it: only its kind is kept.
        return lm_send(kind, user, 0, nullptr);
    }
    std::vector<uint8_t> msg(size, 0);
    if (with_body && body_size > 0) {
        std::memcpy(msg.data() + LM_HEADER, body, body_size);
    }
    return lm_send(kind, user, msg.size(), msg.data());
}

bool lm_connected() { return g_lm.fd >= 0; }

int lm_socket_family() {
    if (g_lm.fd < 0) {
        return 0;
    }
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(g_lm.fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        return 0;
    }
    return sa.ss_family;
}

uint32_t lm_last_kind() { return g_lm.last_kind; }
