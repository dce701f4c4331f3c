// What the page shows is the service's current state: the instance a tab names, audio started
// or stopped elsewhere, a setting that could not be saved, whether an instance still equals its
// preset; and the preset texts and the manual in the reader's language.

import fs from 'node:fs';
import type { Page } from '@playwright/test';
import { expect, openLive, shoot, snapshot, stopAudio, test } from './fixtures';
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

const chainOrder = (page: Page) =>
  page.locator('[data-testid="chain"] > li').evaluateAll((lis) => lis.map((li) => li.getAttribute('data-stage')));

test('moving between instance tabs shows each instance its own switches, values, order and preset state', async ({
  page,
}) => {
  await openLive(page, '#/instance/1');
  await liveSend(page, [
    { type: 'hushwarden.preset.apply', id: 'studio', instance: 1 }, // compressor on, ratio 2
    { type: 'hushwarden.preset.apply', id: 'denoise', instance: 2 }, // compressor off
    { type: 'hushwarden.params.set', instance: 2, kind: 'comp', key: 'ratio', value: 7 },
    { type: 'hushwarden.chain.order.set', instance: 1, order: [] },
    { type: 'hushwarden.chain.order.set', instance: 2, order: ['comp', 'desser', 'expander', 'agc'] },
  ]);
  const status = page.getByTestId('preset-status');
  const tab = (n: number) => page.getByRole('navigation', { name: 'Instance' }).getByRole('link', { name: String(n), exact: true });
  const instanceOne = async () => {
    await expect(page.getByRole('heading', { level: 1 })).toHaveText('Instance 1');
    await expect(page.locator('#p-1-comp-ratio')).toHaveValue(/^2(\.0+)?$/);
    await expect(page.getByTestId('enabled-comp')).toBeChecked();
    await expect.poll(() => chainOrder(page)).toEqual([
      'bandpass1', 'hushwarden', 'bandpass2', 'agc', 'expander', 'desser', 'comp', 'softclip', 'brickwall',
    ]);
    await expect(status).toContainText('Active preset: Studio / room');
    await expect(status).not.toContainText('Differs');
  };
  await instanceOne();

  await tab(2).click();
  await expect(page.getByRole('heading', { level: 1 })).toHaveText('Instance 2');
  await expect(page.locator('#p-2-comp-ratio')).toHaveValue(/^7(\.0+)?$/);
  await expect(page.getByTestId('enabled-comp')).not.toBeChecked();
  await expect.poll(() => chainOrder(page)).toEqual([
    'bandpass1', 'hushwarden', 'bandpass2', 'comp', 'desser', 'expander', 'agc', 'softclip', 'brickwall',
  ]);
  await expect(status).toContainText('Active preset: Denoise only');
  await expect(status).toContainText('Differs from the active preset “Denoise only”');
  await shoot(page, 'instance-tab-2');

  // An edit on the instance-2 page goes to instance 2, and instance 1 keeps its value.
  await page.locator('#p-2-comp-ratio').fill('4');
  await page.locator('#p-2-comp-ratio').press('Enter');
  await expect.poll(async () => (await snapshot(page)).lanes[1].comp.ratio).toBe(4);
  expect((await snapshot(page)).lanes[0].comp.ratio).toBe(2);

  await tab(1).click();
  await instanceOne();
  await shoot(page, 'instance-tab-1');

  await liveSend(page, [{ type: 'hushwarden.chain.order.set', instance: 2, order: [] }]);
});

test('audio stopped in one browser shows as stopped in another at once, and started again', async ({ page, browser }) => {
  await openLive(page);
  const other = await browser.newContext({ baseURL: harness().baseURL });
  const otherPage = await other.newPage();
  await openLive(otherPage);
  await expect(page.getByTestId('streaming-state')).toHaveText('Audio is running');
  await expect(otherPage.getByTestId('streaming-state')).toHaveText('Audio is running');

  await stopAudio(page);
  await expect(page.getByTestId('streaming-state')).toHaveText('Audio is stopped');
  // The other browser hears of it by the service's broadcast; nothing there asks.
  await expect(otherPage.getByTestId('streaming-state')).toHaveText('Audio is stopped');
  await expect(otherPage.getByTestId('streaming-toggle')).toHaveText('Start audio');
  await shoot(page, 'streaming-stopped-here');
  await shoot(otherPage, 'streaming-stopped-other');

  await otherPage.getByTestId('streaming-toggle').click();
  await expect(otherPage.getByTestId('streaming-state')).toHaveText('Audio is running');
  await expect(page.getByTestId('streaming-state')).toHaveText('Audio is running');
  await expect(page.getByTestId('state-1')).toHaveText('Running');
  await other.close();
});

test('a setting the service could not write to its file is shown as in force but not saved', async ({ page }) => {
  // A folder where the service writes its temporary configuration file: writing fails.
  const blocker = `${harness().configFile}.tmp`;
  await openLive(page, '#/audio');
  const buffer = page.locator('#audio-buffer');
  await expect(buffer).toBeEnabled();
  const before = await buffer.inputValue();
  const changed = before === '512' ? '1024' : '512';
  fs.mkdirSync(blocker);
  try {
    await buffer.selectOption(changed);
    const notice = page.locator('.notice.warn');
    await expect(notice).toContainText('Changed, but not saved');
    await expect(notice).toContainText('could not write its configuration file');
    await expect(notice).toHaveAttribute('role', 'alert');
    await expect(page.getByText('Saved — kept across restarts.')).toHaveCount(0);
    await shoot(page, 'audio-not-saved');
    // It is in force, and the file still holds what it held.
    await expect(buffer).toHaveValue(changed);
    expect(configValue(harness().configFile, 'hushwarden.bufferFrames')).not.toBe(changed);

    // The audio switch likewise.
    await page.goto('/#/overview');
    await expect(page.getByTestId('streaming-state')).toHaveText('Audio is running');
    await stopAudio(page);
    await expect(page.getByTestId('streaming-state')).toHaveText('Audio is stopped');
    await expect(page.locator('.notice.warn').last()).toContainText('Switched, but not saved');
    await page.getByTestId('streaming-toggle').click();
    await expect(page.getByTestId('streaming-state')).toHaveText('Audio is running');
    await page.goto('/#/audio');
  } finally {
    fs.rmSync(blocker, { recursive: true, force: true });
  }
  await expect(buffer).toBeEnabled();
  await buffer.selectOption(before);
  await expect(page.getByText('Saved — kept across restarts.')).toBeVisible();
});

