// One strip per instance: levels, loudness, gain reduction, state, bypass and denoiser; and the
// start/stop control of the whole audio processing.

import { useState } from 'preact/hooks';
import type { MeterLane, StageValues } from '../protocol';
import { rest } from '../rest';
import {
  askConfirm,
  audioState,
  denoiserBlocked,
  getState,
  instanceBadge,
  instanceList,
  instanceRun,
  meterFeed,
  navigate,
  notify,
  refreshStreaming,
  runningInstances,
  serverT,
  setBypass,
  setStageEnabled,
  shownBypass,
  shownValue,
  useStore,
  useT,
} from '../store';
import { Keep } from './Keep';
import { DenoiserReason, LiveNumber, Meter, MeterScale, Switch } from './widgets';

export function StreamingControl() {
  const t = useT();
  const streaming = useStore((s) => s.streaming);
  // The switch is the service's; what the badge says is what the instances really do.
  const audio = useStore(audioState);
  const [busy, setBusy] = useState(false);
  if (!streaming || !audio) return <p class="muted">{t('overview.noEngine')}</p>;
  const [kind, running, count] = audio;
  const toggle = async () => {
    // Stopping takes every instance off air: asked first, naming what goes silent.
    if (streaming.enabled) {
      const running = runningInstances(getState());
      const ok = await askConfirm({
        title: t('confirm.stopTitle'),
        lines: [
          running.length ? t('confirm.stops', { list: instanceList(running) }) : t('confirm.stopNone'),
          t('truth.keptStreamingOff'),
        ],
        action: t('overview.stop'),
      });
      if (!ok) return;
    }
    setBusy(true);
    const r = await rest.setStreaming(!streaming.enabled);
    setBusy(false);
    if (r.status !== 200) notify(t('common.error', { e: serverT(r.body.error ?? r.status) }), 'error');
    else if (r.body.saved === false) notify(t('overview.notSaved'), 'warn');
    await refreshStreaming();
  };
  const text = {
    running: t('overview.streamingOn'),
    stopped: t('overview.streamingOff'),
    partial: t('truth.audioPartial', { r: running, c: count }),
    down: t('truth.audioDown'),
  }[kind];
  return (
    <div class={`streaming ${kind === 'running' ? 'on' : kind === 'partial' ? 'partial' : 'off'}`} data-state={kind}>
      <span class="dot" aria-hidden="true" />
      <strong data-testid="streaming-state">{text}</strong>
      <button class={streaming.enabled ? 'danger' : 'primary'} onClick={toggle} disabled={busy} data-testid="streaming-toggle">
        {streaming.enabled ? t('overview.stop') : t('overview.start')}
      </button>
      <Keep kept note={t(streaming.enabled ? 'truth.keptStreamingOn' : 'truth.keptStreamingOff')} />
    </div>
  );
}

// Gain reduction per dynamics stage, in dB (0 or below); the soft clip reports its reduction
// as a positive number.
const GR: { read: (l: MeterLane) => number; stage: string }[] = [
  { read: (l) => l.exp_gr_db, stage: 'expander' },
  { read: (l) => l.desser_gr_db, stage: 'desser' },
  { read: (l) => l.comp_gr_db, stage: 'comp' },
  { read: (l) => -l.sc_reduction_db, stage: 'softclip' },
  { read: (l) => l.bwl_gr_db, stage: 'brickwall' },
];

