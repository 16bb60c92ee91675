'use strict';
// Page test harness: the real page in jsdom with a fake host bridge, a fake clock and a fake chart
// library. No external resource is loaded; nothing touches the network.
//
//   const { loadPage } = require('./harness');
//   const page = await loadPage(options);
//
// Options (all optional):
//   answers   { command: value | (args, call) => value | Promise }  scripted answers of invoke; a function
//             may throw or return a rejected promise to reject (the page receives the thrown value, e.g. a
//             string). A command without an answer resolves null. Also page.bridge.answer(name, v) later.
//   storage   { key: text }         local storage before the scripts run
//   now       epoch ms              start of the fake clock (default 2025-01-15T12:00:00Z)
//   plotly    'fake' (default) | 'real' | false    fake chart library, the real plotly.min.js, or none
//   start     true (default) | false   run the start sequence (DOMContentLoaded); false: page.start()
//   html      text                  a document other than ui/index.html
//   appFiles  [paths]               application script parts (default: ui/js/app/*.js in name order)
//
// The page object:
//   window, document, $(id)         the jsdom window, its document, getElementById
//   get(name) / set(name, value)    read or assign any global binding of the page (let/const included)
//   g                               proxy of the same: page.g.showScreen('setup'), page.g.currentScreen
//   eval(source)                    run source in the page's global scope, returns its value
//   flush()                         let pending promise callbacks run (await it)
//   tick(ms)                        advance the fake clock, firing due timers, flushing promises between
//   jump(ms)                        move the wall clock only (as a sleep does); timers keep their schedule
//   clock.now(), clock.pending()    fake time; number of pending timers
//   bridge.calls                    [{name, args}] of every invoke, in order; bridge.callsOf(name)
//   bridge.answer(name, v)          set an answer;   bridge.emit(channel, payload) -> Promise
//   bridge.channels()               subscribed channel names, in subscription order
//   bridge.opened                   URLs given to openUrl; bridge.refuseOpen = 'text' rejects the next ones
//   plotly.calls                    [{method, el, data, layout, config}] of the fake library;
//                                   plotly.fail = true makes every call throw
//   clipboard.texts, clipboard.fail written clipboard texts; fail = true rejects writes
//   alerts, confirms                texts given to alert() / confirm(); confirmAnswer (default true)
//   console                         [{level, text}] of the page's console; errors: uncaught page errors
//   start()                         run the start sequence when loaded with start: false
//   setVisibility('hidden'|'visible'), focus(), key(key, target?)   document events
//   click(idOrElement)              a click on an element
//   close()                         ends the window
//
// Page functions of parts not under test can be stood in for by window properties, e.g.
// page.window.startStaleTimer = () => calls.push('start'); set them before start() to see the start's
// calls. ui/tests/fixtures.js builds probe series for probeData.

const fs = require('fs');
const path = require('path');
const vm = require('vm');
const { JSDOM, VirtualConsole } = require('jsdom');

const UI_DIR = path.resolve(__dirname, '..');
const REPO_DIR = path.resolve(UI_DIR, '..');
const PAGE_LIBRARIES = ['js/protocol.js', 'js/quality.js', 'js/charts.js'];
const DEFAULT_NOW = Date.UTC(2025, 0, 15, 12, 0, 0);

function appParts(dir = path.join(UI_DIR, 'js', 'app')) {
  return fs.readdirSync(dir)
    .filter((f) => f.endsWith('.js') && !f.startsWith('.'))
    .sort()
    .map((f) => path.join(dir, f));
}

// The served /js/app.js: the parts joined in name order, each ending with a newline.
function joinAppParts(files) {
  let joined = '';
  const starts = [];
  for (const file of files) {
    starts.push({ file, line: joined.split('\n').length });
    joined += fs.readFileSync(file, 'utf8');
    if (joined.length && !joined.endsWith('\n')) joined += '\n';
  }
  return { source: joined, starts };
}

function partAtLine(starts, line) {
  let found = starts[0];
  for (const s of starts) if (s.line <= line) found = s;
  return found ? { file: path.relative(REPO_DIR, found.file), line: line - found.line + 1 } : null;
}

class FakeClock {
  constructor(now) {
    this.mono = now;
    this.wallOffset = 0;
    this.timers = new Map();
    this.nextId = 1;
  }

  now() {
    return this.mono + this.wallOffset;
  }

  add(fn, ms, args, repeat) {
    const id = this.nextId++;
    const delay = Math.max(0, Number(ms) || 0);
    this.timers.set(id, { fn, args, at: this.mono + delay, every: repeat ? Math.max(1, delay) : 0, id });
    return id;
  }

  remove(id) {
    this.timers.delete(id);
  }

  pending() {
    return this.timers.size;
  }

  nextDue(limit) {
    let best = null;
    for (const t of this.timers.values()) {
      if (t.at <= limit && (!best || t.at < best.at || (t.at === best.at && t.id < best.id))) best = t;
    }
    return best;
  }
}

