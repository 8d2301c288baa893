// The output files on their own: the WAV header always describes what the file holds, a long
// recording goes on in whole next files past the RIFF limit (tried at a small limit), failed
// writes cut back to whole samples, and files that were there before left alone until audio comes.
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
    if (!output) ADD_FAILURE() << output.error().message;
    return output ? std::move(output).value() : nullptr;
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

// The header of every file is the canonical 44 bytes, true after every write. Past the part
// limit (the RIFF size's 4 GiB, tried at a small limit) the recording goes on in numbered next
// files, split inside a write, each a whole WAV; together they hold every sample in order.
TEST(WavOutput, IsOneCanonicalWavUnderThePartLimitAndWholeWavsPastIt) {
    pelltest::TempDir dir;
    struct Row { const char* name; std::uint64_t partBytes; std::vector<std::uint64_t> partSizes; };
    const Row rows[] = {
        {"small.wav", wav::kMaxDataBytes, {2000}},
        {"parts.wav", 600, {600, 600, 600, 200}},  // the second write crosses into part 2
        {"odd.wav", 601, {600, 600, 600, 200}},    // a limit is whole samples
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto output = opened(dir / row.name, OutputKind::Wav, {.partBytes = row.partBytes});
        ASSERT_TRUE(output);
        for (int i = 0; i < 5; ++i) ASSERT_EQ(output->write(ramp(200, 200 * i).data(), 400), std::nullopt);
        std::vector<std::int16_t> all;
        std::uint64_t onDisk = 0;
        for (std::size_t part = 1; part <= row.partSizes.size(); ++part) {
            const std::string name = part == 1 ? std::string(row.name) : wav::partPath(row.name, static_cast<unsigned>(part));
            SCOPED_TRACE(name);
            // The header is true before the close, for a run that is killed.
            const std::string bytes = contents(dir / name);
            ASSERT_EQ(bytes.size(), 44 + row.partSizes[part - 1]);
            EXPECT_EQ(bytes.substr(0, 16), std::string("RIFF", 4) + bytes.substr(4, 4) + "WAVEfmt ");
            EXPECT_EQ(le(bytes, 4, 4), bytes.size() - 8);
            EXPECT_EQ(le(bytes, 16, 4), 16u);
            EXPECT_EQ(le(bytes, 20, 2), 1u);
            EXPECT_EQ(le(bytes, 22, 2), 1u);
            EXPECT_EQ(le(bytes, 24, 4), 16000u);
            EXPECT_EQ(le(bytes, 28, 4), 32000u);
            EXPECT_EQ(le(bytes, 32, 4), 2u | 16u << 16);
            EXPECT_EQ(bytes.substr(36, 4), "data");
            EXPECT_EQ(le(bytes, 40, 4), row.partSizes[part - 1]);
            onDisk += bytes.size();
            int container = 0;
            const auto samples = readBack(dir / name, &container);
            EXPECT_EQ(container, SF_FORMAT_WAV);
            all.insert(all.end(), samples.begin(), samples.end());
        }
        EXPECT_FALSE(std::filesystem::exists(dir / wav::partPath(row.name, static_cast<unsigned>(row.partSizes.size() + 1))));
        EXPECT_EQ(output->bytesWritten(), onDisk);
        if (row.partSizes.size() > 1) {
            EXPECT_NE(output->where().find(wav::partPath(row.name, 4)), std::string::npos) << output->where();
        }
        EXPECT_EQ(output->close(), std::nullopt);
        expectRamp(all, 1000);
    }
}

// At the real limit the RIFF size is the largest that 32 bits hold for whole samples: one more
// sample would wrap it, which readers take for a tiny file.
TEST(WavOutput, ThePartLimitIsTheLargestWholeSampleSizeTheRiffSizeHolds) {
    const auto h = wav::header(16000, wav::kMaxDataBytes);
    const std::string bytes(h.begin(), h.end());
    EXPECT_EQ(le(bytes, 4, 4), 0xFFFFFFFEu);
    EXPECT_EQ(le(bytes, 40, 4), wav::kMaxDataBytes);
    EXPECT_EQ(wav::kMaxDataBytes % 2, 0u);
    EXPECT_GT(36 + wav::kMaxDataBytes + 2, 0xFFFFFFFFull);
}

TEST(WavOutput, PartNamesKeepTheExtensionAndTheDirectory) {
    const std::pair<const char*, const char*> rows[] = {
        {"take.wav", "take-part2.wav"}, {"a.b/take.WAV", "a.b/take-part2.WAV"}, {"a.b/take", "a.b/take-part2"}, {"/x/.wav", "/x/.wav-part2"}};
    for (const auto& [first, second] : rows) EXPECT_EQ(wav::partPath(first, 2), second);
    EXPECT_EQ(wav::partPath("take.wav", 12), "take-part12.wav");
}

// A default name is claimed exclusively, and so is each part after it: a file already at the
// next part's name is not overwritten, and the recording so far stays whole.
TEST(WavOutput, AnExclusiveOutputDoesNotOverwriteAFileAtThePartName) {
    pelltest::TempDir dir;
    const auto taken = dir.write("claimed-part2.wav", "someone else's");
    auto output = opened(dir / "claimed.wav", OutputKind::Wav, {.exclusive = true, .partBytes = 400});
    ASSERT_TRUE(output);
    ASSERT_EQ(output->write(ramp(200).data(), 400), std::nullopt);
    const auto error = output->write(ramp(1, 200).data(), 2);
    ASSERT_TRUE(error);
    EXPECT_NE(error->message.find("claimed-part2.wav"), std::string::npos) << error->message;
    EXPECT_EQ(contents(taken), "someone else's");
    EXPECT_EQ(output->close(), std::nullopt);
    int container = 0;
    expectRamp(readBack(dir / "claimed.wav", &container), 200);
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
    limit.rlim_cur = 44 + 200 + 301;  // 150 samples and a half byte of the second write
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    const auto error = output->write(ramp(200, 100).data(), 400);
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);

    ASSERT_TRUE(error);
    EXPECT_NE(error->message.find("limited.wav"), std::string::npos) << error->message;
    EXPECT_EQ(output->close(), std::nullopt);
    const std::string bytes = contents(path);
    EXPECT_EQ(bytes.size(), 44u + 500u);
    EXPECT_EQ(le(bytes, 4, 4), 44u + 500u - 8u);
    EXPECT_EQ(le(bytes, 40, 4), 500u);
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
        EXPECT_EQ(contents(path).size(), (kind == OutputKind::Wav ? 44u : 0u) + 8u);

        const auto fresh = dir / "fresh";
        opened(fresh, kind)->discard();
        EXPECT_FALSE(std::filesystem::exists(fresh)) << "a file this run made is removed";
    }
}

TEST(AudioOutput, AnExclusiveOpenClaimsOnlyANewName) {
    pelltest::TempDir dir;
    const auto taken = dir.write("taken.wav", "someone else's");
    auto output = AudioOutput::open(taken, OutputKind::Wav, 16000, {.exclusive = true});
    ASSERT_FALSE(output.ok());
    EXPECT_TRUE(output.error().exists);
    EXPECT_EQ(contents(taken), "someone else's");
    EXPECT_TRUE(opened(dir / "new.wav", OutputKind::Wav, {.exclusive = true}));
}

}  // namespace
}  // namespace pellrec
