'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { celebrationPage, celebCapture, enterCelebration } = require('./celebration_helpers');

let page;
let g;
test.before(async () => {
  page = await celebrationPage();
  g = page.g;
});
test.after(() => page.close());

const opacity = (id) => page.$(id).style.opacity;
const rowOpacities = () => Array.from(page.$('celeb-stats').children).map((r) => r.style.opacity);
const rows = () => Array.from(page.$('celeb-stats').children).map((r) => [
  r.querySelector('.celeb-stat-label').textContent,
  r.querySelector('.celeb-stat-value').textContent,
  r.querySelector('.celeb-stat-unit') ? r.querySelector('.celeb-stat-unit').textContent : null,
]);

async function leave() {
  g.showScreen('setup');
  await page.tick(10000);
}

test('without a capture id: rows, count-up, verdict, closing line, hint and the advance at T4 + 3800', async () => {
  celebCapture(page, { latency: 30, dl: [50], ul: [10] });
  await enterCelebration(page);
  assert.deepEqual(rowOpacities(), ['0', '0', '0', '0']);
  await page.tick(80);
  assert.deepEqual(rowOpacities(), ['1', '0', '0', '0']);
  await page.tick(300);
  assert.deepEqual(rowOpacities(), ['1', '1', '1', '1']);
  assert.equal(rows()[2][1], '---', 'numbers wait for the count-up at 480');
  await page.tick(100 + 800 + 16);
  assert.equal(rows()[2][1], '30');
  await page.tick(1880 - 1296 - 1);
  assert.equal(page.$('celeb-divider').style.width, '0px');
  await page.tick(1);
  assert.equal(page.$('celeb-divider').style.width, '180px');
  await page.tick(499);
  assert.equal(opacity('celeb-verdict'), '0');
  await page.tick(1);
  assert.equal(opacity('celeb-verdict'), '1');
  assert.equal(page.$('celeb-verdict').textContent, 'Good');
  await page.tick(299);
  assert.equal(opacity('celeb-message'), '0');
  await page.tick(1);
  assert.equal(opacity('celeb-message'), '1', 'closing line at the final beat, 2680');
  await page.tick(799);
  assert.equal(opacity('celeb-skip'), '0');
  await page.tick(1);
  assert.equal(opacity('celeb-skip'), '1', 'hint at 3480');
  await page.tick(2999);
  assert.equal(g.currentScreen, 'celebration');
  await page.tick(1);
  assert.equal(g.currentScreen, 'results', 'advance at 6480');
  assert.equal(page.$('celeb-rating').hidden, true);
  assert.equal(page.bridge.callsOf('submit_rating').length, 0);
});

test('with a capture id the rating cards take the final beat and nothing advances by itself', async () => {
  celebCapture(page, { latency: 30, id: 'ag-1' });
  await enterCelebration(page);
  await page.tick(2679);
  assert.equal(page.$('celeb-rating').hidden, true);
  await page.tick(1);
  assert.equal(page.$('celeb-rating').hidden, false);
  assert.equal(page.$('celeb-rating-card1').hidden, false);
  assert.equal(page.$('celeb-rating-card2').hidden, true);
  await page.tick(3800 + 800);
  assert.equal(g.currentScreen, 'celebration');
  assert.equal(opacity('celeb-message'), '0');
  assert.equal(opacity('celeb-skip'), '0');
  await leave();
});

test('screen clicks: advance without a rating, reveal early with one, nothing while the cards show', async () => {
  celebCapture(page, { latency: 30 });
  await enterCelebration(page);
  await page.tick(600);
  page.click('screen-celebration');
  assert.equal(g.currentScreen, 'results', 'a click during the counting');
  await page.tick(10000);
  assert.equal(g.currentScreen, 'results', 'the leftover timeline does nothing');

  celebCapture(page, { latency: 30, id: 'ag-2' });
  await enterCelebration(page);
  await page.tick(1000);
  page.click('screen-celebration');
  assert.equal(page.$('celeb-rating').hidden, false, 'revealed at once');
  page.click('screen-celebration');
  assert.equal(g.currentScreen, 'celebration', 'a background click while the cards show');
  // The scheduled reveal at 2680 adds nothing: the fallback still counts from the click.
  await page.tick(60000 - 1);
  assert.equal(page.bridge.callsOf('submit_rating').length, 0);
  await page.tick(1);
  assert.equal(page.bridge.callsOf('submit_rating').length, 1);
  assert.equal(g.currentScreen, 'results');
});

