// The generated viewer in headless Chromium (Debian's chromium, driven by playwright-core).
//
// Each case runs the assembled generator as the application does, finishes the viewer as the
// application does (branding files, brindle.config.json, the viewport tag of brindle.js), serves it from
// a loopback server with the application's viewer headers (the same content security policy and
// content types) and opens the start document.
//
// On the test's own reports: facts are marked (numbers and text apart) and highlighted under the pointer
// in the branding colour, a click shows the fact's concept, period and value (signed, scaled, digits
// grouped in the interface's language), the list shows the same values and the dimensions, the search
// finds facts, and nothing is fetched from elsewhere and no error is logged.
//
// On the sample reports and on one whose facts lie beyond the window (absolutely positioned, in a wide
// table, in a paragraph wider than the window), at 1280 and 1024 pixels wide: after a fact is selected by
// a click and by a search, the element at the fact's centre is the fact (the column beside the report
// never hides it).
// Screenshots of a Dutch and a UK report with a fact selected are kept.
//
//   node viewer.test.mjs <run dir> <python> <fixtures.py> <branding dir> [<samples dir>]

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
const WIDTHS = [1280, 1024];

function call(method, params) {
  const request = JSON.stringify({ method, id: 1, jsonrpc: '2.0', params });
  const run = spawnSync(python, ['-I', '-B', '-m', 'qen_sidecar', '--mode', 'offline'], {
    input: request + '\n', env: { PATH: process.env.PATH, HOME: workDir }, maxBuffer: 1 << 26
  });
  const lines = run.stdout.toString('utf8').trim().split('\n').map((l) => JSON.parse(l));
  const reply = lines[lines.length - 1];
  assert.ok(reply.result, method + ' failed: ' + JSON.stringify(reply) + run.stderr);
  return reply.result;
}

const generate = (params, out) => call('generate', { ...params, outputDir: out });
const onlyReport = (kind, file) => call('inspect', { kind, path: file }).reports[0].path;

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

