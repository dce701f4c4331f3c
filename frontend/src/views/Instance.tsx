// One instance: the chain in its real order with every stage's switch and parameters, the
// movable middle stages reordered by drag or keyboard, spectra, loudness reset and the preset
// status.

import { useState } from 'preact/hooks';
import { type StageName, type StageSpec, stageSpec } from '../protocol';
import { rest } from '../rest';
import {
  denoiserBlocked,
  differsFromPreset,
  navigate,
  notify,
  presetLabel,
  send,
  serverT,
  setChainOrder,
  setCollapsed,
  setParam,
  setStageEnabled,
  shownValue,
  useStore,
  useT,
} from '../store';
import { Keep } from './Keep';
import { DenoiserReason, ParamControl, paramName, type ParamWithin, Spectrum, Switch } from './widgets';

function StageCard(props: {
  n: number;
  name: StageName;
  movable: boolean;
  index: number;
  onMove: (delta: number) => void;
  onDragStart: () => void;
  onDrop: () => void;
}) {
  const t = useT();
  const { n, name } = props;
  const spec = stageSpec(name);
  const enabled = useStore((s) => shownValue(s, n, name, 'enabled', false) as boolean);
  const values = useStore((s) =>
    (spec?.params ?? []).map((p) => Number(shownValue(s, n, name, p.key, p.def))),
  );
  const lane = useStore((s) => s.params?.lanes[n - 1]);
  const open = useStore((s) => !s.layout.collapsed.includes(`${n}/${name}`));
  const blocked = useStore((s) => (name === 'hushwarden' ? denoiserBlocked(s, n) : null));
  if (!spec) return null;
  const title = t(`stage.${name}` as never);
  const band = bandOf(spec, values);
  const onKey = (e: KeyboardEvent) => {
    if (!props.movable || !e.altKey) return;
    if (e.key === 'ArrowUp') (e.preventDefault(), props.onMove(-1));
    if (e.key === 'ArrowDown') (e.preventDefault(), props.onMove(1));
  };
  return (
    <li
      class={`card stage ${enabled ? 'enabled' : 'disabled'} ${props.movable ? 'movable' : 'fixed'}`}
      data-stage={name}
      onDragOver={(e) => props.movable && e.preventDefault()}
      onDrop={(e) => {
        e.preventDefault();
        props.onDrop();
      }}
    >
      <header class="stage-head">
        {props.movable ? (
          // Only the handle starts a drag, so the sliders in the card keep working. It is a span,
          // not a button: Chromium starts no drag from a button.
          <span
            class="handle"
            role="button"
            tabIndex={0}
            draggable
            onDragStart={(e) => {
              e.dataTransfer?.setData('text/plain', name);
              props.onDragStart();
            }}
            aria-label={`${title}: ${t('instance.chainHelp')}`}
            data-testid={`handle-${name}`}
            onKeyDown={onKey}
            title={t('instance.chainHelp')}
          >
            ⋮⋮
          </span>
        ) : (
          <span class="handle fixed" title={t('instance.fixed')} aria-hidden="true">
            {props.index + 1}
          </span>
        )}
        <h3>
          <button class="link" aria-expanded={open} onClick={() => setCollapsed(`${n}/${name}`, open)}>
            {title}
          </button>
        </h3>
        {props.movable ? (
          <span class="move">
            <button aria-label={t('instance.moveUp', { s: title })} onClick={() => props.onMove(-1)}>
              ↑
            </button>
            <button aria-label={t('instance.moveDown', { s: title })} onClick={() => props.onMove(1)}>
              ↓
            </button>
          </span>
        ) : null}
        <Switch
          checked={enabled && !blocked}
          disabled={!!blocked}
          label={t('instance.enabled', { s: title })}
          hideLabel
          onChange={(on) => setStageEnabled(n, name, on)}
          testId={`enabled-${name}`}
          describedBy={blocked ? `stage-why-${name}` : undefined}
        />
      </header>
      {blocked && lane ? <DenoiserReason id={`stage-why-${name}`} block={blocked} model={lane.model} /> : null}
      {name === 'hushwarden' && lane ? (
        <p class="muted small">
          {t('denoiser.model', { m: lane.model || t('denoiser.passThrough') })}
          {lane.model && !lane.model_loaded ? ` — ${t('denoiser.notLoaded')}` : ''}
        </p>
      ) : null}
      {band && band.lo >= band.hi ? (
        <p class="band-flag" role="alert" data-testid={`band-flag-${name}`}>
          {t('truth.bandInverted', { lo: band.lo, hi: band.hi })}
        </p>
      ) : null}
      {open ? (
        <div class="params">
          {spec.params.map((p, k) => (
            <ParamControl
              id={`p-${n}-${name}-${p.key}`}
              spec={p}
              label={t(`param.${p.key}` as never)}
              name={paramName(t, title, t(`param.${p.key}` as never))}
              value={values[k]}
              choices={p.key === 'detector_mode' ? [t('detector.0'), t('detector.1'), t('detector.2')] : undefined}
              onChange={(v) => setParam(n, name, p.key, v)}
              within={band ? bandWithin(p.key, band, t) : undefined}
            />
          ))}
        </div>
      ) : null}
    </li>
  );
}

// A band-pass passes the band between its low cut and its high cut; with the low cut at or
// above the high cut it passes nothing. Such a value is refused when typed and held at the
// other cut when dragged; a band that is inverted all the same (a preset, the configuration
// file, an older browser) is flagged on its card.
type Band = { lo: number; hi: number };

