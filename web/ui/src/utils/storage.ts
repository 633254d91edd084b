// The page's local copies under "svt_" keys. The catalog is the durable copy:
// a full storage (a large library) is reported once per key and otherwise ignored.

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
