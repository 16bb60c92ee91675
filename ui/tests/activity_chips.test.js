'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { capturePage, startRunning, capEvent, iso } = require('./capture_helpers');

const activityText = (page) => page.$('activity-line').querySelector('.activity-text');

function chipLabels(page, id) {
  return [...page.$(id).querySelectorAll('.note-chip')].map((b) => b.textContent);
}
function venueChip(page, label) {
  return [...page.$('note-chips-venue').querySelectorAll('.note-chip')].find((b) => b.textContent.includes(label));
}
function sentNotes(page) {
  return page.bridge.callsOf('send_note').map((c) => c.args.text);
}

test.describe('activity line', () => {
  test('probe ticks show at the ticker pace in the measurement style; a flash shows at once and then gives way', async () => {
    const page = await capturePage();
    await startRunning(page);
    await page.bridge.emit('probe-batch', [
      { type: 'ping', target: '1.1.1.1', ts: iso(page.clock.now()), rtt_ms: 21.6 },
      { type: 'udp', target: '8.8.8.8:53', ts: iso(page.clock.now()), loss: true },
    ]);
    assert.equal(activityText(page).textContent, '', 'the batch itself does not redraw the line');
    await page.tick(2000);
    assert.equal(activityText(page).textContent, 'udp 8.8.8.8 … loss');
    assert.equal(activityText(page).style.color, 'rgb(100, 116, 139)');
    assert.equal(activityText(page).style.fontWeight, '400');

    await capEvent(page, { event: 'traceroute_result', target: '<img src=x>', hop_count: 9, hops: [] });
    assert.equal(page.$('activity-line').style.opacity, '0');
    await page.tick(200);
    assert.equal(activityText(page).textContent, 'Traceroute: 9 hops to <img src=x>');
    assert.equal(activityText(page).querySelector('img'), null);
    assert.equal(activityText(page).style.fontWeight, '600');
    assert.equal(page.$('activity-line').style.opacity, '1');
    await page.tick(3000);
    assert.equal(activityText(page).textContent, 'Traceroute: 9 hops to <img src=x>');
    await page.tick(3000);
    assert.equal(activityText(page).textContent, 'udp 8.8.8.8 … loss');
    page.close();
  });

  test('a probe tick names an address without its port and a URL by its host', async () => {
    // [target, the tick]
    const cases = [
      ['http://127.0.0.1:8080/generate_204', 'http 127.0.0.1 … 56ms'],
      ['https://example.com/x', 'http example.com … 56ms'],
      ['8.8.8.8:53', 'http 8.8.8.8 … 56ms'],
      ['gw', 'http gw … 56ms'],
      [undefined, 'http  … 56ms'],
    ];
    const page = await capturePage();
    await startRunning(page);
    for (const [target, tick] of cases) {
      await page.bridge.emit('probe-batch', [{ type: 'http', target, ts: iso(page.clock.now()), rtt_ms: 55.6 }]);
      assert.equal(page.g.capture.latestProbeTick, tick, String(target));
    }
    page.close();
  });

  test('a test phase holds the line for 120 s at most; the same text twice causes no fade', async () => {
    const page = await capturePage();
    await startRunning(page);
    await page.bridge.emit('probe-batch', [{ type: 'ping', target: 'gw', ts: iso(page.clock.now()), rtt_ms: 3 }]);
    await capEvent(page, { event: 'throughput_status', phase: 'testing', direction: 'download', probe_type: 'netflix_oca', round_num: 2, total_rounds: 4 });
    await page.tick(300);
    assert.equal(activityText(page).textContent, 'Round 2/4: Netflix · 1 conn…');
    page.$('activity-line').style.opacity = '1';
    page.g.updateActivityLine();
    assert.equal(page.$('activity-line').style.opacity, '1');
    await page.tick(119000);
    assert.equal(activityText(page).textContent, 'Round 2/4: Netflix · 1 conn…');
    await page.tick(3000);
    assert.equal(activityText(page).textContent, 'ping gw … 3ms');
    page.close();
  });

  test('the speed-test flash after an idle phase, the round summary, and no redraw off the running screen', async () => {
    const page = await capturePage();
    await startRunning(page);
    await capEvent(page, { event: 'status', throughput_down_mbps: 48.6, throughput_up_mbps: 0.42 });
    await capEvent(page, { event: 'throughput_status', phase: 'idle', probe_type: 'cf_speed' });
    await page.tick(300);
    assert.equal(activityText(page).textContent, 'Speed test: 49/0.4 Mbps');
    await capEvent(page, { event: 'youtube_segment_result', throughput_mbps: 6.2, recommended_quality: 'hd1080' });
    await capEvent(page, { event: 'round_summary', round_num: 1, total_rounds: 3, probes: ['cf_speed', 'youtube_segment', 'quic'] });
    await page.tick(300);
    assert.equal(activityText(page).textContent, 'Round 1/3: 49/0.4 Mbps · YT 6 Mbps (1080p)');
    page.g.showScreen('finishing');
    page.g.capture.latestProbeTick = 'ping x … 1ms';
    await page.tick(8000);
    assert.equal(activityText(page).textContent, 'Round 1/3: 49/0.4 Mbps · YT 6 Mbps (1080p)');
    page.close();
  });
});

