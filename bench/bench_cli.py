"""`morvik encode` against `encode_files` on the same input.

For each thread count (MORVIK_NUM_THREADS) a child process first checks that
the shard the command writes equals `encode_files` row by row, then times
  - in process: write_shard (the command's engine: grouped reading, encoding
    and writing both .npy files, fsync included) against encode_files, each
    with a fresh tokenizer, alternating, the median of --repeat runs each;
  - whole processes: `python -m morvik_rs encode` against a process that
    loads the tokenizer and calls encode_files;
and prints MB/s and the ratios command / encode_files (the goal: under 1.10).

    python bench/bench_cli.py [--corpus en] [--format jsonl|txt] [--mb 0] [--threads 1,2] [--repeat 5]
    python bench/bench_cli.py --memory [--gb 1]   # peak RSS of `morvik encode` on a 1 GB file

--mb N takes the first N MB of the corpus (whole documents); 0 means all of it.
"""
from __future__ import annotations

import argparse
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from _paths import corpus_file, tokenizer_file  # noqa: E402

SEPARATOR = "<|endoftext|>"


def prepare_input(args, folder: Path) -> Path:
    src = corpus_file(f"{args.corpus}.{args.format}")
    if src is None:
        sys.exit(f"corpus {args.corpus}.{args.format} not found (shared/tools/make-corpus builds it)")
    if not args.mb:
        return src
    data = src.read_bytes()[: int(args.mb * 1e6)]
    cut = data.rfind(b"\n" if args.format == "jsonl" else SEPARATOR.encode())
    out = folder / f"input.{args.format}"
    out.write_bytes(data[: cut + 1] if args.format == "jsonl" else data[:cut])
    return out


def format_flags(args) -> list[str]:
    return [] if args.format == "jsonl" else ["--separator", SEPARATOR]


def source_of(args, path: Path):
    import morvik_rs
    if args.format == "jsonl":
        return str(path)
    return morvik_rs.TextFileSource([str(path)], separator=SEPARATOR.encode())


def child(args) -> int:
    import awkward as ak
    import numpy as np

    import morvik_rs
    from morvik_rs.shards import shard_paths, write_shard

    threads = os.environ["MORVIK_NUM_THREADS"]
    tok_path = tokenizer_file(args.tokenizer)
    with tempfile.TemporaryDirectory() as d:
        folder = Path(d)
        path = prepare_input(args, folder)
        nbytes = path.stat().st_size
        prefix = folder / "shard"
        cmd = [sys.executable, "-m", "morvik_rs", "encode", str(tok_path), str(path), "-o", str(prefix),
               "--no-progress", *format_flags(args)]

        # Same rows first.
        subprocess.run(cmd, check=True, capture_output=True)
        tok = morvik_rs.BPETokenizer.from_tiktoken(tok_path)
        want = tok.encode_files(source_of(args, path))
        ids, offsets = morvik_rs.load_shards(prefix, as_awkward=False)
        same = (np.diff(offsets).tolist() == ak.to_list(ak.num(want))
                and np.array_equal(ids, ak.to_numpy(ak.flatten(want))))
        if not same:
            print(f"morvik encode {args.corpus}.{args.format} threads={threads}: ROWS DIFFER from encode_files")
            return 1

        def timed(fn) -> float:
            t0 = time.perf_counter()
            fn()
            return time.perf_counter() - t0

        fresh = lambda: morvik_rs.BPETokenizer.from_tiktoken(tok_path)  # noqa: E731
        field_sep = {} if args.format == "jsonl" else {"separator": SEPARATOR.encode()}
        # Alternating runs, the median of each: on a shared machine one pass
        # of a few hundred ms moves by tens of percent.
        files_runs, shard_runs = [], []
        for _ in range(args.repeat):
            # A fresh tokenizer for each run, loaded outside the timed part.
            tok = fresh()
            files_runs.append(timed(lambda: tok.encode_files(source_of(args, path))))
            tok = fresh()
            # The previous run's shard is removed first: replacing it would
            # time the file system freeing its blocks, which encode_files
            # never pays.
            for p in shard_paths(prefix):
                p.unlink(missing_ok=True)
            shard_runs.append(timed(lambda: write_shard(tok, [path], prefix, **field_sep)))
        t_files, t_shard = statistics.median(files_runs), statistics.median(shard_runs)
        load_and_encode = (f"import morvik_rs; t = morvik_rs.BPETokenizer.from_tiktoken({str(tok_path)!r}); "
                           f"t.encode_files({str(path)!r})" if args.format == "jsonl" else
                           f"import morvik_rs; t = morvik_rs.BPETokenizer.from_tiktoken({str(tok_path)!r}); "
                           f"t.encode_files(morvik_rs.TextFileSource([{str(path)!r}], separator={SEPARATOR.encode()!r}))")
        t_proc_files = timed(lambda: subprocess.run([sys.executable, "-c", load_and_encode], check=True))
        for p in shard_paths(prefix):
            p.unlink(missing_ok=True)
        t_proc_cmd = timed(lambda: subprocess.run(cmd, check=True, capture_output=True))
        mb = nbytes / 1e6
        print(f"{args.tokenizer} {args.corpus}.{args.format} {mb:.1f} MB threads={threads}: "
              f"in process write_shard {mb / t_shard:6.1f} MB/s vs encode_files {mb / t_files:6.1f} MB/s "
              f"ratio {t_shard / t_files:.3f}; whole process morvik encode {mb / t_proc_cmd:6.1f} MB/s vs "
              f"encode_files {mb / t_proc_files:6.1f} MB/s ratio {t_proc_cmd / t_proc_files:.3f} (goal < 1.10)",
              flush=True)
    return 0


