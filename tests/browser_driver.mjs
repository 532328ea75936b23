// Drives headless Chromium through a plan and prints what the browser saw as
// one JSON object on standard output; browser_test.py judges it.
//
// Usage: node browser_driver.mjs PLAN.json
// The plan: {"base": "http://127.0.0.1:PORT", "chromium": path, "profile": an
// empty directory, "screenshot": PNG path or null, "visits": [path, ...]}.
// First the catalogue page ("/") is opened, looked at and photographed (when
// a screenshot is asked for); then every visit is opened in order, in the
// same tab.
import { readFileSync } from 'node:fs';
import { chromium } from 'playwright-core';

const plan = JSON.parse(readFileSync(process.argv[2], 'utf8'));

const context = await chromium.launchPersistentContext(plan.profile, {
  executablePath: plan.chromium,
  headless: true,
  chromiumSandbox: false,
  args: ['--no-sandbox', '--disable-background-networking', '--disable-gpu', '--disable-quic',
         '--no-first-run', '--disable-component-update', '--disable-sync'],
  // Twice the pixels, so that the small pictures can be seen in the screenshot.
  deviceScaleFactor: 2,
  viewport: { width: 1000, height: 700 },
  acceptDownloads: false,
});

// Each answer the page received, with its bytes, as the browser got it.
async function answer(response) {
  let body = null;
  try {
    body = (await response.body()).toString('base64');
  } catch (error) {
    body = null;  // no body kept: judged as missing
  }
  return { url: response.url(), status: response.status(),
           contentType: response.headers()['content-type'] ?? null,
           contentLength: response.headers()['content-length'] ?? null,
           contentEncoding: response.headers()['content-encoding'] ?? null, body };
}

try {
  const page = context.pages()[0] ?? await context.newPage();
  page.setDefaultTimeout(20000);

  // The catalogue page and the answers to its image links.
  const subresources = [];
  const collect = (response) => {
    if (response.request().resourceType() === 'image') subresources.push(answer(response));
  };
  page.on('response', collect);
  const main = await page.goto(plan.base + '/', { waitUntil: 'load' });
  page.off('response', collect);
  const catalogue = await page.evaluate(() => ({
    title: document.title,
    characterSet: document.characterSet,
    headings: [...document.querySelectorAll('h2')].map((h) => h.textContent),
    // Each row of a section: the number cell's text and the image link.
    rows: [...document.querySelectorAll('table table tr')]
      .filter((tr) => tr.querySelector('td'))
      .map((tr) => [tr.cells[0].textContent, tr.querySelector('img')?.getAttribute('src') ?? null]),
    images: [...document.images].map((img) => {
      const r = img.getBoundingClientRect();
      return { src: img.getAttribute('src'), complete: img.complete,
               naturalWidth: img.naturalWidth, naturalHeight: img.naturalHeight,
               // Position on the whole page, in CSS pixels.
               x: r.left + window.scrollX, y: r.top + window.scrollY };
    }),
    pageWidth: document.documentElement.scrollWidth,
    pageHeight: document.documentElement.scrollHeight,
  }));
  if (plan.screenshot) {
    await page.screenshot({ path: plan.screenshot, fullPage: true, animations: 'allow' });
  }
  const report = { catalogue: { ...catalogue, answer: await answer(main),
                                imageAnswers: await Promise.all(subresources) },
                   deviceScaleFactor: await page.evaluate(() => window.devicePixelRatio),
                   visits: [] };

  // Single addresses, as typed into the address bar.
  for (const path of plan.visits) {
    const response = await page.goto(plan.base + path, { waitUntil: 'load' });
    const shown = await page.evaluate(() => ({
      contentType: document.contentType,
      title: document.title,
      images: [...document.images].map((img) => ({
        complete: img.complete, naturalWidth: img.naturalWidth,
        naturalHeight: img.naturalHeight })),
    }));
    report.visits.push({ path, answer: await answer(response), shown });
  }
  process.stdout.write(JSON.stringify(report));
} finally {
  await context.close();
}
