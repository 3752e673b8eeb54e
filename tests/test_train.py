"""train_bpe and pretokenized_counts: the merge rules, the checks and their
order, the printed lines, every input form, and bad input."""
from __future__ import annotations

import json
import os
import re
import subprocess
import sys
import textwrap

import pytest

import morvik_rs
import _paths
from _train_util import gzip_compress, reference_merges, require, zstd_compress

EOT = b"<|endoftext|>"


def train(data, vocab_size=1000, special=(), tie="huggingface", **kw):
    return morvik_rs.train_bpe(data, vocab_size, list(special), tie, **kw)


def merges(data, vocab_size=1000, tie="huggingface", **kw):
    return train(data, vocab_size, tie=tie, **kw)[1]


# ---------------------------------------------------------------- merge rules

def test_abc_merges_and_printed_lines(capfd):
    vocab, ms = train(b"abc")
    out, err = capfd.readouterr()
    assert out == "1 unique words\nStarting merges\n"
    lines = err.splitlines()
    assert re.fullmatch(r"Using \d+ threads for pretokenization", lines[0])
    assert re.fullmatch(r"Pretokenization took \d+(\.\d+)?(s|ms|µs|ns)", lines[1])
    assert ms == [(b"a", b"b"), (b"ab", b"c"), (b"b", b"c")]
    assert len(vocab) == 259 and list(vocab) == list(range(259))
    assert [vocab[i] for i in range(256)] == [bytes([i]) for i in range(256)]
    assert [vocab[256], vocab[257], vocab[258]] == [b"ab", b"abc", b"bc"]


@pytest.mark.parametrize("tie", ["huggingface", "raw_token_ids", "assembled_bytes"])
def test_abc_is_the_same_in_every_mode(tie):
    assert merges(b"abc", tie=tie) == [(b"a", b"b"), (b"ab", b"c"), (b"b", b"c")]


# Equal counts decided by each mode's key. Documents are separated so that
# each holds exactly the pretokens named.
TIE_CASES = [
    # (a, b) and (b, c) once each: both id orders put (a, b) first.
    (b"ab" + EOT + b"bc", {"huggingface": (b"a", b"b"), "raw_token_ids": (b"a", b"b"), "assembled_bytes": (b"a", b"b")}),
    # "!" is first in the byte-level alphabet, the space is not: only the
    # alphabet order prefers (!, !).
    (b"!!" + EOT + b"  ", {"huggingface": (b"!", b"!"), "raw_token_ids": (b" ", b" "), "assembled_bytes": (b" ", b" ")}),
]


@pytest.mark.parametrize("data, first", TIE_CASES)
@pytest.mark.parametrize("tie", ["huggingface", "raw_token_ids", "assembled_bytes"])
def test_first_merge_among_equal_counts(data, first, tie):
    assert merges(data, 257, tie=tie) == [first[tie]]


def test_assembled_bytes_compares_members_not_ids():
    # After (a, b), the candidates (ab, c) and (b, a) both have count 2. By
    # bytes "ab" < "b"; by id (and alphabet rank) b < ab.
    data = EOT.join([b"ab"] * 3 + [b"abc"] * 2 + [b"ba"] * 2)
    assert merges(data, 258, tie="assembled_bytes")[1] == (b"ab", b"c")
    assert merges(data, 258, tie="raw_token_ids")[1] == (b"b", b"a")
    assert merges(data, 258, tie="huggingface")[1] == (b"b", b"a")


@pytest.mark.parametrize("data, want", [
    # a a a a -> X X; (X, a) gets a delta of zero and is still merged.
    (b"aaaa", [(b"a", b"a"), (b"aa", b"aa"), (b"aa", b"a"), (b"a", b"a")]),
    # a a a -> X a; (a, a) comes back with a negative count and is learned twice.
    (b"aaa", [(b"a", b"a"), (b"aa", b"a"), (b"a", b"a")]),
])
def test_overlapping_pairs(data, want):
    vocab, ms = train(data)
    assert ms == want
    assert len(vocab) == 256 + len(want)
    assert [vocab[256 + i] for i in range(len(want))] == [a + b for a, b in want]


