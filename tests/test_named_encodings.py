"""Ranks files loaded as tiktoken's named encodings.

Ids equal tiktoken.Encoding built from the same file with the encoding's
expression and special tokens, on every corpus document and on documents
carrying the special tokens; special=False equals encode_ordinary; batch and
file encoding equal encode with the same keyword. Then the keywords' rules
(rank counts, the p50k hole, patterns, special-token dicts) on small fixtures.
"""
import json
import random

import numpy as np
import pytest

import _paths
import morvik_rs
from conftest import SMALL_MERGES, corpus_docs, write_ranks

tiktoken = pytest.importorskip("tiktoken")
from tiktoken.load import load_tiktoken_bpe  # noqa: E402

R50K = r"""'(?:[sdmt]|ll|ve|re)| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+"""
CL100K = (r"""'(?i:[sdmt]|ll|ve|re)|[^\r\n\p{L}\p{N}]?+\p{L}++|\p{N}{1,3}+| ?[^\s\p{L}\p{N}]++[\r\n]*+|"""
          r"""\s++$|\s*[\r\n]|\s+(?!\S)|\s+""")
O200K = "|".join([
    r"""[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?""",
    r"""[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?""",
    r"""\p{N}{1,3}""",
    r""" ?[^\s\p{L}\p{N}]+[\r\n/]*""",
    r"""\s*[\r\n]+""",
    r"""\s+(?!\S)""",
    r"""\s+""",
])
ENCODINGS = {
    "r50k_base": (R50K, {"<|endoftext|>": 50256}),
    "p50k_base": (R50K, {"<|endoftext|>": 50256}),
    "cl100k_base": (CL100K, {"<|endoftext|>": 100257, "<|fim_prefix|>": 100258, "<|fim_middle|>": 100259,
                             "<|fim_suffix|>": 100260, "<|endofprompt|>": 100276}),
    "o200k_base": (O200K, {"<|endoftext|>": 199999, "<|endofprompt|>": 200018}),
}


def ranks_path(name):
    p = _paths.tokenizer_file(f"{name}.tiktoken")
    if p is None:
        pytest.skip(f"{name}.tiktoken not available")
    return p


@pytest.fixture(scope="module", params=list(ENCODINGS))
def pair(request):
    name = request.param
    path = ranks_path(name)
    pattern, special = ENCODINGS[name]
    ref = tiktoken.Encoding(name, pat_str=pattern, mergeable_ranks=load_tiktoken_bpe(str(path)),
                            special_tokens=special)
    return morvik_rs.BPETokenizer.from_tiktoken(path, encoding=name), ref


def with_special_tokens(docs, specials, seed):
    """Every fifth document with special-token texts at random places (inside
    words, at the ends, twice in a row)."""
    rng = random.Random(seed)
    out = []
    for i, d in enumerate(docs):
        if i % 5 == 0:
            for _ in range(rng.randint(1, 3)):
                at = rng.randint(0, len(d))
                tok = rng.choice(specials)
                d = d[:at] + tok * rng.randint(1, 2) + d[at:]
        out.append(d)
    return out


def first_mismatch(ours, want, docs, **kw):
    for d, w in zip(docs, want):
        got = ours.encode(d, **kw).tolist()
        if got != w:
            return f"ids differ on document starting {d[:80]!r}"
    return None


@pytest.mark.parametrize("corpus", ["en", "code", "multi"])
def test_corpus_equals_tiktoken(pair, corpus):
    ours, ref = pair
    docs = with_special_tokens(corpus_docs(corpus), sorted(ref.special_tokens_set), seed=len(corpus))
    want = ref.encode_batch(docs, allowed_special="all", num_threads=2)
    assert first_mismatch(ours, want, docs) is None
    want_plain = ref.encode_ordinary_batch(docs, num_threads=2)
    assert first_mismatch(ours, want_plain, docs, special=False) is None


def test_vocabulary_and_special_ids(pair):
    ours, ref = pair
    assert ours.vocab_size == ref.n_vocab
    for text, tid in ref._special_tokens.items():
        assert ours.encode(text).tolist() == [tid]
        assert ours.decode([tid]) == text.encode()
        assert ours.encode(text, special=False).tolist() == ref.encode_ordinary(text)


