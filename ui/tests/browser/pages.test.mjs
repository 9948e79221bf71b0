// The built interface in Debian's Chromium (driven by playwright-core), with the scripted stand-in for
// the IPC bridge (standin.mjs) in place of the application's web-view layer. The pages are served on
// loopback with the main page's content security policy, as the application serves them.
//
//   node pages.test.mjs <built interface> <work dir>
//
// Checks the start-up order, the language and theme, the shell's keys, menu commands, drops and context
// menu, the dialogs' answers, the viewer placements (compare from 1280 px, viewers hidden while a dialog
// is open), the capture of the interface's own errors and the network page; and takes a screenshot of
// every page in Dutch and English, light and dark, into <work dir>/screenshots. Any policy violation or
// page error fails the test that caused it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { chromium } from 'playwright-core';
import { inlineScripts, serve } from './server.mjs';
import { installStandIn } from './standin.mjs';

const [root, workDir] = process.argv.slice(2);
const shots = path.join(workDir, 'screenshots');
fs.mkdirSync(shots, { recursive: true });

let browser;
let site;
before(async () => {
  site = await serve(root);
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
});
after(async () => {
  await browser?.close();
  site?.server.close();
});

const id = (n) => `00000000-0000-4000-8000-${String(n).padStart(12, '0')}`;

/** A page of the interface over a scenario; resolves once the shell is drawn. */
async function open(route, scenario = {}, options = {}) {
  const context = await browser.newContext({
    viewport: { width: options.width ?? 1280, height: options.height ?? 800 },
    colorScheme: options.colorScheme ?? 'light',
    locale: options.locale ?? 'nl-NL'
  });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: site.origin });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => {
    if (!options.pageErrorsExpected) problems.push(`page error: ${error.message}`);
  });
  page.on('console', (message) => {
    if (/Content Security Policy|Refused to/.test(message.text())) problems.push(`policy: ${message.text()}`);
  });
  await page.addInitScript(installStandIn, scenario);
  await page.goto(site.origin + route);
  await page.waitForFunction(() => window.__qen_test.log.includes('invoke ui_ready'));
  if (options.bare) await page.waitForSelector('.dev');
  else await page.waitForSelector('main.main');
  const done = async () => {
    const violations = await page.evaluate(() => window.__qen_test.violations).catch(() => []);
    await context.close();
    assert.deepEqual([...problems, ...violations], [], 'no page error and no policy violation');
  };
  return { page, done, test: (fn, arg) => page.evaluate(fn, arg) };
}

const requests = (page, command) => page.evaluate((c) => window.__qen_test.requests(c), command);
const emit = (page, event, payload) => page.evaluate(([e, p]) => window.__qen_test.emit(e, p), [event, payload]);
const settings = (language, theme) => ({ answers: { get_settings: { language, theme } } });
const viewer = (n, title, extra = {}) => ({ viewerId: id(n), jobId: id(900 + n), title, ...extra });

/** Waits until the last show_viewers call places `count` viewers (each higher than `minHeight`); returns it. */
async function placedWhen(page, count, minHeight = 0) {
  const handle = await page.waitForFunction(
    ([n, h]) => {
      const list = window.__qen_test.requests('show_viewers');
      const last = list[list.length - 1];
      return last && last.placements.length === n && last.placements.every((p) => p.height > h) ? last : null;
    },
    [count, minHeight]
  );
  return handle.jsonValue();
}

