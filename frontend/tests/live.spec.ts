import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import type { WebSocketRoute } from '@playwright/test';
import { confirmWith, expect, openLive, setSwitch, snapshot, stopAudio, test, withModel } from './fixtures';
import { configValue, harness, waitFor } from './harness';

/** The band (of 60, 1/20 decade each from 20 Hz) that holds `hz`. */
const bandOf = (hz: number): number => Math.floor(20 * Math.log10(hz / 20));

test('meters show the tone, and the output spectrum follows a filter change', async ({ page }) => {
  await openLive(page);
  const inMeter = page.getByRole('img', { name: 'Instance 2 In' });
  // The tone is well above the bottom of the scale, and the bar shows it.
  await expect.poll(async () => Number(await inMeter.getAttribute('data-db')), { timeout: 10000 }).toBeGreaterThan(-40);

  await page.goto('/#/instance/2');
  const spectrum = page.getByRole('img', { name: 'Spectrum (input and output)' });
  // The tone client plays 240 Hz on one channel and 720 Hz on the other. What a listener hears
  // of the low tone is its band in the output against the same band of the input, both from
  // the one tick the page drew: the comparison does not depend on when it is read, on how
  // loud the tone is, or on where the analysis window fell on its waveform.
  const low = bandOf(240);
  const drop = async (): Promise<number> => {
    const read = async (side: 'in' | 'out') =>
      ((await spectrum.getAttribute(`data-${side}-db`)) ?? '').split(' ').map(Number);
    const [inDb, outDb] = [await read('in'), await read('out')];
    return inDb.length > low && outDb.length > low ? inDb[low] - outDb[low] : NaN;
  };
  // Every stage is off: the output carries the tone as it came in.
  await expect.poll(drop, { timeout: 10000 }).toBeLessThan(1);
  await expect.poll(drop).toBeGreaterThan(-1);

  // A band-pass of 900 to 1100 Hz at 12 dB/octave after the denoiser: 240 Hz lies almost two
  // octaves below its lower edge, where the filter takes 23 dB off.
  await page.locator('#p-2-bandpass2-freq_lo').fill('900');
  await page.locator('#p-2-bandpass2-freq_lo').press('Enter');
  await page.locator('#p-2-bandpass2-freq_hi').fill('1100');
  await page.locator('#p-2-bandpass2-freq_hi').press('Enter');
  await page.getByTestId('enabled-bandpass2').check({ force: true });
  await expect.poll(drop, { timeout: 10000 }).toBeGreaterThan(18);
  await page.getByTestId('enabled-bandpass2').uncheck({ force: true });
  await expect.poll(drop, { timeout: 10000 }).toBeLessThan(1);
});

test('a parameter change reaches the engine and another browser sees it', async ({ page, browser }) => {
  await openLive(page, '#/instance/1');
  const other = await browser.newContext({ baseURL: harness().baseURL });
  const otherPage = await other.newPage();
  await openLive(otherPage, '#/instance/1');

  const field = page.locator('#p-1-comp-threshold_db');
  await field.fill('-27.5');
  await field.press('Enter');
  await expect.poll(async () => (await snapshot(page)).lanes[0].comp.threshold_db).toBe(-27.5);
  await expect(otherPage.locator('#p-1-comp-threshold_db')).toHaveValue('-27.5');

  // A stage switch, by keyboard: focus it and press Space.
  const sw = page.getByTestId('enabled-comp');
  await sw.focus();
  await page.keyboard.press('Space');
  await expect.poll(async () => (await snapshot(page)).lanes[0].comp.enabled).toBe(true);
  await expect(otherPage.getByTestId('enabled-comp')).toBeChecked();
  // And the instance now differs from nothing (no preset), so no "differs" line yet.
  await expect(page.getByTestId('preset-status')).toContainText('No preset is active');
  await other.close();
});

