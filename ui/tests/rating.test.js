'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { celebrationPage, celebCapture, enterCelebration } = require('./celebration_helpers');

const FINAL_BEAT_MS = 2680;
const plain = (v) => JSON.parse(JSON.stringify(v));

let page;
let g;
test.before(async () => {
  page = await celebrationPage();
  g = page.g;
});
test.after(() => page.close());

const face = (n) => page.document.querySelector('.celeb-rating-face[data-rating="' + n + '"]');
const ratings = () => plain(page.bridge.callsOf('submit_rating').map((c) => c.args));

async function revealed(capture = {}) {
  page.bridge.calls.length = 0;
  celebCapture(page, { latency: 30, id: 'ag-abc123', ...capture });
  await enterCelebration(page);
  await page.tick(FINAL_BEAT_MS);
  assert.equal(page.$('celeb-rating').hidden, false);
  return page.clock.now();
}

async function leave() {
  g.showScreen('setup');
  await page.tick(70000);
}

test('each answer is sent once with the face, the answer and the time of the first face', async () => {
  const cases = [
    // [name, steps: a face number, 'wait', or a button id; ratingState, mosAcr, acceptable, ms of the first face]
    ['face 4 then Yes', [4, 'wait', 'celeb-rating-yes'], 'submitted', 4, true, 0],
    ['face 2, Back, face 5, No', [2, 'wait', 'celeb-rating-back', 'wait', 5, 'wait', 'celeb-rating-no'], 'submitted', 5, false, 0],
    ['face 3 then Skip on card 2', [3, 'wait', 'celeb-rating-skip2'], 'partial', 3, null, 0],
    ['a face then Skip on card 1 before card 2 appears', [1, 'celeb-rating-skip1'], 'skipped', null, null, 0],
    ['a face, Back, then Skip on card 1', [2, 'wait', 'celeb-rating-back', 'celeb-rating-skip1'], 'skipped', null, null, 0],
    ['Skip on card 1 alone', ['celeb-rating-skip1'], 'skipped', null, null, null],
  ];
  for (const [name, steps, state, mos, acceptable, faceAt] of cases) {
    const t0 = await revealed();
    await page.tick(1000);
    const firstFace = new Date(page.clock.now()).toISOString();
    for (const step of steps) {
      if (step === 'wait') await page.tick(500);
      else if (typeof step === 'number') page.click(face(step));
      else page.click(step);
    }
    const resolvedAt = new Date(page.clock.now()).toISOString();
    await page.flush();
    assert.equal(g.currentScreen, 'celebration', name + ': a card click is not a screen click');
    assert.deepEqual(ratings(), [{
      captureId: 'ag-abc123', ratingState: state, mosAcr: mos, acceptable, linkClass: 'other', modeledMos: 'excellent',
      ratedAt: faceAt === null ? resolvedAt : firstFace,
    }], name);
    assert.ok(t0 > 0);
    // Later clicks and the fallback add nothing.
    page.click('celeb-rating-yes');
    page.click('celeb-rating-skip1');
    await page.tick(1200);
    assert.equal(g.currentScreen, 'results', name);
    await leave();
    assert.equal(ratings().length, 1, name);
  }
});

test('a face marks itself and dims the others, and card 2 follows 180 ms later', async () => {
  await revealed();
  page.click(face(4));
  const marks = [1, 2, 3, 4, 5].map((n) => face(n).className.replace('celeb-rating-face', '').trim());
  assert.deepEqual(marks, ['dimmed', 'dimmed', 'dimmed', 'selected', 'dimmed']);
  await page.tick(179);
  assert.equal(page.$('celeb-rating-card2').hidden, true);
  await page.tick(1);
  assert.equal(page.$('celeb-rating-card2').hidden, false);
  assert.equal(page.$('celeb-rating-card1').hidden, true);
  page.click('celeb-rating-back');
  assert.equal(page.$('celeb-rating-card1').hidden, false);
  assert.ok(face(4).classList.contains('selected'), 'the chosen face stays marked');
  await leave();

  // The next celebration starts unmarked on card 1.
  await revealed();
  assert.deepEqual([1, 2, 3, 4, 5].filter((n) => face(n).classList.length > 1), []);
  assert.equal(page.$('celeb-rating-card2').hidden, true);
  await leave();
});