@pytest.mark.parametrize("vocab_size, special, n_merges", [
    (0, [], 0),
    (256, [], 0),
    (258, ["<a>", "<b>"], 0),
    (200, ["<a>", "<b>"], 0),
    (259, ["<a>", "<b>"], 1),
])
def test_vocab_bounds(vocab_size, special, n_merges):
    vocab, ms = train(b"abc abc", vocab_size, special)
    assert len(ms) == n_merges
    assert len(vocab) == 256 + len(special) + n_merges
    assert [vocab[256 + i] for i in range(len(special))] == [s.encode() for s in special]


def test_special_tokens_only_occupy_ids():
    special = ["a", "hi", "hi", "é€"]
    vocab, ms = train(b"hi hi hi x", 270, special)
    assert [vocab[256 + i] for i in range(4)] == [b"a", b"hi", b"hi", "é€".encode()]
    assert vocab[ord("a")] == vocab[256] == b"a"
    # The text of a special token in the corpus is counted like any text.
    assert ms[0] == (b"h", b"i")
    assert all(vocab[256 + 4 + i] == a + b for i, (a, b) in enumerate(ms))


def test_default_separator_is_a_document_boundary():
    data = (b"hello" + EOT) * 50 + b"hello"
    vocab, _ = train(data, 2000)
    assert not any(b"<|" in v or b"|>" in v for k, v in vocab.items() if k >= 256)
    assert train(data, 2000) == train(data, 2000, separator=EOT) == train(data, 2000, separator=None)
    # An empty separator makes the whole buffer one document.
    vocab, _ = train(data, 2000, separator=b"")
    assert any(v == b"endoftext" for v in vocab.values())
    # Another separator.
    assert train(b"ab##ab##ab", separator=b"##") == train(EOT.join([b"ab"] * 3))


@pytest.mark.parametrize("data", [b"", EOT, EOT * 3])
def test_empty_corpus(data, capfd):
    vocab, ms = train(data, 1000, ["<x>"])
    assert ms == [] and len(vocab) == 257
    assert capfd.readouterr().out == "0 unique words\nStarting merges\n"


# ---------------------------------------------------------------- the checks

def internal_error_type():
    with pytest.raises(BaseException) as e:
        train(b"", 2**32 + 1)
    return type(e.value)


def test_vocab_size_bound_and_check_order():
    vocab, ms = train(b"", 2**32)  # the bound itself is accepted
    assert ms == []
    err = internal_error_type()
    assert not issubclass(err, Exception)
    with pytest.raises(err, match=r"^vocab_size must be less than 2\^32$"):
        train(bytearray(), 2**32 + 1, tie="nope")  # before tie_breaking and in_data
    with pytest.raises(ValueError) as e:
        train(bytearray(), 10, tie="Huggingface")  # before in_data
    assert str(e.value) == ("tie_breaking must be 'huggingface', 'raw_token_ids', or 'assembled_bytes', "
                            'got "Huggingface"')
    with pytest.raises(ValueError, match=r'got "a\\"b\\n"$'):
        train(b"", 10, tie='a"b\n')


@pytest.mark.parametrize("call, prefix", [
    (lambda: morvik_rs.train_bpe(b"", "10", []), "argument 'vocab_size': "),
    (lambda: morvik_rs.train_bpe(b"", 1.5, []), "argument 'vocab_size': "),
    (lambda: morvik_rs.train_bpe(b"", 10, "ab"), "argument 'special_tokens': "),
    (lambda: morvik_rs.train_bpe(b"", 10, [b"x"]), "argument 'special_tokens': "),
    (lambda: morvik_rs.train_bpe(b"", 10, 5), "argument 'special_tokens': "),
    (lambda: morvik_rs.train_bpe(b"", 10, [], 1), "argument 'tie_breaking': "),
    (lambda: morvik_rs.train_bpe(b"", 10, [], "huggingface", "x"), "argument 'separator': "),
    (lambda: morvik_rs.train_bpe(b"", 10, [], separator=bytearray(b"x")), "argument 'separator': "),
    # The first bad argument in parameter order is the one reported.
    (lambda: morvik_rs.train_bpe(None, "x", "y", 1, 2), "argument 'vocab_size': "),
    (lambda: morvik_rs.train_bpe(b"", 2**40, [], 5), "argument 'tie_breaking': "),
])
def test_argument_conversion_errors(call, prefix):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value).startswith(prefix)


