"""The `morvik` command and token shards: rows equal encode_files, bounded groups, failures, terminal output."""
import gzip
import json
import os
import pty
import select
import shutil
import subprocess
import sys
import time

import awkward as ak
import numpy as np
import pytest

import _paths
import morvik_rs
import sp_fixtures as spf
from morvik_rs import cli

IN_CI = os.environ.get("CI") == "true"


def need_tokenizer(name):
    p = _paths.tokenizer_file(name)
    if p is None:
        pytest.skip(f"{name} not available")
    return p


def need_corpus(name):
    p = _paths.corpus_file(name)
    if p is None:
        pytest.skip(f"corpus {name} not available (shared/tools/make-corpus builds it)")
    return p


def write_zstd(path, data):
    if shutil.which("zstd") is None:
        if IN_CI:
            pytest.fail("the zstd command is needed (scripts/bootstrap installs it)")
        pytest.skip("zstd command not available")
    raw = path.with_suffix("")
    raw.write_bytes(data)
    subprocess.run(["zstd", "-q", "-f", "--rm", str(raw), "-o", str(path)], check=True)
    return path


def assert_shard_equals(prefix, want):
    ids, offsets = morvik_rs.load_shards(prefix, as_awkward=False)
    assert isinstance(ids, np.memmap) and isinstance(offsets, np.memmap)
    assert offsets.dtype == np.int64 and offsets[0] == 0
    assert np.diff(offsets).tolist() == ak.to_list(ak.num(want))
    assert np.array_equal(ids, ak.to_numpy(ak.flatten(want)))


def run_encode(tokenizer, inputs, prefix, *extra):
    args = ["encode", str(tokenizer), *map(str, inputs), "-o", str(prefix), *extra]
    assert cli.main(args) == 0


@pytest.mark.parametrize("vocab, corpus, flags, make_source", [
    ("r50k_base.tiktoken", "en.txt", ["--separator", "<|endoftext|>"],
     lambda p: morvik_rs.TextFileSource([p], separator=b"<|endoftext|>")),
    ("r50k_base.tiktoken", "code.txt", [], lambda p: p),  # one document, split at safe points
    ("r50k_base.tiktoken", "multi.jsonl", [], lambda p: p),
    ("cl100k_base.tiktoken", "en.jsonl", ["--field", "text"], lambda p: morvik_rs.JsonlFileSource([p])),
    ("qwen3.json", "multi.txt", ["--separator", "<|endoftext|>"],
     lambda p: morvik_rs.TextFileSource([p], separator=b"<|endoftext|>")),
    # SentencePiece-style: the file that is one document is encoded whole.
    ("llama2.json", "en.txt", ["--separator", "<|endoftext|>"],
     lambda p: morvik_rs.TextFileSource([p], separator=b"<|endoftext|>")),
    ("llama2.json", "code.txt", [], lambda p: p),
    ("llama2.json", "multi.jsonl", [], lambda p: p),
    ("gemini.json", "multi.txt", ["--separator", "<|endoftext|>"],
     lambda p: morvik_rs.TextFileSource([p], separator=b"<|endoftext|>")),
])
def test_shards_equal_encode_files_on_the_corpora(tmp_path, vocab, corpus, flags, make_source):
    tok_path = need_tokenizer(vocab)
    path = need_corpus(corpus)
    tok = cli.load_tokenizer(str(tok_path))
    # Small groups: hundreds of group boundaries inside each corpus.
    run_encode(tok_path, [path], tmp_path / "s", "--group-size", "300K", *flags)
    assert_shard_equals(tmp_path / "s", tok.encode_files(make_source(str(path))))
    ids = np.load(tmp_path / "s.ids.npy", mmap_mode="r")
    assert ids.dtype == (np.uint16 if tok.vocab_size <= 65536 else np.uint32)


DOCS = ["the thing", "", "héllo wörld 🙂", "line one\nline two\r\n", "ab " * 700, "<|endoftext|> after", "日本語",
        "x" * 2000]


def jsonl_bytes(docs):
    return "".join(json.dumps({"text": d, "n": i}) + ("\n\n" if i == 2 else "\n") for i, d in enumerate(docs)).encode()


