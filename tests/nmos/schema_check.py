"""Validates JSON documents against the official NMOS JSON schemas.

Usage: schema_check.py <schemas dir> <cases.json>

<cases.json> is a list of {"name": ..., "schema": <path under the schemas dir>, "document": ...}.
The schemas are draft-04 with $ref to sibling files, so each is resolved relative to its own file.
Prints one line per error and a summary; exits 1 when any document fails.
"""

import json
import pathlib
import sys

import jsonschema


def check(schemas_dir, cases):
    failures = []
    for case in cases:
        path = (schemas_dir / case["schema"]).resolve()
        with open(path, encoding="utf-8") as f:
            schema = json.load(f)
        resolver = jsonschema.RefResolver(base_uri=path.as_uri(), referrer=schema)
        validator = jsonschema.Draft4Validator(
            schema, resolver=resolver, format_checker=jsonschema.draft4_format_checker
        )
        for error in sorted(validator.iter_errors(case["document"]), key=lambda e: list(map(str, e.path))):
            where = "/".join(str(p) for p in error.path) or "(document)"
            failures.append(f'{case["name"]} against {case["schema"]}: {where}: {error.message}')
    return failures


def main(argv):
    if len(argv) != 3:
        print(__doc__)
        return 2
    schemas_dir = pathlib.Path(argv[1])
    with open(argv[2], encoding="utf-8") as f:
        cases = json.load(f)
    failures = check(schemas_dir, cases)
    for failure in failures:
        print(failure)
    print(f"{len(cases)} documents checked, {len(failures)} errors")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
