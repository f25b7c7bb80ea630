"""A Sphinx extension that holds every public object autodoc documents to a docstring with prose.

nanobind writes each function's signature at the head of its docstring, so a bound method
whose binding passes no text still has a docstring: this check looks past the signature lines
(and the headers nanobind writes between the overloads of one name) for text a reader can use,
and warns where there is none. It also warns about a public class, function or class member of a
documented module that autodoc passed over (autodoc does not take nanobind's module-level
functions for functions: they are listed with autofunction). Built with warnings as errors, such a
member fails the build.
"""

from __future__ import annotations

import enum
import importlib
import re
import types

from sphinx.util import logging

logger = logging.getLogger(__name__)

# "name(args) -> result", as nanobind and autodoc write it, optionally numbered and in
# double backquotes as nanobind heads the overloads of one name.
SIGNATURE = re.compile(r"^\s*(\d+\.\s+)?(``)?[\w.]+\(.*\)(\s*->\s*.+?)?(``)?\s*$")
OVERLOAD_HEAD = re.compile(r"^\s*\d+\.\s+``")
CHECKED = {"module", "class", "exception", "function", "method", "property", "attribute"}


def _prose(lines: list[str]) -> bool:
    return any(line.strip() and not SIGNATURE.match(line) and line.strip() != "Overloaded function."
               for line in lines)


def missing_prose(lines: list[str]) -> list[str]:
    """What lacks prose in a docstring: "" for the docstring as a whole, or the head of each
    overload (nanobind's "1. ``f(...)``" sections) that has none of its own."""
    heads = [i for i, line in enumerate(lines) if OVERLOAD_HEAD.match(line)]
    if not heads:
        return [] if _prose(lines) else [""]
    bounds = heads + [len(lines)]
    return [lines[start].strip() for start, end in zip(bounds, bounds[1:]) if not _prose(lines[start + 1:end])]


def is_public(name: str) -> bool:
    return all(not part.startswith("_") or part == "__init__" for part in name.split("."))


def check_docstring(app, what, name, obj, options, lines) -> None:
    _documented(app).add(name)
    if what == "module":
        _modules(app).add(name)
    if what not in CHECKED or not is_public(name) or isinstance(obj, enum.Enum):
        return
    for part in missing_prose(lines):
        where = f" (overload {part})" if part else ""
        logger.warning(f"{what} {name}{where} has no docstring beyond its signature: say what it takes, "
                       "returns and raises", type="docstring", subtype="prose")


def skip_slot_constructor(app, what, name, obj, skip, options):
    """A class with no constructor of its own (results, made by the module only) shows none."""
    if name == "__init__" and isinstance(obj, types.WrapperDescriptorType):
        return True
    return None


def _documented(app) -> set[str]:
    if not hasattr(app, "_quarvex_documented"):
        app._quarvex_documented = set()
    return app._quarvex_documented


def _modules(app) -> set[str]:
    if not hasattr(app, "_quarvex_modules"):
        app._quarvex_modules = set()
    return app._quarvex_modules


def public_names(module_name: str) -> list[str]:
    """The module's public classes and functions and their public members, by full name."""
    module = importlib.import_module(module_name)
    exported = getattr(module, "__all__", None)
    names = []
    for name, value in vars(module).items():
        if name.startswith("_") or (exported is not None and name not in exported):
            continue
        if getattr(value, "__module__", None) != module_name or isinstance(value, types.ModuleType):
            continue
        names.append(f"{module_name}.{name}")
        if isinstance(value, type):
            names += [f"{module_name}.{name}.{member}" for member, attribute in vars(value).items()
                      if not member.startswith("_") and not isinstance(attribute, enum.Enum)]
    return names


def check_every_member_shown(app, env) -> None:
    documented = _documented(app)
    for module_name in sorted(_modules(app)):
        for name in public_names(module_name):
            if name not in documented:
                logger.warning(f"{name} is public but not in the reference: autodoc passed it over (list it with "
                               "autofunction or autoclass)", type="docstring", subtype="missing")


def setup(app):
    app.connect("env-check-consistency", check_every_member_shown)
    app.connect("autodoc-process-docstring", check_docstring)
    app.connect("autodoc-skip-member", skip_slot_constructor)
    return {"parallel_read_safe": False, "parallel_write_safe": True}
