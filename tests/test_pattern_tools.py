"""Class-source remover: exactly what the pattern "'cls_src': '(.*)'" matches
goes, line by line."""
import pytest

from quillavex_core.utils.pattern_tools import remove_cls_src


@pytest.mark.parametrize("data, expected", [
    ("{'cls_name': 'A', 'cls_deps': ['import x'], 'cls_src': 'gASVxyz='}",
     "{'cls_name': 'A', 'cls_deps': ['import x'], }"),
    ("{'cls_src': 'gASV', 'name': 'skill'}", "{}"),
    ("[{'cls_src': 'a'}, {'cls_src': 'b'}]", "[{}]"),
    ("{'cls_name': 'A', 'cls_src': ''}", "{'cls_name': 'A', }"),
    ("'cls_src': 'a'\n'cls_src': 'b'", "\n"),
    ("{'a': 1}\n{'cls_src': 'x', 'b': 'y'}\n{'c': 2}\n", "{'a': 1}\n{}\n{'c': 2}\n"),
    ("{'cls_src': 'a'}\r{'b': 'c'}\n", "{}\n"),  # a carriage return is no line break here
    ("{'cls_src': 'ü→€'}", "{}"),
    ('{"cls_src": "gASV"}', '{"cls_src": "gASV"}'),
    ("{'cls_src':'gASV'}", "{'cls_src':'gASV'}"),
    ("{'cls_src': 'no closing quote}", "{'cls_src': 'no closing quote}"),
    ("{'cls_src': 'x\n'}", "{'cls_src': 'x\n'}"),
    ("", ""),
])
def test_removal(data, expected):
    assert remove_cls_src(data) == expected


class Text(str):
    pass


@pytest.mark.parametrize("data, got", [
    (b"{'cls_src': 'x'}", "bytes"),
    (Text("{'cls_src': 'x'}"), "Text"),
    (None, "NoneType"),
    ({"cls_src": "x"}, "dict"),
])
def test_only_exactly_text_is_accepted(data, got):
    with pytest.raises(TypeError) as info:
        remove_cls_src(data)
    assert str(info.value) == f"Argument 'data' has incorrect type (expected str, got {got})"
