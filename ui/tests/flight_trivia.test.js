'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { plain, capturePage, startRunning, capEvent } = require('./capture_helpers');

const AIRLINES = {
  $schema_version: '1.0',
  airlines: {
    delta: { iata_code: 'DL', icao_code: 'DAL', ssid_patterns: ['DeltaWiFi', 'Delta Sync'], captive_portal_domains: ['wifi.delta.com'] },
    united: { iata_code: 'UA', icao_code: 'UAL', ssid_patterns: ['United_Wi-Fi'], captive_portal_domains: [] },
    // Blank entries of a careless edit: none of them may match anything.
    sloppy: { iata_code: '', icao_code: '  ', ssid_patterns: ['', '   '], captive_portal_domains: [''] },
  },
};

function facts(pack, n) {
  return Array.from({ length: n }, (_, i) => ({ category: 'c', fact: pack + ' #' + i }));
}

function messages() {
  const rows = [];
  const counts = { general: 2, short_run: 3, long_run: 4, french: 1, german: 1, japanese: 1, other: 5 };
  for (const [category, n] of Object.entries(counts)) {
    for (let i = 0; i < n; i++) rows.push({ category, message: category + ' msg ' + i });
  }
  return rows;
}

const PACKS = ['aviation_facts', 'internet_facts', 'physics_of_flight_facts', 'physics_of_comms_facts',
  'movies_facts', 'nature_facts', 'geography_facts'];

function dataFiles(overrides = {}) {
  const files = { 'data/airline_wifi_lookup.json': AIRLINES, 'data/appreciation.json': messages() };
  for (const p of PACKS) files['data/' + p + '.json'] = facts(p, 4);
  return { ...files, ...overrides };
}

test.describe('flight verdict', () => {
  let page;
  test.before(async () => { page = await capturePage({ files: dataFiles() }); });
  test.after(() => page.close());

  const cases = [
    // [network, location, flight?]
    ['', '', false],
    ['', 'DAL 367 SAN-JFK', true],
    ['', 'Hilton SFO', false],
    ['HomeNet', 'Hilton SFO', false],
    ['deltawifi', '', true],
    ['DeltaWiFi-5G', '', false],
    ['', 'UA1234', true],
    ['', 'UA12345', false],
    ['', 'Gate 12', false],
    ['', 'SFO–LHR', true],
    ['', 'SFO / LHR', true],
    ['', 'SFOX-LHR', false],
    ['', 'pac', true],
    ['', 'Pacific Hotel', false],
    ['Gogo Inflight', '', true],
    ['', 'my in-flight test', true],
    ['', 'portal wifi.delta.com seen', true],
    ['Starbucks', 'downtown', false],
  ];
  for (const [network, location, flight] of cases) {
    test(`"${network}" at "${location}" is ${flight ? '' : 'not '}a flight`, () => {
      assert.equal(page.g.isFlight(network, location), flight);
    });
  }

  test('the shipped airline table takes each network Delta publishes for a flight', async () => {
    const shipped = JSON.parse(fs.readFileSync(path.join(__dirname, '..', 'data', 'airline_wifi_lookup.json'), 'utf8'));
    const real = await capturePage({ files: dataFiles({ 'data/airline_wifi_lookup.json': shipped }) });
    try {
      for (const network of ['DeltaWiFi', 'Delta Sync', 'delta sync']) assert.equal(real.g.isFlight(network, ''), true, network);
      assert.equal(real.g.isFlight('Delta Sync Lounge', ''), false);
    } finally {
      real.close();
    }
  });

  test('blank table entries are ignored', () => {
    assert.equal(page.g.flightSSIDs.has(''), false);
    assert.equal(page.g.flightPortals.size, 1);
    assert.deepEqual(plain(page.g.flightCodes), ['DAL', 'UAL', 'DL', 'UA']);
  });

  test('without the airline table the keywords and route pairs still decide', async () => {
    const bare = await capturePage({ files: {} });
    assert.equal(bare.g.isFlight('deltawifi', ''), false);
    assert.equal(bare.g.isFlight('', 'DAL 367'), false);
    assert.equal(bare.g.isFlight('', 'SAN-JFK'), true);
    assert.ok(bare.console.some((c) => c.text.startsWith('Failed to load engagement data:')));
    bare.close();
  });
});

