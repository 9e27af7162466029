// Scenario files of the fake remote server program.
#include "testing/fake_server/fake_scenario_file.h"

#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace orvel_testing {

namespace {

std::string unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == 'n' || text[i + 1] == '\\')) {
            out += text[i + 1] == 'n' ? '\n' : '\\';
            // Steps over the pair's second character. Otherwise the second backslash of \\n would
            // be read again as the start of \n and give a line feed in place of a backslash and an
            // n.
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The text after the first count words of a line, blanks before it dropped.
std::string rest_after(const std::string& line, int count) {
    // For "file /v /v/a  two  words" and a count of 3, at ends behind "/v/a" and the result is
    // "two  words": blanks inside and after the text are kept. A line with no more than count
    // words gives an empty text.
    size_t at = 0;
    for (int i = 0; i < count; ++i) {
        at = line.find_first_not_of(" \t", at);
        at = line.find_first_of(" \t", at);
        if (at == std::string::npos) return std::string();
    }
    at = line.find_first_not_of(" \t", at);
    return at == std::string::npos ? std::string() : line.substr(at);
}

}  // namespace

std::string load_fake_scenario_text(const std::string& text, Fake_Scenario& scenario) {
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        // Files with CRLF line ends: getline leaves the carriage return, which would otherwise
        // become part of a password or of file contents.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::istringstream words(line);
        std::string keyword;
        if (!(words >> keyword) || keyword[0] == '#') continue;
        std::string a, b, c;
        // Words that the line lacks leave a and b empty.
        words >> a >> b;
        try {
            if (keyword == "user") {
                // Splits at the first backslash of the raw word, which is not unescaped: "dom\ann"
                // gives domain "dom" and name "ann", and "ann" an empty domain.
                size_t slash = a.find('\\');
                std::string domain = slash == std::string::npos ? std::string() : a.substr(0, slash);
                std::string name = slash == std::string::npos ? a : a.substr(slash + 1);
                scenario.add_user(domain, name, unescape(rest_after(line, 2)));
            } else if (keyword == "vob") {
                std::string flags = rest_after(line, 2);
                // A VOB is public unless the words after the tag contain "private".
                scenario.add_vob(a, flags.find("private") == std::string::npos,
                                 flags.find("project") != std::string::npos);
            } else if (keyword == "dir") {
                scenario.add_dir(a, b);
            } else if (keyword == "file") {
                scenario.add_file(a, b, unescape(rest_after(line, 3)));
            } else if (keyword == "bigfile") {
                words >> c;
                std::string seed;
                words >> seed;
                // A leading minus is refused here because stoull would wrap a negative number to a
                // huge size.
                if (c.empty() || c[0] == '-') throw std::invalid_argument("bigfile needs a size");
                // stoul takes a sign and 64 bits: a seed it reads beyond 32 bits would be cut.
                if (!seed.empty() && (seed[0] == '-' || std::stoull(seed) > UINT32_MAX))
                    throw std::out_of_range("bigfile seed beyond 32 bits");
                scenario.add_generated_file(a, b, std::stoull(c),
                                            seed.empty() ? 0 : static_cast<uint32_t>(std::stoul(seed)));
            } else if (keyword == "link") {
                scenario.add_link(a, b, unescape(rest_after(line, 3)));
            } else if (keyword == "elemrules" || keyword == "tesk" || keyword == "loadrules") {
                // The whole spec is read, one field replaced and the spec written back, so the
                // other rules survive. A repeated statement replaces the earlier text.
                Fake_Scenario::Config_Spec spec = scenario.get_config_spec();
                std::string value = unescape(rest_after(line, 1));
                (keyword == "elemrules" ? spec.element_rules
                 : keyword == "tesk"    ? spec.tesk_element_rules
                                        : spec.load_rules) = value;
                scenario.set_config_spec(spec);
            } else if (keyword == "remove") {
                if (!scenario.remove(a, b)) return "line " + std::to_string(number) + ": no object " + a + " " + b;
            } else if (keyword == "scope") {
                if (b.empty()) return "line " + std::to_string(number) + ": scope needs a name and a path";
                scenario.set_scope_path(a, b);
            } else {
                return "line " + std::to_string(number) + ": unknown statement \"" + keyword + "\"";
            }
        } catch (const std::exception& e) {
            // Number errors from stoull end here too. Statements of earlier lines stay in the
            // scenario.
            return "line " + std::to_string(number) + ": " + e.what();
        }
    }
    return std::string();
}

std::string load_fake_scenario(const std::string& path, Fake_Scenario& scenario) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "cannot read " + path;
    std::stringstream text;
    text << in.rdbuf();
    return load_fake_scenario_text(text.str(), scenario);
}

}  // namespace orvel_testing
