// A cleartext fetch of a 256 MiB version as the agent makes it, beside
// libcurl's easy interface downloading the same reply from the same server,
// in one run.
//
// The server is the fake remote server program, started as a child with a
// scenario whose version is generated as it is served (never held). Ours:
// the remote client's session logs in, finds the version as the agent does
// (the VOB's replica, the root directory, a look-up of the name), then each
// iteration asks the view's cleartext cache for the version as a read of
// the file does: the cache's fetch (through its scoreboard) runs the remote
// client's cleartext command, which GETs
// "<server>/cltxt/<replica>/<version>/<text mode>" and streams the
// "SyncElemData" part into a temporary file that then becomes the cache's
// read-only container file, its bytes synced before it is renamed. The
// reference: one easy handle GETs the same URL with the same session cookies
// and writes the whole body to a file on the same disk with the library's
// default writer (fwrite); once as it is ("curl"), once followed by an fsync
// of its file ("curl_fsync"), the durability ours gives. Neither keeps the
// connection cold: both reuse theirs from one iteration to the next.
//
// Each iteration checks the file's size; the first fetch of either side
// (untimed) is compared byte for byte with the generated contents. The
// files live in a fresh directory under $TMPDIR (or /tmp), removed at the
// end, and the server is stopped. A fetch's time runs from its request to
// its file's size checked; the last lines compare the medians, our rate
// over the reference's as the other benchmarks give it (above 1, ours is
// faster): "RATIO cltxt_fetch_256MiB <curl's time / our time>", then
// "RATIO cltxt_fetch_256MiB_fsync <curl_fsync's time / our time>".
#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/agentcore/kxagent_server.h"
#include "lib/agentcore/kxagent_view.h"
#include "lib/agentcore/kxagent_view_handler.h"
#include "lib/ns/metadata/ns_cleartext.h"
#include "lib/qclient/qclient_login.h"
#include "lib/qclient/qclient_metadata.h"
#include "lib/qclient/qclient_msg.h"
#include "lib/qclient/qclient_session.h"
#include "testing/fake_server/fake_scenario.h"
#include "testing/fake_server/fake_server_process.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kSize = 256ull << 20;
constexpr uint32_t kSeed = 11;
constexpr int kRounds = 4;
constexpr int kIterations = 3;  // in each round, for either side
constexpr const char* kWorkload = "cltxt_fetch_256MiB";
constexpr const char* kVob = "/vobs/bench";
constexpr const char* kLeaf = "big.bin";

std::string g_root;
orvel_testing::Fake_Server_Process* g_server = nullptr;
std::string g_url;          // the version's cleartext URL, as the cache asks for it
uint64_t g_reply_size = 0;  // the whole reply body as the reference saves it
std::string g_cached;       // the version's file in the cleartext cache

void cleanup() {
    if (g_server != nullptr) g_server->stop();
    std::error_code ec;
    if (!g_root.empty()) fs::remove_all(g_root, ec);
}

[[noreturn]] void fatal(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::fprintf(stderr, "cltxt_fetch_vs_curl: ");
    std::vfprintf(stderr, format, args);
    std::fprintf(stderr, "\n");
    va_end(args);
    cleanup();
    std::exit(1);
}

uint64_t file_size(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : UINT64_MAX;
}

// The file's bytes from offset on equal the generated version's.
void check_contents(const std::string& path, uint64_t offset, const char* side) {
    std::ifstream in(path, std::ios::binary);
    if (!in || !in.seekg(static_cast<std::streamoff>(offset))) fatal("%s: cannot read %s", side, path.c_str());
    std::vector<char> got(1 << 20), want(1 << 20);
    for (uint64_t at = 0; at < kSize;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(got.size(), kSize - at));
        if (!in.read(got.data(), static_cast<std::streamsize>(n)))
            fatal("%s: %s ends at %llu", side, path.c_str(), static_cast<unsigned long long>(at));
        orvel_testing::fake_contents_at(kSeed, at, want.data(), n);
        if (std::memcmp(got.data(), want.data(), n) != 0)
            fatal("%s: %s differs from the version near %llu", side, path.c_str(), static_cast<unsigned long long>(at));
        at += n;
    }
}

// ---- ours: the name space's cleartext cache over the remote client ----

tbs_uuid_t g_replica{};
tbs_oid_t g_version{};
std::string g_cache_root;
std::unique_ptr<KXAgent_View> g_view;

// A fetch into the view's cleartext cache as a read of the file makes it:
// the cache file's path.
std::string fetch_ours() {
    KXAgent_Cleartext cltxt(g_replica, g_version, g_cache_root, nullptr);
    int in_cache = 0;
    const tbs_status_t status = cltxt.getcleartext(&in_cache);
    if (status != 0 || in_cache != 0)
        fatal("ours: fetch failed (%d, in cache %d): %s", status, in_cache, cltxt.get_error_text().c_str());
    return cltxt.get_cache_path();
}

