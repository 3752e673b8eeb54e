"""SentencePieceTokenizer on small documents: every build message, each
normaliser and pre-tokenizer form against `tokenizers`, added tokens,
decoding and the Python surface."""
import base64
import json
import struct

import numpy as np
import pytest

import morvik_rs
from sp_fixtures import (MARK, added, charsmap_blob, dumps, metaspace, need, peer, precompiled, small_doc,
                         tokenizer_path)

TEXTS = [
    "", " ", "  ", "hello", " hello", "hello world", "hello  world", "  hello   world  ", "ab ab\tab\nab",
    "hello.world,ab. c", "é ab", "日本語 hello", "🤖 hello 🤖", "a\u0301b", "ab\r\nab\r", "\x00ab", MARK + "ab",
    MARK + " ab", "ab" + MARK + MARK + "ab", "hello" * 20, "a" * 40 + " " + "b" * 40, "\u3000ab\u00a0ab ",
]


def load(doc):
    return morvik_rs.load_hf_json(dumps(doc))


def reference(doc):
    return peer("tokenizers").Tokenizer.from_str(dumps(doc))


def assert_same_as_reference(doc, texts=TEXTS, check_decode=True):
    ours, ref = load(doc), reference(doc)
    assert isinstance(ours, morvik_rs.SentencePieceTokenizer)
    for t in texts:
        want = ref.encode(t, add_special_tokens=False).ids
        assert ours.encode(t).tolist() == want, repr(t)
        if check_decode:
            assert ours.decode(want).decode() == ref.decode(want, skip_special_tokens=False), repr(t)
    got = [np.asarray(r).tolist() for r in ours.encode_batch(texts)]
    assert got == [ref.encode(t, add_special_tokens=False).ids for t in texts]


NOOP = {"type": "Strip", "strip_left": False, "strip_right": False}
PREPEND_REPLACE = [{"type": "Prepend", "prepend": MARK}, {"type": "Replace", "pattern": {"String": " "}, "content": MARK}]
REPLACE = [{"type": "Replace", "pattern": {"String": " "}, "content": MARK}]
COLLAPSE_STRIP = [{"type": "Strip", "strip_left": True, "strip_right": True},
                  {"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "}]

# (normalizer steps or None, pre_tokenizer or None); each runs as written
# (the fast path where the form allows it) and with a no-op step appended,
# which forces the general route.
FORMS = {
    "prepend+replace": (PREPEND_REPLACE, None),
    "replace only": (REPLACE, None),
    "no normaliser, no pre-tokenizer": (None, None),
    **{f"metaspace {scheme} split={split}": (None, metaspace(scheme, split))
       for scheme in ["always", "never", "first"] for split in [False, True]},
    "metaspace defaults": (None, metaspace(None, None)),
    "metaspace in a sequence": (None, {"type": "Sequence", "pretokenizers": [metaspace("first", False)]}),
    "replace + metaspace": (REPLACE, metaspace("always", False)),
    "collapse + strip + metaspace": (COLLAPSE_STRIP, metaspace("always", False)),
    "prepend+replace + metaspace split": (PREPEND_REPLACE, metaspace("always", True)),
    "precompiled + metaspace": ([precompiled({"a": "b", "é": "e", "\r\n": "\n", "x": "", "ab": "Q", "\t": " "})],
                                metaspace("always", False)),
    "precompiled, ascii untouched": ([precompiled({"é": "e", "日": "X", "\u3000": " ", "\r": "\n"})], None),
}


def with_form(doc, steps, pre, noop=False):
    steps = list(steps or []) + ([NOOP] if noop else [])
    doc["normalizer"] = {"type": "Sequence", "normalizers": steps} if steps else None
    doc["pre_tokenizer"] = pre
    # The decoder SentencePiece conversions write: marks to spaces, bytes
    # joined, and one leading space dropped when marks are prepended.
    inner = pre["pretokenizers"][0] if pre and pre["type"] == "Sequence" else pre
    prepends = inner.get("prepend_scheme", "always" if inner.get("add_prefix_space", True) else "never") != "never" \
        if inner else any(s["type"] == "Prepend" for s in steps)
    decoders = [{"type": "Replace", "pattern": {"String": MARK}, "content": " "}, {"type": "ByteFallback"},
                {"type": "Fuse"}]
    if prepends:
        decoders.append({"type": "Strip", "content": " ", "start": 1, "stop": 0})
    doc["decoder"] = {"type": "Sequence", "decoders": decoders}
    return doc


