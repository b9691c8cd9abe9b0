"""The ordered pipeline: chunk jobs run on worker threads, results taken in order.

Both the reader and the writer push one job per chunk and take the results
back in the order the jobs were given. How much may be in flight at once is
bounded by a memory budget of uncompressed chunk data, not by the thread
count: a file of 64 MiB chunks keeps at most four of them in flight however
many threads decode it, and a file of small chunks keeps at most two per
thread. A single chunk larger than the budget is still admitted when nothing
else is in flight, so the pipeline never stalls.

The thread count is capped at the processors this process may run on (more
threads than that only add switching and memory), and the pool starts a
thread only when a job finds none idle, so a file of three chunks never
starts more than three. `BufferPool` holds the buffers that readers decode
into, so that a thread decoding chunk after chunk reuses the same memory
instead of touching fresh pages for each result.
"""

from __future__ import annotations

import os

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable
    from typing import Any

# Uncompressed chunk data queued or being worked on at once, whatever the
# thread count (and never less than one chunk).
MEMORY_BUDGET = 256 << 20


def check_threads(threads: int) -> int:
    """The thread count `threads` stands for (0: every processor); TypeError or ValueError."""
    if not isinstance(threads, int) or isinstance(threads, bool):
        raise TypeError(f"threads must be an int, not {type(threads).__name__}")
    if threads < 0:
        raise ValueError(f"threads must be 0 (all processors) or more, not {threads}")
    return threads or cpu_threads()


class _Done:
    """The outcome of a job that ran in the caller's thread, read as a future's."""

    __slots__ = ("_value", "_exc")

    def __init__(self, fn: Callable[..., Any], args: tuple[Any, ...]) -> None:
        self._value: Any = None
        self._exc: BaseException | None = None
        try:
            self._value = fn(*args)
        except Exception as exc:  # delivered in order, like a pool's failure
            self._exc = exc

    @classmethod
    def failed(cls, exc: BaseException) -> _Done:
        done = cls.__new__(cls)
        done._value, done._exc = None, exc
        return done

    def result(self) -> Any:
        if self._exc is not None:
            raise self._exc
        return self._value

    def cancel(self) -> bool:
        return False

    def done(self) -> bool:
        return True


def cpu_threads() -> int:
    """Number of processors this process may run on."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


class Pipeline:
    """Runs jobs in order, on a thread pool when there is more than one thread.

    `admits(size)` says whether a job for a chunk of `size` uncompressed bytes
    may be submitted now; callers take results until it does. With one thread
    every job runs at once in the caller's thread, and no thread pool (nor
    `concurrent.futures`) is loaded.

    If the pool refuses new work because the interpreter is shutting down (a
    writer finalised at exit), jobs run in the caller's thread from then on:
    the jobs already queued still finish first, so nothing is lost or reordered.
    """

    def __init__(self, threads: int, budget: int = MEMORY_BUDGET) -> None:
        if threads > 1:
            threads = min(threads, cpu_threads())
        self.threads = threads
        self.budget = budget
        # The most jobs queued at once. It starts low and grows, up to two per
        # thread, each time the caller has to wait for the oldest job: a caller
        # that takes results more slowly than fewer workers make them keeps
        # fewer jobs in flight, and so starts fewer threads.
        self.most_jobs = 2 * threads if threads > 1 else 1
        self.max_jobs = min(self.most_jobs, 2)
        self._pool: Any = None
        if threads > 1:
            from concurrent.futures import ThreadPoolExecutor

            self._pool = ThreadPoolExecutor(threads, thread_name_prefix="ruxfile")
        # At most 2 * threads jobs are queued, so a list serves as the queue
        # (collections.deque would cost the command's start-up more than it saves).
        self._queue: list[tuple[Any, int]] = []
        self.in_flight = 0  # uncompressed bytes of the queued jobs

    def __len__(self) -> int:
        return len(self._queue)

    def admits(self, size: int) -> bool:
        if not self._queue:
            return True
        return len(self._queue) < self.max_jobs and self.in_flight + size <= self.budget

    def submit(self, size: int, fn: Callable[..., Any], *args: Any) -> None:
        """Queue fn(*args), a job on `size` bytes of uncompressed chunk data."""
        job: Any = None
        if self._pool is not None:
            try:
                job = self._pool.submit(fn, *args)
            except RuntimeError:  # the interpreter is shutting down
                self._pool = None
        if job is None:
            job = _Done(fn, args)
        self._queue.append((job, size))
        self.in_flight += size

    def fail(self, exc: Exception) -> None:
        """Queue a failure to be raised once the jobs before it are taken."""
        self._queue.append((_Done.failed(exc), 0))

    def result(self) -> Any:
        """Wait for the oldest job and return its result, leaving it queued."""
        job = self._queue[0][0]
        if self.max_jobs < self.most_jobs and not job.done():
            self.max_jobs += 1
        return job.result()

    def take(self) -> Any:
        """Wait for the oldest job, remove it and return its result."""
        try:
            return self.result()
        finally:
            self._pop()

    def _pop(self) -> None:
        _, size = self._queue.pop(0)
        self.in_flight -= size

    def clear(self) -> None:
        """Drop every queued job; those already running finish unseen."""
        for job, _ in self._queue:
            job.cancel()
        self._queue.clear()
        self.in_flight = 0

    def shutdown(self) -> None:
        self.clear()
        if self._pool is not None:
            self._pool.shutdown(wait=True)
            self._pool = None


class BufferPool:
    """Buffers for decoded chunks, given back once their chunk is used up and
    taken again for later chunks of the same length.

    A fresh result per chunk is fresh memory: the allocator serves blocks of
    a chunk's size from the system, or from a worker thread's own arena,
    whose freed top it gives back, so every chunk decoded on a worker costs
    a page fault per 4 KiB (hundreds per 1 MiB chunk, and the faults of
    several threads contend in the kernel). Decoded into a few buffers used
    over and over, the chunks touch no new pages once the pool is warm.

    A buffer may be given back only when nothing can write into it any more
    (its job has finished) and nothing handed out refers to it (readers hand
    out copies). At most `most` buffers are kept, and no more than `budget`
    bytes of them.
    """

    __slots__ = ("_free", "_most", "_budget", "_kept")

    def __init__(self, most: int, budget: int = MEMORY_BUDGET) -> None:
        self._free: list[bytearray] = []
        self._most = most
        self._budget = budget
        self._kept = 0  # bytes of the buffers in _free

    def take(self, size: int) -> bytearray:
        """A buffer of exactly `size` bytes (its content is left over from before)."""
        free = self._free
        for i in range(len(free) - 1, -1, -1):
            if len(free[i]) == size:
                self._kept -= size
                return free.pop(i)
        return bytearray(size)

    def give(self, buf: bytearray) -> None:
        """Keep `buf` for a later chunk, unless the pool is full (the oldest goes)."""
        free = self._free
        if len(buf) > self._budget:
            return
        free.append(buf)
        self._kept += len(buf)
        while len(free) > self._most or self._kept > self._budget:
            self._kept -= len(free.pop(0))

    def clear(self) -> None:
        self._free.clear()
        self._kept = 0
