// Test helpers of the remote client: a command that reads only the "Status"
// part (and notes every part it sees), and a fixture with a home directory,
// a fake remote server holding one user, and a login to it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/agentcore/test/kxagent_test_util.h"
#include "lib/qclient/qclient_cmd.h"
#include "lib/qclient/qclient_login.h"
#include "lib/tavo/kesto_xdr.h"
#include "testing/fake_server/fake_server.h"

namespace qclient_testing {

// A post of any method name that reads the "Status" part; every part's id
// is noted, and a part named "Bad" fails as a malformed one does.
class Probe_Cmd : public QClient_Abstract_Cmd {
public:
    explicit Probe_Cmd(const std::string& rpc = "Kesto_Torv::getvobinfo_rpc", int relogin = 1);
    tbs_status_t marshal_request(QClient_Request_Args& args) override;
    tbs_status_t unmarshal_response() override;

    // Arguments written by marshal_request.
    std::vector<std::pair<std::string, std::string>> args;
    std::vector<std::string> parts;
    int marshal_calls = 0;
};

// The user every fixture's server knows.
inline constexpr const char k_user[] = "ann";
inline constexpr const char k_domain[] = "corp";
inline constexpr const char k_password[] = "S3cr3t!";

class Remote_Test : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the server (once) with these options and adds the user.
    void start_server(orvel_testing::Fake_Remote_Server::Options options = {});
    // Logs in to the server with the fixture's user: the transport status.
    tbs_status_t login(const std::string& password = k_password);

    kxagent_testing::TempHome home_;
    std::unique_ptr<orvel_testing::Fake_Remote_Server> server_;
};

// One command of each class of the remote client, and the parts of its
// reply that it reads, its "Status" part last.
struct Command_Kind {
    std::string name;
    // The call as the server sees it: an RPC name, or a GET path below the base.
    std::string call;
    std::function<std::unique_ptr<QClient_Abstract_Cmd>()> make;
    std::vector<std::string> parts;
};
// Their commands name test identifiers; Login logs in again with what the
// session holds; Get_ClearText writes "out" in dir.
std::vector<Command_Kind> every_command(const std::string& dir);

// A reply of the fake server's form: the given parts, then the end marker.
std::string reply_of(const std::vector<std::string>& parts);

// A cleartext reply whose data part holds size bytes of 'c', in blocks as a
// transfer hands them on: the head, block bytes at a time, the tail.
class Data_Reply {
public:
    explicit Data_Reply(int64_t size, size_t block = 1 << 20);
    Data_Reply(const Data_Reply&) = delete;
    Data_Reply& operator=(const Data_Reply&) = delete;
    const std::vector<std::string_view>& blocks() const { return blocks_; }

private:
    std::string head_;
    std::string tail_;
    std::string block_;
    std::vector<std::string_view> blocks_;
};

// Every way the split tests cut a reply into blocks: in two at each offset,
// then byte by byte.
std::vector<std::vector<std::string_view>> every_split(std::string_view reply);

// A non-nil identifier made from a number.
tbs_uuid_t test_uuid(uint32_t n);
tbs_oid_t test_oid(uint32_t n);
// A scope record: oids made from n and n + 1, the path, the generation.
kesto_scope_t scope_record(uint32_t n, const std::string& path, uint32_t generation);

}  // namespace qclient_testing