test('60 s after the reveal without an answer: "not_shown" and the results at once', async () => {
  await revealed();
  await page.tick(20000);
  page.click(face(3));
  await page.tick(40000 - 1);
  assert.deepEqual(ratings(), []);
  await page.tick(1);
  assert.deepEqual(ratings().map((r) => [r.ratingState, r.mosAcr, r.acceptable]), [['not_shown', null, null]]);
  assert.equal(g.currentScreen, 'results');
  await leave();
  assert.equal(ratings().length, 1);
});

test('the thank-you: the closing line for 1.2 s, a screen click ends it at once', async () => {
  await revealed();
  page.click(face(5));
  await page.tick(180);
  page.click('celeb-rating-yes');
  assert.equal(page.$('celeb-message').style.opacity, '1');
  await page.tick(299);
  assert.equal(page.$('celeb-rating').hidden, false);
  await page.tick(1);
  assert.equal(page.$('celeb-rating').hidden, true);
  await page.tick(899);
  assert.equal(g.currentScreen, 'celebration');
  await page.tick(1);
  assert.equal(g.currentScreen, 'results');
  await leave();

  await revealed();
  page.click('celeb-rating-skip1');
  await page.tick(100);
  page.click('screen-celebration');
  assert.equal(g.currentScreen, 'results');
  await leave();
});

test('the verdict goes with the rating: unrated, GEO', async () => {
  const cases = [
    // [capture, linkClass, modeledMos]
    [{ latency: null }, 'other', null],
    [{ latency: 600 }, 'geo', 'good'],
    [{ latency: 150 }, 'other', 'fair'],
  ];
  for (const [capture, linkClass, modeledMos] of cases) {
    await revealed(capture);
    page.click('celeb-rating-skip1');
    await page.flush();
    const [r] = ratings();
    assert.deepEqual([r.linkClass, r.modeledMos], [linkClass, modeledMos], JSON.stringify(capture));
    await leave();
  }
});

test('a refused submit_rating changes nothing on screen; the console says it was not sent', async () => {
  // The celebration screen as the user sees it during the thank-you and on the results that follow.
  const seen = async (answer) => {
    page.console.length = 0;
    page.bridge.answer('submit_rating', answer);
    await revealed();
    page.click(face(2));
    await page.tick(180);
    page.click('celeb-rating-no');
    await page.flush();
    const visible = (el) => !el.closest('[hidden]');
    const thanks = Array.from(page.document.querySelectorAll('#screen-celebration *'))
      .filter((el) => visible(el) && el.children.length === 0 && el.textContent.trim() !== '')
      .map((el) => el.id + '=' + el.textContent.trim());
    const warnings = page.console.filter((c) => c.level === 'warn' && c.text.includes('submit_rating')).map((c) => c.text);
    await page.tick(1200);
    const screen = g.currentScreen;
    await leave();
    return { thanks, warnings, screen };
  };
  const sent = await seen(null);
  const refused = await seen(() => { throw 'Command submit_rating not found'; });
  page.bridge.answer('submit_rating', null);
  assert.deepEqual(refused.thanks, sent.thanks);
  assert.ok(!refused.thanks.some((t) => /could not be sent/.test(t)), refused.thanks.join('\n'));
  assert.deepEqual([sent.screen, refused.screen], ['results', 'results']);
  assert.deepEqual(sent.warnings, []);
  assert.deepEqual(refused.warnings, ['submit_rating failed (rating not sent): Command submit_rating not found']);
});

test('a capture without an id never shows the cards and sends nothing', async () => {
  page.bridge.calls.length = 0;
  celebCapture(page, { latency: 30 });
  await enterCelebration(page);
  page.click('screen-celebration');
  assert.equal(g.currentScreen, 'results');
  await page.tick(70000);
  assert.equal(page.$('celeb-rating').hidden, true);
  assert.deepEqual(ratings(), []);
});
