// The reading page's runtime in headless chromium under a fake clock: DOM commands checked against
// the receipt on the content root (every stale case answered unapplied), navigation and the
// manual-gesture observer, task boxes with their markers, selections and annotation marks. What the
// page posts is also handed to the library's inbound parser, which must read the values back, and
// the calls the library builds are played on the page with their answers decoded by the library.
//
//   node runtime-test.mjs SHELL_DUMP INBOUND_DUMP CALLS_DUMP RICH_CONTENT_DIR FONTS_DIR
//
// Exits 0 when every check holds, 1 otherwise, 77 when chromium or the packages are missing.
import { execFileSync } from 'node:child_process';
import { isDeepStrictEqual } from 'node:util';
import { ReadingPageHarness } from './harness.mjs';

const [dumpProgram, inboundDump, callsDump, richContentDir, fontsDir] = process.argv.slice(2);
const failures = [];
function check(name, condition, detail) {
  if (!condition) failures.push(`${name}${detail === undefined ? '' : `: ${JSON.stringify(detail)}`}`);
}
function same(name, actual, expected) {
  check(name, isDeepStrictEqual(actual, expected), { actual, expected });
}

// Posts the library must parse, with the written form it must give back (null: dropped).
const roundTrips = [];
function expectParsed(handler, body, payload) {
  roundTrips.push({ handler, body, expected: payload === null ? null : { channel: handler, payload } });
}

const reader = await ReadingPageHarness.launch({ dumpProgram, richContentDir, fontsDir });

async function openPage() {
  const page = await reader.open();
  // Time stands still unless a test moves it: timers and animation frames run only on runFor.
  await page.tab.clock.install({ time: 1000 });
  await page.tab.clock.pauseAt(2000);
  return page;
}

// A trusted click at the centre of an element (the pointer and mouse events of a real click).
async function clickAt(page, selector, options) {
  const point = await page.evaluate((s) => {
    const rect = document.querySelector(s).getBoundingClientRect();
    return { x: rect.left + rect.width / 2, y: rect.top + rect.height / 2 };
  }, selector);
  await page.tab.mouse.click(point.x, point.y, options);
}

// The argument object the reader builds for a DOM command: identifiers as decimal text, counts as
// numbers.
function command(kind, {
  base, target, ordinal = 0, epoch = '1', documentID = 'doc-1', loadEpoch = '3', lifecycle = '2',
  phase = 'complete', mounted = 0, total = 0, blockCount = 0, paintGeneration = null, waitForPaint = false,
} = {}) {
  return {
    documentID, documentLoadEpoch: loadEpoch, webContentEpoch: epoch, targetToken: target, expectedBaseToken: base,
    commandKind: kind, batchOrdinal: ordinal, phase, mounted, total, blockCount, paintGeneration, waitForPaint,
    taskMutationLifecycleGeneration: lifecycle,
  };
}

// The acknowledgement without its timing, which is checked separately.
async function apply(page, cmd, payload) {
  const result = await page.call('lirvexApplyDOMCommand', cmd, payload);
  if (result.error !== undefined) return { thrown: result.error };
  const { applyDurationMilliseconds, ...rest } = result.value;
  check(`${cmd && cmd.commandKind} ack carries a duration`, typeof applyDurationMilliseconds === 'number' &&
    applyDurationMilliseconds >= 0, result.value);
  return { keys: Object.keys(result.value), ack: rest };
}

function receipt(page) {
  return page.evaluate(() => {
    const root = document.getElementById('lirvex-content');
    return {
      token: root.getAttribute('data-lirvex-render-token'),
      ordinal: root.getAttribute('data-lirvex-batch-ordinal'),
      phase: root.getAttribute('data-lirvex-phase'),
      documentID: root.getAttribute('data-lirvex-document-id'),
      loadEpoch: root.getAttribute('data-lirvex-document-load-epoch'),
      lifecycle: root.getAttribute('data-lirvex-task-mutation-lifecycle-generation'),
      epoch: root.getAttribute('data-lirvex-web-epoch'),
      state: document.body.getAttribute('data-lirvex-state'),
      html: root.innerHTML,
      indexed: window.__lirvexLineNodes.map((node) => node.getAttribute('data-line')),
    };
  });
}

const para = (line, key, text, height = 100) =>
  `<p data-line="${line}" data-lirvex-key="${key}" style="margin:0;height:${height}px">${text}</p>`;

