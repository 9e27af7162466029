// Encoding and decoding the same seeded records with our XDR routines and with
// the system's ONC RPC library, in one run. Prints, last, one line per
// workload: "RATIO <workload> <ours per second / libtirpc per second>".
#define KS_RPC_NO_GLOBAL_NAMES
#include "lib/rpc/xdr.h"

#include <rpc/rpc.h>

#include <benchmark/benchmark.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

namespace ks = ks_rpc;

// Sizes the corpus, and each buffer is kRecords * 2048 bytes, 524288 in all. Raising it grows the
// work per timed pass and the buffers together.
constexpr int kRecords = 256;

struct node {
    int32_t v;
    node* next;
};

// One record as both libraries' routines walk it.
struct record {
    // Fields are shared by both walkers, so their types have to suit both libraries; b is an
    // int32_t because bool_t is an int on the wire side, not a C++ bool.
    int32_t i;
    uint32_t u;
    int64_t h;
    uint64_t uh;
    int32_t b;
    // Encoded by scanning for the terminating NUL, whereas data is counted by data_len and may
    // hold zero bytes.
    char* name;
    char* data;
    uint32_t data_len;
    int32_t* ints;
    uint32_t nints;
    int32_t tag;  // 1 int, 2 string
    union {
        int32_t i;
        char* s;
    } arm;
    node* chain;
};

// The seeded records, their storage, and their encoding.
struct corpus {
    // Pointers in these records lead into strings, int_lists and chains, so those vectors must
    // stay unchanged for as long as the records, or shallow copies of them, are in use.
    std::vector<record> records;
    std::vector<std::string> strings;
    std::vector<std::vector<int32_t>> int_lists;
    std::vector<std::vector<node>> chains;
    std::vector<char> encoded;
    corpus();
};

// ---- ours ----

ks::bool_t ks_node(ks::xdr_stream* x, node* n) {
    // Recurses once per node: the value, then a presence flag for next, then the next node if
    // there is one. Entered through the record's chain pointer, a chain of 7 and 9 becomes the
    // units 1, 7, 1, 9, 0.
    return ks::xdr_int(x, &n->v) &&
           ks::xdr_pointer(x, reinterpret_cast<void**>(&n->next), sizeof(node), ks::xdr_proc<ks_node>);
}

// The tag picks the routine for the arm, and the null entry ends the table. An arm routine gets
// only the stream and an address, so the string arm uses xdr_wrapstring, which needs no length
// limit argument.
const ks::xdr_discrim ks_arms[] = {{1, ks::xdr_proc<ks::xdr_int>}, {2, ks::xdr_proc<ks::xdr_wrapstring>}, {0, nullptr}};

ks::bool_t ks_record(ks::xdr_stream* x, record* r) {
    // The stream's operation decides whether this encodes, decodes or frees, and the && chain
    // stops at the first field that fails. The limits 255, 4096 and 1024 sit above the longest
    // generated name (55), data (199) and integer list (31).
    return ks::xdr_int(x, &r->i) && ks::xdr_u_int(x, &r->u) && ks::xdr_hyper(x, &r->h) && ks::xdr_u_hyper(x, &r->uh) &&
           ks::xdr_bool(x, &r->b) && ks::xdr_string(x, &r->name, 255) &&
           ks::xdr_bytes(x, &r->data, &r->data_len, 4096) &&
           ks::xdr_array(x, reinterpret_cast<void**>(&r->ints), &r->nints, 1024, sizeof(int32_t),
                         ks::xdr_proc<ks::xdr_int>) &&
           ks::xdr_union(x, &r->tag, &r->arm, ks_arms, nullptr) &&
           ks::xdr_pointer(x, reinterpret_cast<void**>(&r->chain), sizeof(node), ks::xdr_proc<ks_node>);
}

// ---- the system's library ----

bool_t ti_node(XDR* x, node* n) {
    return ::xdr_int(x, &n->v) &&
           ::xdr_pointer(x, reinterpret_cast<char**>(&n->next), sizeof(node), reinterpret_cast<xdrproc_t>(ti_node));
}

const struct ::xdr_discrim ti_arms[] = {
    {1, reinterpret_cast<xdrproc_t>(::xdr_int)}, {2, reinterpret_cast<xdrproc_t>(::xdr_wrapstring)}, {0, nullptr}};

