"""Import the installed deliverable and print what it defines: every
enumeration of the catalogue, in the order of pellwick.py."""

import enum
import importlib
import os
import sys
import sysconfig

# Names and values may be any text: written as UTF-8 whatever the console's
# code page (a Windows interpreter's under Wine).
sys.stdout.reconfigure(encoding="utf-8", errors="backslashreplace")
module = importlib.import_module("tulvane_genai.components.embedding_model.pellwick")
compiled = module.__file__.endswith(sysconfig.get_config_var("EXT_SUFFIX"))
print(
    f"Python {sys.version.split()[0]}: {os.path.basename(module.__file__)}"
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
