// What a person reads and hears named: the German page without English leftovers, the service's
// own texts in the page's language, peak readouts and bars that hold still with speech-like
// (pulsed) sound, controls named by their stage, touch targets on a phone, the skip link.

import { type ChildProcess, execFileSync, spawn } from 'node:child_process';
import { expect, openLive, SCREENSHOTS, shoot, test } from './fixtures';
import { harness, waitFor } from './harness';

test.describe('German page', () => {
  test.use({ locale: 'de-DE' });

  test('the Overview names input and output, and the views their units, in German', async ({ page }) => {
    await openLive(page);
    const strip = page.getByTestId('strip-1');
    await expect(strip.locator('.meters .mlabel')).toHaveText(['Eingang', 'Ausgang']);
    await expect(strip.locator('.lufs tbody th')).toHaveText(['Eingang', 'Ausgang']);
    await expect(page.getByRole('img', { name: 'Instanz 1 Eingang' })).toBeVisible();
    await expect(strip.getByTestId('meter-scale')).toContainText('−18');
    await page.waitForTimeout(600);
    await shoot(page, 'words-overview-desktop-de');

    await page.goto('/#/audio');
    const audio = page.getByTestId('audio-1');
    await expect(audio).toContainText('256 Frames je Block');
    await expect(audio).not.toContainText('256 frames');
    // Device details: channels and rate, no English "ch" and no bare "K".
    const toneOption = audio.locator('#dev-input-1 option', { hasText: 'tone' });
    await expect(toneOption).toHaveText(/tone \[\d+ Kan\. · 48 kHz\]/);

    await page.goto('/#/instance/1');
    await expect(page.locator('#p-1-bandpass1-slope option').first()).toHaveText('12 dB/Okt.');
    await expect(page.locator('[data-stage="bandpass1"] .unit')).not.toContainText(['dB/oct']);
  });

  test('texts of the service reach the German page in German', async ({ page }) => {
    await openLive(page, '#/presets');
    // An applied preset leaves an audit row with the service's kind and reason.
    await page.getByRole('combobox', { name: 'Anwenden auf' }).selectOption('2');
    await page.getByTestId('preset-studio').getByRole('button', { name: 'Anwenden' }).click();
    await page.goto('/#/audit');
    const table = page.getByTestId('audit');
    await expect(table.getByRole('cell', { name: 'Preset angewendet' }).first()).toBeVisible();
    const text = await table.innerText();
    for (const english of ['preset applied', 'streaming switched', 'failed UI login']) expect(text).not.toContain(english);

    // The update check of an installation without an update server.
    await page.goto('/#/update');
    await page.getByTestId('update-check').click();
    const result = page.getByTestId('update-result');
    await expect(result).toContainText('Für diese Installation ist kein Update-Server eingerichtet.');
    await expect(result).not.toContainText('no update server configured');
  });

  test('feedback says before the form is filled in that it cannot be sent', async ({ page }) => {
    const posts: string[] = [];
    page.on('request', (r) => r.method() === 'POST' && r.url().endsWith('/api/feedback') && posts.push(r.url()));
    await openLive(page, '#/feedback');
    await expect(page.getByTestId('feedback-unavailable')).toHaveText(/kein Mailserver eingerichtet/);
    await expect(page.getByRole('textbox', { name: 'Nachricht' })).toBeDisabled();
    await expect(page.getByRole('button', { name: 'Senden' })).toBeDisabled();
    await shoot(page, 'words-feedback-desktop-de');
    expect(posts).toEqual([]);
  });

  test('the admin page is German throughout and shares the main meters’ zones', async ({ page }) => {
    await page.goto('/admin');
    await expect(page.getByRole('button', { name: 'Geräte neu laden' })).toBeVisible();
    await expect(page.locator('.lane .caption').first()).toHaveText('läuft');
    await expect(page.getByRole('meter', { name: 'Instanz 1: Pegel Eingang' })).toBeVisible();
    await expect(page.locator('#lanes select').first().locator('option', { hasText: 'tone' })).toHaveText(/ Kan\. · 48 kHz\]/, {
      timeout: 20000,
    });
    const text = await page.locator('body').innerText();
    for (const word of ['laeuft', 'Geraete', 'Pass-through']) expect(text).not.toContain(word);
    for (const label of ['In', 'Out']) await expect(page.locator('.grid > span', { hasText: new RegExp(`^${label}$`) })).toHaveCount(0);

    // The colour of the bar at a level: the zone map read the way the eye reads it.
    const colourAt = (db: number) =>
      page.locator('.meter').first().evaluate((bar, level) => {
        const stops = [...getComputedStyle(bar).backgroundImage.matchAll(/rgb\([^)]*\) (\d+)%/g)];
        const at = ((level + 60) / 60) * 100;
        return stops.find((s, i) => Number(s[1]) <= at && (i + 1 === stops.length || Number(stops[i + 1][1]) > at))?.[0].split(')')[0] + ')';
      }, db);
    const main = await page.context().newPage();
    await main.goto('/#/overview');
    const zone = (name: string) =>
      main.evaluate((n) => {
        const probe = document.createElement('i');
        probe.style.color = getComputedStyle(document.documentElement).getPropertyValue(n);
        document.body.appendChild(probe);
        const c = getComputedStyle(probe).color;
        probe.remove();
        return c;
      }, name);
    // −20 dB green, −12 dB and −9 dB amber, −3 dB red: as on the main page's meters.
    expect(await colourAt(-20)).toBe(await zone('--meter-low'));
    expect(await colourAt(-12)).toBe(await zone('--meter-mid'));
    expect(await colourAt(-9)).toBe(await zone('--meter-mid'));
    expect(await colourAt(-3)).toBe(await zone('--meter-high'));
    await main.close();
    await shoot(page, 'words-admin-desktop-de');
  });
});