// --- DOM commands -------------------------------------------------------------------------------
async function domCommands() {
  const page = await openPage();
  const fresh = await receipt(page);
  same('fresh page receipt', { ...fresh, html: undefined }, {
    token: '0', ordinal: '-1', phase: 'empty', documentID: '', loadEpoch: '0', lifecycle: '0', epoch: '1',
    state: 'empty', html: undefined, indexed: [],
  });
  same('fresh page: content visibility is off',
    await page.evaluate(() => document.documentElement.getAttribute('data-lirvex-content-visibility')), 'off');

  // The first command after the page was created carries no base: it is accepted.
  const first = await apply(page, command('set', { base: '', target: '7', phase: 'prefix', mounted: 2, total: 5, blockCount: 2 }),
    JSON.stringify([para(1, 'a', 'One'), para(3, 'b', 'Two')]));
  same('set without a base is accepted', first.ack, {
    status: 'accepted', webContentEpoch: '1', targetToken: '7', phase: 'prefix', mounted: 2, total: 5, batchOrdinal: 0,
    blockCount: 2, message: '', currentRenderToken: '7', currentPhase: 'prefix', currentBatchOrdinal: 0,
  });
  same('acknowledgement field order', first.keys, ['status', 'webContentEpoch', 'targetToken', 'phase', 'mounted', 'total',
    'batchOrdinal', 'blockCount', 'applyDurationMilliseconds', 'message', 'currentRenderToken', 'currentPhase',
    'currentBatchOrdinal']);
  const afterSet = await receipt(page);
  same('set writes the receipt', { ...afterSet, html: undefined }, {
    token: '7', ordinal: '0', phase: 'prefix', documentID: 'doc-1', loadEpoch: '3', lifecycle: '2', epoch: '1',
    state: 'ready', html: undefined, indexed: ['1', '3'],
  });

  const append = await apply(page, command('append', { base: '7', target: '7', ordinal: 1, blockCount: 1 }),
    JSON.stringify([para(5, 'c', 'Three')]));
  same('append with the next ordinal is accepted', [append.ack.status, append.ack.blockCount, append.ack.currentBatchOrdinal],
    ['accepted', 1, 1]);
  same('append extends the line index', (await receipt(page)).indexed, ['1', '3', '5']);
  // No base known: the base check passes, the ordinal check still holds.
  const unbased = await apply(page, command('append', { base: '', target: '7', ordinal: 2, blockCount: 1 }),
    JSON.stringify([para(7, 'd', 'Four')]));
  same('append without a base and with the next ordinal is accepted', unbased.ack.status, 'accepted');

  // Every stale command is answered without being applied.
  const before = await receipt(page);
  const blocks = JSON.stringify([para(1, 'z', 'Replaced')]);
  const stale = [
    ['set for another epoch', command('set', { base: '7', target: '8', epoch: '2' }), blocks],
    ['set without a base for another epoch', command('set', { base: '', target: '8', epoch: '2' }), blocks],
    ['set whose target is the current token', command('set', { base: '7', target: '7' }), blocks],
    ['set without a base whose target is the current token', command('set', { base: '', target: '7' }), blocks],
    ['set with an ordinal other than 0', command('set', { base: '7', target: '8', ordinal: 1 }), blocks],
    ['set against an older base', command('set', { base: '6', target: '8' }), blocks],
    ['append that skips an ordinal', command('append', { base: '7', target: '7', ordinal: 4 }), blocks],
    ['append repeated', command('append', { base: '7', target: '7', ordinal: 2 }), blocks],
    ['append without a base repeated', command('append', { base: '', target: '7', ordinal: 2 }), blocks],
    ['append for another render', command('append', { base: '7', target: '8', ordinal: 3 }), blocks],
    ['append for another epoch', command('append', { base: '7', target: '7', ordinal: 3, epoch: '9' }), blocks],
    ['update against an older base', command('update', { base: '5', target: '8' }), '<p data-line="1">x</p>'],
    ['patch with an ordinal', command('patch', { base: '7', target: '8', ordinal: 3 }), '{"blocks":[]}'],
  ];
  for (const [name, cmd, payload] of stale) {
    const { ack } = await apply(page, cmd, payload);
    same(`${name}: baseMismatch`, [ack.status, ack.message, ack.blockCount, ack.currentRenderToken, ack.currentBatchOrdinal],
      ['baseMismatch', 'CAS 或批次顺序不匹配', 0, '7', 2]);
  }
  same('stale commands change nothing', await receipt(page), before);

  // Refused and failed mutations leave the receipt as it was.
  const failing = [
    ['set payload that is not an array', command('set', { base: '7', target: '8' }), '{}', 'set payload 不是数组'],
    ['append payload that is not an array', command('append', { base: '7', target: '7', ordinal: 3 }), '"x"', 'append payload 不是数组'],
    ['unknown kind', command('replace', { base: '7', target: '8' }), '[]', '未知正文命令'],
    ['patch naming a block the page lacks', command('patch', { base: '7', target: '8' }),
      JSON.stringify({ blocks: [{ key: 'a', lines: [1] }, { key: 'missing', lines: [2] }] }), '正文 mutation 拒绝命令'],
    ['patch with a line count that differs', command('patch', { base: '7', target: '8' }),
      JSON.stringify({ blocks: [{ key: 'a', lines: [1, 2] }] }), '正文 mutation 拒绝命令'],
    ['patch naming a block twice', command('patch', { base: '7', target: '8' }),
      JSON.stringify({ blocks: [{ key: 'a', lines: [1] }, { key: 'a', lines: [2] }] }), '正文 mutation 拒绝命令'],
  ];
  for (const [name, cmd, payload, message] of failing) {
    const { ack } = await apply(page, cmd, payload);
    same(`${name}: failed`, [ack.status, ack.message, ack.blockCount, ack.currentRenderToken], ['failed', message, 0, '7']);
  }
  const invalidJSON = await apply(page, command('set', { base: '7', target: '8' }), '[<p>');
  check('set payload that is not JSON fails with the parser\'s reason',
    invalidJSON.ack.status === 'failed' && invalidJSON.ack.message !== '', invalidJSON.ack);
  const missing = await apply(page, null, '[]');
  same('no command: failed', [missing.ack.status, missing.ack.message, missing.ack.currentRenderToken],
    ['failed', '命令或正文根缺失', '7']);
  same('refused and failed commands change nothing', await receipt(page), before);

  // The payload is data: markup that looks like script never runs.
  await apply(page, command('append', { base: '7', target: '7', ordinal: 3, blockCount: 1 }),
    JSON.stringify(['<p data-line="9"><img src="x" onerror="window.__ran = 1"><script>window.__ran = 2<\/script>x</p>']));
  same('payload markup runs no script', await page.evaluate(() => window.__ran), undefined);
  same('the page holds no tail: discard answers true and empties the holders, flush answers false', await page.evaluate(() => {
    window.__lirvexDeferredTailFragment = document.createDocumentFragment();
    window.__lirvexDeferredTailLineNodes = [document.body];
    return [window.lirvexDiscardDeferredTail(), window.__lirvexDeferredTailFragment, window.__lirvexDeferredTailLineNodes.length,
      window.__lirvexDeferredTailRoots.length, window.lirvexFlushContent()];
  }), [true, null, 0, 0, false]);
  same('no page errors in DOM commands', page.pageErrors, []);
  await page.close();
}

