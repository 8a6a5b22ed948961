"""Catalogues of any size, shaped like pellwick.py: for the suite's build of
a large catalogue and for the scale benchmark (benchmarks/scale.py).

    python pellwick_tools/scaled.py MEMBERS [OUT]

writes (or prints) the catalogue of MEMBERS members: ``from enum import
Enum`` and classes of at most CLASS_SIZE members each, the members shared
out evenly, each class with a docstring and each member with a repository
id as long as today's are.  The same size gives the same text.
"""

from __future__ import annotations

import pathlib
import sys

CLASS_SIZE = 500
# Today's texts, which the generated ones follow in length.
OWNERS = ("sentence-transformers", "openai", "BAAI", "intfloat", "thenlper")
MODELS = (
    "all-mpnet-base-v2",
    "all-MiniLM-L6-v2",
    "clip-vit-base-patch32",
    "bge-small-en-v1.5",
    "e5-base-v2",
    "gte-large",
)


def class_sizes(members: int) -> list[int]:
    """The members of each class: as few classes as CLASS_SIZE allows, the
    members shared out evenly (the first classes take one more)."""
    classes = max(1, -(-members // CLASS_SIZE))
    return [members // classes + (i < members % classes) for i in range(classes)]


def member(number: int) -> tuple[str, str]:
    """(name, value) of the catalogue's number-th member (from 0)."""
    model = MODELS[number % len(MODELS)]
    name = f"{model.upper().replace('-', '_').replace('.', '_')}_{number:05d}"
    return name, f"{OWNERS[number % len(OWNERS)]}/{model}-{number:05d}"


def source(members: int) -> str:
    out = ["from enum import Enum", ""]
    number = 0
    for index, size in enumerate(class_sizes(members)):
        names = [member(number + i) for i in range(size)]
        out += [
            "",
            f"class PellwickScaleModel{index:03d}(Enum):",
            '    """',
            f"    Enumerates the supported Pellwick models of group {index}.",
            "",
            "    Members:",
        ]
        out += [f"        **{name}**: Represents the '{value}' model." for name, value in names[:2]]
        out.append('    """')
        out += [f'    {name} = "{value}"' for name, value in names]
        out.append("")
        number += size
    return "\n".join(out).rstrip("\n") + "\n"


if __name__ == "__main__":
    text = source(int(sys.argv[1]))
    if len(sys.argv) > 2:
        pathlib.Path(sys.argv[2]).write_text(text, encoding="utf-8")
    else:
        sys.stdout.write(text)
