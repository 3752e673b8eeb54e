"""Training a byte-level BPE vocabulary: ours against tokenizers' BpeTrainer,
rustbpe and bpeasy, wall time and peak memory, plus the pretoken-counting
throughput of pretokenized_counts at each thread count (MB/s in all and per
thread, counts checked against the regular-expression peer first).

Every trainer runs once per (corpus, thread count) in a fresh process (so
that peak resident memory is its own), on the same documents, with the GPT-2
expression and no minimum frequency. Before any ratio is printed the merges
are compared: tokenizers must give exactly ours ("huggingface" mode) as far
as it goes; for rustbpe and bpeasy, whose rules for equal counts are their
own, the mode of ours they equal is named, or the rank of the first
difference.

    python bench/bench_train.py [--corpus en,multi] [--vocab 32000] [--threads 1,2] [--mb 0]
    python bench/bench_train.py --mb 0.2 --vocab 600 --threads 1   # a quick check that it runs
    python bench/bench_train.py --corpus en --counts-only           # counting at 1 and 2 threads
"""
from __future__ import annotations

import argparse
import json
import os
import resource
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from _paths import corpus_file  # noqa: E402

GPT2 = r"""'(?:[sdmt]|ll|ve|re)| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+"""
EOT = b"<|endoftext|>"
PEERS = ["tokenizers", "rustbpe", "bpeasy"]


def corpus_bytes(name: str, mb: float) -> bytes | None:
    p = corpus_file(f"{name}.txt")
    if p is None:
        return None
    data = p.read_bytes()
    if mb > 0:
        data = data[: int(mb * 1e6)]
        data = data[: data.rfind(EOT)] if EOT in data else data
    return data.decode("utf-8", "ignore").encode()


def peak_mb() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def _byte_decoder() -> dict[str, int]:
    bs = list(range(33, 127)) + list(range(161, 173)) + list(range(174, 256))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return {chr(c): b for b, c in zip(bs, cs)}


def child(args) -> None:
    """One trainer on one corpus; prints a JSON line with time, memory and
    the learned tokens in order (hex)."""
    path = Path(args.child_file)
    vocab_size = args.vocab
    threads = os.environ["MORVIK_NUM_THREADS"]
    os.environ["RAYON_NUM_THREADS"] = threads
    if args.child == "ours":
        import morvik_rs
        base = peak_mb()
        t0 = time.perf_counter()
        vocab, merges = morvik_rs.train_bpe(str(path), vocab_size, [], "huggingface")
        elapsed = time.perf_counter() - t0
        peak = peak_mb()
        out = {"tokens": [(a + b).hex() for a, b in merges], "merges": [[a.hex(), b.hex()] for a, b in merges]}
        # The other modes, untimed, for naming the rule a peer follows.
        for mode in ("raw_token_ids", "assembled_bytes"):
            _, m = morvik_rs.train_bpe(str(path), vocab_size, [], mode)
            out[mode] = [(a + b).hex() for a, b in m]
    else:
        docs = [d.decode() for d in path.read_bytes().split(EOT)]
        base = peak_mb()
        if args.child == "tokenizers":
            from tokenizers import Tokenizer, models, pre_tokenizers, trainers
            tok = Tokenizer(models.BPE())
            tok.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False, use_regex=True)
            trainer = trainers.BpeTrainer(vocab_size=vocab_size, min_frequency=0, special_tokens=[],
                                          initial_alphabet=pre_tokenizers.ByteLevel.alphabet(), show_progress=False)
            t0 = time.perf_counter()
            tok.train_from_iterator(docs, trainer)
            elapsed = time.perf_counter() - t0
            peak = peak_mb()
            bd = _byte_decoder()
            merges = []
            for m in json.loads(tok.to_str())["model"]["merges"]:
                a, b = m.split(" ") if isinstance(m, str) else m
                merges.append((bytes(bd[c] for c in a), bytes(bd[c] for c in b)))
            out = {"tokens": [(a + b).hex() for a, b in merges], "merges": [[a.hex(), b.hex()] for a, b in merges]}
        elif args.child == "rustbpe":
            import rustbpe
            tok = rustbpe.Tokenizer()
            t0 = time.perf_counter()
            tok.train_from_iterator(iter(docs), vocab_size, pattern=GPT2)
            elapsed = time.perf_counter() - t0
            peak = peak_mb()
            ranks = sorted(tok.get_mergeable_ranks(), key=lambda kv: kv[1])
            out = {"tokens": [bytes(t).hex() for t, _ in ranks[256:]]}
        elif args.child == "bpeasy":
            import bpeasy
            t0 = time.perf_counter()
            ranks = bpeasy.train_bpe(iter(docs), GPT2, 1 << 20, vocab_size)
            elapsed = time.perf_counter() - t0
            peak = peak_mb()
            items = sorted(ranks.items(), key=lambda kv: kv[1])
            out = {"tokens": [bytes(t).hex() for t, _ in items if len(t) > 1]}
        else:
            raise SystemExit(f"unknown trainer {args.child}")
    # Peak resident memory of the process up to the end of training (the
    # comparison lists built afterwards are not counted).
    out.update(seconds=elapsed, peak_mb=peak, base_mb=base)
    print(json.dumps(out))


