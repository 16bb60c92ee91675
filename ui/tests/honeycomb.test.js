'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./harness');
const { plain, capturePage, startRunning, status, capEvent } = require('./capture_helpers');

test.describe('geometry', () => {
  let page;
  let HS;
  test.before(async () => {
    page = await loadPage({ start: false, plotly: false });
    HS = page.get('HoneycombState');
  });
  test.after(() => page.close());

  test('cell counts per radius and the radius chosen', () => {
    assert.deepEqual([5, 6, 7, 8, 9, 10].map((r) => HS.countCells(r, 700, 50)), [480, 333, 228, 200, 132, 119]);
    assert.equal(HS.pickRadius(300, 700, 50), 6);
    assert.equal(HS.countCells(7, 980, 50), 320);
    assert.equal(HS.countCells(8, 980, 50), 280);
    assert.equal(HS.pickRadius(300, 980, 50), 7, 'a tie keeps the smaller radius');
  });

  test('layout: rows, offsets and centres', () => {
    const s = new HS();
    s.layoutCells(700, 50);
    assert.equal(s.hexRadius, 6);
    assert.equal(s.cells.length, 333);
    assert.deepEqual([...new Set(plain(s.cells).map((c) => c.cy))], [6, 15, 24, 33, 42]);
    const pitch = 6 * Math.sqrt(3);
    assert.ok(Math.abs(s.cells[0].cx - pitch / 2) < 1e-9);
    assert.ok(Math.abs(s.cells[67].cx - pitch) < 1e-9, 'the second row is shifted by half a cell');
    assert.deepEqual(plain(s.fillOrder).sort((a, b) => a - b), plain(s.cells).map((_, i) => i));
    const empty = new HS();
    empty.layoutCells(0, 50);
    assert.equal(empty.cells.length, 0);
    empty.fillNext('good', false);
    assert.equal(empty.sampleCount, 0);
  });

  test('grading and colours', () => {
    const g = page.g;
    const h = (lat, loss, extra = {}) => ({ representativeLatencyMs: lat, representativeLossPct: loss,
      isGeo: g.isGeoLatency(lat), noInternet: false, ...extra });
    assert.equal(g.honeycombQuality(h(15, 0.05), 0), 'superior');
    assert.equal(g.honeycombQuality(h(60, 2), 0), 'fair');
    assert.equal(g.honeycombQuality(h(15, 0.05, { noInternet: true }), 0), 'broken');
    assert.equal(g.honeycombQuality(h(15, 0.05), 4), 'superior');
    assert.equal(g.honeycombQuality(h(15, 0.05), 4.01), 'broken');
    assert.equal(g.honeycombQuality(h(null, null), 0), null);
    assert.equal(g.honeycombQuality(h(700, 0.05), 0), 'good', 'GEO ladder above 400 ms');
    assert.equal(g.honeycombQuality(null, 0), null);
    assert.equal(g.worstQuality('good', 'bogus', null, 'fair'), 'fair');
    assert.equal(g.honeycombColor('broken'), '#404040');
    assert.equal(g.honeycombColor('good'), g.qualityColor('good'));
  });
});

