// The answer of every web-service client operation, and the one request helper
// the clients share. Failure texts never carry the request's address.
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

export function query(params: Record<string, string | number>): string {
  return Object.entries(params)
    .map(([key, value]) => `${encodeURIComponent(key)}=${encodeURIComponent(String(value))}`)
    .join('&');
}

/** `fetch`, with the request's "User-Agent" also handed to the desktop window, which sends it. */
export function serviceFetch(url: string, init: RequestInit = {}): Promise<Response> {
  const agent = new Headers(init.headers).get('User-Agent');
  // The engine asks for the address in its parsed form.
  if (agent !== null) setRequestAgent(new URL(url).href, agent);
  return fetch(url, init);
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
