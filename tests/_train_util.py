"""Helpers shared by the training tests: compressed fixtures and the
reference trainer's merges."""
from __future__ import annotations

import ctypes
import ctypes.util
import gzip
import json
import os

import pytest


def require(ok: bool, reason: str) -> None:
    """Skip when something optional is missing; under CI it must be there."""
    if ok:
        return
    if os.environ.get("CI") == "true":
        pytest.fail(reason)
    pytest.skip(reason)


_zstd = None


def zstd_compress(data: bytes, level: int = 3) -> bytes:
    """One zstd frame, through libzstd (which the module links anyway)."""
    global _zstd
    if _zstd is None:
        name = ctypes.util.find_library("zstd") or "libzstd.so.1"
        _zstd = ctypes.CDLL(name)
        _zstd.ZSTD_compressBound.restype = ctypes.c_size_t
        _zstd.ZSTD_compressBound.argtypes = [ctypes.c_size_t]
        _zstd.ZSTD_compress.restype = ctypes.c_size_t
        _zstd.ZSTD_compress.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_int]
        _zstd.ZSTD_isError.restype = ctypes.c_uint
        _zstd.ZSTD_isError.argtypes = [ctypes.c_size_t]
    cap = _zstd.ZSTD_compressBound(len(data))
    buf = ctypes.create_string_buffer(cap)
    n = _zstd.ZSTD_compress(buf, cap, data, len(data), level)
    assert not _zstd.ZSTD_isError(n)
    return buf.raw[:n]


def gzip_compress(data: bytes) -> bytes:
    return gzip.compress(data, compresslevel=1, mtime=0)


def _byte_decoder() -> dict[str, int]:
    bs = list(range(33, 127)) + list(range(161, 173)) + list(range(174, 256))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return {chr(c): b for b, c in zip(bs, cs)}


_BD = _byte_decoder()


def reference_merges(docs: list[str], vocab_size: int) -> list[tuple[bytes, bytes]]:
    """tokenizers' BpeTrainer: ByteLevel pre-tokenizer (GPT-2 expression), all
    256 bytes as the initial alphabet, no minimum frequency."""
    try:
        import tokenizers
        from tokenizers import models, pre_tokenizers, trainers
    except ImportError:
        require(False, "tokenizers is not installed")

    tok = tokenizers.Tokenizer(models.BPE())
    tok.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False, use_regex=True)
    trainer = trainers.BpeTrainer(vocab_size=vocab_size, min_frequency=0, special_tokens=[],
                                  initial_alphabet=pre_tokenizers.ByteLevel.alphabet(), show_progress=False)
    tok.train_from_iterator(docs, trainer)
    out = []
    for m in json.loads(tok.to_str())["model"]["merges"]:
        a, b = m.split(" ") if isinstance(m, str) else m
        out.append((bytes(_BD[c] for c in a), bytes(_BD[c] for c in b)))
    return out
