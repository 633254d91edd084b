// Folder texts derived from file paths. Paths may use "/" or "\" as separator.

// One pass from the end: it reads only the last name, where looking for each
// separator in turn reads the whole path when one of them is missing.
function lastSeparator(path: string): number {
  for (let i = path.length - 1; i >= 0; i -= 1) {
    const c = path.charCodeAt(i);
    if (c === 47 || c === 92) return i; // "/" or "\\"
  }
  return -1;
}

/** The text before the last separator; empty without one or when it is the first character. */
export function parentFolder(path: string): string {
  const at = lastSeparator(path);
  return at <= 0 ? '' : path.slice(0, at);
}

/** The text after the last separator; the whole path when that is empty. */
export function folderNameOf(folderPath: string): string {
  const name = folderPath.slice(lastSeparator(folderPath) + 1);
  return name === '' ? folderPath : name;
}

/** The form in which source roots and files are matched: "/" only, no trailing "/", lower case. */
export function normalRootForm(path: string): string {
  let p = path.replace(/\\/g, '/');
  if (p.endsWith('/')) p = p.slice(0, -1);
  return p.toLowerCase();
}

/**
 * Finds the source root of file paths: the longest registered root (by its
 * stored length) whose normal form equals the file's or is a prefix of it
 * followed by "/". Build it once per list of roots, then ask per file.
 */
export function sourceRootMatcher(roots: readonly string[]): (filePath: string) => string | null {
  const prepared = roots
    .map((root) => ({ root, normal: normalRootForm(root) }))
    .sort((a, b) => b.root.length - a.root.length);
  return (filePath) => {
    const file = normalRootForm(filePath);
    for (const { root, normal } of prepared) {
      if (file === normal || (file.startsWith(normal) && file.charCodeAt(normal.length) === 47)) return root;
    }
    return null;
  };
}
