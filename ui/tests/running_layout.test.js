'use strict';
// Start shows the running screen: asking an element of it for its size in the first frames forces a
// layout of the whole screen, and resizing the strip's canvas repaints it. The live chart takes the
// width a layout last reported, the strip its size at its first cell.
const test = require('node:test');
const assert = require('node:assert/strict');
const { capturePage, startRunning, status } = require('./capture_helpers');

// Records every read of an element's box and every resize of the strip's canvas; widths by element id.
function watchLayout(page, widths) {
  const seen = { reads: [], resizes: [] };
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
  const canvas = page.$('honeycomb');
  for (const prop of ['width', 'height']) {
    let value = canvas[prop];
    Object.defineProperty(canvas, prop, {
      configurable: true,
      get: () => value,
      set: (v) => {
        seen.resizes.push(prop + '=' + v);
        value = v;
      },
    });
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
  const seen = watchLayout(page, { chart: { value: 680 }, 'honeycomb-wrap': { value: 700 } });
  await startRunning(page);
  assert.deepEqual(seen.reads, []);
  assert.equal(chartWidth(page), '600', 'before any layout: the fallback width');

  report(page.$('chart'), 680);
  assert.equal(chartWidth(page), '680', 'redrawn once the layout tells its width');
  report(page.$('chart'), 0);
  assert.equal(chartWidth(page), '680', 'a hidden screen keeps the drawing');
  page.g.initChart();
  assert.equal(chartWidth(page), '680', 'the next chart is drawn at the width last seen');
  assert.deepEqual(seen.reads, []);
  page.close();
});

test('the strip is sized at its first cell, once, and not while its screen is shown', async () => {
  // (width at the first cell, at the second) -> the canvas's resizes and the cells after each
  const cases = [
    { name: 'laid out by the first cell', widths: [700, 700], resizes: [['width=700', 'height=50'], []], cells: [333, 333] },
    { name: 'no width yet at the first cell', widths: [0, 700], resizes: [[], ['width=700', 'height=50']], cells: [0, 333] },
  ];
  for (const c of cases) {
    const page = await capturePage();
    const width = { value: c.widths[0] };
    const seen = watchLayout(page, { 'honeycomb-wrap': width });
    const clears = page.canvas.clears;
    await startRunning(page);
    assert.deepEqual([seen.reads, seen.resizes], [[], []], c.name + ': nothing read or resized at Start');
    assert.equal(page.canvas.clears, clears + 1, c.name + ': the last capture\'s cells are cleared at Start');
    for (let i = 0; i < 2; i++) {
      width.value = c.widths[i];
      seen.resizes = [];
      await status(page, { icmp_rtt_ms: 30, icmp_loss_pct: 0 });
      await page.tick(1000);
      assert.deepEqual(seen.resizes, c.resizes[i], c.name + ': resizes at cell ' + (i + 1));
      assert.equal(page.g.honeycombState.cells.length, c.cells[i], c.name + ': cells at cell ' + (i + 1));
    }
    page.close();
  }
});
