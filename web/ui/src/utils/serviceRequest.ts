// The answer of every web-service client operation, and the one request helper
// the clients share. Failure texts never carry the request's address.
import { ref } from 'vue';
import { getCredential, isDesktopShell, setRequestAgent } from '../shell';
import { withoutAddresses } from './serviceAddresses';

export interface ServiceResult<T = any> {
  success: boolean;
  data?: T;
  error?: string;
}

/** A reply that is not OK; the client words its own text from the status. */
export class ServiceStatusError extends Error {
  constructor(readonly status: number) {
    super(`status ${status}`);
  }
}

export function failure<T = any>(caught: unknown, fallback: string): ServiceResult<T> {
  const text = caught instanceof Error ? caught.message : typeof caught === 'string' ? caught : '';
  return { success: false, error: withoutAddresses(text) || fallback };
}

/** A caught failure as a failed result: a reply that was not OK as "{api} API error: {status}". */
export function apiFailure<T = any>(caught: unknown, api: string, fallback: string): ServiceResult<T> {
  if (caught instanceof ServiceStatusError) return { success: false, error: `${api} API error: ${caught.status}` };
  return failure(caught, fallback);
}

/**
 * A client's loading flag and the text of its last failure, and the one way its
 * operations keep them: `run` clears the error and holds the flag up while the
 * operation runs; a throw becomes the result `onThrow` words, whose text becomes
 * the error. What the operation answers itself is passed on as it is.
 */
export function serviceState() {
  const loading = ref(false);
  const error = ref<string | null>(null);

  async function run<T extends { error?: string | null }>(work: () => Promise<T>, onThrow: (caught: unknown) => T): Promise<T> {
    loading.value = true;
    error.value = null;
    try {
      return await work();
    } catch (caught) {
      const result = onThrow(caught);
      error.value = result.error ?? null;
      return result;
    } finally {
      loading.value = false;
    }
  }

  return { loading, error, run };
}

export function query(params: Record<string, string | number>): string {
  return Object.entries(params)
    .map(([key, value]) => `${encodeURIComponent(key)}=${encodeURIComponent(String(value))}`)
    .join('&');
}

/**
 * How long one request to a web service may take, its answer's body included. The
 * engine itself waits without end for a server that takes the connection and never
 * answers, and every operation that waits on such a request would wait with it.
 */
export const SERVICE_TIME_LIMIT_MS = 30_000;

export const TIME_LIMIT_TEXT = 'signal timed out';

// The caller's signal, if any, and the time limit, as one signal. The timer is the
// page's own (not the engine's), so that tests can move the clock past it.
function limitedSignal(signal: AbortSignal | null | undefined): AbortSignal {
  const controller = new AbortController();
  const follow = () => end(signal!.reason);
  const timer = setTimeout(() => end(new DOMException(TIME_LIMIT_TEXT, 'TimeoutError')), SERVICE_TIME_LIMIT_MS);
  function end(reason: unknown): void {
    clearTimeout(timer);
    signal?.removeEventListener('abort', follow);
    controller.abort(reason);
  }
  if (signal?.aborted) end(signal.reason);
  else signal?.addEventListener('abort', follow, { once: true });
  return controller.signal;
}

/**
 * `fetch` within the time limit and the caller's signal, with the request's
 * "User-Agent" also handed to the desktop window, which sends it.
 */
export function serviceFetch(url: string, init: RequestInit = {}): Promise<Response> {
  const agent = new Headers(init.headers).get('User-Agent');
  // The engine asks for the address in its parsed form.
  if (agent !== null) setRequestAgent(new URL(url).href, agent);
  return fetch(url, { ...init, signal: limitedSignal(init.signal) });
}

export async function fetchJson(url: string, init: RequestInit = {}): Promise<any> {
  const reply = await serviceFetch(url, init);
  if (!reply.ok) throw new ServiceStatusError(reply.status);
  return reply.json();
}

export async function storedCredential(entry: string): Promise<string> {
  if (!isDesktopShell()) return '';
  try {
    return (await getCredential(entry)) ?? '';
  } catch {
    return '';
  }
}
