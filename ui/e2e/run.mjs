// End-to-end: the real UI from quilm-headless in Debian's chromium, driven by playwright-core.
// Runs every spec in e2e/specs (or those named on the command line), one line per check, and ends with
// "N passed, N failed".
import { readdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

import { launchBrowser, runSpec } from './harness.mjs';

const specDir = join(dirname(fileURLToPath(import.meta.url)), 'specs');
const wanted = process.argv.slice(2);
const files = readdirSync(specDir)
  .filter((f) => f.endsWith('.spec.mjs'))
  .filter((f) => wanted.length === 0 || wanted.some((w) => f.startsWith(w)))
  .sort();

let passed = 0;
let failed = 0;
const report = (name, error) => {
  if (error) {
    failed++;
    console.log(`not ok - ${name}: ${error}`);
  } else {
    passed++;
    console.log(`ok - ${name}`);
  }
};

let browser;
try {
  browser = await launchBrowser();
  for (const file of files) {
    const spec = await import(pathToFileURL(join(specDir, file)).href);
    await runSpec(spec, browser, report);
  }
} catch (e) {
  report('setup', e?.message ?? String(e));
} finally {
  await browser?.close().catch(() => {});
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