test.describe('admin page, dark scheme', () => {
  test.use({ locale: 'de-DE', colorScheme: 'dark', viewport: { width: 390, height: 844 } });
  test('picture of the admin page on a phone in the dark', async ({ page }) => {
    await page.goto('/admin');
    await expect(page.locator('.lane .caption').first()).toHaveText('läuft');
    await page.waitForTimeout(600);
    await shoot(page, 'words-admin-phone-de-dark');
  });
});

// Short beeps instead of the steady tone: instance 2 listens to a second JACK client that
// plays 100 ms beeps five times a second at half scale (−6 dBFS), the hard case for meters.
test.describe('pulsed tone', () => {
  let beeps: ChildProcess | null = null;
  const env = () => ({ ...process.env, JACK_DEFAULT_SERVER: harness().jackServer, JACK_NO_START_SERVER: '1' });
  const setInput = (name: string) =>
    fetch(`${harness().baseURL}/api/device`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ instance: 2, side: 'input', name }),
    });

  test.beforeAll(async () => {
    beeps = spawn('jack_metro', ['-n', 'beeps', '-b', '300', '-f', '880', '-A', '0.5', '-D', '100'], { stdio: 'ignore', env: env() });
    await waitFor('the beeps client', () => execFileSync('jack_lsp', [], { env: env() }).toString().includes('beeps:'));
    await waitFor('instance 2 on the beeps', async () => (await setInput('beeps')).status === 200, 30000);
  });

  test.afterAll(async () => {
    await setInput('tone');
    beeps?.kill('SIGINT');
  });

  test('the peak readout holds the beeps’ level instead of flashing between it and nothing', async ({ page }) => {
    await openLive(page);
    const readout = page.getByTestId('strip-2').locator('.meters .num').first();
    await expect(readout).toHaveText(/−\d+\.\d dB/);
    const seen: string[] = [];
    for (let k = 0; k < 24; k++) {
      seen.push((await readout.innerText()).trim());
      await page.waitForTimeout(125);
    }
    const values = seen.map((s) => Number(s.replace('\u2212', '-').replace(/\s*dB$/, '')));
    expect(seen.filter((s) => !/^−?\d+\.\d dB$/.test(s)), `readings ${seen.join(', ')}`).toEqual([]);
    expect(Math.max(...values) - Math.min(...values), `readings ${seen.join(', ')}`).toBeLessThan(1.5);
    expect(Math.max(...values)).toBeGreaterThan(-9);
  });

  test('the admin page’s bar falls back between beeps instead of flickering', async ({ page }) => {
    await page.goto('/admin');
    const bar = page.getByRole('meter', { name: 'Instanz 2: Pegel Eingang' });
    await expect.poll(async () => Number(await bar.getAttribute('aria-valuenow')), { timeout: 10000 }).toBeGreaterThan(-12);
    const levels: number[] = [];
    for (let k = 0; k < 40; k++) {
      levels.push(Number(await bar.getAttribute('aria-valuenow')));
      await page.waitForTimeout(50);
    }
    // Between two beeps (100 ms of silence) a bar falling at 24 dB/s loses about 2.4 dB.
    expect(Math.max(...levels) - Math.min(...levels), `levels ${levels.join(', ')}`).toBeLessThan(8);
  });
});

