"""Data generators and small fixtures shared by the tests."""
import io
import random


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
