// The live channel: one WebSocket to /ws, reopened after a loss with a growing delay
// (0.5 s doubling to 5 s). Messages are handed on parsed; nothing here knows the store.

import type { LiveCommand, LiveMessage } from './protocol';

export type ConnState = 'connecting' | 'open' | 'closed';

export interface LiveHandlers {
  onMessage(msg: LiveMessage): void;
  onState(state: ConnState): void;
}

export class LiveChannel {
  private socket: WebSocket | null = null;
  private delayMs = 500;
  private timer: number | undefined;
  private stopped = false;

  constructor(private readonly handlers: LiveHandlers) {}

  start(): void {
    this.stopped = false;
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
      this.timer = window.setTimeout(() => this.open(), this.delayMs);
      this.delayMs = Math.min(this.delayMs * 2, 5000);
    };
  }
}
