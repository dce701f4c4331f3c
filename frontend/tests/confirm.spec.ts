// Asked first, said after: stopping audio, changing the host API or removing the password asks
// in the page's own dialog and names what stops or who is cut off; cancelling changes nothing;
// after a change the page reports what really runs and the buffer size in effect; a switch that
// cannot work says why; the password has a stated minimum length; and the audit log shows every
// change with its user, readable names, old and new value and the local time, on a phone too.

import type { APIRequestContext, Page } from '@playwright/test';
import { confirmWith, expect, openLive, setSwitch, shoot, snapshot, stopAudio, test } from './fixtures';

async function post(request: APIRequestContext, route: string, body: object): Promise<void> {
  const r = await request.post(route, { data: body });
  expect(r.status(), `${route} ${JSON.stringify(body)}`).toBe(200);
}

const runningNow = async (request: APIRequestContext): Promise<boolean[]> =>
  (await (await request.get('/api/streaming')).json()).instances.map((i: { running: boolean }) => i.running);

/** The service back as the harness started it: jack, both instances reading the tone. */
async function restoreAudio(request: APIRequestContext): Promise<void> {
  await post(request, '/api/audio/api', { api: 'jack' });
  for (const instance of [1, 2]) await post(request, '/api/device', { instance, side: 'input', name: 'tone' });
  await expect.poll(() => runningNow(request)).toEqual([true, true]);
}

const dialogOf = (page: Page) => page.getByRole('alertdialog');

test('stopping audio asks first and names what goes off air; Cancel and Escape leave it running', async ({ page }) => {
  await openLive(page, '#/overview');
  const state = page.getByTestId('streaming-state');
  await expect(state).toHaveText('Audio is running');
  const toggle = page.getByTestId('streaming-toggle');

  await toggle.click();
  const dialog = dialogOf(page);
  await expect(dialog).toBeVisible();
  await expect(dialog).toHaveAccessibleName('Stop audio?');
  await expect(dialog).toContainText('Goes off air now: Instance 1 and Instance 2.');
  await expect(dialog).toContainText('after a restart the service stays silent too');
  // The focus moves into the dialog, onto the safe answer.
  await expect(dialog.getByRole('button', { name: 'Cancel' })).toBeFocused();
  await shoot(page, 'confirm-stop-audio');
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  await expect(dialog).toHaveCount(0);
  // The focus is back on the button that asked.
  await expect(toggle).toBeFocused();
  await expect(state).toHaveText('Audio is running');
  expect((await (await page.request.get('/api/streaming')).json()).enabled).toBe(true);

  await toggle.click();
  await expect(dialog).toBeVisible();
  await page.keyboard.press('Escape');
  await expect(dialog).toHaveCount(0);
  await expect(state).toHaveText('Audio is running');
  expect(await runningNow(page.request)).toEqual([true, true]);

  try {
    await stopAudio(page);
    await expect(state).toHaveText('Audio is stopped');
  } finally {
    await post(page.request, '/api/streaming', { enabled: true });
  }
  await expect(state).toHaveText('Audio is running');
});

