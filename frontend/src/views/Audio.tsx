// Engine-wide audio settings and each instance's input, output and model. Every change here is
// written to the configuration file by the service and so survives a restart. A change that
// stops instances (host API, fewer instances, a device) asks first and names them; after every
// change the page reports what really runs, and the buffer size in effect where the stream
// runs with another one than asked.

import { useEffect, useState } from 'preact/hooks';
import type { DeviceInfo, DevicesDoc, DevicesLane, ModelsDoc, OkReply } from '../protocol';
import { rest, type Reply } from '../rest';
import {
  askConfirm,
  getState,
  instanceBadge,
  instanceList,
  notify,
  offeredDevices,
  runningInstances,
  send,
  serverT,
  t as tr,
  useStore,
  useT,
} from '../store';
import { Keep } from './Keep';

const BUFFERS = [32, 64, 128, 256, 512, 1024, 2048, 4096, 8192];

function deviceLabel(d: DeviceInfo, side: 'input' | 'output', t: ReturnType<typeof useT>): string {
  const ch = side === 'input' ? d.input_channels : d.output_channels;
  return `${d.name} [${t('audio.deviceDetail', { ch, rate: Math.round(d.current_sample_rate / 1000) })}]`;
}

/**
 * The stream sizes in effect that differ from the buffer size asked: one text naming them and
 * why, or null when every running stream has the size asked.
 */
export function bufferInEffect(doc: DevicesDoc): string | null {
  const differing = doc.lanes.filter((l) => l.running && l.stream_frames > 0 && l.stream_frames !== doc.buffer_frames);
  if (!differing.length) return null;
  const sizes = [...new Set(differing.map((l) => l.stream_frames))];
  const where =
    differing.length === doc.lanes.filter((l) => l.running).length
      ? ''
      : ` (${instanceList(differing.map((l) => l.instance))})`;
  return tr(doc.api === 'jack' ? 'audio.bufferJack' : 'audio.bufferDevice', {
    b: doc.buffer_frames,
    s: sizes.join(' / ') + where,
  });
}

/** What runs now, in one sentence, from the devices list's lanes. */
function runningText(lanes: readonly DevicesLane[], enabled: boolean): { text: string; down: boolean; partial: boolean } {
  if (!enabled) return { text: tr('outcome.audioStopped'), down: false, partial: false };
  const running = lanes.filter((l) => l.running).length;
  const why = lanes
    .filter((l) => !l.running)
    .map((l) => `${tr('common.instance', { n: l.instance })}: ${l.error ? serverT(l.error) : tr('state.stopped')}`)
    .join('; ');
  if (running === lanes.length) return { text: tr('outcome.allRunning', { c: lanes.length }), down: false, partial: false };
  if (running === 0) return { text: tr('outcome.noneRunning', { why }), down: true, partial: false };
  return { text: tr('outcome.someRunning', { r: running, c: lanes.length, why }), down: false, partial: true };
}

/**
 * Reports what a done change really left: the change, whether it was saved, what runs now and
 * the buffer size in effect. Read from the service after the change, never assumed.
 */
async function reportOutcome(what: string, saved: boolean): Promise<void> {
  const [devices, streaming] = await Promise.all([rest.devices(), rest.streaming()]);
  // What runs first: an outage must not read as a footnote to "saved".
  const parts = [what];
  let kind: 'ok' | 'warn' | 'error' = saved ? 'ok' : 'warn';
  if (devices.status === 200 && streaming.status === 200) {
    const run = runningText(devices.body.lanes, streaming.body.enabled);
    parts.push(run.text);
    if (run.down) kind = 'error';
    else if (run.partial) kind = 'warn';
    const effect = streaming.body.enabled ? bufferInEffect(devices.body) : null;
    if (effect) {
      parts.push(effect);
      if (kind === 'ok') kind = 'warn';
    }
  }
  parts.push(saved ? tr('audio.saved') : tr('audio.notSaved'));
  notify(parts.join(' '), kind);
}

