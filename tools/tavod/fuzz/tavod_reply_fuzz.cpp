// Fuzzes what the stand-in driver reads from a view's agent when it acts as an
// application on the view: the replies to its requests. The first byte picks
// the command (stat, ls, cat, write, rm) and whether the path is the view root;
// the rest is the agent's replies in turn, each a 16-bit little-endian length,
// an RPC status byte and the record. The view's directories do not exist, so
// nothing is written; no reply may crash the driver.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/tavod/tavod_app.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 65536) return 0;
    size_t next = 1;
    auto send = [&](uint32_t, const std::vector<uint8_t>&) {
        tavod_channel::result r;
        if (size - next < 3) {
            r.error = "channel closed";
            return r;
        }
        size_t len = std::min<size_t>(data[next] | data[next + 1] << 8, size - next - 3);
        r.ok = true;
        r.rpc_status = data[next + 2];
        r.reply.assign(data + next + 3, data + next + 3 + len);
        next += 3 + len;
        return r;
    };
    std::atomic<uint32_t> xids{1};
    tavod_app app(send, tbs_uuid_t{}, &xids);
    tavod_view_path at;
    at.storage = "/nonexistent/tavod-reply-fuzz/stg";
    at.vob = tavod_vob{"vob", {}, {}, "/nonexistent/tavod-reply-fuzz/cache"};
    at.view_root = (data[0] / 5) % 2 != 0;
    if (at.view_root)
        at.vobs = {at.vob, at.vob};
    else
        at.names = {"dir", "file"};
    const std::string shown = "/view/vw/vob/dir/file";
    std::string out;
    switch (data[0] % 5) {
    case 0: app.stat(at, shown, &out); break;
    case 1: app.list(at, shown, &out); break;
    case 2: app.read(at, shown, &out); break;
    case 3: app.write(at, shown, {'x'}, &out); break;
    default: app.rm(at, shown, &out); break;
    }
    return 0;
}
