// Evaluates the calls the library builds in headless Chromium against stub page functions that
// record their arguments, then decodes the stubs' answers with the library. Every hostile text
// must reach its function as data: the recorded arguments equal the texts given, and no injected
// code ran. Scripts are run both the way the web view evaluates them and inside a <script>
// element of a page; bodies are run as an async function of their named arguments.
//
//   node canvas-calls-test.mjs DUMP_PROGRAM
//
// Exits 77 when Chromium or playwright-core is missing, so the caller can skip.
import { execFileSync } from "node:child_process";
import { isDeepStrictEqual } from "node:util";
import { headlessChromium } from "../../support/browser.mjs";

const [dumper] = process.argv.slice(2);
const { chromium, executablePath: chromiumPath } = headlessChromium(import.meta.url);

const hostile = '"); alert(1); ("</script><script>alert(2)</script>\u2028\u2029\'\\';
const MAX64 = "18446744073709551615";
const gateMembers = {
  mutationToken: MAX64, documentID: hostile, documentLoadEpoch: "3",
  webContentEpoch: "9007199254740993", baseRenderToken: "41",
};
const observed = {
  status: "observed", webContentEpoch: "1", renderToken: MAX64, observationRequestID: "4", blockLine: 12,
  domUTF16Offset: 3, anchorKey: "9f3a-0", segmentID: "s_2", segmentUTF16Length: 40, segmentDigest: 4294967295,
  viewportBaseline: -12.5,
};
const domAck = {
  status: "accepted", webContentEpoch: "2", targetToken: MAX64, phase: "prefix", mounted: 40, total: 300,
  batchOrdinal: 4, blockCount: 12, applyDurationMilliseconds: 1.5, message: "", renderToken: MAX64,
};
const call = (fn, ...args) => ({ fn, args });