describe('boot', () => {
  it('the built page has exactly one inline script and no inline event handler', () => {
    const html = fs.readFileSync(path.join(root, 'index.html'), 'utf8');
    assert.equal(inlineScripts(html), 1);
    assert.doesNotMatch(html, /\son[a-z]+=/i);
    assert.match(html, /<html lang="nl">/);
  });

  it('confirms every subscription before ui_ready, then loads the lists; applies the stored language and theme', async () => {
    const { page, done } = await open('/', { ...settings('en', 'dark'), subscriptionDelayMs: 30 });
    const log = await page.evaluate(() => window.__qen_test.log);
    const ready = log.indexOf('invoke ui_ready');
    const events = ['job-started', 'job-changed', 'consent-requested', 'report-choice-requested', 'viewer-ready',
      'viewer-closed', 'net-log-appended', 'update-status-changed', 'messages-changed', 'menu-command'];
    for (const event of events) {
      const confirmed = log.indexOf(`confirmed ${event}`);
      assert.ok(confirmed >= 0 && confirmed < ready, `${event} is confirmed before ui_ready`);
    }
    for (const command of ['list_recent', 'list_net_log', 'get_update_status', 'list_messages', 'list_crash_reports']) {
      assert.ok(log.indexOf(`invoke ${command}`) > ready, `${command} after ui_ready`);
    }
    assert.equal(await page.getAttribute('html', 'lang'), 'en');
    assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
    assert.deepEqual(
      (await page.evaluate(() => window.__qen_test.calls.filter((c) => c.command === 'plugin:window|set_theme'))).map((c) => c.args),
      [{ theme: 'dark' }, { theme: 'dark' }]
    );
    await page.getByRole('button', { name: 'Choose report…' }).waitFor();
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(22, 22, 22)');
    await done();
  });

  for (const [locale, heading] of [['nl-BE', 'Sleep een jaarverslag hierheen'], ['en-GB', 'Drop an annual report here']]) {
    it(`without settings the web view language ${locale} decides and the system theme stays`, async () => {
      const { page, done } = await open('/', { answers: { get_settings: { $reject: { code: 'INTERNAL_ERROR', params: {} } } } }, { locale });
      await page.getByText(heading).waitFor();
      assert.equal(await page.getAttribute('html', 'data-theme'), null);
      await done();
    });
  }

  it('the system dark appearance gives dark colours for the system theme, light only when chosen', async () => {
    const dark = await open('/', settings('nl', 'system'), { colorScheme: 'dark' });
    assert.equal(await dark.page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(22, 22, 22)');
    await dark.done();
    const light = await open('/', settings('nl', 'light'), { colorScheme: 'dark' });
    assert.equal(await light.page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(255, 255, 255)');
    await light.done();
  });

  it('an unknown path shows the error page inside the shell', async () => {
    const { page, done } = await open('/nowhere', settings('en', 'light'));
    assert.equal(await page.textContent('main h1'), '404');
    await page.getByRole('navigation', { name: 'Sidebar' }).waitFor();
    await done();
  });
});

describe('settings', () => {
  it('a language change redraws the shell in that language and gives the focus back to the list', async () => {
    const { page, done } = await open('/settings', settings('nl', 'system'));
    await page.getByRole('heading', { name: 'Instellingen', level: 1 }).waitFor();
    await page.selectOption('#settings-language', 'en');
    await page.getByRole('heading', { name: 'Settings', level: 1 }).waitFor();
    await page.getByRole('link', { name: 'Network activity', exact: true }).waitFor();
    assert.equal(await page.getAttribute('html', 'lang'), 'en');
    await page.waitForFunction(() => document.activeElement?.id === 'settings-language');
    assert.deepEqual(await requests(page, 'set_settings'), [{ language: 'en' }]);
    assert.equal((await requests(page, 'list_messages')).length, 2);
    await done();
  });

  it('a theme change stores it, applies it to the page and the title bar; the theme in force sends nothing', async () => {
    const { page, done } = await open('/settings', settings('en', 'system'));
    await page.getByRole('radio', { name: 'System' }).click();
    await page.getByRole('radio', { name: 'Dark' }).click();
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
    await page.keyboard.press('ArrowRight'); // wraps to System
    await page.waitForFunction(() => !document.documentElement.hasAttribute('data-theme'));
    assert.deepEqual(await requests(page, 'set_settings'), [{ theme: 'dark' }, { theme: 'system' }]);
    const titleBar = await page.evaluate(() => window.__qen_test.calls.filter((c) => c.command === 'plugin:window|set_theme').map((c) => c.args.theme));
    assert.deepEqual(titleBar.slice(-2), ['dark', null]);
    await done();
  });

  it('a refused clearing of downloaded files says why under its section and removes nothing', async () => {
    const { page, done } = await open('/settings', {
      answers: {
        get_settings: { language: 'en', theme: 'light' },
        get_storage_usage: { viewerCacheBytes: 0, viewerCacheLimitBytes: 1073741824, viewerCacheMaxAgeDays: 30, fetchedBytes: 1, sets: [] },
        clear_fetched_taxonomies: { $reject: { code: 'JOBS_RUNNING', params: {} } }
      }
    });
    await page.getByText('0 byte of 1.1 GB used.', { exact: false }).waitFor();
    await page.getByText('Separate taxonomy files downloaded while opening reports: 1 byte.', { exact: false }).waitFor();
    await page.getByRole('button', { name: 'Clear', exact: true }).click();
    await page.getByRole('region', { name: 'Taxonomies' }).getByRole('alert').getByText('This is possible once no report is being opened.').waitFor();
    await done();
  });
});

describe('shell', () => {
  it('three dropped files give three ordered open_report calls even when the second fails', async () => {
    const { page, done } = await open('/', { ...settings('en', 'light'), held: ['open_report'] });
    await emit(page, 'qen:drag-enter', { paths: ['/r/a.xbri', 'C:\\r\\b.txt', '/r/c.zip'] });
    await page.getByText('Release to open 3 reports').first().waitFor();
    await page.getByRole('link', { name: 'Settings' }).click();
    await page.waitForURL(/\/settings$/);
    await emit(page, 'qen:drag-drop', { paths: ['/r/a.xbri', 'C:\\r\\b.txt', '/r/c.zip'] });
    await page.waitForURL(/\/$/);
    const settle = async (n, value, rejected) => {
      await page.waitForFunction((count) => window.__qen_test.requests('open_report').length === count, n);
      assert.equal(await page.evaluate(() => window.__qen_test.heldCount('open_report')), 1, 'one call at a time');
      await page.evaluate(([v, r]) => window.__qen_test.settle('open_report', v, r), [value, rejected]);
    };
    await settle(1, undefined, false);
    await settle(2, { code: 'INTERNAL_ERROR', params: {} }, true);
    await settle(3, undefined, false);
    assert.deepEqual(await requests(page, 'open_report'), [{ path: '/r/a.xbri' }, { path: 'C:\\r\\b.txt' }, { path: '/r/c.zip' }]);
    await page.getByText('Drop an annual report here').waitFor();
    await done();
  });

  it('keys and menu commands act on the viewers; Ctrl+W does nothing off the report page', async () => {
    const { page, done } = await open('/', settings('en', 'light'));
    for (const n of [1, 2, 3]) await emit(page, 'viewer-ready', viewer(n, `Report ${n}`));
    await page.getByRole('link', { name: 'Settings' }).click();
    await page.getByRole('heading', { name: 'Settings', level: 1 }).waitFor();
    await page.keyboard.press('Control+w');
    await page.keyboard.press('Control+2');
    await page.getByRole('region', { name: 'Report 2' }).waitFor();
    assert.equal(new URL(page.url()).pathname, '/');
    await emit(page, 'menu-command', { command: 'nextReport' });
    await page.getByRole('region', { name: 'Report 3' }).waitFor();
    await emit(page, 'menu-command', { command: 'showReport' });
    await page.keyboard.press('Control+Shift+Tab');
    await page.getByRole('region', { name: 'Report 2' }).waitFor();
    await page.keyboard.press('Control+w');
    await page.waitForFunction(() => window.__qen_test.requests('close_viewer').length === 1);
    assert.deepEqual(await requests(page, 'close_viewer'), [{ viewerId: id(2) }]);
    await page.keyboard.press('Control+,');
    await page.waitForURL(/\/settings$/);
    await done();
  });

  it('the page shows no context menu of its own except over text entry', async () => {
    const { page, done } = await open('/dev', settings('en', 'light'), { bare: true });
    const prevented = await page.evaluate(() => {
      const fire = (target) => {
        const event = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
        target.dispatchEvent(event);
        return event.defaultPrevented;
      };
      return [fire(document.querySelector('h1')), fire(document.querySelector('input'))];
    });
    assert.deepEqual(prevented, [true, false]);
    await done();
  });

  it('the developer page opens every dropped file at once and shows a refusal as JSON', async () => {
    const { page, done } = await open('/dev', { ...settings('en', 'light'), held: ['open_report'] }, { bare: true });
    await emit(page, 'qen:drag-drop', { paths: ['/a.xbri', '/b.xbri'] });
    await page.waitForFunction(() => window.__qen_test.heldCount('open_report') === 2);
    await page.evaluate(() => window.__qen_test.settle('open_report', { code: 'INVALID_ARCHIVE', params: { bytes: 5 } }, true));
    await page.getByText('{"code":"INVALID_ARCHIVE","params":{"bytes":5}}').waitFor();
    assert.equal(await page.getByRole('navigation').count(), 0, 'no shell around the developer page');
    await done();
  });

  it('four errors of the interface keep three crash reports, with names and line numbers only', async () => {
    const { page, done } = await open('/', settings('en', 'light'), { pageErrorsExpected: true });
    // One real unhandled rejection, then three uncaught errors delivered at once: the last is not kept.
    await page.evaluate(() => {
      setTimeout(() => Promise.reject(new Error('secret /home/me/report.xbri')), 0);
    });
    await page.waitForFunction(() => window.__qen_test.requests('record_ui_error').length === 1);
    const kept = await page.evaluate(async () => {
      for (let i = 0; i < 3; i++) window.dispatchEvent(new ErrorEvent('error', { error: new Error(`boom ${i}`) }));
      await new Promise((resolve) => setTimeout(resolve, 0));
      return window.__qen_test.requests('record_ui_error');
    });
    assert.equal(kept.length, 3);
    for (const { frames } of kept) {
      assert.ok(frames.length > 0, 'the stack of an error object gives frames');
      for (const frame of frames) {
        assert.match(frame.function, /^[\w$.<>]*$/);
        assert.ok(Number.isInteger(frame.line));
        assert.deepEqual(Object.keys(frame).sort(), ['function', 'line']);
      }
    }
    await done();
  });
});

describe('dialogs', () => {
  const consent = (n, purpose, extra = {}) => ({ jobId: id(1), consentId: id(100 + n), purpose, hosts: ['tax.example', 'files.example'], ...extra });

  it('the remember box makes Download answer "always"; two questions come one after the other', async () => {
    const { page, done } = await open('/', settings('en', 'light'));
    await emit(page, 'consent-requested', consent(1, 'taxonomy'));
    await emit(page, 'consent-requested', consent(2, 'asset'));
    const first = page.getByRole('dialog', { name: 'Download files for this report?' });
    await first.getByText('Sources: tax.example, files.example. Every download is listed under Network activity.').waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.textContent?.trim()), 'Cancel');
    await first.getByLabel('Remember my choice for these sources').check();
    await first.getByRole('button', { name: 'Download' }).click();
    const second = page.getByRole('dialog', { name: 'Fetch fonts and images?' });
    await second.waitFor();
    await second.getByRole('button', { name: 'Download' }).click();
    await second.waitFor({ state: 'detached' });
    assert.deepEqual(await requests(page, 'answer_consent'), [
      { jobId: id(1), consentId: id(101), decision: 'always' },
      { jobId: id(1), consentId: id(102), decision: 'once' }
    ]);
    await done();
  });

  it('Escape answers "cancel" even with the box ticked; the fetch limit has no box and counts 0 files without a count', async () => {
    const { page, done } = await open('/', settings('en', 'light'));
    await emit(page, 'consent-requested', consent(1, 'taxonomy'));
    await page.getByLabel('Remember my choice for these sources').check();
    await page.keyboard.press('Escape');
    await emit(page, 'consent-requested', consent(2, 'fetchLimit'));
    const limit = page.getByRole('dialog', { name: 'This taxonomy is large' });
    await limit.getByText('0 files have been fetched', { exact: false }).waitFor();
    assert.equal(await limit.getByRole('checkbox').count(), 0);
    await limit.getByRole('button', { name: 'Continue' }).click();
    await limit.waitFor({ state: 'detached' });
    assert.deepEqual((await requests(page, 'answer_consent')).map((r) => r.decision), ['cancel', 'once']);
    await done();
  });

  it('an answer that does not arrive keeps the question open for another try', async () => {
    const { page, done } = await open('/', { ...settings('en', 'light'), answers: { ...settings('en', 'light').answers, answer_consent: { $reject: 'not delivered' } } });
    await emit(page, 'consent-requested', consent(1, 'taxonomy'));
    const logged = page.waitForEvent('console', (m) => m.text().startsWith('the answer did not reach the shell'));
    await page.getByRole('button', { name: 'Download' }).click();
    await logged;
    await page.getByRole('dialog', { name: 'Download files for this report?' }).waitFor();
    assert.equal(await page.getByRole('button', { name: 'Download' }).isEnabled(), true);
    await done();
  });

  it('the report choice opens with the first report chosen; a double "Open" sends one answer', async () => {
    const { page, done } = await open('/', { ...settings('en', 'light'), held: ['choose_report'] });
    await emit(page, 'report-choice-requested', { jobId: id(1), reports: ['2023/report.xhtml', '2024/report.xhtml'] });
    const dialog = page.getByRole('dialog', { name: 'Which report do you want to open?' });
    await dialog.waitFor();
    assert.equal(await dialog.getByText('report.xhtml', { exact: true }).count(), 2);
    assert.equal(await dialog.getByRole('radio').first().isChecked(), true);
    await dialog.getByText('2024/report.xhtml').click();
    const openButton = dialog.getByRole('button', { name: 'Open' });
    await openButton.dblclick();
    assert.deepEqual(await requests(page, 'choose_report'), [{ jobId: id(1), reportPath: '2024/report.xhtml' }]);
    await page.evaluate(() => window.__qen_test.settle('choose_report', null));
    await dialog.waitFor({ state: 'detached' });
    await done();
  });

  it('Restart with a detached viewer window asks "Close reports?" first', async () => {
    const { page, done } = await open('/', {
      answers: {
        get_settings: { language: 'en', theme: 'light' },
        get_update_status: { appVersion: '0.1.12', phase: 'current', ready: '0.2.0' },
        'plugin:menu|popup': { id: 'openInNewWindow' }
      }
    });
    await emit(page, 'viewer-ready', viewer(1, 'Report 1'));
    // The report's own menu moves it into a window of its own: it leaves the sidebar but stays open.
    await page.getByRole('navigation').getByRole('button', { name: /^Report 1/ }).click({ button: 'right' });
    await page.waitForFunction(() => window.__qen_test.requests('open_viewer_window').length === 1);
    await page.getByRole('navigation').getByRole('button', { name: /^Report 1/ }).waitFor({ state: 'detached' });
    assert.deepEqual(await requests(page, 'plugin:menu|new'), [undefined]);
    await page.getByText('Restart to update to 0.2.0. Open reports are closed by the restart; reopen them from Recent afterwards.').waitFor();
    await page.getByRole('button', { name: 'Restart' }).click();
    const confirm = page.getByRole('dialog', { name: 'Close reports?' });
    await confirm.getByRole('button', { name: 'Update and restart' }).click();
    await page.waitForFunction(() => window.__qen_test.requests('install_update').length === 1);
    await page.getByText("The update isn't ready yet.", { exact: false }).waitFor();
    await done();
  });
});

