#pragma once
// The program under test as a child of a gui test: its environment and its output.

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/process.h"

namespace velmo::gui {

// This process's environment with the variables in `set` given those values and those in
// `unset` left out.
std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::string>>& set,
    const std::vector<std::string>& unset = {});

// What `command` writes on its standard output, run by /bin/sh.
std::string shell(const std::string& command);

// Reads both pipes until `done` holds for what arrived, the child ends or the limit passes.
// `done` is also asked between reads, so it may act on the child meanwhile.
bool read_until(core::ChildProcess& child, std::string& out, std::string& err,
                const std::function<bool()>& done, std::chrono::seconds limit);

// read_until the page's report of `check` arrived on standard output.
bool read_until_reported(core::ChildProcess& child, std::string& out, std::string& err,
                         const std::string& check,
                         std::chrono::seconds limit = std::chrono::seconds(120));

}  // namespace velmo::gui
