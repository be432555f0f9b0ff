"""The test fakes of a signage player, shared by the end-to-end tests, the
package check, the benchmarks and the simulated fleet: the player's files
(player_files), its control port (control_port), a private player's
namespaces (namespace) and, for the fleet, an X server whose outputs can be
rotated and unplugged (x_server). Beside them, what those harnesses check
alike: the reader of the text format (text_format) and the credential
refusals of node_exporter and vmauth (refusals).

Standard library only, and Python 3.9 syntax: the package check copies this
package into a Debian root and runs it with that root's python3.
"""

import os
import shutil

HERE = os.path.dirname(os.path.abspath(__file__))


def copy_into(directory):
    """Copies this package into directory, for a python3 that cannot see this
    tree (a namespace that mounts over it, a container's root): it imports the
    package with PYTHONPATH=directory."""
    shutil.copytree(HERE, os.path.join(directory, "dmpfake"),
                    ignore=shutil.ignore_patterns("__pycache__"))
