"""Every relative link of README.md and of the docs/ pages resolves: the file
it names exists, and an #anchor names a heading of the target page, as
GitHub makes anchors of headings (lower case, punctuation dropped, blanks
as hyphens, a repeated heading numbered)."""
import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
PAGES = [ROOT / "README.md"] + sorted((ROOT / "docs").glob("*.md"))

FENCE = re.compile(r"^```.*?^```", re.M | re.S)
CODE_SPAN = re.compile(r"`[^`\n]*`")
LINK = re.compile(r"\[(?:[^\[\]]|\[[^\]]*\])*\]\(([^)\s]+)\)")
HEADING = re.compile(r"^#{1,6}\s+(.+?)\s*#*\s*$", re.M)


def slug(heading):
    """The anchor GitHub gives a heading's text."""
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", heading)  # a link's text stays
    text = text.lower().replace("`", "")
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(text):
    """The anchors of a page's headings, code blocks left out."""
    found, seen = set(), {}
    for heading in HEADING.findall(FENCE.sub("", text)):
        base = slug(heading)
        n = seen.get(base, 0)
        seen[base] = n + 1
        found.add(base if n == 0 else f"{base}-{n}")
    return found


def links(text):
    """The link targets of a page, code blocks and code spans left out."""
    return LINK.findall(CODE_SPAN.sub("", FENCE.sub("", text)))


def broken_links(page):
    """The relative links of `page` that do not resolve, each with why."""
    text = page.read_text(encoding="utf-8")
    broken = []
    for target in links(text):
        if re.match(r"[a-z][a-z0-9+.-]*:", target):
            continue  # http:, https:, mailto:
        path, _, anchor = target.partition("#")
        where = (page.parent / path).resolve() if path else page
        if not where.exists():
            broken.append(f"{target}: no file {where}")
        elif anchor and where.suffix == ".md" and anchor not in anchors(where.read_text(encoding="utf-8")):
            broken.append(f"{target}: no heading #{anchor} in {where.name}")
    return broken


@pytest.mark.parametrize("heading, anchor", [
    ("Set-up", "set-up"),
    ("Supported versions", "supported-versions"),
    ("The connection and `enable`", "the-connection-and-enable"),
    ("Comparing a scenario parameter's two elements", "comparing-a-scenario-parameters-two-elements"),
    ("The historian's address", "the-historians-address"),
    ("A dropped client's interrupt on CPython 3.12", "a-dropped-clients-interrupt-on-cpython-312"),
    ("Docker containers and Kubernetes Pods", "docker-containers-and-kubernetes-pods"),
    ("Class records, listeners, secrets and downloads", "class-records-listeners-secrets-and-downloads"),
    ("snake_case and [a link](x.md)", "snake_case-and-a-link"),
])
def test_a_heading_gives_githubs_anchor(heading, anchor):
    assert slug(heading) == anchor


def test_repeated_headings_are_numbered_and_code_is_not_read():
    text = "# A\n\n## B\n\n```sh\n# C\n```\n\n## B\n"
    assert anchors(text) == {"a", "b", "b-1"}
    assert links("[x](a.md) `[y](b.md)`\n```\n[z](c.md)\n```\n[w](https://example.com)") == \
        ["a.md", "https://example.com"]


def test_a_broken_link_is_found(tmp_path):
    (tmp_path / "docs").mkdir()
    (tmp_path / "docs" / "page.md").write_text("# Page\n\n## The part\n")
    readme = tmp_path / "README.md"
    readme.write_text("# Top\n\n[ok](docs/page.md#the-part) [self](#top) [web](https://example.com/x)\n"
                      "[gone](docs/none.md) [no heading](docs/page.md#the-whole) [no anchor here](#bottom)\n")
    assert [b.split(":")[0] for b in broken_links(readme)] == ["docs/none.md", "docs/page.md#the-whole", "#bottom"]


@pytest.mark.parametrize("page", PAGES, ids=lambda p: str(p.relative_to(ROOT)))
def test_every_relative_link_resolves(page):
    assert len(PAGES) > 1
    assert broken_links(page) == []
