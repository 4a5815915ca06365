// Bytes on the wire until the front end is interactive: the first visit with an empty
// cache, once as a browser that accepts no content coding (every file as it is on disk,
// which is also what the server sent before it had compressed copies) and once as
// chromium asks by default (Brotli, gzip). Counted by the browser's DevTools
// (encodedDataLength: headers and bodies as received), from navigation until the page
// is drawn and the network has been quiet for 500 ms.
//
// Usage: node bench/wire_bench.mjs <path-to-qmt>   (html/dist/spa must be built)
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { ORIGIN, Program, enterNetns, loadChromium, root } from '../tests/e2e/harness.mjs';

const qmt = resolve(process.argv[2] ?? join(root, 'build/release/qmt'));
enterNetns(fileURLToPath(import.meta.url), [qmt]);

async function firstVisit(browser, acceptEncoding) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  await cdp.send('Network.enable');
  if (acceptEncoding) await cdp.send('Network.setExtraHTTPHeaders', { headers: { 'Accept-Encoding': acceptEncoding } });
  let bytes = 0;
  let requests = 0;
  cdp.on('Network.loadingFinished', (e) => {
    bytes += e.encodedDataLength;
    requests += 1;
  });
  await page.goto(ORIGIN, { waitUntil: 'networkidle' });
  // Drawn: the application has mounted its first screen.
  await page.waitForFunction(() => document.querySelector('#app')?.children.length > 0);
  await page.waitForLoadState('networkidle');
  await context.close();
  return { bytes, requests };
}

async function main() {
  const program = new Program(qmt);
  await program.start();
  const browser = await loadChromium();
  const kb = (n) => `${(n / 1024).toFixed(0)} KB`;
  const plain = await firstVisit(browser, 'identity');
  const encoded = await firstVisit(browser, null);
  console.log(`without content coding: ${kb(plain.bytes)} in ${plain.requests} requests`);
  console.log(`with the browser's default Accept-Encoding: ${kb(encoded.bytes)} in ${encoded.requests} requests (goal: under 320 KB)`);
  await browser.close();
  await program.dispose();
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
