"""Reading the C stacks that the probe's allocation hook records: no side
effects, for the test process and the scenario processes alike."""

import pathlib


def read_failed_stack(path, ranges):
    """The stack that the probe's hook logged last to path (see
    log_failed_stacks), as (file name, offset) pairs by the ranges of
    module_ranges() of the process that logged it.  The hook writes 64-bit
    words in the machine's own byte order (this machine's: the reader runs
    where the hook ran)."""
    import struct

    data = pathlib.Path(path).read_bytes()
    if len(data) < 8:
        return []
    (depth,) = struct.unpack_from("=Q", data)
    frames = []
    for address in struct.unpack_from(f"={min(depth, len(data) // 8 - 1)}Q", data, 8):
        for name, base, top in ranges:
            if base <= address < top:
                frames.append((name, address - base))
                break
        else:
            frames.append(("?", address))
    return frames


def cut_site(frames, probe_file, deliverable, limit):
    """A site: the frames after the probe's own (the hook's), up to the
    deliverable's first frame, at most limit; and that frame's offset."""
    frames = [(name, offset) for name, offset in frames if name != probe_file]
    for i, (name, offset) in enumerate(frames):
        if name == deliverable:
            return frames[: min(i, limit)], offset
    return frames[:limit], None
