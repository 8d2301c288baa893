"""Reads a 16-bit PCM WAV the ways other programs do, to show that our files open in all of them:
libsndfile (through ctypes, as sndfile-based tools read), sox, Python's wave module, and a naive
reader that takes the first 44 bytes as the header, as several speech tools do.

As a program: wav_readers.py FILE... prints {"rate", "channels", "samples"} as JSON when every
reader agrees on every file (the samples of all files in order, as one recording), else says
where they differ and exits 1.
"""
import ctypes
import ctypes.util
import json
import struct
import subprocess
import sys
import wave


def _samples(pcm):
    return list(struct.unpack("<%dh" % (len(pcm) // 2), pcm[: len(pcm) // 2 * 2]))


class _SfInfo(ctypes.Structure):
    _fields_ = [("frames", ctypes.c_int64), ("samplerate", ctypes.c_int), ("channels", ctypes.c_int),
                ("format", ctypes.c_int), ("sections", ctypes.c_int), ("seekable", ctypes.c_int)]


_SFM_READ = 0x10
_SF_FORMAT_WAV = 0x010000
_SF_FORMAT_PCM_16 = 0x0002


def _libsndfile():
    name = ctypes.util.find_library("sndfile") or "libsndfile.so.1"
    lib = ctypes.CDLL(name)
    lib.sf_open.restype = ctypes.c_void_p
    lib.sf_open.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.POINTER(_SfInfo)]
    lib.sf_read_short.restype = ctypes.c_int64
    lib.sf_read_short.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_short), ctypes.c_int64]
    lib.sf_close.argtypes = [ctypes.c_void_p]
    lib.sf_strerror.restype = ctypes.c_char_p
    lib.sf_strerror.argtypes = [ctypes.c_void_p]
    return lib


def read_libsndfile(path):
    lib = _libsndfile()
    info = _SfInfo()
    handle = lib.sf_open(path.encode(), _SFM_READ, ctypes.byref(info))
    if not handle:
        raise ValueError("libsndfile: " + lib.sf_strerror(None).decode())
    try:
        if info.format != _SF_FORMAT_WAV | _SF_FORMAT_PCM_16:
            raise ValueError("libsndfile: format 0x%x, not a 16-bit PCM WAV" % info.format)
        count = info.frames * info.channels
        buffer = (ctypes.c_short * max(1, count))()
        got = lib.sf_read_short(handle, buffer, count)
        return info.samplerate, info.channels, list(buffer[:got])
    finally:
        lib.sf_close(handle)


def read_sox(path):
    def info(flag):
        result = subprocess.run(["sox", "--i", flag, path], capture_output=True, check=True)
        return int(result.stdout.decode().strip())
    result = subprocess.run(["sox", "-V1", path, "-t", "raw", "-e", "signed-integer", "-b", "16", "-L", "-"], capture_output=True)
    if result.returncode != 0:
        raise ValueError("sox: " + result.stderr.decode())
    return info("-r"), info("-c"), _samples(result.stdout)


def read_wave(path):
    with wave.open(path, "rb") as w:
        if w.getsampwidth() != 2:
            raise ValueError("wave: %d-byte samples" % w.getsampwidth())
        return w.getframerate(), w.getnchannels(), _samples(w.readframes(w.getnframes()))


def read_naive(path):
    """The first 44 bytes are the header; the data chunk's size says how much audio follows."""
    with open(path, "rb") as f:
        data = f.read()
    header = data[:44]
    if len(header) < 44 or header[:4] != b"RIFF" or header[8:16] != b"WAVEfmt " or header[36:40] != b"data":
        raise ValueError("naive: not a 44-byte header: %r" % header[:40])
    audio_format, channels, rate, _, _, bits = struct.unpack("<HHIIHH", header[20:36])
    if audio_format != 1 or bits != 16:
        raise ValueError("naive: format %d, %d bits per sample" % (audio_format, bits))
    size = struct.unpack("<I", header[40:44])[0]
    return rate, channels, _samples(data[44 : 44 + size])


READERS = {"libsndfile": read_libsndfile, "sox": read_sox, "wave": read_wave, "naive": read_naive}


def read_all(path):
    """{reader name: (rate, channels, samples)} for every reader; a reader that fails raises."""
    return {name: reader(path) for name, reader in READERS.items()}


def agreed(paths):
    """(rate, channels, samples of all the files in order) when every reader agrees on every file;
    else ValueError saying where they differ."""
    rate = channels = None
    samples = []
    for path in paths:
        results = read_all(path)
        first_name, first = next(iter(results.items()))
        for name, result in results.items():
            if result[:2] != first[:2]:
                raise ValueError("%s: %s reads rate, channels %s; %s reads %s" % (path, first_name, first[:2], name, result[:2]))
            if result[2] != first[2]:
                differ = next((i for i, (a, b) in enumerate(zip(first[2], result[2])) if a != b), min(len(first[2]), len(result[2])))
                raise ValueError("%s: %s and %s differ from sample %d (%d and %d samples)" % (path, first_name, name, differ,
                                                                                            len(first[2]), len(result[2])))
        if rate is not None and first[:2] != (rate, channels):
            raise ValueError("%s: rate, channels %s after %s" % (path, first[:2], (rate, channels)))
        rate, channels = first[:2]
        samples += first[2]
    return rate, channels, samples


if __name__ == "__main__":
    try:
        rate, channels, samples = agreed(sys.argv[1:])
    except (ValueError, OSError, subprocess.CalledProcessError) as error:
        print(error, file=sys.stderr)
        sys.exit(1)
    print(json.dumps({"rate": rate, "channels": channels, "samples": samples}))