def run_child(trainer: str, file: Path, vocab: int, threads: int) -> dict | None:
    env = {**os.environ, "MORVIK_NUM_THREADS": str(threads), "RAYON_NUM_THREADS": str(threads)}
    r = subprocess.run([sys.executable, __file__, "--child", trainer, "--child-file", str(file), "--vocab", str(vocab)],
                       env=env, capture_output=True, text=True)
    if r.returncode != 0:
        tail = r.stderr.strip().splitlines()[-1:] or ["?"]
        print(f"  {trainer}: failed ({tail[0]})")
        return None
    return json.loads(r.stdout.strip().splitlines()[-1])


def counts_child(path: Path) -> None:
    """pretokenized_counts on one file: the counts of a slice against the
    regular-expression peer, the digest of all counts, then the timed call."""
    import hashlib
    import regex
    import morvik_rs
    data = path.read_bytes()
    sample = data[:2_000_000]
    sample = sample[: sample.rfind(EOT)] if EOT in sample else sample
    want: dict[bytes, int] = {}
    for doc in sample.split(EOT):
        for piece in regex.findall(GPT2, doc.decode()):
            b = piece.encode()
            want[b] = want.get(b, 0) + 1
    got = morvik_rs.pretokenized_counts(sample)
    same = dict(got) == want and len(got) == len(want)
    t0 = time.perf_counter()
    counts = morvik_rs.pretokenized_counts(data)
    elapsed = time.perf_counter() - t0
    digest = hashlib.sha256(repr(sorted(counts)).encode()).hexdigest()
    print(json.dumps({"seconds": elapsed, "same": same, "digest": digest, "distinct": len(counts)}))


def run_counts_child(file: Path, threads: int) -> dict | None:
    env = {**os.environ, "MORVIK_NUM_THREADS": str(threads)}
    r = subprocess.run([sys.executable, __file__, "--child", "counts", "--child-file", str(file)],
                       env=env, capture_output=True, text=True)
    if r.returncode != 0:
        tail = r.stderr.strip().splitlines()[-1:] or ["?"]
        print(f"  pretokenized_counts: failed ({tail[0]})")
        return None
    res = json.loads(r.stdout.strip().splitlines()[-1])
    # The counting stage reports its own time on standard error: the last
    # such line is the timed call's; the rest of the call builds the list.
    took = [line for line in r.stderr.splitlines() if line.startswith("Pretokenization took ")]
    res["stage_seconds"] = parse_duration(took[-1][len("Pretokenization took "):]) if took else None
    return res


def parse_duration(text: str) -> float:
    """Seconds of a duration as the counting stage prints it (1.5s, 850.2ms, 12.5µs, 800ns)."""
    for unit, scale in (("ms", 1e-3), ("µs", 1e-6), ("ns", 1e-9), ("s", 1.0)):
        if text.endswith(unit):
            return float(text[: -len(unit)]) * scale
    raise ValueError(f"unexpected duration {text!r}")


