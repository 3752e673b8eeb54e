"""Type stubs for the morvik_rs extension module."""
from __future__ import annotations

import os
from typing import Any, Iterator, Literal, Mapping, Sequence, Union

import numpy as np
import numpy.typing as npt

_Document = Union[str, bytes, bytearray]
_TokenIds = Union[npt.NDArray[np.uint32], Sequence[int]]
_Path = Union[str, os.PathLike[str]]
_EncodingName = Literal["r50k_base", "p50k_base", "cl100k_base", "o200k_base"]

__all__: list[str]
__version__: str

def train_bpe(
    in_data: bytes | _Path | FileSource,
    vocab_size: int,
    special_tokens: Sequence[str],
    tie_breaking: str = "huggingface",
    separator: bytes | None = None,
) -> tuple[dict[int, bytes], list[tuple[bytes, bytes]]]: ...

class FileSource:
    """Base class for file sources. Not directly constructible from Python —
    use `TextFileSource` or `JsonlFileSource`, which pin down the document
    format and its parameters. Compression (.gz/.zst) is always detected
    from the file extension, independent of the source type."""

class TextFileSource(FileSource):
    """Plain-text files. With `separator`, documents are the pieces between
    separator occurrences (the separator itself belongs to no document);
    without one, each file is a single document."""
    def __new__(cls, paths: Sequence[_Path], separator: bytes | bytearray | Sequence[int] | None = None) -> TextFileSource: ...

class JsonlFileSource(FileSource):
    """JSON Lines files: one document per line, text taken from `field`."""
    def __new__(cls, paths: Sequence[_Path], field: str = "text") -> JsonlFileSource: ...

class PretokenizerIter(Iterator[bytes]):
    def __iter__(self) -> PretokenizerIter: ...
    def __next__(self) -> bytes: ...

class BPETokenizer:
    def __new__(cls) -> BPETokenizer: ...
    @staticmethod
    def from_tiktoken(
        path: _Path,
        *,
        encoding: _EncodingName | None = None,
        pattern: str | None = None,
        special_tokens: Mapping[str, int] | None = None,
    ) -> BPETokenizer:
        """Load a tiktoken ranks file. Without keywords: the GPT-2 (R50k)
        pretokenizer and "<|endoftext|>" one past the last rank.

        encoding: "r50k_base", "p50k_base", "cl100k_base" or "o200k_base"
        sets the splitting expression and the special tokens exactly as
        tiktoken's encoding of that name; the file must hold that vocabulary.
        pattern: a pretokenizer kind name (R50k, Cl100k, Qwen2, Qwen3_5, Olmo3,
        DeepSeekV3, O200k) or a splitting expression equal to one of theirs.
        special_tokens: a dict of str to id, as tiktoken.Encoding takes it
        (replacing the encoding's); an id that a rank holds is refused."""
    def encode(self, input: _Document, *, special: bool = True) -> npt.NDArray[np.uint32]:
        """Encode a single document (str or bytes) with the main tokenizer,
        whose pretoken cache persists across calls.

        With special=False, special tokens are not matched: their text is
        encoded as ordinary text (tiktoken's encode_ordinary; tokenizers with
        split_special_tokens, which still matches the added tokens a
        tokenizer.json marks "special": false), so untrusted text cannot
        forge a control token."""
    @staticmethod
    def from_hf(path: _Path) -> BPETokenizer: ...
    def encode_batch(self, inputs: Sequence[str] | Sequence[bytes | bytearray] | Any, *, special: bool = True) -> Any:
        """Encode a batch of documents in parallel on the work-stealing thread pool, releasing the GIL.
        Returns an awkward.Array with one row of uint32 token ids per document.
        special=False encodes the text of special tokens as ordinary text, as in encode."""
    def encode_files(self, source: FileSource | _Path | Sequence[_Path], *, special: bool = True) -> Any:
        """Encode all documents from files in parallel, releasing the GIL.
        Returns an awkward.Array with one row of token ids per document.
        special=False encodes the text of special tokens as ordinary text, as in encode."""
    def decode(self, tokens: _TokenIds) -> bytes: ...
    @property
    def vocab_size(self) -> int:
        """Size of the vocabulary: one greater than the largest token ID,
        including added tokens."""
    @property
    def vocab(self) -> dict[int, bytes]:
        """The vocabulary as a freshly built dict mapping token ID to token
        bytes, in ID order, including added tokens."""
    @property
    def merges(self) -> list[tuple[bytes, bytes]]:
        """The merge rules as a freshly built list of `(left, right)` byte
        pairs in merge-priority order."""
    @property
    def added_tokens(self) -> list[tuple[bytes, int]]:
        """The added and special tokens as a freshly built list of `(bytes, id)`
        pairs in ID order."""
    def __reduce__(self) -> tuple[Any, tuple[bytes]]:
        """Pickle support: the loaded vocabulary, merges and added tokens as a
        compact binary state (no file path), so that a copy works in any process."""
    def cache_budget(self) -> int:
        """Bytes of memory the pretoken caches of this tokenizer may hold in
        total (the main tokenizer and every worker's share). When a cache
        reaches its share it is dropped and starts over; ids never change.
        Default 512 MiB."""
    @cache_budget.setter
    def cache_budget(self, value: int) -> None: ...

