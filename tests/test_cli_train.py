"""`morvik train`: the tokenizer.json loads in `tokenizers` and here and encodes alike; ranks files load in tiktoken."""
import json
import os

import numpy as np
import pytest

import _paths
import morvik_rs
from morvik_rs import cli

IN_CI = os.environ.get("CI") == "true"
R50K = r"""'(?:[sdmt]|ll|ve|re)| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+"""


def need(module):
    if IN_CI:
        return __import__(module)
    return pytest.importorskip(module)


@pytest.fixture
def corpus(tmp_path):
    """The project's own README and sources: real prose and code, present wherever the tests are."""
    parts = [(_paths.REPO / "README.md").read_text(encoding="utf-8")]
    parts += [p.read_text(encoding="utf-8") for p in sorted((_paths.REPO / "python" / "morvik_rs").glob("*.py"))]
    parts.append("héllo wörld 🙂 日本語のテキスト, naïve café — ünïcödé 1234567 !!! ")
    p = tmp_path / "corpus.txt"
    p.write_text("<|endoftext|>".join(parts), encoding="utf-8")
    return p, parts


SPECIALS = [[], ["<|endoftext|>"], ["<|endoftext|>", "<|pad|>", "a"]]


@pytest.mark.parametrize("specials", SPECIALS, ids=["none", "one", "three-with-a-byte"])
@pytest.mark.parametrize("tie", ["huggingface", "assembled_bytes"])
def test_tokenizer_json_encodes_alike_in_tokenizers_and_here(tmp_path, corpus, specials, tie):
    tokenizers = need("tokenizers")
    path, docs = corpus
    out = tmp_path / "tok.json"
    argv = ["train", str(path), "-o", str(out), "--vocab-size", "700", "--tie-breaking", tie]
    for s in specials:
        argv += ["--special", s]
    assert cli.main(argv) == 0
    doc = json.loads(out.read_text(encoding="utf-8"))
    assert [t["content"] for t in doc["added_tokens"]] == specials
    ours = morvik_rs.BPETokenizer.from_hf(out)
    ref = tokenizers.Tokenizer.from_file(str(out))
    texts = docs + ["".join(specials) + " x " + " ".join(specials), "   trailing   spaces\n\n\tand tabs"]
    for text in texts:
        want = ref.encode(text, add_special_tokens=False).ids
        assert ours.encode(text).tolist() == want
        assert ours.decode(want) == text.encode()
    vocab, merges = morvik_rs.train_bpe(morvik_rs.TextFileSource([str(path)], separator=b"<|endoftext|>"), 700,
                                        specials, tie)
    assert ours.vocab_size == len(vocab) and len(ours.merges) <= len(merges)


def test_ranks_file_loads_in_tiktoken_and_here(tmp_path, corpus):
    tiktoken = need("tiktoken")
    from tiktoken.load import load_tiktoken_bpe
    path, docs = corpus
    out = tmp_path / "tok.tiktoken"
    assert cli.main(["train", str(path), "-o", str(out), "--vocab-size", "600", "--special", "<|endoftext|>"]) == 0
    ranks = load_tiktoken_bpe(str(out))
    assert len(ranks) == 600 - 1  # the special token is not a rank
    # from_tiktoken adds "<|endoftext|>" one past the last rank, as tiktoken's GPT-2 encoding does.
    enc = tiktoken.Encoding("trained", pat_str=R50K, mergeable_ranks=ranks,
                            special_tokens={"<|endoftext|>": len(ranks)})
    ours = morvik_rs.BPETokenizer.from_tiktoken(out)
    for text in docs:
        assert ours.encode(text).tolist() == enc.encode(text, allowed_special="all")


def test_train_refuses_other_outputs_and_bad_inputs(tmp_path, corpus, capsys):
    path, _ = corpus
    assert cli.main(["train", str(path), "-o", str(tmp_path / "t.txt"), "--vocab-size", "300"]) == 1
    assert "must end in .json" in capsys.readouterr().err
    assert cli.main(["train", str(tmp_path / "missing.txt"), "-o", str(tmp_path / "t.json"),
                     "--vocab-size", "300"]) == 1
    assert "missing.txt" in capsys.readouterr().err
    assert not (tmp_path / "t.json").exists()
    with pytest.raises(SystemExit) as e:
        cli.main(["train", "--help"])
    assert e.value.code == 0 and "--vocab-size" in capsys.readouterr().out
