"""SentencePieceTokenizer against `tokenizers` and `sentencepiece`.

For each tokenizer.json (llama2, gemini) and corpus (en, code, multi; a
prefix of --mb MB each), checks first that our ids equal the peers' on every
document, then times single-document encoding on one thread and batch
encoding on each thread count, and prints MB/s and speed ratios (ours / peer,
above 1 means ours is faster).

`sentencepiece` needs a model file: the NAME.model beside NAME.json when there
is one (spm_nfkc: the model its tokenizer.json was converted from), else one
is written from the tokenizer.json
(pieces with scores from the merge ranks, byte pieces, the added tokens as
user-defined or control pieces). If its ids differ from `tokenizers` on some
document, that peer is reported as such and not timed.

Each thread count runs in a child process (MORVIK_NUM_THREADS and
RAYON_NUM_THREADS are read when the pools start).

    python bench/bench_sentencepiece.py [--mb 8] [--threads 1,2] [--tokenizers llama2,gemini,spm_nfkc]
"""
from __future__ import annotations

import argparse
import json
import os
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from _paths import tokenizer_file  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_encode import docs_of  # noqa: E402

MARK = "\u2581"


# Protocol buffers, just what a sentencepiece ModelProto needs.
def _varint(n: int) -> bytes:
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def _field(num: int, value) -> bytes:
    if isinstance(value, bool) or isinstance(value, int):
        return _varint(num << 3) + _varint(int(value) & ((1 << 64) - 1))
    if isinstance(value, float):
        return _varint((num << 3) | 5) + struct.pack("<f", value)
    if isinstance(value, str):
        value = value.encode()
    return _varint((num << 3) | 2) + _varint(len(value)) + value


def spm_model_from_json(doc: dict) -> bytes:
    """A BPE ModelProto equivalent to a SentencePiece-converted tokenizer.json."""
    model = doc["model"]
    vocab = model["vocab"]
    rank_of_piece: dict[str, int] = {}
    for rank, m in enumerate(model["merges"]):
        left, right = m if isinstance(m, list) else m.split(" ", 1)
        rank_of_piece.setdefault(left + right, rank)
    added = {t["id"]: t for t in doc.get("added_tokens", [])}
    by_id = sorted(vocab.items(), key=lambda kv: kv[1])
    assert [i for _, i in by_id] == list(range(len(by_id))), "ids must be dense"
    unk = model.get("unk_token")
    ids = {"unk": vocab.get(unk, 0)}
    for name, key in [("bos", "<s>"), ("eos", "</s>"), ("pad", "<pad>")]:
        ids[name] = vocab.get(key, -1)
    if "<bos>" in vocab:
        ids["bos"], ids["eos"] = vocab["<bos>"], vocab["<eos>"]
    # sentencepiece wants all 256 byte pieces; a vocabulary that spells a
    # byte as a plain character instead (gemini's tab) lends that piece.
    have = {p for p, _ in by_id if len(p) == 6 and p.startswith("<0x")}
    for k, (piece, i) in enumerate(by_id):
        if len(piece) == 1 and ord(piece) < 128 and f"<0x{ord(piece):02X}>" not in have:
            by_id[k] = (f"<0x{ord(piece):02X}>", i)
    pieces = b""
    for piece, i in by_id:
        if piece == unk:
            kind, score = 2, 0.0
        elif len(piece) == 6 and piece.startswith("<0x") and piece.endswith(">"):
            kind, score = 6, 0.0
        elif i in added:
            kind, score = (3 if added[i]["special"] else 4), 0.0
        else:
            kind, score = 1, -float(rank_of_piece.get(piece, 1_000_000_000))
        if i in ids.values() and kind not in (2, 6):
            kind = 3
        pieces += _field(1, _field(1, piece) + _field(2, score) + (_field(3, kind) if kind != 1 else b""))
    trainer = (_field(3, 2) + _field(4, len(by_id)) + _field(35, True) + _field(40, ids["unk"]) +
               _field(41, ids["bos"]) + _field(42, ids["eos"]) + _field(43, ids["pad"]))
    norm_types = [n["type"] for n in doc["normalizer"].get("normalizers", [doc["normalizer"]])]
    normalizer = (_field(1, "identity") + _field(3, "Prepend" in norm_types) + _field(4, False) + _field(5, True))
    return pieces + _field(2, trainer) + _field(3, normalizer)