test('rows, units and the count-up end values', async () => {
  const cases = [
    // [name, capture, rows after the count-up]
    ['single samples, 8.4 ms and no loss', { latency: 8.4, dl: [45.4], ul: [9.96] },
      [['Download', '45', 'Mbps'], ['Upload', '10', 'Mbps'], ['Latency', '8.4', 'ms (P50)'], ['Loss', '0.0', '%']]],
    ['several samples and a failed upload', {
      latency: 45, dl: [20, 40], state: { lastUploadError: 'refused' },
    }, [['Download', '30', 'Mbps (Sustained)'], ['Upload', 'Failed', ''], ['Latency', '45', 'ms (P50)'], ['Loss', '0.0', '%']]],
    ['nothing measured', { latency: null }, [['Download', '---', ''], ['Upload', '---', ''], ['Latency', '---', ''], ['Loss', '---', '']]],
    ['video results', {
      latency: 20, dl: [5],
      state: {
        cdnThroughputResults: [{ target: 'netflix_oca', mbps: 6 }],
        youtubeAbrResolution: '3840x2160',
        shortsBitrateKbps: 2400,
        shortsResolution: '1080p@30',
      },
    }, [['Download', '5', 'Mbps'], ['Upload', '---', ''], ['Latency', '20', 'ms (P50)'], ['Loss', '0.0', '%'],
      ['Netflix', '6', 'Mbps · Up to 1080p'], ['YouTube', '4K', null], ['Shorts', '2', 'Mbps (1080p)']]],
    ['four-connection Netflix, segment YouTube, Shorts resolution only', {
      latency: 20,
      state: {
        cdnThroughputResults: [{ target: 'netflix_oca_x4', mbps: 22 }],
        youtubeSegmentResults: [{ throughput_mbps: 2 }],
        shortsResolution: '720p@30',
      },
    }, [['Download', '---', ''], ['Upload', '---', ''], ['Latency', '20', 'ms (P50)'], ['Loss', '0.0', '%'],
      ['Netflix', '22', 'Mbps (4 connections)'], ['YouTube', '2', 'Mbps (~1080p)'], ['Shorts', '720p', null]]],
    ['a Shorts test that only failed', { latency: 20, state: { shortsError: 'blocked' } },
      [['Download', '---', ''], ['Upload', '---', ''], ['Latency', '20', 'ms (P50)'], ['Loss', '0.0', '%']]],
  ];
  for (const [name, capture, expected] of cases) {
    celebCapture(page, capture);
    await enterCelebration(page);
    const n = expected.length;
    const t1 = 80 + 100 * n;
    const before = rows();
    await page.tick(t1 + 400);
    const during = rows();
    await page.tick(400 + 16);
    assert.deepEqual(rows(), expected, name);
    for (let i = 0; i < n; i++) {
      const placeholder = expected[i][1] === 'Failed' || (expected[i][1] === '---' && expected[i][2] === '');
      const textRow = expected[i][2] === null;
      if (placeholder || textRow) {
        assert.equal(before[i][1], expected[i][1], name + ': ' + expected[i][0] + ' before');
        assert.equal(during[i][1], expected[i][1], name + ': ' + expected[i][0] + ' during');
      } else {
        assert.equal(before[i][1], '---', name + ': ' + expected[i][0] + ' before');
      }
    }
    await leave();
  }
  // Half-way through, a count is a fraction of its final value.
  celebCapture(page, { latency: 200 });
  await enterCelebration(page);
  await page.tick(480 + 200);
  const shown = Number(rows()[2][1]);
  assert.ok(shown > 0 && shown < 200, String(shown));
  await leave();
});