test('a host API change asks first, naming what stops, and afterwards reports what really runs', async ({ page }) => {
  await openLive(page, '#/audio');
  const devices = await (await page.request.get('/api/devices')).json();
  const elsewhere = (devices.available_apis as string[]).find((a) => a !== 'jack');
  test.skip(!elsewhere, 'no second host API compiled in');
  const api = page.locator('#audio-api');
  const dialog = dialogOf(page);

  // Cancelled: nothing changes, and the select shows the API in force.
  await api.selectOption(elsewhere!);
  await expect(dialog).toHaveAccessibleName(`Change the host API to ${elsewhere}?`);
  await expect(dialog).toContainText('Goes off air now: Instance 1 and Instance 2.');
  await expect(dialog).toContainText(`reset to the system default of ${elsewhere}`);
  await shoot(page, 'confirm-api');
  await page.keyboard.press('Escape');
  await expect(dialog).toHaveCount(0);
  await expect(api).toHaveValue('jack');
  expect((await (await page.request.get('/api/devices')).json()).api).toBe('jack');
  expect(await runningNow(page.request)).toEqual([true, true]);

  // Fewer instances ask too, naming the one that goes.
  await page.locator('#audio-count').selectOption('1');
  await expect(dialog).toContainText('Goes off air now: Instance 2.');
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  await expect(page.locator('#audio-count')).toHaveValue('2');
  expect((await (await page.request.get('/api/devices')).json()).lanes).toHaveLength(2);

  try {
    await api.selectOption(elsewhere!);
    await confirmWith(page, 'Change host API');
    // The report is the service's state after the change, not "saved".
    const notice = page.locator('.notice').last();
    await expect(notice).toContainText(`Host API is now ${elsewhere}.`);
    const running = await runningNow(page.request);
    if (running.every((r) => !r)) {
      await expect(notice).toHaveClass(/error/);
      await expect(notice).toHaveAttribute('role', 'alert');
      await expect(notice).toContainText(/No instance is running — Instance 1: .+; Instance 2: .+\./);
      await expect(notice).not.toContainText('Running:');
    } else {
      await expect(notice).toContainText(`Running: ${running.filter(Boolean).length}`);
    }
    await shoot(page, 'confirm-api-outcome');
  } finally {
    await restoreAudio(page.request);
  }
  await expect(page.locator('#audio-api')).toHaveValue('jack');
});

test('a buffer size JACK does not grant is reported with the size in effect and why', async ({ page }) => {
  await openLive(page, '#/audio');
  const buffer = page.locator('#audio-buffer');
  await expect(buffer).toHaveValue('256');
  await expect(page.getByTestId('buffer-effect')).toHaveCount(0);
  try {
    await buffer.selectOption('512');
    const notice = page.locator('.notice').last();
    await expect(notice).toContainText('Buffer size asked: 512 frames.');
    await expect(notice).toContainText('In effect: 256 frames per block, not the 512 asked.');
    await expect(notice).toContainText('JACK server’s period');
    await expect(notice).toHaveClass(/warn/);
    // The service's own word: the streams run with the JACK server's 256-frame period.
    const lanes = (await (await page.request.get('/api/devices')).json()).lanes as { stream_frames: number }[];
    expect(lanes.map((l) => l.stream_frames)).toEqual([256, 256]);
    const effect = page.getByTestId('buffer-effect');
    await expect(effect).toContainText('In effect: 256 frames per block, not the 512 asked.');
    await expect(buffer).toHaveAccessibleDescription(/In effect: 256 frames/);
    await shoot(page, 'confirm-buffer-jack');
  } finally {
    await post(page.request, '/api/buffer', { frames: 256 });
  }
  await expect(page.getByTestId('buffer-effect')).toHaveCount(0);
});

test('the denoiser switch of an instance without a model is disabled and says why', async ({ page }) => {
  await openLive(page, '#/overview');
  const sw = page.getByTestId('denoiser-1');
  await expect(sw).toBeDisabled();
  await expect(sw).not.toBeChecked();
  await expect(sw).toHaveAccessibleDescription(/this instance has no model/);
  const why = page.getByTestId('denoiser-why-1');
  await expect(why).toContainText('Off: this instance has no model, so the denoiser has nothing to run.');
  await shoot(page, 'confirm-denoiser-no-model');

  await page.goto('/#/instance/2');
  const stage = page.getByTestId('enabled-hushwarden');
  await expect(stage).toBeDisabled();
  await expect(page.getByTestId('stage-why-hushwarden')).toContainText('this instance has no model');
  // The way out: the model is chosen on the Audio page.
  await page.getByTestId('stage-why-hushwarden').getByRole('link', { name: 'Choose a model' }).click();
  await expect(page.getByRole('heading', { level: 1 })).toHaveText('Audio');
  await expect(page.locator('#model-2')).toBeVisible();
});