// Each case: the call it runs, the page function calls it must make, what the stub answers, the
// completion value expected, and the decoder with its expected result.
const cases = [
  { name: "setTheme", calls: [call("lirvexSetTheme", hostile)] },
  { name: "revealHeading", calls: [call("lirvexRevealHeading", hostile, true)] },
  {
    name: "setAnnotationMarks",
    calls: [call("lirvexSetAnnotationMarks", [{ id: hostile, line: 3, quote: hostile }, { id: "n2", line: -1, quote: "引用" }])],
  },
  {
    name: "scrollToMappedPosition", calls: [call("lirvexScrollToMappedPosition", "9f3a-0", "s_2", 5, 9, 4294967295, 0.5, 2)],
    answer: { landed: true, exact: 1, cancelled: true }, decoder: "landing", decoded: { landed: true, exact: true },
  },
  { name: "scrollToMappedPosition/hostileKey", refused: true },
  { name: "scrollToMappedPosition/hostileSegment", refused: true },
  {
    name: "scrollToSourcePosition", calls: [call("lirvexScrollToSourcePosition", 12, 0, 40, 8, 3)],
    answer: { landed: 1, exact: "true" }, decoder: "landing", decoded: { landed: true, exact: false },
  },
  { name: "requestPaint", calls: [call("lirvexRequestPaint", 9007199254740991)] },
  { name: "invalidateProgrammaticScrolls", calls: [call("lirvexInvalidateProgrammaticScrolls", 0, 7)] },
  {
    name: "rectsForLines", calls: [call("lirvexRectsForLines", -1, 3)],
    answer: "[[1,2,3,4],[5,6]]", decoder: "rects", decoded: [{ x: 1, y: 2, width: 3, height: 4 }],
  },
  {
    name: "selectionReference", calls: [call("lirvexSelectionReference")],
    answer: '{"text":"abc","start":3,"end":null}', decoder: "selection", decoded: { text: "abc", start: 3 },
  },
  {
    name: "visibleContext", calls: [call("lirvexVisibleContext")],
    answer: '{"line":12,"heading":"引言"}', decoder: "visibleContext", decoded: { line: 12, heading: "引言" },
  },
  { name: "topmostLine", calls: [call("lirvexTopmostLine")], answer: 7, completion: 7 },
  { name: "clearAnnotationMarks", calls: [call("lirvexClearAnnotationMarks")] },
  { name: "beginNativeManualScroll", calls: [call("lirvexBeginNativeManualScroll")] },
  { name: "beginNativeManualScroll", missing: "lirvexBeginNativeManualScroll", calls: [] },
  { name: "endNativeManualScroll", calls: [call("lirvexEndNativeManualScroll")], completion: true },
  { name: "endNativeManualScroll", missing: "lirvexEndNativeManualScroll", calls: [], completion: false },
  { name: "setTheme", missing: "lirvexSetTheme", calls: [] },
  {
    name: "captureVisualAnchor",
    calls: [call("lirvexCaptureVisualAnchor", { webContentEpoch: "1", renderToken: MAX64, observationRequestID: "4" })],
    answer: observed, decoder: "observation",
    decoded: {
      webContentEpoch: "1", renderToken: MAX64, observationRequestID: "4", blockLine: 12, domUTF16Offset: 3,
      anchorKey: "9f3a-0", segmentID: "s_2", segmentUTF16Length: 40, segmentDigest: 4294967295, viewportBaseline: -12.5,
    },
  },
  {
    name: "captureVisualAnchor", answer: { ...observed, status: "stale" }, decoder: "observation", decoded: null,
    calls: [call("lirvexCaptureVisualAnchor", { webContentEpoch: "1", renderToken: MAX64, observationRequestID: "4" })],
  },
  {
    name: "resolveTaskMutation", answer: true, completion: true,
    calls: [call("lirvexResolveTaskMutation",
      { ...gateMembers, renderToken: "44", anchorKey: hostile, line: 12, checked: false, rollback: true })],
  },
  {
    name: "rejectTaskMutation", answer: false, completion: false,
    calls: [call("lirvexRejectTaskMutation", { ...gateMembers, anchorKey: hostile, line: 12, checked: true })],
  },
  {
    name: "renderRich",
    calls: [call("lirvexRenderRich", { id: "lirvex-rich-1", kind: "mermaid", source: hostile, displayMode: true })],
    answer: { html: "<svg/>", viewBox: { minX: 0, minY: -2, width: 100, height: 50 }, background: "#ffffff" },
    decoder: "renderResult",
    decoded: { html: "<svg/>", viewBox: { minX: 0, minY: -2, width: 100, height: 50 }, background: "#ffffff" },
  },
  { name: "applyRichResult", calls: [call("lirvexApplyRichResult", "lirvex-rich-1", hostile)] },
  { name: "failRichResult", calls: [call("lirvexFailRichResult", "lirvex-rich-1", hostile)] },
  ...[
    [domAck, {
      status: "accepted", webContentEpoch: "2", targetToken: MAX64, phase: { prefix: { mounted: 40, total: 300 } },
      batchOrdinal: 4, blockCount: 12, applyDurationMilliseconds: 1.5,
    }],
    [{ ...domAck, status: "failed", message: undefined, phase: "complete", blockCount: 0, applyDurationMilliseconds: "2.25" }, {
      status: { failed: "DOM mutation 失败" }, webContentEpoch: "2", targetToken: MAX64, phase: "complete",
      batchOrdinal: 4, blockCount: 0, applyDurationMilliseconds: 2.25,
    }],
    [{ ...domAck, status: "rejected" }, { error: "WebContent 返回了无效的 DOM 回执" }],
  ].map(([answer, decoded]) => ({
    name: "applyDOMCommand", answer, decoder: "domAck", decoded,
    calls: [call("lirvexApplyDOMCommand", {
      documentID: "doc-1", documentLoadEpoch: "3", webContentEpoch: "2", targetToken: MAX64, expectedBaseToken: "17",
      commandKind: "append", batchOrdinal: 4, phase: "prefix", mounted: 40, total: 300, blockCount: 12,
      paintGeneration: null, waitForPaint: true, taskMutationLifecycleGeneration: "6",
    }, { parsed: ["<p>" + hostile + "</p>", "<p>2</p>"] })],
  })),
  { name: "scrollToLine", calls: [call("lirvexScrollToLine", 1, 24), call("stubBarrier")], answer: true, completion: true },
  ...["lirvexDiscardDeferredTail", "lirvexDiscoverRichContent", "lirvexFlushContent", "lirvexResetRichContent"]
    .map((name) => ({ name, calls: [call(name)] })),
];

// Installed in the page before every call: one recording stub per entry point.
const stubSource = `(() => {
  const names = ${JSON.stringify([...new Set(cases.flatMap((c) => (c.calls ?? []).map((k) => k.fn)))])};
  window.stubCalls = [];
  window.stubInjected = 0;
  window.alert = () => { window.stubInjected += 1; };
  const record = (fn, args) => window.stubCalls.push(JSON.parse(JSON.stringify({ fn, args })));
  for (const name of names) {
    window[name] = name === "lirvexRenderRich"
      ? async (...args) => { record(name, args); await null; return window.stubAnswer; }
      : (...args) => { record(name, args); return window.stubAnswer; };
  }
})();`;

