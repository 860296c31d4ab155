// The environment a command line will run with, and the one lookup of a variable in it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::perm {

// Environment variables as (name, value) pairs, in the order they are given.
using Environment = std::vector<std::pair<std::string, std::string>>;

// The value `name` has for the programs of a command line run with `environment`; nothing
// when it is not set. A name given twice has its last value: the shell that runs the line
// reads the entries in order, and what it passes on holds each name once. Without an
// environment, this process's value (nothing when unset or not valid UTF-8).
std::optional<std::string> environment_value(const Environment* environment, std::string_view name);

}  // namespace velmora::perm
