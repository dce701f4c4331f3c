// The audit log: filters by kind, kind prefix and user; pages of 25 over the rows fetched, and
// "show more" fetches further rows (the service returns the newest rows, at most 500).

import { useEffect, useState } from 'preact/hooks';
import type { AuditRow } from '../protocol';
import { rest } from '../rest';
import { auditKind, auditReason } from '../serverText';
import { serverT, useStore, useT } from '../store';

const PAGE = 25;
const STEP = 100;
const MAX = 500;

export function Audit() {
  const t = useT();
  const lang = useStore((s) => s.lang);
  const [filter, setFilter] = useState({ kind: '', user: '', prefix: '' });
  const [applied, setApplied] = useState(filter);
  const [limit, setLimit] = useState(STEP);
  const [rows, setRows] = useState<AuditRow[] | null>(null);
  const [page, setPage] = useState(0);
  const [error, setError] = useState('');

  useEffect(() => {
    let live = true;
    void rest.audit({ ...applied, limit }).then((r) => {
      if (!live) return;
      if (Array.isArray(r.body)) {
        setRows(r.body);
        setError('');
      } else setError(serverT(r.body.error ?? r.status));
    });
    return () => {
      live = false;
    };
  }, [applied, limit]);

  const pages = rows ? Math.max(1, Math.ceil(rows.length / PAGE)) : 1;
  const shown = rows?.slice(page * PAGE, page * PAGE + PAGE) ?? [];
  const field = (k: keyof typeof filter, label: string) => (
    <>
      <label for={`audit-${k}`}>{label}</label>
      <input id={`audit-${k}`} value={filter[k]} onInput={(e) => setFilter({ ...filter, [k]: (e.currentTarget as HTMLInputElement).value })} />
    </>
  );
  return (
    <>
      <h1>{t('audit.title')}</h1>
      <form
        class="card form-grid"
        onSubmit={(e) => {
          e.preventDefault();
          setPage(0);
          setApplied({ ...filter });
        }}
      >
        {field('kind', t('audit.kind'))}
        {field('prefix', t('audit.prefix'))}
        {field('user', t('audit.user'))}
        <span />
        <button type="submit" class="primary">
          {t('audit.filter')}
        </button>
      </form>
      <section class="card">
        {error ? <p class="error">{t('common.error', { e: error })}</p> : null}
        {rows && rows.length === 0 ? <p class="muted">{t('audit.empty')}</p> : null}
        {shown.length ? (
          <div class="scroll">
            <table class="table" data-testid="audit">
              <thead>
                <tr>
                  <th scope="col">{t('audit.time')}</th>
                  <th scope="col">{t('audit.user')}</th>
                  <th scope="col">{t('audit.kind')}</th>
                  <th scope="col">{t('audit.key')}</th>
                  <th scope="col">{t('audit.old')}</th>
                  <th scope="col">{t('audit.new')}</th>
                  <th scope="col">{t('audit.reason')}</th>
                </tr>
              </thead>
              <tbody>
                {shown.map((r) => (
                  <tr>
                    <td class="nowrap">{r.tsUtc}</td>
                    <td>{r.username}</td>
                    <td>{auditKind(lang, r.kind)}</td>
                    <td>{r.key}</td>
                    <td>{r.oldValue}</td>
                    <td>{r.newValue}</td>
                    <td>{auditReason(lang, r.reason)}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        ) : null}
        {rows ? (
          <nav class="pager" aria-label={t('audit.page', { p: page + 1, c: pages })}>
            <span class="muted small">{t('audit.showing', { n: rows.length })}</span>
            <button disabled={page === 0} onClick={() => setPage(page - 1)}>
              {t('audit.prev')}
            </button>
            <span>{t('audit.page', { p: page + 1, c: pages })}</span>
            <button disabled={page + 1 >= pages} onClick={() => setPage(page + 1)}>
              {t('audit.next')}
            </button>
            {rows.length >= limit && limit < MAX ? <button onClick={() => setLimit(Math.min(MAX, limit + STEP))}>{t('audit.more')}</button> : null}
          </nav>
        ) : null}
      </section>
    </>
  );
}
