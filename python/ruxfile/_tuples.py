"""Tuple classes with named fields, for the records the file layer hands around.

`tuple_class(name, fields, defaults=...)` builds what `collections.namedtuple`
builds for these uses: a tuple subclass whose fields are attributes, that
indexes, unpacks, compares and hashes as the plain tuple of its values,
with `_fields`, `_field_defaults`, `_make`, `_replace`, `_asdict`, a repr
that names the fields, and pickling by value. It exists because importing
`collections` costs about a fifth of the interpreter's own start-up, which
every run of the command would pay for a handful of records. The fields
are properties over `itemgetter`; positional construction with every field
given, the common case, goes straight to `tuple.__new__`.

Type checkers see `collections.namedtuple` under this name, so they know
the fields and the arity of each class as before.
"""

from __future__ import annotations

import sys
from _operator import itemgetter

_REPLACE_ERROR = TypeError if sys.version_info >= (3, 13) else ValueError

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Iterable
    from typing import Any

__all__ = ["tuple_class"]


def _tuple_class(typename: str, field_names: str | Iterable[str], *,
                 defaults: Iterable[Any] = ()) -> type[tuple[Any, ...]]:
    """A tuple class named `typename` with the fields `field_names` (a
    sequence of names, or one string of names split by spaces or commas);
    `defaults` are the values of the last fields when they are not given."""
    if isinstance(field_names, str):
        field_names = field_names.replace(",", " ").split()
    fields = tuple(map(str, field_names))
    for name in (typename, *fields):
        if not name.isidentifier():
            raise ValueError(f"field and type names must be identifiers: {name!r}")
    for name in fields:
        if name.startswith("_"):
            raise ValueError(f"field names cannot start with an underscore: {name!r}")
    if len(set(fields)) != len(fields):
        raise ValueError(f"duplicate field names in {fields!r}")
    default_values = tuple(defaults)
    count = len(fields)
    if len(default_values) > count:
        raise TypeError("got more default values than fields")
    field_defaults = dict(zip(fields[count - len(default_values):], default_values))
    new = tuple.__new__

    def arguments(args: tuple[Any, ...], kwargs: dict[str, Any]) -> list[Any]:
        # The values of a call by keyword, with defaults, or with a wrong count.
        if len(args) > count:
            raise TypeError(f"{typename}() takes {count} positional arguments "
                            f"but {len(args)} were given")
        values = list(args)
        for name in fields[len(args):]:
            if name in kwargs:
                values.append(kwargs.pop(name))
            elif name in field_defaults:
                values.append(field_defaults[name])
            else:
                raise TypeError(f"{typename}() missing required argument: {name!r}")
        for name in kwargs:
            if name in fields:
                raise TypeError(f"{typename}() got multiple values for argument {name!r}")
            raise TypeError(f"{typename}() got an unexpected keyword argument {name!r}")
        return values

    def __new__(cls: type[tuple[Any, ...]], *args: Any, **kwargs: Any) -> tuple[Any, ...]:
        if kwargs or len(args) != count:
            return new(cls, arguments(args, kwargs))
        return new(cls, args)

    def _make(cls: type[tuple[Any, ...]], iterable: Iterable[Any]) -> tuple[Any, ...]:
        result = new(cls, iterable)
        if len(result) != count:
            raise TypeError(f"expected {count} values, got {len(result)}")
        return result

    def _replace(self: tuple[Any, ...], /, **changes: Any) -> tuple[Any, ...]:
        result = type(self)._make(map(changes.pop, fields, self))  # type: ignore[attr-defined]
        if changes:
            # As the interpreter's own named tuples: TypeError from 3.13 on.
            raise _REPLACE_ERROR(f"got unexpected field names: {list(changes)!r}")
        return result  # type: ignore[no-any-return]

    def _asdict(self: tuple[Any, ...]) -> dict[str, Any]:
        return dict(zip(fields, self))

    def __repr__(self: tuple[Any, ...]) -> str:
        values = ", ".join(f"{name}={value!r}" for name, value in zip(fields, self))
        return f"{type(self).__name__}({values})"

    def __getnewargs__(self: tuple[Any, ...]) -> tuple[Any, ...]:
        return tuple(self)

    namespace: dict[str, Any] = {
        "__doc__": f"{typename}({', '.join(fields)})",
        "__slots__": (),
        "__match_args__": fields,
        "_fields": fields,
        "_field_defaults": field_defaults,
        "__new__": __new__,
        "_make": classmethod(_make),
        "_replace": _replace,
        "_asdict": _asdict,
        "__repr__": __repr__,
        "__getnewargs__": __getnewargs__,
    }
    for index, name in enumerate(fields):
        namespace[name] = property(itemgetter(index), doc=f"Alias for field number {index}")
    result = type(typename, (tuple,), namespace)
    # Where the class was made, as for any class, so that pickle finds it.
    result.__module__ = sys._getframe(1).f_globals.get("__name__", "__main__")
    for function in (__new__, _make, _replace, _asdict, __repr__, __getnewargs__):
        function.__qualname__ = f"{typename}.{function.__name__}"
    return result


if TYPE_CHECKING:
    from collections import namedtuple as tuple_class
else:
    tuple_class = _tuple_class
