// The agent side's control commands, as the tests of the driver send them.
#include "tools/tavod/test/tavod_test_util.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "lib/tavo/tavo_ioctl.h"

namespace tavod_test {

// Fills command records on the stack, wraps each in a control block and sends it over a handle
// opened for that one command. The descriptors built here point into the string itself, with its
// length without and with the terminator ("abc" gives 3 and 4). The strings must therefore stay
// alive and unchanged until command() returns. The socket helper stands apart and reports through
// errno.
tavo_pname_desc_t desc(std::string& s) {
    return {s.data(), static_cast<uint32_t>(s.size()), static_cast<uint32_t>(s.size() + 1)};
}

tbs_status_t command(tavo_mcb_t* block) {
    tbs_status_t status;
    tavo_handle_t* h = tavo_view_root_open_type(AUVWROOT, &status);
    EXPECT_NE(h, nullptr);
    // The block was never sent, so the status of the open is the one to return.
    if (h == nullptr) return status;
    int error;
    tavo_mcb_cmd(h, block, &error);
    EXPECT_EQ(error, 0);
    tavo_view_root_close_type(AUVWROOT, h);
    return block->status;
}

tbs_status_t register_view(const std::string& tag_text, const tbs_uuid_t& uuid, const std::string& storage) {
    // desc() needs mutable strings, hence the local copies; tag "v1" with empty storage gives
    // "/stg/v1".
    std::string tag = tag_text, path = storage.empty() ? "/stg/" + tag_text : storage, host = "h";
    tavo_mkviewtag_t rec{};
    rec.view_tag = desc(tag);
    rec.host_path[0] = desc(path);
    rec.host_path[1] = desc(path);
    rec.host_name = desc(host);
    rec.path = desc(path);
    rec.view_uuid = uuid;
    rec.flags = TAVO_MKVIEWTAG_WINDOWS_VIEW;
    tavo_mcb_t block{TAVO_CMD_MKVIEWTAG, 0, {}, {}, TAVO_MKVIEWTAG_SIZE, &rec, 0};
    return command(&block);
}

tbs_status_t mount_vob(const std::string& view_text, const std::string& vob_text, const tbs_uuid_t& replica,
                       const std::string& cltxt_text) {
    std::string view = view_text, vob = vob_text, cltxt = cltxt_text;
    tavo_mount_t mount{};
    mount.word0 = TAVO_MOUNT_WORD0;
    mount.word4 = TAVO_MOUNT_WORD4;
    mount.word88 = TAVO_MOUNT_WORD88;
    mount.word92 = TAVO_MOUNT_WORD92;
    mount.vob_tag = desc(vob);
    mount.cltxt_path[0] = desc(cltxt);
    mount.cltxt_path[1] = desc(cltxt);
    mount.replica_uuid = replica;
    tavo_mcb_t block{TAVO_CMD_MOUNT, 0, desc(view), desc(view), TAVO_MOUNT_SIZE, &mount, 0};
    return command(&block);
}

int connect_socket(const std::string& path, int type) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A path that exactly fills sun_path is refused too, since the terminator must fit.
    if (path.size() >= sizeof(addr.sun_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return fd;
    // close() may overwrite errno, so the connect error is kept across it.
    const int e = errno;
    close(fd);
    errno = e;
    return -1;
}

}  // namespace tavod_test
