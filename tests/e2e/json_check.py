#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Reads one JSON document on standard input and checks it against the
schema the tools' --json output follows: strict JSON (no NaN or Infinity,
no duplicate keys, nothing after the document), valid against the schema,
and, when a definition is named, against that definition alone.

    json_check.py SCHEMA [DEFINITION] < document
"""
import json
import sys

import jsonschema


def no_constants(name):
    raise ValueError("not JSON: " + name)


def no_duplicates(pairs):
    keys = [k for k, _ in pairs]
    if len(keys) != len(set(keys)):
        raise ValueError("duplicate key in " + repr(keys))
    return dict(pairs)


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        schema = json.load(f)
    raw = sys.stdin.buffer.read()
    # Strict UTF-8: a document that carries raw bytes is not JSON.
    text = raw.decode("utf-8")
    doc = json.loads(text, parse_constant=no_constants, object_pairs_hook=no_duplicates)
    jsonschema.Draft202012Validator(schema).validate(doc)
    if len(sys.argv) > 2:
        part = {k: v for k, v in schema.items() if k != "oneOf"}
        part["$ref"] = "#/$defs/" + sys.argv[2]
        jsonschema.Draft202012Validator(part).validate(doc)


main()
