// Test helpers of the name-space change requests: request texts, and the
// stand-in driver's invalidation journal.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tools/tavod/tavod_harness.h"

namespace kxagent_op_testing {

inline const char k_offline_text[] = "Client is disconnected from the server.\n";

// Requests with tx-id "7" around body.
inline std::string mkelem_req(const std::string& body) {
    return "<Mkelem version=\"1\" tx-id=\"7\">" + body + "</Mkelem>";
}
inline std::string move_req(const std::string& body) { return "<Move version=\"1\" tx-id=\"7\">" + body + "</Move>"; }
inline std::string rmname_req(const std::string& body) {
    return "<Rmname version=\"1\" tx-id=\"7\">" + body + "</Rmname>";
}
inline std::string merge_req(const std::string& body) {
    return "<MergeDirectory version=\"1\" tx-id=\"7\">" + body + "</MergeDirectory>";
}
// A list element ("removed-leaves", "new-leaves") of "leaf" items.
inline std::string leaves(const char* list, const std::vector<std::string>& names) {
    std::string text = std::string("<") + list + ">";
    for (const std::string& name : names) text += "<leaf>" + name + "</leaf>";
    return text + "</" + list + ">";
}
// "namespace-modified" of the directory "/vob/d" with inside.
inline std::string modified(const std::string& inside) {
    return "<namespace-modified><path>/vob/d</path>" + inside + "</namespace-modified>";
}

// The driver's invalidation journal, the key=value words of each line.
inline std::vector<std::map<std::string, std::string>> inval_journal(const tavod_harness::driver& driver) {
    std::vector<std::map<std::string, std::string>> out;
    for (const std::string& line : tavod_harness::lines(driver.ok({"dump", "inval"}), "inval ")) {
        out.push_back(tavod_harness::fields(line));
    }
    return out;
}

}  // namespace kxagent_op_testing