def test_negative_vocab_size_is_overflow():
    with pytest.raises(OverflowError):
        morvik_rs.train_bpe(b"", -1, [])


@pytest.mark.parametrize("value", [bytearray(b"abc"), [b"abc"], None, 5, memoryview(b"abc")])
def test_in_data_of_another_type(value):
    with pytest.raises(TypeError, match="^in_data must be bytes, a path, or a FileSource$"):
        train(value)


def test_keywords_and_index_objects():
    class Ten:
        def __index__(self):
            return 258

    got = morvik_rs.train_bpe(in_data=b"abc", vocab_size=Ten(), special_tokens=(), tie_breaking="raw_token_ids",
                              separator=None)
    assert got[1] == [(b"a", b"b"), (b"ab", b"c")]


@pytest.mark.parametrize("name, error", [
    ("missing.parquet", RuntimeError),
    ("dir.x/a.tar.parquet", RuntimeError),
    ("missing.PARQUET", OSError),
    (".parquet", OSError),
    ("missing.parquet.txt", OSError),
])
def test_parquet_paths(tmp_path, name, error):
    with pytest.raises(error) as e:
        train(str(tmp_path / name))
    if error is RuntimeError:
        assert str(e.value) == "The 'parquet' feature is not enabled in this build, cannot read parquet files"
    else:
        assert str(e.value).startswith("Failed to open file ")


def test_missing_file(tmp_path):
    p = tmp_path / "missing.txt"
    with pytest.raises(OSError) as e:
        train(p)
    assert str(e.value) == f'Failed to open file "{p}": No such file or directory (os error 2)'


def test_str_is_a_path_and_bytes_are_text(tmp_path):
    p = tmp_path / "corpus.txt"
    p.write_bytes(b"hello hello hello world")
    assert train(str(p)) == train(p) == train(b"hello hello hello world")
    assert train(str(p).encode()) == train(str(p).encode())  # the name itself, as text
    assert train(str(p).encode())[1] != train(p)[1]


def test_file_source_ignores_separator(tmp_path):
    p = tmp_path / "a.txt"
    p.write_bytes(b"ab##cd##ab##ab")
    src = morvik_rs.TextFileSource([p], separator=b"##")
    assert train(src, separator=b"x") == train(src, separator=b"##") == train(src)
    assert train(src) == train(b"ab##cd##ab##ab", separator=b"##")


def test_file_source_progress_lines(tmp_path, capfd):
    a, b = tmp_path / "a.txt", tmp_path / "b.jsonl.gz"
    a.write_bytes(b"x y")
    b.write_bytes(gzip_compress(b'{"text": "z"}\n'))
    train(morvik_rs.TextFileSource([a], separator=b"##"))
    err = capfd.readouterr().err.splitlines()
    assert err[0] == "FileSource: processing 1 files across %d threads" % int(re.search(r"(\d+) threads", err[0])[1])
    assert err[1] == f'Processing "{a}" (Text {{ separator: Some([35, 35]) }}, None)'
    train(morvik_rs.JsonlFileSource([b]))
    err = capfd.readouterr().err.splitlines()
    assert err[1] == f'Processing "{b}" (Jsonl {{ field: "text" }}, Gzip)'
    train(morvik_rs.TextFileSource([]))
    assert capfd.readouterr().err.startswith("FileSource: processing 0 files across ")


# ---------------------------------------------------------------- counts

def test_pretokenized_counts_examples():
    text = b"Hello<|endoftext|>Hello"
    assert morvik_rs.pretokenized_counts(text) == [(b"Hello", 2)]
    assert sorted(morvik_rs.pretokenized_counts(text, b"")) == [(b"<|", 1), (b"Hello", 2), (b"endoftext", 1), (b"|>", 1)]
    assert morvik_rs.pretokenized_counts(b"") == []
    assert morvik_rs.pretokenized_counts(b"abc", None) == morvik_rs.pretokenized_counts(text=b"abc", separator=EOT)


