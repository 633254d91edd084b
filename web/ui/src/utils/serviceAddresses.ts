// Where the page finds the public web services it calls itself. Each address is
// an application setting, so that tests and private mirrors can point the page
// elsewhere; the public addresses are the defaults.
import { getAppSetting } from '../composables/useSettings';

export const SERVICE_ADDRESS_DEFAULTS = {
  acoustid_base_url: 'https://api.acoustid.org',
  musicbrainz_base_url: 'https://musicbrainz.org',
  coverartarchive_base_url: 'https://coverartarchive.org',
  lastfm_base_url: 'https://ws.audioscrobbler.com',
  spotify_accounts_base_url: 'https://accounts.spotify.com',
  spotify_api_base_url: 'https://api.spotify.com',
  discogs_base_url: 'https://api.discogs.com',
} as const;

export type ServiceAddressKey = keyof typeof SERVICE_ADDRESS_DEFAULTS;

export const MUSICBRAINZ_CONTACT_KEY = 'musicbrainz_contact';
export const MUSICBRAINZ_CONTACT_DEFAULT = 'contact@sorvanta.app';

/** The service's base address without a trailing slash; a blank setting reads as the default. */
export async function serviceAddress(key: ServiceAddressKey): Promise<string> {
  const fallback = SERVICE_ADDRESS_DEFAULTS[key];
  const stored = (await getAppSetting(key, fallback)).trim();
  return (stored === '' ? fallback : stored).replace(/\/+$/, '');
}

export async function musicBrainzContact(): Promise<string> {
  const stored = (await getAppSetting(MUSICBRAINZ_CONTACT_KEY, MUSICBRAINZ_CONTACT_DEFAULT)).trim();
  return stored === '' ? MUSICBRAINZ_CONTACT_DEFAULT : stored;
}

// Request addresses can carry keys in their query (AcoustID's client key), so a
// failure text never repeats one.
const ADDRESS = /\b[a-z][a-z0-9+.-]*:\/\/[^\s'"<>)]*/gi;

export function withoutAddresses(text: string): string {
  return text.replace(ADDRESS, '…');
}
