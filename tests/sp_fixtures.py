"""Small SentencePiece-style tokenizer.json documents and charsmaps for the tests."""
from __future__ import annotations

import base64
import copy
import json
import os
import struct

import pytest

import _paths

MARK = "\u2581"


def need(condition: bool, why: str) -> None:
    """Skip when data or a peer is missing; under CI that is a failure."""
    if condition:
        return
    if os.environ.get("CI") == "true":
        pytest.fail(why)
    pytest.skip(why)


def peer(name: str):
    try:
        return __import__(name)
    except ImportError:
        need(False, f"{name} not installed")


def tokenizer_path(name: str):
    p = _paths.tokenizer_file(name)
    need(p is not None, f"{name} not available")
    return p


def corpus_texts(name: str) -> list[str]:
    p = _paths.corpus_file(f"{name}.txt")
    need(p is not None, f"corpus {name} not available (shared/tools/make-corpus builds it)")
    return p.read_text(encoding="utf-8").split("<|endoftext|>")


def byte_tokens() -> dict[str, int]:
    return {f"<0x{b:02X}>": b for b in range(256)}


# Pieces after the 256 byte tokens; merges build each from two earlier ones.
PIECES = [MARK, "a", "b", "c", "h", "e", "l", "o", ".", ",", "ab", MARK + "a", MARK + "ab", "he", "ll", "hell",
          "hello", MARK + "hello", MARK + MARK, "é"]
MERGES = [["a", "b"], [MARK, "a"], [MARK, "ab"], ["h", "e"], ["l", "l"], ["he", "ll"], ["hell", "o"],
          [MARK, "hello"], [MARK, MARK]]


def small_doc(**top) -> dict:
    vocab = byte_tokens()
    for p in PIECES:
        vocab[p] = len(vocab)
    doc = {
        "added_tokens": [],
        "normalizer": {"type": "Sequence", "normalizers": [
            {"type": "Prepend", "prepend": MARK},
            {"type": "Replace", "pattern": {"String": " "}, "content": MARK}]},
        "pre_tokenizer": None,
        "model": {"type": "BPE", "byte_fallback": True, "vocab": vocab, "merges": copy.deepcopy(MERGES)},
    }
    doc.update(top)
    return doc


def added(content: str, id: int, lstrip=False, rstrip=False, normalized=False, special=True) -> dict:
    return {"id": id, "content": content, "single_word": False, "lstrip": lstrip, "rstrip": rstrip,
            "normalized": normalized, "special": special}


def metaspace(scheme: str | None = "always", split: bool | None = False, **extra) -> dict:
    m = {"type": "Metaspace", "replacement": MARK, **extra}
    if scheme is not None:
        m["prepend_scheme"] = scheme
    if split is not None:
        m["split"] = split
    return m


# A charsmap is a double-array trie (32-bit units) followed by the
# replacement texts, each ended by NUL.
def charsmap_blob(mapping: dict[str, str]) -> bytes:
    """Builds the binary charsmap for `mapping` (key text -> replacement)."""
    texts = b""
    value_of = {}
    for key, repl in mapping.items():
        value_of[key.encode()] = len(texts)
        texts += repl.encode() + b"\0"
    # Trie of the keys: node = prefix bytes.
    children: dict[bytes, set[int]] = {b"": set()}
    for k in value_of:
        for i in range(len(k)):
            children.setdefault(k[:i], set()).add(k[i])
            children.setdefault(k[: i + 1], set())
    units = [0] * 4096
    used = {0}
    base_of = {}

    def place(prefix: bytes) -> int:
        labels = sorted(children[prefix])
        # The base itself is reserved too (a leaf's value lives there), so no
        # two nodes share children.
        for base in range(1, 1 << 20):
            slots = [base ^ c for c in labels] + [base]
            if all(s not in used and s < len(units) for s in slots):
                used.update(slots)
                return base
        raise AssertionError("trie too large")

    order = [b""]
    while order:
        prefix = order.pop(0)
        base = place(prefix)
        base_of[prefix] = base
        if prefix in value_of and prefix != b"":
            units[base] = value_of[prefix] | (1 << 31)
        order.extend(prefix + bytes([c]) for c in sorted(children[prefix]))
    units[0] = base_of[b""] << 10
    for prefix, base in base_of.items():
        if prefix == b"":
            continue
        parent = base_of[prefix[:-1]]
        at = parent ^ prefix[-1]
        offset = at ^ base
        assert offset < (1 << 21)
        units[at] = prefix[-1] | (offset << 10) | ((1 << 8) if prefix in value_of else 0)
    # Real tries cover whole 256-unit blocks, so a walk never leaves the array.
    n = (max(used | set(base_of.values())) | 255) + 1
    return struct.pack("<I", 4 * n) + struct.pack(f"<{n}I", *units[:n]) + texts


def precompiled(mapping_or_blob) -> dict:
    blob = mapping_or_blob if isinstance(mapping_or_blob, bytes) else charsmap_blob(mapping_or_blob)
    return {"type": "Precompiled", "precompiled_charsmap": base64.b64encode(blob).decode()}


def dumps(doc: dict) -> str:
    return json.dumps(doc, ensure_ascii=False)
