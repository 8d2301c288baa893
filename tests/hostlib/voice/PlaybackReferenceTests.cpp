/*
 * Checks the queue that turns loudspeaker audio into mono samples at the recording's rate. Tests
 * push audio in with feed and empty the queue through drain, then compare the samples with a
 * single-piece conversion, hand-computed averages or the start of the input. Feeding and draining
 * happen on one thread here, so the results are repeatable.
 */
#include <gtest/gtest.h>

#include "PlaybackReference.h"
#include "VoiceSignals.h"

namespace pell::voice {
namespace {

using testing::Samples;

// Pops whole chunks until one is refused, so a remainder shorter than `chunk` is not in the
// result.
Samples drain(PlaybackReference& reference, std::size_t chunk) {
    Samples out;
    Samples piece(chunk);
    while (reference.pop(piece.data(), chunk)) out.insert(out.end(), piece.begin(), piece.end());
    return out;
}

// However the host cuts its playback, the reference is one conversion of the whole stream:
// every piece's converter starts where the last one ended and is primed with the audio before it.
TEST(PlaybackReference, PiecesConvertAsOneStreamAtAnyRate) {
    for (int rate : {44100, 48000, 22050, 8000}) {
        const Samples played = testing::multiTone(static_cast<std::size_t>(rate), rate, 0.4);
        PlaybackReference whole(16000, 32000);
        PlaybackReference pieces(16000, 32000);
        ASSERT_EQ(whole.feed(played, rate, 1), VoiceError::None);
        for (std::size_t at = 0, k = 0; at < played.size(); ++k) {
            // Pieces alternate between 5000 and 441 samples, so the cuts fall at uneven points of
            // the conversion.
            const std::size_t n = std::min<std::size_t>(k % 2 ? 441 : 5000, played.size() - at);
            ASSERT_EQ(pieces.feed(std::span(played).subspan(at, n), rate, 1), VoiceError::None);
            at += n;
        }
        const Samples a = drain(whole, 160);
        EXPECT_EQ(a.size(), 16000u / 160 * 160) << rate;
        EXPECT_EQ(a, drain(pieces, 160)) << rate;
        EXPECT_NEAR(testing::powerDbfs(std::span(a).subspan(4000, 8000)), testing::powerDbfs(played), 0.5) << rate;
    }
}

TEST(PlaybackReference, AtTheRecordingsRateStereoIsMixedToMonoUnconverted) {
    PlaybackReference reference(16000, 1024);
    // Each left and right pair is averaged: (100 + 300) / 2 = 200, (-50 - 150) / 2 = -100.
    const Samples stereo = {100, 300, -50, -150, 7, 9, 0, 2};
    ASSERT_EQ(reference.feed(stereo, 16000, 2), VoiceError::None);
    EXPECT_EQ(drain(reference, 4), (Samples{200, -100, 8, 1}));
    EXPECT_EQ(reference.conversionLagMs(), 0);
}

TEST(PlaybackReference, AFullQueueDropsTheExcessAndCountsIt) {
    PlaybackReference reference(16000, 1024);
    const Samples lots = testing::multiTone(1500, 16000, 0.4);
    ASSERT_EQ(reference.feed(lots, 16000, 1), VoiceError::None);
    // The queue holds 1024, so 476 of the 1500 are dropped, and they are the newest.
    EXPECT_EQ(reference.dropped(), 1500u - 1024u);
    EXPECT_EQ(drain(reference, 1024), Samples(lots.begin(), lots.begin() + 1024));
}

}  // namespace
}  // namespace pell::voice
