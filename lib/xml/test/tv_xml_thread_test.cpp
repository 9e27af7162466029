// Parsers and builders on many threads at once, the library's first start
// included: each thread owns its objects, the library is shared.
#include <atomic>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/xml/test/tv_xml_util.h"
#include "lib/xml/tv_xml_doc.h"

namespace {

using tv_xml_test::describe;

// Sixteen threads of 150 rounds make 2400 round trips.
constexpr int k_threads = 16;
constexpr int k_rounds = 150;

// One request in, one response out, the response read back.
bool one_round(int thread, int round, std::string* why) {
    // The id, such as 3-17 for round 17 of thread 3, goes into the attribute and both texts, so
    // data that strayed from another thread or round shows up as a mismatch.
    const std::string id = std::to_string(thread) + "-" + std::to_string(round);
    const std::string request = "<Checkin tx-id=\"" + id + "\"><path>/vobs/\xC3\xA9/" + id + "</path><comment>&lt;" +
                                id + "&gt;</comment><path>b</path></Checkin>";
    // A new parser each round, so creating and destroying parsers overlaps between threads as well
    // as parsing.
    TvXmlParser parser;
    std::unique_ptr<TvXmlDoc> doc;
    try {
        doc = parser.parse_string(request);
    } catch (const xercesc::SAXParseException& e) {
        *why = "request refused: " + tv_xml_transcode(e.getMessage());
        return false;
    }
    TvXmlElem* root = doc->get_root_elem();
    const std::string tx = root->get_attr("tx-id");
    // Takes the first path only; the second, "b", stays in the tree and shows in the picture if
    // the check below fails.
    const std::string path = tv_xml_get_child_text(root, "path");
    const std::string comment = tv_xml_get_child_text(root, "comment");
    if (tx != id || path != "/vobs/\xC3\xA9/" + id || comment != "<" + id + ">") {
        *why = "request tree " + describe(root);
        return false;
    }

    TvXmlDoc response;
    // The steps run from left to right and stop at the first non-zero status. The root has to come
    // first, because the other calls need a current element. Passing round as an int selects the
    // overload that writes it in decimal.
    if (response.create_root_elem("Checkin") != 0 || response.set_attr("tx-id", tx) != 0 ||
        response.set_attr("status-code", round) != 0 || response.add_text_elem("path", path) != 0 ||
        response.add_text_elem("comment", comment) != 0) {
        *why = "builder refused a step";
        return false;
    }
    std::string out;
    response.to_string(out);
    // The helper sets the reason itself, to the parser's message on failure and to "" on success,
    // so a null result can simply be passed on as false.
    auto back = tv_xml_test::parse(out, why);
    if (back == nullptr) return false;
    TvXmlElem* r = back->get_root_elem();
    if (r->get_attr("status-code") != std::to_string(round) || tv_xml_get_child_text(r, "path") != path ||
        tv_xml_get_child_text(r, "comment") != comment) {
        *why = "response " + out;
        return false;
    }
    return true;
}

TEST(XmlThreads, SixteenThreadsParseAndBuild) {
    std::latch start(k_threads);
    std::atomic<int> failures{0};
    // One slot per thread, allocated before any thread starts, so the threads write without a lock
    // and the vector never moves its elements.
    std::vector<std::string> reasons(k_threads);
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t) {
        // The index is captured by value, since the loop goes on changing t while the threads run.
        threads.emplace_back([&, t] {
            start.arrive_and_wait();  // the first parser of all starts the library
            for (int r = 0; r < k_rounds; ++r) {
                if (!one_round(t, r, &reasons[t])) {
                    failures.fetch_add(1);
                    // A thread gives up at its first failure, which keeps that reason from being
                    // overwritten; the counter therefore counts failed threads, not rounds.
                    return;
                }
            }
        });
    }
    // Joining first makes the threads' writes to reasons visible here and ends their use of the
    // locals they captured by reference.
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    for (int t = 0; t < k_threads; ++t) EXPECT_EQ(reasons[t], "") << "thread " << t;
}

}  // namespace
