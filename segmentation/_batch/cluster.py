"""Running tasks on a dask.distributed cluster: one task each, small results back.

This only schedules: what a task does is its caller's (for a batch, one
file's work, `process_file`).
"""

from __future__ import annotations

import time
from typing import Any, Callable

from .._shared.messages import one_line
from .._shared.optional import require

__all__ = ["run_tasks"]


def run_tasks(
    function: Callable[..., Any],
    tasks: list[tuple[tuple[Any, ...], Any]],
    *,
    lost: Callable[[Any, str], Any],
    client: Any = None,
    scheduler: str | None = None,
    workers: int | None = None,
    on_result: Callable[[Any], None] | None = None,
) -> list[Any]:
    """``function(*arguments)`` for each ``(arguments, what)`` of `tasks`, on a cluster.

    One task each, on `client`'s cluster, on the scheduler at `scheduler`,
    or on a ``LocalCluster`` of `workers` processes of one thread, closed
    at the end; with none of them one after another in this process. A
    task lost with its worker gives ``lost(what, message)`` instead.
    `on_result` is called with each result as it arrives; the results are
    returned in the order of `tasks`.
    """
    if sum(x is not None for x in (client, scheduler, workers)) > 1:
        raise ValueError("give only one of client, scheduler and workers")
    results: list[Any] = [None] * len(tasks)
    if client is None and scheduler is None and workers is None:
        for index, (arguments, _) in enumerate(tasks):
            results[index] = function(*arguments)
            if on_result is not None:
                on_result(results[index])
        return results

    distributed = require("dask", "distributed")
    cluster = None
    own = client is None
    if workers is not None:
        if isinstance(workers, bool) or not isinstance(workers, int) or workers < 1:
            raise ValueError(f"workers must be a positive integer, got {workers!r}")
        # Its web page on a free port: a second batch on this machine
        # would otherwise warn that the usual one is taken.
        import dask

        # dask's nanny starts workers with MALLOC_TRIM_THRESHOLD_ set, a
        # third slower per frame (see `allocator`): the workers started
        # here keep glibc's own adaptive setting.
        environ = dict(dask.config.get("distributed.nanny.pre-spawn-environ", {}) or {})
        environ.pop("MALLOC_TRIM_THRESHOLD_", None)
        with dask.config.set({"distributed.nanny.pre-spawn-environ": environ}):
            cluster = distributed.LocalCluster(
                n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=":0"
            )
        client = distributed.Client(cluster)
    elif scheduler is not None:
        try:
            import dask

            # Waits as long as dask's setting distributed.comm.timeouts.connect.
            # Not the process's default client: the tasks go to it by name,
            # and one that fails to start (below) would stay the default,
            # so that every later compute here waited for it for ever.
            timeout = dask.config.get("distributed.comm.timeouts.connect")
            client = distributed.Client(scheduler, timeout=timeout, set_as_default=False)
        except Exception as error:
            # Also an address dask cannot parse or has no transport for
            # (``host``, ``http://...``, ``tls://`` without certificates):
            # dask raises ValueError or TypeError from deep inside for those.
            raise OSError(
                f"cannot reach the dask scheduler at {scheduler}: {one_line(error)}"
            ) from None
    try:
        _register_allocator(client)
        futures = {}
        for index, (arguments, _) in enumerate(tasks):
            future = client.submit(
                function,
                *arguments,
                pure=False,
                key=f"segment-file-{index}-{time.monotonic_ns()}",
            )
            futures[future] = index
        for future in distributed.as_completed(futures):
            index = futures[future]
            try:
                result = future.result()
            except Exception as error:  # the worker running it died, or the task was lost
                result = lost(
                    tasks[index][1],
                    f"lost while it ran ({type(error).__name__}: {one_line(error)}); "
                    "run the batch again to resume",
                )
            results[index] = result
            if on_result is not None:
                on_result(result)
    finally:
        if own:
            client.close()
        if cluster is not None:
            cluster.close()
    return results


def _register_allocator(client: Any) -> None:
    """glibc's usual thresholds on every worker of the cluster, also those joining later.

    Workers of a scheduler started elsewhere got MALLOC_TRIM_THRESHOLD_
    from dask's nanny; `AllocatorPlugin` undoes it at run time.
    """
    from .allocator import AllocatorPlugin

    try:
        client.register_plugin(AllocatorPlugin())
    except Exception:  # speed only: a cluster that takes no plugins still runs the tasks
        pass
