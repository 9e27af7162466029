// Debian's rpcbind for a test: started with -f -i in a network and mount
// namespace of the calling thread (loopback up, a fresh /run), so that it
// has port 111 to itself and never meets the machine's own. Threads and
// programs the test starts afterwards share the namespaces.
#pragma once

#include <sys/types.h>

#include <string>

namespace rpcb_test {

class rpcbind_sandbox {
public:
    rpcbind_sandbox() = default;
    ~rpcbind_sandbox() { stop(); }
    rpcbind_sandbox(const rpcbind_sandbox&) = delete;
    rpcbind_sandbox& operator=(const rpcbind_sandbox&) = delete;

    enum class state {
        ready,
        unavailable,  // no right to make the namespaces, or no rpcbind: the test skips
        broken,       // the namespace or rpcbind did not come up: the test fails
    };
    // *why says what went wrong.
    state start(std::string* why);
    // Stops rpcbind; the namespaces stay, without it.
    void stop();

private:
    pid_t pid_ = -1;
};

// Replaces the hosts file the sandbox's namespace sees (/etc/hosts is bound
// to /run/hosts there). False when it cannot be written.
bool write_hosts(const std::string& text);

// Runs a shell command line (bounded by `timeout`); its exit status, and its
// standard output and error in *out.
int run(const std::string& cmd, std::string* out);

}  // namespace rpcb_test

// Starts the sandbox in a test, skipping or failing the test as start says.
#define RPCB_TEST_START(sandbox)                                                              \
    do {                                                                                      \
        std::string rpcb_test_why;                                                            \
        switch ((sandbox).start(&rpcb_test_why)) {                                            \
        case ::rpcb_test::rpcbind_sandbox::state::ready: break;                               \
        case ::rpcb_test::rpcbind_sandbox::state::unavailable: GTEST_SKIP() << rpcb_test_why; \
        case ::rpcb_test::rpcbind_sandbox::state::broken: FAIL() << rpcb_test_why;            \
        }                                                                                     \
    } while (0)
