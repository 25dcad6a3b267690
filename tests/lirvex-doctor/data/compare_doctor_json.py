"""Checks `lirvex doctor --json` output against a fixture: compare_doctor_json.py FIXTURE OUTPUT DIR.

"@DIR@" in the fixture stands for the scratch folder; a detail of "@CONTRACT@" only requires text
naming the placeholder session. The output must be exactly Python's own pretty rendering (two
spaces, "key" : value, sorted keys, raw "/" and non-ASCII) plus one line feed. Prints "ok" or what
differs."""
import json
import sys

fixture_path, output_path, folder = sys.argv[1:4]
with open(fixture_path, encoding="utf-8") as f:
    fixture_text = f.read().replace("@DIR@", folder)
expected = json.loads(fixture_text)
with open(output_path, encoding="utf-8") as f:
    text = f.read()
problems = []
actual = json.loads(text)
rendered = json.dumps(actual, indent=2, sort_keys=True, ensure_ascii=False, separators=(",", " : ")) + "\n"
if text != rendered:
    problems.append("bytes differ from the pretty sorted rendering:\n" + text)
for want, got in zip(expected["checks"], actual.get("checks", [])):
    if want.get("detail") == "@CONTRACT@":
        if "<会话 id>" not in got.get("detail", ""):
            problems.append("contract detail: " + repr(got.get("detail")))
        want["detail"] = got.get("detail")
if actual != expected:
    problems.append("documents differ:\nwant " + json.dumps(expected, ensure_ascii=False) + "\ngot  " + json.dumps(actual, ensure_ascii=False))
print("\n".join(problems) if problems else "ok")