def memory(args) -> int:
    src = corpus_file("en.txt")
    if src is None:
        sys.exit("corpus en.txt not found (shared/tools/make-corpus builds it)")
    tok_path = tokenizer_file(args.tokenizer)
    with tempfile.TemporaryDirectory() as d:
        big = Path(d) / "big.txt"
        chunk = src.read_bytes()
        written = 0
        with open(big, "wb") as f:
            while written < args.gb * 1e9:
                f.write(chunk)
                written += len(chunk)
        cmd = [sys.executable, "-m", "morvik_rs", "encode", str(tok_path), str(big), "-o", str(Path(d) / "shard"),
               "--separator", SEPARATOR, "--no-progress"]
        t0 = time.perf_counter()
        r = subprocess.run(cmd, check=True, capture_output=True, text=True)
        elapsed = time.perf_counter() - t0
        peak_mib = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
        print(r.stdout.strip())
        print(f"morvik encode on {written / 1e9:.2f} GB, threads={os.environ.get('MORVIK_NUM_THREADS', 'all')}: "
              f"{written / elapsed / 1e6:.1f} MB/s, peak RSS {peak_mib:.0f} MiB (budget 512 MiB)")
    return 0


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--corpus", default="en")
    ap.add_argument("--format", choices=["jsonl", "txt"], default="jsonl")
    ap.add_argument("--mb", type=float, default=0.0)
    ap.add_argument("--threads", default="1,2")
    ap.add_argument("--tokenizer", default="r50k_base.tiktoken")
    ap.add_argument("--memory", action="store_true")
    ap.add_argument("--gb", type=float, default=1.0)
    ap.add_argument("--repeat", type=int, default=5, help="alternating in-process runs (median)")
    ap.add_argument("--child", action="store_true")
    args = ap.parse_args()
    if tokenizer_file(args.tokenizer) is None:
        sys.exit(f"{args.tokenizer} not found (MORVIK_TOKENIZERS_DIR)")
    if args.memory:
        return memory(args)
    if args.child:
        return child(args)
    for t in args.threads.split(","):
        env = {**os.environ, "MORVIK_NUM_THREADS": t}
        subprocess.run([sys.executable, __file__, "--child", "--corpus", args.corpus, "--format", args.format,
                        "--mb", str(args.mb), "--tokenizer", args.tokenizer, "--repeat", str(args.repeat)], env=env, check=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
