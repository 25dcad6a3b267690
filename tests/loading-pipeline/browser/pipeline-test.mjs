// A Markdown document's road to the reading page, in headless chromium with the page's own runtime.
// The library (lirvex_pipeline_session, spoken to one JSON line at a time) reads a large document
// through the load pipeline and the page applies what it sends:
//   - the first screen stays within its byte budget; the tail follows in "append" batches whose
//     budget follows the page's apply time (a fake clock makes applies slow, then fast);
//   - the page then holds exactly the document rendered at once;
//   - an edit comes as a structural patch that keeps every untouched block's node, and the
//     reading position (block, offset, baseline) stays where it was;
//   - ticking a box writes the one character into the file; a tick after the file changed on disk
//     is refused and the disk's text stays;
//   - each new revision goes through the commit coordinator: its first command carries the render
//     token of the last commit as its base; a patch the page fails (a block it keeps is gone) ends
//     as the page's failure of the DOM-apply stage, and a patch against a base the page no longer
//     shows (another render came in between) is superseded; either way the coordinator falls back
//     to the last commit, sends nothing more, and the page keeps what it showed.
//
//   node pipeline-test.mjs SHELL_DUMP PIPELINE_SESSION RICH_CONTENT_DIR FONTS_DIR
//
// Exits 0 when every check holds, 1 otherwise, 77 when chromium or the packages are missing.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { isDeepStrictEqual } from 'node:util';
import { ReadingPageHarness } from '../../page/harness.mjs';

const [shellDump, sessionProgram, richContentDir, fontsDir] = process.argv.slice(2);
// The document's size: 1 MB in the suite (over a hundred tail batches). The page's work per batch
// is the batch's, but each batch costs the engine a layout of the content root, which grows with
// the blocks already shown, so a 5 MB run (LIRVEX_PIPELINE_TEST_MEGABYTES=5, some 1,450 batches and
// about ten minutes) is left to a run by hand.
const megabytes = Number(process.env.LIRVEX_PIPELINE_TEST_MEGABYTES || 1);
const progress = (what) => { if (process.env.LIRVEX_PIPELINE_TEST_PROGRESS) console.error(`${new Date().toISOString()} ${what}`); };
const failures = [];
function check(name, condition, detail) {
  if (!condition) failures.push(`${name}${detail === undefined ? '' : `: ${JSON.stringify(detail).slice(0, 600)}`}`);
}
function same(name, actual, expected) {
  check(name, isDeepStrictEqual(actual, expected), { actual, expected });
}

// The tail budget rule, written out here as the judge of what the library chose.
function nextBudget(current, milliseconds) {
  const b = Math.min(Math.max(current, 8192), 65536);
  if (milliseconds > 6) return Math.max(Math.floor(b / 2), 8192);
  if (milliseconds < 3) return Math.min(b + Math.floor(b / 4), 65536);
  return b;
}

// Two task lists at the top, then sections until the text passes the size asked for.
function documentText() {
  const parts = ['# Pipeline\n\n- [ ] first task\n- [ ] second task\n\nIntroduction.\n\n'];
  let size = parts[0].length;
  for (let i = 0; size < megabytes * 1024 * 1024; i += 1) {
    let part = `## Section ${i}\n\nParagraph ${i} with *emphasis*, \`code\`, a [link](https://example.invalid/${i}) and 中文.\n\n`;
    if (i % 25 === 0) part += `\`\`\`js\nconst value = ${i};\n\`\`\`\n\n`;
    if (i % 40 === 0) part += `- [ ] task ${i}\n- [x] done ${i}\n\n`;
    parts.push(part);
    size += Buffer.byteLength(part);
  }
  return parts.join('');
}

class Session {
  constructor(program, file) {
    this.child = spawn(program, [file], { stdio: ['pipe', 'pipe', 'inherit'] });
    this.answers = [];
    this.waiting = [];
    readline.createInterface({ input: this.child.stdout }).on('line', (line) => {
      const answer = JSON.parse(line);
      const waiter = this.waiting.shift();
      if (waiter) waiter(answer); else this.answers.push(answer);
    });
  }
  async ask(request) {
    this.child.stdin.write(`${JSON.stringify(request)}\n`);
    const answer = this.answers.length > 0 ? this.answers.shift() : await new Promise((resolve) => this.waiting.push(resolve));
    if (answer.error) throw new Error(`${request.op}: ${answer.error}`);
    return answer;
  }
  close() { this.child.stdin.end(); }
}

