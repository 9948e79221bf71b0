// The generated viewer in headless Chromium (Debian's chromium, driven by playwright-core).
//
// For each case the test runs the assembled generator as the application does, finishes the viewer as
// the application does (branding files, brindle.config.json, the viewport tag of brindle.js), serves it
// from a loopback server with the application's viewer headers (the same content security policy and
// content types), opens the start document and checks the page after its scripts ran: facts are marked
// and highlighted under the pointer in the branding colour, a click shows the fact's concept and period,
// the search and the list of all facts work, nothing is fetched from elsewhere and no error is logged.
// A screenshot of each case is kept in the work directory.
//
//   node viewer.test.mjs <work dir> <python> <fixtures.py> <branding dir> [<samples dir>]

import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';

const [workDir, python, fixturesScript, brandingDir, samplesDir] = process.argv.slice(2);

const CSP = "default-src 'none'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; " +
  "img-src 'self' data: blob:; font-src 'self' data:; frame-src 'self' blob:; worker-src 'self' blob:; " +
  "connect-src 'self'; form-action 'none'; base-uri 'none'";
const TYPES = {
  xhtml: 'application/xhtml+xml', html: 'text/html; charset=utf-8', htm: 'text/html; charset=utf-8',
  js: 'text/javascript; charset=utf-8', css: 'text/css; charset=utf-8', json: 'application/json',
  svg: 'image/svg+xml', png: 'image/png', jpg: 'image/jpeg', jpeg: 'image/jpeg', gif: 'image/gif',
  woff: 'font/woff', woff2: 'font/woff2', ttf: 'font/ttf'
};
const VIEWPORT = '<meta name="viewport" content="width=device-width, initial-scale=1">';
const VIEWPORT_CLOSED = '<meta name="viewport" content="width=device-width, initial-scale=1"/>';
const CONFIG = '{"skin":{"stylesheetUrl":"branding.css"}}';
const BRANDING_ACCENT = 'rgb(15, 118, 110)';

function generate(params, out) {
  const request = JSON.stringify({ method: 'generate', id: 1, jsonrpc: '2.0', params: { ...params, outputDir: out } });
  const run = spawnSync(python, ['-I', '-B', '-m', 'qen_sidecar', '--mode', 'offline'], {
    input: request + '\n', env: { PATH: process.env.PATH, HOME: workDir }, maxBuffer: 1 << 26
  });
  const lines = run.stdout.toString('utf8').trim().split('\n').map((l) => JSON.parse(l));
  const reply = lines[lines.length - 1];
  assert.ok(reply.result, 'generate failed: ' + JSON.stringify(reply) + run.stderr);
  return reply.result;
}

// What the application's finishing step does to a fresh viewer.
function finish(out) {
  for (const name of fs.readdirSync(brandingDir)) {
    const from = path.join(brandingDir, name);
    if (fs.statSync(from).isFile()) fs.copyFileSync(from, path.join(out, name));
  }
  assert.equal(Buffer.byteLength(CONFIG), 41);
  fs.writeFileSync(path.join(out, 'brindle.config.json'), CONFIG);
  const script = fs.readFileSync(path.join(out, 'brindle.js'), 'utf8');
  assert.ok(script.includes(VIEWPORT), 'brindle.js holds the viewport tag');
  fs.writeFileSync(path.join(out, 'brindle.js'), script.split(VIEWPORT).join(VIEWPORT_CLOSED));
}

function startDocument(out) {
  return fs.readdirSync(out).filter((n) => /\.(htm|html|xhtml)$/.test(n) && fs.statSync(path.join(out, n)).isFile())
    .sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)))[0];
}

