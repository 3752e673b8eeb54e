"""Fast byte-level BPE tokenizer for language-model data pipelines.

The classes and functions live in the native extension beside this file and
are re-exported here in their registration order; the command line
(``morvik``, ``python -m morvik_rs``) and the shard reader are plain Python.
"""
from . import morvik_rs as _native
from .morvik_rs import *  # noqa: F401,F403

__all__ = [*_native.__all__, "load_shards"]

# The extension is loaded as a submodule; its functions should still say that
# they belong to the package users import.
for _name in _native.__all__:
    _obj = getattr(_native, _name)
    if getattr(_obj, "__module__", "morvik_rs") != "morvik_rs":
        try:
            _obj.__module__ = "morvik_rs"
        except (AttributeError, TypeError):
            pass
del _name, _obj, morvik_rs  # noqa: F821  (the submodule binding made by the import)


def load_shards(prefix, *, as_awkward=None):
    """Open the token shard ``PREFIX.ids.npy`` / ``PREFIX.offsets.npy`` (as
    written by ``morvik encode``) without reading it: both files are
    memory-mapped.

    Returns an ``awkward.Array`` with one row of token ids per document when
    ``awkward`` is installed (or ``as_awkward=True``); otherwise, or with
    ``as_awkward=False``, the pair ``(ids, offsets)`` of read-only memory-mapped
    NumPy arrays, document ``i`` being ``ids[offsets[i]:offsets[i + 1]]``.
    """
    # Imported here: `import morvik_rs` stays free of NumPy until it is needed.
    from .shards import load_shards as load

    return load(prefix, as_awkward=as_awkward)


def __getattr__(name: str):
    # Read lazily: importlib.metadata costs milliseconds that `import
    # morvik_rs` should not pay.
    if name == "__version__":
        global __version__
        from importlib import metadata

        try:
            __version__ = metadata.version("morvik_rs")
        except metadata.PackageNotFoundError:  # run from a build tree, not installed
            __version__ = "0+unknown"
        return __version__
    raise AttributeError(f"module 'morvik_rs' has no attribute {name!r}")
