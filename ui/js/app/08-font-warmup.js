// ---- Font warm-up ----------------------------------------------------------------------------------------
// The first layout that uses a face (family list, size, weight, style) finds and opens it: 1 to 4 ms a
// face, each family of a list that is not installed adding its own lookup. The running screen brings
// about a dozen faces the setup screen does not use, so its first frame after Start paid 10 to 15 ms
// for them. Once the setup screen has settled, the faces are read off the hidden screen and opened in
// hidden text, a little each step, so that no frame of the setup screen pays much and Start pays none.

const FONT_WARMUP_SCREENS = ['screen-running'];
// Reading the computed style of a hidden element resolves it: about 0.1 ms an element.
const FONT_WARMUP_READS_PER_STEP = 25;
const FONT_WARMUP_STEP_MS = 50;
const FONT_WARMUP_SAMPLE = '0:00 Ag';

let fontWarmupStarted = false;

function fontFaceKey(face) {
  return [face.style, face.weight, face.size, face.family].join('|');
}

function fontWarmupLine(face) {
  const line = document.createElement('span');
  line.style.fontStyle = face.style;
  line.style.fontWeight = face.weight;
  line.style.fontSize = face.size;
  line.style.fontFamily = face.family;
  line.textContent = FONT_WARMUP_SAMPLE;
  return line;
}

// A box that takes no space and whose layout stays inside it.
function openFontWarmupBox() {
  const box = document.createElement('div');
  box.id = 'font-warmup';
  box.setAttribute('aria-hidden', 'true');
  box.style.cssText = 'position:absolute;left:0;top:0;width:0;height:0;overflow:hidden;visibility:hidden;'
    + 'pointer-events:none;contain:strict';
  document.body.appendChild(box);
  return box;
}

// Once a page: opened faces stay in the engine's cache once their text is gone, and the box goes at the
// end.
function startFontWarmup(rootIds = FONT_WARMUP_SCREENS) {
  if (fontWarmupStarted || !document.body) return;
  fontWarmupStarted = true;
  const elements = [];
  for (const id of rootIds) {
    const root = byId(id);
    if (root) elements.push(root, ...root.querySelectorAll('*'));
  }
  const seen = new Set();
  const faces = [];
  const add = (face) => {
    const key = fontFaceKey(face);
    if (!face.family || seen.has(key)) return;
    seen.add(key);
    faces.push(face);
  };
  // The live chart sets its face on its own text, which is drawn only once the chart is.
  const chartFont = chartLayout(null, null, null, []).font;
  add({ style: 'normal', weight: '400', size: chartFont.size + 'px', family: chartFont.family });

  const box = openFontWarmupBox();
  let read = 0;
  let opened = 0;
  const step = () => {
    if (read < elements.length) {
      for (const end = Math.min(elements.length, read + FONT_WARMUP_READS_PER_STEP); read < end; read++) {
        const cs = getComputedStyle(elements[read]);
        add({ style: cs.fontStyle, weight: cs.fontWeight, size: cs.fontSize, family: cs.fontFamily });
      }
    } else if (opened < faces.length) {
      box.appendChild(fontWarmupLine(faces[opened++]));
    } else {
      box.remove();
      return;
    }
    setTimeout(step, FONT_WARMUP_STEP_MS);
  };
  setTimeout(step, FONT_WARMUP_STEP_MS);
}
