/*
 * Turns the arguments into one command, runs it and returns its result as the exit code. Stop
 * signals are blocked first, then the arguments are parsed, and only then can a command start. A
 * parse error goes to stderr with the usage exit code, while help and version print to stdout and
 * return 0.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "InfoCommands.h"
#include "RecordCommand.h"
#include "Signals.h"

#ifndef PELLREC_VERSION
#define PELLREC_VERSION "unknown"
#endif

int main(int argc, char** argv) {
    // Before any thread exists, so that every thread inherits the blocked stop signals.
    pellrec::StopSignals::block();

    const std::vector<std::string> arguments(argv + 1, argv + argc);
    auto parsed = pellrec::parseCommandLine(arguments);
    if (!parsed) {
        std::fprintf(stderr, "pellrec: %s\n", parsed.error().message.c_str());
        return pellrec::kExitUsage;
    }
    const auto& command = parsed.value();
    switch (command.kind) {
        case pellrec::CommandKind::Help:
            std::fputs((command.helpTopic ? pellrec::helpText(*command.helpTopic) : pellrec::usageText()).c_str(), stdout);
            return 0;
        case pellrec::CommandKind::Version:
            std::printf("pellrec %s\n", PELLREC_VERSION);
            return 0;
        case pellrec::CommandKind::Devices: return pellrec::runDevices(command.options);
        case pellrec::CommandKind::Permission: return pellrec::runPermission(command.options);
        case pellrec::CommandKind::Record: return pellrec::runRecord(command.options);
    }
    // Reached only for a kind that no case handles; a new kind needs its own case above.
    return pellrec::kExitUsage;
}
