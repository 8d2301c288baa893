#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

// What a recording reports to its host, in order, as plain values.
namespace pell::host {

// The device a recording captures from.
struct RecordingDevice {
    std::string requested{};    // what the options or settings named ("default", "tone", "pulse:NAME")
    std::string description{};  // what was opened ("pulse: alsa_input...", "tone: 1000 Hz sine")
    double sampleRate = 0;
    std::uint32_t channelCount = 0;
    bool fallback = false;    // a stand-in for "default" on a machine without a capture device
    bool canWait = false;     // a source that can wait for the host (a file, a pipe, a tone) rather than lose audio
    bool unpaced = false;     // a source that goes as fast as it is taken, on no clock (an unpaced file or signal)
};

// The reason below the module's error record: the platform's domain, code and English text.
struct Cause {
    std::string domain{};
    long code = 0;
    std::string text{};
    bool empty() const { return domain.empty() && text.empty(); }
};

// The module's start record (AudioStartRes), and the device behind it.
struct StartReport {
    std::string recordId{};
    double sampleRate = 0;          // the device's rate, as the module reports it (0: no device opened)
    double startTime = 0;           // milliseconds since the epoch
    std::string sampleRateText{};     // the module's numbers as it writes them ("48000", "1735140000123")
    std::string startTimeText{};
    double targetSampleRate = 0;    // the frames' rate
    // When the module made the report, in nanoseconds of std::chrono::steady_clock, the frames'
    // clock: the origin for a host that times its frames from the start.
    std::int64_t reportedAtNs = 0;
    std::optional<RecordingDevice> device{};  // nothing when no device could be opened
};

// One frame of 16-bit little-endian mono PCM at the target rate, as the module made it.
struct Frame {
    std::shared_ptr<const void> owner{};  // keeps data alive
    const std::uint8_t* data = nullptr;
    std::size_t bytes = 0;
    double sampleRate = 0;
    // Frames the module made before this one in this recording, dropped ones included.
    std::uint64_t index = 0;
    // Samples at sampleRate before this frame's first since the start, dropped frames included:
    // the sum of the lengths of the frames before it.
    std::uint64_t position = 0;
    // When its first sample was captured, in nanoseconds of std::chrono::steady_clock
    // (CLOCK_MONOTONIC): from the device's own timing where the backend has it, else the arrival
    // of the audio less what was buffered. 0 when the platform gave no timing.
    std::int64_t capturedAtNs = 0;
    // When the module handed the frame over, on the same clock.
    std::int64_t arrivedAtNs = 0;

    std::size_t sampleCount() const { return bytes / 2; }
    std::int16_t sample(std::size_t i) const {
        return static_cast<std::int16_t>(static_cast<std::uint16_t>(data[2 * i] | (data[2 * i + 1] << 8)));
    }
};

// The module's error record (StartAudioRecordFailImpl), kept as it came, and the cause below it.
struct ErrorReport {
    std::int64_t code = 0;
    std::string message{};   // the module's errMsg, byte for byte
    std::string subject{};   // the module's errSubject
    Cause cause{};           // empty when nothing below the module said why
    // "<code> <message>: <cause>", for a log line.
    std::string text() const {
        std::string t = std::to_string(code) + " " + message;
        return cause.text.empty() ? t : t + ": " + cause.text;
    }
};

// Audio lost since the last drop report: module frames that found the host's queue full, and
// device frames the capture path lost before the module saw them (a ring overflow, a gap).
struct DropReport {
    std::uint64_t queueFrames = 0;
    std::uint64_t queueSamples = 0;
    std::uint64_t deviceFrames = 0;
    // Since the start.
    std::uint64_t totalQueueFrames = 0;
    std::uint64_t totalQueueSamples = 0;
    std::uint64_t totalDeviceFrames = 0;
};

// What kind of device time went uncaptured.
enum class GapKind {
    Overflow,   // the recording fell behind the device, whose audio was dropped: a loss on this side
    NoDevice,   // no device delivered, between a device or its server going away and its return
    Shortfall,  // the device delivered less audio than the time that passed (a stalled or moved stream)
    TapFailed,  // the module failed on a block, whose audio was dropped: a loss on this side
};

// "overflow", "no-device", "shortfall", "tap-failed".
const char* gapKindName(GapKind kind);

// Device time that was not captured, as the platform reported it; also counted in DropReport.
struct GapReport {
    std::uint64_t deviceFrames = 0;
    double deviceRate = 0;
    double milliseconds = 0;
    std::string why{};
    GapKind kind = GapKind::Overflow;
};

// The device under the recording was replaced; the frames keep their format.
struct DeviceReport {
    RecordingDevice device{};
    std::string why{};
};

enum class EndReason {
    Stopped,       // the host stopped it
    SourceEnded,   // the source ran out without a fault (a file played once)
    SourceFailed,  // the source failed (a read error, a server or device gone)
    Failed,        // the start failed: an ErrorReport came before
};

const char* endReasonName(EndReason reason);

// The last report of every recording.
struct EndReport {
    EndReason reason = EndReason::Stopped;
    std::string why{};  // the source's words for SourceEnded/SourceFailed, the error's for Failed
};

using Report = std::variant<StartReport, Frame, ErrorReport, DropReport, GapReport, DeviceReport, EndReport>;

}  // namespace pell::host
