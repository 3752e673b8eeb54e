"""tokenizer.json settings that change the ids are honoured exactly (same ids
as `tokenizers` on the same small hand-built file) or refused with a
RuntimeError naming the setting; never ignored."""
from __future__ import annotations

import json
import os

import numpy as np
import pickle

import pytest

import morvik_rs

if os.environ.get("CI") == "true":
    import tokenizers
else:
    tokenizers = pytest.importorskip("tokenizers")

R50K = r"""'(?:[sdmt]|ll|ve|re)| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+"""


def _alphabet() -> dict[int, str]:
    out, nxt = {}, 0x100
    for b in range(256):
        if 33 <= b <= 126 or 161 <= b <= 172 or b >= 174:
            out[b] = chr(b)
        else:
            out[b] = chr(nxt)
            nxt += 1
    return out


ALPHABET = _alphabet()


def bl(s: bytes) -> str:
    return "".join(ALPHABET[b] for b in s)


def byte_level(add_prefix_space=False, use_regex=True):
    return {"type": "ByteLevel", "add_prefix_space": add_prefix_space, "trim_offsets": True, "use_regex": use_regex}


def split(behavior="Isolated", invert=False, regex=R50K):
    return {"type": "Split", "pattern": {"Regex": regex}, "behavior": behavior, "invert": invert}


def seq(*children):
    return {"type": "Sequence", "pretokenizers": list(children)}


def make(merges, pre=None, added=(), first_tokens=(), model=None) -> str:
    """256 byte tokens, then `first_tokens`, then one token per merge result
    (in merge order); merges given as byte pairs."""
    vocab = {ALPHABET[b]: b for b in range(256)}
    for t in first_tokens:
        vocab.setdefault(bl(t), len(vocab))
    lines = []
    for left, right in merges:
        vocab.setdefault(bl(left + right), len(vocab))
        lines.append(f"{bl(left)} {bl(right)}")
    m = {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": None,
         "end_of_word_suffix": None, "fuse_unk": False, "byte_fallback": False, "vocab": vocab, "merges": lines}
    m.update(model or {})
    added_tokens = []
    for i, (content, flags) in enumerate(added):
        t = {"id": len(vocab) + i, "content": content, "single_word": False, "lstrip": False, "rstrip": False,
             "normalized": False, "special": True}
        t.update(flags)
        added_tokens.append(t)
    doc = {"version": "1.0", "truncation": None, "padding": None, "added_tokens": added_tokens, "normalizer": None,
           "pre_tokenizer": pre if pre is not None else byte_level(), "post_processor": None, "decoder": None,
           "model": m}
    return json.dumps(doc)


def reference(doc: str, texts):
    tok = tokenizers.Tokenizer.from_str(doc)
    return [tok.encode(t, add_special_tokens=False).ids for t in texts]


WORDS = [(b"a", b"b"), (b"ab", b"c"), (b" ", b"a"), (b" a", b"b"), (b" ", b"b"), (b"c", b"d")]
TEXTS = ["abc", "abcabc", "xabcb", "a", " a", "\ta b", "a<m>a", "<m>a", "a<m> a", "", "<m>", "x y<m>", "ab,cd",
         "a <m> b", "a  \t<m>\n b", "<m> b", "a <n> <m> <n> b", "a\u3000<m>\u00a0b", "x<m>y", " <m> <m> ",
         "<m><n> ab\u2003 <m>", "héllo wörld 12"]
STRIP = {"lstrip": {"lstrip": True}, "rstrip": {"rstrip": True}, "both": {"lstrip": True, "rstrip": True}}

HONOURED = {
    # "b c" is listed before "a b" while "ab" has the lower id.
    "merge list order against ids": make([(b"b", b"c"), (b"a", b"b"), (b"a", b"bc")], first_tokens=[b"ab"]),
    # A pair listed twice ranks by its later listing.
    "merge listed twice": make([(b"a", b"b"), (b"b", b"c"), (b"a", b"b")]),
    "merge listed twice, other way": make([(b"b", b"c"), (b"a", b"b"), (b"b", b"c")]),
    "merge order agrees with ids": make(WORDS),
    "ByteLevel add_prefix_space": make(WORDS, byte_level(add_prefix_space=True), [("<m>", {}), ("<n>", {})]),
    "add_prefix_space after Split": make(
        WORDS, seq(split(), byte_level(add_prefix_space=True, use_regex=False)), [("<m>", {}), ("<n>", {})]),
    "add_prefix_space before Split": make(
        WORDS, seq(byte_level(add_prefix_space=True, use_regex=False), split()), [("<m>", {}), ("<n>", {})]),
    "Split Removed with invert": make(WORDS, seq(split("Removed", True), byte_level(use_regex=False))),
    **{f"added token {k}": make(WORDS, added=[("<m>", v), ("<n>", {})]) for k, v in STRIP.items()},
    "added token rstrip, prefix space": make(
        WORDS, byte_level(add_prefix_space=True), [("<m>", {"rstrip": True}), ("<n>", {"lstrip": True})]),
}


