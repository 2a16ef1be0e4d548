"""Out of memory is an ordinary MemoryError.

In a fresh interpreter whose address space is limited, every entry point
given an image too large for the memory left raises MemoryError, leaks
nothing on the way out (the calls are repeated and the address space and
reference counts stay put), and the process segments a small image
correctly right after.
"""

from __future__ import annotations

import json

import pytest

pytestmark = pytest.mark.no_sanitizer  # ASan ends the process on out-of-memory

SCRIPT = r"""
import gc, json, resource, sys, threading
import numpy as np
import segmentation.segmentation as seg
from segmentation import segment_stack
from segmentation.data import synthetic_cells

small, _ = synthetic_cells((64, 64), seed=1)
expected = seg.mixture_model(small)[0]
expected_stack = segment_stack(np.stack([small, small]), jobs=2)
expected_blur = seg.blur_frame(small)

# The engine needs about 75 bytes a pixel: 490 MB for this frame, whose
# other needs (mask, count, labels) stay under 70 MB.
big = np.full((2560, 2560), 20, np.uint16)
big[::40, ::40] = 200
strided = np.repeat(big, 2, axis=1)[:, ::2]  # copied for the engine
big_stack = np.stack([big, big])
# The blur works in float64: 32 MB a frame of this size would fit, so a
# frame of 512 MB of doubles.
huge = np.zeros((8192, 8192), np.uint16)
huge_stack = huge[np.newaxis]
before = {name: a.copy() for name, a in [("big", big), ("strided", strided)]}

def vm_size():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

def record(z):
    pass

calls = {
    "mixture_model": lambda: seg.mixture_model(big),
    "mixture_model, callable": lambda: seg.mixture_model(big, intermediate_seg_callback=record),
    "mixture_model, strided": lambda: seg.mixture_model(strided, max_iter=3),
    "segment_stack": lambda: segment_stack(big_stack, jobs=2),
    "blur_frame": lambda: seg.blur_frame(huge),
    "blur_channel": lambda: seg.blur_channel(huge_stack),
}
watched = [big, strided, big_stack, huge, huge_stack, record]

limit = vm_size() + 400 * 2**20
resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))

outcomes = {}
def run_all():
    for name, call in calls.items():
        try:
            call()
            outcomes[name] = "returned"
        except BaseException as exc:
            outcomes[name] = type(exc).__name__
    # segment_stack raises as soon as one frame fails; the frames still in
    # the engine finish on their threads, holding the stack until then.
    for thread in threading.enumerate():
        if thread is not threading.main_thread():
            thread.join(60)
run_all()  # the first round may leave the allocator's pools bigger
gc.collect()
counts = [sys.getrefcount(a) for a in watched]
vm = vm_size()
for _ in range(5):
    run_all()
gc.collect()
report = {
    "outcomes": outcomes,
    "refcounts_kept": counts == [sys.getrefcount(a) for a in watched],
    "address_space_growth": vm_size() - vm,
    "inputs_unchanged": np.array_equal(before["big"], big)
        and np.array_equal(before["strided"], strided) and not huge.any(),
    "small_after": np.array_equal(seg.mixture_model(small)[0], expected),
    "small_after_with_callable": np.array_equal(
        seg.mixture_model(small, intermediate_seg_callback=record)[0], expected),
    "stack_after": np.array_equal(segment_stack(np.stack([small, small]), jobs=2), expected_stack),
    "blur_after": np.array_equal(seg.blur_frame(small), expected_blur),
}
print(json.dumps(report))
"""


def test_out_of_memory_everywhere_is_a_memory_error_and_leaves_the_process_usable(run_python):
    out = run_python(SCRIPT, timeout=300)
    assert out.returncode == 0, out.stderr
    report = json.loads(out.stdout.splitlines()[-1])
    assert report.pop("outcomes") == {
        "mixture_model": "MemoryError",
        "mixture_model, callable": "MemoryError",
        "mixture_model, strided": "MemoryError",
        "segment_stack": "MemoryError",
        "blur_frame": "MemoryError",
        "blur_channel": "MemoryError",
    }
    # Five more rounds of all six failures map no more memory.
    assert report.pop("address_space_growth") < 8 * 2**20
    assert report == {
        "refcounts_kept": True,
        "inputs_unchanged": True,
        "small_after": True,
        "small_after_with_callable": True,
        "stack_after": True,
        "blur_after": True,
    }
