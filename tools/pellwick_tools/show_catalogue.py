"""Import the installed deliverable and print what it defines: every
enumeration of the catalogue, in the order of pellwick.py."""

import enum
import importlib
import io
import os
import sys
import sysconfig

# Names and values may be any text: written as UTF-8 whatever the console's
# code page (a Windows interpreter's under Wine).  The script's output is
# the interpreter's own text stream.
assert isinstance(sys.stdout, io.TextIOWrapper)
sys.stdout.reconfigure(encoding="utf-8", errors="backslashreplace")
module = importlib.import_module("tulvane_genai.components.embedding_model.pellwick")
# A module without a file (a namespace package) is not the deliverable.
module_file = module.__file__ or ""
compiled = module_file.endswith(sysconfig.get_config_var("EXT_SUFFIX"))
print(
    f"Python {sys.version.split()[0]}: {os.path.basename(module_file)}"
    f" ({'compiled' if compiled else 'SOURCE FALLBACK'})"
)
for cls in vars(module).values():
    if isinstance(cls, type) and issubclass(cls, enum.Enum) and cls is not enum.Enum:
        print(f"  {cls.__name__}")
        for member in cls:
            print(f"    {member.name} = {member.value!r}")
if len(sys.argv) > 1:
    print(f"  wheel: {os.path.basename(sys.argv[1])}")
if not compiled:
    sys.exit("the compiled deliverable was not imported")
