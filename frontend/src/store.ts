// The page's one store: what the service last told us, plus the few things the page decides
// itself (route, language, pending edits). Views read it through useStore; the meter feed is
// kept apart so that twenty ticks a second redraw canvases without re-rendering components.

import { useEffect, useReducer, useRef } from 'preact/hooks';
import { browserLang, type Lang, LANGS, type TextKey, translate } from './i18n';
import { LiveChannel, type ConnState } from './live';
import type {
  ChainOrderDoc,
  ClientsDoc,
  DeviceInfo,
  DevicesDoc,
  LiveCommand,
  LiveMessage,
  ManifestReply,
  MeReply,
  MeterLane,
  MetersTick,
  ParamsDoc,
  PresetImportResult,
  PresetListDoc,
  StageName,
  StageValues,
  StreamingDoc,
} from './protocol';
import { STAGES } from './protocol';
import { LEVEL_METER, PeakHold } from './render/meter';
import { rest } from './rest';
import { serverError } from './serverText';

export interface Notice {
  id: number;
  text: string;
  /** ok: done; warn: done, with a limit the user must know of; error: not done. */
  kind: 'ok' | 'warn' | 'error';
}

/** A question the page asks before an action that takes audio off air or locks people out. */
export interface ConfirmRequest {
  title: string;
  /** What will happen, one sentence a line: what stops, who is cut off. */
  lines: string[];
  /** The button that does it, named by what it does ("Stop audio"). */
  action: string;
}

export interface State {
  conn: ConnState;
  /** The open confirmation, if any (one at a time). */
  confirm: ConfirmRequest | null;
  me: MeReply | null;
  route: string[];
  lang: Lang;
  /** The language was chosen with the switch (not taken from the browser). */
  langChosen: boolean;
  params: ParamsDoc | null;
  devices: DevicesDoc | null;
  chain: ChainOrderDoc | null;
  presets: PresetListDoc | null;
  clients: ClientsDoc | null;
  streaming: StreamingDoc | null;
  manifest: ManifestReply | null;
  lastImport: PresetImportResult | null;
  notices: Notice[];
  /** This user's page layout, kept by the service per user: the stage cards folded shut. */
  layout: { collapsed: string[] };
  /** Values sent but not yet confirmed by a snapshot, by "instance/stage/key". */
  pending: Record<string, { value: number | boolean; until: number }>;
  /**
   * Each instance's state (running, or the reason it is not) as the newest of the documents
   * that carry it said: the snapshot, the devices list or the streaming document. Every badge
   * reads it through instanceRun and audioState.
   */
  run: InstanceRun[];
}

export interface InstanceRun {
  running: boolean;
  error: string;
}

type Listener = () => void;

const LANG_KEY = 'hushwarden.lang';

function initialLang(): Lang {
  const saved = localStorage.getItem(LANG_KEY);
  return saved === 'en' || saved === 'de' ? saved : browserLang();
}

