/// <reference types="node" />
// Loopback stand-ins for the web services the page calls itself: AcoustID, the
// MusicBrainz web service, the Cover Art Archive, Last.fm, Spotify (accounts
// and Web API) and Discogs, and TheAudioDB, which the native side asks. One
// HTTP server on 127.0.0.1; each service lives under its own path prefix, so a
// page points every base-address setting here (and the native side its
// environment).
// CORS and preflights are answered, the images the answers point to are
// served, every request is recorded with its raw query, and any path can be
// scripted to fail, to answer late or never to answer.
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';

export type ServiceName =
  | 'acoustid'
  | 'musicbrainz'
  | 'coverartarchive'
  | 'lastfm'
  | 'spotify-accounts'
  | 'spotify'
  | 'discogs'
  | 'audiodb';

export interface RecordedServiceRequest {
  service: ServiceName | 'images';
  method: string;
  path: string;
  /** The query exactly as sent: a "+" stays a "+". */
  rawQuery: string;
  headers: Record<string, string | string[] | undefined>;
  body: string;
}

export interface ScriptedReply {
  status?: number;
  json?: unknown;
  body?: Buffer | string;
  type?: string;
  /** Takes the request and never answers it (until the client gives up or the server closes). */
  hold?: boolean;
}

export type ServiceHandler = (request: RecordedServiceRequest) => ScriptedReply | undefined;

export interface FakeWebServices {
  origin: string;
  /** The setting values that point the page at this server. */
  settings: Record<string, string>;
  /** The environment that points the native side's TheAudioDB requests here. */
  environment: Record<string, string>;
  requests: RecordedServiceRequest[];
  requestsTo(service: RecordedServiceRequest['service']): RecordedServiceRequest[];
  /** Answers a path (after the service prefix) with a reply of the test's own, before the defaults. */
  script(service: ServiceName, path: string, reply: ScriptedReply | ServiceHandler): void;
  /** Every answer waits this long first (for the benchmark). */
  delayMs: number;
  /** How many held requests are still open: a client that gave up has closed its own. */
  held(): number;
  close(): Promise<void>;
}

const PREFIXES: [string, ServiceName | 'images'][] = [
  ['/acoustid', 'acoustid'],
  ['/musicbrainz', 'musicbrainz'],
  ['/coverartarchive', 'coverartarchive'],
  ['/lastfm', 'lastfm'],
  ['/spotify-accounts', 'spotify-accounts'],
  ['/spotify', 'spotify'],
  ['/discogs', 'discogs'],
  ['/audiodb', 'audiodb'],
  ['/images', 'images'],
];

// A 1×1 PNG, the picture behind every image address.
export const FAKE_PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==',
  'base64',
);

function readBody(req: IncomingMessage): Promise<string> {
  return new Promise((resolve) => {
    let data = '';
    req.on('data', (chunk) => (data += chunk));
    req.on('end', () => resolve(data));
  });
}

function send(res: ServerResponse, reply: ScriptedReply): void {
  const body = Buffer.from(reply.body ?? JSON.stringify(reply.json ?? {}));
  res.writeHead(reply.status ?? 200, {
    'Content-Type': reply.type ?? (reply.body ? 'application/octet-stream' : 'application/json'),
    'Content-Length': body.length,
    'Access-Control-Allow-Origin': '*',
  });
  res.end(body);
}

