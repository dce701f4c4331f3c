// The live channel: one WebSocket to /ws, reopened after a loss with a growing delay
// (0.5 s doubling to 5 s). Messages are handed on parsed; nothing here knows the store.
//
// A browser cannot see why an upgrade was refused, and the service closes the channel when the
// login it was opened with ends (a logout, a password change, a disconnect, a restart). So after
// every close or refusal the channel first asks `stillAllowed`; it is reopened only when that
// says yes, otherwise it stays shut and the page shows the login.

import type { LiveCommand, LiveMessage } from './protocol';

export type ConnState = 'connecting' | 'open' | 'closed';

export interface LiveHandlers {
  onMessage(msg: LiveMessage): void;
  onState(state: ConnState): void;
  /** After a close: false when this page may no longer open the channel (its login ended). */
  stillAllowed(): Promise<boolean>;
}

export class LiveChannel {
  private socket: WebSocket | null = null;
  private delayMs = 500;
  private timer: number | undefined;
  private stopped = false;

  constructor(private readonly handlers: LiveHandlers) {}

  /** Opens the channel unless it is open or opening already. */
  start(): void {
    this.stopped = false;
    if (this.socket) return;
    window.clearTimeout(this.timer);
    this.open();
  }

  stop(): void {
    this.stopped = true;
    window.clearTimeout(this.timer);
    this.socket?.close();
    this.socket = null;
  }

  /** False when the channel is not open; the command is then dropped. */
  send(cmd: LiveCommand): boolean {
    if (!this.socket || this.socket.readyState !== WebSocket.OPEN) return false;
    this.socket.send(JSON.stringify(cmd));
    return true;
  }

  private open(): void {
    const url = `${location.protocol === 'https:' ? 'wss:' : 'ws:'}//${location.host}/ws`;
    this.handlers.onState('connecting');
    const socket = new WebSocket(url);
    this.socket = socket;
    socket.onopen = () => {
      this.delayMs = 500;
      this.handlers.onState('open');
    };
    socket.onmessage = (ev) => {
      if (typeof ev.data !== 'string') return;
      let msg: unknown;
      try {
        msg = JSON.parse(ev.data);
      } catch {
        return;
      }
      if (msg && typeof msg === 'object' && typeof (msg as { type?: unknown }).type === 'string') {
        this.handlers.onMessage(msg as LiveMessage);
      }
    };
    socket.onerror = () => socket.close();
    socket.onclose = () => {
      if (this.socket !== socket) return;
      this.socket = null;
      this.handlers.onState('closed');
      if (this.stopped) return;
      const delay = this.delayMs;
      this.delayMs = Math.min(this.delayMs * 2, 5000);
      void this.handlers.stillAllowed().then((allowed) => {
        if (!allowed || this.stopped || this.socket) return;
        window.clearTimeout(this.timer);
        this.timer = window.setTimeout(() => this.open(), delay);
      });
    };
  }
}