function parseRoute(): string[] {
  const parts = location.hash.replace(/^#\/?/, '').split('/').filter(Boolean);
  return parts.length ? parts : ['overview'];
}

let state: State = {
  conn: 'connecting',
  confirm: null,
  me: null,
  route: parseRoute(),
  lang: initialLang(),
  langChosen: (LANGS as readonly string[]).includes(localStorage.getItem(LANG_KEY) ?? ''),
  params: null,
  devices: null,
  chain: null,
  presets: null,
  clients: null,
  streaming: null,
  manifest: null,
  lastImport: null,
  notices: [],
  layout: { collapsed: [] },
  pending: {},
  run: [],
};

const listeners = new Set<Listener>();

export const getState = (): State => state;

export function setState(patch: Partial<State>): void {
  state = { ...state, ...patch };
  for (const l of listeners) l();
}

export function subscribe(l: Listener): () => void {
  listeners.add(l);
  return () => listeners.delete(l);
}

/** Arrays compare by their elements, everything else by identity. */
function sameSelection(a: unknown, b: unknown): boolean {
  if (Object.is(a, b)) return true;
  if (!Array.isArray(a) || !Array.isArray(b) || a.length !== b.length) return false;
  return a.every((x, i) => Object.is(x, b[i]));
}

/**
 * The selected part of the state, read with the selector of this render (a view whose props
 * changed, such as the instance it shows, selects with its new props at once). The component
 * re-renders when a state change alters what the latest selector returns.
 */
export function useStore<T>(select: (s: State) => T): T {
  const [, rerender] = useReducer((n: number) => n + 1, 0);
  const value = select(state);
  const latest = useRef({ select, value });
  latest.current = { select, value };
  useEffect(() => {
    const check = () => {
      const { select: current, value: shown } = latest.current;
      if (!sameSelection(current(state), shown)) rerender(0);
    };
    // A change between this render and the subscription is not missed.
    check();
    return subscribe(check);
  }, []);
  return value;
}

export const t = (key: TextKey, args?: Record<string, string | number>): string =>
  translate(state.lang, key, args);

/** One of the service's own error texts in the page's language (see serverText.ts). */
export const serverT = (text: string | number | undefined | null): string => serverError(state.lang, text);

/** Translation bound to the language in the store; components call this to re-render on switch. */
export function useT(): typeof t {
  useStore((s) => s.lang);
  return t;
}

export function setLang(lang: Lang): void {
  localStorage.setItem(LANG_KEY, lang);
  document.documentElement.lang = lang;
  setState({ lang, langChosen: true });
}

export function navigate(path: string): void {
  location.hash = `#/${path}`;
}
window.addEventListener('hashchange', () => setState({ route: parseRoute() }));

let noticeId = 0;
export function notify(text: string, kind: Notice['kind'] = 'ok'): void {
  const notice = { id: ++noticeId, text, kind };
  setState({ notices: [...state.notices.slice(-3), notice] });
  window.setTimeout(
    () => setState({ notices: state.notices.filter((n) => n.id !== notice.id) }),
    kind === 'ok' ? 4000 : 10000,
  );
}

// ---- confirmations --------------------------------------------------------------------------

let confirmAnswer: ((ok: boolean) => void) | null = null;

/**
 * Asks the user first: resolves true when they chose the action, false when they cancelled
 * (the button, Escape). A question still open is cancelled by a new one.
 */
export function askConfirm(request: ConfirmRequest): Promise<boolean> {
  answerConfirm(false);
  setState({ confirm: request });
  return new Promise((resolve) => {
    confirmAnswer = resolve;
  });
}

/** Closes the open question with the user's answer. */
export function answerConfirm(ok: boolean): void {
  const answer = confirmAnswer;
  confirmAnswer = null;
  if (state.confirm) setState({ confirm: null });
  answer?.(ok);
}

/** "Instance 1", "Instance 1 and Instance 2", "Instance 1, Instance 2 and Instance 3". */
export function instanceList(numbers: readonly number[]): string {
  const names = numbers.map((n) => t('common.instance', { n }));
  if (names.length <= 1) return names.join('');
  return t('confirm.listAnd', { a: names.slice(0, -1).join(', '), b: names[names.length - 1] });
}

/** The instances (numbers from 1) running now, as the service last said. */
export function runningInstances(s: State): number[] {
  return s.run.flatMap((r, i) => (r.running ? [i + 1] : []));
}

// ---- meters ---------------------------------------------------------------------------------

/** Short-term loudness window: 3 s of 20 Hz ticks. */
const SHORT_TERM_TICKS = 60;
/** A tick older than this is no current reading (the service sends one every 50 ms). */
const STALE_TICK_MS = 1000;

/**
 * The latest meter tick, and the short-term loudness of each lane's output and input derived
 * from the momentary values of the last three seconds (mean of their energies). Canvas views
 * read it on every animation frame.
 */
export class MeterFeed {
  tick: MetersTick | null = null;
  receivedAt = 0;
  ticks = 0;
  private history: { in: number[]; out: number[] }[] = [];
  private peaks: { in: PeakHold; out: PeakHold }[] = [];

  push(tick: MetersTick): void {
    this.tick = tick;
    this.receivedAt = performance.now();
    this.ticks++;
    tick.lanes.forEach((lane, i) => {
      // Every tick's peak goes into the hold, also between the readout's refreshes.
      const p = (this.peaks[i] ??= {
        in: new PeakHold(LEVEL_METER.holdMs, LEVEL_METER.fallDbPerS),
        out: new PeakHold(LEVEL_METER.holdMs, LEVEL_METER.fallDbPerS),
      });
      p.in.update(lane.in_peak_db, this.receivedAt);
      p.out.update(lane.out_peak_db, this.receivedAt);
      const h = (this.history[i] ??= { in: [], out: [] });
      if (!lane.running) {
        // A stopped instance measures nothing; its next run starts a fresh window.
        h.in = [];
        h.out = [];
        return;
      }
      h.in.push(lane.in_momentary);
      h.out.push(lane.out_momentary);
      if (h.in.length > SHORT_TERM_TICKS) h.in.shift();
      if (h.out.length > SHORT_TERM_TICKS) h.out.shift();
    });
    this.history.length = tick.lanes.length;
    this.peaks.length = tick.lanes.length;
  }

  /** A lane's input or output peak, held like the bar's peak marker (dB; -Infinity: none). */
  heldPeak(lane: number, side: 'in' | 'out'): number {
    return this.peaks[lane]?.[side].value ?? -Infinity;
  }

  /**
   * The readings of lane `i` (from 0) while they are live: the service ticks twenty times a
   * second while audio runs and not at all when it is stopped, so a tick older than a second,
   * or a lane that says it is not running, is no reading and shows as none.
   */
  lane(i: number): MeterLane | undefined {
    if (!this.tick || performance.now() - this.receivedAt > STALE_TICK_MS) return undefined;
    const lane = this.tick.lanes[i];
    return lane?.running ? lane : undefined;
  }

  shortTerm(lane: number, side: 'in' | 'out'): number {
    if (!this.lane(lane)) return -Infinity;
    const values = this.history[lane]?.[side] ?? [];
    let sum = 0;
    let n = 0;
    for (const v of values) {
      if (Number.isFinite(v) && v > -100) sum += Math.pow(10, v / 10);
      n++;
    }
    return n && sum > 0 ? 10 * Math.log10(sum / n) : -Infinity;
  }
}

export const meterFeed = new MeterFeed();

// ---- live channel ---------------------------------------------------------------------------

const live = new LiveChannel({
  onState(conn) {
    setState({ conn });
    if (conn === 'open') {
      send({ type: 'hushwarden.params.snapshot.request' });
      send({ type: 'hushwarden.devices.list.request' });
      send({ type: 'hushwarden.chain.order.request' });
      send({ type: 'hushwarden.preset.list.request' });
      send({ type: 'hushwarden.layout.request' });
      void refreshStreaming();
    }
  },
  onMessage: handleMessage,
  stillAllowed,
});

export const send = (cmd: LiveCommand): boolean => live.send(cmd);

/** The stage values of every lane, as one text: equal texts, equal parameters. */
function stageValuesText(params: ParamsDoc): string {
  return JSON.stringify(params.lanes.map((lane) => STAGES.map((s) => lane[s.doc] ?? null)));
}

function handleMessage(msg: LiveMessage): void {
  switch (msg.type) {
    case 'hushwarden.meters.tick':
      meterFeed.push(msg);
      return;
    case 'hushwarden.params': {
      const now = Date.now();
      const pending = Object.fromEntries(Object.entries(state.pending).filter(([, p]) => p.until > now));
      const changed = !!state.params && stageValuesText(state.params) !== stageValuesText(msg);
      setState({ params: msg, pending, ...runFrom(msg.lanes) });
      // Whether an instance still equals its active preset is the service's to say, in the
      // preset list; parameters changed (here or in another browser): ask for it again.
      if (changed && state.presets?.active.some((a) => a)) send({ type: 'hushwarden.preset.list.request' });
      return;
    }
    case 'hushwarden.devices.list':
      setState({ devices: msg, ...runFrom(msg.lanes) });
      return;
    case 'hushwarden.chain.order':
      setState({ chain: msg });
      return;
    case 'hushwarden.preset.list':
      setState({ presets: msg });
      return;
    case 'hushwarden.streaming':
      // Audio was started or stopped, from this browser or another one.
      streamingNews++;
      setState({ streaming: msg, ...runFrom(msg.instances) });
      return;
    case 'hushwarden.preset.import.result':
      setState({ lastImport: msg });
      // An import that stored nothing is no success, whatever it skipped.
      if (msg.added + msg.replaced === 0) notify(t('truth.importNothing', { s: msg.skipped }), 'error');
      else notify(t('presets.imported', { a: msg.added, r: msg.replaced, s: msg.skipped }), msg.skipped ? 'warn' : 'ok');
      return;
    case 'hushwarden.preset.save.result':
      if (msg.ok) notify(t(msg.replaced ? 'truth.savedReplaced' : 'presets.saved', { p: msg.name }));
      else notify(t('truth.saveRefused', { p: msg.name, e: saveError(msg.error ?? '') }), 'error');
      return;
    case 'clients':
      setState({ clients: msg });
      return;
    case 'hushwarden.layout':
      setState({ layout: parseLayout(msg.json) });
      return;
    case 'hushwarden.device.result':
      if (!msg.ok) notify(`${t('common.instance', { n: msg.instance })}: ${msg.error ? serverT(msg.error) : msg.name}`, 'error');
      void refreshStreaming();
      return;
    case 'hushwarden.api.result':
      if (!msg.ok) notify(t('common.error', { e: msg.api }), 'error');
      return;
    default:
      return;
  }
}

// Parameter changes are not broadcast by the service, so other browsers' edits show up through
// a snapshot this page asks for once a second while it is visible.
const SNAPSHOT_POLL_MS = 1000;
window.setInterval(() => {
  if (document.visibilityState === 'visible' && state.conn === 'open') {
    send({ type: 'hushwarden.params.snapshot.request' });
  }
}, SNAPSHOT_POLL_MS);

/**
 * The instances' state from a document that carries it, as a patch of the store: empty when
 * nothing changed, so that the views showing it do not redraw for an equal document.
 */
function runFrom(lanes: readonly { running: boolean; error: string }[]): Partial<State> {
  const run = lanes.map((l) => ({ running: !!l.running, error: l.error ?? '' }));
  const same =
    run.length === state.run.length && run.every((r, i) => r.running === state.run[i].running && r.error === state.run[i].error);
  return same ? {} : { run };
}

/** The service's reason for refusing a save, in the page's language. */
function saveError(error: string): string {
  if (error === 'factory preset name') return t('presets.reservedName');
  if (error === 'empty name') return t('truth.emptyName');
  return error;
}

function parseLayout(json: string | null): State['layout'] {
  try {
    const doc = json ? (JSON.parse(json) as { collapsed?: unknown }) : {};
    const collapsed = Array.isArray(doc.collapsed) ? doc.collapsed.filter((c): c is string => typeof c === 'string') : [];
    return { collapsed };
  } catch {
    return { collapsed: [] };
  }
}

// ---- actions --------------------------------------------------------------------------------

const PENDING_MS = 1500;

export const pendingKey = (instance: number, stage: string, key: string): string =>
  `${instance}/${stage}/${key}`;

/** Shows a local change at once, until the service's snapshots have had time to carry it. */
function markPending(key: string, value: number | boolean): void {
  setState({ pending: { ...state.pending, [key]: { value, until: Date.now() + PENDING_MS } } });
}

/** A local change still pending under that key, if any. */
function pendingValue(s: State, key: string): number | boolean | undefined {
  const p = s.pending[key];
  return p && p.until > Date.now() ? p.value : undefined;
}

export function setParam(instance: number, stage: StageName, key: string, value: number): void {
  markPending(pendingKey(instance, stage, key), value);
  send({ type: 'hushwarden.params.set', instance, kind: stage, key, value });
}

export function setStageEnabled(instance: number, stage: StageName, on: boolean): void {
  markPending(pendingKey(instance, stage, 'enabled'), on);
  send({ type: 'hushwarden.enabled.set', instance, kind: stage, on });
  // The snapshot is what other parts of the page read; ask for it right away.
  send({ type: 'hushwarden.params.snapshot.request' });
}

/** Folds a stage card shut or open (key "instance/stage") and keeps it in the user's layout. */
export function setCollapsed(key: string, collapsed: boolean): void {
  const rest = state.layout.collapsed.filter((c) => c !== key);
  const layout = { collapsed: collapsed ? [...rest, key] : rest };
  setState({ layout });
  send({ type: 'hushwarden.layout.save', json: JSON.stringify(layout) });
}

export function setBypass(instance: number, bypassed: boolean): void {
  markPending(pendingKey(instance, 'bypass', 'bypassed'), bypassed);
  send({ type: 'hushwarden.bypass.set', instance, bypassed });
  send({ type: 'hushwarden.params.snapshot.request' });
}

export function setChainOrder(instance: number, order: string[]): void {
  send({ type: 'hushwarden.chain.order.set', instance, order });
}

/** Streaming documents broadcast so far: a reply to an older question must not undo them. */
let streamingNews = 0;

export async function refreshStreaming(): Promise<void> {
  const asked = streamingNews;
  const r = await rest.streaming();
  // A broadcast that came while the question was on its way is newer than the answer, which the
  // service may have given before that switch.
  if (r.status === 200 && asked === streamingNews) setState({ streaming: r.body, ...runFrom(r.body.instances) });
}

/**
 * Asked by the live channel after it closed: whether the service still lets this page in. A
 * service that does not answer (restarting) may: the channel keeps trying. One that answers
 * "not authorised" shows the login page.
 */
async function stillAllowed(): Promise<boolean> {
  const r = await rest.me();
  if (r.status !== 200) return true;
  if (r.body.authed) return true;
  setState({ me: r.body });
  live.stop();
  return false;
}

export async function refreshMe(): Promise<MeReply | null> {
  const r = await rest.me();
  const me = r.status === 200 ? r.body : null;
  setState({ me });
  if (me?.authed) {
    live.start();
    void rest.manifest().then((m) => m.status === 200 && setState({ manifest: m.body }));
  } else {
    live.stop();
  }
  return me;
}
window.addEventListener('hushwarden:unauthorized', () => void refreshMe());

// ---- derived views --------------------------------------------------------------------------

/** The value shown for a parameter: a pending local edit, else the last snapshot's. */
export function shownValue(
  s: State,
  instance: number,
  stage: string,
  key: string,
  fallback: number | boolean,
): number | boolean {
  const p = pendingValue(s, pendingKey(instance, stage, key));
  if (p !== undefined) return p;
  const doc = STAGES.find((x) => x.name === stage)?.doc ?? stage;
  const v = (s.params?.lanes[instance - 1]?.[doc] as StageValues | undefined)?.[key];
  return v ?? fallback;
}

export type DenoiserBlock = 'noRuntime' | 'noModel' | 'notLoaded';

/**
 * Why instance `n`'s denoiser switch would do nothing now, or null when it works: the build has
 * no denoiser runtime, the instance has no model, or its model did not load while it runs.
 */
export function denoiserBlocked(s: State, n: number): DenoiserBlock | null {
  const lane = s.params?.lanes[n - 1];
  if (!s.params || !lane) return null;
  if (!s.params.libdf_built) return 'noRuntime';
  if (!lane.model) return 'noModel';
  if (lane.running && !lane.model_loaded) return 'notLoaded';
  return null;
}

/** Whether an instance is shown bypassed: a pending local change, else the last snapshot's. */
export function shownBypass(s: State, instance: number): boolean {
  const p = pendingValue(s, pendingKey(instance, 'bypass', 'bypassed'));
  if (p !== undefined) return p as boolean;
  return s.params?.lanes[instance - 1]?.bypassed ?? false;
}

/**
 * Whether an instance's parameters differ from its active preset, as the service compared
 * them: null when no preset is active or the service did not say.
 */
export function differsFromPreset(s: State, instance: number): boolean | null {
  const label = s.presets?.active[instance - 1];
  const unchanged = s.presets?.unchanged?.[instance - 1];
  if (!label || typeof unchanged !== 'boolean') return null;
  return !unchanged;
}

export function isFactoryPreset(s: State, id: string): boolean {
  return !!s.presets?.factory.some((f) => f.id === id);
}

// The factory presets' names and descriptions in the page's language, by preset id. The service
// keeps its own (German) texts, which stay what it stores and exports; they are shown only for
// a factory id this page does not know.
const FACTORY_TEXTS = ['outdoor', 'hybrid', 'studio', 'denoise', 'bypass'] as const;
const factoryText = (id: string): id is (typeof FACTORY_TEXTS)[number] =>
  (FACTORY_TEXTS as readonly string[]).includes(id);

/**
 * Whether `name` reads as a factory preset's: its id, the service's own label or the label in
 * any language of this page, in any letter case. A new user preset may not take such a name.
 */
export function isFactoryName(s: State, name: string): boolean {
  const wanted = name.trim().toLowerCase();
  return (s.presets?.factory ?? []).some(
    (f) =>
      [f.id, f.label, ...(factoryText(f.id) ? LANGS.map((l) => translate(l, `preset.${f.id as (typeof FACTORY_TEXTS)[number]}.label`)) : [])].some(
        (n) => n.toLowerCase() === wanted,
      ),
  );
}

export function presetLabel(s: State, id: string): string {
  if (factoryText(id) && isFactoryPreset(s, id)) return translate(s.lang, `preset.${id}.label`);
  return s.presets?.factory.find((f) => f.id === id)?.label ?? id;
}

export function presetDescription(s: State, id: string): string {
  if (factoryText(id)) return translate(s.lang, `preset.${id}.description`);
  return s.presets?.factory.find((f) => f.id === id)?.description ?? '';
}

// ---- the audio state ------------------------------------------------------------------------

/** Instance `n`'s state (from 1), as the service last said; null before it said anything. */
export function instanceRun(s: State, n: number): InstanceRun | null {
  return s.run[n - 1] ?? null;
}

/**
 * The badge of an instance in state `run`: "Running", "Stopped" or "Stopped: <reason>". Every
 * view that shows an instance's state shows this one.
 */
export function instanceBadge(run: InstanceRun | null): { ok: boolean; text: string } | null {
  if (!run) return null;
  if (run.running) return { ok: true, text: t('state.running') };
  return { ok: false, text: run.error ? t('state.stoppedErr', { e: serverT(run.error) }) : t('state.stopped') };
}

export type AudioKind = 'stopped' | 'running' | 'partial' | 'down';

/**
 * The state of audio as a whole, as [kind, instances running, instances]: switched off
 * ("stopped"); on with every instance running ("running"), some of them ("partial") or none
 * ("down"). Null before the service said. (A tuple, so that a view selecting it redraws only
 * when one of the three changes.)
 */
export function audioState(s: State): [AudioKind, number, number] | null {
  if (!s.streaming) return null;
  const count = s.run.length;
  const running = s.run.filter((r) => r.running).length;
  if (!s.streaming.enabled) return ['stopped', running, count];
  return [count > 0 && running === count ? 'running' : running > 0 ? 'partial' : 'down', running, count];
}

// ---- devices offered ------------------------------------------------------------------------

/**
 * Whether a device is one of the service's own ports ("vantorell.hushwarden." + instance, with
 * ".in" or ".out" for split streams). They are left out of the device lists: an instance
 * reading its own output feeds back, one reading another instance's output runs the chain
 * twice, and the ports exist only while their instance streams, so the setting would not find
 * them again after a restart.
 */
export const isOwnPort = (name: string): boolean => /^vantorell\.hushwarden\.\d+(\.|$)/i.test(name);

export function offeredDevices(list: readonly DeviceInfo[]): DeviceInfo[] {
  return list.filter((d) => !isOwnPort(d.name));
}