// A body runs as an async function of its named arguments; a script as the web view evaluates it.
function runCall(page, call) {
  if (typeof call === 'string') return page.tab.evaluate(call);
  const names = Object.keys(call.arguments);
  const values = names.map((name) => JSON.stringify(call.arguments[name])).join(', ');
  return page.tab.evaluate(`(async function (${names.join(', ')}) {\n${call.body}\n})(${values})`);
}

// Each top-level block's outerHTML, with task boxes as the runtime enables them.
async function pageBlocks(page, html) {
  return page.evaluate((expectedHTML) => {
    const normalised = (root) => Array.from(root.children).map((element) => {
      const copy = element.cloneNode(true);
      copy.querySelectorAll('li input[type="checkbox"]').forEach((box) => box.removeAttribute('disabled'));
      return copy.outerHTML;
    });
    const template = document.createElement('template');
    template.innerHTML = expectedHTML;
    const shown = normalised(document.getElementById('lirvex-content'));
    const expected = normalised(template.content);
    const differs = shown.findIndex((block, i) => block !== expected[i]);
    return { shown: shown.length, expected: expected.length, differs, sample: differs < 0 ? null : [shown[differs], expected[differs]] };
  }, html);
}

// What the coordinator did with the answer to a revision's first command.
const coordinatorReport = (answer) => ({ finished: answer.finished, released: answer.released, state: answer.state });

// Shows a revision and its tail; answers the coordinator's report on the first command.
async function showAndDrain(page, session, call) {
  let next = { call };
  let report = null;
  while (next.call) {
    const answer = await runCall(page, next.call);
    same(`${next.call.arguments.command.commandKind} ${next.call.arguments.command.batchOrdinal} accepted`, answer.status, 'accepted');
    next = await session.ask({ op: 'ack', answer });
    if (report === null) report = coordinatorReport(next);
  }
  return report;
}

// The render token the page shows and how many top-level blocks it holds.
const pageShows = (page) => page.evaluate(() => {
  const content = document.getElementById('lirvex-content');
  return { token: content.getAttribute('data-lirvex-render-token'), blocks: content.children.length };
});

