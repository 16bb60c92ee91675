'use strict';
// One rate, one text: a speed reads the same on the running tiles and activity line, the celebration,
// the results tiles, the verdict sentence, the CDN line, Local logs and the setup screen's last test.
const test = require('node:test');
const assert = require('node:assert/strict');
const { capturePage, startRunning, capEvent, status } = require('./capture_helpers');

// [rate in Mbps, its text]: two decimals under 0.1, one under 1, whole numbers from 1; nothing above
// zero reads 0, 0.0 or 1.
const RATES = [[0.003, '<0.01'], [0.04, '0.04'], [0.4, '0.4'], [0.6, '0.6'], [0.96, '1.0'], [18.4, '18']];

const value = (page, id) => page.$(id).textContent;

test('every screen gives a rate the same text', async () => {
  for (const [mbps, shown] of RATES) {
    const where = String(mbps);
    const page = await capturePage();
    await startRunning(page);
    await capEvent(page, { event: 'info', capture_id: 'cap-r' });
    await capEvent(page, { event: 'throughput_result', direction: 'download', mbps, ts: '2025-01-15T12:00:01.000Z' });
    await capEvent(page, { event: 'throughput_result', direction: 'upload', mbps, ts: '2025-01-15T12:00:02.000Z' });
    await capEvent(page, { event: 'cdn_throughput_result', target: 'netflix_oca', mbps, ts: '2025-01-15T12:00:03.000Z' });
    await capEvent(page, { event: 'youtube_segment_result', throughput_mbps: mbps, ts: '2025-01-15T12:00:04.000Z' });
    await status(page, { throughput_down_mbps: mbps, throughput_up_mbps: mbps });
    const running = ['stat-dl', 'stat-ul', 'stat-netflix', 'stat-youtube'].map((id) => value(page, id));
    assert.deepEqual(running, Array(4).fill(shown + ' Mbps'), 'running tiles ' + where);
    await capEvent(page, { event: 'round_summary', round_num: 1, total_rounds: 1, probes: ['cf_speed', 'netflix_oca', 'youtube_segment'] });
    await page.tick(250);
    assert.equal(page.document.querySelector('#activity-line .activity-text').textContent,
      `Round 1/1: ${shown}/${shown} Mbps · NFLX ${shown} · YT ${shown} Mbps`, 'activity ' + where);

    await capEvent(page, { event: 'complete', samples: 0, duration_sec: 30 });
    assert.equal(page.g.currentScreen, 'celebration');
    await page.tick(3000);
    const celeb = Object.fromEntries([...page.document.querySelectorAll('#celeb-stats .celeb-stat-row')].map((row) =>
      [row.querySelector('.celeb-stat-label').textContent, row.querySelector('.celeb-stat-value').textContent]));
    assert.deepEqual([celeb.Download, celeb.Upload, celeb.Netflix, celeb.YouTube], Array(4).fill(shown), 'celebration ' + where);

    page.g.showScreen('results');
    const tiles = [...page.document.querySelectorAll('#results-stats .stat-card, #results-video-cards .stat-card')]
      .map((c) => [c.querySelector('.stat-label').textContent, c.querySelector('.stat-value').textContent]);
    const rates = tiles.filter(([label]) => /^(Download|Upload|Netflix|YouTube)/.test(label)).map(([, v]) => v);
    assert.deepEqual(rates, Array(4).fill(shown + ' Mbps'), 'results tiles ' + where);
    assert.match(value(page, 'results-quality'), new RegExp(`download speed was ${shown.replace('.', '\\.')} Mbps$`),
      'verdict ' + where);
    assert.equal(page.$('section-cdn').querySelector('strong').textContent, shown + ' Mbps', 'CDN line ' + where);

    const row = page.g.historyRowElement({ file: 'f.csv', dl_p50: mbps, ul_p50: mbps });
    assert.deepEqual([...row.children].slice(-2).map((td) => td.textContent), [shown, shown], 'Local logs ' + where);
    assert.equal(page.g.lastTestLine({ saved_at_ms: Date.now(), dl_p50: mbps, ul_p50: mbps }, Date.now()).compact,
      `just now · ${shown}↓ / ${shown}↑ Mbps`, 'last test ' + where);
    page.close();
  }
});
