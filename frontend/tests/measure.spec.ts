// Figures for the issue, not pass/fail checks: run with HW_MEASURE=1 (HW_MEASURE_MINUTES sets
// the memory watch, default 3). Writes test-results/measurements.json and prints it.
//   bundle:    the script and style sheet gzipped at level 9, as the service stores them
//   firstMeter: navigation start to the first meter drawn with tick data (cold and warm cache)
//   busy:      main-thread busy share with eight instances ticking (Chromium's TaskDuration)
//   memory:    JS heap used, sampled while eight instances tick

import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { fileURLToPath } from 'node:url';
import { expect, openLive, test } from './fixtures';
import { harness } from './harness';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const DIST = path.resolve(HERE, '..', 'dist', 'assets');
const OUT = path.resolve(HERE, '..', 'test-results', 'measurements.json');
const minutes = Number(process.env.HW_MEASURE_MINUTES ?? 3);

test.skip(!process.env.HW_MEASURE, 'measurements run only with HW_MEASURE=1');
test.setTimeout((minutes + 3) * 60000);

test('measurements', async ({ page, browser, request }) => {
  const figures: Record<string, unknown> = {};
  const gz = (f: string) => zlib.gzipSync(fs.readFileSync(path.join(DIST, f)), { level: 9 }).length;
  const files = fs.readdirSync(DIST);
  const js = files.filter((f) => f.endsWith('.js')).reduce((a, f) => a + gz(f), 0);
  const css = files.filter((f) => f.endsWith('.css')).reduce((a, f) => a + gz(f), 0);
  figures.bundle = { jsGzipBytes: js, cssGzipBytes: css, totalKB: +((js + css) / 1024).toFixed(1) };

  // Navigation to the first drawn meter: a fresh context (cold cache), then reloads (warm).
  const firstMeter = async (p: typeof page) =>
    p.evaluate(
      () =>
        new Promise<number>((resolve) => {
          const look = () => {
            const m = performance.getEntriesByName('hushwarden:first-meter')[0];
            if (m) resolve(m.startTime);
            else setTimeout(look, 10);
          };
          look();
        }),
    );
  const cold: number[] = [];
  for (let i = 0; i < 3; i++) {
    const ctx = await browser.newContext({ baseURL: harness().baseURL });
    const p = await ctx.newPage();
    await p.goto('/');
    cold.push(await firstMeter(p));
    await ctx.close();
  }
  const warm: number[] = [];
  await page.goto('/');
  await firstMeter(page);
  for (let i = 0; i < 5; i++) {
    await page.reload();
    warm.push(await firstMeter(page));
  }
  const median = (a: number[]) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
  figures.firstMeterMs = { coldMedian: Math.round(median(cold)), warmMedian: Math.round(median(warm)), cold, warm };

  // Eight instances ticking.
  const r = await request.post('/api/instances', { data: { count: 8 } });
  expect(r.status()).toBe(200);
  await openLive(page);
  await expect(page.getByTestId('strip-8')).toBeVisible({ timeout: 30000 });
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  const metrics = async () =>
    Object.fromEntries(((await cdp.send('Performance.getMetrics')).metrics as { name: string; value: number }[]).map((m) => [m.name, m.value]));
  await page.waitForTimeout(3000);
  const a = await metrics();
  await page.waitForTimeout(20000);
  const b = await metrics();
  figures.busy8 = {
    taskSharePct: +((100 * (b.TaskDuration - a.TaskDuration)) / (b.Timestamp - a.Timestamp)).toFixed(1),
    scriptSharePct: +((100 * (b.ScriptDuration - a.ScriptDuration)) / (b.Timestamp - a.Timestamp)).toFixed(1),
    windowS: +(b.Timestamp - a.Timestamp).toFixed(1),
  };

  const heap: { s: number; mb: number }[] = [];
  const t0 = Date.now();
  while (Date.now() - t0 < minutes * 60000) {
    await cdp.send('HeapProfiler.collectGarbage').catch(() => undefined);
    const m = await metrics();
    heap.push({ s: Math.round((Date.now() - t0) / 1000), mb: +(m.JSHeapUsedSize / 1048576).toFixed(2) });
    await page.waitForTimeout(30000);
  }
  await cdp.send('HeapProfiler.collectGarbage').catch(() => undefined);
  const end = await metrics();
  heap.push({ s: Math.round((Date.now() - t0) / 1000), mb: +(end.JSHeapUsedSize / 1048576).toFixed(2) });
  figures.heap8 = { samples: heap, nodes: end.Nodes, listeners: end.JSEventListeners };

  await request.post('/api/instances', { data: { count: 2 } });
  fs.mkdirSync(path.dirname(OUT), { recursive: true });
  fs.writeFileSync(OUT, JSON.stringify(figures, null, 2));
  console.log(JSON.stringify(figures, null, 2));
});
