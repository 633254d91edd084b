/** A size in base 1024: "{n} B", then one decimal in KB, then MB (there is no larger unit). */
export function formatBytes(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

/** The sync view's size: as `formatBytes` up to MB, then GB with two decimals from 1024³ on. */
export function formatSyncSize(bytes: number): string {
  if (bytes >= 1024 ** 3) return `${(bytes / 1024 ** 3).toFixed(2)} GB`;
  return formatBytes(bytes);
}