def child(args) -> int:
    import numpy as np
    import morvik_rs
    import sentencepiece
    import tokenizers
    threads = int(os.environ["MORVIK_NUM_THREADS"])
    limit = int(args.mb * 1e6)
    for name in args.tokenizers.split(","):
        path = tokenizer_file(f"{name}.json")
        if path is None:
            print(f"{name}.json not available")
            continue
        doc = json.loads(path.read_text(encoding="utf-8"))
        ref = tokenizers.Tokenizer.from_file(str(path))
        model_file = path.with_suffix(".model")
        if model_file.exists():
            # The model the tokenizer.json was converted from.
            spm = sentencepiece.SentencePieceProcessor(model_file=str(model_file))
        else:
            with tempfile.NamedTemporaryFile(suffix=".model") as f:
                f.write(spm_model_from_json(doc))
                f.flush()
                spm = sentencepiece.SentencePieceProcessor(model_file=f.name)
        for corpus in ["en", "code", "multi"]:
            docs = docs_of(corpus, limit)
            if not docs:
                continue
            mb = sum(len(d.encode()) for d in docs) / 1e6
            ours = morvik_rs.SentencePieceTokenizer.from_hf(path)
            want = [e.ids for e in ref.encode_batch(docs, add_special_tokens=False)]
            got = [np.asarray(r).tolist() for r in ours.encode_batch(docs)]
            if got != want or [ours.encode(d).tolist() for d in docs] != want:
                print(f"{name} {corpus}: ids differ from tokenizers; not timed")
                continue
            spm_same = spm.encode(docs, num_threads=threads) == want
            line = f"{name:7} {corpus:5} {mb:6.1f} MB  threads {threads}"
            if threads == 1:
                # Single-document encoding, one thread; ours twice (fresh
                # caches, then warm ones).
                fresh = morvik_rs.SentencePieceTokenizer.from_hf(path)
                t0 = time.perf_counter()
                for d in docs:
                    fresh.encode(d)
                t_cold = time.perf_counter() - t0
                t0 = time.perf_counter()
                for d in docs:
                    fresh.encode(d)
                t_warm = time.perf_counter() - t0
                t0 = time.perf_counter()
                for d in docs:
                    ref.encode(d, add_special_tokens=False)
                t_hf = time.perf_counter() - t0
                line += (f"\n  single: ours {mb / t_cold:7.1f} MB/s cold {mb / t_warm:7.1f} warm"
                         f" | tokenizers {mb / t_hf:6.2f} MB/s  ratio {t_hf / t_cold:6.1f}x (warm {t_hf / t_warm:.1f}x)")
                if spm_same:
                    t0 = time.perf_counter()
                    for d in docs:
                        spm.encode(d)
                    t_spm = time.perf_counter() - t0
                    line += f" | sentencepiece {mb / t_spm:6.2f} MB/s  ratio {t_spm / t_cold:5.1f}x"
                else:
                    line += " | sentencepiece: ids differ from tokenizers, not timed"
            t0 = time.perf_counter()
            ours.encode_batch(docs)
            t_ours = time.perf_counter() - t0
            t0 = time.perf_counter()
            ref.encode_batch(docs, add_special_tokens=False)
            t_hf = time.perf_counter() - t0
            line += (f"\n  batch:  ours {mb / t_ours:7.1f} MB/s | tokenizers {mb / t_hf:6.2f} MB/s"
                     f"  ratio {t_hf / t_ours:6.1f}x")
            if spm_same:
                t0 = time.perf_counter()
                spm.encode(docs, num_threads=threads)
                t_spm = time.perf_counter() - t0
                line += f" | sentencepiece {mb / t_spm:6.2f} MB/s  ratio {t_spm / t_ours:5.1f}x"
            else:
                line += " | sentencepiece: ids differ from tokenizers, not timed"
            print(line, flush=True)
    return 0


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--mb", type=float, default=8.0, help="MB of each corpus")
    ap.add_argument("--threads", default="1,2")
    ap.add_argument("--tokenizers", default="llama2,gemini,spm_nfkc")
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        return child(args)
    print(f"corpus prefix: {args.mb} MB each; ratios are speed ours / peer")
    for t in args.threads.split(","):
        env = {**os.environ, "MORVIK_NUM_THREADS": t, "RAYON_NUM_THREADS": t}
        r = subprocess.run([sys.executable, __file__, "--child", "--mb", str(args.mb), "--tokenizers", args.tokenizers],
                           env=env)
        if r.returncode:
            return r.returncode
    return 0


if __name__ == "__main__":
    sys.exit(main())
