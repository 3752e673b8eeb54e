"""A process forked while another thread is inside a batch call gets a
tokenizer that works: the access held by a thread that does not exist in the
child must not stay held there."""
from __future__ import annotations

import os
import threading
import time
import warnings

import pytest

import morvik_rs


def _unseen_docs(n_docs: int, words: int) -> list[str]:
    return [" ".join(f"w{d:x}x{i:x}" for i in range(words)) for d in range(n_docs)]


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_fork_during_batch_leaves_working_tokenizer(small_ranks):
    tok = morvik_rs.BPETokenizer.from_tiktoken(small_ranks)
    expected = tok.encode("hello the thing").tolist()
    tok.encode_batch(["warm up"])  # imports awkward now, not while the fork happens
    docs = _unseen_docs(64, 40_000)  # long enough that the batch is still running at the fork
    started = threading.Event()

    def batch():
        started.set()
        tok.encode_batch(docs)

    worker = threading.Thread(target=batch)
    worker.start()
    started.wait()
    deadline = time.monotonic() + 60
    pid = None
    while pid is None and time.monotonic() < deadline and worker.is_alive():
        try:
            tok.encode("x")
        except RuntimeError as e:
            assert str(e) == "Already borrowed"
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads
                pid = os.fork()
            if pid == 0:
                code = 1
                try:
                    ok = tok.encode("hello the thing").tolist() == expected
                    ok = ok and list(tok.encode_batch(["hello the thing"])[0]) == expected
                    code = 0 if ok else 2
                except BaseException:
                    code = 3
                os._exit(code)
    worker.join()
    if pid is None:
        pytest.fail("the batch call finished before a fork could happen inside it")
    for _ in range(600):
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        time.sleep(0.1)
    else:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        pytest.fail("child hung")
    assert os.WIFEXITED(status), status
    assert os.WEXITSTATUS(status) == 0, "child: 2 = wrong ids, 3 = raised (Already borrowed)"
