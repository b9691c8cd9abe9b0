"""Stress target for the module's hold on caller memory (atheris; fuzz/run.sh
runs it as the target `module_threads`, against the module built with the
sanitizers, like fuzz_module.py).

Each input picks data, an exporter that holds it (a ctypes array, one that
can shrink, or a numpy array that owns its memory), a function with its
arguments, and up to four changes that another thread makes to the exporter
as soon as the call lets go of the interpreter lock: growing or shrinking it
(ctypes.resize, ndarray.resize(refcheck=False), which move or free the
memory) or overwriting some of its bytes. The switch interval is tiny and the
other thread spins for the lock, so the changes land inside the library call
whenever it runs without the lock.

Checked: nothing reads memory that was freed or moved (AddressSanitizer
reports it), and the outcome (result, or the error's type and message) is the
one that the bytes the exporter held at some moment between the changes give
as a bytes object: never a mix of two of them.
"""

import ctypes
import sys
import threading

import atheris

import rux

try:
    import numpy as np
except ImportError:
    np = None

MAX_SIZE = 1 << 18


def ctypes_array(data):
    return (ctypes.c_char * len(data)).from_buffer_copy(data)


def shrinkable_ctypes_array(data):
    arr = (ctypes.c_char * 1)()  # a type of one byte: resizable down to that
    if data:
        ctypes.resize(arr, len(data))
        ctypes.memmove(arr, data, len(data))
    return arr


def ctypes_bytes(arr):
    return ctypes.string_at(ctypes.addressof(arr), ctypes.sizeof(arr))


class Input:
    def __init__(self, data):
        self.fdp = atheris.FuzzedDataProvider(data)

    def int_in(self, lo, hi):
        return self.fdp.ConsumeIntInRange(lo, hi)

    def pick(self, seq):
        return seq[self.int_in(0, len(seq) - 1)]


def make_exporter(inp, content):
    """(object, its current bytes, list of changes); a change is a function
    of the object and the input."""
    kinds = ["ctypes", "ctypes-shrinkable"] + (["numpy"] if np is not None else [])
    kind = inp.pick(kinds)
    if kind == "numpy":
        a = np.frombuffer(content, np.uint8).copy()

        def resize(obj, size):
            obj.resize(size, refcheck=False)

        def write(obj, at, piece):
            obj[at:at + len(piece)] = np.frombuffer(piece, np.uint8)

        return a, lambda: a.tobytes(), resize, write
    arr = ctypes_array(content) if kind == "ctypes" else shrinkable_ctypes_array(content)
    minimum = len(content) if kind == "ctypes" else 1

    def resize(obj, size):
        ctypes.resize(obj, max(size, minimum))

    def write(obj, at, piece):
        ctypes.memmove(ctypes.addressof(obj) + at, piece, len(piece))

    return arr, lambda: ctypes_bytes(arr), resize, write


def plan_changes(inp, size, resize, write):
    """Up to four changes, as functions of the object."""
    changes = []
    current = size
    for _ in range(inp.int_in(1, 4)):
        what = inp.int_in(0, 2)
        if what == 0:
            new = current + inp.int_in(1, MAX_SIZE)
        elif what == 1:
            new = inp.int_in(0, current)
        else:
            if current == 0:
                continue
            at = inp.int_in(0, current - 1)
            piece = bytes([inp.int_in(0, 255)]) * inp.int_in(1, current - at)
            changes.append(lambda obj, at=at, piece=piece: write(obj, at, piece))
            continue
        changes.append(lambda obj, new=new: resize(obj, new))
        current = new  # an upper bound: a ctypes array does not shrink below its type
    return changes


def outcome(fn, *args):
    try:
        return ("ok", fn(*args))
    except (rux.error, MemoryError, OverflowError) as e:
        return (type(e).__name__, str(e))


def test_one_input(data):
    inp = Input(data)
    fn_name = inp.pick(("compress", "decompress", "adler32", "optimize", "crc32"))
    piece = inp.fdp.ConsumeBytes(inp.int_in(0, 4096))
    reps = inp.int_in(1, 64)
    plain = (piece * reps)[:MAX_SIZE]
    if fn_name == "compress":
        args = (inp.pick((1, 9)), inp.int_in(0, 1))
        content = plain
    elif fn_name in ("decompress", "optimize"):
        header = inp.int_in(0, 1)
        args = (header, len(plain) + inp.int_in(0, 16))
        content = rux.compress(plain, inp.pick((1, 9)), header)
    else:
        args = (inp.int_in(-(1 << 31), (1 << 31) - 1),)
        content = plain
    fn = getattr(rux, fn_name)

    obj, snapshot, resize, write = make_exporter(inp, content)
    changes = plan_changes(inp, len(content), resize, write)
    states = [snapshot()]
    go = threading.Event()
    spin = [True]

    failure = []

    def other():
        while spin[0] and not go.is_set():
            pass  # keeps asking for the lock, so it gets it at the first release
        try:
            for change in changes:
                change(obj)
                states.append(snapshot())
        except BaseException as e:  # noqa: B036 - handed to the main thread
            failure.append(e)

    t = threading.Thread(target=other)
    t.start()
    go.set()
    got = outcome(fn, obj, *args)
    spin[0] = False
    t.join()
    if failure:
        raise failure[0]

    expected = [outcome(fn, s, *args) for s in states]
    assert got in expected, (fn_name, args, got, [len(s) for s in states])


def main():
    if np is None:
        print("fuzz_module_threads: numpy is not installed, only ctypes arrays are used",
              file=sys.stderr)
    sys.setswitchinterval(1e-6)
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
