// The reading page's rich-content loader in headless chromium: diagrams and formulas found in new
// content, scheduled near the viewport, rendered by the shipped libraries and placed; the failure
// shapes; and the shell's policy, which admits nothing outside the asset scheme's allowed files.
//
//   node rich-content-test.mjs SHELL_DUMP RICH_CONTENT_DIR FONTS_DIR
//
// Exits 0 when every check holds, 1 otherwise, 77 when chromium or the packages are missing.
import { ReadingPageHarness, outsideImageURL } from './harness.mjs';

const [dumpProgram, richContentDir, fontsDir] = process.argv.slice(2);
const failures = [];
function check(name, condition, detail) {
  if (!condition) failures.push(`${name}${detail === undefined ? '' : `: ${JSON.stringify(detail)}`}`);
}

const reader = await ReadingPageHarness.launch({ dumpProgram, richContentDir, fontsDir });

async function scheduleMessages(page, count) {
  const messages = await page.waitForMessages('lirvexRichContent',
    (list) => list.filter((m) => m.action === 'schedule').length >= count);
  return messages.filter((m) => m.action === 'schedule');
}

// Plays the reader's scheduler for one schedule message: render, then apply or fail.
async function renderAndPlace(page, message) {
  const request = { id: message.id, kind: message.kind, source: message.source, displayMode: message.displayMode };
  const rendered = await page.call('lirvexRenderRich', request);
  if (rendered.error !== undefined) {
    return { rendered, placed: await page.call('lirvexFailRichResult', message.id, rendered.error) };
  }
  return { rendered, placed: await page.call('lirvexApplyRichResult', message.id, rendered.value.html) };
}

async function richState(page, id) {
  return page.evaluate((elementID) => {
    const element = document.getElementById(elementID);
    const output = element.querySelector('.lirvex-rich-output');
    return {
      state: element.getAttribute('data-lirvex-state'),
      busy: element.getAttribute('aria-busy'),
      text: output.textContent,
      shadowSVGs: output.shadowRoot ? output.shadowRoot.querySelectorAll('svg').length : 0,
      katex: output.querySelectorAll('.katex').length,
    };
  }, id);
}