// Field order, widths and limits must match ks_record, because BM_tirpc_decode reads bytes that
// ks_record wrote. A change to one walker has to be made in the other.
bool_t ti_record(XDR* x, record* r) {
    return ::xdr_int(x, &r->i) && ::xdr_u_int(x, &r->u) && ::xdr_int64_t(x, &r->h) && ::xdr_u_int64_t(x, &r->uh) &&
           ::xdr_bool(x, &r->b) && ::xdr_string(x, &r->name, 255) && ::xdr_bytes(x, &r->data, &r->data_len, 4096) &&
           ::xdr_array(x, reinterpret_cast<char**>(&r->ints), &r->nints, 1024, sizeof(int32_t),
                       reinterpret_cast<xdrproc_t>(::xdr_int)) &&
           ::xdr_union(x, &r->tag, reinterpret_cast<char*>(&r->arm), ti_arms, nullptr) &&
           ::xdr_pointer(x, reinterpret_cast<char**>(&r->chain), sizeof(node), reinterpret_cast<xdrproc_t>(ti_node));
}

corpus::corpus() {
    // A fixed seed gives both libraries the same records on each run, so inserting or removing a
    // draw changes all the data after it.
    std::mt19937 rng(20240607);
    records.resize(kRecords);
    // A record adds at most three strings: name, data and perhaps the union arm. Without the
    // reserve, a reallocation would move the string objects, and short strings that keep their
    // characters inside the object would leave r.name or r.arm.s dangling.
    strings.reserve(kRecords * 3);
    int_lists.resize(kRecords);
    chains.resize(kRecords);
    for (int k = 0; k < kRecords; ++k) {
        record& r = records[static_cast<size_t>(k)];
        r = record{};
        r.i = static_cast<int32_t>(rng());
        r.u = rng();
        r.h = static_cast<int64_t>((uint64_t{rng()} << 32) | rng());
        r.uh = (uint64_t{rng()} << 32) | rng();
        r.b = static_cast<int32_t>(rng() % 2);
        // Lengths run from 8 to 55, and only letters are used, so no zero byte cuts the string
        // short when it is encoded.
        std::string name(8 + rng() % 48, 'a');
        for (char& c : name) c = static_cast<char>('a' + rng() % 26);
        strings.push_back(name);
        r.name = strings.back().data();
        // Length 0 to 199. XDR pads opaque data to a multiple of four, so 197 bytes take 4 for the
        // length and 200 for the contents.
        std::string data(rng() % 200, '\0');
        for (char& c : data) c = static_cast<char>(rng());
        strings.push_back(data);
        r.data = strings.back().data();
        r.data_len = static_cast<uint32_t>(data.size());
        auto& ints = int_lists[static_cast<size_t>(k)];
        ints.resize(rng() % 32);
        for (auto& v : ints) v = static_cast<int32_t>(rng());
        r.ints = ints.data();
        r.nints = static_cast<uint32_t>(ints.size());
        r.tag = static_cast<int32_t>(1 + rng() % 2);
        if (r.tag == 1) {
            r.arm.i = static_cast<int32_t>(rng());
        } else {
            strings.push_back(std::string(rng() % 30, 'q'));
            r.arm.s = strings.back().data();
        }
        auto& chain = chains[static_cast<size_t>(k)];
        // Sized to 0 to 4 nodes before linking, since the loop stores addresses of later elements
        // that a reallocation would invalidate.
        chain.resize(rng() % 5);
        for (size_t n = 0; n < chain.size(); ++n)
            chain[n] = node{static_cast<int32_t>(rng()), n + 1 < chain.size() ? &chain[n + 1] : nullptr};
        r.chain = chain.empty() ? nullptr : chain.data();
    }
    // A generous upper bound: the largest record these draws can produce takes about 500 bytes.
    // The vector is cut to the written length below.
    encoded.resize(kRecords * 2048);
    ks::xdr_stream x;
    ks::xdrmem_create(&x, encoded.data(), static_cast<uint32_t>(encoded.size()), ks::XDR_OP_ENCODE);
    for (record& r : records)
        if (!ks_record(&x, &r)) std::abort();
    encoded.resize(ks::xdrs_getpos(&x));
}

// Built on first call, which the benchmarks make before their timed loops, so generation is not
// measured.
const corpus& data() {
    static const corpus c;
    return c;
}

std::vector<char>& scratch() {
    static std::vector<char> buf(kRecords * 2048);
    return buf;
}

