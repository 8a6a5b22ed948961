"""Writes the wheel's software bill of materials: a CycloneDX 1.6 document
that the build installs into the wheel's .dist-info/sboms/ (PEP 770).

It names the package, the module's own sources (each with its SHA-256) and
what built it: the compiler, CMake, the build backend and the interpreter's
headers (with one SHA-256 over them all).  Nothing in it depends on the time
or the place of the build (no dates, no paths outside the source tree, a
serial number derived from the content), so two builds of the same sources
with the same tools give the same bytes.

Run by the interpreter the module is built for (CMakeLists.txt), with the
standard library alone: every supported interpreter runs it.
"""

import argparse
import hashlib
import json
import os
import re
import sys
import uuid

SPEC_VERSION = "1.6"
# The sources of each kind of build, relative to the source tree: the
# compiled module's, and the stub's of the wheel of pellwick.py alone.
PACKAGE_DIR = "tulvane_genai/components/embedding_model"
SOURCES = {
    "module": ("CMakeLists.txt", "pyproject.toml", "runtime/*.cpp", "runtime/*.h", PACKAGE_DIR + "/*.cpp",
               PACKAGE_DIR + "/*.h", PACKAGE_DIR + "/*.py"),
    "stub": ("CMakeLists.txt", "pyproject.toml", PACKAGE_DIR + "/*.py"),
}


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def project(root):
    """(name, version, license expression) from pyproject.toml's [project]."""
    with open(os.path.join(root, "pyproject.toml"), encoding="utf-8") as f:
        text = f.read()
    values = {}
    for key in ("name", "version", "license"):
        found = re.search(r'^%s = "([^"]+)"$' % key, text, re.MULTILINE)
        if not found:
            sys.exit("build_sbom.py: pyproject.toml names no %s" % key)
        values[key] = found.group(1)
    return values["name"], values["version"], values["license"]


def sources(root, kind):
    """The build's sources under root: sorted relative paths with forward
    slashes (a glob's * matches within one folder)."""
    found = set()
    for pattern in SOURCES[kind]:
        folder, _, name = pattern.rpartition("/")
        regex = re.compile(re.escape(name).replace(r"\*", "[^/]*") + "$")
        directory = os.path.join(root, *folder.split("/")) if folder else root
        for entry in os.listdir(directory):
            if regex.match(entry) and os.path.isfile(os.path.join(directory, entry)):
                found.add((folder + "/" if folder else "") + entry)
    return sorted(found)


def headers_digest(include_dirs):
    """One SHA-256 over every header under the interpreter's include
    folders: each file's path relative to its folder, then its bytes."""
    digest = hashlib.sha256()
    for index, top in enumerate(include_dirs):
        files = []
        for folder, _, names in os.walk(top):
            files += [os.path.join(folder, n) for n in names if n.endswith(".h")]
        for path in sorted(files, key=lambda p: os.path.relpath(p, top).replace(os.sep, "/")):
            with open(path, "rb") as f:
                data = f.read()
            digest.update(("%d/%s\0" % (index, os.path.relpath(path, top).replace(os.sep, "/"))).encode())
            digest.update(sha256(data).encode())
    return digest.hexdigest()


def document(args):
    name, version, license_expression = project(args.root)
    purl = "pkg:pypi/%s@%s" % (name, version)
    files = []
    for relative in sources(args.root, args.kind):
        with open(os.path.join(args.root, *relative.split("/")), "rb") as f:
            digest = sha256(f.read())
        files.append({"type": "file", "bom-ref": "file:" + relative, "name": relative,
                      "hashes": [{"alg": "SHA-256", "content": digest}]})
    tools = [{"type": "application", "name": "cmake", "version": args.cmake_version},
             {"type": "application", "name": "scikit-build-core", "version": args.backend_version,
              "purl": "pkg:pypi/scikit-build-core@%s" % args.backend_version}]
    if args.kind == "module":
        tools.append({"type": "application", "name": args.compiler_id, "version": args.compiler_version,
                      "description": "the C++ compiler of the compiled module"})
        tools.append({"type": "library", "name": "cpython-headers", "version": args.python_version,
                      "description": "the interpreter's headers that the compiled module is built against",
                      "hashes": [{"alg": "SHA-256", "content": headers_digest(args.python_include)}]})
    else:
        tools.append({"type": "application", "name": "cpython", "version": args.python_version,
                      "description": "the interpreter that derived the stub from pellwick.py"})
    bom = {
        "$schema": "http://cyclonedx.org/schema/bom-%s.schema.json" % SPEC_VERSION,
        "bomFormat": "CycloneDX",
        "specVersion": SPEC_VERSION,
        "version": 1,
        "metadata": {
            "component": {"type": "library", "bom-ref": purl, "name": name, "version": version, "purl": purl,
                          "licenses": [{"expression": license_expression}]},
            "tools": {"components": tools},
            "properties": [{"name": "tulvane-genai-pellwick:build",
                            "value": "compiled module" if args.kind == "module" else "pellwick.py alone"}],
        },
        "components": files,
        "dependencies": [{"ref": purl, "dependsOn": [f["bom-ref"] for f in files]}],
    }
    # The serial number names this content: the same content, the same number.
    content = json.dumps(bom, sort_keys=True).encode()
    bom["serialNumber"] = "urn:uuid:%s" % uuid.uuid5(uuid.NAMESPACE_URL, purl + "#" + sha256(content))
    return bom


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--root", required=True, help="the source tree")
    parser.add_argument("--kind", choices=sorted(SOURCES), required=True)
    parser.add_argument("--output", required=True)
    parser.add_argument("--cmake-version", required=True)
    parser.add_argument("--backend-version", required=True)
    parser.add_argument("--python-version", required=True)
    parser.add_argument("--compiler-id", default="")
    parser.add_argument("--compiler-version", default="")
    parser.add_argument("--python-include", nargs="*", default=[])
    args = parser.parse_args()
    if args.kind == "module" and not (args.compiler_id and args.compiler_version and args.python_include):
        parser.error("a module's bill names its compiler and the interpreter's include folders")
    text = json.dumps(document(args), indent=1, sort_keys=True, ensure_ascii=True) + "\n"
    os.makedirs(os.path.dirname(os.path.abspath(args.output)), exist_ok=True)
    with open(args.output, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)


if __name__ == "__main__":
    main()
