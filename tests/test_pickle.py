"""Pickled tokenizers: round trips on the real vocabularies, spawn workers, damaged state."""
import copy
import multiprocessing
import pickle
import json
import os
import random
import struct
import zlib

import awkward as ak
import numpy as np
import pytest

import _paths
import _workers
import sp_fixtures as spf
from conftest import SMALL_MERGES, write_ranks
import morvik_rs

# Every vocabulary of the shared folder: those that load as a BPETokenizer,
# then the SentencePiece-style ones.
SP_VOCABS = ["llama2.json", "gemini.json", "spm_nfkc.json"]
VOCABS = ["r50k_base.tiktoken", "cl100k_base.tiktoken", "o200k_base.tiktoken",
          "llama3.json", "gpt35turbo.json", "qwen3.json", "deepseek_v3.json", *SP_VOCABS]
CORPUS_SAMPLE = 1 << 20  # bytes of each corpus, cut at a document boundary


def load(name):
    p = _paths.tokenizer_file(name)
    if p is None:
        pytest.skip(f"{name} not available")
    if name in SP_VOCABS:
        return morvik_rs.SentencePieceTokenizer.from_hf(p)
    if name.endswith(".json"):
        return morvik_rs.BPETokenizer.from_hf(p)
    return morvik_rs.BPETokenizer.from_tiktoken(p)


def added_texts(tok, name):
    """The added tokens' texts: from the tokenizer, or from its tokenizer.json
    (a SentencePieceTokenizer has no table of them)."""
    if hasattr(tok, "added_tokens"):
        return [t.decode("utf-8", "replace") for t, _ in tok.added_tokens]
    with open(_paths.tokenizer_file(name), "rb") as f:
        return [t["content"] for t in json.load(f)["added_tokens"]]


def corpus_sample(name):
    p = _paths.corpus_file(f"{name}.txt")
    if p is None:
        pytest.skip(f"corpus {name} not available (shared/tools/make-corpus builds it)")
    with open(p, "rb") as f:
        data = f.read(CORPUS_SAMPLE)
    docs = data.split(b"<|endoftext|>")[:-1]  # the last piece may be cut
    return [d.decode("utf-8") for d in docs]


def same_tables(a, b):
    assert type(a) is type(b)
    assert repr(a) == repr(b)
    assert a.vocab_size == b.vocab_size
    assert a.vocab == b.vocab
    assert a.merges == b.merges
    if isinstance(a, morvik_rs.BPETokenizer):
        assert a.added_tokens == b.added_tokens


@pytest.mark.parametrize("name", VOCABS)
def test_round_trip_on_real_vocabularies(name):
    tok = load(name)
    copy_ = pickle.loads(pickle.dumps(tok))
    same_tables(tok, copy_)
    docs = [d for c in ("en", "code", "multi") for d in corpus_sample(c)]
    docs += [t + " x" + t for t in added_texts(tok, name)[:20]]
    want, got = tok.encode_batch(docs), copy_.encode_batch(docs)
    assert ak.to_list(ak.num(want)) == ak.to_list(ak.num(got))
    assert np.array_equal(ak.to_numpy(ak.flatten(want)), ak.to_numpy(ak.flatten(got)))
    # The single-document path (its own caches) and the call options too.
    for d in docs[:200] + docs[-20:]:
        assert np.array_equal(copy_.encode(d), tok.encode(d))
        assert np.array_equal(copy_.encode(d, special=False), tok.encode(d, special=False))
    if name in SP_VOCABS:
        for d in docs[:50]:
            assert np.array_equal(copy_.encode_no_normalize(d), tok.encode_no_normalize(d))
        # Compact: well below the tokenizer.json it came from.
        assert len(pickle.dumps(tok)) < os.path.getsize(_paths.tokenizer_file(name)) // 2


# A SentencePiece-style document that uses every part of the form: each kind
# of normaliser step (a charsmap included), a metaspace pre-tokenizer, added
# tokens matched raw and after normalisation with both strip flags, a vocabulary
# entry spelled by a byte token and by a piece, merges whose ranks have gaps.
def full_sp_doc():
    doc = spf.small_doc()
    vocab = doc["model"]["vocab"]
    for extra in ["<s>", "<ctl>", "x"]:
        vocab[extra] = len(vocab)
    vocab["<0x6a>"] = len(vocab)  # a second spelling of the byte "j"
    vocab["zz"] = vocab["x"]  # two pieces, one id: the lookup holds a key the id table does not
    doc["model"]["merges"] = [["q", "r"]] + doc["model"]["merges"] + [["zz", "y"]]  # rules that name no token
    doc["normalizer"] = {"type": "Sequence", "normalizers": [
        {"type": "Strip", "strip_left": False, "strip_right": True},
        spf.precompiled({"\uff21": "a", "\u2460": "1", "\u00c5": "A\u030a"}),
        {"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "},
        {"type": "Prepend", "prepend": spf.MARK},
        {"type": "Replace", "pattern": {"String": " "}, "content": spf.MARK}]}
    doc["pre_tokenizer"] = spf.metaspace("first", split=False)
    n = len(vocab)
    doc["added_tokens"] = [spf.added("<s>", vocab["<s>"]), spf.added("<ctl>", vocab["<ctl>"], lstrip=True, rstrip=True),
                           spf.added("hello", vocab["hello"], normalized=True, special=False),
                           spf.added("<new>", n, rstrip=True)]
    return doc


