#!/usr/bin/env python3
"""Writes the reference pages of the demo site: every Quirlo construct with its source beside
its result, each example written once here so the two sides never drift apart.

Run from the example folder: python3 tools/make_docs.py
"""
import os

FENCES = ['"""', "'''", "```"]


def starts_a_line(text, fence):
    return any(line.lstrip().startswith(fence) for line in text.split("\n"))


def demo(source, note=None):
    """The source in a code panel on the left, the rendered result on the right.

    The code panel and the block around it need fences that the source never uses at the
    start of a line, or the source would end them early.
    """
    source = source.strip("\n")
    panel = next(f for f in FENCES if f not in source)
    block = next(f for f in FENCES if f != panel and not starts_a_line(source, f))
    parts = [
        '<div class="demo">',
        '<div class="demo-source"><span class="demo-label" data-i18n="source">Source</span>',
        "",
        block + "qlo",
        panel + "source",
        source,
        panel,
        block,
        "",
        '</div>',
        '<div class="demo-result"><span class="demo-label" data-i18n="result">Result</span>',
        "",
        block + "qlo",
        source,
        "",
        block,
        "",
        "</div>",
        "</div>",
    ]
    if note:
        parts.append('<p class="demo-note">' + note + "</p>")
    return "\n".join(parts) + "\n"


def section(title, text):
    """A title and its explanation. Text between single backquotes becomes a code item."""
    parts = text.strip().split("`")
    prose = "".join(p if i % 2 == 0 else "``" + p + "``" for i, p in enumerate(parts))
    return "\n```qlo\n## " + title + "\n\n" + prose + "\n```\n"


def source_only(source):
    """A source panel alone, for what cannot be shown live inside a page."""
    source = source.strip("\n")
    panel = next(f for f in FENCES if f not in source)
    block = next(f for f in FENCES if f != panel and not starts_a_line(source, f))
    return "\n".join([block + "qlo", panel + "source", source, panel, block, ""])


def demo_top_level(source):
    """Like demo, but the result side is the source itself at the top level of the page, for
    block marks, which only work there."""
    source = source.strip("\n")
    panel = next(f for f in FENCES if f not in source)
    block = next(f for f in FENCES if f != panel and not starts_a_line(source, f))
    return "\n".join([
        '<div class="demo">',
        '<div class="demo-source"><span class="demo-label" data-i18n="source">Source</span>',
        "", block + "qlo", panel + "source", source, panel, block, "",
        "</div>",
        '<div class="demo-result"><span class="demo-label" data-i18n="result">Result</span>',
        "", source, "", "</div>", "</div>", ""])


def page(title, body):
    return "```qlo-options\ntitle = " + title + "\n```\n" + body


PAGES = {}

PAGES["docs/text.md"] = page("Text", "".join([
    section("Titles", "A line of one to six `#`, or a title between runs of `=`, followed by an empty line. Every title gets an id of its own."),
    demo("# A first-level title\n\n## A second-level title\n\n=== Equals signs work too ===\n\nText under the titles."),
    section("Paragraphs", "Consecutive lines form one paragraph; an empty line starts the next."),
    demo("A paragraph can run over\nseveral lines.\n\nAn empty line starts a new one."),
    section("Text styles", "Styles nest inside each other, and inside titles, list items and table cells."),
    demo("Text in **bold**, *italic*, __underlined__, ~~struck out~~ and ``code``.\n\nStyles nest: **bold with *italic* inside**, *italic with **bold** inside*."),
    section("Escapes", "A backslash before `*`, `(`, `{`, `[` or another backslash writes the character itself."),
    demo("Write \\*not italic\\*, a literal \\\\ and a \\[bracket]."),
    section("Check marks", "Square brackets give check boxes, round brackets radio buttons and braces ticks. A space leaves the mark empty, `x` checks it and `-` disables it; ticks use `x`, `v` and `w` for the same."),
    demo("[x] done, [ ] to do, [-] not possible\n\n(x) chosen, ( ) not chosen, (-) disabled\n\n{v} yes, {x} no, {w} unknown"),
    section("Colour samples", "A hash and three to eight hexadecimal digits, or the word color and a colour name, between double square brackets."),
    demo("The brand colours [[#0f9f8f]] and [[#4f46e5]], or a colour by name: [[color tomato]]."),
    section("Excluded text", "Double square brackets with an exclamation mark keep their content away from the renderer."),
    demo("[[!**not bold**, [not a link] and *not italic*]] stays as written."),
    section("Quotes", "A line starting with `>` opens a quote; a header in `\\[!type title]` gives it a kind: `?` ask, `!` warning, `>` answer, `Q` comment, `#` note, any other word, or `@name` for a person."),
    demo("> A plain quote\ncan run over several lines.\n\n> [!? Question] How do I start the demo?\nRun make run and open the browser.\n\n> [!! Careful] Settings are read once, at start.\n\n> [!info Good to know] Documents are read from disk on every request.\n\n> [!@Editor] Looks good to me."),
]))

