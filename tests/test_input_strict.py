"""encode_files refuses what it cannot read exactly: JSON Lines lines that are
not valid JSON (a second object on the line included), and compressed files
with bytes after their last member or frame."""
from __future__ import annotations

import numpy as np
import pytest

import morvik_rs
from _train_util import gzip_compress, zstd_compress
from test_train import BAD_LINES, GOOD, compressed


@pytest.fixture
def tok(small_ranks):
    return morvik_rs.BPETokenizer.from_tiktoken(small_ranks)


def rows(result):
    return [np.asarray(r).tolist() for r in result]


@pytest.mark.parametrize("line, reason", BAD_LINES)
@pytest.mark.parametrize("name", ["d.jsonl", "d.jsonl.gz", "d.jsonl.zst"])
def test_bad_json_line_fails_encode_files(tok, tmp_path, name, line, reason):
    p = tmp_path / name
    p.write_bytes(compressed(name, GOOD + b"  \r\n" + line + b"\n" + GOOD))
    with pytest.raises(ValueError) as e:
        tok.encode_files(morvik_rs.JsonlFileSource([p]))
    assert str(e.value) == f"{p}: line 3: {reason}"


@pytest.mark.parametrize("name", ["d.jsonl", "d.jsonl.gz", "d.jsonl.zst"])
def test_repeated_key_takes_the_last_value(tok, tmp_path, name):
    p = tmp_path / name
    p.write_bytes(compressed(name, b'{"text": "the", "id": 1, "text": "thing"}\n{"text": 1, "text": "he"}\n'))
    assert rows(tok.encode_files(p)) == [tok.encode("thing").tolist(), tok.encode("he").tolist()]


@pytest.mark.parametrize("name, data, reason", [
    ("a.txt.gz", gzip_compress(b"hello") + b"garbage!", "trailing garbage after the last gzip member"),
    ("a.txt.gz", gzip_compress(b"hello") + b"\x1f", "trailing garbage after the last gzip member"),
    ("a.txt.gz", gzip_compress(b"hello") + b"\0\0x", "trailing garbage after the last gzip member"),
    ("a.txt.gz", gzip_compress(b"hello") + b"\x1f\x8b\x08", None),
    ("a.txt.zst", zstd_compress(b"hello") + b"garbage!", None),
    ("a.txt.zst", zstd_compress(b"hello") + b"ga", None),
    ("a.txt.zst", zstd_compress(b"hello" * 1000)[:-3], "incomplete frame"),
])
def test_bytes_after_the_last_member_fail(tok, tmp_path, name, data, reason):
    p = tmp_path / name
    p.write_bytes(data)
    with pytest.raises(OSError) as e:
        tok.encode_files(p)
    assert str(e.value).startswith(f"{p}: ")
    if reason:
        assert str(e.value).endswith(reason)


@pytest.mark.parametrize("data", [
    gzip_compress(b"hel") + gzip_compress(b"lo"),
    gzip_compress(b"hello") + b"\0" * 100,
    gzip_compress(b"hel") + b"\0\0" + gzip_compress(b"lo") + b"\0",
])
def test_gzip_members_and_zero_padding(tok, tmp_path, data):
    p = tmp_path / "a.txt.gz"
    p.write_bytes(data)
    assert rows(tok.encode_files(p)) == [tok.encode("hello").tolist()]


def test_zstd_frames_one_after_another(tok, tmp_path):
    p = tmp_path / "a.txt.zst"
    p.write_bytes(zstd_compress(b"hel") + zstd_compress(b"lo"))
    assert rows(tok.encode_files(p)) == [tok.encode("hello").tolist()]