export async function startFakeWebServices(): Promise<FakeWebServices> {
  const scripted = new Map<string, ServiceHandler>();
  const holding = new Set<ServerResponse>();
  let origin = '';
  const image = (name: string) => `${origin}/images/${name}.png`;

  // What each service answers unless a test scripts otherwise.
  function defaults(service: ServiceName | 'images', path: string): ScriptedReply {
    switch (service) {
      case 'images':
        return { body: FAKE_PNG, type: 'image/png' };
      case 'acoustid':
        return {
          json: { status: 'ok', results: [{ id: 'acoustid-1', score: 0.97, recordings: [{ id: 'rec-1' }] }] },
        };
      case 'musicbrainz':
        if (path.startsWith('/ws/2/recording/'))
          return {
            json: {
              id: path.split('/').pop(),
              title: 'Canción Encontrada',
              'artist-credit': [{ name: 'Banda', artist: { id: 'artist-1', name: 'Banda' } }],
              releases: [{ id: 'release-1', title: 'Disco', date: '2004-05-06', country: 'ES', 'release-group': { id: 'group-1', title: 'Disco', 'primary-type': 'Album' } }],
              genres: [{ name: 'rock' }],
            },
          };
        if (path.startsWith('/ws/2/artist/')) return { json: { id: 'artist-1', disambiguation: 'banda de prueba', genres: [{ name: 'pop' }] } };
        if (path === '/ws/2/artist') return { json: { artists: [{ id: 'artist-1', type: 'Group', country: 'ES', genres: [{ name: 'rock' }] }] } };
        return { json: { recordings: [] } };
      case 'coverartarchive':
        return { json: { images: [{ front: true, approved: true, image: image('full'), thumbnails: { '500': image('cover-500') } }] } };
      case 'lastfm':
        return { json: { artist: { stats: { listeners: '1500000', playcount: '2500' } } } };
      case 'spotify-accounts':
        return { json: { access_token: 'fake-token', token_type: 'Bearer', expires_in: 3600 } };
      case 'spotify':
        return { json: { artists: { items: [] } } };
      case 'discogs':
        if (path === '/database/search') return { json: { results: [{ id: 77, images: [{ type: 'primary', uri: image('discogs') }] }] } };
        return { json: { releases: [], pagination: { page: 1 } } };
      case 'audiodb':
        if (path.endsWith('/search.php')) return { json: { artists: [{ idArtist: '111', strArtist: 'Banda', strGenre: 'Rock', strCountry: 'España' }] } };
        if (path.endsWith('/album.php')) return { json: { album: [{ idAlbum: '222', strAlbum: 'Disco', intYearReleased: '2004' }] } };
        return { json: {} };
    }
  }

  const services: FakeWebServices = {
    origin: '',
    settings: {},
    environment: {},
    requests: [],
    delayMs: 0,
    requestsTo: (service) => services.requests.filter((r) => r.service === service),
    script(service, path, reply) {
      scripted.set(`${service} ${path}`, typeof reply === 'function' ? reply : () => reply);
    },
    held: () => holding.size,
    close: () =>
      new Promise((resolve) => {
        for (const res of holding) res.destroy();
        server.close(() => resolve());
      }),
  };

  const server: Server = createServer(async (req, res) => {
    if (req.method === 'OPTIONS') {
      res.writeHead(204, {
        'Access-Control-Allow-Origin': '*',
        'Access-Control-Allow-Methods': 'GET, POST, OPTIONS',
        'Access-Control-Allow-Headers': req.headers['access-control-request-headers'] ?? '*',
        'Access-Control-Max-Age': '600',
      });
      res.end();
      return;
    }
    const [pathname, rawQuery = ''] = (req.url ?? '/').split('?', 2);
    const match = PREFIXES.find(([prefix]) => pathname === prefix || pathname.startsWith(`${prefix}/`));
    if (!match) return send(res, { status: 404, json: { error: 'unknown service' } });
    const [prefix, service] = match;
    const path = pathname.slice(prefix.length) || '/';
    const recorded: RecordedServiceRequest = { service, method: req.method ?? 'GET', path, rawQuery, headers: req.headers, body: await readBody(req) };
    services.requests.push(recorded);
    if (services.delayMs > 0) await new Promise((resolve) => setTimeout(resolve, services.delayMs));
    const custom = scripted.get(`${service} ${path}`)?.(recorded);
    if (custom?.hold) {
      holding.add(res);
      res.once('close', () => holding.delete(res));
      return;
    }
    send(res, custom ?? defaults(service, path));
  });

  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  services.origin = origin;
  services.settings = {
    acoustid_base_url: `${origin}/acoustid`,
    musicbrainz_base_url: `${origin}/musicbrainz`,
    coverartarchive_base_url: `${origin}/coverartarchive`,
    lastfm_base_url: `${origin}/lastfm`,
    spotify_accounts_base_url: `${origin}/spotify-accounts`,
    spotify_api_base_url: `${origin}/spotify`,
    discogs_base_url: `${origin}/discogs`,
    musicbrainz_contact: 'tests@example.invalid',
  };
  services.environment = { SVT_AUDIODB_BASE_URL: `${origin}/audiodb`, SVT_AUDIODB_API_KEY: '2' };
  return services;
}
