"""Reads a zip with Python's zipfile and prints what a test checks, as JSON: for each entry in
order its name, compression method, Unix mode, modification time, size and content (base64),
whether testzip() found no bad entry, and "diagnostics.json" parsed by Python's json module (or
the parser's error)."""
import base64
import json
import sys
import zipfile

with zipfile.ZipFile(sys.argv[1]) as archive:
    entries = []
    for info in archive.infolist():
        entries.append({
            "name": info.filename,
            "method": info.compress_type,
            "mode": info.external_attr >> 16,
            "date_time": list(info.date_time),
            "size": info.file_size,
            "content": base64.b64encode(archive.read(info)).decode("ascii"),
        })
    bad = archive.testzip()
    out = {"entries": entries, "intact": bad is None}
    try:
        out["diagnostics"] = json.loads(archive.read("diagnostics.json").decode("utf-8"))
    except Exception as error:  # the test shows the parser's own message
        out["diagnostics_error"] = str(error)
print(json.dumps(out))
