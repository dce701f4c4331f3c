// The test fixture every browser test uses: pages open on the service that global-setup
// started, and any console error or uncaught exception on any page fails the test.

import { test as base, expect, type Locator, type Page } from '@playwright/test';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { harness } from './harness';

export const SCREENSHOTS = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', 'test-results', 'screenshots');

export const test = base.extend<{ consoleErrors: string[]; allowedErrors: RegExp[] }>({
  baseURL: async ({}, use) => use(harness().baseURL),
  allowedErrors: [[], { option: true }],
  consoleErrors: [
    async ({ context, allowedErrors }, use) => {
      const errors: string[] = [];
      const watch = (page: Page) => {
        const note = (text: string) => {
          if (!allowedErrors.some((re) => re.test(text))) errors.push(text);
        };
        // Chromium's own line for a failed load names no address; the response does.
        page.on('console', (m) => {
          if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) note(m.text());
        });
        page.on('response', (r) => {
          if (r.status() >= 400) note(`${r.status()} ${r.request().method()} ${new URL(r.url()).pathname}`);
        });
        page.on('pageerror', (e) => errors.push(`uncaught: ${e.message}`));
      };
      context.pages().forEach(watch);
      context.on('page', watch);
      await use(errors);
      expect(errors, 'console errors').toEqual([]);
    },
    { auto: true },
  ],
});

export { expect };

export async function shoot(page: Page, name: string): Promise<void> {
  fs.mkdirSync(SCREENSHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SCREENSHOTS, `${name}.png`), fullPage: true });
}

/** Opens the page and waits for the live channel and the first state documents. */
export async function openLive(page: Page, hash = '#/overview'): Promise<void> {
  await page.goto(`/${hash}`);
  await expect(page.getByTestId('conn')).toHaveClass(/open/);
}

/**
 * Turns a switch on or off as a user does: a click on its label, once the label holds still.
 * (Clicking the hidden input itself, forced, lands wherever the page's layout has moved it to
 * while it still settles.)
 */
export async function setSwitch(input: Locator, on: boolean): Promise<void> {
  if ((await input.isChecked()) !== on) await input.locator('xpath=..').click();
  await expect(input).toBeChecked({ checked: on });
}

/** The engine's current parameter snapshot, asked for on a live channel of its own. */
export async function snapshot(page: Page): Promise<any> {
  return page.evaluate(
    () =>
      new Promise((resolve, reject) => {
        const ws = new WebSocket(`ws://${location.host}/ws`);
        const timer = setTimeout(() => reject(new Error('no snapshot')), 5000);
        ws.onopen = () => ws.send(JSON.stringify({ type: 'hushwarden.params.snapshot.request' }));
        ws.onmessage = (e) => {
          const msg = JSON.parse(e.data);
          if (msg.type === 'hushwarden.params') {
            clearTimeout(timer);
            ws.close();
            resolve(msg);
          }
        };
      }),
  );
}

/**
 * Answers the page's confirmation with its action button (`action`, e.g. "Stop audio"), as a
 * person does, and waits until it is gone.
 */
export async function confirmWith(page: Page, action: string): Promise<void> {
  const dialog = page.getByRole('alertdialog');
  await expect(dialog).toBeVisible();
  await dialog.getByRole('button', { name: action, exact: true }).click();
  await expect(dialog).toHaveCount(0);
}

/** Stops audio from the Overview's switch, confirming the question it asks first. */
export async function stopAudio(page: Page): Promise<void> {
  await page.getByTestId('streaming-toggle').click();
  await confirmWith(page, 'Stop audio');
}

/**
 * Runs `body` with the first model of the model folder on instance `n`, whose denoiser switch
 * works only with a model, then takes the model away again (the harness's instances run none).
 */
export async function withModel(page: Page, n: number, body: () => Promise<void>): Promise<void> {
  const models = (await (await page.request.get('/api/models')).json()).models as string[];
  expect(models.length, 'a model in the model folder').toBeGreaterThan(0);
  expect((await page.request.post('/api/model', { data: { instance: n, name: models[0] } })).status()).toBe(200);
  try {
    await body();
  } finally {
    expect((await page.request.post('/api/model', { data: { instance: n, name: '' } })).status()).toBe(200);
  }
}
