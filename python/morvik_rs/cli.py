"""The `morvik` command: turn corpora into token shards, inspect tokenizers.

    morvik encode TOKENIZER INPUT... -o PREFIX [--field NAME | --separator TEXT] [--threads N]
    morvik train INPUT... -o tokenizer.json --vocab-size N [--special TOKEN]... [--tie-breaking MODE]
    morvik info TOKENIZER

Also available as ``python -m morvik_rs``.
"""
from __future__ import annotations

import argparse
import os
import signal
import sys
import time
from pathlib import Path
from typing import Optional, Sequence

_SIZE_UNITS = {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30}


def _size(text: str) -> int:
    t = text.strip().upper().removesuffix("B").removesuffix("I")
    unit = t[-1:] if t[-1:] in _SIZE_UNITS else ""
    try:
        value = int(float(t[: len(t) - len(unit)]) * _SIZE_UNITS[unit])
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a size: {text!r} (use e.g. 64M)") from None
    if value <= 0:
        raise argparse.ArgumentTypeError("the size must be positive")
    return value


def _positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
    if value <= 0:
        raise argparse.ArgumentTypeError("must be at least 1")
    return value


def load_tokenizer(path: str):
    """A tokenizer from a tokenizer.json (by its .json name; a BPETokenizer or,
    for a byte-fallback model, a SentencePieceTokenizer) or a tiktoken ranks file."""
    import morvik_rs

    if path.endswith(".json"):
        with open(path, "rb") as f:
            return morvik_rs.load_hf_json(f.read())
    return morvik_rs.BPETokenizer.from_tiktoken(path)


def _build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="morvik",
        description="Fast BPE tokenization (byte-level or SentencePiece-style) of corpora into token shards.",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {_version()}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")
    sub.required = True

    enc = sub.add_parser(
        "encode",
        help="encode .txt / .jsonl files (optionally .gz / .zst) into a token shard",
        description=(
            "Encode every document of the INPUT files, in order, into PREFIX.ids.npy "
            "(uint16 when every id fits, else uint32) and PREFIX.offsets.npy (int64, one "
            "more than the number of documents; document i is ids[offsets[i]:offsets[i+1]]). "
            "Both open with numpy.load(..., mmap_mode='r') or morvik_rs.load_shards(PREFIX). "
            "The format follows the first input unless given: .jsonl is JSON Lines with the "
            "field \"text\", anything else plain text with each file one document. Files are "
            "encoded group by group, so memory stays bounded whatever the corpus size, and the "
            "output appears under its final names only once complete."),
    )
    enc.add_argument("tokenizer", metavar="TOKENIZER", help="tokenizer.json or .tiktoken ranks file")
    enc.add_argument("inputs", metavar="INPUT", nargs="+", help=".txt or .jsonl files, optionally .gz or .zst")
    enc.add_argument("-o", "--output", metavar="PREFIX", required=True,
                     help="writes PREFIX.ids.npy and PREFIX.offsets.npy")
    fmt = enc.add_mutually_exclusive_group()
    fmt.add_argument("--field", metavar="NAME", help="read the inputs as JSON Lines, text in member NAME")
    fmt.add_argument("--separator", metavar="TEXT",
                     help="read the inputs as plain text whose documents are separated by TEXT "
                          "(e.g. '<|endoftext|>'; escapes such as \\n are understood)")
    enc.add_argument("--threads", metavar="N", type=_positive_int,
                     help="worker threads (default: the CPUs available)")
    enc.add_argument("--group-size", metavar="SIZE", type=_size, default=8 << 20,
                     help="input bytes encoded per group; bounds memory (default: 8M)")
    enc.add_argument("--plain-text", action="store_true",
                     help="encode the text of added and special tokens (e.g. '<|endoftext|>') as ordinary text, "
                          "so that untrusted text cannot produce a control token")
    enc.add_argument("--no-progress", action="store_true", help="never show the progress bar")
    enc.set_defaults(run=_cmd_encode)

    train = sub.add_parser(
        "train",
        help="train a byte-level BPE vocabulary; writes tokenizer.json (or a .tiktoken ranks file)",
        description=(
            "Learn a byte-level BPE vocabulary of --vocab-size tokens from the INPUT files (GPT-2 "
            "pretokenization; ids 0-255 are the bytes, the special tokens follow, learned tokens "
            "come in merge order). With -o NAME.json writes a tokenizer.json that both `tokenizers` "
            "and morvik_rs.BPETokenizer.from_hf load and that encodes identically in both; with -o "
            "NAME.tiktoken writes a ranks file (bytes and learned tokens only: a ranks file holds no "
            "special tokens). Text inputs are documents separated by '<|endoftext|>' unless "
            "--separator is given; .jsonl inputs take the field \"text\" unless --field is given."),
    )
    train.add_argument("inputs", metavar="INPUT", nargs="+", help=".txt or .jsonl files, optionally .gz or .zst")
    train.add_argument("-o", "--output", metavar="FILE", required=True, help="NAME.json or NAME.tiktoken")
    train.add_argument("--vocab-size", metavar="N", type=_positive_int, required=True,
                       help="tokens in the vocabulary: 256 bytes + special tokens + merges")
    train.add_argument("--special", metavar="TOKEN", action="append", default=[],
                       help="a special token (repeatable), given ids 256, 257, ... in order")
    train.add_argument("--tie-breaking", metavar="MODE", default="huggingface",
                       choices=["huggingface", "raw_token_ids", "assembled_bytes"],
                       help="how equally frequent pairs are ordered: huggingface (default; the merges of "
                            "tokenizers' BpeTrainer), raw_token_ids or assembled_bytes")
    tfmt = train.add_mutually_exclusive_group()
    tfmt.add_argument("--field", metavar="NAME", help="read the inputs as JSON Lines, text in member NAME")
    tfmt.add_argument("--separator", metavar="TEXT",
                      help="document separator of text inputs (default '<|endoftext|>'; escapes such as \\n "
                           "are understood)")
    train.set_defaults(run=_cmd_train)

    info = sub.add_parser("info", help="show a tokenizer's kind, vocabulary size and added tokens",
                          description="Show a tokenizer's kind, vocabulary size, merges and added tokens.")
    info.add_argument("tokenizer", metavar="TOKENIZER", help="tokenizer.json or .tiktoken ranks file")
    info.add_argument("--all", action="store_true", help="list every added token (default: the first 20)")
    info.set_defaults(run=_cmd_info)
    return parser