SP_TEXT = "  hello  ab zz j <s>abc \uff21\u2460\u00c5 <ctl>  x hellohello é 日本語 🙂<new>  \t "


@pytest.fixture(params=["bpe", "sentencepiece"])
def small_tok(request, small_ranks):
    """A small tokenizer of each class and a text that reaches all its tables."""
    if request.param == "bpe":
        return morvik_rs.BPETokenizer.from_tiktoken(small_ranks), "the thing hello <|endoftext|> helllo"
    return morvik_rs.load_hf_json(spf.dumps(full_sp_doc())), SP_TEXT


def test_copies_are_independent_and_equal(small_tok):
    tok, text = small_tok
    for dup in (copy.copy(tok), copy.deepcopy(tok), *(pickle.loads(pickle.dumps(tok, protocol=p))
                                                      for p in range(pickle.HIGHEST_PROTOCOL + 1))):
        assert dup is not tok and type(dup) is type(tok)
        same_tables(tok, dup)
        for t in (text, text[5:], text * 3, ""):
            assert np.array_equal(dup.encode(t), tok.encode(t))
            assert np.array_equal(dup.encode(t, special=False), tok.encode(t, special=False))
        # A copy's copy has the same state: nothing is lost or reordered on the way.
        assert dup.__reduce__()[1] == tok.__reduce__()[1]


def test_sentencepiece_fixture_reaches_every_table():
    # The normaliser steps, a strip flag and the metaspace settings each change
    # the ids of the text, so the round trip above would see one lost; the
    # rest is covered by comparing the copies' states.
    full = morvik_rs.load_hf_json(spf.dumps(full_sp_doc())).encode(SP_TEXT).tolist()
    for drop in range(5):
        doc = full_sp_doc()
        del doc["normalizer"]["normalizers"][drop]
        assert morvik_rs.load_hf_json(spf.dumps(doc)).encode(SP_TEXT).tolist() != full, drop
    doc = full_sp_doc()
    doc["added_tokens"][1]["rstrip"] = False
    assert morvik_rs.load_hf_json(spf.dumps(doc)).encode(SP_TEXT).tolist() != full
    doc = full_sp_doc()
    doc["pre_tokenizer"] = spf.metaspace("always", split=False)
    assert morvik_rs.load_hf_json(spf.dumps(doc)).encode(SP_TEXT).tolist() != full


def test_state_carries_no_path(small_ranks, tmp_path):
    tok = morvik_rs.BPETokenizer.from_tiktoken(small_ranks)
    data = pickle.dumps(tok)
    assert str(small_ranks).encode() not in data
    small_ranks.unlink()  # the source is gone; the copy still works
    assert np.array_equal(pickle.loads(data).encode("the"), tok.encode("the"))


@pytest.mark.parametrize("name", ["r50k_base.tiktoken", "llama3.json", "llama2.json", "gemini.json"])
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


def rebuilt(body: bytes, magic: bytes = b"MRVKBPE\0") -> bytes:
    """A state around `body` with a header that matches it (version 1)."""
    return magic + struct.pack("<IIQ", 1, zlib.crc32(body), len(body)) + body


# The class of each kind of state and the error a damaged one raises.
KINDS = {"byte-order": (morvik_rs.BPETokenizer, RuntimeError),
         "remapped": (morvik_rs.BPETokenizer, RuntimeError),
         "sentencepiece": (morvik_rs.SentencePieceTokenizer, ValueError)}


def make_state(kind, small_ranks, tmp_path):
    cls = KINDS[kind][0]
    if kind == "sentencepiece":
        tok = morvik_rs.load_hf_json(spf.dumps(full_sp_doc()))
    else:
        path = small_ranks
        if kind == "remapped":  # single bytes out of byte order: the state holds a byte remapping
            path = write_ranks(tmp_path / "remapped.tiktoken", [bytes([255 - b]) for b in range(256)] + SMALL_MERGES)
        tok = cls.from_tiktoken(path)
    fn, (data,) = tok.__reduce__()
    assert fn is cls._from_state
    return data


@pytest.fixture(params=["byte-order", "remapped"])
def state(request, small_ranks, tmp_path):
    return make_state(request.param, small_ranks, tmp_path)


@pytest.fixture(params=sorted(KINDS))
def any_state(request, small_ranks, tmp_path):
    cls, error = KINDS[request.param]
    return cls, error, make_state(request.param, small_ranks, tmp_path)