try {
  // --- Rendering: a page the reader drives normally, which must log no error at all.
  const page = await reader.open();
  const first = await page.evaluate(() => ({
    state: document.body.getAttribute('data-lirvex-state'),
    contentVisibility: getComputedStyle(document.getElementById('lirvex-content')).visibility,
    background: getComputedStyle(document.body).backgroundColor,
    morphdom: typeof window.morphdom,
    entries: ['lirvexRenderRich', 'lirvexApplyRichResult', 'lirvexFailRichResult', 'lirvexDiscoverRichContent',
      'lirvexResetRichContent'].map((name) => typeof window[name]),
  }));
  check('first frame: empty body state', first.state === 'empty', first);
  check('first frame: content root hidden', first.contentVisibility === 'hidden', first);
  check('first frame: paper colour', first.background === 'rgb(252, 251, 250)', first);
  check('both nonce scripts ran', first.morphdom === 'function' && first.entries.every((t) => t === 'function'), first);

  const shapes = await page.evaluate(() => {
    const content = document.getElementById('lirvex-content');
    content.innerHTML =
      '<pre data-line="1" data-lirvex-key="k1"><code class="language-mermaid">graph TD\nA[Start] --> B[End]\n</code></pre>' +
      '<p data-line="5">Mass $$E=mc^2$$ and $$a^2+b^2=c^2$$ done</p>' +
      '<p data-line="7"><code>$$not math$$</code></p>' +
      '<pre data-line="9"><code class="language-math">\\int_0^1 x\\,dx\n= \\tfrac12\n\\\\\n</code></pre>';
    document.body.setAttribute('data-lirvex-state', 'ready');
    window.lirvexDiscoverRichContent(content);
    window.lirvexDiscoverRichContent(content);  // a second pass creates nothing new
    const paragraph = content.querySelector('p[data-line="5"]');
    const diagram = content.querySelector('.lirvex-rich-mermaid');
    return {
      richCount: content.querySelectorAll('.lirvex-rich').length,
      paragraphNodes: [...paragraph.childNodes].map((n) => (n.nodeType === 3 ? `text:${n.nodeValue}` : `${n.localName}:${n.__lirvexRichSource}`)),
      diagram: {
        tag: diagram.localName, id: diagram.id, className: diagram.className, line: diagram.getAttribute('data-line'),
        key: diagram.getAttribute('data-lirvex-key'), height: diagram.style.getPropertyValue('--lirvex-rich-height'),
        display: diagram.getAttribute('data-lirvex-display'), live: diagram.getAttribute('aria-live'),
        skeleton: diagram.querySelector('.lirvex-rich-output > .lirvex-rich-skeleton').textContent,
      },
      formulaHeight: content.querySelector('div[data-line="9"]').style.getPropertyValue('--lirvex-rich-height'),
      codeLeftAlone: content.querySelector('p[data-line="7"] code').textContent,
      pres: content.querySelectorAll('pre').length,
    };
  });
  check('discovery: four placeholders, none twice', shapes.richCount === 4, shapes);
  check('discovery: formulas in text split into five nodes', JSON.stringify(shapes.paragraphNodes) === JSON.stringify(
    ['text:Mass ', 'div:E=mc^2', 'text: and ', 'div:a^2+b^2=c^2', 'text: done']), shapes.paragraphNodes);
  check('discovery: diagram placeholder shape', shapes.diagram.tag === 'div' && shapes.diagram.id === 'lirvex-rich-1' &&
    shapes.diagram.className === 'lirvex-rich lirvex-rich-mermaid lirvex-rich-block' && shapes.diagram.line === '1' &&
    shapes.diagram.key === 'k1' && shapes.diagram.height === '10em' && shapes.diagram.display === 'true' &&
    shapes.diagram.live === 'polite' && shapes.diagram.skeleton === '正在绘制图表…', shapes.diagram);
  check('discovery: a formula fence of 3 line feeds reserves 5.6em', shapes.formulaHeight === '5.6em', shapes.formulaHeight);
  check('discovery: $$ inside code is left alone', shapes.codeLeftAlone === '$$not math$$' && shapes.pres === 0, shapes);

  const scheduled = await scheduleMessages(page, 4);
  check('schedule messages carry the request', scheduled[0].id === 'lirvex-rich-1' && scheduled[0].kind === 'mermaid' &&
    scheduled[0].source === 'graph TD\nA[Start] --> B[End]\n' && scheduled[0].displayMode === true, scheduled[0]);
  const queued = await page.evaluate(() => document.getElementById('lirvex-rich-1').getAttribute('aria-busy'));
  check('a scheduled element is busy', queued === 'true', queued);

  for (const message of scheduled) {
    const { rendered, placed } = await renderAndPlace(page, message);
    check(`render ${message.id} succeeds`, rendered.error === undefined, rendered);
    check(`apply ${message.id} places the result`, placed.value === true, placed);
    if (message.kind === 'mermaid' && rendered.value) {
      const box = rendered.value.viewBox;
      check('mermaid result is SVG with a view box and white background', rendered.value.html.startsWith('<svg') &&
        box && box.width > 0 && box.height > 0 && rendered.value.background === '#ffffff', { ...rendered.value, html: undefined });
    }
    if (message.kind === 'katex' && rendered.value) {
      check('katex result is HTML and MathML', rendered.value.html.includes('class="katex-display"') &&
        rendered.value.html.includes('<math') && rendered.value.viewBox === null && rendered.value.background === null);
    }
  }
  const diagramState = await richState(page, 'lirvex-rich-1');
  check('the diagram sits in its own shadow root', diagramState.state === 'ready' && diagramState.busy === 'false' &&
    diagramState.shadowSVGs === 1, diagramState);
  const formulaState = await richState(page, 'lirvex-rich-2');
  check('the formula replaces the output', formulaState.state === 'ready' && formulaState.katex === 1, formulaState);
  const katexFonts = await page.evaluate(async () => {
    await document.fonts.ready;
    return [...document.fonts].filter((f) => f.family.includes('KaTeX') && f.status === 'loaded').length;
  });
  check('KaTeX fonts load from the asset scheme', katexFonts > 0, katexFonts);

  // Failure shapes, shown in a new placeholder each.
  const failing = await page.evaluate(() => {
    const content = document.getElementById('lirvex-content');
    content.insertAdjacentHTML('beforeend', '<pre><code class="language-mermaid">graph TD\nA --&gt;\n</code></pre>' +
      '<pre><code class="language-latex">\\frac{1</code></pre>');
    window.lirvexDiscoverRichContent(content);
    return [...content.querySelectorAll('.lirvex-rich')].slice(-2).map((e) => e.id);
  });
  const failingMessages = (await scheduleMessages(page, 6)).filter((m) => failing.includes(m.id));
  for (const message of failingMessages) {
    const { rendered, placed } = await renderAndPlace(page, message);
    const expected = message.kind === 'mermaid' ? /Parse error|Syntax error|Expecting/i : /^KaTeX parse error/;
    check(`${message.kind} error rejects with the library's message`, expected.test(rendered.error ?? ''), rendered);
    const state = await richState(page, message.id);
    check(`${message.kind} error is shown as a failure`, placed.value === true && state.state === 'failed' &&
      state.text === `无法渲染：${rendered.error}`, state);
  }
  const unknown = await page.call('lirvexRenderRich', { id: 'x', kind: 'chart', source: '', displayMode: false });
  check('an unknown kind is refused', unknown.error === '未知排版类型', unknown);
  const missing = [await page.call('lirvexApplyRichResult', 'lirvex-rich-404', '<b>x</b>'),
    await page.call('lirvexFailRichResult', 'lirvex-rich-404', 'x')];
  check('results for elements that are gone are refused', missing.every((r) => r.value === false), missing);

  // Two identical diagrams render independently.
  const twins = await page.evaluate(() => {
    const content = document.getElementById('lirvex-content');
    content.insertAdjacentHTML('beforeend', '<pre><code class="language-mermaid">graph LR\nX --> Y\n</code></pre>' +
      '<pre><code class="language-mermaid">graph LR\nX --> Y\n</code></pre>');
    window.lirvexDiscoverRichContent(content);
    return [...content.querySelectorAll('.lirvex-rich')].slice(-2).map((e) => e.id);
  });
  const twinMessages = (await scheduleMessages(page, 8)).filter((m) => twins.includes(m.id));
  const twinSVG = (await page.call('lirvexRenderRich', twinMessages[0])).value.html;
  for (const message of twinMessages) await page.call('lirvexApplyRichResult', message.id, twinSVG);
  const twinStates = await Promise.all(twins.map((id) => richState(page, id)));
  check('identical diagrams each get a shadow root', twinStates.every((s) => s.state === 'ready' && s.shadowSVGs === 1), twinStates);

  // Far below the viewport: nothing is scheduled until it comes within the margin; scrolled away
  // again it is cancelled and a late result is refused.
  const farID = await page.evaluate(() => {
    const content = document.getElementById('lirvex-content');
    content.insertAdjacentHTML('beforeend', '<div style="block-size: 6000px"></div>' +
      '<pre><code class="language-tex">x_far</code></pre><div style="block-size: 3000px"></div>');
    window.lirvexDiscoverRichContent(content);
    return [...content.querySelectorAll('.lirvex-rich')].pop().id;
  });
  const beforeScroll = (await page.posted('lirvexRichContent')).filter((m) => m.id === farID);
  check('content far from the viewport is not scheduled', beforeScroll.length === 0, beforeScroll);
  await page.evaluate((id) => document.getElementById(id).scrollIntoView(), farID);
  await page.waitForMessages('lirvexRichContent', (list) => list.some((m) => m.id === farID && m.action === 'schedule'));
  await page.evaluate(() => window.scrollTo(0, 0));
  const farMessages = await page.waitForMessages('lirvexRichContent',
    (list) => list.some((m) => m.id === farID && m.action === 'cancel'));
  check('scrolled away: schedule then cancel', JSON.stringify(farMessages.filter((m) => m.id === farID).map((m) => m.action)) ===
    '["schedule","cancel"]', farMessages);
  const late = await page.call('lirvexApplyRichResult', farID, '<b>late</b>');
  check('a result after the cancel is refused', late.value === false, late);

  // During a manual gesture (the reader's native wheel phase): placeholders coming into view wait,
  // and so do results; both go on when the gesture ends. A reset meanwhile leaves the waiting ones cancelled.
  const gesture = await page.evaluate(async () => {
    const content = document.getElementById('lirvex-content');
    window.scrollTo(0, 0);
    window.lirvexBeginNativeManualScroll();
    content.insertAdjacentHTML('afterbegin', '<pre><code class="language-mermaid">' + 'A\n'.repeat(29) + '</code></pre>');
    window.lirvexDiscoverRichContent(content);
    const element = content.querySelector('.lirvex-rich');
    // The observer reports on a later frame; how many depends on the machine's load.
    const leftWaiting = (target) => new Promise((resolve) => {
      const started = performance.now();
      const look = () => (target.getAttribute('data-lirvex-state') !== 'waiting' || performance.now() - started > 10000
        ? resolve() : requestAnimationFrame(look));
      look();
    });
    await leftWaiting(element);
    const during = element.getAttribute('data-lirvex-state');
    const postedDuring = window.__lirvexTestPosted.filter((m) => m.message.id === element.id).length;
    let applied = null;
    window.lirvexApplyRichResult(element.id, '<svg viewBox="0 0 1 1"></svg>').then((value) => { applied = value; });
    await Promise.resolve();
    const appliedDuring = applied;
    window.lirvexEndNativeManualScroll();
    await new Promise((resolve) => setTimeout(resolve, 0));
    const afterAction = window.__lirvexTestPosted.filter((m) => m.message.id === element.id).map((m) => m.message.action);

    window.lirvexBeginNativeManualScroll();
    content.insertAdjacentHTML('afterbegin', '<pre><code class="language-tex">y</code></pre>');
    window.lirvexDiscoverRichContent(content);
    const second = content.querySelector('.lirvex-rich');
    await leftWaiting(second);
    const secondDuring = second.getAttribute('data-lirvex-state');
    window.lirvexResetRichContent();
    const secondAfterReset = second.getAttribute('data-lirvex-state');
    window.lirvexEndNativeManualScroll();
    return {
      during, postedDuring, appliedDuring, afterAction, applied, height: element.style.getPropertyValue('--lirvex-rich-height'),
      secondDuring, secondAfterReset, secondPosted: window.__lirvexTestPosted.filter((m) => m.message.id === second.id).length,
      last: window.__lirvexTestPosted.filter((m) => m.handler === 'lirvexRichContent').at(-1).message.action,
    };
  });
  check('29 line feeds reserve 36em', gesture.height === '36em', gesture);
  check('during a gesture a placeholder is deferred and nothing changes', gesture.during === 'deferred' &&
    gesture.postedDuring === 0 && gesture.appliedDuring === null, gesture);
  check('when the gesture ends it is scheduled and the result placed',
    JSON.stringify(gesture.afterAction) === '["schedule"]' && gesture.applied === true, gesture);
  check('a reset during a gesture cancels deferred placeholders for good', gesture.secondDuring === 'deferred' &&
    gesture.secondAfterReset === 'cancelled' && gesture.secondPosted === 0 && gesture.last === 'cancelAll', gesture);

  // The size of one diagram's SVG, for the limit checks below.
  const sized = await page.call('lirvexRenderRich', { id: 'lirvex-rich-1', kind: 'mermaid', source: 'graph TD\nA --> B', displayMode: true });

  const outside = page.served.filter((url) => !url.startsWith('lirvex-asset://rich/') && url !== 'https://reading-page.invalid/');
  check('nothing but the page and rich assets was fetched', outside.length === 0 && page.refused.length === 0,
    { outside, refused: page.refused });
  check('no console errors while rendering', page.consoleErrors.length === 0 && page.pageErrors.length === 0,
    { console: page.consoleErrors, page: page.pageErrors });
  await page.close();

  // --- Limits: an SVG limit exactly at and one byte under a diagram's size, and a KaTeX script
  // the reader does not have.
  const sizedRequest = { id: 'lirvex-rich-1', kind: 'mermaid', source: 'graph TD\nA --> B', displayMode: true };
  const svgBytes = Buffer.byteLength(sized.value.html, 'utf8');
  const atLimit = await reader.open({ dumpArguments: ['--max-svg-bytes', String(svgBytes)] });
  const accepted = await atLimit.call('lirvexRenderRich', sizedRequest);
  check('an SVG exactly at the limit is accepted', accepted.value && accepted.value.html === sized.value.html, accepted);
  await atLimit.close();
  const limited = await reader.open({
    dumpArguments: ['--max-svg-bytes', String(svgBytes - 1), '--katex-script', 'lirvex-asset://rich/katex/katex.missing.js'],
  });
  const tooBig = await limited.call('lirvexRenderRich', sizedRequest);
  check('an SVG one byte over the limit is refused', tooBig.error === 'SVG 超过 8 MiB 上限', tooBig);
  for (const attempt of [1, 2]) {
    const formula = await limited.call('lirvexRenderRich', { id: 'lirvex-rich-2', kind: 'katex', source: 'x', displayMode: false });
    check(`a missing KaTeX script fails render ${attempt}`, formula.error === 'katex 本地资源加载失败', formula);
  }
  check('the missing script was asked for once', limited.refused.filter((r) => r.url.endsWith('katex.missing.js')).length === 1,
    limited.refused);
  await limited.close();

  // --- Policy: what the page itself may not do.
  const probe = await reader.open();
  const policy = await probe.evaluate(async ({ imageURL }) => {
    const violations = [];
    document.addEventListener('securitypolicyviolation', (event) => violations.push(event.blockedURI || event.violatedDirective));
    const loadScript = (src) => new Promise((resolve) => {
      const script = document.createElement('script');
      script.src = src;
      script.onload = () => resolve('loaded');
      script.onerror = () => resolve('refused');
      document.head.appendChild(script);
    });
    const inline = document.createElement('script');
    inline.textContent = 'window.__inlineRan = true;';
    document.body.appendChild(inline);
    const link = document.createElement('a');
    link.href = 'javascript:window.__javascriptURLRan = true';
    document.body.appendChild(link);
    link.click();
    const image = await new Promise((resolve) => {
      const img = new Image();
      img.onload = () => resolve(img.naturalWidth);
      img.onerror = () => resolve(-1);
      img.src = imageURL;
    });
    const face = new FontFace('Probe', 'url(lirvex-asset://rich/katex/fonts/KaTeX_Main-Regular.woff2)');
    const font = await face.load().then(() => face.status, () => 'error');
    let fetched = 'allowed';
    try {
      await fetch('lirvex-asset://rich/katex/katex.min.js');
    } catch {
      fetched = 'refused';
    }
    const scripts = {
      network: await loadScript('https://example.com/evil.js'),
      readme: await loadScript('lirvex-asset://rich/katex/README.md'),
      escape: await loadScript('lirvex-asset://rich/../../etc/passwd'),
      fontHost: await loadScript('lirvex-asset://font/../RichContent/katex/katex.min.js'),
    };
    const frame = document.createElement('iframe');
    frame.src = 'https://example.com/';
    document.body.appendChild(frame);
    await new Promise((resolve) => setTimeout(resolve, 100));
    return {
      inline: window.__inlineRan === true, javascriptURL: window.__javascriptURLRan === true, image, font, fetched,
      scripts, violations,
    };
  }, { imageURL: outsideImageURL });
  check('an inline script without the nonce does not run', policy.inline === false, policy);
  check('a javascript: URL does not run', policy.javascriptURL === false, policy);
  check('an https image loads', policy.image === 1, policy);
  check('a font from the asset scheme loads', policy.font === 'loaded', policy);
  check('the page cannot fetch', policy.fetched === 'refused', policy);
  check('scripts from the network or outside the allowed files are refused',
    Object.values(policy.scripts).every((s) => s === 'refused'), policy.scripts);
  const reachedNetwork = [...probe.served, ...probe.refused.map((r) => r.url)].filter((url) => url.includes('example.com'));
  check('nothing reached the network', reachedNetwork.length === 0, reachedNetwork);
  const servedRich = probe.served.filter((url) => url.startsWith('lirvex-asset://'));
  check('only allowed asset paths were served', servedRich.every((url) => url === 'lirvex-asset://rich/katex/fonts/KaTeX_Main-Regular.woff2'),
    servedRich);
  await probe.close();
} catch (error) {
  failures.push(`unexpected: ${error && error.stack ? error.stack : error}`);
} finally {
  await reader.close();
}

for (const failure of failures) console.error(`FAIL ${failure}`);
console.log(failures.length === 0 ? 'reading page rich content: all checks passed' : `${failures.length} check(s) failed`);
process.exit(failures.length === 0 ? 0 : 1);
