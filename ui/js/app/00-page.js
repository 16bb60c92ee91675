// Application script of the page. The files of js/app/ are joined in file-name order into one script
// (/js/app.js) that shares the global scope with protocol.js, quality.js and charts.js.
//
// ---- Page bridge and small page helpers -------------------------------------------------------------

// Origin of the vendor's site (scheme and host, no trailing slash): results links, "My history ↗",
// the download page. A build setting (AIRGAUGE_SITE_URL): the build writes the configured origin over
// this literal in the served /js/app.js, so the declaration stays on one line of this form.
const SITE_URL = 'https://airgauge.app';

// The host injects the bridge before the page loads; it is bound once, here.
const pageBridge = window.__AIRGAUGE__ || null;

function bridgeMissing() {
  return Promise.reject('Page bridge unavailable');
}

// invoke(name, args) -> Promise of the command's JSON result; rejects with the command's error text.
const invoke = pageBridge
  ? (name, args) => pageBridge.invoke(name, args === undefined ? {} : args)
  : bridgeMissing;

// listen(channel, callback) -> Promise resolved once subscribed; callback receives {payload}.
const listen = pageBridge ? (channel, callback) => pageBridge.listen(channel, callback) : bridgeMissing;

// openUrl(url) -> Promise; rejects with an error text when the host refuses the URL.
const openUrl = pageBridge ? (url) => pageBridge.openUrl(url) : bridgeMissing;

function byId(id) {
  return document.getElementById(id);
}

// Runs each step in an animation frame of its own, one after the other, while stillWanted() holds: work
// that would make one long frame becomes a few short ones.
function inSuccessiveFrames(steps, stillWanted) {
  const run = (i) => {
    if (i >= steps.length) return;
    requestAnimationFrame(() => {
      if (!stillWanted()) return;
      steps[i]();
      run(i + 1);
    });
  };
  run(0);
}

// Shows or hides an element (an element or its id). Elements start hidden with the `hidden` attribute;
// always show and hide through this (or the `hidden` property), never through style.display.
function setVisible(target, visible) {
  const el = typeof target === 'string' ? byId(target) : target;
  if (!el) return;
  // Unchanged values are not written again: each write is a DOM mutation and a style invalidation.
  if (el.hidden !== !visible) el.hidden = !visible;
  if (el.style.display === 'none') el.style.display = '';
}

function isVisible(target) {
  const el = typeof target === 'string' ? byId(target) : target;
  return Boolean(el) && !el.hidden;
}

function setText(id, text) {
  const el = byId(id);
  if (!el) return;
  const value = text === null || text === undefined ? '' : String(text);
  if (!sameText(el, value)) el.textContent = value;
}

// Whether an element holds exactly this text as its only content.
function sameText(el, value) {
  const nodes = el.childNodes;
  if (value === '') return nodes.length === 0;
  return nodes.length === 1 && nodes[0].nodeType === Node.TEXT_NODE && nodes[0].data === value;
}

// An error (a rejection's value) as text: the bridge rejects with strings, other code with Errors.
function errorText(e) {
  if (e === null || e === undefined) return '';
  if (typeof e === 'string') return e;
  if (typeof e.message === 'string') return e.message;
  return String(e);
}

// Calls a page function of another part of the page when it exists. `getter` names it lazily
// (`() => startCapture`), so a function that is not part of this build yet is skipped, with one console
// warning per missing name. A returned promise's rejection is written to the console; the promise is
// returned unchanged.
const pageCallMissing = new Set();

function pageCallName(getter) {
  const m = /=>\s*([A-Za-z_$][\w$]*)\s*$/.exec(String(getter));
  return m ? m[1] : String(getter);
}

function warnPageCallMissing(getter) {
  const name = pageCallName(getter);
  if (pageCallMissing.has(name)) return;
  pageCallMissing.add(name);
  console.warn('pageCall: no page function ' + name);
}

function pageCall(getter, ...args) {
  let fn;
  try {
    fn = getter();
  } catch (e) {
    fn = undefined;
  }
  if (typeof fn !== 'function') {
    warnPageCallMissing(getter);
    return undefined;
  }
  const result = fn(...args);
  if (result && typeof result.then === 'function') {
    result.then(undefined, (e) => console.warn('page call failed:', e));
  }
  return result;
}

function storageGet(key) {
  try {
    return window.localStorage.getItem(key);
  } catch (e) {
    return null;
  }
}

function storageSet(key, value) {
  try {
    window.localStorage.setItem(key, value);
    return true;
  } catch (e) {
    return false;
  }
}

function storageRemove(key) {
  try {
    window.localStorage.removeItem(key);
  } catch (e) {
    /* storage unavailable */
  }
}

function onEvent(id, type, handler) {
  const el = byId(id);
  if (el) el.addEventListener(type, handler);
}