def test_every_damaged_byte_is_refused(any_state):
    cls, error, state = any_state
    for i in range(len(state)):
        bad = bytearray(state)
        bad[i] ^= 0x41
        with pytest.raises(error, match="^Invalid serialized tokenizer: "):
            cls._from_state(bytes(bad))


def test_every_truncation_is_refused(any_state):
    cls, error, state = any_state
    magic, body = state[:8], state[24:]
    for n in range(len(body)):
        with pytest.raises(error, match="^Invalid serialized tokenizer: "):
            cls._from_state(rebuilt(body[:n], magic))
    for n in range(24):
        with pytest.raises(error, match="^Invalid serialized tokenizer: "):
            cls._from_state(state[:n])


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


def test_random_damage_with_valid_checksums_never_crashes(any_state):
    # Each mutation either is refused or loads a tokenizer that still works.
    cls, error, state = any_state
    magic = state[:8]
    rng = random.Random(7)
    body = bytearray(state[24:])
    for _ in range(400):
        bad = bytearray(body)
        for _ in range(rng.randint(1, 4)):
            bad[rng.randrange(len(bad))] = rng.randrange(256)
        try:
            tok = cls._from_state(rebuilt(bytes(bad), magic))
        except error as e:
            assert str(e).startswith("Invalid serialized tokenizer: ")
            continue
        ids = tok.encode("the thing héllo 🙂 <|endoftext|>" + SP_TEXT)
        tok.encode_batch(["the thing", SP_TEXT])
        try:
            tok.decode(ids)
        except ValueError:
            pass


SP_BODY_START = 24


def sp_state():
    return make_state("sentencepiece", None, None)


def sp_mangled_charsmap(s):
    blob = spf.charsmap_blob({"\uff21": "a", "\u2460": "1", "\u00c5": "A\u030a"})
    body = s[SP_BODY_START:]
    at = body.find(blob)
    assert at > 0
    return rebuilt(body[:at] + struct.pack("<I", 0xFFFFFFF0) + body[at + 4:], b"MRVKSPM\0")


def sp_replaced(s, old, new):
    body = s[SP_BODY_START:]
    assert body.count(old) == 1 and len(old) == len(new)
    return rebuilt(body.replace(old, new), b"MRVKSPM\0")


@pytest.mark.parametrize("mangle, message", [
    (lambda s: b"", "does not start with the tokenizer magic"),
    (lambda s: b"MRVKBPE\0" + s[8:], "does not start with the tokenizer magic"),
    (lambda s: s[:8] + struct.pack("<I", 2) + s[12:], "format version 2, this build reads version 1"),
    (lambda s: s[:-1], "the body has"),
    (lambda s: s[:16] + struct.pack("<Q", 5) + s[24:], "the body has"),
    (lambda s: s[:12] + bytes([s[12] ^ 1]) + s[13:], "checksum mismatch"),
    (lambda s: rebuilt(s[24:] + b"\0", s[:8]), "1 unexpected bytes after the end"),
    (lambda s: rebuilt(bytes([3]) + s[25:], s[:8]), "unknown metaspace split 3"),
    (lambda s: rebuilt(s[24:25] + bytes([7]) + s[26:], s[:8]), "unknown prepend scheme 7"),
    (lambda s: rebuilt(s[24:26] + struct.pack("<I", 0xFFFFFFFF) + s[30:], s[:8]), "vocabulary size 4294967295"),
    (lambda s: rebuilt(s[24:26] + struct.pack("<I", 0) + s[30:], s[:8]), "vocabulary size 0 is out of range"),
    (sp_mangled_charsmap, "the precompiled character map is malformed"),
    (lambda s: sp_replaced(s, b"\x05<ctl>", b"\x05<c\xffl>"), "an added token is not UTF-8"),
    (lambda s: sp_replaced(s, b"\x05<new>", b"\x00<new>"), "an added token is empty"),
])
def test_malformed_sentencepiece_states(mangle, message):
    with pytest.raises(ValueError, match="^Invalid serialized tokenizer: .*" + message):
        morvik_rs.SentencePieceTokenizer._from_state(mangle(sp_state()))


def test_a_state_of_the_other_class_is_refused(small_ranks):
    bpe = morvik_rs.BPETokenizer.from_tiktoken(small_ranks).__reduce__()[1][0]
    with pytest.raises(ValueError, match="does not start with the tokenizer magic"):
        morvik_rs.SentencePieceTokenizer._from_state(bpe)
    with pytest.raises(RuntimeError, match="does not start with the tokenizer magic"):
        morvik_rs.BPETokenizer._from_state(sp_state())


@pytest.mark.parametrize("cls", [morvik_rs.BPETokenizer, morvik_rs.SentencePieceTokenizer])
def test_from_state_argument_types(cls):
    with pytest.raises(TypeError):
        cls._from_state("text")