// --- Set with paint, appends during a gesture, update and patch ------------------------------------
async function renders() {
  const page = await openPage();
  const tall = [];
  for (let line = 1; line <= 40; line += 2) tall.push(para(line, `k${line}`, `Block ${line}`));
  const set = await apply(page, command('set', { base: '0', target: '1', blockCount: tall.length, paintGeneration: '5',
    waitForPaint: true }), JSON.stringify(tall));
  same('set with a paint request is accepted', set.ack.status, 'accepted');
  same('no paint message before the frames', await page.posted('lirvexPaint'), []);
  await page.tab.clock.runFor(50);
  const paints = await page.posted('lirvexPaint');
  same('set posts its paint generation after two frames', paints, [{ generation: 5, painted: true }]);
  if (paints[0]) expectParsed('lirvexPaint', paints[0], { generation: 5, painted: true });

  await apply(page, command('set', { base: '1', target: '2', blockCount: tall.length, paintGeneration: '6',
    waitForPaint: false }), JSON.stringify(tall));
  await page.tab.clock.runFor(50);
  same('set without waiting for paint posts nothing', (await page.posted('lirvexPaint')).length, 1);

  // An append during a gesture is acknowledged only after the gesture ends.
  await page.call('lirvexBeginNativeManualScroll');
  await page.evaluate((cmd) => {
    window.__appendResult = null;
    window.lirvexApplyDOMCommand(cmd, JSON.stringify(['<p data-line="41" data-lirvex-key="k41">Tail</p>']))
      .then((ack) => { window.__appendResult = ack; });
  }, command('append', { base: '2', target: '2', ordinal: 1, blockCount: 1 }));
  await page.evaluate(() => new Promise((resolve) => queueMicrotask(resolve)));
  const held = await page.evaluate(() => ({
    result: window.__appendResult, tail: document.querySelector('[data-line="41"]') !== null,
  }));
  same('append waits while the gesture is open', held, { result: null, tail: false });
  await page.call('lirvexEndNativeManualScroll');
  const afterGesture = await page.evaluate(() => ({
    status: window.__appendResult && window.__appendResult.status,
    tail: document.querySelector('[data-line="41"]') !== null,
    diagnostics: window.__lirvexScrollDiagnosticsSnapshot(),
  }));
  same('append applied once the gesture ended', [afterGesture.status, afterGesture.tail], ['accepted', true]);
  same('diagnostics count the deferred append and no commit while scrolling',
    [afterGesture.diagnostics.deferredTailDOMCommands, afterGesture.diagnostics.tailDOMCommitsWhileScrolling,
      afterGesture.diagnostics.manualScrollActive], [1, 0, false]);

  // An update that inserts a block above the viewport keeps the topmost block where it was on screen.
  await page.call('lirvexScrollToLine', 21, -30);
  const anchorBefore = await page.evaluate(() => document.querySelector('[data-line="21"]').getBoundingClientRect().top);
  const updated = ['<p data-line="0" data-lirvex-key="new" style="margin:0;height:250px">Inserted</p>', ...tall].join('');
  const update = await apply(page, command('update', { base: '2', target: '3', blockCount: 21 }), updated);
  same('update accepted', [update.ack.status, update.ack.currentRenderToken, update.ack.currentBatchOrdinal], ['accepted', '3', 0]);
  const anchorAfter = await page.evaluate(() => document.querySelector('[data-line="21"]').getBoundingClientRect().top);
  check('update keeps the reading block on screen', Math.abs(anchorAfter - anchorBefore) < 1, { anchorBefore, anchorAfter });
  same('update keeps the receipt attributes', await page.evaluate(() => {
    const root = document.getElementById('lirvex-content');
    return [root.getAttribute('data-lirvex-web-epoch'), root.getAttribute('data-lirvex-document-id'),
      window.__lirvexLineNodes.length];
  }), ['1', 'doc-1', 21]);

  // A patch moves unchanged blocks (their nodes and state survive), inserts new ones and renumbers.
  await apply(page, command('set', { base: '3', target: '4', blockCount: 3 }), JSON.stringify([
    '<details data-line="1" data-lirvex-key="d"><summary data-line="1">More</summary><p data-line="2">Inside</p></details>',
    para(4, 'p', 'Para'), para(6, 'q', 'Gone')]));
  await page.evaluate(() => {
    const details = document.querySelector('[data-lirvex-key="d"]');
    details.open = true;
    details.__identity = 'kept';
  });
  const patch = await apply(page, command('patch', { base: '4', target: '5', blockCount: 3 }), JSON.stringify({
    blocks: [{ key: 'p', lines: [1] }, { key: 'n', lines: [3], html: para(3, 'n', 'New') }, { key: 'd', lines: [5, 5, 6] }],
  }));
  same('patch accepted', [patch.ack.status, patch.ack.currentRenderToken], ['accepted', '5']);
  same('patch gives the final order, lines and reused nodes', await page.evaluate(() => {
    const root = document.getElementById('lirvex-content');
    const details = root.querySelector('[data-lirvex-key="d"]');
    return {
      keys: [...root.children].map((child) => child.getAttribute('data-lirvex-key')),
      lines: [...root.querySelectorAll('[data-line]')].map((node) => node.getAttribute('data-line')),
      indexed: window.__lirvexLineNodes.map((node) => node.getAttribute('data-line')),
      reused: details.__identity, open: details.open,
    };
  }), { keys: ['p', 'n', 'd'], lines: ['1', '3', '5', '5', '6'], indexed: ['1', '3', '5', '5', '6'], reused: 'kept', open: true });

  // A patch touches only what it changes: the changed, inserted and removed blocks enter or leave
  // the content, only lines that moved are rewritten, every other block is left alone, and the
  // block the person reads stays where it was on screen though a taller block came in above it.
  // Each block ends with a line break, as the renderer writes them.
  const rows = [];
  for (let line = 1; line <= 30; line += 1) rows.push(`${para(line, `r${line}`, `Row ${line}`)}\n`);
  await apply(page, command('set', { base: '5', target: '6', blockCount: rows.length }), JSON.stringify(rows));
  await page.call('lirvexScrollToLine', 20, 0);
  const readTop = () => page.evaluate(() => document.querySelector('[data-lirvex-key="r20"]').getBoundingClientRect().top);
  const topBefore = await readTop();
  await page.evaluate(() => {
    const root = document.getElementById('lirvex-content');
    window.__patchRecords = [];
    window.__patchObserver = new MutationObserver((records) => records.forEach((record) => {
      const key = (node) => (node.nodeType === 1 ? node.getAttribute('data-lirvex-key') : '#text');
      if (record.type === 'attributes') {
        window.__patchRecords.push(`line ${key(record.target)} ${record.target.getAttribute('data-line')}`);
      } else {
        record.removedNodes.forEach((node) => window.__patchRecords.push(`out ${key(node)}`));
        record.addedNodes.forEach((node) => window.__patchRecords.push(`in ${key(node)}`));
      }
    }));
    window.__patchObserver.observe(root, { childList: true, attributes: true, attributeFilter: ['data-line'], subtree: true });
  });
  // Row 5 changes, row 9 goes, a taller block comes in after row 12; rows 13 to 30 move one line on.
  const descriptors = [];
  for (let line = 1; line <= 30; line += 1) {
    if (line === 9) continue;
    const at = line > 12 ? line + 1 : line;
    if (line === 5) descriptors.push({ key: 'r5b', lines: [5], html: para(5, 'r5b', 'Row five') });
    else descriptors.push({ key: `r${line}`, lines: [at] });
    if (line === 12) descriptors.push({ key: 'tall', lines: [13], html: para(13, 'tall', 'Tall', 400) });
  }
  const moves = await apply(page, command('patch', { base: '6', target: '7', blockCount: descriptors.length }),
    JSON.stringify({ blocks: descriptors }));
  same('a patch with changes throughout is accepted', moves.ack.status, 'accepted');
  const records = await page.evaluate(() => {
    window.__patchObserver.takeRecords();
    window.__patchObserver.disconnect();
    return window.__patchRecords;
  });
  const shifted = [];
  for (let line = 13; line <= 30; line += 1) shifted.push(`line r${line} ${line + 1}`);
  same('a patch changes the changed blocks and the lines that moved, nothing else',
    [...records].sort(), ['in r5b', 'in tall', 'out r5', 'out #text', 'out r9', 'out #text', ...shifted].sort());
  same('the patched content and its index', await page.evaluate(() => ({
    keys: [...document.getElementById('lirvex-content').children].map((child) => child.getAttribute('data-lirvex-key')),
    indexed: window.__lirvexLineNodes.map((node) => node.getAttribute('data-line')),
  })), {
    keys: descriptors.map((descriptor) => descriptor.key),
    indexed: descriptors.map((descriptor) => String(descriptor.lines[0])),
  });
  check('the block being read stays where it was on screen', Math.abs((await readTop()) - topBefore) < 1,
    { topBefore, after: await readTop() });

  // A diagram fence that is itself a top-level block of a batch is found and scheduled.
  await apply(page, command('set', { base: '7', target: '8', blockCount: 1 }), JSON.stringify([para(1, 'p', 'Para')]));
  await apply(page, command('append', { base: '8', target: '8', ordinal: 1, blockCount: 1 }), JSON.stringify([
    '<pre data-line="8" data-lirvex-key="m"><code class="language-mermaid">graph TD\nA--&gt;B\n</code></pre>']));
  const scheduled = await page.waitForMessages('lirvexRichContent', (list) => list.some((m) => m.action === 'schedule'));
  const schedule = scheduled.find((m) => m.action === 'schedule');
  same('a top-level fence in a batch is scheduled', schedule, {
    action: 'schedule', id: schedule.id, kind: 'mermaid', source: 'graph TD\nA-->B\n', displayMode: true,
  });
  same('the placeholder replaces the fence in the line index', await page.evaluate(() =>
    window.__lirvexLineNodes[window.__lirvexLineNodes.length - 1].classList.contains('lirvex-rich')), true);
  expectParsed('lirvexRichContent', schedule,
    { action: 'schedule', id: schedule.id, kind: 'mermaid', source: 'graph TD\nA-->B\n', displayMode: true });

  // A patch cancels the renders in flight; the placeholder it keeps is scheduled again, and a fence
  // it brings is found and scheduled.
  const richBefore = (await page.posted('lirvexRichContent')).length;
  await apply(page, command('patch', { base: '8', target: '9', blockCount: 3 }), JSON.stringify({ blocks: [
    { key: 'p', lines: [1] }, { key: 'm', lines: [8] },
    { key: 'f', lines: [12], html: '<pre data-line="12" data-lirvex-key="f"><code class="language-math">x^2\n</code></pre>' },
  ] }));
  const richAfter = (await page.waitForMessages('lirvexRichContent', (list) => list.length >= richBefore + 3))
    .slice(richBefore).map((m) => [m.action, m.id === schedule.id ? 'kept' : m.kind]);
  same('a patch cancels all, then schedules the kept and the new placeholder', [richAfter[0], [...richAfter.slice(1)].sort()],
    [['cancelAll', undefined], [['schedule', 'katex'], ['schedule', 'kept']]]);
  same('no page errors in renders', page.pageErrors, []);
  await page.close();
}

