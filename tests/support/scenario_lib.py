"""Helpers for the code that a test runs in a fresh interpreter process.

The module keeps process-wide state (one executed module object, one
interpreter), so every import scenario runs in its own process; this module
is imported at the top of each scenario.
"""

import importlib
import importlib.util
import json
import os
import sys
import traceback

import watch
from pellwick_tools.describe import module_catalogue  # noqa: F401 - the scenarios' own, as the oracle's
from pellwick_tools.identity import FUNCTION, PARENT
from pellwick_tools.identity import MODULE as NAME

# The process watches its own progress (tests/support/watch.py): a hang is
# reported with its stack, however slow the machine.
watch.start_if_asked()

SWITCH = "impl_line_in_traceback"


def prepare():
    """Import what the module needs, so that a scenario measures only it."""
    import enum  # noqa: F401

    importlib.import_module(PARENT)


def find_spec():
    return importlib.util.find_spec(NAME)


def load(spec=None, register=True):
    """Create and execute the module from a spec, as the import system does."""
    spec = spec or find_spec()
    module = importlib.util.module_from_spec(spec)
    if register:
        sys.modules[spec.name] = module
    spec.loader.exec_module(module)
    return module


def entries(exc):
    """The traceback entries of exc as [file, line, function]."""
    return [[f.filename, f.lineno, f.name] for f in traceback.extract_tb(exc.__traceback__)]


def module_entries(exc):
    """The entries that point into the module's source."""
    return [e for e in entries(exc) if e[2].startswith(FUNCTION)]


def source_texts(exc):
    """The source text that the module's entries show: the line of the file
    the entry names, where the interpreter can find that file."""
    return [(f.line or "") for f in traceback.extract_tb(exc.__traceback__) if f.name.startswith(FUNCTION)]


def failure(exc):
    """A JSON-friendly summary of a failed import."""
    return {
        "type": type(exc).__name__,
        "message": str(exc),
        "entries": module_entries(exc),
        "texts": source_texts(exc),
    }


def enum_members(module):
    """{class name: its members' names, as iterating the class gives them}
    of every enumeration class in the module's dictionary."""
    import enum

    return {
        name: [m.name for m in value]
        for name, value in vars(module).items()
        if isinstance(value, type) and issubclass(value, enum.Enum) and value is not enum.Enum
    }


def innermost_source_line(exc):
    """The line of the innermost traceback entry in a file named pellwick.py
    (the interpreted module's own, or the compiled module's entry), or None."""
    lines = [
        f.lineno
        for f in traceback.extract_tb(exc.__traceback__)
        if f.filename.replace("\\", "/").endswith("pellwick.py")
    ]
    return lines[-1] if lines else None


def emit(value):
    """The scenario's result: one JSON line that the test reads back."""
    sys.stdout.write("\n@@RESULT@@" + json.dumps(value) + "\n")
    sys.stdout.flush()


# ---------------------------------------------------------------------------
# Driving the module's slots directly: the definition's creation slot with
# any spec object, and its execution slot with any module object.

API_VERSION = 1013


def _capi():
    import ctypes

    api = ctypes.pythonapi
    api.PyModule_FromDefAndSpec2.argtypes = [ctypes.c_void_p, ctypes.py_object, ctypes.c_int]
    api.PyModule_FromDefAndSpec2.restype = ctypes.py_object
    api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
    api.PyModule_ExecDef.restype = ctypes.c_int
    return api


def module_def():
    """The address that PyInit_pellwick returns (the module definition)."""
    import ctypes

    init = ctypes.PyDLL(find_spec().origin).PyInit_pellwick
    init.restype = ctypes.c_void_p
    return init()


def create(spec):
    """Runs the creation slot with spec (which must have a "name")."""
    return _capi().PyModule_FromDefAndSpec2(module_def(), spec, API_VERSION)


def execute(module):
    """Runs the execution slot on module; returns its result (0 or -1)."""
    return _capi().PyModule_ExecDef(module, module_def())


def live_modules_named(name):
    import gc
    import types

    return [o for o in gc.get_objects() if isinstance(o, types.ModuleType) and o.__name__ == name]


# ---------------------------------------------------------------------------
# Sub-interpreters.


