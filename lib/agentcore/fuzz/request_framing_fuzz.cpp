// Fuzzes the readers of the client framing: a length message from a request
// pipe and a start-up request from standard input. A length accepted is
// digits only and bounded; a request read from a stream holds no line end.
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "lib/agentcore/kxagent_request_handler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);

    std::string text = input;
    size_t count = 0;
    if (kxa_parse_length_message(text, &count) == 0) {
        assert(!text.empty() && text.find_first_not_of("0123456789") == std::string::npos);
        assert(count <= KXA_READ_CHUNK_MAX);
        assert(input.compare(0, text.size() + 1, text + "\n") == 0);
    }

    std::istringstream in(input);
    std::string request;
    read_request(in, request);
    assert(request.find('\n') == std::string::npos);
    assert(request.size() <= input.size());
    return 0;
}
