/*
 * Checks how a device string is turned into an open capture device, or into an error with a
 * definite code. The selection tests describe a machine with FakeMachine, take its openers from
 * backends(), pass them with a device string to openDevice, and then compare the device's
 * description, the error or the log with a table row. The openers read the machine's fields when
 * they are called and record what PortAudio and PulseAudio were asked, so a machine has to outlive
 * the openers it gave out. The remaining tests leave the fake aside and run the real settings
 * path, plug-in loader, device list and environment reader, so what they expect has to hold on
 * whatever machine runs them.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "TestSupport.h"
#include "av/config/CaptureDeviceList.h"
#include "av/AudioPlatformErrors.h"
#include "selection/BackendPlugins.h"
#include "selection/BackendSelection.h"
#include "selection/DefaultPlatform.h"

namespace av {
namespace {

using namespace pelltest;
using backendCode = AudioErrorCode;

// Stands for a PortAudio device or a PulseAudio source in selection tests.
class NamedDevice final : public CaptureDevice {
public:
    // The backend word becomes the prefix of description(), which is how a test tells which opener
    // made the device: NamedDevice("mic", "pulse") describes itself as "pulse: mic".
    explicit NamedDevice(std::string name, std::string backend = "portaudio") : name_(std::move(name)), backend_(std::move(backend)) {}
    std::string description() const override { return backend_ + ": " + name_; }
    CaptureFormat format() const override { return {44100, 2}; }
    // A null error means success. The sink is not kept, so a started device delivers no audio.
    kest::NSErrorRef start(CaptureSink&) override { return nullptr; }
    void stop() noexcept override {}

private:
    std::string name_;
    std::string backend_;
};

// A machine as the selection sees it through PortAudio: which devices it has, what asking for
// one by name gives.
struct FakeMachine {
    // Matters just for a request for PortAudio's default input: Present opens it, None gives
    // NoCaptureDevice and Broken gives DeviceOpenFailed. A request for "USB Mic" succeeds whatever
    // the value.
    enum class Default { Present, None, Broken } defaultInput = Default::Present;
    // A PulseAudio server: none is there, it answers with sources, with none, refuses us, or is
    // there and says nothing; or libpulse itself is missing, so the plug-in does not load.
    enum class Server { None, Up, Empty, Refusing, Silent, LibraryMissing } server = Server::None;
    // Names in the order PortAudio was asked for them, noted before the outcome is decided, so
    // failed requests are listed too.
    std::vector<std::string> asked;
    std::vector<std::string> pulseAsked;

    static CaptureDeviceOrError error(backendCode code, const char* text) {
        return makeAudioError(code, text);
    }

    // The lambdas capture this and look at server and defaultInput at call time. The machine must
    // therefore stay alive and in place while the result is in use, and changing a field
    // afterwards changes what the same backends answer.
    CaptureBackends backends() {
        CaptureBackends b;
        b.pulse = [this](std::string_view name) -> CaptureDeviceOrError {
            pulseAsked.emplace_back(name);
            // The server's state is settled before the name is looked at, so an Empty server
            // answers NoCaptureDevice even when asked for "mic". Up is the one state that goes on
            // to the names below.
            switch (server) {
                case Server::None: return error(backendCode::NoServer, "no PulseAudio server answers");
                case Server::LibraryMissing: return error(backendCode::BackendUnavailable, "PulseAudio capture needs libpulse0");
                case Server::Empty: return error(backendCode::NoCaptureDevice, "the PulseAudio server has no source");
                case Server::Refusing: return error(backendCode::DeviceOpenFailed, "the PulseAudio server refused the connection");
                case Server::Silent: return error(backendCode::ServerNotAnswering, "the PulseAudio server does not answer");
                case Server::Up: break;
            }
            // An empty name and "default" mean the same source, so "pulse" and "pulse:" can both
            // end up as "pulse: default".
            if (name.empty() || name == "default") return std::make_unique<NamedDevice>("default", "pulse");
            if (name != "mic") return error(backendCode::DeviceNotFound, "no source named that");
            return std::make_unique<NamedDevice>(std::string(name), "pulse");
        };
        b.portAudio = [this](std::string_view name) -> CaptureDeviceOrError {
            asked.emplace_back(name);
            // Both spellings have to be accepted here: the tables expect a plain "default" to
            // reach PortAudio as an empty name, but "portaudio" and "portaudio:" to reach it as
            // "default".
            const bool wantsDefault = name.empty() || name == "default";
            if (wantsDefault && defaultInput == Default::None) {
                return makeAudioError(backendCode::NoCaptureDevice, "no capture device");
            }
            if (wantsDefault && defaultInput == Default::Broken) {
                return makeAudioError(backendCode::DeviceOpenFailed, "busy");
            }
            // Names match exactly, so "Headset" is DeviceNotFound on this machine.
            if (!wantsDefault && name != "USB Mic") {
                return makeAudioError(backendCode::DeviceNotFound, "no such device");
            }
            return std::make_unique<NamedDevice>(wantsDefault ? "default" : std::string(name));
        };
        // Gives null unless the server is Silent. The portAudio opener takes no notice of the
        // server, so the row "portaudio:default" with a Silent server can get its
        // ServerNotAnswering error from here but not from that opener.
        b.silentServer = [this]() -> kest::NSErrorRef {
            return server == Server::Silent ? makeAudioError(backendCode::ServerNotAnswering, "the PulseAudio server does not answer") : nullptr;
        };
        b.haveFiles = true;
        return b;
    }
};

// For "default" the rows expect PulseAudio first: with the server Up, PortAudio is not asked at
// all, while with no server, an Empty one or a missing library, PortAudio is asked once with an
// empty name. A string that names its backend goes straight to it.
TEST(BackendSelection, ChoosesByDeviceStringAndLogsTheChoiceOnce) {
    struct Row {
        const char* text;
        const char* description;
        // nullptr means PortAudio must not be asked; "" means it must be asked once, with an empty
        // name. The two are not interchangeable.
        const char* portAudioAsked;
        // Rows that leave this out run on a machine with no PulseAudio server.
        FakeMachine::Server server = FakeMachine::Server::None;
    };
    const Row rows[] = {
        {"default", "pulse: default", nullptr, FakeMachine::Server::Up},
        {"", "pulse: default", nullptr, FakeMachine::Server::Up},
        {"default", "portaudio: default", "", FakeMachine::Server::Empty},
        {"default", "portaudio: default", "", FakeMachine::Server::LibraryMissing},
        {"pulse", "pulse: default", nullptr, FakeMachine::Server::Up},
        {"pulse:", "pulse: default", nullptr, FakeMachine::Server::Up},
        {"pulse:mic", "pulse: mic", nullptr, FakeMachine::Server::Up},
        {"default", "portaudio: default", ""},
        {"", "portaudio: default", ""},
        {"portaudio", "portaudio: default", "default"},
        {"portaudio:", "portaudio: default", "default"},
        {"portaudio:default", "portaudio: default", "default"},
        {"portaudio:USB Mic", "portaudio: USB Mic", "USB Mic"},
        {"tone", "tone: 1000 Hz sine, -20 dBFS, 48000 Hz, 1 ch", nullptr},
        {"tone:440?rate=16000", "tone: 440 Hz sine, -20 dBFS, 16000 Hz, 1 ch", nullptr},
        {"tone?channels=2", "tone: 1000 Hz sine, -20 dBFS, 48000 Hz, 2 ch", nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        // A new machine for each row, so that asked starts empty and holds this row's requests
        // alone.
        FakeMachine machine;
        machine.server = row.server;
        // Has to exist before openDevice runs, or the line that reports the choice would be
        // missed.
        LogCapture log;
        auto device = deviceOf(openDevice(row.text, machine.backends()));
        // deviceOf has already reported the error text and returned null if opening failed.
        // Stopping here keeps the lines below from dereferencing null, and also ends the test, so
        // later rows do not run.
        ASSERT_TRUE(device);
        EXPECT_EQ(device->description(), row.description);
        EXPECT_FALSE(device->isFallback());
        const std::vector<std::string> asked = row.portAudioAsked ? std::vector<std::string>{row.portAudioAsked} : std::vector<std::string>{};
        EXPECT_EQ(machine.asked, asked);
        // Comparing the whole list, not searching it, is what proves the choice is logged once and
        // nothing else is logged.
        EXPECT_EQ(log.lines(), std::vector<std::string>{"audio capture device: " + std::string(row.description)});
    }
}

// Every row has no default PortAudio input and a PulseAudio side that is absent, empty or not
// built. No row has a Refusing or Silent server, since those are expected to be errors and are
// covered by the next test.
TEST(BackendSelection, DefaultFallsBackToTheToneOnlyOnAMachineWithoutDevices) {
    struct Row { bool portAudioBuilt; bool pulseBuilt; FakeMachine::Server server; };
    const Row rows[] = {
        {true, true, FakeMachine::Server::None},   {true, true, FakeMachine::Server::Empty}, {false, true, FakeMachine::Server::None},
        {true, true, FakeMachine::Server::LibraryMissing},
        {true, false, FakeMachine::Server::None},  {false, false, FakeMachine::Server::None},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "PortAudio " << row.portAudioBuilt << ", PulseAudio " << row.pulseBuilt << ", server "
                                        << static_cast<int>(row.server));
        FakeMachine machine;
        machine.defaultInput = FakeMachine::Default::None;
        machine.server = row.server;
        CaptureBackends backends = machine.backends();
        // An opener set to null stands for a build without that backend, which differs from a
        // backend that is there and finds no device.
        if (!row.portAudioBuilt) backends.portAudio = nullptr;
        if (!row.pulseBuilt) backends.pulse = nullptr;
        LogCapture log;
        auto device = deviceOf(openDevice("default", backends));
        ASSERT_TRUE(device);
        EXPECT_EQ(device->description(), fallbackTone().describe());
        // The flag separates this tone from one asked for by name: the rows with "tone" in the
        // previous test expect isFallback() to be false.
        EXPECT_TRUE(device->isFallback());
        EXPECT_TRUE(device->canWait());
        EXPECT_EQ(device->format().sampleRate, 48000);
        EXPECT_EQ(device->format().channelCount, 1u);
        const auto lines = log.lines();
        // One line must carry both the reason and the replacement. The size is asserted first
        // because lines[0] is read next.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("no capture device"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("built-in tone: 1000 Hz sine"), std::string::npos) << lines[0];

        // Turned off, the same machine is an error that says why.
        backends.toneFallback = false;
        // Same backends and same string as before, with toneFallback the one thing changed, so the
        // different result can come from nothing else.
        const auto error = errorOf(openDevice("default", backends));
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->code(), static_cast<long>(backendCode::NoCaptureDevice));
        EXPECT_NE(error->localizedDescription().find("the fallback to the built-in tone is turned off"), std::string::npos);
    }
}

// A string that names a backend must not slide over to another one: "pulse" without a server is
// NoServer even though PortAudio has a default input, whereas plain "default" on that machine
// opens PortAudio. Prefixes must match as whole words and in lower case, so "pulsemic", "tonefoo"
// and "Default" are BadDeviceString.
TEST(BackendSelection, NamedOrBrokenDevicesAreErrorsNotFallbacks) {
    struct Row {
        const char* text;
        FakeMachine::Default machine;
        bool portAudioBuilt;
        backendCode code;
        FakeMachine::Server server = FakeMachine::Server::None;
        // Comes last with a default so that most rows can omit it. The row that sets it to false
        // asks for "pulse:mic" on a server that does have "mic", so the missing backend is the
        // sole cause of BackendUnavailable.
        bool pulseBuilt = true;
    };
    const Row rows[] = {
        {"default", FakeMachine::Default::Broken, true, backendCode::DeviceOpenFailed},
        // A server that is there but will not have us is an error, not a reason to look elsewhere.
        {"default", FakeMachine::Default::Present, true, backendCode::DeviceOpenFailed, FakeMachine::Server::Refusing},
        // Nor is one that is there and says nothing; PortAudio's ALSA devices would wait on it for ever.
        {"default", FakeMachine::Default::Present, true, backendCode::ServerNotAnswering, FakeMachine::Server::Silent},
        {"portaudio:default", FakeMachine::Default::Present, true, backendCode::ServerNotAnswering, FakeMachine::Server::Silent},
        {"pulse", FakeMachine::Default::Present, true, backendCode::NoServer},
        {"pulse:", FakeMachine::Default::Present, true, backendCode::NoCaptureDevice, FakeMachine::Server::Empty},
        {"pulse:headset", FakeMachine::Default::Present, true, backendCode::DeviceNotFound, FakeMachine::Server::Up},
        {"pulse:mic", FakeMachine::Default::Present, true, backendCode::BackendUnavailable, FakeMachine::Server::Up, false},
        {"pulse:mic", FakeMachine::Default::Present, true, backendCode::BackendUnavailable, FakeMachine::Server::LibraryMissing},
        {"pulsemic", FakeMachine::Default::Present, true, backendCode::BadDeviceString, FakeMachine::Server::Up},
        {"portaudio:default", FakeMachine::Default::None, true, backendCode::NoCaptureDevice},
        {"portaudio", FakeMachine::Default::None, true, backendCode::NoCaptureDevice},
        {"portaudio:Headset", FakeMachine::Default::Present, true, backendCode::DeviceNotFound},
        {"portaudio:USB Mic", FakeMachine::Default::Present, false, backendCode::BackendUnavailable},
        {"tone:square", FakeMachine::Default::Present, true, backendCode::BadDeviceString},
        {"file:", FakeMachine::Default::Present, true, backendCode::BadDeviceString},
        {"file:/nonexistent/pell/a.wav", FakeMachine::Default::Present, true, backendCode::FileUnreadable},
        {"scripted", FakeMachine::Default::Present, true, backendCode::BadDeviceString},
        {"Default", FakeMachine::Default::Present, true, backendCode::BadDeviceString},
        {"alsa:hw:0", FakeMachine::Default::Present, true, backendCode::BadDeviceString},
        {"tonefoo", FakeMachine::Default::Present, true, backendCode::BadDeviceString},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        FakeMachine machine;
        machine.defaultInput = row.machine;
        machine.server = row.server;
        CaptureBackends backends = machine.backends();
        if (!row.portAudioBuilt) backends.portAudio = nullptr;
        if (!row.pulseBuilt) backends.pulse = nullptr;
        LogCapture log;
        const auto error = errorOf(openDevice(row.text, backends));
        ASSERT_NE(error, nullptr);
        // A code has meaning only within its domain, so both are compared.
        EXPECT_EQ(error->domain(), audioErrorDomain(AudioErrorLayer::Capture));
        EXPECT_EQ(error->code(), static_cast<long>(row.code)) << error->localizedDescription();
        EXPECT_FALSE(error->localizedDescription().empty());
        // An empty log passes. Any line containing "tone" fails, including one that merely
        // repeated the device string "tone:square".
        for (const auto& line : log.lines()) EXPECT_EQ(line.find("tone"), std::string::npos) << "fell back: " << line;
    }
}

// Uses openDeviceFromSettings with no fake backends. The tone needs no hardware, so its
// description can be compared in full on any machine.
TEST(BackendSelection, SettingsReachTheBuiltInBackends) {
    LogCapture log;
    AudioSettings settings;
    settings.device = "tone:500?rate=8000";
    auto device = deviceOf(openDeviceFromSettings(settings));
    ASSERT_TRUE(device);
    EXPECT_EQ(device->description(), "tone: 500 Hz sine, -20 dBFS, 8000 Hz, 1 ch");
#if PELL_HAVE_PORTAUDIO
    // Whatever this machine has, a made-up name is missing and says so.
    settings.device = "portaudio:no such microphone 7f3a";
    const auto error = errorOf(openDeviceFromSettings(settings));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code(), static_cast<long>(backendCode::DeviceNotFound)) << error->localizedDescription();
    EXPECT_NE(error->localizedDescription().find("no such microphone 7f3a"), std::string::npos);
#endif
}

// A plug-in that is not there, a file there that is no plug-in, and one that loads: the first two
// are errors that say what is missing; the plug-ins are found beside the platform's own library,
// which in this build is beside libkest.
TEST(BackendPlugins, LoadsFromThePlatformsDirectoryOrSaysWhatIsMissing) {
    struct Row {
        BackendPluginName name;
        const char* saying;  // nullptr: it loads
    };
    const Row rows[] = {
        {{"libavaudio-nonexistent.so", "Nothing", "nothing0"}, "Nothing capture is not installed"},
        {{"libkest.so.0.1", "Kest", "kest0"}, "is not a capture backend plug-in"},
#if PELL_HAVE_PORTAUDIO
        {{"libavaudio-portaudio.so", "PortAudio", "libportaudio2"}, nullptr},
#endif
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name.file));
        auto plugin = loadBackendPlugin(row.name);
        // The loading case has to leave the loop here, because the checks below read error() from
        // a result that holds a value.
        if (!row.saying) {
            ASSERT_TRUE(plugin.ok());
            EXPECT_NE(plugin.value()->open, nullptr);
            continue;
        }
        ASSERT_FALSE(plugin.ok());
        const auto& error = plugin.error();
        // Both failures share one code, so the message is what tells a file that is absent from
        // one that is present but not a plug-in.
        EXPECT_EQ(error->code(), static_cast<long>(backendCode::BackendUnavailable));
        EXPECT_NE(error->localizedDescription().find(row.saying), std::string::npos) << error->localizedDescription();
    }
}

// Lists the real devices of the machine running the test, so it asserts what must be true with or
// without sound hardware: the tone is listed and exactly one entry is the default.
TEST(CaptureDeviceList, EndsWithTheBuiltInSources) {
    const auto listed = listCaptureDevices();
    ASSERT_TRUE(listed.ok());
    const auto& devices = listed.value();
    ASSERT_GE(devices.size(), 1u);
    int defaults = 0;
    bool tone = false;
    for (const auto& d : devices) {
        // The flag adds 0 or 1, so the sum counts the entries marked as default.
        defaults += d.isDefault;
        tone = tone || (d.device == "tone" && d.builtIn);
        // rfind with position 0 asks whether the string starts with "pulse:". Those entries are
        // passed over; any other entry that is not built in must be a PortAudio one whose device
        // string opens it by name.
        if (!d.builtIn && d.device.rfind("pulse:", 0) != 0) {
            EXPECT_EQ(d.device, "portaudio:" + d.name);
            EXPECT_GT(d.channels, 0u);
            EXPECT_GT(d.defaultSampleRate, 0);
        }
    }
    EXPECT_TRUE(tone);
    EXPECT_EQ(defaults, 1) << "exactly one entry is what \"default\" opens";
#if PELL_HAVE_SNDFILE
    // With file support built in, the file entry must be the very last one, after any hardware
    // devices and the tone.
    EXPECT_EQ(devices.back().device, "file:PATH");
#endif
}

TEST(AudioSettingsFromEnvironment, ReadsEachVariableAndKeepsDefaultsForUnsetOrEmpty) {
    ::setenv("PELL_AUDIO_DEVICE", "tone:440", 1);
    ::setenv("PELL_MIC_PERMISSION", "ask", 1);
    ::setenv("PELL_MIC_PERMISSION_FILE", "state/permission-for-test", 1);
    // The variables must be set before this call, which reads them into an ordinary settings
    // value.
    AudioSettings set = AudioSettings::fromEnvironment();
    EXPECT_EQ(set.device, "tone:440");
    EXPECT_EQ(set.permission, "ask");
    EXPECT_EQ(set.permissionStateFile, "state/permission-for-test");

    ::setenv("PELL_AUDIO_DEVICE", "", 1);
    ::unsetenv("PELL_MIC_PERMISSION");
    ::unsetenv("PELL_MIC_PERMISSION_FILE");
    // Covers both ways of having no value: the device variable is set but empty, the other two are
    // unset. An empty device string must come out as "default", not as "".
    AudioSettings unset = AudioSettings::fromEnvironment();
    ::unsetenv("PELL_AUDIO_DEVICE");
    EXPECT_EQ(unset.device, "default");
    EXPECT_EQ(unset.permission, "granted");
    EXPECT_TRUE(unset.permissionStateFile.empty());
}

}  // namespace
}  // namespace av