def subinterpreter_import(result_path, legacy=True):
    """Imports the module in a new sub-interpreter; returns "ok" or "Type: message"."""
    try:
        import _xxsubinterpreters as interpreters
    except ImportError:
        import _interpreters as interpreters
    if sys.version_info >= (3, 13):
        iid = interpreters.create("legacy" if legacy else "isolated")
    elif sys.version_info >= (3, 12):
        iid = interpreters.create(isolated=not legacy)
    else:
        iid = interpreters.create()
    code = (
        "try:\n"
        f"    import {NAME}\n"
        "    result = 'ok'\n"
        "except BaseException as exc:\n"
        "    result = type(exc).__name__ + ': ' + str(exc)\n"
        f"open({str(result_path)!r}, 'w').write(result)\n"
    )
    interpreters.run_string(iid, code)
    with open(result_path) as f:
        return f.read()


def finish(value):
    """Emits value and leaves at once (sub-interpreters may still hold the module)."""
    import os

    emit(value)
    os._exit(0)


# ---------------------------------------------------------------------------
# Failures.


def switch_on(value=True):
    """Sets the implementation-line switch on the shared runtime module."""
    import types

    runtime = sys.modules.setdefault("extension_runtime", types.ModuleType("extension_runtime"))
    setattr(runtime, SWITCH, value)
    return runtime


def install_enum(**attributes):
    """Puts a substitute "enum" module with the given attributes in sys.modules."""
    import types

    substitute = types.ModuleType("enum")
    substitute.__dict__.update(attributes)
    sys.modules["enum"] = substitute
    return substitute


def failing_import():
    """Imports the module, expecting failure; returns the exception."""
    try:
        importlib.import_module(NAME)
    except BaseException as exc:  # noqa: B902 - any failure is the result
        sys.modules.pop(NAME, None)
        return exc
    raise AssertionError("the import succeeded")


# ---------------------------------------------------------------------------
# The version shim (tests/native/version_shim.cpp).  On Linux it is
# preloaded, so its definitions take the interpreter's place for every
# extension of the process; with a statically linked interpreter (whose
# executable defines these names first) and on Windows only the
# deliverable's own imports
# are replaced: its import-address-table (global-offset-table) slots are
# pointed at the shim's
# definitions when this module is imported, before the deliverable is
# imported (that loads the deliverable's DLL, and the parent packages, a
# little earlier than a scenario otherwise would).  The tests rely on
# neither difference: they count and fake what the deliverable sees.


def _import_table_slots(base):
    """{imported name: address of its import-address-table slot} of the PE
    image loaded at base."""
    import ctypes

    def u32(offset):
        return ctypes.c_uint32.from_address(base + offset).value

    optional_header = u32(0x3C) + 24  # e_lfanew, then the signature and the file header
    if ctypes.c_uint16.from_address(base + optional_header).value != 0x20B:
        raise RuntimeError("not a PE32+ image")
    descriptor = u32(optional_header + 112 + 8)  # data directory 1: the import descriptors
    if not descriptor:
        raise RuntimeError("the image imports nothing")
    slots = {}
    while u32(descriptor + 12):  # Name: the DLL's name; a zero descriptor ends the list
        names, addresses = u32(descriptor), u32(descriptor + 16)  # OriginalFirstThunk, FirstThunk
        if not names:
            raise RuntimeError("an import descriptor without its name table")
        for i in range(1 << 16):
            entry = ctypes.c_uint64.from_address(base + names + 8 * i).value
            if not entry:
                break
            if not entry >> 63:  # by name (not by ordinal): a hint, then the name
                slots[ctypes.string_at(base + (entry & 0x7FFFFFFF) + 2).decode()] = base + addresses + 8 * i
        descriptor += 20
    return slots


def patch_imports(path, replacements, optional=()):
    """Points the import-address-table slots of the DLL at path (loaded here
    if it is not yet) for the given names at the given addresses.  Every
    name but the optional ones must be imported."""
    import ctypes
    from ctypes import wintypes

    kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
    kernel32.VirtualProtect.argtypes = [
        ctypes.c_void_p,
        ctypes.c_size_t,
        wintypes.DWORD,
        ctypes.POINTER(wintypes.DWORD),
    ]
    slots = _import_table_slots(ctypes.WinDLL(path)._handle)
    missing = sorted(set(replacements) - set(slots) - set(optional))
    if missing:
        raise RuntimeError(f"{path} does not import {missing}")
    for name, address in replacements.items():
        if name not in slots:
            continue
        old = wintypes.DWORD()
        if not kernel32.VirtualProtect(slots[name], 8, 0x04, ctypes.byref(old)):  # PAGE_READWRITE
            raise ctypes.WinError(ctypes.get_last_error())
        ctypes.c_void_p.from_address(slots[name]).value = address
        if not kernel32.VirtualProtect(slots[name], 8, old.value, ctypes.byref(old)):
            raise ctypes.WinError(ctypes.get_last_error())


