// Set, change or remove the UI password that remote browsers need. A new password has at least
// MIN_PASSWORD characters (the service refuses a shorter one too); removing it asks first and
// names the browsers on other machines it cuts off.

import { useState } from 'preact/hooks';
import { rest } from '../rest';
import { askConfirm, notify, refreshMe, serverT, useStore, useT } from '../store';

/** The shortest password the service takes, in characters. */
export const MIN_PASSWORD = 8;

/** Characters as a person counts them (code points, so "ü" is one). */
const length = (text: string): number => [...text].length;

export function Password() {
  const t = useT();
  const me = useStore((s) => s.me);
  const [pw, setPw] = useState('');
  const [again, setAgain] = useState('');
  const [busy, setBusy] = useState(false);
  const submit = async (text: string) => {
    setBusy(true);
    const r = await rest.password(text);
    setBusy(false);
    if (r.status === 200 && r.body.ok) {
      notify(`${t(text ? 'password.saved' : 'password.cleared')} ${t('password.relogin')}`);
      setPw('');
      setAgain('');
      await refreshMe();
    } else notify(t('common.error', { e: serverT(r.body.error ?? r.status) }), 'error');
  };
  const remove = async () => {
    // Who is cut off: the browsers on other machines connected now, by address.
    const clients = await rest.clients();
    const remote = clients.status === 200 ? [...new Set(clients.body.clients.filter((c) => !c.local).map((c) => c.ip))] : [];
    const ok = await askConfirm({
      title: t('password.clearTitle'),
      lines: [
        t('password.clearWho'),
        remote.length ? t('password.clearConnected', { list: remote.join(', ') }) : t('password.clearNobody'),
        t('password.clearLocal'),
      ],
      action: t('password.clear'),
    });
    if (ok) await submit('');
  };
  const short = pw !== '' && length(pw) < MIN_PASSWORD;
  return (
    <>
      <h1>{t('password.title')}</h1>
      <section class="card">
        <p data-testid="password-state">{me?.loginRequired ? t('password.isSet') : t('password.notSet')}</p>
        <form
          class="form-grid"
          onSubmit={(e) => {
            e.preventDefault();
            if (short) notify(t('password.tooShort', { n: MIN_PASSWORD }), 'error');
            else if (pw !== again) notify(t('password.mismatch'), 'error');
            else if (pw) void submit(pw);
          }}
        >
          <label for="pw-new">{t('password.new')}</label>
          <span class="field">
            <input
              id="pw-new"
              type="password"
              autoComplete="new-password"
              value={pw}
              aria-describedby="pw-rule"
              aria-invalid={short ? true : undefined}
              onInput={(e) => setPw((e.currentTarget as HTMLInputElement).value)}
            />
            <span id="pw-rule" class={`field-hint${short ? ' error' : ''}`} data-testid="password-rule">
              {t('password.rule', { n: MIN_PASSWORD })}
            </span>
          </span>
          <label for="pw-again">{t('password.repeat')}</label>
          <input id="pw-again" type="password" autoComplete="new-password" value={again} onInput={(e) => setAgain((e.currentTarget as HTMLInputElement).value)} />
          <span />
          <span class="buttons">
            <button type="submit" class="primary" disabled={busy || !pw}>
              {me?.loginRequired ? t('password.change') : t('password.set')}
            </button>
            {me?.loginRequired ? (
              <button type="button" class="danger" disabled={busy} onClick={() => void remove()}>
                {t('password.clear')}
              </button>
            ) : null}
          </span>
        </form>
      </section>
    </>
  );
}