// --- Navigation and gestures ----------------------------------------------------------------------
async function navigation() {
  const page = await openPage();
  same('scroll to a line with an empty index', (await page.call('lirvexScrollToLine', 3, 0)).value, false);
  same('source position with an empty index', (await page.call('lirvexScrollToSourcePosition', 3, 0, 0, 0, 0)).value,
    { landed: false, exact: false });
  same('topmost line with an empty index', (await page.call('lirvexTopmostLine')).value, null);

  const blocks = [
    '<h1 data-line="3" data-lirvex-key="h" style="margin:0;height:100px">  Title  </h1>',
    '<div data-line="10" data-lirvex-key="b10" style="margin:0;height:300px">Lines ten to twenty</div>',
    '<h2 style="margin:0;height:100px">Unnumbered heading</h2>',
    `<p data-line="30" data-lirvex-key="seg" style="margin:0;height:100px">Look: <span data-lirvex-map="s1">foo<b>bar</b></span></p>`,
  ];
  for (let line = 40; line <= 80; line += 2) blocks.push(para(line, `k${line}`, `Block ${line}`));
  await apply(page, command('set', { base: '', target: '1', blockCount: blocks.length }), JSON.stringify(blocks));
  const offsets = await page.evaluate(() => Object.fromEntries([...document.querySelectorAll('[data-line]')]
    .map((node) => [node.getAttribute('data-line'), node.offsetTop])));
  const scrollY = () => page.evaluate(() => window.scrollY);

  const landings = [
    ['a line before the first block lands on the first', 1, 0, offsets['3']],
    ['a line inside a block lands on that block', 15, 0, offsets['10']],
    ['the vertical offset is subtracted', 42, 20, offsets['42'] - 20],
  ];
  for (const [name, line, offset, expected] of landings) {
    same(`${name}: result`, (await page.call('lirvexScrollToLine', line, offset)).value, true);
    same(`${name}: position`, await scrollY(), expected);
  }
  same('topmost line after scrolling', (await page.call('lirvexTopmostLine')).value, 40);
  await page.call('lirvexScrollToLine', 10, 0);
  same('visible context names the last heading above the top', (await page.call('lirvexVisibleContext')).value,
    '{"line":10,"heading":"Title"}');

  const block10 = await page.evaluate(() => {
    const rect = document.querySelector('[data-line="10"]').getBoundingClientRect();
    return [rect.left, rect.top, rect.width, rect.height];
  });
  same('rectangles of lines inside a block give that block', JSON.parse((await page.call('lirvexRectsForLines', 12, 14)).value),
    [block10]);
  same('rectangles of a range holding two blocks', JSON.parse((await page.call('lirvexRectsForLines', 40, 42)).value).length, 2);

  const headings = [
    ['exact after trimming', 'Title', true, 3],
    ['contained text when not exact only', 'Unnumbered', false, -1],
    ['contained text when exact only', 'Unnumbered', true, null],
    ['missing heading', 'Nowhere', false, null],
  ];
  for (const [name, text, exactOnly, expected] of headings) {
    same(`reveal heading: ${name}`, (await page.call('lirvexRevealHeading', text, exactOnly)).value, expected);
  }

  // Mapped positions: the segment "foobar" has the FNV-1a digest 0xbf9cf968.
  const digest = 3214735720;
  await page.call('lirvexScrollToLine', 3, 0);
  const start = await scrollY();
  const mapped = [
    ['a changed text', ['seg', 's1', 2, 6, digest + 1, 0, 0]],
    ['a changed length', ['seg', 's1', 2, 7, digest, 0, 0]],
    ['an offset past the end', ['seg', 's1', 7, 6, digest, 0, 0]],
    ['a negative offset', ['seg', 's1', -1, 6, digest, 0, 0]],
    ['a missing block', ['nope', 's1', 2, 6, digest, 0, 0]],
    ['a missing segment', ['seg', 's9', 2, 6, digest, 0, 0]],
  ];
  for (const [name, args] of mapped) {
    same(`mapped position with ${name} does not land`, (await page.call('lirvexScrollToMappedPosition', ...args)).value,
      { landed: false, exact: false });
  }
  same('a mapped position that does not land does not scroll', await scrollY(), start);
  same('mapped position lands exactly', (await page.call('lirvexScrollToMappedPosition', 'seg', 's1', 4, 6, digest, 10, 0)).value,
    { landed: true, exact: true });
  const landedAt = await page.evaluate(() => document.querySelector('[data-lirvex-map="s1"]').getBoundingClientRect().top);
  check('mapped position puts its line at the vertical offset', Math.abs(landedAt - 10) < 2, landedAt);

  // The visual anchor: stale for another render, observed at the topmost block otherwise.
  same('visual anchor for an older render is stale', (await page.call('lirvexCaptureVisualAnchor',
    { webContentEpoch: '1', renderToken: '0', observationRequestID: '4' })).value,
  { status: 'stale', webContentEpoch: '1', renderToken: '1', observationRequestID: '4' });
  same('visual anchor for another page is stale', (await page.call('lirvexCaptureVisualAnchor',
    { webContentEpoch: '2', renderToken: '1', observationRequestID: '5' })).value,
  { status: 'stale', webContentEpoch: '1', renderToken: '1', observationRequestID: '5' });
  await page.call('lirvexScrollToLine', 30, 0);
  const observed = (await page.call('lirvexCaptureVisualAnchor', { webContentEpoch: '1', renderToken: '1', observationRequestID: '6' })).value;
  same('visual anchor field order', Object.keys(observed), ['status', 'webContentEpoch', 'renderToken', 'observationRequestID',
    'blockLine', 'domUTF16Offset', 'anchorKey', 'segmentID', 'segmentUTF16Length', 'segmentDigest', 'viewportBaseline']);
  same('visual anchor observes the topmost block and its segment', { ...observed, viewportBaseline: undefined }, {
    status: 'observed', webContentEpoch: '1', renderToken: '1', observationRequestID: '6', blockLine: 30, domUTF16Offset: 0,
    anchorKey: 'seg', segmentID: 's1', segmentUTF16Length: 6, segmentDigest: digest, viewportBaseline: undefined,
  });
  check('visual anchor baseline is near the viewport top', Math.abs(observed.viewportBaseline) < 30, observed);
  same('visual anchor counts its measurement', (await page.call('__lirvexScrollDiagnosticsSnapshot')).value.anchorMeasurements, 1);

  // Gestures: a wheel burst is one gesture, reported at its start and 120 ms after the last event.
  await page.call('lirvexScrollToLine', 40, 0);
  const wheel = () => page.evaluate(() => window.dispatchEvent(new WheelEvent('wheel', { deltaY: 1 })));
  await wheel();
  await page.tab.clock.runFor(100);
  await wheel();
  await page.tab.clock.runFor(119);
  same('wheel burst: one start, no end yet', await page.posted('lirvexScroll'), [{ manual: true, active: true, generation: 1 }]);
  await page.tab.clock.runFor(2);
  const wheelMessages = await page.posted('lirvexScroll');
  same('wheel burst: end 120 ms after the last event with the topmost block', wheelMessages, [
    { manual: true, active: true, generation: 1 },
    { manual: true, active: false, generation: 1, line: 40, offset: 0 },
  ]);
  expectParsed('lirvexScroll', wheelMessages[0], { manual: true, active: true, generation: 1 });
  expectParsed('lirvexScroll', wheelMessages[1], { manual: true, active: false, generation: 1, line: 40, offset: 0 });

  // A press released outside the window ends 1000 ms after the press; keys end on release.
  await page.evaluate(() => window.dispatchEvent(new PointerEvent('pointerdown')));
  await page.tab.clock.runFor(999);
  same('a held pointer keeps the gesture open', (await page.posted('lirvexScroll')).length, 3);
  await page.tab.clock.runFor(2);
  same('a press never released ends after 1000 ms', (await page.posted('lirvexScroll')).slice(2).map((m) => [m.active, m.generation]),
    [[true, 2], [false, 2]]);
  await page.evaluate(() => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowDown' })));
  await page.evaluate(() => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'a' })));
  same('a navigation key opens a gesture', (await page.posted('lirvexScroll')).length, 5);
  await page.evaluate(() => window.dispatchEvent(new KeyboardEvent('keyup', { key: 'ArrowDown' })));
  same('its release ends it', (await page.posted('lirvexScroll')).slice(4).map((m) => [m.active, m.generation]),
    [[true, 3], [false, 3]]);

  // Navigation tokens: a gesture voids earlier requests until the reader acknowledges it.
  await page.call('lirvexBeginNativeManualScroll');
  await page.call('lirvexBeginNativeManualScroll');
  const cancelled = { landed: false, exact: false, cancelled: true };
  same('token during an unacknowledged gesture is cancelled', (await page.call('lirvexScrollToSourcePosition', 42, 0, 0, 0, 5)).value,
    cancelled);
  same('a call without a token is never cancelled', (await page.call('lirvexScrollToSourcePosition', 42, 0, 0, 0, 0)).value,
    { landed: true, exact: false });
  same('mapped position with a token during the gesture is cancelled',
    (await page.call('lirvexScrollToMappedPosition', 'seg', 's1', 0, 6, digest, 0, 5)).value, cancelled);
  await page.call('lirvexInvalidateProgrammaticScrolls', 5, 3);
  same('an acknowledgement of an older gesture acknowledges nothing',
    (await page.call('lirvexScrollToSourcePosition', 42, 0, 0, 0, 6)).value, cancelled);
  await page.call('lirvexInvalidateProgrammaticScrolls', 5, 4);
  same('token at the floor stays cancelled', (await page.call('lirvexScrollToSourcePosition', 42, 0, 0, 0, 5)).value, cancelled);
  same('token above the floor proceeds', (await page.call('lirvexScrollToSourcePosition', 42, 0, 0, 0, 7)).value,
    { landed: true, exact: false });
  await page.call('lirvexEndNativeManualScroll');
  same('the native phase shares the gesture: one start and one end', (await page.posted('lirvexScroll')).slice(6)
    .map((m) => [m.active, m.generation]), [[true, 4], [false, 4]]);
  // A new gesture voids every request issued so far, token 7 included.
  await page.evaluate(() => window.dispatchEvent(new WheelEvent('wheel')));
  await page.call('lirvexInvalidateProgrammaticScrolls', 0, 5);
  same('a gesture raises the floor to the latest request', (await page.call('lirvexScrollToSourcePosition', 42, 0, 0, 0, 7)).value,
    cancelled);
  await page.evaluate(() => window.dispatchEvent(new Event('blur')));
  same('blur ends the gesture at once', (await page.posted('lirvexScroll')).length, 10);
  same('diagnostics snapshot', (await page.call('__lirvexScrollDiagnosticsSnapshot')).value, {
    gestureMessages: 5, gestureAcknowledgements: 2, anchorMeasurements: 1, scrollStateMessages: 5,
    deferredTailDOMCommands: 0, tailDOMCommitsWhileScrolling: 0, manualScrollActive: false,
  });
  await page.call('__lirvexResetScrollDiagnostics');
  same('diagnostics reset', (await page.call('__lirvexScrollDiagnosticsSnapshot')).value, {
    gestureMessages: 0, gestureAcknowledgements: 0, anchorMeasurements: 0, scrollStateMessages: 0,
    deferredTailDOMCommands: 0, tailDOMCommitsWhileScrolling: 0, manualScrollActive: false,
  });

  // The idle gate runs work at once when idle, after the gesture otherwise, and rejects what throws.
  same('idle gate runs at once when idle', await page.evaluate(async () => {
    let ran = false;
    const result = window.__lirvexRunWhenScrollIdle(() => { ran = true; return 4; });
    return [ran, await result];
  }), [true, 4]);
  same('idle gate order', await page.evaluate(async () => {
    const order = [];
    window.lirvexBeginNativeManualScroll();
    const first = window.__lirvexRunWhenScrollIdle(() => order.push('first'));
    const second = window.__lirvexRunWhenScrollIdle(() => { throw new Error('boom'); });
    order.push('queued');
    window.lirvexEndNativeManualScroll();
    await first;
    const error = await second.catch((e) => e.message);
    return [...order, error];
  }), ['queued', 'first', 'boom']);

  // Theme and paint.
  same('theme replaces only the theme text', await page.evaluate(() => {
    const nodes = document.head.childNodes.length;
    window.lirvexSetTheme('p { color: red; }');
    return [document.getElementById('lirvex-theme').textContent, document.head.childNodes.length === nodes];
  }), ['p { color: red; }', true]);
  same('paint request returns at once', (await page.call('lirvexRequestPaint', 9)).value, true);
  await page.tab.clock.runFor(50);
  const paint = (await page.posted('lirvexPaint')).at(-1);
  same('paint message', paint, { generation: 9, painted: true });
  same('no page errors in navigation', page.pageErrors, []);
  await page.close();
}

