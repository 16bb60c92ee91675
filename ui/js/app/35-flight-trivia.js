// ---- Flight detection and trivia content ----------------------------------------------------------------
// The flight verdict only chooses trivia weights and note chips; it is never shown or sent.

const FACT_PACKS = ['aviation_facts', 'internet_facts', 'physics_of_flight_facts', 'physics_of_comms_facts',
  'movies_facts', 'nature_facts', 'geography_facts'];
const AVIATION_PROVIDER_RE = /panasonic|anuvu|gogo|\batg\b|\bean\b|jet ?connex|\bpac\b|southwestwifi/i;
const ROUTE_PAIR_RE = /\b[A-Z]{3}\s*[-–/]\s*[A-Z]{3}\b/;
const TRIVIA_FLIGHT_WEIGHTS = {
  aviation_facts: 0.35,
  physics_of_flight_facts: 0.15,
  physics_of_comms_facts: 0.12,
  internet_facts: 0.10,
  movies_facts: 0.09,
  nature_facts: 0.09,
  geography_facts: 0.10,
};
const TRIVIA_GROUND_WEIGHTS = {
  aviation_facts: 0.0,
  physics_of_flight_facts: 0.0,
  physics_of_comms_facts: 0.20,
  internet_facts: 0.20,
  movies_facts: 0.20,
  nature_facts: 0.20,
  geography_facts: 0.20,
};
const TRIVIA_WEIGHT_FLOOR = 0.0001;
const TRIVIA_FALLBACK_LINE = 'Measuring your connection...';
const TRIVIA_APPRECIATION_EVERY = 5;
const SHORT_RUN_MAX_SECS = 300;
const SHORT_RUN_CATEGORIES = ['general', 'short_run', 'french', 'german', 'japanese'];
const LONG_RUN_CATEGORIES = ['general', 'long_run', 'french', 'german', 'japanese'];

let flightSSIDs = new Set();
let flightPortals = new Set();
let flightCodes = [];
let flightCodeMatcher = null;
let triviaFactsByPack = {};
let triviaAppreciations = [];

// ---- Airline table ----

function nonBlankTexts(list) {
  return Array.isArray(list) ? list.filter((e) => typeof e === 'string' && e.trim() !== '') : [];
}

// Blank Wi-Fi names, portal entries and codes are skipped: an empty portal is a substring of every
// text and an empty code matches any number, either of which would make every capture a flight.
async function loadFlightData() {
  try {
    const resp = await fetch('data/airline_wifi_lookup.json');
    if (!resp || !resp.ok) return;
    const table = await resp.json();
    const airlines = table && typeof table.airlines === 'object' && table.airlines ? table.airlines : {};
    const codes = new Set(flightCodes);
    for (const airline of Object.values(airlines)) {
      if (!airline || typeof airline !== 'object') continue;
      for (const ssid of nonBlankTexts(airline.ssid_patterns)) flightSSIDs.add(ssid.toLowerCase());
      for (const portal of nonBlankTexts(airline.captive_portal_domains)) flightPortals.add(portal.toLowerCase());
      for (const code of nonBlankTexts([airline.iata_code, airline.icao_code])) codes.add(code);
    }
    flightCodes = Array.from(codes).sort((a, b) => b.length - a.length);
  } catch (e) {
    console.warn('Failed to load flight data:', e);
  }
}

