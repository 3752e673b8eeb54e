"""SentencePieceTokenizer on real vocabularies and real text: ids and decoding
equal `tokenizers` (and `sentencepiece` for the model it trained), the fast
path equals the general route, and batch and file encoding equal
single-document encoding whatever the thread count."""
import json
import os
import random
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import morvik_rs
from sp_fixtures import corpus_texts, peer, tokenizer_path

CORPORA = ["en", "code", "multi"]


@pytest.fixture(scope="module", params=["llama2.json", "gemini.json"])
def pair(request):
    path = tokenizer_path(request.param)
    tokenizers = peer("tokenizers")
    return morvik_rs.SentencePieceTokenizer.from_hf(path), tokenizers.Tokenizer.from_file(str(path))


def first_difference(ours, ref, docs):
    want = [e.ids for e in ref.encode_batch(docs, add_special_tokens=False)]
    for doc, w in zip(docs, want):
        if ours.encode(doc).tolist() != w:
            return doc
    return None


@pytest.mark.parametrize("corpus", CORPORA)
def test_every_corpus_document_matches_reference(pair, corpus):
    docs = corpus_texts(corpus)
    bad = first_difference(*pair, docs)
    assert bad is None, f"ids differ on the document starting {bad[:80]!r}"


@pytest.mark.parametrize("corpus", CORPORA)
def test_decode_gives_back_the_reference_text(pair, corpus):
    ours, ref = pair
    docs = corpus_texts(corpus)[::7]
    for doc, enc in zip(docs, ref.encode_batch(docs, add_special_tokens=False)):
        assert ours.decode(enc.ids).decode("utf-8") == ref.decode(enc.ids, skip_special_tokens=False), doc[:80]


def test_documents_with_added_tokens_and_unknown_characters(pair):
    ours, ref = pair
    rng = random.Random(7)
    added = [t.content for t in ref.get_added_tokens_decoder().values()]
    words = " ".join(corpus_texts("multi")[:200]).split(" ")
    # Characters far outside the vocabularies (private use, rare scripts,
    # emoji sequences) are spelled with byte-fallback tokens.
    rare = ["\U000F0001", "\U0001E900", "\u2FFF", "👩\u200d👩\u200d👧", "\U0001D11E", "\x7f", "\x00"]
    docs = []
    for _ in range(400):
        parts = rng.choices(words, k=rng.randint(1, 12)) + rng.choices(added, k=rng.randint(1, 3)) + \
            rng.choices(rare, k=rng.randint(0, 2))
        rng.shuffle(parts)
        docs.append(rng.choice(["", " ", "  "]).join(parts))
    docs += added + [a + a + " " + a for a in added[:20]] + ["".join(added[:30])]
    assert first_difference(ours, ref, docs) is None
    for doc in docs[:200]:
        ids = ours.encode(doc).tolist()
        assert ours.decode(ids).decode() == ref.decode(ids, skip_special_tokens=False), doc


# Texts aimed at how documents are cut into units and merged: line breaks,
# tabs and carriage returns next to words, punctuation and spaces (units are
# cut around them where no token joins), units far longer than a word (more
# than 32 and more than 255 symbols), runs of one character, and characters
# spelled with byte-fallback tokens inside long units.
UNIT_PIECES = [
    "word", "Word", "x", "\n", "\n\n", "\n\n\n", "\t", "\t\t", "\r\n", "\r", " ", "  ", "    ", ",", ".",
    ");", "}\r", "{\r", "-", "=", "\u2581", "über", "日本語", "\U000F0001", "\x00", "\x7f", "é", "—",
    "_", "__init__", "/", "://", "(", "()", "|", "||", "<", "</", ">", "->", "`", "```", "'", "#", "*", "&", "...",
    "?!", "\"", "[", "]", "{", "}", "@", "$", "%", "^", "~", "+", ":", ";", "0", "42", "3.14",
]
UNIT_DOCS = [
    "a" * 31, "a" * 32, "a" * 33, "a" * 300, "ab" * 40, "ab" * 400, "=" * 80, "-" * 257, " " * 40 + "x",
    "\t" * 40 + "x", "\n" * 40, "x\n" * 40, "\r\n" * 20, "\u2581" * 40, "日" * 100, "\U000F0001" * 40,
    "\x00" * 40, "é" * 33, "Donaudampfschifffahrtsgesellschaftskapitänsmützenabzeichen" * 4,
    "aGVsbG8gd29ybGQ=" * 30, "https://example.org/" + "path/" * 20 + "?q=" + "a1" * 30,
    "x\n  y\n\tz\r\n w", "end,\n", "o,\nx", "\n leading", "trailing\n", "\t\tfoo\n\n\nbar\t",
    "line one\nline two\n\n    indented\n\t\ttabbed\r\n", "{\r\n  a;\r\n}\r\n", "a\u2581\nb \u2581\tc",
    "def __init__(self, x=1):\n    return f(x)->y", "see https://example.org/a_b/c-d?x=1|2 <b>bold</b> `code`",
    "snake_case_name kebab-case-name path/to/file.txt (paren) [bracket] {brace} a|b|c <tag attr=\"v\">",
    "Hello, world! Is it? Yes: it is; \"quoted\" (and) 'single' -- dash - x.", "||||||||||" * 5, "_" * 40 + "x",
]


