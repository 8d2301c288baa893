/*
 * Decides whether recording is allowed, from a policy word, an answer kept in a small state file,
 * and a question on the terminal. A fixed policy answers at once; "ask" reads the file first,
 * prompts only when it holds no usable answer, and writes back a clear yes or no. Whatever is
 * unclear ends in a denial: an unknown policy, a state file that cannot be read, or a prompt
 * without an answer. The functions at the end choose the state file's path, report its problems,
 * delete it, and build the authority from the settings.
 */
#include "selection/PermissionPolicy.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <system_error>

#include "av/AudioPlatformErrors.h"
#include "av/config/MicrophonePermission.h"
#include "kest/Foundation.h"
#include "pell/ThreadSafety.h"
#include "selection/DefaultPlatform.h"
#include "selection/SmallFile.h"

namespace av {

namespace {

constexpr const char* kQuestion = "Allow pell-recording to use the microphone? [y/N] ";

// Trims white space at both ends and lowers the case, so " Granted\r" becomes "granted". Text of
// nothing but white space becomes empty.
std::string normalised(std::string text) {
    // The unsigned char parameter matters: isspace is undefined for the negative values a plain
    // char can have.
    const auto notSpace = [](unsigned char c) { return !std::isspace(c); };
    text.erase(text.begin(), std::find_if(text.begin(), text.end(), notSpace));
    text.erase(std::find_if(text.rbegin(), text.rend(), notSpace).base(), text.end());
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The word "granted" or "denied" and a newline; room to spare for a hand-edited file.
constexpr std::size_t kStateFileMaxBytes = 4096;

struct Remembered {
    std::optional<bool> granted;  // nothing: not remembered (or damaged): ask, and overwrite it
    kest::NSErrorRef unusable;    // something is there that must not be read or written over
};

Remembered readRemembered(const std::filesystem::path& file) {
    const SmallFileRead read = readSmallFile(file, kStateFileMaxBytes);
    if (!read.problem.empty())
        return {std::nullopt, makeAudioError(AudioErrorCode::PermissionStateUnreadable, "the remembered microphone permission " + read.problem)};
    // No file yet is the ordinary first run: both fields stay empty and the caller asks.
    if (!read.text) return {};
    // Only the first line counts. Without a newline find gives npos, and substr then takes the
    // whole text.
    const std::string word = normalised(read.text->substr(0, read.text->find('\n')));
    if (word == "granted") return {true, nullptr};
    if (word == "denied") return {false, nullptr};
    return {};
}

void remember(const std::filesystem::path& file, bool granted) {
    std::error_code ec;
    // A bare file name has no parent to create. If creating the directories fails, ec stays set
    // and the rename below is skipped.
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
    // Written beside and renamed over, so a reader never sees half a file.
    const std::filesystem::path temporary = file.string() + ".tmp" + std::to_string(::getpid());
    {
        // The inner scope closes the stream before the rename. The process id in the name keeps
        // two processes from writing the same temporary file.
        std::ofstream out(temporary, std::ios::trunc);
        out << (granted ? "granted" : "denied") << '\n';
        // The text may still sit in the stream's buffer, so a full disk might show only at the
        // flush.
        if (!out.flush()) ec = std::make_error_code(std::errc::io_error);
    }
    if (!ec) std::filesystem::rename(temporary, file, ec);
    if (ec) {
        std::filesystem::remove(temporary, ec);
        kest::NSLog("microphone permission: cannot remember the answer in %@: %@", {file.string(), ec.message()});
    }
}

// Combines the policy, the state file and the prompt into one answer for the session. The policy
// is normalised once on construction, so " ASK " works as "ask" in each comparison. The members
// are const, and the mutex is taken only on the path that may prompt.
class PermissionAuthority final : public SessionAuthority {
public:
    PermissionAuthority(std::string policy, std::filesystem::path stateFile, PermissionPrompt prompt)
        : policy_(normalised(std::move(policy))), stateFile_(std::move(stateFile)), prompt_(std::move(prompt)) {}

    kest::NSErrorRef setCategory(AVAudioSessionCategory) override { return nullptr; }
    kest::NSErrorRef setActive(bool, AVAudioSessionSetActiveOptions) override { return nullptr; }
    // An "ask" whose state file cannot be trusted is refused before anything waits on it.
    kest::NSErrorRef refusalToAsk() override { return policy_ == "ask" ? readRemembered(stateFile_).unusable : nullptr; }

    bool decideRecordPermission() override {
        if (policy_ == "granted") return true;
        if (policy_ == "denied") return false;
        if (policy_ != "ask") {
            kest::NSLog("microphone permission setting \"%@\" is not granted, denied or ask; denying", {policy_});
            return false;
        }
        // One question at a time, so two requests never prompt twice.
        pell::MutexLock lock(mutex_);
        // Read under the lock, so a request that waited while another was asking finds the answer
        // just stored and does not prompt again.
        const Remembered remembered = readRemembered(stateFile_);
        if (remembered.unusable) {
            kest::NSLog("microphone permission: %@; denying", {remembered.unusable->localizedDescription()});
            return false;
        }
        if (remembered.granted) return *remembered.granted;
        // An empty prompt function counts as having no terminal, since calling it would throw.
        switch (prompt_ ? prompt_() : PromptAnswer::NoTerminal) {
            // The answer holds for this request even if it cannot be stored; remember only logs
            // that, and the next request asks again.
            case PromptAnswer::Granted: remember(stateFile_, true); return true;
            case PromptAnswer::Denied: remember(stateFile_, false); return false;
            case PromptAnswer::NoAnswer:
                kest::NSLog("microphone permission: no answer was given; denying this time");
                return false;
            case PromptAnswer::NoTerminal:
                kest::NSLog("microphone permission: no terminal to ask on; denying (set PELL_MIC_PERMISSION=granted to allow)");
                return false;
        }
        return false;
    }

private:
    const std::string policy_;
    const std::filesystem::path stateFile_;
    const PermissionPrompt prompt_;
    // Held while asking: it guards the terminal and the state file, not a member.
    pell::Mutex mutex_;
};

}  // namespace

// Each attempt writes a question, reads one line and judges it; a clear answer ends the loop.
// "maybe" leaves NoAnswer in place and leads to the shorter question, and after the third such
// line NoAnswer is returned.
PromptAnswer askOnTerminal(const std::filesystem::path& ttyPath) {
    // O_NOCTTY keeps the opened terminal from becoming the process's controlling terminal.
    const int fd = ::open(ttyPath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return PromptAnswer::NoTerminal;
    PromptAnswer answer = PromptAnswer::NoAnswer;
    for (int attempt = 0; attempt < 3 && answer == PromptAnswer::NoAnswer; ++attempt) {
        const char* question = attempt == 0 ? kQuestion : "Please answer y or n: ";
        if (::write(fd, question, std::strlen(question)) < 0) break;
        std::string line;
        // Reading byte by byte stops right at the newline, so input typed beyond it stays in the
        // terminal for the next reader.
        char c = 0;
        ssize_t got = 0;
        while ((got = ::read(fd, &c, 1)) == 1 && c != '\n' && line.size() < 256) line += c;
        // Only an end of input with nothing before it gives up; a "y" cut off by the end still
        // counts as an answer.
        if (got == 0 && line.empty()) break;  // end of input
        if (got < 0 && errno != EINTR) break;
        const std::string word = normalised(line);
        if (word == "y" || word == "yes") answer = PromptAnswer::Granted;
        else if (word.empty() || word == "n" || word == "no") answer = PromptAnswer::Denied;
    }
    ::close(fd);
    return answer;
}

std::shared_ptr<SessionAuthority> makePermissionAuthority(std::string policy, std::filesystem::path stateFile, PermissionPrompt prompt) {
    return std::make_shared<PermissionAuthority>(std::move(policy), std::move(stateFile), std::move(prompt));
}

// The explicit setting wins, then XDG_STATE_HOME, then HOME. With only HOME=/home/u the result is
// /home/u/.local/state/pell-recording/permission.
std::filesystem::path microphonePermissionStateFile(const AudioSettings& settings) {
    if (!settings.permissionStateFile.empty()) return settings.permissionStateFile;
    const std::filesystem::path leaf = std::filesystem::path("pell-recording") / "permission";
    // A relative XDG_STATE_HOME is ignored, as the XDG base directory rules require; otherwise the
    // file would move with the working directory.
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state == '/') return std::filesystem::path(state) / leaf;
    if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home) / ".local" / "state" / leaf;
    // No home at all: the working directory is the only place left to remember in.
    return std::filesystem::path(".pell-recording-permission");
}

kest::NSErrorRef microphonePermissionStateProblem(const AudioSettings& settings) {
    return readRemembered(microphonePermissionStateFile(settings)).unusable;
}

kest::NSErrorRef resetMicrophonePermission(const AudioSettings& settings) {
    const std::filesystem::path file = microphonePermissionStateFile(settings);
    std::error_code ec;
    // Removing a file that does not exist sets no error, so forgetting twice succeeds.
    std::filesystem::remove(file, ec);
    if (ec) return makeAudioError(AudioErrorCode::PermissionStateUnwritable, "cannot forget the microphone permission in " + file.string() + ": " + ec.message());
    return nullptr;
}

std::shared_ptr<SessionAuthority> makeSettingsAuthority(const AudioSettings& settings) {
    // The path is settled here, so later changes to the environment do not move it. The lambda
    // supplies askOnTerminal's default path.
    return makePermissionAuthority(settings.permission, microphonePermissionStateFile(settings), [] { return askOnTerminal(); });
}

}  // namespace av
