// The real service for the browser tests: a JACK server with its dummy back end, a JACK client
// playing a tone (it shows up as the capture device "tone"), and the built service in a
// temporary executable folder of its own with two instances reading that tone. Everything
// listens on 127.0.0.1 only, or inside a network namespace created here.

import { type ChildProcess, execFileSync, spawn, spawnSync } from 'node:child_process';
import { pbkdf2Sync, randomBytes } from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const REPO = path.resolve(HERE, '..', '..');
export const BUILD_BIN = path.resolve(process.env.HW_BUILD_DIR ?? path.join(REPO, 'build'), 'bin');
export const SERVICE_EXE = path.join(BUILD_BIN, 'vantorell-hushwarden-svc');
// global-setup names the state file in the environment, which the test workers inherit.
process.env.HW_STATE_FILE ??= path.join(os.tmpdir(), `hw-ui-tests-${process.pid}-state.json`);
export const STATE_FILE = process.env.HW_STATE_FILE;

export interface HarnessState {
  baseURL: string;
  port: number;
  dir: string;
  configFile: string;
  jackServer: string;
  pids: number[];
}

export function freePort(host = '127.0.0.1'): Promise<number> {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, host, () => {
      const port = (srv.address() as net.AddressInfo).port;
      srv.close(() => resolve(port));
    });
  });
}

/** Polls `check` every 100 ms until it returns true or the deadline passes. */
export async function waitFor(what: string, check: () => boolean | Promise<boolean>, ms = 30000): Promise<void> {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    try {
      if (await check()) return;
    } catch {
      // not yet
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out waiting for ${what}`);
}

const jackEnv = (server: string): NodeJS.ProcessEnv => ({
  ...process.env,
  JACK_DEFAULT_SERVER: server,
  JACK_NO_START_SERVER: '1',
});

export function jackAvailable(): boolean {
  return spawnSync('sh', ['-c', 'command -v jackd && command -v jack_simple_client && command -v jack_lsp']).status === 0;
}

function startJack(server: string, logFile: string): ChildProcess {
  const out = fs.openSync(logFile, 'w');
  return spawn('jackd', ['-n', server, '-r', '-t', '5000', '-d', 'dummy', '-r', '48000', '-p', '256'], {
    stdio: ['ignore', out, out],
    env: jackEnv(server),
  });
}

/** An executable folder: the service, its denoiser runtime and models, and a configuration file. */
export function makeExeFolder(dir: string, configLines: string[]): string {
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(path.join(dir, 'config'), { recursive: true });
  fs.copyFileSync(SERVICE_EXE, path.join(dir, 'vantorell-hushwarden-svc'));
  fs.chmodSync(path.join(dir, 'vantorell-hushwarden-svc'), 0o755);
  for (const extra of ['libdeepfilter.so', 'model']) {
    const from = path.join(BUILD_BIN, extra);
    if (fs.existsSync(from)) fs.cpSync(from, path.join(dir, extra), { recursive: true });
  }
  const example = path.join(REPO, 'config', 'hushwarden.cfg.example');
  fs.copyFileSync(example, path.join(dir, 'config', 'hushwarden.cfg.example'));
  const configFile = path.join(dir, 'config', 'hushwarden.cfg');
  fs.writeFileSync(configFile, configLines.join('\n') + '\n');
  return configFile;
}

/** The password record the service reads from data/ui_password.dat. */
export function passwordRecord(password: string): string {
  const salt = randomBytes(16).toString('hex');
  const hash = pbkdf2Sync(Buffer.from(password, 'utf8'), Buffer.from(salt, 'utf8'), 200000, 32, 'sha256');
  return `pbkdf2$200000$${salt}$${hash.toString('hex')}`;
}

export async function startHarness(): Promise<HarnessState> {
  if (!fs.existsSync(SERVICE_EXE)) throw new Error(`no service at ${SERVICE_EXE}: build it first`);
  const jackServer = `hwui${process.pid}`;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'hw-ui-'));
  const pids: number[] = [];

  const jack = startJack(jackServer, path.join(dir, 'jackd.log'));
  pids.push(jack.pid!);
  await waitFor('jackd', () => spawnSync('jack_lsp', [], { env: jackEnv(jackServer) }).status === 0, 20000);

  // A steady sine by default; HW_TONE=metro plays short beeps five times a second instead, so
  // that every meter moves all the time (the measurements use it as the harder case).
  const tone =
    process.env.HW_TONE === 'metro'
      ? spawn('jack_metro', ['-n', 'tone', '-b', '300', '-f', '880', '-A', '0.5', '-D', '100'], { stdio: 'ignore', env: jackEnv(jackServer) })
      : spawn('jack_simple_client', ['tone'], { stdio: 'ignore', env: jackEnv(jackServer) });
  pids.push(tone.pid!);
  await waitFor('the tone client', () =>
    execFileSync('jack_lsp', [], { env: jackEnv(jackServer) }).toString().includes('tone:'),
  );

  const port = await freePort();
  const exe = path.join(dir, 'exe');
  const configFile = makeExeFolder(exe, [
    `port = ${port}`,
    'bindAddress = 127.0.0.1',
    'hushwarden.enabled = true',
    'hushwarden.api = jack',
    'hushwarden.sampleRate = 48000',
    'hushwarden.bufferFrames = 256',
    'hushwarden.instances = 2',
    // Every instance reads the tone, also those added later (the measurements run eight).
    'hushwarden.deviceIn = tone',
    'hushwarden.1.deviceIn = tone',
    'hushwarden.1.model =',
    'hushwarden.2.deviceIn = tone',
    'hushwarden.2.model =',
  ]);
  const log = fs.openSync(path.join(dir, 'service.log'), 'w');
  const svc = spawn(path.join(exe, 'vantorell-hushwarden-svc'), [], {
    cwd: exe,
    stdio: ['ignore', log, log],
    env: jackEnv(jackServer),
  });
  pids.push(svc.pid!);
  const baseURL = `http://127.0.0.1:${port}`;
  await waitFor('the service', async () => (await fetch(`${baseURL}/api/me`)).status === 200);
  const state: HarnessState = { baseURL, port, dir, configFile, jackServer, pids };
  fs.writeFileSync(STATE_FILE, JSON.stringify(state));
  return state;
}

export function harness(): HarnessState {
  return JSON.parse(fs.readFileSync(STATE_FILE, 'utf8')) as HarnessState;
}

export async function stopHarness(): Promise<void> {
  if (!fs.existsSync(STATE_FILE)) return;
  const state = harness();
  // Service first (it is a JACK client), then the tone, then the server.
  for (const pid of [...state.pids].reverse()) {
    try {
      process.kill(pid, 'SIGINT');
    } catch {
      continue;
    }
    await waitFor(`process ${pid} to end`, () => {
      try {
        process.kill(pid, 0);
        return false;
      } catch {
        return true;
      }
    }, 10000).catch(() => {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        // gone
      }
    });
  }
  if (!process.env.HW_KEEP) fs.rmSync(state.dir, { recursive: true, force: true });
  fs.rmSync(STATE_FILE, { force: true });
}

/** Reads one key of a property file as the service writes it ("key = value"). */
export function configValue(file: string, key: string): string | undefined {
  for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
    const m = line.match(/^\s*([^#!=\s][^=]*?)\s*[=:]\s*(.*)$/);
    if (m && m[1] === key) return m[2].trim();
  }
  return undefined;
}
