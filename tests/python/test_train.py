"""The dictionary trainer: bounds, determinism, provenance and value of what it builds."""

import json
import os
import random
import subprocess
import sys
import zlib

import pytest
from hypothesis import given, strategies as st

from ruxfile._train import MAX_SIZE, _keys, _pieces, train

EVENTS = ["login", "logout", "view", "click", "purchase", "search", "share", "comment"]


def records(n, first=0, seed=1):
    """JSON event records of about 80 bytes, numbered from `first`."""
    rng = random.Random(seed)
    out = []
    for i in range(first, first + n):
        rec = {"id": 100000 + i, "user": f"u{rng.randrange(5000):04d}",
               "event": rng.choice(EVENTS), "ts": 1700000000 + 7 * i + rng.randrange(7),
               "ok": rng.random() < 0.9, "ms": rng.randrange(1, 900)}
        out.append(json.dumps(rec, separators=(",", ":")).encode())
    return out


@pytest.fixture(scope="module")
def training():
    return records(3000)


@pytest.fixture(scope="module")
def trained(training):
    return train(training, 4096)


CHILD = """
import hashlib, sys
sys.path[:0] = [{tests!r}]
from test_train import records
from ruxfile._train import train
print(hashlib.sha256(train(records(2000), 3000)).hexdigest())
"""


def test_same_samples_give_the_same_dictionary_in_every_process():
    # bytes hashes differ between these processes, so any choice that follows
    # dict or set order would show up as a different dictionary.
    script = CHILD.format(tests=os.path.dirname(os.path.abspath(__file__)))
    digests = []
    for seed in ("1", "2", "12345"):
        env = dict(os.environ, PYTHONHASHSEED=seed)
        r = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True,
                           text=True, timeout=120)
        assert r.returncode == 0, r.stderr
        digests.append(r.stdout.strip())
    assert len(digests[0]) == 64
    assert digests[1:] == digests[:1] * 2


@pytest.mark.parametrize("size", [1, 7, 100, 4096, 20000])
def test_exactly_size_when_the_samples_hold_enough(training, size):
    assert len(train(training, size)) == size


def test_bounded_by_what_the_samples_hold():
    samples = [b"abcdefghij", b"klmnopqrst", b"abcdefghij"]
    d = train(samples, 1000)
    # Each distinct sample once: repeats add nothing a match could use.
    assert len(d) == 20 and b"abcdefghij" in d and b"klmnopqrst" in d
    assert len(train([b"xy"], 5)) == 2


@pytest.mark.parametrize("size, k, d", [(2048, 16, 6), (4096, 48, 6), (20000, 48, 8)])
def test_every_piece_is_cut_from_one_sample(training, size, k, d):
    pieces = _pieces(training, size, k, d)
    assert b"".join(pieces) == train(training, size, k=k, d=d)
    assert len(pieces) > size // (2 * k)
    for piece in pieces:
        assert piece and any(piece in s for s in training), piece


def test_segments_never_straddle_two_samples():
    # The end of each first sample and the start of each second one are the
    # most shared bytes; a window across their boundary would score both, yet
    # the joined bytes exist in no sample.
    samples = []
    for i in range(300):
        samples += [b"q%04d-1234567" % i, b"89abcdef-r%04d" % i]
    pieces = _pieces(samples, 200, 16, 4)
    assert any(b"1234567" in p for p in pieces) and any(b"89abcdef" in p for p in pieces)
    for piece in pieces:
        assert any(piece in s for s in samples), piece


@pytest.mark.parametrize("length, whole", [(64, True), (65, False)])
def test_samples_up_to_four_segments_are_taken_whole(length, whole):
    # Forty phrases, each shared by five samples, between bytes no two
    # samples share: a trimmed segment keeps only a phrase, a whole sample its
    # ends too, as with a record's opening and closing bytes.
    rng = random.Random(length)
    samples = []
    for i in range(200):
        phrase = b"<phrase %02d shared!>" % (i % 40)
        head = rng.randrange(length - len(phrase) + 1)
        samples.append(rng.randbytes(head) + phrase + rng.randbytes(length - len(phrase) - head))
    pieces = _pieces(samples, 200, 16, 4)
    segments = pieces[1:]  # the weakest may be cut to fit the size
    assert len(segments) >= 2
    if whole:
        assert all(p in samples for p in segments)
    else:
        assert all(len(p) <= 16 for p in segments)


