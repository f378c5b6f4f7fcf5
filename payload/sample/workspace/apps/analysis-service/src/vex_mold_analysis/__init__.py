"""Stand-in analysis service of the sample runtime payload."""

import os
import shutil


def _seed_library_database():
    """Copies the sample library (made at pack time) into the data directory on the first start.

    The real service creates and migrates "db/vex_mold.sqlite3" itself; the stand-in brings a small
    ready-made one. An existing database is never touched; the copy lands under a temporary name and
    is renamed into place, so nobody sees half a file.
    """
    home = os.environ.get("VEXMOLD_HOME")
    if not home:
        return
    seed = os.path.join(os.path.dirname(__file__), "..", "..", "sample-library.sqlite3")
    target = os.path.join(home, "db", "vex_mold.sqlite3")
    if not os.path.isfile(seed) or os.path.lexists(target):
        return
    try:
        os.makedirs(os.path.dirname(target), exist_ok=True)
        partial = "%s.%d.tmp" % (target, os.getpid())
        shutil.copyfile(seed, partial)
        os.replace(partial, target)
    except OSError:
        pass


_seed_library_database()
