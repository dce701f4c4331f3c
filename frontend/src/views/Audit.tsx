// The audit log: who changed what, from which value to which, in the page's language and the
// browser's local time. Filters by kind (the kinds the service writes, as a list) and user;
// pages of 25 over the rows fetched, and "show more" fetches further rows (the service returns
// the newest rows, at most 500). A table wider than the screen says that it scrolls sideways.

import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import type { AuditRow } from '../protocol';
import { rest } from '../rest';
import { AUDIT_KINDS, auditKey, auditKind, auditReason, auditUser, auditValue } from '../serverText';
import { getState, presetLabel, serverT, useStore, useT } from '../store';

const PAGE = 25;
const STEP = 100;
const MAX = 500;

/** The row's time (UTC, "2025-03-01T08:05:09.042Z") in the browser's time zone. */
function localTime(lang: string, tsUtc: string): string {
  const date = new Date(tsUtc);
  if (Number.isNaN(date.getTime())) return tsUtc;
  return new Intl.DateTimeFormat(lang, { dateStyle: 'medium', timeStyle: 'medium' }).format(date);
}

export function Audit() {
  const t = useT();
  const lang = useStore((s) => s.lang);
  const [filter, setFilter] = useState({ kind: '', user: '' });
  const [applied, setApplied] = useState(filter);
  const [limit, setLimit] = useState(STEP);
  const [rows, setRows] = useState<AuditRow[] | null>(null);
  const [page, setPage] = useState(0);
  const [error, setError] = useState('');
  const [users, setUsers] = useState<string[]>([]);
  const scroller = useRef<HTMLDivElement>(null);
  const [overflows, setOverflows] = useState(false);

  useEffect(() => {
    let live = true;
    void rest.audit({ ...applied, limit }).then((r) => {
      if (!live) return;
      if (Array.isArray(r.body)) {
        const fetched = r.body;
        setRows(fetched);
        setError('');
        // The users seen so far, offered when typing one.
        setUsers((known) => [...new Set([...known, ...fetched.map((row) => row.username)])].sort());
      } else setError(serverT(r.body.error ?? r.status));
    });
    return () => {
      live = false;
    };
  }, [applied, limit]);

  // Whether the table is wider than its box (a phone): then it says that it scrolls.
  useLayoutEffect(() => {
    const box = scroller.current;
    if (!box) return;
    const check = () => setOverflows(box.scrollWidth > box.clientWidth + 1);
    check();
    const observer = new ResizeObserver(check);
    observer.observe(box);
    return () => observer.disconnect();
  });

  const pages = rows ? Math.max(1, Math.ceil(rows.length / PAGE)) : 1;
  const shown = rows?.slice(page * PAGE, page * PAGE + PAGE) ?? [];
  const presetName = (id: string) => presetLabel(getState(), id);
  const value = (r: AuditRow, v: string) => auditValue(lang, r.kind, v, presetName) || '—';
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
        <label for="audit-kind">{t('audit.kind')}</label>
        <select id="audit-kind" value={filter.kind} onChange={(e) => setFilter({ ...filter, kind: (e.currentTarget as HTMLSelectElement).value })}>
          <option value="">{t('audit.allKinds')}</option>
          {AUDIT_KINDS.map((k) => (
            <option value={k}>{auditKind(lang, k)}</option>
          ))}
        </select>
        <label for="audit-user">{t('audit.user')}</label>
        <input
          id="audit-user"
          list="audit-users"
          placeholder={t('audit.allUsers')}
          value={filter.user}
          onInput={(e) => setFilter({ ...filter, user: (e.currentTarget as HTMLInputElement).value })}
        />
        <datalist id="audit-users">
          {users.map((u) => (
            <option value={u}>{auditUser(lang, u)}</option>
          ))}
        </datalist>
        <span />
        <button type="submit" class="primary">
          {t('audit.filter')}
        </button>
      </form>
      <section class="card">
        {error ? <p class="error">{t('common.error', { e: error })}</p> : null}
        {rows && rows.length === 0 ? <p class="muted">{t('audit.empty')}</p> : null}
        {shown.length && overflows ? (
          <p class="scroll-hint" id="audit-scroll-hint" data-testid="audit-scroll-hint">
            {t('audit.scrollHint')} <span aria-hidden="true">→</span>
          </p>
        ) : null}
        {shown.length ? (
          // Focusable, so that the keyboard scrolls it too.
          <div
            class="scroll"
            ref={scroller}
            tabIndex={overflows ? 0 : undefined}
            role={overflows ? 'region' : undefined}
            aria-label={overflows ? t('audit.title') : undefined}
            aria-describedby={overflows ? 'audit-scroll-hint' : undefined}
            data-testid="audit-scroll"
          >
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
                  <tr data-kind={r.kind}>
                    <td class="nowrap">
                      <time dateTime={r.tsUtc} title={t('audit.utc', { t: r.tsUtc })}>
                        {localTime(lang, r.tsUtc)}
                      </time>
                    </td>
                    <td>{auditUser(lang, r.username)}</td>
                    <td>{auditKind(lang, r.kind)}</td>
                    <td>{auditKey(lang, r.key)}</td>
                    <td>{value(r, r.oldValue)}</td>
                    <td>{value(r, r.newValue)}</td>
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
