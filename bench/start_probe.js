// Injected at document start by the start-up benchmark into both the program and the bare shell:
// the first answered call, first paint and the last frame of the start sequence, as epoch ms.
(function () {
  var r = (window.__BENCH__ = { firstAnswer: 0, firstPaint: 0, lastMutation: 0, finalFrame: 0 });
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
  var frame = function () {
    requestAnimationFrame(function () {
      r.finalFrame = at(performance.now());
      if (!r.firstPaint) r.firstPaint = r.finalFrame;
    });
  };
  new MutationObserver(function () { r.lastMutation = at(performance.now()); frame(); })
    .observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
  addEventListener('load', frame);
})();
