// Update check, and the installer run after a confirmation that shows version and SHA-256.

import { useState } from 'preact/hooks';
import type { UpdateCheckReply } from '../protocol';
import { rest } from '../rest';
import { notify, serverT, useT } from '../store';

export function Update() {
  const t = useT();
  const [info, setInfo] = useState<UpdateCheckReply | null>(null);
  const [busy, setBusy] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const check = async () => {
    setBusy(true);
    const r = await rest.updateCheck();
    setBusy(false);
    if (r.status === 200) setInfo(r.body);
    else notify(t('common.error', { e: serverT(r.body.error ?? r.status) }), 'error');
  };
  const run = async () => {
    if (!info) return;
    setBusy(true);
    const r = await rest.updateRun(info.url, info.sha256);
    setBusy(false);
    setConfirming(false);
    notify(r.status === 200 ? t('update.started') : t('common.error', { e: serverT(r.body.error ?? r.status) }), r.status === 200 ? 'ok' : 'error');
  };
  return (
    <>
      <h1>{t('update.title')}</h1>
      <section class="card">
        <p>
          <button class="primary" onClick={check} disabled={busy} data-testid="update-check">
            {t('update.check')}
          </button>{' '}
          <a href="/updates/hushwarden/history.html" target="_blank" rel="noopener">
            {t('update.history')}
          </a>
        </p>
        {info ? (
          <div data-testid="update-result">
            <p>{t('update.current', { v: info.current })}</p>
            {info.error ? <p class="error">{t('common.error', { e: serverT(info.error) })}</p> : null}
            {info.latest ? <p>{t('update.latest', { v: info.latest })}</p> : null}
            {!info.error && !info.available ? <p>{t('update.none')}</p> : null}
            {info.available ? (
              <p>
                <strong>{t('update.available', { v: info.latest })}</strong>{' '}
                <button onClick={() => setConfirming(true)}>{t('update.install')}</button>
              </p>
            ) : null}
          </div>
        ) : null}
      </section>
      {confirming && info ? (
        <div class="modal" role="dialog" aria-modal="true" aria-labelledby="update-confirm">
          <div class="card">
            <h2 id="update-confirm">{t('update.confirmTitle', { v: info.latest })}</h2>
            <p>{t('update.confirmText')}</p>
            <dl>
              <dt>{t('update.url')}</dt>
              <dd class="mono">{info.url}</dd>
              <dt>{t('update.sha')}</dt>
              <dd class="mono">{info.sha256}</dd>
            </dl>
            <div class="buttons">
              <button onClick={() => setConfirming(false)} autoFocus>
                {t('common.cancel')}
              </button>
              <button class="danger" onClick={run} disabled={busy}>
                {t('update.install')}
              </button>
            </div>
          </div>
        </div>
      ) : null}
    </>
  );
}
