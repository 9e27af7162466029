// Fuzzes the remote commands' reply handling: the first byte chooses the
// command, the second a block size; the rest is the reply, parsed once whole
// and once in blocks. Both parses must give the same results, statuses and
// listener events: what a command makes of a reply may not depend on how
// the reply arrives.
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/qclient/qclient_cltxt.h"
#include "lib/qclient/qclient_configspec.h"
#include "lib/qclient/qclient_metadata.h"
#include "lib/qclient/qclient_update.h"

namespace {

const tbs_uuid_t k_view = {1, 2, 3, 4, 5, {6, 7, 8, 9, 10, 11}};

std::string bytes_of(const void* record, size_t size) { return std::string(static_cast<const char*>(record), size); }

// The entry is taken as its raw bytes, so a difference in any of its fields shows in the text.
class Entries : public Get_Directory_Contents_Listener {
public:
    tbs_status_t process_dirent(Directory_Entry_Metadata* record) override {
        events += bytes_of(&record->entry, sizeof(record->entry)) + bytes_of(&record->scope_oid, 16) + ";";
        return 0;
    }
    std::string events;
};

// Records the callbacks in the order they come, so an event missing, added or moved changes the
// text.
class Events : public QClient_Update_Listener {
public:
    bool begin_operation(uint32_t gn) override { return note("op" + std::to_string(gn)); }
    bool begin_scope(const kesto_scope_t& scope) override { return note("scope" + std::string(scope.path)); }
    bool begin_vob(const tbs_uuid_t& replica, const tbs_oid_t& family) override {
        return note("vob" + bytes_of(&replica, 16) + bytes_of(&family, 16));
    }
    bool update_object(const tbs_uuid_t&, const tbs_oid_t&, const std::string& path, const std::string& prev,
                       const std::string& curr, const kesto_vstat_t& obj, const kesto_vstat_t&) override {
        // The ids and the last record are left out, so a difference in them alone goes unseen
        // here.
        return note("update" + path + prev + curr + std::to_string(obj.vstat.fstat.size));
    }
    bool unload_object(const tbs_uuid_t&, const tbs_oid_t&, const std::string& path, const tbs_oid_t&) override {
        return note("unload" + path);
    }
    bool end_scope() override { return note("end_scope"); }
    bool end_vob() override { return note("end_vob"); }
    bool end_operation() override { return note("end_op"); }
    std::string events;

private:
    // The event is added before the length is tested, so the one that reaches the limit is still
    // recorded. With 4090 bytes held, "end_op;" makes 4097 and the answer is false, as it is for
    // every later event.
    bool note(const std::string& event) {
        events += event + ";";
        // Some streams stop the listener early.
        return events.size() < 4096;
    }
};

// Parses the reply with a fresh command of the chosen kind: everything the
// command gives its caller, as one text.
std::string parse(int which, const std::vector<std::string_view>& blocks) {
    std::string out;
    // Feeds the blocks to the command, then adds the transport result, status code and message:
    // two zeros and an empty message give "|0|0|". Each case calls it before reading the command's
    // results, which the reply fills in.
    auto finish = [&](QClient_Abstract_Cmd& cmd) {
        out += "|" + std::to_string(cmd.parse_reply_blocks(blocks)) + "|" + std::to_string(cmd.get_status().code) +
               "|" + cmd.get_status().message;
    };
    switch (which) {
    case 0: {
        Get_VOBInfo cmd("/vobs/x");
        finish(cmd);
        out += cmd.storage + std::to_string(cmd.is_public) + std::to_string(cmd.is_project);
        break;
    }
    case 1: {
        Lookup cmd(k_view, TBS_UUID_NULL, TBS_OID_NULL, TBS_OID_NULL, "x");
        finish(cmd);
        kesto_vstat_t obj;
        tbs_oid_t scope;
        uint32_t gn = 0;
        out += std::to_string(cmd.get_obj_metadata(&obj)) + std::to_string(cmd.get_scope(&scope, &gn));
        out += std::to_string(obj.vstat.fstat.size) + std::to_string(gn);
        break;
    }
    case 2: {
        // Declared before the command that is given its address, so it is destroyed after it.
        Entries listener;
        Get_Directory_Contents cmd(k_view, TBS_UUID_NULL, TBS_OID_NULL, TBS_OID_NULL, &listener);
        finish(cmd);
        out += listener.events;
        break;
    }
    case 3: {
        Get_ConfigSpec cmd(k_view, true);
        finish(cmd);
        // Of the frozen load scopes only the number is compared.
        out += cmd.get_elem_rules() + "|" + cmd.get_tesk_elem_rules() + "|" + cmd.get_load_rules() + "|" +
               std::to_string(cmd.get_frozen_load_scopes().size());
        break;
    }
    case 4: {
        Set_ConfigSpec cmd(k_view, {}, {}, 1);
        finish(cmd);
        // The semicolon keeps tags "a" and "b" apart from a single tag "ab".
        for (const std::string& tag : cmd.get_load_rule_vob_tags()) out += tag + ";";
        out += std::to_string(cmd.current_operation_gn) + "/" + std::to_string(cmd.view_gn) + "/" +
               std::to_string(cmd.view_info_received);
        break;
    }
    case 5: {
        Events listener;
        View_Update cmd(k_view, 1, std::vector<std::string>{}, &listener);
        finish(cmd);
        out += listener.events;
        break;
    }
    default: {
        // /dev/null is not a regular file, so the fetch starts no sync thread. The content written
        // is not compared, only the write error.
        Get_ClearText cmd("/cltxt/x", "/dev/null");
        finish(cmd);
        out += std::to_string(cmd.get_write_error());
        break;
    }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Exactly two bytes make an empty reply: the whole parse then gets one empty block and the
    // split parse none.
    if (size < 2) return 0;
    // The modulus must match the number of cases in parse: with 7, the default case takes 6.
    int which = data[0] % 7;
    // Gives 1 to 64, never 0, which would keep the loop below from advancing.
    size_t block = static_cast<size_t>(data[1] % 64) + 1;
    std::string_view reply(reinterpret_cast<const char*>(data) + 2, size - 2);
    std::vector<std::string_view> pieces;
    // The last piece may be shorter: ten bytes in blocks of four give 4, 4 and 2.
    for (size_t at = 0; at < reply.size(); at += block) pieces.push_back(reply.substr(at, block));
    std::string whole = parse(which, {reply});
    std::string split = parse(which, pieces);
    assert(whole == split);
    return 0;
}