@pytest.mark.parametrize("noop", [False, True], ids=["as written", "general route"])
@pytest.mark.parametrize("form", list(FORMS))
def test_forms_match_reference(form, noop):
    steps, pre = FORMS[form]
    assert_same_as_reference(with_form(small_doc(), steps, pre, noop))


@pytest.mark.parametrize("form", list(FORMS))
def test_forms_match_reference_on_a_real_vocabulary(form):
    doc = json.loads(tokenizer_path("spm_nfkc.json").read_text(encoding="utf-8"))
    steps, pre = FORMS[form]
    texts = TEXTS + ["The quick brown fox, jumps over: the lazy dog!? (yes.)", "Größe café naïve façade"]
    assert_same_as_reference(with_form(doc, steps, pre), texts)


ADDED = [
    added("<s>", 276), added("</s>", 277),
    added("<l>", 278, lstrip=True), added("<r>", 279, rstrip=True), added("<lr>", 280, lstrip=True, rstrip=True),
    added("ca", 281, normalized=True), added("<n>", 282, normalized=True, rstrip=True),
    added("x y", 283, normalized=True, lstrip=True),
]
ADDED_TEXTS = TEXTS + [
    "<s>", "<s>hello</s>", " <s> hello </s> ", "hello <l> world", "hello <r>  world", "a <lr>  b <lr>",
    "<s><s>hello", "cab hello ab", "hello <n>  world<n>", "<r> <l>", "x y", "hellox y", " <s>  ", "<l><r>",
    "<s>" + "hello " * 5 + "</s>",
]


@pytest.mark.parametrize("form", ["prepend+replace", "replace only", "metaspace first split=False",
                                  "metaspace always split=True", "collapse + strip + metaspace"])
@pytest.mark.parametrize("which", ["raw", "raw and normalised"])
def test_added_tokens_match_reference(form, which):
    steps, pre = FORMS[form]
    tokens = [t for t in ADDED if which != "raw" or not t["normalized"]]
    doc = with_form(small_doc(added_tokens=tokens), steps, pre)
    # A normalised added token decodes to its content as written, where the
    # reference may show the normalised form.
    assert_same_as_reference(doc, ADDED_TEXTS, check_decode=which == "raw")


def test_metaspace_add_prefix_space_without_a_scheme():
    # The reference refuses this older form; it reads as the scheme "never".
    texts = ["hello ab", " hello", "ab"]
    old = load(with_form(small_doc(), None, metaspace(None, False, add_prefix_space=False)))
    never = load(with_form(small_doc(), None, metaspace("never", False)))
    assert [old.encode(t).tolist() for t in texts] == [never.encode(t).tolist() for t in texts]
    assert old.decode(old.encode(" hello")) == b" hello"


def test_added_token_beyond_the_vocabulary_and_empty_added_tokens():
    doc = small_doc(added_tokens=[added("<big>", 1000), added("", 1001), added(" ", 1002, normalized=True)],
                    normalizer={"type": "Strip", "strip_left": True, "strip_right": True})
    tok = load(doc)
    assert tok.vocab_size == 1003
    assert tok.decode([1000]) == b"<big>"
    assert tok.vocab[1000] == b"<big>"
    # Empty contents (the second one only after normalisation) never match.
    assert tok.encode("a<big> b").tolist() == [257, 1000, 258]


def test_fast_path_equals_general_route_on_added_token_pieces():
    for form in ["prepend+replace", "replace only", "metaspace first split=False"]:
        steps, pre = FORMS[form]
        doc = small_doc(added_tokens=[t for t in ADDED if not t["normalized"]])
        fast, general = load(with_form(doc, steps, pre)), load(with_form(doc, steps, pre, noop=True))
        for t in ADDED_TEXTS:
            assert fast.encode(t).tolist() == general.encode(t).tolist(), (form, t)


# (document change, message: exact first line, or a prefix ending in "...")
def set_model(**kw):
    def f(doc):
        doc["model"].update(kw)
    return f


def set_key(key, value):
    def f(doc):
        doc[key] = value
    return f


def normalizer(**kw):
    return set_key("normalizer", kw)


def lowercase_byte_tokens(doc):
    # Only bytes whose hex form has a letter can be written in lowercase.
    doc["model"]["vocab"] = {(k.lower() if k.startswith("<0x") else k): v for k, v in doc["model"]["vocab"].items()
                             if not k.startswith("<0x") or not k[3:5].isdigit()}


def charsmap_bytes(blob):
    return normalizer(type="Precompiled", precompiled_charsmap=base64.b64encode(blob).decode())


