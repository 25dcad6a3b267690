// Source and page mapping against the reading page's runtime in headless chromium. The library
// renders the fixture, shows it with its own DOM command, scrolls the page to mapped source
// positions with its own calls, captures the visual anchor there and maps the page's answer back
// through the anchor ledger and the projection oracle. Both sides must agree:
//   - a mapped position lands exactly, and the position read back is exact and on the same visual
//     line (its caret rectangle has the same top), or, inside containers (lists, tables, quotes)
//     whose topmost indexed element is a nested one, the start of a block at or before it;
//   - scrolling to a block's source line lands on that block, not exactly, and reads back inside it;
//   - an answer for another render token is rejected; text changed on the page after rendering is
//     refused by the page's mapped scroll and read back as the block's start only.
//
//   node mapping-test.mjs SHELL_DUMP MAPPING_DUMP FIXTURE RICH_CONTENT_DIR FONTS_DIR
//
// Exits 0 when every check holds, 1 otherwise, 77 when chromium or the packages are missing.
import { execFileSync } from 'node:child_process';
import { isDeepStrictEqual } from 'node:util';
import { ReadingPageHarness } from '../../page/harness.mjs';

const [shellDump, mappingDump, fixture, richContentDir, fontsDir] = process.argv.slice(2);
const failures = [];
function check(name, condition, detail) {
  if (!condition) failures.push(`${name}${detail === undefined ? '' : `: ${JSON.stringify(detail)}`}`);
}
function same(name, actual, expected) {
  check(name, isDeepStrictEqual(actual, expected), { actual, expected });
}

const plan = JSON.parse(execFileSync(mappingDump, ['plan', fixture], { maxBuffer: 64 * 1024 * 1024 }));
const resolve = (answers) =>
  JSON.parse(execFileSync(mappingDump, ['resolve', fixture], { input: JSON.stringify(answers), maxBuffer: 64 * 1024 * 1024 }));

// A script runs as the web view evaluates it; a body as an async function of its named arguments.
function runCall(page, call) {
  if (typeof call === 'string') return page.tab.evaluate(call);
  const names = Object.keys(call.arguments);
  const values = names.map((name) => JSON.stringify(call.arguments[name])).join(', ');
  return page.tab.evaluate(`(async function (${names.join(', ')}) {\n${call.body}\n})(${values})`);
}

// The vertical extent [top, bottom] in the viewport of a caret at a DOM text position.
function caretBox(page, target) {
  return page.evaluate(({ blockKey, segmentID, domOffset }) => {
    const block = document.querySelector(`[data-lirvex-key="${blockKey}"]`);
    const segment = block && block.querySelector(`[data-lirvex-map="${segmentID}"]`);
    if (!segment) return null;
    const walker = document.createTreeWalker(segment, NodeFilter.SHOW_TEXT);
    let remaining = domOffset;
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (remaining <= node.data.length) {
        const range = document.createRange();
        range.setStart(node, remaining);
        const rect = range.getBoundingClientRect().height > 0 ? range.getBoundingClientRect() : segment.getBoundingClientRect();
        return [rect.top, rect.bottom];
      }
      remaining -= node.data.length;
    }
    return null;
  }, target);
}