test('a short password is refused with the length stated; removing the password asks and names who is cut off', async ({
  page,
}) => {
  await openLive(page, '#/password');
  const rule = page.getByTestId('password-rule');
  await expect(rule).toHaveText('At least 8 characters.');
  await expect(page.getByLabel('New password')).toHaveAccessibleDescription('At least 8 characters.');

  await page.getByLabel('New password').fill('abc');
  await page.getByLabel('Repeat password').fill('abc');
  await page.getByRole('button', { name: 'Set password' }).click();
  await expect(page.locator('.notice.error').last()).toHaveText('The password must have at least 8 characters.');
  await expect(page.getByTestId('password-state')).toHaveText(/No password is set/);
  await shoot(page, 'confirm-password-short');
  // The service refuses it as well, whoever asks.
  const refused = await page.request.post('/api/password', { data: { password: 'seven77' } });
  expect(refused.status()).toBe(400);
  expect(await refused.json()).toEqual({ ok: false, error: 'password must be at least 8 characters' });
  expect((await (await page.request.get('/api/me')).json()).loginRequired).toBe(false);

  try {
    await page.getByLabel('New password').fill('correct horse');
    await page.getByLabel('Repeat password').fill('correct horse');
    await page.getByRole('button', { name: 'Set password' }).click();
    await expect(page.getByTestId('password-state')).toHaveText(/A password is set/);

    // Two browsers on other machines are connected (as the clients list says).
    await page.route('**/api/clients', (route) =>
      route.fulfill({
        json: {
          count: 3,
          clients: [
            { id: 'a', ip: '192.168.1.20', local: false },
            { id: 'b', ip: '127.0.0.1', local: true },
            { id: 'c', ip: '10.0.0.7', local: false },
          ],
        },
      }),
    );
    await page.getByRole('button', { name: 'Remove password' }).click();
    const dialog = dialogOf(page);
    await expect(dialog).toHaveAccessibleName('Remove the password?');
    await expect(dialog).toContainText('Every browser on another machine is logged out at once');
    await expect(dialog).toContainText('Connected from other machines now: 192.168.1.20, 10.0.0.7.');
    await expect(dialog).not.toContainText('127.0.0.1');
    await shoot(page, 'confirm-password-remove');
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await expect(page.getByTestId('password-state')).toHaveText(/A password is set/);
    expect((await (await page.request.get('/api/me')).json()).loginRequired).toBe(true);

    await page.unroute('**/api/clients');
    await page.getByRole('button', { name: 'Remove password' }).click();
    await expect(dialog).toContainText('No browser on another machine is connected now.');
    await confirmWith(page, 'Remove password');
    await expect(page.getByTestId('password-state')).toHaveText(/No password is set/);
  } finally {
    await post(page.request, '/api/password', { password: '' });
  }
});