const folder = mkdtempSync(path.join(os.tmpdir(), 'lirvex-pipeline-'));
const file = path.join(folder, 'doc.md');
const text = documentText();
writeFileSync(file, text);
const reader = await ReadingPageHarness.launch({ dumpProgram: shellDump, richContentDir, fontsDir });
const session = new Session(sessionProgram, file);
try {
  const page = await reader.open();
  // The fake clock: every reading of the page's clock moves it by the current step, so an apply
  // takes as long as the test says.
  await page.evaluate(() => {
    let now = 0;
    window.__lirvexTestStep = 5;
    performance.now = () => { now += window.__lirvexTestStep; return now; };
  });

  // First screen.
  progress('open');
  const opened = await session.ask({ op: 'open' });
  progress(`first screen: ${opened.prefixBlocks} of ${opened.totalBlocks} blocks`);
  check('the first screen is within its byte budget, but for the block that reached it',
    opened.firstBatchBytes <= 49152 + 16384 || opened.prefixBlocks === 1, opened.firstBatchBytes);
  check('the first screen is a prefix', opened.prefixBlocks > 0 && opened.prefixBlocks < opened.totalBlocks, opened);
  // Requests are numbered 1, 2, … and render tokens count the revisions sent.
  same('the first command has token 1 and no base', [opened.call.arguments.command.targetToken,
    opened.call.arguments.command.expectedBaseToken], ['1', '']);
  const first = await runCall(page, opened.call);
  same('the first screen is accepted', [first.status, first.blockCount], ['accepted', opened.prefixBlocks]);

  // Tail: slow applies for three batches, then fast ones.
  let budget = null;
  let next = await session.ask({ op: 'ack', answer: first });
  same('the first screen is committed', coordinatorReport(next), {
    finished: [{ requestID: 1, result: 'committed' }], released: [1],
    state: { case: 'published', renderToken: '1', logicalRevision: 1 },
  });
  const batches = [];
  while (next.call) {
    await page.evaluate((step) => { window.__lirvexTestStep = step; }, batches.length < 3 ? 7 : 0.5);
    const answer = await runCall(page, next.call);
    same(`append ${next.call.arguments.command.batchOrdinal} accepted`, answer.status, 'accepted');
    const expected = budget === null ? 32768 : nextBudget(budget, batches[batches.length - 1].milliseconds);
    same(`budget of batch ${batches.length + 1}`, next.budget, expected);
    check(`batch ${batches.length + 1} keeps to its budget`, next.encodedBytes <= next.budget || next.blockCount === 1, next);
    check(`batch ${batches.length + 1} holds at most 64 blocks`, next.blockCount <= 64, next.blockCount);
    budget = next.budget;
    batches.push({ budget: next.budget, milliseconds: answer.applyDurationMilliseconds });
    if (batches.length % 50 === 0) progress(`batch ${batches.length}`);
    next = await session.ask({ op: 'ack', answer });
  }
  const budgets = batches.map((batch) => batch.budget);
  check('slow applies shrink the budget', budgets.includes(8192), budgets.slice(0, 8));
  check('fast applies grow it back to the largest', budgets.includes(65536), budgets.slice(0, 20));
  check('the tail came in many batches', batches.length > 50, batches.length);

  progress('compare');
  const whole = await pageBlocks(page, (await session.ask({ op: 'oneShot' })).html);
  same('the page holds the document rendered at once', [whole.shown, whole.differs, whole.sample], [whole.expected, -1, null]);

  // A reading position in the middle of the document.
  await page.evaluate(() => window.scrollTo(0, 60000));
  const before = await session.ask({ op: 'anchor', answer: await runCall(page, (await session.ask({ op: 'anchor' })).capture) });
  const topBefore = await page.evaluate(() => window.scrollY);

  // An edit below the reading position: a paragraph changed and one inserted, which moves every
  // later block two lines down.
  await page.evaluate(() => {
    Array.from(document.getElementById('lirvex-content').children).forEach((block, i) => { block.__lirvexTestMark = i; });
  });
  const edited = text.replace('Paragraph 2000 with', 'Paragraph two thousand with')
    .replace('## Section 2500\n\n', '## Section 2500\n\nA new paragraph.\n\n');
  writeFileSync(file, edited);
  progress('reload');
  const reload = await session.ask({ op: 'reload' });
  same('the edit travels as a patch', reload.call.arguments.command.commandKind, 'patch');
  same('the patch sends only the two changed blocks', reload.transmitted, 2);
  same('the patch is based on the first commit', [reload.call.arguments.command.targetToken,
    reload.call.arguments.command.expectedBaseToken], ['2', '1']);
  same('the patch is committed', await showAndDrain(page, session, reload.call), {
    finished: [{ requestID: 2, result: 'committed' }], released: [2],
    state: { case: 'published', renderToken: '2', logicalRevision: 2 },
  });
  const kept = await page.evaluate(() => Array.from(document.getElementById('lirvex-content').children)
    .filter((block) => block.__lirvexTestMark !== undefined).length);
  same('every untouched block keeps its node', kept, reload.total - reload.transmitted);
  const patched = await pageBlocks(page, (await session.ask({ op: 'oneShot' })).html);
  same('the patched page holds the edited document rendered at once', [patched.shown, patched.differs, patched.sample],
    [patched.expected, -1, null]);

  const after = await session.ask({ op: 'anchor', answer: await runCall(page, (await session.ask({ op: 'anchor' })).capture) });
  same('the same source position stays at the top', [after.line, after.exact, after.scroll],
    [before.line, before.exact, before.scroll]);
  check('at the same distance from the viewport top', Math.abs(after.baseline - before.baseline) <= 1, { before, after });
  same('the page did not move', await page.evaluate(() => window.scrollY), topBefore);

  // A tick is written back as one character.
  await page.evaluate(() => window.scrollTo(0, 0));
  const boxes = 'li input[type="checkbox"]';
  const click = async (index) => {
    const point = await page.evaluate(({ selector, i }) => {
      const rect = document.querySelectorAll(selector)[i].getBoundingClientRect();
      return { x: rect.left + rect.width / 2, y: rect.top + rect.height / 2 };
    }, { selector: boxes, i: index });
    await page.tab.mouse.click(point.x, point.y);
  };
  progress('tick');
  await click(0);
  const [tick] = await page.waitForMessages('lirvexTask', (list) => list.length >= 1);
  const written = await session.ask({ op: 'task', message: tick });
  same('the tick is written', [written.admitted, written.outcome], [true, 'written']);
  same('the file changed in the one character', readFileSync(file, 'utf8'), edited.replace('- [ ] first task', '- [x] first task'));
  if (written.call) {
    same('the re-render travels as a patch of the one list', [written.call.arguments.command.commandKind, written.transmitted],
      ['patch', 1]);
    same('the tick\'s patch is committed', await showAndDrain(page, session, written.call), {
      finished: [{ requestID: 3, result: 'committed' }], released: [3],
      state: { case: 'published', renderToken: '3', logicalRevision: 3 },
    });
  }

  // A tick after someone else changed the file is refused; their text stays.
  const theirs = `${readFileSync(file, 'utf8')}\nAdded elsewhere.\n`;
  writeFileSync(file, theirs);
  await click(1);
  const ticks = await page.waitForMessages('lirvexTask', (list) => list.length >= 2);
  const refused = await session.ask({ op: 'task', message: ticks[1] });
  same('a tick on a changed file is refused', [refused.admitted, refused.outcome, refused.message],
    [true, 'conflict', '文件已被外部修改，勾选未写入。已重新载入最新内容。']);
  same('the file keeps the other change', readFileSync(file, 'utf8'), theirs);

  // The page fails a patch: a block the patch keeps has gone from the page, so the page refuses it
  // before changing anything. The coordinator ends the request with the page's failure and falls
  // back to its last commit.
  const lastCommit = (await session.ask({ op: 'state' })).state;
  same('the tick is the last commit', lastCommit, { case: 'published', renderToken: '3', logicalRevision: 3 });
  await page.evaluate(() => document.querySelectorAll('#lirvex-content > [data-lirvex-key]')[10].remove());
  const shownBeforeFailure = await pageShows(page);
  writeFileSync(file, theirs.replace('Paragraph 1500 with', 'Paragraph fifteen hundred with'));
  const failing = await session.ask({ op: 'reload' });
  same('the next edit is a patch on the last commit', [failing.call.arguments.command.commandKind,
    failing.call.arguments.command.targetToken, failing.call.arguments.command.expectedBaseToken], ['patch', '4', '3']);
  const failed = await runCall(page, failing.call);
  same('the page fails the patch', [failed.status, failed.message], ['failed', '正文 mutation 拒绝命令']);
  const afterFailure = await session.ask({ op: 'ack', answer: failed });
  same('the coordinator ends the request with the page failure and falls back', afterFailure, {
    finished: [{ requestID: 4, result: { failed: { stage: 'domApply', message: failed.message } } }], released: [4],
    state: lastCommit, done: true,
  });
  same('the page keeps what it showed', await pageShows(page), shownBeforeFailure);

  // Another render reached the page in between (a "set" under token 99 that no request of the
  // session made): the next patch's base is not what the page shows, the page refuses it, and the
  // coordinator supersedes the request and falls back to its last commit again.
  const other = await runCall(page, { body: failing.call.body, arguments: {
    command: { ...failing.call.arguments.command, commandKind: 'set', targetToken: '99', expectedBaseToken: '',
      phase: 'complete', mounted: 1, total: 1, blockCount: 1 },
    payload: JSON.stringify(['<p data-line="1">another render</p>']),
  } });
  same('the other render is shown', [other.status, await pageShows(page)], ['accepted', { token: '99', blocks: 1 }]);
  const stale = await session.ask({ op: 'reload' });
  same('the next patch is still based on the last commit', [stale.call.arguments.command.commandKind,
    stale.call.arguments.command.targetToken, stale.call.arguments.command.expectedBaseToken], ['patch', '5', '3']);
  const mismatch = await runCall(page, stale.call);
  same('the page refuses a patch on another base', mismatch.status, 'baseMismatch');
  same('the coordinator supersedes the request and falls back', await session.ask({ op: 'ack', answer: mismatch }), {
    finished: [{ requestID: 5, result: 'superseded' }], released: [5], state: lastCommit, done: true,
  });
  same('the page keeps the other render', await pageShows(page), { token: '99', blocks: 1 });

  same('no page errors', [page.pageErrors, page.consoleErrors], [[], []]);
} catch (error) {
  failures.push(`threw: ${error.stack || error}`);
} finally {
  session.close();
  await reader.close();
  rmSync(folder, { recursive: true, force: true });
}

if (failures.length > 0) {
  console.error(failures.join('\n'));
  process.exit(1);
}
console.log('loading pipeline in the browser: all checks hold');
