// Writes url_table.json beside this script: the answers of Node's built-in WHATWG `URL` for the inputs
// below, one row per case. The URL parser's test reads the table.
//
//   node tests/url/make_url_table.mjs
//
// Each row: {input, base?} plus either {failure: true} or the URL's parts and the kind of its host
// ("none", "domain", "ipv4", "ipv6", "opaque"). Re-run after editing the inputs and commit the table.

import { writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const BASE = 'http://example.com/a/b/c?q#f';
const BASE_HTTPS = 'https://user:pw@example.org:8443/dir/file.html?x=1';
const BASE_FILE = 'file:///C:/dir/file.txt';
const BASE_OPAQUE = 'mailto:someone@example.com';
const BASE_NONSPECIAL = 'foo://host/p/q';

// [input] or [input, base]
const cases = [];
const add = (input, base) => cases.push(base === undefined ? [input] : [input, base]);

// --- Basics, case, schemes -----------------------------------------------------------------------------
for (const s of [
  'http://example.com', 'http://example.com/', 'HTTP://EXAMPLE.COM/PATH', 'HtTpS://ExAmPlE.CoM/A?B#C',
  'https://example.com/path/to/file.html?query=1&b=2#frag', 'http://example.com?x', 'http://example.com#x',
  'http://example.com/?', 'http://example.com/#', 'http://example.com/?#', 'https://example.com:443/',
  'http://example.com:80/', 'http://example.com:8080/', 'https://example.com:80/', 'http://example.com:443/',
  'http://example.com:/', 'http://example.com:0/', 'http://example.com:00080/', 'http://example.com:65535/',
  'http://example.com:65536/', 'http://example.com:99999999999999999999/', 'http://example.com:8a/',
  'http://example.com:-1/', 'http://example.com: 80/', 'http://example.com:80:80/', 'ws://example.com:80/',
  'wss://example.com:443/x', 'ftp://example.com:21/f', 'ftp://example.com:22/f', 'ws://example.com/',
  'http:example.com', 'http:/example.com', 'http:\\\\example.com\\a\\b', 'https:///example.com',
  'https:////example.com/x', 'http:\\/example.com', 'http://', 'http:///', 'https://', 'http://?x',
  'http://#x', 'http://:80/', 'http://@/', 'http://user@/', 'a+b-c.d://x/y', '1http://x/', '+http://x/',
  'http//example.com', ':http://x', '', ' ', 'x', '/x', '//x', '?x', '#x',
]) add(s);

// --- Whitespace and control characters -----------------------------------------------------------------
for (const s of [
  '  http://example.com/  ', '\u0000http://example.com/\u001f', 'ht\ttp://exa\nmple.com/p\ra/th',
  'http://example.com/a b', 'http://example.com/a\tb', 'http://exa mple.com/', 'http://example.com/\u0000',
  'http://example.com/\u007f', 'http://example.com/?a b', 'http://example.com/#a b', 'http://example.com/\u00a0',
  '\u00a0http://example.com/', 'http://example.com/\u3000', 'http://\u0000example.com/', 'http://ex\u0001ample.com/',
]) add(s);

// --- Hosts: forbidden code points, percent-decoding ------------------------------------------------------
for (const s of [
  'http://%65xample.com/', 'http://EX%41MPLE.com/', 'http://ex%2Eample.com/', 'http://%zz/', 'http://%25/',
  'http://a%2Fb/', 'http://a%20b/', 'http://a%00b/', 'http://a%3Ab/', 'http://%31%32%37.0.0.1/', 'http://a<b/',
  'http://a>b/', 'http://a^b/', 'http://a|b/', 'http://a%b/', 'http://a%/', 'http://a"b/', 'http://a`b/',
  'http://a{b}/', 'http://a*b/', 'http://a_b/', 'http://a~b/', 'http://a!b/', 'http://a$b/', 'http://a&b/',
  "http://a'b/", 'http://a(b)/', 'http://a+b/', 'http://a,b/', 'http://a;b/', 'http://a=b/', 'http://a\\b/',
  'http://a[b/', 'http://a]b/', 'http://[/', 'http://]/', 'http://a..b/', 'http://.a/', 'http://a./',
  'http://a../', 'http://./', 'http://../', 'http://.../', 'http://-a-/', 'http://a-.b/', 'http://ab--cd/',
  'http://%C3%BC.example/', 'http://%C3/', 'http://%FF/', 'http://%E2%80%8B/', 'http://a%C2%ADb/',
  'http://\u00ad/', 'http://a\u00adb/', 'http://%ef%bc%85/', 'http://\uff05/', 'http://\uff05\uff14\uff11/',
  'http://LOCALHOST./', 'http://localhost/', 'http://api.localhost/', 'http://localhost.example.test/',
  'http://Host.Example.Test./', 'http://Host.Example.Test../', 'http://host.example.test:443/',
  'http://toolong' + 'a'.repeat(70) + '.example/', 'http://' + 'a.'.repeat(130) + 'b/',
]) add(s);

// --- IDNA (UTS-46, non-transitional) ---------------------------------------------------------------------
for (const s of [
  'http://b\u00fccher.de/', 'http://B\u00dcCHER.DE/', 'http://m\u00fcnchen.example/', 'https://fa\u00df.de/',
  'https://\u03b2\u03cc\u03bb\u03bf\u03c2.com/', 'http://\uff25\uff58\uff41\uff4d\uff50\uff4c\uff45.com/',
  'http://example\u3002com/', 'http://example\uff0ecom/', 'http://example\uff61com/', 'http://\u0635\u0648\u0631.example/',
  'http://\u4f8b\u5b50.\u6d4b\u8bd5/', 'http://\u0440\u043e\u0441\u0441\u0438\u044f.\u0440\u0444/', 'http://\u2665.example/',
  'http://\ud83d\udca9.la/', 'http://xn--bcher-kva.de/', 'http://XN--BCHER-KVA.DE/', 'http://xn--/',
  'http://xn--a/', 'http://xn--a.xn--nxa/', 'http://xn--zca.de/', 'http://xn--ls8h.la/', 'http://xn--abc-/',
  'http://a\u200cb/', 'http://a\u200db/', 'http://\u0915\u094d\u200d\u0937/', 'http://a.\u05d0b/',
  'http://\u05d0.\u05d1/', 'http://\u05d0a/', 'http://1\u05d0/', 'http://\u0301a/', 'http://a\u0301/',
  'http://\u2163.example/', 'http://\u2100.example/', 'http://\u00bd.example/', 'http://\u24b6.example/',
  'http://\u1e9e.example/', 'http://\u0130.example/', 'http://\u212a.example/', 'http://\ufffd.example/',
  'http://\ue000.example/', 'http://a\u2024b/', 'http://\u2488.example/', 'http://\u3164.example/',
  'http://\u0080.example/', 'http://\u00df\u00df/', 'http://\u0131.example/', 'http://\u03c2.example/',
  'http://x\u0345/', 'http://\u00c0.example/', 'http://A\u0300.example/', 'ws://\u00fc.example/',
  'foo://b\u00fccher.de/', 'foo://B\u00dc.de/', 'foo://%C3%BC/',
]) add(s);

// --- IPv4 number forms ----------------------------------------------------------------------------------
for (const h of [
  '127.0.0.1', '0x7f.1', '0x7F.1', '2130706433', '0177.0.0.1', '0177.1', '127.1', '127.0.1', '127.000.000.001',
  '0x7f000001', '0X7F000001', '017700000001', '1.2.3.256', '1.2.3.255', '1.2.256', '1.2.65535', '1.2.65536',
  '1.16777215', '1.16777216', '4294967295', '4294967296', '0xffffffff', '0x100000000', '1.2.3.4.', '1.2.3.4..',
  '1.2.3.4.5', '1.2.3', '1.2', '1', '0', '0x', '0x.0x.0', '0x0.0x0', '00', '08', '09.1', '1.09', '1.2.3.09',
  '1.2.3.08', '010.1', '0x1g', '1.2.3.4x', 'foo.1', 'foo.0x', 'foo.0x1', 'foo.09', '1.foo', '1.2.foo.4',
  'a.b.c.0x', '256.256.256.256', '255.255.255.255', '0.0.0.0', '10.0.0.7', '192.168.0.1', '169.254.169.254',
  '100.64.0.0', '100.63.255.255', '0x7f.0x00.0x00.0x01', '0x7f.0.0.0x1', '1.0x2.03.4', '%30x7f.1',
  '0x%37f.1', '1.2.3.4%2e', '\uff11\uff12\uff17.0.0.1', '127\u30020\u30020\u30021', '.1.2.3', '1..2.3',
  '0..0x300', '999999999999999999999', '0x' + 'f'.repeat(30), '1.2.3.04294967295', '04294967295',
]) add(`http://${h}/`);
// Address-shaped names with two or more trailing dots are domains to the parser (the last label is
// empty); the host checks refuse them as addresses. The same names without their dots, for comparison.
for (const h of [
  '127.1', '0x7f.1', '2130706433', '0177.0.0.1', '16843009', '0x8.8.8.8', 'foo.1', 'a.0x', '1.2.3.256',
]) {
  add(`https://${h}../`);
  add(`https://${h}.../`);
  add(`https://${h}./`);
  add(`https://${h}/`);
}
add('foo://0x7f.1/');
add('foo://1.2.3.256/');
add('file://0x7f.1/x');

// --- IPv6 ----------------------------------------------------------------------------------------------
for (const h of [
  '[::1]', '[0:0:0:0:0:0:0:1]', '[::]', '[1::]', '[::1:2:3:4:5:6:7]', '[1:2:3:4:5:6:7:8]', '[1:2:3:4:5:6:7:8:9]',
  '[1:2:3:4:5:6:7::]', '[1:2:3:4:5:6::8]', '[1:0:0:2:0:0:0:3]', '[1:0:0:0:2:0:0:3]', '[2001:DB8:0:0:1:0:0:1]',
  '[2001:db8::1]', '[2001:0db8:0000:0000:0000:0000:0000:0001]', '[::ffff:127.0.0.1]', '[::ffff:7f00:1]',
  '[::127.0.0.1]', '[::1.2.3.4]', '[1:2:3:4:5:6:1.2.3.4]', '[1:2:3:4:5:6:7:1.2.3.4]', '[::1.2.3]',
  '[::1.2.3.4.5]', '[::01.2.3.4]', '[::1.2.3.256]', '[::1.2.3.4x]', '[::ffff:1.2.3.]', '[12345::]', '[1:::2]',
  '[:1]', '[1:]', '[::1', '[::1]x', '[fe80::1%25eth0]', '[fe80::1%eth0]', '[FE80::A]', '[64:ff9b::a00:1]',
  '[2002:7f00:1::]', '[fd00::1]', '[ff02::1]', '[::a00:1]', '[3fff::1]', '[2001::1]', '[ 1::]', '[1::2::3]',
  '[g::]', '[::%31]', '[]', '[:]', '[::ffff:0:0]', '[0:0:0:0:0:ffff:1.2.3.4]', '[1:0::0:1]', '[0::0:0:0:0:0:0]',
]) add(`http://${h}/`);
add('http://[::1]:8080/x');
add('http://[::1]:/x');
add('https://[::1]:443/');
add('foo://[::1]/');
add('foo://[::1/');
add('foo://[1:2::3]:99/p');
add('http://user:pw@[::1]:81/');

// --- Paths, dot segments, percent-encoding ------------------------------------------------------------
for (const p of [
  '/a/./b', '/a/../b', '/a/b/../../../c', '/./', '/../', '/..', '/.', '/a/.', '/a/..', '/a/%2e/b', '/a/%2E%2e/b',
  '/a/.%2E/b', '/a/%2e./b', '/a/%2e%2e', '/a/..%2f/b', '/a/...', '/a/.../b', '/a/..b', '/a/b..', '/a//b',
  '//a', '/a\\b\\..\\c', '/a%2fb', '/%', '/%zz', '/%2', '/a b', '/a"b', '/a<b>', '/a`b', '/a{b}', '/a^b',
  '/a|b', '/a[b]', "/a'b", '/a#b#c', '/a?b?c', '/\u00e9', '/\u20ac', '/\ud83d\udca9', '/a%C3%A9', '/?a"b',
  "/?a'b", '/?a<b>', '/?a`b', '/?a{b}', '/?\u00e9', '/#a"b', '/#a<b>', '/#a`b', "/#a'b", '/#\u00e9', '/#a#b',
  '/?a#b?c', '/a;b=c/d', '/a:b', '/a@b', '/~user', '/a/./../b/./c', '/C:/x', '/C|/x', '/a/%00',
]) add(`http://example.com${p}`);
for (const p of ['/?a"b', "/?a'b", '/?a<b>', '/?\u00e9', '/#a`b', '/a^b', '/a b', '/a\\b', '/a/../b', '/a/%2e/b']) {
  add(`foo://host${p}`);
}

// --- User info -------------------------------------------------------------------------------------------
for (const u of [
  'user:pass@', 'user@', '@', ':@', ':pass@', 'user:@', 'a:b:c@', 'us er:pa ss@', 'us%20er@', 'user@@',
  'a@b@', 'u\u00e9:p\u00e9@', 'a;b=c@', 'a[b]@', 'a|b@', 'a^b@', 'a/b@', 'a\\b@', 'a?b@', 'a#b@', "a'b@",
  'a"b@', 'a`b@', 'a{}@', 'a%@', 'a%41@', 'user:pa:ss@',
]) add(`http://${u}example.com/`);
add('http://user:pass@example.com:8080/p?q#f');
add('ftp://anonymous:me@ftp.example.com/pub');
add('foo://user:pass@host/');
add('foo://user@/');

// --- Relative references (the classic table, and more) ------------------------------------------------
for (const r of [
  'g', './g', 'g/', '/g', '//g', '?y', 'g?y', '#s', 'g#s', 'g?y#s', ';x', 'g;x', 'g;x?y#s', '', '.', './', '..',
  '../', '../g', '../..', '../../', '../../g', '../../../g', '../../../../g', '/./g', '/../g', 'g.', '.g', 'g..',
  '..g', './../g', './g/.', 'g/./h', 'g/../h', 'g;x=1/./y', 'g;x=1/../y', 'g?y/./x', 'g?y/../x', 'g#s/./x',
  'g#s/../x', 'http:g', 'http:', 'http:/g', 'http://g', 'https:g', 'https:', 'HTTP:g', '\\g', '\\\\g', '\\\\g\\h',
  '/\\g', '\\/g', '//g:81', '//[::1]:8080/x', '//user@g/', 'mailto:x', 'foo:bar', 'file:x', ' g ', '\tg\n',
  '%2e%2e/g', '.%2e/g', 'g%2fh', '?', '#', '?#', 'g?', 'g#', '///g', '////g', '//', '///', '//g/..',
  'data:,x', 'javascript:void(0)', '//%65xample.com/', '//0x7f.1/', '//\u00fc.de/', '//[::1', '//a b/',
  '../../../../../../etc/passwd', 'a/b/c/../../d', '.../g', '//g?x#y', '?a=\u00e9', '#\u00e9', 'C:/x', 'c|/x',
]) add(r, BASE);
for (const r of ['x', '/x', '//other/x', '?q2', '#h', '..', '../up', 'http://plain.example/', 'https:rel',
                 'http:rel', '//@host/', '//user:@host/', '']) add(r, BASE_HTTPS);
for (const r of ['x.txt', '../x', '/D:/y', 'D:/y', 'D|/y', '/x', '//host/share/f', '//localhost/x',
                 '///x', '?q', '#f', '..\\..\\x', 'file:z', 'file:/z', 'file://h/z', 'file:///z', '']) {
  add(r, BASE_FILE);
}
for (const r of ['#frag', 'x', '?q', '']) add(r, BASE_OPAQUE);
for (const r of ['x', '../x', '/x', '//h2/x', '?q', '#f', '..', '']) add(r, BASE_NONSPECIAL);
add('g', 'http://example.com');
add('../g', 'http://example.com');
add('g', 'http://example.com/a');
add('g', 'https://[::1]:444/a/b');

// --- Other schemes: opaque paths and opaque hosts ----------------------------------------------------
for (const s of [
  'mailto:a@b.example', 'MAILTO:A@B', 'data:text/plain,hi there', 'data:,a#b', 'javascript:alert(1)',
  'urn:isbn:0451450523', 'tel:+1-555', 'about:blank', 'blob:https://example.com/uuid', 'foo:', 'foo:a b',
  'foo:a\u00e9', 'foo:a?b c', 'foo:a#b c', 'foo://host/path', 'foo://Host:99/P', 'foo://host:0/',
  'foo://host:65536/', 'foo://host:x/', 'foo:/a/../b', 'foo:/a/./b', 'foo://', 'foo:///x', 'foo://h/a/../../b',
  'foo:/.//p', 'foo:/..//p', 'foo:////p', 'foo://a b/', 'foo://a%20b/', 'foo://\u00f1.test/', 'foo://a<b/',
  'foo://a^b/', 'foo://a|b/', 'foo://a%zz/', 'foo://a\\b/', 'foo://a"b/', 'foo://a`b/', 'foo://a{b}/',
  'foo://a%2Fb/', 'foo://@h/', 'foo://u:p@h/', 'foo://h?q', 'foo://h#f', 'foo:?q', 'foo:#f', 'sc:\\a\\b',
  'sc://\u0000/', 'sc://%/', 'non-spec:/.//p', 'non-spec:/..//p', 'git+ssh://git@example.com/repo.git',
  'view-source:http://example.com/', 'HTTP+x://h/', 'h-t.t+p://h/',
]) add(s);

// --- file: -----------------------------------------------------------------------------------------------
for (const s of [
  'file:///C:/x', 'file:///c|/x', 'file://localhost/etc/passwd', 'file://LOCALHOST/x', 'file:///etc/passwd',
  'file://host/share/f', 'file://Host.Example/x', 'file:c:\\foo\\bar', 'file:/C|/x', 'file:C|/x', 'file:',
  'file://', 'file:///', 'file:////x', 'file://h/C:/x', 'file:///C:/../x', 'file:///C:/a/../../x',
  'file://[::1]/x', 'file://127.1/x', 'file://\u00fc.de/x', 'file://a b/x', 'file:///a b', 'file:?q', 'file:#f',
  'file://h:80/x', 'file://u@h/x', 'file:..', 'file:/..', 'file:///C:',
]) add(s);

function row([input, base]) {
  const r = { input };
  if (base !== undefined) r.base = base;
  let u;
  try {
    u = base === undefined ? new URL(input) : new URL(input, base);
  } catch {
    r.failure = true;
    return r;
  }
  r.href = u.href;
  r.protocol = u.protocol;
  r.username = u.username;
  r.password = u.password;
  r.hostname = u.hostname;
  r.port = u.port;
  r.pathname = u.pathname;
  r.search = u.search;
  r.hash = u.hash;
  const special = ['http:', 'https:', 'ws:', 'wss:', 'ftp:', 'file:'].includes(u.protocol);
  const hasHost = u.href.startsWith(u.protocol + '//');
  if (!hasHost) r.hostKind = 'none';
  else if (u.hostname.startsWith('[')) r.hostKind = 'ipv6';
  else if (!special) r.hostKind = 'opaque';
  else if (/^\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(u.hostname)) r.hostKind = 'ipv4';
  else r.hostKind = 'domain';
  return r;
}

const seen = new Set();
const rows = [];
for (const c of cases) {
  const key = JSON.stringify(c);
  if (seen.has(key)) continue;
  seen.add(key);
  rows.push(row(c));
}
const out = join(dirname(fileURLToPath(import.meta.url)), 'url_table.json');
writeFileSync(out, '[\n' + rows.map((r) => JSON.stringify(r)).join(',\n') + '\n]\n');
console.log(`${rows.length} rows written to ${out} (Node ${process.version})`);