const reader = await ReadingPageHarness.launch({ dumpProgram: shellDump, richContentDir, fontsDir });
try {
  const page = await reader.open();
  const ack = await runCall(page, plan.set);
  same('the fixture is shown', [ack.status, ack.blockCount], ['accepted', plan.blocks.length]);
  // Room below the last block, so every position can be scrolled to the viewport top.
  await page.evaluate(() => { document.getElementById('lirvex-content').style.paddingBottom = '3000px'; });

  const tagOf = new Map(JSON.parse(plan.set.arguments.payload).map((html, i) => [plan.blocks[i].key, /^<(\w+)/.exec(html)[1]]));
  const containers = new Set(['ul', 'ol', 'table', 'blockquote']);
  // Each resolve replays a fresh anchor ledger, whose requests are numbered 1, 2, … again.
  let capture = 0;
  const nextCapture = () => plan.captures[capture++];
  const newBatch = () => { capture = 0; };

  // Pass 1: scroll to each mapped position and capture the anchor there.
  const probes = plan.probes.filter((probe) => probe.target);
  check('every probe position has a page target', probes.length === plan.probes.length,
    plan.probes.filter((probe) => !probe.target).map((probe) => probe.index));
  const answers = [];
  for (const probe of probes) {
    const landing = await runCall(page, probe.script);
    same(`mapped scroll to ${probe.index} lands exactly`, landing, { landed: true, exact: true });
    const box = await caretBox(page, probe.target);
    check(`mapped scroll puts ${probe.index} at the viewport top`, box !== null && Math.abs(box[0]) <= 1, box);
    answers.push({ answer: await runCall(page, nextCapture()) });
  }
  const readBack = resolve(answers);

  // Pass 2: back at each position, compare where the position read back sits.
  let exact = 0;
  for (const [i, probe] of probes.entries()) {
    const result = readBack[i];
    const name = `position ${probe.index} (${tagOf.get(probe.target.blockKey)})`;
    check(`${name} is observed`, result.resolution === 'observed' && result.location, result);
    if (!result.location) continue;
    const location = result.location;
    if (!location.exact) {
      if (process.env.LIRVEX_MAPPING_VERBOSE) console.log('fallback', probe.index, tagOf.get(probe.target.blockKey), JSON.stringify(location));
      check(`${name}: only a container falls back`, containers.has(tagOf.get(probe.target.blockKey)), result);
      check(`${name}: the fallback is a block start at or before it`,
        location.offset === 0 && location.index <= probe.index && location.line <= probe.location.line, result);
      continue;
    }
    exact += 1;
    check(`${name}: read back at or before it`, location.index <= probe.index, { location, probe: probe.index });
    check(`${name}: the read-back position maps to the page`, result.target !== null, result);
    if (!result.target) continue;
    await runCall(page, probe.script);
    // Inline code and emoji have caret boxes of their own heights; on one line the boxes overlap.
    const [probeBox, backBox] = [await caretBox(page, probe.target), await caretBox(page, result.target)];
    check(`${name}: read back on the same visual line`,
      backBox !== null && backBox[0] < probeBox[1] && probeBox[0] < backBox[1], { probeBox, backBox, location, target: result.target });
  }
  check('most positions read back exactly', exact * 4 >= probes.length * 3, { exact, of: probes.length });

  // Scrolling to a block's source line: the page lands at the block's start and says it is not exact.
  newBatch();
  const blockAnswers = [];
  // Tables included: a row's offsetTop is measured from its table, so a scroll must not use it.
  const lineBlocks = plan.blocks;
  for (const block of lineBlocks) {
    same(`source scroll to line ${block.line} lands at the block`, await runCall(page, block.script), { landed: true, exact: false });
    same(`topmost line after the source scroll to ${block.line}`, await runCall(page, plan.topmostLine), block.line);
    blockAnswers.push({ answer: await runCall(page, nextCapture()) });
  }
  for (const [i, result] of resolve(blockAnswers).entries()) {
    const block = lineBlocks[i];
    const location = result.location;
    check(`block at line ${block.line} reads back inside itself`, result.resolution === 'observed' && location &&
      location.index >= block.location && location.index <= block.location + block.length && location.line >= block.line,
      { result, block });
  }

  // An answer measured for another render token is stale: the ledger rejects it.
  newBatch();
  const staleCall = structuredClone(nextCapture());
  staleCall.arguments.request.renderToken = '6';
  const staleAnswer = await runCall(page, staleCall);
  same('the page calls an outdated request stale', staleAnswer.status, 'stale');
  same('a stale answer is rejected', resolve([{ answer: staleAnswer }]), [{ resolution: 'rejected' }]);
  // The page moved on to render token 8 after the request was issued.
  newBatch();
  const overtaken = await runCall(page, nextCapture());
  same('an answer for content no longer shown is rejected', resolve([{ answer: overtaken, renderToken: 8 }]),
    [{ resolution: 'rejected' }]);

  // Text changed on the page after rendering: the page refuses the mapped scroll, and an anchor
  // read there maps to the block's start only.
  const paragraph = probes.find((probe) => tagOf.get(probe.target.blockKey) === 'p' && probe.target.segmentID === 's6');
  await runCall(page, paragraph.script);
  await page.evaluate((key) => {
    for (const span of document.querySelectorAll(`[data-lirvex-key="${key}"] [data-lirvex-map]`)) {
      const walker = document.createTreeWalker(span, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) node.data = node.data.replace(/[a-z]/g, 'x');
    }
  }, paragraph.target.blockKey);
  same('the page refuses a mapped scroll into changed text', await runCall(page, paragraph.script), { landed: false, exact: false });
  newBatch();
  const [changed] = resolve([{ answer: await runCall(page, nextCapture()) }]);
  same('changed text reads back as the block start', changed.location && [changed.location.exact, changed.location.index],
    [false, paragraph.location.location]);

  check('no page errors', page.pageErrors.length === 0 && page.consoleErrors.length === 0,
    [...page.pageErrors, ...page.consoleErrors]);
  console.log(`${probes.length} mapped positions, ${exact} read back exactly; ${lineBlocks.length} blocks by line`);
} finally {
  await reader.close();
}

if (failures.length) {
  for (const failure of failures) console.error(`FAIL ${failure}`);
  process.exit(1);
}
console.log('ok');