// ---- the reference: libcurl's easy interface ----

struct Reference {
    CURL* handle = nullptr;
    std::string cookie;

    // synced: the file's bytes are flushed and synced before it is closed.
    void fetch(const std::string& out, bool synced = false) {
        FILE* file = std::fopen(out.c_str(), "wb");
        if (file == nullptr) fatal("curl: cannot open %s", out.c_str());
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, file);
        const CURLcode rc = curl_easy_perform(handle);
        if (synced && (std::fflush(file) != 0 || fsync(fileno(file)) != 0))
            fatal("curl: cannot sync %s: %s", out.c_str(), std::strerror(errno));
        const bool closed = std::fclose(file) == 0;
        long http = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &http);
        if (rc != CURLE_OK || http != 200 || !closed) fatal("curl: %s (HTTP %ld)", curl_easy_strerror(rc), http);
    }
};

Reference g_reference;

// ---- the run ----

// Seconds of every timed fetch, per side.
std::map<std::string, std::vector<double>> g_times;

// The sides of a round.
enum class Side { ours, curl, curl_fsync };

const char* side_name(Side side) {
    switch (side) {
    case Side::ours: return "ours";
    case Side::curl: return "curl";
    case Side::curl_fsync: return "curl_fsync";
    }
    return "?";
}

