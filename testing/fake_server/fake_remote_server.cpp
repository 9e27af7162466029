// fake_remote_server: the fake remote server as a program, for end-to-end
// runs. It serves until SIGTERM or SIGINT and prints "READY <port>" on
// standard output once it listens.
//
//   fake_remote_server [--port N] [--base PATH] [--scenario FILE] [--log FILE]
//                      [--tls [--cert-name NAME]... [--self-signed]
//                       [--ca-out FILE] [--cert-out FILE]]
//                      [--block-size N --block-pause MS] [--stall-after N]
//                      [--reply-delay MS] [--shape-call NAME] [--reply-dir DIR]
//
// --ca-out writes the PEM of the authority that signed the server's
// certificate (a keystore that trusts it), --cert-out the server's own
// certificate (a per-server keystore that pins it). --log appends one line
// per request: method, path, call, user, HTTP status and arguments; no
// credentials are written. A request's line is written before its reply
// leaves, so a client that has the reply finds the line. --block-size and --block-pause send every reply
// in blocks of N bytes with MS milliseconds between them, so that a stream
// lasts. --stall-after stops every reply after N bytes of its body, the
// connection held open and silent. --reply-delay holds every reply MS
// milliseconds before its first byte, as a server across a network does.
// --shape-call limits them all to the replies to calls whose name (or GET
// path below the base) begins with NAME, such as
// "Kesto_Torv::syncfetch_rpc". --reply-dir answers a call whose file
// DIR/<call> exists (the RPC name without "Kesto_Torv::", such as
// "syncfetch_rpc") with that file's bytes as the reply body, once: the file
// is removed. Exit status 0, or 2 when it cannot start.
#include <signal.h>

#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "testing/fake_server/fake_scenario_file.h"
#include "testing/fake_server/fake_server.h"

using orvel_testing::Fake_Remote_Server;

namespace {

int usage(const char* why) {
    fprintf(stderr, "fake_remote_server: %s\n", why);
    fprintf(stderr,
            "usage: fake_remote_server [--port N] [--base PATH] [--scenario FILE] [--log FILE]\n"
            "         [--tls [--cert-name NAME]... [--self-signed] [--ca-out FILE] [--cert-out FILE]]\n"
            "         [--block-size N --block-pause MS] [--stall-after N] [--reply-delay MS]\n"
            "         [--shape-call NAME] [--reply-dir DIR]\n");
    return 2;
}

bool write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out.flush());
}

std::string one_line(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r') c = '|';
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    Fake_Remote_Server::Options options;
    bool names_given = false;
    int port = 0;
    long block_size = 0;
    long block_pause = 0;
    long stall_after = -1;
    long reply_delay = 0;
    std::string shape_call;
    std::string scenario_path, log_path, ca_out, cert_out, reply_dir;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        std::string text;
        if (arg == "--tls") {
            options.tls = true;
        } else if (arg == "--self-signed") {
            options.self_signed = true;
        } else if (arg == "--port" && value(&text)) {
            // atoi's result is undefined beyond an int.
            auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
            if (error != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535)
                return usage(("bad port " + text).c_str());
        } else if (arg == "--base" && value(&options.base_path)) {
        } else if (arg == "--scenario" && value(&scenario_path)) {
        } else if (arg == "--log" && value(&log_path)) {
        } else if (arg == "--ca-out" && value(&ca_out)) {
        } else if (arg == "--cert-out" && value(&cert_out)) {
        } else if (arg == "--reply-dir" && value(&reply_dir)) {
        } else if ((arg == "--block-size" || arg == "--block-pause" || arg == "--stall-after" ||
                    arg == "--reply-delay") &&
                   value(&text)) {
            char* end = nullptr;
            long number = std::strtol(text.c_str(), &end, 10);
            if (text.empty() || *end != '\0' || number < 0 || number > 1000000)
                return usage(("bad number " + text).c_str());
            (arg == "--block-size"    ? block_size
             : arg == "--block-pause" ? block_pause
             : arg == "--reply-delay" ? reply_delay
                                      : stall_after) = number;
        } else if (arg == "--shape-call" && value(&shape_call)) {
        } else if (arg == "--cert-name" && value(&text)) {
            if (!names_given) options.cert_names.clear();
            names_given = true;
            options.cert_names.push_back(text);
        } else {
            return usage(("bad argument " + arg).c_str());
        }
    }

    // The signals are taken by this thread alone, before any other exists.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::ofstream log;  // outlives the server, which writes to it
    Fake_Remote_Server server(options);
    if (!log_path.empty()) {
        log.open(log_path, std::ios::app);
        server.on_logged([&log](const orvel_testing::Fake_Request& r) {
            log << r.method << ' ' << r.path << " call=" << r.rpc << " user=" << r.user << " status=" << r.status
                << " args=" << one_line(r.rpcargs) << '\n';
            log.flush();
        });
    }
    if (!scenario_path.empty()) {
        std::string error = orvel_testing::load_fake_scenario(scenario_path, server.scenario());
        if (!error.empty()) return usage(error.c_str());
    }
    server.set_reply_blocks(static_cast<size_t>(block_size), std::chrono::milliseconds(block_pause));
    server.delay_replies(std::chrono::milliseconds(reply_delay));
    if (stall_after >= 0) server.stall_replies_after(static_cast<size_t>(stall_after), INT_MAX);
    server.shape_replies_of(shape_call);
    server.script_replies_from(reply_dir);
    if (!server.start(port)) return usage("cannot listen");
    if ((!ca_out.empty() && !write_text(ca_out, server.ca_pem())) ||
        (!cert_out.empty() && !write_text(cert_out, server.server_cert_pem())))
        return usage("cannot write the certificates");
    printf("READY %d\n", server.port());
    fflush(stdout);

    for (int sig = 0; sigwait(&stop, &sig) != 0;) {}
    server.stop();
    return 0;
}