test('verdict, burst and confetti by tier', async () => {
  const cases = [
    // [capture, verdict word, font size, colour, confetti pieces]
    [{ latency: 5, dl: [300], ul: [150] }, 'Superior', '', 'rgb(50, 136, 189)', 55],
    [{ latency: 30, dl: [300], ul: [150] }, 'Excellent', '', 'rgb(50, 136, 189)', 38],
    [{ latency: 60 }, 'Good', '', 'rgb(44, 160, 44)', 22],
    [{ latency: 150 }, 'Fair', '', 'rgb(212, 168, 0)', 0],
    [{ latency: 600 }, 'Good (GEO)', '', 'rgb(44, 160, 44)', 22],
    [{ latency: null }, 'Not enough data to rate', '20px', 'rgb(148, 163, 184)', 0],
  ];
  for (const [capture, word, size, color, pieces] of cases) {
    celebCapture(page, capture);
    page.confettiFrames.length = 0;
    await enterCelebration(page);
    assert.equal(page.$('celeb-verdict').style.transform, 'scale(0.3)');
    await page.tick(80 + 400 + 1400 + 400 + 100);
    const verdict = page.$('celeb-verdict');
    assert.equal(verdict.textContent, word);
    assert.equal(verdict.style.fontSize, size, word);
    assert.equal(verdict.style.color, color, word);
    assert.equal(verdict.style.transform, 'scale(1)');
    const firstFrame = page.confettiFrames.length ? page.confettiFrames[0] : [];
    assert.equal(firstFrame.length, pieces, word + ' confetti');
    assert.equal(page.$('celeb-ring').style.transform, pieces ? 'scale(4)' : 'scale(0.1)', word + ' burst');
    if (pieces) {
      await page.tick(1500);
      assert.equal(page.shapes().length, 0, 'every piece has faded by its longest duration');
    }
    await leave();
  }
});

test('the closing line: empathy for impaired or broken, appreciation by duration, a fallback line', async () => {
  const empathy = g.EMPATHY_MESSAGES;
  assert.equal(empathy.length, 5);
  const cases = [
    // [capture, messages, expected (a text, or 'empathy')]
    [{ latency: 30, complete: { samples: 1, duration_sec: 300 } }, [['short_run', 'S'], ['long_run', 'L']], 'S'],
    [{ latency: 30, complete: { samples: 1, duration_sec: 301 } }, [['short_run', 'S'], ['long_run', 'L']], 'L'],
    [{ latency: 30, complete: { samples: 1, duration_sec: 400, paused_sec: 100 } }, [['short_run', 'S'], ['long_run', 'L']], 'S'],
    [{ latency: 30, complete: null, state: { lastStatus: { elapsed_sec: 900 } } }, [['short_run', 'S'], ['long_run', 'L']], 'L'],
    [{ latency: 30 }, [['german', 'Danke']], 'Danke'],
    [{ latency: 150 }, [['other', 'X']], 'Thanks for testing with us.'],
    [{ latency: null }, [], 'Thanks for testing with us.'],
    [{ latency: 300 }, [['general', 'G']], 'empathy'],
    [{ latency: 30, lost: 20 }, [['general', 'G']], 'empathy'],
  ];
  for (const [capture, messages, expected] of cases) {
    celebCapture(page, capture);
    page.set('triviaAppreciations', messages.map(([category, message]) => ({ category, message })));
    await enterCelebration(page);
    const line = page.$('celeb-message').textContent;
    if (expected === 'empathy') assert.ok(empathy.includes(line), line);
    else assert.equal(line, expected, JSON.stringify(capture));
    await leave();
  }
});

test('outside text in the rows stays text', async () => {
  celebCapture(page, { latency: 30, state: { youtubeAbrResolution: '<b>odd</b>', shortsResolution: '<i>x</i>@1' } });
  await enterCelebration(page);
  assert.equal(page.$('celeb-stats').querySelector('b, i'), null);
  assert.deepEqual(rows().slice(4).map((r) => r[1]), ['<b>odd</b>', '<i>x</i>']);
  await leave();
});
