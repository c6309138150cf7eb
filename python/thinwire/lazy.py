"""Public names of a package imported on first use."""

import importlib


def lazy_names(package, api):
    """(__getattr__, __dir__) for a package whose public names `api` ({name:
    submodule}) load with their submodule on first use, so that a light part
    of the package loads without the heavy ones."""

    def __getattr__(name):
        module = api.get(name)
        if module is None:
            raise AttributeError(f"module {package!r} has no attribute {name!r}")
        value = getattr(importlib.import_module(f".{module}", package), name)
        setattr(importlib.import_module(package), name, value)
        return value

    def __dir__():
        return sorted(set(vars(importlib.import_module(package))) | set(api))

    return __getattr__, __dir__