# (file names with contents, flags, the encode_files source): small fixtures
# whose documents are longer than the groups, separators that overlap
# themselves, files without a final newline, empty files, several files.
FIXTURES = {
    "jsonl": ({"a.jsonl": jsonl_bytes(DOCS), "b.jsonl": jsonl_bytes(DOCS[::-1]).rstrip(b"\n")}, [],
              lambda ps: ps),
    "jsonl-gz-zst": ({"a.jsonl.gz": gzip.compress(jsonl_bytes(DOCS)), "b.jsonl.zst": jsonl_bytes(DOCS[:3])}, [],
                     lambda ps: ps),
    "separator": ({"a.txt": "##".join(DOCS).encode(), "b.txt": b"###a####b##", "c.txt": b""},
                  ["--separator", "##"], lambda ps: morvik_rs.TextFileSource(ps, separator=b"##")),
    "newline-escape": ({"a.txt": "\n".join(DOCS).encode()}, ["--separator", "\\n"],
                       lambda ps: morvik_rs.TextFileSource(ps, separator=b"\n")),
    "empty-separator": ({"a.txt": " ".join(DOCS).encode(), "b.txt": b"", "c.txt": b"z"}, ["--separator", ""],
                        lambda ps: morvik_rs.TextFileSource(ps, separator=b"")),
    "one-doc-per-file": ({"a.txt": " ".join(DOCS).encode(), "b.txt": b"", "c.txt.gz": gzip.compress(b"x" * 3000),
                          "d.txt": b"word " * 900}, [], lambda ps: ps),
}


@pytest.fixture(params=["bpe", "sentencepiece"])
def small_tokenizer(request, small_ranks, tmp_path):
    """A small tokenizer file of each class; "<|endoftext|>" is the last id of both."""
    if request.param == "bpe":
        return small_ranks
    doc = spf.small_doc()
    doc["added_tokens"] = [spf.added("<|endoftext|>", len(doc["model"]["vocab"]))]
    p = tmp_path / "small-sp.json"
    p.write_text(spf.dumps(doc), encoding="utf-8")
    return p


@pytest.mark.parametrize("group", ["1", "100", "4K", "64M"])
@pytest.mark.parametrize("fixture", sorted(FIXTURES))
def test_group_boundaries_never_change_the_rows(tmp_path, small_tokenizer, fixture, group):
    files, flags, make_source = FIXTURES[fixture]
    paths = []
    for name, data in files.items():
        p = tmp_path / name
        if name.endswith(".zst"):
            write_zstd(p, data)
        else:
            p.write_bytes(data)
        paths.append(str(p))
    tok = cli.load_tokenizer(str(small_tokenizer))
    run_encode(small_tokenizer, paths, tmp_path / "out", "--group-size", group, *flags)
    assert_shard_equals(tmp_path / "out", tok.encode_files(make_source(paths)))


def test_load_shards_forms(tmp_path, small_ranks):
    p = tmp_path / "a.txt"
    p.write_bytes(b"the thing##hello##")
    run_encode(small_ranks, [p], tmp_path / "s", "--separator", "##")
    rows = morvik_rs.load_shards(tmp_path / "s")
    assert isinstance(rows, ak.Array) and len(rows) == 2
    tok = morvik_rs.BPETokenizer.from_tiktoken(small_ranks)
    assert ak.to_list(rows) == [tok.encode("the thing").tolist(), tok.encode("hello").tolist()]
    np.save(tmp_path / "s.offsets.npy", np.array([0, 1], dtype=np.int64))
    with pytest.raises(ValueError, match="offsets do not match the ids"):
        morvik_rs.load_shards(tmp_path / "s")


def corrupt_jsonl(tmp_path):
    p = tmp_path / "bad.jsonl"
    head = jsonl_bytes(DOCS * 50)
    p.write_bytes(head + b'{"text": "unterminated\n' + jsonl_bytes(DOCS))
    line = head.count(b"\n") + 1
    return p, f"{p}: line {line}: not valid JSON", "good.jsonl", jsonl_bytes(DOCS * 100)


def truncated_gzip(tmp_path):
    p = tmp_path / "bad.txt.gz"
    p.write_bytes(gzip.compress(b"some text " * 10000)[:-20])
    return p, f"{p}: ", "good.txt", b"the thing " * 5000


def missing_file(tmp_path):
    p = tmp_path / "missing.txt"
    return p, f"{p}: No such file or directory (os error 2)", "good.txt", b"the thing " * 5000


@pytest.mark.parametrize("make_bad", [corrupt_jsonl, truncated_gzip, missing_file])
def test_failures_name_the_file_and_leave_no_output(tmp_path, small_ranks, make_bad, capsys):
    bad, message, good_name, good_bytes = make_bad(tmp_path)
    good = tmp_path / good_name
    good.write_bytes(good_bytes)
    out = tmp_path / "out" / "shard"
    out.parent.mkdir()
    # An earlier shard under the same prefix must survive a failed run intact.
    run_encode(small_ranks, [good], out)
    before = {p.name: p.read_bytes() for p in out.parent.iterdir()}
    capsys.readouterr()
    args = ["encode", str(small_ranks), str(good), str(bad), "-o", str(out), "--group-size", "1K"]
    assert cli.main(args) == 1
    err = capsys.readouterr().err
    assert err.startswith(f"morvik: error: {message}"), err
    assert {p.name: p.read_bytes() for p in out.parent.iterdir()} == before