test('an info event that reveals a flight restarts the trivia with the flight weights', async () => {
  const page = await capturePage({ files: dataFiles() });
  await startRunning(page, { location: 'Gate 22' });
  const ground = page.g.triviaContent;
  assert.deepEqual(plain(ground.cumWeights).map(([p]) => p),
    ['internet_facts', 'physics_of_comms_facts', 'movies_facts', 'nature_facts', 'geography_facts']);
  await capEvent(page, { event: 'info', capture_id: 'x', ssid: 'Delta Sync' });
  assert.equal(page.g.capture.isFlightCapture, true);
  assert.notEqual(page.g.triviaContent, ground);
  assert.equal(plain(page.g.triviaContent.cumWeights)[0][0], 'aviation_facts');
  assert.equal(page.g.triviaDurationSecs, 300);
  page.close();
});

test.describe('trivia content', () => {
  test('a missing pack and a malformed pack cost only themselves; the rest share the weight', async () => {
    const page = await capturePage({ files: dataFiles({
      'data/nature_facts.json': { __status: 404 },
      'data/movies_facts.json': { __text: '[{"fact": "broken' },
      'data/geography_facts.json': { facts: ['not a list'] },
    }) });
    const g = page.g;
    assert.deepEqual(Object.keys(g.triviaFactsByPack).sort(),
      ['aviation_facts', 'internet_facts', 'physics_of_comms_facts', 'physics_of_flight_facts']);
    assert.equal(g.triviaAppreciations.length, 17, 'the messages still load');
    const ground = new (page.get('TriviaContent'))(600, false);
    assert.deepEqual(plain(ground.cumWeights), [['internet_facts', 0.5], ['physics_of_comms_facts', 1]]);
    const flight = new (page.get('TriviaContent'))(600, true);
    const shares = plain(flight.cumWeights);
    assert.equal(shares.length, 4);
    assert.ok(Math.abs(shares[0][1] - 0.35 / 0.72) < 1e-9);
    assert.ok(Math.abs(shares[3][1] - 1) < 1e-9);
    page.close();
  });

  test('fact picks follow the weights', async () => {
    const page = await capturePage({ files: dataFiles({ 'data/nature_facts.json': { __status: 500 } }) });
    const content = new (page.get('TriviaContent'))(null, false);
    const counts = {};
    for (let i = 0; i < 8000; i++) {
      const pack = content.nextFact().split(' #')[0];
      counts[pack] = (counts[pack] || 0) + 1;
    }
    assert.deepEqual(Object.keys(counts).sort(), ['geography_facts', 'internet_facts', 'movies_facts', 'physics_of_comms_facts']);
    for (const n of Object.values(counts)) assert.ok(n > 1700 && n < 2300, JSON.stringify(counts));
    page.close();
  });

  test('every fifth line is a message; each message once before any repeats; short and long runs', async () => {
    const page = await capturePage({ files: dataFiles() });
    const TriviaContent = page.get('TriviaContent');
    const short = new TriviaContent(300, false);
    const lines = Array.from({ length: 40 }, () => short.next());
    const isMessage = (l) => / msg /.test(l);
    lines.forEach((l, i) => assert.equal(isMessage(l), (i + 1) % 5 === 0, 'line ' + (i + 1)));
    const msgs = lines.filter(isMessage);
    assert.equal(new Set(msgs.slice(0, 8)).size, 8, 'the short-run set holds 8 messages');
    assert.ok(msgs.every((m) => !m.startsWith('long_run') && !m.startsWith('other')));
    const long = new TriviaContent(600, false);
    assert.equal(long.shuffledAppreciations.length, 9);
    assert.ok(long.shuffledAppreciations.every((m) => !m.startsWith('short_run')));
    assert.equal(new TriviaContent(null, false).shuffledAppreciations.length, 9);
    page.close();
  });

  test('within one pass through a deck no fact repeats; with no pack every fact line is the fallback', async () => {
    const page = await capturePage({ files: dataFiles() });
    const TriviaContent = page.get('TriviaContent');
    page.g.triviaFactsByPack = { internet_facts: facts('internet_facts', 5) };
    const one = new TriviaContent(600, false);
    const pass = Array.from({ length: 5 }, () => one.nextFact());
    assert.equal(new Set(pass).size, 5);
    page.g.triviaFactsByPack = { aviation_facts: facts('aviation_facts', 3) };
    page.g.triviaAppreciations = [];
    const none = new TriviaContent(600, false);
    assert.deepEqual(Array.from({ length: 5 }, () => none.next()), Array(5).fill('Measuring your connection...'));
    page.close();
  });
});
