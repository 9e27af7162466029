// Fuzzes the multipart reply reader through a command's reply loop. The first
// byte chooses a block size; the reply is parsed once whole and once in
// blocks, every part's body is read and decoded as each record kind, and a
// numeric header is read. Both parses must end alike: a reply's outcome may
// not depend on how it was split.
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/ks/thread/stg.h"
#include "lib/qclient/qclient_cmd.h"
#include "lib/tavo/kesto_xdr.h"

namespace {

class Fuzz_Cmd : public QClient_Abstract_Cmd {
public:
    Fuzz_Cmd() : QClient_Abstract_Cmd("Kesto_Torv::fuzz_rpc", 0) {}
    tbs_status_t marshal_request(QClient_Request_Args&) override { return 0; }
    tbs_status_t unmarshal_response() override {
        return reply_loop([this](const std::string& id) -> tbs_status_t {
            parts += id + ";";
            if (id == "Item") {
                uint32_t value = 0;
                unmarshal_item("Value", &value);
                parts += std::to_string(value) + ";";
            }
            if (id == "Status") return 0;
            size_t length = 0;
            char* data = nullptr;
            tbs_status_t status = parse_content_with_len(&length, &data);
            if (status != 0) return status;
            kesto_vstat_t vstat;
            kesto_dirent_t dirent;
            kesto_scope_t scope;
            kesto_synceleminfo_t info;
            int decoded = (kesto_vstat_decode(static_cast<uint32_t>(length), data, &vstat) == 0) +
                          (kesto_dirent_decode(static_cast<uint32_t>(length), data, &dirent) == 0) +
                          (kesto_scope_decode(static_cast<uint32_t>(length), data, &scope) == 0) +
                          (kesto_synceleminfo_decode(static_cast<uint32_t>(length), data, &info) == 0);
            parts += std::to_string(length) + "/" + std::to_string(decoded) + ";";
            stg_free(data);
            return id == "Fail" ? 1001 : 0;
        });
    }
    std::string parts;
};

struct Outcome {
    tbs_status_t transport;
    QClient_Status status;
    std::string parts;
};

Outcome parse(const std::vector<std::string_view>& blocks) {
    Fuzz_Cmd cmd;
    tbs_status_t transport = cmd.parse_reply_blocks(blocks);
    return Outcome{transport, cmd.get_status(), cmd.parts};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    size_t block = static_cast<size_t>(data[0] % 64) + 1;
    std::string_view reply(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::vector<std::string_view> pieces;
    for (size_t at = 0; at < reply.size(); at += block) pieces.push_back(reply.substr(at, block));

    Outcome whole = parse({reply});
    Outcome split = parse(pieces);
    assert(whole.transport == split.transport);
    assert(whole.status.code == split.status.code);
    assert(whole.status.message == split.status.message);
    assert(whole.parts == split.parts);
    return 0;
}