def patch_got(path, replacements, optional=()):
    """Points the global-offset-table slots of the shared object at path
    (loaded here if it is not yet; the import then finds it loaded) for the
    given names at the given addresses."""
    import ctypes
    import mmap

    handle = ctypes.CDLL(path)._handle
    base = ctypes.c_size_t.from_address(handle).value  # link_map.l_addr
    # The ELF reader only where a scenario patches: every scenario process
    # imports this module, and few of them patch.
    from pellwick_tools.binaries import elf_slots

    slots = elf_slots(path)
    missing = sorted(set(replacements) - set(slots) - set(optional))
    if missing:
        raise RuntimeError(f"{path} does not import {missing}")
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
    for name, address in replacements.items():
        if name not in slots:
            continue
        slot = base + slots[name]
        page = slot & ~(mmap.PAGESIZE - 1)
        # The table is read-only after relocation (RELRO).
        if libc.mprotect(page, mmap.PAGESIZE, mmap.PROT_READ | mmap.PROT_WRITE):
            raise OSError(ctypes.get_errno(), "mprotect")
        ctypes.c_void_p.from_address(slot).value = address
        libc.mprotect(page, mmap.PAGESIZE, mmap.PROT_READ)


def plant(kind, point=None):
    """Writes the probe's planted PyObject_SetItem of that kind over the
    deliverable's import of it (the global offset table on Linux, the
    import address table on Windows): "leak" keeps a reference to the class
    namespace when seeding "__module__" into it fails, "handled" leaves
    that failure current as the exception being handled, "blocked" and
    "spinning" never return from seeding it (a hang).  "cache" is the
    hook's own: the next 32 failed requests numbered point keep two blocks
    each (a bounded cache, as the interpreter's: no leak)."""
    import _pellwick_probe

    if kind == "cache":
        _pellwick_probe.plant_cache(point, 32)
        return
    patch = patch_imports if sys.platform == "win32" else patch_got
    patch(find_spec().origin, {"PyObject_SetItem": _pellwick_probe.planted_set_item_address(kind)})


_shim = None


def _install_version_shim():
    global _shim
    path = os.environ.get("PELLWICK_VERSION_SHIM")
    if not path:
        return
    import ctypes

    _shim = ctypes.PyDLL(path)
    if sys.platform == "win32":
        _shim.pellwick_shim_attach.argtypes = [ctypes.c_void_p]
        _shim.pellwick_shim_attach(ctypes.pythonapi._handle)
        prefix, patch = "pellwick_shim_", patch_imports
    else:
        prefix, patch = "", patch_got
    address = lambda name: ctypes.cast(getattr(_shim, prefix + name), ctypes.c_void_p).value  # noqa: E731
    replacements = {
        "PyInterpreterState_GetID": address("PyInterpreterState_GetID"),
        "Py_GetVersion": address("Py_GetVersion"),
        "Py_Version": ctypes.addressof(ctypes.c_ulong.in_dll(_shim, prefix + "Py_Version")),
    }
    # The version comes from Py_Version from 3.11 on (which then need not
    # import Py_GetVersion at all), from the text of Py_GetVersion before.
    optional = ("Py_GetVersion",) if sys.version_info >= (3, 11) else ("Py_Version",)
    patch(find_spec().origin, replacements, optional)


def shim_variable(name):
    """A variable of the version shim (an int), to read or set through ctypes."""
    import ctypes

    if _shim is not None:
        return ctypes.c_int.in_dll(_shim, name)
    if sys.platform == "win32":
        raise RuntimeError("the version shim is not installed (PELLWICK_VERSION_SHIM names it)")
    return ctypes.c_int.in_dll(ctypes.CDLL(None), name)


_install_version_shim()


# ---------------------------------------------------------------------------
# The probe's allocation-failure hook: where a failed allocation was asked for.


