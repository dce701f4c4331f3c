// Feedback to the maker: name, address for a reply, subject and a plain-text message that is
// sent as HTML (escaped, line breaks kept).

import { useState } from 'preact/hooks';
import { rest } from '../rest';
import { notify, serverT, useStore, useT } from '../store';

const escapeHtml = (s: string): string =>
  s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');

export function Feedback() {
  const t = useT();
  const manifest = useStore((s) => s.manifest);
  // The service says up front whether it can send at all; nobody fills in a form in vain.
  const ready = manifest?.feedbackReady !== false;
  const [form, setForm] = useState({ displayName: '', fromEmail: '', subject: '', message: '' });
  const [busy, setBusy] = useState(false);
  const submit = async (e: Event) => {
    e.preventDefault();
    if (!form.message.trim()) {
      notify(t('feedback.required'), 'error');
      return;
    }
    setBusy(true);
    const r = await rest.feedback({
      displayName: form.displayName,
      fromEmail: form.fromEmail,
      subject: form.subject || 'Vantorell Hushwarden: (no subject)',
      htmlBody: `<p>${escapeHtml(form.message).replace(/\n/g, '<br>')}</p>`,
    });
    setBusy(false);
    if (r.status === 200) {
      notify(t('feedback.sent'));
      setForm({ ...form, subject: '', message: '' });
    } else notify(t('common.error', { e: serverT(r.body.error ?? r.status) }), 'error');
  };
  const input = (k: keyof typeof form, label: string, type: 'text' | 'email' = 'text') => (
    <>
      <label for={`fb-${k}`}>{label}</label>
      {k === 'message' ? (
        <textarea id={`fb-${k}`} rows={8} required value={form[k]} onInput={(e) => setForm({ ...form, [k]: (e.currentTarget as HTMLTextAreaElement).value })} />
      ) : (
        <input id={`fb-${k}`} type={type as 'email'} value={form[k]} onInput={(e) => setForm({ ...form, [k]: (e.currentTarget as HTMLInputElement).value })} />
      )}
    </>
  );
  return (
    <>
      <h1>{t('feedback.title')}</h1>
      {!ready ? (
        <p class="note warn" role="note" data-testid="feedback-unavailable">
          {t('feedback.notConfigured')}
        </p>
      ) : null}
      <form class="card form-grid" onSubmit={submit}>
        <fieldset class="contents" disabled={!ready}>
        {input('displayName', t('feedback.name'))}
        {input('fromEmail', t('feedback.email'), 'email')}
        {input('subject', t('feedback.subject'))}
        {input('message', t('feedback.message'))}
        <span />
        <button type="submit" class="primary" disabled={busy}>
          {t('feedback.send')}
        </button>
        </fieldset>
      </form>
    </>
  );
}