test('whether an instance differs from its preset is what the service says, after a reload and in every browser', async ({
  page,
  browser,
}) => {
  await openLive(page, '#/instance/1');
  // The preset label stays while the values move away from it, as after a restart or a change
  // made in another browser.
  await liveSend(page, [
    { type: 'hushwarden.preset.apply', id: 'studio', instance: 1 },
    { type: 'hushwarden.params.set', instance: 1, kind: 'comp', key: 'ratio', value: 9 },
  ]);
  const status = page.getByTestId('preset-status');
  await expect(status).toContainText('Differs from the active preset “Studio / room”');

  await page.reload();
  await expect(page.getByTestId('conn')).toHaveClass(/open/);
  await expect(page.locator('#p-1-comp-ratio')).toHaveValue(/^9(\.0+)?$/);
  await expect(status).toContainText('Differs from the active preset “Studio / room”');

  const other = await browser.newContext({ baseURL: harness().baseURL });
  const otherPage = await other.newPage();
  await openLive(otherPage, '#/instance/1');
  await expect(otherPage.getByTestId('preset-status')).toContainText('Differs from the active preset');
  await shoot(otherPage, 'preset-differs-other');

  // The value back at the preset's: both browsers show the preset unchanged.
  await page.locator('#p-1-comp-ratio').fill('2');
  await page.locator('#p-1-comp-ratio').press('Enter');
  await expect(status).toContainText('Active preset: Studio / room');
  await expect(status).not.toContainText('Differs');
  await expect(otherPage.getByTestId('preset-status')).not.toContainText('Differs');
  await other.close();
});

test('factory presets are named and described in the page language', async ({ page }) => {
  await openLive(page, '#/presets');
  const hybrid = page.getByTestId('preset-hybrid');
  await expect(hybrid).toContainText('Telephone / hybrid');
  await expect(hybrid).toContainText('a rumble filter set higher');
  const text = await page.locator('main').innerText();
  for (const ascii of ['Woertern', 'hoeher', 'laeuft', 'Fuer', 'unveraendert', 'Telefon']) expect(text).not.toContain(ascii);
  await shoot(page, 'presets-en');

  await page.getByRole('combobox', { name: 'Language' }).selectOption('de');
  await expect(hybrid).toContainText('Telefon / Hybrid');
  await expect(hybrid).toContainText('höher angesetztes Rumpelfilter');
  await expect(page.getByTestId('preset-outdoor')).toContainText('zwischen den Wörtern');
  await expect(page.getByTestId('preset-denoise')).toContainText('Prozessor läuft');
  await shoot(page, 'presets-de');
  await page.getByRole('combobox', { name: 'Sprache' }).selectOption('en');
});

test.describe('manual', () => {
  test.use({ locale: 'fr-FR' });
  test('the manual opens in the browser language and lists all seven', async ({ page }) => {
    await openLive(page);
    // The page has no French texts and is in English; the manual is in French.
    await expect(page.getByRole('heading', { level: 1 })).toHaveText('Overview');
    const link = page.getByRole('link', { name: 'Manual' });
    await expect(link).toHaveAttribute('href', '/manual/user_manual_fr.html');

    const [manual] = await Promise.all([page.waitForEvent('popup'), link.click()]);
    await expect(manual.locator('html')).toHaveAttribute('lang', 'fr');
    const langs = manual.getByRole('navigation', { name: 'Langue' });
    await expect(langs.getByRole('link')).toHaveText(['Deutsch', 'English', 'Español', 'Français', 'Italiano', 'Nederlands', 'Português']);
    await expect(langs.getByRole('link', { name: 'Français' })).toHaveAttribute('aria-current', 'page');
    await shoot(manual, 'manual-fr');
    await langs.getByRole('link', { name: 'Nederlands' }).click();
    await expect(manual).toHaveURL(/\/manual\/user_manual_nl\.html$/);
    await expect(manual.getByRole('navigation', { name: 'Taal' }).getByRole('link', { name: 'Nederlands' })).toHaveAttribute(
      'aria-current',
      'page',
    );
    // Every language's page is served and lists the others.
    for (const l of ['de', 'en', 'es', 'fr', 'it', 'nl', 'pt']) {
      const r = await page.request.get(`/manual/user_manual_${l}.html`);
      expect(r.status()).toBe(200);
      expect(await r.text()).toContain('class="langs"');
    }

    // A language chosen with the switch is the manual's language too.
    await page.getByRole('combobox', { name: 'Language' }).selectOption('de');
    await expect(page.getByRole('link', { name: 'Handbuch' })).toHaveAttribute('href', '/manual/user_manual_de.html');
    await page.getByRole('combobox', { name: 'Sprache' }).selectOption('en');
    await expect(page.getByRole('link', { name: 'Manual' })).toHaveAttribute('href', '/manual/user_manual_en.html');
  });
});