class SentencePieceTokenizer:
    """SentencePiece-style BPE with byte fallback, loaded from tokenizer.json
    (instances come from `from_hf` and `load_hf_json`). With special=False
    the encode methods match no added token: their text is encoded like any
    other."""
    @staticmethod
    def from_hf(path: _Path) -> SentencePieceTokenizer: ...
    def encode_batch(self, inputs: Sequence[str] | Sequence[bytes | bytearray] | Any, *, special: bool = True) -> Any:
        """Encode a batch of documents in parallel, releasing the GIL. Accepts
        the same inputs and returns the same awkward.Array shape as
        BPETokenizer.encode_batch. Documents must be valid UTF-8."""
    def encode(self, input: str, *, special: bool = True) -> npt.NDArray[np.uint32]:
        """Encode a single document, with a pretoken cache that persists across
        calls."""
    def encode_files(self, source: FileSource | _Path | Sequence[_Path], *, special: bool = True) -> Any:
        """Encode all documents from files in parallel. Accepts the same
        sources and applies the same chunking policy as
        BPETokenizer.encode_files, and likewise returns an awkward.Array
        with one row of token ids per document."""
    def encode_no_normalize(self, input: str) -> npt.NDArray[np.uint32]:
        """Encode text that is already normalised: no added-token matching,
        no normalisation steps and no metaspace step."""
    def decode(self, tokens: _TokenIds) -> bytes:
        """Token bytes joined; ids at or above vocab_size are skipped,
        invalid UTF-8 is replaced and marks become spaces."""
    @property
    def vocab_size(self) -> int:
        """Size of the vocabulary: one greater than the largest token ID,
        including added tokens."""
    @property
    def vocab(self) -> dict[int, bytes]:
        """The vocabulary as a freshly built dict mapping token ID to token
        bytes, in ID order, including added tokens."""
    @property
    def merges(self) -> list[tuple[bytes, bytes]]:
        """The merge rules as a freshly built list of `(left, right)` byte
        pairs in merge-priority order."""
    def __reduce__(self) -> tuple[Any, tuple[bytes]]:
        """Pickle support: the loaded vocabulary, merges, added tokens and
        normaliser as a compact binary state (no file path), so that a copy
        works in any process."""

def pretokenizer(text: bytes) -> PretokenizerIter: ...
def pretokenized_counts(text: bytes, separator: bytes | None = None) -> list[tuple[bytes, int]]: ...
def load_hf_json(data: str | bytes | bytearray) -> BPETokenizer | SentencePieceTokenizer:
    """Load a tokenizer from in-memory HuggingFace `tokenizer.json` contents
    (str or bytes). Returns a SentencePieceTokenizer when the model uses
    byte_fallback, a BPETokenizer otherwise — the same split as the two
    classes' from_hf constructors."""

def load_shards(prefix: _Path, *, as_awkward: bool | None = None) -> Any:
    """Open the token shard PREFIX.ids.npy / PREFIX.offsets.npy, memory-mapped:
    an awkward Array with one row per document, or the pair (ids, offsets)."""