function serve(out) {
  const server = http.createServer((request, response) => {
    const relative = decodeURIComponent(new URL(request.url, 'http://x').pathname).replace(/^\/+/, '');
    if (relative === 'favicon.ico') {  // asked for by the browser itself, not by the viewer
      response.writeHead(204);
      response.end();
      return;
    }
    const file = path.join(out, relative);
    const headers = {
      'content-security-policy': CSP, 'x-content-type-options': 'nosniff', 'x-dns-prefetch-control': 'off',
      'cache-control': 'no-store'
    };
    if (!file.startsWith(out + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      response.writeHead(404, { ...headers, 'content-type': 'text/plain; charset=utf-8' });
      response.end();
      return;
    }
    const extension = path.extname(file).slice(1).toLowerCase();
    response.writeHead(200, { ...headers, 'content-type': TYPES[extension] || 'application/octet-stream' });
    response.end(fs.readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

async function viewerCase(browser, name, params, expectations) {
  const out = path.join(workDir, name);
  fs.rmSync(out, { recursive: true, force: true });
  fs.mkdirSync(out, { recursive: true });
  const result = generate(params, out);
  assert.deepEqual(result.missing.map((m) => m.url), expectations.missing || [], name + ': what is missing');
  finish(out);
  const data = JSON.parse(fs.readFileSync(path.join(out, 'brindle-data.json'), 'utf8'));
  const server = await serve(out);
  const origin = 'http://127.0.0.1:' + server.address().port;
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  const problems = [];
  page.on('console', (m) => { if (m.type() === 'error' || m.type() === 'warning') problems.push(m.text()); });
  page.on('pageerror', (e) => problems.push(String(e)));
  page.on('request', (r) => { if (!r.url().startsWith(origin + '/')) problems.push('request off the viewer: ' + r.url()); });
  page.on('requestfailed', (r) => problems.push('failed: ' + r.url()));
  page.on('response', (r) => { if (r.status() >= 400) problems.push(r.status() + ': ' + r.url()); });
  try {
    await page.goto(origin + '/' + encodeURIComponent(startDocument(out)));
    await page.waitForSelector('html[data-brindle-ready]', { timeout: 15000 });
    await page.waitForFunction(() => getComputedStyle(document.documentElement).getPropertyValue('--brindle-accent').trim() !== '');

    // Every fact is marked; the viewport tag was added once.
    const visible = data.facts.filter((f) => !f.hidden);
    const marked = await page.$$eval('[data-brindle-fact]', (els) => [...new Set(els.map((e) => e.getAttribute('data-brindle-fact')))]);
    for (const fact of visible) assert.ok(marked.includes(fact.id), 'fact ' + fact.id + ' is marked');
    assert.equal(await page.locator('meta[name="viewport"]').count(), 1);

    // Hovering highlights the fact in the branding colour.
    const fact = data.facts.find(typeof expectations.fact === 'function' ? expectations.fact : (f) => f.ixId === expectations.fact);
    assert.ok(fact, 'the fact ' + expectations.fact + ' is in the data');
    const target = `[data-brindle-fact="${fact.id}"]`;
    await page.locator(target).first().scrollIntoViewIfNeeded();
    await page.hover(target);
    await page.waitForSelector(target + '[data-brindle-hover]');
    const outline = await page.$eval(target, (e) => [getComputedStyle(e).outlineStyle, getComputedStyle(e).outlineColor]);
    assert.deepEqual(outline, ['solid', BRANDING_ACCENT]);

    // A click shows the concept and the period in the panel.
    await page.click(target);
    const panel = page.locator('#brindle-viewer #panel');
    await panel.waitFor({ state: 'visible' });
    const field = async (f) => (await page.locator('#brindle-viewer [data-field="' + f + '"]').textContent()).trim();
    assert.equal(await field('concept'), typeof expectations.concept === 'function' ? expectations.concept(fact) : expectations.concept);
    assert.equal(await field('period'), typeof expectations.period === 'function' ? expectations.period(fact) : expectations.period);
    if (expectations.value !== undefined) assert.equal(await field('value'), expectations.value);
    if (expectations.name !== undefined) assert.equal(await field('name'), expectations.name);
    assert.ok(await page.locator(target + '[data-brindle-selected]').count() >= 1);
    await page.screenshot({ path: path.join(workDir, name + '.png') });

    // The search box finds facts by concept label; a result opens its fact.
    await page.fill('#brindle-viewer #search', expectations.search);
    await page.locator('#brindle-viewer #list li[data-id]').first().waitFor();
    const labels = await page.locator('#brindle-viewer #list li .label').allTextContents();
    assert.ok(labels.length > 0, 'search results');
    assert.ok(labels.some((l) => l.toLowerCase().includes(expectations.search)), 'a result carries the word searched');
    await page.locator('#brindle-viewer #list li[data-id]').first().click();
    assert.ok((await field('concept')).length > 0);

    // The list of all facts.
    await page.fill('#brindle-viewer #search', '');
    await page.waitForFunction((n) => {
      const root = document.getElementById('brindle-viewer').shadowRoot;
      return root.querySelectorAll('#list li[data-id]').length === n;
    }, data.facts.length);
    await page.keyboard.press('Escape');
    await panel.waitFor({ state: 'hidden' });

    // Files the report refers to that its input does not hold are the only loads allowed to fail.
    const absent = new Set((expectations.absent || []).map((f) => '404: ' + origin + '/' + f));
    let consoleAllowance = absent.size;  // the browser logs each of those loads once more
    const unexpected = problems.filter((p) => {
      if (absent.has(p)) return false;
      if (consoleAllowance > 0 && p.startsWith('Failed to load resource: the server responded with a status of 404')) {
        consoleAllowance--;
        return false;
      }
      return true;
    });
    assert.deepEqual(unexpected, [], name + ': no errors and nothing fetched from elsewhere');
    console.log('ok ' + name + ': ' + data.facts.length + ' facts, screenshot ' + name + '.png');
  } finally {
    await page.close();
    server.close();
  }
}

const inputs = path.join(workDir, 'inputs');
fs.mkdirSync(inputs, { recursive: true });
const made = spawnSync(python, ['-I', '-B', fixturesScript, 'inputs', inputs]);
assert.equal(made.status, 0, made.stderr.toString());

const asRoot = typeof process.getuid === 'function' && process.getuid() === 0;
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
    '--disable-sync', '--no-first-run', ...(asRoot ? ['--no-sandbox'] : [])]
});
try {
  const base = { cacheDir: path.join(workDir, 'cache'), taxonomyPackages: [path.join(inputs, 'taxonomy.zip')] };
  await viewerCase(browser, 'package-xhtml', {
    ...base, kind: 'package', path: path.join(inputs, 'report.zip'),
    reportPath: 'voorbeeld-2024/reports/jaarrekening/verslag.xhtml'
  }, {
    fact: 'revenue', concept: 'Omzet', name: 'ex:Revenue', period: '2024-01-01 \u2013 2024-12-31', value: '1234000', search: 'activa'
  });

  await viewerCase(browser, 'document-html', {
    ...base, kind: 'document', path: path.join(inputs, 'input'), reportPath: 'input'
  }, { fact: 'assets', concept: 'Activa', period: '2024-12-31', value: '-2500.5', search: 'omzet' });

  if (samplesDir && fs.existsSync(path.join(samplesDir, 'nl-kvk-micro-nl-2023.zip'))) {
    const taxonomies = ['kvk', 'rj', 'jenv', 'wnt'].map((t) => path.join(samplesDir, 'tp-nl-' + t + '-2024.zip'));
    await viewerCase(browser, 'sample-kvk-micro-html', {
      cacheDir: path.join(workDir, 'cache'), taxonomyPackages: taxonomies, kind: 'package',
      path: path.join(samplesDir, 'nl-kvk-micro-nl-2023.zip'),
      reportPath: 'nba-micro-nl-inrichtingsjaarrekening-2023/reports/jaarrekening-2023/demicrobv-jaarrekening-nl-2023-12-31.html'
    }, { fact: 'ID0000130', concept: 'Kosten die verband houden met de oprichting en met de uitgifte van aandelen', period: '2023-12-31', search: 'oprichting' });
    // A report whose taxonomy is missing: the panel shows the concept's name.
    await viewerCase(browser, 'sample-sec-10k-htm', {
      cacheDir: path.join(workDir, 'cache'), taxonomyPackages: [], kind: 'document',
      path: path.join(samplesDir, 'sec-aapl-10k-20200926.htm'), reportPath: 'sec-aapl-10k-20200926.htm', acceptMissing: true
    }, {
      missing: ['aapl-20200926.xsd'], fact: (f) => f.kind === 'nonFraction' && !f.hidden && f.period && f.period.start,
      concept: (f) => f.concept, period: (f) => f.period.start + ' \u2013 ' + f.period.end, search: 'revenue',
      absent: ['aapl-20200926_g1.jpg', 'aapl-20200926_g2.jpg']  // the lone document's images
    });
  } else {
    console.log('skipped the sample reports: the samples folder is absent');
  }
} finally {
  await browser.close();
}
