/**
 * The one line a caught failure is shown as: an error object's message, else the
 * value as text (native commands reject with their error text, a plain string).
 */
export function errorText(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  return String(failure);
}
