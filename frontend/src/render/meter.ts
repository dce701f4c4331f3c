// A horizontal level bar on a canvas: instant rise, a steady fall of fallDbPerS, and a peak
// marker held for holdMs before it falls too. Knows only numbers in dB and the time.

import { fitCanvas } from './frame';

export interface MeterColors {
  track: string;
  low: string;
  mid: string;
  high: string;
  hold: string;
}

export interface MeterOptions {
  /** Scale ends in dB; the bar fills from min towards max. */
  min: number;
  max: number;
  /** Zone edges in dB: below midFrom is "low", from highFrom up is "high". */
  midFrom: number;
  highFrom: number;
  fallDbPerS: number;
  holdMs: number;
  /** Gain reduction: fills from the right (0 dB) leftwards and uses one colour. */
  reverse?: boolean;
}

export const LEVEL_METER: MeterOptions = {
  min: -60,
  max: 0,
  midFrom: -18,
  highFrom: -6,
  fallDbPerS: 24,
  holdMs: 1500,
};

/**
 * The marks of the dB scale drawn under level meters. They include the zone edges; the minor
 * ones are left out where the bar is too narrow for all of them.
 */
export const SCALE_MARKS: readonly { db: number; minor?: boolean }[] = [
  { db: -60 },
  { db: -48, minor: true },
  { db: -36 },
  { db: -24, minor: true },
  { db: -18 },
  { db: -12, minor: true },
  { db: -6 },
  // The bar's end speaks for itself; on a phone the label would run into the −6.
  { db: 0, minor: true },
];

/**
 * A held peak reading, as the bar's peak marker moves: the highest level stays for holdMs,
 * then falls at fallDbPerS until it meets the current level again. A pulsed signal (speech,
 * beeps) so reads as its peak, not as its peaks and its pauses by turns.
 */
export class PeakHold {
  private held = -Infinity;
  private until = 0;
  private last = 0;

  constructor(
    private readonly holdMs: number,
    private readonly fallDbPerS: number,
  ) {}

  /** Takes the reading db (not finite: silence) at time now (ms); returns the held level. */
  update(db: number, now: number): number {
    const dt = this.last ? Math.max(0, now - this.last) / 1000 : 0;
    this.last = now;
    const v = Number.isFinite(db) ? db : -Infinity;
    if (v >= this.held) {
      this.held = v;
      this.until = now + this.holdMs;
    } else if (now > this.until) {
      this.held = Math.max(v, this.held - this.fallDbPerS * dt);
    }
    return this.held;
  }

  get value(): number {
    return this.held;
  }
}

export const REDUCTION_METER: MeterOptions = {
  min: -24,
  max: 0,
  midFrom: -100,
  highFrom: -100,
  fallDbPerS: 30,
  holdMs: 1000,
  reverse: true,
};

export class MeterBar {
  private shown: number;
  private hold: number;
  private holdUntil = 0;
  private last = 0;
  private drawn = '';

  constructor(
    private readonly canvas: HTMLCanvasElement,
    private readonly options: MeterOptions,
    private readonly colors: MeterColors,
  ) {
    this.shown = options.reverse ? 0 : options.min;
    this.hold = this.shown;
  }

  /** The current reading (dB; not-finite counts as silence) at time now (ms). */
  draw(db: number, now: number): void {
    const o = this.options;
    const dt = this.last ? Math.min(0.25, (now - this.last) / 1000) : 0;
    this.last = now;
    // For gain reduction "louder" means more negative; work on the magnitude of the deflection.
    const target = o.reverse
      ? -Math.min(0, Number.isFinite(db) ? db : 0)
      : Math.max(o.min, Math.min(o.max, Number.isFinite(db) ? db : o.min)) - o.min;
    const span = o.max - o.min;
    let value = o.reverse ? this.shown : this.shown - o.min;
    value = target >= value ? target : Math.max(target, value - o.fallDbPerS * dt);
    this.shown = o.reverse ? value : value + o.min;
    let hold = o.reverse ? this.hold : this.hold - o.min;
    if (value >= hold) {
      hold = value;
      this.holdUntil = now + o.holdMs;
    } else if (now > this.holdUntil) {
      hold = Math.max(value, hold - o.fallDbPerS * dt);
    }
    this.hold = o.reverse ? hold : hold + o.min;

    const fit = fitCanvas(this.canvas);
    if (!fit) return;
    const { ctx, w, h } = fit;
    // Nothing moved by a visible amount since the last frame: leave the canvas as it is.
    const key = `${w}x${h}:${Math.round((value / span) * w * 2)}:${Math.round((hold / span) * w * 2)}`;
    if (key === this.drawn) return;
    this.drawn = key;
    ctx.clearRect(0, 0, w, h);
    ctx.fillStyle = this.colors.track;
    ctx.fillRect(0, 0, w, h);
    const frac = (v: number) => Math.max(0, Math.min(1, v / span));
    if (o.reverse) {
      const x = w * (1 - frac(value));
      ctx.fillStyle = this.colors.mid;
      ctx.fillRect(x, 0, w - x, h);
      ctx.fillStyle = this.colors.hold;
      ctx.fillRect(Math.max(0, w * (1 - frac(hold)) - 1), 0, 2, h);
      return;
    }
    const x = w * frac(value);
    const xMid = w * frac(o.midFrom - o.min);
    const xHigh = w * frac(o.highFrom - o.min);
    ctx.fillStyle = this.colors.low;
    ctx.fillRect(0, 0, Math.min(x, xMid), h);
    if (x > xMid) {
      ctx.fillStyle = this.colors.mid;
      ctx.fillRect(xMid, 0, Math.min(x, xHigh) - xMid, h);
    }
    if (x > xHigh) {
      ctx.fillStyle = this.colors.high;
      ctx.fillRect(xHigh, 0, x - xHigh, h);
    }
    if (hold > 0.5) {
      ctx.fillStyle = this.colors.hold;
      ctx.fillRect(Math.min(w - 2, w * frac(hold) - 1), 0, 2, h);
    }
  }

  /** The level the bar shows now, in dB (for tests and labels). */
  get shownDb(): number {
    return this.shown;
  }
}
