"""The simulated fleet: signage players, each the real agent in namespaces of
its own, on real central servers (README.md here). Imported from the
repository's root, which make puts on the import path."""

import os

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
