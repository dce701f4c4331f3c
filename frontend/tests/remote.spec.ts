// A browser on another machine: Chromium and a second service both run inside a network
// namespace created here, the service bound to the namespace's own address, so the browser is
// a non-loopback peer. Chromium resolves the host name "studio-pc" to that address, as a LAN's
// name service would. Skipped where network namespaces cannot be made (not root, no ip tool).

import { chromium, type Page } from '@playwright/test';
import { type ChildProcess, spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { expect, shoot, test } from './fixtures';
import { makeExeFolder, passwordRecord, waitFor } from './harness';

const ns = `hwui${process.pid}`;
const address = `10.213.${200 + (process.pid % 50)}.1`;
const port = 9027;
const url = `http://${address}:${port}`;
const hostName = 'studio-pc';
const named = `http://${hostName}:${port}`;
const inNs = (cmd: string) => spawnSync('sh', ['-c', `ip netns exec ${ns} ${cmd}`]).status === 0;
const dir = path.join(os.tmpdir(), `hw-ui-remote-${process.pid}`);
const wrapper = path.join(os.tmpdir(), `hw-chromium-${ns}.sh`);
let service: ChildProcess | null = null;
let available = false;

function makeNamespace(): boolean {
  if (process.getuid?.() !== 0) return false;
  if (spawnSync('ip', ['netns', 'add', ns]).status !== 0) return false;
  return (
    inNs('ip link set lo up') &&
    inNs('ip link add hwv0 type veth peer name hwv1') &&
    inNs(`ip addr add ${address}/24 dev hwv0`) &&
    inNs('ip link set hwv0 up') &&
    inNs('ip link set hwv1 up')
  );
}

async function startService(): Promise<void> {
  const log = fs.openSync(path.join(dir, 'service.log'), 'a');
  service = spawn('ip', ['netns', 'exec', ns, path.join(dir, 'exe', 'vantorell-hushwarden-svc')], {
    cwd: path.join(dir, 'exe'),
    stdio: ['ignore', log, log],
    env: { ...process.env, JACK_NO_START_SERVER: '1' },
  });
  await waitFor('the remote service', () => inNs(`sh -c 'exec 3<>/dev/tcp/${address}/${port}' 2>/dev/null || bash -c 'exec 3<>/dev/tcp/${address}/${port}'`), 20000);
}

async function stopService(): Promise<void> {
  if (!service) return;
  const s = service;
  service = null;
  s.kill('SIGINT');
  await new Promise<void>((resolve) => (s.exitCode !== null ? resolve() : s.once('exit', () => resolve())));
}

test.beforeAll(async () => {
  available = makeNamespace();
  if (!available) return;
  fs.mkdirSync(dir, { recursive: true });
  makeExeFolder(path.join(dir, 'exe'), [
    `port = ${port}`,
    `bindAddress = ${address}`,
    'hushwarden.enabled = false',
    'hushwarden.api = jack',
    'hushwarden.instances = 1',
    'hushwarden.1.model =',
  ]);
  fs.writeFileSync(wrapper, `#!/bin/sh\nexec ip netns exec ${ns} /usr/bin/chromium "$@"\n`, { mode: 0o755 });
  await startService();
});

test.afterAll(async () => {
  await stopService();
  spawnSync('ip', ['netns', 'del', ns]);
  fs.rmSync(dir, { recursive: true, force: true });
  fs.rmSync(wrapper, { force: true });
});

/** One browser on the other machine; its tabs share its cookies, like a person's browser. */
async function remoteBrowser(errors: string[]): Promise<{ newPage: () => Promise<Page>; close: () => Promise<void> }> {
  const browser = await chromium.launch({
    executablePath: wrapper,
    args: ['--no-sandbox', '--disable-dev-shm-usage', `--host-resolver-rules=MAP ${hostName} ${address}`],
  });
  const context = await browser.newContext({ locale: 'en-US' });
  const newPage = async () => {
    const page = await context.newPage();
    page.on('pageerror', (e) => errors.push(e.message));
    page.on('response', (r) => {
      // Refusals the login flow expects: a wrong password.
      if (r.status() >= 400 && !(r.status() === 401 && r.url().endsWith('/api/login'))) errors.push(`${r.status()} ${r.url()}`);
    });
    return page;
  };
  return { newPage, close: () => browser.close() };
}

async function remotePage(errors: string[]): Promise<{ page: Page; close: () => Promise<void> }> {
  const browser = await remoteBrowser(errors);
  return { page: await browser.newPage(), close: browser.close };
}

/** The UI password as set on the machine itself: its file, then a restart. */
let password = '';
async function setPasswordOnTheMachine(text: string): Promise<void> {
  await stopService();
  fs.mkdirSync(path.join(dir, 'exe', 'data'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'exe', 'data', 'ui_password.dat'), passwordRecord(text));
  password = text;
  await startService();
}

async function logIn(page: Page, text = password): Promise<void> {
  await expect(page.getByRole('heading', { name: 'Log in' })).toBeVisible();
  await page.getByLabel('Password').fill(text);
  await page.getByRole('button', { name: 'Log in' }).click();
  await expect(page.getByTestId('conn')).toHaveClass(/open/);
}

test('a remote browser meets the login page: first the notice to set a password, then the login', async () => {
  test.skip(!available, 'network namespaces are not available here');
  const errors: string[] = [];
  {
    const { page, close } = await remotePage(errors);
    await page.goto(`${url}/`);
    await expect(page.getByRole('heading', { name: 'Log in' })).toBeVisible();
    await expect(page.getByTestId('needs-password')).toContainText('No UI password is set');
    await shoot(page, 'login-needs-password-desktop');
    await close();
  }

  // A password set on the machine itself (here: its file, then a restart).
  await setPasswordOnTheMachine('correct horse');

  const { page, close } = await remotePage(errors);
  await page.setViewportSize({ width: 390, height: 844 });
  await page.goto(`${url}/#/overview`);
  await expect(page.getByRole('heading', { name: 'Log in' })).toBeVisible();
  await shoot(page, 'login-phone');
  await page.getByLabel('Password').fill('wrong');
  await page.getByRole('button', { name: 'Log in' }).click();
  await expect(page.getByRole('alert')).toHaveText('Wrong password.');
  await page.getByLabel('Password').fill('correct horse');
  await page.getByRole('button', { name: 'Log in' }).click();
  await expect(page.getByRole('heading', { level: 1 })).toHaveText('Overview');
  await expect(page.getByTestId('conn')).toHaveClass(/open/);
  // Logging out returns to the login page.
  await page.getByRole('button', { name: 'Log out' }).click();
  await expect(page.getByRole('heading', { name: 'Log in' })).toBeVisible();
  await close();
  expect(errors).toEqual([]);
});

test('a remote browser naming the machine by its host name logs in and goes live', async () => {
  test.skip(!available, 'network namespaces are not available here');
  if (password !== 'correct horse') await setPasswordOnTheMachine('correct horse');
  const errors: string[] = [];
  const browser = await remoteBrowser(errors);
  const page = await browser.newPage();
  const sockets: string[] = [];
  page.on('websocket', (ws) => sockets.push(ws.url()));
  await page.goto(`${named}/#/overview`);
  await logIn(page);
  // The page and its live channel both carry the name: Host and Origin are "studio-pc:9027".
  expect(sockets).toEqual([`ws://${hostName}:${port}/ws`]);
  await expect(page.getByRole('heading', { level: 1 })).toHaveText('Overview');
  await expect(page.getByText('Loading…')).toHaveCount(0);
  await shoot(page, 'remote-by-host-name');
  await browser.close();
  expect(errors).toEqual([]);
});

test('ending a login closes the live channels that rely on it at once', async () => {
  test.skip(!available, 'network namespaces are not available here');
  if (password !== 'correct horse') await setPasswordOnTheMachine('correct horse');
  const errors: string[] = [];
  const first = await remoteBrowser(errors);
  const second = await remoteBrowser(errors);
  const tab1 = await first.newPage();
  const tab2 = await first.newPage();
  const other = await second.newPage();
  await tab1.goto(`${named}/#/overview`);
  await logIn(tab1);
  await tab2.goto(`${named}/#/overview`); // the same browser: already logged in
  await expect(tab2.getByTestId('conn')).toHaveClass(/open/);
  await other.goto(`${named}/#/password`);
  await logIn(other);

  // Logging out in one tab ends that browser's login: its other tab shows the login page too,
  // without anyone touching it. The other browser stays live.
  await tab1.getByRole('button', { name: 'Log out' }).click();
  await expect(tab1.getByRole('heading', { name: 'Log in' })).toBeVisible();
  await expect(tab2.getByRole('heading', { name: 'Log in' })).toBeVisible();
  await shoot(tab2, 'login-after-logout-in-another-tab');
  await expect(other.getByTestId('conn')).toHaveClass(/open/);

  // A new password ends every login: the first browser, logged in again, is sent to the login.
  await logIn(tab2);
  await other.getByLabel('New password').fill('battery staple');
  await other.getByLabel('Repeat password').fill('battery staple');
  await other.getByRole('button', { name: 'Change password' }).click();
  password = 'battery staple';
  await expect(tab2.getByRole('heading', { name: 'Log in' })).toBeVisible();
  await expect(tab1.getByRole('heading', { name: 'Log in' })).toBeVisible();
  await expect(other.getByRole('heading', { name: 'Log in' })).toBeVisible();
  await logIn(tab2);
  await first.close();
  await second.close();
  expect(errors).toEqual([]);
});

test('a remote tab shows the login page after the service restarted', async () => {
  test.skip(!available, 'network namespaces are not available here');
  if (!password) await setPasswordOnTheMachine('correct horse');
  const errors: string[] = [];
  const browser = await remoteBrowser(errors);
  const page = await browser.newPage();
  await page.goto(`${named}/#/overview`);
  await logIn(page);
  // Sessions live in memory: after a restart the tab's session is unknown and its live
  // channel is refused. The tab asks who it is and shows the login instead of retrying.
  await stopService();
  await expect(page.getByTestId('conn')).toHaveClass(/closed|connecting/);
  await startService();
  await expect(page.getByRole('heading', { name: 'Log in' })).toBeVisible({ timeout: 20000 });
  await shoot(page, 'login-after-restart');
  await logIn(page);
  await browser.close();
  expect(errors).toEqual([]);
});