describe('failures, crash reports and banners', () => {
  const failed = (code, extra = {}) => ({ jobId: id(1), state: 'failed', step: 'viewer', error: { code, params: {}, ...extra } });

  it('"Try again" opens the same file again and then closes the failure; a refused action says why', async () => {
    const { page, done } = await open('/', {
      answers: { get_settings: { language: 'en', theme: 'light' }, clear_cache: { $reject: { code: 'JOBS_RUNNING', params: {} } } }
    });
    await emit(page, 'job-started', { jobId: id(1), fileName: 'full.xbri', path: '/r/full.xbri' });
    await emit(page, 'job-changed', failed('DISK_FULL'));
    await page.getByRole('heading', { name: 'Not enough disk space' }).waitFor();
    await page.getByRole('button', { name: 'Clear cache…' }).click();
    await page.getByRole('dialog', { name: 'Clear the viewer cache?' }).getByRole('button', { name: 'Clear all' }).click();
    await page.getByRole('alert').filter({ hasText: 'This is possible once no report is being opened.' }).waitFor();
    await page.getByRole('button', { name: 'Try again' }).click();
    await page.getByText('Drop an annual report here').waitFor();
    assert.deepEqual(await requests(page, 'open_report'), [{ path: '/r/full.xbri' }]);
    await page.waitForFunction(() => document.activeElement?.matches('main.main'));
    await done();
  });

  it('a failed job\'s kept report can be viewed; closing the preview gives the focus back to "View"', async () => {
    const reportId = '0123456789abcdef0123456789abcdef';
    const { page, done } = await open('/', {
      answers: { get_settings: { language: 'en', theme: 'light' }, preview_crash_report: { json: '{"errorCode":"PROCESSING_FAILED"}' } }
    });
    await emit(page, 'job-started', { jobId: id(1), fileName: 'a.xbri', path: '/a.xbri' });
    await emit(page, 'job-changed', failed('PROCESSING_FAILED', { reportId }));
    await page.getByRole('button', { name: 'View error report' }).click();
    const preview = page.getByRole('dialog', { name: 'Error report' });
    await preview.getByLabel('Error report').getByText('{"errorCode":"PROCESSING_FAILED"}').waitFor();
    // Tab stays inside the dialog: from its last control back to its first.
    await page.keyboard.press('Tab');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => !!document.activeElement?.closest('.dialog-panel')), true);
    await page.keyboard.press('Escape');
    await preview.waitFor({ state: 'detached' });
    await page.waitForFunction(() => document.activeElement?.textContent?.trim() === 'View error report');
    await page.getByRole('button', { name: 'Send error report' }).click();
    await page.getByText('Error report sent. Thank you.').waitFor();
    assert.deepEqual(await requests(page, 'send_crash_report'), [{ id: reportId }]);
    assert.equal(await page.getByRole('button', { name: 'Send error report' }).count(), 0);
    await done();
  });

  it('the update-required panel replaces every page while the sidebar stays usable; no message banner on /messages', async () => {
    const { page, done } = await open('/', {
      answers: {
        get_settings: { language: 'en', theme: 'light' },
        get_update_status: { appVersion: '0.1.12', phase: 'required', version: '0.3.0' },
        list_messages: { messages: [{ id: 'm1', severity: 'warning', text: 'Read this.', dismissed: false }] }
      }
    });
    await page.getByText('Version 0.1.12 · required: 0.3.0 or later').waitFor();
    await page.getByRole('link', { name: 'Settings' }).click();
    await page.waitForURL(/\/settings$/);
    await page.getByRole('heading', { name: 'Update the app to continue' }).waitFor();
    assert.equal(await page.getByRole('heading', { name: 'Settings', level: 1 }).count(), 0);
    await page.getByRole('link', { name: 'Network activity' }).click();
    await page.waitForURL(/\/network$/);
    await page.getByRole('heading', { name: 'Update the app to continue' }).waitFor();
    await done();
  });

  it('the message banner shows on every page but the messages page', async () => {
    const { page, done } = await open('/network', {
      answers: { get_settings: { language: 'en', theme: 'light' }, list_messages: { messages: [{ id: 'm1', severity: 'warning', text: 'Read this.', dismissed: false }] } }
    });
    await page.getByText('Read this.').waitFor();
    await page.getByRole('link', { name: /^Messages/ }).click();
    await page.getByRole('heading', { name: 'Messages', level: 1 }).waitFor();
    assert.equal(await page.getByRole('button', { name: 'Close message' }).count(), 0);
    await done();
  });

  it('the report menu is made once per language and its choice moves the report to a window of its own', async () => {
    const { page, done } = await open('/', {
      answers: { get_settings: { language: 'en', theme: 'light' }, 'plugin:menu|popup': { id: null } }
    });
    await emit(page, 'viewer-ready', viewer(1, 'Report 1'));
    const item = page.getByRole('navigation').getByRole('button', { name: /^Report 1/ });
    await item.click({ button: 'right' });
    await item.click({ button: 'right' });
    await page.waitForFunction(() => window.__qen_test.requests('plugin:menu|popup').length === 2);
    const made = await page.evaluate(() => window.__qen_test.calls.filter((c) => c.command === 'plugin:menu|new').map((c) => c.args));
    assert.deepEqual(made, [{ items: [{ id: 'openInNewWindow', text: 'Open in new window' }, { id: 'close', text: 'Close report' }] }]);
    assert.deepEqual(await requests(page, 'open_viewer_window'), []);
    await done();
  });

  it('copying the hash shows "Copied"', async () => {
    const { page, done } = await open('/', settings('en', 'light'));
    await emit(page, 'viewer-ready', viewer(1, 'Report 1', { reportPackageHash: '0123456789abcdef' }));
    await page.getByTitle('0123456789abcdef').getByText('01234567', { exact: true }).waitFor();
    await page.getByRole('button', { name: 'Copy report package hash' }).click();
    await page.getByText('Copied', { exact: true }).waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), '0123456789abcdef');
    await done();
  });

  it('licences without sources and without a notices file say both', async () => {
    const { page, done } = await open('/licenses', settings('en', 'light'));
    await page.getByText('There are no taxonomy sources with a notice yet.').waitFor();
    await page.getByText('This build has no overview of third-party software.').waitFor();
    await done();
  });
});