def test_batch_and_files_equal_encode_with_the_same_keyword(pair, tmp_path):
    ours, ref = pair
    docs = []
    for corpus in ["en", "code", "multi"]:
        d = corpus_docs(corpus)
        docs += d[:: max(1, len(d) // 150)]
    docs = with_special_tokens(docs, sorted(ref.special_tokens_set), seed=7) + ["", "<|endoftext|>"]
    (tmp_path / "d.jsonl").write_text("".join(json.dumps({"text": d}) + "\n" for d in docs), encoding="utf-8")
    for special in (True, False):
        want = [ours.encode(d, special=special).tolist() for d in docs]
        assert [np.asarray(r).tolist() for r in ours.encode_batch(docs, special=special)] == want
        assert [np.asarray(r).tolist() for r in ours.encode_files(tmp_path / "d.jsonl", special=special)] == want


def test_keywords_default_to_todays_loader():
    path = ranks_path("cl100k_base")
    plain = morvik_rs.BPETokenizer.from_tiktoken(path)
    spelled = morvik_rs.BPETokenizer.from_tiktoken(path, encoding=None, pattern=None, special_tokens=None)
    text = "Hello world's <|endoftext|> 12345"
    assert spelled.encode(text).tolist() == plain.encode(text).tolist()
    assert repr(spelled) == repr(plain) == "Tokenizer { vocab_size: 100257, merges_count: 100000, byte_remapping: true }"
    assert plain.encode("<|endoftext|>").tolist() == [100256]


def test_p50k_hole_only_under_its_name():
    path = ranks_path("p50k_base")
    with pytest.raises(RuntimeError, match="^Invalid ranks file line 50257: rank 50257 does not match"):
        morvik_rs.BPETokenizer.from_tiktoken(path)
    for other in ["r50k_base", "cl100k_base"]:
        with pytest.raises(RuntimeError, match="^Invalid ranks file line 50257"):
            morvik_rs.BPETokenizer.from_tiktoken(path, encoding=other)


@pytest.mark.parametrize("file, encoding, message", [
    ("r50k_base", "cl100k_base", "holds 50256 ranks, but cl100k_base has 100256: it is not the cl100k_base vocabulary"),
    ("cl100k_base", "o200k_base", "holds 100256 ranks, but o200k_base has 199998"),
    ("o200k_base", "r50k_base", "holds 199998 ranks, but r50k_base has 50256"),
    ("r50k_base", "p50k_base", "but p50k_base has 50280 ranks 0 to 50280 with only rank 50256 free"),
])
def test_rank_count_must_match_the_encoding(file, encoding, message):
    path = ranks_path(file)
    with pytest.raises(RuntimeError) as e:
        morvik_rs.BPETokenizer.from_tiktoken(path, encoding=encoding)
    assert str(e.value).startswith(f"Ranks file {path} ")
    assert message in str(e.value)


# A small vocabulary: the 256 bytes, then SMALL_MERGES (ids 256 to 265).
@pytest.fixture
def small(tmp_path):
    return write_ranks(tmp_path / "small.tiktoken", [bytes([b]) for b in range(256)] + SMALL_MERGES)


def test_pattern_by_kind_name_or_expression(tmp_path):
    # "1234": R50k keeps it one pretoken ("12" then "34" merge), Cl100k and
    # O200k cut "123" | "4" (and "123" merges whole).
    path = write_ranks(tmp_path / "digits.tiktoken", [bytes([b]) for b in range(256)] + [b"12", b"34", b"123"])
    ids = {}
    for pattern in ["O200k", "o200k", O200K, "R50k", R50K, "Cl100k", CL100K]:
        ids[pattern] = morvik_rs.BPETokenizer.from_tiktoken(path, pattern=pattern).encode("1234").tolist()
    assert ids["O200k"] == ids["o200k"] == ids[O200K] == ids["Cl100k"] == ids[CL100K] == [258, ord("4")]
    assert ids["R50k"] == ids[R50K] == morvik_rs.BPETokenizer.from_tiktoken(path).encode("1234").tolist() == [256, 257]
    tok = morvik_rs.BPETokenizer.from_tiktoken(path, pattern="O200k")
    assert repr(tok) == "Tokenizer { vocab_size: 260, merges_count: 3, byte_remapping: false, pretokenizer: O200k }"
    assert tok.encode("<|endoftext|>").tolist() == [259]  # the default special token stays


def test_unknown_pattern_is_the_unmatched_expression_error(small):
    with pytest.raises(RuntimeError) as e:
        morvik_rs.BPETokenizer.from_tiktoken(small, pattern=r"\p{L}+|\s+")
    assert str(e.value).startswith('Unknown pre_tokenizer Split regexes, no fast pretokenizer for: ["\\\\p{L}+|\\\\s+"]')


def test_special_tokens_dict(small):
    tok = morvik_rs.BPETokenizer.from_tiktoken(small, special_tokens={"<|a|>": 300, "<|bb|>": 270})
    assert tok.vocab_size == 301
    assert tok.encode("x<|a|><|bb|>").tolist() == [ord("x"), 300, 270]
    assert tok.encode("<|endoftext|>").tolist() != [266]  # replaced, not added to
    plain = morvik_rs.BPETokenizer.from_tiktoken(small, special_tokens={})
    assert tok.encode("x<|a|>", special=False).tolist() == plain.encode("x<|a|>").tolist()
    assert tok.decode([300, 270]) == b"<|a|><|bb|>"
    assert "added_tokens: 2" in repr(tok)
    assert plain.vocab_size == 266 and "added_tokens: 0" in repr(plain)


def test_special_token_spelled_like_a_word_stays_ordinary_text():
    """A special token whose text is a whole pretoken (a word, a vocabulary
    entry or not) is that pretoken's ordinary merge under special=False."""
    path = ranks_path("r50k_base")
    specials = {"hello": 50257, " world": 50258, "xyzzyq": 50259}
    ref = tiktoken.Encoding("r50k_words", pat_str=R50K, mergeable_ranks=load_tiktoken_bpe(str(path)),
                            special_tokens=specials)
    tok = morvik_rs.BPETokenizer.from_tiktoken(path, special_tokens=specials)
    for text in ["hello", "hello world xyzzyq", "xyzzyq hello world"]:
        assert tok.encode(text, special=False).tolist() == ref.encode_ordinary(text), text
        assert tok.encode(text).tolist() == ref.encode(text, allowed_special="all"), text


@pytest.mark.parametrize("kwargs, exc, message", [
    ({"special_tokens": {"x": 5}}, ValueError, 'special token "x" has id 5, which is the rank of a token'),
    ({"special_tokens": {"<|a|>": 300, "<|b|>": 300}}, ValueError, 'special tokens "<|a|>" and "<|b|>" both have id 300'),
    ({"special_tokens": {"": 300}}, ValueError, "argument 'special_tokens': a special token must not be empty"),
    ({"special_tokens": {"x": -1}}, OverflowError, "special token id -1 is out of range"),
    ({"special_tokens": {"x": 1 << 40}}, OverflowError, "special token id 1099511627776 is out of range"),
    ({"special_tokens": {"x": "1"}}, TypeError, "argument 'special_tokens': ids must be int, got str"),
    ({"special_tokens": {"x": True}}, TypeError, "argument 'special_tokens': ids must be int, got bool"),
    ({"special_tokens": {b"x": 300}}, TypeError, "argument 'special_tokens': keys must be str, got bytes"),
    ({"special_tokens": [("x", 300)]}, TypeError, "argument 'special_tokens': expected a dict of str to int"),
    ({"encoding": "gpt2"}, ValueError,
     "unknown encoding 'gpt2': expected one of r50k_base, p50k_base, cl100k_base, o200k_base"),
    ({"encoding": b"r50k_base"}, TypeError, "argument 'encoding': expected str or None, got bytes"),
    ({"pattern": 5}, TypeError, "argument 'pattern': expected str or None, got int"),
])
def test_keyword_errors(small, kwargs, exc, message):
    with pytest.raises(exc) as e:
        morvik_rs.BPETokenizer.from_tiktoken(small, **kwargs)
    assert str(e.value).startswith(message)


def test_keywords_are_keyword_only(small):
    with pytest.raises(TypeError):
        morvik_rs.BPETokenizer.from_tiktoken(small, "r50k_base")
    tok = morvik_rs.BPETokenizer.from_tiktoken(small)
    with pytest.raises(TypeError):
        tok.encode("x", False)
    with pytest.raises(TypeError):
        tok.encode_batch(["x"], False)
