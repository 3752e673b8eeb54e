"""Long-running process: one tokenizer fed a million calls of text it has
never seen keeps its resident memory under the pretoken-cache budget, and its
throughput on real text is that of a tokenizer without a bound.

1. Real text, before: the corpus is encoded by a tokenizer with the default
   budget and by one with an unbounded budget (ids checked equal), each
   twice, timing the second (warm) pass; the ratio bounded / unbounded is
   printed.
2. The stream: CALLS calls of BYTES bytes each, every word new (distinct
   hex-coded words, so every pretoken misses the cache), through `encode`
   and, every 64th call, `encode_batch`. Resident memory is sampled; its
   growth over the start must stay below the budget. Exits 1 if it does not.
3. Real text, after: the warm pass again on the long-running tokenizer, ids
   checked against the fresh one.

    python bench/bench_long_run.py [--calls 1000000] [--bytes 1000] [--budget-mb 512]
                                   [--tokenizer r50k_base] [--corpus en] [--mb 8]
"""
from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from _paths import tokenizer_file  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_encode import docs_of  # noqa: E402

import morvik_rs  # noqa: E402


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def unseen(call: int, n_bytes: int) -> str:
    words, size, i = [], 0, 0
    while size < n_bytes:
        w = f" q{call:x}z{i:x}"
        words.append(w)
        size += len(w)
        i += 1
    return "".join(words)


def warm_pass(tok, docs) -> tuple[float, list]:
    for d in docs:
        tok.encode(d)
    start = time.perf_counter()
    ids = [tok.encode(d) for d in docs]
    return time.perf_counter() - start, ids


def same(a, b) -> bool:
    return len(a) == len(b) and all((x == y).all() for x, y in zip(a, b))


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--calls", type=int, default=1_000_000)
    ap.add_argument("--bytes", type=int, default=1000)
    ap.add_argument("--budget-mb", type=int, default=512)
    ap.add_argument("--tokenizer", default="r50k_base")
    ap.add_argument("--corpus", default="en")
    ap.add_argument("--mb", type=float, default=8)
    args = ap.parse_args()

    path = tokenizer_file(f"{args.tokenizer}.tiktoken")
    if path is None:
        print(f"bench: {args.tokenizer}.tiktoken not available")
        return 2
    docs = docs_of(args.corpus, int(args.mb * 1e6))
    nbytes = sum(len(d.encode()) for d in docs)
    budget = args.budget_mb << 20

    tok = morvik_rs.BPETokenizer.from_tiktoken(path)
    tok.cache_budget = budget
    unbounded = morvik_rs.BPETokenizer.from_tiktoken(path)
    unbounded.cache_budget = 1 << 62
    if docs:
        t_bounded, ids_bounded = warm_pass(tok, docs)
        t_unbounded, ids_unbounded = warm_pass(unbounded, docs)
        if not same(ids_bounded, ids_unbounded):
            print("bench: ids differ between bounded and unbounded caches")
            return 1
        print(f"{args.corpus} ({nbytes / 1e6:.1f} MB), 1 thread, warm: bounded {nbytes / t_bounded / 1e6:.1f} MB/s, "
              f"unbounded {nbytes / t_unbounded / 1e6:.1f} MB/s, ratio {t_unbounded / t_bounded:.3f}")
    del unbounded

    base = rss_bytes()
    peak = 0
    start = time.perf_counter()
    for call in range(args.calls):
        text = unseen(call, args.bytes)
        if call % 64 == 63:
            tok.encode_batch([text, unseen(call + args.calls, args.bytes)])
        else:
            tok.encode(text)
        if call % 1024 == 0:
            peak = max(peak, rss_bytes() - base)
    peak = max(peak, rss_bytes() - base)
    elapsed = time.perf_counter() - start
    streamed = args.calls * args.bytes
    print(f"stream: {args.calls} calls of {args.bytes} new bytes ({streamed / 1e6:.0f} MB) in {elapsed:.1f} s; "
          f"resident memory grew at most {peak / 2**20:.1f} MiB; budget {args.budget_mb} MiB")

    if docs:
        fresh = morvik_rs.BPETokenizer.from_tiktoken(path)
        t_after, ids_after = warm_pass(tok, docs)
        t_fresh, ids_fresh = warm_pass(fresh, docs)
        if not same(ids_after, ids_fresh):
            print("bench: ids after the stream differ from a fresh tokenizer's")
            return 1
        print(f"{args.corpus} after the stream, warm: {nbytes / t_after / 1e6:.1f} MB/s, fresh tokenizer "
              f"{nbytes / t_fresh / 1e6:.1f} MB/s, ratio {t_fresh / t_after:.3f}")
    if peak >= budget:
        print("bench: resident memory grew past the cache budget")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