def resolve_addresses(addresses):
    """[(module file name, offset in it, symbol or "")] for each return
    address of a recorded C stack: dladdr on Linux, the module that holds
    the address on Windows (whose official builds export few symbols)."""
    import ctypes

    out = []
    if sys.platform == "win32":
        from ctypes import wintypes

        kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
        kernel32.GetModuleHandleExW.argtypes = [wintypes.DWORD, ctypes.c_void_p, ctypes.POINTER(wintypes.HMODULE)]
        kernel32.GetModuleFileNameW.argtypes = [wintypes.HMODULE, wintypes.LPWSTR, wintypes.DWORD]
        # GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT
        flags = 0x4 | 0x2
        for address in addresses:
            module = wintypes.HMODULE()
            if not kernel32.GetModuleHandleExW(flags, address, ctypes.byref(module)):
                out.append(("?", address, ""))
                continue
            name = ctypes.create_unicode_buffer(1024)
            kernel32.GetModuleFileNameW(module, name, 1024)
            out.append((os.path.basename(name.value), address - module.value, ""))
        return out

    class DlInfo(ctypes.Structure):
        _fields_ = [
            ("dli_fname", ctypes.c_char_p),
            ("dli_fbase", ctypes.c_void_p),
            ("dli_sname", ctypes.c_char_p),
            ("dli_saddr", ctypes.c_void_p),
        ]

    dladdr = ctypes.CDLL(None).dladdr
    dladdr.argtypes = [ctypes.c_void_p, ctypes.POINTER(DlInfo)]
    for address in addresses:
        info = DlInfo()
        # A return address is the instruction after the call: look up the call.
        if not dladdr(address - 1, ctypes.byref(info)) or not info.dli_fname:
            out.append(("?", address, ""))
            continue
        symbol = ""
        if info.dli_sname:
            symbol = f"{info.dli_sname.decode()}+{address - info.dli_saddr:#x}"
        # The file's real name, as the process's map shows it (the
        # executable is named as it was started, maybe through a link).
        name = os.path.basename(os.path.realpath(info.dli_fname.decode()))
        out.append((name, address - info.dli_fbase, symbol))
    return out


def module_ranges():
    """[(file name, load address, end address)] of the process's modules,
    for reading a recorded stack after the process has gone."""
    if sys.platform == "win32":
        import ctypes
        from ctypes import wintypes

        kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
        kernel32.GetCurrentProcess.restype = wintypes.HANDLE
        handles = (wintypes.HMODULE * 1024)()
        needed = wintypes.DWORD()
        kernel32.K32EnumProcessModules.argtypes = [
            wintypes.HANDLE,
            ctypes.c_void_p,
            wintypes.DWORD,
            ctypes.POINTER(wintypes.DWORD),
        ]
        kernel32.K32EnumProcessModules(
            kernel32.GetCurrentProcess(), handles, ctypes.sizeof(handles), ctypes.byref(needed)
        )

        class ModuleInfo(ctypes.Structure):
            _fields_ = [("base", ctypes.c_void_p), ("size", wintypes.DWORD), ("entry", ctypes.c_void_p)]

        kernel32.K32GetModuleInformation.argtypes = [
            wintypes.HANDLE,
            wintypes.HMODULE,
            ctypes.POINTER(ModuleInfo),
            wintypes.DWORD,
        ]
        kernel32.GetModuleFileNameW.argtypes = [wintypes.HMODULE, wintypes.LPWSTR, wintypes.DWORD]
        out = []
        for handle in handles[: needed.value // ctypes.sizeof(wintypes.HMODULE)]:
            info = ModuleInfo()
            kernel32.K32GetModuleInformation(
                kernel32.GetCurrentProcess(), handle, ctypes.byref(info), ctypes.sizeof(info)
            )
            name = ctypes.create_unicode_buffer(1024)
            kernel32.GetModuleFileNameW(handle, name, 1024)
            out.append((os.path.basename(name.value), info.base, info.base + info.size))
        return out
    ranges = {}
    with open("/proc/self/maps") as maps:
        for line in maps:
            fields = line.split()
            if len(fields) < 6 or not fields[5].startswith("/"):
                continue
            start, end = (int(x, 16) for x in fields[0].split("-"))
            base, top = ranges.get(fields[5], (None, 0))
            if int(fields[2], 16) == 0 and (base is None or start < base):
                base = start
            ranges[fields[5]] = (base, max(top, end))
    return [(os.path.basename(path), base, top) for path, (base, top) in ranges.items() if base is not None]