PAGES["docs/lists-tables.md"] = page("Lists & tables", "".join([
    section("Unordered lists", "Lines marked with `-`, `*` or `+`. Indent a line, or repeat its mark, to nest it; a sublist under a `-` item starts folded, under a `+` item unfolded."),
    demo("- Settings\n- Applications\n  + Routes\n    - Files\n    - Documents\n- Servers\n"),
    section("Ordered lists", "Numbers start the list at their value; letters and roman numerals choose the numbering."),
    demo("3. three\n4. four\n5. five\n"),
    demo("a. first\nb. second\n  i. inner one\n  ii. inner two\nc. third\n"),
    section("Tables", "Between `[|` and `|]`. After the row's first bar, `^` sends the row to the head, `_` to the foot and `=` to both; more bars before a cell make it span columns; quotes let a cell hold bars and line breaks."),
    demo("[|class=\"pricing\"\n|^ Plan | Requests | Price\n| Free | 1 000 / day | **0 €**\n| Team | 100 000 / day | 20 €\n| \"Custom | with bars\" || ask us\n|_ Prices | per | month\n|]\n"),
]))

PAGES["docs/links-media.md"] = page("Links & media", "".join([
    section("Links", "A text in square brackets followed by an address and a title in round brackets; an address in square brackets with an optional text; or a bare web or e-mail address. Addresses of other sites open in a new window."),
    demo("[The reference](/docs/ \"All constructs\") and [/docs/code.md the code page].\n\nBare addresses: https://www.example.org/ and team@example.org.\n\nA telephone number: [+34 600 000 000]."),
    section("Images", "Images, pictures and icons become placeholders that the page script fills from their list of sources; the first source that loads is shown."),
    demo("((!image /images/landscape.png \"Hills in the morning\"))\n((!icon /images/Quirlo.png))\n((!picture \"/images/missing.png /images/Quirlo.png\" 'The second source'))"),
    section("Audio and video", "Audio files get a player; video addresses get a player, or a placeholder for the video services that the page script knows."),
    demo("((!audio /media/tone.wav))\n\n((!video https://www.youtube.com/watch?v=xyz))\n((!video https://vimeo.com/1234))"),
    section("Presentation links", "People or projects, each with avatars on indented lines starting with `*` and links on the other indented lines."),
    demo("[[\"\"\"\nKovra\n  */images/Quirlo.png\n  http://localhost:38080/\n  /docs/\nThe hills\n  */images/landscape.png\n  https://www.example.org/\n\"\"\"]]"),
]))

