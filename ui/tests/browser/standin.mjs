// A scripted stand-in for the web-view layer's IPC bridge (`window.__qen_ipc`), injected into the page
// by the browser test before any script of the page runs. Test-only: the real bridge is injected by the
// application's web view.
//
// `installStandIn(scenario)` runs inside the page. The scenario (plain JSON) sets:
// - answers: command name to its answer; `{ "$reject": value }` rejects with the value;
// - held: command names whose calls stay unanswered until the test settles them;
// - subscriptionDelayMs: how long each subscription takes to be confirmed;
// - jobsStartOnOpen: open_report emits "job-started" before it answers, as the backend does.
// The test drives it through `window.__qen_test`: emit(event, payload), settle(command, index, value,
// rejected), calls, log, violations. Viewers placed by show_viewers are drawn as boxes over the page,
// where the application lays the native viewer views, so that screenshots show them; show_viewers
// refuses the placements the backend refuses.
export function installStandIn(scenario) {
  const log = [];
  const calls = [];
  const held = [];
  const listeners = new Map();
  const violations = [];
  let counter = 0;

  const uuid = () => {
    counter += 1;
    const tail = String(counter).padStart(12, '0');
    return `00000000-0000-4000-8000-${tail}`;
  };

  const defaults = {
    get_settings: { language: 'nl', theme: 'system' },
    list_recent: { items: [] },
    list_net_log: { entries: [] },
    get_update_status: { appVersion: '0.1.12', phase: 'current' },
    list_messages: { messages: [] },
    list_crash_reports: { enabled: true, reports: [] },
    get_storage_usage: {
      viewerCacheBytes: 0,
      viewerCacheLimitBytes: 1073741824,
      viewerCacheMaxAgeDays: 30,
      fetchedBytes: 0,
      sets: []
    },
    list_allowed_hosts: { hosts: [] },
    list_licenses: { sources: [] },
    pick_report_file: {},
    preview_crash_report: {},
    record_ui_error: {},
    send_crash_report: { outcome: 'sent' },
    install_update: { outcome: 'notReady' },
    export_net_log: { saved: true },
    clear_cache: { removedViewers: 0 },
    'plugin:app|version': '0.1.12',
    'plugin:menu|new': { rid: 1 },
    'plugin:menu|popup': { id: null },
    'plugin:window|set_theme': null
  };
  const answers = Object.assign({}, defaults, scenario.answers || {});
  const heldCommands = new Set(scenario.held || []);

  // Boxes standing for the native viewer views.
  let overlay = null;
  function drawViewers(placements, viewportHeight) {
    if (!overlay) {
      overlay = document.createElement('div');
      overlay.setAttribute('data-standin-viewers', '');
      overlay.style.cssText = 'position:fixed;inset:0;pointer-events:none;z-index:2147483647';
      document.documentElement.appendChild(overlay);
    }
    overlay.replaceChildren();
    const shift = Math.max(0, window.innerHeight - viewportHeight);
    for (const p of placements) {
      const box = document.createElement('div');
      box.setAttribute('data-viewer', p.viewerId);
      box.style.cssText =
        `position:absolute;left:${p.left}px;top:${p.top + shift}px;width:${p.width}px;height:${p.height}px;` +
        'background:#fdfdfb;color:#333;font:16px sans-serif;display:flex;align-items:center;' +
        'justify-content:center;box-shadow:inset 0 0 0 2px #0f766e';
      box.textContent = `viewer ${p.viewerId.slice(-4)}`;
      overlay.appendChild(box);
    }
  }

  function checkPlacements(request) {
    const { placements, viewportHeight } = request;
    if (!Array.isArray(placements) || placements.length > 2) return 'more than 2 placements';
    const ids = new Set();
    for (const p of placements) {
      if (ids.has(p.viewerId)) return 'a viewer placed twice';
      ids.add(p.viewerId);
      if (![p.left, p.top, p.width, p.height].every(Number.isFinite)) return 'a value that is not finite';
      if (p.left < 0 || p.top < 0) return 'a negative position';
      if (p.width < 1 || p.height < 1) return 'a size below 1';
    }
    if (!Number.isFinite(viewportHeight) || viewportHeight < 1) return 'a viewportHeight below 1';
    return null;
  }

  function emit(event, payload) {
    log.push(`emit ${event}`);
    for (const handler of [...(listeners.get(event) || [])]) handler(payload === undefined ? {} : payload);
  }

  function answer(command, args) {
    const request = args.request;
    if (command === 'show_viewers') {
      const fault = checkPlacements(request);
      if (fault) {
        return Promise.reject({ code: 'INTERNAL_ERROR', params: {} , fault });
      }
      drawViewers(request.placements, request.viewportHeight);
      return Promise.resolve(null);
    }
    if (command === 'open_report' && !(command in (scenario.answers || {}))) {
      const jobId = uuid();
      if (scenario.jobsStartOnOpen !== false) {
        const path = request.path;
        const fileName = path.split(/[/\\]/).pop();
        emit('job-started', { jobId, fileName, path });
        emit('job-changed', { jobId, state: 'queued', queuePosition: 1 });
      }
      return Promise.resolve({ jobId });
    }
    const value = answers[command];
    if (value && typeof value === 'object' && '$reject' in value) return Promise.reject(value.$reject);
    return Promise.resolve(value === undefined ? null : JSON.parse(JSON.stringify(value)));
  }

  const bridge = {
    invoke(command, args) {
      const index = calls.filter((c) => c.command === command).length;
      calls.push({ command, args: JSON.parse(JSON.stringify(args)), at: Date.now() });
      log.push(`invoke ${command}`);
      if (heldCommands.has(command)) {
        return new Promise((resolve, reject) => held.push({ command, index, resolve, reject, args }));
      }
      return answer(command, args);
    },
    listen(event, handler) {
      log.push(`listen ${event}`);
      return new Promise((resolve) => {
        setTimeout(() => {
          let set = listeners.get(event);
          if (!set) listeners.set(event, (set = new Set()));
          set.add(handler);
          log.push(`confirmed ${event}`);
          resolve(async () => {
            set.delete(handler);
            log.push(`unlisten ${event}`);
          });
        }, scenario.subscriptionDelayMs || 0);
      });
    }
  };
  Object.defineProperty(window, '__qen_ipc', { value: bridge, configurable: false, writable: false });

  document.addEventListener('securitypolicyviolation', (e) => {
    violations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });

  window.__qen_test = {
    log,
    calls,
    violations,
    emit,
    listeners: (event) => (listeners.get(event) || new Set()).size,
    /** Answers the index-th held call of a command (default: the oldest unanswered one). */
    settle(command, value, rejected = false) {
      const at = held.findIndex((h) => h.command === command);
      if (at < 0) return false;
      const [h] = held.splice(at, 1);
      if (rejected) h.reject(value);
      else if (value === undefined) answer(command, h.args).then(h.resolve, h.reject);
      else h.resolve(value);
      return true;
    },
    heldCount: (command) => held.filter((h) => h.command === command).length,
    requests: (command) => calls.filter((c) => c.command === command).map((c) => c.args.request),
    uuid
  };
}
