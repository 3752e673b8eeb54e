"""The pretoken caches stay within their memory budget in a long-running
process that keeps seeing new text, and the ids never change."""
from __future__ import annotations

import subprocess
import sys
import textwrap

import pytest

import morvik_rs


def unseen(call: int, n_bytes: int) -> str:
    words, size, i = [], 0, 0
    while size < n_bytes:
        w = f" c{call:x}w{i:x}q{(i * 7919) % 100003:x}"
        words.append(w)
        size += len(w)
        i += 1
    return "".join(words)


def test_budget_property(small_ranks):
    tok = morvik_rs.BPETokenizer.from_tiktoken(small_ranks)
    assert tok.cache_budget == 512 << 20
    tok.cache_budget = 1 << 20
    assert tok.cache_budget == 1 << 20
    with pytest.raises(TypeError):
        tok.cache_budget = "big"
    with pytest.raises(OverflowError):
        tok.cache_budget = -1


@pytest.mark.parametrize("budget", [0, 64 << 10, 4 << 20])
def test_ids_unchanged_under_any_budget(small_ranks, budget):
    bounded = morvik_rs.BPETokenizer.from_tiktoken(small_ranks)
    bounded.cache_budget = budget
    reference = morvik_rs.BPETokenizer.from_tiktoken(small_ranks)
    for call in range(6):
        docs = [unseen(call * 10 + k, 50_000) for k in range(4)] + ["the hello the thing"]
        for d in docs:
            assert bounded.encode(d).tolist() == reference.encode(d).tolist()
        assert [list(r) for r in bounded.encode_batch(docs)] == [list(r) for r in reference.encode_batch(docs)]


RSS_SCRIPT = textwrap.dedent(
    r'''
    import sys
    import morvik_rs
    sys.path.insert(0, sys.argv[2])
    from test_cache_budget import unseen

    def rss():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * 4096

    tok = morvik_rs.BPETokenizer.from_tiktoken(sys.argv[1])
    tok.cache_budget = 8 << 20
    tok.encode(unseen(0, 1 << 20))
    base = rss()
    peak = 0
    for call in range(1, 33):  # 32 MB of text never seen before, 1 MB per call
        tok.encode(unseen(call, 1 << 20))
        peak = max(peak, rss() - base)
    print(peak)
    '''
)


def test_unseen_stream_stays_bounded(small_ranks):
    # Without a bound the caches grow by about ten bytes per byte of new text.
    proc = subprocess.run([sys.executable, "-c", RSS_SCRIPT, str(small_ranks), str(__import__("pathlib").Path(__file__).parent)],
                          capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr[-2000:]
    growth = int(proc.stdout.split()[-1])
    assert growth < 48 << 20, f"resident memory grew by {growth >> 20} MiB with an 8 MiB cache budget"
