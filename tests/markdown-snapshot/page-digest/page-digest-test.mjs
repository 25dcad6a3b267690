// Loads every block of the fixture documents into headless Chromium and checks that each
// text-mapping span holds text whose UTF-16 length and FNV-1a digest, measured in the page, equal
// both the span's own attributes and the native projection's segment. Exit 77 skips.
import { execFileSync } from "node:child_process";
import { readdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { headlessChromium } from "../../support/browser.mjs";

const [dumper, dataDir] = process.argv.slice(2);
const { chromium, executablePath: chromiumPath } = headlessChromium(import.meta.url);

const files = readdirSync(dataDir).filter((f) => f.endsWith(".md")).map((f) => join(dataDir, f));
const documents = JSON.parse(execFileSync(dumper, files, { maxBuffer: 64 << 20 }).toString());

const browser = await chromium.launch({ executablePath: chromiumPath, args: ["--no-sandbox"] });
let passed = 0;
let failed = 0;
try {
  const page = await browser.newPage();
  for (const document of documents) {
    for (const [index, block] of document.blocks.entries()) {
      const measured = await page.evaluate((html) => {
        const host = window.document.createElement("div");
        host.innerHTML = html;
        window.document.body.replaceChildren(host);
        const digest = (text) => {
          let hash = 0x811c9dc5;
          for (let i = 0; i < text.length; i++) {
            hash ^= text.charCodeAt(i);
            hash = Math.imul(hash, 0x01000193) >>> 0;
          }
          return hash >>> 0;
        };
        return [...host.querySelectorAll("[data-lirvex-map]")].map((span) => ({
          id: span.getAttribute("data-lirvex-map"),
          length: span.textContent.length,
          digest: digest(span.textContent),
          attributeLength: Number(span.getAttribute("data-lirvex-map-length")),
          attributeDigest: Number(span.getAttribute("data-lirvex-map-digest")),
        }));
      }, block.html);
      const where = `${document.file} block ${index}`;
      const byId = new Map(measured.map((m) => [m.id, m]));
      for (const segment of block.segments) {
        const m = byId.get(segment.id);
        const ok = m && m.length === segment.length && m.digest === segment.digest &&
          m.attributeLength === segment.length && m.attributeDigest === segment.digest;
        if (ok) {
          passed++;
        } else {
          failed++;
          console.log(`FAIL ${where} ${segment.id}: native ${JSON.stringify(segment)} page ${JSON.stringify(m)}`);
        }
      }
      if (measured.length !== block.segments.length) {
        failed++;
        console.log(`FAIL ${where}: ${block.segments.length} segments, ${measured.length} spans in the page`);
      }
    }
  }
} finally {
  await browser.close();
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
