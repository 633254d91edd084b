// Small texts of the library views.

/** The panel's size text: whole KB below one MB, else MB with one decimal. */
export function panelSize(bytes: number): string {
  if (bytes < 1024 * 1024) return `${Math.round(bytes / 1024)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

/** Minutes, a colon and two-digit seconds; no duration shows as 0:00. */
export function panelDuration(seconds: number | undefined): string {
  const whole = Math.max(0, Math.floor(seconds ?? 0));
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`;
}

/** The artist lists' initials: the first letters of the first two space-separated words. */
export function listInitials(name: string): string {
  return name
    .split(' ')
    .slice(0, 2)
    .map((word) => word.charAt(0))
    .join('')
    .toUpperCase();
}

/** The artist card's initials: two words' first letters, else the first two characters. */
export function cardInitials(name: string): string {
  const words = name.split(' ').filter((w) => w !== '');
  const text = words.length >= 2 ? words[0].charAt(0) + words[1].charAt(0) : name.slice(0, 2);
  return text.toUpperCase();
}