void bm_fetch(benchmark::State& state, Side side) {
    const bool ours = side == Side::ours;
    std::string out = ours ? g_cached : g_root + "/curl";
    const uint64_t expected = ours ? kSize : g_reply_size;
    std::vector<double>& times = g_times[side_name(side)];
    for (auto _ : state) {
        unlink(out.c_str());
        const auto start = std::chrono::steady_clock::now();
        if (ours)
            out = fetch_ours();
        else
            g_reference.fetch(out, side == Side::curl_fsync);
        const uint64_t got = file_size(out);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(took.count());
        times.push_back(took.count());
        if (got != expected)
            fatal("%s: %llu bytes written, %llu expected", side_name(side), static_cast<unsigned long long>(got),
                  static_cast<unsigned long long>(expected));
    }
    unlink(out.c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 != 0 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Logs in and finds the version as the agent does; the reference gets the
// session's cookies.
void prepare(int port) {
    const std::string session_url = "http://127.0.0.1:" + std::to_string(port) + "/kesto";
    Login login("bench", "B3nch!", "corp", "", "", session_url, "", "", "", 0);
    std::string message;
    tbs_status_t server_status = 0;
    if (login.run() != 0 || login.check_rpc_status(nullptr, message, &server_status) != 0)
        fatal("login: %s", message.c_str());

    Get_VOBInfo info(kVob);
    if (info.run() != 0 || info.check_rpc_status(nullptr, message, &server_status) != 0)
        fatal("VOB info: %s", message.c_str());
    tbs_uuid_t replica{};
    std::memcpy(&replica, &info.replica_oid, sizeof replica);
    // Any view names the calls; the server serves every view alike.
    tbs_uuid_t view{};
    view.time_low = 0x62656e63;
    view.node[5] = 1;
    Get_Metadata root(view, replica, TBS_OID_NULL, TBS_OID_NULL);
    kesto_vstat_t root_version{};
    if (root.run() != 0 || root.check_rpc_status(nullptr, message, &server_status) != 0 ||
        root.get_obj_metadata(&root_version) != 0)
        fatal("root directory: %s", message.c_str());
    Lookup lookup(view, replica, root_version.vstat.obj_oid, root_version.vstat.elem_oid, kLeaf);
    kesto_vstat_t version{};
    if (lookup.run() != 0 || lookup.check_rpc_status(nullptr, message, &server_status) != 0 ||
        lookup.get_obj_metadata(&version) != 0)
        fatal("look-up of %s: %s", kLeaf, message.c_str());
    if (static_cast<uint64_t>(version.vstat.fstat.size) != kSize)
        fatal("the version has %lld bytes", static_cast<long long>(version.vstat.fstat.size));
    g_replica = replica;
    g_version = version.vstat.obj_oid;
    // The URL the cache asks for ("/cltxt/<replica>/<version>/<text mode>").
    KXAgent_Cleartext located(g_replica, g_version, g_cache_root, nullptr);
    int in_cache = 0;
    if (located.check_cache(&in_cache) != 0 || in_cache != 0) fatal("the cache: %s", located.get_error_text().c_str());
    g_url = QClient_Session::get_session()->get_server_url() + located.gen_cleartext_url();

    g_reference.handle = curl_easy_init();
    if (g_reference.handle == nullptr) fatal("curl: no handle");
    QClient_Session* session = QClient_Session::get_session();
    g_reference.cookie = "JSESSIONID=" + session->get_jsessionid() + "; Session=" + session->get_session_cookie();
    curl_easy_setopt(g_reference.handle, CURLOPT_URL, g_url.c_str());
    curl_easy_setopt(g_reference.handle, CURLOPT_COOKIE, g_reference.cookie.c_str());
    curl_easy_setopt(g_reference.handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(g_reference.handle, CURLOPT_PROXY, "");
}

// One fetch of either side, untimed, compared with the version byte for byte.
void check_both() {
    g_cached = fetch_ours();
    if (file_size(g_cached) != kSize) fatal("ours: %llu bytes", static_cast<unsigned long long>(file_size(g_cached)));
    check_contents(g_cached, 0, "ours");
    unlink(g_cached.c_str());

    const std::string reference = g_root + "/curl";
    g_reference.fetch(reference);
    curl_off_t body = 0;
    curl_easy_getinfo(g_reference.handle, CURLINFO_SIZE_DOWNLOAD_T, &body);
    g_reply_size = static_cast<uint64_t>(body);
    if (file_size(reference) != g_reply_size || g_reply_size < kSize)
        fatal("curl: %llu bytes written of %llu", static_cast<unsigned long long>(file_size(reference)),
              static_cast<unsigned long long>(g_reply_size));
    // The reply's data part starts after its headers' empty line.
    std::ifstream in(reference, std::ios::binary);
    std::string head(4096, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    const size_t data = head.find("Content-ID: SyncElemData\r\n");
    const size_t body_at = data == std::string::npos ? data : head.find("\r\n\r\n", data);
    if (body_at == std::string::npos) fatal("curl: no data part in the reply");
    check_contents(reference, body_at + 4, "curl");
    unlink(reference.c_str());
    std::printf("contents checked: ours %llu bytes, curl %llu bytes of reply from %s\n",
                static_cast<unsigned long long>(kSize), static_cast<unsigned long long>(g_reply_size), g_url.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string tmpl = (base / "cltxt_fetch_vs_curl.XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
        std::perror("cltxt_fetch_vs_curl: mkdtemp");
        return 1;
    }
    g_root = tmpl;
    // The login looks for a keystore under the home directory: an empty one.
    setenv("HOME", g_root.c_str(), 1);

    const std::string scenario = g_root + "/scenario";
    {
        std::ofstream out(scenario);
        out << "user corp\\bench B3nch!\n"
            << "vob " << kVob << "\n"
            << "bigfile " << kVob << " " << kLeaf << " " << kSize << " " << kSeed << "\n";
        if (!out) fatal("cannot write %s", scenario.c_str());
    }
    orvel_testing::Fake_Server_Process server;
    g_server = &server;
    if (!server.start({"--scenario", scenario}))
        fatal("the fake remote server (%s) did not start", orvel_testing::Fake_Server_Process::program_path().c_str());

    // The view whose cleartext cache the fetches fill, online.
    g_cache_root = g_root + "/view/cache";
    if (!fs::create_directories(g_cache_root, ec)) fatal("cannot make %s", g_cache_root.c_str());
    g_view.reset(KXAgent_View::new_from_fields(g_root + "/view", g_cache_root, "", "", "unix", "", false));
    if (!g_view) fatal("no view");
    KXAgent_View_Handler::set_view(g_view.get());
    KXAgent_Server::set_online(true);
    prepare(server.port());
    check_both();
    // Rounds turn which side goes first, so that none always meets the page
    // cache and the disk as another left them.
    constexpr Side kSides[] = {Side::ours, Side::curl, Side::curl_fsync};
    constexpr int kSideCount = static_cast<int>(std::size(kSides));
    for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kSideCount; ++i) {
            const Side side = kSides[(round + i) % kSideCount];
            benchmark::RegisterBenchmark(
                (std::string(side_name(side)) + "/" + kWorkload + "/round:" + std::to_string(round)).c_str(),
                [side](benchmark::State& st) { bm_fetch(st, side); })
                ->Iterations(kIterations)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    curl_easy_cleanup(g_reference.handle);
    QClient_Session::get_session()->flush_curl_handles();
    KXAgent_View_Handler::set_view(nullptr);
    g_view.reset();
    cleanup();
    g_server = nullptr;

    const double ours = median(g_times["ours"]);
    const double theirs = median(g_times["curl"]);
    const double synced = median(g_times["curl_fsync"]);
    if (ours <= 0 || theirs <= 0 || synced <= 0) return 1;
    std::printf(
        "median of %zu fetches: ours %.0f ms (%.0f MiB/s); of %zu: curl %.0f ms (%.0f MiB/s); of %zu: curl_fsync %.0f "
        "ms (%.0f MiB/s)\n",
        g_times["ours"].size(), ours * 1e3, 256 / ours, g_times["curl"].size(), theirs * 1e3, 256 / theirs,
        g_times["curl_fsync"].size(), synced * 1e3, 256 / synced);
    std::printf("RATIO %s %.3f\n", kWorkload, theirs / ours);
    std::printf("RATIO %s_fsync %.3f\n", kWorkload, synced / ours);
    return 0;
}