function bandOf(spec: StageSpec, values: number[]): Band | null {
  if (spec.name !== 'bandpass1' && spec.name !== 'bandpass2') return null;
  const lo = values[spec.params.findIndex((p) => p.key === 'freq_lo')];
  const hi = values[spec.params.findIndex((p) => p.key === 'freq_hi')];
  return Number.isFinite(lo) && Number.isFinite(hi) ? { lo, hi } : null;
}

function bandWithin(key: string, band: Band, t: ReturnType<typeof useT>): ParamWithin | undefined {
  if (key === 'freq_lo') return { hi: band.hi - 1, why: t('truth.lowAboveHigh', { hi: band.hi }) };
  if (key === 'freq_hi') return { lo: band.lo + 1, why: t('truth.highBelowLow', { lo: band.lo }) };
  return undefined;
}

function PresetStatus(props: { n: number }) {
  const t = useT();
  const { n } = props;
  const active = useStore((s) => s.presets?.active[n - 1] ?? '');
  const label = useStore((s) => presetLabel(s, active));
  const differs = useStore((s) => differsFromPreset(s, n));
  return (
    <div class={`preset-status ${differs ? 'differs' : ''}`} data-testid="preset-status">
      <span>{active ? t('instance.activePreset', { p: label }) : t('instance.differsNone')}</span>
      {differs ? <strong>{t('instance.differs', { p: label })}</strong> : null}
      <button onClick={() => navigate(`presets/save/${n}`)}>{t('instance.saveAsPreset')}</button>
    </div>
  );
}

export function Instance(props: { n: number }) {
  const t = useT();
  const { n } = props;
  const count = useStore((s) => s.params?.lanes.length ?? 0);
  const order = useStore((s) => s.chain?.lanes.find((l) => l.instance === n)?.order ?? s.chain?.default ?? []);
  const head = useStore((s) => s.chain?.head ?? []);
  const tail = useStore((s) => s.chain?.tail ?? []);
  const [dragged, setDragged] = useState<string | null>(null);
  const movable = (s: string) => !head.includes(s) && !tail.includes(s);

  const move = (name: string, delta: number) => {
    const i = order.indexOf(name);
    const j = i + delta;
    if (i < 0 || j < 0 || j >= order.length || !movable(order[j])) return;
    const next = [...order];
    [next[i], next[j]] = [next[j], next[i]];
    setChainOrder(n, next);
    // Keep the keyboard focus on the moved stage once the new order is drawn.
    window.setTimeout(() => (document.querySelector(`[data-testid="handle-${name}"]`) as HTMLElement | null)?.focus(), 150);
  };
  const drop = (target: string) => {
    if (!dragged || dragged === target || !movable(target)) return;
    const next = order.filter((s) => s !== dragged);
    next.splice(next.indexOf(target) + (order.indexOf(dragged) < order.indexOf(target) ? 1 : 0), 0, dragged);
    setChainOrder(n, next);
    setDragged(null);
  };
  const resetLoudness = async () => {
    const r = await rest.resetLoudness(n);
    notify(r.status === 200 ? t('common.done') : t('common.error', { e: serverT(r.body.error ?? r.status) }), r.status === 200 ? 'ok' : 'error');
  };
  if (n < 1 || (count && n > count)) {
    return <p>{t('common.none')}</p>;
  }
  return (
    <>
      <div class="title-row">
        <h1>{t('instance.title', { n })}</h1>
        {count > 1 ? (
          <nav class="tabs" aria-label={t('nav.instance')}>
            {Array.from({ length: count }, (_, k) => (
              <a href={`#/instance/${k + 1}`} aria-current={k + 1 === n ? 'page' : undefined}>
                {k + 1}
              </a>
            ))}
          </nav>
        ) : null}
      </div>
      <p class="note" role="note" data-testid="keep-note">
        {t('truth.instanceNote')}
      </p>
      <PresetStatus n={n} />
      <section class="card">
        <div class="title-row">
          <h2>{t('instance.spectrum')}</h2>
          <span class="legend">
            <i class="in" /> {t('instance.spectrumIn')} <i class="out" /> {t('instance.spectrumOut')}
          </span>
          <button onClick={resetLoudness}>{t('instance.resetLoudness')}</button>
        </div>
        <Spectrum lane={n - 1} label={t('instance.spectrum')} />
      </section>
      <h2>{t('instance.chain')}</h2>
      <p class="muted small">
        {t('instance.chainHelp')}{' '}
        <span class="keep-row">
          {t('truth.order')} <Keep kept /> · {t('truth.switchesValues')} <Keep kept={false} />
        </span>
      </p>
      <ol class="chain" data-testid="chain" onDragEnd={() => setDragged(null)}>
        {order.map((name, index) => (
          <StageCard
            key={name}
            n={n}
            name={name as StageName}
            index={index}
            movable={movable(name)}
            onMove={(d) => move(name, d)}
            onDragStart={() => setDragged(name)}
            onDrop={() => drop(name)}
          />
        ))}
      </ol>
    </>
  );
}

// Fetches fresh snapshots when an instance page opens (the poll keeps them fresh after that).
export function requestInstanceDocs(): void {
  send({ type: 'hushwarden.params.snapshot.request' });
  send({ type: 'hushwarden.chain.order.request' });
}
