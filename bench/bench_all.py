"""Encoding speed against every peer, every vocabulary, in one command.

For each vocabulary in ../shared/tokenizers that BPETokenizer loads, every
peer that loads the same vocabulary with the same pretokenization is set up:
tiktoken, riptoken and tokendagger through tiktoken-style ranks and pattern,
bpe-openai and quicktok through their bundled encodings, `tokenizers` through
the same tokenizer.json. Each peer's ids are compared with ours on every
document first; a peer whose ids differ is reported and not timed.

Sections (single thread unless said):
  corpus  en, code and multi: the first --mb MB (default 8) and a cold
          --cold-mb MB (default 1). In the --mb rows ours is a fresh
          tokenizer, so its pretoken cache starts empty, while each peer is
          timed on its second pass over the same text. Each cold row runs in a
          process of its own in which every side (ours and each peer) is
          built fresh and timed on its first pass over the text, after one
          short warm-up call that does the process-wide set-up (imports,
          tables): quicktok's encodings are process-wide singletons whose
          caches would otherwise be warm from the earlier rows. Prints MB/s,
          the ratio to the fastest identical peer and the ratio to tiktoken.
          --reps N keeps each side's fastest of N passes in the --mb rows (a
          noisy machine moves one pass by tens of percent).
  long    one pretoken of --long-kb kB (default 200): a run of spaces, of
          newlines, of one letter, of one digit, and random base64 text (a
          peer that takes over 0.1 s on a tenth of it is not timed);
          then ours alone at growing lengths up to --growth-mb (default 50).
  load    building each vocabulary's tokenizer from its file, ours against
          tiktoken (load_tiktoken_bpe and Encoding, for ranks files) and
          `tokenizers` (Tokenizer.from_file): the best of three, seconds.
  batch   encode_batch on en and multi at 1 and 2 threads (MORVIK_NUM_THREADS,
          one child process per count), and the 2-thread speed-up: cold is
          the fastest first call of three fresh tokenizers, warm the fastest
          of their later calls; with --reps N the children alternate between
          the counts N times and each figure is the best of N.

    python bench/bench_all.py [--mb 8] [--cold-mb 1] [--long-kb 200]
        [--growth-mb 50] [--only cl100k,llama3] [--sections corpus,long,load,batch] [--reps 1]
    python bench/bench_all.py --mb 0.1 --cold-mb 0.05 --long-kb 20 --growth-mb 0.2   # smoke run
"""
from __future__ import annotations

import argparse
import json
import os
import random
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from _paths import corpus_file, tokenizer_file  # noqa: E402

import morvik_rs  # noqa: E402

R50K = r"""'(?:[sdmt]|ll|ve|re)| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+"""
CL100K = (r"""'(?i:[sdmt]|ll|ve|re)|[^\r\n\p{L}\p{N}]?+\p{L}++|\p{N}{1,3}+| ?[^\s\p{L}\p{N}]++[\r\n]*+|"""
          r"""\s++$|\s*[\r\n]|\s+(?!\S)|\s+""")
CORPORA = ["en", "code", "multi"]
LONG_CASES = ["space", "newline", "letter", "digit", "base64"]


def docs_of(name: str, limit: int) -> list[str]:
    """The corpus' documents (split at <|endoftext|>) up to `limit` bytes."""
    p = corpus_file(f"{name}.txt")
    if p is None:
        return []
    out, total = [], 0
    with open(p, encoding="utf-8") as f:
        text = f.read(max(4 * limit, 1 << 20))
    for d in text.split("<|endoftext|>"):
        if total >= limit:
            break
        d = d[: max(0, limit - total)] if total + len(d.encode()) > limit and out else d
        if d:
            out.append(d)
            total += len(d.encode())
    return out


def long_text(kind: str, n: int) -> str:
    if kind == "space":
        return " " * n
    if kind == "newline":
        return "\n" * n
    if kind == "letter":
        return "a" * n
    if kind == "digit":
        return "7" * n
    rng = random.Random(12345)
    alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
    return "".join(rng.choice(alphabet) for _ in range(n))


def as_list(x):
    return x.tolist() if hasattr(x, "tolist") else list(x)


def try_peer(peers: dict, name: str, make):
    try:
        peers[name] = make()
    except Exception as e:  # a peer that cannot load this vocabulary is reported, not fatal
        print(f"  ({name} unavailable: {type(e).__name__}: {str(e)[:100]})")


