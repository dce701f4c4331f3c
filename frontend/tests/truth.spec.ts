// One truthful state: every badge says what the instances do now, in every browser; meters of
// an instance that does not run are blank; the active preset is named however the page was
// opened; typed values are bounded visibly; preset names stay apart and a save over one asks;
// the device lists leave out the service's own ports; and each control says whether a restart
// keeps it, as the configuration file confirms.

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import type { APIRequestContext, Page } from '@playwright/test';
import { expect, openLive, setSwitch, shoot, snapshot, stopAudio, test, withModel } from './fixtures';
import { configValue, harness } from './harness';

/**
 * Sends live-channel messages on a connection of its own, as another browser would, and
 * returns once the service has handled them all (it answers a ping after them, in order).
 */
async function liveSend(page: Page, messages: object[]): Promise<void> {
  await page.evaluate(
    (msgs) =>
      new Promise<void>((resolve, reject) => {
        const ws = new WebSocket(`ws://${location.host}/ws`);
        const timer = setTimeout(() => reject(new Error('no pong')), 10000);
        ws.onopen = () => {
          for (const m of msgs) ws.send(JSON.stringify(m));
          ws.send(JSON.stringify({ type: 'ping' }));
        };
        ws.onmessage = (e) => {
          if (JSON.parse(e.data).type === 'pong') {
            clearTimeout(timer);
            ws.close();
            resolve();
          }
        };
      }),
    messages,
  );
}

async function post(request: APIRequestContext, route: string, body: object): Promise<void> {
  const r = await request.post(route, { data: body });
  expect(r.status(), `${route} ${JSON.stringify(body)}`).toBe(200);
}

/** The service back as the harness started it: jack, both instances reading the tone. */
async function restoreAudio(request: APIRequestContext): Promise<void> {
  await post(request, '/api/audio/api', { api: 'jack' });
  for (const instance of [1, 2]) await post(request, '/api/device', { instance, side: 'input', name: 'tone' });
  await expect
    .poll(async () => (await (await request.get('/api/streaming')).json()).instances.map((i: { running: boolean }) => i.running))
    .toEqual([true, true]);
}

const meterDb = (page: Page, n: number, side: 'In' | 'Out') =>
  page.getByRole('img', { name: `Instance ${n} ${side}`, exact: true }).getAttribute('data-db');

test('every badge says what the instances do, in every browser, and meters of a stopped instance are blank', async ({
  page,
  browser,
}) => {
  await openLive(page, '#/overview');
  const other = await browser.newContext({ baseURL: harness().baseURL });
  const audio = await other.newPage();
  await openLive(audio, '#/audio');

  const streaming = page.getByTestId('streaming-state');
  await expect(streaming).toHaveText('Audio is running');
  await expect(page.getByTestId('state-1')).toHaveText('Running');
  await expect(audio.getByTestId('audio-state-1')).toHaveText('Running');
  await expect(audio.getByTestId('audio-stats-1')).toContainText('Dropouts');
  // The tone shows on the input meter.
  await expect.poll(() => meterDb(page, 1, 'In')).not.toBe('-inf');

  // Stopped here: this page, and the Audio view of another browser that asks nothing.
  await stopAudio(page);
  try {
    await expect(streaming).toHaveText('Audio is stopped');
    for (const n of [1, 2]) {
      await expect(page.getByTestId(`state-${n}`)).toHaveText('Stopped');
      await expect(audio.getByTestId(`audio-state-${n}`)).toHaveText('Stopped');
      await expect(audio.getByTestId(`audio-stats-${n}`)).toHaveCount(0);
    }
    // No level and no loudness of a stopped instance: the bars are empty and the numbers blank.
    await expect.poll(() => meterDb(page, 1, 'In')).toBe('-inf');
    await expect.poll(() => meterDb(page, 1, 'Out')).toBe('-inf');
    await expect(page.getByTestId('strip-1').locator('.meters .num, table.lufs .num')).toHaveText(Array(8).fill(/^–/));
    // The bars fall to empty at the meters' own rate (24 dB/s) before the picture is taken.
    await page.waitForTimeout(2500);
    await shoot(page, 'truth-overview-stopped');
    await shoot(audio, 'truth-audio-stopped');
  } finally {
    // Later tests find audio running, whatever failed here.
    await post(page.request, '/api/streaming', { enabled: true });
  }
  await expect(streaming).toHaveText('Audio is running');
  await expect(audio.getByTestId('audio-state-1')).toHaveText('Running');
  await expect.poll(() => meterDb(page, 1, 'In')).not.toBe('-inf');

  // A host API without devices: audio is on, but nothing runs, and no badge says otherwise.
  const devices = await (await page.request.get('/api/devices')).json();
  const elsewhere = (devices.available_apis as string[]).find((a) => a !== 'jack');
  test.skip(!elsewhere, 'no second host API compiled in');
  try {
    await post(page.request, '/api/audio/api', { api: elsewhere! });
    await expect(streaming).toHaveText('Audio is on, but no instance is running');
    for (const n of [1, 2]) {
      await expect(page.getByTestId(`state-${n}`)).toHaveText(/^Stopped: .+/);
      await expect(audio.getByTestId(`audio-state-${n}`)).toHaveText(/^Stopped: .+/);
    }
    await expect.poll(() => meterDb(page, 1, 'In')).toBe('-inf');
    await expect(page.getByTestId('strip-1').locator('.meters .num, table.lufs .num')).toHaveText(Array(8).fill(/^–/));
    await page.waitForTimeout(2500);
    await shoot(page, 'truth-overview-failed');
    await shoot(audio, 'truth-audio-failed');
  } finally {
    await restoreAudio(page.request);
  }
  await expect(streaming).toHaveText('Audio is running');
  await expect(audio.getByTestId('audio-state-2')).toHaveText('Running');
  await other.close();
});

