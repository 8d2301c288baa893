#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "av/config/AudioPlatform.h"

namespace av {

enum class PromptAnswer {
    Granted,     // remembered
    Denied,      // remembered
    NoAnswer,    // the user gave none (end of input, no clear yes or no): denied, asked again later
    NoTerminal,  // nobody can be asked: denied, asked again later
};

// Asks the user whether the microphone may be used. Runs on the session's answer thread.
using PermissionPrompt = std::function<PromptAnswer()>;

// Asks on the terminal at ttyPath (the controlling terminal, "/dev/tty", by default): "y" or
// "yes" grants, "n", "no" or an empty line denies; anything else asks again, three times at most.
PromptAnswer askOnTerminal(const std::filesystem::path& ttyPath = "/dev/tty");

// The authority for a permission policy: "granted", "denied", or "ask", which answers from
// stateFile when it holds an answer and otherwise asks through prompt and keeps a clear answer
// there. Any other policy denies, with a log line. Category and activation always succeed.
std::shared_ptr<SessionAuthority> makePermissionAuthority(std::string policy, std::filesystem::path stateFile, PermissionPrompt prompt);

}  // namespace av
