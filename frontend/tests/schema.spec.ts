import { STAGES } from '../src/protocol';
import { expect, openLive, snapshot, test } from './fixtures';

// The page's table of stages and parameters must name exactly what the engine reports, and
// every value the engine holds must lie inside the range the controls offer. A key added,
// renamed or dropped in the engine fails here before a control silently goes missing.
test('the stage table matches the parameters the engine reports', async ({ page }) => {
  await openLive(page);
  const snap = await snapshot(page);
  expect(snap.lanes.length).toBeGreaterThan(0);
  for (const lane of snap.lanes) {
    const stagesInLane = Object.keys(lane).filter((k) => typeof lane[k] === 'object' && lane[k] !== null);
    expect(stagesInLane.sort()).toEqual(STAGES.map((s) => s.doc).sort());
    for (const spec of STAGES) {
      const values = lane[spec.doc];
      const keys = Object.keys(values).filter((k) => k !== 'enabled' && k !== 'libdf_loaded');
      expect(keys.sort(), spec.doc).toEqual(spec.params.map((p) => p.key).sort());
      for (const p of spec.params) {
        const v = Number(values[p.key]);
        expect(v, `${spec.doc}.${p.key}`).toBeGreaterThanOrEqual(p.min);
        expect(v, `${spec.doc}.${p.key}`).toBeLessThanOrEqual(p.max);
      }
    }
  }
});