GOOD_TRIE = charsmap_blob({"a": "b"})
TRIE_UNITS = struct.unpack_from("<I", GOOD_TRIE)[0] // 4
TEXTS_AT = 4 + 4 * TRIE_UNITS


def replace_unit(blob, index, value):
    return blob[:4 + 4 * index] + struct.pack("<I", value) + blob[8 + 4 * index:]


BUILD_ERRORS = [
    (set_model(type="Unigram"), "Unsupported model type: Unigram (expected BPE)"),
    (set_model(byte_fallback=False), "Only byte_fallback tokenizers are supported"),
    (set_model(vocab={}, merges=[]), "byte_fallback is set but the vocab has no <0xHH> byte tokens"),
    (lowercase_byte_tokens, "byte_fallback is set but the vocab has no <0xHH> byte tokens"),
    (set_model(vocab={"<0x41>": 1 << 24}), "Token id 16777216 is out of range: ids must be below 16777216"),
    (set_key("added_tokens", [added("<x>", 0xFFFFFFFF)]), "Token id 4294967295 is out of range..."),
    (normalizer(type="Prepend"), "Prepend normalizer without a `prepend` string"),
    (normalizer(type="Replace", pattern={"String": " "}), "Replace normalizer without a `content` string"),
    (normalizer(type="Replace", content=" "), "Replace normalizer without a pattern"),
    (normalizer(type="Replace", content=" ", pattern={}), "Replace normalizer without a pattern"),
    (normalizer(type="Replace", content=" ", pattern={"Regex": "\\s+"}),
     'Unsupported Replace normalizer regex: "\\\\s+" (only " {2,}" is supported)'),
    (normalizer(type="Sequence", normalizers=[{"type": "Strip"}, {"type": "NFKC"}]),
     "Unsupported normalizer type for SentencePiece tokenizers: NFKC"),
    (normalizer(type="Precompiled"), "Precompiled normalizer without a `precompiled_charsmap`"),
    (normalizer(type="Precompiled", precompiled_charsmap="abc"), "Failed to base64-decode precompiled_charsmap"),
    (normalizer(type="Precompiled", precompiled_charsmap="ab=c"), "Failed to base64-decode precompiled_charsmap"),
    (charsmap_bytes(b"\x04\x00"), "Failed to parse precompiled_charsmap: Cannot parse precompiled_charsmap"),
    (charsmap_bytes(struct.pack("<I", 400) + b"\0" * 396),
     "Failed to parse precompiled_charsmap: Cannot parse precompiled_charsmap"),
    (charsmap_bytes(GOOD_TRIE + b"\xff\0"), "Failed to parse precompiled_charsmap: Cannot parse precompiled_charsmap"),
    (charsmap_bytes(struct.pack("<I", 0) + b"a\0"), "Malformed precompiled_charsmap: the trie has no units"),
    # The root's child for "a" is moved so that its transition leaves the array.
    (charsmap_bytes(replace_unit(GOOD_TRIE, (struct.unpack_from("<I", GOOD_TRIE, 4)[0] >> 10) ^ 0x61,
                                 0x61 | (0x1FFFFF << 10))), "Malformed precompiled_charsmap: a trie transition..."),
    # The replacement offset of "a" points past the texts.
    (charsmap_bytes(GOOD_TRIE[:TEXTS_AT - 4 * (TRIE_UNITS - 0)] if False else
                    GOOD_TRIE[:4] + b"".join(struct.pack("<I", (u & ~0x7FFFFFFF) | 99 if u >> 31 else u)
                                             for u in struct.unpack_from(f"<{TRIE_UNITS}I", GOOD_TRIE, 4))
                    + GOOD_TRIE[TEXTS_AT:]), "Malformed precompiled_charsmap: a replacement offset..."),
    (set_key("pre_tokenizer", {"type": "ByteLevel"}),
     "Unsupported pre_tokenizer type for SentencePiece tokenizers: ByteLevel"),
    (set_key("pre_tokenizer", {"type": "Sequence", "pretokenizers": [metaspace(), {"type": "Split"}]}),
     "Unsupported pre_tokenizer type for SentencePiece tokenizers: Sequence"),
    (set_key("pre_tokenizer", metaspace(replacement="_")), 'Unsupported Metaspace replacement: Some("_") (expected "▁")'),
    (set_key("pre_tokenizer", metaspace(replacement='"\n')),
     'Unsupported Metaspace replacement: Some("\\"\\n") (expected "▁")'),
    (set_key("pre_tokenizer", metaspace("sometimes")), "Unsupported Metaspace prepend_scheme: sometimes"),
]


