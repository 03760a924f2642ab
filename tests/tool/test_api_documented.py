"""The public API of quarn is typed and documented: hints on every
parameter and return, and a docstring that names every parameter."""

import importlib
import inspect
import os
import re

import pytest

import quarn

#: The modules whose ``__all__`` is the public API (quarn.distributed and
#: quarn.plot need their extras, which the tool tests install).
PUBLIC_MODULES = ["quarn", "quarn.core", "quarn.ccd", "quarn.fitsfiles", "quarn.inputs",
                  "quarn.outcome", "quarn.runner", "quarn.stats", "quarn.dataquality", "quarn.report", "quarn.plot",
                  "quarn.distributed"]


def public_callables():
    seen = {}
    for name in PUBLIC_MODULES:
        module = importlib.import_module(name)
        for attribute in module.__all__:
            item = getattr(module, attribute)
            if (inspect.isfunction(item) or inspect.isclass(item)) \
                    and item.__module__.startswith("quarn"):
                seen.setdefault("%s.%s" % (item.__module__, item.__qualname__), item)
    return sorted(seen.items())


def parameters(item):
    function = item.__init__ if inspect.isclass(item) else item
    if inspect.isclass(item) and (issubclass(item, BaseException) or
                                  function is object.__init__):
        return []
    if inspect.isclass(item) and issubclass(item, tuple):  # a NamedTuple
        return [(name, item.__annotations__.get(name, inspect.Parameter.empty))
                for name in item._fields]
    signature = inspect.signature(function)
    return [(p.name, p.annotation) for p in signature.parameters.values()
            if p.name != "self"]


@pytest.mark.parametrize("name, item", public_callables(),
                         ids=lambda v: v if isinstance(v, str) else "")
def test_every_public_function_and_class_is_typed_and_documented(name, item):
    doc = inspect.getdoc(item) or ""
    assert doc, "%s has no docstring" % name
    for parameter, annotation in parameters(item):
        assert annotation is not inspect.Parameter.empty, \
            "%s: parameter %s has no type hint" % (name, parameter)
        bare = parameter.lstrip("*")
        assert re.search(r"\b%s\b" % re.escape(bare), doc), \
            "%s: the docstring does not describe %s" % (name, parameter)
    if inspect.isfunction(item):
        assert inspect.signature(item).return_annotation is not inspect.Signature.empty, \
            "%s has no return type hint" % name


def test_the_package_says_it_is_typed():
    assert os.path.exists(os.path.join(os.path.dirname(quarn.__file__), "py.typed"))