function startDocument(out, data) {
  return data.documents[0].file;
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

// A generated, finished and served viewer.
async function viewer(name, params, expectations = {}) {
  const out = path.join(workDir, name);
  fs.mkdirSync(out, { recursive: true });
  const result = generate(params, out);
  if (expectations.missing !== null) {
    assert.deepEqual(result.missing.map((m) => m.url), expectations.missing || [], name + ': what is missing');
  }
  finish(out);
  const data = JSON.parse(fs.readFileSync(path.join(out, 'brindle-data.json'), 'utf8'));
  const server = await serve(out);
  const origin = 'http://127.0.0.1:' + server.address().port;
  return { name, out, data, server, origin, url: origin + '/' + encodeURIComponent(startDocument(out, data)) };
}

// A page of the viewer with everything that goes wrong on it recorded.
async function open(browser, site, width, absent = []) {
  const page = await browser.newPage({ viewport: { width, height: 900 } });
  const problems = [];
  page.on('console', (m) => { if (m.type() === 'error' || m.type() === 'warning') problems.push(m.text()); });
  page.on('pageerror', (e) => problems.push(String(e)));
  page.on('request', (r) => { if (!r.url().startsWith(site.origin + '/')) problems.push('request off the viewer: ' + r.url()); });
  page.on('requestfailed', (r) => problems.push('failed: ' + r.url()));
  page.on('response', (r) => { if (r.status() >= 400) problems.push(r.status() + ': ' + r.url()); });
  await page.goto(site.url);
  await page.waitForSelector('html[data-brindle-ready]', { timeout: 15000 });
  await page.waitForFunction(() => getComputedStyle(document.documentElement).getPropertyValue('--brindle-accent').trim() !== '');
  // Files the report refers to that its input does not hold are the only loads allowed to fail.
  page.unexpectedProblems = () => {
    const missing = new Set(absent.map((f) => '404: ' + site.origin + '/' + f));
    let consoleAllowance = missing.size;  // the browser logs each of those loads once more
    return problems.filter((p) => {
      if (missing.has(p)) return false;
      if (consoleAllowance > 0 && p.startsWith('Failed to load resource: the server responded with a status of 404')) {
        consoleAllowance--;
        return false;
      }
      return true;
    });
  };
  return page;
}

const field = async (page, f) => (await page.locator('#brindle-viewer [data-field="' + f + '"]').textContent()).trim();

async function listRow(page, id) {
  const row = page.locator('#brindle-viewer #list li[data-id="' + id + '"]');
  return {
    value: (await row.locator('.value').textContent()).trim(),
    dimensions: (await row.locator('.dimensions').count()) ? (await row.locator('.dimensions').textContent()).trim() : ''
  };
}

// -- the test's own reports

async function fixtureCase(browser, name, params, expectations) {
  const site = await viewer(name, params, expectations);
  const page = await open(browser, site, 1280);
  try {
    const { data } = site;
    // Every fact is marked, numbers and text apart; the viewport tag was added once.
    const marked = await page.$$eval('[data-brindle-fact]', (els) => els.map((e) => [e.getAttribute('data-brindle-fact'), e.getAttribute('data-brindle-kind')]));
    const kinds = Object.fromEntries(marked);
    for (const fact of data.facts.filter((f) => !f.hidden)) {
      assert.equal(kinds[fact.id], fact.kind === 'nonNumeric' ? 't' : 'n', 'fact ' + fact.id + ' is marked as its kind');
    }
    assert.equal(await page.locator('meta[name="viewport"]').count(), 1);
    const numberMark = await page.$eval('[data-brindle-kind="n"]', (e) => getComputedStyle(e).boxShadow);
    const textMark = await page.$eval('[data-brindle-kind="t"]', (e) => getComputedStyle(e).boxShadow);
    assert.notEqual(numberMark, 'none');
    assert.notEqual(textMark, 'none');
    assert.notEqual(numberMark, textMark, 'numbers and text are marked apart');

    // Hovering highlights the fact in the branding colour.
    const fact = data.facts.find((f) => f.ixId === expectations.fact);
    assert.ok(fact, 'the fact ' + expectations.fact + ' is in the data');
    const target = `[data-brindle-fact="${fact.id}"]`;
    await page.hover(target);
    await page.waitForSelector(target + '[data-brindle-hover]');
    const outline = await page.$eval(target, (e) => [getComputedStyle(e).outlineStyle, getComputedStyle(e).outlineColor]);
    assert.deepEqual(outline, ['solid', BRANDING_ACCENT]);

    // A click shows the concept, the period and the value as the interface's language writes it.
    await page.click(target);
    await page.locator('#brindle-viewer #details').waitFor({ state: 'visible' });
    assert.equal(await field(page, 'concept'), expectations.concept);
    assert.equal(await field(page, 'name'), fact.concept);
    assert.equal(await field(page, 'period'), expectations.period);
    assert.equal(await field(page, 'value'), expectations.value);
    assert.ok(await page.locator(target + '[data-brindle-selected]').count() >= 1);

    // The list shows every fact with the same values (signed and scaled), and its dimensions.
    const count = (await page.locator('#brindle-viewer #count').textContent()).trim();
    assert.ok(count.endsWith(data.facts.length + ' feiten'), count);
    assert.equal(await page.locator('#brindle-viewer #list li[data-id]').count(), data.facts.length);
    for (const [ixId, value, dimensions] of expectations.rows) {
      const id = data.facts.find((f) => f.ixId === ixId).id;
      assert.deepEqual(await listRow(page, id), { value, dimensions }, 'the list row of ' + ixId);
    }

    // The search box finds facts by concept label; a result opens its fact.
    await page.fill('#brindle-viewer #search', expectations.search);
    await page.waitForFunction((word) => {
      const labels = [...document.getElementById('brindle-viewer').shadowRoot.querySelectorAll('#list li .label')];
      return labels.length > 0 && labels.every((l) => l.textContent.toLowerCase().includes(word));
    }, expectations.search);
    await page.locator('#brindle-viewer #list li[data-id]').first().click();
    assert.ok((await field(page, 'concept')).toLowerCase().includes(expectations.search));

    // Escape folds the column and the document takes the room back.
    await page.keyboard.press('Escape');
    await page.locator('#brindle-viewer #body').waitFor({ state: 'hidden' });
    const padding = await page.evaluate(() => parseFloat(getComputedStyle(document.documentElement).paddingRight));
    assert.ok(padding < 60, 'the folded column keeps only a narrow strip: ' + padding);

    assert.deepEqual(page.unexpectedProblems(), [], name + ': no errors and nothing fetched from elsewhere');
    console.log('ok ' + name + ': ' + data.facts.length + ' facts');
  } finally {
    await page.close();
    site.server.close();
  }
}

// -- the sample reports

// The element at the centre of the fact's first box lies in the fact, and the selected fact is it.
async function factAtItsCentre(page, id) {
  return page.evaluate((id) => {
    const elements = [...document.querySelectorAll('[data-brindle-fact="' + id + '"]')];
    const shown = elements.find((e) => [...e.getClientRects()].some((r) => r.width || r.height));
    const box = [...shown.getClientRects()].find((r) => r.width || r.height);
    const x = box.left + box.width / 2;
    const y = box.top + box.height / 2;
    const hit = document.elementFromPoint(x, y);
    const selected = shown.hasAttribute('data-brindle-selected');
    return { inside: !!hit && shown.contains(hit), selected, x: Math.round(x), y: Math.round(y), hit: hit && hit.tagName };
  }, id);
}

// Facts to try on a page: the one furthest right, the one furthest down, a text fact and others spread
// over the document.
async function factsToTry(page) {
  return page.evaluate(() => {
    const boxes = new Map();
    for (const element of document.querySelectorAll('[data-brindle-fact]')) {
      const id = element.getAttribute('data-brindle-fact');
      if (boxes.has(id)) continue;
      const box = [...element.getClientRects()].find((r) => r.width || r.height);
      if (box) boxes.set(id, { id, right: box.right + scrollX, bottom: box.bottom + scrollY, kind: element.getAttribute('data-brindle-kind') });
    }
    const all = [...boxes.values()];
    const chosen = new Set();
    chosen.add(all.reduce((a, b) => (b.right > a.right ? b : a)).id);
    chosen.add(all.reduce((a, b) => (b.bottom > a.bottom ? b : a)).id);
    const text = all.find((f) => f.kind === 't');
    if (text) chosen.add(text.id);
    for (let i = 0; i < 3; i++) chosen.add(all[Math.floor((i * all.length) / 3)].id);
    return [...chosen];
  });
}

// As a user would: scroll until the fact is in the part of the window the column leaves free, then
// click it.
// With `fromTheLeft`, the window is scrolled only down when the fact is then in the free part already.
async function clickFact(page, id, fromTheLeft = false) {
  const point = await page.evaluate(([id, fromTheLeft]) => {
    const free = (document.scrollingElement || document.documentElement).clientWidth -
      document.getElementById('brindle-viewer').shadowRoot.getElementById('panel').getBoundingClientRect().width;
    const element = [...document.querySelectorAll('[data-brindle-fact="' + id + '"]')]
      .find((e) => [...e.getClientRects()].some((r) => r.width || r.height));
    let box = [...element.getClientRects()].find((r) => r.width || r.height);
    const left = fromTheLeft && box.right + scrollX < free - 16 ? 0 : box.left + scrollX - Math.max(16, (free - box.width) / 2);
    window.scrollTo(left, box.top + scrollY - 200);
    box = [...element.getClientRects()].find((r) => r.width || r.height);
    return { x: box.left + Math.min(box.width, free - box.left - 4) / 2, y: box.top + box.height / 2 };
  }, [id, fromTheLeft]);
  await page.mouse.click(point.x, point.y);
}

async function searchFact(page, data, id) {
  const fact = data.facts.find((f) => f.id === id);
  // Scroll away first, so that the search has to bring the fact back.
  await page.evaluate(() => window.scrollTo(0, document.scrollingElement.scrollHeight));
  await page.fill('#brindle-viewer #search', fact.concept);
  const row = page.locator('#brindle-viewer #list li[data-id="' + id + '"]');
  await row.waitFor();
  await row.click();
}

async function sampleCase(browser, name, params, expectations = {}) {
  const site = await viewer(name, params, expectations);
  try {
    for (const width of WIDTHS) {
      const started = Date.now();
      const page = await open(browser, site, width, expectations.absent);
      try {
        // The list shows its rows 500 at a time.
        const total = site.data.facts.length;
        const rows = () => page.locator('#brindle-viewer #list li[data-id]').count();
        assert.equal(await rows(), Math.min(total, 500));
        if (total > 500) {
          await page.click('#brindle-viewer #more');
          assert.equal(await rows(), Math.min(total, 1000));
        }
        const ids = await factsToTry(page);
        for (const id of ids) {
          for (const [how, act] of [['click', clickFact], ['search', (p, i) => searchFact(p, site.data, i)]]) {
            await page.evaluate(() => window.scrollTo(0, 0));
            await act(page, id);
            const found = await factAtItsCentre(page, id);
            assert.ok(found.selected && found.inside,
              `${name} at ${width} px: fact ${id} selected by ${how} is the element at its centre: ${JSON.stringify(found)}`);
            const title = (await page.locator('#brindle-viewer #details-title').textContent()).trim();
            assert.ok(title.length > 0);
          }
        }
        if (expectations.screenshot && width === 1280) {
          const candidates = site.data.facts.filter(expectations.screenshot.fact).map((f) => f.id);
          const id = await page.evaluate((ids) => ids.find((id) => [...document.querySelectorAll('[data-brindle-fact="' + id + '"]')]
            .some((e) => [...e.getClientRects()].some((r) => r.width || r.height))), candidates);
          assert.ok(id, 'a fact to show in the screenshot');
          await page.fill('#brindle-viewer #search', '');
          await clickFact(page, id, true);
          assert.ok((await factAtItsCentre(page, id)).inside);
          if (expectations.screenshot.check) await expectations.screenshot.check(page);
          await page.screenshot({ path: path.join(workDir, expectations.screenshot.file) });
        }
        assert.deepEqual(page.unexpectedProblems(), [], name + ': no errors and nothing fetched from elsewhere');
        console.log('ok ' + name + ' at ' + width + ' px: ' + ids.length + ' facts selected by click and by search (' +
          ((Date.now() - started) / 1000).toFixed(1) + ' s)');
      } finally {
        await page.close();
      }
    }
  } finally {
    site.server.close();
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
  const cacheDir = path.join(workDir, 'cache');
  const base = { cacheDir, taxonomyPackages: [path.join(inputs, 'taxonomy.zip')] };
  const rows = [
    ['revenue', '1.234.000 EUR', ''],
    ['assets', '-2.500,5 EUR', 'Segment: Detailhandel'],
    ['pershare', '1,25 EUR / shares', 'Klant: ACME 7'],
    ['description', 'Eerste deel en tweede deel met 7 euro', '']
  ];
  await fixtureCase(browser, 'package-xhtml', {
    ...base, kind: 'package', path: path.join(inputs, 'report.zip'),
    reportPath: 'voorbeeld-2024/reports/jaarrekening/verslag.xhtml'
  }, { fact: 'revenue', concept: 'Omzet', period: '2024-01-01 \u2013 2024-12-31', value: '1.234.000', search: 'activa', rows });

  await fixtureCase(browser, 'document-html', {
    ...base, kind: 'document', path: path.join(inputs, 'input'), reportPath: 'input'
  }, { fact: 'assets', concept: 'Activa', period: '2024-12-31', value: '-2.500,5', search: 'omzet', rows });

  await sampleCase(browser, 'positioned-xhtml', {
    ...base, kind: 'document', path: path.join(inputs, 'positioned.xhtml'), reportPath: 'positioned.xhtml'
  });

  if (samplesDir && fs.existsSync(path.join(samplesDir, 'nl-kvk-micro-nl-2023.zip'))) {
    const sample = (f) => path.join(samplesDir, f);
    const dutch = ['kvk', 'rj', 'jenv', 'wnt'].map((t) => sample('tp-nl-' + t + '-2024.zip'));
    const kvk = (file) => ({
      cacheDir, taxonomyPackages: dutch, kind: 'package', path: sample(file), reportPath: onlyReport('package', sample(file)),
      acceptMissing: true
    });
    const lone = (file) => ({ cacheDir, taxonomyPackages: [], kind: 'document', path: sample(file), reportPath: file, acceptMissing: true });
    await sampleCase(browser, 'sample-kvk-micro', kvk('nl-kvk-micro-nl-2023.zip'));
    await sampleCase(browser, 'sample-kvk-klein', kvk('nl-kvk-klein-nl-2023.zip'), {
      screenshot: {
        file: 'dutch-report-fact-selected.png',
        fact: (f) => f.kind === 'nonFraction' && !f.hidden && f.dimensions,  // the example's numbers are all 0
        check: async (page) => assert.ok((await field(page, 'concept')).length > 0)
      }
    });
    await sampleCase(browser, 'sample-kvk-groot-ifrs', kvk('nl-kvk-groot-en-ifrs-2023.zip'),
      { missing: ['https://www.nltaxonomie.nl/ifrs/2024-03-31/ifrs-cor.xsd'] });
    await sampleCase(browser, 'sample-kvk-document-set', kvk('nl-kvk-de-other-gaap-2023-2docs.zip'), { missing: null });
    await sampleCase(browser, 'sample-uk-small', lone('uk-ch-GB-COH-05969206-2017-10-31.html'), {
      missing: ['https://xbrl.frc.org.uk/FRS-102/2014-09-01/FRS-102-2014-09-01.xsd']
    });
    await sampleCase(browser, 'sample-uk-large', lone('uk-ch-Prod223_2911_09835877_20191231.html'), {
      missing: ['https://xbrl.frc.org.uk/FRS-102/2019-01-01/FRS-102-2019-01-01.xsd'],
      screenshot: {
        file: 'uk-report-fact-selected.png',
        fact: (f) => f.kind === 'nonFraction' && !f.hidden && f.value && f.value.length > 4,
        // No taxonomy offline: the panel says why the fact has no label.
        check: async (page) => assert.match(await field(page, 'no-label'), /not available offline/)
      }
    });
    await sampleCase(browser, 'sample-sec-10k', lone('sec-aapl-10k-20200926.htm'), {
      missing: ['aapl-20200926.xsd'], absent: ['aapl-20200926_g1.jpg', 'aapl-20200926_g2.jpg']
    });
    await sampleCase(browser, 'sample-xii', {
      cacheDir, taxonomyPackages: [sample('tp-xii-20180630-repackaged.zip')], kind: 'package',
      path: sample('xii-financial-statements-2018.zip'),
      reportPath: 'xii-financial-statements-2018/reports/xii-financial-statements-2018.html', acceptMissing: true
    }, { missing: null });
  } else {
    console.log('skipped the sample reports: the samples folder is absent');
  }
} finally {
  await browser.close();
}
