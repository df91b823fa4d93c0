"""The installed type stubs and the module agree: the same names in each module, the same
methods and properties in each class (of the same kind), and the same parameters.

The stubs are kept by hand; this is what keeps them true when a binding changes.
"""

import ast
import inspect
from pathlib import Path

import pytest

import lumo_core
from lumo_core import managers, models, plugins

PACKAGE = Path(lumo_core.__file__).parent
MODULES = {"lumo_core": lumo_core, "models": models, "managers": managers, "plugins": plugins}
STUB_FILES = {"lumo_core": "__init__.pyi", "models": "models.pyi", "managers": "managers.pyi", "plugins": "plugins.pyi"}
# Special methods that change what an object does (construction, iteration, equality,
# hashing, pickling state), so a type checker must know them.
BEHAVIOUR_DUNDERS = {"__init__", "__iter__", "__next__", "__eq__", "__ne__", "__hash__", "__getstate__"}


def stub_tree(module_name):
    return ast.parse((PACKAGE / STUB_FILES[module_name]).read_text(), filename=STUB_FILES[module_name])


def is_public(name):
    return not name.startswith("_") or name in BEHAVIOUR_DUNDERS


def stub_module_names(tree):
    """The public names that a stub module defines or re-exports ("import x as x")."""
    names = set()
    for node in tree.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names.add(node.target.id)
        elif isinstance(node, ast.Assign):
            names.update(t.id for t in node.targets if isinstance(t, ast.Name))
        elif isinstance(node, ast.ImportFrom):
            names.update(alias.name for alias in node.names if alias.asname == alias.name)
    return {name for name in names if not name.startswith("_")}


def stub_all(tree):
    for node in tree.body:
        if isinstance(node, ast.Assign) and any(isinstance(t, ast.Name) and t.id == "__all__" for t in node.targets):
            return ast.literal_eval(node.value)
    raise AssertionError("the stub has no __all__")


def stub_classes(tree):
    return {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}


def stub_kind(node):
    if isinstance(node, ast.AnnAssign):
        return "attribute"
    decorators = {d.id for d in node.decorator_list if isinstance(d, ast.Name)}
    for kind in ("property", "classmethod", "staticmethod"):
        if kind in decorators:
            return kind
    return "method"


def stub_members(classdef):
    """Public members of a stub class: name -> (kind, node)."""
    members = {}
    for node in classdef.body:
        if isinstance(node, ast.FunctionDef):
            name = node.name
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            name = node.target.id
        else:
            continue
        if is_public(name):
            members[name] = (stub_kind(node), node)
    return members


def runtime_kind(value):
    if isinstance(value, property):
        return "property"
    if isinstance(value, classmethod):
        return "classmethod"
    # nanobind's static methods sit in the class as plain functions of its own type.
    if isinstance(value, staticmethod) or type(value).__name__ == "nb_func":
        return "staticmethod"
    if value is None:  # __hash__ = None: equality without hashing
        return "attribute"
    return "method"


def runtime_members(cls):
    """Public members that the class itself defines: name -> kind.

    A class without a constructor still has the slot wrapper __init__ that refuses calls;
    that is not a constructor to declare.
    """
    members = {}
    for name, value in vars(cls).items():
        if not is_public(name):
            continue
        if name == "__init__" and type(value).__name__ == "wrapper_descriptor":
            continue
        members[name] = runtime_kind(value)
    return members


def public_classes():
    for module_name, module in MODULES.items():
        for name in module.__all__:
            value = getattr(module, name)
            if isinstance(value, type):
                yield pytest.param(module_name, name, id=f"{module_name}.{name}")


def parameters(function_def):
    """(name, keyword-only, default as source text or None) for each parameter."""
    args = function_def.args
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + [ast.unparse(d) for d in args.defaults]
    params = [(a.arg, False, d) for a, d in zip(positional, defaults)]
    params += [(a.arg, True, None if d is None else ast.unparse(d)) for a, d in zip(args.kwonlyargs, args.kw_defaults)]
    return params


def runtime_parameters(function):
    """The parameters that a function shows: nanobind's from the text signature that opens
    its docstring, Python's from inspect."""
    if inspect.isfunction(function):
        text = f"{function.__name__}{inspect.signature(function)}"
    else:
        text = function.__doc__.splitlines()[0]
    return parameters(ast.parse(f"def {text}: pass").body[0])


def test_stubs_and_marker_are_installed():
    for name in [*STUB_FILES.values(), "py.typed"]:
        assert (PACKAGE / name).is_file(), name


@pytest.mark.parametrize("module_name", MODULES)
def test_module_names_agree(module_name):
    tree = stub_tree(module_name)
    runtime_all = list(MODULES[module_name].__all__)
    assert stub_all(tree) == runtime_all
    assert stub_module_names(tree) == set(runtime_all)


@pytest.mark.parametrize("module_name", MODULES)
def test_module_functions_agree(module_name):
    module = MODULES[module_name]
    functions = {node.name: node for node in stub_tree(module_name).body if isinstance(node, ast.FunctionDef)}
    runtime = {name for name in module.__all__ if callable(getattr(module, name)) and not isinstance(getattr(module, name), type)}
    assert set(functions) == runtime
    for name in runtime:
        assert parameters(functions[name]) == runtime_parameters(getattr(module, name)), name


@pytest.mark.parametrize(("module_name", "class_name"), list(public_classes()))
def test_class_members_agree(module_name, class_name):
    cls = getattr(MODULES[module_name], class_name)
    classdef = stub_classes(stub_tree(module_name))[class_name]
    runtime = runtime_members(cls)
    stubbed = stub_members(classdef)
    assert {name: kind for name, (kind, _) in stubbed.items()} == runtime
    assert runtime or issubclass(cls, Exception), "nothing was compared"
    for name, (kind, node) in stubbed.items():
        if kind in ("property", "attribute"):
            continue
        assert parameters(node) == runtime_parameters(getattr(cls, name)), f"{class_name}.{name}"


@pytest.mark.parametrize(("module_name", "class_name"), list(public_classes()))
def test_class_bases_agree(module_name, class_name):
    """The same bases, and @final exactly where Python refuses a subclass."""
    cls = getattr(MODULES[module_name], class_name)
    classdef = stub_classes(stub_tree(module_name))[class_name]
    stub_bases = [ast.unparse(base) for base in classdef.bases]
    assert stub_bases == [base.__name__ for base in cls.__bases__ if base is not object]
    stub_final = any(isinstance(d, ast.Name) and d.id == "final" for d in classdef.decorator_list)
    try:
        type("Derived", (cls,), {})
        subclassable = True
    except TypeError:
        subclassable = False
    assert stub_final == (not subclassable)
