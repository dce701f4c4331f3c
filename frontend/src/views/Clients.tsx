// The browsers connected to the live channel; remote ones can be disconnected.

import { rest } from '../rest';
import { notify, serverT, useStore, useT } from '../store';

export function Clients() {
  const t = useT();
  const clients = useStore((s) => s.clients);
  const disconnect = async (id: string) => {
    const r = await rest.disconnect(id);
    if (r.status !== 200) notify(t('common.error', { e: serverT(r.body.error ?? r.status) }), 'error');
  };
  return (
    <>
      <h1>{t('clients.title')}</h1>
      <section class="card">
        {!clients || clients.clients.length === 0 ? (
          <p class="muted">{t('clients.none')}</p>
        ) : (
          <table class="table" data-testid="clients">
            <thead>
              <tr>
                <th scope="col">{t('clients.id')}</th>
                <th scope="col">{t('clients.ip')}</th>
                <th scope="col">{t('clients.local')}</th>
                <th scope="col">
                  <span class="sr-only">{t('clients.disconnect')}</span>
                </th>
              </tr>
            </thead>
            <tbody>
              {clients.clients.map((c) => (
                <tr>
                  <td>#{c.id}</td>
                  <td>{c.ip}</td>
                  <td>{c.local ? t('common.yes') : t('common.no')}</td>
                  <td>
                    {c.local ? null : (
                      <button class="danger" onClick={() => disconnect(c.id)}>
                        {t('clients.disconnect')}
                      </button>
                    )}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </section>
    </>
  );
}
