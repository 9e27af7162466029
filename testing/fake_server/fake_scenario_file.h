// The scenario file of the fake remote server program: one statement per
// line, words separated by blanks, "#" starts a comment line. In texts, "\n"
// stands for a line feed and "\\" for a backslash.
//
//   user <[domain\]name> <password>
//   vob <tag> [private] [project]
//   dir <tag> <path>
//   file <tag> <path> <text to the end of the line>
//   bigfile <tag> <path> <size> [seed]     (size bytes made from the seed as
//                                           they are served, never held)
//   link <tag> <path> <target>
//   remove <tag> <path>     (the object and what lies below it leave the VOB)
//   elemrules <text>     tesk <text>     loadrules <text>
//   scope <name> <view path>     (an update stream of the scope named name
//                                 carries the objects under the path)
#pragma once

#include <string>

#include "testing/fake_server/fake_scenario.h"

namespace orvel_testing {

// Adds the file's statements to the scenario: empty, or what is wrong and on
// which line.
std::string load_fake_scenario(const std::string& path, Fake_Scenario& scenario);
// The same from a text.
std::string load_fake_scenario_text(const std::string& text, Fake_Scenario& scenario);

}  // namespace orvel_testing
