'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./harness');

const libraryScripts = (page) => [...page.document.querySelectorAll('script')]
  .filter((s) => s.getAttribute('src') === '/js/vendor/plotly.min.js');

test('the charting library is fetched with the first results chart, once, and the waiting draws follow', async () => {
  const page = await loadPage({ plotly: false, answers: { run_bootstrap: null } });
  await page.tick(6000);
  assert.equal(libraryScripts(page).length, 0, 'not at start-up');

  page.g.showScreen('running');
  page.g.initChart();
  page.g.updateChart();
  assert.equal(libraryScripts(page).length, 0, 'the live chart draws without it');
  assert.ok(page.$('chart').querySelector('svg.live-plot'));

  page.g.plotDraw('newPlot', 'results-signal', [{ y: [1] }], {});
  page.g.clearPlot('results-signal');
  page.g.plotDraw('newPlot', 'results-latency', [{ y: [2] }], {});
  assert.equal(libraryScripts(page).length, 1);
  assert.equal(page.$('results-latency').textContent, '');

  // The library arrives: only the draws still wanted are made.
  const drawn = [];
  page.window.Plotly = {
    newPlot: (el) => { drawn.push(el.id); return Promise.resolve(); },
    react: (el) => { drawn.push(el.id); return Promise.resolve(); },
    purge() {},
  };
  libraryScripts(page)[0].dispatchEvent(new page.window.Event('load'));
  assert.deepEqual(drawn, ['results-latency']);
  page.g.plotDraw('react', 'results-latency', [], {});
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