function installFakePlotly(window, page) {
  const lib = { calls: [], fail: false };
  const record = (method) => (el, data, layout, config) => {
    const target = typeof el === 'string' ? window.document.getElementById(el) : el;
    lib.calls.push({ method, el: target, data, layout, config });
    if (lib.fail) throw new Error('chart library failure');
    if (target && method !== 'purge') {
      target.fakePlot = { data, layout, config };
      target.setAttribute('data-fake-plot', method);
    }
    if (target && method === 'purge') {
      delete target.fakePlot;
      target.removeAttribute('data-fake-plot');
    }
    return Promise.resolve(target);
  };
  lib.newPlot = record('newPlot');
  lib.react = record('react');
  lib.purge = record('purge');
  lib.Plots = { resize() {} };
  lib.callsOf = (method) => lib.calls.filter((c) => c.method === method);
  lib.last = (id) => {
    for (let i = lib.calls.length - 1; i >= 0; i--) {
      const c = lib.calls[i];
      if (c.method !== 'purge' && c.el && c.el.id === id) return c;
    }
    return null;
  };
  window.Plotly = lib;
  page.plotly = lib;
}

// The live chart's draws, whether the page or the library makes them: page.live.calls
// [{method, data, layout}], page.live.last(), page.live.callsOf(method).
function recordLiveDraws(page, run) {
  const live = { calls: [] };
  live.callsOf = (method) => live.calls.filter((c) => c.method === method);
  live.last = () => live.calls[live.calls.length - 1] || null;
  page.live = live;
  if (run('typeof drawLiveChart') !== 'function') return;
  run("window").__harnessLive = live;
  run(`{
    const draw = drawLiveChart;
    drawLiveChart = (method, data, layout) => {
      window.__harnessLive.calls.push({ method, data, layout });
      return draw(method, data, layout);
    };
  }`);
}

function installRealPlotly(window, context) {
  if (!window.URL.createObjectURL) window.URL.createObjectURL = () => 'blob:airgauge-test';
  const file = path.join(REPO_DIR, 'node_modules', 'plotly.js-dist-min', 'plotly.min.js');
  new vm.Script(fs.readFileSync(file, 'utf8'), { filename: 'plotly.min.js' }).runInContext(context);
}