// --- Links --------------------------------------------------------------------------------------
async function links() {
  const page = await openPage();
  await apply(page, command('set', { base: '', target: '1', blockCount: 1 }), JSON.stringify([
    '<p data-line="1" data-lirvex-key="l" style="margin:0">' +
    '<a id="file" href="notes/other.md"><em>file</em></a> <a id="anchor" href="#part">anchor</a> ' +
    '<a id="empty" href="">empty</a> <span id="part">part</span></p>']));
  await clickAt(page, '#file');
  await clickAt(page, '#anchor');
  await clickAt(page, '#file', { button: 'middle' });
  const posted = await page.posted('lirvexLink');
  same('a file link is posted with its text unchanged; anchors and middle clicks are not', posted, [{ href: 'notes/other.md' }]);
  same('the page does not navigate', await page.evaluate(() => location.pathname), '/');
  expectParsed('lirvexLink', posted[0], { href: 'notes/other.md' });
  await page.close();
}

// --- Task boxes -----------------------------------------------------------------------------------
const taskList = (token) => JSON.stringify([
  `<ul data-line="1" data-lirvex-key="k1"><li data-line="1"><input type="checkbox" disabled> one</li>` +
  `<li data-line="2"><input type="checkbox" disabled checked> two</li></ul>`,
  `<ul data-line="4"><li data-line="4"><input id="loose" type="checkbox" disabled> loose</li></ul>`,
  `<p data-line="6" data-lirvex-key="k6">render ${token}</p>`,
]);

function markerOf(page, line) {
  return page.evaluate((l) => {
    const box = document.querySelector(`li[data-line="${l}"] input`);
    const marker = {};
    for (const attribute of box.attributes) if (attribute.name.startsWith('data-lirvex-task-')) marker[attribute.name] = attribute.value;
    return { checked: box.checked, disabled: box.disabled, marker };
  }, line);
}

