// Serves the built interface on loopback the way the application's own scheme serves it from the
// embedded table: an unknown path gets the main page, and every page carries the main page's content
// security policy with the hashes of its scripts (the inline boot script included).
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.woff2': 'font/woff2',
  '.svg': 'image/svg+xml',
  '.png': 'image/png'
};

const sha256 = (bytes) => `'sha256-${createHash('sha256').update(bytes).digest('base64')}'`;

function files(root, dir = root) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const full = path.join(dir, entry.name);
    return entry.isDirectory() ? files(root, full) : ['/' + path.relative(root, full).split(path.sep).join('/')];
  });
}

/** The policy of a page: the main page's ten directives, script-src with the hashes of the build's scripts. */
export function pagePolicy(root, html) {
  const hashes = files(root)
    .filter((f) => f.endsWith('.js'))
    .map((f) => sha256(fs.readFileSync(path.join(root, f))));
  const inline = [...html.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => sha256(m[1]));
  return [
    "default-src 'self'",
    `script-src 'self' ${[...hashes, ...inline].join(' ')}`,
    "style-src 'self' 'unsafe-inline'",
    "img-src 'self' data:",
    "font-src 'self'",
    "object-src 'none'",
    "base-uri 'none'",
    "form-action 'none'",
    "frame-ancestors 'none'",
    "connect-src 'self'"
  ].join('; ');
}

export function inlineScripts(html) {
  return [...html.matchAll(/<script\b[^>]*>/g)].length;
}

export function serve(root) {
  const all = new Set(files(root));
  const server = http.createServer((req, res) => {
    let p = decodeURIComponent(new URL(req.url, 'http://x').pathname).replace(/\/$/, '');
    const candidates = p === '' ? ['/index.html'] : [p, `${p}.html`, `${p}/index.html`, '/index.html'];
    const file = candidates.find((c) => all.has(c));
    const bytes = fs.readFileSync(path.join(root, file));
    const headers = {
      'Content-Type': TYPES[path.extname(file)] ?? 'application/octet-stream',
      'X-Content-Type-Options': 'nosniff',
      'Cache-Control': 'no-store'
    };
    if (file.endsWith('.html')) headers['Content-Security-Policy'] = pagePolicy(root, bytes.toString('utf8'));
    res.writeHead(200, headers);
    res.end(bytes);
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({ server, origin: `http://127.0.0.1:${server.address().port}` }));
  });
}
