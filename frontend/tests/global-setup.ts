import { startHarness } from './harness';

export default async function globalSetup(): Promise<void> {
  const state = await startHarness();
  process.env.HW_BASE_URL = state.baseURL;
}
