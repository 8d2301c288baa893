/*
 * Runs preRequestRecordPermission against a scripted platform and checks what it leaves behind:
 * the value and thread of the callback, the calls made on the audio session, the log lines and the
 * recording flag. The parameterised tests take each row through the same path: script the faults
 * and the answer, make the call, wait for the callback, drain the outstanding answers, then
 * compare. The drain has to come before the comparisons, because answers are handled on another
 * thread. The tests after the table cover a missing callback, a raised recording flag and an
 * answer that is held back.
 */
#include <mutex>
#include <thread>
#include <vector>

#include "ModuleSupport.h"
#include "engine/AudioRecorder.h"
#include "engine/RecorderState.h"
#include "kest/ZelError.h"

namespace pell::moduletest {
namespace {

using av::testing::SessionCall;

// What a native permission callback received, and where.
struct Answers {
    // Guards both vectors, which the answer thread fills while the test thread reads. It is
    // mutable so that the const readers can lock it.
    mutable std::mutex mutex;
    std::condition_variable changed;
    // Gets one entry per callback call, so comparing the whole vector also catches a callback that
    // runs twice.
    std::vector<bool> values;
    std::vector<std::thread::id> threads;

    // The lambda keeps a bare pointer to this object, so the object must outlive the last call of
    // the callback. Value and thread id are stored under one lock, which keeps the two vectors in
    // step.
    std::shared_ptr<PermissionCallback> callback() {
        return PermissionCallback::make([this](bool granted) {
            // Notified under the lock: the waiter may destroy this object as soon as it wakes.
            std::lock_guard lock(mutex);
            values.push_back(granted);
            threads.push_back(std::this_thread::get_id());
            changed.notify_all();
        });
    }
    // The predicate is tested before the first sleep, so an answer that arrived earlier is not
    // missed. Returns false if nothing has come after ten seconds.
    bool waitForOne() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return !values.empty(); });
    }
    std::vector<bool> received() const {
        std::lock_guard lock(mutex);
        return values;
    }
    // With no answer yet this gives the default id, which equals that of no running thread, so a
    // comparison with a real thread fails instead of reading an empty vector.
    std::thread::id firstThread() const {
        std::lock_guard lock(mutex);
        return threads.empty() ? std::thread::id() : threads.front();
    }
};

// The preparation step that is made to fail. A failing deactivation is a separate flag in the row,
// because it can go with either answer.
enum class Failing { Nothing, Category, Activation };

// What a log line must carry as its second value.
enum class Carries { False, True, CategoryError, ActivationError, DeactivationError };

struct ExpectedLine {
    kest::LogLevel level;
    const char* label;
    Carries value;
};

// One expected session call. The active field is compared for SetActive calls only; a SetCategory
// entry just fills it with false.
struct Call {
    SessionCall::Kind kind;
    bool active;
    bool failed;
};

// One scenario: name to deactivationFails set it up, the remaining fields say what must follow.
// The answer is what the platform would say and callbackGets is what arrives; in
// CategoryCannotBeSet they are true and false, as the question is never put.
struct PreRequestRow {
    const char* name;
    Failing failing;
    bool answer;
    bool deactivationFails;
    std::vector<Call> calls;
    std::vector<ExpectedLine> lines;
    bool callbackGets;
    // False means that preparation failed, so the callback runs on the calling thread and no
    // permission request is made.
    bool answeredOnTheSessionsThread;
};

constexpr const char* kFailed = "预申请麦克风权限失败：";
constexpr const char* kResult = "预申请麦克风权限结果：";
constexpr const char* kDeactivationFailed = "预申请后停用音频会话失败：";

class PreRequest : public ModuleTest, public ::testing::WithParamInterface<PreRequestRow> {
protected:
    kest::NSErrorRef categoryError = platformError("category refused");
    kest::NSErrorRef activationError = platformError("activation refused");
    kest::NSErrorRef deactivationError = platformError("deactivation refused");

    // Has to run before the call under test, since the session is prepared inside that call.
    void arrange(const PreRequestRow& row) {
        if (row.failing == Failing::Category) platform->failSetCategory(categoryError);
        if (row.failing == Failing::Activation) platform->failActivation(activationError);
        if (row.deactivationFails) platform->failDeactivation(deactivationError);
        platform->setPermissionAnswer(row.answer);
    }