export function Audio() {
  const t = useT();
  const devices = useStore((s) => s.devices);
  const params = useStore((s) => s.params);
  const runs = useStore((s) => s.run);
  const [models, setModels] = useState<ModelsDoc | null>(null);
  const [busy, setBusy] = useState(false);

  const loadModels = async () => {
    const r = await rest.models();
    if (r.status === 200) setModels(r.body);
  };
  useEffect(() => {
    void loadModels();
  }, [params?.lanes.map((l) => l.model).join('|')]);

  /**
   * Carries out one change: asks first when `question` is given (the select goes back to the
   * setting in force when the user cancels), then reports the outcome. A change the service
   * could not write to its configuration file is in force until the next start only: said so,
   * never "saved".
   */
  const run = async (
    select: HTMLSelectElement,
    shown: string,
    what: string,
    action: () => Promise<Reply<OkReply>>,
    question?: { title: string; lines: string[]; action: string },
  ) => {
    if (question && !(await askConfirm(question))) {
      select.value = shown;
      return;
    }
    setBusy(true);
    const r = await action();
    if (r.status === 200 && r.body.ok !== false) await reportOutcome(what, r.body.saved !== false);
    else {
      // Refused: the select shows the setting still in force.
      select.value = shown;
      notify(r.status === 403 ? t('common.adminOnly') : t('common.error', { e: serverT(r.body.error ?? r.status) }), 'error');
    }
    setBusy(false);
    void loadModels();
  };
  /** The question before a change that stops the running instances in `stops`. */
  const stopQuestion = (title: string, action: string, stops: number[], more: string[] = []) => ({
    title,
    lines: [stops.length ? t('confirm.stops', { list: instanceList(stops) }) : t('confirm.nothingRuns'), ...more],
    action,
  });
  const reload = () => {
    send({ type: 'hushwarden.devices.list.request' });
    send({ type: 'hushwarden.params.snapshot.request' });
    void loadModels();
  };

  if (!devices || !params) return <p>{t('common.loading')}</p>;
  const count = devices.lanes.length;
  const apis = devices.available_apis.includes(devices.api) ? devices.available_apis : [devices.api, ...devices.available_apis];
  const runningNow = runningInstances(getState());
  const effect = bufferInEffect(devices);
  const valueOf = (e: Event) => (e.currentTarget as HTMLSelectElement).value;
  return (
    <>
      <h1>{t('audio.title')}</h1>
      <p class="note" role="note">
        {t('audio.persistNote')} <Keep kept />
      </p>
      <section class="card form-grid" aria-busy={busy}>
        <label for="audio-api">{t('audio.api')}</label>
        <select
          id="audio-api"
          value={devices.api}
          disabled={busy}
          onChange={(e) => {
            const api = valueOf(e);
            void run(e.currentTarget as HTMLSelectElement, devices.api, t('outcome.api', { v: api }), () => rest.setApi(api),
              stopQuestion(t('confirm.apiTitle', { v: api }), t('confirm.apiAction'), runningNow, [t('confirm.apiDevices', { v: api })]),
            );
          }}
        >
          {apis.map((a) => (
            <option value={a}>{a}</option>
          ))}
        </select>
        <label for="audio-buffer">{t('audio.buffer')}</label>
        <select
          id="audio-buffer"
          value={String(devices.buffer_frames)}
          disabled={busy}
          onChange={(e) => {
            const frames = Number(valueOf(e));
            void run(e.currentTarget as HTMLSelectElement, String(devices.buffer_frames), t('outcome.buffer', { v: frames }), () =>
              rest.setBuffer(frames),
            );
          }}
          aria-describedby={effect ? 'buffer-effect' : undefined}
        >
          {(BUFFERS.includes(devices.buffer_frames) ? BUFFERS : [...BUFFERS, devices.buffer_frames].sort((a, b) => a - b)).map((b) => (
            <option value={String(b)}>{b}</option>
          ))}
        </select>
        {effect ? (
          <p class="span note" id="buffer-effect" data-testid="buffer-effect">
            {effect}
          </p>
        ) : null}
        <label for="audio-asrc">{t('audio.asrc')}</label>
        <select
          id="audio-asrc"
          value={devices.asrc_mode}
          disabled={busy}
          onChange={(e) => {
            const mode = valueOf(e) as 'auto' | 'on' | 'off';
            void run(e.currentTarget as HTMLSelectElement, devices.asrc_mode, t('outcome.asrc', { v: t(`audio.asrc.${mode}`) }), () =>
              rest.setAsrc(mode),
            );
          }}
        >
          {(['auto', 'on', 'off'] as const).map((m) => (
            <option value={m}>{t(`audio.asrc.${m}`)}</option>
          ))}
        </select>
        <label for="audio-count">{t('audio.count')}</label>
        <select
          id="audio-count"
          value={String(count)}
          disabled={busy}
          onChange={(e) => {
            const wanted = Number(valueOf(e));
            // Fewer instances: the ones that go stop now.
            const going = runningNow.filter((n) => n > wanted);
            void run(
              e.currentTarget as HTMLSelectElement,
              String(count),
              t('outcome.count', { v: wanted }),
              () => rest.setInstances(wanted),
              going.length ? stopQuestion(t('confirm.countTitle', { v: wanted }), t('confirm.countAction'), going, [t('confirm.countKept')]) : undefined,
            );
          }}
        >
          {Array.from({ length: params.max_instances || 8 }, (_, k) => (
            <option value={String(k + 1)}>{k + 1}</option>
          ))}
        </select>
        <span />
        <button class="start" onClick={reload}>
          {t('audio.reload')}
        </button>
      </section>
      <div class="strips">
        {devices.lanes.map((lane) => {
          const n = lane.instance;
          const model = models?.lanes.find((l) => l.instance === n)?.model ?? params.lanes[n - 1]?.model ?? '';
          const modelNames = models?.models ?? [];
          const badge = instanceBadge(runs[n - 1] ?? null);
          const running = !!runs[n - 1]?.running;
          return (
            <section class="card form-grid" aria-labelledby={`audio-${n}`} data-testid={`audio-${n}`}>
              <h2 id={`audio-${n}`} class="span">
                {t('common.instance', { n })}{' '}
                <span class={`badge ${badge?.ok ? 'ok' : 'bad'}`} data-testid={`audio-state-${n}`}>
                  {badge?.text ?? ''}
                </span>
              </h2>
              {(['input', 'output'] as const).map((side) => {
                // The service's own ports are left out: reading an instance's own output, or
                // another's, loops audio back into the service.
                const list = offeredDevices(side === 'input' ? devices.inputs : devices.outputs);
                // The snapshot carries every device change (REST and live channel alike); the
                // devices list is only re-sent for some of them.
                const snap = params.lanes[n - 1];
                const current = (side === 'input' ? snap?.device_in : snap?.device_out) ?? (side === 'input' ? lane.input : lane.output);
                const listed = !current || list.some((d) => d.name === current);
                return (
                  <>
                    <label for={`dev-${side}-${n}`}>{t(side === 'input' ? 'audio.input' : 'audio.output')}</label>
                    <select
                      id={`dev-${side}-${n}`}
                      value={current}
                      disabled={busy}
                      onChange={(e) => {
                        const name = valueOf(e);
                        const shownName = name || t('audio.systemDefault');
                        const sideName = t(side === 'input' ? 'audio.input' : 'audio.output');
                        void run(
                          e.currentTarget as HTMLSelectElement,
                          current,
                          t('outcome.device', { n, side: sideName, v: shownName }),
                          () => rest.setDevice(n, side, name),
                          // Only a running instance goes off air.
                          runningNow.includes(n)
                            ? stopQuestion(t('confirm.deviceTitle', { n, side: sideName, v: shownName }), t('confirm.deviceAction'), [n], [
                                t('confirm.deviceReopen'),
                              ])
                            : undefined,
                        );
                      }}
                    >
                      <option value="">{t('audio.systemDefault')}</option>
                      {!listed ? <option value={current}>{current}</option> : null}
                      {list.map((d) => (
                        <option value={d.name}>{deviceLabel(d, side, t)}</option>
                      ))}
                    </select>
                  </>
                );
              })}
              <label for={`model-${n}`}>{t('audio.model')}</label>
              <select
                id={`model-${n}`}
                value={model}
                disabled={busy}
                onChange={(e) => {
                  const name = valueOf(e);
                  void run(e.currentTarget as HTMLSelectElement, model, t('outcome.model', { n, v: name || t('audio.noModel') }), () =>
                    rest.setModel(n, name),
                  );
                }}
              >
                <option value="">{t('audio.noModel')}</option>
                {model && !modelNames.includes(model) ? <option value={model}>{model}</option> : null}
                {modelNames.map((m) => (
                  <option value={m}>{m}</option>
                ))}
              </select>
              {running ? (
                <p class="span muted small" data-testid={`audio-stats-${n}`}>
                  {lane.stream_frames ? `${t('words.frames', { n: lane.stream_frames })} · ` : ''}
                  {t('audio.xruns', { u: lane.xrun_underflows, o: lane.xrun_overflows })}
                  {lane.asrc_active
                    ? ` · ${t('audio.asrcActive', { d: lane.asrc_drift_ppm.toFixed(1), f: lane.asrc_fill_pct.toFixed(0) })}`
                    : ''}
                </p>
              ) : null}
            </section>
          );
        })}
      </div>
    </>
  );
}
