"""A file that another process truncates while encode_files reads it ends
the call normally or with OSError naming the file, never with SIGBUS."""
from __future__ import annotations

import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

SCRIPT = textwrap.dedent(
    r'''
    import os, sys, threading, time
    import morvik_rs

    ranks, path, separator = sys.argv[1], sys.argv[2], sys.argv[3]
    tok = morvik_rs.BPETokenizer.from_tiktoken(ranks)
    line = b"".join(b"w%xq " % i for i in range(2000)) + b"\n"
    with open(path, "wb") as f:
        for _ in range(8000):  # about 90 MB
            f.write(line)
    source = morvik_rs.TextFileSource([path], separator=b"\n") if separator == "yes" else path

    def shrink():
        time.sleep(0.05)
        os.truncate(path, 4096)

    threading.Thread(target=shrink).start()
    try:
        tok.encode_files(source)
        print("returned")
    except OSError as e:
        print("OSError", e)
    '''
)


@pytest.mark.parametrize("separator", ["no", "yes"], ids=["one document", "separated"])
def test_file_truncated_during_encode_files(small_ranks, tmp_path: Path, separator):
    path = tmp_path / "shrinks.txt"
    proc = subprocess.run(
        [sys.executable, "-c", SCRIPT, str(small_ranks), str(path), separator],
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert proc.returncode == 0, f"child ended with {proc.returncode}: {proc.stderr[-2000:]}"
    out = proc.stdout.strip()
    assert out == "returned" or out == f"OSError {path}: the file was truncated while it was being read", out
