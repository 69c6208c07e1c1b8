// The argument and environment vectors a test hands to posix_spawn.
//
// NullTerminated points into the strings it is given: they must outlive the
// spawn call and stay unchanged until then.
#pragma once

#include <string>
#include <vector>

#include <unistd.h>

namespace Varendal::Tests {

inline std::vector<char*> NullTerminated(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (auto& string : strings) {
        pointers.push_back(string.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// This process's environment followed by `extra` ("NAME=value" each).
inline std::vector<std::string> EnvironmentWith(const std::vector<std::string>& extra) {
    std::vector<std::string> variables;
    for (char** e = environ; *e != nullptr; ++e) {
        variables.emplace_back(*e);
    }
    variables.insert(variables.end(), extra.begin(), extra.end());
    return variables;
}

}  // namespace Varendal::Tests
