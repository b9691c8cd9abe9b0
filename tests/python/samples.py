"""Data generators and small fixtures shared by the tests."""
import io
import random
import sys
import threading


def expanding_data(n):
    """19 unrelated bytes, then a repeat of 4 bytes from 90 such groups back
    (a mid match that costs more than it covers), over and over."""
    rng = random.Random(5)
    data, starts = bytearray(), []
    while len(data) < n:
        starts.append(len(data))
        data += rng.randbytes(19)
        src = starts[max(0, len(starts) - 91)]
        data += data[src : src + 4]
    return bytes(data[:n])


class Pipe(io.RawIOBase):
    """A non-seekable input."""

    def __init__(self, blob):
        self.src = io.BytesIO(blob)

    def readable(self):
        return True

    def readinto(self, b):
        return self.src.readinto(b)


def text_like(n, seed=1):
    """Text-like bytes: compressible, but not so much that chunks are stored raw."""
    rng = random.Random(seed)
    words = [bytes(rng.choices(b"abcdefghij", k=rng.randint(2, 9))) for _ in range(300)]
    out = bytearray()
    while len(out) < n:
        out += rng.choice(words) + b" "
    return bytes(out[:n])


class CountingFile(io.BytesIO):
    """A file that counts the reads made of it and the bytes they returned."""

    def __init__(self, data=b""):
        super().__init__(data)
        self.reads = 0
        self.bytes_read = 0

    def read(self, n=-1):
        data = super().read(n)
        self.reads += 1
        self.bytes_read += len(data)
        return data


def progress_during(call):
    """How often this thread gets round a loop while another runs call().

    With a long switch interval the interpreter does not take the lock away
    from a running thread, so this thread runs during the call only if the
    call releases the lock itself."""
    started = threading.Event()
    done = threading.Event()

    def worker():
        started.set()
        call()
        done.set()

    old = sys.getswitchinterval()
    sys.setswitchinterval(0.5)
    try:
        t = threading.Thread(target=worker)
        t.start()
        started.wait()
        progress = 0
        while not done.is_set():
            progress += 1
        t.join()
    finally:
        sys.setswitchinterval(old)
    return progress