@pytest.mark.parametrize("args, name", [((b"x", "x"), "separator"), (("x",), "text"), ((bytearray(b"x"),), "text")])
def test_pretokenized_counts_argument_errors(args, name):
    with pytest.raises(TypeError, match=f"^argument '{name}': "):
        morvik_rs.pretokenized_counts(*args)


def test_pretokenized_counts_match_the_pretokenizer():
    docs = [b"Hello world, it's 2024!", b"", b"  spaces   and\ttabs\n\n", "héllo wörld 日本語 🙂".encode(), b"#a#"]
    want: dict[bytes, int] = {}
    for d in docs:
        for p in morvik_rs.pretokenizer(d):
            want[p] = want.get(p, 0) + 1
    got = morvik_rs.pretokenized_counts(b"##".join(docs), b"##")
    assert dict(got) == want and len(got) == len(want)
    # Runs of a self-overlapping separator are cut left to right, as bytes.split does.
    text = b"ab###c####d#" * 3000 + b"##"
    want = {}
    for d in text.split(b"##"):
        for p in morvik_rs.pretokenizer(d):
            want[p] = want.get(p, 0) + 1
    assert dict(morvik_rs.pretokenized_counts(text, b"##")) == want


GPT2 = r"""'(?:[sdmt]|ll|ve|re)| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+"""


@pytest.mark.parametrize("name", ["en", "multi", "code"])
def test_pretokenized_counts_equal_regex_on_real_text(name):
    # Real text brings long pieces (CJK runs, indentation, rules of dashes)
    # beside the short ones, and many distinct keys.
    try:
        import regex
    except ImportError:
        regex = None
    require(regex is not None, "the regex package is not installed")
    data = corpus_bytes(name, 1_500_000)
    want: dict[bytes, int] = {}
    for doc in data.split(EOT):
        for piece in regex.findall(GPT2, doc.decode()):
            b = piece.encode()
            want[b] = want.get(b, 0) + 1
    got = morvik_rs.pretokenized_counts(data)
    assert len(got) == len(want)
    assert dict(got) == want


# ---------------------------------------------------------------- the reference

def corpus_bytes(name: str, limit: int) -> bytes:
    p = _paths.corpus_file(f"{name}.txt")
    require(p is not None, f"corpus {name} not available (shared/tools/make-corpus builds it)")
    with open(p, "rb") as f:
        data = f.read(limit)
    # Whole documents only, valid UTF-8, as the reference sees them.
    data = data[: data.rfind(EOT)] if EOT in data else data
    return data.decode("utf-8", "ignore").encode()


@pytest.mark.parametrize("name, limit, vocab_size", [
    ("en", 4_000_000, 1_000),
    ("en", 3_000_000, 32_000),
    ("multi", 3_000_000, 32_000),
    ("code", 2_000_000, 32_000),
])
def test_huggingface_mode_equals_reference_trainer(name, limit, vocab_size):
    data = corpus_bytes(name, limit)
    ref = reference_merges([d.decode() for d in data.split(EOT)], vocab_size)
    ours = merges(data, vocab_size)
    assert len(ours) == vocab_size - 256
    # The reference stops where counts reach zero; ours goes on.
    assert len(ref) > 500
    assert ours[: len(ref)] == ref


