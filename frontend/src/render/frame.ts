// One animation-frame loop for every canvas on the page, at most 30 frames a second (the data
// arrive at 20 Hz; the smoothing needs no more). It runs only while something is registered,
// so a page without meters costs nothing. Canvas sizes come from a ResizeObserver, so drawing
// never forces a layout.

type Draw = (now: number) => void;

const draws = new Set<Draw>();
let running = false;
let lastFrame = 0;
const FRAME_MS = 1000 / 30 - 2;

function loop(now: number): void {
  if (draws.size === 0) {
    running = false;
    return;
  }
  if (now - lastFrame >= FRAME_MS) {
    lastFrame = now;
    for (const d of draws) d(now);
  }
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

const sizes = new WeakMap<HTMLCanvasElement, { w: number; h: number }>();
const observer =
  typeof ResizeObserver === 'undefined'
    ? null
    : new ResizeObserver((entries) => {
        for (const e of entries) {
          const box = e.contentRect;
          sizes.set(e.target as HTMLCanvasElement, { w: box.width, h: box.height });
        }
      });

/** The canvas's CSS size, kept up to date by the observer once it has been asked for. */
export function canvasSize(canvas: HTMLCanvasElement): { w: number; h: number } {
  let size = sizes.get(canvas);
  if (!size) {
    size = { w: canvas.clientWidth, h: canvas.clientHeight };
    sizes.set(canvas, size);
    observer?.observe(canvas);
  }
  return size;
}

/**
 * Sizes the canvas's backing store to its CSS size at the device pixel ratio and returns the 2D
 * context with that scale set, plus the CSS size to draw in.
 */
export function fitCanvas(canvas: HTMLCanvasElement): { ctx: CanvasRenderingContext2D; w: number; h: number } | null {
  const { w, h } = canvasSize(canvas);
  const ratio = window.devicePixelRatio || 1;
  const bw = Math.max(1, Math.round(w * ratio));
  const bh = Math.max(1, Math.round(h * ratio));
  if (canvas.width !== bw || canvas.height !== bh) {
    canvas.width = bw;
    canvas.height = bh;
  }
  const ctx = canvas.getContext('2d');
  if (!ctx) return null;
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  return { ctx, w, h };
}
