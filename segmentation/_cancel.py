"""A token that stops running fits."""

from __future__ import annotations

import threading
import weakref

__all__ = ["Cancellation", "raise_if_set"]


class Cancellation:
    """Stops every fit it is handed to, within a fraction of a second.

    Set it from any thread; each fit it was given raises KeyboardInterrupt
    and returns no labels. Pass one as the ``cancel`` argument of
    :func:`segmentation.segment` or :func:`segmentation.segment_stack` to
    stop them from a GUI or a service.

    Examples
    --------
    >>> import threading
    >>> from segmentation import Cancellation, segment
    >>> from segmentation.data import synthetic_cells
    >>> token = Cancellation()
    >>> threading.Timer(0.05, token.set).start()
    >>> try:
    ...     segment(synthetic_cells((1024, 1024))[0], max_iter=127, cancel=token)
    ... except KeyboardInterrupt:
    ...     print("stopped")
    stopped
    """

    def __init__(self) -> None:
        # The engine reads the first byte while it runs, without the lock.
        self._flag = bytearray(1)
        self._lock = threading.Lock()
        self._children: weakref.WeakSet[Cancellation] = weakref.WeakSet()

    def set(self) -> None:
        """Ask every fit given this token to stop."""
        with self._lock:
            self._flag[0] = 1
            children = list(self._children)
        for child in children:
            child.set()

    def is_set(self) -> bool:
        """Whether `set` has been called."""
        return self._flag[0] != 0

    @property
    def buffer(self) -> bytearray:
        """What the engine watches (the `cancel` argument of `_segment`)."""
        return self._flag

    def child(self) -> Cancellation:
        """A new token that is set with this one, and can also be set alone.

        A run of many frames stops its own frames on a failure of one of
        them without setting the caller's token, which the caller may use
        again. The child lives as long as its holder keeps it.
        """
        token = Cancellation()
        with self._lock:
            self._children.add(token)
            if self.is_set():
                token._flag[0] = 1
        return token


def raise_if_set(cancel: Cancellation | None) -> None:
    """KeyboardInterrupt, as the engine raises it, once `cancel` is set.

    The steps in Python around the engine (clipping, the start) call this
    between their passes over a frame, so that a large frame stops as soon
    in them as in the fit.
    """
    if cancel is not None and cancel.is_set():
        raise KeyboardInterrupt
