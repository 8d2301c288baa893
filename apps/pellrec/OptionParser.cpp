/*
 * Splits a command line into options and operands, guided by a table of option specs.
 * splitArguments() walks the arguments once and resolves names through findLong() and findShort(),
 * which yield table indexes; the first error ends the walk and is returned as text. Options keep
 * their order and repeats, and values stay unchecked strings.
 */
#include "OptionParser.h"

#include <optional>

namespace pellrec {

namespace {

using Found = pell::Result<std::size_t, std::string>;

Found findLong(std::span<const OptionSpec> table, std::string_view name) {
    std::vector<std::size_t> prefixed;
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (table[i].longName.empty()) continue;
        // An exact name wins at once, even if it is also the start of a longer one or prefixes
        // were already collected.
        if (table[i].longName == name) return i;
        if (!name.empty() && table[i].longName.substr(0, name.size()) == name) prefixed.push_back(i);
    }
    if (prefixed.size() == 1) return prefixed.front();
    if (prefixed.empty()) return "unknown option \"--" + std::string(name) + "\"";
    std::string candidates;
    for (const std::size_t i : prefixed) candidates += (candidates.empty() ? "" : ", ") + std::string("--") + std::string(table[i].longName);
    return "option \"--" + std::string(name) + "\" is ambiguous: " + candidates;
}

std::optional<std::size_t> findShort(std::span<const OptionSpec> table, char name) {
    for (std::size_t i = 0; i < table.size(); ++i)
        if (table[i].shortName != 0 && table[i].shortName == name) return i;
    return std::nullopt;
}

}  // namespace

pell::Result<SplitArguments, std::string> splitArguments(std::span<const OptionSpec> table, std::span<const std::string> args) {
    SplitArguments split;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Seen only where an option could start: a "--" consumed as an option's value does not end
        // the options.
        if (arg == "--") {
            split.operands.insert(split.operands.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            break;
        }
        // A lone "-" and an empty argument are operands, which lets "-" name standard output.
        if (arg.size() < 2 || arg[0] != '-') {
            split.operands.push_back(arg);
            continue;
        }
        if (arg[1] == '-') {
            const auto eq = arg.find('=');
            // The position of "=" counts the two dashes, so they are subtracted: in --rate=8000 it
            // is 6, giving a name of 4 characters.
            const std::string_view name = std::string_view(arg).substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            const Found found = findLong(table, name);
            if (!found) return found.error();
            const std::size_t index = found.value();
            const std::string spelled = "--" + std::string(table[index].longName);
            if (!table[index].takesValue) {
                if (eq != std::string::npos) return spelled + " takes no value, not \"" + arg.substr(eq + 1) + "\"";
                split.options.push_back({index, spelled, {}});
            } else if (eq != std::string::npos) {
                split.options.push_back({index, spelled, arg.substr(eq + 1)});
            } else if (i + 1 < args.size()) {
                // The next argument is taken whatever it looks like, so "--events -" gets "-".
                // Advancing i keeps it from being read again as an operand.
                split.options.push_back({index, spelled, args[++i]});
            } else {
                return spelled + " needs a value";
            }
            continue;
        }
        // A bundle of short options: flags up to the first one that takes a value, which takes
        // the rest of the bundle or else the next argument.
        for (std::size_t c = 1; c < arg.size(); ++c) {
            const auto index = findShort(table, arg[c]);
            const std::string spelled = std::string("-") + arg[c];
            if (!index) return "unknown option \"" + spelled + "\"" + (c > 1 ? " in \"" + arg + "\"" : "");
            if (!table[*index].takesValue) {
                split.options.push_back({*index, spelled, {}});
                continue;
            }
            // In -qd5, q is a flag and the loop goes on; d takes a value and gets the remaining
            // "5".
            if (c + 1 < arg.size()) split.options.push_back({*index, spelled, arg.substr(c + 1)});
            else if (i + 1 < args.size()) split.options.push_back({*index, spelled, args[++i]});
            else return spelled + " needs a value";
            break;
        }
    }
    return split;
}

}  // namespace pellrec
