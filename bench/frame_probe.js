// Injected at document start by the frame-gap benchmark: every animation frame's time (epoch ms), so
// that the longest gap between two frames in any span can be read afterwards.
(function () {
  var times = new Float64Array(1 << 16);
  var n = 0;
  var at = function (t) { return performance.timeOrigin + t; };
  var tick = function (t) {
    if (n < times.length) times[n++] = at(t);
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  // The longest time without a frame from `from` to `to` (epoch ms), the span's ends included, and
  // every gap longer than `longMs` as [its start after `from`, its length], for a timeline.
  window.__FRAME_GAP__ = function (from, to, longMs) {
    var worst = 0, last = from, long = [];
    var note = function (gap) {
      worst = Math.max(worst, gap);
      if (longMs !== undefined && gap > longMs) long.push([Math.round(last - from), Math.round(gap)]);
    };
    for (var i = 0; i < n && times[i] <= to; i++) {
      if (times[i] < from) continue;
      note(times[i] - last);
      last = times[i];
    }
    note(to - last);
    return { gap: worst, frames: n, long: long };
  };
})();