def test_the_most_shared_material_sits_at_the_end():
    # Phrases held by every sample, by half of them and by a tenth, between
    # random bytes that no two samples share.
    rng = random.Random(4)
    common, half, tenth = b"<every-one!>", b"[every-2nd]", b"(every-10th)"
    samples = []
    for i in range(300):
        s = rng.randbytes(8) + common + rng.randbytes(8)
        s += (half if i % 2 else b"") + rng.randbytes(8) + (tenth if i % 10 == 0 else b"")
        samples.append(s + rng.randbytes(8))
    d = train(samples, 40, k=12, d=4)
    # (A random byte beside a phrase is shared by chance now and then, so
    # the segments may carry one.)
    assert d.endswith(common)
    assert d.index(tenth[1:-1]) < d.index(half[1:-1]) < d.index(common)


@pytest.mark.parametrize("samples, size, error", [
    (None, 10, TypeError),
    (5, 10, TypeError),
    (["text"], 10, TypeError),
    ([b"ok", 3], 10, TypeError),
    ([b"ok"], "10", TypeError),
    ([b"ok"], 1.5, TypeError),
    ([b"ok"], True, TypeError),
    ([b"ok"], 0, ValueError),
    ([b"ok"], -1, ValueError),
    ([b"ok"], MAX_SIZE + 1, ValueError),
    ([], 0, ValueError),
])
def test_argument_errors(samples, size, error):
    with pytest.raises(error):
        train(samples, size)


def test_bad_segment_lengths():
    with pytest.raises(ValueError):
        train([b"abcdefgh"], 10, k=4, d=6)
    with pytest.raises(ValueError):
        train([b"abcdefgh"], 10, k=4, d=0)


@pytest.mark.parametrize("samples", [[], iter([]), [b"", bytearray()]])
def test_no_material_gives_an_empty_dictionary(samples):
    assert train(samples, 100) == b""


def test_bytes_like_samples_and_the_largest_size(training):
    as_views = [memoryview(bytearray(s)) for s in training]
    assert train(as_views, 3000) == train(iter(training), 3000)
    assert len(train(training, MAX_SIZE)) == MAX_SIZE


def test_short_samples_still_fill():
    # Shorter than a counted substring: nothing scores, the filler is whole samples.
    assert train([b"ab", b"cd", b"ef"], 5) == b"bcdef"


def deflated_size(recs, zdict=None):
    total = 0
    for rec in recs:
        c = zlib.compressobj(6, zlib.DEFLATED, -15, **({"zdict": zdict} if zdict else {}))
        total += len(c.compress(rec) + c.flush())
    return total


def test_the_dictionary_helps_on_held_out_records(training, trained):
    held_out = records(1000, first=50000, seed=9)
    plain = deflated_size(held_out)
    with_dictionary = deflated_size(held_out, trained)
    # Alone, records of 80 bytes barely shrink; sharing the keys and the
    # common values cuts them to well under two thirds.
    assert with_dictionary < plain * 0.6
    # And trained material beats as many bytes of unrelated text.
    noise = random.Random(3).randbytes(len(trained))
    assert with_dictionary < deflated_size(held_out, noise)


@given(st.binary(max_size=40).map(lambda b: b + b[:7]), st.integers(1, 12))
def test_gram_keys_are_equal_exactly_when_the_grams_are(data, d):
    # Keys of up to 8 bytes are built per position residue mod 8 with the
    # bytes past the gram cleared: a wrong residue, stride or padding would
    # give a wrong count or tie two different grams.
    keys = _keys(data, d)
    grams = [data[i : i + d] for i in range(len(data) - d + 1)]
    assert len(keys) == len(grams)
    first = {}
    for key, gram in zip(keys, grams):
        assert first.setdefault(key, gram) == gram
    assert len(first) == len(set(grams))
