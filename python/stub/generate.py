"""Write the package's type stub, quillrank/__init__.pyi, from template.pyi
and the module a build has just made.

    python generate.py TEMPLATE OUTPUT

OUTPUT is <build dir>/quillrank/__init__.pyi; the quillrank package beside
it is the one imported, never an installed copy. The build runs this after
linking the module (CMakeLists.txt); nothing else writes the stub.

The template is the stub as written by hand, with four kinds of line that
stand for text taken from elsewhere:

    \"\"\"@doc@\"\"\"
        The docstring of the module (before the first class or function) or
        of the class or function it stands in, as the module has it: written
        once, where the module's code is. A docstring that opens with
        \"\"\"@doc@ and goes on continues the module's with the lines after.
    # stub: __all__
        The module's __all__.
    # stub: set_model, save_model, load_model as BM25's
        Those methods of the class they stand in, as their parameters below
        give them, each with the module's own first line and a reference to
        BM25's, which explains them in full.
    # stub: classes BM11, BM15
        The whole block of each class named: its docstring, its stub-only
        base and the three methods above.

Lines that begin "# template:" are notes on the template, left out.

The classes the module makes alike differ in these texts only, so each is
written once here instead of once per class.
"""

import inspect
import os
import re
import sys

# The parameters of set_model before its keyword-only ones (name, default),
# for each class whose set_model the template does not write out; the stub-only
# base of each class the template leaves to "classes". tests/test_stub.py holds
# both to the module.
SET_MODEL_PARAMETERS = {
    "TFIDF": (),
    "BM11": (("k", 1.5),),
    "BM15": (("k", 1.5),),
    "BM25L": (("k", 1.5), ("b", 0.75), ("delta", 1.0)),
    "BM25Plus": (("k", 1.5), ("b", 0.75), ("delta", 1.0)),
}
STUB_ONLY_BASE = {"BM11": "_KModel", "BM15": "_KModel", "BM25L": "_KBDeltaModel", "BM25Plus": "_KBDeltaModel"}

# BM25's signatures, which every model class shares but for set_model's
# positional parameters.
SIGNATURES = {
    "save_model": '(self, filepath: _Path, *, format: _Format = "pickle") -> None',
    "load_model": "(self, filepath: _Path, *, mmap: bool = False) -> None",
}
SET_MODEL_KEYWORDS = ('*', 'tf: _Tf = "presence"', "stats: _Stats | None = None")
# As far as the project's stub lines run.
LINE_LENGTH = 120

DOC = re.compile(r'^( *)"""@doc@("""|)$')
AS_BM25 = re.compile(r"^( *)# stub: ([a-z_, ]+) as BM25's$")
CLASSES = re.compile(r"^# stub: classes ([A-Za-z0-9, ]+)$")
DEFINITION = re.compile(r"^(class|def) ([A-Za-z0-9_]+)\b")


def docstring(text, indent):
    """text as a docstring at indent, closing on a line of its own when it
    has several."""
    if '"""' in text or "\\" in text:
        raise ValueError(f"cannot quote the docstring {text[:40]!r}... as written")
    lines = text.splitlines()
    if len(lines) == 1:
        return [f'{indent}"""{text}"""']
    return [f'{indent}"""{lines[0]}', *(f"{indent}{line}" if line else "" for line in lines[1:]), f'{indent}"""']


def module_docstring(described):
    """The docstring the module gives a module, class or function; a
    pybind11 function's without its signature line."""
    doc = described.__doc__
    if not (inspect.ismodule(described) or inspect.isclass(described) or inspect.isfunction(described)):
        doc = doc.split("\n", 1)[1]
    return inspect.cleandoc(doc)


def first_line(function):
    """The module's docstring of a pybind11 method, without its signature line."""
    return module_docstring(function).splitlines()[0]


def set_model_signature(name, indent):
    """def line(s) of set_model: on one line when they fit, else a parameter
    a line; the type: ignore unless the parameters are Base's."""
    positional = [f"{p}: float = {default!r}" for p, default in SET_MODEL_PARAMETERS[name]]
    parameters = ["self", "corpus: _TokenLists", *positional, *SET_MODEL_KEYWORDS]
    ignore = "" if [p for p, _ in SET_MODEL_PARAMETERS[name]] == ["k", "b"] else "  # type: ignore[override]"
    inner = indent + "    "
    one_line = f"{inner}{', '.join(parameters)}"
    if len(one_line) <= LINE_LENGTH:
        return [f"{indent}def set_model({ignore}", one_line, f"{indent}) -> None:"]
    return [f"{indent}def set_model({ignore}", *(f"{inner}{p}," for p in parameters), f"{indent}) -> None:"]


def methods_as_bm25(cls, names, indent):
    out = []
    for name in names:
        if name == "set_model":
            out += set_model_signature(cls.__name__, indent)
        else:
            out.append(f"{indent}def {name}{SIGNATURES[name]}:")
        out += docstring(f"{first_line(getattr(cls, name))}\n\nAs BM25.{name}.", indent + "    ")
    return out


def class_block(quillrank, name):
    cls = getattr(quillrank, name)
    return [
        f"class {name}({STUB_ONLY_BASE[name]}):",
        *docstring(module_docstring(cls), "    "),
        "",
        *methods_as_bm25(cls, ["set_model", "save_model", "load_model"], "    "),
    ]


def expand(template, quillrank):
    # The module, class or function the lines stand in: of the module's,
    # the last one a line at the left margin opened.
    out, described = [], quillrank
    for number, line in enumerate(template.splitlines(), 1):
        try:
            if match := DEFINITION.match(line):
                described = getattr(quillrank, match.group(2), None)
            if match := DOC.match(line):
                if described is None:
                    raise ValueError("the module has nothing by this name")
                text = docstring(module_docstring(described), match.group(1))
                if not match.group(2):
                    # Left open, it goes on with the template's lines.
                    text = [text[0][:-3]] if len(text) == 1 else text[:-1]
                out += text
            elif line == "# stub: __all__":
                out += ["__all__ = [", *(f'    "{name}",' for name in quillrank.__all__), "]"]
            elif match := AS_BM25.match(line):
                out += methods_as_bm25(described, [n.strip() for n in match.group(2).split(",")], match.group(1))
            elif match := CLASSES.match(line):
                blocks = [class_block(quillrank, n.strip()) for n in match.group(1).split(",")]
                out += [row for block in blocks for row in [*block, ""]][:-1]
            elif line.startswith("# template:"):
                continue
            elif "@doc@" in line or line.lstrip().startswith("# stub:"):
                raise ValueError("a directive this generator does not know")
            else:
                out.append(line)
        except Exception as e:
            raise SystemExit(f"{sys.argv[1]}:{number}: {type(e).__name__}: {e}") from e
    return "\n".join(out) + "\n"


def main():
    template_path, output = sys.argv[1:]
    # A stub from an earlier build must not outlive a failed run.
    if os.path.exists(output):
        os.remove(output)
    build_dir = os.path.dirname(os.path.dirname(os.path.abspath(output)))
    sys.path.insert(0, build_dir)
    import quillrank

    package = os.path.realpath(os.path.dirname(quillrank.__file__))
    if package != os.path.realpath(os.path.dirname(output)):
        raise SystemExit(f"imported quillrank from {package}, not from the build at {build_dir}")
    with open(template_path, encoding="utf-8") as f:
        text = expand(f.read(), quillrank)
    temporary = output + ".tmp"
    with open(temporary, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(temporary, output)


if __name__ == "__main__":
    main()
