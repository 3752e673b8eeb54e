"""Token shards on disk: ``PREFIX.ids.npy`` and ``PREFIX.offsets.npy``.

A shard is two NumPy ``.npy`` files: the ids of all documents back to back
(``uint16`` when the vocabulary fits, else ``uint32``) and ``int64`` offsets,
one more than the number of documents, so that document ``i`` is
``ids[offsets[i]:offsets[i + 1]]``. Both open with
``numpy.load(path, mmap_mode="r")``.

`ShardWriter` appends group by group and never holds more than one group; it
writes under temporary names in the destination folder and renames them into
place only when everything is written, so a failure leaves no half-written
file under the final names.
"""
from __future__ import annotations

import os
import queue
import secrets
import threading
from pathlib import Path
from typing import Any, Callable, NamedTuple, Optional, Sequence, Tuple, Union

import numpy as np

_PathLike = Union[str, "os.PathLike[str]"]

# Header of the .npy format 1.0, padded to a fixed size so that the final
# shape can be written over it when the length is known.
_MAGIC = b"\x93NUMPY\x01\x00"
_HEADER_TOTAL = 128


def shard_paths(prefix: _PathLike) -> Tuple[Path, Path]:
    """The ids and offsets paths of the shard at ``prefix``."""
    p = os.fspath(prefix)
    return Path(p + ".ids.npy"), Path(p + ".offsets.npy")


def ids_dtype(vocab_size: int) -> np.dtype:
    """``uint16`` when every id of the vocabulary fits, else ``uint32``."""
    return np.dtype(np.uint16) if vocab_size <= 1 << 16 else np.dtype(np.uint32)


def _header(dtype: np.dtype, length: int) -> bytes:
    text = "{'descr': %r, 'fortran_order': False, 'shape': (%d,), }" % (dtype.str, length)
    body = text.encode("latin1")
    pad = _HEADER_TOTAL - len(_MAGIC) - 2 - len(body) - 1
    if pad < 0:
        raise ValueError("array too long for the reserved header")
    header_len = len(body) + pad + 1
    return _MAGIC + header_len.to_bytes(2, "little") + body + b" " * pad + b"\n"


class _NpyAppender:
    """A one-dimensional .npy file written front to back."""

    def __init__(self, path: Path, dtype: np.dtype):
        self.path = path
        self.dtype = dtype
        self.length = 0
        self.file = open(path, "wb")
        self.file.write(_header(dtype, 0))

    def append(self, values: np.ndarray) -> None:
        values = np.ascontiguousarray(values, dtype=self.dtype)
        self.file.write(memoryview(values).cast("B"))
        self.length += len(values)

    def finish(self) -> None:
        self.file.seek(0)
        self.file.write(_header(self.dtype, self.length))
        self.file.flush()
        os.fsync(self.file.fileno())
        self.file.close()


