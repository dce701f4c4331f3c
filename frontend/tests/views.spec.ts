import { expect, openLive, shoot, test } from './fixtures';

// Every view, at desktop and phone width: it renders its heading without console errors, and
// its screenshot is kept under test-results/screenshots/.
const VIEWS: { hash: string; name: string; heading: RegExp; ready?: string }[] = [
  { hash: '#/overview', name: 'overview', heading: /Overview/, ready: '[data-testid="strip-2"]' },
  { hash: '#/instance/1', name: 'instance', heading: /Instance 1/, ready: '[data-stage="brickwall"]' },
  { hash: '#/audio', name: 'audio', heading: /Audio/, ready: '[data-testid="audio-2"]' },
  { hash: '#/presets', name: 'presets', heading: /Presets/, ready: '[data-testid="preset-studio"]' },
  { hash: '#/clients', name: 'clients', heading: /Connected browsers/, ready: '[data-testid="clients"]' },
  { hash: '#/audit', name: 'audit', heading: /Audit log/ },
  { hash: '#/update', name: 'update', heading: /Update/ },
  { hash: '#/feedback', name: 'feedback', heading: /Feedback/ },
  { hash: '#/about', name: 'about', heading: /About/, ready: '[data-testid="manifest"]' },
  { hash: '#/password', name: 'password', heading: /UI password/ },
];

for (const viewport of [
  { label: 'desktop', width: 1280, height: 800 },
  { label: 'phone', width: 390, height: 844 },
]) {
  test.describe(`${viewport.label} width`, () => {
    test.use({ viewport: { width: viewport.width, height: viewport.height }, locale: 'en-US' });
    for (const v of VIEWS) {
      test(`${v.name} renders`, async ({ page }) => {
        await openLive(page, v.hash);
        await expect(page.getByRole('heading', { level: 1 })).toHaveText(v.heading);
        if (v.ready) await expect(page.locator(v.ready).first()).toBeVisible();
        // Let meters and spectra draw a few frames before the picture is taken.
        await page.waitForTimeout(600);
        await shoot(page, `${v.name}-${viewport.label}`);
      });
    }
  });
}

test.describe('dark system scheme', () => {
  test.use({ colorScheme: 'dark', locale: 'en-US' });
  for (const v of VIEWS.slice(0, 2)) {
    test(`${v.name} follows it`, async ({ page }) => {
      await openLive(page, v.hash);
      if (v.ready) await expect(page.locator(v.ready).first()).toBeVisible();
      const bg = await page.evaluate(() => getComputedStyle(document.documentElement).backgroundColor);
      const [r, g, b] = bg.match(/\d+/g)!.map(Number);
      expect(r + g + b).toBeLessThan(150);
      await page.waitForTimeout(600);
      await shoot(page, `${v.name}-desktop-dark`);
    });
  }
});

test.describe('language', () => {
  test.use({ locale: 'de-DE' });
  test('German from the browser, English by the switch, kept after a reload', async ({ page }) => {
    await openLive(page);
    await expect(page.getByRole('heading', { level: 1 })).toHaveText('Übersicht');
    await expect(page.getByRole('link', { name: 'Handbuch' })).toHaveAttribute('href', '/manual/user_manual_de.html');
    await shoot(page, 'overview-desktop-de');
    await page.getByRole('combobox', { name: 'Sprache' }).selectOption('en');
    await expect(page.getByRole('heading', { level: 1 })).toHaveText('Overview');
    await page.reload();
    await expect(page.getByRole('heading', { level: 1 })).toHaveText('Overview');
    await expect(page.getByRole('link', { name: 'Manual' })).toHaveAttribute('href', '/manual/user_manual_en.html');
  });
});