def unit_docs():
    rng = random.Random(11)
    docs = list(UNIT_DOCS)
    for _ in range(600):
        docs.append("".join(rng.choices(UNIT_PIECES, k=rng.randint(1, 40))))
    for _ in range(60):  # long units: no space to cut at
        docs.append("".join(rng.choices([p for p in UNIT_PIECES if " " not in p], k=rng.randint(40, 200))))
    return docs


def test_unit_cutting_and_long_units_match_reference(pair):
    ours, ref = pair
    docs = unit_docs()
    bad = first_difference(ours, ref, docs)
    assert bad is None, f"ids differ on {bad[:80]!r}"
    # The same documents once more through one state, now mostly from its
    # caches, and one document holding all of them.
    bad = first_difference(ours, ref, docs[::-1] + ["\n".join(docs)])
    assert bad is None, f"ids differ on {bad[:80]!r}"


@pytest.mark.parametrize("name", ["llama2.json", "gemini.json"])
def test_unit_cutting_fast_path_equals_general_route(name):
    """The general route cuts normalised text (marks, literal spaces) into
    units; it must agree with the fast path on the same documents."""
    doc = json.loads(tokenizer_path(name).read_text(encoding="utf-8"))
    noop = {"type": "Strip", "strip_left": False, "strip_right": False}
    norm = doc["normalizer"]
    doc["normalizer"] = {"type": "Sequence", "normalizers": (norm["normalizers"] if norm["type"] == "Sequence"
                                                             else [norm]) + [noop]}
    fast = morvik_rs.SentencePieceTokenizer.from_hf(tokenizer_path(name))
    general = morvik_rs.load_hf_json(json.dumps(doc))
    ref = peer("tokenizers").Tokenizer.from_file(str(tokenizer_path(name)))
    added = [t.content for t in ref.get_added_tokens_decoder().values()]
    for d in unit_docs():
        assert fast.encode(d).tolist() == general.encode(d).tolist(), d[:80]
        # Normalised text, where a mark is a mark and a space a literal space.
        if d and not any(a in d for a in added):
            want = ref.encode(d, add_special_tokens=False).ids
            assert fast.encode_no_normalize(ref.normalizer.normalize_str(d)).tolist() == want, d[:80]
    # Literal spaces: a state that has cached these texts as raw text (where
    # a space is a mark) must answer them as a state that never saw them so.
    literal_only = morvik_rs.SentencePieceTokenizer.from_hf(tokenizer_path(name))
    for d in unit_docs():
        assert fast.encode_no_normalize(d).tolist() == literal_only.encode_no_normalize(d).tolist(), d[:80]


def test_precompiled_charsmap_matches_reference_and_sentencepiece():
    path = tokenizer_path("spm_nfkc.json")
    ours = morvik_rs.SentencePieceTokenizer.from_hf(path)
    ref = peer("tokenizers").Tokenizer.from_file(str(path))
    docs = corpus_texts("multi")
    bad = first_difference(ours, ref, docs)
    assert bad is None, f"ids differ on the document starting {bad[:80]!r}"
    spm = peer("sentencepiece").SentencePieceProcessor(model_file=str(tokenizer_path("spm_nfkc.model")))
    sample = docs[::20]
    assert [ours.encode(d).tolist() for d in sample] == spm.encode(sample)


