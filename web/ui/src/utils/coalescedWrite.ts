// A durable copy written whole, at most one write at a time: a change while a
// write runs marks the copy dirty, and the newest state follows when the running
// write ends, so an older state can never land after a newer one. `later` waits
// for `delayMs` of quiet first.

export interface CoalescedWrite {
  /** Writes now, or joins the running write and has the newest state follow it. */
  now(): Promise<void>;
  /** Writes once `delayMs` have passed without another call. */
  later(): void;
  /** Forgets a write that `later` has not started yet. */
  cancelLater(): void;
}

/** `write` takes the state as it is when it runs and reports its own failures (it never rejects). */
export function coalescedWrite(write: () => Promise<void>, delayMs: number, allowed: () => boolean = () => true): CoalescedWrite {
  let timer: ReturnType<typeof setTimeout> | undefined;
  let writing: Promise<void> | null = null;
  let dirty = false;

  async function loop(): Promise<void> {
    do {
      dirty = false;
      await write();
    } while (dirty);
  }

  function now(): Promise<void> {
    if (!allowed()) return Promise.resolve();
    if (writing) {
      dirty = true;
      return writing;
    }
    writing = loop().finally(() => {
      writing = null;
    });
    return writing;
  }

  function cancelLater(): void {
    clearTimeout(timer);
    timer = undefined;
  }

  return {
    now,
    later() {
      clearTimeout(timer);
      timer = setTimeout(() => void now(), delayMs);
    },
    cancelLater,
  };
}