def ranks_peers(ranks: dict[bytes, int], pattern: str, name: str) -> dict:
    peers: dict = {}
    special = {"<|endoftext|>": len(ranks)}

    def tk():
        import tiktoken
        return tiktoken.Encoding(name, pat_str=pattern, mergeable_ranks=ranks, special_tokens=special).encode_ordinary

    def rip():
        import riptoken
        return riptoken.CoreBPE(ranks, special, pattern).encode_ordinary

    def dagger():
        import tokendagger
        return tokendagger.Encoding(name, pat_str=pattern, mergeable_ranks=ranks,
                                    special_tokens=special).encode_ordinary

    try_peer(peers, "tiktoken", tk)
    try_peer(peers, "riptoken", rip)
    try_peer(peers, "tokendagger", dagger)
    return peers


def bundled_peers(quicktok_name: str | None, bpe_openai_name: str | None) -> dict:
    peers: dict = {}
    if quicktok_name:
        def qt():
            import quicktok
            return quicktok.get_encoding(quicktok_name).encode_ordinary
        try_peer(peers, "quicktok", qt)
    if bpe_openai_name:
        def bo():
            import bpe_openai
            return bpe_openai.build_encoding_from_name(bpe_openai_name).encode_ordinary
        try_peer(peers, "bpe-openai", bo)
    return peers


def hf_peer(path: str) -> dict:
    peers: dict = {}

    def hf():
        import tokenizers
        t = tokenizers.Tokenizer.from_file(path)
        return lambda d: t.encode(d, add_special_tokens=False).ids

    try_peer(peers, "tokenizers", hf)
    return peers


def ranks_from_vocab(tok) -> dict[bytes, int]:
    return {b: i for i, b in sorted(tok.vocab.items()) if b}


def split_regex(doc: dict) -> str | None:
    pre = doc.get("pre_tokenizer") or {}
    steps = pre.get("pretokenizers", [pre])
    for s in steps:
        if s.get("type") == "Split":
            return s["pattern"].get("Regex")
    return None


def vocabularies(tmp: Path, only: set[str]):
    """(label, factory of a fresh BPETokenizer, peers) for each vocabulary present."""
    def want(label):
        return not only or label in only or label.split(".")[0] in only

    for label in ["r50k_base", "cl100k_base", "o200k_base"]:
        p = tokenizer_file(f"{label}.tiktoken")
        if p and want(label):
            from tiktoken.load import load_tiktoken_bpe
            ranks = load_tiktoken_bpe(str(p))
            yield (f"{label}.tiktoken", lambda p=p: morvik_rs.BPETokenizer.from_tiktoken(p),
                   lambda ranks=ranks, label=label: ranks_peers(ranks, R50K, label))
    g = tokenizer_file("gpt35turbo.json")
    if g and want("cl100k"):
        # The cl100k vocabulary with tiktoken's own cl100k expression.
        doc = json.loads(g.read_text(encoding="utf-8"))
        for step in doc["pre_tokenizer"]["pretokenizers"]:
            if step["type"] == "Split":
                step["pattern"]["Regex"] = CL100K
        path = tmp / "cl100k.json"
        path.write_text(json.dumps(doc), encoding="utf-8")

        def cl100k_peers(path=path):
            from tiktoken.load import load_tiktoken_bpe
            peers = {}
            r = tokenizer_file("cl100k_base.tiktoken")
            if r:
                peers.update(ranks_peers(load_tiktoken_bpe(str(r)), CL100K, "cl100k"))
            peers.update(bundled_peers("cl100k_base", "cl100k_base"))
            peers.update(hf_peer(str(path)))
            return peers

        yield "cl100k.json", lambda path=path: morvik_rs.BPETokenizer.from_hf(path), cl100k_peers
    for label, qt in [("gpt35turbo", "cl100k_base"), ("llama3", "llama3"), ("qwen3", "qwen3"),
                      ("deepseek_v3", None)]:
        p = tokenizer_file(f"{label}.json")
        if not p or not want(label):
            continue
        doc = json.loads(p.read_text(encoding="utf-8"))
        regex = split_regex(doc)

        def peers_of(p=p, qt=qt, regex=regex, label=label, doc=doc):
            peers = {}
            # tiktoken-style peers apply no normaliser: only for models without one.
            if regex and not doc.get("normalizer") and label != "deepseek_v3":
                peers.update(ranks_peers(ranks_from_vocab(morvik_rs.BPETokenizer.from_hf(p)), regex, label))
            peers.update(bundled_peers(qt, "cl100k_base" if label == "gpt35turbo" else None))
            peers.update(hf_peer(str(p)))
            return peers

        yield f"{label}.json", lambda p=p: morvik_rs.BPETokenizer.from_hf(p), peers_of


