'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { UI_DIR, REPO_DIR, appParts } = require('./harness');

// The emoji glyphs the page ships, one per code point.
const EMOJI = ['1f3dd', '1f3df', '1f3e0', '1f3e2', '1f3e8', '1f40c', '1f60a', '1f610', '1f621', '1f62c', '1f641',
  '1f680', '1f695', '1f6aa', '1f6cd', '1f6eb', '1f6ec', '1f929', '1fa7a', '2601', '2615', '2705',
  // the trivia line's icons
  '1f4a1', '1f4ac', '1f50d', '1f9ed', '2728', '2753'];

function vendorEntries() {
  const entries = new Map();
  for (const line of fs.readFileSync(path.join(UI_DIR, 'vendor.txt'), 'utf8').split('\n')) {
    if (!line.trim() || line.startsWith('#')) continue;
    const [asset, source] = line.trim().split(/\s+/);
    entries.set(asset, source);
  }
  return entries;
}

function pageSources() {
  const files = [path.join(UI_DIR, 'index.html'), ...['protocol.js', 'quality.js', 'charts.js'].map((f) => path.join(UI_DIR, 'js', f)),
    ...appParts()];
  return files.map((file) => ({ file: path.relative(REPO_DIR, file), text: fs.readFileSync(file, 'utf8') }));
}

function packageVersion(name) {
  return JSON.parse(fs.readFileSync(path.join(REPO_DIR, 'node_modules', name, 'package.json'), 'utf8')).version;
}

test('the vendored files are listed once and exist at the pinned versions', () => {
  const entries = vendorEntries();
  assert.equal(entries.get('/js/vendor/plotly.min.js'), 'node_modules/plotly.js-dist-min/plotly.min.js');
  assert.equal(packageVersion('plotly.js-dist-min'), '2.27.0');
  assert.equal(packageVersion('@twemoji/svg'), '15.0.0');
  const emoji = [...entries.keys()].filter((k) => k.startsWith('/assets/emoji/'));
  assert.deepEqual(emoji.map((k) => path.basename(k, '.svg')).sort(), [...EMOJI].sort());
  for (const [asset, source] of entries) {
    assert.ok(fs.statSync(path.join(REPO_DIR, source)).isFile(), `${asset}: ${source} is missing`);
  }
  for (const cp of EMOJI) {
    const svg = fs.readFileSync(path.join(REPO_DIR, entries.get(`/assets/emoji/${cp}.svg`)), 'utf8');
    assert.match(svg, /viewBox="0 0 36 36"/, cp);
  }
});

test('every emoji the page refers to is vendored', () => {
  const entries = vendorEntries();
  const patterns = [
    /assets\/emoji\/([0-9a-f]+)\.svg/g,
    /emojiImg\(\s*['"]([0-9a-f]+)['"]/g,
    /\b(?:cp|emoji|glyph|codepoint|codePoint)\s*:\s*['"]([0-9a-f]{4,6})['"]/g,
  ];
  const referred = new Set();
  for (const { file, text } of pageSources()) {
    for (const re of patterns) {
      for (const m of text.matchAll(re)) {
        referred.add(m[1]);
        assert.ok(entries.has(`/assets/emoji/${m[1]}.svg`), `${file} refers to emoji ${m[1]}, which ui/vendor.txt lacks`);
      }
    }
  }
  for (const cp of ['1fa7a', '1f621', '1f641', '1f610', '1f60a', '1f929']) assert.ok(referred.has(cp), cp);
});

test('every element id the scripts name literally is in the document or made by a script', () => {
  const html = fs.readFileSync(path.join(UI_DIR, 'index.html'), 'utf8');
  const documentIds = new Set([...html.matchAll(/\sid="([^"]+)"/g)].map((m) => m[1]));
  const sources = pageSources().filter((s) => s.file.endsWith('.js'));
  const madeByScripts = new Set();
  for (const { text } of sources) {
    for (const m of text.matchAll(/\.id\s*=\s*['"]([\w-]+)['"]|id=\\?"([\w-]+)\\?"/g)) madeByScripts.add(m[1] || m[2]);
  }
  const named = /\b(?:byId|getElementById|setText|setVisible|isVisible|onEvent|chartElement|renderNetLabel)\(\s*'([\w-]+)'\s*[,)]/g;
  for (const { file, text } of sources) {
    for (const m of text.matchAll(named)) {
      assert.ok(documentIds.has(m[1]) || madeByScripts.has(m[1]), `${file} names #${m[1]}, which no markup has`);
    }
  }
});
