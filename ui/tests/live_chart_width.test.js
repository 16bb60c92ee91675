'use strict';
// Start shows the running screen: asking an element of it for its size there forces a layout of the
// whole screen. The live chart takes the width a layout last reported.
const test = require('node:test');
const assert = require('node:assert/strict');
const { capturePage, startRunning, iso } = require('./capture_helpers');

// Records every read of an element's box; widths by element id.
function watchLayout(page, widths) {
  const seen = { reads: [] };
  for (const [id, width] of Object.entries(widths)) {
    const el = page.$(id);
    const read = (what) => () => {
      seen.reads.push(id + '.' + what);
      return width.value;
    };
    for (const prop of ['clientWidth', 'offsetWidth']) Object.defineProperty(el, prop, { configurable: true, get: read(prop) });
    el.getBoundingClientRect = () => {
      seen.reads.push(id + '.getBoundingClientRect');
      return { width: width.value, height: 0, left: 0, top: 0 };
    };
  }
  return seen;
}

// A ResizeObserver through which the test reports an element's width, as a layout would.
function fakeResizeObserver(page) {
  const observers = [];
  page.window.ResizeObserver = class {
    constructor(callback) {
      this.callback = callback;
      this.targets = [];
      observers.push(this);
    }
    observe(el) { this.targets.push(el); }
    disconnect() { this.targets = []; }
  };
  return (el, width) => {
    for (const o of observers) {
      if (o.targets.includes(el)) o.callback([{ target: el, contentRect: { width, height: 170 } }]);
    }
  };
}

const chartWidth = (page) => page.$('chart').querySelector('svg.live-plot').getAttribute('width');

test('Start draws the live chart at the width a layout last reported, never asking for one', async () => {
  const page = await capturePage();
  const report = fakeResizeObserver(page);
  const seen = watchLayout(page, { chart: { value: 680 } });
  await startRunning(page);
  assert.deepEqual(seen.reads, []);
  assert.equal(page.$('chart').querySelector('svg.live-plot'), null, 'before any layout: not drawn at a guess');

  await page.bridge.emit('probe-batch', [{ type: 'ping', target: 'gw', ts: iso(page.clock.now()), rtt_ms: 42 }]);
  report(page.$('chart'), 680);
  assert.equal(chartWidth(page), '680', 'drawn once the layout tells its width');
  assert.equal(page.$('chart').data[0].y.length, 1, 'with the data that came before it');
  report(page.$('chart'), 0);
  assert.equal(chartWidth(page), '680', 'a hidden screen keeps the drawing');
  page.g.initChart();
  assert.equal(chartWidth(page), '680', 'the next chart is drawn at the width last seen');
  assert.deepEqual(seen.reads, []);
  page.close();
});