test.describe('keyboard and names', () => {
  test.use({ locale: 'en-US' });

  test('the skip link moves the focus to the view’s content and leaves the route alone', async ({ page }) => {
    await openLive(page, '#/instance/1');
    await expect(page.locator('[data-stage="brickwall"]')).toBeVisible();
    await page.keyboard.press('Tab');
    const skip = page.getByRole('link', { name: 'Skip to content' });
    await expect(skip).toBeFocused();
    // Shown without covering the brand.
    const s = (await skip.boundingBox())!;
    const b = (await page.locator('header.top .brand').boundingBox())!;
    expect(s.y + s.height <= b.y || s.x + s.width <= b.x || s.x >= b.x + b.width || s.y >= b.y + b.height).toBe(true);
    await shoot(page, 'words-skip-focused');
    await page.keyboard.press('Enter');
    await expect(page.locator('main#main')).toBeFocused();
    expect(new URL(page.url()).hash).toBe('#/instance/1');
    await expect(page.getByRole('heading', { level: 1 })).toHaveText('Instance 1');
  });

  test('every control of the instance view is named with its stage', async ({ page }) => {
    await openLive(page, '#/instance/1');
    await expect(page.locator('[data-stage="brickwall"]')).toBeVisible();
    for (const name of ['Expander threshold', 'De-esser threshold', 'Compressor threshold', 'Soft clip threshold']) {
      await expect(page.getByRole('slider', { name, exact: true })).toHaveCount(1);
      await expect(page.getByRole('textbox', { name, exact: true })).toHaveCount(1);
    }
    await expect(page.getByRole('combobox', { name: 'Compressor detector', exact: true })).toHaveCount(1);
    await expect(page.getByRole('switch', { name: 'Limiter true peak (4× oversampling)', exact: true })).toHaveCount(1);
    for (const role of ['slider', 'textbox', 'combobox', 'switch'] as const) {
      // The name read out: its own aria-label, else the text of its label.
      const names = await page.getByRole(role).evaluateAll((els) =>
        els.map(
          (e) =>
            e.getAttribute('aria-label') ??
            (e.closest('label') ?? document.querySelector(`label[for="${e.id}"]`))?.textContent?.trim() ??
            '',
        ),
      );
      expect(names.length).toBeGreaterThan(0);
      expect(names.filter((n, i) => names.indexOf(n) !== i), `${role} names repeated`).toEqual([]);
    }
  });
});

test.describe('German names', () => {
  test.use({ locale: 'de-DE' });
  test('sliders carry their stage in German too', async ({ page }) => {
    await openLive(page, '#/instance/1');
    await expect(page.getByRole('slider', { name: 'Schwelle (Kompressor)', exact: true })).toHaveCount(1);
    await expect(page.getByRole('slider', { name: 'Schwelle (Expander)', exact: true })).toHaveCount(1);
  });
});

test.describe('phone', () => {
  test.use({ viewport: { width: 390, height: 844 }, locale: 'en-US' });

  test('instance tabs and switches are touch targets of 44 px', async ({ page }) => {
    await openLive(page, '#/instance/1');
    await expect(page.locator('[data-stage="brickwall"]')).toBeVisible();
    const boxes = async (sel: import('@playwright/test').Locator) =>
      (await sel.evaluateAll((els) => els.map((e) => e.getBoundingClientRect()).map((r) => ({ w: r.width, h: r.height }))));
    const tabs = await boxes(page.getByRole('navigation', { name: 'Instance' }).getByRole('link'));
    expect(tabs.length).toBe(2);
    for (const t of tabs) expect(Math.min(t.w, t.h)).toBeGreaterThanOrEqual(44);
    const switches = await boxes(page.getByRole('switch'));
    expect(switches.length).toBeGreaterThan(5);
    for (const s of switches) expect(Math.min(s.w, s.h)).toBeGreaterThanOrEqual(44);
    await shoot(page, 'words-instance-phone');
    // What the phone's screen shows: the tabs at the top, and a stage card with its switches.
    await page.screenshot({ path: `${SCREENSHOTS}/words-instance-phone-top.png` });
    await page.locator('[data-stage="comp"]').scrollIntoViewIfNeeded();
    await page.screenshot({ path: `${SCREENSHOTS}/words-instance-phone-comp.png` });
    await page.goto('/#/overview');
    await expect(page.getByTestId('strip-2')).toBeVisible();
    for (const s of await boxes(page.getByRole('switch'))) expect(Math.min(s.w, s.h)).toBeGreaterThanOrEqual(44);
    await page.waitForTimeout(600);
    await shoot(page, 'words-overview-phone');
  });
});

test.describe('phone, German, dark', () => {
  test.use({ viewport: { width: 390, height: 844 }, locale: 'de-DE', colorScheme: 'dark' });
  test('picture of the Overview', async ({ page }) => {
    await openLive(page);
    await expect(page.getByTestId('strip-2')).toBeVisible();
    await page.waitForTimeout(600);
    await shoot(page, 'words-overview-phone-de-dark');
  });
});

test('the manuals name parameters as the interface does and send readers to the Password view', async ({ page }) => {
  for (const lang of ['de', 'en', 'es', 'fr', 'it', 'nl', 'pt']) {
    await page.goto(`/manual/user_manual_${lang}.html`);
    const text = await page.locator('main').innerText();
    for (const key of ['freq_lo', 'atten_lim', 'sc_hp_hz', 'detector_mode', 'target_lufs', 'max_gain_db']) {
      expect(text, `${lang}: ${key}`).not.toContain(key);
    }
    expect(text, lang).toContain(lang === 'de' ? 'Ansicht „Passwort“' : 'Password');
    expect(text, lang).toMatch(lang === 'de' ? /−40 bis −5 LUFS/ : /−40 .{0,4}−5 LUFS/);
  }
});
