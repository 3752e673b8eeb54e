"""Pickled tokenizers: round trips on the real vocabularies, spawn workers, damaged state."""
import copy
import multiprocessing
import pickle
import random
import struct
import zlib

import awkward as ak
import numpy as np
import pytest

import _paths
import _workers
from conftest import SMALL_MERGES, write_ranks
import morvik_rs

# Every vocabulary of the shared folder that loads as a BPETokenizer.
VOCABS = ["r50k_base.tiktoken", "cl100k_base.tiktoken", "o200k_base.tiktoken",
          "llama3.json", "gpt35turbo.json", "qwen3.json", "deepseek_v3.json"]
CORPUS_SAMPLE = 1 << 20  # bytes of each corpus, cut at a document boundary


def load(name):
    p = _paths.tokenizer_file(name)
    if p is None:
        pytest.skip(f"{name} not available")
    if name.endswith(".json"):
        return morvik_rs.BPETokenizer.from_hf(p)
    return morvik_rs.BPETokenizer.from_tiktoken(p)


def corpus_sample(name):
    p = _paths.corpus_file(f"{name}.txt")
    if p is None:
        pytest.skip(f"corpus {name} not available (shared/tools/make-corpus builds it)")
    with open(p, "rb") as f:
        data = f.read(CORPUS_SAMPLE)
    docs = data.split(b"<|endoftext|>")[:-1]  # the last piece may be cut
    return [d.decode("utf-8") for d in docs]


def same_tables(a, b):
    assert repr(a) == repr(b)
    assert a.vocab_size == b.vocab_size
    assert a.vocab == b.vocab
    assert a.merges == b.merges
    assert a.added_tokens == b.added_tokens


@pytest.mark.parametrize("name", VOCABS)
def test_round_trip_on_real_vocabularies(name):
    tok = load(name)
    copy_ = pickle.loads(pickle.dumps(tok))
    same_tables(tok, copy_)
    docs = [d for c in ("en", "code", "multi") for d in corpus_sample(c)]
    docs += [t.decode("utf-8", "replace") + " x" + t.decode("utf-8", "replace") for t, _ in tok.added_tokens[:20]]
    want, got = tok.encode_batch(docs), copy_.encode_batch(docs)
    assert ak.to_list(ak.num(want)) == ak.to_list(ak.num(got))
    assert np.array_equal(ak.to_numpy(ak.flatten(want)), ak.to_numpy(ak.flatten(got)))


def test_copies_are_independent_and_equal(small_ranks):
    tok = morvik_rs.BPETokenizer.from_tiktoken(small_ranks)
    text = "the thing hello <|endoftext|> helllo"
    for dup in (copy.copy(tok), copy.deepcopy(tok), *(pickle.loads(pickle.dumps(tok, protocol=p))
                                                      for p in range(pickle.HIGHEST_PROTOCOL + 1))):
        assert dup is not tok and type(dup) is morvik_rs.BPETokenizer
        same_tables(tok, dup)
        assert np.array_equal(dup.encode(text), tok.encode(text))


def test_state_carries_no_path(small_ranks, tmp_path):
    tok = morvik_rs.BPETokenizer.from_tiktoken(small_ranks)
    data = pickle.dumps(tok)
    assert str(small_ranks).encode() not in data
    small_ranks.unlink()  # the source is gone; the copy still works
    assert np.array_equal(pickle.loads(data).encode("the"), tok.encode("the"))


@pytest.mark.parametrize("name", ["r50k_base.tiktoken", "llama3.json"])
def test_spawn_pool_workers_encode_like_the_parent(name):
    tok = load(name)
    docs = ["Hello world", "", "héllo wörld 🙂 <|endoftext|> tail", "x" * 3000]
    try:
        docs += corpus_sample("en")[:50]
    except pytest.skip.Exception:
        pass
    halves = [docs[: len(docs) // 2], docs[len(docs) // 2:]]
    with multiprocessing.get_context("spawn").Pool(2) as pool:
        got = pool.starmap(_workers.encode_all, [(tok, h) for h in halves])
    assert got[0] + got[1] == _workers.encode_all(tok, docs)


def rebuilt(body: bytes) -> bytes:
    """A state around `body` with a header that matches it (version 1)."""
    return b"MRVKBPE\0" + struct.pack("<IIQ", 1, zlib.crc32(body), len(body)) + body


@pytest.fixture(params=["byte-order", "remapped"])
def state(request, small_ranks, tmp_path):
    path = small_ranks
    if request.param == "remapped":  # single bytes out of byte order: the state holds a byte remapping
        path = write_ranks(tmp_path / "remapped.tiktoken", [bytes([255 - b]) for b in range(256)] + SMALL_MERGES)
    tok = morvik_rs.BPETokenizer.from_tiktoken(path)
    fn, (data,) = tok.__reduce__()
    assert fn is morvik_rs.BPETokenizer._from_state
    return data


def test_every_damaged_byte_is_refused(state):
    for i in range(len(state)):
        bad = bytearray(state)
        bad[i] ^= 0x41
        with pytest.raises(RuntimeError, match="^Invalid serialized tokenizer: "):
            morvik_rs.BPETokenizer._from_state(bytes(bad))


@pytest.mark.parametrize("mangle, message", [
    (lambda s: b"", "does not start with the tokenizer magic"),
    (lambda s: b"{\"model\": {}}" + s, "does not start with the tokenizer magic"),
    (lambda s: s[:8] + struct.pack("<I", 2) + s[12:], "format version 2, this build reads version 1"),
    (lambda s: s[:-1], "the body has"),
    (lambda s: s + b"\0", "the body has"),
    (lambda s: rebuilt(s[24:-9]), "truncated added tokens"),
    (lambda s: rebuilt(s[24:30]), "vocabulary size 267 is out of range"),
    (lambda s: rebuilt(s[24:] + b"\0"), "1 unexpected bytes after the end"),
    (lambda s: rebuilt(bytes([64]) + s[25:]), "unknown flags"),
    (lambda s: rebuilt(s[24:25] + bytes([9]) + s[26:]), "unknown pretokenizer kind 9"),
    (lambda s: rebuilt(s[24:26] + struct.pack("<I", 0xFFFFFFFF) + s[30:]), "vocabulary size 4294967295"),
])
def test_malformed_states(state, mangle, message):
    with pytest.raises(RuntimeError, match="Invalid serialized tokenizer: .*" + message):
        morvik_rs.BPETokenizer._from_state(mangle(state))


def test_random_damage_with_valid_checksums_never_crashes(state):
    # Each mutation either is refused or loads a tokenizer that still works.
    rng = random.Random(7)
    body = bytearray(state[24:])
    for _ in range(400):
        bad = bytearray(body)
        for _ in range(rng.randint(1, 4)):
            bad[rng.randrange(len(bad))] = rng.randrange(256)
        try:
            tok = morvik_rs.BPETokenizer._from_state(rebuilt(bytes(bad)))
        except RuntimeError as e:
            assert str(e).startswith("Invalid serialized tokenizer: ")
            continue
        ids = tok.encode("the thing héllo 🙂 <|endoftext|>")
        try:
            tok.decode(ids)
        except ValueError:
            pass


def test_from_state_argument_types():
    with pytest.raises(TypeError):
        morvik_rs.BPETokenizer._from_state("text")