describe('viewers on the report page', () => {
  const slotRect = (page, n) =>
    page.evaluate((viewerId) => {
      const r = document.querySelector(`[data-viewer-id="${viewerId}"]`).getBoundingClientRect();
      return { left: r.left, top: r.top, width: r.width, height: r.height };
    }, id(n));

  it('a ready viewer is placed over its slot; leaving the page hides it and coming back places it again', async () => {
    const { page, done } = await open('/', settings('en', 'light'));
    await emit(page, 'viewer-ready', viewer(1, 'Report 1', { reportPackageHash: '0123456789abcdef' }));
    const placed = await placedWhen(page, 1);
    const rect = await slotRect(page, 1);
    assert.deepEqual(placed.placements, [{ viewerId: id(1), ...rect }]);
    assert.equal(placed.viewportHeight, 800);
    await page.getByRole('link', { name: 'Network activity' }).click();
    await placedWhen(page, 0);
    await page.keyboard.press('Control+1');
    await placedWhen(page, 1);
    await done();
  });

  it('compares side by side from 1280 px; at 1279 the toggle is unavailable; narrowing keeps the left one', async () => {
    const { page, done } = await open('/', settings('en', 'light'), { width: 1400 });
    await emit(page, 'viewer-ready', viewer(1, 'Report 1'));
    await emit(page, 'viewer-ready', viewer(2, 'Report 2'));
    await page.getByRole('button', { name: 'Compare' }).click();
    const pair = await placedWhen(page, 2);
    assert.deepEqual(pair.placements.map((p) => p.viewerId), [id(2), id(1)]);
    assert.ok(pair.placements[0].left + pair.placements[0].width <= pair.placements[1].left + 1, 'side by side');
    assert.equal(await page.getByRole('button', { name: 'Remove from comparison' }).count(), 2);
    await page.setViewportSize({ width: 1279, height: 800 });
    const single = await placedWhen(page, 1);
    assert.equal(single.placements[0].viewerId, id(2));
    const toggle = page.getByRole('button', { name: 'Compare' });
    assert.equal(await toggle.getAttribute('aria-disabled'), 'true');
    assert.equal(await toggle.getAttribute('title'), 'Make the window wider to compare');
    await done();
  });

  it('the viewers are hidden while a dialog is open and placed again after it closed', async () => {
    const { page, done } = await open('/', settings('en', 'light'));
    await emit(page, 'viewer-ready', viewer(1, 'Report 1'));
    await placedWhen(page, 1);
    await emit(page, 'consent-requested', { jobId: id(7), consentId: id(8), purpose: 'asset', hosts: ['fonts.example'] });
    await page.getByRole('dialog').waitFor();
    await placedWhen(page, 0);
    assert.equal(await page.locator('[data-viewer]').count(), 0);
    await page.getByRole('button', { name: 'Skip' }).click();
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    await placedWhen(page, 1);
    await done();
  });

  it('closing the partial-taxonomy notice places the viewer in the taller slot', async () => {
    const { page, done } = await open('/', settings('nl', 'light'));
    await emit(page, 'viewer-ready', viewer(1, 'Rapport', { unavailableHosts: ['a.example', 'b.example'] }));
    await page.getByText('Bestanden van a.example, b.example ontbreken; sommige feiten worden zonder labels getoond.').waitFor();
    const before = await placedWhen(page, 1);
    await page.getByRole('button', { name: 'Melding sluiten' }).click();
    const after = await placedWhen(page, 1, before.placements[0].height);
    assert.equal(after.placements[0].top < before.placements[0].top, true, 'the slot moved up into the notice\'s place');
    await done();
  });
});

