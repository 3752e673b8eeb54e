"""`python -m morvik_rs` runs the `morvik` command."""
import sys

from .cli import main

sys.exit(main())
