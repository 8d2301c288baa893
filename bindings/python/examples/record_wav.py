"""Records to a WAV file with nothing but the standard library's wave module:
    python3 record_wav.py speech.wav [seconds]
PELL_AUDIO_DEVICE=tone records the built-in 1 kHz tone where there is no microphone."""
import sys
import wave

import pell_recording


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else "speech.wav"
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 3
    if not pell_recording.pre_request_record_permission():
        sys.exit("pell-recording: microphone permission refused")
    with pell_recording.record(duration=seconds) as rec, wave.open(path, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(rec.target_sample_rate)
        for frame in rec:  # Ctrl-C stops the recording; the file stays whole
            out.writeframes(frame)
        print(f"{path}: {out.getnframes()} samples from {rec.device.description}, "
              f"{rec.stats()['frames_dropped']} frames dropped", file=sys.stderr)


if __name__ == "__main__":
    main()