describe('network page', () => {
  const entry = (host, decision, bytes) => ({ at: '2025-03-05T09:07:05Z', host, purpose: 'taxonomy', decision, ...(bytes === undefined ? {} : { bytes }) });

  it('lists the newest first, counts the declined ones and shows a failed export until the next one', async () => {
    const { page, done } = await open('/network', {
      answers: {
        get_settings: { language: 'en', theme: 'light' },
        list_net_log: { entries: [entry('a.example', 'trusted', 1500), entry('b.example', 'refused')] },
        export_net_log: { $reject: { code: 'INTERNAL_ERROR', params: {} } }
      }
    });
    await emit(page, 'net-log-appended', { entry: entry('c.example', 'allowed', 2000000) });
    await page.getByText('Since the app started · 3 connections').waitFor();
    const hosts = await page.locator('tbody tr td:nth-child(2)').allTextContents();
    assert.deepEqual(hosts, ['c.example', 'b.example', 'a.example']);
    assert.deepEqual(await page.locator('tbody tr td:nth-child(4)').allTextContents(), ['2 MB', 'Unknown', '1.5 kB']);
    await page.getByRole('radio', { name: 'Declined (1)' }).click();
    assert.deepEqual(await page.locator('tbody tr td:nth-child(2)').allTextContents(), ['b.example']);
    await page.getByRole('button', { name: 'Export…' }).click();
    await page.getByText('Export failed. Please try again.').waitFor();
    await done();
  });

  it('with nothing logged both counts are 0', async () => {
    const { page, done } = await open('/network', settings('nl', 'light'));
    await page.getByText('Geen verbindingen sinds de app is gestart.').waitFor();
    await page.getByRole('radio', { name: 'Geweigerd (0)' }).click();
    await page.getByText('Geen geweigerde verbindingen.').waitFor();
    await done();
  });
});