class ShardWriter:
    """Appends documents' ids to a new shard; `commit` puts it in place.

    Use as a context manager: leaving the block by an exception (or without
    `commit`) removes the temporary files and leaves any existing shard at the
    prefix untouched.

    With ``background=True`` (the default) a writer thread converts and
    writes each group while the caller produces the next one; `append` waits
    while one group is still pending, so at most one extra group is held.
    """

    def __init__(self, prefix: _PathLike, dtype: Any = np.uint32, *, background: bool = True):
        self.ids_path, self.offsets_path = shard_paths(prefix)
        self.dtype = np.dtype(dtype)
        folder = self.ids_path.parent
        folder.mkdir(parents=True, exist_ok=True)
        self._tmp: list[Path] = []
        self._ids = self._offsets = None
        self._queue: Optional[queue.Queue] = None
        self._thread: Optional[threading.Thread] = None
        self.tokens = 0
        self.documents = 0
        self._closed = 0  # ids of the documents that have ended
        self._max_id = np.iinfo(self.dtype).max
        self._error: Optional[BaseException] = None
        self._stopping = self._aborting = False
        # Everything that creates a file or a thread is undone if it does not
        # finish (an interrupt included): the caller has no object to clean up.
        try:
            self._ids = _NpyAppender(self._temp(folder, self.ids_path.name), self.dtype)
            self._offsets = _NpyAppender(self._temp(folder, self.offsets_path.name), np.dtype(np.int64))
            self._offsets.append(np.zeros(1, dtype=np.int64))
            if background:
                self._queue = queue.Queue(maxsize=1)
                self._thread = threading.Thread(target=self._drain, name="morvik-shard-writer", daemon=True)
                self._thread.start()
        except BaseException:
            self.abort()
            raise

    def _temp(self, folder: Path, name: str) -> Path:
        # Like mkstemp, but with the usual permissions (0666 less the umask)
        # that the final file should have. The name is recorded before the
        # file exists, so an interruption cannot leave an unrecorded file.
        for _ in range(100):
            path = folder / f".{name}.{os.getpid()}.{secrets.token_hex(4)}.part"
            self._tmp.append(path)
            try:
                os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666))
            except FileExistsError:
                self._tmp.pop()
                continue
            return path
        raise FileExistsError(f"no free temporary name in {folder}")

    def append(self, ids: np.ndarray, counts: np.ndarray) -> None:
        """Adds ``ids`` (any number, possibly part of a document still open)
        and the id counts of the documents that end here."""
        self._raise_writer_error()
        self.tokens += len(ids)
        ends = None
        if len(counts):
            ends = np.cumsum(counts, dtype=np.int64)
            ends += self._closed
            self._closed = int(ends[-1])
            self.documents += len(counts)
        if self._queue is not None:
            self._queue.put((ids, ends))
        else:
            self._write(ids, ends)

    def _write(self, ids: np.ndarray, ends: Optional[np.ndarray]) -> None:
        if len(ids) and self.dtype.itemsize < ids.dtype.itemsize and int(ids.max()) > self._max_id:
            raise OverflowError(f"token id {int(ids.max())} does not fit {self.dtype}")
        self._ids.append(ids)
        if ends is not None:
            self._offsets.append(ends)

    def _flush_ids(self) -> None:
        # Start the ids on their way to the disk while the caller encodes the
        # next group, so that the final fsync has only the last group left.
        self._ids.file.flush()
        os.fdatasync(self._ids.file.fileno())

    def _drain(self) -> None:
        # A None item wakes the writer to stop at once; it also polls, since
        # an interrupt in the caller's thread can land inside Queue.put after
        # the item went in but before the waiting reader was woken, and a
        # wake-up lost there must not hang the shutdown.
        while True:
            try:
                item = self._queue.get(timeout=0.05)
            except queue.Empty:
                if self._stopping:
                    return
                continue
            if item is None:
                if self._stopping:
                    return
                continue
            if self._error is None and not self._aborting:  # else groups are only taken off the queue
                try:
                    self._write(*item)
                    if self._queue.empty() and not self._stopping:
                        self._flush_ids()
                except BaseException as e:  # handed to the caller's thread
                    self._error = e

    def _raise_writer_error(self) -> None:
        if self._error is not None:
            raise self._error

    def _stop_writer(self, abort: bool) -> None:
        """Waits until the writer has taken every queued group (writing them
        unless ``abort``) and ended."""
        if self._thread is not None and self._thread.ident is not None:  # started
            self._aborting = self._aborting or abort
            self._stopping = True
            # Behind any group still queued (groups are no longer added): the
            # writer ends as soon as it is done instead of at its next poll.
            try:
                self._queue.put(None, timeout=1.0)
            except queue.Full:
                pass  # it still ends at its next poll
            self._thread.join()
        self._thread = None

    def commit(self) -> None:
        """Finishes both files and renames them to their final names."""
        self._stop_writer(abort=False)
        self._raise_writer_error()
        if self._closed != self.tokens:
            raise RuntimeError(f"{self.tokens - self._closed} ids belong to no finished document")
        self._ids.finish()
        self._offsets.finish()
        # Remove a previous shard's offsets first: if the process stops between
        # the two renames, what is left is an ids file without offsets, never
        # new ids beside old offsets.
        try:
            os.unlink(self.offsets_path)
        except FileNotFoundError:
            pass
        os.replace(self._tmp[0], self.ids_path)
        os.replace(self._tmp[1], self.offsets_path)
        self._tmp.clear()

    def abort(self) -> None:
        self._stop_writer(abort=True)
        for f in (self._ids, self._offsets):
            if f is not None and not f.file.closed:
                f.file.close()
        for p in self._tmp:
            try:
                os.unlink(p)
            except FileNotFoundError:
                pass
        self._tmp.clear()

    def __enter__(self) -> "ShardWriter":
        return self

    def __exit__(self, exc_type, exc, tb) -> None:
        self.abort()