test('bypass and the denoiser switch on the overview reach the engine', async ({ page }) => {
  await openLive(page);
  await setSwitch(page.getByTestId('bypass-2'), true);
  await expect.poll(async () => (await snapshot(page)).lanes[1].bypassed).toBe(true);
  // Bypass is a setting that survives a restart: it is in the configuration file.
  await waitFor('bypass in the file', () => configValue(harness().configFile, 'hushwarden.2.bypass') === 'true');
  await setSwitch(page.getByTestId('bypass-2'), false);
  await expect.poll(async () => (await snapshot(page)).lanes[1].bypassed).toBe(false);
  // The denoiser switch works on an instance with a model.
  await withModel(page, 2, async () => {
    await expect(page.getByTestId('denoiser-2')).toBeEnabled();
    await setSwitch(page.getByTestId('denoiser-2'), false);
    await expect.poll(async () => (await snapshot(page)).lanes[1].hushwarden.enabled).toBe(false);
    await setSwitch(page.getByTestId('denoiser-2'), true);
    await expect.poll(async () => (await snapshot(page)).lanes[1].hushwarden.enabled).toBe(true);
  });
});

test('a switched bypass stays on while the service has yet to confirm it', async ({ page }) => {
  // The live channel runs through a relay here, so that the test decides when the service
  // hears of the change and can hand the page a snapshot taken before it.
  let holdBypass = false;
  const held: string[] = [];
  let lastParams = '';
  let toPage: WebSocketRoute | undefined;
  let toService: WebSocketRoute | undefined;
  await page.routeWebSocket(/\/ws$/, (ws) => {
    const service = ws.connectToServer();
    ws.onMessage((m) => {
      if (holdBypass && typeof m === 'string' && JSON.parse(m).type === 'hushwarden.bypass.set') held.push(m);
      else service.send(m);
    });
    service.onMessage((m) => {
      if (typeof m === 'string' && JSON.parse(m).type === 'hushwarden.params') lastParams = m;
      ws.send(m);
    });
    toPage = ws;
    toService = service;
  });
  await openLive(page);
  await expect.poll(() => lastParams).not.toBe('');
  const relayed = { page: toPage!, service: toService! };

  holdBypass = true;
  const bypass = page.getByTestId('bypass-2');
  await setSwitch(bypass, true);
  await expect.poll(() => held.length).toBe(1);
  // A snapshot from before the change reaches the page: the switch keeps what the user chose.
  relayed.page.send(lastParams);
  await expect(bypass).toBeChecked();
  // The service hears of it and applies it.
  holdBypass = false;
  relayed.service.send(held[0]);
  await expect.poll(async () => (await snapshot(page)).lanes[1].bypassed).toBe(true);
  await setSwitch(bypass, false);
  await expect.poll(async () => (await snapshot(page)).lanes[1].bypassed).toBe(false);
});

test('device and model changes reach the engine and the configuration file, and show in another browser', async ({
  page,
  browser,
}) => {
  await openLive(page, '#/audio');
  const other = await browser.newContext({ baseURL: harness().baseURL });
  const otherPage = await other.newPage();
  await openLive(otherPage, '#/audio');

  const models = (await page.locator('#model-2 option').allTextContents()).slice(1);
  const modelValues = await page.locator('#model-2 option').evaluateAll((os) => os.map((o) => (o as HTMLOptionElement).value));
  expect(models.length, 'a model in the model folder').toBeGreaterThan(0);
  const model = modelValues[1];
  await page.locator('#model-2').selectOption(model);
  await waitFor('the model in the file', () => configValue(harness().configFile, 'hushwarden.2.model') === model);
  await expect.poll(async () => (await snapshot(page)).lanes[1].model).toBe(model);
  await expect(otherPage.locator('#model-2')).toHaveValue(model);
  await page.locator('#model-2').selectOption('');
  await waitFor('pass-through in the file', () => configValue(harness().configFile, 'hushwarden.2.model') === '');

  const outputs = await page.locator('#dev-output-2 option').evaluateAll((os) => os.map((o) => (o as HTMLOptionElement).value));
  const output = outputs.find((v) => v !== '') ?? '';
  await page.locator('#dev-output-2').selectOption(output);
  await confirmWith(page, 'Switch device');
  await waitFor('the output in the file', () => configValue(harness().configFile, 'hushwarden.2.deviceOut') === output);
  await expect.poll(async () => (await snapshot(page)).lanes[1].device_out).toBe(output);
  await expect(otherPage.locator('#dev-output-2')).toHaveValue(output);
  await other.close();
});

