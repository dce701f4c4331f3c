// Small building blocks shared by the views: canvases wired to the meter feed, a switch, and
// a parameter control (slider plus number entry).

import { useEffect, useRef, useState } from 'preact/hooks';
import type { MeterLane, ParamSpec } from '../protocol';
import { onFrame } from '../render/frame';
import { LEVEL_METER, MeterBar, type MeterOptions, REDUCTION_METER, SCALE_MARKS } from '../render/meter';
import { SpectrumView } from '../render/spectrum';
import { type DenoiserBlock, meterFeed, navigate, useT } from '../store';

/** A unit as the page shows it (dB/oct is the one unit with words in it). */
const unitText = (t: ReturnType<typeof useT>, unit: string): string => (unit === 'dB/oct' ? t('unit.dB/oct') : unit);

const cssVar = (name: string): string =>
  getComputedStyle(document.documentElement).getPropertyValue(name).trim() || '#888';

let firstMeterMarked = false;

/** A level or gain-reduction bar following one number of one lane of the meter tick. */
export function Meter(props: {
  lane: number;
  read: (lane: MeterLane) => number;
  kind?: 'level' | 'reduction';
  label: string;
}) {
  const ref = useRef<HTMLCanvasElement>(null);
  const readRef = useRef(props.read);
  readRef.current = props.read;
  useEffect(() => {
    const canvas = ref.current;
    if (!canvas) return;
    const options: MeterOptions = props.kind === 'reduction' ? REDUCTION_METER : LEVEL_METER;
    const bar = new MeterBar(canvas, options, {
      track: cssVar('--meter-track'),
      low: cssVar(props.kind === 'reduction' ? '--meter-gr' : '--meter-low'),
      mid: cssVar(props.kind === 'reduction' ? '--meter-gr' : '--meter-mid'),
      high: cssVar('--meter-high'),
      hold: cssVar('--meter-hold'),
    });
    let seenTick = '';
    return onFrame((now) => {
      // Only a live reading: a stopped instance's bar is empty, not its last level.
      const lane = meterFeed.lane(props.lane);
      const db = lane ? readRef.current(lane) : -Infinity;
      bar.draw(db, now);
      // For tests: the reading, written once per tick and when the readings stop (an
      // attribute write restyles the page).
      const seen = `${meterFeed.ticks}/${!!lane}`;
      if (seenTick !== seen) {
        seenTick = seen;
        canvas.dataset.db = Number.isFinite(db) ? db.toFixed(1) : '-inf';
      }
      if (lane && !firstMeterMarked) {
        firstMeterMarked = true;
        performance.mark('hushwarden:first-meter');
      }
    });
  }, [props.lane, props.kind]);
  return <canvas ref={ref} class={`meter ${props.kind ?? 'level'}`} role="img" aria-label={props.label} />;
}

/**
 * The dB scale under level meters: the marks sit where the bars reach those levels, the zone
 * edges among them. Read by eye; the meters' own names carry the readings.
 */
export function MeterScale() {
  const span = LEVEL_METER.max - LEVEL_METER.min;
  return (
    <div class="meter-scale" aria-hidden="true" data-testid="meter-scale">
      {SCALE_MARKS.map((m) => (
        <span
          class={`mark${m.minor ? ' minor' : ''}`}
          style={{ left: `${((m.db - LEVEL_METER.min) / span) * 100}%` }}
        >
          {m.db === 0 ? '0' : String(m.db).replace('-', '\u2212')}
        </span>
      ))}
    </div>
  );
}

/** Input and output spectra of one lane, drawn over each other. */
export function Spectrum(props: { lane: number; label: string }) {
  const ref = useRef<HTMLCanvasElement>(null);
  useEffect(() => {
    const canvas = ref.current;
    if (!canvas) return;
    const view = new SpectrumView(canvas, {
      grid: cssVar('--grid'),
      text: cssVar('--muted'),
      input: cssVar('--spec-in'),
      output: cssVar('--spec-out'),
    });
    let drawnTick = -1;
    return onFrame((now) => {
      const lane = meterFeed.lane(props.lane);
      view.draw(lane?.spec_in_db, lane?.spec_out_db, now);
      if (lane && drawnTick !== meterFeed.ticks) {
        drawnTick = meterFeed.ticks;
        // The band levels of the tick drawn, so that tests can read what a person sees.
        canvas.dataset.inDb = (lane.spec_in_db ?? []).map((v) => v.toFixed(1)).join(' ');
        canvas.dataset.outDb = (lane.spec_out_db ?? []).map((v) => v.toFixed(1)).join(' ');
      }
    });
  }, [props.lane]);
  return <canvas ref={ref} class="spectrum" role="img" aria-label={props.label} />;
}

