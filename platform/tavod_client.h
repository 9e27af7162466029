// A client of tavod's control socket: one command, one reply.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ownplace.h"
#include "platform/tavod_text.h"

namespace tavod_client {

// Sends the command to the driver serving dir. True with the reply body in
// *reply, false with the error text (the driver's, or why it could not be
// reached). As the agent's device opens do, it speaks only to a driver of
// the user's own in a directory of the user's that nobody else may write
// and that is not a link: a command can carry a file's bytes, and another
// user could make the directory under /tmp first.
inline bool request(const std::string& dir, const std::vector<std::string>& words, std::string* reply) {
    std::string why;
    if (place_check(dir, k_place_own_dir, &why) != 0) {
        *reply = "tavod's directory " + dir + " is refused: " + why;
        return false;
    }
    std::string path = dir + "/tavod.ctl";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) {
        *reply = "control socket path too long: " + path;
        return false;
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        *reply = "cannot reach tavod at " + path + ": " + strerror(errno);
        if (fd >= 0) close(fd);
        return false;
    }
    if (place_check_peer(fd, &why) != 0) {
        *reply = "the driver at " + path + " is refused: " + why;
        close(fd);
        return false;
    }
    std::string line = tavod_text::join(words) + "\n";
    size_t done = 0;
    while (done < line.size()) {
        ssize_t n = send(fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    if (text.compare(0, 3, "ok\n") == 0) {
        *reply = text.substr(3);
        return true;
    }
    if (text.compare(0, 6, "error ") == 0) {
        *reply = text.substr(6);
        while (!reply->empty() && reply->back() == '\n') reply->pop_back();
    } else {
        *reply = "no reply from tavod";
    }
    return false;
}

}  // namespace tavod_client