test.describe('audit log in another time zone', () => {
  test.use({ timezoneId: 'Asia/Kolkata', locale: 'en-US' });

  test('a buffer change and a bypass switch are audited with readable names, old and new value, in local time', async ({ page }) => {
    await openLive(page, '#/audio');
    await page.locator('#audio-buffer').selectOption('512');
    await expect(page.locator('.notice').last()).toContainText('Buffer size asked: 512 frames.');
    await page.locator('#audio-buffer').selectOption('256');
    await expect(page.locator('.notice').last()).toContainText('Buffer size asked: 256 frames.');
    await page.goto('/#/overview');
    await setSwitch(page.getByTestId('bypass-2'), true);
    await expect.poll(async () => (await snapshot(page)).lanes[1].bypassed).toBe(true);
    await setSwitch(page.getByTestId('bypass-2'), false);
    await expect.poll(async () => (await snapshot(page)).lanes[1].bypassed).toBe(false);

    await page.goto('/#/audit');
    const rows = page.getByTestId('audit').locator('tbody tr');
    const cells = (i: number) => rows.nth(i).locator('td');
    // Newest first: bypass off, bypass on, buffer back, buffer up.
    await expect(cells(0)).toHaveText([/./, 'unnamed user', 'Bypass', 'Instance 2 · Bypass', 'On', 'Off', 'Bypass switched']);
    await expect(cells(1)).toHaveText([/./, 'unnamed user', 'Bypass', 'Instance 2 · Bypass', 'Off', 'On', 'Bypass switched']);
    await expect(cells(2)).toHaveText([/./, 'unnamed user', 'Buffer size', 'Buffer size (frames)', '512', '256', 'Buffer size changed']);
    await expect(cells(3)).toHaveText([/./, 'unnamed user', 'Buffer size', 'Buffer size (frames)', '256', '512', 'Buffer size changed']);

    // The time as the clock on the wall here shows it, the UTC time in its title.
    const time = cells(0).first().locator('time');
    const utc = (await time.getAttribute('datetime'))!;
    expect(utc).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    const kolkata = new Intl.DateTimeFormat('en', { dateStyle: 'medium', timeStyle: 'medium', timeZone: 'Asia/Kolkata' }).format(new Date(utc));
    await expect(time).toHaveText(kolkata);
    await expect(time).toHaveAttribute('title', `UTC: ${utc}`);
    await expect(time).not.toContainText('Z');

    // The kinds are a list of names, not free text.
    const kind = page.getByRole('combobox', { name: 'Kind' });
    await expect(kind.locator('option')).toContainText(['All kinds', 'Preset', 'Audio processing', 'Login', 'Instance count', 'Buffer size', 'Resampler', 'Host API', 'Device', 'Model', 'Bypass', 'Chain order']);
    await kind.selectOption({ label: 'Bypass' });
    await page.getByRole('button', { name: 'Filter' }).click();
    await expect(rows.first().locator('td').nth(2)).toHaveText('Bypass');
    const kinds = await rows.locator('td:nth-child(3)').allTextContents();
    expect(new Set(kinds)).toEqual(new Set(['Bypass']));
    await shoot(page, 'confirm-audit-desktop');
  });
});

test.describe('audit log on a phone', () => {
  test.use({ viewport: { width: 390, height: 844 }, locale: 'en-US' });

  test('the table says that it scrolls sideways, and scrolls', async ({ page }) => {
    await openLive(page, '#/overview');
    // At least one row to show.
    await setSwitch(page.getByTestId('bypass-1'), true);
    await setSwitch(page.getByTestId('bypass-1'), false);
    await expect.poll(async () => (await snapshot(page)).lanes[0].bypassed).toBe(false);
    await page.goto('/#/audit');
    const box = page.getByTestId('audit-scroll');
    await expect(box).toBeVisible();
    const hint = page.getByTestId('audit-scroll-hint');
    await expect(hint).toBeVisible();
    await expect(hint).toContainText('swipe sideways to see every column');
    const { scrollWidth, clientWidth } = await box.evaluate((e) => ({ scrollWidth: e.scrollWidth, clientWidth: e.clientWidth }));
    expect(scrollWidth).toBeGreaterThan(clientWidth);
    // A keyboard reaches and scrolls it as well.
    await box.focus();
    await page.keyboard.press('ArrowRight');
    // Chromium animates a keyboard scroll: wait until it has come to rest, so that the scroll
    // back below is not undone by the rest of the animation.
    const left = () => box.evaluate((e) => e.scrollLeft);
    let previous = -1;
    await expect
      .poll(
        async () => {
          const now = await left();
          const resting = now > 0 && now === previous;
          previous = now;
          return resting;
        },
        { intervals: [200] },
      )
      .toBe(true);
    // The picture shows the table from its start and the page from its top.
    await box.evaluate((e) => e.scrollTo({ left: 0, behavior: 'instant' }));
    await expect.poll(() => box.evaluate((e) => e.scrollLeft)).toBe(0);
    await page.evaluate(() => window.scrollTo(0, 0));
    await shoot(page, 'confirm-audit-phone');
    // At desktop width the table fits and says nothing.
    await page.setViewportSize({ width: 1280, height: 800 });
    await expect(hint).toHaveCount(0);
  });
});