# Same text through every input form, in a fresh process per thread count.
SOURCES_SCRIPT = textwrap.dedent("""
    import hashlib, json, sys, morvik_rs
    d = sys.argv[1]
    T = morvik_rs.TextFileSource
    J = morvik_rs.JsonlFileSource
    data = open(d + "/all.txt", "rb").read()
    forms = {
        "bytes": data,
        "file": d + "/all.txt",
        "txt": T([d + "/a.txt", d + "/b.txt"], separator=b"<|endoftext|>"),
        "gz": T([d + "/a.txt.gz", d + "/b.txt"], separator=b"<|endoftext|>"),
        "zst": T([d + "/a.txt.zst", d + "/b.txt.zst"], separator=b"<|endoftext|>"),
        "jsonl": J([d + "/a.jsonl", d + "/b.jsonl"]),
        "jsonl.gz": J([d + "/a.jsonl.gz", d + "/b.jsonl"]),
        "jsonl.zst": J([d + "/a.jsonl.zst", d + "/b.jsonl.zst"]),
    }
    out = {"counts": sorted(morvik_rs.pretokenized_counts(data))}
    # Separators that overlap themselves must not be cut differently per thread count.
    out["overlapping"] = sorted(morvik_rs.pretokenized_counts(b"ab###c####d#" * 20000 + b"##", b"##"))
    for k, v in forms.items():
        vocab, merges = morvik_rs.train_bpe(v, 1500, ["<s>"])
        out[k] = hashlib.sha256(repr((sorted(vocab.items()), merges)).encode()).hexdigest()
    try:
        morvik_rs.train_bpe(J([d + "/bad.jsonl"]), 300, [])
        out["bad"] = "no error"
    except OSError as e:
        out["bad"] = str(e)
    for k in ("counts", "overlapping"):
        out[k] = hashlib.sha256(repr(out[k]).encode()).hexdigest()
    print(json.dumps(out))
""")


@pytest.fixture(scope="module")
def source_dir(tmp_path_factory):
    data = corpus_bytes("en", 1_500_000)
    docs = data.split(EOT)
    half = len(docs) // 2
    d = tmp_path_factory.mktemp("sources")
    (d / "all.txt").write_bytes(data)
    for name, part in (("a", docs[:half]), ("b", docs[half:])):
        text = EOT.join(part)
        lines = "".join(json.dumps({"text": t.decode()}) + "\n" for t in part).encode()
        for suffix, raw in ((".txt", text), (".jsonl", lines)):
            (d / (name + suffix)).write_bytes(raw)
            (d / (name + suffix + ".gz")).write_bytes(gzip_compress(raw))
            (d / (name + suffix + ".zst")).write_bytes(zstd_compress(raw))
    # A bad line far into a file that is counted in several ranges.
    good = b'{"text": "some words here"}\n'
    (d / "bad.jsonl").write_bytes(good * 3999 + b'{"text": "x"} {"text": "y"}\n' + good * 3000)
    return d


@pytest.fixture(scope="module")
def per_thread_results(source_dir):
    results = {}
    for threads in ("1", "2", "8"):
        env = {**os.environ, "MORVIK_NUM_THREADS": threads}
        r = subprocess.run([sys.executable, "-c", SOURCES_SCRIPT, str(source_dir)], env=env,
                           capture_output=True, text=True, timeout=600)
        assert r.returncode == 0, r.stderr[-3000:]
        results[threads] = json.loads(r.stdout.strip().splitlines()[-1])
    return results


def test_same_result_for_every_thread_count(per_thread_results):
    assert per_thread_results["1"] == per_thread_results["2"] == per_thread_results["8"]


def test_same_result_for_every_input_form(per_thread_results):
    r = dict(per_thread_results["2"])
    r.pop("counts")
    r.pop("overlapping")
    assert r.pop("bad").endswith("bad.jsonl: line 4000: not valid JSON")
    assert len(set(r.values())) == 1, r


# ---------------------------------------------------------------- bad sources

GOOD = b'{"text": "hello there"}\n'

BAD_LINES = [
    (b'{"text": "a", }', "not valid JSON"),
    (b'{"text": "a", "x": }', "not valid JSON"),
    (b'{"text": "a" "x": 1}', "not valid JSON"),
    (b'{"text": "a", "x": [1, 2}', "not valid JSON"),
    (b'{"text": "a", "n": tru}', "not valid JSON"),
    (b'{"text": "a"}{"text": "b"}', "not valid JSON"),
    (b'{"text": "a"} x', "not valid JSON"),
    (b'{"text": "\xff"}', "not valid JSON"),
    (b'["text"]', "not a JSON object"),
    (b'{"other": "a"}', 'no field "text"'),
    (b'{"text": 5}', 'field "text" is not a string'),
    (b'{"text": "a", "text": null}', 'field "text" is not a string'),
]