test.describe('note and venue chips', () => {
  test('ground chips, and the flight chips once the info event makes it a flight', async () => {
    const page = await capturePage({ files: { 'data/airline_wifi_lookup.json': { airlines: { d: { ssid_patterns: ['DeltaWiFi'] } } } } });
    await startRunning(page, { location: 'Gate B' });
    assert.deepEqual(chipLabels(page, 'note-chips-buttons'), ['Broken', 'Slow', 'Fast']);
    assert.equal(page.$('note-chips-venue').hidden, false);
    assert.equal(chipLabels(page, 'note-chips-venue').length, 8);
    await capEvent(page, { event: 'info', capture_id: 'c1', ssid: 'deltawifi' });
    assert.deepEqual(chipLabels(page, 'note-chips-buttons'),
      ['Taxi', 'Takeoff', 'Cruise', 'Descent', 'Gate', 'Broken', 'Slow', 'Fast']);
    assert.equal(page.$('note-chips-venue').hidden, true);
    page.click(page.$('note-chips-buttons').querySelectorAll('.note-chip')[1]);
    assert.deepEqual(sentNotes(page), ['Takeoff']);
    assert.equal(page.$('note-chips-log').hidden, true, 'a tap lists nothing');
    page.close();
  });

  test('a venue chip lights only on the tool\'s echo, then folds; tapping the folded chip reopens the row', async () => {
    const page = await capturePage();
    await startRunning(page);
    page.click(venueChip(page, 'Café'));
    assert.deepEqual(sentNotes(page), ['venue=cafe']);
    assert.equal(page.$('note-chips-venue').querySelector('.note-chip-lit'), null);
    await capEvent(page, { event: 'note', text: 'venue=cafe', ts: iso(page.clock.now()) });
    assert.ok(venueChip(page, 'Café').classList.contains('note-chip-lit'));
    await page.tick(250);
    const folded = page.$('note-chips-venue').querySelectorAll('.note-chip');
    assert.equal(folded.length, 1);
    assert.equal(folded[0].title, 'Change the place');
    assert.deepEqual([...folded[0].querySelectorAll('img')].map((i) => i.getAttribute('src')),
      ['assets/emoji/2705.svg', 'assets/emoji/2615.svg']);
    page.click(folded[0]);
    assert.equal(chipLabels(page, 'note-chips-venue').length, 8);
    page.click(venueChip(page, 'Café'));
    await page.tick(250);
    assert.equal(page.$('note-chips-venue').querySelectorAll('.note-chip').length, 1);
    assert.deepEqual(sentNotes(page), ['venue=cafe'], 'the declared chip sends nothing');
    assert.equal(page.$('note-chips-log').hidden, true, 'venue notes are not listed');
    page.close();
  });

  test('which notes count as venue picks', async () => {
    const page = await capturePage();
    await startRunning(page);
    const cases = [[' venue=hotel ', 'hotel'], ['venue=Hotel', null], ['venue=pub', null], ['venue=other', 'other'], [undefined, null]];
    for (const [text, venue] of cases) assert.equal(page.g.venueValueFromNote(text), venue, String(text));
    await capEvent(page, { event: 'note', text: 'venue=other' });
    assert.equal(page.g.capture.declaredVenue, 'other');
    assert.equal(page.$('note-chips-venue').querySelector('.note-chip-lit'), null);
    await capEvent(page, { event: 'note', text: 'venue=hotel' });
    await page.tick(300);
    assert.equal(page.$('note-chips-venue').querySelectorAll('.note-chip').length, 8, 'a pick made elsewhere does not fold');
    page.close();
  });

  test('the strip lists the newest six notes, newest first, in local time and as plain text', async () => {
    const page = await capturePage();
    await startRunning(page);
    const base = new Date(2025, 0, 15, 9, 5, 3).getTime();
    for (let i = 0; i < 7; i++) {
      await capEvent(page, { event: 'note', text: i === 6 ? '<b>loud</b>' : 'n' + i, ts: iso(base + i * 1000) });
    }
    const items = [...page.$('note-chips-log').querySelectorAll('.note-log-item')].map((e) => e.textContent);
    assert.equal(items.length, 6);
    assert.equal(items[0], '09:05:09  <b>loud</b>');
    assert.equal(items[5], '09:05:04  n1');
    assert.equal(page.$('note-chips-log').querySelector('b'), null);
    page.close();
  });
});