@pytest.mark.parametrize("flags, make_source", [
    (["--separator", "##"], lambda ps: morvik_rs.TextFileSource(ps, separator=b"##")),
    ([], lambda ps: ps),  # one document per file
])
def test_invalid_utf8_is_refused_like_encode_files(tmp_path, small_tokenizer, flags, make_source, capsys):
    # A SentencePiece-style model takes UTF-8 only; byte-level BPE takes any bytes.
    good, bad = tmp_path / "good.txt", tmp_path / "bad.txt"
    good.write_bytes("##".join(DOCS).encode() * 20)
    bad.write_bytes("##".join(DOCS).encode() * 20 + b"##ok##caf\xe9 au lait##more")
    paths = [str(good), str(bad)]
    tok = cli.load_tokenizer(str(small_tokenizer))
    args = ["encode", str(small_tokenizer), *paths, "-o", str(tmp_path / "s"), "--group-size", "1K", *flags]
    if isinstance(tok, morvik_rs.BPETokenizer):
        assert cli.main(args) == 0
        assert_shard_equals(tmp_path / "s", tok.encode_files(make_source(paths)))
        return
    with pytest.raises(ValueError) as e:
        tok.encode_files(make_source(paths))
    assert str(e.value).startswith(f"{bad}: invalid UTF-8 in document: ")
    capsys.readouterr()
    assert cli.main(args) == 1
    assert capsys.readouterr().err == f"morvik: error: {e.value}\n"
    assert not list(tmp_path.glob("s.*")) and not list(tmp_path.glob(".s.*"))


def test_command_line_entry_points(tmp_path, small_ranks):
    p = tmp_path / "a.jsonl"
    p.write_bytes(jsonl_bytes(DOCS))
    exe = shutil.which("morvik", path=os.path.dirname(sys.executable))
    assert exe is not None, "the morvik console script is not installed beside the interpreter"
    for cmd in ([exe], [sys.executable, "-m", "morvik_rs"]):
        r = subprocess.run([*cmd, "encode", str(small_ranks), str(p), "-o", str(tmp_path / "s")],
                           capture_output=True, text=True)
        assert r.returncode == 0, r.stderr
        assert r.stderr == ""  # no progress bar without a terminal
        assert r.stdout.startswith(f"{len(DOCS)} documents, ") and " MB/s) -> " in r.stdout
        r = subprocess.run([*cmd, "encode", str(small_ranks), str(tmp_path / "nope.txt"), "-o", str(tmp_path / "t")],
                           capture_output=True, text=True)
        assert r.returncode == 1 and "nope.txt" in r.stderr
        assert not list(tmp_path.glob("t.*")) and not list(tmp_path.glob(".t.*"))


@pytest.mark.parametrize("argv, expect", [
    (["--help"], "encode"),
    (["encode", "--help"], "PREFIX.offsets.npy"),
    (["info", "--help"], "added tokens"),
    (["--version"], morvik_rs.__version__),
])
def test_help_texts(argv, expect, capsys):
    with pytest.raises(SystemExit) as e:
        cli.main(argv)
    assert e.value.code == 0
    assert expect in capsys.readouterr().out


def test_bad_arguments_exit_with_usage(capsys):
    for argv in (["encode", "t.json", "a.txt"], ["encode", "t", "a", "-o", "p", "--field", "f", "--separator", "s"],
                 ["encode", "t", "a", "-o", "p", "--threads", "0"], []):
        with pytest.raises(SystemExit) as e:
            cli.main(argv)
        assert e.value.code == 2


@pytest.mark.parametrize("kind, lines", [
    ("bpe", ["kind: BPETokenizer (tiktoken ranks)", "vocabulary size: 267", "merges: 10",
             "added tokens: 1\n       266  '<|endoftext|>'"]),
    ("sentencepiece", ["kind: SentencePieceTokenizer (tokenizer.json)", "vocabulary size: 277", "merges: 9",
                       "added tokens: 1\n       276  '<|endoftext|>'"]),
])
def test_info(small_ranks, tmp_path, capsys, kind, lines):
    path = small_ranks
    if kind == "sentencepiece":
        doc = spf.small_doc()
        doc["added_tokens"] = [spf.added("<|endoftext|>", len(doc["model"]["vocab"]))]
        path = tmp_path / "sp.json"
        path.write_text(spf.dumps(doc), encoding="utf-8")
    assert cli.main(["info", str(path)]) == 0
    out = capsys.readouterr().out
    for line in lines:
        assert line + "\n" in out


