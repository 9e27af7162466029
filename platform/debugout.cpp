// The debugger output stand-in.
#include "platform/debugout.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {
std::once_flag g_once;
bool g_on = false;
}  // namespace

void OutputDebugStringA(const char* text) {
    // The environment is read on the first call alone; setting the variable later changes nothing.
    std::call_once(g_once, [] {
        const char* v = getenv("ORVEL_DEBUG_TRACE");
        g_on = v != nullptr && v[0] != '\0';
    });
    if (!g_on || text == nullptr) return;
    size_t len = strlen(text);
    // write may take only part of the text, so the loop goes on from there.
    while (len > 0) {
        ssize_t n = write(2, text, len);
        if (n <= 0) break;
        text += n;
        len -= static_cast<size_t>(n);
    }
}