REPS = 1  # --reps


def timed(fn, docs) -> tuple[float, list]:
    start = time.perf_counter()
    out = [fn(d) for d in docs]
    return time.perf_counter() - start, out


WARM_UP = "a \u00e9 1 \u4e2d!"


# A peer whose pass over a tenth of a long-pretoken case takes longer than
# this is reported as too slow and not run on the whole case: some peers are
# quadratic on runs of one byte (a hundred times this on the whole case),
# and one of them took minutes per case. A linear peer would need to run
# below 0.2 MB/s to be left out.
PROBE_LIMIT_S = 0.1


def compare(label: str, what: str, make_ours, peers: dict, docs: list[str], cold: bool = False,
            probe: list[str] | None = None) -> None:
    """One line: ours (fresh tokenizer) and every peer with identical ids.
    With `cold`, each peer is timed on its first pass over `docs` (the pass
    whose ids are checked) after one call on WARM_UP; the peers must then be
    fresh, as ours is. With `probe` (a shorter text of the same kind), a
    peer that spends more than PROBE_LIMIT_S on it is not run on `docs`."""
    if not docs:
        return
    nbytes = sum(len(d.encode()) for d in docs)
    # Every pass of ours starts from a fresh tokenizer; with --reps N each
    # side keeps its fastest of N passes (peers' later passes may be warm).
    ours = make_ours()
    ours.encode(WARM_UP)
    t_ours, got = timed(ours.encode, docs)
    if not cold:
        for _ in range(REPS - 1):
            t_ours = min(t_ours, timed(make_ours().encode, docs)[0])
    got = [a.tolist() for a in got]
    speed = nbytes / t_ours / 1e6
    parts, fastest, fastest_name, tik = [], 0.0, "", None
    for name, fn in peers.items():
        try:
            if cold:
                fn(WARM_UP)
            if probe is not None:
                t_probe, _ = timed(fn, probe)
                if t_probe > PROBE_LIMIT_S:
                    parts.append(f"{name} too slow ({t_probe:.1f} s on a tenth), not timed")
                    continue
            t_first, ids = timed(fn, docs)
            ids = [as_list(x) for x in ids]
        except Exception as e:
            parts.append(f"{name} failed ({type(e).__name__})")
            continue
        if ids != got:
            bad = next(i for i, (a, b) in enumerate(zip(ids, got)) if a != b) if len(ids) == len(got) else -1
            parts.append(f"{name} IDS DIFFER (doc {bad}), not timed")
            continue
        t_peer = t_first if cold else min(timed(fn, docs)[0] for _ in range(REPS))
        s = nbytes / t_peer / 1e6
        parts.append(f"{name} {s:.1f}")
        if s > fastest:
            fastest, fastest_name = s, name
        if name == "tiktoken":
            tik = s
    ratio = f"{speed / fastest:5.2f}x {fastest_name}" if fastest else "  -  (no identical peer)"
    vs_tik = f"{speed / tik:5.1f}x" if tik else "  -  "
    print(f"{label:20s} {what:14s} {nbytes / 1e6:7.2f} MB  ours {speed:7.1f} MB/s  vs fastest {ratio:18s}"
          f"  vs tiktoken {vs_tik}  | " + "  ".join(parts), flush=True)


def corpus_section(vocabs, args) -> None:
    print("== corpus: single thread, ours cold (fresh tokenizer per pass); MB/s; ratio = ours / peer")
    for label, make_ours, make_peers in vocabs:
        peers = make_peers()
        for corpus in CORPORA:
            compare(label, f"{corpus} {args.mb:g}MB", make_ours, peers, docs_of(corpus, int(args.mb * 1e6)))
            # Every side fresh, in a process of its own.
            out = subprocess.run([sys.executable, __file__, "--cold-child", label, corpus,
                                  "--cold-mb", str(args.cold_mb)], capture_output=True, text=True)
            print(out.stdout, end="", flush=True)
            if out.returncode:
                print(f"{label:20s} {corpus} cold: child failed: {out.stderr.strip()[-500:]}")