def _version() -> str:
    try:
        import morvik_rs

        return morvik_rs.__version__
    except Exception:  # the version line must not fail
        return "unknown"


def _separator(text: str) -> bytes:
    # Shell arguments cannot easily hold a newline, so escapes are decoded.
    return text.encode("utf-8").decode("unicode_escape").encode("latin-1") if "\\" in text else text.encode()


class _Progress:
    """Bytes read of the total on a terminal (MB/s, time left); silent otherwise."""

    def __init__(self, total: int, enabled: bool):
        self.bar = None
        if enabled:
            try:
                from tqdm import tqdm
            except ImportError:
                return
            try:
                columns = os.get_terminal_size(sys.stderr.fileno()).columns
            except OSError:
                columns = 0
            # A terminal that reports no size (a bare pseudo-terminal) would
            # get an empty bar: give it 80 x 24.
            sized = {"dynamic_ncols": True} if columns > 0 else {"ncols": 80, "nrows": 24}
            self.bar = tqdm(total=total, unit="B", unit_scale=True, unit_divisor=1000, desc="encode",
                            file=sys.stderr, smoothing=0.1, **sized)

    def update_to(self, done: int) -> None:
        if self.bar is not None and done > self.bar.n:
            self.bar.update(done - self.bar.n)

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()


def _cmd_encode(args: argparse.Namespace) -> int:
    if args.threads:
        # The native pool sizes itself on first use, which has not happened yet.
        os.environ["MORVIK_NUM_THREADS"] = str(args.threads)
    from .shards import write_shard

    start = time.perf_counter()
    tok = load_tokenizer(args.tokenizer)
    sizes = []
    for p in args.inputs:
        try:
            sizes.append(os.stat(p).st_size)
        except OSError:
            sizes.append(0)  # the encoder reports the missing file with its own message
    before = [sum(sizes[:i]) for i in range(len(sizes))]
    progress = _Progress(sum(sizes), enabled=not args.no_progress and sys.stderr.isatty())
    done = 0

    def on_progress(file_index: int, position: int) -> None:
        nonlocal done
        done = before[file_index] + position
        progress.update_to(done)

    try:
        shard = write_shard(tok, args.inputs, args.output, field=args.field,
                            separator=None if args.separator is None else _separator(args.separator),
                            group_bytes=args.group_size, on_progress=on_progress,
                            special=not args.plain_text)
    finally:
        progress.close()
    seconds = time.perf_counter() - start
    rate = done / seconds / 1e6 if seconds > 0 else 0.0
    docs = f"{shard.documents:,} document" + ("" if shard.documents == 1 else "s")
    print(f"{docs}, {shard.tokens:,} tokens, {done:,} bytes in {seconds:.2f} s "
          f"({rate:.1f} MB/s) -> {shard.ids_path} ({shard.dtype}), {shard.offsets_path}")
    return 0


