"""SentencePieceTokenizer against `tokenizers` and `sentencepiece`.

For each tokenizer.json (llama2, gemini) and corpus (en, code, multi; a
prefix of --mb MB each), checks first that our ids equal the peers' on every
document, then times single-document encoding on one thread and batch
encoding on each thread count, and prints MB/s and speed ratios (ours / peer,
above 1 means ours is faster).

`sentencepiece` needs a model file: the NAME.model beside NAME.json when there
is one (spm_nfkc: the model its tokenizer.json was converted from), else one
is written from the tokenizer.json (pieces with scores from the merge ranks,
byte pieces, the added tokens as user-defined or control pieces). It is timed
only on the documents where its ids equal those of `tokenizers`; how many were
left out, and why, is printed (with llama2, `tokenizers` reads "<s>" written in
a document as the added token, `sentencepiece` as plain text). Ours is timed
again on the same documents for that ratio.

Single-document rows: "cold" makes every encoder (ours, `tokenizers`,
`sentencepiece`) just before its timed pass, so no cache holds anything of the
corpus; "warm" is a second pass with the same encoder. Batch rows are one call
on encoders already used on the same documents (warm).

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
        elif i in added and (added[i]["special"] or MARK not in piece):
            # tokenizers matches added tokens in the raw text; sentencepiece
            # matches user-defined pieces in the normalised text, where every
            # space is a mark. Pieces with a mark (gemini's runs of marks)
            # would there swallow runs of spaces, which tokenizers merges by
            # its merge list: they stay ordinary pieces below.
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


def _pass(encode, docs) -> float:
    t0 = time.perf_counter()
    for d in docs:
        encode(d)
    return time.perf_counter() - t0


def _cold_warm(make, docs) -> tuple[float, float]:
    """Seconds of two single-document passes over docs with one object made
    by make() just before: the first with fresh caches, the second with the
    caches the first left behind."""
    encode = make()
    return _pass(encode, docs), _pass(encode, docs)


def _why_differ(ref, want: list[int], got: list[int]) -> str:
    """A short reason for the first id where sentencepiece leaves tokenizers."""
    k = 0
    while k < min(len(want), len(got)) and want[k] == got[k]:
        k += 1
    added = {t.content for t in ref.get_added_tokens_decoder().values()}
    if any(ref.id_to_token(i) in added for i in want[k:k + 2]):
        # tokenizers matches added tokens such as "<s>" in the text itself
        # (and gives the text after one a leading mark of its own);
        # sentencepiece never matches a control piece.
        return "added token written in the text"
    return "other"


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
        model_file = path.with_suffix(".model")
        tmp = None
        if not model_file.exists():
            tmp = tempfile.NamedTemporaryFile(suffix=".model")
            tmp.write(spm_model_from_json(doc))
            tmp.flush()
            model_file = Path(tmp.name)

        def make_ours():
            return morvik_rs.SentencePieceTokenizer.from_hf(path).encode

        def make_hf():
            tok = tokenizers.Tokenizer.from_file(str(path))
            return lambda d: tok.encode(d, add_special_tokens=False)

        def make_spm():
            return sentencepiece.SentencePieceProcessor(model_file=str(model_file)).encode

        ref = tokenizers.Tokenizer.from_file(str(path))
        spm = sentencepiece.SentencePieceProcessor(model_file=str(model_file))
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
            # sentencepiece is timed only on the documents where its ids are
            # those of tokenizers (and so ours); the others are counted by
            # the reason of their first difference.
            spm_ids = spm.encode(docs, num_threads=threads)
            reasons: dict[str, int] = {}
            for w, g in zip(want, spm_ids):
                if w != g:
                    r = _why_differ(ref, w, g)
                    reasons[r] = reasons.get(r, 0) + 1
            same = [d for d, w, g in zip(docs, want, spm_ids) if w == g]
            same_mb = sum(len(d.encode()) for d in same) / 1e6
            line = f"{name:7} {corpus:5} {mb:6.1f} MB  threads {threads}"
            if reasons:
                left = ", ".join(f"{n} {r}" for r, n in sorted(reasons.items(), key=lambda kv: -kv[1]))
                line += (f"\n  sentencepiece ids differ on {len(docs) - len(same)} of {len(docs)} documents"
                         f" ({left}); it is timed on the other {len(same)} ({same_mb:.1f} MB),"
                         f" against ours on the same documents")
            if threads == 1:
                # Single-document encoding, one thread. Cold: every encoder is
                # made just before its pass (no cache from the check above);
                # warm: a second pass with the same encoder.
                ours_cold, ours_warm = _cold_warm(make_ours, docs)
                hf_cold, hf_warm = _cold_warm(make_hf, docs)
                cells = {"cold": [f"ours {mb / ours_cold:7.1f} MB/s | tokenizers {mb / hf_cold:6.2f} MB/s"
                                  f"  ratio {hf_cold / ours_cold:6.1f}x"],
                         "warm": [f"ours {mb / ours_warm:7.1f} MB/s | tokenizers {mb / hf_warm:6.2f} MB/s"
                                  f"  ratio {hf_warm / ours_warm:6.1f}x"]}
                if same:
                    if len(same) < len(docs):
                        s_cold, s_warm = _cold_warm(make_ours, same)
                    else:
                        s_cold, s_warm = ours_cold, ours_warm
                    spm_cold, spm_warm = _cold_warm(make_spm, same)
                    cells["cold"].append(f"sentencepiece {same_mb / spm_cold:6.2f} MB/s  ratio {spm_cold / s_cold:5.1f}x")
                    cells["warm"].append(f"sentencepiece {same_mb / spm_warm:6.2f} MB/s  ratio {spm_warm / s_warm:5.1f}x")
                else:
                    cells["cold"].append("sentencepiece: ids differ on every document, not timed")
                for kind in ("cold", "warm"):
                    line += f"\n  single {kind}: " + " | ".join(cells[kind])
            # Batch: one call each on objects already used above (warm).
            t0 = time.perf_counter()
            ours.encode_batch(docs)
            t_ours = time.perf_counter() - t0
            t0 = time.perf_counter()
            ref.encode_batch(docs, add_special_tokens=False)
            t_hf = time.perf_counter() - t0
            line += (f"\n  batch warm:  ours {mb / t_ours:7.1f} MB/s | tokenizers {mb / t_hf:6.2f} MB/s"
                     f"  ratio {t_hf / t_ours:6.1f}x")
            if same:
                if len(same) < len(docs):
                    t0 = time.perf_counter()
                    ours.encode_batch(same)
                    t_ours = time.perf_counter() - t0
                t0 = time.perf_counter()
                spm.encode(same, num_threads=threads)
                t_spm = time.perf_counter() - t0
                line += f" | sentencepiece {same_mb / t_spm:6.2f} MB/s  ratio {t_spm / t_ours:5.1f}x"
            else:
                line += " | sentencepiece: ids differ on every document, not timed"
            print(line, flush=True)
        if tmp is not None:
            tmp.close()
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