// A rich state for the screenshots: recent reports, a message, logged connections, storage in use.
const richAnswers = (language, theme) => ({
  get_settings: { language, theme },
  list_recent: {
    items: [
      { found: true, id: 'r1', openedAt: '2025-03-05T09:07:00Z', path: '/home/me/jaarrekening-2024.xbri', reportPackageHash: '9f8e7d6c5b4a3928', reportPath: 'a.xhtml', title: 'Jaarrekening 2024 Voorbeeld B.V.' },
      { found: false, id: 'r2', openedAt: '2025-02-01T10:00:00Z', path: '/gone.zip', reportPath: 'b.xhtml', title: 'Jaarverslag 2022' }
    ]
  },
  list_messages: { messages: [{ id: 'm1', severity: 'info', text: language === 'nl' ? 'De taxonomie 2025 is beschikbaar.' : 'The 2025 taxonomy is available.', linkLabel: language === 'nl' ? 'Lees meer' : 'Read more', dismissed: false }, { id: 'm0', severity: 'warning', text: language === 'nl' ? 'Onderhoud op 1 maart.' : 'Maintenance on 1 March.', dismissed: true }] },
  list_net_log: {
    entries: [
      { at: '2025-03-05T09:07:05Z', host: 'viewer.dorla.report', purpose: 'manifest', decision: 'trusted', bytes: 4200 },
      { at: '2025-03-05T09:08:11Z', host: 'www.nltaxonomie.nl', purpose: 'taxonomy', decision: 'allowed', bytes: 31250000 },
      { at: '2025-03-05T09:08:40Z', host: 'fonts.example.com', purpose: 'asset', decision: 'refused' }
    ]
  },
  get_storage_usage: {
    viewerCacheBytes: 48213000, viewerCacheLimitBytes: 1073741824, viewerCacheMaxAgeDays: 30, fetchedBytes: 1500,
    sets: [{ setId: 'kvk-2024', name: 'KVK 2024', bytes: 31250000 }, { setId: 'nt19', name: 'Nederlandse Taxonomie 19', bytes: 52300000 }]
  },
  list_allowed_hosts: { hosts: ['www.nltaxonomie.nl'] },
  list_licenses: {
    sources: [{ setId: 'nt19', name: 'NT 19', owner: 'Nederlandse Taxonomie', notice: 'Licensed under CC BY 4.0.', hasLink: true }],
    thirdPartyNotices: 'Work Sans\nCopyright 2019 The Work Sans Project Authors\nSIL Open Font License 1.1\n'
  }
});

