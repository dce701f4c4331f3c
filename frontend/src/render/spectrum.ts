// Two spectra drawn over each other: 60 bands from 20 Hz to 20 kHz (1/20 decade each), levels
// in dB. Bands fall smoothly and rise at once. Knows only arrays of numbers.

import { fitCanvas } from './frame';

export interface SpectrumColors {
  grid: string;
  text: string;
  input: string;
  output: string;
}

const BANDS = 60;
const MIN_DB = -100;
const MAX_DB = 0;
const FALL_DB_PER_S = 40;
const GRID_HZ = [50, 100, 200, 500, 1000, 2000, 5000, 10000];

export class SpectrumView {
  private shownIn = new Float32Array(BANDS).fill(MIN_DB);
  private shownOut = new Float32Array(BANDS).fill(MIN_DB);
  private last = 0;
  private drawnSize = '';

  constructor(
    private readonly canvas: HTMLCanvasElement,
    private readonly colors: SpectrumColors,
  ) {}

  draw(inDb: readonly number[] | undefined, outDb: readonly number[] | undefined, now: number): void {
    const dt = this.last ? Math.min(0.25, (now - this.last) / 1000) : 0;
    this.last = now;
    const moved = follow(this.shownIn, inDb, dt) || follow(this.shownOut, outDb, dt);

    const fit = fitCanvas(this.canvas);
    if (!fit) return;
    const { ctx, w, h } = fit;
    const size = `${w}x${h}`;
    if (!moved && size === this.drawnSize) return;
    this.drawnSize = size;
    ctx.clearRect(0, 0, w, h);
    ctx.strokeStyle = this.colors.grid;
    ctx.fillStyle = this.colors.text;
    ctx.lineWidth = 1;
    ctx.font = '10px Inter Variable, system-ui, sans-serif';
    for (const hz of GRID_HZ) {
      const x = (Math.log10(hz / 20) / 3) * w;
      ctx.beginPath();
      ctx.moveTo(x, 0);
      ctx.lineTo(x, h);
      ctx.stroke();
      ctx.fillText(hz >= 1000 ? `${hz / 1000}k` : `${hz}`, x + 2, h - 3);
    }
    for (let db = -20; db > MIN_DB; db -= 20) {
      const y = yOf(db, h);
      ctx.beginPath();
      ctx.moveTo(0, y);
      ctx.lineTo(w, y);
      ctx.stroke();
      ctx.fillText(`${db}`, 2, y - 2);
    }
    drawCurve(ctx, this.shownIn, w, h, this.colors.input, true);
    drawCurve(ctx, this.shownOut, w, h, this.colors.output, false);
  }
}

/** Moves the shown bands towards the target; true when any band moved. */
function follow(shown: Float32Array, target: readonly number[] | undefined, dt: number): boolean {
  let moved = false;
  for (let b = 0; b < BANDS; b++) {
    const raw = target?.[b];
    const v = Number.isFinite(raw) ? Math.max(MIN_DB, Math.min(MAX_DB, raw as number)) : MIN_DB;
    const next = v >= shown[b] ? v : Math.max(v, shown[b] - FALL_DB_PER_S * dt);
    if (Math.abs(next - shown[b]) > 0.01) moved = true;
    shown[b] = next;
  }
  return moved;
}

const yOf = (db: number, h: number): number => ((MAX_DB - db) / (MAX_DB - MIN_DB)) * h;

function drawCurve(
  ctx: CanvasRenderingContext2D,
  values: Float32Array,
  w: number,
  h: number,
  color: string,
  filled: boolean,
): void {
  ctx.beginPath();
  for (let b = 0; b < BANDS; b++) {
    const x = ((b + 0.5) / BANDS) * w;
    const y = yOf(values[b], h);
    if (b === 0) ctx.moveTo(x, y);
    else ctx.lineTo(x, y);
  }
  if (filled) {
    ctx.lineTo(w, h);
    ctx.lineTo(0, h);
    ctx.closePath();
    ctx.globalAlpha = 0.35;
    ctx.fillStyle = color;
    ctx.fill();
    ctx.globalAlpha = 1;
  } else {
    ctx.strokeStyle = color;
    ctx.lineWidth = 2;
    ctx.stroke();
  }
}
