"""A token that stops running fits."""

from __future__ import annotations


class Cancellation:
    """Stops every fit it is handed to, within a fraction of a second.

    Set it from any thread; each fit it was given raises KeyboardInterrupt
    and returns no labels.
    """

    def __init__(self) -> None:
        # The engine reads the first byte while it runs, without the lock.
        self._flag = bytearray(1)

    def set(self) -> None:
        """Ask every fit given this token to stop."""
        self._flag[0] = 1

    def is_set(self) -> bool:
        """Whether `set` has been called."""
        return self._flag[0] != 0

    @property
    def buffer(self) -> bytearray:
        """What the engine watches (the `cancel` argument of `_segment`)."""
        return self._flag