test('the trivia line: light bulb first, a new line every 25 s, icons cycling', async () => {
  const page = await capturePage();
  await startRunning(page);
  const icon = () => {
    const img = page.$('trivia-icon').querySelector('img.emoji');
    assert.equal(img.getAttribute('src'), 'assets/emoji/' + img.alt.codePointAt(0).toString(16) + '.svg');
    return img.alt;
  };
  const icons = [icon()];
  assert.equal(page.$('trivia-line').style.opacity, '1');
  await page.tick(25000);
  assert.equal(page.$('trivia-line').style.opacity, '0');
  assert.equal(icon(), icons[0], 'the text changes after the fade');
  await page.tick(300);
  icons.push(icon());
  for (let i = 0; i < 5; i++) {
    await page.tick(25000);
    icons.push(icon());
  }
  assert.deepEqual(icons, ['\u{1F4A1}', '\u{1F50D}', '\u{1F4AC}', '\u2728', '\u2753', '\u{1F9ED}', '\u{1F4A1}']);
  assert.equal(page.$('trivia-text').textContent, 'Measuring your connection...');
  await capEvent(page, { event: 'complete', samples: 1 });
  assert.equal(page.g.triviaContent, null);
  assert.equal(page.$('trivia-line').style.opacity, '0');
  page.close();
});

// The strip, the trivia line and the chips come in the frames after the running screen is shown: a
// capture gone by then must not start them, and the next capture must get one rotation, not two.
test('a capture stopped before the running screen\'s next frames starts no strip, trivia or chips', async () => {
  const page = await capturePage();
  page.$('input-location').value = 'Gate 9';
  page.click('start-btn');
  await page.tick(1);
  assert.equal(page.g.currentScreen, 'running');
  page.click('stop-btn');
  await page.tick(100);
  assert.equal(page.g.honeycombState, null);
  assert.equal(page.g.triviaContent, null);
  assert.equal(page.$('trivia-text').textContent, '');
  assert.deepEqual(chipLabels(page, 'note-chips-buttons'), []);
  await capEvent(page, { event: 'complete', samples: 1 });
  page.close();
});

// The next capture's chips are drawn a few frames after its running screen shows: in the frames
// between, the last capture's notes and its lit place would stand beside "Starting capture...".
test('a second capture\'s running screen shows none of the first one\'s notes or place, from its first frame', async () => {
  const page = await capturePage();
  await startRunning(page, { location: 'Gate 9' });
  page.click(venueChip(page, 'Café'));
  await capEvent(page, { event: 'note', text: 'venue=cafe', ts: iso(page.clock.now()) });
  await capEvent(page, { event: 'note', text: 'slow at the gate', ts: iso(page.clock.now()) });
  await page.tick(300);
  assert.equal(page.$('note-chips-log').hidden, false);
  assert.ok(page.$('note-chips-venue').querySelector('.note-chip-lit'), 'the first capture shows its place');
  await capEvent(page, { event: 'complete', samples: 1 });

  page.g.showScreen('setup');
  page.$('input-location').value = 'Gate 10';
  page.click('start-btn');
  await page.tick(1);
  assert.equal(page.g.currentScreen, 'running');
  assert.equal(page.$('note-chips-log').hidden, true);
  for (const id of ['note-chips-log', 'note-chips-venue', 'note-chips-buttons']) {
    assert.equal(page.$(id).textContent, '', id + ' right after Start');
  }
  await page.tick(60);
  assert.equal(chipLabels(page, 'note-chips-venue').length, 8);
  assert.equal(page.$('note-chips-venue').querySelector('.note-chip-lit'), null);
  assert.equal(page.$('note-chips-log').hidden, true);
  await capEvent(page, { event: 'complete', samples: 1 });
  page.close();
});