async function taskBoxes() {
  const page = await openPage();
  await apply(page, command('set', { base: '', target: '7', blockCount: 3 }), taskList(7));
  const box = (line) => `li[data-line="${line}"] input`;
  await clickAt(page, box(1));
  await clickAt(page, box(2));
  const ticks = await page.posted('lirvexTask');
  same('two ticks post their tokens in order', ticks, [
    { documentID: 'doc-1', documentLoadEpoch: '3', line: 1, checked: true, anchorKey: 'k1', mutationToken: '1',
      webContentEpoch: '1', baseRenderToken: '7' },
    { documentID: 'doc-1', documentLoadEpoch: '3', line: 2, checked: false, anchorKey: 'k1', mutationToken: '2',
      webContentEpoch: '1', baseRenderToken: '7' },
  ]);
  same('task message field order', Object.keys(ticks[0] || {}), ['documentID', 'documentLoadEpoch', 'line', 'checked',
    'anchorKey', 'mutationToken', 'webContentEpoch', 'baseRenderToken']);
  expectParsed('lirvexTask', ticks[0], { documentID: 'doc-1', documentLoadEpoch: '3', line: 1, checked: true,
    anchorKey: 'k1', mutationToken: '1', webContentEpoch: '1', baseRenderToken: '7' });
  same('a tick writes the nine-attribute marker', await markerOf(page, 1), {
    checked: true, disabled: false, marker: {
      'data-lirvex-task-mutation-token': '1', 'data-lirvex-task-document-id': 'doc-1',
      'data-lirvex-task-document-load-epoch': '3', 'data-lirvex-task-web-content-epoch': '1',
      'data-lirvex-task-base-render-token': '7', 'data-lirvex-task-render-token': '7', 'data-lirvex-task-anchor-key': 'k1',
      'data-lirvex-task-line': '1', 'data-lirvex-task-lifecycle-generation': '2',
    },
  });
  await clickAt(page, '#loose');
  same('a box outside a keyed block is undone and reported to nobody',
    [await page.evaluate(() => document.getElementById('loose').checked), (await page.posted('lirvexTask')).length], [false, 2]);

  const resolution = (fields) => ({ documentID: 'doc-1', documentLoadEpoch: '3', webContentEpoch: '1', renderToken: '7',
    line: 1, anchorKey: 'k1', mutationToken: '1', checked: true, rollback: false, baseRenderToken: '7', ...fields });
  const unresolved = [
    ['an older render token', { renderToken: '6' }],
    ['another document', { documentID: 'doc-2' }],
    ['another load epoch', { documentLoadEpoch: '4' }],
    ['another web epoch', { webContentEpoch: '2' }],
    ['another token', { mutationToken: '2' }],
    ['another key', { anchorKey: 'k2' }],
    ['another line', { line: 2 }],
  ];
  for (const [name, fields] of unresolved) {
    same(`resolve with ${name} returns false`, (await page.call('lirvexResolveTaskMutation', resolution(fields))).value, false);
  }
  same('unmatched resolves change nothing', (await markerOf(page, 1)).marker['data-lirvex-task-mutation-token'], '1');
  same('resolve for token 1 settles its box', (await page.call('lirvexResolveTaskMutation', resolution({}))).value, true);
  same('a settled box is plain and keeps its state', await markerOf(page, 1), { checked: true, disabled: false, marker: {} });
  same('the second box still waits', (await markerOf(page, 2)).marker['data-lirvex-task-mutation-token'], '2');
  same('the same resolve again returns false', (await page.call('lirvexResolveTaskMutation', resolution({}))).value, false);

  const rejection = { documentID: 'doc-1', documentLoadEpoch: '3', webContentEpoch: '1', line: 2, anchorKey: 'k1',
    mutationToken: '2', baseRenderToken: '7', checked: true };
  same('reject with another base render token returns false',
    (await page.call('lirvexRejectTaskMutation', { ...rejection, baseRenderToken: '8' })).value, false);
  same('reject reverts the box', (await page.call('lirvexRejectTaskMutation', rejection)).value, true);
  same('a rejected box is ticked again and plain', await markerOf(page, 2), { checked: true, disabled: false, marker: {} });
  same('the same rejection again returns false', (await page.call('lirvexRejectTaskMutation', rejection)).value, false);

  // Pending ticks survive a patch that keeps their block, with the new render token.
  await clickAt(page, box(1));  // token 3, unticks
  const patch = await apply(page, command('patch', { base: '7', target: '8', blockCount: 2 }), JSON.stringify({
    blocks: [{ key: 'k6', lines: [6] }, { key: 'k1', lines: [1, 1, 2] }],
  }));
  same('patch accepted', patch.ack.status, 'accepted');
  const moved = await markerOf(page, 1);
  same('a pending box moved by a patch keeps its state and tick', [moved.checked,
    moved.marker['data-lirvex-task-mutation-token'], moved.marker['data-lirvex-task-base-render-token'],
    moved.marker['data-lirvex-task-render-token']], [false, '3', '7', '8']);
  same('resolve with the render the patch made: an older token fails',
    (await page.call('lirvexResolveTaskMutation', resolution({ mutationToken: '3', checked: false }))).value, false);
  same('resolve with the render the patch made succeeds',
    (await page.call('lirvexResolveTaskMutation', resolution({ mutationToken: '3', renderToken: '8', checked: false }))).value, true);

  // A set of the same document keeps the pending tick; one of another lifecycle generation does not.
  await apply(page, command('set', { base: '8', target: '9', blockCount: 3 }), taskList(9));
  await clickAt(page, box(2));  // token 4, unticks
  await apply(page, command('set', { base: '9', target: '10', blockCount: 3 }), taskList(10));
  const kept = await markerOf(page, 2);
  same('a pending box survives a set', [kept.checked, kept.marker['data-lirvex-task-mutation-token'],
    kept.marker['data-lirvex-task-render-token'], kept.marker['data-lirvex-task-base-render-token']], [false, '4', '10', '9']);
  same('resolve with the new render token succeeds',
    (await page.call('lirvexResolveTaskMutation', resolution({ line: 2, mutationToken: '4', renderToken: '10' }))).value, true);
  await clickAt(page, box(2));  // token 5, ticks
  await apply(page, command('update', { base: '10', target: '11', blockCount: 3 }), JSON.parse(taskList(11)).join(''));
  same('a pending box survives an update', (await markerOf(page, 2)).marker['data-lirvex-task-render-token'], '11');
  same('an update enables the boxes it brings', (await markerOf(page, 1)).disabled, false);
  same('rollback sets the state the reader gives', (await page.call('lirvexResolveTaskMutation',
    resolution({ line: 2, mutationToken: '5', renderToken: '11', checked: false, rollback: true }))).value, true);
  same('rolled back box', await markerOf(page, 2), { checked: false, disabled: false, marker: {} });
  await clickAt(page, box(2));  // token 6
  await apply(page, command('set', { base: '11', target: '12', blockCount: 3, lifecycle: '3' }), taskList(12));
  same('a set of another lifecycle generation drops the pending tick', await markerOf(page, 2),
    { checked: true, disabled: false, marker: {} });
  same('no page errors in task boxes', page.pageErrors, []);
  await page.close();
}

