/*
 * Gives a test its own rpcbind by moving the calling thread into new network and mount namespaces
 * and starting the daemon there. start works through steps that each rest on the one before:
 * namespaces, private mounts, a new /run, the hosts file, loopback, then the daemon, which it
 * polls until it answers. The pid it stores is the one state stop needs to end and reap the child.
 * write_hosts serves start and can be called again later to change name lookups, and run captures
 * what a command prints.
 */
#include "lib/rpc/test/rpcbind_util.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

extern char** environ;

namespace rpcb_test {

namespace {

constexpr const char* kRpcbind = "/usr/sbin/rpcbind";

// Reads errno, so call it straight after the failing call, before anything else can overwrite it.
std::string failure(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// A new network namespace starts with its loopback interface down. The current flags are read
// first and the new ones OR'ed in, so the others are kept; the datagram socket only gives ioctl
// something to act on.
bool loopback_up() {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    if (ok) {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
        ok = ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    }
    close(s);
    return ok;
}

bool answers() {
    if (access("/run/rpcbind.sock", F_OK) != 0) return false;
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(111);
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
    close(s);
    return ok;
}

}  // namespace

// Mode "w" empties the file in place, so the bind mount on /etc/hosts shows the new text; a new
// file renamed over it would leave the mount on the old one.
bool write_hosts(const std::string& text) {
    FILE* f = std::fopen("/run/hosts", "w");
    if (f == nullptr) return false;
    const bool ok = std::fputs(text.c_str(), f) >= 0;
    // fclose comes first so that the file is closed even after a failed fputs; its result counts
    // because buffered text may reach the file only here.
    return std::fclose(f) == 0 && ok;
}

rpcbind_sandbox::state rpcbind_sandbox::start(std::string* why) {
    auto broken = [&](const char* what) {
        *why = failure(what);
        return state::broken;
    };
    if (access(kRpcbind, X_OK) != 0) {
        *why = "rpcbind is not installed (scripts/setup.sh installs it)";
        return state::unavailable;
    }
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
        *why = failure("cannot make a network and mount namespace for rpcbind (needs CAP_SYS_ADMIN, as in CI)");
        return state::unavailable;
    }
    // A new mount namespace copies the propagation mode of the old one. Where that is shared, the
    // mounts below would spread back to the host, so this must come before them.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        // In a chroot "/" is no mount point; the mounts below could then
        // reach the host's tree, so the sandbox is not made.
        if (errno == EINVAL) {
            *why = failure("cannot make the mount tree private: the root is no mount point (a chroot?)");
            return state::unavailable;
        }
        return broken("make / private");
    }
    if (mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) return broken("mount /run");
    if (mkdir("/run/rpcbind", 0755) != 0) return broken("mkdir /run/rpcbind");
    // "localhost" in both families, whatever the machine's own hosts file says.
    if (!write_hosts("127.0.0.1 localhost\n::1 localhost\n")) return broken("write /run/hosts");
    // A bind mount needs an existing source, hence the hosts file is written first.
    if (mount("/run/hosts", "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) return broken("mount /etc/hosts");
    if (!loopback_up()) return broken("bring the loopback interface up");
    char arg0[] = "rpcbind";
    char arg1[] = "-f";
    char arg2[] = "-i";
    char* argv[] = {arg0, arg1, arg2, nullptr};
    if (posix_spawn(&pid_, kRpcbind, nullptr, nullptr, argv, environ) != 0) {
        // Keeps stop from signalling a pid that was not started.
        pid_ = -1;
        return broken("start rpcbind");
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!answers()) {
        if (std::chrono::steady_clock::now() > deadline) {
            *why = "rpcbind did not come up within 10 seconds";
            // pid_ stays set here, so stop or the destructor still ends the child.
            return state::broken;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return state::ready;
}

// WNOHANG gives 0 while the child runs, so the loop ends once it is reaped. After 5 seconds
// SIGKILL follows, with a blocking wait so no zombie is left. Resetting pid_ makes a second call
// do nothing.
void rpcbind_sandbox::stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
}

// The output is read to its end before pclose, so the command cannot block on a full pipe. -1
// means that popen failed or the shell did not exit normally; a command cut off by timeout gives
// 124.
int run(const std::string& cmd, std::string* out) {
    const std::string line = "timeout 30 " + cmd + " 2>&1";
    FILE* p = popen(line.c_str(), "r");
    if (p == nullptr) return -1;
    std::array<char, 512> buf{};
    out->clear();
    while (fgets(buf.data(), buf.size(), p) != nullptr) *out += buf.data();
    const int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace rpcb_test