@pytest.mark.parametrize("change,message", BUILD_ERRORS, ids=[m[:50] for _, m in BUILD_ERRORS])
def test_build_errors(change, message, tmp_path):
    doc = small_doc()
    change(doc)
    path = tmp_path / "tokenizer.json"
    path.write_text(dumps(doc), encoding="utf-8")
    with pytest.raises(RuntimeError) as e:
        morvik_rs.SentencePieceTokenizer.from_hf(path)
    first = str(e.value).split("\n")[0]
    if message.endswith("..."):
        assert first.startswith(message[:-3])
    else:
        assert first == message
    if doc["model"].get("byte_fallback"):
        with pytest.raises(RuntimeError) as e2:
            morvik_rs.load_hf_json(dumps(doc))
        assert str(e2.value).split("\n")[0] == first


def test_base64_error_has_a_cause():
    doc = small_doc(normalizer={"type": "Precompiled", "precompiled_charsmap": "abc"})
    with pytest.raises(RuntimeError) as e:
        load(doc)
    lines = str(e.value).split("\n")
    assert lines[:3] == ["Failed to base64-decode precompiled_charsmap", "", "Caused by:"]
    assert lines[3].startswith("    ") and lines[3].strip()


def test_accepted_shapes():
    # A merge naming a missing token is skipped; the others keep their order.
    doc = small_doc()
    doc["model"]["merges"].insert(1, ["a", "zz"])
    doc["model"]["merges"].insert(0, "h e")  # the string form
    tok = load(doc)
    assert tok.merges[0] == (b"h", b"e") and tok.merges[1] == (b"a", b"b")
    assert (b"a", b"zz") not in tok.merges
    assert len(tok.merges) == len(small_doc()["model"]["merges"])
    assert tok.encode("ab hello").tolist() == load(small_doc()).encode("ab hello").tolist()
    # Lowercase byte tokens still spell their byte (next to the uppercase ones).
    doc = small_doc()
    doc["model"]["vocab"]["<0xc3>"] = 999
    assert load(doc).decode([999]) == b"\xef\xbf\xbd"


def test_lowercase_byte_token_spells_a_byte_but_is_no_fallback():
    doc = small_doc()
    doc["model"]["vocab"] = {k: v for k, v in doc["model"]["vocab"].items() if k != "<0xC3>"}
    doc["model"]["vocab"]["<0xc3>"] = 0xC3
    tok = load(doc)
    # "ã" (C3 A3) has no token: only A3 has an uppercase fallback token.
    assert tok.encode("ã").tolist() == [256 + 0, 0xA3]


def test_class_surface():
    tok = load(small_doc())
    with pytest.raises(TypeError):
        morvik_rs.SentencePieceTokenizer()
    with pytest.raises(TypeError, match=r"^argument 'input': 'bytes' object is not an instance of 'str'$"):
        tok.encode(b"ab")
    with pytest.raises(TypeError, match=r"^argument 'input': "):
        tok.encode_no_normalize(None)
    with pytest.raises(UnicodeEncodeError):
        tok.encode("\ud800")
    assert morvik_rs.BPETokenizer is not morvik_rs.SentencePieceTokenizer
    empty = tok.encode("")
    assert empty.dtype == np.uint32 and empty.shape == (0,)
    ids = tok.encode("hello ab")
    assert tok.decode(list(ids) + [tok.vocab_size, 2**32 - 1]) == tok.decode(ids) == b"hello ab"
    assert tok.decode([]) == b""
    assert tok.decode(np.array([], dtype=np.uint32)) == b""
    with pytest.raises(OverflowError):
        tok.decode([-1])
    with pytest.raises(TypeError, match="not contiguous"):
        tok.decode(np.arange(8, dtype=np.uint32)[::2])
    assert repr(tok) == f"SentencePieceBPE {{ vocab_size: {tok.vocab_size}, merges_count: {len(tok.merges)} }}"
    assert tok.vocab[0x41] == b"A" and tok.vocab[256] == MARK.encode()
    assert tok.merges[0] == (b"a", b"b")
    # The normaliser turns the space into a mark; without it the space is
    # spelled as its own byte token.
    assert tok.encode_no_normalize(MARK + "ab").tolist() == tok.encode("ab").tolist()
    assert tok.encode_no_normalize(" ab").tolist() != tok.encode(" ab").tolist()
    assert tok.encode_no_normalize(" ab").tolist() == [0x20, AB]
    assert tok.encode_no_normalize("ab ab").tolist() == [AB, 0x20, AB]


MARK_ID, AB, MARK_AB = 256, 256 + 10, 256 + 12