class ShardSummary(NamedTuple):
    documents: int
    tokens: int
    ids_path: Path
    offsets_path: Path
    dtype: np.dtype


def make_source(inputs: Sequence[_PathLike], *, field: Optional[str] = None,
                separator: Optional[bytes] = None):
    """The file source for `encode_files`: JSON Lines with ``field``, text
    separated by ``separator``, or (neither) the list of paths, whose format
    follows the first one."""
    import morvik_rs

    if field is not None and separator is not None:
        raise ValueError("give field or separator, not both")
    if isinstance(inputs, (str, os.PathLike)):
        inputs = [inputs]
    paths = [os.fspath(p) for p in inputs]
    if field is not None:
        return morvik_rs.JsonlFileSource(paths, field=field)
    if separator is not None:
        return morvik_rs.TextFileSource(paths, separator=separator)
    return paths


def write_shard(tokenizer, inputs: Sequence[_PathLike], prefix: _PathLike, *, field: Optional[str] = None,
                separator: Optional[bytes] = None, group_bytes: int = 8 << 20,
                on_progress: Optional[Callable[[int, int], None]] = None, special: bool = True) -> ShardSummary:
    """Encode every document of ``inputs``, in order, into the shard at
    ``prefix``; its rows equal ``tokenizer.encode_files`` of the same source.
    ``tokenizer`` is a BPETokenizer or a SentencePieceTokenizer.

    Works group by group (about ``group_bytes`` of input each), so memory
    stays bounded whatever the corpus size. ``on_progress(file_index,
    bytes_read_of_that_file)`` is called after each group. The shard appears
    under its final names only once complete. ``special=False`` encodes added
    and special tokens' text as ordinary text, as ``encode_files(...,
    special=False)`` does. Plain arguments only, so the
    call can be sent to another process (a pickled tokenizer included).
    """
    source = make_source(inputs, field=field, separator=separator)
    writer = ShardWriter(prefix, ids_dtype(tokenizer.vocab_size))
    # Ids come narrowed to the shard's width, converted on the encoding
    # threads: the writer thread then only writes.
    narrow = writer.dtype == np.uint16
    try:
        def on_group(ids, counts, file_index, position):
            writer.append(ids, counts)
            if on_progress is not None:
                on_progress(file_index, position)

        tokenizer._encode_stream(source, on_group, group_bytes, special=special, narrow=narrow)
        writer.commit()
    finally:
        writer.abort()  # after a commit there is nothing left to remove
    return ShardSummary(writer.documents, writer.tokens, writer.ids_path, writer.offsets_path, writer.dtype)


def load_shards(prefix: _PathLike, *, as_awkward: Optional[bool] = None):
    """`morvik_rs.load_shards`: the shard at ``prefix``, memory-mapped."""
    ids_path, offsets_path = shard_paths(prefix)
    ids = np.load(ids_path, mmap_mode="r")
    offsets = np.load(offsets_path, mmap_mode="r")
    if ids.ndim != 1 or offsets.ndim != 1 or offsets.dtype != np.int64 or len(offsets) < 1:
        raise ValueError(f"{os.fspath(prefix)}: not a token shard (ids and offsets must be 1-D, offsets int64)")
    if offsets[0] != 0 or offsets[-1] != len(ids):
        raise ValueError(
            f"{os.fspath(prefix)}: offsets do not match the ids ({int(offsets[-1])} ids expected, {len(ids)} found)")
    if as_awkward is False:
        return ids, offsets
    try:
        import awkward as ak
    except ImportError:
        if as_awkward:
            raise
        return ids, offsets
    layout = ak.contents.ListOffsetArray(ak.index.Index64(offsets), ak.contents.NumpyArray(ids))
    return ak.Array(layout)