function escapeRegExp(text) {
  return String(text).replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

// One pattern for all codes, rebuilt when the code list changes.
function flightCodePattern() {
  if (!flightCodeMatcher || flightCodeMatcher.codes !== flightCodes) {
    const re = flightCodes.length
      ? new RegExp('\\b(?:' + flightCodes.map(escapeRegExp).join('|') + ')\\s*\\d{1,4}\\b')
      : null;
    flightCodeMatcher = { codes: flightCodes, re };
  }
  return flightCodeMatcher.re;
}

function matchesFlightCodeOrPair(text) {
  if (!text) return false;
  const upper = String(text).toUpperCase();
  const codeRe = flightCodePattern();
  if (codeRe && codeRe.test(upper)) return true;
  return ROUTE_PAIR_RE.test(upper);
}

function isFlight(network, location) {
  const net = network === undefined || network === null ? '' : String(network);
  const loc = location === undefined || location === null ? '' : String(location);
  if (net === '' && loc === '') return false;
  const n = net.toLowerCase();
  const hay = (net + ' ' + loc).toLowerCase();
  if (hay.includes('inflight') || hay.includes('in-flight')) return true;
  if (n !== '' && flightSSIDs.has(n)) return true;
  for (const portal of flightPortals) {
    if (hay.includes(portal)) return true;
  }
  if (AVIATION_PROVIDER_RE.test(hay)) return true;
  return matchesFlightCodeOrPair(net) || matchesFlightCodeOrPair(loc);
}

function updateFlightDetection() {
  const field = byId('input-location');
  const location = field ? field.value.trim() : '';
  const ssid = capture.captureInfo && typeof capture.captureInfo.ssid === 'string' ? capture.captureInfo.ssid : '';
  capture.isFlightCapture = isFlight(ssid, location);
}

// ---- Fact packs and messages ----

async function fetchDataFile(name) {
  const resp = await fetch('data/' + name);
  if (!resp || !resp.ok) throw new Error(name + ': HTTP ' + (resp ? resp.status : 'no response'));
  return resp.json();
}

function usableFactRows(rows) {
  if (!Array.isArray(rows)) return null;
  const usable = rows.filter((r) => r && typeof r === 'object' && typeof r.fact === 'string' && r.fact.trim() !== '');
  return usable.length ? usable : null;
}

function usableMessageRows(rows) {
  if (!Array.isArray(rows)) return null;
  return rows.filter((r) => r && typeof r === 'object' && typeof r.category === 'string'
    && typeof r.message === 'string' && r.message.trim() !== '');
}

// Each file loads and is checked on its own: a missing or malformed pack costs only itself (the other
// packs share its weight), and the messages load whatever became of the packs.
async function loadEngagementData() {
  await Promise.all(FACT_PACKS.map(async (pack) => {
    try {
      const rows = usableFactRows(await fetchDataFile(pack + '.json'));
      if (!rows) throw new Error(pack + ': no facts');
      triviaFactsByPack[pack] = rows;
    } catch (e) {
      console.warn('Failed to load engagement data:', e);
    }
  }));
  try {
    const rows = usableMessageRows(await fetchDataFile('appreciation.json'));
    if (!rows) throw new Error('appreciation.json: not a list');
    triviaAppreciations = rows;
  } catch (e) {
    console.warn('Failed to load engagement data:', e);
  }
}

// Uniform Fisher-Yates shuffle of a copy.
function shuffle(list) {
  const a = Array.from(list || []);
  for (let i = a.length - 1; i > 0; i--) {
    const j = Math.floor(Math.random() * (i + 1));
    const t = a[i];
    a[i] = a[j];
    a[j] = t;
  }
  return a;
}

function appreciationCategories(durationSecs) {
  return isNumber(durationSecs) && durationSecs <= SHORT_RUN_MAX_SECS ? SHORT_RUN_CATEGORIES : LONG_RUN_CATEGORIES;
}

// One trivia sequence: facts drawn from the loaded packs by weight, a thank-you message every fifth line.
class TriviaContent {
  constructor(durationSecs, isFlight) {
    this.callCount = 0;
    this.appreciationIndex = 0;
    this.decks = {};
    this.cursors = {};
    this.cumWeights = [];
    const table = isFlight ? TRIVIA_FLIGHT_WEIGHTS : TRIVIA_GROUND_WEIGHTS;
    const selected = [];
    for (const pack of FACT_PACKS) {
      const rows = triviaFactsByPack[pack];
      const facts = Array.isArray(rows)
        ? rows.map((r) => (r ? r.fact : null)).filter((f) => typeof f === 'string' && f !== '') : [];
      if (facts.length === 0) continue;
      const weight = Object.prototype.hasOwnProperty.call(table, pack) ? table[pack] : TRIVIA_WEIGHT_FLOOR;
      if (!(weight > 0)) continue;
      this.decks[pack] = shuffle(facts);
      selected.push([pack, weight]);
    }
    const total = selected.reduce((sum, [, w]) => sum + w, 0) || TRIVIA_WEIGHT_FLOOR;
    let running = 0;
    this.cumWeights = selected.map(([pack, w]) => {
      running += w;
      return [pack, running / total];
    });
    const categories = appreciationCategories(durationSecs);
    this.shuffledAppreciations = shuffle((triviaAppreciations || [])
      .filter((r) => r && categories.includes(r.category) && typeof r.message === 'string')
      .map((r) => r.message));
  }

  next() {
    this.callCount += 1;
    const n = this.shuffledAppreciations.length;
    if (this.callCount % TRIVIA_APPRECIATION_EVERY === 0 && n > 0) {
      if (this.appreciationIndex > 0 && this.appreciationIndex % n === 0) {
        this.shuffledAppreciations = shuffle(this.shuffledAppreciations);
      }
      const message = this.shuffledAppreciations[this.appreciationIndex % n];
      this.appreciationIndex += 1;
      return message;
    }
    return this.nextFact();
  }

  nextFact() {
    if (this.cumWeights.length === 0) return TRIVIA_FALLBACK_LINE;
    let pack = this.cumWeights[this.cumWeights.length - 1][0];
    if (this.cumWeights.length === 1) {
      pack = this.cumWeights[0][0];
    } else {
      const r = Math.random();
      const hit = this.cumWeights.find(([, share]) => share > r);
      if (hit) pack = hit[0];
    }
    let cursor = this.cursors[pack] || 0;
    if (cursor >= this.decks[pack].length) {
      this.decks[pack] = shuffle(this.decks[pack]);
      cursor = 0;
    }
    this.cursors[pack] = cursor + 1;
    return this.decks[pack][cursor];
  }
}
