#pragma once

#include <functional>
#include <memory>

#include "kest/Callback.h"
#include "records/StartAudioRecordOptions.h"

// The engine's native operations. None returns a result or throws: every report goes through
// the callbacks given, on the thread on which the engine reaches it.
namespace pell {

using PermissionCallback = kest::NativeCallback<bool>;

// Prepares the audio session, asks for microphone permission and hands the answer to callback
// (which may be absent) on the session's answer thread; false, on the caller's thread, when the
// session cannot be prepared or permission cannot be asked. Reads and writes no recorder state.
void preRequestRecordPermission(std::shared_ptr<PermissionCallback> callback);

// Starts a recording unless one is under way. Returns once permission has been asked; onStart,
// then one onFrame per captured block, follow on the answer and capture threads. Errors reach
// onError: 9010002 when the session cannot be prepared or permission cannot be asked (on the
// caller's thread) or is refused, 9010023 when the capture cannot start (on the answer thread).
// Waits for no host code (Sequencing.h).
void startAudioRecord(StartAudioRecordOptionsRef options);

// Stops the recording and releases its engine, tap and session. Runs to its end on the caller's
// thread and waits for no host callback but an onFrame call already running; once it returns,
// nothing of the start it ended begins (Sequencing.h). May be called from inside any callback.
// Reports nothing.
void stopAudioRecord();

}  // namespace pell