def test_progress_bar_on_a_terminal(tmp_path, small_ranks):
    p = tmp_path / "a.txt"
    p.write_bytes(b"the thing " * 200000)
    leader, follower = pty.openpty()
    proc = subprocess.Popen([sys.executable, "-m", "morvik_rs", "encode", str(small_ranks), str(p), "-o",
                             str(tmp_path / "s"), "--group-size", "64K"],
                            stdout=subprocess.PIPE, stderr=follower, text=True)
    os.close(follower)
    seen = b""
    while True:
        ready, _, _ = select.select([leader], [], [], 60)
        if not ready:
            break
        try:
            chunk = os.read(leader, 4096)
        except OSError:  # the terminal closed with the process
            break
        if not chunk:
            break
        seen += chunk
    out, _ = proc.communicate(timeout=60)
    os.close(leader)
    assert proc.returncode == 0
    bar = seen.decode("utf-8", "replace")
    assert "encode: 100%" in bar and "2.00M/2.00M" in bar and "B/s" in bar, bar
    assert out.startswith("1 document, ")


@pytest.mark.parametrize("delay", [0.0, 0.5])  # while the shard is set up; while groups stream
def test_terminated_run_removes_its_temporary_files(tmp_path, small_ranks, delay):
    p = tmp_path / "a.txt"
    p.write_bytes(b"the thing##" * 500000)
    out = tmp_path / "out"
    out.mkdir()
    proc = subprocess.Popen([sys.executable, "-m", "morvik_rs", "encode", str(small_ranks), str(p), "-o",
                             str(out / "s"), "--separator", "##", "--group-size", "64"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 60
    while not list(out.iterdir()) and time.monotonic() < deadline and proc.poll() is None:
        time.sleep(0.01)
    time.sleep(delay)
    assert proc.poll() is None, "the run ended before it could be stopped"
    proc.terminate()
    _, err = proc.communicate(timeout=60)
    assert proc.returncode == 130 and "interrupted" in err
    assert list(out.iterdir()) == []


@pytest.mark.parametrize("background", [True, False])
def test_writer_failure_reaches_the_caller_and_removes_the_files(tmp_path, background):
    from morvik_rs.shards import ShardWriter
    with pytest.raises(OverflowError, match="token id 300 does not fit uint8"):
        with ShardWriter(tmp_path / "s", np.uint8, background=background) as w:
            w.append(np.array([1, 2], dtype=np.uint32), np.array([2]))
            w.append(np.array([300], dtype=np.uint32), np.array([1]))
            w.append(np.array([3], dtype=np.uint32), np.array([1]))
            w.commit()
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("fmt, group", [("txt", 4096), ("jsonl", 4096), ("jsonl", 1 << 20)])
@pytest.mark.parametrize("fits", [True, False])
def test_narrowed_groups_hold_the_same_ids_or_refuse(tmp_path, fmt, group, fits):
    # cl100k: "hello world" is below 2**16, " interoperability" holds 95230.
    # One document per file, and many documents per group (in several
    # ranges at 1 MiB groups, the wide id in the last).
    tok = morvik_rs.BPETokenizer.from_tiktoken(need_tokenizer("cl100k_base.tiktoken"))
    tail = [] if fits else [" interoperability"]
    if fmt == "txt":
        p = tmp_path / "a.txt"
        p.write_text("hello world\n" * 5000 + "".join(tail), encoding="utf-8")
    else:
        p = tmp_path / "a.jsonl"
        p.write_bytes(jsonl_bytes(["hello world " * 20] * 2000 + tail))
    wide, narrow = [], []
    tok._encode_stream(str(p), lambda ids, counts, f, pos: wide.append(ids), group)
    if not fits:
        with pytest.raises(OverflowError, match="token id 95230 does not fit uint16"):
            tok._encode_stream(str(p), lambda ids, counts, f, pos: None, group, narrow=True)
        return
    tok._encode_stream(str(p), lambda ids, counts, f, pos: narrow.append(ids), group, narrow=True)
    assert all(a.dtype == np.uint16 for a in narrow)
    assert np.array_equal(np.concatenate(narrow), np.concatenate(wide))


@pytest.mark.parametrize("flags, special", [([], True), (["--plain-text"], False)])
def test_plain_text_encodes_special_token_text_as_text(tmp_path, small_tokenizer, flags, special):
    p = tmp_path / "a.jsonl"
    p.write_bytes(jsonl_bytes(["before <|endoftext|> after", "<|endoftext|>", "the <|endoftext|>"] * 50))
    run_encode(small_tokenizer, [p], tmp_path / "s", "--group-size", "100", *flags)
    tok = cli.load_tokenizer(str(small_tokenizer))
    want = tok.encode_files(str(p), special=special)
    assert_shard_equals(tmp_path / "s", want)
    eot = tok.vocab_size - 1
    assert (eot in ak.to_numpy(ak.flatten(want))) == special