def cold_child(args) -> int:
    label, corpus = args.cold_child
    with tempfile.TemporaryDirectory() as tmp:
        found = [v for v in vocabularies(Path(tmp), {label.split(".")[0]}) if v[0] == label]
        if not found:
            print(f"{label:20s} {corpus} cold: vocabulary not found")
            return 1
        _, make_ours, make_peers = found[0]
        compare(label, f"{corpus} cold{args.cold_mb:g}", make_ours, make_peers(),
                docs_of(corpus, int(args.cold_mb * 1e6)), cold=True)
    return 0


def long_section(vocabs, args) -> None:
    n = int(args.long_kb * 1000)
    print(f"== long: one pretoken of {n} bytes, single thread, cold; MB/s")
    for label, make_ours, make_peers in vocabs:
        peers = make_peers()
        for kind in LONG_CASES:
            compare(label, f"{kind}", make_ours, peers, [long_text(kind, n)], probe=[long_text(kind, n // 10)])
    print(f"== growth: ours alone, cold, one pretoken up to {args.growth_mb:g} MB; MB/s (flat = linear)")
    for label, make_ours, _ in vocabs[:2]:
        for kind in LONG_CASES:
            row = []
            size = n
            while True:
                text = long_text(kind, size)
                ours = make_ours()
                t = time.perf_counter()
                ours.encode(text)
                row.append(f"{size / 1e6:g}MB {size / (time.perf_counter() - t) / 1e6:7.1f}")
                if size >= args.growth_mb * 1e6:
                    break
                size = min(size * 4, int(args.growth_mb * 1e6))
            print(f"{label:20s} {kind:8s} " + "  ".join(row), flush=True)


def load_section() -> None:
    print("== load: seconds to build a tokenizer from its file, best of 3; ratio = ours / peer")

    def best(fn) -> float:
        times = []
        for _ in range(3):
            t = time.perf_counter()
            fn()
            times.append(time.perf_counter() - t)
        return min(times)

    for name in ["r50k_base.tiktoken", "cl100k_base.tiktoken", "o200k_base.tiktoken", "gpt35turbo.json",
                 "gpt4o.json", "llama3.json", "qwen3.json", "deepseek_v3.json"]:
        p = tokenizer_file(name)
        if not p:
            continue
        if name.endswith(".tiktoken"):
            import tiktoken
            from tiktoken.load import load_tiktoken_bpe
            ours = best(lambda: morvik_rs.BPETokenizer.from_tiktoken(p))
            peer_name = "tiktoken"
            peer = best(lambda: tiktoken.Encoding(name, pat_str=R50K, mergeable_ranks=load_tiktoken_bpe(str(p)),
                                                  special_tokens={}))
        else:
            import tokenizers
            ours = best(lambda: morvik_rs.BPETokenizer.from_hf(p))
            peer_name = "tokenizers"
            peer = best(lambda: tokenizers.Tokenizer.from_file(str(p)))
        print(f"{name:22s} ours {ours:6.3f} s  {peer_name} {peer:6.3f} s  ratio {ours / peer:5.2f}", flush=True)


def batch_child(args) -> int:
    threads = int(os.environ["MORVIK_NUM_THREADS"])
    warmed = False
    for label in args.only.split(","):
        p = tokenizer_file(label)
        make = (lambda: morvik_rs.BPETokenizer.from_hf(p)) if label.endswith(".json") else (
            lambda: morvik_rs.BPETokenizer.from_tiktoken(p))
        for corpus in ["en", "multi"]:
            docs = docs_of(corpus, int(args.mb * 1e6))
            if not docs:
                continue
            nbytes = sum(len(d.encode()) for d in docs)
            single = make()
            want = [single.encode(d).tolist() for d in docs]
            if not warmed:  # start the worker pool outside the timings
                single.encode_batch(docs[:2 * threads])
                warmed = True
            # The fastest of three fresh tokenizers' first calls (cold) and
            # of three later calls (warm): single calls moved by more than
            # the speed-up between processes on a shared machine.
            cold = warm = 0.0
            for _ in range(3):
                ours = make()
                t = time.perf_counter()
                got = ours.encode_batch(docs)
                cold = max(cold, nbytes / (time.perf_counter() - t) / 1e6)
                for _ in range(3):
                    t = time.perf_counter()
                    ours.encode_batch(docs)
                    warm = max(warm, nbytes / (time.perf_counter() - t) / 1e6)
            same = len(got) == len(want) and all(list(map(int, g)) == w for g, w in zip(got, want))
            print(json.dumps({"label": label, "corpus": corpus, "threads": threads, "cold": cold, "warm": warm,
                              "same": same}), flush=True)
    return 0


def batch_section(args) -> None:
    print(f"== batch: encode_batch, {args.mb:g} MB; MB/s cold (fresh tokenizer, best of 3) / warm (later calls, "
          f"best of 9); best of {args.reps} child runs per thread count, alternating 1 and 2 threads")
    labels = [x for x in ["cl100k_base.tiktoken", "llama3.json"] if tokenizer_file(x)]
    if not labels:
        print("  (no vocabulary found: set MORVIK_TOKENIZERS_DIR)")
        return
    results = {}
    # One pass per child swings by more than the speed-up being measured on a
    # shared machine: the children alternate between the thread counts and
    # each figure is the best of --reps.
    for _ in range(max(1, args.reps)):
        for threads in [1, 2]:
            env = dict(os.environ, MORVIK_NUM_THREADS=str(threads), RAYON_NUM_THREADS=str(threads))
            out = subprocess.run([sys.executable, __file__, "--batch-child", "--mb", str(args.mb), "--only",
                                  ",".join(labels)], env=env, capture_output=True, text=True)
            if out.returncode:
                print(out.stderr[-2000:])
                return
            for line in out.stdout.splitlines():
                r = json.loads(line)
                key = (r["label"], r["corpus"], threads)
                if key in results:
                    old = results[key]
                    r = dict(r, cold=max(r["cold"], old["cold"]), warm=max(r["warm"], old["warm"]),
                             same=r["same"] and old["same"])
                results[key] = r
    for (label, corpus, threads), r in sorted(results.items()):
        one = results.get((label, corpus, 1))
        speedup = f"  speed-up {r['cold'] / one['cold']:.2f}x cold, {r['warm'] / one['warm']:.2f}x warm" if (
            threads == 2 and one) else ""
        flag = "" if r["same"] else "  IDS DIFFER FROM encode"
        print(f"{label:20s} {corpus:6s} threads={threads}  cold {r['cold']:7.1f}  warm {r['warm']:7.1f}{speedup}{flag}")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--mb", type=float, default=8.0)
    ap.add_argument("--cold-mb", type=float, default=1.0)
    ap.add_argument("--long-kb", type=float, default=200.0)
    ap.add_argument("--growth-mb", type=float, default=50.0)
    ap.add_argument("--only", default="", help="comma-separated vocabulary labels (r50k_base, cl100k, llama3, ...)")
    ap.add_argument("--sections", default="corpus,long,load,batch")
    ap.add_argument("--reps", type=int, default=1, help="corpus section: the fastest of N passes of each side; batch section: the best of N child runs")
    ap.add_argument("--batch-child", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--cold-child", nargs=2, metavar=("LABEL", "CORPUS"), help=argparse.SUPPRESS)
    args = ap.parse_args()
    global REPS
    REPS = max(1, args.reps)
    if args.batch_child:
        return batch_child(args)
    if args.cold_child:
        return cold_child(args)
    sections = set(args.sections.split(","))
    with tempfile.TemporaryDirectory() as tmp:
        vocabs = list(vocabularies(Path(tmp), set(filter(None, args.only.split(",")))))
        print(f"vocabularies: {', '.join(v[0] for v in vocabs) or 'none found (set MORVIK_TOKENIZERS_DIR)'}")
        if vocabs:  # the process-wide Unicode class tables are built on first use, outside any timing
            vocabs[0][1]().encode("a \u00e9 1 \u4e2d!")
        if "corpus" in sections:
            corpus_section(vocabs, args)
        if "long" in sections:
            long_section(vocabs, args)
    if "load" in sections:
        load_section()
    if "batch" in sections:
        batch_section(args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
