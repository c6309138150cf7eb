"""Parallel and distributed runs: the Dask cluster and the driver's tasks."""