test('the chain is reordered by keyboard and the order is kept in the configuration file', async ({ page }) => {
  await openLive(page, '#/instance/1');
  const order = () => page.locator('[data-testid="chain"] > li').evaluateAll((lis) => lis.map((li) => li.getAttribute('data-stage')));
  await expect(page.locator('[data-testid="chain"] > li')).toHaveCount(9);
  const before = await order();
  const i = before.indexOf('comp');
  expect(i).toBeGreaterThan(3);
  await page.getByTestId('handle-comp').focus();
  await page.keyboard.press('Alt+ArrowUp');
  const expected = [...before];
  [expected[i - 1], expected[i]] = [expected[i], expected[i - 1]];
  await expect.poll(order).toEqual(expected);
  // Focus stays on the moved stage, so a second press moves it on.
  await expect(page.getByTestId('handle-comp')).toBeFocused();
  await waitFor('the order in the file', () => configValue(harness().configFile, 'hushwarden.1.chainOrder') === expected.join(','));
  // The first three and the last two stay where they are.
  await page.getByTestId('handle-agc').focus();
  await page.keyboard.press('Alt+ArrowUp');
  await page.waitForTimeout(300);
  expect((await order()).slice(0, 3)).toEqual(['bandpass1', 'hushwarden', 'bandpass2']);
});

test('the chain is reordered by dragging a stage by its handle', async ({ page }) => {
  // Tall enough that the dragged stage and its target are both on screen, as for a user who
  // drags within sight (Playwright's drag does not scroll while the button is held).
  await page.setViewportSize({ width: 1280, height: 3000 });
  await openLive(page, '#/instance/2');
  const order = () => page.locator('[data-testid="chain"] > li').evaluateAll((lis) => lis.map((li) => li.getAttribute('data-stage')));
  await expect(page.locator('[data-testid="chain"] > li')).toHaveCount(9);
  const before = await order();
  await page.getByTestId('handle-expander').dragTo(page.locator('[data-stage="comp"]'));
  // Dropped on a later stage, the dragged stage lands behind it.
  const expected = before.filter((s) => s !== 'expander');
  expected.splice(expected.indexOf('comp') + 1, 0, 'expander');
  await expect.poll(order).toEqual(expected);
  // A fixed stage is no drop target.
  await page.getByTestId('handle-comp').dragTo(page.locator('[data-stage="brickwall"]'));
  await page.waitForTimeout(500);
  expect(await order()).toEqual(expected);
  await waitFor('the order in the file', () => configValue(harness().configFile, 'hushwarden.2.chainOrder') === expected.join(','));
});

test('a stage card folded shut stays so after a reload (the layout is kept per user)', async ({ page }) => {
  await openLive(page, '#/instance/2');
  const title = page.locator('[data-stage="desser"] h3 button');
  await expect(page.locator('#p-2-desser-ratio')).toBeVisible();
  await title.click();
  await expect(title).toHaveAttribute('aria-expanded', 'false');
  await expect(page.locator('#p-2-desser-ratio')).toHaveCount(0);
  await page.reload();
  await expect(page.getByTestId('conn')).toHaveClass(/open/);
  await expect(page.locator('[data-stage="desser"] h3 button')).toHaveAttribute('aria-expanded', 'false');
  await page.locator('[data-stage="desser"] h3 button').click();
  await expect(page.locator('#p-2-desser-ratio')).toBeVisible();
});