// Numbers under the meters change four times a second, all on one shared timer.
const numberUpdates = new Set<() => void>();
let numberTimer: number | undefined;
function onNumberTick(update: () => void): () => void {
  numberUpdates.add(update);
  numberTimer ??= window.setInterval(() => numberUpdates.forEach((u) => u()), 250);
  return () => {
    numberUpdates.delete(update);
    if (numberUpdates.size === 0) {
      window.clearInterval(numberTimer);
      numberTimer = undefined;
    }
  };
}

/** A number read from the meter feed, refreshed four times a second. */
export function LiveNumber(props: { read: () => number; digits?: number; unit?: string }) {
  const [text, setText] = useState('–');
  const readRef = useRef(props.read);
  readRef.current = props.read;
  useEffect(() => {
    const update = () => {
      const v = readRef.current();
      // A real minus sign: the hyphen is narrower than the digits and looks like a gap.
      // A reading that rounds to zero shows as 0.0, never as a negative zero.
      const digits = props.digits ?? 1;
      const shown = Number.isFinite(v) && Math.abs(v) < 0.5 * 10 ** -digits ? 0 : v;
      setText(Number.isFinite(shown) && shown > -99 ? shown.toFixed(digits).replace('-', '\u2212') : '–');
    };
    update();
    return onNumberTick(update);
  }, []);
  return (
    <span class="num">
      {text}
      {props.unit ? <small> {props.unit}</small> : null}
    </span>
  );
}

export function Switch(props: {
  checked: boolean;
  label: string;
  onChange: (on: boolean) => void;
  disabled?: boolean;
  testId?: string;
  /** The label is read out but not shown (the card's heading already names the stage). */
  hideLabel?: boolean;
  /** The name read out, when the shown label alone is not unique on the page. */
  name?: string;
  /** The id of the text that says why the switch is disabled. */
  describedBy?: string;
}) {
  return (
    <label class="switch">
      <input
        type="checkbox"
        role="switch"
        checked={props.checked}
        disabled={props.disabled}
        aria-checked={props.checked}
        aria-label={props.name}
        aria-describedby={props.describedBy}
        data-testid={props.testId}
        onChange={(e) => props.onChange((e.currentTarget as HTMLInputElement).checked)}
      />
      <span class="track" aria-hidden="true" />
      <span class={props.hideLabel ? 'sr-only' : 'switch-label'}>{props.label}</span>
    </label>
  );
}

/**
 * A parameter's name with its stage ("Compressor threshold"), for screen readers and voice
 * control: four stages have a threshold.
 */
export function paramName(t: ReturnType<typeof useT>, stage: string, param: string): string {
  // "Threshold" becomes "threshold" after the stage; "Q" and "RMS" stay as they are.
  const lower = /^\p{Lu}\p{Ll}/u.test(param) ? param[0].toLowerCase() + param.slice(1) : param;
  return t('words.paramName', { s: stage, p: param, pl: lower });
}

// Logarithmic sliders run over 0..1000 steps between the ends (a lower end of 0 is taken as
// one step so that the log is defined).
const LOG_STEPS = 1000;
const toSlider = (spec: ParamSpec, v: number): number => {
  if (!spec.log) return v;
  const lo = Math.max(spec.min, 1e-3);
  return (Math.log(Math.max(v, lo) / lo) / Math.log(spec.max / lo)) * LOG_STEPS;
};
const fromSlider = (spec: ParamSpec, s: number): number => {
  if (!spec.log) return s;
  const lo = Math.max(spec.min, 1e-3);
  const v = lo * Math.pow(spec.max / lo, s / LOG_STEPS);
  const digits = v < 1 ? 3 : v < 10 ? 2 : v < 100 ? 1 : 0;
  return Number(v.toFixed(digits));
};

const decimals = (step: number): number => (step >= 1 ? 0 : Math.min(3, Math.ceil(-Math.log10(step))));

/**
 * Bounds a parameter has besides its range, set by another parameter (a band-pass's low cut
 * stays below its high cut): a typed value outside them is refused with `why`, a dragged one
 * is held at the edge.
 */
export interface ParamWithin {
  lo?: number;
  hi?: number;
  why: string;
}

