// One animation-frame loop for every canvas on the page. It runs only while something is
// registered, so a page without meters costs nothing.

type Draw = (now: number) => void;

const draws = new Set<Draw>();
let running = false;

function loop(now: number): void {
  if (draws.size === 0) {
    running = false;
    return;
  }
  for (const d of draws) d(now);
  requestAnimationFrame(loop);
}

export function onFrame(draw: Draw): () => void {
  draws.add(draw);
  if (!running) {
    running = true;
    requestAnimationFrame(loop);
  }
  return () => draws.delete(draw);
}

/** Sizes the canvas's backing store to its CSS size at the device pixel ratio; returns the 2D context. */
export function fitCanvas(canvas: HTMLCanvasElement): CanvasRenderingContext2D | null {
  const ratio = window.devicePixelRatio || 1;
  const w = Math.max(1, Math.round(canvas.clientWidth * ratio));
  const h = Math.max(1, Math.round(canvas.clientHeight * ratio));
  if (canvas.width !== w || canvas.height !== h) {
    canvas.width = w;
    canvas.height = h;
  }
  const ctx = canvas.getContext('2d');
  ctx?.setTransform(ratio, 0, 0, ratio, 0, 0);
  return ctx;
}
