// tavoctl: the command-line client of the stand-in driver. It sends its
// arguments as one command to the tavod serving $TAVO_DEVICE_DIR and prints
// the reply: exit 0 with the reply on standard output, 1 with the error on
// standard error, 2 for a usage error. "write" sends the bytes of a local
// file (or of standard input for "-") in hexadecimal; "cp" and "cp-out"
// send the local file's name, made absolute, for tavod to read or write.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/device.h"
#include "platform/tavod_client.h"
#include "platform/tavod_text.h"

namespace {

const char k_usage[] =
    "usage: tavoctl <command> [arguments]\n"
    "  dump [root|view|mount|inval|xstat|fault|log|channel]\n"
    "  set-dir <root type> <directory>     set-suffix <root type> <suffix>\n"
    "  device <root type> on|off\n"
    "  fault <command|*> errno <name|number> [count]\n"
    "  fault <command|*> status <number> [count]      fault-clear\n"
    "  xstat-seed <path> [status=] [type=] [mode=] [nlink=] [size=] [ino=] [mtype=] [obj=] [elem=] [replica=]\n"
    "  xstat-live <view tag> on|off\n"
    "  call <view uuid> <procedure> <hex payload|-> [capacity=] [timeout=]\n"
    "  stat [-L] <path>     ls <path>     cat <path>     rm <path>\n"
    "  write <path> <local file|->     cp <local file> <path>     cp-out <path> <local file>\n"
    "  mv <from> <to>     touch <path> [<access seconds> <modification seconds>]\n"
    "  stop\n";

// The bytes of a local file, or of standard input for "-"; false with why.
bool read_local(const std::string& name, std::vector<uint8_t>* data, std::string* why) {
    FILE* f = name == "-" ? stdin : fopen(name.c_str(), "rb");
    if (f == nullptr) {
        *why = "cannot open " + name + ": " + strerror(errno);
        return false;
    }
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0 && data->size() <= tavod_text::MAX_FILE)
        data->insert(data->end(), buf, buf + n);
    bool ok = ferror(f) == 0;
    if (!ok) *why = "cannot read " + name + ": " + strerror(errno);
    if (f != stdin) fclose(f);
    if (ok && data->size() > tavod_text::MAX_FILE) {
        *why = name + " is larger than " + std::to_string(tavod_text::MAX_FILE) + " bytes";
        ok = false;
    }
    return ok;
}

// tavod answers "stop" before it closes its sockets: a command sent right
// after would reach a listener that no longer accepts, and a new tavod could
// find the old one's sockets. True once the control socket takes no
// connection.
bool wait_until_gone(const std::string& dir) {
    const std::string path = dir + "/tavod.ctl";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) return true;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    for (int tries = 0; tries < 3000; ++tries) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        const bool taken = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        close(fd);
        if (!taken) return true;
        usleep(10000);
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fputs(k_usage, stderr);
        return 2;
    }
    std::vector<std::string> words(argv + 1, argv + argc);
    if (words[0] == "write" && words.size() != 3) {
        fputs("tavoctl: usage: write <path> <local file|->\n", stderr);
        return 1;
    }
    if (words[0] == "write") {
        std::vector<uint8_t> data;
        std::string why;
        if (!read_local(words[2], &data, &why)) {
            fprintf(stderr, "tavoctl: write: %s\n", why.c_str());
            return 1;
        }
        words[2] = data.empty() ? "-" : tavod_text::hex(data);
    }
    // tavod reads cp's source and writes cp-out's target itself, from
    // another working directory.
    size_t local = words[0] == "cp" ? 1 : words[0] == "cp-out" ? 2 : 0;
    if (local != 0 && words.size() == 3 && !words[local].empty() && words[local][0] != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd) == nullptr) {
            fprintf(stderr, "tavoctl: %s: cannot name the working directory: %s\n", words[0].c_str(), strerror(errno));
            return 1;
        }
        words[local] = std::string(cwd) + "/" + words[local];
    }
    std::string reply;
    if (!tavod_client::request(tavo_device_dir(), words, &reply)) {
        fprintf(stderr, "tavoctl: %s\n", reply.c_str());
        return 1;
    }
    if (words[0] == "stop" && !wait_until_gone(tavo_device_dir())) {
        fputs("tavoctl: stop: tavod still answers after 30 s\n", stderr);
        return 1;
    }
    // cat's reply is the file's bytes, whatever they are.
    fwrite(reply.data(), 1, reply.size(), stdout);
    return fflush(stdout) == 0 ? 0 : 1;
}
