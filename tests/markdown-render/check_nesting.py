"""Reads a JSON array of HTML documents and reports each one whose elements are not well nested:
an end tag that does not close the innermost open element, or elements left open at the end."""
import json
import sys
from html.parser import HTMLParser

VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source", "track", "wbr"}


class Nesting(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.stack = []
        self.problems = []

    def handle_starttag(self, tag, attrs):
        if tag not in VOID:
            self.stack.append(tag)

    def handle_endtag(self, tag):
        if tag in VOID:
            return
        if not self.stack or self.stack[-1] != tag:
            self.problems.append(f"</{tag}> closes {self.stack[-1] if self.stack else 'nothing'}")
            return
        self.stack.pop()


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        documents = json.load(f)
    failures = 0
    for index, html in enumerate(documents):
        parser = Nesting()
        parser.feed(html)
        parser.close()
        if parser.stack:
            parser.problems.append("left open: " + ", ".join(parser.stack))
        if parser.problems:
            failures += 1
            print(f"document {index}: {'; '.join(parser.problems)}")
    print(f"{len(documents)} documents checked, {failures} badly nested")
    return 1 if failures else 0


sys.exit(main())
