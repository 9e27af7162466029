// Fuzzes what the stand-in driver reads from its clients: control-call
// datagrams (first byte odd; bit 1 picks the root type) and control-socket
// command lines (first byte even). Neither may crash the driver.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/tavod/tavod_state.h"
#include "platform/tavod_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    tavod_state state{tavod_state::hooks{}};
    if (data[0] & 1) {
        std::vector<uint8_t> datagram(data + 1, data + size);
        state.control((data[0] >> 1) & 1, &datagram);
        return 0;
    }
    std::vector<std::string> words;
    if (!tavod_text::split(std::string(reinterpret_cast<const char*>(data + 1), size - 1), &words)) return 0;
    std::string out;
    // A call waits for an agent that is not there: its timeout is not fuzzed.
    if (!words.empty() && words[0] == "call") return 0;
    state.command(words, &out);
    state.command({"dump"}, &out);
    return 0;
}
