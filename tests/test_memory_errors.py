"""Running out of memory raises MemoryError at every entry point, and the
tokenizer keeps working afterwards.

Each case runs in a child interpreter whose address space is capped a little
above what it already uses, so that the call under test cannot get the memory
it needs. An allocation failure that escaped as a C++ exception would end the
child with "terminate called after throwing an instance of 'std::bad_alloc'";
one reported as the internal-error class would slip past `except Exception`.
"""
from __future__ import annotations

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from conftest import SMALL_MERGES, write_ranks

PRELUDE = r'''
import gc, json, resource, sys, zlib
import numpy as np
import morvik_rs

def vm_size():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmSize")

def under_limit(extra, fn):
    """Calls fn with the address space capped at its current size + extra
    bytes; returns the name of what it raised ("ok" when nothing)."""
    gc.collect()
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (vm_size() + extra, hard))
    outcome = "ok"
    try:
        fn()
    except BaseException as e:
        outcome = type(e).__name__
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    return outcome

def unseen_text(n_bytes):
    # Distinct words, so the pretoken cache keeps growing as well.
    words, size, i = [], 0, 0
    while size < n_bytes:
        w = " w%xq%x" % (i, i * 7919)
        words.append(w)
        size += len(w)
        i += 1
    return "".join(words)

ranks_path, work = sys.argv[1], sys.argv[2]
tok = morvik_rs.BPETokenizer.from_tiktoken(ranks_path)
probe = "hello the thing"
expected = tok.encode(probe).tolist()

def still_works():
    assert tok.encode(probe).tolist() == expected
    assert list(tok.encode_batch([probe, "the"])[0]) == expected
    assert tok.decode(expected) == probe.encode()
'''

# (name, setup, call, extra bytes of address space allowed)
CASES = [
    ("encode", "text = unseen_text(48 << 20)", "tok.encode(text)", 16 << 20),
    ("decode", "ids = np.full(12_000_000, expected[0], dtype=np.uint32)", "tok.decode(ids)", 8 << 20),
    (
        "encode_batch",
        "docs = [unseen_text(1 << 20) + ' %d' % k for k in range(40)]",
        "tok.encode_batch(docs)",
        16 << 20,
    ),
    (
        "encode_files gzip bomb",
        "import pathlib\n"
        "bomb = pathlib.Path(work) / 'bomb.txt.gz'\n"
        "c = zlib.compressobj(9, zlib.DEFLATED, 31)\n"
        "block = b' ' * (1 << 20)\n"
        "bomb.write_bytes(b''.join([c.compress(block) for _ in range(256)] + [c.flush()]))",
        "tok.encode_files(str(bomb))",
        32 << 20,
    ),
    ("from_tiktoken", "big = sys.argv[3]", "morvik_rs.BPETokenizer.from_tiktoken(big)", 1 << 20),
    ("load_hf_json", "doc = open(sys.argv[4], 'rb').read()", "morvik_rs.load_hf_json(doc)", 1 << 20),
    ("from_hf", "path = sys.argv[4]", "morvik_rs.BPETokenizer.from_hf(path)", 1 << 20),
]


def big_ranks(path: Path) -> Path:
    """256 single bytes, then every pair of two ASCII letters and every triple
    'a' + pair: tens of thousands of derivable merges."""
    letters = [bytes([c]) for c in range(ord("A"), ord("Z") + 1)] + [bytes([c]) for c in range(ord("a"), ord("z") + 1)]
    pairs = [a + b for a in letters for b in letters]
    triples = [b"a" + p for p in pairs if p != b"aa"]
    return write_ranks(path, [bytes([b]) for b in range(256)] + pairs + triples)


def big_tokenizer_json(path: Path) -> Path:
    chars = [chr(c) for c in range(0x21, 0x7F)]
    alphabet = {}
    nxt = 0x100
    for b in range(256):
        if 33 <= b <= 126 or 161 <= b <= 172 or b >= 174:
            alphabet[b] = chr(b)
        else:
            alphabet[b] = chr(nxt)
            nxt += 1
    vocab = {alphabet[b]: b for b in range(256)}
    merges = []
    for a in chars:
        for b in chars:
            if a + b not in vocab:
                vocab[a + b] = len(vocab)
                merges.append(f"{a} {b}")
    doc = {"model": {"type": "BPE", "vocab": vocab, "merges": merges}, "pre_tokenizer": {"type": "ByteLevel"}}
    import json

    path.write_text(json.dumps(doc))
    return path


@pytest.mark.parametrize("name,setup,call,extra", CASES, ids=[c[0] for c in CASES])
def test_out_of_memory_raises_memory_error(tmp_path: Path, name, setup, call, extra):
    ranks = write_ranks(tmp_path / "small.tiktoken", [bytes([b]) for b in range(256)] + SMALL_MERGES)
    script = PRELUDE + setup + "\n" + textwrap.dedent(
        f"""
        outcome = under_limit({extra}, lambda: {call})
        print("outcome", outcome)
        still_works()
        print("still works")
        """
    )
    env = dict(os.environ, MORVIK_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    proc = subprocess.run(
        [
            sys.executable,
            "-c",
            script,
            str(ranks),
            str(tmp_path),
            str(big_ranks(tmp_path / "big.tiktoken")),
            str(big_tokenizer_json(tmp_path / "big.json")),
        ],
        capture_output=True,
        text=True,
        env=env,
        timeout=300,
    )
    assert proc.returncode == 0, f"child died ({proc.returncode}): {proc.stderr[-2000:]}"
    assert "outcome MemoryError" in proc.stdout, proc.stdout + proc.stderr[-2000:]
    assert "still works" in proc.stdout
