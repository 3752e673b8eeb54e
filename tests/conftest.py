from __future__ import annotations

import base64
import importlib
import os
from pathlib import Path

import pytest

import _paths


def skip_unless_ci(reason: str) -> None:
    """Skip for want of data or a peer library; under CI (CI=true) that is a failure."""
    if os.environ.get("CI", "").lower() == "true":
        pytest.fail(f"{reason} (required under CI)")
    pytest.skip(reason, allow_module_level=True)


def import_or_skip(name: str):
    """The peer module `name`, or a skip (a failure under CI) when it is not installed."""
    try:
        return importlib.import_module(name)
    except ImportError:
        skip_unless_ci(f"{name} not installed")


def write_ranks(path: Path, tokens: list[bytes]) -> Path:
    path.write_text("".join(f"{base64.b64encode(t).decode()} {i}\n" for i, t in enumerate(tokens)))
    return path


# 256 single bytes in byte order, then merges that each reduce to two symbols.
SMALL_MERGES = [b"th", b"he", b"the", b" t", b" the", b"in", b"ing", b"ll", b"llo", b"he" + b"llo"]


@pytest.fixture
def small_ranks(tmp_path: Path) -> Path:
    return write_ranks(tmp_path / "small.tiktoken", [bytes([b]) for b in range(256)] + SMALL_MERGES)


@pytest.fixture(scope="session")
def r50k_path() -> Path:
    p = _paths.tokenizer_file("r50k_base.tiktoken")
    if p is None:
        skip_unless_ci("r50k_base.tiktoken not available")
    return p


def corpus_docs(name: str) -> list[str]:
    p = _paths.corpus_file(f"{name}.txt")
    if p is None:
        skip_unless_ci(f"corpus {name} not available (shared/tools/make-corpus builds it)")
    return p.read_text(encoding="utf-8").split("<|endoftext|>")
