"""Dictionary training: the substrings of sample records most worth having.

A preset dictionary is a prefix both sides hold before a record starts; a
match may reach back into it. The bytes worth holding are those that many
records share, and the most useful of them belong at the end, nearest the
input, where matches are shortest to encode.

`train` covers the samples with segments:

1. Every d-byte substring (d-gram) of every sample is counted once per sample
   that holds it, so a d-gram's count is the number of distinct samples that
   contain it. Boilerplate scores high, identifiers and timestamps low.
2. The samples, in their given order, are split into epochs of whole samples,
   one epoch per segment the dictionary has room for. In each epoch every
   window of k bytes lying inside one sample is scored by the sum of the counts
   of its d-grams. The sample holding the best window is the epoch's segment
   when it is at most a few windows long (records of tens to hundreds of
   bytes); in a longer one the best window is, with d-grams of count zero
   trimmed from its ends. The counts of the segment's d-grams are then set
   to zero, so material already chosen adds nothing to later segments.
3. Segments are laid out by score, best last. When they hold more than the
   requested size the weakest are dropped; when they hold less (the samples
   ran out of fresh material) further passes over the epochs add more, and
   whole samples from the end of the list, other than those already held,
   fill what is left at the front.

Every choice is made over positions and integer scores in sample order, never
over the iteration order of a dict or set of bytes (whose hashes differ from
process to process), so the same samples always give the same dictionary.
"""

from __future__ import annotations

from array import array
from bisect import bisect_right
from collections import Counter
from collections.abc import Hashable, Iterable, Iterator, Sequence
from itertools import accumulate, chain, repeat
from operator import index, indexOf, sub

# How far back a match may reach: a dictionary longer than this could not be
# referred to in full.
MAX_SIZE = 49151

# Bytes per segment and per counted substring. On JSON event records of 80
# bytes, trained into 16 KiB and judged by deflate with the dictionary, the
# ratio rose with the segment length: 3.00 at 32 bytes, 3.19 at 48, 3.26 at
# 96. A segment that long holds a record's whole run of shared fields (keys,
# quotes, separators and the common values between them), with the rare bytes
# at its ends trimmed. 6-byte substrings are long enough to be rare by chance.
_SEGMENT = 96
_DGRAM = 6

# Epochs per segment the dictionary has room for. Trimmed segments are often
# shorter than k, so one epoch per segment would leave a first pass short and
# need a second; twice as many fill the dictionary in one pass, and the
# weakest of the surplus are dropped.
_EPOCHS_PER_SEGMENT = 2

# Passes over the epochs when a pass leaves the dictionary short.
_MAX_PASSES = 4

# A sample of at most this many segment lengths is taken whole when its
# window is chosen. Its first and last bytes (a record's opening keys, its
# closing brackets) are shared by nearly every record, so they are counted
# in the first segment only and trimmed from the others. A record's matches
# into a trimmed segment then stop where it was cut, so a fast encoder, which
# takes the first match it finds, needs more matches per record. Measured on
# held-out records behind 16 KiB, as ratios of LZ4 with the dictionary / rux
# level 1 / rux level 9: JSON events of 80 bytes 2.21/2.31/3.00 trimmed,
# 2.55/2.37/3.02 whole; XML records of 50-300 bytes 2.04/2.30/2.78 and
# 2.17/2.33/2.91; text lines of 50-300 bytes equal within 1%.
_WHOLE_SAMPLE = 4


def _as_bytes(sample: object) -> bytes:
    try:
        view = memoryview(sample)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(
            f"samples must be bytes-like objects, not {type(sample).__name__}"
        ) from None
    with view:
        return view.tobytes()


def _grams(data: bytes, d: int) -> Iterator[bytes]:
    """The d-grams of `data`, in order (d <= len(data))."""
    n = len(data) - d + 1
    return map(data.__getitem__, map(slice, range(n), range(d, n + d)))


def _read_samples(samples: Iterable[object]) -> list[bytes]:
    try:
        items = iter(samples)
    except TypeError:
        raise TypeError(
            f"samples must be an iterable of bytes-like objects, not {type(samples).__name__}"
        ) from None
    return [_as_bytes(sample) for sample in items]


def _read_size(size: object) -> int:
    if isinstance(size, bool):
        raise TypeError("size must be an integer, not bool")
    try:
        value = index(size)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"size must be an integer, not {type(size).__name__}") from None
    if not 1 <= value <= MAX_SIZE:
        raise ValueError(f"size must be between 1 and {MAX_SIZE}, got {value}")
    return value


def _epochs(lengths: list[int], count: int) -> list[tuple[int, int]]:
    """Split samples (by their lengths) into at most `count` runs of similar byte size."""
    total = sum(lengths)
    count = max(1, min(count, len(lengths)))
    bounds: list[tuple[int, int]] = []
    start = 0
    done = 0
    for i, length in enumerate(lengths):
        done += length
        # Close the epoch once its share of the bytes is reached.
        if done * count >= total * (len(bounds) + 1):
            bounds.append((start, i + 1))
            start = i + 1
    if start < len(lengths):
        bounds.append((start, len(lengths)))
    return bounds


