// Injected at document start by the start-up benchmark into both the program and the bare shell:
// the first answered call, first paint and the last frame of the start sequence, as epoch ms; besides,
// the last frame that the setup screen itself drew, leaving out the video card, whose verdict waits on
// a real browser start that no bare shell makes. The hidden text of the page's font warm-up counts for
// neither.
(function () {
  var r = (window.__BENCH__ = { firstAnswer: 0, firstPaint: 0, lastMutation: 0, finalFrame: 0, setupFrame: 0 });
  var videoCard = function (node) {
    for (var n = node; n; n = n.parentNode) if (n.id && String(n.id).indexOf('youtube-') === 0) return true;
    return false;
  };
  var at = function (t) { return performance.timeOrigin + t; };
  var call = window.__AIRGAUGE__
    ? function () { return window.__AIRGAUGE__.invoke('get_app_version'); }
    : function () { return window.webkit.messageHandlers.bare.postMessage('get_app_version'); };
  call().then(function () { r.firstAnswer = at(performance.now()); });
  try {
    new PerformanceObserver(function (list) {
      list.getEntries().forEach(function (e) { if (!r.firstPaint) r.firstPaint = at(e.startTime); });
    }).observe({ type: 'paint', buffered: true });
  } catch (e) { /* no paint timing: the first frame below stands in */ }
  var frame = function (setup) {
    requestAnimationFrame(function () {
      r.finalFrame = at(performance.now());
      if (setup) r.setupFrame = r.finalFrame;
      if (!r.firstPaint) r.firstPaint = r.finalFrame;
    });
  };
  // The page's font warm-up writes hidden lines into a box that takes no space: it draws nothing.
  var warmup = function (m) {
    for (var n = m.target; n; n = n.parentNode) if (n.id === 'font-warmup') return true;
    var nodes = Array.prototype.slice.call(m.addedNodes).concat(Array.prototype.slice.call(m.removedNodes));
    return nodes.length > 0 && nodes.every(function (x) { return x.id === 'font-warmup'; });
  };
  new MutationObserver(function (records) {
    records = records.filter(function (m) { return !warmup(m); });
    if (!records.length) return;
    r.lastMutation = at(performance.now());
    frame(records.some(function (m) { return !videoCard(m.target); }));
  })
    .observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
  addEventListener('load', function () { frame(true); });
})();
