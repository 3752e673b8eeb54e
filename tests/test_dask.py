"""The README's dask.distributed recipe on a LocalCluster of two worker processes."""
import json
import os
import re

import awkward as ak
import numpy as np
import pytest

import _paths
import morvik_rs
import sp_fixtures

if os.environ.get("CI") == "true":
    import distributed  # CI installs it: a missing package fails there instead of skipping
else:
    distributed = pytest.importorskip("distributed")


def readme_recipe():
    text = (_paths.REPO / "README.md").read_text()
    blocks = [b for b in re.findall(r"```python\n(.*?)```", text, re.S) if "def encode_on_cluster" in b]
    assert len(blocks) == 1, "the README must hold one encode_on_cluster recipe"
    namespace = {}
    exec(compile(blocks[0], "README.md", "exec"), namespace)
    return namespace["encode_on_cluster"]


@pytest.mark.parametrize("kind", ["bpe", "sentencepiece"])
def test_cluster_shards_equal_encode_files_in_order(tmp_path, small_ranks, kind):
    encode_on_cluster = readme_recipe()
    if kind == "bpe":
        tok = morvik_rs.BPETokenizer.from_tiktoken(small_ranks)
    else:
        doc = sp_fixtures.small_doc(added_tokens=[sp_fixtures.added("<|endoftext|>", 300)])
        tok = morvik_rs.load_hf_json(sp_fixtures.dumps(doc))
    files = []
    for k in range(7):
        docs = [f"document {k}.{i}: the thing hello " * (i % 5) + "héllo 🙂 <|endoftext|>" for i in range(40)]
        p = tmp_path / f"in-{k}.jsonl"
        p.write_text("".join(json.dumps({"text": d}) + "\n" for d in docs))
        files.append(str(p))
    (tmp_path / "shards").mkdir()
    with distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1, host="127.0.0.1",
                                  dashboard_address=None, protocol="tcp") as cluster, \
            distributed.Client(cluster) as client:
        assert len(client.scheduler_info()["workers"]) == 2
        workers = set(client.scheduler_info()["workers"])
        with distributed.get_task_stream(client) as stream:
            prefixes = encode_on_cluster(client, tok, files, str(tmp_path / "shards"), parts=3)
        # Every shard was written by a worker process from the pickled
        # tokenizer. Which worker takes which is the scheduler's choice (on a
        # busy machine one may take all three), so it is not asserted.
        ran_on = [t["worker"] for t in stream.data if "write_shard" in str(t["key"])]
        assert len(ran_on) == 3 and set(ran_on) <= workers
    assert len(prefixes) == 3
    rows = ak.concatenate([morvik_rs.load_shards(p) for p in prefixes])
    want = tok.encode_files(files)
    assert ak.to_list(ak.num(rows)) == ak.to_list(ak.num(want))
    assert np.array_equal(ak.to_numpy(ak.flatten(rows)), ak.to_numpy(ak.flatten(want)))
