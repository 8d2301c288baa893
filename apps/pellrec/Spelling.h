#pragma once

#include <string>
#include <string_view>
#include <vector>

// Names a user may have meant by what they typed: commands and device strings alike.
namespace pellrec {

// The names closest to what the user typed, nearest first: at most three, and only those close
// enough to be a plausible slip (a few typed letters apart, letter case ignored, compared whole
// and with a "scheme:" prefix left off either side). Empty when none is.
std::vector<std::string> nearestNames(const std::string& typed, const std::vector<std::string>& names);

// What follows the first ':' of a name ("mic" of "pulse:mic"), or the whole name.
std::string_view withoutScheme(std::string_view text);

// "a", "a or b", "a, b or c".
std::string orList(const std::vector<std::string>& names);

}  // namespace pellrec
