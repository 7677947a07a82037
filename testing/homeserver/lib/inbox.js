// Per-device inboxes. Items keep their cursor until acknowledged; a full
// inbox drops its oldest items and reports a gap once.
export class Inboxes {
  constructor({ limit = 10000 } = {}) {
    this.limit = limit;
    this.boxes = new Map(); // "account/devicehex" -> { items, next, gap }
    this.listeners = new Map(); // same key -> Set of (item) => void
  }

  static key(id, dev) {
    return `${id}/${dev}`;
  }

  box(id, dev) {
    const k = Inboxes.key(id, dev);
    let b = this.boxes.get(k);
    if (!b) {
      b = { items: [], next: 1, gap: false };
      this.boxes.set(k, b);
    }
    return b;
  }

  // Ephemeral items reach only the streams open right now and are never kept.
  put(id, dev, payload, { ephemeral = false } = {}) {
    const k = Inboxes.key(id, dev);
    if (ephemeral) {
      for (const l of this.listeners.get(k) ?? []) l({ ...payload });
      return;
    }
    const b = this.box(id, dev);
    const item = { cursor: String(b.next++), ...payload };
    b.items.push(item);
    if (b.items.length > this.limit) {
      b.items.splice(0, b.items.length - this.limit);
      b.gap = true;
    }
    for (const l of this.listeners.get(k) ?? []) l(item);
  }

  list(id, dev, max = 500) {
    const b = this.box(id, dev);
    const reply = { items: b.items.slice(0, max) };
    if (b.gap) {
      reply.gap = true;
      b.gap = false;
    }
    return reply;
  }

  // Acknowledging a cursor acknowledges every item before it. Returns false
  // for a cursor this inbox never handed out.
  ack(id, dev, upto) {
    if (!/^[1-9][0-9]{0,15}$/.test(upto)) return false;
    const b = this.box(id, dev);
    const n = Number(upto);
    if (n >= b.next) return false;
    b.items = b.items.filter((it) => Number(it.cursor) > n);
    return true;
  }

  pending(id, dev) {
    return this.box(id, dev).items.slice();
  }

  listen(id, dev, fn) {
    const k = Inboxes.key(id, dev);
    if (!this.listeners.has(k)) this.listeners.set(k, new Set());
    this.listeners.get(k).add(fn);
    return () => {
      const set = this.listeners.get(k);
      set?.delete(fn);
      if (set && set.size === 0) this.listeners.delete(k);
    };
  }

  drop(id, dev) {
    this.boxes.delete(Inboxes.key(id, dev));
  }
}