PAGES["docs/code.md"] = page("Code", "".join([
    section("Code blocks", "Three backquotes, apostrophes or double quotes, followed by the language. The text is escaped; the panel counts characters and lines."),
    demo("```js\n// Fetch a page of the site.\nconst page = await fetch(\"/docs/\");\nconsole.log(page.status, page.headers.get(\"content-type\"));\n```"),
    demo("'''json\n{\"http_servers\": {\"demo\": {\"port\": 38080}}}\n'''"),
    section("Code sample blocks", "Several code blocks in a `code-sample-block` element become one panel with a tab per language."),
    demo("<code-sample-block>\n```sh\ncurl -i http://localhost:38080/\n```\n```py\nimport urllib.request\nprint(urllib.request.urlopen(\"http://localhost:38080/\").status)\n```\n</code-sample-block>"),
    section("Code documentation", "A member of a program interface in one line: `\\[type]`, marks such as `!` for private, `?` protected, `=` constant, `&` reference or `*` pointer, the owner, `.` for an object member or `:` for a static one, the name, then parameters or a value."),
    demo("[[@[int] Math.sum(!int a, ?int b = 0)]]"),
    demo("[[@[Map<string, int>] !Store:cache]]\n\n[[@[number] =Config:MAX = 10]]"),
]))

PAGES["docs/includes.md"] = page("Includes", "".join([
    section("Including files", "`\\[\\[include path]]` places another file here, found relative to the including document: a `.q.md` file is rendered as a whole document, an `.md` file as Quirlo text, anything else goes in as it stands."),
    demo("[[include parts/part.md]]"),
    demo("[[include parts/whole.q.md]]", "A whole document, options block and all; its own include is found beside it."),
    demo("[[include parts/card.html]]"),
    demo("[[include parts/missing.md]]", "A file that is not there leaves its section and link, marked as not found."),
]))

PAGES["docs/index.md"] = page("Reference", """
```qlo
## The Quirlo dialect

A Quirlo document is an HTML fragment with Quirlo blocks in it. Only the text between block marks is rendered; everything around it is sent as it stands. Every page of this reference shows a construct's source on the left and what the server makes of it on the right.
```

<div class="card-grid">
<div class="card"><h3><a href="/docs/text.md">Text</a></h3><p>Titles, paragraphs, styles, escapes, check marks, colour samples, excluded text and quotes.</p></div>
<div class="card"><h3><a href="/docs/lists-tables.md">Lists &amp; tables</a></h3><p>Nested and numbered lists, collapsible levels, tables with head, foot and spanning cells.</p></div>
<div class="card"><h3><a href="/docs/links-media.md">Links &amp; media</a></h3><p>Links, web and e-mail addresses, telephone numbers, images, audio, video and presentation links.</p></div>
<div class="card"><h3><a href="/docs/code.md">Code</a></h3><p>Code blocks with line numbers, code sample tabs and documentation of functions and values.</p></div>
<div class="card"><h3><a href="/docs/includes.md">Includes</a></h3><p>Other documents and files, rendered or inserted in place.</p></div>
</div>

```qlo
## Block marks

A block starts at a line with three backquotes, apostrophes or double quotes followed by the word qlo or quirlo, and ends at the next line that starts with the same three characters. The HTML comment &lt;!-- \\[\\[qlo]] --&gt; opens a block too; the next block mark of either form closes it.
```
""" + demo_top_level("<p>This paragraph is plain HTML.</p>\n```qlo\nThis one is **Quirlo**.\n```") + """
```qlo
## Document options

The first qlo-options block of a document holds ``name = value`` lines. They become template variables of the page and win over the application's attributes: this page's title comes from one.
```
""" + source_only("```qlo-options\ntitle = Reference\nauthor = The Kovra developers\n```") + """
```qlo
## Template placeholders

The page template of the site holds ``{name}`` placeholders, filled with the rendered document, the document's date, the application's attributes and the document's options, and ``{{key}}`` placeholders, filled with the sentence of the key in the site's translations. The menu at the top and the licence badges at the bottom are attributes of the application, built from its settings.
```
""")


def main():
    for name, text in PAGES.items():
        path = os.path.join("Public", name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as out:
            out.write(text)


if __name__ == "__main__":
    main()