test.describe('the running strip', () => {
  async function runningStrip(width = 700) {
    const page = await capturePage({ width });
    await startRunning(page);
    return page;
  }

  test('one cell per second in the worst tier queued within it', async () => {
    const page = await runningStrip();
    await status(page, { icmp_rtt_ms: 60, icmp_loss_pct: 0.05 });
    await status(page, { icmp_rtt_ms: 300, icmp_loss_pct: 0.05 });
    await page.tick(1000);
    const s = page.g.honeycombState;
    assert.equal(s.sampleCount, 1);
    assert.deepEqual(plain(s.cells).filter((c) => c.quality).map((c) => c.quality), ['impaired']);
    assert.deepEqual(page.canvas.ops.map((o) => o.color), ['#d62728']);
    assert.equal(page.$('honeycomb-label').textContent, '1 sample');
    page.close();
  });

  test('no_internet paints dark grey; a headline older than 4 s turns broken; no figures paint nothing', async () => {
    const page = await runningStrip();
    await status(page, { no_internet: true, icmp_rtt_ms: 10 });
    await page.tick(1000);
    assert.deepEqual(page.canvas.ops.map((o) => o.color), ['#404040']);

    const quiet = await runningStrip();
    await status(quiet, { icmp_rtt_ms: 10, icmp_loss_pct: 0 });
    await quiet.tick(4000);
    const cells = () => plain(quiet.g.honeycombState.cells).filter((c) => c.quality).map((c) => c.quality);
    assert.deepEqual(cells(), ['superior', 'superior', 'superior', 'superior']);
    await quiet.tick(2000);
    assert.deepEqual(cells().filter((q) => q === 'broken').length, 2);

    const blank = await runningStrip();
    for (let i = 0; i < 5; i++) {
      await status(blank, {});
      await blank.tick(1000);
    }
    assert.equal(blank.g.honeycombState.sampleCount, 0);
    page.close();
    quiet.close();
    blank.close();
  });

  test('asleep no cell appears; after the wake the old headline is dropped', async () => {
    const page = await runningStrip();
    await status(page, { icmp_rtt_ms: 10, icmp_loss_pct: 0 });
    await page.tick(1000);
    await capEvent(page, { event: 'capture_paused' });
    await page.tick(10000);
    assert.equal(page.g.honeycombState.sampleCount, 1);
    await capEvent(page, { event: 'system_sleep', decision: 'resume', paused_sec: 600 });
    await page.tick(10000);
    assert.equal(page.g.honeycombState.sampleCount, 1, 'the wake itself is not painted broken');
    page.close();
  });

  test('a download result outlines the next cell; the 334th sample fades the first generation', async () => {
    const page = await runningStrip();
    await capEvent(page, { event: 'throughput_result', direction: 'download', mbps: 80 });
    await page.tick(1000);
    assert.equal(page.g.honeycombState.sampleCount, 0, 'the mark alone paints nothing');
    for (let i = 0; i < 333; i++) {
      await status(page, { icmp_rtt_ms: 30, icmp_loss_pct: 0 });
      await page.tick(1000);
    }
    const s = page.g.honeycombState;
    assert.equal(s.cells.filter((c) => c.isSpeedTest).length, 1);
    assert.deepEqual(page.canvas.ops.filter((o) => o.op === 'stroke').map((o) => [o.color, o.width]), [['rgba(0,0,0,0.5)', 1.2]]);
    assert.equal(page.$('honeycomb-label').textContent, '333 samples');
    await status(page, { icmp_rtt_ms: 150, icmp_loss_pct: 0 });
    await page.tick(1000);
    assert.equal(page.$('honeycomb-label').textContent, '334 samples · gen 2');
    assert.equal(s.cells.filter((c) => c.faded).length, 332);
    assert.equal(s.cells.filter((c) => c.isSpeedTest).length, 0);
    const fills = page.canvas.ops.filter((o) => o.op === 'fill');
    assert.equal(fills.filter((o) => o.alpha === 0.25).length, 332);
    assert.deepEqual(fills.filter((o) => o.alpha === 1).map((o) => o.color), ['#d4a800']);
    page.close();
  });

  test('the strip stops at the end of the capture and a zero-width strip stays empty', async () => {
    const page = await runningStrip(0);
    await status(page, { icmp_rtt_ms: 30, icmp_loss_pct: 0 });
    await page.tick(2000);
    assert.equal(page.g.honeycombState.cells.length, 0);
    await page.bridge.emit('capture-ended', { error: null, stderr: [] });
    assert.equal(page.g.honeycombState, null);
    assert.equal(page.g.honeycombTimerId, null);
    page.close();
  });
});