async function loadPage(options = {}) {
  const opts = { plotly: 'fake', start: true, ...options };
  const html = opts.html !== undefined ? opts.html : fs.readFileSync(path.join(UI_DIR, 'index.html'), 'utf8');
  const consoleLog = [];
  const errors = [];
  const virtualConsole = new VirtualConsole();
  for (const level of ['log', 'info', 'warn', 'error', 'debug']) {
    virtualConsole.on(level, (...args) => consoleLog.push({ level, text: args.map(String).join(' ') }));
  }
  virtualConsole.on('jsdomError', (e) => errors.push(e));

  const dom = new JSDOM(html, {
    url: 'http://airgauge.localhost/',
    runScripts: 'outside-only',
    pretendToBeVisual: false,
    virtualConsole,
  });
  const { window } = dom;
  const context = dom.getInternalVMContext();
  const clock = new FakeClock(opts.now !== undefined ? opts.now : DEFAULT_NOW);

  const page = {
    window,
    document: window.document,
    console: consoleLog,
    errors,
    alerts: [],
    confirms: [],
    confirmAnswer: true,
    clipboard: { texts: [], fail: false },
    plotly: null,
  };

  // Timers and clocks.
  window.setTimeout = (fn, ms, ...args) => clock.add(fn, ms, args, false);
  window.setInterval = (fn, ms, ...args) => clock.add(fn, ms, args, true);
  window.clearTimeout = (id) => clock.remove(id);
  window.clearInterval = (id) => clock.remove(id);
  window.requestAnimationFrame = (fn) => clock.add(() => fn(clock.now()), 16, [], false);
  window.cancelAnimationFrame = (id) => clock.remove(id);
  const RealDate = window.Date;
  class FakeDate extends RealDate {
    constructor(...args) {
      if (args.length === 0) super(clock.now());
      else super(...args);
    }
    static now() {
      return clock.now();
    }
  }
  window.Date = FakeDate;
  Object.defineProperty(window.performance, 'now', { value: () => clock.mono, configurable: true });

  // Dialogs and clipboard.
  window.alert = (text) => { page.alerts.push(String(text)); };
  window.confirm = (text) => { page.confirms.push(String(text)); return page.confirmAnswer; };
  Object.defineProperty(window.navigator, 'clipboard', {
    configurable: true,
    value: {
      writeText: (text) => {
        if (page.clipboard.fail) return Promise.reject(new window.Error('clipboard refused'));
        page.clipboard.texts.push(String(text));
        return Promise.resolve();
      },
    },
  });

  const defineVisibility = (state) => {
    Object.defineProperty(window.document, 'visibilityState', { configurable: true, get: () => state });
    Object.defineProperty(window.document, 'hidden', { configurable: true, get: () => state === 'hidden' });
  };
  defineVisibility('visible');

  // Storage.
  for (const [k, v] of Object.entries(opts.storage || {})) window.localStorage.setItem(k, v);

  // The host bridge.
  const answers = new Map(Object.entries(opts.answers || {}));
  const subscriptions = [];
  const bridge = {
    calls: [],
    opened: [],
    refuseOpen: null,
    answer(name, value) { answers.set(name, value); },
    callsOf(name) { return bridge.calls.filter((c) => c.name === name); },
    channels() { return subscriptions.map((s) => s.channel); },
    async emit(channel, payload) {
      for (const s of subscriptions) if (s.channel === channel) s.callback({ payload });
      await page.flush();
    },
  };
  page.bridge = bridge;
  window.__AIRGAUGE__ = {
    invoke(name, args) {
      const call = { name, args };
      bridge.calls.push(call);
      let result;
      if (!answers.has(name)) result = Promise.resolve(null);
      else {
        const answer = answers.get(name);
        if (typeof answer !== 'function') result = Promise.resolve(answer);
        else {
          try {
            result = Promise.resolve(answer(args, call));
          } catch (e) {
            result = Promise.reject(e);
          }
        }
      }
      // A closed window's page never hears back, as in the real window.
      const settle = (f) => (v) => (page.closed ? new Promise(() => {}) : f(v));
      return result.then(settle((v) => v), settle((e) => Promise.reject(e)));
    },
    listen(channel, callback) {
      subscriptions.push({ channel, callback });
      return Promise.resolve();
    },
    openUrl(url) {
      bridge.opened.push(url);
      return bridge.refuseOpen === null ? Promise.resolve() : Promise.reject(bridge.refuseOpen);
    },
  };

  // jsdom has no canvas or WebGL: the page gets none, as a web view without WebGL would give it.
  window.HTMLCanvasElement.prototype.getContext = () => null;
  if (opts.plotly === 'fake') installFakePlotly(window, page);
  else if (opts.plotly === 'real') installRealPlotly(window, context);

  // Hold the page's start until asked for when start is false.
  let holdStart = !opts.start;
  window.addEventListener('DOMContentLoaded', (ev) => {
    if (holdStart) ev.stopImmediatePropagation();
  }, true);

  // The page's scripts, in the document's order, in one global scope.
  for (const rel of PAGE_LIBRARIES) {
    const file = path.join(UI_DIR, rel);
    new vm.Script(fs.readFileSync(file, 'utf8'), { filename: rel }).runInContext(context);
  }
  const { source, starts } = joinAppParts(opts.appFiles || appParts());
  try {
    new vm.Script(source, { filename: 'app.js' }).runInContext(context);
  } catch (e) {
    const m = /app\.js:(\d+)/.exec(String(e.stack));
    const where = m ? partAtLine(starts, Number(m[1])) : null;
    if (where) e.message += ' (' + where.file + ':' + where.line + ')';
    throw e;
  }

  const run = (src) => vm.runInContext(src, context);
  page.eval = run;
  page.get = (name) => run(name);
  page.set = (name, value) => {
    window.__harnessValue = value;
    run(name + ' = window.__harnessValue');
    delete window.__harnessValue;
  };
  page.g = new Proxy({}, {
    get: (_, name) => (typeof name === 'string' ? page.get(name) : undefined),
    set: (_, name, value) => { page.set(name, value); return true; },
  });
  page.$ = (id) => window.document.getElementById(id);
  recordLiveDraws(page, run);

  page.flush = async () => {
    for (let i = 0; i < 10; i++) await new Promise((r) => setImmediate(r));
  };
  page.clock = { now: () => clock.now(), pending: () => clock.pending() };
  page.tick = async (ms) => {
    const target = clock.mono + ms;
    await page.flush();
    for (;;) {
      const t = clock.nextDue(target);
      if (!t) break;
      clock.mono = t.at;
      if (t.every) t.at += t.every;
      else clock.timers.delete(t.id);
      try {
        t.fn(...t.args);
      } catch (e) {
        errors.push(e);
      }
      await page.flush();
    }
    clock.mono = target;
    await page.flush();
  };
  page.jump = (ms) => { clock.wallOffset += ms; };

  page.setVisibility = (state) => {
    defineVisibility(state);
    window.document.dispatchEvent(new window.Event('visibilitychange'));
  };
  page.focus = () => window.dispatchEvent(new window.Event('focus'));
  page.key = (key, target) => {
    const el = target || window.document.activeElement || window.document.body;
    el.dispatchEvent(new window.KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }));
  };
  page.click = (target) => {
    const el = typeof target === 'string' ? page.$(target) : target;
    if (!el) throw new Error('no element ' + target);
    el.click();
  };
  page.start = async () => {
    holdStart = false;
    window.document.dispatchEvent(new window.Event('DOMContentLoaded', { bubbles: true }));
    await page.flush();
  };
  page.close = () => {
    page.closed = true;
    window.close();
  };

  // jsdom fires DOMContentLoaded on its own after parsing.
  await page.flush();
  return page;
}

module.exports = { loadPage, appParts, joinAppParts, UI_DIR, REPO_DIR };
