/*
 * Checks how a permission policy becomes a yes or no for recording, and when the user is asked.
 * Fixed policies answer by themselves; "ask" looks first for an answer in a state file, then calls
 * a prompt, and writes down only a clear yes or no. The state file is what authorities share: it
 * outlives them, and a reset removes it so that the next decision asks again. Most tests use a
 * scripted prompt that counts its calls, while the real terminal prompt is run against a
 * pseudo-terminal.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "TestSupport.h"
#include "av/AudioPlatformErrors.h"
#include "av/config/MicrophonePermission.h"
#include "selection/DefaultPlatform.h"
#include "selection/PermissionPolicy.h"

namespace av {
namespace {

using namespace pelltest;

std::string contents(const std::filesystem::path& path) {
    // A file that cannot be opened reads as an empty string.
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A prompt that answers as told and counts how often it was asked.
struct ScriptedPrompt {
    PromptAnswer answer = PromptAnswer::Granted;
    int asked = 0;
    PermissionPrompt prompt() {
        // The closure points back at this object, which must therefore stay in place as long as an
        // authority may ask. Changing the answer later changes what the next question gets.
        return [this] {
            ++asked;
            return answer;
        };
    }
};

TEST(PermissionPolicy, FixedPoliciesAnswerWithoutAsking) {
    struct Row { const char* policy; bool granted; bool logs; };
    // Case and surrounding white space do not matter, so " Granted\n" grants. A word that is no
    // policy, such as "yes", denies and leaves one line in the log.
    const Row rows[] = {
        {"granted", true, false}, {"denied", false, false}, {" Granted\n", true, false},
        {"DENIED", false, false}, {"yes", false, true},      {"", false, true},
    };
    TempDir dir;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.policy);
        ScriptedPrompt prompt;
        LogCapture log;
        auto authority = makePermissionAuthority(row.policy, dir / "state", prompt.prompt());
        EXPECT_EQ(authority->decideRecordPermission(), row.granted);
        // Session calls succeed even when recording is denied: the policy shows only in the
        // decision.
        EXPECT_EQ(authority->setCategory(AVAudioSessionCategoryRecord), nullptr);
        EXPECT_EQ(authority->setActive(true, AVAudioSessionSetActiveOptionsNone), nullptr);
        EXPECT_EQ(authority->setActive(false, AVAudioSessionSetActiveOptionNotifyOthersOnDeactivation), nullptr);
        EXPECT_EQ(prompt.asked, 0);
        EXPECT_EQ(log.lines().size(), row.logs ? 1u : 0u);
        EXPECT_FALSE(std::filesystem::exists(dir / "state"));
    }
}

TEST(PermissionPolicy, AskRemembersAClearAnswerUntilReset) {
    for (PromptAnswer answer : {PromptAnswer::Granted, PromptAnswer::Denied}) {
        const bool granted = answer == PromptAnswer::Granted;
        SCOPED_TRACE(granted ? "granted" : "denied");
        TempDir dir;
        AudioSettings settings;
        // The folder "nested" does not exist yet, so remembering the answer has to create it.
        settings.permissionStateFile = dir / "nested" / "permission";
        ScriptedPrompt prompt;
        prompt.answer = answer;
        auto authority = makePermissionAuthority("ask", settings.permissionStateFile, prompt.prompt());
        EXPECT_EQ(authority->decideRecordPermission(), granted);
        EXPECT_EQ(authority->decideRecordPermission(), granted);
        EXPECT_EQ(prompt.asked, 1);
        EXPECT_EQ(contents(settings.permissionStateFile), granted ? "granted\n" : "denied\n");

        // Another process of the same user: still remembered.
        prompt.answer = granted ? PromptAnswer::Denied : PromptAnswer::Granted;
        // The prompt would now say the opposite, so the old answer can only have come from the
        // state file, read by a new authority.
        EXPECT_EQ(makePermissionAuthority("ask", settings.permissionStateFile, prompt.prompt())->decideRecordPermission(), granted);
        EXPECT_EQ(prompt.asked, 1);

        EXPECT_EQ(resetMicrophonePermission(settings), nullptr);
        EXPECT_FALSE(std::filesystem::exists(settings.permissionStateFile));
        // The same authority now gives the opposite answer, so it must not keep the first one in
        // memory once the file is gone.
        EXPECT_EQ(authority->decideRecordPermission(), !granted) << "asked again after reset";
        EXPECT_EQ(prompt.asked, 2);
        EXPECT_EQ(resetMicrophonePermission(settings), nullptr);
        EXPECT_EQ(resetMicrophonePermission(settings), nullptr) << "nothing to forget is no error";
    }
}

TEST(PermissionPolicy, AskWithoutAClearAnswerDeniesAndAsksAgainNextTime) {
    for (PromptAnswer answer : {PromptAnswer::NoAnswer, PromptAnswer::NoTerminal}) {
        SCOPED_TRACE(answer == PromptAnswer::NoAnswer ? "no answer" : "no terminal");
        TempDir dir;
        ScriptedPrompt prompt;
        prompt.answer = answer;
        LogCapture log;
        auto authority = makePermissionAuthority("ask", dir / "permission", prompt.prompt());
        EXPECT_FALSE(authority->decideRecordPermission());
        EXPECT_FALSE(authority->decideRecordPermission());
        // Neither a missing answer nor a missing terminal is a decision by the user, so nothing is
        // stored and each call asks again, logging one denial each time.
        EXPECT_EQ(prompt.asked, 2);
        EXPECT_FALSE(std::filesystem::exists(dir / "permission"));
        ASSERT_EQ(log.lines().size(), 2u);
        EXPECT_NE(log.lines()[0].find("denying"), std::string::npos);
    }
}

TEST(PermissionPolicy, DamagedOrUnwritableStateStillGivesTheAnswer) {
    TempDir dir;
    // Content that is neither answer counts as nothing remembered: the user is asked, and the new
    // answer replaces it.
    std::ofstream(dir / "permission") << "grant3d\n";
    ScriptedPrompt prompt;
    EXPECT_TRUE(makePermissionAuthority("ask", dir / "permission", prompt.prompt())->decideRecordPermission());
    EXPECT_EQ(prompt.asked, 1);
    EXPECT_EQ(contents(dir / "permission"), "granted\n");

    // The state's folder would have to be inside a regular file.
    std::ofstream(dir / "file") << "x";
    LogCapture log;
    auto authority = makePermissionAuthority("ask", dir / "file" / "permission", prompt.prompt());
    // Failing to store the answer does not change it; the user's yes holds for this call and the
    // log tells that it will not be remembered.
    EXPECT_TRUE(authority->decideRecordPermission());
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("cannot remember"), std::string::npos) << log.lines()[0];
}

TEST(PermissionPolicy, AStateFileThatIsNoSmallRegularFileIsRefusedWithoutWaitingOrAsking) {
    // /dev/zero used to be read without end, and a FIFO waited for a writer.
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "folder");
    // "granted" has 7 letters, so 7 + 4090 = 4097 bytes is one too many, while the next file, with
    // 7 + 4089 = 4096, just fits.
    std::ofstream(dir / "big") << "granted" << std::string(4090, ' ');
    std::ofstream(dir / "limit") << "granted" << std::string(4089, ' ');
    struct Row { std::filesystem::path file; const char* says; };
    const Row rows[] = {
        {"/dev/zero", "is a character device, not a regular file"},
        {dir / "fifo", "is a FIFO, not a regular file"},
        {dir / "folder", "is a directory, not a regular file"},
        {dir / "big", "holds 4097 bytes, more than the 4096 it may"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file.string());
        ScriptedPrompt prompt;
        auto authority = makePermissionAuthority("ask", row.file, prompt.prompt());
        const auto refusal = authority->refusalToAsk();
        ASSERT_NE(refusal, nullptr);
        EXPECT_EQ(refusal->code(), static_cast<long>(AudioErrorCode::PermissionStateUnreadable));
        EXPECT_EQ(refusal->localizedDescription(), "the remembered microphone permission " + row.file.string() + " " + row.says);
        // Refused means denied without a question: asking would lead to writing the answer over
        // something that is not a state file.
        EXPECT_FALSE(authority->decideRecordPermission());
        EXPECT_EQ(prompt.asked, 0);
        AudioSettings settings;
        settings.permissionStateFile = row.file;
        // The check made from settings alone must report a problem for the same files.
        EXPECT_NE(microphonePermissionStateProblem(settings), nullptr);
    }
    EXPECT_TRUE(std::filesystem::is_fifo(dir / "fifo")) << "written over";
    // Up to the limit, a file is read as before; other policies never look at it.
    ScriptedPrompt prompt;
    EXPECT_EQ(makePermissionAuthority("ask", dir / "limit", prompt.prompt())->refusalToAsk(), nullptr);
    // The blanks after the word are ignored, so the largest permitted file still counts as a
    // remembered yes.
    EXPECT_TRUE(makePermissionAuthority("ask", dir / "limit", prompt.prompt())->decideRecordPermission());
    EXPECT_EQ(prompt.asked, 0);
    EXPECT_EQ(makePermissionAuthority("granted", "/dev/zero", prompt.prompt())->refusalToAsk(), nullptr);
}

TEST(PermissionPolicy, StateFileDefaultsToTheUsersStateDirectory) {
    const char* oldHome = std::getenv("HOME");
    // Copied at once, because the pointer from getenv may no longer be valid after setenv changes
    // the variable.
    const std::string home = oldHome ? oldHome : "";
    ::setenv("HOME", "/home/someone", 1);
    ::setenv("XDG_STATE_HOME", "/xdg/state", 1);
    AudioSettings settings;
    EXPECT_EQ(microphonePermissionStateFile(settings), "/xdg/state/pell-recording/permission");
    ::setenv("XDG_STATE_HOME", "relative/ignored", 1);
    // XDG_STATE_HOME counts only as an absolute path; a relative one is treated as unset, and the
    // folder under HOME is used.
    EXPECT_EQ(microphonePermissionStateFile(settings), "/home/someone/.local/state/pell-recording/permission");
    ::unsetenv("XDG_STATE_HOME");
    EXPECT_EQ(microphonePermissionStateFile(settings), "/home/someone/.local/state/pell-recording/permission");
    settings.permissionStateFile = "/chosen/file";
    // A file named in the settings wins over both environment variables.
    EXPECT_EQ(microphonePermissionStateFile(settings), "/chosen/file");
    // HOME belongs to the whole process, so it is put back for the tests that run after this one,
    // or removed if it was not set.
    if (oldHome) ::setenv("HOME", home.c_str(), 1);
    else ::unsetenv("HOME");
}

// A pseudo-terminal standing for the user's terminal: what is typed, and what was shown.
class PseudoTerminal {
public:
    PseudoTerminal() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        // The other end can be opened only after grantpt and unlockpt. If a step fails the path
        // stays empty, which the test checks before typing.
        if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0) slave_ = ::ptsname(master_);
    }
    ~PseudoTerminal() {
        if (master_ >= 0) ::close(master_);
    }
    const std::string& path() const { return slave_; }
    void type(const std::string& keys) { ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size())); }
    // Takes what has been written to the terminal since the last call. The master is made
    // non-blocking first, so the loop stops when nothing is left, where a blocking read could wait
    // for good.
    std::string shown() {
        std::string out;
        char buffer[512];
        ::fcntl(master_, F_SETFL, O_NONBLOCK);
        for (ssize_t n; (n = ::read(master_, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
        return out;
    }

private:
    int master_ = -1;
    std::string slave_;
};

TEST(TerminalPrompt, ReadsTheAnswerTypedOnTheTerminal) {
    struct Row { const char* typed; PromptAnswer answer; int questions; };
    const Row rows[] = {
        {"y\n", PromptAnswer::Granted, 1},
        {"  YES \n", PromptAnswer::Granted, 1},
        {"n\n", PromptAnswer::Denied, 1},
        {"\n", PromptAnswer::Denied, 1},  // the [y/N] default
        {"maybe\nyes\n", PromptAnswer::Granted, 2},
        {"what\nhuh\neh\ny\n", PromptAnswer::NoAnswer, 3},  // gives up after three tries
        {"\x04", PromptAnswer::NoAnswer, 1},                 // end of input (Ctrl-D)
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::PrintToString(std::string(row.typed)));
        PseudoTerminal terminal;
        ASSERT_FALSE(terminal.path().empty());
        // Typed ahead: the terminal keeps it until the prompt reads.
        terminal.type(row.typed);
        EXPECT_EQ(askOnTerminal(terminal.path()), row.answer);
        const std::string shown = terminal.shown();
        EXPECT_NE(shown.find("Allow pell-recording to use the microphone? [y/N]"), std::string::npos) << shown;
        int again = 0;
        for (auto at = shown.find("Please answer y or n"); at != std::string::npos; at = shown.find("Please answer y or n", at + 1)) ++again;
        // The first question has no "Please answer" before it, so the questions are one more than
        // the repeats. For "what, huh, eh, y" that is 2 + 1 = 3, and the final y is not
        // considered.
        EXPECT_EQ(again + 1, row.questions);
    }
    EXPECT_EQ(askOnTerminal("/nonexistent/tty"), PromptAnswer::NoTerminal);
}

TEST(SettingsAuthority, FollowsThePermissionSetting) {
    TempDir dir;
    AudioSettings settings;
    settings.permissionStateFile = dir / "permission";
    settings.permission = "denied";
    // An authority is made anew for each setting, so each decision comes from the settings as they
    // are at that moment.
    EXPECT_FALSE(makeSettingsAuthority(settings)->decideRecordPermission());
    settings.permission = "granted";
    EXPECT_TRUE(makeSettingsAuthority(settings)->decideRecordPermission());
    // "ask" with an answer remembered does not touch the terminal.
    std::ofstream(settings.permissionStateFile) << "denied\n";
    settings.permission = "ask";
    EXPECT_FALSE(makeSettingsAuthority(settings)->decideRecordPermission());
    // Opening the stream empties the file first, so the new answer replaces "denied" and is not
    // added after it.
    std::ofstream(settings.permissionStateFile) << "granted\n";
    EXPECT_TRUE(makeSettingsAuthority(settings)->decideRecordPermission());
}

}  // namespace
}  // namespace av