test('the active preset is named when the instance page is opened by its address or reloaded', async ({ page, browser }) => {
  await openLive(page, '#/overview');
  await liveSend(page, [{ type: 'hushwarden.preset.apply', id: 'hybrid', instance: 2 }]);
  const other = await browser.newContext({ baseURL: harness().baseURL });
  const direct = await other.newPage();
  await openLive(direct, '#/instance/2');
  const status = direct.getByTestId('preset-status');
  await expect(status).toContainText('Active preset: Telephone / hybrid');
  await expect(status).not.toContainText('Differs');
  await direct.reload();
  await expect(direct.getByTestId('conn')).toHaveClass(/open/);
  await expect(status).toContainText('Active preset: Telephone / hybrid');
  await expect(status).not.toContainText('“”');
  await shoot(direct, 'truth-preset-by-address');
  await other.close();
});

test('typed values are bounded visibly, and a band-pass keeps its low cut below its high cut', async ({ page }) => {
  await openLive(page, '#/instance/1');
  await liveSend(page, [{ type: 'hushwarden.preset.apply', id: 'studio', instance: 1 }]);
  const type = async (id: string, text: string) => {
    await page.locator(id).fill(text);
    await page.locator(id).press('Enter');
  };
  const cases: { id: string; text: string; note: RegExp; shown: RegExp; stage: string; key: string; value: number }[] = [
    { id: '#p-1-hushwarden-mix', text: '5', note: /5 is outside 0 … 1; set to 1\.00/, shown: /^1\.00$/, stage: 'hushwarden', key: 'mix', value: 1 },
    { id: '#p-1-hushwarden-mix', text: '-2', note: /−?-?2 is outside 0 … 1; set to 0\.00/, shown: /^0\.00$/, stage: 'hushwarden', key: 'mix', value: 0 },
    { id: '#p-1-bandpass1-freq_hi', text: '50000', note: /50000 is outside 20 … 20000; set to 20000 Hz/, shown: /^20000$/, stage: 'bandpass1', key: 'freq_hi', value: 20000 },
    { id: '#p-1-hushwarden-mix', text: 'abc', note: /“abc” is not a number; the value stays 0\.00/, shown: /^0\.00$/, stage: 'hushwarden', key: 'mix', value: 0 },
  ];
  for (const c of cases) {
    await type(c.id, c.text);
    await expect(page.getByTestId(`${c.id.slice(1)}-note`)).toHaveText(c.note);
    await expect(page.locator(c.id)).toHaveValue(c.shown);
    await expect.poll(async () => (await snapshot(page)).lanes[0][c.stage][c.key]).toBe(c.value);
  }
  // Held at its value past the point where a snapshot would have turned it back.
  await page.waitForTimeout(2000);
  await expect(page.locator('#p-1-hushwarden-mix')).toHaveValue('0.00');
  await shoot(page, 'truth-value-notes');

  // Band-pass 1 runs 60 … 20000 Hz now. A low cut above the high cut is refused as typed.
  await type('#p-1-bandpass1-freq_hi', '8000');
  await expect.poll(async () => (await snapshot(page)).lanes[0].bandpass1.freq_hi).toBe(8000);
  await type('#p-1-bandpass1-freq_lo', '9000');
  await expect(page.getByTestId('p-1-bandpass1-freq_lo-note')).toHaveText(/must stay below the high cut \(8000 Hz\)/);
  await expect(page.locator('#p-1-bandpass1-freq_lo')).toHaveValue('60');
  await type('#p-1-bandpass1-freq_hi', '40');
  await expect(page.getByTestId('p-1-bandpass1-freq_hi-note')).toHaveText(/must stay above the low cut \(60 Hz\)/);
  expect((await snapshot(page)).lanes[0].bandpass1).toMatchObject({ freq_lo: 60, freq_hi: 8000 });
  await expect(page.getByTestId('band-flag-bandpass1')).toHaveCount(0);

  // One that arrives inverted (another browser, a preset) is flagged on its card.
  await liveSend(page, [{ type: 'hushwarden.params.set', instance: 1, kind: 'bandpass1', key: 'freq_lo', value: 12000 }]);
  await expect(page.getByTestId('band-flag-bandpass1')).toHaveText(/low cut \(12000 Hz\) is not below the high cut \(8000 Hz\)/);
  await shoot(page, 'truth-band-inverted');
  await liveSend(page, [{ type: 'hushwarden.preset.apply', id: 'studio', instance: 1 }]);
  await expect(page.getByTestId('band-flag-bandpass1')).toHaveCount(0);
});

