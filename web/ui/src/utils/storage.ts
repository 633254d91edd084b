// The page's local copies under "svt_" keys. The catalog is the durable copy:
// a full storage (a large library) is reported once per key and otherwise ignored.
import { whenIdle } from './idle';

const reported = new Set<string>();

/** A stored JSON array; missing, unreadable or not an array reads as an empty list. */
export function readStoredList<T>(key: string): T[] {
  try {
    const text = localStorage.getItem(key);
    if (text === null) return [];
    const value: unknown = JSON.parse(text);
    return Array.isArray(value) ? (value as T[]) : [];
  } catch {
    return [];
  }
}

/** Writes the value as JSON; a refused write is logged once for the key. */
export function writeStored(key: string, value: unknown): boolean {
  try {
    localStorage.setItem(key, JSON.stringify(value));
    reported.delete(key);
    return true;
  } catch (failure) {
    if (!reported.has(key)) {
      reported.add(key);
      console.warn(`Local copy ${key} not written:`, failure);
    }
    return false;
  }
}

// A long list is turned into JSON a slice at a time, yielding to the page
// between slices: 50,000 tracks are tens of megabytes of text, seconds of work.
export const STORED_LIST_SLICE = 500;
// The shortest list the storage refused for lack of room, per key. A list at
// least that long is not tried again during this page's life: it would cost
// the same seconds only to be refused again.
const refusedLength = new Map<string, number>();

// Above every web view's room for one page's local storage (5 to 10 MiB):
// a longer text is not even finished, and counts as refused for lack of room.
export const STORED_TEXT_CEILING = 10 * 1024 * 1024;

function isQuotaError(failure: unknown): boolean {
  return failure instanceof DOMException && (failure.name === 'QuotaExceededError' || failure.code === 22);
}


/**
 * Writes a list as a JSON array, the same text as `writeStored`. `isCurrent`
 * is asked between slices; a write that a newer one replaced gives up.
 * Answers whether the list was written.
 */
export async function writeStoredList(key: string, list: readonly unknown[], isCurrent: () => boolean): Promise<boolean> {
  const refused = refusedLength.get(key);
  if (refused !== undefined && list.length >= refused) return false;
  let text: string;
  const tooLong = () => {
    refusedLength.set(key, Math.min(list.length, refused ?? Infinity));
    report(key, new DOMException(`more than ${STORED_TEXT_CEILING} characters`, 'QuotaExceededError'));
    return false;
  };
  if (list.length <= STORED_LIST_SLICE) {
    text = JSON.stringify(list);
  } else {
    const parts: string[] = [];
    let length = 0;
    for (let at = 0; at < list.length; at += STORED_LIST_SLICE) {
      if (at > 0) {
        await whenIdle();
        if (!isCurrent()) return false;
      }
      const part = JSON.stringify(list.slice(at, at + STORED_LIST_SLICE)).slice(1, -1);
      length += part.length + 1;
      if (length > STORED_TEXT_CEILING) return tooLong();
      parts.push(part);
    }
    text = `[${parts.join(',')}]`;
  }
  if (text.length > STORED_TEXT_CEILING) return tooLong();
  try {
    localStorage.setItem(key, text);
    reported.delete(key);
    refusedLength.delete(key);
    return true;
  } catch (failure) {
    if (isQuotaError(failure)) refusedLength.set(key, Math.min(list.length, refused ?? Infinity));
    report(key, failure);
    return false;
  }
}

function report(key: string, failure: unknown): void {
  if (reported.has(key)) return;
  reported.add(key);
  console.warn(`Local copy ${key} not written:`, failure);
}