function Strip(props: { n: number }) {
  const t = useT();
  const { n } = props;
  const i = n - 1;
  const lane = useStore((s) => s.params?.lanes[i]);
  const run = useStore((s) => instanceRun(s, n));
  const denoiserOn = useStore((s) => shownValue(s, n, 'hushwarden', 'enabled', false) as boolean);
  const bypassed = useStore((s) => shownBypass(s, n));
  const blocked = useStore((s) => denoiserBlocked(s, n));
  if (!lane) return null;
  const badge = instanceBadge(run);
  const stageName = (s: string) => t(`stage.${s}` as never);
  return (
    <section class="card strip" aria-labelledby={`strip-${n}`} data-testid={`strip-${n}`}>
      <header class="strip-head">
        <h2 id={`strip-${n}`}>{t('common.instance', { n })}</h2>
        <span class={`badge ${badge?.ok ? 'ok' : 'bad'}`} data-testid={`state-${n}`}>
          {badge?.text ?? ''}
        </span>
        <a class="button-link" href={`#/instance/${n}`} onClick={(e) => (e.preventDefault(), navigate(`instance/${n}`))}>
          {t('overview.open')}
        </a>
      </header>
      <p class="muted small">
        {lane.device_in || t('audio.systemDefault')} → {lane.device_out || t('audio.systemDefault')}
      </p>
      <div class="meters">
        <span class="mlabel">{t('overview.in')}</span>
        <Meter lane={i} read={(l) => l.in_peak_db} label={`${t('common.instance', { n })} ${t('overview.in')}`} />
        <LiveNumber read={() => (meterFeed.lane(i) ? meterFeed.heldPeak(i, 'in') : -Infinity)} unit="dB" />
        <span class="mlabel">{t('overview.out')}</span>
        <Meter lane={i} read={(l) => l.out_peak_db} label={`${t('common.instance', { n })} ${t('overview.out')}`} />
        <LiveNumber read={() => (meterFeed.lane(i) ? meterFeed.heldPeak(i, 'out') : -Infinity)} unit="dB" />
        <span />
        <MeterScale />
        <span />
      </div>
      <table class="lufs">
        <caption class="sr-only">{t('overview.loudness')}</caption>
        <thead>
          <tr>
            <th scope="col">LUFS</th>
            <th scope="col">{t('overview.lufsM')}</th>
            <th scope="col">{t('overview.lufsS')}</th>
            <th scope="col">{t('overview.lufsI')}</th>
          </tr>
        </thead>
        <tbody>
          {(['in', 'out'] as const).map((side) => (
            <tr>
              <th scope="row">{t(side === 'in' ? 'overview.in' : 'overview.out')}</th>
              <td>
                <LiveNumber read={() => meterFeed.lane(i)?.[`${side}_momentary`] ?? -Infinity} />
              </td>
              <td>
                <LiveNumber read={() => meterFeed.shortTerm(i, side)} />
              </td>
              <td>
                <LiveNumber read={() => meterFeed.lane(i)?.[`${side}_integrated`] ?? -Infinity} />
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      <div class="gr" aria-label={t('overview.gr')}>
        {GR.filter((g) => (lane[g.stage] as StageValues | undefined)?.enabled).map((g) => (
          <>
            <span class="mlabel">{stageName(g.stage)}</span>
            <Meter lane={i} kind="reduction" read={g.read} label={`${stageName(g.stage)} ${t('overview.gr')}`} />
            <LiveNumber read={() => {
              const l = meterFeed.lane(i);
              return l ? g.read(l) : NaN;
            }} unit="dB" />
          </>
        ))}
        {(lane.agc_r128 as StageValues | undefined)?.enabled ? (
          <>
            <span class="mlabel">{stageName('agc')}</span>
            <span />
            <LiveNumber read={() => meterFeed.lane(i)?.agc_trim_db ?? NaN} unit="dB" />
          </>
        ) : null}
      </div>
      <div class="strip-switches">
        <Switch
          checked={bypassed}
          label={t('overview.bypass')}
          name={`${t('overview.bypass')} — ${t('common.instance', { n })}`}
          onChange={(on) => setBypass(n, on)}
          testId={`bypass-${n}`}
        />
        <Keep kept />
        {/* Without a model the denoiser has nothing to run: the switch says so instead of
            turning on to no effect. */}
        <Switch
          checked={denoiserOn && !blocked}
          disabled={!!blocked}
          label={t('overview.denoiser')}
          name={`${t('overview.denoiser')} — ${t('common.instance', { n })}`}
          onChange={(on) => setStageEnabled(n, 'hushwarden', on)}
          testId={`denoiser-${n}`}
          describedBy={blocked ? `denoiser-why-${n}` : undefined}
        />
        <Keep kept={false} />
      </div>
      {blocked ? <DenoiserReason id={`denoiser-why-${n}`} block={blocked} model={lane.model} /> : null}
    </section>
  );
}

export function Overview() {
  const t = useT();
  const count = useStore((s) => s.params?.lanes.length ?? 0);
  return (
    <>
      <h1>{t('overview.title')}</h1>
      <section class="card">
        <h2>{t('overview.streaming')}</h2>
        <StreamingControl />
      </section>
      <div class="strips">
        {Array.from({ length: count }, (_, k) => (
          <Strip n={k + 1} />
        ))}
      </div>
    </>
  );
}
