// Opens pages in Debian's headless chromium and reports what a person would see go wrong.
//
//   node check-pages.mjs PAGES_DIR FONTS_DIR OUTPUT_DIR PAGE...
//
// Serves PAGES_DIR over a loopback HTTP server, with the reading page's font URLs
// ("lirvex-asset://font/NAME") answered from FONTS_DIR, opens each PAGE, waits for its fonts,
// saves a full-page screenshot as OUTPUT_DIR/PAGE.png and prints one JSON line per page:
//   {"page", "consoleErrors": [...], "pageErrors": [...], "fonts": [{"family","style","weight","status"}],
//    "title", "background"}
// Exits 77 when chromium or playwright-core is missing, so the caller can skip.
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { headlessChromium } from '../../support/browser.mjs';

const [pagesDir, fontsDir, outputDir, ...pages] = process.argv.slice(2);
const { chromium: browserType, executablePath: chromium } = headlessChromium(import.meta.url);

const server = createServer(async (request, response) => {
  const url = new URL(request.url, 'http://127.0.0.1');
  const name = decodeURIComponent(url.pathname);
  if (name === '/favicon.ico') {
    // The reader's web view asks for no icon; the browser does.
    response.writeHead(204);
    response.end();
    return;
  }
  const isFont = name.startsWith('/font/');
  const file = isFont ? path.join(fontsDir, path.basename(name)) : path.join(pagesDir, path.basename(name));
  try {
    let body = await readFile(file);
    let type = 'application/octet-stream';
    if (file.endsWith('.html')) {
      type = 'text/html; charset=utf-8';
      // The reader answers its asset scheme itself; here the same files come over HTTP.
      body = Buffer.from(body.toString('utf8').replaceAll('lirvex-asset://font/', '/font/'), 'utf8');
    } else if (file.endsWith('.woff2')) {
      type = 'font/woff2';
    }
    response.writeHead(200, { 'content-type': type });
    response.end(body);
  } catch {
    response.writeHead(404);
    response.end();
  }
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const origin = `http://127.0.0.1:${server.address().port}`;

const browser = await browserType.launch({ executablePath: chromium, args: ['--no-sandbox'] });
try {
  for (const page of pages) {
    const tab = await browser.newPage({ viewport: { width: 1000, height: 800 } });
    const consoleErrors = [];
    const pageErrors = [];
    tab.on('console', (message) => { if (message.type() === 'error') consoleErrors.push(message.text()); });
    tab.on('pageerror', (error) => pageErrors.push(String(error)));
    await tab.goto(`${origin}/${page}`, { waitUntil: 'load' });
    const fonts = await tab.evaluate(async () => {
      const faces = [...document.fonts];
      await Promise.allSettled(faces.map((face) => face.load()));
      await document.fonts.ready;
      return faces.map((f) => ({ family: f.family, style: f.style, weight: f.weight, status: f.status }));
    });
    // Every image has loaded or failed, so any handler a policy failed to stop has run.
    await tab.evaluate(() => Promise.all([...document.images].map((img) => img.decode().catch(() => {}))));
    const title = await tab.title();
    const background = await tab.evaluate(() => getComputedStyle(document.body).backgroundColor);
    await tab.screenshot({ path: path.join(outputDir, `${page}.png`), fullPage: true });
    console.log(JSON.stringify({ page, consoleErrors, pageErrors, fonts, title, background }));
    await tab.close();
  }
} finally {
  await browser.close();
  server.close();
}