    void expectCalls(const std::vector<Call>& expected) {
        const auto calls = platform->sessionCalls();
        // A fatal assertion leaves only this helper, not the test that called it. Stopping here on
        // a size mismatch keeps expected[i] within bounds in the loop.
        ASSERT_EQ(calls.size(), expected.size());
        for (std::size_t i = 0; i < calls.size(); ++i) {
            SCOPED_TRACE("session call " + std::to_string(i));
            EXPECT_EQ(calls[i].kind, expected[i].kind);
            EXPECT_EQ(calls[i].failed, expected[i].failed);
            EXPECT_EQ(calls[i].options, 0u);  // no options, on activation and deactivation alike
            // The category means something only for SetCategory and the active flag only for
            // SetActive, so each kind has its own field compared.
            if (calls[i].kind == SessionCall::SetCategory) {
                EXPECT_EQ(calls[i].category, av::AVAudioSessionCategoryRecord);
            } else {
                EXPECT_EQ(calls[i].active, expected[i].active);
            }
        }
    }

    // Compares the whole console in order, so an extra or missing line fails as well. Each entry
    // must hold exactly two values, the label and what the Carries case describes.
    void expectLines(const std::vector<ExpectedLine>& expected) {
        const auto entries = console->entries();
        ASSERT_EQ(entries.size(), expected.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            SCOPED_TRACE(std::string("log line ") + expected[i].label);
            EXPECT_EQ(entries[i].level, expected[i].level);
            ASSERT_EQ(entries[i].values.size(), 2u);
            ASSERT_TRUE(entries[i].values[0].string());
            EXPECT_EQ(*entries[i].values[0].string(), expected[i].label);
            const kest::Value& value = entries[i].values[1];
            switch (expected[i].value) {
                case Carries::False:
                case Carries::True:
                    // Presence is asserted before the dereference, so a value of another type
                    // gives a test failure and not an invalid read.
                    ASSERT_TRUE(value.boolean());
                    EXPECT_EQ(*value.boolean(), expected[i].value == Carries::True);
                    break;
                default: {
                    // The platform's error, wrapped, not its text.
                    auto wrapped = value.as<kest::KestError>();
                    ASSERT_TRUE(wrapped);
                    // Only the three error cases reach this branch, so the last arm of the
                    // conditional stands for DeactivationError.
                    const auto& want = expected[i].value == Carries::CategoryError     ? categoryError
                                       : expected[i].value == Carries::ActivationError ? activationError
                                                                                       : deactivationError;
                    // The three errors are made separately in the fixture, so reporting the error
                    // of the wrong step is noticed.
                    EXPECT_EQ(wrapped->error(), want);
                }
            }
        }
    }
};

TEST_P(PreRequest, LogsCallsTheSessionAndReportsAsItsTableSays) {
    const auto& row = GetParam();
    arrange(row);
    // Baseline for the count below. A prepared session adds two requests, its own and the drain's;
    // a failed preparation adds only the drain's.
    const int requestsBefore = platform->permissionRequestCount();
    Answers answers;

    preRequestRecordPermission(answers.callback());

    if (!row.answeredOnTheSessionsThread) {
        // A failed preparation is reported before the call returns, on the caller's thread.
        ASSERT_EQ(answers.received().size(), 1u);
        EXPECT_EQ(answers.firstThread(), std::this_thread::get_id());
    }
    // Returns at once for rows with a failed preparation, whose value is already stored.
    ASSERT_TRUE(answers.waitForOne());
    // Taken before the drain's request, which an answer thread of its own may serve.
    const std::thread::id answerThread = platform->answerThread();
    // Every request made so far has been answered and handled once this returns.
    ASSERT_TRUE(drainPermissionAnswers());

    EXPECT_EQ(answers.received(), std::vector<bool>{row.callbackGets});
    if (row.answeredOnTheSessionsThread) {
        EXPECT_NE(answers.firstThread(), std::this_thread::get_id());
        EXPECT_EQ(answers.firstThread(), answerThread);
    }
    // The drain's own request is the only other one.
    EXPECT_EQ(platform->permissionRequestCount() - requestsBefore, row.answeredOnTheSessionsThread ? 2 : 1);
    // Compared only after the drain: the callback may wake this thread while the handler still has
    // work to do, such as deactivating or logging.
    expectCalls(row.calls);
    expectLines(row.lines);
    // Even a granted pre-request must not leave the module marked as recording.
    EXPECT_FALSE(isRecording());
}

using L = kest::LogLevel;
// The successful calls shared by the rows. A failing call is written out in its row with the last
// field set to true.
const Call kCategory{SessionCall::SetCategory, false, false};
const Call kActivate{SessionCall::SetActive, true, false};
const Call kDeactivate{SessionCall::SetActive, false, false};