const dumped = JSON.parse(execFileSync(dumper, ["calls"]).toString());
const failures = [];
const fail = (name, text) => failures.push(`${name}: ${text}`);

// The DOM payload travels as JSON text; compare what it holds.
const normalise = (calls) => calls.map((c) => ({
  fn: c.fn,
  args: c.fn === "lirvexApplyDOMCommand" && typeof c.args[1] === "string"
    ? [c.args[0], { parsed: JSON.parse(c.args[1]) }] : c.args,
}));

const browser = await chromium.launch({ executablePath: chromiumPath, args: ["--no-sandbox"] });
const decodeRequests = {};
try {
  const page = await browser.newPage();
  const pageErrors = [];
  page.on("pageerror", (error) => pageErrors.push(String(error)));

  for (const [index, c] of cases.entries()) {
    const built = dumped[c.name];
    if (!built) { fail(c.name, "the library built no call"); continue; }
    if (c.refused) {
      if (!built.refused) fail(c.name, `built a script from a hostile identifier: ${built.script}`);
      continue;
    }
    const prepare = async () => {
      await page.evaluate(stubSource);
      await page.evaluate(([answer, missing]) => {
        window.stubAnswer = answer;
        window.stubBarrier = async () => { window.stubCalls.push({ fn: "stubBarrier", args: [] }); };
        if (missing) delete window[missing];
      }, [c.answer, c.missing]);
    };
    await page.setContent("<!doctype html><title>calls</title>");
    await prepare();
    let completion;
    try {
      if (built.script !== undefined) {
        // The web view evaluates a script as a whole program and answers its completion value.
        completion = await page.evaluate((source) => (0, eval)(source), built.script);
      } else if (built.body !== undefined) {
        completion = await page.evaluate(async ([source, args]) => {
          const AsyncFunction = Object.getPrototypeOf(async function () {}).constructor;
          const names = Object.keys(args);
          return await new AsyncFunction(...names, source)(...names.map((n) => args[n]));
        }, [built.body, built.arguments]);
      } else {
        completion = await page.evaluate((name) => eval(`${name}()`), built.global);
      }
    } catch (error) {
      fail(c.name, `evaluation failed: ${String(error).split("\n")[0]}`);
      continue;
    }
    const recorded = normalise(await page.evaluate(() => window.stubCalls));
    if (!isDeepStrictEqual(recorded, c.calls)) {
      fail(c.name, `page functions received ${JSON.stringify(recorded)}, expected ${JSON.stringify(c.calls)}`);
    }
    if ("completion" in c && !isDeepStrictEqual(completion, c.completion)) {
      fail(c.name, `answered ${JSON.stringify(completion)}, expected ${JSON.stringify(c.completion)}`);
    }
    if (c.decoder) decodeRequests[`${index}`] = { decoder: c.decoder, answer: completion ?? null };

    // A script inside a page's own <script> element: "</script>" in a value must not end it.
    if (built.script !== undefined) {
      await page.setContent(`<!doctype html><script>${stubSource}
window.stubAnswer = ${JSON.stringify(c.answer ?? null)};
window.stubBarrier = () => {};
${c.missing ? `delete window.${c.missing};` : ""}
</script><script>${built.script}</script>`);
      const inline = normalise(await page.evaluate(() => window.stubCalls));
      if (!isDeepStrictEqual(inline, c.calls)) {
        fail(c.name, `inside a <script> element the page functions received ${JSON.stringify(inline)}`);
      }
    }
    const injected = await page.evaluate(() => window.stubInjected);
    if (injected !== 0) fail(c.name, "injected code ran");
  }
  if (pageErrors.length) fail("page", `errors: ${pageErrors.join("; ")}`);
} finally {
  await browser.close();
}

const decoded = JSON.parse(execFileSync(dumper, ["decode"], { input: JSON.stringify(decodeRequests) }).toString());
for (const [index, c] of cases.entries()) {
  if (!c.decoder || !(`${index}` in decoded)) continue;
  if (!isDeepStrictEqual(decoded[`${index}`], c.decoded)) {
    fail(c.name, `decoded ${JSON.stringify(decoded[`${index}`])}, expected ${JSON.stringify(c.decoded)}`);
  }
}

for (const failure of failures) console.log(`FAIL ${failure}`);
console.log(`${cases.length} cases, ${failures.length} failures`);
process.exit(failures.length ? 1 : 0);
