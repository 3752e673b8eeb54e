"""Writing a trained vocabulary (`train_bpe`'s ``(vocab, merges)``) to disk.

- `write_tokenizer_json`: a byte-level BPE ``tokenizer.json`` (GPT-2
  pretokenization through the ByteLevel pre-tokenizer, no normalizer) that
  the `tokenizers` package and ``BPETokenizer.from_hf`` both load and encode
  alike: vocabulary strings and merges in the byte-level alphabet, special
  tokens as added tokens.
- `write_tiktoken`: a tiktoken ranks file of the bytes and the learned tokens
  (renumbered without the special tokens, which a ranks file cannot hold).

Both write under a temporary name and rename, so a failure leaves no partial
file.
"""
from __future__ import annotations

import base64
import json
import os
from typing import Dict, List, Sequence, Tuple


def _byte_level_alphabet() -> List[str]:
    # Bytes 33-126, 161-172 and 174-255 stand for themselves, the other 68 for
    # U+0100 upwards in byte order.
    chars, extra = [], 0
    for b in range(256):
        if 33 <= b <= 126 or 161 <= b <= 172 or b >= 174:
            chars.append(chr(b))
        else:
            chars.append(chr(256 + extra))
            extra += 1
    return chars


_ALPHABET = _byte_level_alphabet()


def byte_level(token: bytes) -> str:
    """``token`` written in the byte-level alphabet."""
    return "".join(_ALPHABET[b] for b in token)


def _write_atomically(path: str, text: str) -> None:
    tmp = f"{path}.{os.getpid()}.part"
    try:
        with open(tmp, "w", encoding="utf-8") as f:
            f.write(text)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except FileNotFoundError:
            pass
        raise


def tokenizer_json(vocab: Dict[int, bytes], merges: Sequence[Tuple[bytes, bytes]],
                   special_tokens: Sequence[str]) -> dict:
    """The tokenizer.json document for a trained vocabulary. A byte string that
    several ids share (a token learned twice, a special token equal to a single
    byte) keeps its first id in the model's vocabulary, and a special token
    whose text is already a vocabulary entry takes that entry's id, as
    `tokenizers` would when it loads the file, so both loaders agree."""
    model_vocab: Dict[str, int] = {}
    for token_id in sorted(vocab):
        model_vocab.setdefault(byte_level(vocab[token_id]), token_id)
    added = [{"id": model_vocab.get(tok, 256 + i), "content": tok, "single_word": False, "lstrip": False,
              "rstrip": False, "normalized": False, "special": True} for i, tok in enumerate(special_tokens)]
    byte_level_node = {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": True}
    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": added,
        "normalizer": None,
        "pre_tokenizer": byte_level_node,
        "post_processor": None,
        "decoder": byte_level_node,
        "model": {
            "type": "BPE",
            "dropout": None,
            "unk_token": None,
            "continuing_subword_prefix": None,
            "end_of_word_suffix": None,
            "fuse_unk": False,
            "byte_fallback": False,
            "ignore_merges": False,
            "vocab": model_vocab,
            "merges": [f"{byte_level(left)} {byte_level(right)}" for left, right in merges],
        },
    }


def write_tokenizer_json(vocab: Dict[int, bytes], merges: Sequence[Tuple[bytes, bytes]],
                         special_tokens: Sequence[str], path: str) -> int:
    """Writes the tokenizer.json; returns the number of vocabulary entries."""
    doc = tokenizer_json(vocab, merges, special_tokens)
    _write_atomically(path, json.dumps(doc, ensure_ascii=False, indent=1) + "\n")
    return len(doc["model"]["vocab"])


def write_tiktoken(vocab: Dict[int, bytes], special_count: int, path: str) -> int:
    """Writes the ranks file: the 256 bytes, then the learned tokens in merge
    order (a byte string already listed is not repeated); returns the number
    of ranks."""
    seen, lines = set(), []
    for token_id in sorted(vocab):
        if 256 <= token_id < 256 + special_count:
            continue
        token = vocab[token_id]
        if token in seen:
            continue
        seen.add(token)
        lines.append(f"{base64.b64encode(token).decode()} {len(lines)}\n")
    _write_atomically(path, "".join(lines))
    return len(lines)
