#!/usr/bin/env python3
"""Writes the same content as a Quirlo document and as markdown, for racing the renderer
against a markdown renderer. Usage: render_documents.py KIND BYTES OUT_PREFIX, KIND being
prose (title, paragraph with bold, italic, a link and inline code, nested list) or mixed
(the same plus a quote, a code block and a small table per section). Writes
OUT_PREFIX.qlo.md and OUT_PREFIX.md, each of about BYTES bytes (the Quirlo one decides)."""
import sys

WORDS = ("renderer server page request table module document site quick small route "
         "answer header option block pattern").split()


def words(n, i):
    return " ".join(WORDS[(i * 7 + k * 3) % len(WORDS)] for k in range(n))


def section(i, kind):
    q, m = [], []
    title = f"Section {i} {words(2, i)}"
    q.append(f"# {title}\n\n")
    m.append(f"# {title}\n\n")
    link = words(2, i + 3)
    text = (f"The {words(3, i)} has **{words(2, i + 1)}**, *{words(2, i + 2)}*, "
            f"a LINK and ``{words(1, i + 4)}()`` in it, then {words(6, i + 5)}.")
    # A link with its text is [address text] in Quirlo.
    q.append(text.replace("LINK", f"[http://example.org/page/{i} {link}]") + "\n\n")
    m.append(text.replace("LINK", f"[{link}](http://example.org/page/{i})")
             .replace("``", "`") + "\n\n")
    items = [f"- {words(3, i + 6)}\n", f"- {words(2, i + 7)}\n",
             f"  - {words(2, i + 8)}\n", f"  - {words(3, i + 9)}\n", f"- {words(2, i + 10)}\n"]
    q.append("".join(items) + "\n")
    m.append("".join(items) + "\n")
    if kind == "mixed":
        quote = f"> {words(8, i + 11)}.\n\n"
        q.append(quote)
        m.append(quote)
        code = f"function f{i}(x) {{\n    return x + {i};\n}}\n"
        q.append(f"'''js\n{code}'''\n\n")
        m.append(f"```js\n{code}```\n\n")
        rows = [("Name", "Value"), (words(1, i), str(i)), (words(1, i + 1), str(i + 1))]
        q.append("[|\n" + f"|^ {rows[0][0]} | {rows[0][1]}\n" +
                 "".join(f"| {a} | {b}\n" for a, b in rows[1:]) + "|]\n\n")
        m.append(f"| {rows[0][0]} | {rows[0][1]} |\n|---|---|\n" +
                 "".join(f"| {a} | {b} |\n" for a, b in rows[1:]) + "\n")
    return "".join(q), "".join(m)


# Hostile documents: text that keeps the engine's searches busy without ever matching.
HOSTILE = {
    # Styles opened and never closed, each one in the next.
    "unclosed": lambda n: "**a " * (n // 4),
    # Styles nested far past any sensible depth, then all closed.
    "nesting": lambda n: "**__~~" * (n // 12) + "x" + "~~__**" * (n // 12),
    # Openings of every block and inline mark, none of them completed.
    "marks": lambda n: ("[[!a ((!image [[@x [| \"\"\"js <code-sample-block> ``b __c ~~d "
                        "[x (y {z \\( > q\r") * (n // 72),
    # One endless line of link-like text.
    "links": lambda n: "[a](b " * (n // 6),
}


def main():
    kind, size, prefix = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    if kind in HOSTILE:
        with open(prefix + ".qlo.md", "w") as f:
            f.write("```qlo\n" + HOSTILE[kind](size) + "\n```\n")
        return
    quirlo, markdown = ["```qlo\n"], []
    length, i = 0, 0
    while length < size:
        q, m = section(i, kind)
        quirlo.append(q)
        markdown.append(m)
        length += len(q)
        i += 1
    quirlo.append("```\n")
    with open(prefix + ".qlo.md", "w") as f:
        f.write("".join(quirlo))
    with open(prefix + ".md", "w") as f:
        f.write("".join(markdown))


main()
