// Debian's headless chromium and the calling test folder's pinned playwright-core, for the browser
// tests; when either is missing the process exits with 77, which CTest counts as skipped.
//
//   const { chromium, executablePath } = await headlessChromium(import.meta.url);
import { existsSync } from 'node:fs';
import { createRequire } from 'node:module';

export function skip(message) {
  console.error(`skipped: ${message}`);
  process.exit(77);
}

// playwright-core is looked up from the caller's folder: each browser test folder pins its own copy.
export function headlessChromium(callerURL) {
  let playwright;
  try {
    playwright = createRequire(callerURL)('playwright-core');
  } catch {
    skip('playwright-core is not installed (scripts/setup installs it)');
  }
  const executablePath = ['/usr/bin/chromium', '/usr/bin/chromium-browser'].find((p) => existsSync(p));
  if (!executablePath) skip('Debian chromium is not installed');
  return { chromium: playwright.chromium, executablePath };
}
