// A stand-in for the reader around the reading page, for browser tests of the page's scripts.
//
// It loads the shell the library builds (from the shell-dump program) into Debian's headless
// chromium, answers the page's asset scheme the way the reader does (the "rich" host only for the
// closed list of rich-content files, the "font" host from the fonts folder) by request
// interception, refuses every other request, and plays the native side of the page's message
// handlers: every posted message is recorded with its handler name and can be awaited.
//
//   const reader = await ReadingPageHarness.launch({ dumpProgram, richContentDir, fontsDir });
//   const page = await reader.open({ dumpArguments: [...] });
//   await page.call('lirvexDiscoverRichContent', ...)  /  page.evaluate(fn, arg)
//   await page.waitForMessages('lirvexRichContent', (list) => list.length >= 2)
//   page.consoleErrors, page.pageErrors, page.served, page.refused
//   await reader.close();
//
// `ReadingPageHarness.launch` exits the process with 77 (skipped) when chromium or playwright-core
// is missing.
import { execFile } from 'node:child_process';
import { existsSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import { headlessChromium, skip } from '../support/browser.mjs';
import path from 'node:path';
import { promisify } from 'node:util';

const run = promisify(execFile);

// The page's own document address: any origin serves, the shell's policy names none.
export const pageURL = 'https://reading-page.invalid/';
// A stand-in for a picture on the web that the policy admits.
export const outsideImageURL = 'https://images.invalid/pixel.png';
const pixelPNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');

const contentTypes = {
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.woff2': 'font/woff2',
  '.md': 'text/markdown; charset=utf-8',
};

export { skip };

export class ReadingPageHarness {
  static async launch({ dumpProgram, richContentDir, fontsDir }) {
    const { chromium, executablePath } = headlessChromium(import.meta.url);
    if (!existsSync(path.join(richContentDir, 'mermaid', 'mermaid.min.js'))) {
      skip(`${richContentDir} lacks the rich-content libraries (scripts/setup installs them)`);
    }
    // Chromium refuses cross-origin font loads from any scheme but its own web ones before a request
    // is made, while the reader's web view lets its scheme handler answer them; the same-origin check
    // is therefore off. The page's content-security policy, which the tests are about, still holds.
    const browser = await chromium.launch({
      executablePath, args: ['--no-sandbox', '--disable-web-security'],
    });
    return new ReadingPageHarness(browser, { dumpProgram, richContentDir, fontsDir });
  }

  constructor(browser, options) {
    this.browser = browser;
    this.options = options;
  }

  async open({ dumpArguments = [], viewport = { width: 900, height: 700 } } = {}) {
    const { stdout } = await run(this.options.dumpProgram, dumpArguments, { maxBuffer: 64 * 1024 * 1024 });
    const dump = JSON.parse(stdout);
    const context = await this.browser.newContext({ viewport });
    const page = new ReadingPage(context, dump, this.options);
    await page.start();
    return page;
  }

  async close() {
    await this.browser.close();
  }
}

export class ReadingPage {
  constructor(context, dump, options) {
    this.context = context;
    this.dump = dump;
    this.options = options;
    this.allowed = new Set(dump.allowedPaths);
    this.served = [];   // URLs answered
    this.refused = [];  // URLs refused, with the reason
    this.consoleErrors = [];
    this.pageErrors = [];
  }

  async start() {
    // The reader's message handlers: one per name, each recording what the page posts.
    await this.context.addInitScript(() => {
      window.__lirvexTestPosted = [];
      const handlers = new Proxy({}, {
        get(target, name) {
          if (typeof name !== 'string') return undefined;
          if (!target[name]) {
            target[name] = { postMessage(message) { window.__lirvexTestPosted.push({ handler: name, message }); } };
          }
          return target[name];
        },
      });
      window.webkit = { messageHandlers: handlers };
    });
    await this.context.route(() => true, (route) => this.answer(route));
    this.tab = await this.context.newPage();
    this.tab.on('console', (message) => { if (message.type() === 'error') this.consoleErrors.push(message.text()); });
    this.tab.on('pageerror', (error) => this.pageErrors.push(String(error)));
    await this.tab.goto(pageURL, { waitUntil: 'load' });
  }

  async answer(route) {
    const url = route.request().url();
    const refuse = (reason) => {
      this.refused.push({ url, reason });
      return route.fulfill({ status: 404, body: '' });
    };
    if (url === pageURL) {
      this.served.push(url);
      return route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: this.dump.shell });
    }
    if (url === outsideImageURL) {
      this.served.push(url);
      return route.fulfill({ status: 200, contentType: 'image/png', body: pixelPNG });
    }
    const prefix = 'lirvex-asset://';
    if (!url.startsWith(prefix)) return refuse('outside origin');
    const rest = url.slice(prefix.length);
    const slash = rest.indexOf('/');
    const host = rest.slice(0, slash);
    // The reader matches the raw path against its list; nothing is decoded or normalised first.
    const relative = rest.slice(slash + 1).split(/[?#]/)[0];
    let file;
    if (host === this.dump.richHost && this.allowed.has(relative)) {
      file = path.join(this.options.richContentDir, relative);
    } else if (host === this.dump.fontHost && this.options.fontsDir && /^[A-Za-z0-9_.-]+$/.test(relative)) {
      file = path.join(this.options.fontsDir, relative);
    } else {
      return refuse('not an allowed asset path');
    }
    try {
      const body = await readFile(file);
      this.served.push(url);
      return route.fulfill({
        status: 200, body, contentType: contentTypes[path.extname(file)] ?? 'application/octet-stream',
      });
    } catch {
      return refuse('missing file');
    }
  }

  evaluate(fn, argument) {
    return this.tab.evaluate(fn, argument);
  }

  // Calls a global function of the page with JSON arguments; a rejected promise comes back as
  // {error: message} instead of throwing.
  call(name, ...args) {
    return this.tab.evaluate(async ({ name, args }) => {
      try {
        return { value: await window[name](...args) };
      } catch (error) {
        return { error: String(error && error.message !== undefined ? error.message : error) };
      }
    }, { name, args });
  }

  async posted(handler) {
    const all = await this.tab.evaluate(() => window.__lirvexTestPosted);
    return all.filter((entry) => handler === undefined || entry.handler === handler).map((entry) => entry.message);
  }

  async waitForMessages(handler, predicate, timeout = 20000) {
    const deadline = Date.now() + timeout;
    for (;;) {
      const messages = await this.posted(handler);
      if (predicate(messages)) return messages;
      if (Date.now() > deadline) throw new Error(`timed out waiting for ${handler}: ${JSON.stringify(messages)}`);
      await new Promise((resolve) => setTimeout(resolve, 25));
    }
  }

  async close() {
    await this.context.close();
  }
}
