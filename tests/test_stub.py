"""The type stub against the module it describes.

mypy's stubtest checks names, but cannot read the signatures of pybind11
functions, so this holds each stub signature to the one pybind11 reports
(names, order, defaults, keyword-only arguments) and each stub docstring to
the module's own.
"""

import ast
import inspect
import os
import re
import runpy

import pytest

import quillrank

STUB = os.path.join(os.path.dirname(quillrank.__file__), "__init__.pyi")


def stub_tree():
    with open(STUB, encoding="utf-8") as f:
        return ast.parse(f.read())


TREE = stub_tree()
CLASS_NODES = [node for node in TREE.body if isinstance(node, ast.ClassDef)]
STUB_CLASSES = {node.name: node for node in CLASS_NODES if not node.name.startswith("_")}
# Classes of the stub alone (type_check_only) that hold once the members
# several classes have alike; the module has no such classes.
STUB_ONLY_BASES = {node.name: node for node in CLASS_NODES if node.name.startswith("_")}
STUB_FUNCTIONS = {node.name: node for node in TREE.body if isinstance(node, ast.FunctionDef)}


def is_property(node):
    return any(isinstance(d, ast.Name) and d.id == "property" for d in node.decorator_list)


def first_definitions(body):
    """Each function of a class body once: the first of its overloads, and
    a property's getter."""
    found = {}
    for node in body:
        if isinstance(node, ast.FunctionDef) and node.name not in found:
            found[node.name] = node
    return found


def stub_lineage(node):
    """The class, then the stub-only bases it derives from, nearest first."""
    lineage = [node]
    while len(node.bases) == 1 and ast.unparse(node.bases[0]) in STUB_ONLY_BASES:
        node = STUB_ONLY_BASES[ast.unparse(node.bases[0])]
        lineage.append(node)
    return lineage


def stub_members(node):
    """{name: (first definition, the class that holds it)} of what a type
    checker finds on the class up to its public bases, whose members the
    class inherits at run time too."""
    found = {}
    for holder in stub_lineage(node):
        for name, member in first_definitions(holder.body).items():
            found.setdefault(name, (member, holder))
    return found


def stub_parameters(node):
    """[(name, default or None, keyword-only)], without self."""
    args = node.args
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
    out = [(a.arg, d, False) for a, d in zip(positional, defaults)]
    out += [(a.arg, d, True) for a, d in zip(args.kwonlyargs, args.kw_defaults)]
    out = [(name, None if d is None else ast.literal_eval(d), kw) for name, d, kw in out]
    return [p for p in out if p[0] != "self"]


def runtime_parameters(function):
    """The same from pybind11's signature line, e.g.
    "get_topk(self: quillrank.Base, queries: ..., n: int = 5, *, as_numpy: bool = False) -> object",
    or from the signature of a function written in Python."""
    if inspect.isfunction(function):
        return [
            (p.name, None if p.default is p.empty else p.default, p.kind == p.KEYWORD_ONLY)
            for p in inspect.signature(function).parameters.values()
        ]
    line = function.__doc__.splitlines()[0]
    inside = line[line.index("(") + 1 : line.rindex(") ->")]
    # Split at top-level commas only: types hold brackets and commas.
    parts, depth, start = [], 0, 0
    for i, c in enumerate(inside):
        depth += c in "[(" and 1 or c in "])" and -1 or 0
        if c == "," and depth == 0:
            parts.append(inside[start:i].strip())
            start = i + 1
    parts.append(inside[start:].strip())
    parts = [part for part in parts if part]
    out, keyword_only = [], False
    for part in parts:
        if part == "*":
            keyword_only = True
            continue
        name = part.split(":")[0].strip()
        default = re.search(r"=\s*(.+)$", part)
        out.append((name, None if default is None else ast.literal_eval(default.group(1)), keyword_only))
    return [p for p in out if p[0] != "self"]


def doc_text(function):
    """A pybind11 docstring without its signature line; a Python function's
    first line."""
    if inspect.isfunction(function):
        return inspect.getdoc(function).splitlines()[0]
    return inspect.cleandoc(function.__doc__.split("\n", 1)[1])


RUNTIME_CLASSES = [name for name in quillrank.__all__ if isinstance(getattr(quillrank, name), type)]
RUNTIME_FUNCTIONS = [name for name in quillrank.__all__ if name not in RUNTIME_CLASSES]


def test_the_stub_names_what_the_package_exports():
    all_node = next(n for n in TREE.body if isinstance(n, ast.Assign) and n.targets[0].id == "__all__")
    assert ast.literal_eval(all_node.value) == quillrank.__all__
    assert sorted(STUB_CLASSES) == sorted(RUNTIME_CLASSES)
    assert sorted(STUB_FUNCTIONS) == sorted(RUNTIME_FUNCTIONS)
    assert ast.get_docstring(TREE) == inspect.cleandoc(quillrank.__doc__)
    for name, node in STUB_ONLY_BASES.items():
        assert [ast.unparse(d) for d in node.decorator_list] == ["type_check_only"], name
        assert not hasattr(quillrank, name), name


def own_members(cls):
    methods = {
        n: v.__func__ if isinstance(v, staticmethod) else v
        for n, v in vars(cls).items()
        if not n.startswith("_") and not isinstance(v, property)
    }
    properties = {n: v for n, v in vars(cls).items() if isinstance(v, property)}
    return methods, properties


@pytest.mark.parametrize("name", RUNTIME_CLASSES)
def test_each_class_matches_its_stub(name):
    cls = getattr(quillrank, name)
    node = STUB_CLASSES[name]
    members = stub_members(node)
    stub = {member: definition for member, (definition, _) in members.items()}
    methods, properties = own_members(cls)

    assert ast.get_docstring(node) == inspect.cleandoc(cls.__doc__)
    public_bases = [ast.unparse(base) for base in stub_lineage(node)[-1].bases]
    assert public_bases == [base.__name__ for base in cls.__bases__ if base.__module__ == "quillrank"]
    assert sorted(n for n in stub if not n.startswith("_")) == sorted([*methods, *properties])
    for prop, value in properties.items():
        assert is_property(stub[prop]), prop
        assert ast.get_docstring(stub[prop]) == inspect.cleandoc(value.__doc__), prop
        assert (value.fset is None) == (f"{prop}.setter" not in ast.unparse(members[prop][1])), prop
    for method, function in methods.items():
        assert stub_parameters(stub[method]) == runtime_parameters(function), method
        # The stub explains more; its first line is the method's own docstring.
        assert ast.get_docstring(stub[method]).splitlines()[0] == doc_text(function), method


@pytest.mark.parametrize("name", RUNTIME_FUNCTIONS)
def test_each_function_matches_its_stub(name):
    function = getattr(quillrank, name)
    node = STUB_FUNCTIONS[name]
    assert stub_parameters(node) == runtime_parameters(function)
    assert ast.get_docstring(node).splitlines()[0].rstrip(".") == doc_text(function)


def test_the_typed_api_examples_run():
    """tests/typing/api_types.py is what CI type-checks; its calls must also work."""
    runpy.run_path(os.path.join(os.path.dirname(__file__), "typing", "api_types.py"))
