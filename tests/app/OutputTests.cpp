// The output files on their own: the WAV header always describes what the file holds, growing
// into RF64 past the RIFF limit (tried at a small limit), failed writes cut back to whole
// samples, and files that were there before left alone until audio comes.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/resource.h>

#include <csignal>
#include <cstring>
#include <fstream>

#include "AudioOutput.h"
#include "support/TempDir.h"

namespace pellrec {
namespace {

std::string contents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint64_t le(const std::string& bytes, std::size_t at, int size) {
    std::uint64_t v = 0;
    for (int i = size - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

std::unique_ptr<AudioOutput> opened(const std::filesystem::path& path, OutputKind kind, OutputOptions options = {}) {
    auto output = AudioOutput::open(path, kind, 16000, options);
    if (auto* error = std::get_if<OpenError>(&output)) ADD_FAILURE() << error->message;
    return output.index() == 0 ? std::move(std::get<0>(output)) : nullptr;
}

// A ramp of samples, so that every sample read back can be checked.
std::vector<std::uint8_t> ramp(std::size_t samples, std::size_t from = 0) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < samples; ++i) {
        const auto v = static_cast<std::uint16_t>((from + i) * 7);
        bytes.push_back(static_cast<std::uint8_t>(v));
        bytes.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    return bytes;
}

// The samples libsndfile reads, and the container it says the file is.
std::vector<std::int16_t> readBack(const std::filesystem::path& path, int* container) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
    if (!file) return {};
    *container = info.format & SF_FORMAT_TYPEMASK;
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.samplerate, 16000);
    std::vector<std::int16_t> samples(static_cast<std::size_t>(info.frames));
    EXPECT_EQ(sf_read_short(file, samples.data(), info.frames), info.frames);
    sf_close(file);
    return samples;
}

void expectRamp(const std::vector<std::int16_t>& samples, std::size_t count) {
    ASSERT_EQ(samples.size(), count);
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(static_cast<std::uint16_t>(samples[i]), static_cast<std::uint16_t>(i * 7)) << i;
}

TEST(WavOutput, StaysAPlainWavUnderTheLimitAndBecomesRf64PastIt) {
    pelltest::TempDir dir;
    struct Row { const char* name; std::uint64_t riffLimit; int container; const char* tag; };
    const Row rows[] = {
        {"small.wav", 0xFFFFFFFFu, SF_FORMAT_WAV, "RIFF"},
        {"past.wav", 1000, SF_FORMAT_RF64, "RF64"},  // crossed by the third write
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto output = opened(dir / row.name, OutputKind::Wav, {.riffLimit = row.riffLimit});
        ASSERT_TRUE(output);
        for (int i = 0; i < 5; ++i) ASSERT_EQ(output->write(ramp(200, 200 * i).data(), 400), std::nullopt);
        // The header is true before the close, for a run that is killed.
        const std::string bytes = contents(dir / row.name);
        EXPECT_EQ(bytes.substr(0, 4), row.tag);
        EXPECT_EQ(output->bytesWritten(), bytes.size());
        EXPECT_EQ(output->close(), std::nullopt);
        int container = 0;
        expectRamp(readBack(dir / row.name, &container), 1000);
        EXPECT_EQ(container, row.container);
        if (row.container == SF_FORMAT_RF64) {
            EXPECT_EQ(bytes.substr(12, 4), "ds64");
            EXPECT_EQ(le(bytes, 4, 4), 0xFFFFFFFFu);
            EXPECT_EQ(le(bytes, 20, 8), bytes.size() - 8);
            EXPECT_EQ(le(bytes, 28, 8), 2000u);
            EXPECT_EQ(le(bytes, 36, 8), 1000u);
        } else {
            EXPECT_EQ(le(bytes, 4, 4), bytes.size() - 8);
            EXPECT_EQ(le(bytes, 76, 4), 2000u);
        }
    }
}

// A file-size limit (ulimit -f) stops a write part way, at an odd byte: the file is cut back to
// whole samples and its header says exactly that many.
TEST(WavOutput, AWriteStoppedPartWayLeavesWholeSamplesAndATrueHeader) {
    pelltest::TempDir dir;
    const auto path = dir / "limited.wav";
    auto output = opened(path, OutputKind::Wav);
    ASSERT_TRUE(output);
    ASSERT_EQ(output->write(ramp(100).data(), 200), std::nullopt);

    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit limit = old;
    limit.rlim_cur = 80 + 200 + 301;  // 150 samples and a half byte of the second write
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    const auto error = output->write(ramp(200, 100).data(), 400);
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);

    ASSERT_TRUE(error);
    EXPECT_NE(error->message.find("limited.wav"), std::string::npos) << error->message;
    EXPECT_EQ(output->close(), std::nullopt);
    const std::string bytes = contents(path);
    EXPECT_EQ(bytes.size(), 80u + 500u);
    EXPECT_EQ(le(bytes, 4, 4), 80u + 500u - 8u);
    EXPECT_EQ(le(bytes, 76, 4), 500u);
    int container = 0;
    expectRamp(readBack(path, &container), 250);
}

TEST(AudioOutput, AFileThatWasThereIsUntouchedUntilAudioComesAndNeverRemoved) {
    pelltest::TempDir dir;
    for (const OutputKind kind : {OutputKind::Wav, OutputKind::Raw}) {
        SCOPED_TRACE(kind == OutputKind::Wav ? "wav" : "raw");
        const auto path = dir.write("old", "the user's take");
        opened(path, kind)->discard();
        EXPECT_EQ(contents(path), "the user's take");

        auto output = opened(path, kind);
        ASSERT_EQ(output->write(ramp(4).data(), 8), std::nullopt);
        EXPECT_EQ(output->close(), std::nullopt);
        EXPECT_EQ(contents(path).size(), (kind == OutputKind::Wav ? 80u : 0u) + 8u);

        const auto fresh = dir / "fresh";
        opened(fresh, kind)->discard();
        EXPECT_FALSE(std::filesystem::exists(fresh)) << "a file this run made is removed";
    }
}

TEST(AudioOutput, AnExclusiveOpenClaimsOnlyANewName) {
    pelltest::TempDir dir;
    const auto taken = dir.write("taken.wav", "someone else's");
    auto output = AudioOutput::open(taken, OutputKind::Wav, 16000, {.exclusive = true});
    ASSERT_TRUE(std::holds_alternative<OpenError>(output));
    EXPECT_TRUE(std::get<OpenError>(output).exists);
    EXPECT_EQ(contents(taken), "someone else's");
    EXPECT_TRUE(opened(dir / "new.wav", OutputKind::Wav, {.exclusive = true}));
}

}  // namespace
}  // namespace pellrec