def compressed(name: str, raw: bytes) -> bytes:
    if name.endswith(".gz"):
        return gzip_compress(raw)
    if name.endswith(".zst"):
        return zstd_compress(raw)
    return raw


@pytest.mark.parametrize("line, reason", BAD_LINES)
@pytest.mark.parametrize("name", ["d.jsonl", "d.jsonl.gz", "d.jsonl.zst"])
def test_bad_json_line_fails_training(tmp_path, name, line, reason):
    p = tmp_path / name
    p.write_bytes(compressed(name, GOOD + b"  \r\n" + line + b"\n" + GOOD))
    with pytest.raises(OSError) as e:
        train(morvik_rs.JsonlFileSource([p]))
    assert str(e.value) == f"FileSource processing failed: {p}: line 3: {reason}"


@pytest.mark.parametrize("name", ["d.jsonl", "d.jsonl.gz", "d.jsonl.zst"])
def test_repeated_key_takes_the_last_value(tmp_path, name):
    p = tmp_path / name
    p.write_bytes(compressed(name, b'{"text": "first", "text": "second"}\n\n   \n{"x": 1, "text": "z"}'))
    vocab, ms = train(morvik_rs.JsonlFileSource([p]))
    assert train(b"second<|endoftext|>z") == (vocab, ms)


DAMAGED = [
    ("a.txt.gz", lambda raw: gzip_compress(raw) + b"garbage!", "trailing garbage after the last gzip member"),
    ("a.txt.gz", lambda raw: gzip_compress(raw)[:-9], None),
    ("a.txt.zst", lambda raw: zstd_compress(raw) + b"garbage!", None),
    ("a.txt.zst", lambda raw: zstd_compress(raw)[:-5], "incomplete frame"),
]


@pytest.mark.parametrize("name, damage, reason", DAMAGED)
@pytest.mark.parametrize("separator", [b"\n", None])
def test_damaged_compressed_file_fails(tmp_path, name, damage, reason, separator):
    raw = b"line one\nline two\n" * 5000
    p = tmp_path / name
    p.write_bytes(damage(raw))
    with pytest.raises(OSError) as e:
        train(morvik_rs.TextFileSource([p], separator=separator))
    assert str(e.value).startswith(f"FileSource processing failed: {p}: ")
    if reason:
        assert str(e.value).endswith(reason)


def test_padding_zeros_after_gzip_member_are_fine(tmp_path):
    p = tmp_path / "a.txt.gz"
    p.write_bytes(gzip_compress(b"hello world") + b"\0" * 10 + gzip_compress(b" again"))
    assert train(morvik_rs.TextFileSource([p])) == train(b"hello world again")


def test_missing_file_in_source(tmp_path):
    good = tmp_path / "a.txt"
    good.write_bytes(b"abc")
    missing = tmp_path / "missing.txt.gz"
    with pytest.raises(OSError) as e:
        train(morvik_rs.TextFileSource([good, missing]))
    assert str(e.value) == f"FileSource processing failed: {missing}: No such file or directory (os error 2)"


def test_progress_bar_on_a_terminal():
    pty = pytest.importorskip("pty")
    master, slave = pty.openpty()
    code = "import morvik_rs; morvik_rs.train_bpe(b'abc', 1000, [])"
    p = subprocess.Popen([sys.executable, "-c", code], stderr=slave, stdout=subprocess.DEVNULL)
    os.close(slave)
    chunks = []
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:
            break
        if not chunk:
            break
        chunks.append(chunk)
    p.wait(timeout=60)
    os.close(master)
    text = b"".join(chunks).decode()
    assert p.returncode == 0
    # The last drawing shows where training stopped, then the line ends.
    last = text.replace("\r\n", "\n").split("\r")[-1]
    assert re.search(r"\[\d\d:\d\d:\d\d\] \[[=> ]+\] 259/1000 \(\d+s\)\n", last), repr(text)


def test_no_progress_bar_when_redirected(capfd):
    train(b"abc")
    assert "\r" not in capfd.readouterr().err