def _keys(data: bytes, d: int) -> Sequence[Hashable]:
    """A key per d-gram position of `data`, equal exactly when the d-grams are.

    A d-gram of up to 8 bytes is keyed by the integer its bytes spell: for
    each of the 8 residues of a position mod 8, one copy of `data` read as
    8-byte words, the bytes past the d-gram in each word cleared, gives the
    keys of all positions with that residue in a few bulk operations. The
    cleared bytes are zero in every word, so the kept ones alone decide a
    key's value, in either byte order. Longer d-grams are their own keys.
    """
    n = max(0, len(data) - d + 1)
    if d > 8:
        return list(_grams(data, d))
    keys = array("Q", [0]) * n
    padded = data + bytes(8 - d)
    for s in range(min(8, n)):
        words = -(-(n - s) // 8)
        buf = bytearray(padded[s : s + 8 * words])
        for j in range(d, 8):
            buf[j::8] = bytes(words)
        keys[s::8] = array("Q", buf)
    return keys


def _best_segment(
    data: bytes,
    keys: Sequence[Hashable],
    bounds: list[int],
    counts: dict[Hashable, int],
    k: int,
    d: int,
) -> tuple[int, bytes] | None:
    """The best scored segment of one epoch: the sample holding its best
    window when that sample is short, else the window; the counts of the
    segment's d-grams are then cleared. `data` holds all samples end to end,
    `keys` its d-grams' keys, `bounds` the offsets of the epoch's samples in
    `data` and the end of its last."""
    base = bounds[0]
    n = bounds[-1] - base - d + 1
    if n <= 0:
        return None
    epoch = keys[base : base + n]
    values = list(map(counts.get, epoch, repeat(0)))
    # d-grams that straddle two samples exist in no sample: score them zero.
    starts = [bound - base for bound in bounds]
    zeros = [0] * (d - 1)
    for boundary in starts[1:-1]:
        low = max(0, boundary - d + 1)
        values[low:boundary] = zeros[: boundary - low]
    window = min(k - d + 1, len(values))
    sums = list(accumulate(values, initial=0))
    ends, begins = sums[window:], sums[:-window]
    top = max(map(sub, ends, begins))  # the window scores, unstored
    if top <= 0:
        return None
    best = indexOf(map(sub, ends, begins), top)  # first of the best
    first, last = best, best + window - 1  # d-gram indices, inclusive
    # Keep the window to one sample: the one holding most of its score.
    pieces = []
    for i in range(bisect_right(starts, first) - 1, bisect_right(starts, last)):
        low, high = max(first, starts[i]), min(last, starts[i + 1] - d)
        if low <= high:
            pieces.append((sums[high + 1] - sums[low], -low, high, i))
    _, low, last, i = max(pieces)
    first = -low
    if starts[i + 1] - starts[i] <= _WHOLE_SAMPLE * k:
        first, last = starts[i], starts[i + 1] - d
    else:
        while values[first] == 0:
            first += 1
        while values[last] == 0:
            last -= 1
    score = sums[last + 1] - sums[first]
    for key in epoch[first : last + 1]:
        counts[key] = 0
    return score, data[base + first : base + last + d]


def train(samples: Iterable[bytes], size: int, *, k: int = _SEGMENT, d: int = _DGRAM) -> bytes:
    """A dictionary of at most `size` bytes made of the samples' most shared substrings.

    `samples` is an iterable of bytes-like records; `size` is between 1 and
    49151. The segments are ordered by value, the most valuable at the end.
    The result is exactly `size` bytes long whenever the samples hold that
    many bytes, and empty for no samples. `k` and `d` are the segment and
    counted-substring lengths (d <= k).
    """
    records = _read_samples(samples)
    size = _read_size(size)
    if not 1 <= d <= k:
        raise ValueError(f"need 1 <= d <= k, got d={d}, k={k}")
    return b"".join(_pieces([record for record in records if record], size, k, d))


def _pieces(records: list[bytes], size: int, k: int, d: int) -> list[bytes]:
    """The dictionary as its pieces, each cut from one sample, weakest first."""
    if not records:
        return []

    data = b"".join(records)
    starts = list(accumulate(map(len, records), initial=0))
    keys = _keys(data, d)
    spans = [(a, b - d + 1) for a, b in zip(starts, starts[1:]) if b - a >= d]
    holders = Counter(chain.from_iterable(set(keys[a:b]) for a, b in spans))
    # Grams seen in one sample only teach nothing about other records.
    counts = {key: times for key, times in holders.items() if times >= 2}
    del holders
    epochs = _epochs(list(map(len, records)), _EPOCHS_PER_SEGMENT * -(-size // k))
    chosen: list[tuple[int, int, bytes]] = []  # (score, order, segment)
    held = 0
    for _ in range(_MAX_PASSES):
        added = False
        for start, stop in epochs:
            found = _best_segment(data, keys, starts[start : stop + 1], counts, k, d)
            if found is not None:
                chosen.append((found[0], -len(chosen), found[1]))
                held += len(found[1])
                added = True
        if held >= size or not added:
            break

    # Best last; among equal scores the earlier chosen nearer the end.
    chosen.sort()
    segments = [segment for _, _, segment in chosen]
    while segments and held - len(segments[0]) >= size:
        held -= len(segments.pop(0))
    if held > size:
        # A suffix of the weakest kept segment is still a piece of a sample.
        segments[0] = segments[0][held - size :]
        held = size
    # Samples the segments already hold, or seen before, would add nothing.
    filler = []
    kept = b"\x00".join(segments)
    seen = set()
    for record in reversed(records):
        if held >= size:
            break
        if record in seen or record in kept:
            continue
        seen.add(record)
        piece = record[max(0, len(record) - (size - held)) :]
        filler.append(piece)
        held += len(piece)
    filler.reverse()
    return filler + segments
