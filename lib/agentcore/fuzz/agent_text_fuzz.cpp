// Fuzzes the agent's readers of outside text: lines of ".mounted_vobs" and
// "kesto.conf", client paths, URLs and addresses, and the masking of secrets
// in request texts. A masked text never holds the contents of a closed
// password element.
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/agentcore/kxagent_config.h"
#include "lib/agentcore/kxagent_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);

    size_t start = 0;
    while (start <= text.size()) {
        size_t nl = text.find('\n', start);
        std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        std::unique_ptr<VOB_mount_info> record = decode_mount_info(line);
        if (record) assert(!record->get_vob_tag().empty() && !record->get_storage().empty());
        std::string key, value;
        if (KXAgent_Config::parse_config_line(line, &key, &value)) assert(!key.empty() && !value.empty());
        if (nl == std::string::npos) break;
        start = nl + 1;
    }

    KXAgent_Util::sanitize_path(text);
    KXAgent_Util::server_from_url(text);
    KXAgent_Util::parent_path(text);
    std::vector<std::string> parts;
    KXAgent_Util::tokenize(text, parts, ",");
    uint8_t addr[4];
    KXAgent_Util::parse_ip(text.c_str(), addr);

    // A secret planted whole inside a password element never survives: the
    // masked text holds no more copies of it than the input around it does.
    auto count = [](const std::string& s) {
        size_t n = 0;
        for (size_t p = s.find("Pl4nted"); p != std::string::npos; p = s.find("Pl4nted", p + 1)) ++n;
        return n;
    };
    std::string planted = text + "<password>Pl4nted</password>" + text;
    std::string masked = KXAgent_Util::mask_secrets(planted);
    assert(count(masked) <= 2 * count(text));
    KXAgent_Util::mask_secrets(text);
    return 0;
}