// --- Selection and annotation marks ---------------------------------------------------------------
async function selectionAndMarks() {
  const page = await openPage();
  await apply(page, command('set', { base: '', target: '1', blockCount: 3 }), JSON.stringify([
    '<p data-line="1" data-lirvex-key="a" style="margin:0;font-size:20px">Alpha beta gamma</p>',
    '<p data-line="3" data-lirvex-key="b" style="margin:0;font-size:20px">Say foo and <code>code</code> here ' +
    '<a id="marked" href="doc.md">linked words</a></p>',
    '<p data-line="5" data-lirvex-key="c" style="margin:0;font-size:20px">     </p>']));
  same('no selection reference without a selection', (await page.call('lirvexSelectionReference')).value, null);

  const select = (from, fromOffset, to, toOffset) => page.evaluate(([f, fo, t, to2]) => {
    const text = (line) => document.querySelector(`[data-line="${line}"]`).firstChild;
    window.getSelection().setBaseAndExtent(text(f), fo, text(t), to2);
  }, [from, fromOffset, to, toOffset]);

  await select(1, 6, 3, 3);
  same('selection reference spans its blocks', (await page.call('lirvexSelectionReference')).value,
    '{"text":"beta gamma\\n\\nSay","start":1,"end":3}');
  // A keyboard selection settles 140 ms after the last change, anchored at its top left.
  await select(1, 0, 1, 5);
  await page.tab.clock.runFor(139);
  same('nothing is posted before the selection settles', await page.posted('lirvexSelection'), []);
  await page.tab.clock.runFor(2);
  const rect = await page.evaluate(() => {
    const r = window.getSelection().getRangeAt(0).getBoundingClientRect();
    return { top: r.top, bottom: r.bottom, left: r.left };
  });
  const settled = await page.posted('lirvexSelection');
  same('a keyboard selection posts once, anchored at its top left', settled, [{
    collapsed: false, text: 'Alpha', line: 1, top: rect.top, bottom: rect.bottom, anchorX: rect.left, anchorY: rect.top,
  }]);
  expectParsed('lirvexSelection', settled[0], { collapsed: false, text: 'Alpha', line: 1, anchorX: rect.left, anchorY: rect.top });
  await page.evaluate(() => {
    const node = document.querySelector('[data-line="5"]').firstChild;
    window.getSelection().setBaseAndExtent(node, 0, node, 4);
  });
  await page.tab.clock.runFor(200);
  const blank = (await page.posted('lirvexSelection')).at(-1);
  same('a selection of spaces only is collapsed', blank, { collapsed: true });
  expectParsed('lirvexSelection', blank, { collapsed: true });

  // A drag posts exactly one message, at the release, anchored where the pointer let go.
  await page.evaluate(() => window.getSelection().removeAllRanges());
  await page.tab.clock.runFor(200);
  const count = (await page.posted('lirvexSelection')).length;
  const box = await page.evaluate(() => {
    const r = document.querySelector('[data-line="1"]').getBoundingClientRect();
    return { x: r.left + 2, y: r.top + r.height / 2 };
  });
  await page.tab.mouse.move(box.x, box.y);
  await page.tab.mouse.down();
  await page.tab.mouse.move(box.x + 40, box.y, { steps: 4 });
  await page.tab.mouse.move(box.x + 80, box.y, { steps: 4 });
  await page.tab.mouse.up();
  await page.tab.clock.runFor(500);
  const dragged = (await page.posted('lirvexSelection')).slice(count);
  check('a drag posts messages anchored at the release point', dragged.length >= 1 && dragged.every((m) =>
    m.collapsed === false && Math.abs(m.anchorX - (box.x + 80)) < 1 && Math.abs(m.anchorY - box.y) < 1 && m.line === 1),
  { dragged, box });
  same('a drag posts exactly one message', dragged.length, 1);

  // Annotation marks through the highlight registry: nothing enters the DOM.
  const htmlBefore = await page.evaluate(() => document.getElementById('lirvex-content').innerHTML);
  const first = '0f8fad5b-d9cb-469f-a165-70867728950e';
  const second = '7c9e6679-7425-40de-944b-e07fc1f90ae7';
  const marks = [
    { id: first, line: 3, quote: 'foo and code' },
    { id: 'skipped', line: 3, quote: 'and `code`' },
    { id: second, line: 1, quote: 'linked' },
    { id: 'overlap', line: 3, quote: 'foo' },
  ];
  same('marks found in their block or the whole root; markup quotes skipped',
    (await page.call('lirvexSetAnnotationMarks', marks)).value, 3);
  same('marks change no DOM', await page.evaluate(() => document.getElementById('lirvex-content').innerHTML), htmlBefore);
  same('marks are one registered highlight', await page.evaluate(() => {
    const highlight = CSS.highlights.get('lirvex-annotation');
    return [highlight.size, window.__lirvexAnnotationRanges.map((mark) => [mark.id, mark.range.toString()])];
  }), [3, [[first, 'foo and code'], [second, 'linked'], ['overlap', 'foo']]]);

  const pointInside = (text, index) => page.evaluate(([t, i]) => {
    const node = [...document.querySelectorAll('[data-line="3"], [data-line="3"] *')].flatMap((e) => [...e.childNodes])
      .find((n) => n.nodeType === 3 && n.nodeValue.includes(t));
    const range = document.createRange();
    const at = node.nodeValue.indexOf(t) + i;
    range.setStart(node, at);
    range.setEnd(node, at + 1);
    const r = range.getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  }, [text, index]);
  const overlapping = await pointInside('foo', 1);
  await page.tab.mouse.click(overlapping.x, overlapping.y);
  same('a click on overlapping marks posts the first once', await page.posted('lirvexAnnotation'), [{ id: first }]);
  expectParsed('lirvexAnnotation', (await page.posted('lirvexAnnotation'))[0], { id: first.toUpperCase() });
  const onLink = await pointInside('linked', 2);
  await page.tab.mouse.click(onLink.x, onLink.y);
  same('a click on a link inside a mark posts both', [(await page.posted('lirvexAnnotation')).at(-1),
    (await page.posted('lirvexLink')).at(-1)], [{ id: second }, { href: 'doc.md' }]);
  const outside = await pointInside('here', 1);
  await page.tab.mouse.click(outside.x, outside.y);
  same('a click outside the marks posts nothing', (await page.posted('lirvexAnnotation')).length, 2);

  same('an empty list clears the marks', [(await page.call('lirvexSetAnnotationMarks', [])).value,
    await page.evaluate(() => CSS.highlights.has('lirvex-annotation'))], [0, false]);
  await page.call('lirvexSetAnnotationMarks', marks);
  await page.call('lirvexClearAnnotationMarks');
  same('clear removes the highlight', await page.evaluate(() => [CSS.highlights.has('lirvex-annotation'),
    window.__lirvexAnnotationRanges.length]), [false, 0]);
  same('without the Highlight API the page answers -1', await page.evaluate(() => {
    const saved = window.Highlight;
    window.Highlight = undefined;
    try {
      return window.lirvexSetAnnotationMarks([{ id: 'x', line: 1, quote: 'Alpha' }]);
    } finally {
      window.Highlight = saved;
    }
  }), -1);
  same('no page errors in selection and marks', page.pageErrors, []);
  await page.close();
}

// --- The library's calls on the real page ----------------------------------------------------------
// Runs one call as the web view does: a script as a whole program answering its completion value,
// a body as an async function of its named arguments (passed as values, never spliced in).
function runCall(page, call) {
  if (call.script !== undefined) return page.tab.evaluate(call.script);
  const names = Object.keys(call.arguments);
  const values = names.map((name) => JSON.stringify(call.arguments[name])).join(', ');
  return page.tab.evaluate(`(async function (${names.join(', ')}) {\n${call.body}\n})(${values})`);
}