def _cmd_train(args: argparse.Namespace) -> int:
    import morvik_rs

    from . import export

    if not hasattr(morvik_rs, "train_bpe"):
        raise RuntimeError("this build of morvik_rs has no train_bpe")
    out = args.output
    if not out.endswith((".json", ".tiktoken")):
        raise ValueError(f"{out}: the output must end in .json (tokenizer.json) or .tiktoken (ranks file)")
    jsonl = args.field is not None or (args.separator is None and _is_jsonl(args.inputs[0]))
    if jsonl:
        source = morvik_rs.JsonlFileSource(args.inputs, field=args.field or "text")
    else:
        sep = b"<|endoftext|>" if args.separator is None else _separator(args.separator)
        source = morvik_rs.TextFileSource(args.inputs, separator=sep)
    start = time.perf_counter()
    vocab, merges = morvik_rs.train_bpe(source, args.vocab_size, list(args.special), args.tie_breaking)
    seconds = time.perf_counter() - start
    if out.endswith(".tiktoken"):
        written = export.write_tiktoken(vocab, len(args.special), out)
        if args.special:
            print(f"morvik: note: {out} holds no special tokens (a ranks file cannot); "
                  f"give them to the tokenizer that loads it", file=sys.stderr)
    else:
        written = export.write_tokenizer_json(vocab, merges, list(args.special), out)
    print(f"{len(vocab):,} tokens ({len(merges):,} merges, {len(args.special)} special) in {seconds:.2f} s "
          f"-> {out} ({written:,} entries)")
    return 0


def _is_jsonl(path: str) -> bool:
    name = os.path.basename(path)
    for suffix in (".gz", ".zst", ".zstd"):
        if name.endswith(suffix):
            name = name[: -len(suffix)]
    return name.endswith(".jsonl")


def _cmd_info(args: argparse.Namespace) -> int:
    tok = load_tokenizer(args.tokenizer)
    kind = type(tok).__name__
    source = "tokenizer.json" if args.tokenizer.endswith(".json") else "tiktoken ranks"
    print(f"tokenizer: {args.tokenizer}")
    print(f"kind: {kind} ({source})")
    print(f"vocabulary size: {tok.vocab_size:,}")
    merges = getattr(tok, "merges", None)
    if merges is not None:
        print(f"merges: {len(merges):,}")
    if hasattr(tok, "added_tokens"):
        added = list(tok.added_tokens)
    else:
        added = _json_added_tokens(args.tokenizer)
    print(f"added tokens: {len(added):,}")
    shown = added if args.all else added[:20]
    for token, token_id in shown:
        print(f"  {token_id:>8}  {token.decode('utf-8', 'backslashreplace')!r}")
    if len(shown) < len(added):
        print(f"  ... {len(added) - len(shown):,} more (--all lists them)")
    return 0


def _json_added_tokens(path: str) -> list:
    """(content bytes, id) of the added tokens a tokenizer.json lists, in its
    order: a SentencePieceTokenizer has no table of them to ask."""
    import json

    with open(path, "rb") as f:
        doc = json.loads(f.read())
    entries = doc.get("added_tokens") or [] if isinstance(doc, dict) else []
    return [(str(e.get("content", "")).encode("utf-8"), int(e.get("id", 0)))
            for e in entries if isinstance(e, dict) and e.get("content")]


def _message(e: BaseException) -> str:
    # Native errors end with the source position they were raised at: useful
    # in a bug report, noise on a command line.
    text = str(e)
    return text.split("\n\nLocation:\n", 1)[0]


def _sigterm_interrupts():
    """Makes SIGTERM unwind like Ctrl-C, so that the temporary files of an
    unfinished shard are removed; returns the handler to restore."""
    def handler(signum, frame):
        raise KeyboardInterrupt

    try:
        return signal.signal(signal.SIGTERM, handler)
    except ValueError:  # not the main thread (cli.main called from a worker thread)
        return None


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = _build_parser()
    args = parser.parse_args(argv)
    previous = _sigterm_interrupts() if args.command == "encode" else None
    try:
        return args.run(args)
    except KeyboardInterrupt:
        print("morvik: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        # The reader went away (`morvik info ... | head`): stop quietly, and
        # keep the interpreter from complaining while it flushes stdout.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 141
    except MemoryError:
        print("morvik: error: out of memory (a smaller --group-size may help)", file=sys.stderr)
        return 1
    except (OSError, ValueError, RuntimeError, TypeError) as e:
        print(f"morvik: error: {_message(e)}", file=sys.stderr)
        return 1
    finally:
        if previous is not None:
            signal.signal(signal.SIGTERM, previous)


if __name__ == "__main__":
    sys.exit(main())
