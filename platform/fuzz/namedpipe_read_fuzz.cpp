// Fuzzes the reading of pipe messages (u32 little-endian count, bytes) from
// whatever a peer wrote: the first input byte sizes the read buffer, the rest
// is what the client sent before closing. Reads never go past the buffer,
// hand out at most the bytes sent, and end with a broken pipe.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/namedpipe.h"

namespace {

const char kName[] = "\\\\.\\pipe\\fuzz\\pipe";

std::string setup() {
    char tmpl[] = "/tmp/npfuzz_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    std::string root = std::string(tmpl) + "/root";
    setenv("ORVEL_PIPE_DIR", root.c_str(), 1);
    return root + "/fuzz/pipe";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = setup();
    if (size == 0) return 0;
    const DWORD buffer_size = 1 + data[0] % 64;  // small buffers: many partial reads
    HANDLE server = CreateNamedPipeA(kName, PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                     PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, 4096, 4096, 0, nullptr);
    if (server == INVALID_HANDLE_VALUE) abort();
    int client = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) abort();
    if (send(client, data + 1, size - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(size - 1)) abort();
    close(client);

    // A guard byte after the buffer shows any write past its end.
    std::vector<char> buffer(buffer_size + 1, '\x5a');
    size_t total = 0;
    for (;;) {
        DWORD got = 0;
        int done = ReadFile(server, buffer.data(), buffer_size, &got, nullptr);
        assert(buffer[buffer_size] == '\x5a');
        assert(got <= buffer_size);
        total += got;
        assert(total <= size - 1);
        if (!done) {
            DWORD error = GetLastError();
            if (error == ERROR_BROKEN_PIPE) break;
            assert(error == ERROR_MORE_DATA);
            assert(got == buffer_size);
        }
    }
    CloseHandle(server);
    return 0;
}