/** One parameter: a slider and a number field for numbers, a select for choices, a switch for flags. */
export function ParamControl(props: {
  id: string;
  spec: ParamSpec;
  label: string;
  /** The name read out: the label with its stage, since several stages share labels. */
  name?: string;
  value: number;
  onChange: (v: number) => void;
  choices?: string[];
  within?: ParamWithin;
}) {
  const t = useT();
  const { spec, value, within } = props;
  const name = props.name ?? props.label;
  const [draft, setDraft] = useState<string | null>(null);
  // What became of the last typed value when it was not taken as typed.
  const [note, setNote] = useState<string | null>(null);
  if (spec.kind === 'flag') {
    return (
      <div class="param">
        <Switch checked={!!value} label={props.label} name={name} onChange={(on) => props.onChange(on ? 1 : 0)} testId={props.id} />
      </div>
    );
  }
  if (spec.kind === 'choice' || spec.kind === 'slope') {
    const options =
      spec.kind === 'slope'
        ? [12, 24, 48].map((v) => ({ v, text: `${v} ${unitText(t, spec.unit)}` }))
        : (props.choices ?? []).map((text, v) => ({ v, text }));
    return (
      <div class="param">
        <label for={props.id}>{props.label}</label>
        <select id={props.id} aria-label={name} value={String(value)} onChange={(e) => props.onChange(Number((e.currentTarget as HTMLSelectElement).value))}>
          {options.map((o) => (
            <option value={String(o.v)}>{o.text}</option>
          ))}
        </select>
      </div>
    );
  }
  const shown = value.toFixed(decimals(spec.step));
  const format = (v: number) => v.toFixed(decimals(spec.step));
  // A typed value: a number outside the range is brought to its nearer end and the field says
  // so; text that is no number, or a value the other bounds refuse, changes nothing and says why.
  const commit = (text: string) => {
    setDraft(null);
    const typed = text.trim();
    if (typed === '') return setNote(null);
    const v = Number(typed.replace(',', '.'));
    if (!Number.isFinite(v)) return setNote(t('truth.notNumber', { v: typed, k: `${shown} ${spec.unit}`.trim() }));
    const bounded = spec.free ? v : Math.min(spec.max, Math.max(spec.min, v));
    if (within && ((within.lo !== undefined && bounded < within.lo) || (within.hi !== undefined && bounded > within.hi))) {
      return setNote(within.why);
    }
    setNote(
      bounded === v
        ? null
        : t('truth.clamped', { v: typed, lo: spec.min, hi: spec.max, s: `${format(bounded)} ${spec.unit}`.trim() }),
    );
    props.onChange(bounded);
  };
  const dragged = (v: number) => {
    setNote(null);
    let held = v;
    if (within?.lo !== undefined) held = Math.max(held, within.lo);
    if (within?.hi !== undefined) held = Math.min(held, within.hi);
    props.onChange(held);
  };
  return (
    <div class="param">
      <label for={props.id}>{props.label}</label>
      <input
        type="range"
        aria-label={name}
        data-testid={`${props.id}-slider`}
        min={spec.log ? 0 : spec.min}
        max={spec.log ? LOG_STEPS : spec.max}
        step={spec.log ? 1 : spec.step}
        value={toSlider(spec, value)}
        onInput={(e) => dragged(fromSlider(spec, Number((e.currentTarget as HTMLInputElement).value)))}
        onDblClick={() => dragged(spec.def)}
        title={t('instance.resetParam')}
      />
      <span class="entry">
        <input
          id={props.id}
          type="text"
          aria-label={name}
          inputMode="decimal"
          value={draft ?? shown}
          aria-invalid={note ? true : undefined}
          aria-describedby={note ? `${props.id}-note` : undefined}
          onInput={(e) => setDraft((e.currentTarget as HTMLInputElement).value)}
          onBlur={(e) => draft !== null && commit((e.currentTarget as HTMLInputElement).value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') commit((e.currentTarget as HTMLInputElement).value);
            if (e.key === 'Escape') setDraft(null);
          }}
        />
        <span class="unit">{unitText(t, spec.unit)}</span>
      </span>
      <span class="range">
        {spec.min} … {spec.max}
      </span>
      {note ? (
        <span class="field-note" id={`${props.id}-note`} role="status" data-testid={`${props.id}-note`}>
          {note}
        </span>
      ) : null}
    </div>
  );
}

/**
 * Why a denoiser switch is disabled, with the way out: a model to choose on the Audio page.
 * `id` is what the switch names in aria-describedby.
 */
export function DenoiserReason(props: { id: string; block: DenoiserBlock; model: string }) {
  const t = useT();
  const text = {
    noRuntime: t('denoiser.noRuntime'),
    noModel: t('denoiser.noModel'),
    notLoaded: t('denoiser.notLoadedReason', { m: props.model }),
  }[props.block];
  return (
    <p class="reason" id={props.id} data-testid={props.id}>
      {text}{' '}
      {props.block !== 'noRuntime' ? (
        <a href="#/audio" onClick={(e) => (e.preventDefault(), navigate('audio'))}>
          {t('denoiser.chooseModel')}
        </a>
      ) : null}
    </p>
  );
}