def agreement(ours: dict, peer_name: str, peer: dict) -> str:
    """Which mode of ours the peer's tokens equal (over the peer's length)."""
    theirs = peer["tokens"]
    if not theirs:
        return "no tokens"
    for mode, key in (("huggingface", "tokens"), ("raw_token_ids", "raw_token_ids"),
                      ("assembled_bytes", "assembled_bytes")):
        if ours[key][: len(theirs)] == theirs:
            return f"same tokens as ours ({mode}, {len(theirs)} merges)"
    first = next((i for i, (a, b) in enumerate(zip(ours["tokens"], theirs)) if a != b), min(len(theirs), len(ours["tokens"])))
    return f"tokens differ from rank {256 + first} on"


def parent(args) -> None:
    import tempfile
    import morvik_rs
    threads_list = [int(t) for t in args.threads.split(",")]
    peers = [p for p in args.peers.split(",") if p]
    with tempfile.TemporaryDirectory() as tmp:
        for corpus in args.corpus.split(","):
            data = corpus_bytes(corpus, args.mb)
            if data is None:
                print(f"corpus {corpus}: not found (shared/tools/make-corpus builds it)")
                continue
            file = Path(tmp) / f"{corpus}.txt"
            file.write_bytes(data)
            mb = len(data) / 1e6
            for threads in ([] if args.counts_only else threads_list):
                print(f"train {corpus} {mb:.1f} MB vocab={args.vocab} threads={threads}")
                ours = run_child("ours", file, args.vocab, threads)
                if ours is None:
                    continue
                print(f"  ours        {ours['seconds']:8.2f} s  peak {ours['peak_mb']:7.0f} MB")
                for peer in peers:
                    res = run_child(peer, file, args.vocab, threads)
                    if res is None:
                        continue
                    if peer == "tokenizers":
                        ok = ours["merges"][: len(res["merges"])] == res["merges"] and len(res["merges"]) > 0
                        verdict = (f"merges equal ({len(res['merges'])})" if ok else "MERGES DIFFER")
                    else:
                        verdict = agreement(ours, peer, res)
                    print(f"  {peer:11s} {res['seconds']:8.2f} s  peak {res['peak_mb']:7.0f} MB  "
                          f"time ours/{peer} {ours['seconds'] / res['seconds']:5.2f}  "
                          f"memory ours/{peer} {ours['peak_mb'] / res['peak_mb']:5.2f}  [{verdict}]")
            # Counting throughput, per thread count in a fresh process (the pool's size is fixed
            # when it starts); each child checks its counts first.
            if args.counts:
                base = None
                for threads in threads_list:
                    res = run_counts_child(file, threads)
                    if res is None:
                        continue
                    base = base or res["digest"]
                    verdict = "counts equal regex" if res["same"] else "COUNTS DIFFER from regex"
                    if res["digest"] != base:
                        verdict += ", COUNTS DIFFER between thread counts"
                    print(f"pretokenized_counts {corpus} {mb:.1f} MB threads={threads}: {mb / res['seconds']:7.1f} MB/s, "
                          f"{mb / res['seconds'] / threads:7.1f} MB/s per thread ({res['distinct']} distinct; {verdict})")
                    stage = res["stage_seconds"]
                    if stage:
                        print(f"  counting stage {stage * 1e3:7.1f} ms ({mb / stage:7.1f} MB/s), "
                              f"rest of the call (list of tuples) {(res['seconds'] - stage) * 1e3:7.1f} ms")

def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--corpus", default="en,multi")
    ap.add_argument("--vocab", type=int, default=32000)
    ap.add_argument("--threads", default="1,2")
    ap.add_argument("--mb", type=float, default=0, help="use the first MB of each corpus (0: all)")
    ap.add_argument("--peers", default=",".join(PEERS))
    ap.add_argument("--no-counts", dest="counts", action="store_false")
    ap.add_argument("--counts-only", action="store_true", help="only the pretokenized_counts figures")
    ap.add_argument("--child")
    ap.add_argument("--child-file")
    args = ap.parse_args()
    if args.child == "counts":
        counts_child(Path(args.child_file))
    elif args.child:
        child(args)
    else:
        parent(args)


if __name__ == "__main__":
    main()