def test_encode_no_normalize_and_encode_share_a_state_without_mixing_units():
    tok = load(small_doc())
    for _ in range(2):
        # Prepend and replace: two marks and "ab", merged as "▁" "▁ab".
        assert tok.encode(" ab").tolist() == [MARK_ID, MARK_AB]
        assert tok.encode_no_normalize(" ab").tolist() == [0x20, AB]


def test_decode_strips_one_leading_space_only_when_marks_are_prepended():
    ids = load(small_doc()).encode("hello ab")
    for steps, pre, want in [
        (PREPEND_REPLACE, None, b"hello ab"),
        (REPLACE, None, b" hello ab"),
        (None, metaspace("always"), b"hello ab"),
        (None, metaspace("first"), b"hello ab"),
        (None, metaspace("never"), b" hello ab"),
    ]:
        assert load(with_form(small_doc(), steps, pre)).decode(ids) == want, (steps, pre)
    # Byte-fallback ids of a cut-off character decode to U+FFFD.
    assert load(small_doc()).decode([0xE2, 0x96]) == "\ufffd".encode()


def test_invalid_utf8_in_batches_and_files(tmp_path):
    tok = load(small_doc())
    with pytest.raises(ValueError, match=r"^invalid UTF-8 in document: invalid utf-8 sequence of 1 bytes from index 2$"):
        tok.encode_batch([b"ok", b"ab\xffcd"])
    with pytest.raises(ValueError, match=r"^invalid UTF-8 in document: incomplete utf-8 byte sequence from index 1$"):
        tok.encode_batch([b"a\xe2\x96"])
    with pytest.raises(ValueError, match=r"^invalid UTF-8 in document: invalid utf-8 sequence of 2 bytes from index 0$"):
        tok.encode_batch([b"\xe2\x96a"])
    bad = tmp_path / "bad.txt"
    bad.write_bytes(b"ab\n\xc3(")
    with pytest.raises(ValueError, match=r": invalid UTF-8 in document: invalid utf-8 sequence of 1 bytes from index 3$") as e:
        tok.encode_files(bad)
    assert str(e.value).startswith(str(bad))
    with pytest.raises(ValueError, match="bad.txt: invalid UTF-8 in document: "):
        tok.encode_files(morvik_rs.TextFileSource([tmp_path / "bad.txt"], separator=b"\n"))
    good = tmp_path / "good.txt"
    good.write_text("ab\nhello")
    rows = tok.encode_files(morvik_rs.TextFileSource([good], separator=b"\n"))
    assert [np.asarray(r).tolist() for r in rows] == [tok.encode("ab").tolist(), tok.encode("hello").tolist()]


def test_load_hf_json_picks_the_class():
    doc = small_doc()
    for data in (dumps(doc), dumps(doc).encode(), bytearray(dumps(doc).encode())):
        tok = morvik_rs.load_hf_json(data)
        assert isinstance(tok, morvik_rs.SentencePieceTokenizer)
        assert tok.encode("hello ab").tolist() == load(doc).encode("hello ab").tolist()
    with pytest.raises(RuntimeError, match="^byte_fallback tokenizers"):
        morvik_rs.BPETokenizer.from_hf(tokenizer_path("llama2.json"))
    with pytest.raises(TypeError, match=r"^argument 'path': "):
        morvik_rs.SentencePieceTokenizer.from_hf(b"/tmp/x.json")
    with pytest.raises(RuntimeError, match="^Failed to read "):
        morvik_rs.SentencePieceTokenizer.from_hf("/nonexistent/tokenizer.json")


def test_special_false_matches_no_added_token(tmp_path):
    doc = small_doc(added_tokens=[added("<s>", 276), added("ca", 277, normalized=True)])
    general = load(with_form(small_doc(added_tokens=[added("<s>", 276), added("ca", 277, normalized=True)]),
                             PREPEND_REPLACE, None))
    plain = load(small_doc())
    for tok in (load(doc), general):
        for text in ["<s>hello ca", "cab <s>", "<s>"]:
            assert 276 in tok.encode("<s>").tolist()
            assert tok.encode(text, special=False).tolist() == plain.encode(text).tolist()
        assert [np.asarray(r).tolist() for r in tok.encode_batch(["<s>ca"], special=False)] == \
            [plain.encode("<s>ca").tolist()]
        f = tmp_path / "d.txt"
        f.write_text("<s>ca")
        assert [np.asarray(r).tolist() for r in tok.encode_files(f, special=False)] == [plain.encode("<s>ca").tolist()]
    with pytest.raises(TypeError):
        plain.encode("x", False)  # keyword-only