test('preset names stay apart from the factory ones, a save over a stored one asks, and an import that adds nothing says so', async ({
  page,
  browser,
}) => {
  const other = await browser.newContext({ baseURL: harness().baseURL });
  const otherPage = await other.newPage();
  await openLive(otherPage, '#/presets/save/2');
  await otherPage.locator('#preset-name').fill('Shared set');
  await otherPage.getByRole('button', { name: 'Save' }).click();
  await expect(otherPage.locator('.notice.ok')).toHaveText('Preset “Shared set” saved.');

  await openLive(page, '#/presets/save/1');
  await expect(page.getByTestId('user-preset-Shared set')).toBeVisible();
  const name = page.locator('#preset-name');
  const save = page.getByRole('button', { name: 'Save' });
  const questions: string[] = [];

  // Declined: nothing is sent, the preset stays another instance's.
  page.once('dialog', (d) => (questions.push(d.message()), void d.dismiss()));
  await name.fill('Shared set');
  await save.click();
  expect(questions.pop()).toContain('is the active preset of instance 2');
  await expect(page.locator('.notice')).toHaveCount(0);
  await expect(page.getByText('Active per instance')).toContainText('2: Shared set');

  page.once('dialog', (d) => (questions.push(d.message()), void d.accept()));
  await name.fill('Shared set');
  await save.click();
  await expect(page.locator('.notice.ok')).toHaveText('Preset “Shared set” replaced.');
  await shoot(page, 'truth-preset-replaced');

  // Factory names, as the service keeps them or as this page shows them, in any letter case.
  for (const reserved of ['Alles aus', 'everything OFF', 'studio']) {
    await name.fill(reserved);
    await save.click();
    await expect(page.locator('.notice.error').last()).toHaveText('That name belongs to a factory preset.');
  }
  await expect(page.getByTestId('user-preset-Alles aus')).toHaveCount(0);

  // Files: one that is no preset file at all, and one whose only preset has a factory name.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'hw-truth-'));
  const unrelated = path.join(dir, 'package.json');
  fs.writeFileSync(unrelated, JSON.stringify({ name: 'x', version: '1.0.0', scripts: { build: 'vite' } }));
  await page.getByTestId('preset-import').setInputFiles(unrelated);
  await expect(page.locator('.notice.error').last()).toHaveText('The file is not a preset file.');
  const factoryOnly = path.join(dir, 'hushwarden.json');
  fs.writeFileSync(
    factoryOnly,
    JSON.stringify({ type: 'vantorell-hushwarden-presets', version: 1, app: 'Vantorell Hushwarden', presets: { 'Alles aus': { comp: { ratio: 3 } } } }),
  );
  await page.getByTestId('preset-import').setInputFiles(factoryOnly);
  await expect(page.locator('.notice.error').last()).toHaveText(/^Nothing imported: .*\(1 skipped\)\.$/);
  await expect(page.getByText(/Imported: 0 added/)).toHaveCount(0);
  await shoot(page, 'truth-import-nothing');
  fs.rmSync(dir, { recursive: true, force: true });

  page.once('dialog', (d) => void d.accept());
  await page.getByTestId('user-preset-Shared set').getByRole('button', { name: 'Delete' }).click();
  await expect(page.getByTestId('user-preset-Shared set')).toHaveCount(0);
  await other.close();
});

