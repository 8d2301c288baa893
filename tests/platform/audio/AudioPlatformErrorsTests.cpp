// Every error the audio platform makes names the layer that spoke in its domain and carries a
// code of the one table, whatever part of the platform made it.
#include <gtest/gtest.h>

#include <string>

#include "av/AVAudioConverter.h"
#include "av/AVAudioFormat.h"
#include "av/AudioPlatformErrors.h"

namespace {

using av::AudioErrorCode;

// The rows take at least one code from each of five domains, with two from av.capture to show that
// codes of one layer share a domain.
TEST(AudioPlatformErrors, EachCodeSpeaksForItsLayerWithItsText) {
    struct Row { AudioErrorCode code; const char* domain; const char* text; };
    for (const Row& row : {Row{AudioErrorCode::DeviceNotFound, "av.capture", "device not found"},
                           Row{AudioErrorCode::NoServer, "av.capture", "no sound server"},
                           Row{AudioErrorCode::EngineUnusableFormat, "av.engine", "device format unusable"},
                           Row{AudioErrorCode::ConverterNoInput, "av.converter", "input block gave no buffer"},
                           Row{AudioErrorCode::PermissionStateUnwritable, "av.session", "permission state cannot be changed"},
                           Row{AudioErrorCode::NoThread, "av.platform", "no thread"}}) {
        // The detail passed in becomes the error's description, while the fixed text for the code
        // is fetched separately through audioErrorText. The two must not be mixed up.
        const auto error = av::makeAudioError(row.code, "detail");
        EXPECT_EQ(error->domain(), row.domain) << long(row.code);
        EXPECT_EQ(error->code(), long(row.code));
        EXPECT_EQ(error->localizedDescription(), "detail");
        EXPECT_EQ(av::audioErrorText(row.code), row.text);
    }
    // A value outside the table still gets a readable text, so callers need no check of their own
    // before asking.
    EXPECT_EQ(av::audioErrorText(static_cast<AudioErrorCode>(99999)), "unknown audio platform error");
}

TEST(AudioPlatformErrors, TheConverterReportsInItsOwnDomain) {
    auto from = av::AVAudioFormat::initWithCommonFormat(av::AVAudioPCMFormatFloat32, 48000, 1, false);
    auto to = av::AVAudioFormat::initWithCommonFormat(av::AVAudioPCMFormatInt16, 16000, 1, true);
    // Differs from the converter's target only in its channel count, 2 instead of 1, which is
    // enough to make the output buffer a mismatch.
    auto other = av::AVAudioFormat::initWithCommonFormat(av::AVAudioPCMFormatInt16, 16000, 2, true);
    auto converter = av::AVAudioConverter::initFromFormat(from, to);
    ASSERT_TRUE(converter);
    auto wrongOutput = av::AVAudioPCMBuffer::initWithPCMFormat(other, 16);
    kest::NSErrorRef error;
    // The input block supplies no buffer and reports the end of the stream. The code expected
    // below is nevertheless the format mismatch, so the wrong output buffer must be what gets
    // reported, not the lack of input.
    converter->convertToBuffer(*wrongOutput, &error, [](av::AVAudioPacketCount, av::AVAudioConverterInputStatus* status) {
        *status = av::AVAudioConverterInputStatus::EndOfStream;
        return av::AVAudioPCMBufferRef{};
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "av.converter");
    EXPECT_EQ(error->code(), long(AudioErrorCode::ConverterFormatMismatch));
}

}  // namespace
