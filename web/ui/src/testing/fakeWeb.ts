// A stand-in for the web services in unit tests: `fetch` is replaced by a
// table of answers by path, and every request is recorded with its headers.
import { vi } from 'vitest';

export interface FakeReply {
  status?: number;
  json?: unknown;
  body?: Uint8Array;
  type?: string;
}

export interface RecordedRequest {
  url: string;
  path: string;
  query: string;
  method: string;
  headers: Record<string, string>;
  body: string | null;
}

export type Route = (request: RecordedRequest) => FakeReply | Promise<FakeReply> | 'network-error';

export interface FakeWeb {
  requests: RecordedRequest[];
  route(prefix: string, answer: Route | FakeReply): void;
  to(prefix: string): RecordedRequest[];
}

/** Replaces `fetch`; a path without a route answers 404. Paths match by longest prefix. */
export function installFakeWeb(): FakeWeb {
  const routes: [string, Route][] = [];
  const web: FakeWeb = {
    requests: [],
    route(prefix, answer) {
      // A later answer for the same path replaces the earlier one.
      const at = routes.findIndex(([p]) => p === prefix);
      if (at >= 0) routes.splice(at, 1);
      routes.push([prefix, typeof answer === 'function' ? answer : () => answer]);
      routes.sort((a, b) => b[0].length - a[0].length);
    },
    to: (prefix) => web.requests.filter((r) => r.url.startsWith(prefix) || r.path.startsWith(prefix)),
  };
  vi.stubGlobal('fetch', async (input: string, init: RequestInit = {}) => {
    const url = String(input);
    const parsed = new URL(url);
    const headers: Record<string, string> = {};
    // Read from the plain object: the test DOM's Headers drops names a browser guards.
    for (const [key, value] of Object.entries((init.headers ?? {}) as Record<string, string>)) headers[key.toLowerCase()] = value;
    const request: RecordedRequest = {
      url,
      path: parsed.host + parsed.pathname,
      query: parsed.search.replace(/^\?/, ''),
      method: init.method ?? 'GET',
      headers,
      body: typeof init.body === 'string' ? init.body : null,
    };
    web.requests.push(request);
    const match = routes.find(([prefix]) => request.path.startsWith(prefix));
    const reply = match ? await match[1](request) : { status: 404, json: {} };
    if (reply === 'network-error') throw new TypeError(`Failed to fetch ${url}`);
    const body = reply.body ?? new TextEncoder().encode(JSON.stringify(reply.json ?? null));
    return new Response(body as BodyInit, {
      status: reply.status ?? 200,
      headers: { 'content-type': reply.type ?? (reply.body ? 'application/octet-stream' : 'application/json') },
    });
  });
  return web;
}