const STATES = {
  start: { route: '/' },
  progress: {
    route: '/',
    act: async (page) => {
      await emit(page, 'job-started', { jobId: id(1), fileName: 'jaarrekening-2024.xbri', path: '/home/me/jaarrekening-2024.xbri' });
      await emit(page, 'job-changed', { jobId: id(1), state: 'running', step: 'taxonomyDownload', slow: true });
      await emit(page, 'job-started', { jobId: id(2), fileName: 'tweede.zip', path: '/tweede.zip' });
      await emit(page, 'job-changed', { jobId: id(2), state: 'queued', queuePosition: 1 });
    }
  },
  failure: {
    route: '/',
    act: async (page) => {
      await emit(page, 'job-started', { jobId: id(1), fileName: 'archief.zip', path: '/archief.zip' });
      await emit(page, 'job-changed', { jobId: id(1), state: 'failed', step: 'check', error: { code: 'INVALID_ARCHIVE', params: { bytes: 2147483648 }, reportId: '0123456789abcdef0123456789abcdef' } });
    }
  },
  compare: {
    route: '/',
    width: 1400,
    act: async (page) => {
      await emit(page, 'viewer-ready', viewer(1, 'Jaarrekening 2023 Voorbeeld B.V.', { reportPackageHash: '0123456789abcdef', unavailableHosts: ['www.nltaxonomie.nl'] }));
      await emit(page, 'viewer-ready', viewer(2, 'Jaarrekening 2024 Voorbeeld B.V.', { reportPackageHash: 'fedcba9876543210' }));
      await page.locator('.toggle').click();
      await placedWhen(page, 2);
    }
  },
  consent: {
    route: '/',
    act: async (page) => {
      await emit(page, 'job-started', { jobId: id(1), fileName: 'jaarrekening-2024.xbri', path: '/j.xbri' });
      await emit(page, 'job-changed', { jobId: id(1), state: 'waitingConsent', step: 'taxonomy' });
      await emit(page, 'consent-requested', { jobId: id(1), consentId: id(5), purpose: 'taxonomy', hosts: ['www.nltaxonomie.nl'] });
      await page.getByRole('dialog').waitFor();
    }
  },
  choice: {
    route: '/',
    act: async (page) => {
      await emit(page, 'report-choice-requested', { jobId: id(1), reports: ['reports/2023/jaarrekening.xhtml', 'reports/2024/jaarrekening.xhtml'] });
      await page.getByRole('dialog').waitFor();
    }
  },
  crashReport: {
    route: '/',
    answers: { list_crash_reports: { enabled: true, reports: [{ id: '0123456789abcdef0123456789abcdef', created: '2020-01-01T00:00:00Z', errorCode: 'INTERNAL_ERROR', source: 'shell' }] } }
  },
  updateRequired: {
    route: '/',
    answers: { get_update_status: { appVersion: '0.1.12', phase: 'required', minimumVersion: '0.2.0', version: '0.2.1' } }
  },
  settings: { route: '/settings' },
  network: { route: '/network' },
  messages: { route: '/messages' },
  licenses: { route: '/licenses' },
  dev: {
    route: '/dev',
    bare: true,
    act: async (page) => {
      await emit(page, 'job-started', { jobId: id(1), fileName: 'a.xbri', path: '/a.xbri' });
      await emit(page, 'job-changed', { jobId: id(1), state: 'waitingConsent', step: 'taxonomy' });
      await emit(page, 'consent-requested', { jobId: id(1), consentId: id(5), purpose: 'taxonomy', hosts: ['www.nltaxonomie.nl'] });
      await emit(page, 'viewer-ready', viewer(3, 'Jaarrekening 2024'));
    }
  }
};

describe('screenshots of every page in Dutch and English, light and dark', () => {
  for (const [name, state] of Object.entries(STATES)) {
    for (const language of ['nl', 'en']) {
      for (const theme of ['light', 'dark']) {
        it(`${name} ${language} ${theme}`, async () => {
          const answers = { ...richAnswers(language, theme), ...(state.answers ?? {}) };
          const { page, done } = await open(state.route, { answers }, { width: state.width, bare: state.bare });
          await state.act?.(page);
          await page.evaluate(() => document.fonts.ready);
          await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
          await page.screenshot({ path: path.join(shots, `${name}-${language}-${theme}.png`) });
          if (!state.bare) assert.equal(await page.getAttribute('html', 'lang'), language);
          await done();
        });
      }
    }
  }
});
