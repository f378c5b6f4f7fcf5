"""Makes the sample library database of the sample runtime payload at pack time.

    python3 make_sample_library.py <output.sqlite3>

The analysis service of the sample copies it into "db/vex_mold.sqlite3" of the data directory the
first time it starts, so the shell's library metrics have jams, tracks, segments and finished
analysis jobs to show. Same SQL, same bytes: the file is built in memory and written once.
"""

import os
import sqlite3
import sys

SCHEMA = """
CREATE TABLE jams (id TEXT PRIMARY KEY, title TEXT NOT NULL);
CREATE TABLE tracks (id TEXT PRIMARY KEY, jam_id TEXT NOT NULL, name TEXT NOT NULL);
CREATE TABLE segments (id TEXT PRIMARY KEY, jam_id TEXT NOT NULL, start_seconds REAL, end_seconds REAL);
CREATE TABLE analysis_jobs (
    id TEXT PRIMARY KEY, status TEXT NOT NULL, started_at TEXT, finished_at TEXT, error_message TEXT);
INSERT INTO jams VALUES ('jam-1', 'Sunday rehearsal'), ('jam-2', 'Late set');
INSERT INTO tracks VALUES ('t-1', 'jam-1', 'Drums'), ('t-2', 'jam-1', 'Bass'), ('t-3', 'jam-2', 'Keys');
INSERT INTO segments VALUES ('s-1', 'jam-1', 0, 42.5), ('s-2', 'jam-1', 42.5, 90), ('s-3', 'jam-2', 0, 60),
    ('s-4', 'jam-2', 60, 120);
INSERT INTO analysis_jobs VALUES
    ('job-1', 'completed', '2026-12-01 10:00:00', '2026-12-01T10:01:05.250', NULL),
    ('job-2', 'failed', '2026-12-02 09:00:00', '2026-12-02 09:00:07', 'Sample failure: no audio'),
    ('job-3', 'running', '2026-12-03 08:00:00', NULL, NULL);
"""


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_sample_library.py <output.sqlite3>")
    output = sys.argv[1]
    memory = sqlite3.connect(":memory:")
    memory.executescript(SCHEMA)
    partial = output + ".partial"
    if os.path.exists(partial):
        os.remove(partial)
    disk = sqlite3.connect(partial)
    memory.backup(disk)
    disk.close()
    memory.close()
    os.replace(partial, output)


if __name__ == "__main__":
    main()