// A failed step ends the sequence: CategoryCannotBeSet expects one call and
// SessionCannotBeActivated two, with one error line and false for the callback. Once the question
// is put, three calls follow whatever the answer. A failing deactivation adds a warning after the
// result line but leaves the callback's value alone, so DeactivationFailsAfterGrant still delivers
// true. The row names become part of the test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    FailureTable, PreRequest,
    ::testing::Values(
        PreRequestRow{"Granted", Failing::Nothing, true, false, {kCategory, kActivate, kDeactivate},
                      {{L::Log, kResult, Carries::True}}, true, true},
        PreRequestRow{"CategoryCannotBeSet", Failing::Category, true, false,
                      {{SessionCall::SetCategory, false, true}},
                      {{L::Error, kFailed, Carries::CategoryError}}, false, false},
        PreRequestRow{"SessionCannotBeActivated", Failing::Activation, true, false,
                      {kCategory, {SessionCall::SetActive, true, true}},
                      {{L::Error, kFailed, Carries::ActivationError}}, false, false},
        PreRequestRow{"PermissionRefused", Failing::Nothing, false, false, {kCategory, kActivate, kDeactivate},
                      {{L::Log, kResult, Carries::False}}, false, true},
        PreRequestRow{"DeactivationFailsAfterGrant", Failing::Nothing, true, true,
                      {kCategory, kActivate, {SessionCall::SetActive, false, true}},
                      {{L::Log, kResult, Carries::True}, {L::Warn, kDeactivationFailed, Carries::DeactivationError}},
                      true, true},
        PreRequestRow{"DeactivationFailsAfterRefusal", Failing::Nothing, false, true,
                      {kCategory, kActivate, {SessionCall::SetActive, false, true}},
                      {{L::Log, kResult, Carries::False}, {L::Warn, kDeactivationFailed, Carries::DeactivationError}},
                      false, true}),
    [](const auto& p) { return std::string(p.param.name); });

class PreRequestSequence : public ModuleTest {};

TEST_F(PreRequestSequence, RunsWholeWithoutACallback) {
    platform->setPermissionAnswer(false);
    preRequestRecordPermission(nullptr);
    // With no callback to wait for, the drain is the only sign that the answer has been handled.
    ASSERT_TRUE(drainPermissionAnswers());

    const auto calls = platform->sessionCalls();
    ASSERT_EQ(calls.size(), 3u);
    // Index 2 follows the category and the activation, so the session is released even when nobody
    // listens for the answer.
    EXPECT_EQ(calls[2].kind, SessionCall::SetActive);
    EXPECT_FALSE(calls[2].active);
    const auto lines = console->withLabel(kResult);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_FALSE(*lines[0].values.at(1).boolean());
}

TEST_F(PreRequestSequence, FailedPreparationWithoutACallbackOnlyLogs) {
    platform->failActivation(platformError("busy"));
    preRequestRecordPermission(nullptr);
    ASSERT_TRUE(drainPermissionAnswers());
    EXPECT_EQ(platform->permissionRequestCount(), 1);  // the drain's
    EXPECT_EQ(console->withLabel(kFailed).size(), 1u);
    // The category and the failed activation; no deactivation follows an activation that did not
    // succeed.
    EXPECT_EQ(platform->sessionCalls().size(), 2u);
}

TEST_F(PreRequestSequence, NeitherReadsNorWritesTheRecordingFlag) {
    // Held up as if a recording ran: the pre-request still prepares, asks and deactivates.
    setIsRecording(true);
    platform->failDeactivation(platformError("in use"));
    Answers answers;
    preRequestRecordPermission(answers.callback());
    ASSERT_TRUE(answers.waitForOne());
    ASSERT_TRUE(drainPermissionAnswers());
    // No answer was scripted in this test, so true is what the platform answers by default.
    EXPECT_EQ(answers.received(), std::vector<bool>{true});
    EXPECT_TRUE(isRecording());
    // The failed deactivation counts as a call too, after the category and the activation.
    EXPECT_EQ(platform->sessionCalls().size(), 3u);
    EXPECT_EQ(console->withLabel(kDeactivationFailed).size(), 1u);
    // The flag is shared module state, so it is lowered again for the tests that follow.
    setIsRecording(false);
}

TEST_F(PreRequestSequence, HeldAnswerArrivesLaterOnTheSessionsThread) {
    // Must come before the request, or the answer could arrive before the checks on the open
    // question.
    platform->holdPermissionAnswers(true);
    Answers answers;
    preRequestRecordPermission(answers.callback());
    // The call has returned with the question still open: nothing reported, nothing deactivated.
    EXPECT_TRUE(answers.received().empty());
    EXPECT_EQ(platform->sessionCalls().size(), 2u);
    ASSERT_TRUE(platform->releasePermissionAnswer(true));
    ASSERT_TRUE(answers.waitForOne());
    EXPECT_EQ(answers.received(), std::vector<bool>{true});
    EXPECT_NE(answers.firstThread(), std::this_thread::get_id());
    // The drain makes a request of its own, which would be held as well if the hold were still on.
    platform->holdPermissionAnswers(false);
    ASSERT_TRUE(drainPermissionAnswers());
}

}  // namespace
}  // namespace pell::moduletest
