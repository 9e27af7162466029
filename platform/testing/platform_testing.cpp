/*
 * Sets the slots that the platform code consults for faults, installs a chosen process token, and
 * shrinks the buffers of live Unix sockets. The hook setters store a pointer atomically, and a
 * null one clears the slot. The token goes into the same global, under the same mutex, that
 * OpenProcessToken reads through process_token. Both connection functions find sockets by path and
 * leave the shrinking to shrink_socket_buffers_for_test.
 */
#include "platform/testing/platform_testing.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>

#include <memory>
#include <mutex>
#include <utility>

#include "platform/token_int.h"

void event_set_fault_hook_for_test(event_fault_hook_t hook) { platform_test_slots::event_fault.store(hook); }

void filesec_set_fault_hook_for_test(filesec_fault_hook_t hook) { platform_test_slots::filesec_fault.store(hook); }

void file_replace_set_fault_hook_for_test(file_replace_fault_hook_t hook) {
    platform_test_slots::file_replace_fault.store(hook);
}
void logappend_set_cut_hook_for_test(logappend_cut_hook_t hook) { platform_test_slots::logappend_cut.store(hook); }

// Relaxed order is enough because the size stands alone: no other data is published along with it.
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
        // As in build_token, both ids start out equal.
        token->token_id = new_luid();
        token->modified_id = token->token_id;
    }
    // The record is complete before the lock is taken. The old one lives on for as long as an open
    // handle shares it.
    std::lock_guard<std::mutex> guard(g_process_mu);
    g_process_token = std::move(token);
}

int shrink_device_connections_for_test(const std::string& path) {
    int shrunk = 0;
    // Closed numbers fail fstat and are passed over; descriptors from 1024 up are not looked at.
    for (int fd = 0; fd < 1024; ++fd) {
        struct stat st;
        sockaddr_un peer{};
        socklen_t len = sizeof(peer);
        if (fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) &&
            getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sun_family == AF_UNIX &&
            path == peer.sun_path) {
            if (!shrink_socket_buffers_for_test(fd)) return -1;
            ++shrunk;
        }
    }
    return shrunk;
}

bool shrink_socket_buffers_for_test(int fd) {
    // Linux raises a request of zero to its own minimum, so this gives the smallest buffers
    // without naming a size.
    const int zero = 0;
    return setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &zero, sizeof(zero)) == 0 &&
           setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &zero, sizeof(zero)) == 0;
}

int shrink_driver_connections_for_test(pid_t pid, const std::string& path) {
    const int process = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (process < 0) return -1;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(fds.c_str());
    if (dir == nullptr) {
        close(process);
        return -1;
    }
    int shrunk = 0;
    // A failure is remembered rather than returned at once, so the remaining sockets are still
    // tried and both descriptors get closed.
    bool failed = false;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        // The copy refers to the same open socket as the driver's descriptor, so options set on it
        // act on the driver's connection, and closing it leaves the driver's own open.
        const int fd = static_cast<int>(syscall(SYS_pidfd_getfd, process, atoi(entry->d_name), 0));
        if (fd < 0) continue;
        sockaddr_un name{};
        socklen_t len = sizeof(name);
        int listening = 1;
        socklen_t size = sizeof(listening);
        // The driver's ends of connections bear its socket's name; the socket it listens on is left as it is.
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&name), &len) == 0 && name.sun_family == AF_UNIX &&
            path == name.sun_path && getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 &&
            listening == 0) {
            if (shrink_socket_buffers_for_test(fd))
                ++shrunk;
            else
                failed = true;
        }
        close(fd);
    }
    closedir(dir);
    close(process);
    return failed ? -1 : shrunk;
}