test('presets: save, apply, export and import', async ({ page }) => {
  await openLive(page, '#/presets');
  await page.getByLabel('Save instance 1 as').fill('ui test');
  await page.getByRole('button', { name: 'Save' }).click();
  await expect(page.getByTestId('user-preset-ui test')).toBeVisible();

  await page.getByTestId('preset-studio').getByRole('button', { name: 'Apply' }).click();
  await expect(page.getByTestId('preset-studio')).toHaveClass(/active/);
  await expect.poll(async () => (await snapshot(page)).lanes[0].comp.ratio).toBe(2);

  // Changing a value after the apply shows that the instance differs from its preset.
  await page.goto('/#/instance/1');
  await expect(page.getByTestId('preset-status')).toContainText('Studio / room');
  const ratio = page.locator('#p-1-comp-ratio');
  await ratio.fill('5');
  await ratio.press('Enter');
  await expect(page.getByTestId('preset-status')).toContainText('Differs from the active preset');

  await page.goto('/#/presets');
  const [download] = await Promise.all([page.waitForEvent('download'), page.getByTestId('preset-export').click()]);
  const file = path.join(os.tmpdir(), `hw-presets-${process.pid}.json`);
  await download.saveAs(file);
  const exported = JSON.parse(fs.readFileSync(file, 'utf8'));
  expect(exported.type).toBe('vantorell-hushwarden-presets');
  expect(Object.keys(exported.presets)).toContain('ui test');

  exported.presets['imported one'] = exported.presets['ui test'];
  fs.writeFileSync(file, JSON.stringify(exported));
  await page.getByTestId('preset-import').setInputFiles(file);
  await expect(page.getByText('Imported: 1 added, 1 replaced, 0 skipped.')).toBeVisible();
  await expect(page.getByTestId('user-preset-imported one')).toBeVisible();
  fs.rmSync(file, { force: true });

  page.once('dialog', (d) => d.accept());
  await page.getByTestId('user-preset-imported one').getByRole('button', { name: 'Delete' }).click();
  await expect(page.getByTestId('user-preset-imported one')).toHaveCount(0);
});

test('audio can be stopped and started from the overview', async ({ page }) => {
  await openLive(page);
  await expect(page.getByTestId('streaming-state')).toHaveText('Audio is running');
  await stopAudio(page);
  await expect(page.getByTestId('streaming-state')).toHaveText('Audio is stopped');
  await page.getByTestId('streaming-toggle').click();
  await expect(page.getByTestId('streaming-state')).toHaveText('Audio is running');
  await expect(page.getByTestId('state-1')).toHaveText('Running');
});

test('the connection state shows a lost live channel and the page reconnects by itself', async ({ page }) => {
  // The live channel runs through a route that passes every frame on, so the test can cut it.
  const routes: import('@playwright/test').WebSocketRoute[] = [];
  await page.routeWebSocket(/\/ws$/, (ws) => {
    routes.push(ws);
    ws.connectToServer();
  });
  await openLive(page);
  await routes[0].close();
  await expect(page.getByTestId('conn')).not.toHaveClass(/open/);
  await expect(page.getByTestId('conn')).toHaveClass(/open/, { timeout: 15000 });
  expect(routes.length).toBeGreaterThan(1);
  // The fresh channel delivers meter ticks again.
  await expect
    .poll(async () => Number(await page.getByRole('img', { name: 'Instance 1 In' }).getAttribute('data-db')))
    .toBeGreaterThan(-40);
});

test('the admin page lists the devices and moves its meters', async ({ page }) => {
  await page.goto('/admin');
  await expect(page.locator('#lanes select').first()).toBeVisible();
  // Right after other tests reopened the streams the device list can come back empty once
  // (seen under load); the page's own reload button asks again.
  const tone = page.locator('#lanes select').first().locator('option', { hasText: 'tone' });
  await expect
    .poll(async () => {
      if ((await tone.count()) === 0) await page.locator('#reload').click();
      return tone.count();
    }, { timeout: 20000, intervals: [2000] })
    .toBe(1);
  await expect(page.locator('#status')).toContainText('API: ');
  const masks = () => page.locator('#lanes [class*="mask"]').evaluateAll((els) => els.map((e) => (e as HTMLElement).style.width));
  await expect.poll(async () => (await masks()).some((w) => w !== '' && w !== '100%'), { timeout: 10000 }).toBe(true);
});
