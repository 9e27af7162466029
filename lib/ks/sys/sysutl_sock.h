// Sockets of the system utilities: loopback socket pairs, socket-address
// records of both IP families, host and address look-ups that honour
// TORV_IP_VERSION, and descriptor controls (inheritance, non-blocking mode).
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "lib/ks/thread/imsg_table.h"
#include "platform/sockset.h"

namespace ks_rpc {
// An address with its room, as the RPC runtime keeps a transport's local and
// remote addresses: {maximum length; length; bytes}.
struct ks_netbuf {
    uint32_t maxlen;
    uint32_t len;
    void* buf;
};
}  // namespace ks_rpc

typedef int ks_socket_t;
inline constexpr ks_socket_t KS_INVALID_SOCKET = -1;

// Room for an address of either family; ks_ss_s is the generic view.
union ks_sockaddr_storage_t {
    struct sockaddr ks_ss_s;
    struct sockaddr_in ks_ss_sin;
    struct sockaddr_in6 ks_ss_sin6;
    struct sockaddr_storage ks_ss_storage;
};

// The library's own address-family numbers (as they cross the wire).
enum { KS_ADDRFAMILY_UNSPEC = 0, KS_ADDRFAMILY_INET = 1, KS_ADDRFAMILY_INET6 = 2 };

// The module's message table (catalog "ks_lib", module "ks/sysutl", set 14),
// shared by every part of the system utilities.
const imsg_msg_table_t* _sysutl_ks_msg_table_adr();

// --- Loopback socket pair ---------------------------------------------------

// Makes a connected pair of stream sockets: data sent on fds[1] (non-blocking)
// arrives on fds[0] (blocking), and the other way. `which` 0 makes fds[1]
// non-inheritable, any other value fds[0]. 0, or 1 after printing an error
// (then no socket is left open).
int sysutl_pipe(int which, ks_socket_t fds[2]);
// Closes one end; 1 when the close failed, else 0.
int sysutl_pipe_close(ks_socket_t sock);

// --- Addresses (ports and addresses in network byte order) -------------------

// Zero the record and set the family, port 0 and the wildcard or loopback
// address; 0, or 1 for a family other than AF_INET and AF_INET6.
int sysutl_sockaddr_any_init(int family, struct sockaddr* sa);
int sysutl_sockaddr_loopback_init(int family, struct sockaddr* sa);
// sizeof the family's record (16 or 28), 0 for another family.
socklen_t sysutl_sockaddr_size(const struct sockaddr* sa);
// Copies as many bytes as the source family's record; 1 (nothing copied) for
// another family, else 0.
int sysutl_copy_sockaddr(struct sockaddr* dst, const struct sockaddr* src);
// 1 when both are the same supported family and every byte of the record
// (port included) agrees.
int sysutl_sockaddr_equal(const struct sockaddr* a, const struct sockaddr* b);
// 1 when both are the same supported family with the same host address.
int sysutl_sockaddr_host_equal(const struct sockaddr* a, const struct sockaddr* b);
// 1 when sa is IPv6 and its address is IPv4-mapped (::ffff:a.b.c.d).
int sysutl_is_addr_v4mapped(const struct sockaddr* sa);
// The same test on a bare IPv6 address.
int sysutl_is_in6_addr_v4mapped(const struct in6_addr* addr);
// For an IPv6 record copies its last four address bytes into out (the prefix
// is not tested) and returns 0; 1 for another family.
int sysutl_get_v4mapped_addr(const struct sockaddr* sa, struct in_addr* out);
// Sets sin6's family and address to ::ffff: and sin's address; its port, flow
// information and scope id are left as they were.
void sysutl_set_ipv4_as_ipv6mapped(const struct sockaddr_in* sin, struct sockaddr_in6* sin6);
// Store or read the port field (network order); 0, or 1 for another family.
int sysutl_sockaddr_set_port(struct sockaddr* sa, in_port_t port);
int sysutl_sockaddr_get_port(const struct sockaddr* sa, in_port_t* out);
// AF_INET -> 1, AF_INET6 -> 2, else 0; and back (else 0).
int sysutl_sa_family_to_ks_addrfamily(int family);
int sysutl_ks_addrfamily_to_sa_family(int number);

// --- Look-ups ----------------------------------------------------------------

// 0 and an address list (freed by the caller with freeaddrinfo), or the
// look-up's error code (EAI_FAIL when it gave no address). A numeric host is
// taken as it is; otherwise the name is resolved.
int sysutl_host_addr(const char* host, const char* service, int socket_type, struct addrinfo** result);
// As sysutl_host_addr with no service and any socket type, numeric hosts only.
int sysutl_host_addr_numeric(const char* host, struct addrinfo** result);
// 0 and the canonical name in out (at least 256 bytes; cut to 255), or 1 and
// "<unresolvable canonical name>". host must not be null; a null out is only
// the test.
int sysutl_host_canonical(const char* host, char* out);
// Reverse look-up of an IPv4 or IPv6 record into host and service texts, by
// name or numerically; 0, or 1 for another family or on failure (host then
// receives "<unresolvable numeric address>", cut to host_size).
int sysutl_host_name(const struct sockaddr* sa, size_t host_size, char* host, size_t service_size, char* service);
int sysutl_host_numeric(const struct sockaddr* sa, size_t host_size, char* host, size_t service_size, char* service);
// Writes "[host]:port" (numeric) into buf, cut to size, and returns buf;
// "<unresolvable address>" for another family or a failed conversion.
char* sysutl_sockaddr_to_str(const struct sockaddr* sa, size_t size, char* buf);
// sysutl_sockaddr_to_str of the address an RPC network buffer holds;
// "<unresolvable address>" when it holds no whole address.
char* sysutl_netbuf_to_str(const ks_rpc::ks_netbuf* netbuf, size_t size, char* buf);
// 1 when a peer at this address is on this host: a loopback address (IPv4,
// IPv6 or IPv4-mapped) or an address of one of this host's interfaces. 0 for
// any other address, another family, or when the interfaces cannot be read.
int sysutl_sockaddr_is_local(const struct sockaddr* sa);
// The same for the address an RPC network buffer holds; a local-domain
// (AF_UNIX) peer is on this host. 0 when it holds no whole address.
int sysutl_netbuf_is_local(const ks_rpc::ks_netbuf* netbuf);

// --- Descriptors and sockets ---------------------------------------------------

// Makes a descriptor non-inheritable by child processes (on != 0) or
// inheritable (on == 0); 0, or 1 with errno set.
int sysutl_set_cloexec_other(intptr_t handle, int on);
// The same for a runtime descriptor; 1 (EBADF) when it is not open.
int sysutl_set_cloexec_file(int fd, int on);
// Non-blocking mode on or off; 1 when the system call failed, else 0.
int sysutl_set_socket_nonblocking(ks_socket_t sock, int on);
// The system's accept.
ks_socket_t sysutl_accept(ks_socket_t sock, struct sockaddr* address, socklen_t* length);
// The number of sockets in a socket set.
int sysutl_fd_set_popcount(const sock_fd_set* set);
// A number made from the current time: seconds * 1000000 + microseconds in
// 32-bit wrapping arithmetic, sign-extended to 64 bits.
int64_t sysutl_sock_port_uniquifier();