@pytest.mark.parametrize("name", list(HONOURED))
def test_setting_honoured(name):
    doc = HONOURED[name]
    ours = morvik_rs.load_hf_json(doc)
    want = reference(doc, TEXTS)
    got = [ours.encode(t).tolist() for t in TEXTS]
    for text, g, w in zip(TEXTS, got, want):
        assert g == w, f"{text!r}: ours {g}, tokenizers {w}"
    batch = ours.encode_batch(TEXTS)
    assert [list(r) for r in batch] == want
    # The settings travel with a pickled copy.
    copy = pickle.loads(pickle.dumps(ours))
    assert [copy.encode(t).tolist() for t in TEXTS] == want


@pytest.mark.parametrize("name", ["ByteLevel add_prefix_space", "added token rstrip, prefix space",
                                  "merge list order against ids", "added token both"])
def test_split_document_equals_whole(name):
    """A document long enough to be cut into pieces encodes as a whole would:
    the prefix space goes only before the document's first segment, and no
    cut separates a stripping token from its white space."""
    ours = morvik_rs.load_hf_json(HONOURED[name])
    unit = "abc a<m> b x<n>  cd ab\n"
    text = unit * (3 * 1048576 // len(unit))
    whole = ours.encode(text)
    batch = ours.encode_batch([text, "a"])
    assert np.array_equal(np.asarray(batch[0]), whole)
    assert list(batch[1]) == ours.encode("a").tolist()
    want = reference(HONOURED[name], [unit * 50])[0]
    assert ours.encode(unit * 50).tolist() == want


REFUSED = [
    ("single_word", make(WORDS, added=[("<m>", {"single_word": True})]), "single_word"),
    ("Split Contiguous", make(WORDS, seq(split("Contiguous"), byte_level(use_regex=False))), "behavior Contiguous"),
    ("Split MergedWithNext", make(WORDS, seq(split("MergedWithNext"), byte_level(use_regex=False))),
     "behavior MergedWithNext"),
    ("Split Removed", make(WORDS, seq(split("Removed"), byte_level(use_regex=False))), "behavior Removed"),
    ("Split Isolated invert", make(WORDS, seq(split("Isolated", True), byte_level(use_regex=False))), "invert true"),
    ("end_of_word_suffix", make(WORDS, model={"end_of_word_suffix": "</w>"}), "end_of_word_suffix"),
    ("continuing_subword_prefix", make(WORDS, model={"continuing_subword_prefix": "##"}), "continuing_subword_prefix"),
    ("dropout", make(WORDS, model={"dropout": 0.5}), "dropout"),
    ("ByteLevel use_regex after Split", make(WORDS, seq(split(), byte_level(use_regex=True))), "use_regex"),
    ("ByteLevel use_regex false alone", make(WORDS, byte_level(use_regex=False)), "use_regex"),
    ("Digits beside a Split", make(WORDS, seq(split(), {"type": "Digits", "individual_digits": True},
                                              byte_level(use_regex=False))), "Digits"),
]


@pytest.mark.parametrize("name,doc,setting", REFUSED, ids=[r[0] for r in REFUSED])
def test_setting_refused(name, doc, setting):
    # The reference takes the file (except for a subword prefix, which its
    # builder requires on every merged right-hand token) and gives ids that
    # ignoring the setting would not; ours refuses it by name.
    if setting != "continuing_subword_prefix":
        reference(doc, ["a b"])
    with pytest.raises(RuntimeError) as e:
        morvik_rs.load_hf_json(doc)
    assert setting in str(e.value).splitlines()[0]


def test_repeated_vocabulary_token_takes_last_id():
    doc = json.loads(make([(b"a", b"b")]))
    doc["model"]["vocab"] = {**doc["model"]["vocab"], "ab": 300}
    text = json.dumps(doc)
    # The same key again, later in the object, with another id.
    text = text.replace('"ab": 300', '"ab": 256, "zz": 301, "ab": 300')
    ours = morvik_rs.load_hf_json(text)
    texts = ["ab", "zz ab"]
    want = reference(text, texts)
    assert want[0] == [300]
    assert [ours.encode(t).tolist() for t in texts] == want
