"""Errors as the one line a user sees."""

from __future__ import annotations

__all__ = ["one_line"]


def one_line(error: BaseException, limit: int = 300) -> str:
    """The error's message on one line, at most `limit` characters; its type if it has none."""
    return (" ".join(str(error).split()) or type(error).__name__)[:limit]
