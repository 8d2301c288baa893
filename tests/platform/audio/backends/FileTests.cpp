/*
 * Plays sound files through the file-backed capture device and checks what reaches a recording
 * sink, from parsing the device string to the reason given at the end. Sounds are written with
 * libsndfile or, where the header has to be wrong, byte by byte; they are then opened, started on
 * a sink, waited for and stopped. A speed of 0 means unpaced, so samples come as fast as the sink
 * takes them; paced playback runs on a manual clock that the test moves. Delivery is tried both
 * from the device's own thread and through pulls on a caller's thread, and the two must end alike.
 */
#include <gtest/gtest.h>
#include <sndfile.h>

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <future>
#include <numbers>

#include "TestSupport.h"
#include "file/FileDevice.h"
#include "av/AudioPlatformErrors.h"

namespace av {
namespace {

using namespace pelltest;

// A test signal that every tested encoding stores exactly: multiples of 2^-15, well inside
// full scale, different on each channel.
std::vector<float> exactSignal(std::size_t frames, int channels) {
    std::vector<float> interleaved(frames * channels);
    for (std::size_t i = 0; i < frames; ++i) {
        for (int c = 0; c < channels; ++c) {
            // The tone's phase is counted at 8000 Hz whatever rate the file is written at; that is
            // harmless, because the tests compare samples and not pitch. Channel 0 runs at 300 Hz,
            // channel 1 at 500 Hz, so swapped channels would show.
            const double v = 0.5 * std::sin(2 * std::numbers::pi * (300.0 + 200 * c) * static_cast<double>(i) / 8000.0);
            // Rounding puts each value on the 16-bit grid: channel 0, frame 1 is 0.116723, times
            // 32768 is 3824.77, stored as 3825/32768. A float holds that exactly, so a lossless
            // round trip can be compared with ==.
            interleaved[i * channels + c] = static_cast<float>(std::round(v * 32768) / 32768);
        }
    }
    return interleaved;
}

// Hands back the path even when writing failed, so that the call can be nested in the one that
// opens the file; the failure is already recorded by then. The sample count must be a multiple of
// the channel count, since libsndfile is told frames, not samples.
std::filesystem::path writeSound(const std::filesystem::path& path, int format, int rate, int channels, const std::vector<float>& interleaved) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    // No handle exists after a failed open, so libsndfile's error text is asked for with a null
    // one.
    EXPECT_NE(f, nullptr) << sf_strerror(nullptr);
    if (!f) return path;
    EXPECT_EQ(sf_writef_float(f, interleaved.data(), static_cast<sf_count_t>(interleaved.size() / channels)),
              static_cast<sf_count_t>(interleaved.size() / channels));
    // Closing completes the file, header lengths included, so it has to happen before anyone opens
    // the path for reading.
    sf_close(f);
    return path;
}

std::filesystem::path writeBytes(const std::filesystem::path& path, const std::string& bytes) {
    // The stream is a temporary: it is closed at the end of this statement, so all bytes are in
    // the file before the path is returned. A file already there is replaced.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// WAV numbers are little-endian, lowest byte first: 8000 is 0x1f40 and goes out as 40 1f, followed
// by 00 00 when written as 32 bits.
void put16(std::string& s, std::uint16_t v) { s += static_cast<char>(v & 0xff); s += static_cast<char>(v >> 8); }
void put32(std::string& s, std::uint32_t v) { for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff); }

// A PCM WAV file built by hand, so its header can lie.
std::string wav(std::uint16_t channels, std::uint32_t rate, std::uint32_t dataBytes, std::size_t payloadBytes, std::uint16_t bits = 16) {
    std::string s = "RIFF";
    // The RIFF length counts what follows it: 4 bytes of "WAVE", 24 of the format chunk, 8 of the
    // data chunk's header, then the payload. It is taken from the real payload, so only the data
    // chunk's own length can disagree with the file.
    put32(s, static_cast<std::uint32_t>(36 + payloadBytes));
    s += "WAVEfmt ";
    put32(s, 16);
    put16(s, 1);
    put16(s, channels);
    put32(s, rate);
    put32(s, rate * channels * (bits / 8));
    // The cast drops what 16 bits cannot hold: 65535 channels of 2 bytes make 131070, which is
    // written as 65534.
    put16(s, static_cast<std::uint16_t>(channels * (bits / 8)));
    put16(s, bits);
    s += "data";
    // This is the claimed length, independent of the bytes appended below; a claim larger than the
    // payload makes a file that looks cut short.
    put32(s, dataBytes);
    s += std::string(payloadBytes, '\x10');
    return s;
}

// Defaults to real-time speed and a single pass; tests that want the samples at once pass a speed
// of 0.
FilePlayback playbackOf(std::filesystem::path path, double speed = 1, bool loop = false) { return FilePlayback{std::move(path), speed, loop}; }

// Everything an unpaced device delivers until it ends.
std::vector<std::vector<float>> drainAll(CaptureDevice& device, RecordingSink& sink) {
    // The sink has to outlive the run, so it belongs to the caller. The device is stopped before
    // the samples are copied out, one vector per channel. A looping file must not be given here,
    // because its end would never come.
    EXPECT_EQ(device.start(sink), nullptr);
    EXPECT_TRUE(sink.waitForEnd());
    device.stop();
    std::vector<std::vector<float>> out;
    for (std::uint32_t c = 0; c < device.format().channelCount; ++c) out.push_back(sink.channel(c));
    return out;
}

// The same through pulls, as the engine takes an unpaced file: pulled until it reports its end.
std::vector<std::vector<float>> pullAll(CaptureDevice& device, RecordingSink& sink) {
    // Both modes are set before the start, since the device delivers on request only to a sink
    // that asks for it.
    sink.takeUntilFull();
    sink.pullOnRequest();
    EXPECT_EQ(device.start(sink), nullptr);
    for (int pulls = 0; device.pull(); ++pulls)
        if (pulls > 100000) ADD_FAILURE() << "no end after 100000 pulls";
    // Checked before the stop, so it is the end of the file, not the stop, that must have ended
    // the run.
    EXPECT_FALSE(device.isRunning());
    device.stop();
    std::vector<std::vector<float>> out;
    for (std::uint32_t c = 0; c < device.format().channelCount; ++c) out.push_back(sink.channel(c));
    return out;
}

TEST(FilePlaybackParsing, ReadsPathAndOptions) {
    struct Row { const char* text; const char* path; double speed; bool loop; };
    // Options begin after the last "?", so an earlier one stays part of the path, and a trailing
    // one with nothing after it is dropped. Options may come in either order, and loop accepts
    // both 1 and true.
    const Row rows[] = {
        {"/srv/sounds/a.wav", "/srv/sounds/a.wav", 1, false},
        {"rel/a b.flac?loop=1", "rel/a b.flac", 1, true},
        {"a.wav?speed=4&loop=true", "a.wav", 4, true},
        {"a.wav?speed=0", "a.wav", 0, false},
        {"/srv/why?.wav?", "/srv/why?.wav", 1, false},  // a "?" in the path
        {"a.wav?loop=0&speed=0.5", "a.wav", 0.5, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        auto result = parseFilePlayback(row.text);
        ASSERT_TRUE(result.ok()) << result.error()->localizedDescription();
        const FilePlayback& playback = result.value();
        EXPECT_EQ(playback.path, row.path);
        EXPECT_EQ(playback.speed, row.speed);
        EXPECT_EQ(playback.loop, row.loop);
    }
    // Values that are no number, negative or no yes-or-no, unknown keys and keys without a value
    // are refused, not ignored, so that a typing error cannot silently play at the default
    // settings.
    for (const char* bad : {"", "?loop=1", "a.wav?speed=fast", "a.wav?speed=-2", "a.wav?loop=maybe", "a.wav?rate=8000", "a.wav?loop"}) {
        SCOPED_TRACE(bad);
        auto result = parseFilePlayback(bad);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error()->code(), static_cast<long>(AudioErrorCode::BadDeviceString));
    }
}

TEST(FileSource, DeliversEachFormatAtItsOwnRateAndChannels) {
    TempDir dir;
    struct Row { const char* name; int format; int rate; int channels; };
    const Row rows[] = {
        {"pcm16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2},
        {"float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 1},
        {"pcm24.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 96000, 1},
        {"pcm16.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 22050, 3},
        {"pcm16.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 8000, 1},
        {"six.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16000, 6},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::size_t frames = 2345;  // not a whole number of blocks
        // Multiples of 2^-15 fit 16-bit, 24-bit and float samples alike, which is why one signal
        // serves every row and no tolerance is needed.
        const auto signal = exactSignal(frames, row.channels);
        auto device = deviceOf(openFileDevice(playbackOf(writeSound(dir / row.name, row.format, row.rate, row.channels, signal), 0)));
        ASSERT_TRUE(device);
        EXPECT_EQ(device->format().sampleRate, row.rate);
        EXPECT_EQ(device->format().channelCount, static_cast<std::uint32_t>(row.channels));
        RecordingSink sink(row.channels);
        const auto got = drainAll(*device, sink);
        for (int c = 0; c < row.channels; ++c) {
            ASSERT_EQ(got[c].size(), frames);
            // Interleaved sample of channel c in frame i: with 3 channels, channel 1 of frame 2 is
            // at 2 * 3 + 1 = 7.
            for (std::size_t i = 0; i < frames; ++i) ASSERT_EQ(got[c][i], signal[i * row.channels + c]) << "channel " << c << " frame " << i;
        }
        EXPECT_EQ(sink.endReasons(), std::vector<std::string>{"end of file"});
    }
}

TEST(FileSource, OggVorbisIsReadWhereLibsndfileHasIt) {
    SF_INFO probe{};
    probe.samplerate = 48000;
    probe.channels = 1;
    probe.format = SF_FORMAT_OGG | SF_FORMAT_VORBIS;
    // The check needs the rate and channel count as well as the format, so they are filled in
    // first. Without the codec the test is skipped, not failed.
    if (!sf_format_check(&probe)) GTEST_SKIP() << "this libsndfile has no Ogg Vorbis";
    TempDir dir;
    const std::vector<float> tone = pelltest::sine(1000, 48000, 48000);
    auto device = deviceOf(openFileDevice(playbackOf(writeSound(dir / "a.ogg", probe.format, 48000, 1, tone), 0)));
    ASSERT_TRUE(device);
    RecordingSink sink(1);
    const auto got = drainAll(*device, sink)[0];
    // Vorbis is lossy, so samples cannot be compared one by one. The length may be off by 48
    // frames, which is 1 ms at this rate.
    EXPECT_NEAR(static_cast<double>(got.size()), 48000, 48);
    // The first and last 4800 frames, 0.1 s each, are left out, so that what the codec does at the
    // edges does not disturb the measured frequency and peak.
    EXPECT_NEAR(zeroCrossingFrequency(got, 48000, 4800, 43200), 1000, 0.5);
    // An amplitude of 0.5 is 20 * log10(0.5) = -6.02 dBFS.
    EXPECT_NEAR(peakDbfs(std::vector<float>(got.begin() + 4800, got.begin() + 43200)), -6.02, 0.5);
}

TEST(FileSource, PacedOnceFileDeliversExactBlocksThenEnds) {
    TempDir dir;
    // 1000 frames at 8 kHz: twelve 80-frame blocks of 10 ms and a last one of 40.
    const auto signal = exactSignal(1000, 1);
    auto clock = std::make_shared<ManualClock>();
    auto device = deviceOf(openFileDevice(playbackOf(writeSound(dir / "once.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1, signal)), clock));
    ASSERT_TRUE(device);
    RecordingSink sink(1);
    ASSERT_EQ(device->start(sink), nullptr);
    // Waiting until the device sleeps towards its first deadline fixes the starting point; moving
    // the clock earlier would race with the device's thread.
    ASSERT_TRUE(clock->waitsFor(std::chrono::milliseconds(10)));
    clock->advance(std::chrono::milliseconds(60));
    // A device now waiting for 70 ms has finished the six blocks due at 10 to 60 ms, so the sink
    // can be examined without a race.
    ASSERT_TRUE(clock->waitsFor(std::chrono::milliseconds(70)));
    EXPECT_EQ(sink.blocks(), std::vector<std::uint32_t>(6, 80));
    EXPECT_TRUE(sink.endReasons().empty());
    // The last, short block is due when its last frame is: 125 ms.
    clock->advance(std::chrono::milliseconds(64));
    // The clock is at 60 + 64 = 124 ms: twelve blocks were due by 120 ms, and the thirteenth waits
    // for frame 1000, at 1000 / 8000 s. The end must not be reported ahead of it.
    ASSERT_TRUE(clock->waitsFor(std::chrono::microseconds(125000)));
    EXPECT_TRUE(sink.endReasons().empty());
    clock->advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(sink.waitForEnd());
    std::vector<std::uint32_t> expected(12, 80);
    expected.push_back(40);
    EXPECT_EQ(sink.blocks(), expected);
    EXPECT_EQ(sink.channel(0), signal);
    EXPECT_EQ(sink.endReasons(), std::vector<std::string>{"end of file"});
    device->stop();
}

TEST(FileSource, LoopingFileWrapsSeamlesslyAndNeverEnds) {
    TempDir dir;
    // 100 frames: shorter than one 80-frame block plus the next, so blocks straddle the wrap.
    const auto signal = exactSignal(100, 1);
    auto device = deviceOf(openFileDevice(playbackOf(writeSound(dir / "loop.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1, signal), 0, true)));
    ASSERT_TRUE(device);
    RecordingSink sink(1);
    ASSERT_EQ(device->start(sink), nullptr);
    // 1050 frames reach into the eleventh pass. The second block already straddles a wrap: it
    // takes frames 80 to 99 and then 0 to 59.
    ASSERT_TRUE(sink.waitForFrames(1050));
    device->stop();
    const auto got = sink.channel(0);
    // More than 1050 frames may have come by the time the stop took effect, so the loop checks
    // whatever arrived.
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], signal[i % 100]) << "frame " << i;
    // A short block would mean that the device had treated the end of a pass as the end of the
    // file.
    for (std::uint32_t frames : sink.blocks()) EXPECT_EQ(frames, 80u);
    EXPECT_TRUE(sink.endReasons().empty());
}

TEST(FileSource, StopFromInsideDeviceEndedDoesNotDeadlock) {
    // Regression: an engine that stops the device when told it ended does so on the device's own
    // thread; a stop that joins that thread would wait for itself.
    TempDir dir;
    auto device = deviceOf(openFileDevice(playbackOf(writeSound(dir / "a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1, exactSignal(200, 1)), 0)));
    ASSERT_TRUE(device);
    RecordingSink sink(1);
    sink.onEnded = [&] { device->stop(); };
    ASSERT_EQ(device->start(sink), nullptr);
    ASSERT_TRUE(sink.waitForEnd());
    // It can be started again, and plays the file from its beginning.
    RecordingSink again(1);
    sink.onEnded = nullptr;
    ASSERT_EQ(device->start(again), nullptr);
    ASSERT_TRUE(again.waitForEnd());
    device->stop();
    // Equal samples show that the second run did not carry on from where the first one ended.
    EXPECT_EQ(again.channel(0), sink.channel(0));
    // The end of the second run goes to the new sink alone; the first keeps its single reason.
    EXPECT_EQ(sink.endReasons().size(), 1u);
}

TEST(FileSource, BadFilesAreClearErrorsAtOpen) {
    TempDir dir;
    std::filesystem::create_directory(dir / "folder");
    // 244 bytes in all. Cut to 30, the file stops inside the format chunk, which ends at byte 36.
    const std::string valid = wav(1, 8000, 200, 200);
    struct Row { const char* what; std::filesystem::path path; AudioErrorCode code; const char* mentions; };
    // FileUnreadable is expected where nothing can be opened as a sound, FileMalformed where the
    // header can be read but its channels, rate or length are refused, and then the message names
    // the fault. The 100-channel file holds 10 whole frames, so only its channel count can be the
    // objection.
    const Row rows[] = {
        {"missing", dir / "missing.wav", AudioErrorCode::FileUnreadable, "no such file"},
        {"directory", dir / "folder", AudioErrorCode::FileUnreadable, "directory"},
        {"empty", writeBytes(dir / "empty.wav", ""), AudioErrorCode::FileUnreadable, "cannot be read"},
        {"not audio", writeBytes(dir / "text.wav", "just some words, not a sound\n"), AudioErrorCode::FileUnreadable, "cannot be read"},
        {"zero channels", writeBytes(dir / "ch0.wav", wav(0, 8000, 200, 200)), AudioErrorCode::FileUnreadable, "cannot be read"},
        {"zero rate", writeBytes(dir / "rate0.wav", wav(1, 0, 200, 200)), AudioErrorCode::FileUnreadable, "cannot be read"},
        {"truncated header", writeBytes(dir / "short.wav", valid.substr(0, 30)), AudioErrorCode::FileUnreadable, "cannot be read"},
        {"more channels than the platform has", writeBytes(dir / "ch100.wav", wav(100, 8000, 2000, 2000)), AudioErrorCode::FileMalformed, "100 channels"},
        {"huge channel count", writeBytes(dir / "ch65535.wav", wav(65535, 8000, 200, 200)), AudioErrorCode::FileUnreadable, "cannot be read"},
        {"huge rate", writeBytes(dir / "rate-huge.wav", wav(1, 0x7fffffff, 200, 200)), AudioErrorCode::FileMalformed, "sample rate"},
        {"1 Hz", writeBytes(dir / "rate1.wav", wav(1, 1, 200, 200)), AudioErrorCode::FileMalformed, "sample rate 1 Hz"},
        {"no frames", writeBytes(dir / "noframes.wav", wav(1, 8000, 0, 0)), AudioErrorCode::FileMalformed, "no audio frames"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The device is not started: each of these has to be refused by the open itself, with a
        // message that names the path.
        const auto error = errorOf(openFileDevice(playbackOf(row.path)));
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->domain(), audioErrorDomain(AudioErrorLayer::Capture));
        EXPECT_EQ(error->code(), static_cast<long>(row.code)) << error->localizedDescription();
        EXPECT_NE(error->localizedDescription().find(row.path.string()), std::string::npos) << error->localizedDescription();
        EXPECT_NE(error->localizedDescription().find(row.mentions), std::string::npos) << error->localizedDescription();
    }
}

std::string readBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A file that ends or breaks part way: what could be decoded is delivered, and the end is a
// failure that says what went wrong, never a plain "end of file".
TEST(FileSource, DamagedFilesDeliverWhatDecodesThenFailWithTheReason) {
    TempDir dir;
    const std::size_t frames = 48000;
    const auto signal = exactSignal(frames, 1);
    const std::string flac = readBytes(writeSound(dir / "whole.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 8000, 1, signal));
    const std::string ogg = readBytes(writeSound(dir / "whole.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 8000, 1, signal));
    std::string flipped = flac;
    // XOR with a non-zero value changes each of the 64 bytes. They lie in the middle, well past
    // the header, so the file still opens, and the checksums in FLAC frames let the decoder notice
    // the damage.
    for (std::size_t i = flipped.size() / 2; i < flipped.size() / 2 + 64; ++i) flipped[i] = static_cast<char>(flipped[i] ^ 0x5a);
    struct Row {
        const char* name;
        std::string bytes;
        // A range, because half the bytes of a compressed file are not exactly half its frames:
        // half.flac must give between 12000 and 36000 of its 48000.
        std::size_t minimumFrames, maximumFrames;  // what must arrive
        const char* failure;                       // nothing: a whole file that just ends
    };
    const Row rows[] = {
        // The data chunk says 2 GB; 400 bytes (200 frames) follow.
        {"liar.wav", wav(1, 8000, 0x7ffffff0u, 400), 200, 200, "cut short"},
        {"half.flac", flac.substr(0, flac.size() / 2), frames / 4, frames * 3 / 4, "read error"},
        {"flipped.flac", flipped, frames / 4, frames, "read error"},
        // libsndfile decodes nothing of an Ogg stream without its end.
        {"half.ogg", ogg.substr(0, ogg.size() / 2), 0, 0, "no audio could be decoded"},
        {"whole.flac", flac, frames, frames, nullptr},
    };
    for (const Row& row : rows)
    for (const bool pulled : {false, true}) {
        SCOPED_TRACE(std::string(row.name) + (pulled ? ", pulled" : ", from the device's thread"));
        // Each row's file is written anew for both ways of reading; whole.flac replaces the
        // original with the same bytes, which were read into memory beforehand.
        auto device = deviceOf(openFileDevice(playbackOf(writeBytes(dir / row.name, row.bytes), 0)));
        ASSERT_TRUE(device);
        RecordingSink sink(1);
        const auto got = (pulled ? pullAll(*device, sink) : drainAll(*device, sink))[0];
        EXPECT_GE(got.size(), row.minimumFrames);
        EXPECT_LE(got.size(), row.maximumFrames);
        ASSERT_EQ(sink.endReasons().size(), 1u);
        if (!row.failure) {
            EXPECT_EQ(sink.endReasons()[0], "end of file");
            EXPECT_TRUE(sink.failures().empty());
            continue;
        }
        // A failure is also the run's one end: it stands in both lists, while a plain end leaves
        // the list of failures empty.
        ASSERT_EQ(sink.failures().size(), 1u) << sink.endReasons()[0];
        EXPECT_NE(sink.failures()[0].find(row.failure), std::string::npos) << sink.failures()[0];
    }
}

// A FIFO whose writer sends a header and some audio, then goes quiet with its end still open: the
// audio that came is delivered, and a stop ends the read that waits for more instead of hanging.
TEST(FileSource, StopEndsAReadThatWaitsOnAQuietFifo) {
    // Read on the device's thread, and unpaced on the thread of a sink that pulls.
    for (const bool pulled : {false, true}) {
        SCOPED_TRACE(pulled ? "pulled" : "from the device's thread");
        TempDir dir;
        const auto fifo = dir / "quiet.fifo";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        std::promise<void> release;
        // Opening a FIFO waits for the other end, so the writer needs a thread of its own while
        // this one opens the device.
        std::thread writer([&, done = release.get_future()]() mutable {
            std::ofstream out(fifo, std::ios::binary);
            out << wav(1, 8000, 0x7ffffff0u, 8000);  // 4000 frames, and the header promises more
            // All the audio must be in the FIFO before the writer falls silent; anything left in
            // the stream's buffer would keep the sink short of 4000 frames.
            out.flush();
            // The stream stays open until the release. Closing it would give the reader an end of
            // file, and the read under test would no longer be waiting.
            done.wait();
        });
        auto device = deviceOf(openFileDevice(playbackOf(fifo, 0)));
        ASSERT_TRUE(device);
        RecordingSink sink(1);
        if (pulled) {
            sink.takeUntilFull();
            sink.pullOnRequest();
        }
        ASSERT_EQ(device->start(sink), nullptr);
        std::thread puller;
        // A pull can block in the read, so it runs on a separate thread and leaves this one free
        // to call stop.
        if (pulled) puller = std::thread([&] {
            while (device->pull()) {
            }
        });
        EXPECT_TRUE(sink.waitForFrames(4000));
        // Run aside so that a stop that hangs becomes a failed expectation after 5 seconds and
        // does not hang the whole test.
        auto stopped = std::async(std::launch::async, [&] { device->stop(); });
        const bool returned = stopped.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        // Released before the result is asserted: the writer then closes the FIFO, which frees
        // even a stuck read, and both threads can be joined. Returning with a joinable std::thread
        // would terminate the program.
        release.set_value();
        writer.join();
        if (puller.joinable()) puller.join();
        ASSERT_TRUE(returned) << "stop waited for the FIFO's writer";
        EXPECT_EQ(sink.channel(0).size(), 4000u);
        EXPECT_TRUE(sink.endReasons().empty()) << "a stop is no end of the source";
    }
}

}  // namespace
}  // namespace av
