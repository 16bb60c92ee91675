'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./harness');

const libraryScripts = (page) => [...page.document.querySelectorAll('script')]
  .filter((s) => s.getAttribute('src') === '/js/vendor/plotly.min.js');

test('the charting library is fetched with the first chart, once, and the waiting draws follow', async () => {
  const page = await loadPage({ plotly: false, answers: { run_bootstrap: null } });
  await page.tick(5000);
  assert.equal(libraryScripts(page).length, 0, 'not while the page starts');

  page.g.showScreen('running');
  page.g.initChart();
  page.g.plotDraw('newPlot', 'results-signal', [{ y: [1] }], {});
  page.g.clearPlot('results-signal');
  page.g.plotDraw('newPlot', 'results-latency', [{ y: [2] }], {});
  assert.equal(libraryScripts(page).length, 1);
  assert.equal(page.$('chart').textContent, '');

  // The library arrives: only the draws still wanted are made.
  const drawn = [];
  page.window.Plotly = {
    newPlot: (el) => { drawn.push(el.id); return Promise.resolve(); },
    react: (el) => { drawn.push(el.id); return Promise.resolve(); },
    purge() {},
  };
  libraryScripts(page)[0].dispatchEvent(new page.window.Event('load'));
  assert.deepEqual(drawn.sort(), ['chart', 'results-latency']);
  page.g.plotDraw('react', 'chart', [], {});
  assert.equal(libraryScripts(page).length, 1);
  page.close();
});

test('a library that fails to load leaves the charts empty and the page working', async () => {
  const page = await loadPage({ plotly: false, start: false });
  assert.equal(page.g.plotDraw('newPlot', 'results-latency', [], {}), false);
  libraryScripts(page)[0].dispatchEvent(new page.window.Event('error'));
  assert.equal(page.g.plotDraw('newPlot', 'results-latency', [], {}), false);
  assert.equal(libraryScripts(page).length, 1, 'no retry loop');
  assert.deepEqual(page.errors, []);
  page.close();
});

const fs = require('fs');
const path = require('path');

const PLOTLY_TEXT = fs.readFileSync(path.join(__dirname, '..', '..', 'node_modules', 'plotly.js-dist-min', 'plotly.min.js'),
  'utf8');

// A page whose fetch serves `text` for the library, and whose performance clock moves 1 ms a call, so
// that the library's modules run in slices.
async function fetchingPage(text) {
  const page = await loadPage({ plotly: false, start: false, answers: { run_bootstrap: null } });
  const fetched = [];
  // jsdom has none; the library's map traces make a worker from a blob at load, as in the harness.
  page.window.URL.createObjectURL = () => 'blob:airgauge-test';
  // The page's data files are not served here.
  page.window.fetch = (url) => {
    if (url !== '/js/vendor/plotly.min.js') return Promise.reject(new Error('not served'));
    fetched.push(url);
    return Promise.resolve({ ok: true, status: 200, text: () => Promise.resolve(text) });
  };
  let now = 0;
  Object.defineProperty(page.window.performance, 'now', { value: () => (now += 1), configurable: true });
  await page.start();
  return { page, fetched };
}

test('the library loads in idle time after the setup screen settles, its modules a slice at a time', async () => {
  const { page, fetched } = await fetchingPage(PLOTLY_TEXT);
  assert.equal(page.g.currentScreen, 'setup');
  await page.tick(5999);
  assert.deepEqual(fetched, [], 'not while the setup screen starts, nor right after');
  page.g.showScreen('running');
  page.g.initChart();
  let slices = 1;
  const setTimer = page.window.setTimeout;
  page.window.setTimeout = (fn, ms, ...args) => {
    if (ms === 0) slices++;
    return setTimer(fn, ms, ...args);
  };
  await page.tick(1);
  assert.deepEqual(fetched, ['/js/vendor/plotly.min.js']);
  for (let i = 0; i < 100 && !page.window.Plotly; i++) await page.tick(1);
  assert.equal(typeof page.window.Plotly.react, 'function');
  assert.ok(slices > 10, 'run in slices: ' + slices);
  await page.flush();
  assert.ok(page.$('chart').querySelector('.main-svg'), 'the waiting draw was made by the library');
  assert.equal(libraryScripts(page).length, 0, 'no second load');
  assert.deepEqual(page.errors, []);
  page.close();
});

test('a library of another shape, or a failed fetch, is loaded whole by a script element', async () => {
  for (const text of ['window.Plotly = {};', null]) {
    const { page, fetched } = await fetchingPage(text);
    if (text === null) page.window.fetch = (url) => { fetched.push(url); return Promise.reject(new Error('down')); };
    fetched.length = 0;
    page.g.plotDraw('newPlot', 'results-latency', [], {});
    await page.flush();
    assert.equal(fetched.length, 1);
    assert.equal(libraryScripts(page).length, 1, String(text));
    page.close();
  }
});
