#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pell/Result.h"

// Splits a command's arguments into options and operands the way getopt_long does, so the
// habits of arecord and sox hold: bundled short flags (-qv), a short option's value attached
// (-d5) or in the next argument (-d 5), --name=value or --name value, a long name shortened to
// any unique prefix (--dur), options and operands in any order, "-" as an operand and "--"
// ending the options. It knows nothing of what the options mean.
namespace pellrec {

struct OptionSpec {
    char shortName = 0;         // 0: long form only
    std::string_view longName;  // without the dashes
    bool takesValue = false;
};

struct GivenOption {
    std::size_t index = 0;  // into the table the arguments were parsed against
    std::string spelled;   // as the user wrote it, for messages: "-d", "--duration"
    std::string value;     // empty for a flag
};

struct SplitArguments {
    std::vector<GivenOption> options;  // in the order given
    std::vector<std::string> operands;
};

// A message such as `unknown option "-x"` when the arguments do not fit the table.
pell::Result<SplitArguments, std::string> splitArguments(std::span<const OptionSpec> table, std::span<const std::string> arguments);

}  // namespace pellrec