function decodeAll(answers) {
  return JSON.parse(execFileSync(callsDump, ['decode'], { input: JSON.stringify(answers) }));
}

async function nativeCalls() {
  const calls = JSON.parse(execFileSync(inboundDump, ['calls']));
  const page = await openPage();
  const answers = {};
  const run = async (name, decoder) => {
    const answer = await runCall(page, calls[name]);
    if (decoder) answers[name] = { decoder, answer };
    return answer;
  };
  const setPayload = JSON.stringify([
    '<h1 data-line="1" data-lirvex-key="h" style="margin:0;height:100px">Title</h1>',
    '<ul data-line="8" data-lirvex-key="k1" style="margin:0"><li data-line="8"><input type="checkbox" disabled> one</li>' +
    '<li data-line="9"><input type="checkbox" disabled checked> two</li></ul>']);
  const appendPayload = JSON.stringify([
    '<p data-line="20" data-lirvex-key="seg" style="margin:0;height:2000px">Look: <span data-lirvex-map="s1">foo<b>bar</b></span></p>']);
  calls.set.arguments.payload = setPayload;
  calls.append.arguments.payload = appendPayload;
  await run('set', 'domAck');
  await page.tab.clock.runFor(50);
  answers.append = { decoder: 'domAck', answer: await runCall(page, calls.append) };
  answers.appendAgain = { decoder: 'domAck', answer: await runCall(page, calls.append) };
  await run('setTheme');
  same('native setTheme', await page.evaluate(() => document.getElementById('lirvex-theme').textContent),
    'p { color: rgb(1, 2, 3); }');
  same('native requestPaint', await run('requestPaint'), true);
  await page.tab.clock.runFor(50);
  same('native set and requestPaint post their generations', await page.posted('lirvexPaint'),
    [{ generation: 5, painted: true }, { generation: 8, painted: true }]);

  same('native scrollToLine raises the line to 1', [await run('scrollToLine'), await page.evaluate(() => window.scrollY)], [true, 0]);
  await run('scrollToSourcePosition', 'landing');
  same('native scrollToSourcePosition lands on the block at or before the line', await page.evaluate(() => window.scrollY), 0);
  same('native revealHeading', await run('revealHeading'), 1);
  const h1 = await page.evaluate(() => {
    const rect = document.querySelector('h1').getBoundingClientRect();
    return { x: rect.left, y: rect.top, width: rect.width, height: rect.height };
  });
  await run('rectsForLines', 'rects');
  await run('scrollToMappedPosition', 'landing');
  same('native topmostLine after the mapped scroll', await run('topmostLine'), 20);
  await run('visibleContext', 'visibleContext');
  await run('captureVisualAnchor', 'observation');

  await run('beginNativeManualScroll');
  await run('invalidateProgrammaticScrolls');
  same('native endNativeManualScroll answers true', await run('endNativeManualScroll'), true);
  same('native gesture: one start, one end', (await page.posted('lirvexScroll')).map((m) => [m.active, m.generation]),
    [[true, 1], [false, 1]]);
  same('native acknowledgement counted', (await page.call('__lirvexScrollDiagnosticsSnapshot')).value.gestureAcknowledgements, 1);

  await page.evaluate(() => {
    const text = document.querySelector('h1').firstChild;
    window.getSelection().setBaseAndExtent(text, 0, text, 5);
  });
  await run('selectionReference', 'selection');
  same('native setAnnotationMarks', await run('setAnnotationMarks'), 1);
  await run('clearAnnotationMarks');
  same('native clearAnnotationMarks', await page.evaluate(() => CSS.highlights.has('lirvex-annotation')), false);

  // Task answers: the first tick confirmed, the second rolled back, the third refused.
  await page.evaluate(() => window.scrollTo(0, 0));
  await clickAt(page, 'li[data-line="8"] input');
  await clickAt(page, 'li[data-line="9"] input');
  const state = () => page.evaluate(() => [...document.querySelectorAll('li input')].map((box) =>
    [box.checked, box.hasAttribute('data-lirvex-task-mutation-token')]));
  same('two pending ticks', await state(), [[true, true], [false, true]]);
  same('native resolve confirms the first tick', [await run('resolveTaskMutation'), await state()],
    [true, [[true, false], [false, true]]]);
  same('native rollback restores the second box', [await run('resolveTaskMutation/rollback'), await state()],
    [true, [[true, false], [true, false]]]);
  await clickAt(page, 'li[data-line="8"] input');
  same('native reject reverts the third tick', [await run('rejectTaskMutation'), await state()],
    [true, [[true, false], [true, false]]]);
  const ticks = await page.posted('lirvexTask');
  expectParsed('lirvexTask', ticks[1], { documentID: 'doc-1', documentLoadEpoch: '3', line: 9, checked: false,
    anchorKey: 'k1', mutationToken: '2', webContentEpoch: '1', baseRenderToken: '7' });

  const decoded = decodeAll(answers);
  same('native set acknowledgement', decoded.set, { status: 'accepted', webContentEpoch: '1', targetToken: '7',
    phase: { prefix: { mounted: 2, total: 3 } }, batchOrdinal: 0, blockCount: 2,
    applyDurationMilliseconds: answers.set.answer.applyDurationMilliseconds });
  same('native append acknowledgement', { ...decoded.append, applyDurationMilliseconds: undefined }, { status: 'accepted',
    webContentEpoch: '1', targetToken: '7', phase: 'complete', batchOrdinal: 1, blockCount: 1, applyDurationMilliseconds: undefined });
  same('native repeated append', [decoded.appendAgain.status, decoded.appendAgain.blockCount], ['baseMismatch', 0]);
  same('native source position landing', decoded.scrollToSourcePosition, { landed: true, exact: false });
  same('native mapped position landing', decoded.scrollToMappedPosition, { landed: true, exact: true });
  same('native rectangles', decoded.rectsForLines, [h1]);
  same('native visible context', decoded.visibleContext, { line: 20, heading: 'Title' });
  same('native visual anchor', { ...decoded.captureVisualAnchor, viewportBaseline: undefined }, {
    webContentEpoch: '1', renderToken: '7', observationRequestID: '6', blockLine: 20, domUTF16Offset: 0,
    anchorKey: 'seg', segmentID: 's1', segmentUTF16Length: 6, segmentDigest: 3214735720, viewportBaseline: undefined,
  });
  same('native selection reference', decoded.selectionReference, { text: 'Title', start: 1, end: 1 });
  same('no page errors in native calls', page.pageErrors, []);
  await page.close();
}

// --- Round trip: the library parses what the page posted --------------------------------------------
function roundTrip() {
  const output = execFileSync(inboundDump, ['parse'], { input: JSON.stringify(roundTrips.map(({ handler, body }) => ({ handler, body }))) });
  const parsed = JSON.parse(output);
  roundTrips.forEach(({ handler, body, expected }, index) => {
    same(`the library reads the page's ${handler} post ${JSON.stringify(body)}`, parsed[index], expected);
  });
  check('every page message kind was parsed', new Set(roundTrips.map((r) => r.handler)).size === 7,
    [...new Set(roundTrips.map((r) => r.handler))]);
}

try {
  for (const section of [domCommands, renders, navigation, links, taskBoxes, selectionAndMarks, nativeCalls]) {
    try {
      await section();
    } catch (error) {
      failures.push(`${section.name} threw: ${error && error.stack}`);
    }
  }
  roundTrip();
} finally {
  await reader.close();
}

if (failures.length > 0) {
  console.error(`${failures.length} failure(s):\n${failures.join('\n')}`);
  process.exit(1);
}
console.log('reading page runtime: all checks passed');
