"""Functions that child processes import by name (spawn and Dask workers)."""
from __future__ import annotations

import numpy as np


def encode_all(tok, docs):
    """Ids of each document, as plain lists (what a worker sends back)."""
    return [np.asarray(tok.encode(d)).tolist() for d in docs]