test("the device lists leave out the service's own ports", async ({ page }) => {
  await openLive(page, '#/audio');
  const devices = await (await page.request.get('/api/devices')).json();
  const names = [...devices.inputs, ...devices.outputs].map((d: { name: string }) => d.name);
  // The service's own streams are JACK clients, so the service lists them itself.
  expect(names.some((n) => n.startsWith('vantorell.hushwarden.'))).toBe(true);
  for (const side of ['input', 'output']) {
    const offered = await page.locator(`#dev-${side}-1 option`).allTextContents();
    expect(offered.length).toBeGreaterThan(1);
    expect(offered.filter((o) => o.includes('vantorell.hushwarden.'))).toEqual([]);
  }
  await expect(page.locator('#dev-input-1')).toHaveValue('tone');
});

test('each control says whether a restart keeps it, as the configuration file confirms', async ({ page }) => {
  const file = harness().configFile;
  await openLive(page, '#/overview');
  const strip = page.getByTestId('strip-1');
  const keepOf = (label: string) => strip.locator('.strip-switches label', { hasText: label }).locator('xpath=following-sibling::*[1]');
  await expect(keepOf('Bypass (A/B)')).toHaveAttribute('data-keep', 'kept');
  await expect(keepOf('Bypass (A/B)')).toContainText(/^kept/);
  await expect(keepOf('Denoiser')).toHaveAttribute('data-keep', 'until-restart');
  await expect(keepOf('Denoiser')).toContainText(/^until restart/);
  await expect(page.locator('.streaming .keep')).toHaveAttribute('title', /after a restart the service starts with audio on/);

  // Kept: the bypass is written to the file. Until restart: the denoiser switch is not.
  const denoiserBefore = configValue(file, 'hushwarden.1.hushwarden.enabled');
  await setSwitch(page.getByTestId('bypass-1'), true);
  await expect.poll(() => configValue(file, 'hushwarden.1.bypass')).toBe('true');
  // The denoiser switch works on an instance with a model.
  await withModel(page, 1, async () => {
    await setSwitch(page.getByTestId('denoiser-1'), false);
    await expect.poll(async () => (await snapshot(page)).lanes[0].hushwarden.enabled).toBe(false);
    expect(configValue(file, 'hushwarden.1.hushwarden.enabled')).toBe(denoiserBefore);
    await shoot(page, 'truth-keep-overview');
    await setSwitch(page.getByTestId('denoiser-1'), true);
  });
  await setSwitch(page.getByTestId('bypass-1'), false);
  await expect.poll(() => configValue(file, 'hushwarden.1.bypass')).toBe('false');

  await page.goto('/#/instance/1');
  await expect(page.getByTestId('keep-note')).toContainText('last until the service restarts');
  await expect(page.getByTestId('keep-note')).toContainText('the active preset is not applied again');
  await expect(page.getByTestId('keep-note')).toContainText('Chain order and bypass are kept');
  await expect(page.locator('.keep-row .keep')).toHaveText([/^kept/, /^until restart/]);
  await shoot(page, 'truth-keep-instance');

  // The manual says the same, in every language: no instance comes back with its preset.
  for (const l of ['de', 'en', 'es', 'fr', 'it', 'nl', 'pt']) {
    const text = await (await page.request.get(`/manual/user_manual_${l}.html`)).text();
    const section = text.slice(text.indexOf('<h2 id="presets">'), text.indexOf('<h2 id="admin">'));
    expect(section, l).not.toMatch(/active preset \(or|aktiven Presets \(oder|preset activo \(o|preset actif \(ou|preset attivo \(o|actieve preset \(of|preset ativo \(ou/);
    expect(section, l).toContain('<table>');
  }
});
