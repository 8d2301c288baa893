"""Streams a recording to an offline recogniser: CMU PocketSphinx with its US English model, both
from Debian's packages (python3-pocketsphinx, pocketsphinx-en-us). Prints each utterance it
hears, found by the recogniser's own voice-activity detection.
    python3 recognise.py [seconds]
PELL_AUDIO_DEVICE=file:speech.wav recognises a file (16 kHz or any rate: frames come at 16 kHz)."""
import sys

from pocketsphinx import pocketsphinx as ps

import pell_recording

MODEL = "/usr/share/pocketsphinx/model/en-us"


def decoder():
    config = ps.Decoder.default_config()
    config.set_string("-hmm", f"{MODEL}/en-us")
    config.set_string("-lm", f"{MODEL}/en-us.lm.bin")
    config.set_string("-dict", f"{MODEL}/cmudict-en-us.dict")
    config.set_string("-logfn", "/dev/null")
    return ps.Decoder(config)


def utterances(frames, d):
    """The text of each utterance in a stream of 16 kHz frames."""
    d.start_utt()
    in_speech = False
    for frame in frames:
        d.process_raw(bytes(frame), False, False)
        if d.get_in_speech() != in_speech:
            in_speech = d.get_in_speech()
            if not in_speech:  # an utterance ended: its text, and listen for the next
                d.end_utt()
                if d.hyp() and d.hyp().hypstr:
                    yield d.hyp().hypstr
                d.start_utt()
    d.end_utt()
    if d.hyp() and d.hyp().hypstr:
        yield d.hyp().hypstr


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else None
    with pell_recording.record(rate=16000, duration=seconds) as rec:
        for text in utterances(rec, decoder()):
            print(text, flush=True)


if __name__ == "__main__":
    main()