void BM_ours_encode(benchmark::State& state) {
    // A shallow copy: the walkers need non-const records, while the pointers still lead into the
    // shared corpus.
    auto records = data().records;
    auto& buf = scratch();
    for (auto _ : state) {
        ks::xdr_stream x;
        ks::xdrmem_create(&x, buf.data(), static_cast<uint32_t>(buf.size()), ks::XDR_OP_ENCODE);
        for (record& r : records)
            if (!ks_record(&x, &r)) state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_tirpc_encode(benchmark::State& state) {
    auto records = data().records;
    auto& buf = scratch();
    for (auto _ : state) {
        XDR x;
        ::xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
        for (record& r : records)
            if (!ti_record(&x, &r)) state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_ours_decode(benchmark::State& state) {
    std::vector<char> in = data().encoded;
    std::vector<record> out(kRecords);
    for (auto _ : state) {
        ks::xdr_stream x;
        ks::xdrmem_create(&x, in.data(), static_cast<uint32_t>(in.size()), ks::XDR_OP_DECODE);
        for (record& r : out) {
            // Null pointers tell the decoder to allocate storage, so every record is cleared
            // before it is filled.
            r = record{};
            if (!ks_record(&x, &r)) state.SkipWithError("decode failed");
        }
        // Runs inside the timed loop, so the decode figures include allocation and release as well
        // as parsing.
        for (record& r : out) ks::xdr_free(ks::xdr_proc<ks_record>, &r);
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_tirpc_decode(benchmark::State& state) {
    // The input is the encoding made by ks_record, so this also requires the two libraries to
    // agree on the wire format.
    std::vector<char> in = data().encoded;
    std::vector<record> out(kRecords);
    for (auto _ : state) {
        XDR x;
        ::xdrmem_create(&x, in.data(), static_cast<u_int>(in.size()), XDR_DECODE);
        for (record& r : out) {
            r = record{};
            if (!ti_record(&x, &r)) state.SkipWithError("decode failed");
        }
        for (record& r : out) ::xdr_free(reinterpret_cast<xdrproc_t>(ti_record), &r);
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}

// Plain units: the stream operations themselves.
void BM_ours_encode_units(benchmark::State& state) {
    auto& buf = scratch();
    for (auto _ : state) {
        ks::xdr_stream x;
        // Exactly 4096 four-byte units, 16384 bytes, so the last integer fills the stream. Items
        // here are integers, not records.
        ks::xdrmem_create(&x, buf.data(), 4096 * 4, ks::XDR_OP_ENCODE);
        for (int32_t v = 0; v < 4096; ++v) ks::xdr_int(&x, &v);
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetItemsProcessed(state.iterations() * 4096);
}

void BM_tirpc_encode_units(benchmark::State& state) {
    auto& buf = scratch();
    for (auto _ : state) {
        XDR x;
        ::xdrmem_create(&x, buf.data(), 4096 * 4, XDR_ENCODE);
        for (int v = 0; v < 4096; ++v) ::xdr_int(&x, &v);
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetItemsProcessed(state.iterations() * 4096);
}

// main pairs results by the prefixes BM_ours_ and BM_tirpc_ plus the workload name, so a renamed
// function needs its list updated.
BENCHMARK(BM_ours_encode);
BENCHMARK(BM_tirpc_encode);
BENCHMARK(BM_ours_decode);
BENCHMARK(BM_tirpc_decode);
BENCHMARK(BM_ours_encode_units);
BENCHMARK(BM_tirpc_encode_units);

// Keeps each run's items per second for the closing lines.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> rate;
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            auto it = run.counters.find("items_per_second");
            // The counter comes from SetItemsProcessed. Failed runs are left out, and a repeated
            // name keeps its last value.
            if (it != run.counters.end() && !run.error_occurred) rate[run.benchmark_name()] = it->second;
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    for (const char* workload : {"encode", "decode", "encode_units"}) {
        const auto ours = reporter.rate.find(std::string("BM_ours_") + workload);
        const auto theirs = reporter.rate.find(std::string("BM_tirpc_") + workload);
        // A filter on the command line or a failed run can leave one side missing; that workload
        // then prints no line. The last test prevents division by zero.
        if (ours == reporter.rate.end() || theirs == reporter.rate.end() || theirs->second <= 0) continue;
        // Above 1 means ours is faster: 3 million against 2 million items per second prints 1.500.
        std::printf("RATIO %s %.3f\n", workload, ours->second / theirs->second);
    }
    return 0;
}
