"""Validates answers of the node server against the official NMOS JSON schemas.

Usage: server_validate.py <schemas folder> <list.json>
The list holds objects {"schema": path relative to the schemas folder, "file": answer body file,
"what": a name for the report}. Prints one line per failure and exits with 1 when any failed.
"""

import json
import pathlib
import sys

import jsonschema


def main():
    schemas = pathlib.Path(sys.argv[1]).resolve()
    entries = json.loads(pathlib.Path(sys.argv[2]).read_text())
    failures = []
    for entry in entries:
        schema_path = schemas / entry["schema"]
        schema = json.loads(schema_path.read_text())
        resolver = jsonschema.RefResolver(base_uri=schema_path.as_uri(), referrer=schema)
        validator = jsonschema.Draft4Validator(schema, resolver=resolver,
                                               format_checker=jsonschema.FormatChecker())
        try:
            instance = json.loads(pathlib.Path(entry["file"]).read_text())
        except ValueError as e:
            failures.append(f"{entry['what']}: not JSON: {e}")
            continue
        for error in validator.iter_errors(instance):
            path = "/".join(str(p) for p in error.absolute_path)
            failures.append(f"{entry['what']} ({entry['schema']}) at '{path}': {error.message}")
    for failure in failures:
        print(failure)
    print(f"{len(entries)} answers checked, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
