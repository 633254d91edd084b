// Unit tests never reach the network outside this machine: a fetch to anything but
// loopback fails at once, as the native side's SVT_LOOPBACK_ONLY does, instead of
// looking a public name up. Tests that need answers stub fetch themselves.
const realFetch = globalThis.fetch?.bind(globalThis);

function isLoopback(host: string): boolean {
  const h = host.replace(/^\[|\]$/g, '').toLowerCase();
  return h === 'localhost' || h === '::1' || /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(h);
}

const guardedFetch = ((input: RequestInfo | URL, init?: RequestInit) => {
  const url = new URL(typeof input === 'string' ? input : input instanceof URL ? input.href : input.url, 'http://127.0.0.1/');
  if (!isLoopback(url.hostname) || !realFetch) {
    return Promise.reject(new TypeError(`network outside loopback refused in tests: ${url.hostname}`));
  }
  return realFetch(input, init);
}) as typeof fetch;

globalThis.fetch = guardedFetch;
if (typeof window !== 'undefined' && window.fetch !== guardedFetch) window.fetch = guardedFetch;
