// The ignored and beta lists an older page kept in local storage, merged once into the settings.
import type { Settings } from "../bridge/records";

export const LEGACY_PREFS_KEY = "loam.prefs.v1";

export interface LegacyPrefs {
  ignored: string[];
  beta: string[];
}

function strings(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((v): v is string => typeof v === "string") : [];
}

/** The stored lists; anything unreadable counts as empty. */
export function read_legacy_prefs(): LegacyPrefs {
  try {
    const text = window.localStorage.getItem(LEGACY_PREFS_KEY);
    if (!text) return { ignored: [], beta: [] };
    const value: unknown = JSON.parse(text);
    if (typeof value !== "object" || value === null || Array.isArray(value)) {
      return { ignored: [], beta: [] };
    }
    const prefs = value as Record<string, unknown>;
    return { ignored: strings(prefs.ignored), beta: strings(prefs.beta) };
  } catch {
    return { ignored: [], beta: [] };
  }
}

// The base list, then each extra value it lacks, once.
function union(base: readonly string[], extra: readonly string[]): string[] {
  const out = [...base];
  for (const value of extra) if (!out.includes(value)) out.push(value);
  return out;
}

/** The settings with the legacy lists added, or null when they add nothing. */
export function merge_legacy_prefs(settings: Settings, prefs: LegacyPrefs): Settings | null {
  const ignored = union(settings.ignored, prefs.ignored);
  const beta = union(settings.beta, prefs.beta);
  if (ignored.length === settings.ignored.length && beta.length === settings.beta.length) return null;
  return { ...settings, ignored, beta };
}

export function remove_legacy_prefs(): void {
  try {
    window.localStorage.removeItem(LEGACY_PREFS_KEY);
  } catch {
    // Nothing to do: the key stays for the next start.
  }
}
