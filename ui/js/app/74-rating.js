// ---- Satisfaction rating: two cards at the end of the celebration of a capture with an id ------------
// Every outcome is sent once with submit_rating, not awaited and never retried. The host refuses before
// anything is queued, so a refused call means the rating was not delivered; only the console says so,
// since the user can do nothing about it.

const CELEB_RATING_CARD2_DELAY_MS = 180;
const CELEB_RATING_FALLBACK_MS = 60000;
const CELEB_THANKS_MS = 1200;
const CELEB_RATING_FADE_MS = 300;

let celebRatingEnabled = false;
let celebRatingShown = false;
let celebRatingResolved = false;
let celebShowingThanks = false;
let celebRatingFace = null;
let celebRatedAt = null;
let celebQuality = null;
let celebIsGeo = false;
let celebRatingFallbackTimer = null;
let celebRatingCardTimer = null;
let celebRatingHideTimer = null;

function clearRatingTimer(id) {
  if (id !== null) clearTimeout(id);
  return null;
}

function ratingFaces() {
  return Array.from(document.querySelectorAll('#celeb-rating .celeb-rating-face'));
}

function wireCelebRating() {
  const own = (handler) => (ev) => {
    ev.stopPropagation();
    handler();
  };
  for (const face of ratingFaces()) {
    face.addEventListener('click', own(() => chooseCelebFace(parseInt(face.dataset.rating, 10))));
  }
  onEvent('celeb-rating-skip1', 'click', own(() => completeCelebRating('skipped', { mos_acr: null, acceptable: null })));
  onEvent('celeb-rating-skip2', 'click', own(() => completeCelebRating(celebRatingFace !== null ? 'partial' : 'skipped',
    { mos_acr: celebRatingFace, acceptable: null })));
  onEvent('celeb-rating-yes', 'click', own(() => completeCelebRating('submitted',
    { mos_acr: celebRatingFace, acceptable: true })));
  onEvent('celeb-rating-no', 'click', own(() => completeCelebRating('submitted',
    { mos_acr: celebRatingFace, acceptable: false })));
  onEvent('celeb-rating-back', 'click', own(() => showCelebRatingCard(1)));
}

function resetCelebRatingUI() {
  celebRatingCardTimer = clearRatingTimer(celebRatingCardTimer);
  celebRatingHideTimer = clearRatingTimer(celebRatingHideTimer);
  const box = byId('celeb-rating');
  if (box) {
    box.style.transition = 'none';
    box.style.opacity = '0';
    setVisible(box, false);
  }
  showCelebRatingCard(1);
  for (const face of ratingFaces()) face.classList.remove('selected', 'dimmed');
}

function revealCelebRating() {
  if (!celebRatingEnabled || celebRatingShown || celebRatingResolved) return;
  celebrationAdvanceTimer = clearRatingTimer(celebrationAdvanceTimer);
  celebRatingShown = true;
  const hint = byId('celeb-skip');
  if (hint) {
    hint.style.transition = 'none';
    hint.style.opacity = '0';
  }
  showCelebRatingCard(1);
  const box = byId('celeb-rating');
  if (box) {
    box.style.transition = 'none';
    box.style.opacity = '0';
    box.style.transform = 'translateY(12px)';
    setVisible(box, true);
    void box.offsetHeight;
    box.style.transition = 'opacity 0.4s ease-out, transform 0.4s ease-out';
    box.style.opacity = '1';
    box.style.transform = 'translateY(0)';
  }
  celebRatingFallbackTimer = clearRatingTimer(celebRatingFallbackTimer);
  celebRatingFallbackTimer = setTimeout(() => {
    celebRatingFallbackTimer = null;
    completeCelebRating('not_shown', { mos_acr: null, acceptable: null });
  }, CELEB_RATING_FALLBACK_MS);
}

function chooseCelebFace(value) {
  if (celebRatingResolved || !Number.isInteger(value) || value < 1 || value > 5) return;
  celebRatingFace = value;
  if (celebRatedAt === null) celebRatedAt = isoNow();
  for (const face of ratingFaces()) {
    const chosen = parseInt(face.dataset.rating, 10) === value;
    face.classList.toggle('selected', chosen);
    face.classList.toggle('dimmed', !chosen);
  }
  celebRatingCardTimer = clearRatingTimer(celebRatingCardTimer);
  celebRatingCardTimer = setTimeout(() => {
    celebRatingCardTimer = null;
    if (!celebRatingResolved) showCelebRatingCard(2);
  }, CELEB_RATING_CARD2_DELAY_MS);
}

function showCelebRatingCard(n) {
  setVisible('celeb-rating-card1', n === 1);
  setVisible('celeb-rating-card2', n === 2);
}

function ratingNotSent(e) {
  console.warn('submit_rating failed (rating not sent):', e);
}

function completeCelebRating(ratingState, { mos_acr: mosAcr = null, acceptable = null } = {}) {
  if (celebRatingResolved) return;
  celebRatingResolved = true;
  celebRatingFallbackTimer = clearRatingTimer(celebRatingFallbackTimer);
  celebRatingCardTimer = clearRatingTimer(celebRatingCardTimer);
  if (celebRatedAt === null) celebRatedAt = isoNow();

  const captureId = capture.captureInfo && isNonEmpty(capture.captureInfo.capture_id) ? String(capture.captureInfo.capture_id) : null;
  if (captureId !== null) {
    invoke('submit_rating', {
      captureId,
      ratingState,
      mosAcr: Number.isInteger(mosAcr) ? mosAcr : null,
      acceptable: typeof acceptable === 'boolean' ? acceptable : null,
      linkClass: celebIsGeo ? 'geo' : 'other',
      modeledMos: celebQuality === undefined ? null : celebQuality,
      ratedAt: celebRatedAt,
    }).then(undefined, ratingNotSent);
  }

  if (ratingState === 'not_shown') {
    advanceCelebration();
    return;
  }
  celebShowingThanks = true;
  const box = byId('celeb-rating');
  if (box) {
    box.style.transition = 'opacity 0.3s';
    box.style.opacity = '0';
    celebRatingHideTimer = setTimeout(() => {
      celebRatingHideTimer = null;
      setVisible(box, false);
    }, CELEB_RATING_FADE_MS);
  }
  const message = byId('celeb-message');
  if (message) {
    message.style.transition = 'opacity 0.4s ease-out';
    message.style.opacity = '1';
  }
  celebrationAdvanceTimer = clearRatingTimer(celebrationAdvanceTimer);
  celebrationAdvanceTimer = setTimeout(() => {
    celebrationAdvanceTimer = null;
    advanceCelebration();
  }, CELEB_THANKS_MS);
}