@pytest.mark.parametrize("name", ["llama2.json", "gemini.json", "spm_nfkc.json"])
def test_fast_path_equals_general_route(name):
    """A no-op step in the normaliser sends every document through the
    general route (normalise, then prepared units); ids must not change."""
    doc = json.loads(tokenizer_path(name).read_text(encoding="utf-8"))
    noop = {"type": "Strip", "strip_left": False, "strip_right": False}
    norm = doc["normalizer"]
    doc["normalizer"] = {"type": "Sequence", "normalizers": (norm["normalizers"] if norm["type"] == "Sequence"
                                                             else [norm]) + [noop]}
    fast = morvik_rs.SentencePieceTokenizer.from_hf(tokenizer_path(name))
    general = morvik_rs.load_hf_json(json.dumps(doc))
    docs = [d for c in CORPORA for d in corpus_texts(c)[::15]]
    docs += [" leading", "  two", "trailing ", "a\u2581b \u2581 c", "<s> x</s>", "\n\n\nx\n\n"]
    for d in docs:
        assert fast.encode(d).tolist() == general.encode(d).tolist(), d[:80]


THREAD_CHECK = textwrap.dedent("""
    import json, os, sys
    import numpy as np
    import morvik_rs
    tok = morvik_rs.SentencePieceTokenizer.from_hf(sys.argv[1])
    workdir = sys.argv[2]
    docs = json.load(open(os.path.join(workdir, "docs.json")))
    want = [tok.encode(d).tolist() for d in docs]
    def rows(r):
        return [np.asarray(x).tolist() for x in r]
    assert rows(tok.encode_batch(docs)) == want
    assert rows(tok.encode_batch([d.encode() for d in docs])) == want
    try:
        import awkward as ak
        assert rows(tok.encode_batch(ak.Array(docs))) == want
    except ImportError:
        pass
    for name in ("docs.jsonl", "docs.jsonl.gz"):
        assert rows(tok.encode_files(os.path.join(workdir, name))) == want, name
    sep = b"\\x00SEP\\x00"
    nonempty = [w for d, w in zip(docs, want) if d]
    src = morvik_rs.TextFileSource([os.path.join(workdir, "docs.txt")], separator=sep)
    assert rows(tok.encode_files(src)) == nonempty
    files = [os.path.join(workdir, f"one{i}.txt") for i in range(3)]
    assert rows(tok.encode_files(files)) == [tok.encode(open(f, encoding="utf-8").read()).tolist() for f in files]
    print("ok")
""")


@pytest.fixture(scope="module")
def thread_workdir(tmp_path_factory):
    import gzip
    d = tmp_path_factory.mktemp("sp_threads")
    docs = []
    for c in CORPORA:
        texts = corpus_texts(c)
        docs += texts[:: max(1, len(texts) // 300)]
    docs += ["", " ", "<s>", "x" * 2_500_000]  # one document larger than two chunks: never split
    (d / "docs.json").write_text(json.dumps(docs))
    data = "".join(json.dumps({"text": t}) + "\n" for t in docs).encode()
    (d / "docs.jsonl").write_bytes(data)
    (d / "docs.jsonl.gz").write_bytes(gzip.compress(data, 1))
    (d / "docs.txt").write_bytes(b"\x00SEP\x00".join(t.encode() for t in docs))
    for i in range(3):
        (d / f"one{i}.txt").write_text(docs[i * 50] * (i + 1))
    return d


@pytest.mark.parametrize("threads", ["1", "2", "8"])
def test_batch_and_files_equal_single_encoding(thread_workdir, threads):
    path = tokenizer_path("llama2.json")
    env = {**os.environ, "MORVIK_NUM_THREADS": threads}
    r = subprocess.run([sys.executable, "-c", THREAD_CHECK, str(path), str(thread_workdir)], env=env,
                       capture_output=True, text=True, timeout=600)
    assert r.returncode == 0 and r.stdout.strip() == "ok", r.stderr[-3000:]


def test_single_document_encode_fails_while_a_batch_runs():
    import threading
    tok = morvik_rs.SentencePieceTokenizer.from_hf(tokenizer_path("llama2.json"))
    docs = corpus_texts("en")[:2000] * 2
    errors = []
    done = threading.Event()

    def batch():
        tok.encode_batch(docs)
        done.set()

    t = threading.Thread(target=batch)
    t.start()
    while not done.is_set():
        try:
            tok.encode("hello")
        except RuntimeError as e:
            errors.append(str(e))
    t.join()
    assert set(errors) <= {"Already borrowed"}
    assert np.asarray(tok.encode("hello")).size > 0
